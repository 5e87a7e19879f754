// Windows paths translated into paths of this host: the forms, the
// normalisation, and case-insensitive resolution against real files. Host
// folders: one host name, one folder, for files opened through
// \\HOST\C$\... and for the host's registry reached by a remote connect.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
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

class PathRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the six X's in place, so the template must be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/cvpath-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    // The root is a subfolder of the temporary folder, so tests can place siblings beside it, such
    // as an alternate hosts folder, and still have TearDown remove them.
    root_ = base_ + "/machine";
    fs::create_directories(root_);
    // The overwrite flag is 1 because an earlier test may have left CVSYS_ROOT pointing at its own
    // folder or at a variant with a trailing "/".
    setenv("CVSYS_ROOT", root_.c_str(), 1);
    unsetenv("CVSYS_HOSTS");
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps cleanup from throwing if the folder is already gone. Removing
    // base_ also removes any hosts folder a test put beside the root.
    fs::remove_all(base_, ec);
    // CVSYS_ROOT is left set because the next SetUp overwrites it, but CVSYS_HOSTS must not leak
    // into a test that expects the default <root>/hosts.
    unsetenv("CVSYS_HOSTS");
  }

  // Creates a file (and its folders) below the root.
  void touch(const std::string &rel, const std::string &content = "x") {
    fs::path p = fs::path(root_) / rel;
    // The parents are created first, so rel may be several levels deep: "c/Data/foo" creates c and
    // c/Data.
    fs::create_directories(p.parent_path());
    // The temporary stream is flushed and closed at the end of the statement, so the file exists
    // with its content before the next line runs.
    std::ofstream(p) << content;
  }

  std::string base_;
  std::string root_;
};

// "R" in an expectation stands for the machine root.
std::string expand_root(const std::string &expected, const std::string &root) {
  // Only a leading "R" is replaced. With root "/tmp/cvpath-ab/machine", "R/c/x" becomes
  // "/tmp/cvpath-ab/machine/c/x", while "/dev/null" or "logs/App.log" pass through unchanged.
  if (expected.compare(0, 1, "R") == 0) return root + expected.substr(1);
  return expected;
}

// One row of the translation table: the Windows spelling, the expected native path with "R" for
// the root, the kind reported, and the host, which is empty for forms without one.
struct translation {
  const char *windows;
  const char *native;
  plat_path_kind kind;
  const char *host;
};

// Every accepted spelling goes through plat_path_translate. In these rows ".." never climbs above
// the drive or host folder: "C:\..\..\etc\passwd" stops at R/c.
TEST_F(PathRoot, TranslatesEveryForm) {
  // An empty machine root: nothing exists, so every component keeps its case.
  const translation cases[] = {
      {"C:\\Windows\\System32\\x.dll", "R/c/Windows/System32/x.dll", PLAT_PATH_DRIVE, ""},
      {"c:\\", "R/c", PLAT_PATH_DRIVE, ""},
      {"C:", "R/c", PLAT_PATH_DRIVE, ""},
      {"D:/data/Log.txt", "R/d/data/Log.txt", PLAT_PATH_DRIVE, ""},
      {"C:\\a\\\\b\\.\\c\\", "R/c/a/b/c", PLAT_PATH_DRIVE, ""},
      {"C:\\a\\b\\..\\c", "R/c/a/c", PLAT_PATH_DRIVE, ""},
      {"C:\\..\\..\\etc\\passwd", "R/c/etc/passwd", PLAT_PATH_DRIVE, ""},
      {"\\\\127.0.0.2\\C$\\Windows\\x", "R/hosts/127.0.0.2/c/Windows/x", PLAT_PATH_HOST_DRIVE,
       "127.0.0.2"},
      {"\\\\127.0.0.2\\d$", "R/hosts/127.0.0.2/d", PLAT_PATH_HOST_DRIVE, "127.0.0.2"},
      {"\\\\127.0.0.2\\C$\\..\\..\\..\\x", "R/hosts/127.0.0.2/c/x", PLAT_PATH_HOST_DRIVE,
       "127.0.0.2"},
      {"\\\\127.0.0.2\\IPC$\\PIPE\\eventlog", "R/hosts/127.0.0.2/ipc/PIPE/eventlog",
       PLAT_PATH_HOST_IPC, "127.0.0.2"},
      {"\\\\127.0.0.2\\ipc$", "R/hosts/127.0.0.2/ipc", PLAT_PATH_HOST_IPC, "127.0.0.2"},
      {"\\\\127.0.0.2\\Logs\\app\\a.log", "R/hosts/127.0.0.2/shares/Logs/app/a.log",
       PLAT_PATH_HOST_SHARE, "127.0.0.2"},
      {"\\\\127.0.0.2", "R/hosts/127.0.0.2", PLAT_PATH_HOST, "127.0.0.2"},
      {"\\\\::1\\C$\\x", "R/hosts/::1/c/x", PLAT_PATH_HOST_DRIVE, "::1"},
      {"\\\\fe80--1s4.ipv6-literal.net\\C$\\x", "R/hosts/fe80::1%4/c/x", PLAT_PATH_HOST_DRIVE,
       "fe80::1%4"},
      {"\\\\?\\C:\\Windows\\Temp", "R/c/Windows/Temp", PLAT_PATH_DRIVE, ""},
      {"\\\\?\\UNC\\127.0.0.2\\C$\\Windows", "R/hosts/127.0.0.2/c/Windows",
       PLAT_PATH_HOST_DRIVE, "127.0.0.2"},
      {"\\\\?\\unc\\127.0.0.2\\IPC$", "R/hosts/127.0.0.2/ipc", PLAT_PATH_HOST_IPC, "127.0.0.2"},
      {"NUL", "/dev/null", PLAT_PATH_NULL_DEVICE, ""},
      {"nul", "/dev/null", PLAT_PATH_NULL_DEVICE, ""},
      // Native paths: "\" read as "/", nothing else changes.
      {"/var/log/Syslog", "/var/log/Syslog", PLAT_PATH_NATIVE, ""},
      {"logs\\App.log", "logs/App.log", PLAT_PATH_NATIVE, ""},
      {"\\Windows\\x", "/Windows/x", PLAT_PATH_NATIVE, ""},
      {"/a/./b/../c", "/a/./b/../c", PLAT_PATH_NATIVE, ""},
      {"NUL.txt", "NUL.txt", PLAT_PATH_NATIVE, ""},
      // A host part that cannot be a host folder never reaches the hosts folder.
      {"\\\\..\\C$\\etc", "//../C$/etc", PLAT_PATH_NATIVE, ""},
      {"\\\\.\\C$\\etc", "//./C$/etc", PLAT_PATH_NATIVE, ""},
  };
  for (const translation &c : cases) {
    // All rows share one loop, so the trace labels each failure with the Windows input that caused
    // it.
    SCOPED_TRACE(c.windows);
    plat_path_target t = plat_path_translate(c.windows);
    EXPECT_EQ(t.native, expand_root(c.native, root_));
    EXPECT_EQ(t.kind, c.kind);
    EXPECT_EQ(t.host, c.host);
    // host_root is checked only for rows that name a host. The "fe80--1s4.ipv6-literal.net" row
    // expects host "fe80::1%4", so the host folder is named after the decoded address and not the
    // literal spelling.
    if (*c.host != '\0') {
      EXPECT_EQ(t.host_root, root_ + "/hosts/" + c.host);
    }
    // plat_path_to_native must return exactly the native path that translate reports for the same
    // input.
    EXPECT_EQ(plat_path_to_native(c.windows), t.native);
  }
}

TEST_F(PathRoot, HostsFolderFromEnvironment) {
  std::string hosts = base_ + "/elsewhere";
  setenv("CVSYS_HOSTS", (hosts + "/").c_str(), 1);
  EXPECT_EQ(plat_hosts_dir(), hosts);
  EXPECT_EQ(plat_path_to_native("\\\\10.1.2.3\\C$\\Windows"), hosts + "/10.1.2.3/c/Windows");
  EXPECT_EQ(plat_host_root("\\\\10.1.2.3"), hosts + "/10.1.2.3");
  // A trailing "/" on the root does not double the separator either.
  unsetenv("CVSYS_HOSTS");
  // With CVSYS_HOSTS removed, the hosts folder falls back to <root>/hosts. A root set with a
  // trailing "/" must still join with single separators.
  setenv("CVSYS_ROOT", (root_ + "/").c_str(), 1);
  EXPECT_EQ(plat_path_to_native("C:\\x"), root_ + "/c/x");
  EXPECT_EQ(plat_hosts_dir(), root_ + "/hosts");
}

// The files are created in mixed case, so a Windows path must match each component
// case-insensitively and come back with the on-disk spelling.
TEST_F(PathRoot, WindowsPathsFindTheRealNameWhateverTheCase) {
  touch("c/Windows/System32/winevt/Logs/Application.evtx", "evtx");
  touch("hosts/127.0.0.2/c/Windows/System32/KERNEL32.DLL", "pe");
  // The host folder itself is upper case, so the decoded "fe80::1" must still find "FE80::1".
  touch("hosts/FE80::1/c/Windows/win.ini", "ini");
  touch("hosts/127.0.0.2/ipc/PIPE/eventlog");
  touch("hosts/127.0.0.2/shares/Logs/App/a.log");

  const struct {
    const char *windows;
    const char *real;
  } cases[] = {
      {"C:\\WINDOWS\\system32\\WinEvt\\LOGS\\application.EVTX",
       "R/c/Windows/System32/winevt/Logs/Application.evtx"},
      {"c:/windows/SYSTEM32/", "R/c/Windows/System32"},
      {"\\\\127.0.0.2\\c$\\WINDOWS\\SYSTEM32\\kernel32.dll",
       "R/hosts/127.0.0.2/c/Windows/System32/KERNEL32.DLL"},
      {"\\\\fe80--1.ipv6-literal.net\\C$\\windows\\WIN.INI", "R/hosts/FE80::1/c/Windows/win.ini"},
      {"\\\\127.0.0.2\\IPC$\\pipe\\EventLog", "R/hosts/127.0.0.2/ipc/PIPE/eventlog"},
      {"\\\\127.0.0.2\\logs\\app\\A.LOG", "R/hosts/127.0.0.2/shares/Logs/App/a.log"},
      {"\\\\?\\UNC\\127.0.0.2\\C$\\windows\\system32\\Kernel32.Dll",
       "R/hosts/127.0.0.2/c/Windows/System32/KERNEL32.DLL"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.windows);
    std::string native = plat_path_to_native(c.windows);
    EXPECT_EQ(native, expand_root(c.real, root_));
    struct stat st;
    // A successful stat proves that the returned path names the real file, not just a string of
    // the expected shape.
    EXPECT_EQ(stat(native.c_str(), &st), 0);
  }
  // host_root also takes the on-disk case of the host folder, not the case that was asked for.
  EXPECT_EQ(plat_path_translate("\\\\fe80--1.ipv6-literal.net\\C$").host_root,
            root_ + "/hosts/FE80::1");

  // Native paths stay case-sensitive: the same spelling as a native path
  // names nothing.
  std::string native = root_ + "/c/windows/system32";
  // A native path is returned untouched even though a case-insensitive match exists, which is why
  // it names nothing.
  EXPECT_EQ(plat_path_to_native(native), native);
  EXPECT_FALSE(fs::exists(native));
}

// Among case variants of one name, the spelling asked for wins when it exists exactly. Otherwise
// the variant first in byte order is chosen.
TEST_F(PathRoot, ExactNameWinsAndAmbiguityResolvesInByteOrder) {
  touch("c/Data/foo", "lower");
  touch("c/Data/Foo", "mixed");
  touch("c/Data/FOO", "upper");
  // "data" has only one candidate, "Data", while "foo" and "Foo" each exist exactly and are taken
  // as asked.
  EXPECT_EQ(plat_path_to_native("C:\\data\\foo"), root_ + "/c/Data/foo");
  EXPECT_EQ(plat_path_to_native("C:\\DATA\\Foo"), root_ + "/c/Data/Foo");
  // No exact match: "FOO" < "Foo" < "foo" in byte order.
  EXPECT_EQ(plat_path_to_native("C:\\data\\fOO"), root_ + "/c/Data/FOO");
}

// Existing components take their real case, and the missing ones ("New", "host_crt.pem") keep the
// case that was asked for.
TEST_F(PathRoot, NewFileUnderDifferentlyCasedFolders) {
  fs::create_directories(root_ + "/c/Program Files/Common Files/Corvane");

  std::string target = plat_path_to_native("c:\\PROGRAM FILES\\common files\\CORVANE\\New\\host_crt.pem");
  EXPECT_EQ(target, root_ + "/c/Program Files/Common Files/Corvane/New/host_crt.pem");
  // mkdir, not create_directories, is used so the test fails unless only the last folder is
  // missing, that is, unless every earlier component mapped onto an existing folder.
  ASSERT_EQ(mkdir(fs::path(target).parent_path().c_str(), 0755), 0);
  std::ofstream(target) << "pem";

  // The file is found again under any spelling, and no differently cased
  // twin folder came into being.
  std::string again = plat_path_to_native("C:\\program files\\COMMON FILES\\corvane\\NEW\\HOST_CRT.PEM");
  // Once "New" exists, any other spelling resolves to the same path, including the file's own
  // name.
  EXPECT_EQ(again, target);
  std::ifstream in(again);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "pem");
  size_t entries = 0;
  for (const auto &e : fs::directory_iterator(root_ + "/c")) {
    (void)e;
    ++entries;
  }
  // Only "Program Files" may sit below c. A second entry would mean that a differently cased twin
  // folder was created.
  EXPECT_EQ(entries, 1u);
}

// Case matching stops at a regular file: "APP.LOG" becomes "app.log", and "Inner" below it keeps
// its asked case because a file has no entries to match.
TEST_F(PathRoot, BelowAFileTheAskedCaseIsKept) {
  touch("c/Logs/app.log");
  EXPECT_EQ(plat_path_to_native("C:\\LOGS\\APP.LOG\\Inner"), root_ + "/c/Logs/app.log/Inner");
}

// A plain test without the fixture, so no machine root is set. Known folder variables expand to
// fixed C: paths whatever their case, other names come from the process environment, and unknown
// or unterminated references stay as written, as in "a%SystemDrive%b%SystemDrive" giving
// "aC:b%SystemDrive".
TEST(ExpandEnvironment, FoldersEnvironmentAndLeftovers) {
  setenv("CVPATH_TEST_VAR", "value", 1);
  // The variable is unset so that a reference to an undefined name is shown to keep its percent
  // signs.
  unsetenv("CVPATH_TEST_UNSET");
  const struct {
    const char *in;
    const char *out;
  } cases[] = {
      {"%SystemRoot%\\System32\\x.dll", "C:\\Windows\\System32\\x.dll"},
      {"%systemroot%\\system32", "C:\\Windows\\system32"},
      {"%windir%;%SystemDrive%\\", "C:\\Windows;C:\\"},
      {"%ProgramFiles%\\A;%CommonProgramFiles%", "C:\\Program Files\\A;C:\\Program Files\\Common Files"},
      {"%ProgramData%", "C:\\ProgramData"},
      {"[%CVPATH_TEST_VAR%]", "[value]"},
      {"%CVPATH_TEST_UNSET%\\x", "%CVPATH_TEST_UNSET%\\x"},
      {"100%", "100%"},
      {"%%", "%%"},
      {"a%SystemDrive%b%SystemDrive", "aC:b%SystemDrive"},
      {"", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(plat_expand_environment(c.in), c.out);
  }
}

// The UNC form of a host name given with or without its leading "\\".
std::string unc(const std::string &name, const std::string &rest) {
  return (name.compare(0, 2, "\\\\") == 0 ? name : "\\\\" + name) + rest;
}

// One arrangement of host folders: environment values relative to base_, the folders to create, an
// optional file that shares a host's name, the names callers use, and the one folder all of them
// must reach.
struct host_layout {
  const char *what;
  const char *hosts_env;  // $CVSYS_HOSTS below the test folder; null: <root>/hosts
  const char *root_env;   // $CVSYS_ROOT below the test folder
  std::vector<const char *> folders;  // host folders (each with its drive C:)
  const char *plain_file;             // a regular file in the hosts folder, or null
  std::vector<const char *> names;    // how callers name the host
  const char *expected;               // the folder all of them must reach
};

// Each name must reach the same folder through plat_host_root, plat_find_host_root, path
// translation, a file created through C$, and a registry connect.
TEST_F(PathRoot, FilesAndRegistryMeetInTheSameHostFolder) {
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
    // Each layout sets its own root. "machine/" checks that the trailing separator still yields
    // root_/hosts, which the default hosts value below assumes.
    setenv("CVSYS_ROOT", (base_ + "/" + l.root_env).c_str(), 1);
    std::string hosts = root_ + "/hosts";
    if (l.hosts_env != nullptr) {
      setenv("CVSYS_HOSTS", (base_ + "/" + l.hosts_env).c_str(), 1);
      // The expected folder is built without the trailing slashes of "h4//", matching the stripped
      // form the functions must return.
      hosts = base_ + "/" + l.hosts_env;
      while (hosts.back() == '/') hosts.pop_back();
    } else {
      unsetenv("CVSYS_HOSTS");
    }
    // Each host folder gets its c subfolder, so C$ paths have a drive folder to land in.
    for (const char *f : l.folders) fs::create_directories(hosts + "/" + f + "/c");
    // In layout h3 the plain file "fe80::b" matches the asked name exactly but is not a folder, so
    // resolution must pass over it to "FE80::B".
    if (l.plain_file != nullptr) std::ofstream(hosts + "/" + l.plain_file) << "not a host";
    const std::string want = hosts + "/" + l.expected;

    for (size_t i = 0; i < l.names.size(); ++i) {
      const std::string name = l.names[i];
      SCOPED_TRACE(name);
      // Each name writes its own marker ("from0.txt", "from1.txt", ...) as both a file and a
      // registry value name, so the checks after the loop can tell which spellings reached the
      // folder.
      const std::string marker = "from" + std::to_string(i) + ".txt";
      // The path side: translation and a real file created through the share.
      EXPECT_EQ(plat_host_root(name), want);
      // plat_find_host_root agrees here only because the folder exists. For a missing host it
      // returns "", as the next test shows.
      EXPECT_EQ(plat_find_host_root(name), want);
      EXPECT_EQ(plat_path_translate(unc(name, "\\C$\\" + marker)).host_root, want);
      int fd = -1;
      // 0u is success. The descriptor is closed at once because only the file's location matters.
      ASSERT_EQ(plat_file_open(unc(name, "\\C$\\" + marker), O_CREAT | O_WRONLY, 0600, &fd), 0u);
      close(fd);
      // The registry side: a value written through a remote connect.
      plat_hkey hive = nullptr, key = nullptr;
      // Connecting by the same name must open the store kept in the host folder, which is checked
      // below as registry.db.
      ASSERT_EQ(plat_reg_connect_registry(name.c_str(), PLAT_HKEY_LOCAL_MACHINE, &hive), PLAT_REG_OK);
      ASSERT_EQ(plat_reg_create_key(hive, "SOFTWARE\\HostRootTest", PLAT_KEY_ALL_ACCESS, &key, nullptr),
                PLAT_REG_OK);
      // The data is the name with its terminator, name.size() + 1 bytes, and the value is named
      // after the marker, so each spelling adds a distinct value.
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
    // Every other entry in the hosts folder, such as the other case variant or the plain file,
    // must have received neither the store nor the first marker.
    for (const auto &e : fs::directory_iterator(hosts)) {
      if (e.path() == want) continue;
      EXPECT_FALSE(fs::exists(e.path() / "registry.db")) << e.path();
      EXPECT_FALSE(fs::exists(e.path() / "c" / "from0.txt")) << e.path();
    }
    // One store: the first spelling reads what every other one wrote.
    plat_hkey hive = nullptr, key = nullptr;
    // Reconnecting with the first spelling after all the writes shows that they share one store.
    ASSERT_EQ(plat_reg_connect_registry(l.names[0], PLAT_HKEY_LOCAL_MACHINE, &hive), PLAT_REG_OK);
    ASSERT_EQ(plat_reg_open_key(hive, "SOFTWARE\\HostRootTest", PLAT_KEY_READ, &key), PLAT_REG_OK);
    uint32_t values = 0;
    EXPECT_EQ(plat_reg_query_info_key(key, nullptr, nullptr, &values, nullptr, nullptr), PLAT_REG_OK);
    // There is one value per name, so the first layout, with four names, must report 4.
    EXPECT_EQ(values, l.names.size());
    plat_reg_close_key(key);
    plat_reg_close_key(hive);
  }
}

TEST_F(PathRoot, MissingHostsAndNamesThatCannotBeHosts) {
  // A host without a folder: paths name the place a new host would go, the
  // registry and the search find nothing.
  fs::create_directories(root_ + "/hosts");
  // plat_host_root only builds the path, so it names a folder even when none exists.
  EXPECT_EQ(plat_host_root("\\\\127.0.0.9"), root_ + "/hosts/127.0.0.9");
  // The search, the registry connect and the file open all require the folder to exist, and the
  // failed open must not create it.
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

  // Empty names, a bare "\\", dot names and names with a separator cannot be one folder below
  // hosts, so all three functions return "".
  for (const char *bad : {"", "\\\\", ".", "..", "\\\\..", "a/b", "a\\b"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(plat_host_address(bad), "");
    EXPECT_EQ(plat_host_root(bad), "");
    EXPECT_EQ(plat_find_host_root(bad), "");
  }
}

// plat_host_address strips a leading "\\" and decodes ".ipv6-literal.net" names, with "-" becoming
// ":" and "s" or "S" becoming "%", while keeping the case. The rows show is_numeric rejecting an
// empty or repeated zone, brackets, names and an octet above 255.
TEST_F(PathRoot, AddressForms) {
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
