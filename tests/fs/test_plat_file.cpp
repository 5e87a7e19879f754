// File operations on Windows paths: copies (also to NUL), links, file
// information, times, attributes, delete, move, remove, and the rule that a
// link inside a host's root never leads outside it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fs/plat_file.h"
#include "kobj/plat_winerr.h"
#include "security/plat_security.h"
#include "text/plat_utf16.h"

namespace fs = std::filesystem;

namespace {

struct Files : ::testing::Test {
  std::string root, host, outside;
  void SetUp() override {
    char tmpl[] = "/tmp/cv-file-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    setenv("CVSYS_ROOT", (root + "/m").c_str(), 1);
    unsetenv("CVSYS_HOSTS");
    host = root + "/m/hosts/127.0.0.2";
    outside = root + "/outside";
    fs::create_directories(root + "/m/c/data");
    fs::create_directories(host + "/c/Windows/System32");
    fs::create_directories(outside);
    write(root + "/m/c/data/a.txt", "alpha");
    write(host + "/c/Windows/System32/kernel32.dll", "kernel");
    write(outside + "/secret.txt", "secret");
  }
  void TearDown() override {
    plat_revert_to_self();
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(root);
  }
  static void write(const std::string &p, const std::string &text) { std::ofstream(p, std::ios::binary) << text; }
  static std::string read(const std::string &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

std::u16string w(const std::string &s) { return plat_utf8_to_utf16(s); }

TEST_F(Files, CopyLinksAndInformation) {
  // Copies keep the content and the last-write time.
  plat_file_attribute_data src, dst;
  ASSERT_EQ(plat_get_file_attributes_ex(u"C:\\DATA\\A.TXT", &src), 0u);
  ASSERT_EQ(plat_copy_file(u"C:\\data\\a.txt", u"C:\\data\\b.txt", true), 0u);
  EXPECT_EQ(read(root + "/m/c/data/b.txt"), "alpha");
  ASSERT_EQ(plat_get_file_attributes_ex(u"C:\\data\\b.txt", &dst), 0u);
  EXPECT_EQ(dst.last_write_time, src.last_write_time);
  EXPECT_EQ(dst.size, 5u);
  struct {
    const char16_t *from, *to;
    bool fail_if_exists;
    uint32_t code;
  } copies[] = {
      {u"C:\\data\\a.txt", u"C:\\data\\b.txt", true, PLAT_ERROR_FILE_EXISTS},
      {u"C:\\data\\a.txt", u"C:\\data\\b.txt", false, 0},
      {u"C:\\data\\missing.txt", u"C:\\data\\c.txt", false, PLAT_ERROR_FILE_NOT_FOUND},
      {u"C:\\nofolder\\a.txt", u"C:\\data\\c.txt", false, PLAT_ERROR_PATH_NOT_FOUND},
      {u"C:\\data\\a.txt", u"C:\\nofolder\\c.txt", false, PLAT_ERROR_PATH_NOT_FOUND},
      {u"C:\\data\\a.txt", u"NUL", false, 0},
      {u"\\\\127.0.0.2\\C$\\WINDOWS\\SYSTEM32\\KERNEL32.DLL", u"NUL", false, 0},
      {u"C:\\data", u"C:\\data\\d.txt", false, PLAT_ERROR_ACCESS_DENIED},
  };
  for (const auto &c : copies) {
    SCOPED_TRACE(plat_utf16_to_utf8(c.from) + " -> " + plat_utf16_to_utf8(c.to));
    EXPECT_EQ(plat_copy_file(c.from, c.to, c.fail_if_exists), c.code);
  }

  // A hard link is the same file: one index, two links.
  ASSERT_EQ(plat_create_hard_link(u"C:\\data\\hard.txt", u"C:\\data\\a.txt"), 0u);
  EXPECT_EQ(plat_create_hard_link(u"C:\\data\\hard.txt", u"C:\\data\\a.txt"), PLAT_ERROR_ALREADY_EXISTS);
  EXPECT_EQ(plat_create_hard_link(u"C:\\data\\x.txt", u"C:\\data\\none.txt"), PLAT_ERROR_FILE_NOT_FOUND);
  plat_handle a = nullptr, hl = nullptr, b = nullptr;
  ASSERT_EQ(plat_open_file(u"C:\\data\\a.txt", false, &a), 0u);
  ASSERT_EQ(plat_open_file(u"C:\\data\\hard.txt", false, &hl), 0u);
  ASSERT_EQ(plat_open_file(u"C:\\data\\b.txt", false, &b), 0u);
  plat_file_information ia, ih, ib;
  ASSERT_EQ(plat_get_file_information_by_handle(a, &ia), 0u);
  ASSERT_EQ(plat_get_file_information_by_handle(hl, &ih), 0u);
  ASSERT_EQ(plat_get_file_information_by_handle(b, &ib), 0u);
  EXPECT_EQ(ia.file_index, ih.file_index);
  EXPECT_NE(ia.file_index, ib.file_index);
  EXPECT_EQ(ia.number_of_links, 2u);
  EXPECT_EQ(ib.number_of_links, 1u);
  EXPECT_EQ(ia.volume_serial_number, ib.volume_serial_number);
  EXPECT_EQ(ia.size, 5u);
  EXPECT_EQ(ia.attributes, PLAT_FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_EQ(plat_get_file_information_by_handle(nullptr, &ia), PLAT_ERROR_INVALID_HANDLE);
  plat_close_handle(a);
  plat_close_handle(hl);
  plat_close_handle(b);

  // Symbolic links (file and folder) are followed.
  ASSERT_EQ(plat_create_symbolic_link(u"C:\\data\\sym.txt", u"C:\\data\\a.txt", 0), 0u);
  ASSERT_EQ(plat_create_symbolic_link(u"C:\\data\\rel.txt", u"a.txt", 0), 0u);
  ASSERT_EQ(plat_create_symbolic_link(u"C:\\dir", u"C:\\data", 1), 0u);
  EXPECT_EQ(plat_create_symbolic_link(u"C:\\dir", u"C:\\data", 1), PLAT_ERROR_ALREADY_EXISTS);
  EXPECT_EQ(read(root + "/m/c/data/rel.txt"), "alpha");
  ASSERT_EQ(plat_copy_file(u"C:\\dir\\sym.txt", u"C:\\data\\via.txt", true), 0u);
  EXPECT_EQ(read(root + "/m/c/data/via.txt"), "alpha");
}

TEST_F(Files, TimesAttributesAndRemoval) {
  plat_handle h = nullptr;
  ASSERT_EQ(plat_open_file(u"C:\\data\\a.txt", true, &h), 0u);
  const uint64_t t = 130000000000000000ull;  // 2012-12-15
  const uint64_t t2 = t + 10000000;
  ASSERT_EQ(plat_set_file_time(h, nullptr, &t, &t2), 0u);
  uint64_t c = 0, la = 0, lw = 0;
  ASSERT_EQ(plat_get_file_time(h, &c, &la, &lw), 0u);
  EXPECT_EQ(la, t);
  EXPECT_EQ(lw, t2);
  EXPECT_NE(c, 0u);
  plat_close_handle(h);
  // A folder's times too (the download time stamp of a repository folder).
  ASSERT_EQ(plat_open_file(u"C:\\data", true, &h), 0u);
  ASSERT_EQ(plat_set_file_time(h, nullptr, nullptr, &t), 0u);
  plat_file_attribute_data d;
  ASSERT_EQ(plat_get_file_attributes_ex(u"C:\\data", &d), 0u);
  EXPECT_EQ(d.last_write_time, t);
  EXPECT_EQ(d.attributes, PLAT_FILE_ATTRIBUTE_DIRECTORY);
  plat_close_handle(h);

  // Read-only: shown, and refuses deletion until cleared.
  ASSERT_EQ(plat_set_file_attributes(u"C:\\data\\a.txt", PLAT_FILE_ATTRIBUTE_READONLY), 0u);
  ASSERT_EQ(plat_get_file_attributes_ex(u"C:\\data\\a.txt", &d), 0u);
  EXPECT_EQ(d.attributes, PLAT_FILE_ATTRIBUTE_ARCHIVE | PLAT_FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(plat_delete_file(u"C:\\data\\a.txt"), PLAT_ERROR_ACCESS_DENIED);
  ASSERT_EQ(plat_set_file_attributes(u"C:\\data\\a.txt", PLAT_FILE_ATTRIBUTE_NORMAL), 0u);

  // Move: refuses an existing target unless asked to replace it.
  write(root + "/m/c/data/b.txt", "beta");
  EXPECT_EQ(plat_move_file_ex(u"C:\\data\\a.txt", u"C:\\data\\b.txt", 0), PLAT_ERROR_ALREADY_EXISTS);
  ASSERT_EQ(plat_move_file_ex(u"C:\\data\\a.txt", u"C:\\data\\b.txt", PLAT_MOVEFILE_REPLACE_EXISTING), 0u);
  EXPECT_EQ(read(root + "/m/c/data/b.txt"), "alpha");
  EXPECT_EQ(plat_move_file_ex(u"C:\\data\\a.txt", u"C:\\data\\c.txt", 0), PLAT_ERROR_FILE_NOT_FOUND);

  ASSERT_EQ(plat_create_directory(u"C:\\data\\sub"), 0u);
  EXPECT_EQ(plat_create_directory(u"C:\\data\\sub"), PLAT_ERROR_ALREADY_EXISTS);
  EXPECT_EQ(plat_create_directory(u"C:\\none\\sub"), PLAT_ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(plat_remove_directory(u"C:\\data"), PLAT_ERROR_DIR_NOT_EMPTY);
  EXPECT_EQ(plat_remove_directory(u"C:\\data\\b.txt"), PLAT_ERROR_DIRECTORY);
  EXPECT_EQ(plat_delete_file(u"C:\\data\\sub"), PLAT_ERROR_ACCESS_DENIED);
  ASSERT_EQ(plat_remove_directory(u"C:\\data\\sub"), 0u);
  ASSERT_EQ(plat_delete_file(u"C:\\data\\b.txt"), 0u);
  EXPECT_EQ(plat_delete_file(u"C:\\data\\b.txt"), PLAT_ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(plat_remove_directory(u"C:\\data"), 0u);
}

TEST_F(Files, LinksInAHostRootNeverLeadOutside) {
  const std::string sys = host + "/c/Windows/System32";
  fs::create_symlink(outside + "/secret.txt", sys + "/abs-out.dll");
  fs::create_symlink("../../../../../../outside/secret.txt", sys + "/rel-out.dll");
  fs::create_symlink(outside, sys + "/dir-out");
  fs::create_symlink(sys + "/kernel32.dll", sys + "/abs-in.dll");
  fs::create_symlink("kernel32.dll", sys + "/rel-in.dll");
  fs::create_symlink(outside + "/missing.txt", sys + "/dangling-out.dll");
  const std::string unc = "\\\\127.0.0.2\\C$\\Windows\\System32\\";
  struct {
    const char *name;
    uint32_t code;
  } cases[] = {
      {"abs-out.dll", PLAT_ERROR_SYMLINK_CLASS_DISABLED},
      {"rel-out.dll", PLAT_ERROR_SYMLINK_CLASS_DISABLED},
      {"dir-out\\secret.txt", PLAT_ERROR_SYMLINK_CLASS_DISABLED},
      {"dangling-out.dll", PLAT_ERROR_SYMLINK_CLASS_DISABLED},
      {"abs-in.dll", 0},
      {"rel-in.dll", 0},
      {"kernel32.dll", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::u16string p = w(unc + c.name);
    plat_file_attribute_data d;
    EXPECT_EQ(plat_get_file_attributes_ex(p.c_str(), &d), c.code);
    EXPECT_EQ(plat_copy_file(p.c_str(), w(root + "/copy.bin").c_str(), false), c.code);
    plat_handle h = nullptr;
    EXPECT_EQ(plat_open_file(p.c_str(), false, &h), c.code);
    if (h != nullptr) plat_close_handle(h);
    if (c.code == 0) {
      EXPECT_EQ(read(root + "/copy.bin"), "kernel");
    }
  }
  // Writing through a folder link that leaves the root is refused too.
  EXPECT_EQ(plat_copy_file(w(unc + "kernel32.dll").c_str(), w(unc + "dir-out\\planted.dll").c_str(), false),
            PLAT_ERROR_SYMLINK_CLASS_DISABLED);
  EXPECT_FALSE(fs::exists(outside + "/planted.dll"));
  // A link in the host's root that points out of it is removed as a link.
  ASSERT_EQ(plat_delete_file(w(unc + "abs-out.dll").c_str()), 0u);
  EXPECT_EQ(read(outside + "/secret.txt"), "secret");
  // The same links on this machine's own drive are followed.
  fs::create_symlink(outside + "/secret.txt", root + "/m/c/data/out.txt");
  plat_file_attribute_data d;
  EXPECT_EQ(plat_get_file_attributes_ex(u"C:\\data\\out.txt", &d), 0u);
}

TEST_F(Files, HostPathsNeedTheHostsCredentials) {
  ASSERT_EQ(plat_account_set("127.0.0.2", "ops", "pw", nullptr, nullptr), 0u);
  const char16_t *p = u"\\\\127.0.0.2\\C$\\Windows\\System32\\kernel32.dll";
  EXPECT_EQ(plat_copy_file(p, u"NUL", false), PLAT_ERROR_ACCESS_DENIED);
  plat_handle t = nullptr;
  ASSERT_EQ(plat_logon_user(u"ops", u".", u"bad", PLAT_LOGON32_LOGON_NEW_CREDENTIALS, 0, &t), 0u);
  ASSERT_EQ(plat_impersonate_logged_on_user(t), 0u);
  plat_close_handle(t);
  EXPECT_EQ(plat_copy_file(p, u"NUL", false), PLAT_ERROR_LOGON_FAILURE);
  ASSERT_EQ(plat_logon_user(u"ops", u".", u"pw", PLAT_LOGON32_LOGON_NEW_CREDENTIALS, 0, &t), 0u);
  ASSERT_EQ(plat_impersonate_logged_on_user(t), 0u);
  plat_close_handle(t);
  EXPECT_EQ(plat_copy_file(p, u"NUL", false), 0u);
  EXPECT_EQ(plat_copy_file(u"\\\\127.0.0.9\\C$\\x", u"NUL", false), PLAT_ERROR_BAD_NETPATH);
}

}  // namespace
