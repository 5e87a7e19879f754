// Packet decoding and building for the development controller.
#include "devctl_packet.h"

#include <zlib.h>

#include <climits>
#include <cstdarg>
#include <cstdio>

#include "cvc_control_proto.piqi.pb.h"

namespace devctl {

namespace {

std::uint32_t read_be32(const unsigned char *p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
         (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

void append_be32(std::string &out, std::uint32_t v) {
  out.push_back(static_cast<char>((v >> 24) & 0xff));
  out.push_back(static_cast<char>((v >> 16) & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
  out.push_back(static_cast<char>(v & 0xff));
}

bool parse_bytes(google::protobuf::MessageLite &msg, const char *p,
                 std::size_t n) {
  if (n > static_cast<std::size_t>(INT_MAX)) return false;
  // Partial parse and an explicit check: same result as ParseFromArray
  // without the protobuf library logging every packet that lacks a field.
  return msg.ParsePartialFromArray(p, static_cast<int>(n)) && msg.IsInitialized();
}

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// The size field of whichever part the header holds (0 when absent).
std::uint32_t body_size(const cvc_proto::header &h) {
  if (h.has_request()) return h.request().size();
  if (h.has_response()) return h.response().size();
  if (h.has_message()) return h.message().size();
  return 0;
}

}  // namespace

const char *packet_kind_name(packet_kind k) {
  switch (k) {
    case packet_kind::request: return "request";
    case packet_kind::response: return "response";
    case packet_kind::message: return "message";
    case packet_kind::none: break;
  }
  return "none";
}

bool section::parse(google::protobuf::MessageLite &msg) const {
  return parse_bytes(msg, data.data(), data.size());
}

packet_kind packet::kind() const {
  int n = int{header.has_request()} + int{header.has_response()} +
          int{header.has_message()};
  if (n != 1) return packet_kind::none;
  if (header.has_request()) return packet_kind::request;
  if (header.has_response()) return packet_kind::response;
  return packet_kind::message;
}

std::string packet::name() const {
  switch (kind()) {
    case packet_kind::request: return header.request().name();
    case packet_kind::response: return header.response().request_name();
    case packet_kind::message: return header.message().name();
    case packet_kind::none: break;
  }
  return {};
}

bool packet::is_request(std::string_view n) const {
  return kind() == packet_kind::request && header.request().name() == n;
}

bool packet::is_message(std::string_view n) const {
  return kind() == packet_kind::message && header.message().name() == n;
}

bool packet::is_response(std::string_view n) const {
  return kind() == packet_kind::response &&
         header.response().request_name() == n;
}

bool packet::is_response(std::string_view n,
                         cvc_proto::response_status status) const {
  return is_response(n) && header.response().status() == status;
}

const section *packet::find_section(std::string_view n) const {
  for (const section &s : sections)
    if (s.name == n) return &s;
  return nullptr;
}

std::vector<const section *> packet::sections_named(std::string_view n) const {
  std::vector<const section *> out;
  for (const section &s : sections)
    if (s.name == n) out.push_back(&s);
  return out;
}

bool packet::parse_body(google::protobuf::MessageLite &msg) const {
  return parse_bytes(msg, body.data(), body.size());
}

// --- zlib -------------------------------------------------------------------

bool inflate_zlib(std::string_view in, std::string &out, std::string &error,
                  std::size_t limit) {
  out.clear();
  error.clear();
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) {
    error = "bad deflate: inflateInit failed";
    return false;
  }
  // zlib counts in uInt; feed the input in pieces that fit.
  const unsigned char *next = reinterpret_cast<const unsigned char *>(in.data());
  std::size_t left = in.size();
  char chunk[16384];
  for (;;) {
    if (zs.avail_in == 0 && left > 0) {
      std::size_t n = left > (1u << 30) ? (1u << 30) : left;
      zs.next_in = const_cast<unsigned char *>(next);
      zs.avail_in = static_cast<uInt>(n);
      next += n;
      left -= n;
    }
    zs.next_out = reinterpret_cast<unsigned char *>(chunk);
    zs.avail_out = sizeof chunk;
    int rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      error = format("bad deflate: %s (zlib %d) after %zu input bytes",
                     zs.msg ? zs.msg : "corrupt stream", rc,
                     in.size() - left - zs.avail_in);
      inflateEnd(&zs);
      return false;
    }
    std::size_t produced = sizeof chunk - zs.avail_out;
    if (produced > limit - out.size()) {
      error = format("bad deflate: inflated data exceeds %zu bytes", limit);
      inflateEnd(&zs);
      return false;
    }
    out.append(chunk, produced);
    if (rc == Z_STREAM_END) break;
    if (produced == 0 && zs.avail_in == 0 && left == 0) {
      // All input consumed and the stream has not ended.
      error = format("bad deflate: stream truncated after %zu input bytes",
                     in.size());
      inflateEnd(&zs);
      return false;
    }
  }
  std::size_t trailing = zs.avail_in + left;
  inflateEnd(&zs);
  if (trailing != 0) {
    error = format("bad deflate: %zu bytes after the end of the stream",
                   trailing);
    return false;
  }
  return true;
}

std::string deflate_zlib(std::string_view in, int level) {
  uLongf cap = compressBound(static_cast<uLong>(in.size()));
  std::string out(cap, '\0');
  if (compress2(reinterpret_cast<Bytef *>(out.data()), &cap,
                reinterpret_cast<const Bytef *>(in.data()),
                static_cast<uLong>(in.size()), level) != Z_OK)
    return {};
  out.resize(cap);
  return out;
}

// --- decoding ---------------------------------------------------------------

decode_result decode_packet(std::string_view bytes, bool deflated,
                            std::size_t max_inflated) {
  decode_result r;
  r.deflated = deflated;
  r.wire_size = bytes.size();
  std::string inflated;
  std::string_view data = bytes;
  if (deflated) {
    if (!inflate_zlib(bytes, inflated, r.error, max_inflated)) return r;
    data = inflated;
  }
  r.size = data.size();
  const auto *p = reinterpret_cast<const unsigned char *>(data.data());
  const std::size_t n = data.size();

  if (n < 6) {
    r.error = format("truncated prefix: %zu bytes, 6 needed", n);
    return r;
  }
  if (p[0] != 1 || p[1] != 0) {
    r.error = format("bad prefix bytes %02x %02x (01 00 expected)", p[0], p[1]);
    return r;
  }
  const std::size_t hlen = read_be32(p + 2);
  std::size_t pos = 6;
  if (hlen > n - pos) {
    r.error = format("header length %zu past the end of the data (%zu bytes "
                     "after the prefix)", hlen, n - pos);
    return r;
  }
  if (!parse_bytes(r.pkt.header, data.data() + pos, hlen)) {
    r.error = format("header does not parse (%zu bytes at offset 6)", hlen);
    return r;
  }
  pos += hlen;
  int parts = int{r.pkt.header.has_request()} +
              int{r.pkt.header.has_response()} +
              int{r.pkt.header.has_message()};
  const std::size_t blen = body_size(r.pkt.header);
  if (blen > n - pos) {
    r.error = format("body size %zu past the end of the data (%zu bytes after "
                     "the header)", blen, n - pos);
    return r;
  }
  r.pkt.body.assign(data.data() + pos, blen);
  pos += blen;

  while (pos < n) {
    if (n - pos < 4) {
      r.error = format("truncated section prefix at offset %zu (%zu bytes "
                       "left)", pos, n - pos);
      return r;
    }
    const std::size_t slen = read_be32(p + pos);
    const std::size_t at = pos;
    pos += 4;
    if (slen > n - pos) {
      r.error = format("section header length %zu at offset %zu past the end "
                       "of the data (%zu bytes left)", slen, at, n - pos);
      return r;
    }
    cvc_proto::section_header sh;
    if (!parse_bytes(sh, data.data() + pos, slen)) {
      r.error = format("section header at offset %zu does not parse (%zu "
                       "bytes)", at, slen);
      return r;
    }
    pos += slen;
    const std::size_t dlen = sh.has_size() ? sh.size() : 0;
    if (dlen > n - pos) {
      r.error = format("section \"%.64s\" at offset %zu: size %zu past the "
                       "end of the data (%zu bytes left)",
                       sh.name().c_str(), at, dlen, n - pos);
      return r;
    }
    section s;
    s.name = sh.name();
    s.has_size = sh.has_size();
    s.data.assign(data.data() + pos, dlen);
    r.pkt.sections.push_back(std::move(s));
    pos += dlen;
  }

  if (parts == 0) {
    r.error = "header holds no request, response or message";
    return r;
  }
  if (parts > 1) {
    r.error = "header holds more than one of request, response and message";
    return r;
  }
  r.ok = true;
  return r;
}

// --- building ---------------------------------------------------------------

std::string serialize(const google::protobuf::MessageLite &msg) {
  std::string out;
  msg.SerializePartialToString(&out);
  return out;
}

std::string encode_packet(const cvc_proto::header &header,
                          std::string_view body,
                          const std::vector<section> &sections) {
  std::string h = serialize(header);
  std::string out;
  out.reserve(6 + h.size() + body.size());
  out.push_back('\x01');
  out.push_back('\x00');
  append_be32(out, static_cast<std::uint32_t>(h.size()));
  out += h;
  out.append(body.data(), body.size());
  for (const section &s : sections) {
    cvc_proto::section_header sh;
    sh.set_name(s.name);
    if (s.has_size || !s.data.empty())
      sh.set_size(static_cast<std::uint32_t>(s.data.size()));
    std::string shs = serialize(sh);
    append_be32(out, static_cast<std::uint32_t>(shs.size()));
    out += shs;
    out += s.data;
  }
  return out;
}

std::string make_request(std::string_view name, std::string_view raw_params) {
  cvc_proto::header h;
  h.mutable_request()->set_name(std::string(name));
  if (!raw_params.empty())
    h.mutable_request()->set_size(static_cast<std::uint32_t>(raw_params.size()));
  return encode_packet(h, raw_params);
}

std::string make_request(std::string_view name,
                         const google::protobuf::MessageLite *params) {
  return make_request(name, params ? serialize(*params) : std::string());
}

std::string make_message(std::string_view name, std::string_view body,
                         std::string_view instance_id) {
  cvc_proto::header h;
  cvc_proto::message *m = h.mutable_message();
  m->set_name(std::string(name));
  m->set_instance_id(std::string(instance_id));
  if (!body.empty()) m->set_size(static_cast<std::uint32_t>(body.size()));
  return encode_packet(h, body);
}

std::string make_message(std::string_view name,
                         const google::protobuf::MessageLite *body,
                         std::string_view instance_id) {
  return make_message(name, body ? serialize(*body) : std::string(),
                      instance_id);
}

std::string make_idle(std::uint32_t timeout_seconds,
                      std::string_view instance_id) {
  cvc_control_proto::idle_message idle;
  idle.set_timeout(timeout_seconds);
  return make_message("cvc_idle", &idle, instance_id);
}

std::string make_response(std::string_view request_name,
                          cvc_proto::response_status status,
                          std::string_view instance_id, std::string_view body,
                          const std::vector<section> &sections) {
  cvc_proto::header h;
  cvc_proto::response *r = h.mutable_response();
  r->set_status(status);
  r->set_request_name(std::string(request_name));
  r->set_instance_id(std::string(instance_id));
  if (!body.empty()) r->set_size(static_cast<std::uint32_t>(body.size()));
  return encode_packet(h, body, sections);
}

// --- log records ------------------------------------------------------------

bool parse_log_records(std::string_view data, std::vector<log_record> &out,
                       std::string &error) {
  error.clear();
  const auto *p = reinterpret_cast<const unsigned char *>(data.data());
  std::size_t pos = 0;
  while (pos < data.size()) {
    const std::size_t left = data.size() - pos;
    if (left < 8) {
      error = format("log record at offset %zu: %zu bytes left, 8 needed", pos,
                     left);
      return false;
    }
    const std::size_t len = read_be32(p + pos);
    if (len < 12 || len % 4 != 0) {
      // The shortest record is the 8 header bytes and one padded NUL word.
      error = format("log record at offset %zu: bad length %zu", pos, len);
      return false;
    }
    if (len > left) {
      error = format("log record at offset %zu: length %zu past the end of "
                     "the data (%zu bytes left)", pos, len, left);
      return false;
    }
    std::string_view text(data.data() + pos + 8, len - 8);
    std::size_t nul = text.find('\0');
    if (nul == std::string_view::npos) {
      error = format("log record at offset %zu: text not NUL-terminated", pos);
      return false;
    }
    out.push_back(log_record{read_be32(p + pos + 4), std::string(text.substr(0, nul))});
    pos += len;
  }
  return true;
}

std::string encode_log_record(std::uint32_t time, std::string_view text) {
  std::size_t padded = (text.size() + 4) / 4 * 4;
  std::string out;
  append_be32(out, static_cast<std::uint32_t>(8 + padded));
  append_be32(out, time);
  out.append(text.data(), text.size());
  out.append(padded - text.size(), '\0');
  return out;
}

}  // namespace devctl
