// A fresh, empty machine root per test ($CVSYS_ROOT), removed afterwards,
// and small helpers over the registry API.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "registry/plat_registry.h"

class RegRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/cvreg-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    root_ = base_ + "/machine";  // not created: the registry makes it
    setenv("CVSYS_ROOT", root_.c_str(), 1);
    unsetenv("CVSYS_HOSTS");
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }

  // Points $CVSYS_ROOT at another fresh root (for import into a clean one).
  void switch_root(const std::string &name) {
    root_ = base_ + "/" + name;
    setenv("CVSYS_ROOT", root_.c_str(), 1);
  }

  std::string base_;
  std::string root_;
};

inline std::vector<uint8_t> bytes(const std::string &s) { return {s.begin(), s.end()}; }
// A string value as the 8-bit setters store it: with its terminator.
inline std::vector<uint8_t> sz(const std::string &s) {
  std::vector<uint8_t> v(s.begin(), s.end());
  v.push_back(0);
  return v;
}

inline long set_value(plat_hkey k, const char *name, uint32_t type, const std::vector<uint8_t> &d) {
  return plat_reg_set_value(k, name, type, d.data(), static_cast<uint32_t>(d.size()));
}

// Reads a value whole; the code of the first failing call.
inline long get_value(plat_hkey k, const char *name, uint32_t *type, std::vector<uint8_t> *out) {
  uint32_t size = 0;
  long rc = plat_reg_query_value(k, name, type, nullptr, &size);
  if (rc != PLAT_REG_OK) return rc;
  out->assign(size, 0);
  rc = plat_reg_query_value(k, name, type, out->data(), &size);
  out->resize(size);
  return rc;
}

// Everything below a key, read back through the enumeration API: path ->
// (value name -> type and bytes). Keys without values appear too.
struct RegValue {
  uint32_t type;
  std::vector<uint8_t> data;
  bool operator==(const RegValue &o) const { return type == o.type && data == o.data; }
};
using RegDump = std::map<std::string, std::map<std::string, RegValue>>;

inline void dump_key(plat_hkey k, const std::string &path, RegDump *out) {
  auto &vals = (*out)[path];
  char name[1024];
  std::vector<uint8_t> data(1 << 16);
  for (uint32_t i = 0;; ++i) {
    uint32_t nsize = sizeof(name), dsize = static_cast<uint32_t>(data.size()), type = 0;
    long rc = plat_reg_enum_value(k, i, name, &nsize, &type, data.data(), &dsize);
    if (rc == PLAT_REG_ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(rc, PLAT_REG_OK) << path;
    vals[std::string(name, nsize)] = RegValue{type, std::vector<uint8_t>(data.begin(), data.begin() + dsize)};
  }
  for (uint32_t i = 0;; ++i) {
    uint32_t nsize = sizeof(name);
    long rc = plat_reg_enum_key(k, i, name, &nsize);
    if (rc == PLAT_REG_ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(rc, PLAT_REG_OK) << path;
    plat_hkey sub = nullptr;
    ASSERT_EQ(plat_reg_open_key(k, name, PLAT_KEY_READ, &sub), PLAT_REG_OK);
    dump_key(sub, path + "\\" + std::string(name, nsize), out);
    plat_reg_close_key(sub);
  }
}

inline RegDump dump(plat_hkey hive, const char *subkey) {
  RegDump d;
  plat_hkey k = nullptr;
  long rc = plat_reg_open_key(hive, subkey, PLAT_KEY_READ, &k);
  EXPECT_EQ(rc, PLAT_REG_OK);
  if (rc == PLAT_REG_OK) {
    dump_key(k, subkey, &d);
    plat_reg_close_key(k);
  }
  return d;
}
