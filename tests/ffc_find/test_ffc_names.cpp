// Rotation-scheme detection of file names, the oldest-first order and the
// one-family check, on names and on real folders.
#include <gtest/gtest.h>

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
      {"app.1012.log", FFC_ROTATION_DATE, 1291161600, "app", "log"},  // YYMM: 2010-12
      // Years outside 2000-2020 send detection to the next pattern.
      {"app.19990101.log", FFC_ROTATION_INTEGER, 19990101, "app", "log"},
      {"app.1999999999.log", FFC_ROTATION_INTEGER, 1999999999, "app", "log"},  // 2033
      {"app.01-02-2021.log", FFC_ROTATION_DATE, 1577923200, "app", "21.log"},  // MM-DD-YY
      {"app.2103.log", FFC_ROTATION_INTEGER, 2103, "app", "log"},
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

TEST(AddNameInfo, ConfiguredDatePatternLeavesOutNamesWithoutIt) {
  const stream_entry s = date_stream("YYYY-MM-DD");
  Names n;
  log_mark();
  EXPECT_TRUE(add_name_info(&n.l, "app-2014-03-01.log.gz", &s));
  EXPECT_FALSE(add_name_info(&n.l, "app.log", &s));
  EXPECT_FALSE(add_name_info(&n.l, "app.log.1", &s));
  ASSERT_EQ(n.l.count, 1u);
  EXPECT_EQ(n[0].rotation_kind, FFC_ROTATION_DATE);
  EXPECT_EQ(n[0].date_key, k2014_03_01);
  EXPECT_EQ(n.prefix(0), "app");
  EXPECT_EQ(n.suffix(0), "log");
  EXPECT_TRUE(logged("00000T [add_name_info] Original rotation type date, file 'app.log'"));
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
  // Keys 3000 to 5999: as YYMM they would be years after 2020.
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
