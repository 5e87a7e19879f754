// The collector's directory search: the exact mask matcher on top of the
// OS search, the length limits of directory and mask, and what the search
// reports for missing folders and names that cannot be represented.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "ffc_find.h"
#include "find_env.h"

namespace {

// The matcher as the collector defines it, recursively: at a star (and the
// stars and question marks right after it), try every later position whose
// byte is the next mask byte.
bool reference_match(const char *m, const char *n) {
  for (;;) {
    if (*m == '*') {
      while (*m == '*' || *m == '?') ++m;
      if (*m == '\0') return true;
      for (const char *p = n; *p != '\0'; ++p)
        if (*p == *m && reference_match(m, p)) return true;
      return false;
    }
    if (*m == '\0') return *n == '\0';
    if (*n == '\0') return false;
    if (*m != '?' && *m != *n) return false;
    ++m;
    ++n;
  }
}

TEST(FfcMaskMatch, Table) {
  const struct {
    const char *mask, *name;
    bool match;
  } cases[] = {
      {"app*.log", "app.log", true},
      {"app*.log", "App2.log", false},   // exact case
      {"app*.log", "app.log.1", false},
      {"app.log*", "app.log.2.gz", true},
      {"*.log", ".log", true},
      {"?", "", false},                  // "?" needs a byte
      {"a?", "a", false},
      {"a?c", "abc", true},
      {"*?", "", true},                  // "*?" is "*"
      {"a*?", "a", true},
      {"*", "", true},
      {"", "", true},
      {"", "a", false},
      {"a*b*c", "aXbYcZc", true},
      {"a*b*c", "aXbYcZ", false},
      {"*.*", "noext", false},           // no DOS rules here
      {"\xc3\xa4*", "\xc3\xa4x", true},  // bytes, not characters
  };
  for (const auto &c : cases) {
    EXPECT_EQ(ffc_mask_match(c.mask, c.name), c.match) << c.mask << " ~ " << c.name;
    EXPECT_EQ(reference_match(c.mask, c.name), c.match) << c.mask << " ~ " << c.name;
  }
}

TEST(FfcMaskMatch, AgreesWithTheRecursiveDefinition) {
  std::mt19937 rng(12345);
  const char mask_bytes[] = "ab*?";
  const char name_bytes[] = "ab";
  for (int i = 0; i < 20000; ++i) {
    std::string m, n;
    for (int k = static_cast<int>(rng() % 8); k > 0; --k) m += mask_bytes[rng() % 4];
    for (int k = static_cast<int>(rng() % 10); k > 0; --k) n += name_bytes[rng() % 2];
    ASSERT_EQ(ffc_mask_match(m.c_str(), n.c_str()), reference_match(m.c_str(), n.c_str()))
        << "'" << m << "' ~ '" << n << "'";
  }
}

// All names a search returns, and the status that ended it.
int find_all(const std::string &dir, const std::string &mask, std::vector<std::string> *names) {
  names->clear();
  char name[FFC_NAME_SIZE];
  ffc_find_handle *h = nullptr;
  int st = ffc_find_first(dir.c_str(), mask.c_str(), name, &h);
  if (st != 0) {
    EXPECT_EQ(h, nullptr);
    return st;
  }
  while (st == 0) {
    names->push_back(name);
    st = ffc_find_next(h, name);
  }
  ffc_find_close(h);
  return st;
}

TEST(FfcFind, CaseSensitiveMaskOverTheOsSearch) {
  const std::string dir = drive_c() + "/apps";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir + "/app.dir.log");
  put_file(dir + "/app.log", "a");
  put_file(dir + "/App2.log", "b");
  put_file(dir + "/app3.log", "c");
  std::vector<std::string> names;
  // The OS search below a Windows path returns App2.log as well.
  EXPECT_EQ(find_all("C:\\APPS", "app*.log", &names), FFC_STATUS_NO_MORE);
  EXPECT_EQ(names, (std::vector<std::string>{"app.log", "app3.log"}));
  EXPECT_EQ(find_all("C:\\APPS", "*", &names), FFC_STATUS_NO_MORE);
  EXPECT_EQ(names, (std::vector<std::string>{"app.log", "App2.log", "app3.log"}));
  EXPECT_EQ(find_all("C:\\APPS", "none*", &names), FFC_STATUS_NO_MORE);
  EXPECT_TRUE(names.empty());
}

TEST(FfcFind, LengthLimitsCountUtf16Units) {
  // Paths that pass the limits name folders that do not exist: the OS
  // search then fails (5), which shows the limits let them through.
  const std::string base = test_base() + "/";
  auto dir_of = [&](size_t units) { return base + std::string(units - base.size(), 'd'); };
  const std::string e_acute = "\xc3\xa9";  // 2 bytes, 1 unit
  std::string wide_dir = base;
  while (wide_dir.size() - base.size() < 2 * (255 - base.size())) wide_dir += e_acute;

  const struct {
    std::string dir, mask;
    int status;
    const char *logged;
  } cases[] = {
      {dir_of(259), "*", FFC_STATUS_BAD_ARGUMENT, "FFC00403C"},  // no room for "\*"
      {dir_of(257), "*", FFC_STATUS_SEARCH_ERROR, "FFC00404C"},  // 259 units in all
      {dir_of(257), "**", FFC_STATUS_BAD_ARGUMENT, "FFC00403C"},
      {dir_of(260), "*", FFC_STATUS_BAD_ARGUMENT, "FFC00402C [ffc_find_first] path too long"},
      {dir_of(261), "*", FFC_STATUS_BAD_ARGUMENT, "FFC00401C [ffc_find_first] invalid path"},
      {base + "bad\xff", "*", FFC_STATUS_BAD_ARGUMENT, "FFC00401C"},
      {base, "bad\xff", FFC_STATUS_BAD_ARGUMENT, "FFC00403C"},
      {base, std::string(260, '*'), FFC_STATUS_BAD_ARGUMENT, "FFC00403C"},
      // 255 units but about 500 bytes: fits, the units count.
      {wide_dir, "*", FFC_STATUS_SEARCH_ERROR, "FFC00404C [ffc_find_first] system search error"},
  };
  for (const auto &c : cases) {
    log_mark();
    std::vector<std::string> names;
    EXPECT_EQ(find_all(c.dir, c.mask, &names), c.status) << c.dir.size() << " " << c.mask;
    EXPECT_TRUE(logged(c.logged)) << c.logged;
  }
  // The message of an overflow shows directory and mask.
  log_mark();
  std::vector<std::string> names;
  find_all(dir_of(259), "*.log", &names);
  EXPECT_TRUE(logged("FFC00403C [ffc_find_first] Either search mask is invalid or full path "
                     "overflows length limit: '" + dir_of(259) + "/*.log'"));
}

TEST(FfcFind, MissingFolderIsASearchErrorWithTheOsText) {
  log_mark();
  std::vector<std::string> names;
  EXPECT_EQ(find_all("C:\\no\\such\\folder", "*", &names), FFC_STATUS_SEARCH_ERROR);
  EXPECT_TRUE(logged("FFC00404C [ffc_find_first] system search error: (3) "));
  char name[FFC_NAME_SIZE];
  ffc_find_handle *h = nullptr;
  EXPECT_EQ(ffc_find_first(nullptr, "*", name, &h), FFC_STATUS_BAD_ARGUMENT);
  EXPECT_EQ(ffc_find_first("C:\\", nullptr, name, &h), FFC_STATUS_BAD_ARGUMENT);
}

TEST(FfcFind, NamesTooLongInUtf8AreSkipped) {
  // A name of 100 bytes that are not UTF-8 comes back from the OS search as
  // 100 replacement characters: 300 bytes in UTF-8, more than a name holds.
  const std::string dir = make_dir("longnames");
  put_file(dir + "/" + std::string(100, '\xff') + ".log", "x");
  put_file(dir + "/" + std::string(10, '\xff') + ".log", "x");
  put_file(dir + "/ok.log", "x");
  std::vector<std::string> names;
  EXPECT_EQ(find_all(dir, "*", &names), FFC_STATUS_NO_MORE);
  std::string replaced;
  for (int i = 0; i < 10; ++i) replaced += "\xef\xbf\xbd";
  EXPECT_EQ(names, (std::vector<std::string>{"ok.log", replaced + ".log"}));
}

TEST(FfcFind, FolderRemovedDuringTheSearch) {
  const std::string dir = make_dir("vanishing");
  put_file(dir + "/a.log", "1");
  put_file(dir + "/b.log", "2");
  char name[FFC_NAME_SIZE];
  ffc_find_handle *h = nullptr;
  ASSERT_EQ(ffc_find_first(dir.c_str(), "*.log", name, &h), FFC_STATUS_OK);
  EXPECT_STREQ(name, "a.log");
  std::filesystem::remove_all(dir);
  // The search goes on with what it read when it started, then ends.
  EXPECT_EQ(ffc_find_next(h, name), FFC_STATUS_OK);
  EXPECT_STREQ(name, "b.log");
  EXPECT_EQ(ffc_find_next(h, name), FFC_STATUS_NO_MORE);
  ffc_find_close(h);
  // A new search of the folder fails.
  std::vector<std::string> names;
  EXPECT_EQ(find_all(dir, "*.log", &names), FFC_STATUS_SEARCH_ERROR);
}

}  // namespace
