// Windows paths translated into paths of this host: the forms, the
// normalisation, and case-insensitive resolution against real files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fs/plat_path.h"

namespace fs = std::filesystem;

namespace {

class PathRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/cvpath-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    root_ = base_ + "/machine";
    fs::create_directories(root_);
    setenv("CVSYS_ROOT", root_.c_str(), 1);
    unsetenv("CVSYS_HOSTS");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(base_, ec);
    unsetenv("CVSYS_HOSTS");
  }

  // Creates a file (and its folders) below the root.
  void touch(const std::string &rel, const std::string &content = "x") {
    fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
  }

  std::string base_;
  std::string root_;
};

// "R" in an expectation stands for the machine root.
std::string expand_root(const std::string &expected, const std::string &root) {
  if (expected.compare(0, 1, "R") == 0) return root + expected.substr(1);
  return expected;
}

struct translation {
  const char *windows;
  const char *native;
  plat_path_kind kind;
  const char *host;
};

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
    SCOPED_TRACE(c.windows);
    plat_path_target t = plat_path_translate(c.windows);
    EXPECT_EQ(t.native, expand_root(c.native, root_));
    EXPECT_EQ(t.kind, c.kind);
    EXPECT_EQ(t.host, c.host);
    if (*c.host != '\0') {
      EXPECT_EQ(t.host_root, root_ + "/hosts/" + c.host);
    }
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
  setenv("CVSYS_ROOT", (root_ + "/").c_str(), 1);
  EXPECT_EQ(plat_path_to_native("C:\\x"), root_ + "/c/x");
  EXPECT_EQ(plat_hosts_dir(), root_ + "/hosts");
}

TEST_F(PathRoot, WindowsPathsFindTheRealNameWhateverTheCase) {
  touch("c/Windows/System32/winevt/Logs/Application.evtx", "evtx");
  touch("hosts/127.0.0.2/c/Windows/System32/KERNEL32.DLL", "pe");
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
    EXPECT_EQ(stat(native.c_str(), &st), 0);
  }
  EXPECT_EQ(plat_path_translate("\\\\fe80--1.ipv6-literal.net\\C$").host_root,
            root_ + "/hosts/FE80::1");

  // Native paths stay case-sensitive: the same spelling as a native path
  // names nothing.
  std::string native = root_ + "/c/windows/system32";
  EXPECT_EQ(plat_path_to_native(native), native);
  EXPECT_FALSE(fs::exists(native));
}

TEST_F(PathRoot, ExactNameWinsAndAmbiguityResolvesInByteOrder) {
  touch("c/Data/foo", "lower");
  touch("c/Data/Foo", "mixed");
  touch("c/Data/FOO", "upper");
  EXPECT_EQ(plat_path_to_native("C:\\data\\foo"), root_ + "/c/Data/foo");
  EXPECT_EQ(plat_path_to_native("C:\\DATA\\Foo"), root_ + "/c/Data/Foo");
  // No exact match: "FOO" < "Foo" < "foo" in byte order.
  EXPECT_EQ(plat_path_to_native("C:\\data\\fOO"), root_ + "/c/Data/FOO");
}

TEST_F(PathRoot, NewFileUnderDifferentlyCasedFolders) {
  fs::create_directories(root_ + "/c/Program Files/Common Files/Corvane");

  std::string target = plat_path_to_native("c:\\PROGRAM FILES\\common files\\CORVANE\\New\\host_crt.pem");
  EXPECT_EQ(target, root_ + "/c/Program Files/Common Files/Corvane/New/host_crt.pem");
  ASSERT_EQ(mkdir(fs::path(target).parent_path().c_str(), 0755), 0);
  std::ofstream(target) << "pem";

  // The file is found again under any spelling, and no differently cased
  // twin folder came into being.
  std::string again = plat_path_to_native("C:\\program files\\COMMON FILES\\corvane\\NEW\\HOST_CRT.PEM");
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
  EXPECT_EQ(entries, 1u);
}

TEST_F(PathRoot, BelowAFileTheAskedCaseIsKept) {
  touch("c/Logs/app.log");
  EXPECT_EQ(plat_path_to_native("C:\\LOGS\\APP.LOG\\Inner"), root_ + "/c/Logs/app.log/Inner");
}

TEST(ExpandEnvironment, FoldersEnvironmentAndLeftovers) {
  setenv("CVPATH_TEST_VAR", "value", 1);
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

}  // namespace
