// JSON with lines: the nlohmann SAX parser reads from a stream buffer whose
// read position tells, at each event, how far the text was consumed; the
// value or key that caused the event ends there.
#define JSON_NOEXCEPTION 1  // a throw inside the library aborts instead
#include "devctl_json.h"

#include <algorithm>
#include <cstring>
#include <istream>
#include <nlohmann/json.hpp>
#include <streambuf>

namespace devctl::json {

const node *node::find(std::string_view key) const {
  for (const member &m : members)
    if (m.key == key) return &m.value;
  return nullptr;
}

const char *kind_text(node::kind k) {
  switch (k) {
    case node::kind::null: return "null";
    case node::kind::boolean: return "a boolean";
    case node::kind::integer: return "a negative number";
    case node::kind::unsigned_integer: return "a number";
    case node::kind::floating: return "a fractional number";
    case node::kind::string: return "a string";
    case node::kind::array: return "an array";
    case node::kind::object: return "an object";
  }
  return "a value";
}

namespace {

// A read-only stream buffer over the text that can say how much was read.
class counting_buf : public std::streambuf {
 public:
  explicit counting_buf(std::string_view t) {
    char *p = const_cast<char *>(t.data());
    setg(p, p, p + t.size());
  }
  std::size_t consumed() const { return static_cast<std::size_t>(gptr() - eback()); }
};

class builder {
 public:
  using json = nlohmann::json;

  builder(std::string_view text, const counting_buf &buf) : text_(text), buf_(buf) {
    line_starts_.push_back(0);
    for (std::size_t i = 0; i < text.size(); ++i)
      if (text[i] == '\n') line_starts_.push_back(i + 1);
  }

  node root;
  std::string error;

  bool null() { return add(make(node::kind::null, token_line())); }
  bool boolean(bool v) {
    node n = make(node::kind::boolean, token_line());
    n.b = v;
    return add(std::move(n));
  }
  bool number_integer(json::number_integer_t v) {
    node n = make(node::kind::integer, number_line());
    n.i = v;
    return add(std::move(n));
  }
  bool number_unsigned(json::number_unsigned_t v) {
    node n = make(node::kind::unsigned_integer, number_line());
    n.u = v;
    return add(std::move(n));
  }
  bool number_float(json::number_float_t v, const json::string_t &) {
    node n = make(node::kind::floating, number_line());
    n.f = v;
    return add(std::move(n));
  }
  bool string(json::string_t &v) {
    node n = make(node::kind::string, token_line());
    n.s = std::move(v);
    return add(std::move(n));
  }
  bool binary(json::binary_t &) { return false; }  // not produced by JSON text
  bool start_object(std::size_t) { return open(node::kind::object); }
  bool key(json::string_t &k) {
    key_ = std::move(k);
    key_line_ = token_line();
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(node::kind::array); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t position, const std::string &,
                   const nlohmann::detail::exception &ex) {
    const std::size_t at = position > 0 ? position - 1 : 0;
    const std::size_t line = line_of(at);
    const std::size_t column = at - line_starts_[line - 1] + 1;
    // The library's text starts with its own id and position; keep what
    // follows them.
    std::string what = ex.what();
    const std::size_t col = what.find("column ");
    const std::size_t colon = col == std::string::npos ? std::string::npos : what.find(": ", col);
    if (colon != std::string::npos) what = what.substr(colon + 2);
    error = std::to_string(line) + ":" + std::to_string(column) + ": " + what;
    return false;
  }

  std::size_t line_of(std::size_t offset) const {
    auto it = std::upper_bound(line_starts_.begin(), line_starts_.end(), offset);
    return static_cast<std::size_t>(it - line_starts_.begin());
  }

 private:
  static node make(node::kind k, std::size_t line) {
    node n;
    n.type = k;
    n.line = line;
    return n;
  }

  // Strings, literals, '{' and '[' end exactly where the parser stopped
  // reading.
  std::size_t token_line() const {
    const std::size_t c = buf_.consumed();
    return line_of(c > 0 ? c - 1 : 0);
  }
  // A number is known only once the character after it was read: step
  // back to its last character.
  std::size_t number_line() const {
    std::size_t c = buf_.consumed();
    std::size_t i = c > 0 ? c - 1 : 0;
    while (i > 0 && i < text_.size() && std::strchr("0123456789.eE+-", text_[i]) == nullptr) --i;
    return line_of(i);
  }

  bool open(node::kind k) {
    node *n = place(make(k, token_line()));
    stack_.push_back(n);
    return true;
  }
  bool add(node n) {
    place(std::move(n));
    return true;
  }
  // Appending to the innermost open container never moves the containers
  // that are still open (they are its ancestors), so the stack stays valid.
  node *place(node n) {
    if (stack_.empty()) {
      root = std::move(n);
      return &root;
    }
    node *p = stack_.back();
    if (p->type == node::kind::array) {
      p->items.push_back(std::move(n));
      return &p->items.back();
    }
    p->members.push_back({std::move(key_), key_line_, std::move(n)});
    return &p->members.back().value;
  }

  std::string_view text_;
  const counting_buf &buf_;
  std::vector<std::size_t> line_starts_;
  std::vector<node *> stack_;
  std::string key_;
  std::size_t key_line_ = 0;
};

}  // namespace

bool parse(std::string_view text, node &out, std::string &error) {
  counting_buf buf(text);
  std::istream in(&buf);
  builder b(text, buf);
  const bool ok = nlohmann::json::sax_parse(in, &b, nlohmann::json::input_format_t::json,
                                            true, true);
  if (!ok) {
    error = b.error.empty() ? "invalid JSON" : b.error;
    return false;
  }
  out = std::move(b.root);
  return true;
}

}  // namespace devctl::json
