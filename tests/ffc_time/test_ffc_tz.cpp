// The collector's zone table and zone resolution through the registry's
// `Time Zones` tree, with its cache.
//
// The cache lives for the process, so every test that changes the tree
// uses zone names no other test resolves.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <string_view>

#include "ffc_time.h"
#include "tz_fixture.h"

namespace {

plat_hkey open_zone_key(const char *windows) {
  plat_hkey k = nullptr;
  EXPECT_EQ(plat_reg_open_key(PLAT_HKEY_LOCAL_MACHINE, tz_key(windows).c_str(), PLAT_KEY_ALL_ACCESS, &k), 0);
  return k;
}

void set_sz(const char *windows, const char *value, const std::string &text) {
  plat_hkey k = open_zone_key(windows);
  ASSERT_EQ(plat_reg_set_value(k, value, PLAT_REG_SZ, text.c_str(), static_cast<uint32_t>(text.size() + 1)), 0);
  plat_reg_close_key(k);
}

}  // namespace

TEST(FfcTzTable, HashRotatesLeftAndAdds) {
  EXPECT_EQ(ffc_tz_hash(""), 0u);
  EXPECT_EQ(ffc_tz_hash("GMT"), 5244u);
  // Long enough for bits to rotate out of the top and back in.
  EXPECT_EQ(ffc_tz_hash("America/Buenos_Aires"), 2261344816u);
}

TEST(FfcTzTable, SortedRowsAllFound) {
  size_t n = 0;
  const ffc_tz_row *rows = ffc_tz_table(&n);
  ASSERT_EQ(n, 75u);
  std::set<std::string> names;
  for (size_t i = 0; i < n; ++i) {
    EXPECT_EQ(rows[i].hash, ffc_tz_hash(rows[i].name)) << rows[i].name;
    if (i > 0) {
      const bool ordered = rows[i - 1].hash < rows[i].hash ||
                           (rows[i - 1].hash == rows[i].hash &&
                            std::string_view(rows[i - 1].name) < std::string_view(rows[i].name));
      EXPECT_TRUE(ordered) << rows[i - 1].name << " / " << rows[i].name;
    }
    names.insert(rows[i].name);
    EXPECT_STREQ(ffc_tz_windows_name(rows[i].name), rows[i].windows);
  }
  EXPECT_EQ(names.size(), 75u);
  EXPECT_STREQ(ffc_tz_windows_name("GMT"), "UTC");
  EXPECT_STREQ(ffc_tz_windows_name("Europe/Bucharest"), "GTB Standard Time");
  EXPECT_STREQ(ffc_tz_windows_name("Etc/UTC-2"), "Mid-Atlantic Standard Time");
  for (const char *unknown : {"Europe/Berlin", "us/pacific", "US/Pacific ", "", "GMT\n", "UTC"})
    EXPECT_EQ(ffc_tz_windows_name(unknown), nullptr) << unknown;
  EXPECT_EQ(ffc_tz_windows_name(nullptr), nullptr);
}

// Every Windows zone of the table has its key, with names that fit.
TEST(FfcTzTable, EveryWindowsZoneIsInTheTree) {
  size_t n = 0;
  const ffc_tz_row *rows = ffc_tz_table(&n);
  for (size_t i = 0; i < n; ++i) {
    plat_reg_tzi tzi{};
    EXPECT_TRUE(read_tzi(rows[i].windows, &tzi)) << rows[i].windows;
    EXPECT_FALSE(read_sz(rows[i].windows, "Std").empty()) << rows[i].windows;
    EXPECT_LE(read_sz(rows[i].windows, "Dlt").size(), 32u) << rows[i].windows;
  }
}

TEST(FfcTzResolve, MachineZoneTableZonesAndUnknownNames) {
  const plat_time_zone_information *r = reinterpret_cast<const plat_time_zone_information *>(1);
  EXPECT_TRUE(ffc_tz_resolve(nullptr, &r));
  EXPECT_EQ(r, nullptr);
  EXPECT_TRUE(ffc_tz_resolve("", &r));
  EXPECT_EQ(r, nullptr);
  EXPECT_TRUE(ffc_tz_resolve("localtime", &r));
  EXPECT_EQ(r, nullptr);
  EXPECT_FALSE(ffc_tz_resolve("Europe/Berlin", &r));
  EXPECT_FALSE(ffc_tz_resolve("Localtime", &r));

  ASSERT_TRUE(ffc_tz_resolve("GMT", &r));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->bias, 0);
  EXPECT_EQ(std::u16string(r->standard_name), u"Coordinated Universal Time");

  ASSERT_TRUE(ffc_tz_resolve("Australia/Sydney", &r));
  EXPECT_EQ(r->bias, -600);
  EXPECT_EQ(r->daylight_bias, -60);
  EXPECT_EQ(r->daylight_date.month, 10);
  EXPECT_EQ(r->standard_date.month, 4);
  EXPECT_EQ(std::u16string(r->daylight_name), u"AUS Eastern Daylight Time");
}

TEST(FfcTzResolve, ResolvedZonesAreKeptForTheProcess) {
  const plat_time_zone_information *first = nullptr, *again = nullptr;
  ASSERT_TRUE(ffc_tz_resolve("Asia/Irkutsk", &first));
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(plat_reg_delete_tree(PLAT_HKEY_LOCAL_MACHINE, tz_key("North Asia East Standard Time").c_str()), 0);
  ASSERT_TRUE(ffc_tz_resolve("Asia/Irkutsk", &again));
  EXPECT_EQ(again, first);
  ffc_date_parser *p = ffc_date_parser_compile("hh", "Asia/Irkutsk");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->zone_rules, first);
  ffc_date_parser_free(p);
}

TEST(FfcTzResolve, RegistryFaultsFail) {
  const plat_time_zone_information *r = nullptr;
  // No key for the zone.
  ASSERT_EQ(plat_reg_delete_tree(PLAT_HKEY_LOCAL_MACHINE, tz_key("Yakutsk Standard Time").c_str()), 0);
  EXPECT_FALSE(ffc_tz_resolve("Asia/Yakutsk", &r));
  EXPECT_EQ(ffc_date_parser_compile("hh", "Asia/Yakutsk"), nullptr);

  // "TZI" of the wrong size.
  plat_hkey k = open_zone_key("Magadan Standard Time");
  const uint8_t short_tzi[40] = {};
  ASSERT_EQ(plat_reg_set_value(k, "TZI", PLAT_REG_BINARY, short_tzi, sizeof(short_tzi)), 0);
  plat_reg_close_key(k);
  EXPECT_FALSE(ffc_tz_resolve("Asia/Magadan", &r));

  // No "Dlt".
  k = open_zone_key("Vladivostok Standard Time");
  ASSERT_EQ(plat_reg_delete_value(k, "Dlt"), 0);
  plat_reg_close_key(k);
  EXPECT_FALSE(ffc_tz_resolve("Asia/Vladivostok", &r));

  // Names of more than 32 characters fail; 32 are fine.
  set_sz("Korea Standard Time", "Std", std::string(33, 'k'));
  EXPECT_FALSE(ffc_tz_resolve("Asia/Seoul", &r));
  set_sz("Taipei Standard Time", "Dlt", std::string(32, 't'));
  ASSERT_TRUE(ffc_tz_resolve("Asia/Taipei", &r));
  EXPECT_EQ(r->bias, -480);
}

TEST(FfcTzConvert, InstantToZone) {
  const plat_time_zone_information *pacific = nullptr;
  ASSERT_TRUE(ffc_tz_resolve("US/Pacific", &pacific));
  ffc_parsed_date d{};
  ASSERT_TRUE(ffc_tz_utc_to_local(pacific, 1404183600, &d));  // 2014-07-01 03:00 UTC
  EXPECT_EQ(d.year, 2014);
  EXPECT_EQ(d.month, 6);
  EXPECT_EQ(d.day, 30);
  EXPECT_EQ(d.hour, 20);
  EXPECT_EQ(d.utc_offset, -420);
  ASSERT_TRUE(ffc_tz_utc_to_local(pacific, 1388577600, &d));  // 2014-01-01 12:00 UTC
  EXPECT_EQ(d.hour, 4);
  EXPECT_EQ(d.utc_offset, -480);

  const plat_time_zone_information *newfoundland = nullptr;
  ASSERT_TRUE(ffc_tz_resolve("Canada/Newfoundland", &newfoundland));
  ASSERT_TRUE(ffc_tz_utc_to_local(newfoundland, 1388577600, &d));
  EXPECT_EQ(d.utc_offset, -210);
  EXPECT_EQ(d.hour, 8);
  EXPECT_EQ(d.minute, 30);

  EXPECT_FALSE(ffc_tz_utc_to_local(pacific, INT64_MAX, &d));
  EXPECT_FALSE(ffc_tz_utc_to_local(pacific, INT64_MIN, &d));
}
