// HTTP/1.1 request parsing for the development controller.
#include "devctl_http.h"

#include <cctype>

namespace devctl::http {

namespace {

bool is_tchar(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*':
    case '+': case '-': case '.': case '^': case '_': case '`': case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Decimal digits only, no sign, no overflow.
bool parse_u64(std::string_view s, std::uint64_t &out) {
  if (s.empty() || s.size() > 19) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  out = v;
  return true;
}

bool parse_hex(std::string_view s, std::uint64_t &out) {
  if (s.empty() || s.size() > 15) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    v = v * 16 + static_cast<std::uint64_t>(d);
  }
  out = v;
  return true;
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

const std::string *find_header(const header_list &headers,
                               std::string_view name) {
  for (const auto &h : headers)
    if (iequals(h.first, name)) return &h.second;
  return nullptr;
}

parse_status parse_request_head(std::string_view buf, request_head &out,
                                std::size_t &head_len, std::string &error) {
  // Tolerate empty lines before the request line (RFC 9112, 2.2).
  std::size_t start = 0;
  while (start + 1 < buf.size() && buf[start] == '\r' && buf[start + 1] == '\n')
    start += 2;
  std::size_t end = buf.find("\r\n\r\n", start);
  if (end == std::string_view::npos) {
    if (buf.size() > max_head) {
      error = "request head too long";
      return parse_status::bad;
    }
    return parse_status::incomplete;
  }
  if (end + 4 > max_head) {
    error = "request head too long";
    return parse_status::bad;
  }
  out = request_head{};
  std::string_view head = buf.substr(start, end + 2 - start);  // lines + CRLF

  std::size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  std::size_t sp1 = line.find(' ');
  std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos ||
      line.find(' ', sp2 + 1) != std::string_view::npos) {
    error = "malformed request line";
    return parse_status::bad;
  }
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (method.empty() || target.empty()) {
    error = "malformed request line";
    return parse_status::bad;
  }
  for (char c : method)
    if (!is_tchar(static_cast<unsigned char>(c))) {
      error = "malformed method";
      return parse_status::bad;
    }
  for (char c : target)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
      error = "malformed request target";
      return parse_status::bad;
    }
  if (version == "HTTP/1.1") {
    out.version_minor = 1;
  } else if (version == "HTTP/1.0") {
    out.version_minor = 0;
  } else {
    error = "unsupported HTTP version";
    return parse_status::bad;
  }
  out.method = std::string(method);
  out.target = std::string(target);

  std::size_t pos = eol + 2;
  while (pos < head.size()) {
    std::size_t e = head.find("\r\n", pos);
    std::string_view h = head.substr(pos, e - pos);
    pos = e + 2;
    if (h.empty()) break;
    if (h.front() == ' ' || h.front() == '\t') {
      error = "obsolete header line folding";
      return parse_status::bad;
    }
    std::size_t colon = h.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      error = "malformed header line";
      return parse_status::bad;
    }
    std::string_view name = h.substr(0, colon);
    for (char c : name)
      if (!is_tchar(static_cast<unsigned char>(c))) {
        error = "malformed header name";
        return parse_status::bad;
      }
    std::string_view value = trim(h.substr(colon + 1));
    for (char c : value)
      if (c == '\0' || c == '\r' || c == '\n') {
        error = "malformed header value";
        return parse_status::bad;
      }
    out.headers.emplace_back(std::string(name), std::string(value));
  }
  head_len = end + 4;
  return parse_status::ok;
}

bool get_body_framing(const request_head &head, body_framing &out,
                      std::string &error) {
  out = body_framing{};
  const std::string *te = nullptr;
  int cl_count = 0;
  std::uint64_t cl = 0;
  for (const auto &h : head.headers) {
    if (iequals(h.first, "Transfer-Encoding")) {
      if (te) {
        error = "repeated Transfer-Encoding";
        return false;
      }
      te = &h.second;
    } else if (iequals(h.first, "Content-Length")) {
      std::uint64_t v;
      if (!parse_u64(h.second, v)) {
        error = "malformed Content-Length";
        return false;
      }
      if (cl_count++ > 0 && v != cl) {
        error = "conflicting Content-Length headers";
        return false;
      }
      cl = v;
    }
  }
  if (te) {
    if (!iequals(*te, "chunked")) {
      error = "unsupported Transfer-Encoding";
      return false;
    }
    if (cl_count) {
      error = "both Transfer-Encoding and Content-Length";
      return false;
    }
    out.chunked = true;
    return true;
  }
  out.length = cl;
  return true;
}

parse_status chunked_decoder::feed(std::string_view buf, std::string &body,
                                   std::string &error) {
  for (;;) {
    std::size_t eol = buf.find("\r\n", pos_);
    if (eol == std::string_view::npos) {
      if (buf.size() - pos_ > 4096) {
        error = "chunk line too long";
        return parse_status::bad;
      }
      return parse_status::incomplete;
    }
    std::string_view line = buf.substr(pos_, eol - pos_);
    if (in_trailer_) {
      pos_ = eol + 2;
      if (line.empty()) return parse_status::ok;
      continue;  // trailer fields are ignored
    }
    std::size_t semi = line.find(';');
    std::uint64_t size;
    if (!parse_hex(trim(line.substr(0, semi)), size)) {
      error = "malformed chunk size";
      return parse_status::bad;
    }
    if (size == 0) {
      pos_ = eol + 2;
      in_trailer_ = true;
      continue;
    }
    std::size_t data = eol + 2;
    if (buf.size() - data < size + 2) return parse_status::incomplete;
    if (buf.substr(data + size, 2) != "\r\n") {
      error = "chunk data not followed by CRLF";
      return parse_status::bad;
    }
    body.append(buf.data() + data, size);
    pos_ = data + size + 2;
  }
}

const char *reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

}  // namespace devctl::http
