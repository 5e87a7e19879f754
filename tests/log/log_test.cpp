// Tests of the logging facility: line formatting, level filter, the embed
// ring and its records, repeat collapse, shipping, the local log file,
// syslog datagrams and the start-up defaults.
#include "cvc_log.h"
#include "tmr_system.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// One embed record as read back from the ring.
struct Record {
  uint32_t len;
  uint32_t time;
  std::string text;
};

uint32_t be32(const unsigned char *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Splits the bytes of a "cvc_logs" section into records and checks the
// layout of each: length a multiple of 4 covering header, text, NUL and
// zero padding; at most 1024 bytes.
std::vector<Record> parse_records(const std::string &bytes) {
  std::vector<Record> out;
  size_t off = 0;
  while (off < bytes.size()) {
    EXPECT_GE(bytes.size() - off, 8u) << "truncated record header";
    if (bytes.size() - off < 8) break;
    auto *p = reinterpret_cast<const unsigned char *>(bytes.data() + off);
    Record r{be32(p), be32(p + 4), {}};
    EXPECT_EQ(r.len % 4, 0u);
    EXPECT_LE(r.len, 1024u);
    EXPECT_LE(r.len, bytes.size() - off);
    if (r.len < 12 || r.len > bytes.size() - off) break;
    std::string body = bytes.substr(off + 8, r.len - 8);
    size_t nul = body.find('\0');
    EXPECT_NE(nul, std::string::npos);
    r.text = body.substr(0, nul);
    EXPECT_EQ(r.len, 8 + ((r.text.size() + 4) & ~size_t{3})) << r.text;
    EXPECT_EQ(body.find_first_not_of('\0', nul), std::string::npos) << "padding not zero";
    out.push_back(r);
    off += r.len;
  }
  return out;
}

// Reads the pending records the way send_packet does, without shipping them.
// Each piece is its own "cvc_logs" section, split into records on its own,
// as the controller does.
std::vector<Record> ring_records(size_t *ranges = nullptr) {
  const uint8_t *p1, *p2;
  size_t n1, n2;
  std::vector<Record> out;
  if (cvc_log_take_records(&p1, &n1, &p2, &n2)) {
    out = parse_records(std::string(reinterpret_cast<const char *>(p1), n1));
    if (n2) {
      auto second = parse_records(std::string(reinterpret_cast<const char *>(p2), n2));
      out.insert(out.end(), second.begin(), second.end());
    }
  }
  if (ranges) *ranges = n2 ? 2 : (n1 ? 1 : 0);
  cvc_log_sections_built();
  cvc_log_release_records();
  return out;
}

std::vector<std::string> ring_texts() {
  std::vector<std::string> out;
  for (auto &r : ring_records()) out.push_back(r.text);
  return out;
}

// "libcvc[1234]: " — what every line starts with.
std::string identity() {
  return std::string(tmr_system_program_name()) + "[" + std::to_string(getpid()) + "]: ";
}

// The text of a line logged with TST00001, level info, function "t".
std::string line_text(const std::string &msg) { return identity() + "TST00001I [t] " + msg; }

void log_info(const std::string &msg) {
  cvc_logm("t", CVC_LOG_INFO, "TST00001", "%s", msg.c_str());
}

void set_text(char **field, const char *value) {
  free(*field);
  *field = value ? strdup(value) : nullptr;
}

// Standard error redirected into a temporary file for the object's life.
class StderrCapture {
 public:
  StderrCapture() {
    char name[] = "/tmp/cvc_log_stderr_XXXXXX";
    fd_ = mkstemp(name);
    path_ = name;
    saved_ = dup(STDERR_FILENO);
    dup2(fd_, STDERR_FILENO);
  }
  ~StderrCapture() {
    restore();
    close(fd_);
    unlink(path_.c_str());
  }
  void restore() {
    if (saved_ >= 0) {
      dup2(saved_, STDERR_FILENO);
      close(saved_);
      saved_ = -1;
    }
  }
  std::string str() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::stringstream ss(str());
    for (std::string l; std::getline(ss, l);) out.push_back(l);
    return out;
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
  std::string path_;
};

std::string read_file(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t count_of(const std::string &hay, const std::string &needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// Length of the local-time text "%b %d %H:%M:%S %Y " ("Mar 07 14:03:59 2025 ").
constexpr size_t kTimeLen = 21;

// True when `s` is the local-time text followed by exactly `rest`.
bool is_timed(const std::string &s, const std::string &rest) {
  if (s.size() != kTimeLen + rest.size() || s.compare(kTimeLen, std::string::npos, rest) != 0)
    return false;
  static const char kShape[] = "Aaa 00 00:00:00 0000 ";  // A upper, a lower, 0 digit
  for (size_t i = 0; i < kTimeLen; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (kShape[i]) {
      case 'A': if (!isupper(c)) return false; break;
      case 'a': if (!islower(c)) return false; break;
      case '0': if (!isdigit(c)) return false; break;
      default: if (c != static_cast<unsigned char>(kShape[i])) return false;
    }
  }
  // a real month name and valid numbers, not just the shape
  struct tm tmv;
  return strptime(s.c_str(), "%b %d %H:%M:%S %Y", &tmv) != nullptr;
}

// Every test starts from a torn-down logger with the initial configuration
// and then sets what it needs.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }

  static void reset() {
    cvc_log_config *c = cvc_log_get_config();
    set_text(&c->syslog_host, nullptr);
    set_text(&c->log_file_path, nullptr);
    *c = cvc_log_config{};
    cvc_log_apply_config();
  }

  // Embed mode with echo off unless asked.
  static void embed(unsigned buffer = 65536, int level = CVC_LOG_INFO, bool echo = false) {
    cvc_log_config *c = cvc_log_get_config();
    c->mode = CVC_LOG_MODE_EMBED;
    c->level = level;
    c->echo = echo;
    c->max_buffer_size = buffer;
    cvc_log_apply_config();
  }
};

// ---------------------------------------------------------------------------
// Level filter and the shape of a line

TEST_F(LogTest, LevelFilterAppliesToStderrAndRing) {
  struct Case {
    int current, line;
    bool written;
  } cases[] = {
      {4, 5, false}, {4, 4, true}, {4, 3, true}, {6, 6, true},
      {1, 2, false}, {1, 1, true}, {0, 1, false}, {-1, 1, false},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(testing::Message() << "current " << tc.current << " line " << tc.line);
    reset();
    embed(65536, tc.current, true);
    StderrCapture err;
    cvc_logm("t", tc.line, "TST00001", "level test");
    err.restore();
    EXPECT_EQ(ring_records().size(), tc.written ? 1u : 0u);
    EXPECT_EQ(err.str().find("level test") != std::string::npos, tc.written);
  }
}

TEST_F(LogTest, LineCarriesIdentityIdLetterAndFunction) {
  struct Case {
    int level;
    char letter;
  } cases[] = {{1, 'C'}, {2, 'E'}, {3, 'W'}, {4, 'I'}, {5, 'T'}, {6, 'D'}, {0, 'U'}};
  embed(65536, CVC_LOG_DEBUG, true);
  StderrCapture err;
  for (const auto &tc : cases)
    cvc_logm("fmt_func", tc.level, "TST00002", "value %d of %s", 42, "x");
  err.restore();
  auto records = ring_records();
  auto lines = err.lines();
  ASSERT_EQ(records.size(), std::size(cases));
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string expected = identity() + "TST00002" + cases[i].letter + " [fmt_func] value 42 of x";
    EXPECT_EQ(records[i].text, expected);
    // standard error shows the same text behind the local time
    EXPECT_TRUE(is_timed(lines[i], expected)) << lines[i];
  }
}

TEST_F(LogTest, RecordTimeIsTheTimeOfTheLine) {
  embed();
  uint32_t before = static_cast<uint32_t>(time(nullptr));
  log_info("timed");
  uint32_t after = static_cast<uint32_t>(time(nullptr));
  auto records = ring_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_GE(records[0].time, before);
  EXPECT_LE(records[0].time, after);
}

TEST_F(LogTest, ErrorCodeAddsItsText) {
  embed();
  std::string win_text = tmr_system_error_text(5);
  cvc_log(ENOENT, false, "t", CVC_LOG_ERROR, "TST00003", "open %s failed", "a.txt");
  cvc_log(5, true, "t", CVC_LOG_ERROR, "TST00004", "access");
  cvc_logm("t", CVC_LOG_ERROR, "TST00005", "no code");
  auto texts = ring_texts();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], identity() + "TST00003E [t] open a.txt failed: (2) " + strerror(ENOENT));
  EXPECT_EQ(texts[1], identity() + "TST00004E [t] access: " + win_text);
  EXPECT_EQ(texts[2], identity() + "TST00005E [t] no code");
}

TEST_F(LogTest, LongLinesAreCutWithDots) {
  embed();
  const size_t head = line_text("").size();
  // total text lengths around the 1015 usable characters of the line
  struct Case {
    size_t text_len;
    bool dots;
  } cases[] = {{1013, false}, {1014, false}, {1015, true}, {1016, true}, {4000, true}};
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.text_len);
    reset();
    embed();
    std::string msg(tc.text_len - head, 'x');
    log_info(msg);
    auto records = ring_records();
    ASSERT_EQ(records.size(), 1u);
    const std::string &text = records[0].text;
    if (tc.dots) {
      EXPECT_EQ(text.size(), 1015u);
      EXPECT_EQ(text.substr(1012), "...");
      EXPECT_EQ(text.substr(0, 1012), line_text(msg).substr(0, 1012));
      EXPECT_EQ(records[0].len, 1024u);
    } else {
      EXPECT_EQ(text, line_text(msg));
    }
  }
}

TEST_F(LogTest, ErrorTextIsCutToo) {
  embed();
  const size_t head = line_text("").size();
  std::string msg(1000 - head, 'y');
  cvc_log(ENOENT, false, "t", CVC_LOG_INFO, "TST00001", "%s", msg.c_str());
  auto texts = ring_texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].size(), 1015u);
  EXPECT_EQ(texts[0].substr(1000, 6), ": (2) ");
  EXPECT_EQ(texts[0].substr(1012), "...");
}

TEST_F(LogTest, WhiteSpaceAndNonPrintableBytesAreReplaced) {
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"a\tb", "a b"},
      {"line1\nline2\r\n", "line1 line2  "},
      {"bell\x07!", "bell?!"},
      {"\x01\x1f\x7f", "???"},
      {"v\vf\f", "v f "},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},  // UTF-8 text stays
      {"bad \xff\xc3 end", "bad ?? end"},
      {"cut \xe2\x82", "cut ??"},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.out);
    reset();
    embed(65536, CVC_LOG_INFO, true);
    StderrCapture err;
    log_info(tc.in);
    err.restore();
    auto texts = ring_texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], line_text(tc.out));
    // the echoed line is one line with the same text
    auto lines = err.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(lines[0].size() - texts[0].size()), texts[0]);
  }
}

// ---------------------------------------------------------------------------
// Repeat collapse

// "*n,m" stands for the summary record "Last n messages repeated m more
// times"; "!" in the input calls cvc_log_flush_repeated.
TEST_F(LogTest, RepeatedLinesCollapse) {
  struct Case {
    const char *name;
    std::vector<std::string> in, stored;
  } cases[] = {
      {"five equal lines", {"a", "a", "a", "a", "a", "b"}, {"a", "*1,4", "b"}},
      {"two-line cycle", {"a", "b", "a", "b", "a", "c"}, {"a", "b", "*2,1", "a", "c"}},
      {"one repeat is no run", {"a", "b", "a", "c"}, {"a", "b", "a", "c"}},
      {"newest match wins", {"a", "b", "c", "b", "c", "x"}, {"a", "b", "c", "*2,1", "x"}},
      {"three-line cycle twice",
       {"a", "b", "c", "a", "b", "c", "a", "b", "c", "d"},
       {"a", "b", "c", "*3,2", "d"}},
      {"flush ends a run", {"a", "a", "a", "!", "a"}, {"a", "*1,2", "a"}},
      {"flush emits unfinished part", {"a", "b", "a", "!"}, {"a", "b", "a"}},
      {"flush with nothing pending", {"a", "!", "b"}, {"a", "b"}},
      {"eight recent lines repeat",
       {"0", "1", "2", "3", "4", "5", "6", "7", "0", "1", "2", "3", "4", "5", "6", "7", "x"},
       {"0", "1", "2", "3", "4", "5", "6", "7", "*8,1", "x"}},
      {"nine lines do not fit",
       {"0", "1", "2", "3", "4", "5", "6", "7", "8", "0", "1"},
       {"0", "1", "2", "3", "4", "5", "6", "7", "8", "0", "1"}},
      {"after a run the partial cycle restarts",
       {"a", "b", "a", "b", "a", "b", "a", "x", "a", "x", "a", "!"},
       {"a", "b", "*2,2", "a", "x", "*2,1", "a"}},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.name);
    reset();
    embed();
    for (const auto &s : tc.in) {
      if (s == "!")
        cvc_log_flush_repeated();
      else
        log_info(s);
    }
    std::vector<std::string> expected;
    for (const auto &s : tc.stored) {
      if (s[0] == '*') {
        unsigned n = 0, m = 0;
        sscanf(s.c_str() + 1, "%u,%u", &n, &m);
        expected.push_back(identity() + "CVC00900I [cvc_log_flush_repeated] Last " +
                           std::to_string(n) + " messages repeated " + std::to_string(m) +
                           " more times");
      } else {
        expected.push_back(line_text(s));
      }
    }
    EXPECT_EQ(ring_texts(), expected);
  }
}

TEST_F(LogTest, CollapsedLinesStillReachStderr) {
  embed(65536, CVC_LOG_INFO, true);
  StderrCapture err;
  for (int i = 0; i < 5; ++i) log_info("same");
  log_info("other");
  err.restore();
  std::string out = err.str();
  EXPECT_EQ(count_of(out, line_text("same") + "\n"), 5u);
  EXPECT_EQ(count_of(out, "repeated"), 0u);  // the summary goes to the ring only
  EXPECT_EQ(ring_records().size(), 3u);
}

TEST_F(LogTest, SummaryCarriesTheTimeOfTheNewestRepeat) {
  embed();
  log_info("a");
  log_info("a");
  log_info("b");
  auto records = ring_records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_GE(records[1].time, records[0].time);
  EXPECT_LE(records[1].time, records[2].time);
}

// ---------------------------------------------------------------------------
// The ring

// A message whose record is exactly `record_len` bytes (a multiple of 4).
std::string message_for_record(size_t record_len, char fill) {
  size_t text_len = record_len - 8 - 4;  // room for NUL and padding: len+4 rounded down
  return std::string(text_len - line_text("").size(), fill);
}

TEST_F(LogTest, SmallRingKeepsTheNewestRecords) {
  // 300-byte records wrap around the 1024-byte ring with one record cut by
  // the end of the buffer; 256-byte records wrap exactly between two records.
  // Either way every piece handed to the packet holds whole records.
  struct {
    size_t record_len;
    int written;
    std::vector<char> newest;
    size_t ranges;
  } cases[] = {
      {300, 5, {'c', 'd', 'e'}, 1},
      {256, 6, {'c', 'd', 'e', 'f'}, 2},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.record_len);
    reset();
    embed(1024);
    for (int i = 0; i < tc.written; ++i)
      log_info(message_for_record(tc.record_len, static_cast<char>('a' + i)));
    size_t ranges = 0;
    auto records = ring_records(&ranges);
    ASSERT_EQ(records.size(), tc.newest.size());
    EXPECT_EQ(ranges, tc.ranges);
    for (size_t i = 0; i < tc.newest.size(); ++i) {
      EXPECT_EQ(records[i].len, tc.record_len);
      EXPECT_EQ(records[i].text, line_text(message_for_record(tc.record_len, tc.newest[i])));
    }
    // The ring keeps working after it was straightened.
    log_info(message_for_record(tc.record_len, 'z'));
    records = ring_records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().text, line_text(message_for_record(tc.record_len, 'z')));
  }
}

TEST_F(LogTest, BufferSizeBelowMinimumMeans1024) {
  embed(100);
  for (char c = 'a'; c <= 'd'; ++c) log_info(message_for_record(256, c));
  EXPECT_EQ(ring_records().size(), 4u);  // exactly 1024 bytes fit
  log_info(message_for_record(256, 'e'));
  auto records = ring_records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].text, line_text(message_for_record(256, 'b')));
}

TEST_F(LogTest, RingGrowsToItsCapacity) {
  embed(65536);
  // 200 records of 300 bytes = 60000 bytes, all kept
  for (int i = 0; i < 200; ++i) log_info(std::to_string(i) + message_for_record(300, 'z').substr(3));
  auto records = ring_records();
  ASSERT_EQ(records.size(), 200u);
  EXPECT_EQ(records.front().text.find(line_text("0")), 0u);
  EXPECT_EQ(records.back().text.find(line_text("199")), 0u);
}

TEST_F(LogTest, ResizeKeepsTheNewestRecordsThatFit) {
  struct Case {
    unsigned from, to;
    int logged;
    size_t kept;
  } cases[] = {
      {4096, 1024, 10, 3},   // shrink: only the three newest fit
      {1024, 4096, 5, 3},    // grow: what was there stays
      {2048, 65536, 20, 6},  // wrapped contents are unrolled
      {4096, 4096, 4, 4},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(testing::Message() << tc.from << " -> " << tc.to);
    reset();
    embed(tc.from);
    for (int i = 0; i < tc.logged; ++i)
      log_info(std::to_string(i % 10) + message_for_record(300, 'q').substr(1));
    embed(tc.to);
    auto records = ring_records();
    ASSERT_EQ(records.size(), tc.kept);
    for (size_t k = 0; k < tc.kept; ++k) {
      int i = tc.logged - static_cast<int>(tc.kept) + static_cast<int>(k);
      EXPECT_EQ(records[k].text[line_text("").size()], '0' + i % 10);
    }
    // new records continue after the kept ones
    log_info("after resize");
    auto after = ring_texts();
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.back(), line_text("after resize"));
  }
}

// ---------------------------------------------------------------------------
// Shipping

TEST_F(LogTest, FailedSendKeepsEveryRecord) {
  embed();
  log_info("a");
  log_info("b");
  const uint8_t *p1, *p2;
  size_t n1, n2;
  ASSERT_TRUE(cvc_log_take_records(&p1, &n1, &p2, &n2));
  cvc_log_sections_built();
  log_info("during send");
  cvc_log_release_records();
  EXPECT_EQ(ring_texts(), (std::vector<std::string>{line_text("a"), line_text("b"),
                                                    line_text("during send")}));
}

TEST_F(LogTest, SuccessfulSendDropsExactlyTheShippedRecords) {
  embed();
  log_info("a");
  log_info("b");
  const uint8_t *p1, *p2;
  size_t n1, n2;
  ASSERT_TRUE(cvc_log_take_records(&p1, &n1, &p2, &n2));
  auto shipped = parse_records(std::string(reinterpret_cast<const char *>(p1), n1));
  EXPECT_EQ(shipped.size(), 2u);
  EXPECT_EQ(n2, 0u);
  cvc_log_sections_built();
  log_info("c");
  log_info("d");
  cvc_log_commit_records();
  EXPECT_EQ(ring_texts(), (std::vector<std::string>{line_text("c"), line_text("d")}));
  // a second round ships and drops the rest; the ring is then empty
  ASSERT_TRUE(cvc_log_take_records(&p1, &n1, &p2, &n2));
  cvc_log_sections_built();
  cvc_log_commit_records();
  EXPECT_FALSE(cvc_log_take_records(&p1, &n1, &p2, &n2));
  cvc_log_sections_built();
}

TEST_F(LogTest, RecordsEvictedDuringSendAreNotDroppedTwice) {
  embed(1024);
  for (char c = 'a'; c <= 'c'; ++c) log_info(message_for_record(300, c));
  const uint8_t *p1, *p2;
  size_t n1, n2;
  ASSERT_TRUE(cvc_log_take_records(&p1, &n1, &p2, &n2));
  cvc_log_sections_built();
  // two new records push out a and b while the packet is on its way
  log_info(message_for_record(300, 'd'));
  log_info(message_for_record(300, 'e'));
  cvc_log_commit_records();
  EXPECT_EQ(ring_texts(), (std::vector<std::string>{line_text(message_for_record(300, 'd')),
                                                    line_text(message_for_record(300, 'e'))}));
}

TEST_F(LogTest, LinesWhileSectionsAreBuiltStayOutOfTheRing) {
  embed(65536, CVC_LOG_INFO, true);
  log_info("a");
  const uint8_t *p1, *p2;
  size_t n1, n2;
  StderrCapture err;
  ASSERT_TRUE(cvc_log_take_records(&p1, &n1, &p2, &n2));
  std::string before(reinterpret_cast<const char *>(p1), n1);
  log_info("while building");
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(p1), n1), before);
  cvc_log_sections_built();
  err.restore();
  EXPECT_NE(err.str().find(line_text("while building")), std::string::npos);
  cvc_log_commit_records();
  EXPECT_TRUE(ring_records().empty());
}

TEST_F(LogTest, NothingToShipOutsideEmbedMode) {
  cvc_log_config *c = cvc_log_get_config();
  c->mode = CVC_LOG_MODE_STDERR;
  c->echo = false;
  cvc_log_apply_config();
  StderrCapture err;
  log_info("stderr only");
  err.restore();
  const uint8_t *p1, *p2;
  size_t n1, n2;
  EXPECT_FALSE(cvc_log_take_records(&p1, &n1, &p2, &n2));
  cvc_log_sections_built();
  EXPECT_EQ(n1 + n2, 0u);
  EXPECT_NE(err.str().find("stderr only"), std::string::npos);
}

// ---------------------------------------------------------------------------
// The local log file

class LogFileTest : public LogTest {
 protected:
  void SetUp() override {
    LogTest::SetUp();
    char tmpl[] = "/tmp/cvc_log_file_XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ / "inst.log";
  }
  void TearDown() override {
    LogTest::TearDown();
    fs::remove_all(dir_);
  }
  void open_file(unsigned mbytes) {
    cvc_log_config *c = cvc_log_get_config();
    set_text(&c->log_file_path, path_.c_str());
    c->log_file_mbytes = mbytes;
    c->mode = CVC_LOG_MODE_EMBED;
    c->echo = false;
    cvc_log_apply_config();
  }
  fs::path dir_, path_;
};

const std::string kDisabled = "Local file logging disabled.\n";

TEST_F(LogFileTest, FileLinesCarryTheTimePrefix) {
  open_file(0);
  cvc_logm("file_func", CVC_LOG_WARNING, "TST00007", "to the file");
  std::string text = read_file(path_);
  std::string line = identity() + "TST00007W [file_func] to the file";
  EXPECT_TRUE(is_timed(text, line + "\n")) << text;
}

TEST_F(LogFileTest, DefaultLimitClosesTheFileAfterFirstContact) {
  open_file(0);
  log_info("before contact");
  cvc_log_close_after_first_contact();
  log_info("after contact");
  std::string text = read_file(path_);
  EXPECT_NE(text.find(line_text("before contact")), std::string::npos);
  EXPECT_EQ(text.find("after contact"), std::string::npos);
  ASSERT_GE(text.size(), kDisabled.size());
  EXPECT_EQ(text.substr(text.size() - kDisabled.size()), kDisabled);
  // a second contact writes nothing more
  cvc_log_close_after_first_contact();
  EXPECT_EQ(read_file(path_), text);
}

TEST_F(LogFileTest, ExplicitLimitKeepsTheFileOpenUntilItIsReached) {
  open_file(2);
  log_info("before contact");
  cvc_log_close_after_first_contact();
  log_info("after contact");
  std::string text = read_file(path_);
  EXPECT_NE(text.find(line_text("after contact")), std::string::npos);
  EXPECT_EQ(text.find("disabled"), std::string::npos);

  // lines of about 1 KiB until the file says it is closed
  const std::string filler(900, 'f');
  const uint64_t limit = 2u * 1048576u;
  int logged = 0;
  for (; logged < 4000; ++logged) {
    log_info(filler);
    if (fs::file_size(path_) > limit - 8192) break;
  }
  EXPECT_EQ(read_file(path_).find("disabled"), std::string::npos) << "closed too early";
  for (int i = 0; i < 10; ++i) log_info(filler);
  text = read_file(path_);
  ASSERT_GE(text.size(), kDisabled.size());
  EXPECT_EQ(text.substr(text.size() - kDisabled.size()), kDisabled);
  // closed just after the bytes written crossed the limit (the counter also
  // holds what earlier tests of this process wrote to their files)
  EXPECT_GT(text.size(), limit - 8192);
  EXPECT_LT(text.size(), limit + 1100 + kDisabled.size());
  log_info("late line");
  EXPECT_EQ(read_file(path_).find("late line"), std::string::npos);

  // the byte count is never reset: another file is not opened either
  fs::path other = dir_ / "other.log";
  set_text(&cvc_log_get_config()->log_file_path, other.c_str());
  cvc_log_apply_config();
  log_info("to another file");
  EXPECT_FALSE(fs::exists(other));
}

TEST_F(LogFileTest, ChangingThePathClosesTheOldFile) {
  open_file(16);
  log_info("first file");
  fs::path second = dir_ / "second.log";
  cvc_log_config *c = cvc_log_get_config();
  set_text(&c->log_file_path, second.c_str());
  cvc_log_apply_config();
  log_info("second file");
  std::string one = read_file(path_), two = read_file(second);
  EXPECT_NE(one.find("first file"), std::string::npos);
  EXPECT_EQ(one.substr(one.size() - kDisabled.size()), kDisabled);
  EXPECT_EQ(one.find("second file"), std::string::npos);
  EXPECT_NE(two.find("second file"), std::string::npos);
}

TEST_F(LogFileTest, UnopenableFileIsSkipped) {
  cvc_log_config *c = cvc_log_get_config();
  fs::path missing = dir_ / "no" / "such" / "dir.log";
  set_text(&c->log_file_path, missing.c_str());
  c->mode = CVC_LOG_MODE_EMBED;
  c->echo = false;
  cvc_log_apply_config();
  log_info("still logged");
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_EQ(ring_texts(), std::vector<std::string>{line_text("still logged")});
}

// ---------------------------------------------------------------------------
// Syslog

class UdpListener {
 public:
  explicit UdpListener(int family) {
    fd_ = socket(family, SOCK_DGRAM, 0);
    if (fd_ < 0) return;
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
      auto *a = reinterpret_cast<sockaddr_in *>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    } else {
      auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    }
    if (bind(fd_, reinterpret_cast<sockaddr *>(&ss), len) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&ss), &len) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in *>(&ss)->sin_port
                                    : reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
  }
  ~UdpListener() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }
  // One datagram, or nullopt-like empty flag after the timeout.
  bool receive(std::string *out, int timeout_ms = 5000) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return false;
    char buf[2048];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return false;
    out->assign(buf, static_cast<size_t>(n));
    return true;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

void syslog_to(const char *host, uint16_t port, int level) {
  cvc_log_config *c = cvc_log_get_config();
  set_text(&c->syslog_host, host);
  c->syslog_port = port;
  c->mode = CVC_LOG_MODE_SYSLOG;
  c->level = level;
  c->echo = false;
  cvc_log_apply_config();
}

TEST_F(LogTest, SyslogDatagramsCarryPriorityTimeAndLine) {
  UdpListener rx(AF_INET);
  ASSERT_TRUE(rx.ok());
  syslog_to("127.0.0.1", rx.port(), CVC_LOG_DEBUG);
  struct Case {
    int level;
    int priority;
    char letter;
  } cases[] = {{1, 26, 'C'}, {2, 27, 'E'}, {3, 28, 'W'}, {4, 30, 'I'}, {5, 31, 'T'}, {6, 31, 'D'}};
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.level);
    cvc_logm("sys_func", tc.level, "TST00008", "disk\tfull %d", tc.level);
    std::string got;
    ASSERT_TRUE(rx.receive(&got));
    std::string priority = "<" + std::to_string(tc.priority) + ">";
    ASSERT_EQ(got.compare(0, priority.size(), priority), 0) << got;
    EXPECT_TRUE(is_timed(got.substr(priority.size()),
                         identity() + "TST00008" + tc.letter + " [sys_func] disk full " +
                             std::to_string(tc.level)))
        << got;
  }
  // a filtered line sends nothing
  syslog_to("127.0.0.1", rx.port(), CVC_LOG_WARNING);
  log_info("not sent");
  std::string got;
  EXPECT_FALSE(rx.receive(&got, 200)) << got;
}

TEST_F(LogTest, SyslogOverIpv6) {
  UdpListener rx(AF_INET6);
  if (!rx.ok()) GTEST_SKIP() << "no IPv6 loopback";
  syslog_to("::1", rx.port(), CVC_LOG_INFO);
  cvc_logm("f", CVC_LOG_ERROR, "TST00009", "over v6");
  std::string got;
  ASSERT_TRUE(rx.receive(&got));
  EXPECT_EQ(got.substr(0, 4), "<27>");
  EXPECT_NE(got.find(identity() + "TST00009E [f] over v6"), std::string::npos);
}

TEST_F(LogTest, SyslogEchoShowsTheSyslogLineWithoutTimePrefix) {
  UdpListener rx(AF_INET);
  ASSERT_TRUE(rx.ok());
  syslog_to("127.0.0.1", rx.port(), CVC_LOG_INFO);
  cvc_log_get_config()->echo = true;
  cvc_log_apply_config();
  StderrCapture err;
  cvc_logm("f", CVC_LOG_ERROR, "TST00009", "echoed");
  err.restore();
  std::string got;
  ASSERT_TRUE(rx.receive(&got));
  EXPECT_EQ(err.str(), got + "\n");
}

TEST_F(LogTest, UnusableSyslogReceiverFallsBackToStderr) {
  const char *hosts[] = {nullptr, ""};
  for (const char *host : hosts) {
    reset();
    syslog_to(host, 514, CVC_LOG_INFO);
    StderrCapture err;
    log_info("fallback");
    err.restore();
    // echo is off: only stderr mode writes the line there, without "<30>"
    std::string out = err.str();
    EXPECT_NE(out.find(line_text("fallback")), std::string::npos);
    EXPECT_EQ(out.find("<30>"), std::string::npos);
  }
}

// ---------------------------------------------------------------------------
// Start-up defaults

TEST_F(LogTest, InitSetsDefaultsByConsoleMode) {
  struct Case {
    bool slave_or_daemon;
    bool echo;
    int level;
  } cases[] = {{false, true, CVC_LOG_INFO}, {true, false, CVC_LOG_DEBUG}};
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.slave_or_daemon);
    reset();
    cvc_log_config *c = cvc_log_get_config();
    c->max_buffer_size = 1024;
    c->mode = CVC_LOG_MODE_SYSLOG;
    init_log_config("/nonexistent/dir/cv-test", tc.slave_or_daemon, "");
    EXPECT_EQ(c->echo, tc.echo);
    EXPECT_EQ(c->level, tc.level);
    EXPECT_EQ(c->mode, CVC_LOG_MODE_EMBED);
    EXPECT_EQ(c->max_buffer_size, 65536u);
    EXPECT_EQ(c->log_file_path, nullptr);
    // the configuration is in force: embed records, debug lines only when echo is off
    cvc_logm("t", CVC_LOG_DEBUG, "TST00001", "debug line");
    EXPECT_EQ(ring_records().size(), tc.echo ? 0u : 1u);
  }
}

TEST_F(LogTest, InitKeepsLockedValuesAndSaysSo) {
  // a trace level in force makes the CVC00100 lines visible
  cvc_log_config *c = cvc_log_get_config();
  c->level = CVC_LOG_TRACE;
  cvc_log_apply_config();
  c->level_locked = c->mode_locked = c->max_buffer_size_locked = true;
  c->mode = CVC_LOG_MODE_STDERR;
  c->max_buffer_size = 2048;
  StderrCapture err;
  init_log_config("/x/cv-test", true, nullptr);
  err.restore();
  EXPECT_EQ(c->level, CVC_LOG_TRACE);
  EXPECT_EQ(c->mode, CVC_LOG_MODE_STDERR);
  EXPECT_EQ(c->max_buffer_size, 2048u);
  EXPECT_FALSE(c->echo);
  std::string out = err.str();
  for (const char *what : {"log_config.level", "log_config.mode", "log_config.max_buffer_size"}) {
    std::string line = identity() + "CVC00100T [init_log_config] Ignoring stored/remotely requested " +
                       what + " due to local override\n";
    EXPECT_NE(out.find(line), std::string::npos) << what << "\n" << out;
  }
}

TEST_F(LogTest, InitPutsTheLogFileNextToTheProgram) {
  char tmpl[] = "/tmp/cvc_log_init_XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  std::string argv0 = (dir / "cv-test").string();
  init_log_config(argv0.c_str(), true, "tst7");
  cvc_log_config *c = cvc_log_get_config();
  ASSERT_NE(c->log_file_path, nullptr);
  EXPECT_EQ(std::string(c->log_file_path), (dir / "tst7.log").string());
  log_info("into the local file");
  EXPECT_NE(read_file(dir / "tst7.log").find(line_text("into the local file")), std::string::npos);
  reset();
  fs::remove_all(dir);
}

TEST_F(LogTest, InitUsesTheExecutableDirectoryForABareProgramName) {
  char exe[PATH_MAX];
  ASSERT_NE(realpath("/proc/self/exe", exe), nullptr);
  fs::path expected = fs::path(exe).parent_path() / "cvc_log_bare_name.log";
  init_log_config("cv-test", true, "cvc_log_bare_name");
  cvc_log_config *c = cvc_log_get_config();
  ASSERT_NE(c->log_file_path, nullptr);
  EXPECT_EQ(std::string(c->log_file_path), expected.string());
  reset();
  fs::remove(expected);
}

// ---------------------------------------------------------------------------
// Changes of mode

TEST_F(LogTest, LeavingEmbedModeDropsTheRing) {
  embed();
  log_info("kept?");
  cvc_log_config *c = cvc_log_get_config();
  c->mode = CVC_LOG_MODE_STDERR;
  cvc_log_apply_config();
  embed();
  EXPECT_TRUE(ring_records().empty());
}

TEST_F(LogTest, StayingInEmbedModeKeepsRecordsAndCollapse) {
  embed();
  log_info("a");
  log_info("a");
  embed(65536, CVC_LOG_DEBUG);  // other level, same mode
  log_info("a");
  log_info("b");
  EXPECT_EQ(ring_texts(),
            (std::vector<std::string>{
                line_text("a"),
                identity() + "CVC00900I [cvc_log_flush_repeated] Last 1 messages repeated 2 more times",
                line_text("b")}));
}

}  // namespace
