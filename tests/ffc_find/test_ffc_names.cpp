// Rotation-scheme detection of file names, the oldest-first order and the
// one-family check, on names and on real folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "ffc_find.h"
#include "find_env.h"

namespace {

// A names list freed at the end of a test.
struct Names {
  ffc_names_list l{};
  Names() { ffc_names_init(&l); }
  ~Names() { ffc_names_free(&l); }
  Names(const Names &) = delete;
  Names &operator=(const Names &) = delete;
  const ffc_name_entry &operator[](size_t i) const { return l.entries[i]; }
  std::string name(size_t i) const { return ffc_names_name(&l, i); }
  std::string prefix(size_t i) const { return ffc_names_text(&l, l.entries[i].prefix); }
  std::string suffix(size_t i) const { return ffc_names_text(&l, l.entries[i].suffix); }
  std::vector<std::string> all() const {
    std::vector<std::string> v;
    for (size_t i = 0; i < l.count; ++i) v.push_back(name(i));
    return v;
  }
};

stream_entry auto_stream(const std::string &pattern = "*") {
  stream_entry s;
  s.pattern = pattern;
  s.rotation_kind = FFC_ROTATION_UNKNOWN;
  return s;
}

stream_entry date_stream(const char *date_pattern, const std::string &pattern = "*") {
  stream_entry s;
  s.pattern = pattern;
  s.rotation_kind = FFC_ROTATION_DATE;
  s.filename_date_parser.reset(ffc_date_parser_compile(date_pattern, nullptr));
  EXPECT_NE(s.filename_date_parser, nullptr);
  return s;
}

constexpr int64_t k2014_03_01 = 1393632000;  // 2014-03-01 00:00:00 UTC
constexpr int64_t k2024_05_01 = 1714521600;  // 2024-05-01 00:00:00 UTC

TEST(AddNameInfo, DetectsTheRotationKey) {
  const struct {
    const char *name;
    int32_t kind;
    int64_t key;  // date seconds or integer key
    const char *prefix, *suffix;
  } cases[] = {
      {"app.log.2.gz", FFC_ROTATION_INTEGER, 2, "app.log", ""},
      {"APP.LOG.3.BZ2", FFC_ROTATION_INTEGER, 3, "APP.LOG", ""},
      {"app.log.1", FFC_ROTATION_INTEGER, 1, "app.log", ""},
      {"app.log", FFC_ROTATION_UNKNOWN, 0, "app.log", ""},
      {"app2log", FFC_ROTATION_INTEGER, 2, "app", "log"},  // no separator to drop
      {"app.log.10.zip", FFC_ROTATION_INTEGER, 10, "app.log", ""},
      {"x.gzip", FFC_ROTATION_UNKNOWN, 0, "x", ""},
      {".gz", FFC_ROTATION_UNKNOWN, 0, ".gz", ""},          // not longer than the extension
      {"a.tar.gz.gz", FFC_ROTATION_UNKNOWN, 0, "a.tar.gz", ""},  // one extension only
      // Built-in dates, each pattern in its turn.
      {"app.1400000000.log", FFC_ROTATION_DATE, 1400000000, "app", "log"},
      {"app.1400000000", FFC_ROTATION_DATE, 1400000000, "app", ""},
      {"app-03-01-2014.log", FFC_ROTATION_DATE, k2014_03_01, "app", "log"},
      {"app-03-01-14.log", FFC_ROTATION_DATE, k2014_03_01, "app", "log"},
      {"app.03.01.2014.log", FFC_ROTATION_DATE, k2014_03_01, "app", "log"},
      {"app.03.01.14.log", FFC_ROTATION_DATE, k2014_03_01, "app", "log"},
      {"app_03_01_2014.log", FFC_ROTATION_DATE, k2014_03_01, "app", "log"},
      {"app.20140301.log", FFC_ROTATION_DATE, k2014_03_01, "app", "log"},
      {"app.14030105.log", FFC_ROTATION_DATE, k2014_03_01 + 5 * 3600, "app", "log"},
      // Year first, as logrotate's dateext writes it (with and without
      // dashes), and other years up to next year.
      {"app.log-20240501", FFC_ROTATION_DATE, k2024_05_01, "app.log", ""},
      {"app.log-20240501.gz", FFC_ROTATION_DATE, k2024_05_01, "app.log", ""},
      {"app.20240501.log", FFC_ROTATION_DATE, k2024_05_01, "app", "log"},
      {"app-2024-05-01.log", FFC_ROTATION_DATE, k2024_05_01, "app", "log"},
      {"app_2024_05_01.log", FFC_ROTATION_DATE, k2024_05_01, "app", "log"},
      {"app.2024.05.01.log", FFC_ROTATION_DATE, k2024_05_01, "app", "log"},
      {"app.01-02-2021.log", FFC_ROTATION_DATE, 1609545600, "app", "log"},
      // Years before 2000 or after next year send detection to the next
      // pattern.
      {"app.19990101.log", FFC_ROTATION_INTEGER, 19990101, "app", "log"},
      {"app.20990101.log", FFC_ROTATION_INTEGER, 20990101, "app", "log"},
      {"app.4999999999.log", FFC_ROTATION_INTEGER, 4294967295, "app", "log"},  // 2128
      // Numbered rotations stay numbers: four digits are never a year and
      // month, and a date must not be part of a longer run of digits.
      {"app.log.1001", FFC_ROTATION_INTEGER, 1001, "app.log", ""},
      {"app.log.2412", FFC_ROTATION_INTEGER, 2412, "app.log", ""},
      {"app.1012.log", FFC_ROTATION_INTEGER, 1012, "app", "log"},
      {"app.log.1201011", FFC_ROTATION_INTEGER, 1201011, "app.log", ""},
      // A number beyond 32 bits reads as the largest one.
      {"app.log.99999999999", FFC_ROTATION_INTEGER, 4294967295, "app.log", ""},
  };
  const stream_entry s = auto_stream();
  for (const auto &c : cases) {
    Names n;
    ASSERT_TRUE(add_name_info(&n.l, c.name, &s)) << c.name;
    ASSERT_EQ(n.l.count, 1u);
    EXPECT_EQ(n[0].rotation_kind, c.kind) << c.name;
    const int64_t key = c.kind == FFC_ROTATION_DATE ? n[0].date_key
                        : c.kind == FFC_ROTATION_INTEGER ? int64_t{n[0].int_key}
                                                         : 0;
    EXPECT_EQ(key, c.key) << c.name;
    EXPECT_EQ(n.name(0), c.name);
    EXPECT_EQ(n.prefix(0), c.prefix) << c.name;
    EXPECT_EQ(n.suffix(0), c.suffix) << c.name;
  }
}

TEST(AddNameInfo, ConfiguredDatePatternAddsNamesWithoutItWithoutAKey) {
  const stream_entry s = date_stream("YYYY-MM-DD");
  Names n;
  log_mark();
  EXPECT_TRUE(add_name_info(&n.l, "app-2014-03-01.log.gz", &s));
  EXPECT_TRUE(add_name_info(&n.l, "app.log", &s));  // perhaps the active file
  ASSERT_EQ(n.l.count, 2u);
  EXPECT_EQ(n[0].rotation_kind, FFC_ROTATION_DATE);
  EXPECT_EQ(n[0].date_key, k2014_03_01);
  EXPECT_EQ(n.prefix(0), "app");
  EXPECT_EQ(n.suffix(0), "log");
  EXPECT_EQ(n[1].rotation_kind, FFC_ROTATION_UNKNOWN);
  EXPECT_EQ(n.prefix(1), "app.log");
  EXPECT_TRUE(logged("00000T [add_name_info] Original rotation type date, file 'app.log'"));
}

TEST(AddNameInfo, TheActiveFileHasNoKeyWhateverItsNameHolds) {
  const struct {
    const char *mask, *name;
  } cases[] = {
      {"php7.4-fpm.log*", "php7.4-fpm.log"},
      {"app*.2024-05-01.log", "app.2024-05-01.log"},
      {"*.log1", ".log1"},
  };
  for (const auto &c : cases) {
    const stream_entry s = auto_stream(c.mask);
    Names n;
    ASSERT_TRUE(add_name_info(&n.l, c.name, &s));
    EXPECT_EQ(n[0].rotation_kind, FFC_ROTATION_UNKNOWN) << c.name;
    EXPECT_EQ(n.prefix(0), c.name);
    EXPECT_EQ(n.suffix(0), "");
  }
  // Its rotations keep their keys; "?" masks imply no active file.
  const stream_entry s = auto_stream("php7.4-fpm.log*");
  Names n;
  ASSERT_TRUE(add_name_info(&n.l, "php7.4-fpm.log.2.gz", &s));
  EXPECT_EQ(n[0].rotation_kind, FFC_ROTATION_INTEGER);
  EXPECT_EQ(n[0].int_key, 2u);
  const stream_entry q = auto_stream("app.log?");
  ASSERT_TRUE(add_name_info(&n.l, "app.log1", &q));
  EXPECT_EQ(n[1].rotation_kind, FFC_ROTATION_INTEGER);
}

TEST(AddNameInfo, NameTooLongIsLeftOut) {
  const stream_entry s = auto_stream();
  Names n;
  log_mark();
  const std::string name = std::string(255, 'a') + ".log1";  // 260 bytes
  EXPECT_FALSE(add_name_info(&n.l, name.c_str(), &s));
  EXPECT_EQ(n.l.count, 0u);
  EXPECT_TRUE(logged("FFC002944C [add_name_info] [COLLECT] file path '" + name.substr(0, 259) +
                     "..' is too long"));
  EXPECT_TRUE(add_name_info(&n.l, name.substr(1).c_str(), &s));  // 259 bytes
}

TEST(AddNameInfo, ListGrowsPastItsFirstRoom) {
  // More names than the first room of entries and of the text pool.
  const stream_entry s = auto_stream();
  Names n;
  const std::string tail(60, 'x');
  // Keys 3000 to 5999: four-digit numbers, never read as YYMM.
  for (int i = 3000; i < 6000; ++i)
    ASSERT_TRUE(add_name_info(&n.l, ("app.log." + std::to_string(i) + tail).c_str(), &s));
  sort_names(&n.l);
  ASSERT_EQ(n.l.count, 3000u);
  EXPECT_EQ(n.name(0), "app.log.5999" + tail);
  EXPECT_EQ(n.name(2999), "app.log.3000" + tail);
  EXPECT_EQ(n.suffix(1500), tail);
}

std::vector<std::string> sorted(const std::vector<std::string> &names, const stream_entry &s) {
  Names n;
  for (const std::string &name : names) EXPECT_TRUE(add_name_info(&n.l, name.c_str(), &s));
  sort_names(&n.l);
  return n.all();
}

TEST(SortNames, OldestFirst) {
  const stream_entry s = auto_stream();
  const struct {
    std::vector<std::string> expected;  // given reversed and shuffled below
  } cases[] = {
      // integers by value, highest first; the active file last
      {{"app.log.10", "app.log.2.gz", "app.log.1", "app.log"}},
      // dates oldest first, then the active file
      {{"app-12-31-2013.log", "app-03-01-2014.log", "app-03-02-2014.log", "app.log"}},
      // kinds: dates, integers, then the others by name
      {{"x-01-01-2015.log", "a.log.1", "B.log", "a.log", "b.log"}},
      // equal keys by name, byte-wise
      {{"a.log.1", "b.log.1", "\xc3\xa4.log.1"}},
  };
  for (const auto &c : cases) {
    std::vector<std::string> in = c.expected;
    std::reverse(in.begin(), in.end());
    std::rotate(in.begin(), in.begin() + 1, in.end());
    EXPECT_EQ(sorted(in, s), c.expected);
  }
  // A configured date pattern orders by the date, not by the name.
  const stream_entry d = date_stream("DD.MM.YYYY");
  EXPECT_EQ(sorted({"a.01.03.2014", "a.28.02.2014", "a.01.01.2015"}, d),
            (std::vector<std::string>{"a.28.02.2014", "a.01.03.2014", "a.01.01.2015"}));
}

TEST(OneFamily, StrictPairsAndTheLooserLastPair) {
  const stream_entry s = auto_stream();
  const struct {
    std::vector<std::string> names;
    int status;
    const char *logged;  // for the strict pairs
  } cases[] = {
      {{"app.log.2.gz", "app.log.1", "app.log"}, 0, nullptr},
      {{"app.log"}, 0, nullptr},
      {{"a.log", "b.log"}, 9, nullptr},
      // the active file after a dated one: ".log" after the separator is "log"
      {{"app-03-01-2014.log", "app.log"}, 0, nullptr},
      {{"app-03-01-2014.log", "app-03-02-2014.log", "app.log"}, 0, nullptr},
      {{"app-03-01-2014.log", "app.txt"}, 9, nullptr},
      {{"app-03-01-2014.log", "app.log.1"}, 0, nullptr},  // newer integer entry, no suffix
      {{"app-03-01-2014", "app."}, 0, nullptr},           // only separators left
      {{"app.1", "app.log"}, 9, nullptr},                 // ".log" is not the empty suffix
      {{"app-03-01-2014.log", "app.log-5.x"}, 9, nullptr},  // the newer one has a suffix
      {{"APP.LOG.1", "app.log"}, 0, nullptr},             // the last pair ignores case
      {{"APP.log.2", "app.log.1", "app.log"}, 9, "FFC002951C [collect_names] [COLLECT] there are "
                                                 "different streams: 'APP.log*' and 'app.log*'"},
      {{"x.log.2", "y.log.1", "y.log"}, 9, "FFC002951C"},
      {{"app.2.txt", "app.1.log", "app.log"}, 9, "FFC002952C [collect_names] [COLLECT] there are "
                                                 "different streams: 'app*txt' and 'app*log'"},
  };
  for (const auto &c : cases) {
    Names n;
    for (const std::string &name : c.names) ASSERT_TRUE(add_name_info(&n.l, name.c_str(), &s));
    sort_names(&n.l);
    ASSERT_EQ(n.all(), c.names) << "the case lists its names oldest first";
    log_mark();
    EXPECT_EQ(ffc_names_one_family(&n.l), c.status) << c.names.front();
    EXPECT_EQ(logged(c.logged != nullptr ? c.logged : "FFC00295"), c.logged != nullptr)
        << c.names.front();
  }
}

TEST(CollectNames, ListsSortsAndChecksARealFolder) {
  const std::string dir = make_dir("collect");
  put_gzip(dir + "/app.log.2.gz", "two\n");
  put_file(dir + "/app.log.1", "one\n");
  put_file(dir + "/app.log", "zero\n");
  put_file(dir + "/other.txt", "");
  std::filesystem::create_directory(dir + "/app.log.3");  // a folder: skipped
  const stream_entry s = auto_stream("app.log*");
  Names n;
  ffc_names_free(&n.l);  // collect_names makes the list
  log_mark();
  ASSERT_EQ(collect_names(dir.c_str(), &s, &n.l), 0);
  EXPECT_EQ(n.all(), (std::vector<std::string>{"app.log.2.gz", "app.log.1", "app.log"}));
  EXPECT_TRUE(logged("FFC00000T [collect_names] Addiing file app.log.1 to names list"));
  EXPECT_TRUE(logged("FFC00000T [sort_names] sorted elem[0] - app.log.2.gz"));
  EXPECT_TRUE(logged("FFC00000T [add_name_info] Rotation scheme - int"));
  EXPECT_TRUE(logged("FFC00000T [add_name_info] file: 'app.log.1', prefix : 'app.log', "
                     "suffix : ''"));

  // Two families under one mask.
  const stream_entry all_logs = auto_stream("*.log");
  put_file(dir + "/b.log", "");
  Names two;
  ffc_names_free(&two.l);
  EXPECT_EQ(collect_names(dir.c_str(), &all_logs, &two.l), 9);
}

TEST(CollectNames, CommonLayoutsAreOneFamilyInOrder) {
  const struct {
    const char *mask;
    const char *date_pattern;            // configured, or null
    std::vector<std::string> expected;   // oldest first
    std::vector<std::string> left_out;   // also in the folder
  } cases[] = {
      // logrotate dateext, compressed, with delaycompress
      {"app.log*", nullptr,
       {"app.log-20240501.gz", "app.log-20240502.gz", "app.log-20240503", "app.log"}, {}},
      {"app*", nullptr, {"app.20240501.log", "app.20240502.log", "app.log"}, {}},
      {"app-*.log", nullptr, {"app-2024-05-01.log", "app-2024-06-01.log"}, {}},
      // numbered rotations past 1000
      {"app.log*", nullptr, {"app.log.2412", "app.log.1001", "app.log.999", "app.log"}, {}},
      // an active file whose name holds digits
      {"php7.4-fpm.log*", nullptr,
       {"php7.4-fpm.log.2.gz", "php7.4-fpm.log.1", "php7.4-fpm.log"}, {}},
      // a configured date pattern keeps the active file, and only it
      {"*", "YYYYMMDD", {"app.log-20240501.gz", "app.log-20240502", "app.log"}, {"notes.txt"}},
      {"app.log*", "YYYY-MM-DD", {"app.log"}, {}},
  };
  int k = 0;
  for (const auto &c : cases) {
    const std::string dir = make_dir("layout" + std::to_string(k++));
    for (const std::string &name : c.expected) put_file(dir + "/" + name, "x\n");
    for (const std::string &name : c.left_out) put_file(dir + "/" + name, "x\n");
    const stream_entry s = c.date_pattern != nullptr ? date_stream(c.date_pattern, c.mask)
                                                     : auto_stream(c.mask);
    Names n;
    ffc_names_free(&n.l);
    ASSERT_EQ(collect_names(dir.c_str(), &s, &n.l), 0) << c.expected.front();
    EXPECT_EQ(n.all(), c.expected);
  }
}

TEST(CollectNames, OnlyRegularFilesAndLinksIntoTheFolder) {
  const std::string dir = make_dir("links");
  const std::string outside = make_dir("links-outside");
  put_file(outside + "/secret", "root:hash\n");
  put_file(dir + "/app.log", "zero\n");
  put_file(dir + "/sub-app.log.2", "two\n");
  std::filesystem::create_directory(dir + "/sub");
  put_file(dir + "/sub/one", "one\n");
  std::filesystem::create_symlink("sub/one", dir + "/app.log.1");         // inside: kept
  std::filesystem::create_symlink(dir + "/sub-app.log.2", dir + "/app.log.2");  // absolute, inside
  std::filesystem::create_symlink(outside + "/secret", dir + "/app.log.3");
  std::filesystem::create_symlink("../links-outside/secret", dir + "/app.log.4");
  std::filesystem::create_symlink("/dev/zero", dir + "/app.log.5");
  std::filesystem::create_symlink("missing", dir + "/app.log.6");
  ASSERT_EQ(mkfifo((dir + "/app.log.7").c_str(), 0600), 0);
  const stream_entry s = auto_stream("app.log*");
  Names n;
  ffc_names_free(&n.l);
  log_mark();
  ASSERT_EQ(collect_names(dir.c_str(), &s, &n.l), 0);
  EXPECT_EQ(n.all(), (std::vector<std::string>{"app.log.2", "app.log.1", "app.log"}));
  EXPECT_TRUE(logged("FFC002955W [collect_names] [COLLECT] 'app.log.3' is passed over: it is a "
                     "symbolic link leading outside '" + dir + "'"));
  EXPECT_TRUE(logged("FFC002955W [collect_names] [COLLECT] 'app.log.4' is passed over"));
  EXPECT_TRUE(logged("FFC002955W [collect_names] [COLLECT] 'app.log.5' is passed over"));
  EXPECT_TRUE(logged("FFC002955W [collect_names] [COLLECT] 'app.log.6' is passed over"));
  EXPECT_TRUE(logged("FFC002955W [collect_names] [COLLECT] 'app.log.7' is passed over: it is not "
                     "a regular file"));
}

TEST(CollectNames, EmptyAndMissingFolders) {
  const std::string dir = make_dir("empty");
  const stream_entry s = auto_stream("*.log");
  Names n;
  ffc_names_free(&n.l);
  EXPECT_EQ(collect_names(dir.c_str(), &s, &n.l), 0);
  EXPECT_EQ(n.l.count, 0u);

  Names m;
  ffc_names_free(&m.l);
  log_mark();
  const std::string missing = dir + "/gone";
  EXPECT_EQ(collect_names(missing.c_str(), &s, &m.l), FFC_STATUS_SEARCH_ERROR);
  EXPECT_TRUE(logged("FFC002953C [collect_names] Can't list files in directory '" + missing +
                     "'. Is specified path correct?"));
}

TEST(CollectNames, WindowsPathWithTheActiveFileOfADatedFamily) {
  const std::string dir = drive_c() + "/Dated";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  put_file(dir + "/app-03-01-2014.log", "a\n");
  put_file(dir + "/app-12-31-2013.log", "b\n");
  put_file(dir + "/app.log", "c\n");
  put_file(dir + "/App-01-01-2014.log", "d\n");  // the OS search finds it; the mask does not
  const stream_entry s = auto_stream("app*.log");
  Names n;
  ffc_names_free(&n.l);
  ASSERT_EQ(collect_names("c:\\dated", &s, &n.l), 0);
  EXPECT_EQ(n.all(),
            (std::vector<std::string>{"app-12-31-2013.log", "app-03-01-2014.log", "app.log"}));
}

}  // namespace
