// System services: locks and the shutdown event across real processes,
// fatal reports, error texts, access restriction, host information and the
// directory helpers.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kobj/plat_kobj.h"
#include "kobj/plat_winerr.h"
#include "log_capture.h"
#include "spawned_process.h"
#include "tmr_host_facts.h"
#include "tmr_system.h"

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

// The process runs in a machine root of its own, created before the locks.
std::string g_root;

class SystemEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/tmr-system-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    g_root = tmpl;
    setenv("CVSYS_ROOT", g_root.c_str(), 1);
    ASSERT_TRUE(tmr_system_init("test_tmr_system"));
    log_capture_start(g_root + "/test.log");
  }
  void TearDown() override { fs::remove_all(g_root); }
};
const auto *g_env = ::testing::AddGlobalTestEnvironment(new SystemEnv);

std::string scratch(const std::string &name) {
  std::string p = g_root + "/scratch/" + name;
  fs::create_directories(g_root + "/scratch");
  return p;
}

mode_t mode_of(const std::string &p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// --- error texts and fatal reports ----------------------------------------------

TEST(ErrorText, WindowsCodesCarryTheSystemText) {
  struct {
    uint32_t code;
    const char *text;
  } cases[] = {
      {2, "(2) The system cannot find the file specified."},
      {5, "(5) Access is denied."},
      {122, "(122) The data area passed to a system call is too small."},
      {183, "(183) Cannot create a file when that file already exists."},
      {206, "(206) The filename or extension is too long."},
      {1326, "(1326) The user name or password is incorrect."},
      {15007, "(15007) The specified channel could not be found."},
      // A code without a system text keeps only the number, without the
      // separating space.
      {4242, "(4242)"},
      {0xFFFFFFFFu, "(4294967295)"},
  };
  for (const auto &c : cases) EXPECT_STREQ(tmr_system_error_text(c.code), c.text) << c.code;
}

TEST(ErrorText, ErrnoTextAndSharedBuffer) {
  const char *a = cvc_errno_text(ENOENT);
  EXPECT_STREQ(a, "(2) No such file or directory");
  // One shared buffer: the next call overwrites the previous text.
  const char *b = tmr_system_error_text(5);
  EXPECT_EQ(a, b);
  EXPECT_STREQ(a, "(5) Access is denied.");
}

TEST(FatalReport, ReportGoesToStandardErrorAndTheProcessAborts) {
  tmr_system_init("/opt/agent/test_tmr_system");
  EXPECT_DEATH(tmr_system_out_of_memory("realloc()"), "^test_tmr_system: \\(12\\) realloc\\(\\)\n");
  // Long messages are cut, not overrun.
  std::string longer(3000, 'x');
  EXPECT_DEATH(tmr_system_fatal(7, "%s", longer.c_str()), "\\(7\\) x{1000,1023}\n");
}

// --- locks -----------------------------------------------------------------------------

TEST(Locks, LibraryLockIsRecursiveAndTakenWithTheGlobalOne) {
  cvc_lock();
  cvc_lock();
  cvc_global_lock();
  {
    spawned other(SYSTEM_HELPER, {"try-global"});
    EXPECT_EQ(other.next(), PLAT_WAIT_TIMEOUT);
  }
  cvc_global_unlock();
  cvc_unlock();
  cvc_unlock();
  spawned other(SYSTEM_HELPER, {"try-global"});
  EXPECT_EQ(other.next(), PLAT_WAIT_OBJECT_0);
}

TEST(Locks, ReleasingALockNotHeldIsFatal) {
  EXPECT_DEATH(cvc_unlock(),
               "\\(1\\) Bad thread synchronization state: \\(288\\) Attempt to release mutex not "
               "owned by caller\\.\n");
  EXPECT_DEATH(cvc_global_unlock(), "\\(1\\) Bad thread synchronization state: \\(288\\)");
}

TEST(Locks, GlobalLockOfAProcessThatDiedIsTaken) {
  plat_handle ready = nullptr;
  ASSERT_EQ(plat_create_event("holder-ready", false, &ready), 0u);
  spawned holder(SYSTEM_HELPER, {"hold-global", "holder-ready"});
  ASSERT_EQ(plat_wait_single(ready, 20000), PLAT_WAIT_OBJECT_0);
  {
    spawned other(SYSTEM_HELPER, {"try-global"});
    EXPECT_EQ(other.next(), PLAT_WAIT_TIMEOUT);
  }
  std::thread killer([&] {
    usleep(200 * 1000);
    holder.kill_now();
  });
  cvc_global_lock();  // returns once the holder is gone (abandoned = taken)
  killer.join();
  cvc_global_unlock();
  spawned other(SYSTEM_HELPER, {"try-global"});
  EXPECT_EQ(other.next(), PLAT_WAIT_OBJECT_0);
  plat_close_handle(ready);
}

// --- shutdown event --------------------------------------------------------------------

TEST(Shutdown, NamesakeProcessSharesTheEventAndBothSeeTheStop) {
  log_capture_mark();
  ASSERT_TRUE(tmr_system_shutdown_init("cv-ffc-1"));
  EXPECT_EQ(log_capture_lines(),
            (std::vector<std::string>{
                "TMR00205D [tmr_system_shutdown_init] SHUTDOWN INIT",
                "TMR00206D [tmr_system_shutdown_init] Creating shutdown event cv-ffc-1"}));
  EXPECT_FALSE(tmr_system_shutdown_signalled());
  EXPECT_FALSE(tmr_system_shutdown_flag());

  spawned namesake(SYSTEM_HELPER, {"shutdown-init", "cv-ffc-1", "20000"});
  EXPECT_EQ(namesake.next(), 0);                          // returned false
  EXPECT_EQ(namesake.next(), PLAT_ERROR_ALREADY_EXISTS);  // TMR00207 with 183

  // The master's side: open the event by the instance id and set it.
  plat_handle ev = nullptr;
  ASSERT_EQ(plat_open_event("cv-ffc-1", &ev), 0u);
  ASSERT_EQ(plat_set_event(ev), 0u);
  EXPECT_EQ(namesake.next(), 1);
  EXPECT_TRUE(tmr_system_shutdown_signalled());
  EXPECT_TRUE(tmr_system_shutdown_flag());
  plat_close_handle(ev);

  // The name is the id cut to 259 characters.
  std::string id(300, 'i');
  ASSERT_TRUE(tmr_system_shutdown_init(id.c_str()));
  EXPECT_EQ(plat_open_event(id.substr(0, 259).c_str(), &ev), 0u);
  plat_close_handle(ev);
}

// --- access restriction ----------------------------------------------------------------

TEST(RestrictAccess, OwnerKeepsAccessOthersLoseIt) {
  std::string file = scratch("key.pem"), tool = scratch("tool"), dir = scratch("keys");
  std::ofstream(file) << "k";
  std::ofstream(tool) << "t";
  fs::create_directories(dir);
  struct {
    std::string path;
    mode_t before, after;
  } cases[] = {
      {file, 0644, 0600},
      {tool, 0755, 0700},
      {dir, 0755, 0700},
  };
  for (const auto &c : cases) {
    chmod(c.path.c_str(), c.before);
    EXPECT_TRUE(tmr_system_restrict_access(c.path.c_str())) << c.path;
    EXPECT_EQ(mode_of(c.path), c.after) << c.path;
  }
  // Backslashes read as separators.
  std::string win = file;
  for (char &ch : win)
    if (ch == '/') ch = '\\';
  chmod(file.c_str(), 0666);
  EXPECT_TRUE(tmr_system_restrict_access(win.c_str()));
  EXPECT_EQ(mode_of(file), 0600u);

  log_capture_mark();
  EXPECT_FALSE(tmr_system_restrict_access(scratch("missing").c_str()));
  EXPECT_EQ(log_capture_lines(),
            std::vector<std::string>{"TMR00211W [tmr_system_restrict_access] Unable to restrict "
                                     "access to " +
                                     scratch("missing") +
                                     ": (2) The system cannot find the file specified."});
}

// --- directories and files ---------------------------------------------------------------

TEST(Paths, MkdirsCreatesEveryMissingDirectory) {
  std::string base = scratch("mk");
  fs::create_directories(base);
  std::ofstream(base + "/plainfile") << "x";
  std::string win_base = base;
  for (char &ch : win_base)
    if (ch == '/') ch = '\\';
  // Components of 50 characters up to a given total length.
  auto long_path = [&](size_t total) {
    std::string p = base + "/long";
    while (p.size() + 51 <= total) p += "/" + std::string(50, 'd');
    p += "/" + std::string(total - p.size() - 1, 'e');
    return p;
  };
  // é is 2 bytes and 1 UTF-16 unit: over 260 bytes, under 260 units.
  std::string e100;
  for (int i = 0; i < 100; ++i) e100 += "\xc3\xa9";
  std::string two_byte = base + "/" + e100 + "/" + e100;
  struct {
    std::string path;
    uint32_t result;
    std::string created;  // a directory that must exist afterwards
  } cases[] = {
      {base + "/a/b/c", 0, base + "/a/b/c"},
      {win_base + "\\w1\\w2\\", 0, base + "/w1/w2"},
      {"\\\\?\\" + win_base + "\\ext\\d", 0, base + "/ext/d"},
      {base + "//dbl///sep", 0, base + "/dbl/sep"},
      {base + "/plainfile/sub", PLAT_ERROR_ALREADY_EXISTS, ""},
      {"\\\\?\\UNC\\server", PLAT_ERROR_BAD_PATHNAME, ""},
      {"\\\\?\\UNC\\server\\", PLAT_ERROR_BAD_PATHNAME, ""},
      {"\\\\server", PLAT_ERROR_BAD_PATHNAME, ""},
      {"\\\\server\\share", 0, ""},
      {"\\\\?\\UNC\\server\\share\\", 0, ""},
      {"C:\\", 0, ""},
      {"C:", 0, ""},
      {"", 0, ""},
      {long_path(259), 0, long_path(259)},
      {long_path(260), PLAT_ERROR_FILENAME_EXCED_RANGE, ""},
      // Counted in UTF-16 units, not bytes.
      {two_byte, 0, two_byte},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(tmr_system_mkdirs(c.path.c_str()), c.result) << c.path;
    if (!c.created.empty()) {
      EXPECT_TRUE(fs::is_directory(c.created)) << c.created;
    }
  }
  EXPECT_FALSE(fs::exists(long_path(260)));

  std::u16string wide(u"");
  for (char ch : base) wide += static_cast<char16_t>(ch);
  EXPECT_EQ(tmr_system_mkdirs((wide + u"\\wide\\\u00e9t\u00e9").c_str()), 0u);
  EXPECT_TRUE(fs::is_directory(base + "/wide/\xc3\xa9t\xc3\xa9"));
  EXPECT_EQ(tmr_system_mkdirs((wide + u"/" + std::u16string(259 - wide.size(), u'w')).c_str()),
            PLAT_ERROR_FILENAME_EXCED_RANGE);
}

TEST(Paths, DirExists) {
  std::string base = scratch("de");
  fs::create_directories(base);
  std::ofstream(base + "/f") << "x";
  std::string padded = base;
  while (padded.size() < 270) padded += "/.";
  struct {
    std::string path;
    bool exists;
  } cases[] = {
      {base, true},           {base + "/", true},       {base + "\\", true},
      {base + "/f", false},   {base + "/none", false},  {"", true},
      {padded.substr(0, 259), true},  // still a directory, within the limit
      {padded, false},                // a directory, but too long a name
  };
  for (const auto &c : cases) EXPECT_EQ(tmr_system_dir_exists(c.path.c_str()), c.exists) << c.path;
}

TEST(Paths, SplitPath) {
  struct {
    const char *path, *dir, *file;
  } cases[] = {
      {"C:\\agent\\keys\\host_key.pem", "C:\\agent\\keys\\", "host_key.pem"},
      {"\\\\?\\C:\\a\\b.c.d", "\\\\?\\C:\\a\\", "b.c.d"},
      {"/var/lib/x/", "/var/lib/x/", ""},
      {"name.txt", "", "name.txt"},
      {"D:name", "D:", "name"},
      {"\\\\srv\\share\\f", "\\\\srv\\share\\", "f"},
      {"", "", ""},
  };
  for (const auto &c : cases) {
    char *dir = nullptr, *file = nullptr;
    tmr_system_split_path(c.path, &dir, &file);
    EXPECT_STREQ(dir, c.dir) << c.path;
    EXPECT_STREQ(file, c.file) << c.path;
    free(dir);
    free(file);
  }
  char *only = nullptr;
  tmr_system_split_path("a/b", nullptr, &only);
  EXPECT_STREQ(only, "b");
  free(only);
}

TEST(Paths, WriteFileCreatesTheDirectoryAndReplacesTheFile) {
  std::string path = scratch("wf/deep/er/host_crt.pem");
  std::string data = "-----BEGIN CERTIFICATE-----\n\0binary"s;
  ASSERT_EQ(cvc_write_file(path.c_str(), data.data(), data.size()), 0);
  std::ifstream in(path, std::ios::binary);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), data);
  ASSERT_EQ(cvc_write_file(path.c_str(), "x", 1), 0);
  EXPECT_EQ(fs::file_size(path), 1u);
  EXPECT_EQ(cvc_write_file(path.c_str(), "", 0), 0);
  EXPECT_EQ(fs::file_size(path), 0u);

  EXPECT_EQ(cvc_write_file("", "x", 1), EINVAL);
  // The directory cannot be made where a file stands.
  EXPECT_EQ(cvc_write_file((path + "/sub/f").c_str(), "x", 1), ENOTDIR);
}

// --- host information ----------------------------------------------------------------------

TEST(Host, OsVersionString) {
  const char *v = tmr_system_get_os_version_info();
  ASSERT_NE(v, nullptr);
  struct utsname u;
  ASSERT_EQ(uname(&u), 0);
  unsigned major = 0, minor = 0, build = 0;
  sscanf(u.release, "%u.%u.%u", &major, &minor, &build);
  std::string numbers = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build);
  std::smatch m;
  std::string s = v;
  ASSERT_TRUE(std::regex_match(s, m, std::regex("(.+); ([0-9.]+); RTM; (x86_64|x86|ia64|unknown)")))
      << s;
  EXPECT_EQ(m[2].str(), numbers);
  EXPECT_EQ(m[3].str(), std::string(u.machine) == "x86_64" ? "x86_64" : m[3].str());
  EXPECT_EQ(tmr_system_get_os_version_info(), v);  // computed once
}

TEST(Host, ComputerNameIsTheHostNameWithoutDomain) {
  char name[256];
  ASSERT_EQ(tmr_system_get_computer_name(name), 0u);
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(std::string(name), std::string(host).substr(0, std::string(host).find('.')));
}

TEST(Host, AddressListsHoldOnlyUsableEntries) {
  uint32_t count = 99;
  sockaddr_storage *list = nullptr;
  ASSERT_EQ(tmr_system_get_local_addrs(&count, &list), 0);
  for (uint32_t i = 0; i < count; ++i) {
    ASSERT_TRUE(list[i].ss_family == AF_INET || list[i].ss_family == AF_INET6);
    if (list[i].ss_family == AF_INET) {
      auto *sin = reinterpret_cast<sockaddr_in *>(&list[i]);
      EXPECT_NE(ntohl(sin->sin_addr.s_addr) >> 24, 127u);
    } else {
      auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&list[i]);
      EXPECT_FALSE(IN6_IS_ADDR_LOOPBACK(&sin6->sin6_addr));
    }
  }
  free(list);

  log_capture_mark();
  count = 99;
  list = nullptr;
  ASSERT_TRUE(tmr_system_get_dhcp_srvs(&count, &list));
  EXPECT_EQ(log_capture_find("TMR00212D"),
            "TMR00212D [tmr_system_get_dhcp_srvs] Querying network interfaces");
  for (uint32_t i = 0; i < count; ++i) {
    auto *sin = reinterpret_cast<sockaddr_in *>(&list[i]);
    EXPECT_EQ(sin->sin_family, AF_INET);
    EXPECT_EQ(sin->sin_port, 0);
    EXPECT_NE(sin->sin_addr.s_addr, 0u);
    EXPECT_NE(sin->sin_addr.s_addr, 0xFFFFFFFFu);
  }
  // Every adapter is reported one way or another.
  size_t adapters = 0, servers = 0;
  for (const std::string &l : log_capture_lines()) {
    if (l.rfind("TMR00214D", 0) == 0 || l.rfind("TMR00216D", 0) == 0) ++adapters;
    if (l.rfind("TMR00215T", 0) == 0) ++servers;
  }
  EXPECT_GE(adapters + servers, 1u);  // at least the loopback adapter
  EXPECT_EQ(servers, count);
  free(list);
}

TEST(Init, ProgramNameIsTheLastPathComponent) {
  struct {
    const char *path;
    const char *name;
  } cases[] = {
      {"C:\\Program Files\\Corvane\\cv-ffc.exe", "cv-ffc.exe"},
      {"/opt/agent/bin/cv-elc", "cv-elc"},
      {"c:cv-master.exe", "cv-master.exe"},
      {"cv-x", "cv-x"},
      // Nothing after the last separator, or no path: the name stays.
      {"/opt/agent/", "cv-x"},
      {nullptr, "cv-x"},
  };
  for (const auto &c : cases) {
    EXPECT_TRUE(tmr_system_init(c.path));
    EXPECT_STREQ(tmr_system_program_name(), c.name) << (c.path ? c.path : "(null)");
  }
}

}  // namespace
