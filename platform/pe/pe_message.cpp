// Message tables (RT_MESSAGETABLE) and message formatting.
#include <unicode/ustring.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "kobj/plat_winerr.h"
#include "pe/pe_internal.h"
#include "text/plat_utf16.h"

namespace {

constexpr uint16_t kFlagAnsi = 0, kFlagUnicode = 1, kFlagUtf8 = 2;

// Checks and indexes a message table resource: every block inside the
// resource, ranges that neither overlap nor run past it, every entry inside
// it with its terminator.
pe_message_table index_table(const uint8_t *data, uint32_t size) {
  pe_message_table t;
  t.data = data;
  t.size = size;
  t.status = PLAT_ERROR_RESOURCE_DATA_NOT_FOUND;
  const pe_bytes b{data, size};
  uint32_t nblocks = 0;
  if (!b.u32(0, &nblocks) || nblocks > (size - 4) / 12) return t;
  for (uint32_t i = 0; i < nblocks; ++i) {
    pe_message_block blk;
    uint32_t off = 0;
    b.u32(4 + size_t{i} * 12, &blk.low);
    b.u32(8 + size_t{i} * 12, &blk.high);
    b.u32(12 + size_t{i} * 12, &off);
    if (blk.low > blk.high) return t;
    // Each entry takes at least 4 bytes: a range larger than the resource
    // can hold is rejected before it is walked.
    const uint64_t count = uint64_t{blk.high} - blk.low + 1;
    if (count > size / 4) return t;
    uint64_t at = off;
    for (uint64_t k = 0; k < count; ++k) {
      uint16_t len = 0, flags = 0;
      if (at + 4 > size || !b.u16(static_cast<size_t>(at), &len) ||
          !b.u16(static_cast<size_t>(at + 2), &flags))
        return t;
      if (len < 4 || at + len > size) return t;
      if (flags != kFlagAnsi && flags != kFlagUnicode && flags != kFlagUtf8) return t;
      bool terminated = false;
      if (flags == kFlagUnicode) {
        for (uint64_t q = at + 4; q + 1 < at + len; q += 2)
          if (data[q] == 0 && data[q + 1] == 0) {
            terminated = true;
            break;
          }
      } else {
        terminated = std::memchr(data + at + 4, 0, len - 4u) != nullptr;
      }
      if (!terminated) return t;
      blk.entries.push_back(static_cast<uint32_t>(at));
      at += len;
    }
    t.blocks.push_back(std::move(blk));
  }
  std::sort(t.blocks.begin(), t.blocks.end(),
            [](const pe_message_block &a, const pe_message_block &b2) { return a.low < b2.low; });
  for (size_t i = 1; i < t.blocks.size(); ++i)
    if (t.blocks[i].low <= t.blocks[i - 1].high) return t;
  t.status = 0;
  return t;
}

const char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

std::u16string ansi_text(const char *s, size_t n) {
  UErrorCode err = U_ZERO_ERROR;
  int32_t len = 0, subs = 0;
  std::u16string out(n, u'\0');
  u_strFromUTF8WithSub(reinterpret_cast<UChar *>(out.data()), static_cast<int32_t>(n), &len, s,
                       static_cast<int32_t>(n), 0xFFFD, &subs, &err);
  if (U_SUCCESS(err) && subs == 0) {
    out.resize(static_cast<size_t>(len));
    return out;
  }
  out.clear();
  for (size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    out += (c >= 0x80 && c < 0xA0) ? kCp1252High[c - 0x80] : static_cast<char16_t>(c);
  }
  return out;
}

uint32_t table_for(plat_module *m, uint16_t language, const pe_message_table **out) {
  plat_resource r;
  const uint32_t rc = plat_find_resource(m, plat_res_id::number(PLAT_RT_MESSAGETABLE),
                                         plat_res_id::number(1), language, &r);
  if (rc != 0) return rc;
  std::lock_guard<std::mutex> g(m->lock);
  auto it = m->tables.find(r.data);
  if (it == m->tables.end()) it = m->tables.emplace(r.data, index_table(r.data, r.size)).first;
  *out = &it->second;
  return it->second.status;
}

// --- Formatting -----------------------------------------------------------------

struct insert_format {
  std::string flags;
  int width = -1, precision = -1;
  std::string length;  // h, l, w, ll, I64, I32, I
  char conv = 's';
};

// Parses "flags width .precision length conversion"; false when it does
// not fit that shape.
bool parse_insert_format(const std::u16string &s, insert_format *out, int *stars) {
  size_t i = 0;
  *stars = 0;
  auto num = [&](int *v) {
    if (i < s.size() && s[i] == u'*') {
      *v = -2;
      ++*stars;
      ++i;
      return;
    }
    int n = -1;
    while (i < s.size() && s[i] >= u'0' && s[i] <= u'9' && n < 100000) {
      n = (n < 0 ? 0 : n * 10) + (s[i] - u'0');
      ++i;
    }
    *v = n;
  };
  while (i < s.size() && (s[i] == u'-' || s[i] == u'+' || s[i] == u' ' || s[i] == u'#' || s[i] == u'0'))
    out->flags += static_cast<char>(s[i++]);
  num(&out->width);
  if (i < s.size() && s[i] == u'.') {
    ++i;
    num(&out->precision);
    if (out->precision == -1) out->precision = 0;
  }
  static const char16_t *const kLengths[] = {u"I64", u"I32", u"ll", u"h", u"l", u"w", u"I", u"L"};
  for (const char16_t *l : kLengths) {
    const std::u16string_view lv(l);
    if (s.compare(i, lv.size(), lv) == 0) {
      out->length = plat_utf16_to_utf8(lv);
      i += lv.size();
      break;
    }
  }
  if (i + 1 != s.size()) return false;
  const char16_t c = s[i];
  if (std::u16string_view(u"sScCdiuxXop").find(c) == std::u16string_view::npos) return false;
  out->conv = static_cast<char>(c);
  return true;
}

std::u16string arg_text(const plat_format_arg &a) {
  switch (a.kind) {
    case plat_format_arg::WIDE:
      return a.wide != nullptr ? std::u16string(a.wide) : std::u16string(u"(null)");
    case plat_format_arg::ANSI:
      return a.ansi != nullptr ? ansi_text(a.ansi, std::strlen(a.ansi)) : std::u16string(u"(null)");
    case plat_format_arg::NUMBER:
      break;
  }
  return plat_utf8_to_utf16(std::to_string(a.number));
}

void pad(std::u16string *out, std::u16string text, const insert_format &sp) {
  if (sp.precision >= 0 && text.size() > static_cast<size_t>(sp.precision)) text.resize(static_cast<size_t>(sp.precision));
  const size_t w = sp.width > 0 ? static_cast<size_t>(sp.width) : 0;
  const bool left = sp.flags.find('-') != std::string::npos;
  if (!left && text.size() < w) out->append(w - text.size(), u' ');
  out->append(text);
  if (left && text.size() < w) out->append(w - text.size(), u' ');
}

void format_insert(std::u16string *out, const insert_format &sp, const plat_format_arg &a) {
  const char c = sp.conv;
  if (c == 's' || c == 'S' || a.kind != plat_format_arg::NUMBER) {
    std::u16string text = arg_text(a);
    if ((c == 'c' || c == 'C') && a.kind != plat_format_arg::NUMBER) text = text.substr(0, 1);
    pad(out, std::move(text), sp);
    return;
  }
  if (c == 'c' || c == 'C') {
    pad(out, std::u16string(1, static_cast<char16_t>(a.number & 0xFFFF)), sp);
    return;
  }
  // Numbers: 32 bits unless the length says 64 (16 for h).
  uint64_t v = a.number;
  const bool wide64 = sp.length == "I64" || sp.length == "ll";
  if (sp.length == "h") v &= 0xFFFF;
  else if (!wide64) v &= 0xFFFFFFFFu;
  std::string fmt = "%" + sp.flags;
  if (sp.width >= 0) fmt += std::to_string(sp.width);
  if (sp.precision >= 0) fmt += "." + std::to_string(sp.precision);
  char buf[128];
  if (c == 'd' || c == 'i') {
    int64_t sv = wide64 ? static_cast<int64_t>(v)
                        : (sp.length == "h" ? static_cast<int16_t>(v) : static_cast<int32_t>(v));
    fmt += "lld";
    snprintf(buf, sizeof buf, fmt.c_str(), static_cast<long long>(sv));
  } else {
    const char conv = c == 'p' ? 'X' : c;
    if (c == 'p' && sp.width < 0) fmt += "08";
    fmt += "ll";
    fmt += conv;
    snprintf(buf, sizeof buf, fmt.c_str(), static_cast<unsigned long long>(v));
  }
  out->append(plat_utf8_to_utf16(buf));
}

// limit: the output's room; a text that grows past it stops at once (122).
uint32_t format_text(const std::u16string &text, uint32_t flags, const plat_format_arg *args,
                     uint32_t arg_count, size_t limit, std::u16string *out) {
  const bool ignore = (flags & PLAT_FORMAT_MESSAGE_IGNORE_INSERTS) != 0;
  const bool no_breaks = (flags & PLAT_FORMAT_MESSAGE_MAX_WIDTH_MASK) != 0;
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    if (out->size() >= limit) return PLAT_ERROR_INSUFFICIENT_BUFFER;
    const char16_t c = text[i];
    if (c != u'%') {
      if (no_breaks && (c == u'\r' || c == u'\n')) {
        if (c == u'\r' && i + 1 < n && text[i + 1] == u'\n') ++i;
        out->push_back(u' ');
      } else {
        out->push_back(c);
      }
      ++i;
      continue;
    }
    if (i + 1 >= n) {
      out->push_back(u'%');
      break;
    }
    const char16_t e = text[i + 1];
    if (e >= u'1' && e <= u'9') {
      const size_t start = i;
      uint32_t num = static_cast<uint32_t>(e - u'0');
      i += 2;
      if (i < n && text[i] >= u'0' && text[i] <= u'9') num = num * 10 + static_cast<uint32_t>(text[i++] - u'0');
      insert_format sp;
      int stars = 0;
      if (i < n && text[i] == u'!') {
        const size_t close = text.find(u'!', i + 1);
        if (close != std::u16string::npos && parse_insert_format(text.substr(i + 1, close - i - 1), &sp, &stars))
          i = close + 1;
      }
      if (ignore) {
        out->append(text, start, i - start);
        continue;
      }
      // Argument num (1-based), after the ones the stars take.
      const uint64_t last = uint64_t{num} - 1 + static_cast<uint64_t>(stars);
      if (args == nullptr || last >= arg_count) return PLAT_ERROR_INVALID_PARAMETER;
      uint32_t k = num - 1;
      auto star_value = [&](const plat_format_arg &a) {
        return a.kind == plat_format_arg::NUMBER ? static_cast<int>(std::min<uint64_t>(a.number & 0xFFFFFFFFu, 100000)) : 0;
      };
      if (sp.width == -2) sp.width = star_value(args[k++]);
      if (sp.precision == -2) sp.precision = star_value(args[k++]);
      format_insert(out, sp, args[k]);
      continue;
    }
    i += 2;
    switch (e) {
      case u'0': return 0;
      case u'n': out->append(u"\r\n"); break;
      case u'r': out->push_back(u'\r'); break;
      case u't': out->push_back(u'\t'); break;
      case u'b': out->push_back(u' '); break;
      default: out->push_back(e); break;  // %% %. %! "% " and any other
    }
  }
  return 0;
}

uint32_t message_text(plat_module *m, uint32_t id, uint16_t language, std::u16string *out) {
  if (m == nullptr) return PLAT_ERROR_INVALID_HANDLE;
  const pe_message_table *t = nullptr;
  uint32_t rc = table_for(m, language, &t);
  if (rc != 0) return rc;
  // The block holding the id (blocks are sorted and disjoint).
  auto it = std::upper_bound(t->blocks.begin(), t->blocks.end(), id,
                             [](uint32_t v, const pe_message_block &b) { return v < b.low; });
  if (it == t->blocks.begin()) return PLAT_ERROR_MR_MID_NOT_FOUND;
  --it;
  if (id > it->high) return PLAT_ERROR_MR_MID_NOT_FOUND;
  const uint32_t at = it->entries[id - it->low];
  const uint8_t *e = t->data + at;
  const uint16_t len = static_cast<uint16_t>(e[0] | e[1] << 8);
  const uint16_t flags = static_cast<uint16_t>(e[2] | e[3] << 8);
  out->clear();
  if (flags == kFlagUnicode) {
    for (uint32_t q = 4; q + 1 < len; q += 2) {
      const char16_t c = static_cast<char16_t>(e[q] | e[q + 1] << 8);
      if (c == u'\0') break;
      out->push_back(c);
    }
  } else {
    const char *s = reinterpret_cast<const char *>(e + 4);
    const size_t n = strnlen(s, len - 4u);
    *out = flags == kFlagUtf8 ? plat_utf8_to_utf16(std::string_view(s, n)) : ansi_text(s, n);
  }
  return 0;
}

}  // namespace

uint32_t plat_module_message_text(plat_hmodule module, uint32_t message_id, uint16_t language,
                                  std::u16string *out) {
  if (out == nullptr) return PLAT_ERROR_INVALID_PARAMETER;
  return message_text(module, message_id, language, out);
}

uint32_t plat_format_message(uint32_t flags, const void *source, uint32_t message_id,
                             uint16_t language, char16_t *buffer, uint32_t size,
                             const plat_format_arg *args, uint32_t arg_count, uint32_t *length) {
  if (length != nullptr) *length = 0;
  if (buffer == nullptr || size == 0) return PLAT_ERROR_INVALID_PARAMETER;
  buffer[0] = u'\0';
  std::u16string text;
  if (flags & PLAT_FORMAT_MESSAGE_FROM_STRING) {
    if (source == nullptr) return PLAT_ERROR_INVALID_PARAMETER;
    text = static_cast<const char16_t *>(source);
  } else {
    uint32_t rc = PLAT_ERROR_INVALID_PARAMETER;
    if ((flags & PLAT_FORMAT_MESSAGE_FROM_HMODULE) && source != nullptr)
      rc = message_text(static_cast<plat_module *>(const_cast<void *>(source)), message_id, language, &text);
    if (rc != 0 && (flags & PLAT_FORMAT_MESSAGE_FROM_SYSTEM)) {
      const char *sys = plat_system_message(message_id);
      if (sys == nullptr) return PLAT_ERROR_MR_MID_NOT_FOUND;
      text = plat_utf8_to_utf16(sys) + u"\r\n";
      rc = 0;
    }
    if (rc != 0) return rc;
  }
  std::u16string out;
  const uint32_t rc = format_text(text, flags, args, arg_count, size, &out);
  if (rc != 0) return rc;
  if (out.size() + 1 > size) return PLAT_ERROR_INSUFFICIENT_BUFFER;
  std::memcpy(buffer, out.data(), out.size() * sizeof(char16_t));
  buffer[out.size()] = u'\0';
  if (length != nullptr) *length = static_cast<uint32_t>(out.size());
  return 0;
}
