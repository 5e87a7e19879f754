// Packets as the development controller sees them: decoding what an agent
// POSTs (untrusted bytes: every length is checked against the data that is
// really there) and building the packets the controller answers with.
//
// Layout: byte 1, byte 0, 4-byte big-endian header length H, H bytes of
// cvc_proto.header, the body (the `size` of the header's request, response or
// message), then sections until the data ends: 4-byte big-endian length S,
// S bytes of cvc_proto.section_header, the section's `size` bytes of data.
// With "Content-Encoding: deflate" the whole packet is one zlib stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cvc_proto.piqi.pb.h"

namespace google::protobuf {
class MessageLite;
}

namespace devctl {

// One extra section of a packet.
struct section {
  std::string name;
  bool has_size = false;  // the section header carried a `size` field
  std::string data;

  // Parses the data as a protobuf message (required fields enforced).
  bool parse(google::protobuf::MessageLite &msg) const;
};

enum class packet_kind { none, request, response, message };

const char *packet_kind_name(packet_kind k);

// A decoded packet: the header, the body that followed it, the sections.
struct packet {
  cvc_proto::header header;
  std::string body;
  std::vector<section> sections;

  packet_kind kind() const;  // none unless exactly one of the three is set
  // Request name, message name or, for a response, its request_name.
  std::string name() const;

  bool is_request(std::string_view name) const;
  bool is_message(std::string_view name) const;
  bool is_response(std::string_view request_name) const;
  // A response to request_name with the given status.
  bool is_response(std::string_view request_name,
                   cvc_proto::response_status status) const;

  // The first section with this name, or null.
  const section *find_section(std::string_view name) const;
  // All sections with this name, in packet order.
  std::vector<const section *> sections_named(std::string_view name) const;

  // Parses the body as a protobuf message (required fields enforced).
  bool parse_body(google::protobuf::MessageLite &msg) const;
};

struct decode_result {
  bool ok = false;
  // What is wrong, when !ok: one line naming the fault and the offsets.
  std::string error;
  // Everything decoded before the fault (complete when ok).
  packet pkt;
  bool deflated = false;     // the input was a zlib stream
  std::size_t wire_size = 0; // bytes given to the decoder
  std::size_t size = 0;      // packet bytes after inflating
};

// Default cap on the inflated size of one packet (a small zlib stream can
// expand a thousandfold).
inline constexpr std::size_t max_inflated_packet = 256u << 20;

// Decodes one packet as an agent sends it. `deflated`: the bytes are one
// zlib stream ("Content-Encoding: deflate") and are inflated first. Never
// throws on bad input and never reads outside `bytes`.
decode_result decode_packet(std::string_view bytes, bool deflated,
                            std::size_t max_inflated = max_inflated_packet);

// zlib-format streams (header and Adler-32 trailer). inflate_zlib fails on
// a corrupt or truncated stream, on bytes after its end and when the output
// would exceed `limit`; `error` then says which.
bool inflate_zlib(std::string_view in, std::string &out, std::string &error,
                  std::size_t limit = max_inflated_packet);
std::string deflate_zlib(std::string_view in, int level = 6);

// --- building packets -----------------------------------------------------
// Builders serialise exactly what they are given (missing required fields
// included), so that tests can also build deliberately broken packets.

// Prefix, header, body and sections; the header's size fields are taken as
// they are (encode_packet does not fill them in).
std::string encode_packet(const cvc_proto::header &header,
                          std::string_view body = {},
                          const std::vector<section> &sections = {});

// Serialises a message, required fields or not.
std::string serialize(const google::protobuf::MessageLite &msg);

// A request packet; `size` is set to the parameters' length when there are
// any, and left absent otherwise.
std::string make_request(std::string_view name,
                         const google::protobuf::MessageLite *params);
std::string make_request(std::string_view name, std::string_view raw_params);

// A one-way message packet; `size` set when the body is not empty.
std::string make_message(std::string_view name,
                         const google::protobuf::MessageLite *body,
                         std::string_view instance_id);
std::string make_message(std::string_view name, std::string_view body,
                         std::string_view instance_id);

// "cvc_idle" with an idle_message of the given timeout (seconds).
std::string make_idle(std::uint32_t timeout_seconds,
                      std::string_view instance_id = {});

// A response packet as an agent sends it (tests, fuzz seeds).
std::string make_response(std::string_view request_name,
                          cvc_proto::response_status status,
                          std::string_view instance_id,
                          std::string_view body = {},
                          const std::vector<section> &sections = {});

// --- "cvc_logs" section data ----------------------------------------------
// Records back to back: 4-byte big-endian total length (header included),
// 4-byte big-endian time, the text, a NUL, zeros up to a multiple of 4.

struct log_record {
  std::uint32_t time = 0;
  std::string text;
};

// Splits section data into records. Returns false (with `error`) at the
// first malformed record; the records before it are in `out`.
bool parse_log_records(std::string_view data, std::vector<log_record> &out,
                       std::string &error);

std::string encode_log_record(std::uint32_t time, std::string_view text);

}  // namespace devctl
