// Date patterns: compiling, searching a text, defaults, conversions and the
// message time text.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "ffc_time.h"
#include "tz_fixture.h"

namespace {

struct ParserFree {
  void operator()(ffc_date_parser *p) const { ffc_date_parser_free(p); }
};
using Parser = std::unique_ptr<ffc_date_parser, ParserFree>;

Parser compile(const char *pattern, const char *zone = "GMT") {
  return Parser(ffc_date_parser_compile(pattern, zone));
}

int parse(const ffc_date_parser *p, const std::string &text, ffc_parsed_date *d, size_t *offset) {
  return ffc_date_parse(text.data(), text.size(), p, d, offset);
}

int current_local_year() {
  plat_systemtime now{};
  plat_get_local_time(&now);
  return now.year;
}

}  // namespace

// One search per row: pattern, zone, text -> code, match offset, fields,
// UTC offset (minutes) and match length.
TEST(FfcDateSearch, Table) {
  struct Case {
    const char *what;
    const char *pattern;
    const char *zone;
    const char *text;
    int code;
    size_t offset;
    int y, mo, d, h, mi, s;
    int utc_offset;
    uint32_t match_length;
  } cases[] = {
      {"first try fails on separators, jump past the space", "YYYY-MM-DD hh:mm:ss", "GMT",
       "x 2014-03-05 07:08:09 text", 0, 2, 2014, 3, 5, 7, 8, 9, 0, 19},
      {"Z1 with month name", "DD/A/YYYY:hh:mm:ss Z1", "GMT", "05/Mar/2014:07:08:09 +0100", 0, 0,
       2014, 3, 5, 7, 8, 9, 60, 26},
      {"Z1 negative", "DD/A/YYYY:hh:mm:ss Z1", "GMT", "05/Mar/2014:07:08:09 -0530", 0, 0, 2014, 3,
       5, 7, 8, 9, -330, 26},
      {"Z2", "YYYY-MM-DDThh:mm:ssZ2", "GMT", "2014-03-05T07:08:09-05:30", 0, 0, 2014, 3, 5, 7, 8,
       9, -330, 25},
      {"Z2 without its colon counts as absent", "YYYY-MM-DDThh:mm:ssZ2", "US/Pacific",
       "2014-03-05T07:08:09-05x30", 0, 0, 2014, 3, 5, 7, 8, 9, -480, 25},
      {"Z1 with a wrong sign counts as absent", "DD/A/YYYY:hh:mm:ss Z1", "US/Pacific",
       "05/Mar/2014:07:08:09 x0100", 0, 0, 2014, 3, 5, 7, 8, 9, -480, 26},
      {"Z1 with a non-digit counts as absent", "DD/A/YYYY:hh:mm:ss Z1", "US/Pacific",
       "05/Mar/2014:07:08:09 +01x0", 0, 0, 2014, 3, 5, 7, 8, 9, -480, 26},
      {"hour 24, minute and second 60", "YYYY-MM-DD hh:mm:ss", "GMT", "2014-03-05 24:60:60", 0, 0,
       2014, 3, 5, 24, 60, 60, 0, 19},
      {"month 13", "YYYY-MM-DD hh:mm:ss", "GMT", "2014-13-05 07:08:09", 4},
      {"month 00", "YYYY-MM-DD hh:mm:ss", "GMT", "2014-00-05 07:08:09", 4},
      {"day 32", "YYYY-MM-DD hh:mm:ss", "GMT", "2014-03-32 07:08:09", 5},
      {"day 00", "YYYY-MM-DD hh:mm:ss", "GMT", "2014-03-00 07:08:09", 5},
      // A day its month does not have is no match, not a time that does
      // not exist.
      {"February 29 of a common year", "YYYY-MM-DD hh:mm:ss", "GMT", "2023-02-29 07:08:09", 5},
      {"February 29 of 1900", "YYYY-MM-DD hh:mm:ss", "GMT", "1900-02-29 07:08:09", 5},
      {"February 29 of a leap year", "YYYY-MM-DD hh:mm:ss", "GMT", "2024-02-29 07:08:09", 0, 0,
       2024, 2, 29, 7, 8, 9, 0, 19},
      {"February 29 of 2000", "YY-MM-DD", "GMT", "00-02-29", 0, 0, 2000, 2, 29, 0, 0, 0, 0, 8},
      {"April 31", "DD/A/YYYY", "GMT", "31/Apr/2014", 5},
      {"December 31", "DD/A/YYYY", "GMT", "31/Dec/2014", 0, 0, 2014, 12, 31, 0, 0, 0, 0, 11},
      {"impossible date, a later one in the text is found", "YYYY-MM-DD", "GMT",
       "2023-02-29 then 2023-03-01", 0, 16, 2023, 3, 1, 0, 0, 0, 0, 10},
      {"day digit then letter", "YYYY-MM-DD hh:mm:ss", "GMT", "2014-03-5x 07:08:09", 5},
      {"hour 25", "YYYY-MM-DD hh:mm:ss", "GMT", "2014-03-05 25:08:09", 6},
      {"minute 61", "YYYY-MM-DD hh:mm:ss", "GMT", "2014-03-05 07:61:09", 7},
      {"second 61", "YYYY-MM-DD hh:mm:ss", "GMT", "2014-03-05 07:08:61", 8},
      {"year with a letter", "YYYY-MM-DD hh:mm:ss", "GMT", "2O14-03-05 07:08:09", 3},
      {"space-padded day", "A DD hh:mm:ss", "GMT", "Mar  5 07:08:09", 0, 0, 0, 3, 5, 7, 8, 9, 0,
       15},
      {"month name without case", "DD-A-YYYY", "GMT", "05-mAR-2014", 0, 0, 2014, 3, 5, 0, 0, 0, 0,
       11},
      {"unknown month name", "DD-A-YYYY", "GMT", "05-Foo-2014", 4},
      {"MMM reads a name", "DD-MMM-YYYY", "GMT", "05-dec-2014", 0, 0, 2014, 12, 5, 0, 0, 0, 0, 11},
      {"two-digit year", "YY-MM-DD", "GMT", "14-03-05", 0, 0, 2014, 3, 5, 0, 0, 0, 0, 8},
      {"a literal T matches anything", "YYYY-MM-DDThh", "GMT", "2014-03-05X07", 0, 0, 2014, 3, 5,
       7, 0, 0, 0, 13},
      {"a second run is unchecked", "YYYY-YY", "GMT", "2014-ab", 0, 0, 2014, 1, 1, 0, 0, 0, 0, 7},
      {"text shorter than the pattern", "YYYY-MM-DD hh:mm:ss", "GMT", "2014-03-05 07:08", 1},
      {"separators never match", "hh:mm", "GMT", "12-30 12-30", 1},
      {"field failures step one byte, separator failures jump", "hh:mm", "GMT", "99:99:10:20", 0,
       6, 0, 1, 1, 10, 20, 0, 0, 5},
      {"month failure then a later match", "MM-DD", "GMT", "13-01 12-05", 0, 6, 0, 12, 5, 0, 0, 0,
       0, 5},
      {"the jump skips a date glued to the text", "hh:mm", "GMT", "1a12:30", 1},
      {"the same date after a separator", "hh:mm", "GMT", "1a 12:30", 0, 3, 0, 1, 1, 12, 30, 0, 0,
       5},
      {"seconds since 1970", "", "GMT", "1400000000", 0, 0, 2014, 5, 13, 16, 53, 20, 0, 11},
      {"seconds since 1970 inside a name", "", "GMT", "app.1400000000.log", 0, 4, 2014, 5, 13, 16,
       53, 20, 0, 11},
      {"seconds since 1970 in a zone", "", "Asia/Tokyo", "1400000000", 0, 0, 2014, 5, 14, 1, 53,
       20, 540, 11},
      {"nine digits are not seconds since 1970", "", "GMT", "x123456789y", 10},
      {"numbers too large step on until a time is left", "", "GMT", "99999999999999999999999", 0,
       12, 5138, 11, 16, 9, 46, 39, 0, 12},
      {"empty text", "YYYY", "GMT", "", 1},
      {"empty text, empty pattern", "", "GMT", "", 1},
      {"a date before 1970 without an offset is passed over", "YYYY-MM-DD hh:mm:ss", "GMT",
       "1969-12-31 23:00:00 2014-03-05 07:08:09", 0, 20, 2014, 3, 5, 7, 8, 9, 0, 19},
      {"a date before 1970 without an offset", "YYYY-MM-DD hh:mm:ss", "GMT", "1969-12-31 23:00:00",
       9},
      {"the last position tried gives the code", "YYYY-MM-DD hh:mm:ss", "GMT",
       "2014-13-05 07:08:09 2O14-03-05 07:08:09", 3},
      {"before 1970 with an offset", "YYYY-MM-DD hh:mm:ss Z1", "GMT", "1969-12-31 23:00:00 +0000",
       0, 0, 1969, 12, 31, 23, 0, 0, 0, 25},
      {"daylight time from the zone", "YYYY-MM-DD hh:mm:ss", "US/Pacific", "2014-07-01 12:00:00",
       0, 0, 2014, 7, 1, 12, 0, 0, -420, 19},
      {"standard time from the zone", "YYYY-MM-DD hh:mm:ss", "US/Pacific", "2014-01-01 12:00:00",
       0, 0, 2014, 1, 1, 12, 0, 0, -480, 19},
      {"southern summer", "YYYY-MM-DD hh:mm:ss", "Australia/Sydney", "2014-01-01 12:00:00", 0, 0,
       2014, 1, 1, 12, 0, 0, 660, 19},
      {"southern winter", "YYYY-MM-DD hh:mm:ss", "Australia/Sydney", "2014-07-01 12:00:00", 0, 0,
       2014, 7, 1, 12, 0, 0, 600, 19},
      {"half-hour zone", "YYYY-MM-DD hh:mm:ss", "Asia/Calcutta", "2014-07-01 12:00:00", 0, 0, 2014,
       7, 1, 12, 0, 0, 330, 19},
  };
  const int year_now = current_local_year();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Parser p = compile(c.pattern, c.zone);
    ASSERT_NE(p, nullptr);
    ffc_parsed_date d{};
    size_t offset = 12345;
    EXPECT_EQ(parse(p.get(), c.text, &d, &offset), c.code);
    if (c.code != 0) continue;
    EXPECT_EQ(offset, c.offset);
    EXPECT_EQ(d.year, c.y == 0 ? year_now : c.y);
    EXPECT_EQ(d.month, c.mo);
    EXPECT_EQ(d.day, c.d);
    EXPECT_EQ(d.hour, c.h);
    EXPECT_EQ(d.minute, c.mi);
    EXPECT_EQ(d.second, c.s);
    EXPECT_EQ(d.utc_offset, c.utc_offset);
    EXPECT_EQ(d.match_length, c.match_length);
  }
}

TEST(FfcDateCompile, Rejections) {
  EXPECT_EQ(ffc_date_parser_compile(nullptr, nullptr), nullptr);
  const std::string p255(255, 'x'), p256(256, 'x');
  EXPECT_NE(compile(p255.c_str()), nullptr);
  EXPECT_EQ(compile(p256.c_str()), nullptr);
  EXPECT_EQ(compile(std::string(1000, 'Y').c_str()), nullptr);
  for (const char *bad : {"Z", "hh Z", "Z3", "ZZ1", "Z 1", "YYYY-MM-DD Zz"})
    EXPECT_EQ(compile(bad), nullptr) << bad;
  for (const char *good : {"Z1", "Z2", "hh:mm Z2 x"}) EXPECT_NE(compile(good), nullptr) << good;
  // Zones: only table names, exactly as written.
  EXPECT_EQ(compile("hh", "Europe/Berlin"), nullptr);
  EXPECT_EQ(compile("hh", "gmt"), nullptr);
  EXPECT_EQ(compile("hh", "US/Pacific "), nullptr);
  Parser gmt = compile("hh", "GMT");
  ASSERT_NE(gmt, nullptr);
  ASSERT_NE(gmt->zone_rules, nullptr);
  EXPECT_EQ(gmt->zone_rules->bias, 0);
  for (const char *local : {"", "localtime"}) {
    Parser p = compile("hh", local);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->zone_rules, nullptr);
  }
  Parser none(ffc_date_parser_compile("hh", nullptr));
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->zone_rules, nullptr);
}

// The fault found is the one that makes compile fail, zone first; without
// reading zone rules only the zone name is checked.
TEST(FfcDateCompile, FaultNamesTheWrongPart) {
  struct {
    const char *pattern, *zone;
    ffc_date_fault fault;
  } cases[] = {
      {"YYYY-MM-DD hh:mm:ss", "GMT", FFC_DATE_FAULT_NONE},
      {"A DD hh:mm:ss", "US/Estern", FFC_DATE_FAULT_ZONE_NAME},
      {"hh Z3", "US/Estern", FFC_DATE_FAULT_ZONE_NAME},
      {"hh", "gmt", FFC_DATE_FAULT_ZONE_NAME},
      {"hh Z3", "GMT", FFC_DATE_FAULT_ZONE_TOKEN},
      {"hh Z", "", FFC_DATE_FAULT_ZONE_TOKEN},
      {nullptr, "GMT", FFC_DATE_FAULT_PATTERN_LENGTH},
      {"", "localtime", FFC_DATE_FAULT_NONE},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.pattern ? c.pattern : "(null)") + " in " + c.zone);
    for (bool rules : {true, false}) {
      EXPECT_EQ(ffc_date_pattern_fault(c.pattern, c.zone, rules), c.fault);
      Parser p(c.pattern ? ffc_date_parser_compile(c.pattern, c.zone) : nullptr);
      EXPECT_EQ(p != nullptr, c.fault == FFC_DATE_FAULT_NONE);
    }
    EXPECT_EQ(*ffc_date_fault_text(c.fault) == '\0', c.fault == FFC_DATE_FAULT_NONE);
  }
  const std::string p256(256, 'Y');
  EXPECT_EQ(ffc_date_pattern_fault(p256.c_str(), nullptr, false), FFC_DATE_FAULT_PATTERN_LENGTH);
}

TEST(FfcDateCompile, Layout) {
  Parser p = compile("DD/A/YYYY:hh:mm:ss Z1");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->day.first, 0);
  EXPECT_EQ(p->day.last, 1);
  EXPECT_TRUE(p->month_name);
  EXPECT_EQ(p->month.first, 3);
  EXPECT_EQ(p->month.last, 5);
  EXPECT_EQ(p->year.first, 7);
  EXPECT_EQ(p->year.last, 10);
  EXPECT_EQ(p->zone.first, 21);
  EXPECT_EQ(p->zone.last, 25);
  EXPECT_EQ(p->zone_form, 1);
  EXPECT_EQ(p->match_length, 26u);
  ASSERT_EQ(p->separator_count, 6);
  const std::pair<char, int> seps[] = {{'/', 2}, {'/', 6}, {':', 11}, {':', 14}, {':', 17}, {' ', 20}};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(p->separators[i].ch, seps[i].first);
    EXPECT_EQ(p->separators[i].pos, seps[i].second);
  }
  EXPECT_FALSE(p->empty);
  EXPECT_STREQ(p->pattern, "DD/A/YYYY:hh:mm:ss Z1");

  // Defaults: the current local year, January 1, midnight.
  EXPECT_EQ(p->year.def, current_local_year());
  EXPECT_EQ(p->month.def, 1);
  EXPECT_EQ(p->day.def, 1);
  EXPECT_EQ(p->hour.def, 0);
  EXPECT_EQ(p->minute.def, 0);
  EXPECT_EQ(p->second.def, 0);

  Parser e = compile("");
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->empty);

  // Positions from 256 on end the pattern: A at 253 covers 253-255, the
  // hour after it is dropped.
  Parser lim = compile((std::string(253, 'x') + "Ah").c_str());
  ASSERT_NE(lim, nullptr);
  EXPECT_TRUE(lim->month.present);
  EXPECT_FALSE(lim->hour.present);
  EXPECT_EQ(lim->match_length, 256u);
}

// A Z token inside a pattern: the form digit still takes a position, so
// what follows sits one position later than the text it was written for,
// and the match length stays one short.
TEST(FfcDateCompile, ZoneTokenInsideThePattern) {
  Parser p = compile("Z1 hh");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->match_length, 8u);
  ffc_parsed_date d{};
  size_t offset = 0;
  EXPECT_EQ(parse(p.get(), "+0100x 07", &d, &offset), 0);
  EXPECT_EQ(d.hour, 7);
  EXPECT_EQ(d.utc_offset, 60);
  // Eight bytes are enough for the match length but not for the hour.
  EXPECT_NE(parse(p.get(), "+0100x 0", &d, &offset), 0);
}

TEST(FfcDateDefaults, TimeOnlyPatternTakesTheDefaults) {
  Parser p = compile("hh:mm:ss", "US/Pacific");
  ASSERT_NE(p, nullptr);
  ffc_parsed_date d{};
  size_t offset = 0;
  ASSERT_EQ(parse(p.get(), "at 12:34:56", &d, &offset), 0);
  EXPECT_EQ(offset, 3u);
  EXPECT_EQ(d.year, current_local_year());
  EXPECT_EQ(d.month, 1);
  EXPECT_EQ(d.day, 1);
  EXPECT_EQ(d.hour, 12);

  // The file's date, 2014-07-01 03:00 UTC, is June 30 in Pacific time.
  ASSERT_TRUE(ffc_date_set_defaults(p.get(), 1404183600));
  EXPECT_EQ(p->hour.def, 20);
  ASSERT_EQ(parse(p.get(), "12:34:56", &d, &offset), 0);
  EXPECT_EQ(d.year, 2014);
  EXPECT_EQ(d.month, 6);
  EXPECT_EQ(d.day, 30);
  EXPECT_EQ(d.hour, 12);
  EXPECT_EQ(d.minute, 34);
  EXPECT_EQ(d.second, 56);
  EXPECT_EQ(d.utc_offset, -420);

  // A pattern with only a date keeps the default time of day.
  Parser date_only = compile("YYYY-MM-DD", "GMT");
  ASSERT_TRUE(ffc_date_set_defaults(date_only.get(), 1404183600 + 125));
  ASSERT_EQ(parse(date_only.get(), "2014-03-05", &d, &offset), 0);
  EXPECT_EQ(d.hour, 3);
  EXPECT_EQ(d.minute, 2);
  EXPECT_EQ(d.second, 5);
}

TEST(FfcDateConvert, ToUtcSeconds) {
  struct Case {
    ffc_parsed_date d;
    bool ok;
    int64_t seconds;
  } cases[] = {
      {{2014, 3, 5, 7, 8, 9, 60, 0}, true, 1394003289 - 3600},
      {{2014, 3, 5, 7, 8, 9, -330, 0}, true, 1394003289 + 330 * 60},
      {{2014, 3, 5, 24, 0, 0, 0, 0}, true, 1394064000},  // hour 24 is the next midnight
      {{2014, 3, 5, 7, 8, 60, 0, 0}, true, 1394003289 - 9 + 60},
      {{1970, 1, 1, 0, 0, 0, 0, 0}, true, 0},
      {{1970, 1, 1, 0, 30, 0, 60, 0}, false, 0},
      {{1969, 12, 31, 23, 59, 59, 0, 0}, false, 0},
  };
  for (const auto &c : cases) {
    int64_t s = -1;
    EXPECT_EQ(ffc_date_to_utc_seconds(&c.d, &s), c.ok) << c.d.year << " " << c.d.utc_offset;
    if (c.ok) {
      EXPECT_EQ(s, c.seconds) << c.d.year << " " << c.d.utc_offset;
    }
  }
}

TEST(FfcDateConvert, MessageTimeText) {
  struct Case {
    ffc_parsed_date d;
    const char *text;
  } cases[] = {
      {{2014, 3, 5, 7, 8, 9, 0, 0}, "2014-03-05T07:08:09-00:00"},
      {{2014, 3, 5, 7, 8, 9, 60, 0}, "2014-03-05T07:08:09+01:00"},
      {{2014, 3, 5, 7, 8, 9, -330, 0}, "2014-03-05T07:08:09-05:30"},
      {{2014, 12, 31, 23, 59, 59, 345, 0}, "2014-12-31T23:59:59+05:45"},
      {{999, 1, 2, 3, 4, 5, -720, 0}, "0999-01-02T03:04:05-12:00"},
  };
  for (const auto &c : cases) {
    char out[32];
    EXPECT_EQ(ffc_date_format(&c.d, out), std::strlen(c.text));
    EXPECT_STREQ(out, c.text);
  }
}

TEST(FfcDateConvert, NowIsTheMachineClockInItsZone) {
  ffc_parsed_date now{};
  ffc_date_now(&now);
  plat_time_zone_information z{};
  plat_get_time_zone_information(&z);
  int32_t bias = 0;
  ASSERT_TRUE(plat_tz_bias_at(&z, plat_get_system_time_as_file_time(), &bias));
  EXPECT_EQ(now.utc_offset, -bias);
  int64_t s = 0;
  ASSERT_TRUE(ffc_date_to_utc_seconds(&now, &s));
  const int64_t real = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  EXPECT_NEAR(static_cast<double>(s), static_cast<double>(real), 2.0);
}

TEST(FfcDateBuiltin, PatternsInOrder) {
  ASSERT_TRUE(ffc_date_builtin_init());
  ASSERT_TRUE(ffc_date_builtin_init());  // a second call keeps them
  const char *expected[] = {"",           "MM-DD-YYYY", "MM-DD-YY",   "MM.DD.YYYY", "MM.DD.YY",
                            "MM_DD_YYYY", "MM_DD_YY",   "YYYY-MM-DD", "YYYY.MM.DD", "YYYY_MM_DD",
                            "YYYYMMDD",   "YYMMDDhh",   "YYMMDD",     "YYMM"};
  ASSERT_EQ(FFC_DATE_BUILTIN_COUNT, sizeof expected / sizeof expected[0]);
  for (size_t i = 0; i < FFC_DATE_BUILTIN_COUNT; ++i) {
    const ffc_date_parser *p = ffc_date_builtin(i);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->pattern, expected[i]);
    EXPECT_EQ(p->zone_rules, nullptr);
  }
  EXPECT_TRUE(ffc_date_builtin(0)->empty);
  EXPECT_EQ(ffc_date_builtin(FFC_DATE_BUILTIN_COUNT), nullptr);

  ffc_parsed_date d{};
  size_t offset = 0;
  ASSERT_EQ(parse(ffc_date_builtin(11), "app.14030507.log", &d, &offset), 0);
  EXPECT_EQ(offset, 4u);
  EXPECT_EQ(d.year, 2014);
  EXPECT_EQ(d.day, 5);
  EXPECT_EQ(d.hour, 7);
  ASSERT_EQ(parse(ffc_date_builtin(13), "1403", &d, &offset), 0);
  EXPECT_EQ(d.month, 3);
  EXPECT_EQ(d.day, 1);
  ASSERT_EQ(parse(ffc_date_builtin(1), "log-03-05-2014.gz", &d, &offset), 0);
  EXPECT_EQ(offset, 4u);
  EXPECT_EQ(d.year, 2014);
  ASSERT_EQ(parse(ffc_date_builtin(7), "app.log-2024-05-01.gz", &d, &offset), 0);
  EXPECT_EQ(offset, 8u);
  EXPECT_EQ(d.year, 2024);
  EXPECT_EQ(d.month, 5);
}
