#include "cvsys_value.h"

#include <cstdio>

#include "cvsys.h"

namespace {

const struct {
  uint32_t type;
  const char *name;
  bool settable;  // may be given to reg add
} kTypes[] = {
    {PLAT_REG_NONE, "REG_NONE", true},
    {PLAT_REG_SZ, "REG_SZ", true},
    {PLAT_REG_EXPAND_SZ, "REG_EXPAND_SZ", true},
    {PLAT_REG_BINARY, "REG_BINARY", true},
    {PLAT_REG_DWORD, "REG_DWORD", true},
    {5, "REG_DWORD_BIG_ENDIAN", false},
    {6, "REG_LINK", false},
    {PLAT_REG_MULTI_SZ, "REG_MULTI_SZ", true},
    {8, "REG_RESOURCE_LIST", false},
    {9, "REG_FULL_RESOURCE_DESCRIPTOR", false},
    {10, "REG_RESOURCE_REQUIREMENTS_LIST", false},
    {PLAT_REG_QWORD, "REG_QWORD", true},
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decimal or "0x" hexadecimal, at most max; no sign, no blanks.
bool parse_number(const std::string &text, uint64_t max, uint64_t *out) {
  bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  size_t i = hex ? 2 : 0;
  if (i >= text.size()) return false;
  uint64_t base = hex ? 16 : 10;
  uint64_t v = 0;
  for (; i < text.size(); ++i) {
    int d = hex ? hex_digit(text[i]) : (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1);
    if (d < 0) return false;
    if (v > (max - static_cast<uint64_t>(d)) / base) return false;
    v = v * base + static_cast<uint64_t>(d);
  }
  *out = v;
  return true;
}

void append_le(uint64_t v, size_t bytes, std::vector<uint8_t> *out) {
  for (size_t i = 0; i < bytes; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

std::string hex_upper(const std::vector<uint8_t> &data) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(data.size() * 2);
  for (uint8_t b : data) {
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 15]);
  }
  return s;
}

}  // namespace

cvsys_value cvsys_value_string(uint32_t type, const std::string &text) {
  cvsys_value v;
  v.type = type;
  v.data.assign(text.begin(), text.end());
  v.data.push_back(0);
  return v;
}

cvsys_value cvsys_value_dword(uint32_t n) {
  cvsys_value v;
  v.type = PLAT_REG_DWORD;
  append_le(n, 4, &v.data);
  return v;
}

bool cvsys_type_from_name(const std::string &name, uint32_t *type) {
  for (const auto &t : kTypes) {
    if (t.settable && cvsys_iequal(name, t.name)) {
      *type = t.type;
      return true;
    }
  }
  return false;
}

std::string cvsys_type_name(uint32_t type) {
  for (const auto &t : kTypes)
    if (t.type == type) return t.name;
  char buf[16];
  snprintf(buf, sizeof(buf), "0x%X", type);
  return buf;
}

bool cvsys_value_parse(uint32_t type, const std::string &text, char separator,
                       cvsys_value *out, std::string *error) {
  out->type = type;
  out->data.clear();
  switch (type) {
    case PLAT_REG_SZ:
    case PLAT_REG_EXPAND_SZ:
      *out = cvsys_value_string(type, text);
      return true;
    case PLAT_REG_MULTI_SZ: {
      std::vector<std::string> items;
      std::string cur;
      bool open = false;  // an item has been started since the last separator
      for (size_t i = 0; i < text.size(); ++i) {
        bool sep = separator != '\0' ? text[i] == separator
                                     : (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '0');
        if (!sep) {
          cur.push_back(text[i]);
          open = true;
          continue;
        }
        if (cur.empty()) {
          *error = "an empty string cannot be part of a REG_MULTI_SZ list";
          return false;
        }
        items.push_back(cur);
        cur.clear();
        open = false;
        if (separator == '\0') ++i;
      }
      if (open) items.push_back(cur);
      for (const std::string &s : items) {
        out->data.insert(out->data.end(), s.begin(), s.end());
        out->data.push_back(0);
      }
      out->data.push_back(0);
      if (items.empty()) out->data.assign(1, 0);
      return true;
    }
    case PLAT_REG_DWORD:
    case PLAT_REG_QWORD: {
      bool dword = type == PLAT_REG_DWORD;
      uint64_t n = 0;
      if (text.empty()) {
        n = 0;
      } else if (!parse_number(text, dword ? 0xFFFFFFFFull : ~0ull, &n)) {
        *error = dword ? "REG_DWORD data is a number from 0 to 4294967295 (decimal, or 0x and hex digits)"
                       : "REG_QWORD data is a number from 0 to 18446744073709551615 (decimal, or 0x and hex digits)";
        return false;
      }
      append_le(n, dword ? 4 : 8, &out->data);
      return true;
    }
    case PLAT_REG_BINARY:
    case PLAT_REG_NONE: {
      if (text.size() % 2 != 0) {
        *error = cvsys_type_name(type) + " data is hex digits, two per byte (an even count)";
        return false;
      }
      for (size_t i = 0; i < text.size(); i += 2) {
        int hi = hex_digit(text[i]);
        int lo = hex_digit(text[i + 1]);
        if (hi < 0 || lo < 0) {
          *error = cvsys_type_name(type) + " data is hex digits, two per byte";
          return false;
        }
        out->data.push_back(static_cast<uint8_t>(hi * 16 + lo));
      }
      return true;
    }
    default:
      *error = "unsupported value type " + cvsys_type_name(type);
      return false;
  }
}

std::string cvsys_value_format(const cvsys_value &v) {
  const std::vector<uint8_t> &d = v.data;
  switch (v.type) {
    case PLAT_REG_SZ:
    case PLAT_REG_EXPAND_SZ: {
      std::string s(d.begin(), d.end());
      size_t nul = s.find('\0');
      if (nul != std::string::npos) s.resize(nul);
      return s;
    }
    case PLAT_REG_MULTI_SZ: {
      std::string out;
      size_t i = 0;
      bool first = true;
      while (i < d.size()) {
        size_t j = i;
        while (j < d.size() && d[j] != 0) ++j;
        if (j == i) break;  // the empty string ends the list
        if (!first) out += "\\0";
        out.append(d.begin() + static_cast<long>(i), d.begin() + static_cast<long>(j));
        first = false;
        i = j + 1;
      }
      return out;
    }
    case PLAT_REG_DWORD:
    case PLAT_REG_QWORD: {
      size_t n = v.type == PLAT_REG_DWORD ? 4 : 8;
      if (d.size() != n) break;
      uint64_t x = 0;
      for (size_t i = 0; i < n; ++i) x |= static_cast<uint64_t>(d[i]) << (8 * i);
      char buf[24];
      snprintf(buf, sizeof(buf), "0x%llx", static_cast<unsigned long long>(x));
      return buf;
    }
    default:
      break;
  }
  return hex_upper(d);
}
