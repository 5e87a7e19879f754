// A machine root ($CVSYS_ROOT) for the time tests, made once per test
// program and removed at its end. Its registry holds the `Time Zones`
// tree written by plat_tz_write_registry, and no TimeZoneInformation key
// unless a test writes one.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "registry/plat_registry.h"
#include "time/plat_time.h"

class TzRoot : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/cvtime-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    setenv("CVSYS_ROOT", (base_ + "/machine").c_str(), 1);
    unsetenv("CVSYS_HOSTS");
    ASSERT_EQ(plat_tz_write_registry(PLAT_HKEY_LOCAL_MACHINE), PLAT_REG_OK);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }

 private:
  std::string base_;
};

// Key of a zone below the tree.
inline std::string tz_key(const std::string &windows) {
  return std::string(PLAT_TZ_REGISTRY_PATH) + "\\" + windows;
}

// The "TZI" value of a zone of the tree.
inline bool read_tzi(const std::string &windows, plat_reg_tzi *out) {
  plat_hkey k = nullptr;
  if (plat_reg_open_key(PLAT_HKEY_LOCAL_MACHINE, tz_key(windows).c_str(), PLAT_KEY_READ, &k) != 0)
    return false;
  uint32_t size = sizeof(*out), type = 0;
  long rc = plat_reg_query_value(k, "TZI", &type, out, &size);
  plat_reg_close_key(k);
  return rc == 0 && type == PLAT_REG_BINARY && size == sizeof(*out);
}

// A REG_SZ value of a zone of the tree ("" when missing).
inline std::string read_sz(const std::string &windows, const char *name) {
  plat_hkey k = nullptr;
  if (plat_reg_open_key(PLAT_HKEY_LOCAL_MACHINE, tz_key(windows).c_str(), PLAT_KEY_READ, &k) != 0)
    return "";
  char buf[256];
  uint32_t size = sizeof(buf), type = 0;
  long rc = plat_reg_query_value(k, name, &type, buf, &size);
  plat_reg_close_key(k);
  if (rc != 0 || type != PLAT_REG_SZ || size == 0) return "";
  return std::string(buf, size - 1);
}
