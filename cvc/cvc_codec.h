// Packet codec: builds outgoing packets in one send buffer (deflated while
// appending when a compression level is set) and parses the prefix and
// header of incoming packets. One codec per process, driven by the session
// loop's thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cvc_proto.piqi.pb.h"

struct cvc_connection;

bool cvc_proto_init(const char *instance_id);
// Sets up, resets or ends the deflate stream for the configured level.
bool setup_compressed_stream();
bool append_send_data(int64_t size, const void *data);
// Serialises the message into the packet (its size is computed here); false
// when it misses a required field or is too large.
bool append_message(const google::protobuf::MessageLite &msg);
// Starts a packet with the send header and, when given, a body message.
bool cvc_proto_start_packet(const google::protobuf::MessageLite *body);
bool append_section_header(int64_t size, const char *name, bool has_size);
bool append_section(int64_t size, const char *name, const void *data);
bool append_section_message(const google::protobuf::MessageLite &msg,
                            const char *name);
// A section whose data is sent from the caller's memory when the packet is
// raw (a deflated packet takes it in at once, as append_section does): the
// data must stay unchanged until the packet is sent, and is not part of
// cvc_proto_send_buffer.
bool append_section_borrowed(int64_t size, const char *name, const void *data);
// Completes the packet: ends the deflate stream when compressing.
bool cvc_proto_finish_packet();
bool cvc_proto_send_packet(cvc_connection *conn);
// Returns the body position inside the receive buffer, or null. The parsed
// header is left in the receive header.
const uint8_t *cvc_proto_receive_packet(cvc_connection *conn);
// The same for a packet given as bytes (copied into the receive buffer).
const uint8_t *cvc_proto_accept_packet(const uint8_t *data, size_t n);

cvc_proto::header *cvc_proto_send_header();
cvc_proto::header *cvc_proto_recv_header();
cvc_proto::section_header *cvc_proto_section_header();
// Bytes in the receive buffer (the last received packet).
size_t cvc_proto_received_length();
// One past the last received byte.
const uint8_t *cvc_proto_recv_end();
const char *cvc_proto_identity();
// Uncompressed bytes appended to the current packet, prefixes included.
uint64_t cvc_proto_payload_counter();
// The packet as built so far (compressed or raw), borrowed section data
// left out.
const uint8_t *cvc_proto_send_buffer(size_t *len);
// Level the current packet is built with (0: raw).
int cvc_proto_current_level();
