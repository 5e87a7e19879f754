// Local times of zones named by their Windows key names, with the rules of
// the machine root's "Time Zones" tree (written by cvsys init).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cvsys_run.h"
#include "elc_tz.h"
#include "registry/plat_registry.h"

namespace {

struct elc_tz : CvsysRoot {
  void SetUp() override {
    CvsysRoot::SetUp();
    ok({"init", "--windows-version", "5.2"});
  }
};

int64_t utc(int y, int mo, int d, int h) {
  plat_systemtime st{static_cast<uint16_t>(y), static_cast<uint16_t>(mo), 0,
                     static_cast<uint16_t>(d), static_cast<uint16_t>(h), 0, 0, 0};
  uint64_t ft = 0;
  EXPECT_TRUE(plat_system_time_to_file_time(&st, &ft));
  return static_cast<int64_t>((ft - PLAT_FILETIME_UNIX_EPOCH) / PLAT_FILETIME_PER_SECOND);
}

TEST_F(elc_tz, ConvertsWithTheZoneRulesAndAbbreviations) {
  struct row {
    const char *zone;
    int month;
    int local_hour;  // of 12:00 UTC on the 1st
    const char *name;
  } rows[] = {
      {"Pacific Standard Time", 7, 5, "PDT"},
      {"Pacific Standard Time", 1, 4, "PST"},
      {"GMT Standard Time", 7, 13, "BST"},
      {"GMT Standard Time", 1, 12, "GMT"},
      {"Tokyo Standard Time", 7, 21, "JST"},
      {"No Such Zone", 7, 12, "GMT"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.zone) + " month " + std::to_string(r.month));
    std::string name;
    const int64_t t = utc(2013, r.month, 1, 12);
    EXPECT_EQ(elc_time_convert(t, r.zone, &name), t + (r.local_hour - 12) * 3600);
    EXPECT_EQ(name, r.name);
  }
  std::string s, d;
  EXPECT_EQ(elc_time_fill_standard_daylight("Newfoundland Standard Time", &s, &d), 0);
  EXPECT_EQ(s + "/" + d, "NST/NDT");
  EXPECT_EQ(elc_time_fill_standard_daylight("Nowhere Time", &s, &d), -1);
}

// A zone missing from the abbreviation table takes its registry display
// names; the cache keeps a zone until 25 others push it out, after which
// it is read again (here: gone, so UTC).
TEST_F(elc_tz, RegistryNamesAndTheZoneCache) {
  const std::string key = std::string(PLAT_TZ_REGISTRY_PATH) + "\\Test Zone";
  plat_hkey k = nullptr;
  ASSERT_EQ(plat_reg_create_key(PLAT_HKEY_LOCAL_MACHINE, key.c_str(), PLAT_KEY_ALL_ACCESS, &k,
                                nullptr),
            0);
  plat_reg_tzi tzi{};
  tzi.bias = -150;  // UTC+2:30, no daylight time
  ASSERT_EQ(plat_reg_set_value(k, "TZI", PLAT_REG_BINARY, &tzi, sizeof tzi), 0);
  const char std_name[] = "Test Standard Time With A Very Long Display Name";
  ASSERT_EQ(plat_reg_set_value(k, "Std", PLAT_REG_SZ, std_name, sizeof std_name), 0);
  plat_reg_close_key(k);

  elc_zone z;
  EXPECT_EQ(elc_time_read_zone("Test Zone", &z), -4) << "no Dlt value";
  ASSERT_EQ(plat_reg_open_key(PLAT_HKEY_LOCAL_MACHINE, key.c_str(), PLAT_KEY_ALL_ACCESS, &k), 0);
  ASSERT_EQ(plat_reg_set_value(k, "Dlt", PLAT_REG_SZ, "Test Daylight", 14), 0);
  plat_reg_close_key(k);
  ASSERT_EQ(elc_time_read_zone("Test Zone", &z), 0);
  EXPECT_EQ(z.standard_name, std::string(std_name).substr(0, 31));
  EXPECT_EQ(elc_time_read_zone("Missing Zone", &z), -1);

  const int64_t t = utc(2020, 3, 1, 0);
  std::string name;
  EXPECT_EQ(elc_time_convert(t, "Test Zone", &name), t + 150 * 60);
  EXPECT_EQ(name, std::string(std_name).substr(0, 31));

  ASSERT_EQ(plat_reg_delete_tree(PLAT_HKEY_LOCAL_MACHINE, key.c_str()), 0);
  EXPECT_EQ(elc_time_convert(t, "Test Zone", &name), t + 150 * 60) << "served from the cache";

  std::vector<std::string> others = plat_tz_windows_zone_names();
  ASSERT_GE(others.size(), 25u);
  for (size_t i = 0; i < 25; i++) elc_time_convert(t, others[i], &name);
  EXPECT_EQ(elc_time_convert(t, "Test Zone", &name), t) << "evicted, read again: unknown now";
  EXPECT_EQ(name, "GMT");
}

}  // namespace
