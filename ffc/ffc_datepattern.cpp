// Date patterns of the flat-file collector: compiling a pattern, matching
// it at one text position, searching a text, and the conversions of a
// found date (UTC seconds, message time text).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ffc_time.h"
#include "tmr_system.h"

namespace {

constexpr uint32_t kMaxPositions = 256;

// Days since 1970-01-01 of a proleptic Gregorian date; months and days past
// their range count on (day 32 of January is February 1).
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int days_in_month(int64_t year, int month) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 31;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// The fields read as a UTC date and time, in seconds since 1970 (hour 24
// and second 60 carry into the next day or minute).
int64_t fields_as_utc(int64_t year, int month, int day, int hour, int minute, int second) {
  return days_from_civil(year, month, day) * 86400 + hour * 3600ll + minute * 60ll + second;
}

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// The text from one position on. A pattern with a Z token inside it may
// read past its match length; bytes past the text read as NUL.
struct text_at {
  const char *s;
  size_t len;
  unsigned char operator[](size_t i) const {
    return i < len ? static_cast<unsigned char>(s[i]) : 0;
  }
};

// n decimal digits from position i.
bool read_digits(const text_at &t, size_t i, int n, int32_t *v) {
  int32_t r = 0;
  for (int k = 0; k < n; ++k) {
    const unsigned char c = t[i + k];
    if (!is_digit(c)) return false;
    r = r * 10 + (c - '0');
  }
  *v = r;
  return true;
}

unsigned char lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

// A three-letter month name at position i, compared without case: 1 to 12,
// or 0.
int month_of_name(const text_at &t, size_t i) {
  static const char kNames[12][4] = {"jan", "feb", "mar", "apr", "may", "jun",
                                     "jul", "aug", "sep", "oct", "nov", "dec"};
  for (int m = 0; m < 12; ++m)
    if (lower(t[i]) == kNames[m][0] && lower(t[i + 1]) == kNames[m][1] &&
        lower(t[i + 2]) == kNames[m][2])
      return m + 1;
  return 0;
}

int width(const ffc_date_field &f) { return f.last - f.first + 1; }

// A two-digit field in [lo, hi].
bool read_two(const text_at &t, const ffc_date_field &f, int lo, int hi, int32_t *v) {
  if (width(f) != 2 || !read_digits(t, f.first, 2, v)) return false;
  return *v >= lo && *v <= hi;
}

// The UTC offset of a zone token: "+hhmm" (form 1) or "+hh:mm" (form 2);
// false when the text does not read so.
bool read_offset(const text_at &t, const ffc_date_parser *p, int32_t *offset) {
  const size_t z = p->zone.first;
  const unsigned char sign = t[z];
  if (sign != '+' && sign != '-') return false;
  int32_t hh, mm;
  if (p->zone_form == 1) {
    if (!read_digits(t, z + 1, 2, &hh) || !read_digits(t, z + 3, 2, &mm)) return false;
  } else {
    if (!read_digits(t, z + 1, 2, &hh) || t[z + 3] != ':' || !read_digits(t, z + 4, 2, &mm))
      return false;
  }
  *offset = (sign == '-' ? -1 : 1) * (hh * 60 + mm);
  return true;
}

// The empty pattern at one position: a run of at least ten digits, seconds
// since 1970 UTC.
int match_epoch(const char *text, size_t len, const ffc_date_parser *p, ffc_parsed_date *out) {
  size_t n = 0;
  while (n < len && is_digit(static_cast<unsigned char>(text[n]))) ++n;
  if (n < 10) return FFC_DATE_NO_EPOCH;
  int64_t seconds = 0;
  for (size_t i = 0; i < n; ++i) {
    if (seconds > (INT64_MAX - 9) / 10) return FFC_DATE_BAD_ZONE;  // cannot be a time
    seconds = seconds * 10 + (text[i] - '0');
  }
  if (!ffc_tz_utc_to_local(p->zone_rules, seconds, out)) return FFC_DATE_BAD_ZONE;
  out->match_length = static_cast<uint32_t>(n + 1);
  return FFC_DATE_OK;
}

// The pattern at one position of the text (len bytes from there on); the
// fields the pattern lacks come from the defaults.
int match_at(const char *at, size_t len, const ffc_date_parser *p, const ffc_date_defaults &def,
             ffc_parsed_date *out) {
  if (p->empty) return match_epoch(at, len, p, out);
  if (len < p->match_length) return FFC_DATE_NO_MATCH;
  const text_at t{at, len};
  for (uint16_t i = 0; i < p->separator_count; ++i)
    if (t[p->separators[i].pos] != p->separators[i].ch) return FFC_DATE_NO_MATCH;

  ffc_parsed_date d{};
  int32_t v;
  // Year: 4 digits, or 2 digits of the years 2000 to 2099.
  if (!p->year.present) {
    d.year = def.year;
  } else if (width(p->year) == 4 && read_digits(t, p->year.first, 4, &v)) {
    d.year = v;
  } else if (width(p->year) == 2 && read_digits(t, p->year.first, 2, &v)) {
    d.year = 2000 + v;
  } else {
    return FFC_DATE_BAD_YEAR;
  }
  // Month: 2 digits, or a 3-letter name (A, or MMM).
  if (!p->month.present) {
    v = def.month;
  } else if (p->month_name || width(p->month) == 3) {
    if (width(p->month) != 3 || (v = month_of_name(t, p->month.first)) == 0)
      return FFC_DATE_BAD_MONTH;
  } else if (!read_two(t, p->month, 1, 12, &v)) {
    return FFC_DATE_BAD_MONTH;
  }
  d.month = static_cast<uint8_t>(v);
  // Day: two digits, or a padding non-digit and one digit.
  if (!p->day.present) {
    v = def.day;
  } else {
    if (width(p->day) != 2) return FFC_DATE_BAD_DAY;
    const unsigned char c0 = t[p->day.first];
    const unsigned char c1 = t[p->day.first + 1u];
    if (!is_digit(c1)) return FFC_DATE_BAD_DAY;
    v = (is_digit(c0) ? (c0 - '0') * 10 : 0) + (c1 - '0');
    if (v < 1 || v > 31) return FFC_DATE_BAD_DAY;
  }
  // A day its month does not have (February 29 of a common year, April
  // 31) names no instant: no match, rather than a time that does not exist.
  if (v > days_in_month(d.year, d.month)) return FFC_DATE_BAD_DAY;
  d.day = static_cast<uint8_t>(v);
  if (!p->hour.present) v = def.hour;
  else if (!read_two(t, p->hour, 0, 24, &v)) return FFC_DATE_BAD_HOUR;
  d.hour = static_cast<uint8_t>(v);
  if (!p->minute.present) v = def.minute;
  else if (!read_two(t, p->minute, 0, 60, &v)) return FFC_DATE_BAD_MINUTE;
  d.minute = static_cast<uint8_t>(v);
  if (!p->second.present) v = def.second;
  else if (!read_two(t, p->second, 0, 60, &v)) return FFC_DATE_BAD_SECOND;
  d.second = static_cast<uint8_t>(v);

  if (!p->zone.present || !read_offset(t, p, &d.utc_offset)) {
    // No written offset: the zone's offset at the fields read as UTC.
    const int64_t instant = fields_as_utc(d.year, d.month, d.day, d.hour, d.minute, d.second);
    ffc_parsed_date local;
    if (instant < 0 || !ffc_tz_utc_to_local(p->zone_rules, instant, &local))
      return FFC_DATE_BAD_ZONE;
    d.utc_offset = local.utc_offset;
  }
  d.match_length = p->match_length;
  *out = d;
  return FFC_DATE_OK;
}

// The token kind of a pattern letter, or null.
ffc_date_field *field_of(ffc_date_parser *p, char c) {
  switch (c) {
    case 'Y': return &p->year;
    case 'M':
    case 'A': return &p->month;
    case 'D': return &p->day;
    case 'h': return &p->hour;
    case 'm': return &p->minute;
    case 's': return &p->second;
    case 'Z': return &p->zone;
    default: return nullptr;
  }
}

void set_token(ffc_date_field *f, uint32_t pos, uint32_t positions) {
  f->present = true;
  f->first = static_cast<uint16_t>(pos);
  f->last = static_cast<uint16_t>(pos + positions - 1);
}

// Walks the pattern once; false for a Z that is not Z1 or Z2.
bool compile_tokens(ffc_date_parser *p, const char *pattern, size_t len) {
  uint32_t pos = 0;
  bool zone_token = false;
  size_t i = 0;
  while (i < len && pos < kMaxPositions) {
    const char c = pattern[i];
    ffc_date_field *f = field_of(p, c);
    if (f != nullptr && !f->present) {
      if (c == 'Z') {
        const char form = i + 1 < len ? pattern[i + 1] : '\0';
        if (form != '1' && form != '2') return false;
        p->zone_form = static_cast<uint8_t>(form - '0');
        const uint32_t positions = form == '1' ? 5 : 6;
        set_token(f, pos, positions);
        pos += positions;
        zone_token = true;
        ++i;  // the form digit follows as an ordinary character
        continue;
      }
      size_t run = 1;
      while (i + run < len && pattern[i + run] == c) ++run;
      uint32_t positions = static_cast<uint32_t>(run);
      if (c == 'A') {
        positions = 3;
        p->month_name = true;
      }
      set_token(f, pos, positions);
      pos += positions;
      i += run;
      continue;
    }
    if (f == nullptr && ffc_date_is_separator(static_cast<unsigned char>(c))) {
      ffc_date_separator &s = p->separators[p->separator_count++];
      s.ch = static_cast<uint8_t>(c);
      s.pos = static_cast<uint16_t>(pos);
    }
    // A separator, a second token of a kind, or an unchecked character.
    ++pos;
    ++i;
  }
  p->match_length = zone_token ? pos - 1 : pos;
  return true;
}

ffc_date_parser *g_builtin[FFC_DATE_BUILTIN_COUNT];

}  // namespace

bool ffc_date_is_separator(unsigned char c) {
  return (c >= 0x20 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7C && c <= 0x7F);
}

ffc_date_parser *ffc_date_parser_compile(const char *pattern, const char *zone_name) {
  if (pattern == nullptr) return nullptr;
  const size_t len = std::strlen(pattern);
  if (len >= sizeof(ffc_date_parser::pattern)) return nullptr;
  const plat_time_zone_information *rules = nullptr;
  if (!ffc_tz_resolve(zone_name, &rules)) return nullptr;

  auto *p = static_cast<ffc_date_parser *>(std::calloc(1, sizeof(ffc_date_parser)));
  if (p == nullptr) tmr_system_out_of_memory("calloc()");
  std::memcpy(p->pattern, pattern, len);
  p->zone_rules = rules;
  plat_systemtime now;
  plat_get_local_time(&now);
  p->year.def = now.year;
  p->month.def = 1;
  p->day.def = 1;
  if (len == 0) {
    p->empty = true;
    return p;
  }
  if (!compile_tokens(p, pattern, len)) {
    std::free(p);
    return nullptr;
  }
  return p;
}

void ffc_date_parser_free(ffc_date_parser *parser) { std::free(parser); }

ffc_date_fault ffc_date_pattern_fault(const char *pattern, const char *zone_name,
                                      bool read_zone_rules) {
  const bool local_zone =
      zone_name == nullptr || *zone_name == '\0' || std::strcmp(zone_name, "localtime") == 0;
  if (!local_zone && ffc_tz_windows_name(zone_name) == nullptr) return FFC_DATE_FAULT_ZONE_NAME;
  const plat_time_zone_information *rules = nullptr;
  if (read_zone_rules && !ffc_tz_resolve(zone_name, &rules)) return FFC_DATE_FAULT_ZONE_RULES;
  if (pattern == nullptr || std::strlen(pattern) >= sizeof(ffc_date_parser::pattern))
    return FFC_DATE_FAULT_PATTERN_LENGTH;
  ffc_date_parser *p = ffc_date_parser_compile(pattern, nullptr);
  if (p == nullptr) return FFC_DATE_FAULT_ZONE_TOKEN;
  ffc_date_parser_free(p);
  return FFC_DATE_FAULT_NONE;
}

const char *ffc_date_fault_text(ffc_date_fault fault) {
  switch (fault) {
    case FFC_DATE_FAULT_NONE: return "";
    case FFC_DATE_FAULT_ZONE_NAME: return "not a time zone name the collector knows";
    case FFC_DATE_FAULT_ZONE_RULES: return "the registry holds no rules for this time zone";
    case FFC_DATE_FAULT_PATTERN_LENGTH: return "a date pattern has at most 255 bytes";
    case FFC_DATE_FAULT_ZONE_TOKEN: return "Z must be followed by 1 (+hhmm) or 2 (+hh:mm)";
  }
  return "";
}

int ffc_date_parse(const char *text, size_t len, const ffc_date_parser *parser,
                   ffc_parsed_date *out, size_t *offset) {
  if (parser == nullptr) return FFC_DATE_NO_MATCH;
  return ffc_date_parse_with(text, len, parser, ffc_date_parser_defaults(parser), out, offset);
}

ffc_date_defaults ffc_date_parser_defaults(const ffc_date_parser *parser) {
  return ffc_date_defaults{parser->year.def,  parser->month.def,  parser->day.def,
                           parser->hour.def,  parser->minute.def, parser->second.def};
}

bool ffc_date_defaults_at(const ffc_date_parser *parser, int64_t utc_seconds,
                          ffc_date_defaults *out) {
  ffc_parsed_date d;
  if (!ffc_tz_utc_to_local(parser->zone_rules, utc_seconds, &d)) return false;
  *out = ffc_date_defaults{d.year, d.month, d.day, d.hour, d.minute, d.second};
  return true;
}

int ffc_date_parse_with(const char *text, size_t len, const ffc_date_parser *parser,
                        const ffc_date_defaults &defaults, ffc_parsed_date *out, size_t *offset) {
  if (text == nullptr || len == 0 || parser == nullptr) return FFC_DATE_NO_MATCH;
  int code = FFC_DATE_NO_MATCH;
  size_t at = 0;
  // The end: no room left for the pattern (any room for the empty one).
  while (at < len && (parser->empty || len - at >= parser->match_length)) {
    code = match_at(text + at, len - at, parser, defaults, out);
    if (code == FFC_DATE_OK) {
      if (offset != nullptr) *offset = at;
      return FFC_DATE_OK;
    }
    if (code != FFC_DATE_NO_MATCH) {
      ++at;
      continue;
    }
    // Go on just after the next separator.
    while (at < len && !ffc_date_is_separator(static_cast<unsigned char>(text[at]))) ++at;
    ++at;
  }
  return code;
}

bool ffc_date_set_defaults(ffc_date_parser *parser, int64_t utc_seconds) {
  ffc_parsed_date d;
  if (!ffc_tz_utc_to_local(parser->zone_rules, utc_seconds, &d)) return false;
  parser->year.def = d.year;
  parser->month.def = d.month;
  parser->day.def = d.day;
  parser->hour.def = d.hour;
  parser->minute.def = d.minute;
  parser->second.def = d.second;
  return true;
}

bool ffc_date_to_utc_seconds(const ffc_parsed_date *date, int64_t *utc_seconds) {
  const int64_t s = fields_as_utc(date->year, date->month, date->day, date->hour, date->minute,
                                  date->second) -
                    static_cast<int64_t>(date->utc_offset) * 60;
  if (s < 0) return false;
  *utc_seconds = s;
  return true;
}

void ffc_date_now(ffc_parsed_date *out) {
  const uint64_t ft = plat_get_system_time_as_file_time();
  const auto seconds = static_cast<int64_t>((ft - PLAT_FILETIME_UNIX_EPOCH) / PLAT_FILETIME_PER_SECOND);
  if (!ffc_tz_utc_to_local(nullptr, seconds, out)) {
    // The machine's rules do not convert: UTC.
    static const plat_time_zone_information kUtc{};
    ffc_tz_utc_to_local(&kUtc, seconds, out);
  }
}

size_t ffc_date_format(const ffc_parsed_date *date, char out[32]) {
  const int32_t off = date->utc_offset;
  const int32_t a = off < 0 ? -off : off;
  const int n = std::snprintf(out, 32, "%04d-%02u-%02uT%02u:%02u:%02u%c%02d:%02d",
                              static_cast<int>(date->year), date->month, date->day, date->hour,
                              date->minute, date->second, off > 0 ? '+' : '-',
                              static_cast<int>(a / 60), static_cast<int>(a % 60));
  if (n < 0) {
    out[0] = '\0';
    return 0;
  }
  return static_cast<size_t>(n) < 32 ? static_cast<size_t>(n) : 31;
}

bool ffc_date_builtin_init() {
  static const char *const kPatterns[FFC_DATE_BUILTIN_COUNT] = {
      "",         "MM-DD-YYYY", "MM-DD-YY",   "MM.DD.YYYY", "MM.DD.YY",
      "MM_DD_YYYY", "MM_DD_YY", "YYYY-MM-DD", "YYYY.MM.DD", "YYYY_MM_DD",
      "YYYYMMDD", "YYMMDDhh",   "YYMMDD",     "YYMM"};
  for (size_t i = 0; i < FFC_DATE_BUILTIN_COUNT; ++i) {
    if (g_builtin[i] != nullptr) continue;
    g_builtin[i] = ffc_date_parser_compile(kPatterns[i], nullptr);
    if (g_builtin[i] == nullptr) return false;
  }
  return true;
}

const ffc_date_parser *ffc_date_builtin(size_t index) {
  return index < FFC_DATE_BUILTIN_COUNT ? g_builtin[index] : nullptr;
}
