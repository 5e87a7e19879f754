// The platform's directory search: how Windows reads a name expression,
// which names match it, and searches of real folders below Windows and
// native paths.
#include "fs/plat_find.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "find_env.h"
#include "kobj/plat_winerr.h"

namespace {

std::string narrow(std::u16string_view s) {
  std::string out;
  for (char16_t c : s) out += c < 0x80 ? static_cast<char>(c) : '#';
  return out;
}

struct Found {
  std::u16string name;
  plat_find_data data;
};

// Runs a whole search: the result of the first call and every entry.
uint32_t search(const std::u16string &path, std::vector<Found> *out) {
  out->clear();
  plat_find_data d;
  plat_find_handle h = nullptr;
  uint32_t rc = plat_find_first(path.c_str(), &d, &h);
  if (rc != 0) {
    EXPECT_EQ(h, nullptr);
    return rc;
  }
  do {
    out->push_back({d.name, d});
  } while (plat_find_next(h, &d) == 0);
  EXPECT_EQ(plat_find_next(h, &d), PLAT_ERROR_NO_MORE_FILES);
  plat_find_close(h);
  return 0;
}

std::vector<std::u16string> names_of(const std::vector<Found> &f) {
  std::vector<std::u16string> n;
  for (const Found &e : f) n.push_back(e.name);
  return n;
}

TEST(PlatFindExpression, TranslatesAsWindowsDoes) {
  const struct {
    std::u16string in, out;
  } cases[] = {
      {u"*.*", u"*"},          {u"*.*.", u"*"},         {u"*.log", u"<.log"},
      {u"app*.log", u"app<.log"}, {u"a.*", u"a\"*"},    {u"?.?", u">\">"},
      {u"a?", u"a>"},          {u"*.", u"<"},           {u"a?.", u"a>"},
      {u"f*.*f", u"f<\"*f"},   {u"app.log ", u"app.log"}, {u"app.log..", u"app.log"},
      {u".", u"."},            {u"..", u".."},          {u"**", u"**"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(plat_find_translate_expression(c.in), c.out) << narrow(c.in);
}

TEST(PlatFindExpression, MatchesNamesWithDosRules) {
  const struct {
    std::u16string mask, name;
    bool ignore_case, match;
  } cases[] = {
      {u"*.log", u"app.log", true, true},
      {u"*.log", u"app.log.1", true, false},   // the DOS star stops at the last dot
      {u"*.log", u"a.b.log", true, true},
      {u"*.txt", u".txt", true, true},
      {u"*.*", u"noext", true, true},
      {u"*.", u"noext", true, true},
      {u"*.", u"a.b", true, false},
      {u"a?", u"a", true, true},                // "?" may match nothing at the end
      {u"a?", u"ab", true, true},
      {u"a?", u"abc", true, false},
      {u"a?", u"a.b", true, false},
      {u"log?.txt", u"log.txt", true, true},    // ... or before a dot
      {u"?.?", u"a", true, true},
      {u"?.?", u"a.b", true, true},
      {u"?.?", u"ab.c", true, false},
      {u"?", u".", true, false},
      {u"a.*", u"a", true, true},               // the DOS dot matches the end
      {u"a.*", u"a.txt", true, true},
      {u"a.*", u"ab", true, false},
      {u"a*b*c", u"aXbYc", true, true},
      {u"a*b*c", u"aXbYcd", true, false},
      {u"*", u".", true, true},
      {u"APP*.LOG", u"app2.log", true, true},
      {u"APP*.LOG", u"app2.log", false, false},
      {u"\u00e4*", u"\u00c4.log", true, true},  // Unicode upper case
      {u"*1", u"LongFile", true, false},        // no short 8.3 names
  };
  for (const auto &c : cases) {
    const std::u16string expr = plat_find_translate_expression(c.mask);
    EXPECT_EQ(plat_find_name_in_expression(expr, c.name, c.ignore_case), c.match)
        << narrow(c.mask) << " ~ " << narrow(c.name) << " ignore_case " << c.ignore_case;
  }
}

TEST(PlatFindExpression, ManyStarsStayCheap) {
  // A backtracking matcher would take ages here.
  const std::u16string expr = plat_find_translate_expression(u"*a*a*a*a*a*a*a*a*a*a*a*a*b");
  const std::u16string name(250, u'a');
  EXPECT_FALSE(plat_find_name_in_expression(expr, name, true));
}

class PlatFindDir : public ::testing::Test {
 protected:
  void SetUp() override {
    logs_ = drive_c() + "/Logs";
    std::filesystem::remove_all(logs_);
    std::filesystem::create_directories(logs_ + "/sub");
    put_file(logs_ + "/app.log", "12345");
    put_file(logs_ + "/App2.log", "1234567");
    put_file(logs_ + "/a.log.1", "");
  }
  std::string logs_;
};

TEST_F(PlatFindDir, WindowsPathsMatchWithoutCaseInNameOrder) {
  std::vector<Found> f;
  ASSERT_EQ(search(u"C:\\LOGS\\app*.log", &f), 0u);
  EXPECT_EQ(names_of(f), (std::vector<std::u16string>{u"app.log", u"App2.log"}));
  EXPECT_EQ(f[0].data.size, 5u);
  EXPECT_EQ(f[1].data.size, 7u);
  EXPECT_EQ(f[0].data.attributes, PLAT_FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_EQ(f[0].data.alternate_name[0], u'\0');

  // A folder other than a root lists "." and ".." first.
  ASSERT_EQ(search(u"c:/logs/*", &f), 0u);
  EXPECT_EQ(names_of(f), (std::vector<std::u16string>{u".", u"..", u"a.log.1", u"app.log",
                                                      u"App2.log", u"sub"}));
  for (const Found &e : f) {
    const bool dir = e.name == u"." || e.name == u".." || e.name == u"sub";
    EXPECT_EQ((e.data.attributes & PLAT_FILE_ATTRIBUTE_DIRECTORY) != 0, dir) << narrow(e.name);
    if (dir) {
      EXPECT_EQ(e.data.size, 0u);
    }
  }
  // The root of a drive does not.
  ASSERT_EQ(search(u"C:\\*", &f), 0u);
  for (const Found &e : f) EXPECT_TRUE(e.name != u"." && e.name != u"..");
}

TEST_F(PlatFindDir, NativePathsMatchExactly) {
  std::vector<Found> f;
  const std::u16string dir(logs_.begin(), logs_.end());
  ASSERT_EQ(search(dir + u"/app*.log", &f), 0u);
  EXPECT_EQ(names_of(f), (std::vector<std::u16string>{u"app.log"}));
  EXPECT_EQ(search(dir + u"/APP*.LOG", &f), PLAT_ERROR_FILE_NOT_FOUND);
}

TEST_F(PlatFindDir, TimesAndAttributes) {
  const std::string path = logs_ + "/app.log";
  const timespec times[2] = {{1300000000, 0}, {1400000000, 123456700}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  std::vector<Found> f;
  ASSERT_EQ(search(u"C:\\Logs\\app.log", &f), 0u);
  ASSERT_EQ(f.size(), 1u);
  const uint64_t epoch = 116444736000000000ull;
  EXPECT_EQ(f[0].data.last_write_time, epoch + 14000000001234567ull);
  EXPECT_EQ(f[0].data.last_access_time, epoch + 13000000000000000ull);
  EXPECT_GT(f[0].data.creation_time, epoch);
  EXPECT_EQ(f[0].data.attributes, PLAT_FILE_ATTRIBUTE_ARCHIVE | PLAT_FILE_ATTRIBUTE_READONLY);

  // A link to nothing is reported by itself.
  ASSERT_EQ(symlink("missing", (logs_ + "/gone.log").c_str()), 0);
  ASSERT_EQ(search(u"C:\\Logs\\gone.log", &f), 0u);
  EXPECT_EQ(f[0].data.attributes, PLAT_FILE_ATTRIBUTE_ARCHIVE | PLAT_FILE_ATTRIBUTE_REPARSE_POINT);
}

TEST_F(PlatFindDir, NamesThatAreNotUtf8) {
  put_file(logs_ + "/\xff\xfe.log", "x");
  std::vector<Found> f;
  ASSERT_EQ(search(u"C:\\Logs\\*.log", &f), 0u);
  EXPECT_EQ(names_of(f), (std::vector<std::u16string>{u"app.log", u"App2.log",
                                                      u"\uFFFD\uFFFD.log"}));
}

TEST_F(PlatFindDir, Errors) {
  const struct {
    std::u16string path;
    uint32_t rc;
  } cases[] = {
      {u"C:\\nothere\\*", PLAT_ERROR_PATH_NOT_FOUND},
      {u"C:\\Logs\\app.log\\*", PLAT_ERROR_DIRECTORY},
      {u"C:\\Logs\\*.none", PLAT_ERROR_FILE_NOT_FOUND},
      {u"C:\\Logs\\", PLAT_ERROR_FILE_NOT_FOUND},
      {u"C:\\Lo*\\*", PLAT_ERROR_INVALID_NAME},
      {std::u16string(u"C:\\") + char16_t(0xD800) + u"\\*", PLAT_ERROR_INVALID_NAME},
  };
  std::vector<Found> f;
  for (const auto &c : cases) EXPECT_EQ(search(c.path, &f), c.rc) << narrow(c.path);

  plat_find_data d;
  plat_find_handle h = nullptr;
  EXPECT_EQ(plat_find_first(nullptr, &d, &h), PLAT_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(plat_find_next(nullptr, &d), PLAT_ERROR_INVALID_HANDLE);
}

TEST_F(PlatFindDir, ResultsAreFixedWhenTheSearchStarts) {
  plat_find_data d;
  plat_find_handle h = nullptr;
  ASSERT_EQ(plat_find_first(u"C:\\Logs\\*.log", &d, &h), 0u);
  EXPECT_EQ(std::u16string(d.name), u"app.log");
  std::filesystem::remove_all(logs_);
  ASSERT_EQ(plat_find_next(h, &d), 0u);
  EXPECT_EQ(std::u16string(d.name), u"App2.log");
  EXPECT_EQ(d.size, 7u);
  EXPECT_EQ(plat_find_next(h, &d), PLAT_ERROR_NO_MORE_FILES);
  plat_find_close(h);
}

}  // namespace
