// One host name, one folder: a file opened through \\HOST\C$\... and the
// host's registry reached by a remote connect end up in the same machine
// root, whatever spelling of the host and of the hosts folder is used.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fs/plat_file.h"
#include "fs/plat_path.h"
#include "kobj/plat_winerr.h"
#include "plat_root.h"
#include "registry/plat_registry.h"

namespace fs = std::filesystem;

namespace {

class HostRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/cvhostroot-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    root_ = base_ + "/machine";
    fs::create_directories(root_);
    setenv("CVSYS_ROOT", root_.c_str(), 1);
    unsetenv("CVSYS_HOSTS");
  }
  void TearDown() override {
    unsetenv("CVSYS_HOSTS");
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  std::string base_;
  std::string root_;
};

// The UNC form of a host name given with or without its leading "\\".
std::string unc(const std::string &name, const std::string &rest) {
  return (name.compare(0, 2, "\\\\") == 0 ? name : "\\\\" + name) + rest;
}

struct host_layout {
  const char *what;
  const char *hosts_env;  // $CVSYS_HOSTS below the test folder; null: <root>/hosts
  const char *root_env;   // $CVSYS_ROOT below the test folder
  std::vector<const char *> folders;  // host folders (each with its drive C:)
  const char *plain_file;             // a regular file in the hosts folder, or null
  std::vector<const char *> names;    // how callers name the host
  const char *expected;               // the folder all of them must reach
};

TEST_F(HostRoot, FilesAndRegistryMeetInTheSameHostFolder) {
  const host_layout layouts[] = {
      {"two case variants, none exact: the first in byte order", "h1", "machine",
       {"fe80::A", "FE80::A"}, nullptr,
       {"fe80::a", "\\\\Fe80::a", "fe80--a.ipv6-literal.net", "\\\\FE80--A.IPV6-LITERAL.NET"},
       "FE80::A"},
      {"the exact name wins over other case variants", "h2", "machine",
       {"FE80::C", "fe80::c"}, nullptr, {"fe80::c", "\\\\fe80--c.ipv6-literal.net"}, "fe80::c"},
      {"an entry of the exact name that is not a folder is no host", "h3", "machine",
       {"FE80::B"}, "fe80::b", {"fe80::b", "\\\\fe80--b.ipv6-literal.net"}, "FE80::B"},
      {"hosts folder named with trailing separators", "h4//", "machine",
       {"127.0.0.2"}, nullptr, {"127.0.0.2", "\\\\127.0.0.2"}, "127.0.0.2"},
      {"default hosts folder of a root named with a trailing separator", nullptr, "machine/",
       {"127.0.0.3"}, nullptr, {"127.0.0.3", "\\\\127.0.0.3"}, "127.0.0.3"},
  };
  for (const host_layout &l : layouts) {
    SCOPED_TRACE(l.what);
    setenv("CVSYS_ROOT", (base_ + "/" + l.root_env).c_str(), 1);
    std::string hosts = root_ + "/hosts";
    if (l.hosts_env != nullptr) {
      setenv("CVSYS_HOSTS", (base_ + "/" + l.hosts_env).c_str(), 1);
      hosts = base_ + "/" + l.hosts_env;
      while (hosts.back() == '/') hosts.pop_back();
    } else {
      unsetenv("CVSYS_HOSTS");
    }
    for (const char *f : l.folders) fs::create_directories(hosts + "/" + f + "/c");
    if (l.plain_file != nullptr) std::ofstream(hosts + "/" + l.plain_file) << "not a host";
    const std::string want = hosts + "/" + l.expected;

    for (size_t i = 0; i < l.names.size(); ++i) {
      const std::string name = l.names[i];
      SCOPED_TRACE(name);
      const std::string marker = "from" + std::to_string(i) + ".txt";
      // The path side: translation and a real file created through the share.
      EXPECT_EQ(plat_host_root(name), want);
      EXPECT_EQ(plat_find_host_root(name), want);
      EXPECT_EQ(plat_path_translate(unc(name, "\\C$\\" + marker)).host_root, want);
      int fd = -1;
      ASSERT_EQ(plat_file_open(unc(name, "\\C$\\" + marker), O_CREAT | O_WRONLY, 0600, &fd), 0u);
      close(fd);
      // The registry side: a value written through a remote connect.
      plat_hkey hive = nullptr, key = nullptr;
      ASSERT_EQ(plat_reg_connect_registry(name.c_str(), PLAT_HKEY_LOCAL_MACHINE, &hive), PLAT_REG_OK);
      ASSERT_EQ(plat_reg_create_key(hive, "SOFTWARE\\HostRootTest", PLAT_KEY_ALL_ACCESS, &key, nullptr),
                PLAT_REG_OK);
      EXPECT_EQ(plat_reg_set_value(key, marker.c_str(), PLAT_REG_SZ, name.c_str(),
                                   static_cast<uint32_t>(name.size() + 1)),
                PLAT_REG_OK);
      plat_reg_close_key(key);
      plat_reg_close_key(hive);
    }

    // Every spelling wrote into the expected folder and nowhere else.
    EXPECT_TRUE(fs::exists(want + "/registry.db"));
    for (size_t i = 0; i < l.names.size(); ++i)
      EXPECT_TRUE(fs::exists(want + "/c/from" + std::to_string(i) + ".txt")) << i;
    for (const auto &e : fs::directory_iterator(hosts)) {
      if (e.path() == want) continue;
      EXPECT_FALSE(fs::exists(e.path() / "registry.db")) << e.path();
      EXPECT_FALSE(fs::exists(e.path() / "c" / "from0.txt")) << e.path();
    }
    // One store: the first spelling reads what every other one wrote.
    plat_hkey hive = nullptr, key = nullptr;
    ASSERT_EQ(plat_reg_connect_registry(l.names[0], PLAT_HKEY_LOCAL_MACHINE, &hive), PLAT_REG_OK);
    ASSERT_EQ(plat_reg_open_key(hive, "SOFTWARE\\HostRootTest", PLAT_KEY_READ, &key), PLAT_REG_OK);
    uint32_t values = 0;
    EXPECT_EQ(plat_reg_query_info_key(key, nullptr, nullptr, &values, nullptr, nullptr), PLAT_REG_OK);
    EXPECT_EQ(values, l.names.size());
    plat_reg_close_key(key);
    plat_reg_close_key(hive);
  }
}

TEST_F(HostRoot, MissingHostsAndNamesThatCannotBeHosts) {
  // A host without a folder: paths name the place a new host would go, the
  // registry and the search find nothing.
  fs::create_directories(root_ + "/hosts");
  EXPECT_EQ(plat_host_root("\\\\127.0.0.9"), root_ + "/hosts/127.0.0.9");
  EXPECT_EQ(plat_find_host_root("127.0.0.9"), "");
  plat_hkey h = nullptr;
  EXPECT_EQ(plat_reg_connect_registry("127.0.0.9", PLAT_HKEY_LOCAL_MACHINE, &h),
            PLAT_REG_ERROR_BAD_NETPATH);
  int fd = -1;
  EXPECT_EQ(plat_file_open("\\\\127.0.0.9\\C$\\x.txt", O_CREAT | O_WRONLY, 0600, &fd),
            uint32_t{PLAT_ERROR_BAD_NETPATH});
  EXPECT_FALSE(fs::exists(root_ + "/hosts/127.0.0.9"));
  // No hosts folder at all is the same.
  fs::remove(root_ + "/hosts");
  EXPECT_EQ(plat_find_host_root("127.0.0.9"), "");

  for (const char *bad : {"", "\\\\", ".", "..", "\\\\..", "a/b", "a\\b"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(plat_host_address(bad), "");
    EXPECT_EQ(plat_host_root(bad), "");
    EXPECT_EQ(plat_find_host_root(bad), "");
  }
}

TEST_F(HostRoot, AddressForms) {
  const struct {
    const char *name;
    const char *address;
    bool numeric;
  } cases[] = {
      {"127.0.0.2", "127.0.0.2", true},
      {"\\\\127.0.0.2", "127.0.0.2", true},
      {"::1", "::1", true},
      {"fe80::1%4", "fe80::1%4", true},
      {"fe80--1s4.ipv6-literal.net", "fe80::1%4", true},
      {"\\\\FE80--1S4.IPv6-Literal.Net", "FE80::1%4", true},
      {"fe80::1%", "fe80::1%", false},
      {"fe80::1%4%5", "fe80::1%4%5", false},
      {"[::1]", "[::1]", false},
      {"db.example.com", "db.example.com", false},
      {"127.0.0.256", "127.0.0.256", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plat_host_address(c.name), c.address);
    EXPECT_EQ(plat_host_address_is_numeric(c.address), c.numeric);
  }
}

}  // namespace
