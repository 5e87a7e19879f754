// The platform's time records and Windows zone rules: calendar records,
// the `Time Zones` tree built from ICU, conversions with TZI rules checked
// against ICU's own offsets, and the machine's zone.
#include <gtest/gtest.h>
#include <unicode/basictz.h>
#include <unicode/timezone.h>
#include <unicode/tztrans.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tz_fixture.h"

namespace {

plat_systemtime st(int y, int m, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  plat_systemtime t{};
  t.year = static_cast<uint16_t>(y);
  t.month = static_cast<uint16_t>(m);
  t.day = static_cast<uint16_t>(d);
  t.hour = static_cast<uint16_t>(h);
  t.minute = static_cast<uint16_t>(mi);
  t.second = static_cast<uint16_t>(s);
  t.milliseconds = static_cast<uint16_t>(ms);
  return t;
}

uint64_t ft_of_unix(int64_t s) { return PLAT_FILETIME_UNIX_EPOCH + static_cast<uint64_t>(s) * PLAT_FILETIME_PER_SECOND; }

int64_t unix_of(const plat_systemtime &t) {
  uint64_t ft = 0;
  EXPECT_TRUE(plat_system_time_to_file_time(&t, &ft));
  return static_cast<int64_t>(ft - PLAT_FILETIME_UNIX_EPOCH) / static_cast<int64_t>(PLAT_FILETIME_PER_SECOND);
}

plat_time_zone_information zone_of(const std::string &windows) {
  plat_reg_tzi tzi{};
  EXPECT_TRUE(read_tzi(windows, &tzi)) << windows;
  plat_time_zone_information z;
  plat_tz_from_reg_tzi(&tzi, read_sz(windows, "Std").c_str(), read_sz(windows, "Dlt").c_str(), &z);
  return z;
}

// Offset (local - UTC, seconds) of the TZI rules at a UTC second.
int64_t tzi_offset(const plat_time_zone_information &z, int64_t utc) {
  plat_systemtime u, l;
  EXPECT_TRUE(plat_file_time_to_system_time(ft_of_unix(utc), &u));
  EXPECT_TRUE(plat_system_time_to_tz_specific_local_time(&z, &u, &l));
  return unix_of(l) - utc;
}

int64_t icu_offset(const icu::TimeZone &tz, int64_t utc) {
  int32_t raw = 0, dst = 0;
  UErrorCode ec = U_ZERO_ERROR;
  tz.getOffset(static_cast<UDate>(utc) * 1000.0, false, raw, dst, ec);
  EXPECT_TRUE(U_SUCCESS(ec));
  return (raw + dst) / 1000;
}

int64_t now_unix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

TEST(PlatCalendar, FileTimeAndSystemTimeAgree) {
  struct Case {
    uint64_t ft;
    plat_systemtime t;
    int dow;
  } cases[] = {
      {0, st(1601, 1, 1), 1},                                             // a Monday
      {PLAT_FILETIME_UNIX_EPOCH, st(1970, 1, 1), 4},                      // a Thursday
      {ft_of_unix(951782400) + 1234567, st(2000, 2, 29, 0, 0, 0, 123), 2},  // leap day
      {ft_of_unix(2147483648), st(2038, 1, 19, 3, 14, 8), 2},
      {ft_of_unix(4107542399), st(2100, 2, 28, 23, 59, 59), 0},          // 2100 is no leap year
  };
  for (const auto &c : cases) {
    plat_systemtime got{};
    ASSERT_TRUE(plat_file_time_to_system_time(c.ft, &got));
    EXPECT_EQ(got.year, c.t.year);
    EXPECT_EQ(got.month, c.t.month);
    EXPECT_EQ(got.day, c.t.day);
    EXPECT_EQ(got.hour, c.t.hour);
    EXPECT_EQ(got.minute, c.t.minute);
    EXPECT_EQ(got.second, c.t.second);
    EXPECT_EQ(got.milliseconds, c.t.milliseconds);
    EXPECT_EQ(got.day_of_week, c.dow) << c.t.year;
    uint64_t back = 0;
    ASSERT_TRUE(plat_system_time_to_file_time(&got, &back));
    EXPECT_EQ(back, c.ft - c.ft % 10000);  // system times keep milliseconds
  }
}

TEST(PlatCalendar, RejectsFieldsOutOfRange) {
  const plat_systemtime bad[] = {st(2001, 2, 29), st(2014, 13, 1), st(2014, 4, 31),
                                 st(2014, 1, 1, 24), st(2014, 1, 1, 0, 60), st(2014, 1, 1, 0, 0, 60),
                                 st(1600, 12, 31), st(2014, 0, 1), st(2014, 1, 0)};
  for (const auto &t : bad) {
    uint64_t ft = 0;
    EXPECT_FALSE(plat_system_time_to_file_time(&t, &ft))
        << t.year << "-" << t.month << "-" << t.day << " " << t.hour << ":" << t.minute;
  }
  plat_systemtime out{};
  EXPECT_FALSE(plat_file_time_to_system_time(0x8000000000000000ull, &out));
  EXPECT_TRUE(plat_file_time_to_system_time(0x7FFFFFFFFFFFFFFFull, &out));
  EXPECT_EQ(out.year, 30828);
}

TEST(PlatTzRegistry, WellKnownZones) {
  plat_reg_tzi pst{};
  ASSERT_TRUE(read_tzi("Pacific Standard Time", &pst));
  EXPECT_EQ(pst.bias, 480);
  EXPECT_EQ(pst.standard_bias, 0);
  EXPECT_EQ(pst.daylight_bias, -60);
  // Second Sunday of March 02:00 to first Sunday of November 02:00.
  EXPECT_EQ(pst.daylight_date.month, 3);
  EXPECT_EQ(pst.daylight_date.day, 2);
  EXPECT_EQ(pst.daylight_date.day_of_week, 0);
  EXPECT_EQ(pst.daylight_date.hour, 2);
  EXPECT_EQ(pst.daylight_date.year, 0);
  EXPECT_EQ(pst.standard_date.month, 11);
  EXPECT_EQ(pst.standard_date.day, 1);
  EXPECT_EQ(pst.standard_date.day_of_week, 0);
  EXPECT_EQ(pst.standard_date.hour, 2);
  EXPECT_EQ(read_sz("Pacific Standard Time", "Std"), "Pacific Standard Time");
  EXPECT_EQ(read_sz("Pacific Standard Time", "Dlt"), "Pacific Daylight Time");
  EXPECT_EQ(read_sz("Pacific Standard Time", "Display").rfind("(UTC-08:00) ", 0), 0u);

  // Central Europe switches at 01:00 UTC: 02:00 standard, 03:00 daylight.
  plat_reg_tzi weu{};
  ASSERT_TRUE(read_tzi("W. Europe Standard Time", &weu));
  EXPECT_EQ(weu.bias, -60);
  EXPECT_EQ(weu.daylight_bias, -60);
  EXPECT_EQ(weu.daylight_date.month, 3);
  EXPECT_EQ(weu.daylight_date.day, 5);  // last Sunday
  EXPECT_EQ(weu.daylight_date.day_of_week, 0);
  EXPECT_EQ(weu.daylight_date.hour, 2);
  EXPECT_EQ(weu.standard_date.month, 10);
  EXPECT_EQ(weu.standard_date.day, 5);
  EXPECT_EQ(weu.standard_date.hour, 3);

  // Zones without DST: both dates zeroed.
  for (const char *name : {"Tokyo Standard Time", "India Standard Time", "UTC"}) {
    plat_reg_tzi z{};
    ASSERT_TRUE(read_tzi(name, &z)) << name;
    EXPECT_EQ(z.daylight_date.month, 0) << name;
    EXPECT_EQ(z.standard_date.month, 0) << name;
    EXPECT_EQ(z.daylight_bias, 0) << name;
  }
  plat_reg_tzi z{};
  ASSERT_TRUE(read_tzi("Tokyo Standard Time", &z));
  EXPECT_EQ(z.bias, -540);
  ASSERT_TRUE(read_tzi("India Standard Time", &z));
  EXPECT_EQ(z.bias, -330);
  EXPECT_EQ(read_sz("UTC", "Std"), "Coordinated Universal Time");
  EXPECT_EQ(read_sz("UTC", "Display").rfind("(UTC) ", 0), 0u);

  // An older name ICU no longer maps keeps its offset.
  ASSERT_TRUE(read_tzi("Mid-Atlantic Standard Time", &z));
  EXPECT_EQ(z.bias, 120);
}

TEST(PlatTzRegistry, EveryWindowsZoneHasAKey) {
  const std::vector<std::string> names = plat_tz_windows_zone_names();
  EXPECT_GT(names.size(), 130u);
  plat_hkey root = nullptr;
  ASSERT_EQ(plat_reg_open_key(PLAT_HKEY_LOCAL_MACHINE, PLAT_TZ_REGISTRY_PATH, PLAT_KEY_READ, &root), 0);
  uint32_t subkeys = 0;
  ASSERT_EQ(plat_reg_query_info_key(root, &subkeys, nullptr, nullptr, nullptr, nullptr), 0);
  plat_reg_close_key(root);
  EXPECT_EQ(subkeys, names.size());
  for (const auto &n : names) {
    plat_reg_tzi tzi{};
    EXPECT_TRUE(read_tzi(n, &tzi)) << n;
    const std::string s = read_sz(n, "Std"), d = read_sz(n, "Dlt");
    EXPECT_FALSE(s.empty()) << n;
    EXPECT_FALSE(d.empty()) << n;
    EXPECT_LE(s.size(), 31u) << n;
    EXPECT_LE(d.size(), 31u) << n;
  }
}

// Zones whose transitions follow no "Nth weekday of a month" rule, so that
// one annual TZI rule (what Windows keeps as its base rule) can only be
// right in some years: Ramadan-dependent DST (Morocco), rules such as
// "Sun>=22", "Sat<=30", "Fri>=23" or a time before midnight of a
// "last Sunday" (Paraguay, West Bank, Israel, Greenland), and rules ICU
// derives from the coming transitions of irregular zones (Chile, Fiji).
const char *const kApproximatedZones[] = {
    "Morocco Standard Time", "Paraguay Standard Time", "West Bank Standard Time",
    "Israel Standard Time",  "Greenland Standard Time", "Pacific SA Standard Time",
    "Fiji Standard Time"};

bool approximated(const std::string &windows) {
  for (const char *z : kApproximatedZones)
    if (windows == z) return true;
  return false;
}

// For every Windows zone of the tree: the TZI rules give ICU's offset one
// second before, at and after each transition within half a year of now
// (the rules are those in force now), and at instants in between. An
// approximated zone may be off around its transitions, never elsewhere
// (except Morocco, whose DST pauses for Ramadan).
TEST(PlatTzConversion, MatchesIcuForEveryZone) {
  const int64_t now = now_unix();
  const int64_t from = now - 180 * 86400, to = now + 185 * 86400;
  int checked_zones = 0, exact_with_dst = 0;
  for (const std::string &windows : plat_tz_windows_zone_names()) {
    SCOPED_TRACE(windows);
    std::string iana;
    ASSERT_TRUE(plat_tz_windows_to_iana(windows.c_str(), &iana));
    std::unique_ptr<icu::TimeZone> tz(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(iana)));
    auto *btz = dynamic_cast<icu::BasicTimeZone *>(tz.get());
    ASSERT_NE(btz, nullptr) << iana;
    const plat_time_zone_information z = zone_of(windows);

    std::vector<int64_t> edges;
    icu::TimeZoneTransition tr;
    UDate at = static_cast<UDate>(from) * 1000.0;
    while (btz->getNextTransition(at, false, tr) && tr.getTime() < static_cast<UDate>(to) * 1000.0) {
      at = tr.getTime();
      edges.push_back(static_cast<int64_t>(at / 1000.0));
    }
    int edge_mismatches = 0;
    for (int64_t e : edges)
      for (int64_t d : {-1, 0, 1})
        if (tzi_offset(z, e + d) != icu_offset(*tz, e + d)) ++edge_mismatches;
    int far_mismatches = 0;
    for (int64_t t = from; t < to; t += 13 * 3600 + 17) {
      bool near_edge = false;
      for (int64_t e : edges) near_edge |= (t > e - 8 * 86400 && t < e + 8 * 86400);
      if (!near_edge && tzi_offset(z, t) != icu_offset(*tz, t)) ++far_mismatches;
    }
    if (!approximated(windows)) {
      EXPECT_EQ(edge_mismatches, 0) << iana;
      if (!edges.empty() && z.daylight_date.month != 0) ++exact_with_dst;
    }
    if (windows != "Morocco Standard Time") {
      EXPECT_EQ(far_mismatches, 0) << iana;
    }
    ++checked_zones;
  }
  EXPECT_GT(checked_zones, 130);
  EXPECT_GT(exact_with_dst, 30);  // the check did meet daylight time
}

TEST(PlatTzConversion, SeveralZonesAndDates) {
  // (zone, UTC, expected local) in the rules in force now.
  struct Case {
    const char *zone;
    plat_systemtime utc;
    plat_systemtime local;
    uint32_t id;
  } cases[] = {
      {"Pacific Standard Time", st(2013, 7, 1, 12), st(2013, 7, 1, 5), PLAT_TIME_ZONE_ID_DAYLIGHT},
      {"Pacific Standard Time", st(2013, 1, 1, 12), st(2013, 1, 1, 4), PLAT_TIME_ZONE_ID_STANDARD},
      // 2014-03-09 10:00 UTC is 03:00 PDT, one second before it 01:59:59 PST.
      {"Pacific Standard Time", st(2014, 3, 9, 10), st(2014, 3, 9, 3), PLAT_TIME_ZONE_ID_DAYLIGHT},
      {"Pacific Standard Time", st(2014, 3, 9, 9, 59, 59), st(2014, 3, 9, 1, 59, 59), PLAT_TIME_ZONE_ID_STANDARD},
      // Southern hemisphere: Sydney is on daylight time across the year end.
      {"AUS Eastern Standard Time", st(2014, 12, 31, 13, 30), st(2015, 1, 1, 0, 30), PLAT_TIME_ZONE_ID_DAYLIGHT},
      {"AUS Eastern Standard Time", st(2014, 7, 1), st(2014, 7, 1, 10), PLAT_TIME_ZONE_ID_STANDARD},
      // 2014-10-05 02:00 AEST became 03:00 AEDT (16:00 UTC the day before).
      {"AUS Eastern Standard Time", st(2014, 10, 4, 15, 59, 59), st(2014, 10, 5, 1, 59, 59), PLAT_TIME_ZONE_ID_STANDARD},
      {"AUS Eastern Standard Time", st(2014, 10, 4, 16), st(2014, 10, 5, 3), PLAT_TIME_ZONE_ID_DAYLIGHT},
      {"New Zealand Standard Time", st(2014, 1, 15), st(2014, 1, 15, 13), PLAT_TIME_ZONE_ID_DAYLIGHT},
      {"Cen. Australia Standard Time", st(2014, 1, 15), st(2014, 1, 15, 10, 30), PLAT_TIME_ZONE_ID_DAYLIGHT},
      {"Newfoundland Standard Time", st(2014, 7, 1), st(2014, 6, 30, 21, 30), PLAT_TIME_ZONE_ID_DAYLIGHT},
      {"W. Europe Standard Time", st(2014, 10, 26, 0, 59, 59), st(2014, 10, 26, 2, 59, 59), PLAT_TIME_ZONE_ID_DAYLIGHT},
      {"W. Europe Standard Time", st(2014, 10, 26, 1), st(2014, 10, 26, 2), PLAT_TIME_ZONE_ID_STANDARD},
      {"Tokyo Standard Time", st(2014, 7, 1, 20), st(2014, 7, 2, 5), PLAT_TIME_ZONE_ID_UNKNOWN},
      // The last hour of a year, where the daylight clock is already in
      // the next year.
      {"GMT Standard Time", st(2014, 12, 31, 23, 30), st(2014, 12, 31, 23, 30), PLAT_TIME_ZONE_ID_STANDARD},
      {"Mountain Standard Time", st(2015, 1, 1, 6, 30), st(2014, 12, 31, 23, 30), PLAT_TIME_ZONE_ID_STANDARD},
      {"GMT Standard Time", st(2014, 7, 1, 23, 30), st(2014, 7, 2, 0, 30), PLAT_TIME_ZONE_ID_DAYLIGHT},
  };
  for (const auto &c : cases) {
    const plat_time_zone_information z = zone_of(c.zone);
    plat_systemtime l{};
    ASSERT_TRUE(plat_system_time_to_tz_specific_local_time(&z, &c.utc, &l)) << c.zone;
    EXPECT_EQ(unix_of(l), unix_of(c.local)) << c.zone << " " << c.utc.month << "/" << c.utc.day;
    uint64_t ft = 0;
    ASSERT_TRUE(plat_system_time_to_file_time(&c.utc, &ft));
    EXPECT_EQ(plat_tz_zone_id_at(&z, ft), c.id) << c.zone;
  }
}

TEST(PlatTzConversion, LocalToUtc) {
  const plat_time_zone_information pst = zone_of("Pacific Standard Time");
  const plat_time_zone_information syd = zone_of("AUS Eastern Standard Time");
  struct Case {
    const plat_time_zone_information *z;
    plat_systemtime local;
    plat_systemtime utc;
  } cases[] = {
      {&pst, st(2014, 7, 1, 12), st(2014, 7, 1, 19)},
      {&pst, st(2014, 1, 1, 12), st(2014, 1, 1, 20)},
      {&pst, st(2014, 3, 9, 2, 30), st(2014, 3, 9, 9, 30)},   // skipped hour: read as daylight
      {&pst, st(2014, 11, 2, 1, 30), st(2014, 11, 2, 8, 30)}, // repeated hour: daylight
      {&pst, st(2014, 11, 2, 2, 0), st(2014, 11, 2, 10, 0)},  // standard again
      {&syd, st(2015, 1, 1, 0, 30), st(2014, 12, 31, 13, 30)},
      {&syd, st(2014, 7, 1, 10), st(2014, 7, 1)},
  };
  for (const auto &c : cases) {
    plat_systemtime u{};
    ASSERT_TRUE(plat_tz_specific_local_time_to_system_time(c.z, &c.local, &u));
    EXPECT_EQ(unix_of(u), unix_of(c.utc)) << c.local.month << "/" << c.local.day << " " << c.local.hour;
  }
}

TEST(PlatTzConversion, InvalidRulesAndTimesFail) {
  plat_time_zone_information z = zone_of("Pacific Standard Time");
  const plat_systemtime utc = st(2014, 7, 1);
  plat_systemtime out{};
  plat_time_zone_information bad = z;
  bad.standard_date.month = 0;  // daylight time without an end
  EXPECT_FALSE(plat_system_time_to_tz_specific_local_time(&bad, &utc, &out));
  EXPECT_FALSE(plat_tz_specific_local_time_to_system_time(&bad, &utc, &out));
  EXPECT_EQ(plat_tz_zone_id_at(&bad, ft_of_unix(1404172800)), PLAT_TIME_ZONE_ID_INVALID);
  bad = z;
  bad.daylight_date.day = 6;
  EXPECT_FALSE(plat_system_time_to_tz_specific_local_time(&bad, &utc, &out));
  bad = z;
  bad.standard_date.day_of_week = 7;
  EXPECT_FALSE(plat_system_time_to_tz_specific_local_time(&bad, &utc, &out));
  const plat_systemtime bad_time = st(2014, 2, 30);
  EXPECT_FALSE(plat_system_time_to_tz_specific_local_time(&z, &bad_time, &out));
  // Without daylight dates the standard date does not matter.
  bad = z;
  bad.daylight_date = plat_systemtime{};
  ASSERT_TRUE(plat_system_time_to_tz_specific_local_time(&bad, &utc, &out));
  EXPECT_EQ(out.hour, 16);
  EXPECT_EQ(plat_tz_zone_id_at(&bad, ft_of_unix(1404172800)), PLAT_TIME_ZONE_ID_UNKNOWN);
}

TEST(PlatTzConversion, AbsoluteDatesRepeatEveryYear) {
  // A fixed-date rule (year set): daylight from March 21 00:00 to
  // September 21 00:00, +1 hour.
  plat_time_zone_information z{};
  z.bias = -210;
  z.daylight_bias = -60;
  z.daylight_date = st(2010, 3, 21);
  z.standard_date = st(2010, 9, 21);
  int32_t bias = 0;
  ASSERT_TRUE(plat_tz_bias_at(&z, ft_of_unix(unix_of(st(2015, 6, 1))), &bias));
  EXPECT_EQ(bias, -270);
  ASSERT_TRUE(plat_tz_bias_at(&z, ft_of_unix(unix_of(st(2015, 3, 20, 20, 29, 59))), &bias));
  EXPECT_EQ(bias, -210);
  ASSERT_TRUE(plat_tz_bias_at(&z, ft_of_unix(unix_of(st(2015, 3, 20, 20, 30))), &bias));
  EXPECT_EQ(bias, -270);
  ASSERT_TRUE(plat_tz_bias_at(&z, ft_of_unix(unix_of(st(2015, 12, 1))), &bias));
  EXPECT_EQ(bias, -210);
}

TEST(PlatTzIana, RulesAndNames) {
  plat_reg_tzi tzi{};
  EXPECT_FALSE(plat_tz_rules_for_iana("Nowhere/Atlantis", 1400000000, &tzi));
  ASSERT_TRUE(plat_tz_rules_for_iana("America/Sao_Paulo", 1400000000, &tzi));
  // In 2014 Brazil still had DST (from the third Sunday of October).
  EXPECT_EQ(tzi.bias, 180);
  EXPECT_EQ(tzi.daylight_date.month, 10);
  ASSERT_TRUE(plat_tz_rules_for_iana("America/Sao_Paulo", 1700000000, &tzi));
  EXPECT_EQ(tzi.bias, 180);
  EXPECT_EQ(tzi.daylight_date.month, 0);

  std::string iana;
  EXPECT_TRUE(plat_tz_windows_to_iana("Pacific Standard Time", &iana));
  EXPECT_EQ(iana, "America/Los_Angeles");
  EXPECT_FALSE(plat_tz_windows_to_iana("Atlantis Standard Time", &iana));
  EXPECT_EQ(plat_tz_daylight_name("Pacific Standard Time (Mexico)"), "Pacific Daylight Time (Mexico)");
  EXPECT_EQ(plat_tz_standard_name("Russia Time Zone 3"), "Russia TZ 3 Standard Time");
  EXPECT_EQ(plat_tz_daylight_name("UTC+12"), "UTC+12");
}

// The machine's zone: the TimeZoneInformation key when it is there,
// otherwise the host's zone.
TEST(PlatTzMachine, RegistryZoneThenHostZone) {
  plat_hkey k = nullptr;
  ASSERT_EQ(plat_reg_create_key(PLAT_HKEY_LOCAL_MACHINE, PLAT_TZ_CURRENT_PATH, PLAT_KEY_ALL_ACCESS, &k, nullptr), 0);
  const uint32_t bias = static_cast<uint32_t>(-540), zero = 0;
  const plat_systemtime none{};
  ASSERT_EQ(plat_reg_set_value(k, "Bias", PLAT_REG_DWORD, &bias, 4), 0);
  ASSERT_EQ(plat_reg_set_value(k, "StandardBias", PLAT_REG_DWORD, &zero, 4), 0);
  ASSERT_EQ(plat_reg_set_value(k, "DaylightBias", PLAT_REG_DWORD, &zero, 4), 0);
  ASSERT_EQ(plat_reg_set_value(k, "StandardStart", PLAT_REG_BINARY, &none, sizeof(none)), 0);
  ASSERT_EQ(plat_reg_set_value(k, "DaylightStart", PLAT_REG_BINARY, &none, sizeof(none)), 0);
  ASSERT_EQ(plat_reg_set_value(k, "StandardName", PLAT_REG_SZ, "Tokyo Standard Time", 20), 0);
  plat_reg_close_key(k);
  plat_tz_refresh_current();

  plat_time_zone_information z{};
  EXPECT_EQ(plat_get_time_zone_information(&z), PLAT_TIME_ZONE_ID_UNKNOWN);
  EXPECT_EQ(z.bias, -540);
  EXPECT_EQ(std::u16string(z.standard_name), u"Tokyo Standard Time");
  plat_systemtime utc{}, local{};
  plat_get_system_time(&utc);
  plat_get_local_time(&local);
  const int64_t diff = unix_of(local) - unix_of(utc);
  EXPECT_NEAR(diff, 9 * 3600, 2);

  // Without the key: the host's zone, here set through TZ.
  ASSERT_EQ(plat_reg_delete_key(PLAT_HKEY_LOCAL_MACHINE, PLAT_TZ_CURRENT_PATH), 0);
  const char *old_tz = std::getenv("TZ");
  const std::string saved = old_tz != nullptr ? old_tz : "";
  setenv("TZ", "America/Sao_Paulo", 1);
  plat_tz_refresh_current();
  EXPECT_EQ(plat_get_time_zone_information(&z), PLAT_TIME_ZONE_ID_UNKNOWN);
  EXPECT_EQ(z.bias, 180);
  EXPECT_EQ(std::u16string(z.standard_name), u"E. South America Standard Time");
  std::string windows;
  ASSERT_TRUE(plat_tz_host_zone(&z, &windows));
  EXPECT_EQ(windows, "E. South America Standard Time");
  if (old_tz != nullptr) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  plat_tz_refresh_current();
}
