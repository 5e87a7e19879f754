// The file access layer on real files: type by content, reading, absolute
// and forward positioning, skipping and sizes on plain, gzip, bzip2 and zip
// files holding the same content; zip entries read as one content; damaged
// files of each type end with the library's error instead of hanging.
#include "ffc_file.h"

#include <bzlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unzip.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cvc_log.h"
#include "ffc_fixtures.h"

namespace fs = std::filesystem;

namespace {

// Owns an open file object.
struct File {
  cvcfile *f;
  explicit File(const std::string &path) : f(cvcfile_open(path.c_str())) {}
  File(const std::string &path, int64_t offset)
      : f(cvcfile_open_at(path.c_str(), offset)) {}
  ~File() { cvcfile_close(f); }
  File(const File &) = delete;
  File &operator=(const File &) = delete;
  cvcfile *operator->() const { return f; }
};

// Reads n bytes (or what there is).
std::string read_n(cvcfile *f, size_t n) {
  std::string buf(n, '\0');
  int64_t got = cvcfile_read(f, buf.data(), n);
  EXPECT_GE(got, 0) << f->err_text;
  buf.resize(got < 0 ? 0 : static_cast<size_t>(got));
  return buf;
}

// Reads to the end in pieces; `last` is the result that stopped it (0 at
// the end, -1 on an error). A bound on the number of reads turns a reader
// that never ends into a failure.
std::string drain(cvcfile *f, int64_t *last, size_t piece = 4096) {
  std::string out;
  std::string buf(piece, '\0');
  for (int i = 0; i < 100000; ++i) {
    int64_t n = cvcfile_read(f, buf.data(), piece);
    if (n <= 0) {
      *last = n;
      return out;
    }
    out.append(buf, 0, static_cast<size_t>(n));
  }
  ADD_FAILURE() << "reading never ended";
  *last = 1;
  return out;
}

class Dir : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = ffc_temp_dir("file"); }
  void TearDown() override { fs::remove_all(dir_); }
  std::string put(const std::string &name, const std::string &bytes) {
    std::string path = dir_ + "/" + name;
    ffc_write_file(path, bytes);
    return path;
  }
  std::string dir_;
};

// ---------------------------------------------------------------------------
// Type by content

using TypesByContent = Dir;

TEST_F(TypesByContent, FirstBytesDecideNotTheName) {
  const std::string text = "Jan 1 00:00:00 host app: hello\n";
  struct Case {
    const char *name;
    std::string bytes;
    int type;
  } cases[] = {
      {"app.log.1", ffc_gzip_bytes(text), af_gzip},
      {"app.log.gz", text, af_node},
      {"app.log.zip", text, af_node},
      {"rotated", ffc_bzip2_bytes(text), af_bzip2},
      {"rotated.log", ffc_zip_bytes({{"app.log", text}}), af_zip},
      {"bz_signature", "BZh1", af_bzip2},
      {"bz_letters", "BZ is a plain line\n", af_node},  // "BZ" alone is text
      {"bz_no_digit", "BZh0 plain", af_node},
      {"bz_other", "BZxx", af_node},
      {"gz_magic_only", std::string("\x1f\x8b\x00\x00", 4), af_gzip},
      {"three.gz", std::string("\x1f\x8b\x08", 3), af_node},
      {"bz_three", "BZh", af_node},
      {"empty.bz2", "", af_node},
      {"lower_bz", "bzh91AY", af_node},
      {"pk_other", std::string("PK\x03\x03rest", 8), af_node},
      {"pk_spanned", std::string("PK\x07\x08rest", 8), af_node},
      // An archive without entries is its end record alone ("PK\5\6"):
      // not the zip signature, so its bytes are the content.
      {"empty.zip", ffc_zip_bytes({}), af_node},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    File f(put(c.name, c.bytes));
    ASSERT_GT(f->fd, 0) << f->err_text;
    EXPECT_EQ(f->type, c.type);
    EXPECT_EQ(f->err_kind, CVCFILE_SUCCESS);
    EXPECT_STREQ(f->err_text, "[cvcfile] success");
    if (c.type == af_node) {
      int64_t last = 1;
      EXPECT_EQ(drain(f.f, &last), c.bytes);
      EXPECT_EQ(last, 0);
    }
  }
  EXPECT_EQ(ffc_read_file(dir_ + "/empty.zip").size(), 22u);
}

// ---------------------------------------------------------------------------
// The same content in every form

enum Form { kPlain, kGzip, kBzip2, kZip };

struct FormCase {
  Form form;
  const char *name;
};

class SameContent : public ::testing::TestWithParam<FormCase> {
 protected:
  static constexpr size_t kSize = 300000;
  static constexpr size_t kSplit = 123457;  // the zip's two entries meet here

  void SetUp() override {
    dir_ = ffc_temp_dir("form");
    content_ = ffc_sample_log(kSize);
    std::string bytes;
    switch (GetParam().form) {
      case kPlain: bytes = content_; break;
      case kGzip: bytes = ffc_gzip_bytes(content_); break;
      case kBzip2: bytes = ffc_bzip2_bytes(content_); break;
      case kZip:
        bytes = ffc_zip_bytes({{"part1.log", content_.substr(0, kSplit)},
                               {"part2.log", content_.substr(kSplit), true}});
        break;
    }
    path_ = dir_ + "/app.log.1";
    ffc_write_file(path_, bytes);
  }
  void TearDown() override { fs::remove_all(dir_); }
  bool positions_directly() const {
    return GetParam().form == kPlain || GetParam().form == kGzip;
  }

  std::string dir_, path_, content_;
};

TEST_P(SameContent, ReadsTheWholeContent) {
  File f(path_);
  ASSERT_GT(f->fd, 0) << f->err_text;
  // An odd piece size makes reads straddle the zip entries and the
  // decompressors' own buffers.
  int64_t last = 1;
  std::string got = drain(f.f, &last, 7777);
  EXPECT_EQ(last, 0) << f->err_text;
  EXPECT_TRUE(got == content_) << "content differs, " << got.size() << " bytes read";
  EXPECT_EQ(f->pos, static_cast<int64_t>(kSize));
  char c;
  EXPECT_EQ(cvcfile_read(f.f, &c, 1), 0);
  EXPECT_EQ(f->err_kind, CVCFILE_SUCCESS);
}

TEST_P(SameContent, SizeIsTheContentSize) {
  EXPECT_EQ(cvcfile_size(path_.c_str()), static_cast<int64_t>(kSize));
}

TEST_P(SameContent, AbsolutePositioningForwardAndBack) {
  File f(path_);
  ASSERT_GT(f->fd, 0) << f->err_text;
  const int64_t targets[] = {200000, 5, kSplit - 3, 250000, 0, kSize - 10, kSplit + 1, 1234};
  for (int64_t t : targets) {
    SCOPED_TRACE(t);
    ASSERT_EQ(cvcfile_seek_set(f.f, t), 0) << f->err_text;
    EXPECT_EQ(f->pos, t);
    EXPECT_EQ(read_n(f.f, 500), content_.substr(static_cast<size_t>(t), 500));
    EXPECT_EQ(f->pos, std::min<int64_t>(t + 500, kSize));
  }
  // To the very end: nothing more to read.
  ASSERT_EQ(cvcfile_seek_set(f.f, kSize), 0);
  EXPECT_EQ(read_n(f.f, 10), "");
}

TEST_P(SameContent, NegativeTargetFailsAndKeepsThePosition) {
  File f(path_);
  ASSERT_GT(f->fd, 0);
  EXPECT_EQ(read_n(f.f, 100), content_.substr(0, 100));
  EXPECT_EQ(cvcfile_seek_set(f.f, -1), -1);
  EXPECT_EQ(f->pos, 100);
  EXPECT_EQ(read_n(f.f, 100), content_.substr(100, 100));
}

TEST_P(SameContent, TargetPastTheEnd) {
  File f(path_);
  ASSERT_GT(f->fd, 0);
  int rc = cvcfile_seek_set(f.f, kSize + 10);
  if (positions_directly()) {
    // Plain and gzip streams accept the position; nothing is there.
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(read_n(f.f, 10), "");
  } else {
    // Skipping meets the end first.
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(f->pos, static_cast<int64_t>(kSize));
  }
  // Back to a real position afterwards.
  ASSERT_EQ(cvcfile_seek_set(f.f, 42), 0) << f->err_text;
  EXPECT_EQ(read_n(f.f, 100), content_.substr(42, 100));
}

TEST_P(SameContent, ForwardPositioningAndSkipping) {
  File f(path_);
  ASSERT_GT(f->fd, 0);
  EXPECT_EQ(read_n(f.f, 10), content_.substr(0, 10));
  ASSERT_EQ(cvcfile_seek_cur(f.f, 130000), 0) << f->err_text;
  EXPECT_EQ(f->pos, 130010);
  EXPECT_EQ(read_n(f.f, 100), content_.substr(130010, 100));
  EXPECT_EQ(cvcfile_seek_cur(f.f, -5), -1);
  EXPECT_EQ(f->err_kind, CVCFILE_UNSUPPORTED);
  EXPECT_STREQ(f->err_text, "[cvcfile] functionality is not supported");

  EXPECT_EQ(cvcfile_skip(f.f, 9000), 9000);
  EXPECT_EQ(f->pos, 139110);
  EXPECT_EQ(read_n(f.f, 100), content_.substr(139110, 100));
  // A skip stops at the end and says how far it got.
  EXPECT_EQ(cvcfile_skip(f.f, 1000000), static_cast<int64_t>(kSize) - 139210);
  EXPECT_EQ(f->pos, static_cast<int64_t>(kSize));
  EXPECT_EQ(cvcfile_skip(f.f, 10), 0);
  // Moving forward past the end: direct streams accept it, skipping fails.
  EXPECT_EQ(cvcfile_seek_cur(f.f, 1), positions_directly() ? 0 : -1);
}

TEST_P(SameContent, OpenAtAnOffset) {
  const int64_t offsets[] = {0, 4097, kSplit, kSize - 1, kSize};
  for (int64_t off : offsets) {
    SCOPED_TRACE(off);
    File f(path_, off);
    ASSERT_GT(f->fd, 0) << f->err_text;
    EXPECT_EQ(f->pos, off);
    int64_t last = 1;
    EXPECT_TRUE(drain(f.f, &last) == content_.substr(static_cast<size_t>(off)));
    EXPECT_EQ(last, 0);
  }
  // Past the end: skipped content stops at the end; direct streams sit
  // past it. Either way nothing is read.
  File f(path_, kSize + 100);
  ASSERT_GT(f->fd, 0) << f->err_text;
  EXPECT_EQ(f->pos, positions_directly() ? kSize + 100 : kSize);
  EXPECT_EQ(read_n(f.f, 10), "");
}

// A compressed file closed after reading is kept open and handed out again
// by the next open of the same file. Whatever was kept, every position
// reads the same content as from a fresh open: from the last 128 KiB the
// stream produced, from its decompressor going on, or from decompressing
// again when the position lies before those 128 KiB.
TEST_P(SameContent, KeptStreamReadsLikeAFreshOne) {
  // Nothing kept from earlier tests.
  cvcfile_keep_limit(0);
  cvcfile_keep_limit(4);
  const cvcfile_keep_stats before = cvcfile_keep_counters();
  const size_t kept_before = cvcfile_kept_count();
  ASSERT_EQ(kept_before, 0u);
  struct Step {
    const char *how;
    int64_t open_at;   // -1: open at 0 and move forward by `forward`
    int64_t forward;
  } steps[] = {
      {"fresh open in the middle", 250000, 0},
      {"behind the stream, within its last bytes", 200000, 0},
      {"before its last bytes", 100000, 0},
      {"from the start, then forward past the stream", -1, 150000},
      {"ahead of the stream", 280000, 0},
      {"the very end", kSize, 0},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.how);
    File f(path_, s.open_at < 0 ? 0 : s.open_at);
    ASSERT_GT(f->fd, 0) << f->err_text;
    int64_t at = s.open_at;
    if (s.open_at < 0) {
      EXPECT_EQ(read_n(f.f, 10), content_.substr(0, 10));
      ASSERT_EQ(cvcfile_seek_cur(f.f, s.forward), 0) << f->err_text;
      at = 10 + s.forward;
    }
    EXPECT_EQ(f->pos, at);
    EXPECT_EQ(read_n(f.f, 1000), content_.substr(static_cast<size_t>(at), 1000));
    // And back a little, as a resume reads the bytes before its point.
    const int64_t back = std::max<int64_t>(at - 1024, 0);
    ASSERT_EQ(cvcfile_seek_set(f.f, back), 0) << f->err_text;
    EXPECT_EQ(read_n(f.f, 3000), content_.substr(static_cast<size_t>(back), 3000));
  }
  const cvcfile_keep_stats after = cvcfile_keep_counters();
  const bool kept = GetParam().form != kPlain;
  EXPECT_EQ(after.reused - before.reused, kept ? 5u : 0u);
  EXPECT_EQ(cvcfile_kept_count(), kept_before + (kept ? 1 : 0));
  // A kept stream goes when its file does.
  fs::remove(path_);
  EXPECT_EQ(cvcfile_kept_count(), kept_before);
}

// A file changed under the same name is never read through the stream
// kept for its earlier content, even when its size, its first bytes and
// its modification time stay the same.
using KeptStreams = Dir;

TEST_F(KeptStreams, ChangedFileIsNotReadFromAKeptStream) {
  cvcfile_keep_limit(4);
  const std::string a = ffc_sample_log(200000);
  std::string b = a;
  for (size_t i = 150000; i < b.size(); i++)
    if (b[i] >= 'a' && b[i] <= 'z') b[i] = static_cast<char>('a' + (b[i] - 'a' + 1) % 26);
  const std::string ga = ffc_gzip_bytes(a, 0, false), gb = ffc_gzip_bytes(b, 0, false);
  ASSERT_EQ(ga.size(), gb.size());
  ASSERT_EQ(ga.substr(0, 64), gb.substr(0, 64));
  const std::string path = put("app.log.1.gz", ga);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};

  struct Case {
    const char *how;
    void (*change)(const std::string &path, const std::string &bytes);
  } cases[] = {
      {"rewritten in place", [](const std::string &p, const std::string &bytes) {
         std::ofstream o(p, std::ios::binary | std::ios::in | std::ios::out);
         o.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
       }},
      {"replaced by a renamed file", [](const std::string &p, const std::string &bytes) {
         ffc_write_file(p + ".new", bytes);
         fs::rename(p + ".new", p);
       }},
  };
  bool now_b = false;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.how);
    const std::string &old_text = now_b ? b : a;
    const std::string &new_text = now_b ? a : b;
    {
      File f(path, 140000);
      ASSERT_GT(f->fd, 0) << f->err_text;
      EXPECT_EQ(read_n(f.f, 30000), old_text.substr(140000, 30000));
    }
    c.change(path, now_b ? ga : gb);
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    now_b = !now_b;
    const cvcfile_keep_stats before = cvcfile_keep_counters();
    File f(path, 140000);
    ASSERT_GT(f->fd, 0) << f->err_text;
    EXPECT_EQ(read_n(f.f, 30000), new_text.substr(140000, 30000));
    EXPECT_EQ(cvcfile_keep_counters().reused, before.reused);
  }
}

// ---------------------------------------------------------------------------
// gzip and zip checkpoints

// Reads everything once (which records the checkpoints), then moves back to
// positions all over the content. Each must read what a fresh open reads,
// and with checkpoints it decompresses a bounded span, not the prefix.
class DeflateCheckpoints : public Dir {
 protected:
  // Every object starts with the limits it is given here: none is kept.
  void SetUp() override {
    Dir::SetUp();
    cvcfile_keep_limit(0);
  }
  void TearDown() override {
    cvcfile_index_limits(32, 1 << 20);
    cvcfile_keep_limit(4);
    Dir::TearDown();
  }

  // Reads the whole content once, which records the checkpoints.
  static void read_all(cvcfile *f, const std::string &text) {
    int64_t last = 1;
    ASSERT_TRUE(drain(f, &last, 100000) == text);
    ASSERT_EQ(last, 0) << f->err_text;
  }

  // Moves to each target in turn and reads 5000 bytes there, which must be
  // the content's: what each move decompressed, and whether it went back
  // before the replayed bytes or forward.
  struct move {
    uint64_t cost;
    bool back;
    bool ahead;
  };
  static std::vector<move> move_around(cvcfile *f, const std::string &text,
                                       const std::vector<int64_t> &targets) {
    std::vector<move> out;
    int64_t at = static_cast<int64_t>(text.size());
    for (int64_t t : targets) {
      SCOPED_TRACE(t);
      const uint64_t before = cvcfile_index_info(f).inflated;
      EXPECT_EQ(cvcfile_seek_set(f, t), 0) << f->err_text;
      EXPECT_EQ(read_n(f, 5000), text.substr(static_cast<size_t>(t), 5000));
      out.push_back(move{cvcfile_index_info(f).inflated - before, t + (128 << 10) < at, t > at});
      at = t + 5000;
    }
    return out;
  }
};

TEST_F(DeflateCheckpoints, MovesBackFromTheNearestCheckpoint) {
  const std::string text = ffc_sample_log(3 << 20);
  std::string members;  // members of 700,000 bytes, the last one shorter
  for (size_t at = 0; at < text.size(); at += 700000)
    members += ffc_gzip_bytes(text.substr(at, 700000));
  struct Case {
    const char *name;
    std::string bytes;
    bool one_stream;  // one checkpointing reader covers the whole content
  } forms[] = {
      {"gzip, one member", ffc_gzip_bytes(text), true},
      {"gzip, best compression, header fields", ffc_gzip_bytes(text, 9, true), true},
      {"gzip, stored blocks", ffc_gzip_bytes(text, 0, false), true},
      {"gzip, several members", members, true},
      {"zip, one entry", ffc_zip_bytes({{"a.log", text}}), true},
      // Checkpoints in one deflated entry at a time; the others are
      // reached from their start.
      {"zip, several entries",
       ffc_zip_bytes({{"a.log", text.substr(0, 1000000)},
                      {"dir/", ""},
                      {"b.log", text.substr(1000000, 500000), true},
                      {"c.log", text.substr(1500000)}}),
       false},
  };
  const int64_t size = static_cast<int64_t>(text.size());
  const std::vector<int64_t> targets = {size - 5000, 2100000, 699990, 1400000,
                                        65536,       3,       0,      2900000};
  constexpr int64_t kSpan = 64 << 10;
  for (const Case &c : forms) {
    SCOPED_TRACE(c.name);
    const std::string path = put("app.log.1", c.bytes);
    // 8 checkpoints for 3 MiB: the index thins out and its span grows.
    for (size_t points : {size_t{0}, size_t{8}, size_t{64}}) {
      SCOPED_TRACE(points);
      cvcfile_index_limits(points, kSpan);
      File f(path);
      ASSERT_GT(f->fd, 0) << f->err_text;
      ASSERT_NO_FATAL_FAILURE(read_all(f.f, text));
      const cvcfile_index_stats built = cvcfile_index_info(f.f);
      const cvcfile_keep_stats counted = cvcfile_keep_counters();
      if (!c.one_stream) {
        move_around(f.f, text, targets);
        EXPECT_EQ(cvcfile_keep_counters().resumed_at_checkpoint > counted.resumed_at_checkpoint,
                  points > 0);
        continue;
      }
      EXPECT_EQ(built.inflated, static_cast<uint64_t>(size));
      if (points == 0) {
        EXPECT_EQ(built.points, 1u);
      } else {
        // A checkpoint goes at the first block end a span after the last.
        EXPECT_GE(built.points, points == 8 ? 4u : 16u);
      }
      EXPECT_LE(built.points, std::max<size_t>(points, 1));
      EXPECT_LE(built.window_bytes, built.points * 32768);
      const std::vector<move> moves = move_around(f.f, text, targets);
      for (size_t i = 0; i < moves.size(); i++) {
        SCOPED_TRACE(targets[i]);
        const uint64_t cost = moves[i].cost;
        if (!moves[i].back) continue;
        if (points == 0) {
          EXPECT_GE(cost, static_cast<uint64_t>(targets[i])) << "from the start of the file";
        } else {
          // At most the distance between two checkpoints (the span, 3/4
          // MiB at worst over 8 checkpoints after thinning, and up to a
          // deflate block), two pieces of the reader's buffer and what
          // was read.
          const int64_t gap = (points == 8 ? size / 4 : kSpan) + (128 << 10);
          EXPECT_LE(cost, static_cast<uint64_t>(gap + 2 * (128 << 10) + 5000));
        }
      }
      EXPECT_EQ(cvcfile_index_info(f.f).resumes > 0, points > 0);
      // The end, and past it, as before: gzip accepts the position, zip
      // stops at the end.
      const bool gzip = c.bytes[0] == '\x1f';
      EXPECT_EQ(cvcfile_seek_set(f.f, size + 10), gzip ? 0 : -1);
      EXPECT_EQ(f->pos, gzip ? size + 10 : size);
      EXPECT_EQ(read_n(f.f, 10), "");
      ASSERT_EQ(cvcfile_seek_set(f.f, size - 10), 0) << f->err_text;
      EXPECT_EQ(read_n(f.f, 100), text.substr(text.size() - 10));
    }
  }
}

// A damaged member or stream after good ones: moving back over it from a
// checkpoint and reading on ends in the library's own error, as a fresh
// open does.
TEST_F(DeflateCheckpoints, DamageAfterACheckpointEndsInTheLibraryError) {
  cvcfile_index_limits(32, 64 << 10);
  const std::string text = ffc_sample_log(1 << 20);
  const std::string good = ffc_gzip_bytes(text);
  std::string bad = ffc_gzip_bytes(text);
  bad[bad.size() - 6] = static_cast<char>(bad[bad.size() - 6] ^ 1);  // its check value
  // bzip2 streams of 100 kB blocks; in the second one, a block's data is
  // damaged two thirds in.
  const std::string good_bz = ffc_bzip2_bytes(text, 1);
  std::string bad_bz = good_bz;
  bad_bz[bad_bz.size() * 2 / 3] = static_cast<char>(bad_bz[bad_bz.size() * 2 / 3] ^ 0x20);
  struct Case {
    const char *name;
    std::string bytes;
    int kind;
    int code;
    const char *text;
  } cases[] = {
      {"wrong check in the second member", good + bad, CVCFILE_GZIP_ERROR, Z_DATA_ERROR,
       "incorrect data check"},
      {"second member cut short", good + bad.substr(0, bad.size() / 2), CVCFILE_GZIP_ERROR,
       Z_BUF_ERROR, "unexpected end of file"},
      {"bzip2: damaged block in the second stream", good_bz + bad_bz, CVCFILE_BZIP2_ERROR,
       BZ_DATA_ERROR, "DATA_ERROR"},
      {"bzip2: second stream cut short", good_bz + good_bz.substr(0, good_bz.size() / 2),
       CVCFILE_BZIP2_ERROR, BZ_UNEXPECTED_EOF, "UNEXPECTED_EOF"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = put("app.log.1", c.bytes);
    // What a fresh open reads from the middle of the good member.
    File fresh(path, 700000);
    int64_t last = 1;
    const std::string want = drain(fresh.f, &last);
    ASSERT_EQ(last, -1);
    // Read into the damaged member, then back to a checkpoint.
    File f(path);
    std::string got;
    while (got.size() < text.size() + 300000) got += read_n(f.f, 65536);
    ASSERT_EQ(f->err_kind, CVCFILE_SUCCESS);
    ASSERT_EQ(cvcfile_seek_set(f.f, 700000), 0) << f->err_text;
    EXPECT_TRUE(drain(f.f, &last) == want);
    EXPECT_EQ(last, -1);
    EXPECT_GT(cvcfile_index_info(f.f).resumes + (f->stream != nullptr ? 1 : 0), 0u);
    EXPECT_EQ(f->err_kind, c.kind);
    EXPECT_EQ(f->err_code, c.code);
    EXPECT_STREQ(f->err_text, c.text);
  }
}

// Checkpoints belong to the file they were recorded in: a file of the
// same name, size and modification time but other bytes, or of another
// size, is read from its own start.
TEST_F(DeflateCheckpoints, ChangedFileIsNotReadFromStaleCheckpoints) {
  cvcfile_keep_limit(4);
  cvcfile_index_limits(32, 64 << 10);
  const std::string a = ffc_sample_log(1 << 20);
  std::string b = a;
  for (char &ch : b)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>('a' + (ch - 'a' + 7) % 26);
  struct Case {
    const char *name;
    std::string before, after;
  } cases[] = {
      // Stored blocks: both files have the same size.
      {"same size, other bytes", ffc_gzip_bytes(a, 0, false), ffc_gzip_bytes(b, 0, false)},
      {"other size", ffc_gzip_bytes(a), ffc_gzip_bytes(b + "one more line\n")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = put("app.log.1.gz", c.before);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    {
      File f(path);
      int64_t last = 1;
      ASSERT_TRUE(drain(f.f, &last, 100000) == a);
      EXPECT_GT(cvcfile_index_info(f.f).points, 4u);
    }
    ASSERT_EQ(cvcfile_kept_count(), 1u);
    {
      std::ofstream o(path, std::ios::binary | std::ios::in | std::ios::out |
                                (c.before.size() == c.after.size() ? std::ios::openmode{}
                                                                   : std::ios::trunc));
      o.write(c.after.data(), static_cast<std::streamsize>(c.after.size()));
    }
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    const cvcfile_keep_stats before = cvcfile_keep_counters();
    File f(path, 600000);
    ASSERT_GT(f->fd, 0) << f->err_text;
    EXPECT_EQ(read_n(f.f, 30000), b.substr(600000, 30000));
    EXPECT_EQ(cvcfile_keep_counters().reused, before.reused);
    EXPECT_EQ(cvcfile_index_info(f.f).resumes, 0u);
    // Decompressed from the start of the file.
    EXPECT_GE(cvcfile_index_info(f.f).inflated, 600000u);
  }
  cvcfile_keep_limit(0);
  cvcfile_keep_limit(4);
}

// bzip2 checkpoints sit at block starts. Reads everything once, then moves
// back to positions all over: each reads what a fresh open reads, and with
// checkpoints it decodes from the nearest block start recorded before the
// target, not from the start of the file.
TEST_F(DeflateCheckpoints, Bzip2MovesBackFromTheNearestBlockStart) {
  const std::string text = ffc_sample_log(3 << 20);
  std::string streams;  // streams of 700,000 bytes, one of them empty
  for (size_t at = 0; at < text.size(); at += 700000) {
    streams += ffc_bzip2_bytes(text.substr(at, 700000), 2);
    if (at == 1400000) streams += ffc_bzip2_bytes("");
  }
  struct Case {
    const char *name;
    std::string bytes;
    // Content of one block at most: its size less what the runs of equal
    // bytes in it saved, about a third for this text.
    int64_t block;
  } forms[] = {
      {"one stream, 100 kB blocks", ffc_bzip2_bytes(text, 1), 150000},
      {"several streams, 200 kB blocks", streams, 300000},
      {"one stream, 900 kB blocks", ffc_bzip2_bytes(text, 9), 1350000},
  };
  const int64_t size = static_cast<int64_t>(text.size());
  // Back and forth; the forward moves jump to a checkpoint on the way.
  const std::vector<int64_t> targets = {size - 5000, 2100000, 699990, 2500000,
                                        65536,       3,       0,      2900000};
  constexpr int64_t kSpan = 64 << 10;
  for (const Case &c : forms) {
    SCOPED_TRACE(c.name);
    const std::string path = put("app.log.1", c.bytes);
    // 16 block checkpoints for 3 MiB thin out once or twice; 128 do not.
    for (size_t points : {size_t{0}, size_t{1}, size_t{8}}) {
      SCOPED_TRACE(points);
      cvcfile_index_limits(points, kSpan);
      File f(path);
      ASSERT_GT(f->fd, 0) << f->err_text;
      ASSERT_NO_FATAL_FAILURE(read_all(f.f, text));
      const cvcfile_index_stats built = cvcfile_index_info(f.f);
      EXPECT_EQ(built.inflated, static_cast<uint64_t>(size));
      EXPECT_EQ(built.window_bytes, 0u);
      // Every block start a span after the last checkpoint is one, plus the
      // start of the file.
      const size_t blocks = static_cast<size_t>(size / c.block);
      if (points == 0) EXPECT_EQ(built.points, 1u);
      else EXPECT_GE(built.points, std::min<size_t>(blocks, points * 16 / 2));
      EXPECT_LE(built.points, points * 16 + 1);
      // The span after thinning: 16 checkpoints over 3 MiB are at most
      // 3/8 MiB apart.
      const int64_t span = points == 1 ? size / 8 : kSpan;
      const std::vector<move> moves = move_around(f.f, text, targets);
      for (size_t i = 0; i < moves.size(); i++) {
        SCOPED_TRACE(targets[i]);
        if (points == 0) {
          if (moves[i].back) {
            EXPECT_GE(moves[i].cost, static_cast<uint64_t>(targets[i]))
                << "from the start of the file";
          }
        } else if (moves[i].back || moves[i].ahead) {
          // Forward too: over a checkpoint on the way, not reading on.
          EXPECT_LE(moves[i].cost, static_cast<uint64_t>(span + c.block + 5000));
        }
      }
      EXPECT_EQ(cvcfile_index_info(f.f).resumes > 0, points > 0);
      ASSERT_EQ(cvcfile_seek_set(f.f, size - 10), 0) << f->err_text;
      EXPECT_EQ(read_n(f.f, 100), text.substr(text.size() - 10));
      EXPECT_EQ(f->stream, nullptr) << "the library's stream took over";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, SameContent,
                         ::testing::Values(FormCase{kPlain, "plain"}, FormCase{kGzip, "gzip"},
                                           FormCase{kBzip2, "bzip2"}, FormCase{kZip, "zip"}),
                         [](const auto &p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// Form-specific reading

using Formats = Dir;

TEST_F(Formats, ZipEntriesReadConcatenatedInArchiveOrder) {
  const std::string a = ffc_sample_log(70000), b = "second entry\nlast line\n";
  std::string path = put("multi.zip", ffc_zip_bytes({{"b_first.log", a},
                                                     {"dir/", ""},
                                                     {"empty.log", ""},
                                                     {"a_last.log", b, true}}));
  File f(path);
  ASSERT_GT(f->fd, 0) << f->err_text;
  ASSERT_EQ(f->type, af_zip);
  int64_t last = 1;
  EXPECT_TRUE(drain(f.f, &last, 65536) == a + b);
  EXPECT_EQ(last, 0);
  // Back into the first entry from the end of the last.
  ASSERT_EQ(cvcfile_seek_set(f.f, 69990), 0) << f->err_text;
  EXPECT_EQ(read_n(f.f, 20), a.substr(69990) + b.substr(0, 10));
  EXPECT_EQ(cvcfile_size(path.c_str()), static_cast<int64_t>(a.size() + b.size()));
}

TEST_F(Formats, ConcatenatedBzip2StreamsReadAsOne) {
  const std::string a = ffc_sample_log(5000), b = "after the first stream\n";
  std::string path = put("multi.bz2", ffc_bzip2_bytes(a) + ffc_bzip2_bytes(b));
  File f(path);
  ASSERT_EQ(f->type, af_bzip2);
  int64_t last = 1;
  EXPECT_EQ(drain(f.f, &last), a + b);
  EXPECT_EQ(last, 0) << f->err_text;
  // Backwards from the second stream into the first.
  ASSERT_EQ(cvcfile_seek_set(f.f, 4990), 0) << f->err_text;
  EXPECT_EQ(read_n(f.f, 20), a.substr(4990) + b.substr(0, 10));

  // Bytes that are no bzip2 stream after the last one are not content,
  // even when they begin like a stream header; a stream without blocks is
  // content of none.
  for (const std::string &after : {std::string(64, '\0'), std::string("BZh0 not a stream"),
                                   std::string("BX"), ffc_bzip2_bytes("")}) {
    SCOPED_TRACE(after.substr(0, 4));
    std::string tail = put("tail.bz2", ffc_bzip2_bytes(a) + after);
    File t(tail);
    EXPECT_EQ(drain(t.f, &last), a);
    EXPECT_EQ(last, 0) << t->err_text;
  }
}

TEST_F(Formats, GzipMembersReadAsOne) {
  const std::string a = "first member\n", b = "second member\n";
  std::string path = put("multi.gz", ffc_gzip_bytes(a) + ffc_gzip_bytes(b));
  File f(path);
  int64_t last = 1;
  EXPECT_EQ(drain(f.f, &last), a + b);
  EXPECT_EQ(last, 0);
  ASSERT_EQ(cvcfile_seek_set(f.f, 2147483647LL), 0) << f->err_text;
  EXPECT_EQ(read_n(f.f, 4), "");
}

// Positions beyond 2 GiB of decompressed content (many members of one
// compressed megabyte keep the file small).
TEST_F(Formats, GzipPositionsBeyondTwoGibibytes) {
  std::string mib;
  while (mib.size() < (1u << 20)) mib += "line 00\n";
  const int copies = 2049;  // 2 GiB + 1 MiB
  const std::string tail = "the tail\n";
  const int64_t at = int64_t{copies} << 20;
  const std::string member = ffc_gzip_bytes(mib);
  std::string bytes;
  for (int i = 0; i < copies; i++) bytes += member;
  bytes += ffc_gzip_bytes(tail);
  const std::string path = put("big.gz", bytes);
  File f(path);
  ASSERT_EQ(cvcfile_seek_set(f.f, at - 7), 0) << f->err_text;
  EXPECT_EQ(read_n(f.f, 11), "ine 00\nthe ");
  EXPECT_EQ(f->pos, at + 4);
  File g(path, at);
  EXPECT_EQ(read_n(g.f, 100), tail);
}

TEST_F(Formats, PlainFileGrowingBetweenReads) {
  std::string path = put("active.log", "line 1\n");
  File f(path);
  int64_t last = 1;
  EXPECT_EQ(drain(f.f, &last), "line 1\n");
  std::ofstream(path, std::ios::app) << "line 2\n";
  EXPECT_EQ(drain(f.f, &last), "line 2\n");
  EXPECT_EQ(f->pos, 14);
}

// ---------------------------------------------------------------------------
// Open failures

using OpenFailures = Dir;

TEST_F(OpenFailures, MissingFilesNonRegularFilesAndLinksLeadingOut) {
  fs::create_directory(dir_ + "/sub");
  fs::create_directory(dir_ + "/sub/deeper");
  ffc_write_file(dir_ + "/sub/deeper/kept.log", "kept\n");
  const std::string outside = ffc_temp_dir("file-outside");
  ffc_write_file(outside + "/secret", "root:hash\n");
  fs::create_symlink(outside + "/secret", dir_ + "/sub/out.log");
  fs::create_symlink("../../" + fs::path(outside).filename().string() + "/secret",
                     dir_ + "/sub/out-relative.log");
  fs::create_symlink("/dev/zero", dir_ + "/sub/zero.log");
  ASSERT_EQ(mkfifo((dir_ + "/sub/fifo.log").c_str(), 0600), 0);
  const char *not_regular = "[cvcfile] not a regular file";
  const char *outside_text = "[cvcfile] symbolic link leads outside the directory";
  struct Case {
    std::string path;
    int err;
    const char *text;  // null: the runtime's text of err
  } cases[] = {
      {dir_ + "/missing.log", ENOENT, nullptr},
      {dir_ + "/sub", ENODEV, not_regular},
      {dir_ + "/sub/fifo.log", ENODEV, not_regular},  // and no wait for a writer
      {dir_ + "/sub/zero.log", ENODEV, not_regular},
      {dir_ + "/sub/out.log", EACCES, outside_text},
      {dir_ + "/sub/out-relative.log", EACCES, outside_text},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    File f(c.path);
    EXPECT_EQ(f->fd, -1);
    EXPECT_EQ(f->err_kind, CVCFILE_OS_ERROR);
    EXPECT_EQ(f->err_code, c.err);
    EXPECT_STREQ(f->err_text, c.text != nullptr ? c.text : strerror(c.err));
    char buf[8];
    EXPECT_EQ(cvcfile_read(f.f, buf, sizeof buf), -1);
    EXPECT_EQ(cvcfile_seek_set(f.f, 0), -1);
    EXPECT_EQ(cvcfile_size(c.path.c_str()), -1);
    File at(c.path, 10);
    EXPECT_EQ(at->fd, -1);
  }
  // Links that stay inside the directory of the link are followed.
  fs::create_symlink("deeper/kept.log", dir_ + "/sub/down.log");
  fs::create_symlink(dir_ + "/sub/deeper/kept.log", dir_ + "/sub/absolute.log");
  for (const char *name : {"/sub/down.log", "/sub/absolute.log"}) {
    File f(dir_ + name);
    ASSERT_GT(f->fd, 0) << name << ": " << f->err_text;
    EXPECT_EQ(read_n(f.f, 100), "kept\n");
  }
  fs::remove_all(outside);
}

TEST_F(OpenFailures, WindowsPathsResolveInTheMachineRoot) {
  fs::create_directories(dir_ + "/c/Logs");
  ffc_write_file(dir_ + "/c/Logs/app.log.1", ffc_gzip_bytes("from drive C\n"));
  const char *old = getenv("CVSYS_ROOT");
  std::string saved = old != nullptr ? old : "";
  setenv("CVSYS_ROOT", dir_.c_str(), 1);
  {
    File f("C:\\Logs\\app.log.1");
    ASSERT_GT(f->fd, 0) << f->err_text;
    EXPECT_EQ(read_n(f.f, 100), "from drive C\n");
    EXPECT_EQ(cvcfile_size("C:\\Logs\\app.log.1"), 13);
  }
  if (old != nullptr) setenv("CVSYS_ROOT", saved.c_str(), 1);
  else unsetenv("CVSYS_ROOT");
}

// ---------------------------------------------------------------------------
// Damaged files: every case ends with the library's error (or a clean end
// where the layer passes a damaged zip entry over), never hangs.

using Damaged = Dir;

std::string flip(std::string s, size_t at, unsigned char mask = 0xFF) {
  s[at] = static_cast<char>(s[at] ^ mask);
  return s;
}

// Offset of the n-th occurrence of a 4-byte signature.
size_t find_sig(const std::string &s, const char *sig, int n = 0) {
  size_t at = std::string::npos, from = 0;
  for (int i = 0; i <= n; ++i) {
    at = s.find(std::string(sig, 4), from);
    if (at == std::string::npos) return at;
    from = at + 1;
  }
  return at;
}

void put16(std::string *s, size_t at, unsigned v) {
  (*s)[at] = static_cast<char>(v & 0xFF);
  (*s)[at + 1] = static_cast<char>(v >> 8);
}

unsigned get16(const std::string &s, size_t at) {
  return static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8;
}

TEST_F(Damaged, EachFormEndsWithTheLibraryError) {
  const std::string text = ffc_sample_log(40000);
  const std::string gz = ffc_gzip_bytes(text), bz = ffc_bzip2_bytes(text);
  const std::string zip = ffc_zip_bytes({{"a.log", text}, {"b.log", "b\n"}});
  std::string bad_method = gz;
  bad_method[2] = 7;
  struct Case {
    const char *name;
    std::string bytes;
    bool opens;
    int kind;
    int code;
    const char *text;
  } cases[] = {
      {"gzip cut in half", gz.substr(0, gz.size() / 2), true, CVCFILE_GZIP_ERROR, Z_BUF_ERROR,
       "unexpected end of file"},
      {"gzip header only", gz.substr(0, 10), true, CVCFILE_GZIP_ERROR, Z_BUF_ERROR,
       "unexpected end of file"},
      {"gzip without its length", gz.substr(0, gz.size() - 4), true, CVCFILE_GZIP_ERROR,
       Z_BUF_ERROR, "unexpected end of file"},
      {"gzip wrong check", flip(gz, gz.size() - 6), true, CVCFILE_GZIP_ERROR, Z_DATA_ERROR,
       "incorrect data check"},
      {"gzip unknown method", bad_method, true, CVCFILE_GZIP_ERROR, Z_DATA_ERROR,
       "unknown compression method"},
      {"bzip2 cut in half", bz.substr(0, bz.size() / 2), true, CVCFILE_BZIP2_ERROR,
       BZ_UNEXPECTED_EOF, "UNEXPECTED_EOF"},
      {"bzip2 damaged block", flip(bz, bz.size() / 2), true, CVCFILE_BZIP2_ERROR, BZ_DATA_ERROR,
       "DATA_ERROR"},
      {"bzip2 bad block header", flip(bz, 4), true, CVCFILE_BZIP2_ERROR, BZ_DATA_ERROR,
       "DATA_ERROR"},
      {"bzip2 magic only", "BZh9", true, CVCFILE_BZIP2_ERROR, BZ_UNEXPECTED_EOF,
       "UNEXPECTED_EOF"},
      {"bzip2 wrong stream check", flip(bz, bz.size() - 2, 1), true, CVCFILE_BZIP2_ERROR,
       BZ_DATA_ERROR, "DATA_ERROR"},
      {"bzip2 then a stream cut in its header", bz + "BZ", true, CVCFILE_BZIP2_ERROR,
       BZ_UNEXPECTED_EOF, "UNEXPECTED_EOF"},
      {"zip cut in half", zip.substr(0, zip.size() / 2), false, CVCFILE_ZIP_ERROR,
       UNZ_BADZIPFILE, "[Unzip] zip file corrupted"},
      {"zip local header only", zip.substr(0, 30), false, CVCFILE_ZIP_ERROR, UNZ_BADZIPFILE,
       "[Unzip] zip file corrupted"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = put("damaged", c.bytes);
    File f(path);
    if (!c.opens) {
      EXPECT_EQ(f->fd, -1);
    } else {
      ASSERT_GT(f->fd, 0) << f->err_text;
      int64_t last = 1;
      drain(f.f, &last);
      EXPECT_EQ(last, -1);
      // The failure stays: reading again fails again.
      char buf[16];
      EXPECT_EQ(cvcfile_read(f.f, buf, sizeof buf), -1);
    }
    EXPECT_EQ(f->err_kind, c.kind);
    EXPECT_EQ(f->err_code, c.code);
    EXPECT_STREQ(f->err_text, c.text);
    EXPECT_EQ(cvcfile_size(path.c_str()), -1);
  }
}

TEST_F(Damaged, ZipWithoutEntriesBehindTheSignature) {
  // A local header followed by a directory that lists nothing.
  std::string zip = ffc_zip_bytes({{"a.log", "text\n"}});
  size_t cd = find_sig(zip, "PK\x01\x02"), end = find_sig(zip, "PK\x05\x06");
  ASSERT_NE(end, std::string::npos);
  std::string eocd = zip.substr(end);
  put16(&eocd, 8, 0);   // entries on this disk
  put16(&eocd, 10, 0);  // entries in all
  uint32_t off = static_cast<uint32_t>(cd);
  for (int i = 0; i < 4; ++i) {
    eocd[12 + i] = '\0';                               // directory size
    eocd[16 + i] = static_cast<char>(off >> (8 * i));  // directory offset
  }
  File f(put("noentries.zip", zip.substr(0, cd) + eocd));
  EXPECT_EQ(f->type, af_zip);
  EXPECT_EQ(f->fd, -1);
  EXPECT_EQ(f->err_kind, CVCFILE_ZIP_ERROR);
  // The library finds the end record where it expects the first entry.
  EXPECT_EQ(f->err_code, UNZ_BADZIPFILE);
  EXPECT_STREQ(f->err_text, "[Unzip] zip file corrupted");
}

TEST_F(Damaged, DamagedZipEntryIsPassedOver) {
  const std::string a = ffc_sample_log(20000), b = "second entry\n";
  std::string zip = ffc_zip_bytes({{"a.log", a}, {"b.log", b}});
  // First deflate block header of entry a: final block of the reserved type.
  size_t data = 30 + get16(zip, 26) + get16(zip, 28);
  zip[data] = 0x07;
  File f(put("bad_entry.zip", zip));
  ASSERT_GT(f->fd, 0) << f->err_text;
  int64_t last = 1;
  EXPECT_EQ(drain(f.f, &last), b);
  EXPECT_EQ(last, 0);

  // The same damage in the last entry ends the content early.
  std::string zip2 = ffc_zip_bytes({{"b.log", b}, {"a.log", a}});
  size_t second = find_sig(zip2, "PK\x03\x04", 1);
  zip2[second + 30 + get16(zip2, second + 26) + get16(zip2, second + 28)] = 0x07;
  File g(put("bad_last.zip", zip2));
  EXPECT_EQ(drain(g.f, &last), b);
  EXPECT_EQ(last, 0);
}

TEST_F(Damaged, UnreadableNextZipEntryIsAnError) {
  const std::string a = "first entry\n";
  std::string zip = ffc_zip_bytes({{"a.log", a}, {"b.log", "second entry\n"}});
  // Entry b claims a compression method the library does not know, in its
  // local header and in the directory.
  size_t local = find_sig(zip, "PK\x03\x04", 1), central = find_sig(zip, "PK\x01\x02", 1);
  ASSERT_NE(central, std::string::npos);
  put16(&zip, local + 8, 99);
  put16(&zip, central + 10, 99);
  File f(put("bad_method.zip", zip));
  ASSERT_GT(f->fd, 0) << f->err_text;
  int64_t last = 1;
  EXPECT_EQ(drain(f.f, &last), a);
  EXPECT_EQ(last, -1);
  EXPECT_EQ(f->err_kind, CVCFILE_ZIP_ERROR);
  EXPECT_EQ(f->err_code, UNZ_BADZIPFILE);
  EXPECT_STREQ(f->err_text, "[Unzip] zip file corrupted");
  // Positioning back to the start recovers the first entry.
  ASSERT_EQ(cvcfile_seek_set(f.f, 0), 0) << f->err_text;
  EXPECT_EQ(read_n(f.f, 5), "first");
}

// ---------------------------------------------------------------------------
// Log lines

class Logged : public Dir {
 protected:
  void SetUp() override {
    Dir::SetUp();
    log_path_ = dir_ + "/agent.log";
    cvc_log_config *c = cvc_log_get_config();
    saved_level_ = c->level;
    c->level = CVC_LOG_DEBUG;
    c->mode = CVC_LOG_MODE_STDERR;
    c->echo = false;
    c->log_file_mbytes = 64;
    free(c->log_file_path);
    c->log_file_path = strdup(log_path_.c_str());
    cvc_log_apply_config();
  }
  void TearDown() override {
    cvc_log_config *c = cvc_log_get_config();
    free(c->log_file_path);
    c->log_file_path = nullptr;
    c->level = saved_level_;
    cvc_log_apply_config();
    Dir::TearDown();
  }
  // The log's lines from the message identifier on.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::ifstream in(log_path_);
    std::string l;
    while (std::getline(in, l)) {
      size_t at = l.find("]: ");
      out.push_back(at == std::string::npos ? l : l.substr(at + 3));
    }
    return out;
  }
  bool has(const std::string &line) {
    for (const std::string &l : lines())
      if (l == line) return true;
    return false;
  }
  std::string log_path_;
  int saved_level_ = CVC_LOG_INFO;
};

TEST_F(Logged, PrintinfoReportsTheFileOrTheFailure) {
  std::string path = put("info.log", std::string(1234, 'x'));
  chmod(path.c_str(), 0640);
  cvcfile_printinfo(path.c_str());
  std::string missing = dir_ + "/none.log";
  cvcfile_printinfo(missing.c_str());
  EXPECT_TRUE(has("FFC00014T [cvcfile_printinfo] path '" + path + "', mode " +
                  std::to_string(0100640) + ", size 1234, rdev 0, uid " +
                  std::to_string(getuid()) + ", st_gid " + std::to_string(getgid())));
  EXPECT_TRUE(has("FFC00014T [cvcfile_printinfo] can't query stat on '" + missing +
                  "' because '2'"));
}

TEST_F(Logged, SeekSetTellsPositionTargetAndType) {
  File f(put("seek.gz", ffc_gzip_bytes("0123456789")));
  ASSERT_EQ(read_n(f.f, 3), "012");
  ASSERT_EQ(cvcfile_seek_set(f.f, 7), 0);
  EXPECT_EQ(cvcfile_seek_set(f.f, -2), -1);
  EXPECT_TRUE(has("FFC00000D [cvcfile_seek_set] file pos:3, offset 7"));
  EXPECT_TRUE(has("FFC00000D [cvcfile_seek_set] File type: af_gzip"));
  EXPECT_TRUE(has("FFC00000D [cvcfile_seek_set] file pos:7, offset -2"));
  EXPECT_TRUE(has("FFC00000T [cvcfile_seek_set] Offset is less then 0"));
}

// ---------------------------------------------------------------------------
// Real samples (skipped when the folder is absent)

TEST(Samples, CompressedSyslogs) {
  const std::string dir = "/work/shared/data/compressed";
  if (!fs::exists(dir + "/syslog.zip")) GTEST_SKIP() << "no samples in " << dir;
  int64_t last = 1;
  File plain(dir + "/syslog");
  EXPECT_EQ(plain->type, af_node);
  EXPECT_EQ(drain(plain.f, &last), ffc_read_file(dir + "/syslog"));

  File gz(dir + "/syslog.gz"), bz(dir + "/syslog.bz2"), zip(dir + "/syslog.zip");
  EXPECT_EQ(gz->type, af_gzip);
  EXPECT_EQ(bz->type, af_bzip2);
  EXPECT_EQ(zip->type, af_zip);
  std::string from_gz = drain(gz.f, &last);
  EXPECT_EQ(last, 0);
  EXPECT_EQ(drain(bz.f, &last), from_gz);
  EXPECT_EQ(last, 0);
  std::string from_zip = drain(zip.f, &last);
  EXPECT_EQ(last, 0);

  // The archive's entries, as its directory lists them.
  unzFile uf = unzOpen64((dir + "/syslog.zip").c_str());
  ASSERT_NE(uf, nullptr);
  std::vector<uint64_t> sizes;
  for (int rc = unzGoToFirstFile(uf); rc == UNZ_OK; rc = unzGoToNextFile(uf)) {
    unz_file_info64 info{};
    ASSERT_EQ(unzGetCurrentFileInfo64(uf, &info, nullptr, 0, nullptr, 0, nullptr, 0), UNZ_OK);
    sizes.push_back(info.uncompressed_size);
  }
  unzClose(uf);
  ASSERT_EQ(sizes.size(), 2u);
  EXPECT_EQ(from_zip.size(), sizes[0] + sizes[1]);
  EXPECT_EQ(from_zip.substr(0, sizes[0]), from_gz);  // the first entry is the same log
  EXPECT_EQ(cvcfile_size((dir + "/syslog.zip").c_str()), static_cast<int64_t>(from_zip.size()));
  EXPECT_EQ(cvcfile_size((dir + "/syslog.bz2").c_str()), static_cast<int64_t>(from_gz.size()));
}

}  // namespace
