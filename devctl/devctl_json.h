// A JSON document with the line of every value and key, read with the
// nlohmann SAX parser (which itself keeps no positions), so that checks
// made after parsing can name the line of what they reject.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace devctl::json {

struct node {
  enum class kind { null, boolean, integer, unsigned_integer, floating, string, array, object };
  kind type = kind::null;
  std::size_t line = 0;  // 1-based line of the value's first character
  bool b = false;
  std::int64_t i = 0;    // integer (negative numbers)
  std::uint64_t u = 0;   // unsigned_integer (numbers >= 0)
  double f = 0;
  std::string s;
  std::vector<node> items;  // array
  struct member;
  std::vector<member> members;  // object, in file order (duplicates kept)

  bool is_object() const { return type == kind::object; }
  const node *find(std::string_view key) const;  // the first member's value
};

struct node::member {
  std::string key;
  std::size_t key_line = 0;
  node value;
};

// "an object", "a string", "a number" ... for messages.
const char *kind_text(node::kind k);

// Parses `text` (comments allowed). False with `error` = "LINE:COLUMN:
// description" on a syntax error.
bool parse(std::string_view text, node &out, std::string &error);

}  // namespace devctl::json
