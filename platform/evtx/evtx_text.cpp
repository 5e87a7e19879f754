// EVTX events as text: values as the event's XML shows them, the XML of
// an event, element look-up by path, UTF-16 / UTF-8 conversion.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "evtx/evtx_internal.h"
#include "evtx/plat_evtx.h"

// Converts UTF-16 to UTF-8. A high surrogate followed by a low one combines into one code point,
// so D83D DE00 gives 0x1F600 and four bytes; any unpaired surrogate becomes U+FFFD. The reserve of
// one byte per unit is the minimum the output can need.
std::string plat_evtx_utf8(const std::u16string &s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t c = s[i];
    if (c >= 0xd800 && c <= 0xdbff && i + 1 < s.size() && s[i + 1] >= 0xdc00 && s[i + 1] <= 0xdfff) {
      c = 0x10000 + ((c - 0xd800) << 10) + (s[i + 1] - 0xdc00);
      ++i;
    } else if (c >= 0xd800 && c <= 0xdfff) {
      c = 0xfffd;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xe0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}

// Decodes UTF-8 one sequence at a time, with the lead byte giving the length. A truncated sequence
// or a missing continuation byte yields U+FFFD, and decoding resumes after the bytes consumed.
// Code points above 0xFFFF become a surrogate pair.
std::u16string plat_evtx_utf16(const std::string &s) {
  std::u16string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<uint8_t>(s[i]);
    uint32_t c = 0xfffd;
    size_t len = 1;
    if (b < 0x80) {
      c = b;
    } else if ((b & 0xe0) == 0xc0) {
      len = 2;
    } else if ((b & 0xf0) == 0xe0) {
      len = 3;
    } else if ((b & 0xf8) == 0xf0) {
      len = 4;
    }
    if (len > 1) {
      if (i + len > s.size()) {
        len = 1;
      } else {
        // 0x7f >> len keeps the payload bits of the lead byte: 5 bits for len 2, 4 for len 3, 3
        // for len 4.
        c = b & (0x7f >> len);
        for (size_t k = 1; k < len; ++k) {
          auto cb = static_cast<uint8_t>(s[i + k]);
          if ((cb & 0xc0) != 0x80) {
            c = 0xfffd;
            // Only the bytes before the bad one are consumed, so the bad byte is decoded again as
            // a new lead.
            len = k;
            break;
          }
          c = (c << 6) | (cb & 0x3f);
        }
      }
    }
    if (c >= 0x10000 && c <= 0x10ffff) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xd800 + (c >> 10));
      out += static_cast<char16_t>(0xdc00 + (c & 0x3ff));
    } else {
      // Values above 0x10FFFF, which four-byte sequences can produce, become U+FFFD.
      out += static_cast<char16_t>(c > 0x10ffff ? 0xfffd : c);
    }
    i += len;
  }
  return out;
}

namespace {

// An odd trailing byte is ignored.
std::u16string utf16_of(const uint8_t *p, size_t n) {
  std::u16string s(n / 2, u'\0');
  for (size_t i = 0; i < n / 2; ++i) s[i] = static_cast<char16_t>(evtx_rd16(p + 2 * i));
  return s;
}

std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
// vsnprintf cuts output longer than 127 characters; callers here format short fields, one byte at
// a time for binary data.
std::string fmt(const char *f, ...) {
  char buf[128];
  va_list ap;
  va_start(ap, f);
  vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

// The first three groups are read little-endian and the last eight bytes in stored order.
std::string guid_text(const uint8_t *g) {
  return fmt("{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", evtx_rd32(g), evtx_rd16(g + 4),
             evtx_rd16(g + 6), g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
}

// Days since 1601-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(int64_t z, int *y, unsigned *m, unsigned *d) {
  z += 584694;  // 1601-01-01 counted from 0000-03-01
  // 146097 is the number of days in 400 Gregorian years. Flooring the division for negative z
  // keeps era right before the starting day.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  auto doe = static_cast<unsigned>(z - era * 146097);
  // yoe is the year within the era (0-399), corrected for leap days every 4, 100 and 400 years.
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months are counted from March so that the leap day falls at the end of the year: mp 0 is March
  // and 10 is January.
  unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int>(yy + (*m <= 2 ? 1 : 0));
}

}  // namespace

// ft counts 100-ns ticks from 1601-01-01. The seven-digit fraction is printed with two zeros
// appended, giving nine digits, so ft 0 gives 1601-01-01T00:00:00.000000000Z.
std::string evtx_filetime_text(uint64_t ft) {
  uint64_t secs = ft / 10000000u;
  auto frac = static_cast<unsigned>(ft % 10000000u);
  int y = 0;
  unsigned mo = 0, d = 0;
  civil_from_days(static_cast<int64_t>(secs / 86400), &y, &mo, &d);
  unsigned sod = static_cast<unsigned>(secs % 86400);
  return fmt("%04d-%02u-%02uT%02u:%02u:%02u.%07u00Z", y, mo, d, sod / 3600, sod / 60 % 60, sod % 60, frac);
}

// Prints the revision, then the 48-bit big-endian authority from bytes 2-7, then each
// little-endian sub-authority. Returns empty text when the SID size does not fit n.
std::string evtx_sid_text(const uint8_t *p, size_t n) {
  if (evtx_sid_size(p, n) == 0) return std::string();
  uint64_t auth = 0;
  for (int i = 2; i < 8; ++i) auth = (auth << 8) | p[i];
  std::string s = fmt("S-%u-%" PRIu64, p[0], auth);
  for (unsigned i = 0; i < p[1]; ++i) s += fmt("-%u", evtx_rd32(p + 8 + 4 * i));
  return s;
}

namespace {

// One element of a value as text.
std::string element_text(uint8_t type, const uint8_t *p, size_t n) {
  // Fixed-size cases read without checking n; plat_evtx_value_text checks the size before calling
  // here, and evtx_split_array cuts items to their size.
  switch (type) {
    case PLAT_EVTX_STRING: {
      // Values often carry their terminator; the text ends before it.
      while (n >= 2 && evtx_rd16(p + n - 2) == 0) n -= 2;
      return plat_evtx_utf8(utf16_of(p, n));
    }
    case PLAT_EVTX_ANSI_STRING:
      while (n >= 1 && p[n - 1] == 0) --n;
      return std::string(reinterpret_cast<const char *>(p), n);
    case PLAT_EVTX_INT8:
      return fmt("%d", static_cast<int8_t>(p[0]));
    case PLAT_EVTX_UINT8:
      return fmt("%u", p[0]);
    case PLAT_EVTX_INT16:
      return fmt("%d", static_cast<int16_t>(evtx_rd16(p)));
    case PLAT_EVTX_UINT16:
      return fmt("%u", evtx_rd16(p));
    case PLAT_EVTX_INT32:
      return fmt("%d", static_cast<int32_t>(evtx_rd32(p)));
    case PLAT_EVTX_UINT32:
      return fmt("%u", evtx_rd32(p));
    case PLAT_EVTX_INT64:
      return fmt("%" PRId64, static_cast<int64_t>(evtx_rd64(p)));
    case PLAT_EVTX_UINT64:
      return fmt("%" PRIu64, evtx_rd64(p));
    case PLAT_EVTX_REAL32: {
      float f;
      uint32_t u = evtx_rd32(p);
      memcpy(&f, &u, 4);
      return fmt("%g", static_cast<double>(f));
    }
    case PLAT_EVTX_REAL64: {
      double f;
      uint64_t u = evtx_rd64(p);
      memcpy(&f, &u, 8);
      return fmt("%.15g", f);
    }
    case PLAT_EVTX_BOOL:
      return evtx_rd32(p) != 0 ? "true" : "false";
    case PLAT_EVTX_BINARY: {
      std::string s;
      for (size_t i = 0; i < n; ++i) s += fmt("%02X", p[i]);
      return s;
    }
    case PLAT_EVTX_GUID:
      return guid_text(p);
    case PLAT_EVTX_SIZET:
      return n == 8 ? fmt("0x%" PRIx64, evtx_rd64(p)) : fmt("0x%x", evtx_rd32(p));
    case PLAT_EVTX_FILETIME:
      return evtx_filetime_text(evtx_rd64(p));
    case PLAT_EVTX_SYSTIME:
      // Reads the 16-bit fields at offsets 0, 2, 6, 8, 10, 12 and 14, leaving out the one at 4;
      // the milliseconds get six zeros appended.
      return fmt("%04u-%02u-%02uT%02u:%02u:%02u.%03u000000Z", evtx_rd16(p), evtx_rd16(p + 2),
                 evtx_rd16(p + 6), evtx_rd16(p + 8), evtx_rd16(p + 10), evtx_rd16(p + 12),
                 evtx_rd16(p + 14));
    case PLAT_EVTX_SID:
      return evtx_sid_text(p, n);
    case PLAT_EVTX_HEXINT32:
      return fmt("0x%x", evtx_rd32(p));
    case PLAT_EVTX_HEXINT64:
      return fmt("0x%" PRIx64, evtx_rd64(p));
    default:
      return std::string();
  }
}

}  // namespace

// A scalar shorter than its fixed size yields empty text instead of a read past its data. Arrays
// are split and each item is formatted in turn.
std::string plat_evtx_value_text(const plat_evtx_value &v) {
  const uint8_t *p = v.data.data();
  size_t n = v.data.size();
  if (v.type == PLAT_EVTX_NULL) return std::string();
  if ((v.type & PLAT_EVTX_ARRAY) == 0) {
    size_t fixed = evtx_fixed_size(v.type);
    if (fixed != 0 && n < fixed) return std::string();
    if (v.type == PLAT_EVTX_SIZET && n != 4 && n != 8) return std::string();
    return element_text(v.type, p, n);
  }
  // Arrays: one item after the other, separated by ", ".
  std::string out;
  for (const auto &item : evtx_split_array(v)) {
    if (!out.empty()) out += ", ";
    out += plat_evtx_value_text(item);
  }
  return out;
}

// Fixed-size items are cut at their size. Strings end at a zero terminator, which is skipped, or
// at the end of the data, so UTF-16 data A 0 B 0 yields two items. SIDs take the size their header
// states, and size_t items are 8 bytes when the total is a multiple of 8, otherwise 4.
std::vector<plat_evtx_value> evtx_split_array(const plat_evtx_value &v) {
  std::vector<plat_evtx_value> items;
  const uint8_t *p = v.data.data();
  size_t n = v.data.size();
  uint8_t base = v.type & 0x7f;
  size_t i = 0;
  while (i < n) {
    size_t len = evtx_fixed_size(base), skip = 0;
    if (base == PLAT_EVTX_STRING) {
      len = 0;
      while (i + len + 1 < n && evtx_rd16(p + i + len) != 0) len += 2;
      if (i + len + 1 < n) skip = 2;
      else len = n - i;
    } else if (base == PLAT_EVTX_ANSI_STRING) {
      len = 0;
      while (i + len < n && p[i + len] != 0) ++len;
      if (i + len < n) skip = 1;
    } else if (base == PLAT_EVTX_SIZET) {
      len = n % 8 == 0 ? 8 : 4;
    } else if (base == PLAT_EVTX_SID) {
      len = evtx_sid_size(p + i, n - i);
    }
    // An empty string still advances past its terminator; only a zero length with no terminator
    // stops, as happens for types without a fixed size.
    if (len == 0 && skip == 0) break;
    // A fixed-size item cut short at the end of the data is dropped.
    if (i + len > n) break;
    plat_evtx_value item;
    item.type = base;
    item.data.assign(p + i, p + i + len);
    items.push_back(std::move(item));
    i += len + skip;
  }
  return items;
}

// Walks the path one segment at a time, taking the first element child whose name matches. It
// returns that node's index, or -1 as soon as a segment has no match, so Event/System returns
// System's index. An empty path returns -1.
int64_t plat_evtx_find(const plat_evtx_event &ev, const char *path) {
  const char *seg = path;
  int64_t cur = -1;
  // The first segment names the root element.
  while (*seg != '\0') {
    const char *slash = strchr(seg, '/');
    size_t len = slash != nullptr ? static_cast<size_t>(slash - seg) : strlen(seg);
    // Paths are nearly always ASCII: those segments are compared with the
    // names in place, without building a UTF-16 copy per segment (the
    // system values of every event look up 18 paths).
    bool ascii = true;
    for (size_t k = 0; k < len && ascii; k++) ascii = static_cast<unsigned char>(seg[k]) < 0x80;
    std::u16string want = ascii ? std::u16string() : plat_evtx_utf16(std::string(seg, len));
    auto matches = [&](const std::u16string &name) {
      if (!ascii) return name == want;
      if (name.size() != len) return false;
      for (size_t k = 0; k < len; k++)
        if (name[k] != static_cast<char16_t>(static_cast<unsigned char>(seg[k]))) return false;
      return true;
    };
    const std::vector<uint32_t> &list = cur < 0 ? ev.roots : ev.nodes[static_cast<size_t>(cur)].children;
    int64_t found = -1;
    for (uint32_t i : list) {
      const plat_evtx_node &n = ev.nodes[i];
      if (n.is_element && matches(n.name)) {
        found = i;
        break;
      }
    }
    if (found < 0) return -1;
    cur = found;
    seg += len;
    // A double slash leaves an empty segment, which matches only an element with an empty name.
    if (*seg == '/') ++seg;
  }
  return cur;
}

namespace {

// A single part is returned as it is, keeping its type. Several parts are rendered as text,
// concatenated and turned into one UTF-16 string value.
plat_evtx_value join(const std::vector<const plat_evtx_value *> &parts) {
  if (parts.empty()) return plat_evtx_value();
  if (parts.size() == 1) return *parts[0];
  std::string s;
  for (const auto *p : parts) s += plat_evtx_value_text(*p);
  std::u16string w = plat_evtx_utf16(s);
  plat_evtx_value v;
  v.type = PLAT_EVTX_STRING;
  v.data.resize(w.size() * 2);
  for (size_t i = 0; i < w.size(); ++i) evtx_wr16(v.data.data() + 2 * i, w[i]);
  return v;
}

}  // namespace

// Only non-element children count, so in mixed content the text pieces are joined and child
// elements are ignored.
plat_evtx_value plat_evtx_content(const plat_evtx_event &ev, uint32_t node) {
  std::vector<const plat_evtx_value *> parts;
  for (uint32_t c : ev.nodes[node].children)
    if (!ev.nodes[c].is_element) parts.push_back(&ev.nodes[c].value);
  return join(parts);
}

// Takes the first attribute with that name; a missing one yields a default value.
plat_evtx_value plat_evtx_attribute_value(const plat_evtx_event &ev, uint32_t node, const char *attribute) {
  std::u16string want = plat_evtx_utf16(attribute);
  for (const auto &a : ev.nodes[node].attributes) {
    if (a.name != want) continue;
    std::vector<const plat_evtx_value *> parts;
    for (const auto &p : a.parts) parts.push_back(&p);
    return join(parts);
  }
  return plat_evtx_value();
}

namespace {

// Escapes &, < and >; double quotes are escaped only inside attribute values.
void escape(const std::string &s, bool attr, std::string *out) {
  for (char c : s) {
    if (c == '&') {
      *out += "&amp;";
    } else if (c == '<') {
      *out += "&lt;";
    } else if (c == '>') {
      *out += "&gt;";
    } else if (c == '"' && attr) {
      *out += "&quot;";
    } else {
      *out += c;
    }
  }
}

// Indents two spaces per depth. Element children go on their own lines, and so do text children
// mixed with elements, while pure text content stays on the element's line, as in
// <Level>4</Level>. Empty elements self-close, and attributes with empty parts are left out.
void xml_node(const plat_evtx_event &ev, uint32_t idx, int depth, std::string *out) {
  const plat_evtx_node &n = ev.nodes[idx];
  std::string indent(static_cast<size_t>(depth) * 2, ' ');
  if (!n.is_element) {
    escape(plat_evtx_value_text(n.value), false, out);
    return;
  }
  *out += indent + "<" + plat_evtx_utf8(n.name);
  // The Event namespace is written only on a root Event that has no attributes of its own.
  if (depth == 0 && n.name == u"Event" && n.attributes.empty())
    *out += " xmlns=\"http://schemas.microsoft.com/win/2004/08/events/event\"";
  for (const auto &a : n.attributes) {
    if (a.parts.empty()) continue;
    *out += " " + plat_evtx_utf8(a.name) + "=\"";
    for (const auto &p : a.parts) escape(plat_evtx_value_text(p), true, out);
    *out += "\"";
  }
  if (n.children.empty()) {
    *out += "/>\n";
    return;
  }
  bool has_elements = false;
  for (uint32_t c : n.children) has_elements = has_elements || ev.nodes[c].is_element;
  *out += ">";
  if (has_elements) *out += "\n";
  for (uint32_t c : n.children) {
    bool text = !ev.nodes[c].is_element;
    if (text && has_elements) *out += indent + "  ";
    xml_node(ev, c, depth + 1, out);
    if (text && has_elements) *out += "\n";
  }
  if (has_elements) *out += indent;
  *out += "</" + plat_evtx_utf8(n.name) + ">\n";
}

}  // namespace

// Each root is rendered at depth 0, one after another.
std::string plat_evtx_event_xml(const plat_evtx_event &ev) {
  std::string out;
  for (uint32_t r : ev.roots) xml_node(ev, r, 0, &out);
  return out;
}
