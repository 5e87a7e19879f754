// The store as files and processes see it: several writer processes at
// once, owner-only files, remote hosts' stores.
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>

#include "reg_fixture.h"

namespace {

mode_t mode_of(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// One writer process: its own values under a shared key, and keys that
// every writer creates too. Exit code 0 when every call succeeded.
int writer(int id, int count) {
  plat_hkey k = nullptr;
  if (plat_reg_create_key(PLAT_HKEY_LOCAL_MACHINE, "SOFTWARE\\Load", PLAT_KEY_ALL_ACCESS, &k, nullptr) != PLAT_REG_OK)
    return 10;
  for (int j = 0; j < count; ++j) {
    std::string name = "p" + std::to_string(id) + "_" + std::to_string(j);
    std::string text = "value " + name;
    if (set_value(k, name.c_str(), PLAT_REG_SZ, sz(text)) != PLAT_REG_OK) return 11;
    // Through the predefined hive: a store opened and closed per call.
    plat_hkey shared = nullptr;
    std::string path = "SOFTWARE\\Load\\Shared\\c" + std::to_string(j % 7);
    if (plat_reg_create_key(PLAT_HKEY_LOCAL_MACHINE, path.c_str(), PLAT_KEY_ALL_ACCESS, &shared, nullptr) != PLAT_REG_OK)
      return 12;
    uint32_t v = static_cast<uint32_t>(j);
    if (plat_reg_set_value(shared, name.c_str(), PLAT_REG_DWORD, &v, 4) != PLAT_REG_OK) return 13;
    plat_reg_close_key(shared);
  }
  plat_reg_close_key(k);
  return 0;
}

TEST_F(RegRoot, WritersInSeveralProcessesLoseNothing) {
  const int kProcs = 4, kWrites = 150;
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(writer(p, kWrites));
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  RegDump d = dump(PLAT_HKEY_LOCAL_MACHINE, "SOFTWARE\\Load");
  EXPECT_EQ(d.size(), 2u + 7u);  // Load, Shared, c0..c6
  auto &vals = d["SOFTWARE\\Load"];
  ASSERT_EQ(vals.size(), static_cast<size_t>(kProcs * kWrites));
  size_t shared_values = 0;
  for (int p = 0; p < kProcs; ++p) {
    for (int j = 0; j < kWrites; ++j) {
      std::string name = "p" + std::to_string(p) + "_" + std::to_string(j);
      EXPECT_EQ(vals[name].data, sz("value " + name)) << name;
      auto &c = d["SOFTWARE\\Load\\Shared\\c" + std::to_string(j % 7)];
      ASSERT_EQ(c.count(name), 1u) << name;
      EXPECT_EQ(c[name].data[0], static_cast<uint8_t>(j));
    }
  }
  for (int c = 0; c < 7; ++c) shared_values += d["SOFTWARE\\Load\\Shared\\c" + std::to_string(c)].size();
  EXPECT_EQ(shared_values, static_cast<size_t>(kProcs * kWrites));
}

// The child of a fork() cannot use the parent's handles but opens its own
// on the same store; the parent's handle keeps working and sees the write.
TEST_F(RegRoot, ForkedChildOpensItsOwnHandles) {
  plat_hkey k = nullptr;
  ASSERT_EQ(plat_reg_create_key(PLAT_HKEY_LOCAL_MACHINE, "SOFTWARE\\Fork", PLAT_KEY_ALL_ACCESS, &k, nullptr), PLAT_REG_OK);
  ASSERT_EQ(set_value(k, "parent", PLAT_REG_SZ, sz("p")), PLAT_REG_OK);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int code = 0;
    if (set_value(k, "bad", PLAT_REG_SZ, sz("x")) != PLAT_REG_ERROR_INVALID_HANDLE) code |= 1;
    plat_hkey own = nullptr;
    if (plat_reg_open_key(PLAT_HKEY_LOCAL_MACHINE, "SOFTWARE\\Fork", PLAT_KEY_ALL_ACCESS, &own) != PLAT_REG_OK) code |= 2;
    if (set_value(own, "child", PLAT_REG_SZ, sz("c")) != PLAT_REG_OK) code |= 4;
    if (plat_reg_close_key(own) != PLAT_REG_OK || plat_reg_close_key(k) != PLAT_REG_OK) code |= 8;
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::vector<uint8_t> got;
  uint32_t type = 0;
  EXPECT_EQ(get_value(k, "child", &type, &got), PLAT_REG_OK);
  EXPECT_EQ(got, sz("c"));
  EXPECT_EQ(get_value(k, "bad", &type, &got), PLAT_REG_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(set_value(k, "after", PLAT_REG_SZ, sz("a")), PLAT_REG_OK);
  plat_reg_close_key(k);
}

TEST_F(RegRoot, StoreIsOwnerOnlyWhateverTheUmask) {
  mode_t old = umask(0);
  plat_hkey k = nullptr;
  long rc = plat_reg_create_key(PLAT_HKEY_LOCAL_MACHINE, "SOFTWARE\\Corvane", PLAT_KEY_ALL_ACCESS, &k, nullptr);
  if (rc == PLAT_REG_OK) rc = set_value(k, "agent_api_key", PLAT_REG_SZ, sz("secret"));
  umask(old);
  ASSERT_EQ(rc, PLAT_REG_OK);
  EXPECT_EQ(mode_of(root_), 0700u);
  EXPECT_EQ(mode_of(root_ + "/registry.db"), 0600u);
  // The write-ahead log and its index hold the same data.
  for (const char *extra : {"/registry.db-wal", "/registry.db-shm"})
    if (mode_of(root_ + extra) != 0) {
      EXPECT_EQ(mode_of(root_ + extra), 0600u) << extra;
    }
  plat_reg_close_key(k);
}

TEST_F(RegRoot, ExistingRootFolderKeepsItsMode) {
  ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  plat_hkey k = nullptr;
  ASSERT_EQ(plat_reg_create_key(PLAT_HKEY_LOCAL_MACHINE, "SOFTWARE", PLAT_KEY_ALL_ACCESS, &k, nullptr), PLAT_REG_OK);
  plat_reg_close_key(k);
  EXPECT_EQ(mode_of(root_), 0755u);
  EXPECT_EQ(mode_of(root_ + "/registry.db"), 0600u);
}

TEST_F(RegRoot, NotARegistryFile) {
  ASSERT_EQ(mkdir(root_.c_str(), 0700), 0);
  std::ofstream(root_ + "/registry.db") << "this is not a database, only some text that is long enough"
                                        << std::string(200, 'x');
  plat_hkey k = nullptr;
  EXPECT_EQ(plat_reg_open_key(PLAT_HKEY_LOCAL_MACHINE, "SOFTWARE", PLAT_KEY_READ, &k), PLAT_REG_ERROR_BADDB);
}

class RegRemote : public RegRoot {
 protected:
  void SetUp() override {
    RegRoot::SetUp();
    std::filesystem::create_directories(root_ + "/hosts/127.0.0.2");
    std::filesystem::create_directories(root_ + "/hosts/fe80::1");
  }
};

TEST_F(RegRemote, ConnectOpensTheHostsOwnStore) {
  plat_hkey remote = nullptr, k = nullptr;
  ASSERT_EQ(plat_reg_connect_registry("\\\\127.0.0.2", PLAT_HKEY_LOCAL_MACHINE, &remote), PLAT_REG_OK);
  ASSERT_EQ(plat_reg_create_key(remote, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", PLAT_KEY_ALL_ACCESS, &k, nullptr), PLAT_REG_OK);
  ASSERT_EQ(set_value(k, "SystemRoot", PLAT_REG_SZ, sz("C:\\Windows")), PLAT_REG_OK);
  plat_reg_close_key(k);
  plat_reg_close_key(remote);
  EXPECT_EQ(mode_of(root_ + "/hosts/127.0.0.2/registry.db"), 0600u);

  // The same host without the prefix sees it; the local machine does not.
  ASSERT_EQ(plat_reg_connect_registry("127.0.0.2", PLAT_HKEY_LOCAL_MACHINE, &remote), PLAT_REG_OK);
  ASSERT_EQ(plat_reg_open_key(remote, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", PLAT_KEY_READ, &k), PLAT_REG_OK);
  std::vector<uint8_t> got;
  uint32_t type = 0;
  EXPECT_EQ(get_value(k, "systemroot", &type, &got), PLAT_REG_OK);
  EXPECT_EQ(got, sz("C:\\Windows"));
  plat_reg_close_key(k);
  plat_reg_close_key(remote);
  EXPECT_EQ(plat_reg_open_key(PLAT_HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft", PLAT_KEY_READ, &k), PLAT_REG_ERROR_FILE_NOT_FOUND);
}

TEST_F(RegRemote, HostNames) {
  struct Case {
    const char *machine;
    long want;
  };
  const Case cases[] = {
      {"\\\\127.0.0.9", PLAT_REG_ERROR_BAD_NETPATH},  // no machine root
      {"127.0.0.9", PLAT_REG_ERROR_BAD_NETPATH},
      {"\\\\..", PLAT_REG_ERROR_BAD_NETPATH},
      {"\\\\127.0.0.2/../127.0.0.2", PLAT_REG_ERROR_BAD_NETPATH},
      {"fe80::1", PLAT_REG_OK},
      {"\\\\FE80--1.ipv6-literal.net", PLAT_REG_OK},
      {"", PLAT_REG_OK},  // the local machine
      {nullptr, PLAT_REG_OK},
  };
  for (const Case &c : cases) {
    plat_hkey h = nullptr;
    EXPECT_EQ(plat_reg_connect_registry(c.machine, PLAT_HKEY_LOCAL_MACHINE, &h), c.want) << (c.machine ? c.machine : "null");
    if (h != nullptr) {
      EXPECT_EQ(plat_reg_close_key(h), PLAT_REG_OK);
    }
  }
  EXPECT_NE(mode_of(root_ + "/hosts/fe80::1/registry.db"), 0u);
}

TEST_F(RegRemote, HostsFolderFromTheEnvironment) {
  std::string hosts = base_ + "/elsewhere";
  std::filesystem::create_directories(hosts + "/127.0.0.3");
  setenv("CVSYS_HOSTS", hosts.c_str(), 1);
  plat_hkey h = nullptr;
  EXPECT_EQ(plat_reg_connect_registry("127.0.0.2", PLAT_HKEY_LOCAL_MACHINE, &h), PLAT_REG_ERROR_BAD_NETPATH);
  ASSERT_EQ(plat_reg_connect_registry("\\\\127.0.0.3", PLAT_HKEY_LOCAL_MACHINE, &h), PLAT_REG_OK);
  plat_reg_close_key(h);
  unsetenv("CVSYS_HOSTS");
  EXPECT_NE(mode_of(hosts + "/127.0.0.3/registry.db"), 0u);
}

}  // namespace
