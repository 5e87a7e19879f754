#include "cvc_codec.h"

#include <zlib.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cvc_config.h"
#include "cvc_log.h"
#include "cvc_socket.h"
#include "tmr_system.h"

namespace {

constexpr size_t kInitialBuffer = 16384;
constexpr size_t kChunk = 16384;
constexpr size_t kScratch = 16384;

// A byte buffer that grows to exactly the size asked for and never shrinks.
struct byte_buffer {
  uint8_t *data = nullptr;
  size_t len = 0;
  size_t cap = 0;

  void reserve_exact(size_t need) {
    if (need <= cap) return;
    void *p = std::realloc(data, need);
    if (p == nullptr) tmr_system_out_of_memory(data ? "realloc()" : "malloc()");
    data = static_cast<uint8_t *>(p);
    cap = need;
  }
};

// Data of a raw packet that is sent from the caller's memory instead of
// the send buffer: it follows the first `at` bytes of the send buffer.
struct borrowed_piece {
  size_t at;
  const uint8_t *data;
  size_t len;
};

struct codec_state {
  byte_buffer send;
  std::vector<borrowed_piece> borrowed;
  byte_buffer recv;
  z_stream zs{};
  bool zs_active = false;
  int current_level = 0;
  uint64_t payload = 0;
  std::string identity;
  cvc_proto::header send_header;
  cvc_proto::header recv_header;
  cvc_proto::section_header section_header;
  uint8_t scratch[kScratch];
};

codec_state *g_codec = nullptr;

codec_state &codec() {
  if (g_codec == nullptr) {
    g_codec = new codec_state();
  }
  return *g_codec;
}

void put_be32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint32_t get_be32(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) |
         (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

int configured_level() {
  cvc_config_t *cfg = cvc_config_get();
  return cfg != nullptr ? cfg->compression_level : 0;
}

// Deflates size bytes into the send buffer. flush is Z_NO_FLUSH for appends
// and Z_FINISH at the end of a packet.
bool append_compressed_data(size_t hint, const uint8_t *data, int64_t size,
                            int flush) {
  codec_state &c = codec();
  if (size < 1 && flush != Z_FINISH) return true;
  c.zs.next_in = const_cast<Bytef *>(data);
  c.zs.avail_in = size > 0 ? static_cast<uInt>(size) : 0;
  size_t chunk = hint < kChunk ? kChunk : hint;
  int rc;
  for (;;) {
    c.send.reserve_exact(c.send.len + chunk);
    c.zs.next_out = c.send.data + c.send.len;
    c.zs.avail_out = static_cast<uInt>(chunk);
    rc = deflate(&c.zs, flush);
    if (rc == Z_OK || rc == Z_STREAM_END) {
      c.send.len += chunk - c.zs.avail_out;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) break;
    if (c.zs.avail_out > 0 && c.zs.avail_in == 0 && flush != Z_FINISH) break;
    chunk = kChunk;
  }
  c.zs.next_in = nullptr;
  c.zs.avail_in = 0;
  c.zs.next_out = nullptr;
  c.zs.avail_out = 0;
  if ((flush != Z_FINISH && rc == Z_OK) ||
      (flush == Z_FINISH && rc == Z_STREAM_END))
    return true;
  if (flush == Z_FINISH)
    cvc_logm("append_compressed_data", CVC_LOG_ERROR, "CVC01202",
             "Could not flush the compressed stream: %d", rc);
  else
    cvc_logm("append_compressed_data", CVC_LOG_ERROR, "CVC01201",
             "Could not compress %d bytes of data: %d", static_cast<int>(size),
             rc);
  return false;
}

// Parses the prefix and header of the packet in the receive buffer. Bytes
// 0 and 1 are not examined.
const uint8_t *parse_received() {
  codec_state &c = codec();
  size_t n = c.recv.len;
  uint32_t h = n >= 6 ? get_be32(c.recv.data + 2) : 0;
  c.recv_header.Clear();
  if (n < 6 || static_cast<uint64_t>(h) + 6 > n ||
      !c.recv_header.ParseFromArray(c.recv.data + 6, static_cast<int>(h))) {
    cvc_logm("receive_packet", CVC_LOG_ERROR, "CVC01209",
             "Received an ill-formed protocol message (%d bytes)",
             static_cast<int>(h));
    return nullptr;
  }
  return c.recv.data + 6 + h;
}

}  // namespace

bool cvc_proto_init(const char *instance_id) {
  if (!cvc_socket_init()) return false;
  codec_state &c = codec();
  c.identity = instance_id != nullptr ? instance_id : "";
  c.send.reserve_exact(kInitialBuffer);
  c.recv.reserve_exact(kInitialBuffer);
  // A throw-away stream at level 9 checks that compression is usable.
  z_stream probe{};
  int rc = deflateInit2(&probe, 9, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) {
    cvc_logm("cvc_proto_init", CVC_LOG_ERROR, "CVC01200",
             "Could not initialize compression: %d", rc);
    return false;
  }
  deflateEnd(&probe);
  c.current_level = 0;
  return true;
}

bool setup_compressed_stream() {
  codec_state &c = codec();
  int want = configured_level();
  if (want != c.current_level) {
    if (c.zs_active) {
      deflateEnd(&c.zs);
      c.zs_active = false;
    }
    if (want != 0) {
      c.zs = z_stream{};
      int rc = deflateInit2(&c.zs, want, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
      if (rc != Z_OK) {
        cvc_logm("setup_compressed_stream", CVC_LOG_ERROR, "CVC01203",
                 "Could not initialize the compression stream: (%d) %s", rc,
                 c.zs.msg != nullptr ? c.zs.msg : "");
        c.current_level = 0;
        return false;
      }
      c.zs_active = true;
    }
    c.current_level = want;
    return true;
  }
  if (c.current_level != 0) {
    int rc = deflateReset(&c.zs);
    if (rc != Z_OK) {
      cvc_logm("setup_compressed_stream", CVC_LOG_ERROR, "CVC01208",
               "Could not reset the compression stream: (%d) %s", rc,
               c.zs.msg != nullptr ? c.zs.msg : "");
      return false;
    }
  }
  return true;
}

bool append_send_data(int64_t size, const void *data) {
  codec_state &c = codec();
  if (size < 0) {
    cvc_logm("append_send_data", CVC_LOG_ERROR, "CVC01210",
             "Invalid data size (%d)", static_cast<int>(size));
    return false;
  }
  c.payload += static_cast<uint64_t>(size);
  if (c.current_level != 0) {
    return append_compressed_data(static_cast<size_t>(size) / 8,
                                  static_cast<const uint8_t *>(data), size,
                                  Z_NO_FLUSH);
  }
  if (size == 0) return true;
  c.send.reserve_exact(c.send.len + static_cast<size_t>(size));
  std::memcpy(c.send.data + c.send.len, data, static_cast<size_t>(size));
  c.send.len += static_cast<size_t>(size);
  return true;
}

bool append_message(const google::protobuf::MessageLite &msg) {
  codec_state &c = codec();
  // A message missing a required field cannot be sent.
  if (!msg.IsInitialized()) {
    cvc_logm("append_message", CVC_LOG_ERROR, "CVC01211",
             "Invalid message size (%d)", -1);
    return false;
  }
  // Computes (and caches) the size the serialisation below relies on.
  const size_t bytes = msg.ByteSizeLong();
  if (bytes > static_cast<size_t>(INT_MAX)) {
    cvc_logm("append_message", CVC_LOG_ERROR, "CVC01211",
             "Invalid message size (%d)", -1);
    return false;
  }
  const int size = static_cast<int>(bytes);
  if (static_cast<size_t>(size) <= kScratch) {
    msg.SerializeWithCachedSizesToArray(c.scratch);
    return append_send_data(size, c.scratch);
  }
  auto *tmp = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(size)));
  if (tmp == nullptr) tmr_system_out_of_memory("malloc()");
  msg.SerializeWithCachedSizesToArray(tmp);
  bool ok = append_send_data(size, tmp);
  std::free(tmp);
  return ok;
}

bool cvc_proto_start_packet(const google::protobuf::MessageLite *body) {
  codec_state &c = codec();
  c.send.len = 0;
  c.borrowed.clear();
  c.payload = 0;
  if (!setup_compressed_stream()) return false;
  size_t hlen = c.send_header.ByteSizeLong();
  uint8_t prefix[6] = {1, 0, 0, 0, 0, 0};
  put_be32(prefix + 2, static_cast<uint32_t>(hlen));
  if (!append_send_data(6, prefix)) return false;
  if (!append_message(c.send_header)) return false;
  if (body != nullptr && !append_message(*body)) return false;
  return true;
}

bool append_section_header(int64_t size, const char *name, bool has_size) {
  codec_state &c = codec();
  c.section_header.Clear();
  c.section_header.set_name(name);
  if (has_size) {
    if (size < 0) {
      cvc_logm("append_section_header", CVC_LOG_ERROR, "CVC01212",
               "Invalid section data size (%d)", static_cast<int>(size));
      return false;
    }
    c.section_header.set_size(static_cast<uint32_t>(size));
  }
  size_t slen = c.section_header.ByteSizeLong();
  uint8_t len[4];
  put_be32(len, static_cast<uint32_t>(slen));
  if (!append_send_data(4, len)) return false;
  return append_message(c.section_header);
}

bool append_section(int64_t size, const char *name, const void *data) {
  if (!append_section_header(size, name, data != nullptr)) return false;
  if (data == nullptr) return true;
  return append_send_data(size, data);
}

bool append_section_borrowed(int64_t size, const char *name, const void *data) {
  codec_state &c = codec();
  if (c.current_level != 0 || data == nullptr || size <= 0)
    return append_section(size, name, data);
  if (!append_section_header(size, name, true)) return false;
  c.payload += static_cast<uint64_t>(size);
  c.borrowed.push_back(
      borrowed_piece{c.send.len, static_cast<const uint8_t *>(data), static_cast<size_t>(size)});
  return true;
}

bool append_section_message(const google::protobuf::MessageLite &msg,
                            const char *name) {
  size_t size = msg.ByteSizeLong();
  if (!append_section_header(static_cast<int64_t>(size), name, true))
    return false;
  return append_message(msg);
}

bool cvc_proto_finish_packet() {
  codec_state &c = codec();
  if (c.current_level != 0) {
    int rc;
    do {
      c.send.reserve_exact(c.send.len + kChunk);
      c.zs.next_out = c.send.data + c.send.len;
      c.zs.avail_out = static_cast<uInt>(kChunk);
      rc = deflate(&c.zs, Z_FINISH);
      size_t produced = kChunk - c.zs.avail_out;
      c.send.len += produced;
      // A buffer error with room to spare means no progress is possible.
      if (rc == Z_BUF_ERROR && produced == 0) break;
    } while (rc == Z_OK || rc == Z_BUF_ERROR);
    c.zs.next_out = nullptr;
    c.zs.avail_out = 0;
    if (rc != Z_STREAM_END) {
      cvc_logm("cvc_proto_send_packet", CVC_LOG_ERROR, "CVC01202",
               "Could not flush the compressed stream: %d", rc);
      return false;
    }
  }
  // The buffer length is unsigned here; a length that does not fit the
  // transport's signed sizes is refused.
  if (c.send.len > static_cast<size_t>(INT64_MAX)) {
    cvc_logm("cvc_proto_send_packet", CVC_LOG_ERROR, "CVC01213",
             "Invalid packet data size (%llu)",
             static_cast<unsigned long long>(c.send.len));
    return false;
  }
  return true;
}

bool cvc_proto_send_packet(cvc_connection *conn) {
  codec_state &c = codec();
  if (!cvc_proto_finish_packet()) return false;
  double ratio = c.send.len > 0 ? static_cast<double>(c.payload) /
                                      static_cast<double>(c.send.len)
                                : 0.0;
  cvc_logm("cvc_proto_send_packet", CVC_LOG_DEBUG, "CVC01207",
           "Total size of payload: %d (compressed: %llu, ratio: %.1f)",
           static_cast<int>(c.payload),
           static_cast<unsigned long long>(c.send.len), ratio);
  // The send buffer with the borrowed sections in their places.
  std::vector<cvc_send_piece> pieces;
  size_t total = c.send.len, from = 0;
  for (const borrowed_piece &b : c.borrowed) {
    pieces.push_back(cvc_send_piece{c.send.data + from, b.at - from});
    pieces.push_back(cvc_send_piece{b.data, b.len});
    from = b.at;
    total += b.len;
  }
  pieces.push_back(cvc_send_piece{c.send.data + from, c.send.len - from});
  if (cvc_socket_send_header(static_cast<int64_t>(total), conn,
                             c.current_level != 0) < 0) {
    cvc_logm("cvc_proto_send_packet", CVC_LOG_ERROR, "CVC01204",
             "Could not send protocol packet header");
    return false;
  }
  if (cvc_socket_send_pieces(pieces.data(), pieces.size(), conn) < 0) {
    cvc_logm("cvc_proto_send_packet", CVC_LOG_ERROR, "CVC01205",
             "Could not send protocol packet data");
    return false;
  }
  return true;
}

const uint8_t *cvc_proto_accept_packet(const uint8_t *data, size_t n) {
  codec_state &c = codec();
  c.recv.len = 0;
  if (n == 0) return nullptr;
  c.recv.reserve_exact(n);
  std::memcpy(c.recv.data, data, n);
  c.recv.len = n;
  return parse_received();
}

const uint8_t *cvc_proto_receive_packet(cvc_connection *conn) {
  codec_state &c = codec();
  c.recv.len = 0;
  int64_t n = cvc_socket_received_length(conn);
  if (n <= 0) return nullptr;
  c.recv.reserve_exact(static_cast<size_t>(n));
  int64_t got = cvc_socket_recv_data(n, conn, c.recv.data);
  if (got != n) return nullptr;
  c.recv.len = static_cast<size_t>(n);
  return parse_received();
}

cvc_proto::header *cvc_proto_send_header() { return &codec().send_header; }
cvc_proto::header *cvc_proto_recv_header() { return &codec().recv_header; }
cvc_proto::section_header *cvc_proto_section_header() {
  return &codec().section_header;
}
size_t cvc_proto_received_length() { return codec().recv.len; }
const uint8_t *cvc_proto_recv_end() {
  return codec().recv.data + codec().recv.len;
}
const char *cvc_proto_identity() { return codec().identity.c_str(); }
uint64_t cvc_proto_payload_counter() { return codec().payload; }
const uint8_t *cvc_proto_send_buffer(size_t *len) {
  *len = codec().send.len;
  return codec().send.data;
}
int cvc_proto_current_level() { return codec().current_level; }
