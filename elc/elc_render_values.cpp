// Rendering of typed event values into text, by template types or by value
// type.
#include "elc_render_values.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "cvc_log.h"
#include "evtx/plat_wevt.h"
#include "text/plat_utf16.h"
#include "time/plat_time.h"

namespace {

// How a value is written.
enum fmt : uint8_t {
  F_TEXT,         // UTF-16 string
  F_ANSI,         // 8-bit string
  F_DEC_S,        // "%d" / "%I64d"
  F_DEC_U,        // "%u" / "%I64u"
  F_HEX_UP,       // "0x%X" / "0x%I64X"
  F_HEX_LOW,      // "0x%x" / "0x%I64x"
  F_PORT,         // "%u" of the two bytes swapped
  F_IPV4,         // "%u.%u.%u.%u" in memory order
  F_ERROR,        // system error text, else "0x%x"
  F_NTSTATUS,     // NT status text, else "0x%x"
  F_FLOAT,        // "%g"
  F_DOUBLE,       // "%.15g"
  F_BOOL,         // "true" / "false"
  F_HEXBIN,       // "0x" + "%02X" per byte; empty data: empty
  F_IPV6,         // 16 bytes only
  F_SOCKADDR,     // 16 bytes (IPv4 socket address) only
  F_GUID,         // registry form
  F_FILETIME,     // UTC time text
  F_SYSTIME,      // UTC time text of a system time
  F_SID,          // account name
};

// A row applies when in and out equal the low and high bytes of the template's io_type and
// value_type equals the variant's type without its array flag; f then renders every element of the
// value.
struct row {
  uint8_t in, out, value_type;
  fmt f;
};

// Template types (input, output) with the value type they apply to.
constexpr row kTemplateRows[] = {
    {1, 1, 1, F_TEXT},       {1, 28, 1, F_TEXT},      {2, 1, 2, F_ANSI},       {2, 28, 2, F_ANSI},
    {3, 3, 3, F_DEC_S},      {4, 4, 4, F_DEC_U},      {4, 16, 4, F_HEX_UP},    {5, 5, 5, F_DEC_S},
    {6, 6, 6, F_DEC_U},      {6, 22, 6, F_PORT},      {6, 17, 6, F_HEX_UP},    {7, 7, 7, F_DEC_S},
    {7, 32, 7, F_ERROR},     {8, 8, 8, F_DEC_U},      {8, 20, 8, F_DEC_U},     {8, 21, 8, F_DEC_U},
    {8, 27, 8, F_DEC_U},     {8, 23, 8, F_IPV4},      {8, 18, 8, F_HEX_UP},    {8, 29, 8, F_HEX_UP},
    {8, 30, 8, F_ERROR},     {8, 31, 8, F_NTSTATUS},  {9, 9, 9, F_DEC_S},      {10, 10, 10, F_DEC_U},
    {10, 19, 10, F_HEX_UP},  {11, 11, 11, F_FLOAT},   {12, 12, 12, F_DOUBLE},  {13, 13, 13, F_BOOL},
    {14, 15, 14, F_HEXBIN},  {14, 24, 14, F_IPV6},    {14, 25, 14, F_SOCKADDR}, {15, 14, 15, F_GUID},
    {16, 19, 21, F_HEX_LOW}, {17, 2, 17, F_FILETIME}, {18, 2, 18, F_SYSTIME},  {19, 1, 19, F_SID},
    {20, 18, 20, F_HEX_LOW}, {20, 29, 20, F_HEX_LOW}, {20, 30, 20, F_HEX_LOW}, {20, 31, 20, F_HEX_LOW},
    {21, 19, 21, F_HEX_LOW},
};

// By value type alone; -1: renders nothing.
int type_format(uint8_t type) {
  // Types not listed here, PLAT_EVTX_NULL among them, give -1, and elc_render_value_by_type then
  // leaves the text empty. HEXINT32 is written in lower-case hex and HEXINT64 in upper-case.
  switch (type) {
    case PLAT_EVTX_STRING: return F_TEXT;
    case PLAT_EVTX_ANSI_STRING: return F_ANSI;
    case PLAT_EVTX_INT8: case PLAT_EVTX_INT16: case PLAT_EVTX_INT32: case PLAT_EVTX_INT64: return F_DEC_S;
    case PLAT_EVTX_UINT8: case PLAT_EVTX_UINT16: case PLAT_EVTX_UINT32: case PLAT_EVTX_SIZET:
    case PLAT_EVTX_UINT64: return F_DEC_U;
    case PLAT_EVTX_REAL32: return F_FLOAT;
    case PLAT_EVTX_REAL64: return F_DOUBLE;
    case PLAT_EVTX_BOOL: return F_BOOL;
    case PLAT_EVTX_BINARY: return F_HEXBIN;
    case PLAT_EVTX_GUID: return F_GUID;
    case PLAT_EVTX_FILETIME: return F_FILETIME;
    case PLAT_EVTX_SYSTIME: return F_SYSTIME;
    case PLAT_EVTX_SID: return F_SID;
    case PLAT_EVTX_HEXINT32: return F_HEX_LOW;
    case PLAT_EVTX_HEXINT64: return F_HEX_UP;
    default: return -1;
  }
}

// One element: its type, and its bytes (fixed-size numbers little-endian).
struct item {
  // p points into the variant's own storage, so nothing is copied. n counts bytes, not characters:
  // a UTF-16 string of 3 units has n 6.
  uint8_t type;
  const uint8_t *p;
  size_t n;
};

// 0 marks a type with no fixed width (strings, binary, SID, unknown). for_each_item uses it to
// drop a scalar of unknown type and to stop on arrays whose elements have no boundaries.
size_t fixed_size(uint8_t type) {
  switch (type) {
    case PLAT_EVTX_INT8: case PLAT_EVTX_UINT8: return 1;
    case PLAT_EVTX_INT16: case PLAT_EVTX_UINT16: return 2;
    case PLAT_EVTX_INT32: case PLAT_EVTX_UINT32: case PLAT_EVTX_REAL32: case PLAT_EVTX_BOOL:
    case PLAT_EVTX_HEXINT32: return 4;
    case PLAT_EVTX_INT64: case PLAT_EVTX_UINT64: case PLAT_EVTX_REAL64: case PLAT_EVTX_FILETIME:
    case PLAT_EVTX_HEXINT64: case PLAT_EVTX_SIZET: return 8;
    case PLAT_EVTX_GUID: case PLAT_EVTX_SYSTIME: return 16;
    default: return 0;
  }
}

// Byte 1 of a SID is its sub-authority count, followed by an 8-byte header and 4 bytes per
// sub-authority. A SID with 5 sub-authorities is 28 bytes.
size_t sid_size(const uint8_t *p) { return 8 + 4 * static_cast<size_t>(p[1]); }

// Reads at most 8 bytes, little-endian, zero-extended. The bytes 34 12 give 0x1234.
uint64_t le(const uint8_t *p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n && i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}
int64_t signed_le(const uint8_t *p, size_t n) {
  uint64_t v = le(p, n);
  // When the top bit of the n-byte value is set, the bits above it become ones: the single byte FF
  // gives -1. The n < 8 test also keeps the shift below 64 bits.
  if (n < 8 && n > 0 && (v >> (8 * n - 1)) != 0) v |= ~0ull << (8 * n);
  return static_cast<int64_t>(v);
}

// Each byte becomes one UTF-16 unit, which matches the ASCII output of the format calls below.
void append_ascii(std::u16string *out, const char *s) {
  for (; *s != 0; ++s) out->push_back(static_cast<unsigned char>(*s));
}
void append_fmt(std::u16string *out, const char *fmt_text, ...) __attribute__((format(printf, 2, 3)));
void append_fmt(std::u16string *out, const char *fmt_text, ...) {
  // vsnprintf truncates anything past 127 characters. The formats used here (numbers, addresses,
  // SID parts) stay far below that.
  char buf[128];
  va_list ap;
  va_start(ap, fmt_text);
  vsnprintf(buf, sizeof buf, fmt_text, ap);
  va_end(ap);
  append_ascii(out, buf);
}

void sid_string(const uint8_t *p, std::u16string *out) {
  uint64_t authority = 0;
  // The 6-byte identifier authority is big-endian. The sub-authorities that follow are
  // little-endian.
  for (int i = 2; i < 8; ++i) authority = (authority << 8) | p[i];
  append_fmt(out, "S-%u-%" PRIu64, p[0], authority);
  // Sub-authority i is read from offset 8 + 4 * i, so a SID with revision 1, authority 5 and one
  // sub-authority 18 gives S-1-5-18.
  for (size_t i = 0; i < p[1]; ++i) append_fmt(out, "-%u", static_cast<unsigned>(le(p + 8 + 4 * i, 4)));
}

void code_text(bool nt, uint32_t code, bool in_array, const elc_render_services *s, std::u16string *out) {
  // A missing services struct or a missing callback counts as a failure with rc -1, the same as a
  // callback that returns a code.
  auto fn = s == nullptr ? nullptr : (nt ? s->ntstatus_text : s->error_text);
  std::u16string text;
  int rc = fn == nullptr ? -1 : fn(s->ctx, code, &text);
  if (rc == 0) {
    out->append(text);
    return;
  }
  // The failure is logged only for elements of an array value. A scalar falls back to hex
  // silently.
  if (in_array) {
    const char *host = s != nullptr ? s->host : "";
    if (nt)
      cvc_logm(__func__, 3, "ELC01002", "Unable to format nstatus %u for host [%s], status_Code %d", code, host, rc);
    else
      cvc_logm(__func__, 3, "ELC01000", "Unable to format error %u for host [%s], status_code %d", code, host, rc);
  }
  // The fallback for a code without text: code 5 gives "0x5".
  append_fmt(out, "0x%x", code);
}

// Appends to *out and never clears it. render_with decides whether there is still room.
void render_item(const item &it, fmt f, bool in_array, const elc_render_services *s, std::u16string *out) {
  switch (f) {
    case F_TEXT:
      // Units are copied as they are, without validation. An odd trailing byte is ignored.
      for (size_t i = 0; i < it.n / 2; ++i)
        out->push_back(static_cast<char16_t>(le(it.p + 2 * i, 2)));
      break;
    case F_ANSI:
      out->append(plat_utf8_to_utf16(std::string_view(reinterpret_cast<const char *>(it.p), it.n)));
      break;
    case F_DEC_S: append_fmt(out, "%" PRId64, signed_le(it.p, it.n)); break;
    case F_DEC_U: append_fmt(out, "%" PRIu64, le(it.p, it.n)); break;
    case F_HEX_UP: append_fmt(out, "0x%" PRIX64, le(it.p, it.n)); break;
    case F_HEX_LOW: append_fmt(out, "0x%" PRIx64, le(it.p, it.n)); break;
    // The port's bytes are in network order. The memory bytes 1F 90 give 0x1F90, that is 8080.
    case F_PORT: append_fmt(out, "%u", static_cast<unsigned>(it.p[0] << 8 | it.p[1])); break;
    // Memory order is network order, so the bytes C0 A8 00 01 give 192.168.0.1.
    case F_IPV4: append_fmt(out, "%u.%u.%u.%u", it.p[0], it.p[1], it.p[2], it.p[3]); break;
    case F_ERROR: code_text(false, static_cast<uint32_t>(le(it.p, 4)), in_array, s, out); break;
    case F_NTSTATUS: code_text(true, static_cast<uint32_t>(le(it.p, 4)), in_array, s, out); break;
    case F_FLOAT: {
      // The bits are reassembled little-endian and copied into a float with memcpy rather than
      // read through a cast pointer.
      uint32_t bits = static_cast<uint32_t>(le(it.p, 4));
      float v;
      memcpy(&v, &bits, 4);
      append_fmt(out, "%g", static_cast<double>(v));
      break;
    }
    case F_DOUBLE: {
      uint64_t bits = le(it.p, 8);
      double v;
      memcpy(&v, &bits, 8);
      append_fmt(out, "%.15g", v);
      break;
    }
    case F_BOOL: append_ascii(out, le(it.p, 4) != 0 ? "true" : "false"); break;
    case F_HEXBIN:
      if (it.n == 0) break;
      append_ascii(out, "0x");
      // Each byte adds two units. The size check stops long data near the cap, and render_with
      // trims the final overshoot.
      for (size_t i = 0; i < it.n && out->size() < ELC_RENDER_VALUE_MAX; ++i) append_fmt(out, "%02X", it.p[i]);
      break;
    case F_IPV6:
      if (it.n != 16) break;
      // Eight big-endian 16-bit groups in lower-case hex without leading zeros and without "::"
      // shortening. The loopback address gives 0:0:0:0:0:0:0:1.
      for (int g = 0; g < 8; ++g) append_fmt(out, g == 0 ? "%x" : ":%x", it.p[2 * g] << 8 | it.p[2 * g + 1]);
      break;
    case F_SOCKADDR:
      // sockaddr_in: family, port (network order), address, padding.
      if (it.n != 16) break;
      append_fmt(out, "%u.%u.%u.%u:%u", it.p[4], it.p[5], it.p[6], it.p[7],
                 static_cast<unsigned>(it.p[2] << 8 | it.p[3]));
      break;
    case F_GUID: append_ascii(out, plat_wevt_guid_text(it.p).c_str()); break;
    // When the file time cannot be converted, elc_utc_time_text appends nothing, so the element
    // renders empty.
    case F_FILETIME: elc_utc_time_text(le(it.p, 8), out); break;
    case F_SYSTIME: {
      plat_systemtime st;
      // The 16 bytes are taken as a plat_systemtime. A time that does not convert appends nothing.
      memcpy(&st, it.p, 16);
      uint64_t ft;
      if (plat_system_time_to_file_time(&st, &ft)) elc_utc_time_text(ft, out);
      break;
    }
    case F_SID: {
      std::u16string name;
      // The host's account name is preferred. Without services or callback, or when it returns
      // false, the S-1-... form is written instead.
      if (s != nullptr && s->account_name != nullptr && s->account_name(s->ctx, it.p, it.n, &name))
        out->append(name);
      else
        sid_string(it.p, out);
      break;
    }
  }
}

// The elements of a value (one for a scalar) passed to fn, in order.
template <typename Fn>
void for_each_item(const plat_evt_variant &v, Fn fn) {
  // The element type is the low seven bits. The array flag is tested on its own.
  uint8_t type = static_cast<uint8_t>(v.type & 0x7f);
  bool array = (v.type & PLAT_EVTX_ARRAY) != 0;
  if (!array) {
    switch (type) {
      case PLAT_EVTX_NULL: return;
      case PLAT_EVTX_STRING: {
        // A scalar string is NUL-terminated; n counts its bytes without the terminator. A null
        // pointer yields no item, so the text stays empty.
        const char16_t *sp = v.string_val;
        if (sp == nullptr) return;
        size_t n = 0;
        while (sp[n] != 0) ++n;
        fn(item{type, reinterpret_cast<const uint8_t *>(sp), 2 * n});
        return;
      }
      case PLAT_EVTX_ANSI_STRING:
        if (v.ansi_string_val == nullptr) return;
        fn(item{type, reinterpret_cast<const uint8_t *>(v.ansi_string_val), strlen(v.ansi_string_val)});
        return;
      case PLAT_EVTX_BINARY:
        // count gives the byte length of the data. A null pointer still yields an item, with 0
        // bytes, which F_HEXBIN renders as an empty text.
        fn(item{type, v.binary_val, v.binary_val == nullptr ? 0 : v.count});
        return;
      case PLAT_EVTX_GUID: case PLAT_EVTX_SYSTIME: case PLAT_EVTX_SID: {
        // All three types are read through guid_val. A SID's length comes from its own header
        // rather than a fixed 16.
        const uint8_t *p = v.guid_val;
        if (p == nullptr) return;
        fn(item{type, p, type == PLAT_EVTX_SID ? sid_size(p) : 16});
        return;
      }
      default: {
        size_t n = fixed_size(type);
        if (n == 0) return;
        // The first n bytes of uint64_val's storage are read as the little-endian number.
        fn(item{type, reinterpret_cast<const uint8_t *>(&v.uint64_val), n});
        return;
      }
    }
  }
  // Array elements lie packed one after another from array_val, count of them.
  const auto *p = static_cast<const uint8_t *>(v.array_val);
  if (p == nullptr) return;
  for (uint32_t i = 0; i < v.count; ++i) {
    size_t n = fixed_size(type), skip = 0;
    if (type == PLAT_EVTX_STRING) {
      n = 0;
      while (le(p + n, 2) != 0) n += 2;
      skip = 2;
    } else if (type == PLAT_EVTX_ANSI_STRING) {
      n = strlen(reinterpret_cast<const char *>(p));
      skip = 1;
    } else if (type == PLAT_EVTX_SID) {
      // SID elements have no terminator: each one's length comes from its own header.
      n = sid_size(p);
    } else if (n == 0) {
      return;  // arrays of binary data or of unknown types have no item boundaries
    }
    fn(item{type, p, n});
    p += n + skip;
  }
}

// Elements are concatenated without a separator: a UINT8 array {1, 2} renders "12". Rendering
// stops taking elements once the cap is reached, and the resize trims the last element's overshoot
// to exactly ELC_RENDER_VALUE_MAX units.
void render_with(const plat_evt_variant &v, fmt f, const elc_render_services *s, std::u16string *out) {
  bool array = (v.type & PLAT_EVTX_ARRAY) != 0;
  for_each_item(v, [&](const item &it) {
    if (out->size() < ELC_RENDER_VALUE_MAX) render_item(it, f, array, s, out);
  });
  if (out->size() > ELC_RENDER_VALUE_MAX) out->resize(ELC_RENDER_VALUE_MAX);
}

}  // namespace

// Milliseconds times 1,000,000 give the nine-digit fraction, so 250 ms is written ".250000000".
// When the conversion fails, nothing is appended.
bool elc_utc_time_text(uint64_t file_time, std::u16string *out) {
  plat_systemtime st;
  if (!plat_file_time_to_system_time(file_time, &st)) return false;
  append_fmt(out, "%04u-%02u-%02uT%02u:%02u:%02u.%09luZ", st.year, st.month, st.day, st.hour, st.minute, st.second,
             static_cast<unsigned long>(st.milliseconds) * 1000000ul);
  return true;
}

bool elc_render_value_by_template(const plat_evt_variant &value, uint16_t io_type,
                                  const elc_render_services *services, std::u16string *out) {
  // Clearing first is what leaves *out empty when no row matches.
  out->clear();
  // The low byte of io_type is the input type and the high byte the output type. io_type 4100
  // (0x1004) gives in 4 and out 16, which with value type 4 selects the F_HEX_UP row.
  uint8_t in = static_cast<uint8_t>(io_type & 0xff), outt = static_cast<uint8_t>(io_type >> 8);
  uint8_t vt = static_cast<uint8_t>(value.type & 0x7f);
  // A linear scan in which the first matching row wins.
  for (const row &r : kTemplateRows) {
    if (r.in == in && r.out == outt && r.value_type == vt) {
      render_with(value, r.f, services, out);
      return true;
    }
  }
  return false;
}

void elc_render_value_by_type(const plat_evt_variant &value, const elc_render_services *services,
                              std::u16string *out) {
  out->clear();
  // The array flag is masked off here as well, so an array is rendered by its element type.
  int f = type_format(static_cast<uint8_t>(value.type & 0x7f));
  if (f >= 0) render_with(value, static_cast<fmt>(f), services, out);
}

void elc_render_value(const plat_evt_variant &value, bool have_template, uint16_t io_type,
                      const elc_render_services *services, std::u16string *out) {
  // On a failed lookup *out is already empty, and rendering by type clears it again before
  // writing.
  if (have_template && elc_render_value_by_template(value, io_type, services, out)) return;
  elc_render_value_by_type(value, services, out);
}
