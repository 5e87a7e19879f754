// Message splitting: the split rules on real files, the limits of a
// message, the message time and the exact bytes of every batch record.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "cvc_log.h"
#include "ffc_fixture.h"
#include "log_file.h"

using namespace ffctest;

namespace {

struct split_case {
  const char *what;
  stream_entry stream;
  std::string content;
  std::vector<std::string> records;
  int64_t offset;  // collect offset of the returned state
};

std::string multi(const std::string &lb, const std::string &bc, const std::string &text) {
  return "[multi-line@52810 lb=\"" + lb + "\" bc=\"" + bc + "\"]app\tapp.log\t" + text;
}

using split_fixture = collect_fixture;

TEST_F(split_fixture, RulesCutLinesIntoMessages) {
  const std::string binary("a\0b\xff\xc3\x28\x01 z", 9);
  const split_case cases[] = {
      {"CR LF lines, single-line rule", make_stream("app.log"), "first\r\nsecond\r\n",
       {body("app.log", "first"), body("app.log", "second")}, 15},
      {"empty lines are messages too", make_stream("app.log"), "\n\nx\n",
       {body("app.log", ""), body("app.log", ""), body("app.log", "x")}, 4},
      {"binary bytes and invalid UTF-8 are copied unchanged", make_stream("app.log"),
       binary + "\n", {body("app.log", binary)}, 10},
      {"an unterminated last line waits", make_stream("app.log"), "a\nb",
       {body("app.log", "a")}, 2},
      {"begins: a message ends where the next begins",
       make_stream("app.log", FFC_SPLIT_PATTERN, "2014-"),
       "2014-01-01 a\n  trace\n2014-01-01 b\n",
       {multi("24,32", "0x0A", "2014-01-01 a   trace")}, 21},
      {"begins with CR LF lines", make_stream("app.log", FFC_SPLIT_PATTERN, "2014-"),
       "2014-01-01 a\r\n  trace\r\n2014-01-01 b\r\n",
       {multi("24,32", "0x0D0x0A", "2014-01-01 a   trace")}, 23},
      {"ends: a line beginning with the pattern closes the message",
       make_stream("app.log", FFC_SPLIT_PATTERN, "END", FFC_PATTERN_STR, FFC_MATCH_ENDS),
       "a\nb\nEND x\nc\n", {multi("13,15,21", "0x0A", "a b END x")}, 10},
      {"contains: the first line without the pattern closes the message",
       make_stream("app.log", FFC_SPLIT_PATTERN, "  ", FFC_PATTERN_STR, FFC_MATCH_CONTAINS),
       "x\n  y\n  z\nw\n", {body("app.log", "x"), multi("15,19,21", "0x0A", "  y   z w")}, 12},
      {"contains: a line shorter than the pattern closes the message",
       make_stream("app.log", FFC_SPLIT_PATTERN, "  ", FFC_PATTERN_STR, FFC_MATCH_CONTAINS),
       "  y\n\n", {multi("15,16", "0x0A", "  y ")}, 5},
      {"regex begins", make_stream("app.log", FFC_SPLIT_PATTERN, "^\\d{4}-\\d\\d", FFC_PATTERN_REGEX),
       "2014-01-01 a\n  trace\n2014-01-01 b\n",
       {multi("24,32", "0x0A", "2014-01-01 a   trace")}, 21},
      {"regex matches anywhere in the line (unanchored)",
       make_stream("app.log", FFC_SPLIT_PATTERN, "ERROR", FFC_PATTERN_REGEX),
       "x ERROR 1\ncont\ny ERROR 2\n", {multi("21,26", "0x0A", "x ERROR 1 cont")}, 15},
      {"regex contains",
       make_stream("app.log", FFC_SPLIT_PATTERN, "^\\s", FFC_PATTERN_REGEX, FFC_MATCH_CONTAINS),
       "x\n  y\n  z\nw\n", {body("app.log", "x"), multi("15,19,21", "0x0A", "  y   z w")}, 12},
      {"regex ends",
       make_stream("app.log", FFC_SPLIT_PATTERN, "END$", FFC_PATTERN_REGEX, FFC_MATCH_ENDS),
       "a\nb END\nc\n", {multi("13,19", "0x0A", "a b END")}, 8},
      {"fixed lines, 3 over 7 lines: the 7th waits",
       make_stream("app.log", FFC_SPLIT_FIXED_LINES, "", 0, 0, 3), "1\n2\n3\n4\n5\n6\n7\n",
       {multi("13,15,17", "0x0A", "1 2 3"), multi("13,15,17", "0x0A", "4 5 6")}, 12},
      {"fixed lines, count 0: every line is a message",
       make_stream("app.log", FFC_SPLIT_FIXED_LINES, "", 0, 0, 0), "1\n2\n",
       {body("app.log", "1"), body("app.log", "2")}, 4},
  };
  for (const split_case &c : cases) {
    SCOPED_TRACE(c.what);
    write_file(path("app.log"), c.content);
    stream_position state{};
    int st = 0;
    std::vector<std::string> got = collect_all(c.stream, &state, 1000, &st);
    EXPECT_EQ(st, FFC_STATUS_NO_MORE);
    EXPECT_EQ(got, c.records);
    EXPECT_EQ(state.collect_offset, c.offset);
    EXPECT_STREQ(state.filename, "app.log");
  }
}

// Every record carries the time text (25 characters) before its body;
// without a message date pattern it is the current local time.
TEST_F(split_fixture, RecordLayoutWithoutDatePattern) {
  write_file(path("app.log"), "hello\n");
  stream_position state{};
  ASSERT_EQ(collect(make_stream("app.log"), &state, 10), FFC_STATUS_NO_MORE);
  ASSERT_GE(batch.size(), 8u);
  const uint32_t tl = static_cast<uint8_t>(batch[0]);
  ASSERT_EQ(tl, 25u);
  EXPECT_EQ(batch.substr(1, 3), std::string(3, '\0'));
  const std::string time = batch.substr(4, 25);
  const std::string shape = "dddd-dd-ddTdd:dd:dd?dd:dd";
  bool same = time.size() == shape.size();
  for (size_t i = 0; same && i < shape.size(); i++) {
    const char c = time[i];
    same = shape[i] == 'd' ? (c >= '0' && c <= '9') : shape[i] == '?' ? (c == '+' || c == '-') : c == shape[i];
  }
  EXPECT_TRUE(same) << time;
  const std::string expect_body = body("app.log", "hello");
  EXPECT_EQ(static_cast<uint8_t>(batch[29]), expect_body.size());
  EXPECT_EQ(batch.substr(33), expect_body);
  EXPECT_EQ(batch.size(), 33 + expect_body.size());
}

TEST_F(split_fixture, MessageTimeFromPatternAndFileDate) {
  install_utc_zone();
  struct {
    const char *what;
    const char *file;
    const char *file_pattern;
    const char *message_pattern;
    const char *line;
    const char *time;
  } cases[] = {
      {"date and time found after a separator", "app.log", nullptr, "YYYY-MM-DD hh:mm:ss",
       "x 2014-03-05 07:08:09 text", "2014-03-05T07:08:09-00:00"},
      {"explicit offset", "app.log", nullptr, "DD/A/YYYY:hh:mm:ss Z1",
       "05/Mar/2014:07:08:09 +0100 GET", "2014-03-05T07:08:09+01:00"},
      {"time only: the date comes from the date-named file", "app-2014-03-01.log", "YYYY-MM-DD",
       "hh:mm:ss", "07:08:09 started", "2014-03-01T07:08:09-00:00"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    write_file(path(c.file), std::string(c.line) + "\n");
    stream_entry s = make_stream("app*.log");
    s.message_date_parser.reset(ffc_date_parser_compile(c.message_pattern, "GMT"));
    ASSERT_NE(s.message_date_parser, nullptr);
    if (c.file_pattern != nullptr) {
      s.filename_date_parser.reset(ffc_date_parser_compile(c.file_pattern, "GMT"));
      ASSERT_NE(s.filename_date_parser, nullptr);
      s.rotation_kind = FFC_ROTATION_DATE;
    }
    stream_position state{};
    ASSERT_EQ(collect(s, &state, 10), FFC_STATUS_NO_MORE);
    auto recs = parse_records(batch);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].time, c.time);
    EXPECT_EQ(recs[0].body, body(c.file, c.line));
  }
}

// Year-less patterns take their year when the message's time is computed,
// not when the pattern was compiled (here: as if compiled last year); a
// time more than a day ahead belongs to the year before.
TEST_F(split_fixture, YearLessTimesTakeTheYearWhenRead) {
  install_utc_zone();
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  auto utc = [](int64_t t) {
    std::tm tm{};
    const std::time_t tt = static_cast<std::time_t>(t);
    gmtime_r(&tt, &tm);
    return tm;
  };
  auto syslog_line = [](const std::tm &tm) {
    char b[64];
    std::strftime(b, sizeof b, "%b %d 12:00:00 host app: hello", &tm);
    return std::string(b);
  };
  auto stamp = [](int year, const std::tm &tm) {
    char b[64];
    std::snprintf(b, sizeof b, "%04d-%02d-%02dT12:00:00-00:00", year, tm.tm_mon + 1, tm.tm_mday);
    return std::string(b);
  };
  const std::tm yesterday = utc(now - 86400), ahead = utc(now + 3 * 86400);
  write_file(path("app.log"), syslog_line(yesterday) + "\n" + syslog_line(ahead) + "\n");
  stream_entry s = make_stream("app.log");
  s.message_date_parser.reset(ffc_date_parser_compile("A DD hh:mm:ss", "GMT"));
  ASSERT_NE(s.message_date_parser, nullptr);
  s.message_date_parser->year.def = utc(now).tm_year + 1900 - 1;
  stream_position state{};
  ASSERT_EQ(collect(s, &state, 10), FFC_STATUS_NO_MORE);
  auto recs = parse_records(batch);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].time, stamp(yesterday.tm_year + 1900, yesterday));
  EXPECT_EQ(recs[1].time, stamp(ahead.tm_year + 1900 - 1, ahead));
}

// The date of a date-named file is the default of its own messages only:
// the undated active file read after it keeps the pattern's defaults.
TEST_F(split_fixture, FileDatesAreDefaultsOfTheirOwnMessages) {
  install_utc_zone();
  write_file(path("app-2014-03-01.log"), "07:08:09 rotated\n");
  write_file(path("app.log"), "08:00:00 active\n");
  stream_entry s = make_stream("app*.log");
  s.message_date_parser.reset(ffc_date_parser_compile("hh:mm:ss", "GMT"));
  s.filename_date_parser.reset(ffc_date_parser_compile("YYYY-MM-DD", "GMT"));
  s.rotation_kind = FFC_ROTATION_DATE;
  stream_position state{};
  ASSERT_EQ(collect(s, &state, 10), FFC_STATUS_NO_MORE);
  auto recs = parse_records(batch);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].time, "2014-03-01T07:08:09-00:00");
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  EXPECT_EQ(recs[1].time, std::to_string(tm.tm_year + 1900) + "-01-01T08:00:00-00:00");
}

// A regular expression that backtracks without bound stops at its cost
// limits: such a line counts as not matching, and the stream reports it
// once, however many lines and requests meet it.
TEST_F(split_fixture, CostlyRegexStopsAtItsLimitsAndIsReportedOnce) {
  const std::string log = root + "/agent.log";
  cvc_log_config *lc = cvc_log_get_config();
  lc->level = CVC_LOG_TRACE;
  lc->mode = CVC_LOG_MODE_STDERR;
  lc->echo = false;
  lc->log_file_mbytes = 64;
  free(lc->log_file_path);
  lc->log_file_path = strdup(log.c_str());
  cvc_log_apply_config();
  std::string content;
  for (int i = 0; i < 50; i++) content += std::string(40, 'a') + "b\n";
  content += "aaa\n";
  write_file(path("app.log"), content);
  const stream_entry s =
      make_stream("app.log", FFC_SPLIT_PATTERN, "(a+)+$", FFC_PATTERN_REGEX, FFC_MATCH_BEGINS);
  stream_position state{};
  for (int i = 0; i < 2; i++) {
    stream_position again{};
    ASSERT_EQ(collect(s, &again, 10), FFC_STATUS_NO_MORE);
    // The costly lines join the first message; "aaa" starts the next,
    // which stays open.
    ASSERT_EQ(count, 1u);
    state = again;
  }
  EXPECT_EQ(state.collect_offset, static_cast<int64_t>(content.size() - 4));
  EXPECT_TRUE(s.regex_limit_reported);
  int reports = 0;
  for (const std::string &l : cvtest::log_file_lines_since(log, 0))
    if (l.find("FFC002939W") != std::string::npos) reports++;
  EXPECT_EQ(reports, 1);
  free(lc->log_file_path);
  lc->log_file_path = nullptr;
  cvc_log_apply_config();
}

// A line longer than the read window: one record with the first 32,768
// bytes and the truncation element, whose number is the bytes dropped.
TEST_F(split_fixture, HundredThousandByteLine) {
  std::string line(100000, 'x');
  for (size_t i = 0; i < line.size(); i += 1000) line[i] = static_cast<char>('A' + (i / 1000) % 26);
  write_file(path("app.log"), line + "\nnext\n");
  stream_position state{};
  ASSERT_EQ(collect(make_stream("app.log"), &state, 1), FFC_STATUS_OK);
  ASSERT_EQ(count, 1u);
  auto recs = parse_records(batch);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].body, "[truncated@52810 nb=\"67232\"]" + body("app.log", line.substr(0, 32768)));
  EXPECT_EQ(state.collect_offset, 100001);
  EXPECT_EQ(state.hash_size, 1024u);
  EXPECT_EQ(state.hash_offset, 100001 - 1024);
  // The next request continues with the following line.
  ASSERT_EQ(collect(make_stream("app.log"), &state, 10), FFC_STATUS_NO_MORE);
  EXPECT_EQ(bodies(), std::vector<std::string>{body("app.log", "next")});
}

// Many lines in one message, more than the window holds: pieces are
// dropped, the first 32,768 bytes are sent, and the next message is intact.
TEST_F(split_fixture, MessageLargerThanWindow) {
  std::string content = "BEGIN\n";
  for (int i = 0; i < 20000; i++) content += "line " + std::to_string(i) + "\n";
  content += "BEGIN last\n";
  write_file(path("app.log"), content);
  stream_entry s = make_stream("app.log", FFC_SPLIT_PATTERN, "BEGIN");
  stream_position state{};
  ASSERT_EQ(collect(s, &state, 1), FFC_STATUS_OK);
  auto recs = parse_records(batch);
  ASSERT_EQ(recs.size(), 1u);
  const std::string &b = recs[0].body;
  ASSERT_EQ(b.rfind("[truncated@52810 nb=\"", 0), 0u) << b.substr(0, 80);
  const size_t text_at = b.find("app\tapp.log\tBEGIN line 0 line 1 line 2 ");
  ASSERT_NE(text_at, std::string::npos);
  EXPECT_EQ(state.collect_offset, static_cast<int64_t>(content.size() - 11));
  ASSERT_EQ(collect(s, &state, 10), FFC_STATUS_NO_MORE);
  EXPECT_EQ(count, 0u) << "the last message waits for its successor";
}

// An over-long line decides its place by its beginning, before that
// leaves the window, and every request advances past it, whatever its
// kept tail holds.
TEST_F(split_fixture, OverLongLinesAlwaysAdvance) {
  const std::string lead = "2014-a";  // 7 bytes with its line feed
  // The tail left in the window after one drop of 32,768 bytes starts at
  // 32,768 - 7 into a line that continues the first message, and at
  // 32,768 into a line that starts a message of its own.
  auto long_line = [](const std::string &begin, size_t tail_at) {
    std::string l = begin + std::string(70000 - begin.size(), 'x');
    l.replace(tail_at, 5, "2014-");
    return l;
  };
  const std::string continues = long_line("cont ", 32768 - 7);
  const std::string starts = long_line("2014-L ", 32768);
  auto truncated = [](size_t n) { return "[truncated@52810 nb=\"" + std::to_string(n) + "\"]"; };
  const struct {
    const char *what;
    std::string line;
    std::vector<std::string> records;
  } cases[] = {
      {"continues the message", continues,
       {truncated(6 + 70000 - 32768) + "[multi-line@52810 lb=\"18," +
            std::to_string(18 + 1 + 32762) + "\" bc=\"0x0A\"]app\tapp.log\t" + lead + " " +
            continues.substr(0, 32762),
        body("app.log", "2014-b")}},
      {"starts a message", starts,
       {body("app.log", lead), truncated(70000 - 32768) + body("app.log", starts.substr(0, 32768)),
        body("app.log", "2014-b")}},
  };
  const stream_entry s = make_stream("app.log", FFC_SPLIT_PATTERN, "2014-");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    write_file(path("app.log"), lead + "\n" + c.line + "\n2014-b\n2014-c\n");
    stream_position state{};
    std::vector<std::string> got;
    int st = FFC_STATUS_OK;
    for (int i = 0; i < 10 && st == FFC_STATUS_OK; i++) {
      st = collect(s, &state, 1);
      for (const std::string &b : bodies()) got.push_back(b);
    }
    EXPECT_EQ(st, FFC_STATUS_NO_MORE);
    ASSERT_EQ(got.size(), c.records.size());
    for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i], c.records[i]) << "record " << i;
  }
}

// The parts of a multi-line record: the truncation number (-1 without the
// element), the line end offsets and the text after the elements.
struct multi_record {
  int64_t dropped = -1;
  std::vector<size_t> ends;
  std::string text;
};

multi_record split_record(const std::string &b) {
  multi_record r;
  size_t at = 0;
  const std::string tr = "[truncated@52810 nb=\"", ml = "[multi-line@52810 lb=\"";
  if (b.compare(0, tr.size(), tr) == 0) {
    const size_t q = b.find('"', tr.size());
    r.dropped = std::stoll(b.substr(tr.size(), q - tr.size()));
    at = q + 2;
  }
  if (b.compare(at, ml.size(), ml) == 0) {
    size_t p = at + ml.size();
    while (b[p] != '"') {
      size_t q = b.find_first_of(",\"", p);
      r.ends.push_back(std::stoul(b.substr(p, q - p)));
      p = b[q] == ',' ? q + 1 : q;
    }
    at = b.find("\"]", p + 1) + 2;
  }
  r.text = b.substr(at);
  return r;
}

// After a message was saved (it outgrew the window), later lines only
// count: the line end offsets keep pointing at the kept lines, at most
// 32,768 lines are kept, and the truncation number is what was dropped.
TEST_F(split_fixture, SavedMessagesKeepConsistentBoundedLines) {
  const struct {
    const char *what;
    stream_entry stream;
    std::string content;
    uint64_t lines, bytes;  // of the message
  } cases[] = {
      {"40,000 one-byte CR LF lines", make_stream("app.log", FFC_SPLIT_FIXED_LINES, "",
                                                  FFC_PATTERN_STR, FFC_MATCH_BEGINS, 40000),
       [] {
         std::string c;
         for (int i = 0; i < 40000; i++) c += std::string(1, static_cast<char>('a' + i % 26)) + "\r\n";
         return c;
       }(),
       40000, 40000},
      {"200,000 empty lines", make_stream("app.log", FFC_SPLIT_PATTERN, "END", FFC_PATTERN_STR,
                                          FFC_MATCH_ENDS),
       std::string(200000, '\n') + "END\n", 200001, 3},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    write_file(path("app.log"), c.content);
    stream_position state{};
    ASSERT_EQ(collect(c.stream, &state, 1), FFC_STATUS_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(state.collect_offset, static_cast<int64_t>(c.content.size()));
    const multi_record r = split_record(parse_records(batch).at(0).body);
    const std::string prefix = "app\tapp.log\t";
    ASSERT_EQ(r.text.compare(0, prefix.size(), prefix), 0);
    ASSERT_GE(r.ends.size(), 2u);
    EXPECT_LE(r.ends.size(), 32768u);
    // Each end closes one kept line; the kept lines are the message's
    // first lines, in order.
    size_t start = prefix.size();
    uint64_t kept_bytes = 0;
    for (size_t i = 0; i < r.ends.size(); i++) {
      ASSERT_LE(r.ends[i], r.text.size());
      ASSERT_TRUE(r.ends[i] == r.text.size() || r.text[r.ends[i]] == ' ') << "end " << i;
      const std::string line = r.text.substr(start, r.ends[i] - start);
      const std::string expected = c.lines == 40000 ? std::string(1, static_cast<char>('a' + i % 26))
                                                    : std::string();
      ASSERT_EQ(line, expected) << "kept line " << i;
      kept_bytes += line.size();
      start = r.ends[i] + 1;
    }
    EXPECT_EQ(r.ends.back(), r.text.size());
    EXPECT_EQ(r.dropped, static_cast<int64_t>((c.bytes - kept_bytes) + (c.lines - r.ends.size())));
  }
}

TEST_F(split_fixture, LimitOneGivesOneRecordPerRequest) {
  std::string content;
  std::vector<std::string> expect;
  for (int i = 0; i < 25; i++) {
    content += "message " + std::to_string(i) + "\n";
    expect.push_back(body("app.log", "message " + std::to_string(i)));
  }
  write_file(path("app.log"), content);
  stream_position state{};
  std::vector<std::string> got;
  for (int i = 0; i < 25; i++) {
    ASSERT_EQ(collect(make_stream("app.log"), &state, 1), FFC_STATUS_OK) << i;
    ASSERT_EQ(count, 1u);
    got.push_back(bodies().at(0));
  }
  EXPECT_EQ(got, expect);
  EXPECT_EQ(collect(make_stream("app.log"), &state, 1), FFC_STATUS_NO_MORE);
  EXPECT_EQ(count, 0u);
}

// The byte limit stops a batch after the message that reaches it.
TEST_F(split_fixture, ByteLimitStopsTheBatch) {
  std::string content;
  for (int i = 0; i < 100; i++) content += std::string(90, 'm') + "\n";
  write_file(path("app.log"), content);
  stream_position state{};
  ASSERT_EQ(collect(make_stream("app.log"), &state, 1000, 1000), FFC_STATUS_OK);
  const size_t record = 4 + 25 + 4 + body("app.log", std::string(90, 'm')).size();
  EXPECT_EQ(count, (1000 + record - 1) / record);
  EXPECT_EQ(state.collect_offset, static_cast<int64_t>(count * 91));
}

TEST_F(split_fixture, RegexThatDoesNotCompileFailsEveryRequest) {
  write_file(path("app.log"), "a\n");
  stream_entry s = make_stream("app.log", FFC_SPLIT_PATTERN, "(unclosed", FFC_PATTERN_REGEX);
  stream_position state{};
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(collect(s, &state, 10), FFC_STATUS_BAD_ARGUMENT);
    EXPECT_EQ(count, 0u);
    EXPECT_STREQ(state.filename, "");
  }
}

// Samples of real logs (skipped when the folder is absent): every line is
// collected, in order, across many small requests.
TEST_F(split_fixture, RealSampleLogs) {
  const std::string data = "/work/shared/data/text";
  if (!std::filesystem::is_directory(data)) GTEST_SKIP() << data << " is absent";
  for (const auto &entry : std::filesystem::directory_iterator(data)) {
    SCOPED_TRACE(entry.path().string());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string content = read_file(entry.path());
    write_file(path("sample.log"), content);
    std::vector<std::string> expect;
    size_t start = 0;
    for (size_t lf; (lf = content.find('\n', start)) != std::string::npos; start = lf + 1) {
      std::string line = content.substr(start, lf - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > 32768) line.resize(32768);
      expect.push_back(body("sample.log", line));
    }
    stream_position state{};
    EXPECT_EQ(collect_all(make_stream("sample.log"), &state, 7), expect);
  }
}

}  // namespace
