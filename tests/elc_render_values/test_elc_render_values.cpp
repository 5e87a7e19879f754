// Typed event values rendered by template types and by value type. The
// values are laid out by the platform's render call, as the collector gets
// them.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "elc_render_values.h"
#include "evtx/plat_evt.h"
#include "text/plat_utf16.h"

namespace {

// The low n bytes of v, least significant first.
std::vector<uint8_t> le(uint64_t v, int n) {
  std::vector<uint8_t> b;
  for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return b;
}
// UTF-16LE bytes of s; the optional two-byte terminator separates the elements of a string array.
std::vector<uint8_t> utf16(const std::u16string &s, bool terminated = false) {
  std::vector<uint8_t> b;
  for (char16_t c : s) {
    b.push_back(static_cast<uint8_t>(c));
    b.push_back(static_cast<uint8_t>(c >> 8));
  }
  if (terminated) b.insert(b.end(), {0, 0});
  return b;
}
std::vector<uint8_t> cat(std::vector<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> b;
  for (auto &p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}
// S-1-5-21-1-2-3-<rid>
std::vector<uint8_t> sid(uint32_t rid) {
  // Revision 1, five sub-authorities, identifier authority 5 in six big-endian bytes, then each
  // sub-authority in four little-endian bytes: 28 bytes in all, with the rid last.
  return cat({{1, 5, 0, 0, 0, 0, 0, 5}, le(21, 4), le(1, 4), le(2, 4), le(3, 4), le(rid, 4)});
}
// Eight little-endian 16-bit fields, 16 bytes in all; the third, the weekday, is left 0.
std::vector<uint8_t> systime(uint16_t y, uint16_t mo, uint16_t d, uint16_t h, uint16_t mi, uint16_t s, uint16_t ms) {
  return cat({le(y, 2), le(mo, 2), le(0, 2), le(d, 2), le(h, 2), le(mi, 2), le(s, 2), le(ms, 2)});
}
// A template's in-type goes in the low byte and its out-type in the high byte, so io(8, 23) is 8 +
// 256 * 23.
uint16_t io(uint8_t in, uint8_t out) { return static_cast<uint16_t>(in + 256 * out); }

// Stub account lookup: only a 28-byte SID whose last sub-authority, bytes 24 to 27, is 500
// resolves; any other returns false, so the renderer falls back to the string form, as with rid
// 501.
bool account(void *, const uint8_t *s, size_t n, std::u16string *out) {
  if (n != 28 || le(500, 4) != std::vector<uint8_t>(s + 24, s + 28)) return false;
  *out = u"HOST\\admin";
  return true;
}
// Only code 5 has text; other codes get -317, and the renderer then prints the code in hex.
int error_text(void *, uint32_t code, std::u16string *out) {
  if (code != 5) return -317;
  *out = u"Access is denied.";
  return 0;
}
int nt_text(void *, uint32_t code, std::u16string *out) {
  if (code != 0xC0000022) return -317;
  *out = u"{Access Denied}";
  return 0;
}

// One value: its type, its raw bytes, its template types packed by io, and the text expected.
struct value_case {
  const char *what;
  uint8_t type;
  std::vector<uint8_t> data;
  uint16_t io_type;  // 0: no template
  std::u16string text;
};

// 2013-05-01T08:20:30.1234567Z
constexpr uint64_t kFileTime = 1367396430ull * 10000000ull + 116444736000000000ull + 1234567ull;

TEST(RenderValues, TemplateAndValueTypes) {
  // The callbacks ignore their context pointer, so it is left null.
  const elc_render_services services{nullptr, account, error_text, nt_text, "host"};
  // Worked cases: the port bytes 0x1F 0x90 are read in network order as 0x1F90 = 8080; the GUID's
  // first three fields are little-endian, so bc 3b 88 67 prints as 67883BBC; the filetime's
  // 1234567 ticks and the systime's 123 ms both print as .123000000, keeping milliseconds only; a
  // HEXINT64 value prints as 0xABC by value type but as 0xabc under template types 21 and 19.
  const std::vector<value_case> cases = {
      {"string", PLAT_EVTX_STRING, utf16(u"h\u00e9llo"), io(1, 1), u"h\u00e9llo"},
      {"string as xml", PLAT_EVTX_STRING, utf16(u"<a/>"), io(1, 28), u"<a/>"},
      {"ansi string", PLAT_EVTX_ANSI_STRING, {'a', 'b', 'c'}, io(2, 1), u"abc"},
      {"int8", PLAT_EVTX_INT8, le(0xFB, 1), io(3, 3), u"-5"},
      {"uint8 hex", PLAT_EVTX_UINT8, le(0xAB, 1), io(4, 16), u"0xAB"},
      {"uint8 by type", PLAT_EVTX_UINT8, le(0xAB, 1), 0, u"171"},
      {"int16", PLAT_EVTX_INT16, le(0x8000, 2), io(5, 5), u"-32768"},
      {"port", PLAT_EVTX_UINT16, {0x1F, 0x90}, io(6, 22), u"8080"},
      {"uint16 hex", PLAT_EVTX_UINT16, le(0xFF, 2), io(6, 17), u"0xFF"},
      {"int32", PLAT_EVTX_INT32, le(0xFFFFFFFF, 4), io(7, 7), u"-1"},
      {"hresult", PLAT_EVTX_INT32, le(5, 4), io(7, 32), u"Access is denied."},
      {"hresult without text", PLAT_EVTX_INT32, le(0x80004005, 4), io(7, 32), u"0x80004005"},
      {"pid", PLAT_EVTX_UINT32, le(1234, 4), io(8, 20), u"1234"},
      {"ipv4", PLAT_EVTX_UINT32, {192, 168, 1, 2}, io(8, 23), u"192.168.1.2"},
      {"error code", PLAT_EVTX_UINT32, le(0x80070005, 4), io(8, 29), u"0x80070005"},
      {"win32 error", PLAT_EVTX_UINT32, le(5, 4), io(8, 30), u"Access is denied."},
      {"ntstatus", PLAT_EVTX_UINT32, le(0xC0000022, 4), io(8, 31), u"{Access Denied}"},
      {"ntstatus without text", PLAT_EVTX_UINT32, le(0xC0000023, 4), io(8, 31), u"0xc0000023"},
      {"int64", PLAT_EVTX_INT64, le(static_cast<uint64_t>(-9000000000ll), 8), io(9, 9), u"-9000000000"},
      {"uint64 hex", PLAT_EVTX_UINT64, le(0xDEADBEEF00ull, 8), io(10, 19), u"0xDEADBEEF00"},
      {"float", PLAT_EVTX_REAL32, le(0x3FC00000, 4), io(11, 11), u"1.5"},
      {"double", PLAT_EVTX_REAL64, le(0x3FD5555555555555ull, 8), io(12, 12), u"0.333333333333333"},
      {"true", PLAT_EVTX_BOOL, le(1, 4), io(13, 13), u"true"},
      {"false", PLAT_EVTX_BOOL, le(0, 4), 0, u"false"},
      {"binary", PLAT_EVTX_BINARY, {0x01, 0x0A, 0xFF}, io(14, 15), u"0x010AFF"},
      {"empty binary", PLAT_EVTX_BINARY, {}, io(14, 15), u""},
      {"ipv6", PLAT_EVTX_BINARY, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, io(14, 24),
       u"2001:db8:0:0:0:0:0:1"},
      {"ipv6 of 4 bytes", PLAT_EVTX_BINARY, {1, 2, 3, 4}, io(14, 24), u""},
      {"socket address", PLAT_EVTX_BINARY, {2, 0, 0x1F, 0x90, 10, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, io(14, 25),
       u"10.0.0.1:8080"},
      {"guid", PLAT_EVTX_GUID,
       {0xbc, 0x3b, 0x88, 0x67, 0x92, 0xd5, 0x02, 0x4d, 0x8e, 0x29, 0x66, 0x90, 0x7f, 0xcb, 0x07, 0xd6}, io(15, 14),
       u"{67883BBC-D592-4D02-8E29-66907FCB07D6}"},
      {"pointer", PLAT_EVTX_HEXINT64, le(0xABCDEF, 8), io(16, 19), u"0xabcdef"},
      {"size_t under a pointer template", PLAT_EVTX_SIZET, le(4096, 8), io(16, 19), u"4096"},
      {"filetime", PLAT_EVTX_FILETIME, le(kFileTime, 8), io(17, 2), u"2013-05-01T08:20:30.123000000Z"},
      {"systime", PLAT_EVTX_SYSTIME, systime(2013, 5, 1, 8, 20, 30, 123), io(18, 2),
       u"2013-05-01T08:20:30.123000000Z"},
      {"systime out of range", PLAT_EVTX_SYSTIME, systime(2013, 13, 1, 8, 20, 30, 123), io(18, 2), u""},
      {"sid", PLAT_EVTX_SID, sid(500), io(19, 1), u"HOST\\admin"},
      {"sid without account", PLAT_EVTX_SID, sid(501), io(19, 1), u"S-1-5-21-1-2-3-501"},
      {"hexint32", PLAT_EVTX_HEXINT32, le(0x1F, 4), io(20, 30), u"0x1f"},
      {"hexint64", PLAT_EVTX_HEXINT64, le(0xABC, 8), io(21, 19), u"0xabc"},
      {"hexint64 by type", PLAT_EVTX_HEXINT64, le(0xABC, 8), 0, u"0xABC"},
      // No template row for these types: the value's type decides.
      {"uint32 under uint8 types", PLAT_EVTX_UINT32, le(70000, 4), io(4, 4), u"70000"},
      {"string under int types", PLAT_EVTX_STRING, utf16(u"x"), io(7, 7), u"x"},
      {"null", PLAT_EVTX_NULL, {}, io(1, 1), u""},
      {"embedded xml", PLAT_EVTX_BINXML, {1, 2, 3}, 0, u""},
      // Arrays: the elements' texts without separator.
      {"uint16 array", PLAT_EVTX_UINT16 | PLAT_EVTX_ARRAY, cat({le(1, 2), le(2, 2), le(30, 2)}), io(6, 6), u"1230"},
      {"hex uint32 array", PLAT_EVTX_UINT32 | PLAT_EVTX_ARRAY, cat({le(10, 4), le(11, 4)}), io(8, 18),
       u"0xA0xB"},
      {"error array", PLAT_EVTX_UINT32 | PLAT_EVTX_ARRAY, cat({le(5, 4), le(6, 4)}), io(8, 30),
       u"Access is denied.0x6"},
      {"string array", PLAT_EVTX_STRING | PLAT_EVTX_ARRAY, cat({utf16(u"a", true), utf16(u"bc", true)}), io(1, 1),
       u"abc"},
      {"sid array", PLAT_EVTX_SID | PLAT_EVTX_ARRAY, cat({sid(500), sid(7)}), 0, u"HOST\\adminS-1-5-21-1-2-3-7"},
  };
  // Values keep the order of cases, so vars[i] renders cases[i].
  std::vector<plat_evtx_value> values;
  for (const auto &c : cases) {
    plat_evtx_value v;
    v.type = c.type;
    v.data = c.data;
    values.push_back(v);
  }
  uint32_t used = 0, count = 0;
  // With no buffer, the call fails with 122 and reports in used the bytes needed.
  ASSERT_EQ(plat_evt_pack_values(values, 0, nullptr, &used, &count), 122u);
  // uint64_t storage aligns the variants to eight bytes; used / 8 + 1 rounds up.
  std::vector<uint64_t> buffer(used / 8 + 1);
  ASSERT_EQ(plat_evt_pack_values(values, used, buffer.data(), &used, &count), 0u);
  // The packed buffer starts with one variant per value, in order.
  const auto *vars = reinterpret_cast<const plat_evt_variant *>(buffer.data());
  for (size_t i = 0; i < cases.size(); ++i) {
    std::u16string text;
    // A nonzero io_type both selects the template path and names its types; 0 renders by value
    // type alone.
    elc_render_value(vars[i], cases[i].io_type != 0, cases[i].io_type, &services, &text);
    EXPECT_EQ(plat_utf16_to_utf8(text), plat_utf16_to_utf8(cases[i].text)) << cases[i].what;
  }
  // Without the host's services: codes in hexadecimal, SIDs in string form.
  std::u16string text;
  // Index 10 is the hresult case: without services, code 5 stays 0x5.
  elc_render_value(vars[10], true, cases[10].io_type, nullptr, &text);
  EXPECT_EQ(text, u"0x5");
  // Index 35 is sid(500), which keeps its string form without the account lookup.
  elc_render_value(vars[35], true, cases[35].io_type, nullptr, &text);
  EXPECT_EQ(text, u"S-1-5-21-1-2-3-500");
  // Index 40, a UINT32 under uint8 template types, has no template row, so the template path
  // declines, and the full render above fell back to the value type's 70000.
  EXPECT_FALSE(elc_render_value_by_template(vars[40], io(4, 4), nullptr, &text));
}

TEST(RenderValues, TextsStopAt32000Characters) {
  // A 40,000-character string and 20,000 binary bytes, whose hex text would be 40,002 characters,
  // both exceed the value limit.
  std::vector<plat_evtx_value> values(2);
  values[0].type = PLAT_EVTX_STRING;
  values[0].data = utf16(std::u16string(40000, u'x'));
  values[1].type = PLAT_EVTX_BINARY;
  values[1].data.assign(20000, 0xAB);
  uint32_t used = 0, count = 0;
  // Only the needed size is taken from this sizing call.
  plat_evt_pack_values(values, 0, nullptr, &used, &count);
  std::vector<uint64_t> buffer(used / 8 + 1);
  ASSERT_EQ(plat_evt_pack_values(values, used, buffer.data(), &used, &count), 0u);
  const auto *vars = reinterpret_cast<const plat_evt_variant *>(buffer.data());
  std::u16string text;
  // Rendered by value type, the string is cut to exactly ELC_RENDER_VALUE_MAX characters.
  elc_render_value(vars[0], false, 0, nullptr, &text);
  EXPECT_EQ(text, std::u16string(ELC_RENDER_VALUE_MAX, u'x'));
  elc_render_value(vars[1], true, io(14, 15), nullptr, &text);
  // The hex text is cut to the same limit and keeps its 0x prefix.
  ASSERT_EQ(text.size(), ELC_RENDER_VALUE_MAX);
  EXPECT_EQ(text.substr(0, 6), u"0xABAB");
}

}  // namespace
