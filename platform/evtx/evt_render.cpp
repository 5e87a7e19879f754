// Rendering events as typed values: the system, user and values contexts,
// and the EVT_VARIANT buffer layout.
#include <cstdlib>
#include <cstring>

#include "evtx/evtx_internal.h"
#include "evtx/plat_evt.h"
#include "kobj/plat_winerr.h"

namespace {

std::string as_text(const plat_evtx_value &v) { return plat_evtx_value_text(v); }

// An integer from any integer type, or from decimal or 0x-hexadecimal text.
bool to_uint(const plat_evtx_value &v, uint64_t *out) {
  // Reads the value's bytes as an unsigned integer of the type's width. Signed types are not
  // sign-extended, so an INT8 byte 0xFF gives 255. The result is false when the data is shorter
  // than that width; extra bytes are ignored.
  const uint8_t *p = v.data.data();
  size_t n = v.data.size();
  switch (v.type) {
    case PLAT_EVTX_INT8:
    case PLAT_EVTX_UINT8:
      if (n < 1) return false;
      *out = p[0];
      return true;
    case PLAT_EVTX_INT16:
    case PLAT_EVTX_UINT16:
      if (n < 2) return false;
      *out = evtx_rd16(p);
      return true;
    case PLAT_EVTX_INT32:
    case PLAT_EVTX_UINT32:
    case PLAT_EVTX_HEXINT32:
    case PLAT_EVTX_BOOL:
      if (n < 4) return false;
      *out = evtx_rd32(p);
      return true;
    case PLAT_EVTX_INT64:
    case PLAT_EVTX_UINT64:
    case PLAT_EVTX_HEXINT64:
    case PLAT_EVTX_FILETIME:
      if (n < 8) return false;
      *out = evtx_rd64(p);
      return true;
    // SIZET has no fixed width, so only exactly 4 or 8 bytes are accepted.
    case PLAT_EVTX_SIZET:
      if (n == 4) *out = evtx_rd32(p);
      else if (n == 8) *out = evtx_rd64(p);
      else return false;
      return true;
    case PLAT_EVTX_STRING:
    case PLAT_EVTX_ANSI_STRING: {
      std::string t = as_text(v);
      // Whitespace is trimmed from both ends first. Empty or all-blank text fails.
      size_t b = t.find_first_not_of(" \t\r\n");
      if (b == std::string::npos) return false;
      t = t.substr(b);
      while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\r' || t.back() == '\n')) t.pop_back();
      const char *s = t.c_str();
      char *end = nullptr;
      errno = 0;
      // The hex branch needs more than two characters. "0x" alone goes to the decimal parse, which
      // stops at 'x' and so fails the end check.
      unsigned long long x = (t.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
                                 ? strtoull(s + 2, &end, 16)
                                 : strtoull(s, &end, 10);
      // errno catches overflow, and the whole trimmed text must be consumed. "12abc" fails.
      if (errno != 0 || end == s || *end != '\0') return false;
      *out = x;
      return true;
    }
    default:
      return false;
  }
}

// Converts to the fixed type of n bytes. If to_uint fails, the slot gets a default value instead
// of a number.
plat_evtx_value as_int(const plat_evtx_value &v, uint8_t type, size_t n) {
  uint64_t x = 0;
  if (!to_uint(v, &x)) return plat_evtx_value();
  return plat_evtx_fixed_value(type, x, n);
}

plat_evtx_value as_string(const plat_evtx_value &v) {
  // Other types become their text form re-encoded as UTF-16 code units of 2 bytes each. No
  // terminator is added here; plat_evt_pack_values adds it when packing.
  if (v.type == PLAT_EVTX_NULL || v.type == PLAT_EVTX_STRING) return v;
  std::u16string w = plat_evtx_utf16(as_text(v));
  plat_evtx_value out;
  out.type = PLAT_EVTX_STRING;
  out.data.resize(2 * w.size());
  for (size_t i = 0; i < w.size(); ++i) evtx_wr16(out.data.data() + 2 * i, w[i]);
  return out;
}

// Returns -1 for any character that is not a hex digit. as_guid relies on this to reject text.
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Accepts a 16-byte GUID as is, or the 38-character braced text with dashes at offsets 9, 14, 19
// and 24. Anything else gives a default value.
plat_evtx_value as_guid(const plat_evtx_value &v) {
  if (v.type == PLAT_EVTX_GUID && v.data.size() == 16) return v;
  if (v.type != PLAT_EVTX_STRING) return plat_evtx_value();
  std::string t = as_text(v);
  // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
  if (t.size() != 38 || t[0] != '{' || t[37] != '}') return plat_evtx_value();
  std::string hex;
  for (size_t i = 1; i < 37; ++i) {
    if (i == 9 || i == 14 || i == 19 || i == 24) {
      if (t[i] != '-') return plat_evtx_value();
      continue;
    }
    if (hexval(t[i]) < 0) return plat_evtx_value();
    hex += t[i];
  }
  uint8_t raw[16];
  // Pairs the 32 collected digits into 16 bytes in text order.
  for (int i = 0; i < 16; ++i) raw[i] = static_cast<uint8_t>(hexval(hex[2 * i]) * 16 + hexval(hex[2 * i + 1]));
  // The first three groups are little-endian integers.
  plat_evtx_value out;
  out.type = PLAT_EVTX_GUID;
  // The 4-byte group and the two 2-byte groups are byte-reversed, and the last 8 bytes stay in
  // text order. For example, "{00112233-4455-6677-8899-AABBCCDDEEFF}" is stored as 33 22 11 00 55
  // 44 77 66 88 99 AA BB CC DD EE FF.
  out.data = {raw[3], raw[2], raw[1], raw[0], raw[5], raw[4], raw[7], raw[6],
              raw[8], raw[9], raw[10], raw[11], raw[12], raw[13], raw[14], raw[15]};
  return out;
}

// Counts days with the year starting in March, so February's length only affects the year's end.
// Time is split into 400-year eras of 146097 days. Example: 1601-01-01 gives y=1600, era=4,
// doy=306, doe=306, and 4*146097+306-584694=0. Earlier dates are negative.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  auto yoe = static_cast<unsigned>(y - era * 400);
  unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 584694;  // days since 1601-01-01
}

// Produces a FILETIME in 100 ns ticks since 1601. Dates before 1601 are rejected.
plat_evtx_value as_filetime(const plat_evtx_value &v) {
  if (v.type == PLAT_EVTX_FILETIME && v.data.size() == 8) return v;
  // SYSTIME fields are 2 bytes each: year, month, day-of-week (skipped), day, hour, minute,
  // second, milliseconds. Milliseconds become 10000 ticks each.
  if (v.type == PLAT_EVTX_SYSTIME && v.data.size() == 16) {
    const uint8_t *p = v.data.data();
    int64_t days = days_from_civil(evtx_rd16(p), evtx_rd16(p + 2), evtx_rd16(p + 6));
    if (days < 0) return plat_evtx_value();
    uint64_t secs = static_cast<uint64_t>(days) * 86400 + evtx_rd16(p + 8) * 3600u + evtx_rd16(p + 10) * 60u +
                    evtx_rd16(p + 12);
    return plat_evtx_fixed_value(PLAT_EVTX_FILETIME, secs * 10000000u + evtx_rd16(p + 14) * 10000u, 8);
  }
  if (v.type != PLAT_EVTX_STRING) return plat_evtx_value();
  // 2013-10-23T16:22:39.9735000Z (any number of fraction digits)
  std::string t = as_text(v);
  unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  int used = 0;
  // %n records how far the date-time matched, so the fraction can be parsed after it. Only month
  // (1..12) and day (1..31) are range-checked here.
  if (sscanf(t.c_str(), "%4u-%2u-%2uT%2u:%2u:%2u%n", &y, &mo, &d, &h, &mi, &s, &used) != 6 || mo < 1 ||
      mo > 12 || d < 1 || d > 31)
    return plat_evtx_value();
  uint64_t frac = 0;
  size_t i = static_cast<size_t>(used);
  // Keeps at most 7 fraction digits and pads shorter fractions to 7. ".9735" becomes 9735000
  // ticks; extra digits are consumed but dropped.
  if (i < t.size() && t[i] == '.') {
    int digits = 0;
    for (++i; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i)
      if (digits++ < 7) frac = frac * 10 + static_cast<uint64_t>(t[i] - '0');
    for (; digits < 7; ++digits) frac *= 10;
  }
  int64_t days = days_from_civil(y, mo, d);
  if (days < 0) return plat_evtx_value();
  uint64_t secs = static_cast<uint64_t>(days) * 86400 + h * 3600u + mi * 60u + s;
  return plat_evtx_fixed_value(PLAT_EVTX_FILETIME, secs * 10000000u + frac, 8);
}

// Builds the binary SID layout: revision byte, sub-authority count, 6-byte big-endian authority,
// then each sub-authority as 4 little-endian bytes.
plat_evtx_value as_sid(const plat_evtx_value &v) {
  if (v.type == PLAT_EVTX_SID) return v;
  if (v.type != PLAT_EVTX_STRING) return plat_evtx_value();
  std::string t = as_text(v);
  if (t.size() < 4 || (t[0] != 'S' && t[0] != 's') || t[1] != '-') return plat_evtx_value();
  std::vector<uint64_t> parts;
  const char *s = t.c_str() + 2;
  while (*s != '\0') {
    char *end = nullptr;
    errno = 0;
    unsigned long long x = strtoull(s, &end, 10);
    if (errno != 0 || end == s) return plat_evtx_value();
    parts.push_back(x);
    if (*end == '-') ++end;
    else if (*end != '\0') return plat_evtx_value();
    s = end;
  }
  // Needs a revision plus an authority, at most 15 sub-authorities, and a revision that fits in a
  // byte. Example: "S-1-5-18" gives 01 01 00 00 00 00 00 05 12 00 00 00.
  if (parts.size() < 2 || parts.size() > 17 || parts[0] > 255) return plat_evtx_value();
  plat_evtx_value out;
  out.type = PLAT_EVTX_SID;
  out.data.push_back(static_cast<uint8_t>(parts[0]));
  out.data.push_back(static_cast<uint8_t>(parts.size() - 2));
  for (int i = 5; i >= 0; --i) out.data.push_back(static_cast<uint8_t>(parts[1] >> (8 * i)));
  for (size_t i = 2; i < parts.size(); ++i)
    for (int k = 0; k < 4; ++k) out.data.push_back(static_cast<uint8_t>(parts[i] >> (8 * k)));
  return out;
}

// Finds the element by path, then returns the named attribute, or the element's content when
// attribute is null. A missing element gives a default value.
plat_evtx_value at(const plat_evtx_event &ev, const char *element, const char *attribute) {
  int64_t node = plat_evtx_find(ev, element);
  if (node < 0) return plat_evtx_value();
  return attribute != nullptr ? plat_evtx_attribute_value(ev, static_cast<uint32_t>(node), attribute)
                              : plat_evtx_content(ev, static_cast<uint32_t>(node));
}

}  // namespace

// Fills one slot per system property, indexed by the property constants and converted to that
// property's type. A missing or unconvertible field leaves its slot as a default value, so the
// vector always has PLAT_EVT_SYSTEM_PROPERTY_COUNT entries. The record ID comes from the event
// itself rather than its XML.
std::vector<plat_evtx_value> plat_evt_system_values(const plat_evtx_event &ev) {
  std::vector<plat_evtx_value> v(PLAT_EVT_SYSTEM_PROPERTY_COUNT);
  v[PLAT_EVT_SYSTEM_PROVIDER_NAME] = as_string(at(ev, "Event/System/Provider", "Name"));
  v[PLAT_EVT_SYSTEM_PROVIDER_GUID] = as_guid(at(ev, "Event/System/Provider", "Guid"));
  v[PLAT_EVT_SYSTEM_EVENT_ID] = as_int(at(ev, "Event/System/EventID", nullptr), PLAT_EVTX_UINT16, 2);
  v[PLAT_EVT_SYSTEM_QUALIFIERS] = as_int(at(ev, "Event/System/EventID", "Qualifiers"), PLAT_EVTX_UINT16, 2);
  v[PLAT_EVT_SYSTEM_LEVEL] = as_int(at(ev, "Event/System/Level", nullptr), PLAT_EVTX_UINT8, 1);
  v[PLAT_EVT_SYSTEM_TASK] = as_int(at(ev, "Event/System/Task", nullptr), PLAT_EVTX_UINT16, 2);
  v[PLAT_EVT_SYSTEM_OPCODE] = as_int(at(ev, "Event/System/Opcode", nullptr), PLAT_EVTX_UINT8, 1);
  v[PLAT_EVT_SYSTEM_KEYWORDS] = as_int(at(ev, "Event/System/Keywords", nullptr), PLAT_EVTX_HEXINT64, 8);
  v[PLAT_EVT_SYSTEM_TIME_CREATED] = as_filetime(at(ev, "Event/System/TimeCreated", "SystemTime"));
  v[PLAT_EVT_SYSTEM_EVENT_RECORD_ID] = plat_evtx_fixed_value(PLAT_EVTX_UINT64, ev.event_record_id, 8);
  v[PLAT_EVT_SYSTEM_ACTIVITY_ID] = as_guid(at(ev, "Event/System/Correlation", "ActivityID"));
  v[PLAT_EVT_SYSTEM_RELATED_ACTIVITY_ID] = as_guid(at(ev, "Event/System/Correlation", "RelatedActivityID"));
  v[PLAT_EVT_SYSTEM_PROCESS_ID] = as_int(at(ev, "Event/System/Execution", "ProcessID"), PLAT_EVTX_UINT32, 4);
  v[PLAT_EVT_SYSTEM_THREAD_ID] = as_int(at(ev, "Event/System/Execution", "ThreadID"), PLAT_EVTX_UINT32, 4);
  v[PLAT_EVT_SYSTEM_CHANNEL] = as_string(at(ev, "Event/System/Channel", nullptr));
  v[PLAT_EVT_SYSTEM_COMPUTER] = as_string(at(ev, "Event/System/Computer", nullptr));
  v[PLAT_EVT_SYSTEM_USER_ID] = as_sid(at(ev, "Event/System/Security", "UserID"));
  v[PLAT_EVT_SYSTEM_VERSION] = as_int(at(ev, "Event/System/Version", nullptr), PLAT_EVTX_UINT8, 1);
  return v;
}

namespace {

// Walks the tree depth-first in child order. Each element with no element children contributes its
// content. Beyond depth 32 a node contributes its content as is, which bounds the recursion.
void leaf_values(const plat_evtx_event &ev, uint32_t node, int depth, std::vector<plat_evtx_value> *out) {
  bool has_elements = false;
  for (uint32_t c : ev.nodes[node].children) has_elements = has_elements || ev.nodes[c].is_element;
  if (!has_elements || depth > 32) {
    out->push_back(plat_evtx_content(ev, node));
    return;
  }
  for (uint32_t c : ev.nodes[node].children)
    if (ev.nodes[c].is_element) leaf_values(ev, c, depth + 1, out);
}

}  // namespace

// EventData takes precedence. Only its direct children named Data count, and UserData is then
// ignored. Without EventData, the leaves under UserData are returned in document order. With
// neither, the result is empty.
std::vector<plat_evtx_value> plat_evt_user_values(const plat_evtx_event &ev) {
  std::vector<plat_evtx_value> out;
  int64_t data = plat_evtx_find(ev, "Event/EventData");
  if (data >= 0) {
    for (uint32_t c : ev.nodes[static_cast<size_t>(data)].children)
      if (ev.nodes[c].is_element && ev.nodes[c].name == u"Data") out.push_back(plat_evtx_content(ev, c));
    return out;
  }
  int64_t user = plat_evtx_find(ev, "Event/UserData");
  if (user >= 0)
    for (uint32_t c : ev.nodes[static_cast<size_t>(user)].children)
      if (ev.nodes[c].is_element) leaf_values(ev, c, 0, &out);
  return out;
}

// Gives one value per path, in order. A path like "Event/System/Provider/@Name" is split at the
// first "/@" into the element path and the attribute name.
std::vector<plat_evtx_value> plat_evt_path_values(const plat_evtx_event &ev, const std::vector<std::string> &paths) {
  std::vector<plat_evtx_value> out;
  for (const std::string &p : paths) {
    size_t a = p.find("/@");
    if (a == std::string::npos)
      out.push_back(at(ev, p.c_str(), nullptr));
    else
      out.push_back(at(ev, p.substr(0, a).c_str(), p.c_str() + a + 2));
  }
  return out;
}

namespace {

// Whether a value fits in the variant itself (no data area).
bool inline_value(const plat_evtx_value &v) {
  // Inline values are fixed-size scalars whose data exactly matches the type's size, plus NULL and
  // SIZET. GUID and SYSTIME go to the data area despite their fixed size, as do arrays and
  // mis-sized data.
  size_t fixed_n = evtx_fixed_size(v.type);
  return v.type == PLAT_EVTX_NULL || v.type == PLAT_EVTX_SIZET ||
         ((v.type & PLAT_EVTX_ARRAY) == 0 && v.type != PLAT_EVTX_GUID && v.type != PLAT_EVTX_SYSTIME &&
          fixed_n != 0 && v.data.size() == fixed_n);
}

}  // namespace

// Packs an array of variants followed by a data area, in two passes. The first pass sizes the
// buffer. Example: a UINT32 plus a 3-character string needs 2 variants plus 6+2=8 data bytes; a
// 5-byte BINARY takes 8. used and count are set even when the buffer is too small, so a caller can
// retry with the reported size.
uint32_t plat_evt_pack_values(const std::vector<plat_evtx_value> &values, uint32_t buffer_size, void *buffer,
                              uint32_t *used, uint32_t *count) {
  // The data area after the variants: strings get a terminator, other
  // types their stored bytes; everything 8-byte aligned.
  size_t need = values.size() * sizeof(plat_evt_variant);
  for (const auto &v : values) {
    if (inline_value(v)) continue;
    size_t n = v.data.size();
    if (v.type == PLAT_EVTX_STRING || v.type == PLAT_EVTX_ANSI_STRING) n += 2;
    need += (n + 7) & ~static_cast<size_t>(7);
  }
  if (count != nullptr) *count = static_cast<uint32_t>(values.size());
  if (used != nullptr) *used = static_cast<uint32_t>(need);
  // A size beyond 32 bits cannot be reported, so this is refused before any writing.
  if (need > 0xffffffffu) return PLAT_ERROR_NOT_ENOUGH_MEMORY;
  if (buffer == nullptr || buffer_size < need) return PLAT_ERROR_INSUFFICIENT_BUFFER;
  auto *vars = static_cast<plat_evt_variant *>(buffer);
  auto *base = static_cast<uint8_t *>(buffer);
  size_t off = values.size() * sizeof(plat_evt_variant);
  for (size_t i = 0; i < values.size(); ++i) {
    const plat_evtx_value &v = values[i];
    plat_evt_variant var;
    // Zeroing keeps the unused bytes of the variant's value at 0 for narrow types.
    memset(&var, 0, sizeof var);
    var.type = v.type;
    var.count = 0;
    const uint8_t *p = v.data.data();
    size_t n = v.data.size();
    if (v.type == PLAT_EVTX_NULL) {
      // nothing
    } else if (v.type != PLAT_EVTX_SIZET && inline_value(v)) {
      uint64_t x = 0;
      // Assembles the stored little-endian bytes. Signed types are then sign-extended, so an INT8
      // 0xFF becomes -1.
      for (size_t k = 0; k < n; ++k) x |= static_cast<uint64_t>(p[k]) << (8 * k);
      var.uint64_val = x;  // little-endian host: the narrower members alias the low bytes
      if (v.type == PLAT_EVTX_INT8) var.int64_val = static_cast<int8_t>(x);
      if (v.type == PLAT_EVTX_INT16) var.int64_val = static_cast<int16_t>(x);
      if (v.type == PLAT_EVTX_INT32) var.int64_val = static_cast<int32_t>(x);
      // REAL32 bits are reinterpreted as a float, and the upper bytes are cleared first.
      if (v.type == PLAT_EVTX_REAL32) {
        uint32_t bits = static_cast<uint32_t>(x);
        float f;
        memcpy(&f, &bits, 4);
        var.uint64_val = 0;
        var.single_val = f;
      }
    } else if (v.type == PLAT_EVTX_SIZET) {
      // A SIZET of any other length packs as 0.
      var.size_t_val = n == 8 ? evtx_rd64(p) : (n == 4 ? evtx_rd32(p) : 0);
    } else {
      uint8_t *dst = base + off;
      if (n != 0) memcpy(dst, p, n);
      size_t total = n;
      // Both string kinds get two zero bytes, which the first pass counted.
      if (v.type == PLAT_EVTX_STRING || v.type == PLAT_EVTX_ANSI_STRING) {
        dst[n] = 0;
        dst[n + 1] = 0;
        total += 2;
      }
      var.array_val = dst;
      // Arrays report their element count and BINARY its byte count. Other data-area types keep
      // count 0.
      if (v.type & PLAT_EVTX_ARRAY) {
        var.count = static_cast<uint32_t>(evtx_split_array(v).size());
      } else if (v.type == PLAT_EVTX_BINARY) {
        var.count = static_cast<uint32_t>(n);  // the byte count
      }
      // Advancing by the same rounded size as the first pass keeps off within need.
      off += (total + 7) & ~static_cast<size_t>(7);
    }
    memcpy(&vars[i], &var, sizeof var);
  }
  // Returns 0 on success, after every variant slot has been written.
  return 0;
}
