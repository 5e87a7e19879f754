// Timestamps and time zones of the flat-file collector: the date-pattern
// language (used for dates in rotated file names and at the start of
// messages), the search of a pattern in a text, the Olson-style zone names
// a source may give and their resolution to Windows zone rules, and the
// conversions between local fields, UTC seconds and the message time text.
//
// Pattern language. Token letters (case-sensitive): Y year, M month (2
// digits, or 3 letters for a month name), A month name (always 3
// positions), D day, h hour, m minute, s second, Z zone. A run of one
// letter is one token covering as many text positions as letters; a
// letter whose field already has a token is one unchecked position.
// Widths read: year 2 (20YY) or 4 digits; day 2 (digits, or a non-digit
// and a digit); hour, minute, second 2 digits. Z must be followed by 1
// (5 characters "+hhmm") or 2 (6 characters "+hh:mm"); the digit is then an
// ordinary, unchecked position, and the match length of a pattern with a Z
// token is one less than its position count. A separator character (see
// ffc_date_is_separator) must stand at its position in the text; any
// other character is an unchecked position. Positions from 256 on end the
// pattern. The empty pattern matches a run of at least ten digits read as
// seconds since 1970 UTC (match length: digits + 1).
//
// Nothing here logs; every failure is a return value.
#pragma once

#include <cstddef>
#include <cstdint>

#include "time/plat_time.h"

// Results of ffc_date_parse.
enum ffc_date_status : int {
  FFC_DATE_OK = 0,
  FFC_DATE_NO_MATCH = 1,  // text too short or separators differ
  FFC_DATE_BAD_YEAR = 3,
  FFC_DATE_BAD_MONTH = 4,
  FFC_DATE_BAD_DAY = 5,
  FFC_DATE_BAD_HOUR = 6,
  FFC_DATE_BAD_MINUTE = 7,
  FFC_DATE_BAD_SECOND = 8,
  FFC_DATE_BAD_ZONE = 9,   // the instant is before 1970 or does not convert
  FFC_DATE_NO_EPOCH = 10,  // no run of ten digits (empty pattern)
};

// One token kind of a compiled pattern.
struct ffc_date_field {
  bool present;
  uint16_t first;   // first text position the token covers
  uint16_t last;    // last text position
  int32_t def;      // value taken when the token is absent
};

struct ffc_date_separator {
  uint8_t ch;
  uint16_t pos;
};

// A compiled date pattern.
struct ffc_date_parser {
  ffc_date_field year, month, day, hour, minute, second, zone;
  uint8_t zone_form;     // 1 (+hhmm) or 2 (+hh:mm)
  bool month_name;       // the month token is A
  uint16_t separator_count;
  ffc_date_separator separators[256];
  uint32_t match_length;
  bool empty;            // the empty pattern
  char pattern[256];
  // The zone's rules (owned by the zone cache), or null for the machine's
  // own zone.
  const plat_time_zone_information *zone_rules;
};

// A date found in a text, or an instant expressed in a zone.
struct ffc_parsed_date {
  int32_t year;
  uint8_t month, day, hour, minute, second;
  int32_t utc_offset;     // minutes, local minus UTC
  uint32_t match_length;  // text positions the pattern covered
};

// The separator characters: 0x20-0x2F, 0x3A-0x40, 0x5B-0x60, 0x7C-0x7F
// (space, ASCII punctuation except '{', and DEL).
bool ffc_date_is_separator(unsigned char c);

// Compiles a pattern (at most 255 bytes) in a zone (an Olson-style name of
// the zone table; null, "" or "localtime" for the machine's zone). Null for
// a null or too long pattern, a Z not followed by 1 or 2, or a zone that
// does not resolve. Defaults: the current local year, January 1, 00:00:00.
ffc_date_parser *ffc_date_parser_compile(const char *pattern, const char *zone_name);
void ffc_date_parser_free(ffc_date_parser *parser);

// Why a pattern does not compile in a zone, so that a message can name the
// part that is wrong (the zone is looked at first, as compile does).
enum ffc_date_fault : int {
  FFC_DATE_FAULT_NONE = 0,
  FFC_DATE_FAULT_ZONE_NAME,       // not null, "", "localtime" or a zone table name
  FFC_DATE_FAULT_ZONE_RULES,      // a table name whose rules the registry does not hold
  FFC_DATE_FAULT_PATTERN_LENGTH,  // null, or 256 bytes or longer
  FFC_DATE_FAULT_ZONE_TOKEN,      // a Z not followed by 1 or 2
};
// With read_zone_rules false the zone is only looked up in the table (for
// checks made away from the collecting machine and its registry).
ffc_date_fault ffc_date_pattern_fault(const char *pattern, const char *zone_name,
                                      bool read_zone_rules);
// A short text for a fault ("" for none).
const char *ffc_date_fault_text(ffc_date_fault fault);

// Searches the text (len bytes) for the pattern: tries the start, moves
// just past the next separator after a FFC_DATE_NO_MATCH, one byte on after
// any other failure, until the rest of the text is shorter than the match
// length. 0 with the date and the offset of the match, else the code of the
// last position tried (1 when none could be tried).
int ffc_date_parse(const char *text, size_t len, const ffc_date_parser *parser,
                   ffc_parsed_date *out, size_t *offset);

// The values taken for the fields a pattern lacks.
struct ffc_date_defaults {
  int32_t year, month, day, hour, minute, second;
};

// The parser's own defaults (set at compile time or by ffc_date_set_defaults).
ffc_date_defaults ffc_date_parser_defaults(const ffc_date_parser *parser);
// An instant (UTC seconds) expressed in the parser's zone, as defaults.
bool ffc_date_defaults_at(const ffc_date_parser *parser, int64_t utc_seconds,
                          ffc_date_defaults *out);
// ffc_date_parse with the given defaults instead of the parser's own, so
// that one shared parser serves texts whose missing fields differ (the
// date of the file being read, the year at the time of reading).
int ffc_date_parse_with(const char *text, size_t len, const ffc_date_parser *parser,
                        const ffc_date_defaults &defaults, ffc_parsed_date *out, size_t *offset);

// The parser's default fields become the instant, expressed in its zone.
bool ffc_date_set_defaults(ffc_date_parser *parser, int64_t utc_seconds);

// The date's fields read as UTC, minus its offset; false before 1970.
bool ffc_date_to_utc_seconds(const ffc_parsed_date *date, int64_t *utc_seconds);

// The machine's current local time with its current UTC offset.
void ffc_date_now(ffc_parsed_date *out);

// The message time text "YYYY-MM-DDThh:mm:ss+hh:mm" (minus sign for a zero
// or negative offset), terminated; returns its length (25 for 4-digit
// years).
size_t ffc_date_format(const ffc_parsed_date *date, char out[32]);

// The built-in patterns of rotation detection, in their trial order: the
// empty pattern, "MM-DD-YYYY", "MM-DD-YY", "MM.DD.YYYY", "MM.DD.YY",
// "MM_DD_YYYY", "MM_DD_YY", the year-first "YYYY-MM-DD", "YYYY.MM.DD",
// "YYYY_MM_DD", then "YYYYMMDD", "YYMMDDhh", "YYMMDD", "YYMM", compiled
// with no zone. Init compiles them once; false when one fails.
inline constexpr size_t FFC_DATE_BUILTIN_COUNT = 14;
bool ffc_date_builtin_init();
const ffc_date_parser *ffc_date_builtin(size_t index);

// --- Zones ---

// Hash of a zone name: from 0, for each byte rotate left by 3 and add it.
uint32_t ffc_tz_hash(const char *name);

// A row of the zone table (sorted by hash, then name).
struct ffc_tz_row {
  uint32_t hash;
  const char *name;     // Olson-style name
  const char *windows;  // Windows zone key name
};
const ffc_tz_row *ffc_tz_table(size_t *count);
// The Windows zone key of a table name (exact, case-sensitive), or null.
const char *ffc_tz_windows_name(const char *name);

// Resolves a zone name to its rules: true with *rules null for the
// machine's zone (null, "" or "localtime"), true with the cached rules for
// a table name whose registry key reads, false otherwise.
bool ffc_tz_resolve(const char *name, const plat_time_zone_information **rules);

// An instant (UTC seconds) as local fields and offset in a zone (null: the
// machine's zone); match_length is 0. False when it does not convert.
bool ffc_tz_utc_to_local(const plat_time_zone_information *rules, int64_t utc_seconds,
                         ffc_parsed_date *out);
