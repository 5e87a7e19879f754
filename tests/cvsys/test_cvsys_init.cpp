// cvsys init and cvsys host add: the machine root a Windows installation
// looks like to the agent, made idempotently.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "cvsys_run.h"
#include "fs/plat_path.h"

namespace fs = std::filesystem;

namespace {

const char kCurrentVersion[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
const char kTimeZone[] = "SYSTEM\\CurrentControlSet\\Control\\TimeZoneInformation";

// PRETTY_NAME of the real host, read plainly.
std::string host_pretty_name() {
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    std::string v = line.substr(strlen("PRETTY_NAME="));
    if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'')) v = v.substr(1, v.size() - 2);
    return v;
  }
  return "Linux";
}

std::vector<std::string> entries(const std::string &dir) {
  std::vector<std::string> names;
  for (const auto &e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(CvsysRoot, InitLaysOutAWindowsMachineInTheDefaultRoot) {
  // No --root: the root comes from $CVSYS_ROOT.
  cvsys_result r = run_plain({"init"});
  ASSERT_EQ(r.code, 0) << r.err;

  uint32_t type = 0;
  EXPECT_EQ(reg_text(kCurrentVersion, "ProductName"), host_pretty_name());
  EXPECT_EQ(reg_text(kCurrentVersion, "CurrentVersion"), "6.3");
  EXPECT_EQ(reg_text(kCurrentVersion, "CurrentBuildNumber"), "9600");
  EXPECT_EQ(reg_text(kCurrentVersion, "SystemRoot", &type), "C:\\Windows");
  EXPECT_EQ(type, PLAT_REG_SZ);
  EXPECT_EQ(reg_text(kTimeZone, "TimeZoneKeyName"), "Pacific Standard Time");
  EXPECT_EQ(reg_text(kTimeZone, "StandardName"), "Pacific Standard Time");
  EXPECT_EQ(reg_text("SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment", "windir"),
            "%SystemRoot%");
  for (const char *log : {"Application", "System", "Security"}) {
    SCOPED_TRACE(log);
    std::string file = reg_text(std::string("SYSTEM\\CurrentControlSet\\Services\\EventLog\\") + log,
                                "File", &type);
    EXPECT_EQ(file, std::string("%SystemRoot%\\System32\\winevt\\Logs\\") + log + ".evtx");
    EXPECT_EQ(type, PLAT_REG_EXPAND_SZ);
    EXPECT_TRUE(reg_key_exists(
        std::string("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WINEVT\\Channels\\") + log));
    // The log's file path, expanded and translated, lands in the folder
    // init made.
    std::string native = plat_path_to_native(plat_expand_environment(file));
    EXPECT_EQ(native, root_ + "/c/Windows/System32/winevt/Logs/" + log + ".evtx");
  }
  EXPECT_TRUE(reg_key_exists("SOFTWARE\\Corvane"));

  for (const char *dir : {"c/Windows/System32/winevt/Logs", "c/Program Files/Common Files/Corvane",
                          "run", "ipc"})
    EXPECT_TRUE(fs::is_directory(root_ + "/" + dir)) << dir;
  struct stat st;
  ASSERT_EQ(stat(root_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(CvsysRoot, InitIsIdempotentAndKeepsValuesUnlessForced) {
  ok({"init"});
  ok({"reg", "export", "HKLM", base_ + "/first.reg"});
  ok({"init"});
  ok({"reg", "export", "HKLM", base_ + "/second.reg"});
  EXPECT_EQ(read_file(base_ + "/first.reg"), read_file(base_ + "/second.reg"));

  // A changed value survives init; --force puts init's value back and
  // leaves values init does not manage alone.
  ok({"reg", "add", std::string("HKLM\\") + kCurrentVersion, "/v", "ProductName", "/d",
      "Windows Server 2012 R2", "/f"});
  ok({"reg", "add", "HKLM\\SOFTWARE\\Corvane\\log-agent", "/v", "host", "/d", "ctl", "/f"});
  setenv("TZ", "Asia/Tokyo", 1);
  ok({"init"});
  EXPECT_EQ(reg_text(kCurrentVersion, "ProductName"), "Windows Server 2012 R2");
  EXPECT_EQ(reg_text(kTimeZone, "TimeZoneKeyName"), "Pacific Standard Time");
  ok({"init", "--force"});
  EXPECT_EQ(reg_text(kCurrentVersion, "ProductName"), host_pretty_name());
  EXPECT_EQ(reg_text(kTimeZone, "TimeZoneKeyName"), "Tokyo Standard Time");
  EXPECT_EQ(reg_text("SOFTWARE\\Corvane\\log-agent", "host"), "ctl");
}

TEST_F(CvsysRoot, InitUsesExistingFoldersWhateverTheirCase) {
  fs::create_directories(root_ + "/c/WINDOWS/system32");
  fs::create_directories(root_ + "/c/program files");
  ok({"init"});
  EXPECT_EQ(entries(root_ + "/c"), (std::vector<std::string>{"WINDOWS", "program files"}));
  EXPECT_TRUE(fs::is_directory(root_ + "/c/WINDOWS/system32/winevt/Logs"));
  EXPECT_TRUE(fs::is_directory(root_ + "/c/program files/Common Files/Corvane"));
}

TEST_F(CvsysRoot, HostAddMakesTheHostsMachineRoot) {
  ok({"init"});
  cvsys_result r = run({"host", "add", "127.0.0.2"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::string host = root_ + "/hosts/127.0.0.2";
  EXPECT_TRUE(fs::exists(host + "/registry.db"));
  EXPECT_TRUE(fs::is_directory(host + "/ipc"));
  EXPECT_TRUE(fs::is_directory(plat_path_to_native("\\\\127.0.0.2\\C$\\WINDOWS\\System32\\WinEvt\\Logs")));
  EXPECT_EQ(plat_path_to_native("\\\\127.0.0.2\\c$\\windows"), host + "/c/Windows");

  // The host's registry is its own: reachable as \\ADDRESS\HKLM\..., and
  // writes there do not reach the local machine.
  r = run({"reg", "query", "\\\\127.0.0.2\\HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
           "/v", "CurrentVersion"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("    CurrentVersion    REG_SZ    6.3\n"), std::string::npos) << r.out;
  ok({"reg", "add", "\\\\127.0.0.2\\HKLM\\SOFTWARE\\Remote", "/v", "x", "/t", "REG_DWORD", "/d", "7"});
  EXPECT_FALSE(reg_key_exists("SOFTWARE\\Remote"));
  plat_hkey remote = nullptr;
  ASSERT_EQ(plat_reg_connect_registry("127.0.0.2", PLAT_HKEY_LOCAL_MACHINE, &remote), PLAT_REG_OK);
  uint32_t value = 0, size = sizeof(value);
  plat_hkey k = nullptr;
  ASSERT_EQ(plat_reg_open_key(remote, "SOFTWARE\\Remote", PLAT_KEY_READ, &k), PLAT_REG_OK);
  EXPECT_EQ(plat_reg_query_value(k, "x", nullptr, &value, &size), PLAT_REG_OK);
  EXPECT_EQ(value, 7u);
  plat_reg_close_key(k);
  plat_reg_close_key(remote);

  // Again: nothing changes.
  r = run({"host", "add", "127.0.0.2"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("0 values set"), std::string::npos) << r.out;

  const struct {
    std::vector<std::string> args;
    const char *message;
  } errors[] = {
      {{"host", "add", "db.example.com"}, "is not a numeric IPv4 or IPv6 address"},
      {{"host", "add"}, "missing address"},
      {{"host", "remove", "127.0.0.2"}, "unknown host command 'remove'"},
      {{"reg", "query", "\\\\127.0.0.9\\HKLM"},
       "host 127.0.0.9 has no machine root; run cvsys host add 127.0.0.9"},
  };
  for (const auto &e : errors) {
    SCOPED_TRACE(e.message);
    r = run(e.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(e.message), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(root_ + "/hosts/db.example.com"));
}

TEST_F(CvsysRoot, HostAddTakesTheHostNamesThatPathsTake) {
  std::string hosts = base_ + "/hosts";
  setenv("CVSYS_HOSTS", hosts.c_str(), 1);
  // The literal IPv6 form with "\\" is the address it stands for; the same
  // address in another case finds that folder again instead of a second one.
  cvsys_result r = run({"host", "add", "\\\\FE80--A.ipv6-literal.net"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::exists(hosts + "/FE80::A/registry.db"));
  r = run({"host", "add", "fe80::a"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("0 values set"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(hosts + "/fe80::a"));
  // A "%" without a scope is no address.
  r = run({"host", "add", "fe80::1%"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("is not a numeric IPv4 or IPv6 address"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(hosts + "/fe80::1%"));
}

TEST_F(CvsysRoot, HostAddIPv6InHostsFolderFromEnvironment) {
  std::string hosts = base_ + "/hosts";
  setenv("CVSYS_HOSTS", hosts.c_str(), 1);
  // With $CVSYS_HOSTS the local root is not needed.
  cvsys_result r = run({"host", "add", "::1"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::exists(hosts + "/::1/registry.db"));
  EXPECT_FALSE(fs::exists(root_));
  r = run({"reg", "query", "\\\\::1\\HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\System",
           "/v", "File"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("File    REG_EXPAND_SZ    %SystemRoot%\\System32\\winevt\\Logs\\System.evtx"),
            std::string::npos)
      << r.out;
}

}  // namespace
