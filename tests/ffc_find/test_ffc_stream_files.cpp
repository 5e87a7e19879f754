// Walking a stream's files over real folders: oldest first, one file after
// the other through the file access layer, the consumed lengths kept for
// the read window, and the failures (empty list, paths too long, files or
// folders gone between listing and opening).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ffc_find.h"
#include "find_env.h"

namespace {

stream_entry auto_stream(const std::string &pattern) {
  stream_entry s;
  s.pattern = pattern;
  return s;
}

// A reader over the names of a folder, freed at the end of a test.
struct Reader {
  stream_entry stream;
  stream_reader r{};
  Reader(const std::string &dir, const std::string &pattern) : stream(auto_stream(pattern)) {
    r.stream = &stream;
    snprintf(r.directory, sizeof r.directory, "%s", dir.c_str());
  }
  ~Reader() {
    cvcfile_close(r.file);
    ffc_names_free(&r.names);
  }
  Reader(const Reader &) = delete;
  Reader &operator=(const Reader &) = delete;
  int collect() { return collect_names(r.directory, &stream, &r.names); }
  // A list of the given names without looking at the folder.
  void set_names(const std::vector<std::string> &names) {
    ffc_names_init(&r.names);
    for (const std::string &n : names) EXPECT_TRUE(add_name_info(&r.names, n.c_str(), &stream));
    sort_names(&r.names);
  }
  std::string read(size_t n) {
    std::string buf(n, '\0');
    int64_t got = cvcfile_read(r.file, buf.data(), n);
    EXPECT_GE(got, 0);
    buf.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return buf;
  }
};

TEST(StreamFiles, WalksOldestToNewest) {
  const std::string dir = make_dir("walk");
  put_gzip(dir + "/app.log.2.gz", "two\n");
  put_file(dir + "/app.log.1", "one!\n");
  put_file(dir + "/app.log", "zero\n");
  Reader rd(dir, "app.log*");
  ASSERT_EQ(rd.collect(), 0);
  rd.r.window_fill = 7;
  rd.r.window_pos = 3;

  ASSERT_EQ(stream_first_file(&rd.r), 0);
  EXPECT_EQ(rd.r.current, 0u);
  EXPECT_EQ(rd.r.window_fill, 0u);
  EXPECT_EQ(rd.r.window_pos, 0u);
  EXPECT_TRUE(rd.r.consumed_lengths.empty());
  EXPECT_EQ(rd.read(2), "tw");  // decompressed content

  ASSERT_EQ(stream_next_file(&rd.r), 0);
  EXPECT_EQ(rd.r.current, 1u);
  EXPECT_EQ(rd.r.consumed_lengths, (std::vector<uint64_t>{2}));  // what was read of it
  EXPECT_EQ(rd.read(100), "one!\n");

  ASSERT_EQ(stream_next_file(&rd.r), 0);
  EXPECT_EQ(rd.read(100), "zero\n");
  EXPECT_EQ(rd.r.consumed_lengths, (std::vector<uint64_t>{2, 5}));

  // No later file: the newest stays current and open.
  EXPECT_EQ(stream_next_file(&rd.r), FFC_STATUS_NO_MORE);
  EXPECT_EQ(rd.r.current, 2u);
  ASSERT_NE(rd.r.file, nullptr);
  EXPECT_EQ(rd.r.consumed_lengths.size(), 2u);
}

TEST(StreamFiles, EmptyFolderHasNothingToCollect) {
  const std::string dir = make_dir("nothing");
  Reader rd(dir, "*.log");
  ASSERT_EQ(rd.collect(), 0);
  log_mark();
  EXPECT_EQ(stream_first_file(&rd.r), FFC_STATUS_NO_MORE);
  EXPECT_TRUE(logged("FFC002912W [stream_first_file] [COLLECT] it is nothing for collect"));
  EXPECT_EQ(stream_next_file(&rd.r), FFC_STATUS_NO_MORE);
  EXPECT_EQ(rd.r.file, nullptr);
}

TEST(StreamFiles, FilesAndFoldersGoneAfterTheListing) {
  const std::string dir = make_dir("gone");
  put_file(dir + "/app.log.1", "one\n");
  put_file(dir + "/app.log", "zero\n");
  {
    Reader rd(dir, "app.log*");
    ASSERT_EQ(rd.collect(), 0);
    std::filesystem::remove(dir + "/app.log.1");
    log_mark();
    EXPECT_EQ(stream_first_file(&rd.r), FFC_STATUS_CANT_OPEN);
    EXPECT_TRUE(logged("FFC002914E [stream_first_file] [COLLECT] can't open logfile " + dir +
                       "/app.log.1 because No such file or directory"));
    EXPECT_EQ(rd.r.file, nullptr);
  }
  put_file(dir + "/app.log.1", "one\n");
  {
    Reader rd(dir, "app.log*");
    ASSERT_EQ(rd.collect(), 0);
    ASSERT_EQ(stream_first_file(&rd.r), 0);
    std::filesystem::remove_all(dir);  // the whole folder
    log_mark();
    EXPECT_EQ(stream_next_file(&rd.r), FFC_STATUS_CANT_OPEN);
    EXPECT_TRUE(logged("FFC002921E [stream_next_file] [COLLECT] can't open logfile " + dir +
                       "/app.log because No such file or directory"));
    // The current file stays open and its bytes stay mapped.
    EXPECT_EQ(rd.r.current, 0u);
    EXPECT_NE(rd.r.file, nullptr);
    EXPECT_TRUE(rd.r.consumed_lengths.empty());
  }
}

TEST(StreamFiles, PathsLongerThan259Bytes) {
  // A folder path of exactly 200 bytes.
  std::string dir = test_base() + "/";
  dir += std::string(100, 'p') + "/";
  dir += std::string(200 - dir.size(), 'q');
  std::filesystem::remove_all(test_base() + "/" + std::string(100, 'p'));
  std::filesystem::create_directories(dir);
  ASSERT_EQ(dir.size(), 200u);
  put_file(dir + "/app.log.2", "two\n");
  const std::string long_name = "app.log." + std::string(51, 'x');  // 200 + 1 + 59 = 260

  {
    Reader rd(dir, "*");
    rd.set_names({long_name});
    log_mark();
    EXPECT_EQ(stream_first_file(&rd.r), FFC_STATUS_CANT_OPEN);
    const std::string shown = (dir + "/" + long_name).substr(0, 259);
    EXPECT_TRUE(logged("FFC002913C [stream_first_file] [COLLECT] file path " + shown +
                       ".. is too long"));
  }
  {
    Reader rd(dir, "*");
    rd.set_names({"app.log.2", long_name});
    ASSERT_EQ(stream_first_file(&rd.r), 0);
    log_mark();
    EXPECT_EQ(stream_next_file(&rd.r), FFC_STATUS_CANT_OPEN);
    const std::string shown = (dir + "/" + long_name).substr(0, 259);
    EXPECT_TRUE(logged("FFC002920W [stream_next_file] [COLLECT] file name " + shown +
                       ".. is too long"));
    EXPECT_EQ(rd.r.current, 0u);
  }
  {
    // 259 bytes in all still opens.
    const std::string name = long_name.substr(1);
    put_file(dir + "/" + name, "ok\n");
    Reader rd(dir, "*");
    rd.set_names({name});
    EXPECT_EQ(stream_first_file(&rd.r), 0);
  }
}

}  // namespace
