// cv-ffc end to end, for what an operator meets on a real host: a rotated
// file nobody may read and a compressed rotation cut short in the middle of
// a family, a message date pattern that never matches, and the last
// multi-line message of a log that is no longer written to. The real
// program runs against the development controller; the files are made for
// real (mode 000, a gzip file cut short).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cvc_config_store.h"
#include "cvc_health.piqi.pb.h"
#include "ffc_agent.h"
#include "ffc_fixtures.h"
#include "ffc_fixture.h"

using namespace ffctest;
namespace fs = std::filesystem;

namespace {

std::string lines(int from, int to) {
  std::string s;
  char buf[96];
  for (int i = from; i < to; i++) {
    std::snprintf(buf, sizeof buf, "line %05d of a log that goes on for a while %08x\n", i,
                  static_cast<unsigned>(i) * 2654435761u);
    s += buf;
  }
  return s;
}

// The record bodies of a batch.
std::vector<std::string> bodies(const std::string &batch) {
  std::vector<std::string> out;
  for (const record &r : parse_records(batch)) out.push_back(r.body);
  return out;
}

// The record bodies single lines of `text` from `file` make.
std::vector<std::string> expected(const std::string &file, const std::string &text) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t lf; (lf = text.find('\n', at)) != std::string::npos; at = lf + 1)
    out.push_back("app\t" + file + "\t" + text.substr(at, lf - at));
  return out;
}

// What zlib can decompress of a gzip file cut short.
std::string readable_prefix(const std::string &path) {
  gzFile g = gzopen(path.c_str(), "rb");
  std::string out;
  if (g == nullptr) return out;
  char buf[4096];
  for (int n; (n = gzread(g, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  gzclose(g);
  return out;
}

// The details of the health items a packet carries.
std::vector<std::string> health_items(const collect_reply &c) {
  std::vector<std::string> out;
  if (!c.packet) return out;
  if (const devctl::section *s = c.packet->find_section("cvc_health_update")) {
    cvc_health::status_update u;
    EXPECT_TRUE(s->parse(u));
    for (const auto &item : u.item()) out.push_back(item.details());
  }
  return out;
}

// The agent's own log lines a packet carries.
std::vector<std::string> agent_logs(const collect_reply &c) {
  std::vector<std::string> out;
  if (!c.packet) return out;
  for (const auto &s : c.packet->pkt().sections) {
    if (s.name != "cvc_logs") continue;
    std::vector<devctl::log_record> recs;
    std::string err;
    devctl::parse_log_records(s.data, recs, err);
    for (auto &rec : recs) out.push_back(rec.text);
  }
  return out;
}

size_t count_with(const std::vector<std::string> &v, const std::string &a,
                  const std::string &b = "") {
  size_t n = 0;
  for (const std::string &s : v)
    if (s.find(a) != std::string::npos && s.find(b) != std::string::npos) n++;
  return n;
}

struct family_faults : ::testing::Test {
  ffc_agent agent;
  std::string logs;

  void SetUp() override {
    // Warnings and errors only: they all fit the log records a packet
    // carries.
    agent.extra_args = {"-l", "3"};
    ASSERT_TRUE(agent.start_controller());
    logs = agent.root + "/logs";
    fs::create_directories(logs);
    setenv("CVSYS_ROOT", agent.root.c_str(), 1);
  }

  void start(const ffc_proto::config_input &cfg) {
    ASSERT_TRUE(agent.start().has_value()) << "no check-in from cv-ffc";
    auto r = agent.request("ffc_config", cfg);
    ASSERT_TRUE(r && r->is_response("ffc_config", cvc_proto::status_ok)) << devctl::describe(r);
  }

  // Source "s" with the single-line stream "app.log*" of the log folder.
  void start_family() {
    ffc_proto::config_input cfg;
    add_source(&cfg, "s", logs, {"app.log*"});
    start(cfg);
  }

  collect_reply collect(const std::string &source, const std::string &stream,
                        const std::string &state) {
    return collect_once(agent, collect_request(source, stream, state, 1000));
  }
};

// One unreadable rotation and one gzip rotation cut short in the middle of
// a family, an intact bzip2 rotation before them: everything readable
// arrives, each bad file is reported once by
// name and then passed over, and the files after them are collected.
TEST_F(family_faults, UnreadableAndTruncatedFilesAreReportedThenPassedOver) {
  agent.run_unprivileged();
  write_file(logs + "/app.log.3.bz2", ffc_bzip2_bytes(lines(0, 50)));
  write_file(logs + "/app.log.2", lines(50, 100));
  ASSERT_EQ(chmod((logs + "/app.log.2").c_str(), 0), 0);
  write_gzip(logs + "/app.log.1.gz", lines(100, 2000));
  const uintmax_t gz_size = fs::file_size(logs + "/app.log.1.gz");
  fs::resize_file(logs + "/app.log.1.gz", gz_size / 2);
  const std::string prefix = readable_prefix(logs + "/app.log.1.gz");
  const std::string complete = prefix.substr(0, prefix.rfind('\n') + 1);
  ASSERT_GT(complete.size(), 1000u);
  ASSERT_LT(complete.size(), lines(100, 2000).size());
  ASSERT_NE(prefix.size(), complete.size()) << "the cut falls inside a line";
  write_file(logs + "/app.log", lines(2000, 2050));
  start_family();

  // What is readable before the unreadable file comes first.
  collect_reply c = collect("s", "app.log*", "");
  ASSERT_TRUE(c.ok) << c.err.reason();
  EXPECT_FALSE(c.out.is_end_of_stream());
  EXPECT_EQ(bodies(c.logs), expected("app.log.3.bz2", lines(0, 50)));
  std::string state = c.out.new_stream_state();

  // Then the file is reported by name, with the cause.
  c = collect("s", "app.log*", state);
  ASSERT_FALSE(c.ok);
  EXPECT_EQ(c.err.reason(), "Collect error: can't open logfile 'app.log.2' in '" + logs +
                                "' because Permission denied");
  EXPECT_EQ(count_with(health_items(c), "FFC00024", "'app.log.2'"), 1u);

  // Failing again, it is passed over with a warning; the truncated gzip
  // file gives its complete lines, up to where it breaks off.
  c = collect("s", "app.log*", state);
  ASSERT_TRUE(c.ok) << c.err.reason();
  EXPECT_FALSE(c.out.is_end_of_stream());
  EXPECT_EQ(bodies(c.logs), expected("app.log.1.gz", complete));
  EXPECT_EQ(count_with(agent_logs(c), "FFC00025W",
                       "passing over logfile 'app.log.2' in '" + logs +
                           "', which still can't be opened (Permission denied): its " +
                           std::to_string(lines(50, 100).size()) + " bytes on disk"),
            1u);
  state = c.out.new_stream_state();

  c = collect("s", "app.log*", state);
  ASSERT_FALSE(c.ok);
  EXPECT_EQ(c.err.reason().rfind("Collect error: can't read logfile 'app.log.1.gz' in '" + logs +
                                     "' because ",
                                 0),
            0u)
      << c.err.reason();
  EXPECT_EQ(count_with(health_items(c), "FFC00024", "'app.log.1.gz'"), 1u);

  c = collect("s", "app.log*", state);
  ASSERT_TRUE(c.ok) << c.err.reason();
  EXPECT_TRUE(c.out.is_end_of_stream());
  EXPECT_EQ(bodies(c.logs), expected("app.log", lines(2000, 2050)));
  EXPECT_EQ(count_with(agent_logs(c), "FFC00025W",
                       "passing over the rest of logfile 'app.log.1.gz' in '" + logs +
                           "', which still can't be read"),
            1u);
  EXPECT_EQ(count_with(agent_logs(c),
                       "collected up to offset " + std::to_string(complete.size()) + " of its content; the " +
                           std::to_string(prefix.size() - complete.size()) +
                           " bytes read after that and the unreadable rest of the file (" +
                           std::to_string(gz_size / 2) + " bytes on disk)"),
            1u);

  // The live file goes on; nothing is sent twice.
  append_file(logs + "/app.log", lines(2050, 2060));
  c = collect("s", "app.log*", c.out.new_stream_state());
  ASSERT_TRUE(c.ok) << c.err.reason();
  EXPECT_EQ(bodies(c.logs), expected("app.log", lines(2050, 2060)));
}

// The file holding the resume point is rotated to a name nobody may read:
// it is reported, then passed over, and collection goes on in the new live
// file without sending the older rotations again.
TEST_F(family_faults, ResumePointInAnUnreadableRotation) {
  agent.run_unprivileged();
  write_file(logs + "/app.log.1", lines(0, 20));
  write_file(logs + "/app.log", lines(20, 40));
  start_family();
  collect_reply c = collect("s", "app.log*", "");
  ASSERT_TRUE(c.ok) << c.err.reason();
  ASSERT_EQ(c.out.collected_events_count(), 40u);
  const std::string state = c.out.new_stream_state();

  append_file(logs + "/app.log", lines(40, 45));
  fs::rename(logs + "/app.log.1", logs + "/app.log.2");
  fs::rename(logs + "/app.log", logs + "/app.log.1");
  ASSERT_EQ(chmod((logs + "/app.log.1").c_str(), 0), 0);
  write_file(logs + "/app.log", lines(45, 60));

  c = collect("s", "app.log*", state);
  ASSERT_FALSE(c.ok);
  EXPECT_EQ(c.err.reason(), "Collect error: can't open logfile 'app.log.1' in '" + logs +
                                "' because Permission denied");
  c = collect("s", "app.log*", state);
  ASSERT_TRUE(c.ok) << c.err.reason();
  EXPECT_EQ(bodies(c.logs), expected("app.log", lines(45, 60)));
}

// A live file nobody may read: reported once, then passed over on every
// request, with one warning, while the stream stays at its end.
TEST_F(family_faults, UnreadableLiveFileIsPassedOverWithOneWarning) {
  agent.run_unprivileged();
  write_file(logs + "/app.log.1", lines(0, 10));
  write_file(logs + "/app.log", lines(10, 20));
  ASSERT_EQ(chmod((logs + "/app.log").c_str(), 0), 0);
  start_family();
  collect_reply c = collect("s", "app.log*", "");
  ASSERT_TRUE(c.ok) << c.err.reason();
  EXPECT_EQ(bodies(c.logs), expected("app.log.1", lines(0, 10)));
  const std::string state = c.out.new_stream_state();
  c = collect("s", "app.log*", state);
  ASSERT_FALSE(c.ok);
  EXPECT_EQ(c.err.reason(), "Collect error: can't open logfile 'app.log' in '" + logs +
                                "' because Permission denied");
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    c = collect("s", "app.log*", state);
    ASSERT_TRUE(c.ok) << c.err.reason();
    EXPECT_TRUE(c.out.is_end_of_stream());
    EXPECT_EQ(c.out.collected_events_count(), 0u);
    EXPECT_EQ(c.out.new_stream_state(), state);
    EXPECT_EQ(count_with(agent_logs(c), "FFC00025W", "passing over logfile 'app.log' in"),
              i == 0 ? 1u : 0u);
    EXPECT_EQ(count_with(health_items(c), "FFC00024"), 0u);
  }
}

// A message date pattern that none of the first 20 messages of a file
// match is reported once per stream; one that matches early is not.
TEST_F(family_faults, DatePatternThatNeverMatchesIsReportedOnce) {
  install_utc_zone();
  std::string dated;
  for (int i = 0; i < 30; i++) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s%d\n",
                  i == 19 ? "2014-03-05 10:00:00 late date " : "no date in line ", i);
    dated += buf;
  }
  fs::create_directories(logs + "/never");
  fs::create_directories(logs + "/late");
  write_file(logs + "/never/app.log", lines(0, 25));
  write_file(logs + "/late/app.log", dated);
  ffc_proto::config_input cfg;
  for (const char *id : {"never", "late"}) {
    ffc_config::source_config *s = add_source(&cfg, id, logs + "/" + id, {"app.log"});
    s->set_host_timezone("GMT");
    s->mutable_ffc_config()->mutable_stream(0)->set_message_timestamp_pattern(
        "YYYY-MM-DD hh:mm:ss");
  }
  start(cfg);

  collect_reply c = collect("late", "app.log", "");
  ASSERT_TRUE(c.ok) << c.err.reason();
  EXPECT_EQ(c.out.collected_events_count(), 30u);
  EXPECT_EQ(count_with(health_items(c), "FFC00026"), 0u) << "a match within the first 20";

  c = collect("never", "app.log", "");
  ASSERT_TRUE(c.ok) << c.err.reason();
  const std::vector<std::string> items = health_items(c);
  ASSERT_EQ(count_with(items, "FFC00026"), 1u);
  EXPECT_EQ(count_with(agent_logs(c), "FFC00026W", "'YYYY-MM-DD hh:mm:ss'"), 1u);
  EXPECT_EQ(count_with(items,
                       "the message date pattern 'YYYY-MM-DD hh:mm:ss' of stream 'app.log' "
                       "matches none of the first 20 messages of logfile 'app.log' in '" +
                           logs + "/never'"),
            1u);
  for (const record &r : parse_records(c.logs)) EXPECT_EQ(r.time.size(), 25u);

  append_file(logs + "/never/app.log", lines(25, 60));
  c = collect("never", "app.log", c.out.new_stream_state());
  ASSERT_TRUE(c.ok) << c.err.reason();
  EXPECT_EQ(c.out.collected_events_count(), 35u);
  EXPECT_EQ(count_with(health_items(c), "FFC00026"), 0u) << "once per stream";
}

// The local setting multiline_idle_seconds: 0 (or absent) keeps the last
// message of a file waiting for its successor; a number of seconds delivers
// it once the file has not changed for that long, and only then.
TEST_F(family_faults, LastMultiLineMessageOfAnIdleFile) {
  const std::string text =
      "2014-01-01 a\n  trace 1\n2014-01-01 crash\n  at frame 1\n  at frame 2\n";
  const std::string first = "app\tapp.log\t2014-01-01 a   trace 1";
  const std::string last = "app\tapp.log\t2014-01-01 crash   at frame 1   at frame 2";
  struct {
    const char *what;
    const char *setting;  // nullptr: absent
    bool file_is_old;
    std::vector<std::string> records;
  } cases[] = {
      {"absent", nullptr, true, {first}},
      {"0", "0", true, {first}},
      {"30, file written just now", "30", false, {first}},
      {"30, file unchanged for an hour", "30", true, {first, last}},
  };
  ffc_proto::config_input cfg;
  ffc_config::message_split_spec *split =
      add_source(&cfg, "s", logs, {"app.log"})->mutable_ffc_config()->mutable_stream(0)
          ->mutable_message_split_spec();
  split->clear_single_line();
  split->mutable_multiline_pattern()->set_str("2014-");
  split->mutable_multiline_pattern()->set_type(ffc_config::str);
  split->mutable_multiline_pattern()->set_match_mode(ffc_config::begins);
  const std::string key = "SOFTWARE\\Corvane\\log-agent";
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    write_file(logs + "/app.log", text);
    if (c.file_is_old)
      fs::last_write_time(logs + "/app.log", fs::file_time_type::clock::now() - std::chrono::hours(1));
    if (c.setting != nullptr) {
      ASSERT_TRUE(cvc_store_write_string(key, "multiline_idle_seconds", c.setting));
    } else {
      ASSERT_TRUE(cvc_store_delete_value(key, "multiline_idle_seconds"));
    }
    if (agent.pid > 0) {
      ASSERT_TRUE(agent.ctl.answer(devctl::answer::idle(3600)));
      agent.kill_agent();
    }
    start(cfg);
    collect_reply r = collect("s", "app.log", "");
    ASSERT_TRUE(r.ok) << r.err.reason();
    EXPECT_TRUE(r.out.is_end_of_stream());
    std::vector<std::string> got;
    for (const record &rec : parse_records(r.logs))
      got.push_back(rec.body.substr(rec.body.find("app\t")));
    EXPECT_EQ(got, c.records);
    if (c.records.size() == 2) {
      // The delivered message is not sent again; what the application
      // writes next starts a new one.
      append_file(logs + "/app.log", "2014-01-01 next\n  more\n2014-01-01 after\n");
      r = collect("s", "app.log", r.out.new_stream_state());
      ASSERT_TRUE(r.ok) << r.err.reason();
      got.clear();
      for (const record &rec : parse_records(r.logs))
        got.push_back(rec.body.substr(rec.body.find("app\t")));
      EXPECT_EQ(got, std::vector<std::string>{"app\tapp.log\t2014-01-01 next   more"})
          << "the file changed just now: its last message waits";
    }
  }
}

}  // namespace
