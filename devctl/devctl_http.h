// The small HTTP/1.1 server side the development controller needs: parsing
// a request head and its body framing, and writing answers byte for byte
// (including deliberately wrong ones, which general-purpose servers refuse
// to produce).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace devctl::http {

using header_list = std::vector<std::pair<std::string, std::string>>;

// Value of the first header with this name (case-insensitive), or null.
const std::string *find_header(const header_list &headers,
                               std::string_view name);

bool iequals(std::string_view a, std::string_view b);

struct request_head {
  std::string method;
  std::string target;
  int version_minor = 1;  // HTTP/1.x
  header_list headers;
};

enum class parse_status { incomplete, ok, bad };

// Largest request head accepted (request line and header lines).
inline constexpr std::size_t max_head = 64 * 1024;

// Parses the request head at the start of `buf`. ok: `head_len` is the
// length of the head including the empty line. incomplete: more bytes are
// needed. bad: `error` says what is wrong (also when the head is longer than
// max_head).
parse_status parse_request_head(std::string_view buf, request_head &out,
                                std::size_t &head_len, std::string &error);

// How the body of a request is framed.
struct body_framing {
  bool chunked = false;
  std::uint64_t length = 0;  // when not chunked
};

// From the head's Content-Length / Transfer-Encoding; false with `error`
// for conflicting, unsupported or malformed values.
bool get_body_framing(const request_head &head, body_framing &out,
                      std::string &error);

// Incremental decoder of a chunked body. Feed it the bytes that follow the
// head (all of them so far, each call with the same buffer grown at the end);
// it remembers how far it got.
class chunked_decoder {
 public:
  // ok: the body is complete and `consumed()` bytes of `buf` belong to it.
  parse_status feed(std::string_view buf, std::string &body,
                    std::string &error);
  std::size_t consumed() const { return pos_; }

 private:
  std::size_t pos_ = 0;
  bool in_trailer_ = false;
};

const char *reason_phrase(int status);

}  // namespace devctl::http
