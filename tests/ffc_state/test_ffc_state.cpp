// Stream state and resume: the wire form of the state, finding the resume
// point after rotation, compression, deletion and truncation, the start of
// history, and reading through the sliding window across many files.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "ffc_file.h"
#include "ffc_fixture.h"
#include "ffc_fixtures.h"
#include "ffc_proto.piqi.pb.h"

using namespace ffctest;
namespace fs = std::filesystem;

namespace {

std::string md5(const std::string &s) {
  uint8_t d[16];
  ffc_md5(s.data(), s.size(), d);
  return std::string(reinterpret_cast<char *>(d), 16);
}

std::string numbered(int from, int to, const std::string &tag = "line") {
  std::string s;
  for (int i = from; i < to; i++) s += tag + " " + std::to_string(i) + "\n";
  return s;
}

std::vector<std::string> numbered_bodies(const std::string &file, int from, int to,
                                         const std::string &tag = "line") {
  std::vector<std::string> v;
  for (int i = from; i < to; i++) v.push_back(body(file, tag + " " + std::to_string(i)));
  return v;
}

std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// --- wire form --------------------------------------------------------------------

TEST(stream_state_wire, DecodesAndRejects) {
  ffc_proto::stream_state s;
  s.set_filename("app.log");
  s.set_offset(1234);
  s.set_checksum_buffer_size(1024);
  s.set_checksum_offset(210);
  s.set_checksum(std::string(16, '\x5a'));
  const std::string good = s.SerializeAsString();

  stream_position p{};
  ASSERT_TRUE(get_state(good.data(), good.size(), &p));
  EXPECT_STREQ(p.filename, "app.log");
  EXPECT_EQ(p.collect_offset, 1234);
  EXPECT_EQ(p.hash_size, 1024u);
  EXPECT_EQ(p.hash_offset, 210);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(p.digest), 16), std::string(16, '\x5a'));
  EXPECT_EQ(put_state(p), good) << "all five fields written back unchanged";

  ASSERT_TRUE(get_state("", 0, &p));
  EXPECT_STREQ(p.filename, "");
  EXPECT_EQ(p.collect_offset, 0);

  struct {
    const char *what;
    std::string bytes;
    bool ok;
  } cases[] = {
      {"not a protobuf", "\xff\xff\xff", false},
      {"required field missing", [] {
         ffc_proto::stream_state t;
         t.set_filename("a");
         return t.SerializePartialAsString();
       }(), false},
      {"259-byte name", [&] {
         ffc_proto::stream_state t = s;
         t.set_filename(std::string(259, 'n'));
         return t.SerializeAsString();
       }(), true},
      {"260-byte name", [&] {
         ffc_proto::stream_state t = s;
         t.set_filename(std::string(260, 'n'));
         return t.SerializeAsString();
       }(), false},
      {"17-byte checksum", [&] {
         ffc_proto::stream_state t = s;
         t.set_checksum(std::string(17, 'c'));
         return t.SerializeAsString();
       }(), false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(get_state(c.bytes.data(), c.bytes.size(), &p), c.ok);
  }

  // A short checksum leaves the other digest bytes 0; no optional offset is 0.
  ffc_proto::stream_state t;
  t.set_filename("x");
  t.set_offset(5);
  t.set_checksum_buffer_size(5);
  t.set_checksum("ab");
  const std::string b = t.SerializeAsString();
  ASSERT_TRUE(get_state(b.data(), b.size(), &p));
  EXPECT_EQ(std::string(reinterpret_cast<char *>(p.digest), 16), "ab" + std::string(14, '\0'));
  EXPECT_EQ(p.hash_offset, 0);
}

// --- resume ----------------------------------------------------------------------------

using resume_fixture = collect_fixture;

// The state after a message names its file, the offset after it and the
// digest of at most 1024 bytes before it.
TEST_F(resume_fixture, StateDigestsTheBytesBeforeTheOffset) {
  const std::string content = numbered(0, 200);
  write_file(path("app.log"), content);
  stream_position state{};
  ASSERT_EQ(collect(make_stream("app.log"), &state, 150), FFC_STATUS_OK);
  const int64_t end = static_cast<int64_t>(numbered(0, 150).size());
  EXPECT_STREQ(state.filename, "app.log");
  EXPECT_EQ(state.collect_offset, end);
  EXPECT_EQ(state.hash_size, 1024u);
  EXPECT_EQ(state.hash_offset, end - 1024);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(state.digest), 16),
            md5(content.substr(static_cast<size_t>(end - 1024), 1024)));
  // Nothing new: end of stream and the same state.
  ASSERT_EQ(collect(make_stream("app.log"), &state, 1000), FFC_STATUS_NO_MORE);
  stream_position again = state;
  ASSERT_EQ(collect(make_stream("app.log"), &again, 1000), FFC_STATUS_NO_MORE);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(put_state(again), put_state(state));
}

// The rotation cases: after a first collection the files change, and the
// next collection must deliver exactly the lines not yet delivered.
TEST_F(resume_fixture, RotationCases) {
  struct rotation {
    const char *what;
    // what happens after the first collection of 100 lines of app.log
    // (the logger has written lines 100..119 meanwhile)
    void (*change)(resume_fixture &);
    std::vector<std::string> expect;
  };
  const rotation cases[] = {
      {"active file rotated to .1 and a new file",
       [](resume_fixture &f) {
         fs::rename(f.path("app.log"), f.path("app.log.1"));
         write_file(f.path("app.log"), numbered(120, 130));
       },
       cat(numbered_bodies("app.log.1", 100, 120), numbered_bodies("app.log", 120, 130))},
      {"rotated, then .1 compressed",
       [](resume_fixture &f) {
         const std::string old = read_file(f.path("app.log"));
         fs::remove(f.path("app.log"));
         write_gzip(f.path("app.log.1.gz"), old);
         write_file(f.path("app.log"), numbered(120, 130));
       },
       cat(numbered_bodies("app.log.1.gz", 100, 120), numbered_bodies("app.log", 120, 130))},
      {"rotated twice: the state's file is now .2",
       [](resume_fixture &f) {
         fs::rename(f.path("app.log"), f.path("app.log.2"));
         write_file(f.path("app.log.1"), numbered(120, 125));
         write_file(f.path("app.log"), numbered(125, 130));
       },
       cat(cat(numbered_bodies("app.log.2", 100, 120), numbered_bodies("app.log.1", 120, 125)),
           numbered_bodies("app.log", 125, 130))},
      {"the state's name no longer exists (renamed, no new file)",
       [](resume_fixture &f) { fs::rename(f.path("app.log"), f.path("app.log.1")); },
       numbered_bodies("app.log.1", 100, 120)},
      {"a new file under the state's name that is shorter than the offset",
       [](resume_fixture &f) {
         fs::rename(f.path("app.log"), f.path("app.log.1"));
         write_file(f.path("app.log"), numbered(120, 122));
       },
       cat(numbered_bodies("app.log.1", 100, 120), numbered_bodies("app.log", 120, 122))},
  };
  for (const rotation &c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir);
    fs::create_directories(dir);
    write_file(path("app.log"), numbered(0, 100));
    stream_entry s = make_stream("app.log*");
    stream_position state{};
    ASSERT_EQ(collect(s, &state, 1000), FFC_STATUS_NO_MORE);
    ASSERT_EQ(count, 100u);
    append_file(path("app.log"), numbered(100, 120));
    c.change(*this);
    int st = 0;
    EXPECT_EQ(collect_all(s, &state, 7, &st), c.expect);
    EXPECT_EQ(st, FFC_STATUS_NO_MORE);
  }
}

// The loss cases: the resume point is gone, collection restarts at the
// beginning of the oldest file.
TEST_F(resume_fixture, LostPositionRestartsFromTheOldestFile) {
  struct lost {
    const char *what;
    void (*change)(resume_fixture &);
    std::vector<std::string> expect;
  };
  const lost cases[] = {
      {"file truncated below the offset, then written again",
       [](resume_fixture &f) { write_file(f.path("app.log"), numbered(500, 510)); },
       numbered_bodies("app.log", 500, 510)},
      {"file replaced by other content of the same length",
       [](resume_fixture &f) { write_file(f.path("app.log"), numbered(0, 100, "LINE")); },
       numbered_bodies("app.log", 0, 100, "LINE")},
      {"the state's file deleted; only an unrelated older rotation left",
       [](resume_fixture &f) {
         fs::remove(f.path("app.log"));
         write_file(f.path("app.log.3"), numbered(0, 3, "old"));
       },
       numbered_bodies("app.log.3", 0, 3, "old")},
  };
  for (const lost &c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir);
    fs::create_directories(dir);
    write_file(path("app.log"), numbered(0, 100));
    stream_entry s = make_stream("app.log*");
    stream_position state{};
    ASSERT_EQ(collect(s, &state, 1000), FFC_STATUS_NO_MORE);
    c.change(*this);
    EXPECT_EQ(collect_all(s, &state, 1000), c.expect);
  }
}

// A restart that completes nothing returns the state it was given (an
// empty one would mean "skip the history" to such a source); the lines
// are collected once complete.
TEST_F(resume_fixture, RestartWithNothingCompleteKeepsTheState) {
  write_file(path("app.log"), numbered(0, 10));
  stream_position state{};
  ASSERT_EQ(collect(make_stream("app.log"), &state, 1000), FFC_STATUS_NO_MORE);
  const stream_position given = state;
  write_file(path("app.log"), "partial line");
  ASSERT_EQ(collect(make_stream("app.log"), &state, 1000), FFC_STATUS_NO_MORE);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(std::memcmp(&state, &given, sizeof state), 0);
  append_file(path("app.log"), "\nmore\n");
  ASSERT_EQ(collect(make_stream("app.log"), &state, 1000), FFC_STATUS_NO_MORE);
  EXPECT_EQ(bodies(), (std::vector<std::string>{body("app.log", "partial line"),
                                                body("app.log", "more")}));
}

TEST_F(resume_fixture, UnterminatedLastLineIsCollectedOnceComplete) {
  write_file(path("app.log"), "one\ntw");
  stream_entry s = make_stream("app.log");
  stream_position state{};
  ASSERT_EQ(collect(s, &state, 100), FFC_STATUS_NO_MORE);
  EXPECT_EQ(bodies(), std::vector<std::string>{body("app.log", "one")});
  EXPECT_EQ(state.collect_offset, 4);
  append_file(path("app.log"), "o\nthree\n");
  ASSERT_EQ(collect(s, &state, 100), FFC_STATUS_NO_MORE);
  EXPECT_EQ(bodies(), (std::vector<std::string>{body("app.log", "two"), body("app.log", "three")}));
}

// A state whose digest covers 2,048 bytes is rebuilt on the 1,024 bytes
// before the collect offset when it matches.
TEST_F(resume_fixture, LongDigestIsRebuilt) {
  const std::string content = numbered(0, 400);
  write_file(path("app.log"), content);
  const int64_t x = static_cast<int64_t>(numbered(0, 300).size());
  stream_position state{};
  std::snprintf(state.filename, sizeof state.filename, "app.log");
  state.collect_offset = x;
  state.hash_offset = x - 2048;
  state.hash_size = 2048;
  std::memcpy(state.digest, md5(content.substr(static_cast<size_t>(x - 2048), 2048)).data(), 16);
  // Nothing new after the offset of a copy of the file: the rebuilt state.
  stream_position rebuilt = state;
  write_file(path("app.log"), content.substr(0, static_cast<size_t>(x)));
  ASSERT_EQ(collect(make_stream("app.log"), &rebuilt, 1000), FFC_STATUS_NO_MORE);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(rebuilt.collect_offset, x);
  EXPECT_EQ(rebuilt.hash_size, 1024u);
  EXPECT_EQ(rebuilt.hash_offset, x - 1024);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(rebuilt.digest), 16),
            md5(content.substr(static_cast<size_t>(x - 1024), 1024)));
  // With data after it, collection continues exactly at the offset.
  write_file(path("app.log"), content);
  EXPECT_EQ(collect_all(make_stream("app.log"), &state, 1000), numbered_bodies("app.log", 300, 400));
}

// States that cannot be honoured without reading past the window, or that
// point nowhere, restart collection; they never crash or read outside.
TEST_F(resume_fixture, HostileStatesRestart) {
  const std::string content = numbered(0, 20000);  // larger than the window
  write_file(path("app.log"), content);
  const int64_t x = static_cast<int64_t>(numbered(0, 15000).size());
  struct {
    const char *what;
    uint32_t size;
    int64_t hash_offset;
    int64_t collect_offset;
  } cases[] = {
      {"digest over more than the window", 70000, x - 70000, x},
      {"digest over the whole window", 65537, x - 65537, x},
      {"negative offsets", 16, -16, -1},
      {"offsets past the end", 16, INT64_MAX - 8, INT64_MAX},
      {"hash end overflows", 0xFFFFFFFFu, INT64_MAX - 4, 12},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    stream_position state{};
    std::snprintf(state.filename, sizeof state.filename, "app.log");
    state.hash_size = c.size;
    state.hash_offset = c.hash_offset;
    state.collect_offset = c.collect_offset;
    if (c.size <= content.size() && c.hash_offset >= 0 &&
        static_cast<uint64_t>(c.hash_offset) + c.size <= content.size())
      std::memcpy(state.digest,
                  md5(content.substr(static_cast<size_t>(c.hash_offset), c.size)).data(), 16);
    ASSERT_EQ(collect(make_stream("app.log"), &state, 2), FFC_STATUS_OK);
    EXPECT_EQ(bodies(), numbered_bodies("app.log", 0, 2));
  }
  // A digest of exactly the window's size is honoured.
  stream_position state{};
  std::snprintf(state.filename, sizeof state.filename, "app.log");
  const int64_t y = static_cast<int64_t>(numbered(0, 12000).size());
  state.hash_size = 65536;
  state.hash_offset = y - 65536;
  state.collect_offset = y;
  std::memcpy(state.digest, md5(content.substr(static_cast<size_t>(y - 65536), 65536)).data(), 16);
  ASSERT_EQ(collect(make_stream("app.log"), &state, 2), FFC_STATUS_OK);
  EXPECT_EQ(bodies(), numbered_bodies("app.log", 12000, 12002));
}

// A message that begins in one file and ends in the next: its record names
// the first file, the state names the second.
TEST_F(resume_fixture, MessageSpanningTwoFiles) {
  write_file(path("app.log.1"), "BEGIN a\ncont\n");
  write_file(path("app.log"), "more\nBEGIN b\n");
  stream_entry s = make_stream("app.log*", FFC_SPLIT_PATTERN, "BEGIN");
  stream_position state{};
  ASSERT_EQ(collect(s, &state, 10), FFC_STATUS_NO_MORE);
  EXPECT_EQ(bodies(), std::vector<std::string>{
                          "[multi-line@52810 lb=\"21,26,31\" bc=\"0x0A\"]app\tapp.log.1\tBEGIN a cont more"});
  EXPECT_STREQ(state.filename, "app.log");
  EXPECT_EQ(state.collect_offset, 5);
  EXPECT_EQ(state.hash_offset, 0);
  EXPECT_EQ(state.hash_size, 5u);
  append_file(path("app.log"), "BEGIN c\n");
  ASSERT_EQ(collect(s, &state, 10), FFC_STATUS_NO_MORE);
  EXPECT_EQ(bodies(), std::vector<std::string>{body("app.log", "BEGIN b")});
}

// Many rotated files, many window slides, random limits: every line once,
// in order, and each record names the file that holds it.
TEST_F(resume_fixture, ManyFilesThroughTheWindow) {
  std::mt19937 rng(7);
  std::vector<std::string> expect;
  int next = 0;
  for (int k = 30; k >= 1; k--) {
    const std::string name = "app.log." + std::to_string(k);
    const int n = static_cast<int>(rng() % 3000);  // some files are empty
    write_file(path(name), numbered(next, next + n));
    auto b = numbered_bodies(name, next, next + n);
    expect.insert(expect.end(), b.begin(), b.end());
    next += n;
  }
  write_file(path("app.log"), numbered(next, next + 5000));
  auto b = numbered_bodies("app.log", next, next + 5000);
  expect.insert(expect.end(), b.begin(), b.end());

  stream_entry s = make_stream("app.log*");
  stream_position state{};
  std::vector<std::string> got;
  for (int i = 0; i < 100000; i++) {
    const int st = collect(s, &state, 1 + static_cast<uint32_t>(rng() % 5000));
    ASSERT_TRUE(st == FFC_STATUS_OK || st == FFC_STATUS_NO_MORE) << st;
    for (const std::string &r : bodies()) got.push_back(r);
    if (st == FFC_STATUS_NO_MORE) break;
  }
  EXPECT_EQ(got.size(), expect.size());
  EXPECT_EQ(got, expect);
}

// Numbered rotations past 1000 stay numbers (as dates, 1001 and up would
// read as year and month and be taken first): one line each, in order.
TEST_F(resume_fixture, ManyNumberedRotationsInOrder) {
  ASSERT_TRUE(ffc_date_builtin_init());
  std::vector<std::string> expect;
  for (int k = 1300; k >= 1; k--) {
    const std::string name = "app.log." + std::to_string(k);
    write_file(path(name), numbered(1300 - k, 1301 - k));
    auto b = numbered_bodies(name, 1300 - k, 1301 - k);
    expect.insert(expect.end(), b.begin(), b.end());
  }
  write_file(path("app.log"), numbered(1300, 1301));
  auto b = numbered_bodies("app.log", 1300, 1301);
  expect.insert(expect.end(), b.begin(), b.end());
  stream_position state{};
  int st = 0;
  EXPECT_EQ(collect_all(make_stream("app.log*"), &state, 400, &st), expect);
  EXPECT_EQ(st, FFC_STATUS_NO_MORE);
}

// A resume point beyond 2 GiB of decompressed content is found again in
// the compressed rotation (many gzip members of one compressed megabyte
// keep the file small).
TEST_F(resume_fixture, ResumePointBeyondTwoGibibytesOfCompressedContent) {
  std::string mib;
  while (mib.size() < (1u << 20)) mib += "line 00\n";
  const int copies = 2049;
  std::string gz;
  {
    const std::string one = path("one.gz"), last = path("last.gz");
    write_gzip(one, mib);
    write_gzip(last, "tail 1\ntail 2\n");
    const std::string member = read_file(one), end = read_file(last);
    fs::remove(one);
    fs::remove(last);
    for (int i = 0; i < copies; i++) gz += member;
    gz += end;
  }
  write_file(path("app.log.1.gz"), gz);
  write_file(path("app.log"), "new\n");
  stream_position state{};
  std::snprintf(state.filename, sizeof state.filename, "app.log.1.gz");
  state.collect_offset = int64_t{copies} << 20;
  state.hash_offset = state.collect_offset - 1024;
  state.hash_size = 1024;
  ffc_md5(mib.data() + mib.size() - 1024, 1024, state.digest);
  ASSERT_EQ(collect(make_stream("app.log*"), &state, 10), FFC_STATUS_NO_MORE);
  EXPECT_EQ(bodies(), (std::vector<std::string>{body("app.log.1.gz", "tail 1"),
                                                body("app.log.1.gz", "tail 2"),
                                                body("app.log", "new")}));
}

// Collecting compressed rotations request by request, the streams the file
// layer keeps between requests change nothing: every request gives the
// same records and the same state as with nothing kept, in every
// compressed form, including a resume from a state that points back into
// a file already read further.
TEST_F(resume_fixture, KeptStreamsGiveTheSameRecordsAndStates) {
  const std::string text = ffc_sample_log(1000000);
  const std::string older = numbered(0, 3000, "older");
  std::string members;  // gzip members of 300,000 bytes
  std::string streams;  // bzip2 streams of as much
  for (size_t at = 0; at < text.size(); at += 300000) {
    members += ffc_gzip_bytes(text.substr(at, 300000));
    streams += ffc_bzip2_bytes(text.substr(at, 300000), 1);
  }
  struct form {
    const char *name;
    std::string bytes;
  } forms[] = {
      {"app.log.1.gz", ffc_gzip_bytes(text)},
      {"app.log.1.gz", members},
      {"app.log.1.bz2", ffc_bzip2_bytes(text, 1)},
      {"app.log.1.bz2", streams},
      {"app.log.1.zip",
       ffc_zip_bytes({{"a.log", text.substr(0, 600001)}, {"b.log", text.substr(600001), true}})},
  };
  struct request {
    int status;
    std::vector<std::string> bodies;
    std::string state;
    bool operator==(const request &) const = default;
  };
  // What is kept between requests: nothing (every request opens its files
  // afresh and decompresses from the start), kept streams, kept streams
  // with checkpoints 16 KiB apart.
  struct setting {
    const char *name;
    size_t keep;
    size_t points;
  } settings[] = {{"nothing kept", 0, 0}, {"kept streams", 4, 0}, {"and checkpoints", 4, 64}};
  for (const form &fm : forms) {
    SCOPED_TRACE(fm.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    write_gzip(path("app.log.2.gz"), older);
    ffc_write_file(path(fm.name), fm.bytes);
    write_file(path("app.log"), numbered(0, 50, "now"));
    const stream_entry s = make_stream("app.log*");
    auto run = [&](const setting &how) {
      cvcfile_keep_limit(0);
      cvcfile_keep_limit(how.keep);
      cvcfile_index_limits(how.points, 16 << 10);
      std::vector<request> out;
      std::vector<stream_position> older_states;
      stream_position state{};
      for (int i = 0; i < 1000; i++) {
        request r;
        r.status = collect(s, &state, 700);
        r.bodies = bodies();
        r.state = put_state(state);
        out.push_back(r);
        if (i == 4 || i == 9) older_states.push_back(state);
        if (r.status != FFC_STATUS_OK) break;
      }
      // The controller sends older states again: one far into the
      // compressed file, then one early in it (both behind the stream).
      for (auto it = older_states.rbegin(); it != older_states.rend(); ++it) {
        stream_position &mid = *it;
        request again;
        again.status = collect(s, &mid, 700);
        again.bodies = bodies();
        again.state = put_state(mid);
        out.push_back(again);
      }
      return out;
    };
    std::vector<request> results[3];
    uint64_t reused[3], resumed[3];
    for (int i = 0; i < 3; i++) {
      const cvcfile_keep_stats before = cvcfile_keep_counters();
      results[i] = run(settings[i]);
      reused[i] = cvcfile_keep_counters().reused - before.reused;
      resumed[i] = cvcfile_keep_counters().resumed_at_checkpoint - before.resumed_at_checkpoint;
    }
    const std::vector<request> &fresh = results[0];
    ASSERT_GT(fresh.size(), 12u);
    EXPECT_EQ(fresh[fresh.size() - 2].status, FFC_STATUS_OK);
    EXPECT_EQ(fresh.back().status, FFC_STATUS_OK);
    EXPECT_EQ(reused[0], 0u);
    EXPECT_GE(reused[1], fresh.size() - 4) << "requests resumed in a kept stream";
    EXPECT_EQ(resumed[1], 0u);
    EXPECT_GT(resumed[2], 0u) << "the far resend starts at a checkpoint";
    for (int k = 1; k < 3; k++) {
      SCOPED_TRACE(settings[k].name);
      ASSERT_EQ(results[k].size(), fresh.size());
      for (size_t i = 0; i < fresh.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(results[k][i] == fresh[i]);
      }
    }
  }
  cvcfile_keep_limit(4);
  cvcfile_index_limits(32, 1 << 20);
}

TEST_F(resume_fixture, DirectoryProblems) {
  stream_position state{};
  EXPECT_EQ(collect(make_stream("app.log"), &state, 10), FFC_STATUS_NO_FILES);
  write_file(path("a.log"), "x\n");
  write_file(path("b.log"), "y\n");
  EXPECT_EQ(collect(make_stream("*.log"), &state, 10), FFC_STATUS_INTERNAL)
      << "two file families";
  fs::remove_all(dir);
  EXPECT_EQ(collect(make_stream("*.log"), &state, 10), FFC_STATUS_SEARCH_ERROR)
      << "the directory disappeared";
}

// --- start of history ------------------------------------------------------------------

TEST_F(resume_fixture, LastPosition) {
  stream_entry s = make_stream("app.log*");
  struct {
    const char *what;
    std::vector<std::pair<std::string, std::string>> files;
    int status;
    const char *file;
    int64_t offset;
  } cases[] = {
      {"end of the newest file's last complete line",
       {{"app.log.1", "old\n"}, {"app.log", "a\nb\nunfinished"}}, FFC_STATUS_OK, "app.log", 4},
      {"newest without a line feed: the older one",
       {{"app.log.1", "old\nolder\n"}, {"app.log", "no line feed"}}, FFC_STATUS_OK, "app.log.1", 10},
      {"empty newest file: the older one", {{"app.log.1", "old\n"}, {"app.log", ""}},
       FFC_STATUS_OK, "app.log.1", 4},
      {"no file with a line feed", {{"app.log", "x"}}, FFC_STATUS_NO_MORE, "", 0},
      {"a line feed in the last 4 KiB block boundary",
       {{"app.log", std::string(5000, 'a') + "\n" + std::string(8191, 'b')}}, FFC_STATUS_OK,
       "app.log", 5001},
      {"no files", {}, FFC_STATUS_NO_MORE, "", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const auto &[name, data] : c.files) write_file(path(name), data);
    stream_position state{};
    EXPECT_EQ(ffc_get_last_position(dir.c_str(), &s, &state), c.status);
    EXPECT_STREQ(state.filename, c.file);
    EXPECT_EQ(state.collect_offset, c.offset);
    if (c.status == FFC_STATUS_OK) {
      std::string data;
      for (const auto &[name, d] : c.files)
        if (name == c.file) data = d;
      const int64_t ho = c.offset > 1024 ? c.offset - 1024 : 0;
      EXPECT_EQ(state.hash_offset, ho);
      EXPECT_EQ(state.hash_size, static_cast<uint32_t>(c.offset - ho));
      EXPECT_EQ(std::string(reinterpret_cast<char *>(state.digest), 16),
                md5(data.substr(static_cast<size_t>(ho), static_cast<size_t>(c.offset - ho))));
    }
  }
  // A compressed newest file: its decompressed size.
  fs::remove_all(dir);
  fs::create_directories(dir);
  write_gzip(path("app.log.1.gz"), "z1\nz2\n");
  stream_position state{};
  ASSERT_EQ(ffc_get_last_position(dir.c_str(), &s, &state), FFC_STATUS_OK);
  EXPECT_STREQ(state.filename, "app.log.1.gz");
  EXPECT_EQ(state.collect_offset, 6);
  write_file(path("app.log"), "next\n");
  EXPECT_EQ(collect_all(s, &state, 10), std::vector<std::string>{body("app.log", "next")});
}

}  // namespace
