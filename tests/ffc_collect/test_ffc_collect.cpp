// cv-ffc end to end: the real program configured and driven by the
// development controller over loopback, collecting real rotated and
// compressed files; the replies of every request, remote shares reached
// with credentials, and the stored configuration.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "net_ports.h"
#include "ffc_agent.h"
#include "ffc_fixture.h"
#include "security/plat_security.h"

using namespace ffctest;
namespace fs = std::filesystem;

namespace {

std::string ts_line(int n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "2014-03-05 %02d:%02d:%02d line %d", n / 3600 % 24, n / 60 % 60,
                n % 60, n);
  return buf;
}

// Joins lines from up to, but not including, to. Each line ends in CR LF, while expected_records
// has no line end, so the program is expected to strip both bytes. For example, ts_lines(0, 50)
// holds 50 lines.
std::string ts_lines(int from, int to) {
  std::string s;
  for (int i = from; i < to; i++) s += ts_line(i) + "\r\n";
  return s;
}

// Appends v as four little-endian bytes: 25 becomes 0x19 0x00 0x00 0x00.
void put_u32(std::string *s, uint32_t v) {
  for (int i = 0; i < 4; i++) s->push_back(static_cast<char>(v >> (8 * i)));
}

// The exact section bytes for lines from..to of one file.
std::string expected_records(const std::string &file, int from, int to) {
  // Each record is a length and a timestamp, then a length and a body. The timestamp text, such as
  // "2014-03-05T00:00:00-00:00", is always 10+1+8+6 = 25 characters, so its length is written as
  // the constant 25. The body is the application name, the file name and the original line, joined
  // by tabs.
  std::string out;
  for (int i = from; i < to; i++) {
    char t[32];
    std::snprintf(t, sizeof t, "2014-03-05T%02d:%02d:%02d-00:00", i / 3600 % 24, i / 60 % 60, i % 60);
    const std::string b = "app\t" + file + "\t" + ts_line(i);
    put_u32(&out, 25);
    out += t;
    put_u32(&out, static_cast<uint32_t>(b.size()));
    out += b;
  }
  return out;
}

// Each test gets a new agent, so it has its own temporary machine root, controller and logs folder
// under that root.
struct e2e : ::testing::Test {
  ffc_agent agent;
  std::string logs;

  void SetUp() override {
    ASSERT_TRUE(agent.start_controller());
    logs = agent.root + "/logs";
    fs::create_directories(logs);
    // The child gets CVSYS_ROOT from env() in any case. Setting it here makes this process's own
    // calls see the same machine root.
    setenv("CVSYS_ROOT", agent.root.c_str(), 1);
  }

  // The check-in is the packet that the later request() calls answer, so a test cannot go on
  // without it.
  void start() {
    auto r = agent.start();
    ASSERT_TRUE(r.has_value()) << "no check-in from cv-ffc";
  }

  // When no reply comes, this returns a default-constructed received, and the EXPECT has already
  // recorded the failure.
  devctl::received configure(const ffc_proto::config_input &in) {
    auto r = agent.request("ffc_config", in);
    EXPECT_TRUE(r.has_value());
    return r ? *r : devctl::received{};
  }

  collect_reply collect(const common_proto::collect_input &in) { return collect_once(agent, in); }
};

// There are three generations of 50 lines each, with the oldest one gzip-compressed. Collection
// must run from the oldest to the newest.
TEST_F(e2e, CollectsRotatedAndCompressedFilesByteForByte) {
  install_utc_zone();
  write_gzip(logs + "/app.log.2.gz", ts_lines(0, 50));
  write_file(logs + "/app.log.1", ts_lines(50, 100));
  write_file(logs + "/app.log", ts_lines(100, 150));
  start();
  ffc_proto::config_input cfg;
  ffc_config::source_config *s = add_source(&cfg, "s1", logs, {"app.log*"});
  // The GMT host zone gives the "-00:00" offset that expected_records writes into every timestamp.
  s->set_host_timezone("GMT");
  // The pattern matches the "YYYY-MM-DD hh:mm:ss" prefix that ts_line writes.
  s->mutable_ffc_config()->mutable_stream(0)->set_message_timestamp_pattern("YYYY-MM-DD hh:mm:ss");
  auto r = configure(cfg);
  ASSERT_TRUE(r.is_response("ffc_config", cvc_proto::status_ok)) << devctl::describe(r);
  // A successful ffc_config reply has an empty body.
  EXPECT_EQ(r.pkt().body.size(), 0u);

  // A limit of 60 takes all 50 lines of app.log.2.gz and the first 10 of app.log.1, so the stream
  // has not ended.
  collect_reply c = collect(collect_request("s1", "app.log*", "", 60));
  ASSERT_TRUE(c.ok) << c.err.reason();
  EXPECT_EQ(c.out.collected_events_count(), 60u);
  EXPECT_FALSE(c.out.is_end_of_stream());
  EXPECT_EQ(c.out.source_id(), "s1");
  EXPECT_EQ(c.out.stream_id(), "app.log*");
  EXPECT_FALSE(c.out.has_remaining_events_count());
  EXPECT_TRUE(c.has_metadata) << "agent mode sends the host metadata";
  EXPECT_EQ(c.logs, expected_records("app.log.2.gz", 0, 50) + expected_records("app.log.1", 50, 60));

  // The request resumes from the returned state. The remaining 40 lines of app.log.1 and all 50 of
  // app.log make 90, which is under the limit of 1000, so the reply reaches the end of the stream.
  c = collect(collect_request("s1", "app.log*", c.out.new_stream_state(), 1000));
  ASSERT_TRUE(c.ok) << c.err.reason();
  EXPECT_TRUE(c.out.is_end_of_stream());
  EXPECT_EQ(c.logs, expected_records("app.log.1", 60, 100) + expected_records("app.log", 100, 150));

  // The logger writes on, then rotates and compresses: nothing is lost or
  // sent twice.
  append_file(logs + "/app.log", ts_lines(150, 160));
  fs::rename(logs + "/app.log.2.gz", logs + "/app.log.3.gz");
  fs::rename(logs + "/app.log.1", logs + "/app.log.2");
  write_gzip(logs + "/app.log.1.gz", read_file(logs + "/app.log"));
  fs::remove(logs + "/app.log");
  write_file(logs + "/app.log", ts_lines(160, 170));
  c = collect(collect_request("s1", "app.log*", c.out.new_stream_state(), 1000));
  ASSERT_TRUE(c.ok) << c.err.reason();
  EXPECT_EQ(c.logs, expected_records("app.log.1.gz", 150, 160) + expected_records("app.log", 160, 170));
  stream_position st{};
  ASSERT_TRUE(get_state(c.out.new_stream_state().data(), c.out.new_stream_state().size(), &st));
  EXPECT_STREQ(st.filename, "app.log");
  EXPECT_EQ(st.collect_offset, static_cast<int64_t>(ts_lines(160, 170).size()));
}

// Checks the exact replies, codes and reason texts for unknown requests, unparsable parameters,
// mixed configurations, collect errors and file listings.
TEST_F(e2e, Replies) {
  write_file(logs + "/app.log", "one\ntwo\n");
  fs::create_directories(agent.root + "/empty");
  start();

  // Request-level refusals.
  auto r = agent.raw_request("ffc_unknown", "");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->pkt().header.response().error_code(), cvc_proto::not_found);
  EXPECT_EQ(r->pkt().header.response().error_text(), "unknown request name");
  for (const char *name : {"ffc_collect", "ffc_config", "ffc_list_files"}) {
    SCOPED_TRACE(name);
    // For each known request name, a body that must not parse gives bad_request with the same
    // text.
    r = agent.raw_request(name, "\xff\x01");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->pkt().header.response().error_code(), cvc_proto::bad_request);
    EXPECT_EQ(r->pkt().header.response().error_text(), "failed to parse request parameters");
  }

  // One bad and one good source: 500 with one reason, the good one works.
  ffc_proto::config_input cfg;
  // The same pattern twice within one source is the one configuration error expected. It is also
  // what makes "good" and "regex" below usable under that pattern.
  add_source(&cfg, "bad", logs, {"app.log", "app.log"});
  add_source(&cfg, "good", logs, {"app.log"});
  // Single-line splitting is cleared and replaced by the regex "(", which does not compile. The
  // configuration still accepts it, and the failure shows up only at collect time as "Collect
  // error".
  add_source(&cfg, "regex", logs, {"app.log"})
      ->mutable_ffc_config()
      ->mutable_stream(0)
      ->mutable_message_split_spec()
      ->clear_single_line();
  {
    auto *split = cfg.mutable_source_config_list()->mutable_elem(2)->mutable_ffc_config()
                     ->mutable_stream(0)->mutable_message_split_spec()->mutable_multiline_pattern();
    split->set_str("(");
    split->set_type(ffc_config::regex);
    split->set_match_mode(ffc_config::begins);
  }
  // A folder with no files and a folder that does not exist both pass configuration. Their errors
  // come from ffc_list_files and ffc_collect.
  add_source(&cfg, "empty", agent.root + "/empty", {"*"});
  add_source(&cfg, "gone", agent.root + "/gone", {"*"});
  // configure() returns a received by value, so it is wrapped to reuse the optional r.
  r = std::make_optional(configure(cfg));
  ASSERT_TRUE(r->is_response("ffc_config", cvc_proto::status_error)) << devctl::describe(r);
  ffc_proto::config_error cerr;
  ASSERT_TRUE(r->pkt().parse_body(cerr));
  // Only "bad" is reported, even though "regex", "empty" and "gone" have problems that show up
  // later.
  ASSERT_EQ(cerr.reason_size(), 1);
  EXPECT_EQ(cerr.reason(0), "Stream pattern app.log already in use");
  EXPECT_EQ(cerr.source_id(0), "bad");

  // Without a limit: one message.
  collect_reply c = collect(collect_request("good", "app.log", "", std::nullopt));
  // With no limit set, one message is collected out of the two lines written.
  ASSERT_TRUE(c.ok) << c.err.reason();
  EXPECT_EQ(c.out.collected_events_count(), 1u);
  EXPECT_EQ(parse_records(c.logs).size(), 1u);
  // The limit is 10, but only "two" is left after the state, so the count is 1.
  c = collect(collect_request("good", "app.log", c.out.new_stream_state(), 10));
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(c.out.collected_events_count(), 1u);
  // Nothing new: end of stream, no sections, the same state.
  const std::string state = c.out.new_stream_state();
  // A request with no new data must leave the state byte-for-byte unchanged. It must send neither
  // a logs section nor a host-metadata section.
  c = collect(collect_request("good", "app.log", state, 10));
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(c.out.collected_events_count(), 0u);
  EXPECT_TRUE(c.out.is_end_of_stream());
  EXPECT_FALSE(c.has_logs);
  EXPECT_FALSE(c.has_metadata);
  EXPECT_EQ(c.out.new_stream_state(), state);

  // Each collect error is expected to echo the request's source and stream ids and to carry no
  // logs section. Reasons are compared as exact strings, wording included.
  struct {
    const char *what;
    common_proto::collect_input in;
    const char *reason;
  } errors[] = {
      {"unknown source", collect_request("nope", "app.log", "", 1),
       "Host 'nope' has no been registered"},
      {"unknown stream", collect_request("good", "x.log", "", 1), "Can't find stream 'x.log'"},
      {"state that does not parse", collect_request("good", "app.log", "\x0a\xff", 1),
       "Unknown state value"},
      {"regex that does not compile", collect_request("regex", "app.log", "", 1), "Collect error"},
      {"directory that does not exist", collect_request("gone", "*", "", 1), "Collect error"},
  };
  for (const auto &e : errors) {
    SCOPED_TRACE(e.what);
    c = collect(e.in);
    ASSERT_FALSE(c.ok);
    EXPECT_EQ(c.err.reason(), e.reason);
    EXPECT_EQ(c.err.source_id(), e.in.source_id());
    EXPECT_EQ(c.err.stream_id(), e.in.stream_id());
    EXPECT_FALSE(c.has_logs);
  }

  // Listing files.
  struct {
    const char *source;
    bool ok;
    std::string reason;
  } lists[] = {
      {"good", true, ""},
      {"empty", false, "list files error: directory '" + agent.root + "/empty' is empty"},
      {"gone", false, "Can't list files in directory '" + agent.root + "/gone'"},
      {"nope", false, "No any config found with id 'nope'"},
  };
  // Only "good" lists files, and its list holds just app.log. An empty folder, a missing folder
  // and an unknown source id each give their own exact reason, and every reply echoes the source
  // id.
  for (const auto &l : lists) {
    SCOPED_TRACE(l.source);
    ffc_proto::list_files_input in;
    in.set_source_id(l.source);
    r = agent.request("ffc_list_files", in);
    ASSERT_TRUE(r.has_value());
    if (l.ok) {
      ASSERT_TRUE(r->is_response("ffc_list_files", cvc_proto::status_ok)) << devctl::describe(r);
      ffc_proto::list_files_output out;
      ASSERT_TRUE(r->pkt().parse_body(out));
      ASSERT_EQ(out.filename_size(), 1);
      EXPECT_EQ(out.filename(0), "app.log");
      EXPECT_EQ(out.source_id(), l.source);
    } else {
      ASSERT_TRUE(r->is_response("ffc_list_files", cvc_proto::status_error)) << devctl::describe(r);
      ffc_proto::list_files_error err;
      ASSERT_TRUE(r->pkt().parse_body(err));
      EXPECT_EQ(err.reason(), l.reason);
      EXPECT_EQ(err.source_id(), l.source);
    }
  }
}

// With skip_historical, the first collect sends nothing and places the resume point after the
// newest file's last complete line. "old 3\n" is 6 bytes, and the unterminated "half" stays
// unread.
TEST_F(e2e, SkipHistoricalStartsAtTheEnd) {
  write_file(logs + "/app.log.1", "old 1\nold 2\n");
  write_file(logs + "/app.log", "old 3\nhalf");
  start();
  ffc_proto::config_input cfg;
  add_source(&cfg, "s", logs, {"app.log*"}, true);
  ASSERT_TRUE(configure(cfg).is_response("ffc_config", cvc_proto::status_ok));
  collect_reply c = collect(collect_request("s", "app.log*", "", 100));
  ASSERT_TRUE(c.ok) << c.err.reason();
  EXPECT_EQ(c.out.collected_events_count(), 0u);
  stream_position st{};
  ASSERT_TRUE(get_state(c.out.new_stream_state().data(), c.out.new_stream_state().size(), &st));
  EXPECT_STREQ(st.filename, "app.log");
  // Offset 6 leaves "half" in place, so the appended " done\n" completes it as "half done".
  EXPECT_EQ(st.collect_offset, 6);
  append_file(logs + "/app.log", " done\nnew\n");
  c = collect(collect_request("s", "app.log*", c.out.new_stream_state(), 100));
  ASSERT_TRUE(c.ok);
  std::vector<std::string> got;
  for (const record &rec : parse_records(c.logs)) got.push_back(rec.body);
  EXPECT_EQ(got, (std::vector<std::string>{body("app.log", "half done"), body("app.log", "new")}));

  // Newest file without a line feed: the older one; none at all: the
  // empty state and nothing collected.
  const std::string other = agent.root + "/other", none = agent.root + "/none";
  // In "other" the newest file has no line feed, so the resume point falls back to the end of
  // app.log.1: "older\n" is 6 bytes. "none" has no complete line at all, so the state carries an
  // empty file name.
  fs::create_directories(other);
  fs::create_directories(none);
  write_file(other + "/app.log.1", "older\n");
  write_file(other + "/app.log", "no line feed");
  write_file(none + "/app.log", "no line feed");
  ffc_proto::config_input cfg2;
  add_source(&cfg2, "o", other, {"app.log*"}, true);
  add_source(&cfg2, "n", none, {"app.log*"}, true);
  ASSERT_TRUE(configure(cfg2).is_response("ffc_config", cvc_proto::status_ok));
  c = collect(collect_request("o", "app.log*", "", 100));
  ASSERT_TRUE(c.ok) << c.err.reason();
  ASSERT_TRUE(get_state(c.out.new_stream_state().data(), c.out.new_stream_state().size(), &st));
  EXPECT_STREQ(st.filename, "app.log.1");
  EXPECT_EQ(st.collect_offset, 6);
  c = collect(collect_request("n", "app.log*", "", 100));
  ASSERT_TRUE(c.ok) << c.err.reason();
  EXPECT_EQ(c.out.collected_events_count(), 0u);
  EXPECT_TRUE(c.out.is_end_of_stream());
  ASSERT_TRUE(get_state(c.out.new_stream_state().data(), c.out.new_stream_state().size(), &st));
  EXPECT_STREQ(st.filename, "");
}

// Collects the record bodies from a reply's logs section, in the order they arrive.
std::vector<std::string> bodies_of(const collect_reply &c) {
  std::vector<std::string> v;
  for (const record &rec : parse_records(c.logs)) v.push_back(rec.body);
  return v;
}

// Whoever can write into a collected folder cannot make the collector read
// other files or stop it: a link leading out of the folder (to a secret,
// to a device) and a FIFO are passed over; a link to a sibling is read.
TEST_F(e2e, OnlyRegularFilesAndLinksWithinTheFolderAreCollected) {
  // A secret is placed outside the collected folder. Inside the folder there is a subfolder
  // holding a rotated file, and app.log.1 is a relative link to it. app.log.2 is an absolute link
  // to the secret, app.log.3 is a link to a device, and app.log.4 is a FIFO.
  const std::string outside = agent.root + "/private";
  fs::create_directories(outside);
  write_file(outside + "/shadow", "root:$6$secret\n");
  fs::create_directories(logs + "/archive");
  write_file(logs + "/archive/app.log.1", "rotated\n");
  write_file(logs + "/app.log", "active\n");
  fs::create_symlink("archive/app.log.1", logs + "/app.log.1");
  fs::create_symlink(outside + "/shadow", logs + "/app.log.2");
  fs::create_symlink("/dev/zero", logs + "/app.log.3");
  // Without the FIFO the FIFO case would silently go untested, so its creation is asserted.
  ASSERT_EQ(mkfifo((logs + "/app.log.4").c_str(), 0600), 0);
  start();
  ffc_proto::config_input cfg;
  add_source(&cfg, "s", logs, {"app.log*"});
  ASSERT_TRUE(configure(cfg).is_response("ffc_config", cvc_proto::status_ok));
  collect_reply c = collect(collect_request("s", "app.log*", "", 100));
  ASSERT_TRUE(c.ok) << c.err.reason();
  EXPECT_TRUE(c.out.is_end_of_stream());
  std::vector<std::string> got;
  for (const record &rec : parse_records(c.logs)) got.push_back(rec.body);
  // The link inside the folder is read under its own name, app.log.1, and sorts as older than
  // app.log. The other three entries add nothing.
  EXPECT_EQ(got, (std::vector<std::string>{body("app.log.1", "rotated"), body("app.log", "active")}));
  // No byte of the secret may show up anywhere in the section, not even as a partial record.
  EXPECT_EQ(c.logs.find("secret"), std::string::npos);
}

// A source that skips the history loses its resume point (the rotated file
// left the directory) while the new file has no complete line yet: the
// state it was given comes back, so the next request does not skip what
// was written in between.
TEST_F(e2e, LostResumePointIsNotTakenForSkippingTheHistory) {
  // Lambdas without captures convert to plain function pointers. Each case moves app.log's content
  // to logs/../old, which is root/old and outside the collected folder, and leaves "partial" with
  // no line feed.
  const struct {
    const char *what;
    void (*rotate)(const std::string &logs);
  } cases[] = {
      {"rename into another folder",
       [](const std::string &logs) {
         fs::rename(logs + "/app.log", logs + "/../old/app.log.1");
         write_file(logs + "/app.log", "partial");
       }},
      {"copy into another folder and truncate",
       [](const std::string &logs) {
         fs::copy_file(logs + "/app.log", logs + "/../old/app.log.1");
         write_file(logs + "/app.log", "partial");
       }},
  };
  start();
  ffc_proto::config_input cfg;
  add_source(&cfg, "s", logs, {"app.log*"}, true);
  ASSERT_TRUE(configure(cfg).is_response("ffc_config", cvc_proto::status_ok));
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The target folder is recreated empty for every case, because copy_file with default options
    // fails if app.log.1 is already there.
    fs::remove_all(agent.root + "/old");
    fs::create_directories(agent.root + "/old");
    // Each case starts from the same two complete lines. With the empty state below, they count as
    // history.
    write_file(logs + "/app.log", "a 1\na 2\n");
    collect_reply r = collect(collect_request("s", "app.log*", "", 100));
    ASSERT_TRUE(r.ok) << r.err.reason();
    EXPECT_EQ(r.out.collected_events_count(), 0u) << "the history is skipped";
    const std::string given = r.out.new_stream_state();
    c.rotate(logs);
    r = collect(collect_request("s", "app.log*", given, 100));
    ASSERT_TRUE(r.ok) << r.err.reason();
    EXPECT_EQ(r.out.collected_events_count(), 0u);
    // The program cannot find its resume point and has no complete line to start from, so it must
    // hand back the very state it was given.
    EXPECT_EQ(r.out.new_stream_state(), given);
    // The leading line feed completes "partial". Both records arriving shows that the content
    // written between the two requests was not skipped.
    append_file(logs + "/app.log", "\nb 2\n");
    r = collect(collect_request("s", "app.log*", r.out.new_stream_state(), 100));
    ASSERT_TRUE(r.ok) << r.err.reason();
    EXPECT_EQ(bodies_of(r),
              (std::vector<std::string>{body("app.log", "partial"), body("app.log", "b 2")}));
  }
}

// Builds an expected multi-line body. lb lists where each joined line ends, counted from the start
// of the body including the 12-byte "app\tapp.log\t" prefix, with joined lines separated by one
// space. For "1 2 3" that gives 13, 15 and 17.
std::string multi(const std::string &lb, const std::string &bc, const std::string &text) {
  return "[multi-line@52810 lb=\"" + lb + "\" bc=\"" + bc + "\"]app\tapp.log\t" + text;
}

// The split rules through the real program: the records as the controller
// receives them.
TEST_F(e2e, SplitRulesOverTheWire) {
  // How each case sets its split spec.
  enum { single, fixed, str, regex };
  // A 'Y' every 997 bytes means the kept part must match exactly by position, not just by length.
  std::string long_line(100000, 'x');
  for (size_t i = 0; i < long_line.size(); i += 997) long_line[i] = 'Y';
  std::string forty, forty_lb, forty_text;
  // Forty lines of 1000 bytes, of which the expected record keeps 32 whole lines and 768 bytes of
  // the 33rd. Joined with spaces the kept text is 32000 + 32 + 768 = 32800 bytes out of 40039, so
  // nb is 7239.
  for (int i = 0, e = 12; i < 40; i++) {
    const std::string line(1000, static_cast<char>('a' + i % 26));
    forty += line + "\n";
    if (i < 33) {
      const int len = i < 32 ? 1000 : 768;
      // e tracks lb. It starts at the 12-byte prefix and adds a separator and each line's length:
      // 1012 after the first line, 32812 after the 768-byte piece.
      e += (i == 0 ? 0 : 1) + len;
      forty_lb += (i == 0 ? "" : ",") + std::to_string(e);
      forty_text += (i == 0 ? "" : " ") + line.substr(0, static_cast<size_t>(len));
    }
  }
  // A split case: its file content and the records expected from a single collect.
  struct split {
    const char *what;
    int kind;
    std::string pattern;  // or the line count for fixed lines
    ffc_config::pattern_match_mode mode;
    std::string content;
    std::vector<std::string> records;
  } cases[] = {
      {"CR LF, single line", single, "", ffc_config::begins, "a b\r\nc\r\n",
       {body("app.log", "a b"), body("app.log", "c")}},
      {"begins 2014-", str, "2014-", ffc_config::begins, "2014-01-01 a\n  trace\n2014-01-01 b\n",
       {multi("24,32", "0x0A", "2014-01-01 a   trace")}},
      {"ends", str, "END", ffc_config::ends, "a\nb\nEND x\nc\n", {multi("13,15,21", "0x0A", "a b END x")}},
      {"contains", str, "  ", ffc_config::contains, "x\n  y\n  z\nw\n",
       {body("app.log", "x"), multi("15,19,21", "0x0A", "  y   z w")}},
      {"regex begins", regex, "^\\d{4}-", ffc_config::begins, "2014-01-01 a\n  trace\n2014-01-01 b\n",
       {multi("24,32", "0x0A", "2014-01-01 a   trace")}},
      {"fixed lines 3 over 7 lines", fixed, "3", ffc_config::begins, "1\n2\n3\n4\n5\n6\n7\n",
       {multi("13,15,17", "0x0A", "1 2 3"), multi("13,15,17", "0x0A", "4 5 6")}},
      {"a 100,000-byte line", single, "", ffc_config::begins, long_line + "\nafter\n",
       {"[truncated@52810 nb=\"67232\"]" + body("app.log", long_line.substr(0, 32768)),
        body("app.log", "after")}},
      {"40 lines of 1,000 bytes, fixed lines 40", fixed, "40", ffc_config::begins, forty,
       {"[truncated@52810 nb=\"7239\"][multi-line@52810 lb=\"" + forty_lb + "\" bc=\"0x0A\"]app\tapp.log\t" +
        forty_text}},
  };
  // Each case gets its own folder and a source named after its index, 0 to 7, all in one
  // configuration request.
  ffc_proto::config_input cfg;
  int k = 0;
  for (const split &c : cases) {
    const std::string d = logs + "/" + std::to_string(k);
    fs::create_directories(d);
    write_file(d + "/app.log", c.content);
    ffc_config::source_config *s = add_source(&cfg, std::to_string(k++), d, {"app.log"});
    ffc_config::message_split_spec *split =
        s->mutable_ffc_config()->mutable_stream(0)->mutable_message_split_spec();
    // add_source has already chosen single-line splitting, so that choice is cleared before the
    // case's own kind is set.
    split->clear_single_line();
    if (c.kind == single) split->set_single_line(true);
    // For fixed cases, the pattern string holds the line count.
    if (c.kind == fixed) split->mutable_fixed_lines_count()->set_count(std::stoul(c.pattern));
    if (c.kind == str || c.kind == regex) {
      split->mutable_multiline_pattern()->set_str(c.pattern);
      split->mutable_multiline_pattern()->set_type(c.kind == str ? ffc_config::str : ffc_config::regex);
      split->mutable_multiline_pattern()->set_match_mode(c.mode);
    }
  }
  // Every folder is written before the program starts, so the first collect sees the whole
  // content.
  start();
  ASSERT_TRUE(configure(cfg).is_response("ffc_config", cvc_proto::status_ok));
  k = 0;
  for (const split &c : cases) {
    SCOPED_TRACE(c.what);
    // Source ids follow the same order as the cases, because k is reset before this loop.
    collect_reply r = collect(collect_request(std::to_string(k++), "app.log", "", 1000));
    ASSERT_TRUE(r.ok) << r.err.reason();
    EXPECT_EQ(bodies_of(r), c.records);
  }
  // Limit 1: one record per request.
  std::string state;
  // Source "5" is the three-lines case. A limit of 1 returns one three-line group per request, and
  // the seventh line forms no record in these replies.
  for (const char *expect : {"1 2 3", "4 5 6"}) {
    collect_reply r = collect(collect_request("5", "app.log", state, 1));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.out.collected_events_count(), 1u);
    EXPECT_EQ(bodies_of(r), std::vector<std::string>{multi("13,15,17", "0x0A", expect)});
    state = r.out.new_stream_state();
  }
}

// Resume cases through the real program.
TEST_F(e2e, ResumeCasesOverTheWire) {
  // Drives one plain source through unterminated lines, rotation by rename, a state with a larger
  // checksum window, and a deleted file.
  start();
  ffc_proto::config_input cfg;
  add_source(&cfg, "s", logs, {"app.log*"});
  ASSERT_TRUE(configure(cfg).is_response("ffc_config", cvc_proto::status_ok));
  // Collects everything available and moves *state forward, so each call continues where the
  // previous one stopped.
  auto all = [&](std::string *state) {
    collect_reply r = collect(collect_request("s", "app.log*", *state, 1000));
    EXPECT_TRUE(r.ok) << r.err.reason();
    *state = r.out.new_stream_state();
    return bodies_of(r);
  };
  std::string state;
  // An unterminated last line waits for its line feed.
  write_file(logs + "/app.log", "one\ntw");
  EXPECT_EQ(all(&state), std::vector<std::string>{body("app.log", "one")});
  append_file(logs + "/app.log", "o\n");
  EXPECT_EQ(all(&state), std::vector<std::string>{body("app.log", "two")});
  // The state's file renamed away: found by content in the rotation.
  append_file(logs + "/app.log", "three\n");
  // The file the state names is gone from app.log, and only "three" after the old offset is
  // expected, now from app.log.1.
  fs::rename(logs + "/app.log", logs + "/app.log.1");
  EXPECT_EQ(all(&state), std::vector<std::string>{body("app.log.1", "three")});
  // A state digesting 2,048 bytes comes back rebuilt on 1,024.
  std::string content;
  for (int i = 0; i < 300; i++) content += "line " + std::to_string(i) + "\n";
  fs::remove(logs + "/app.log.1");
  write_file(logs + "/app.log", content);
  const int64_t x = static_cast<int64_t>(content.size());
  ffc_proto::stream_state long_state;
  long_state.set_filename("app.log");
  long_state.set_offset(static_cast<uint64_t>(x));
  long_state.set_checksum_buffer_size(2048);
  // A window of 2048 bytes ending at x starts at 542.
  long_state.set_checksum_offset(static_cast<uint64_t>(x - 2048));
  uint8_t d[16];
  // A 16-byte digest of the last 2048 bytes, stored as the state's checksum.
  ffc_md5(content.data() + x - 2048, 2048, d);
  long_state.set_checksum(d, 16);
  state = long_state.SerializeAsString();
  // The state sits at the end of the file, so nothing is sent. The returned state carries a
  // 1024-byte window at 2590 − 1024 = 1566, with the offset unchanged.
  EXPECT_TRUE(all(&state).empty());
  stream_position p{};
  ASSERT_TRUE(get_state(state.data(), state.size(), &p));
  EXPECT_EQ(p.collect_offset, x);
  EXPECT_EQ(p.hash_size, 1024u);
  EXPECT_EQ(p.hash_offset, x - 1024);
  // The state's file deleted, only an unrelated file left: from its start.
  fs::remove(logs + "/app.log");
  // The state's file is deleted and the only file left does not match it, so collection starts at
  // the beginning of app.log.2.
  write_file(logs + "/app.log.2", "unrelated\n");
  EXPECT_EQ(all(&state), std::vector<std::string>{body("app.log.2", "unrelated")});
}

using cvtest::closed_port;

// Agent mode without host metadata (the cloud metadata service does not
// answer): collected messages cannot be sent; an empty collection can.
TEST_F(e2e, AgentModeWithoutHostMetadata) {
  // The metadata server address points at a port that does not answer. The "-t amazon_ec2" is
  // appended after the "-t standalone" from args(), and the test depends on the later one taking
  // effect.
  agent.extra_env.push_back("CVC_METADATA_SERVER=127.0.0.1:" + std::to_string(closed_port()));
  agent.extra_args = {"-t", "amazon_ec2"};
  write_file(logs + "/app.log", "");
  start();
  ffc_proto::config_input cfg;
  add_source(&cfg, "s", logs, {"app.log"});
  ASSERT_TRUE(configure(cfg).is_response("ffc_config", cvc_proto::status_ok));
  collect_reply c = collect(collect_request("s", "app.log", "", 10));
  ASSERT_TRUE(c.ok) << c.err.reason();
  // An empty collection succeeds even with no host metadata.
  EXPECT_EQ(c.out.collected_events_count(), 0u);
  // Once there is a line to send, the reply must be an error instead of sending data without
  // metadata.
  write_file(logs + "/app.log", "x\n");
  c = collect(collect_request("s", "app.log", c.out.new_stream_state(), 10));
  ASSERT_FALSE(c.ok);
  EXPECT_EQ(c.err.reason(), "can't transmit collected data: host metadata is empty");
}

// A source on a remote host's share: the host's accounts decide.
TEST_F(e2e, RemoteShareWithCredentials) {
  // The remote host's share "logs" is laid out under the machine root, with the source folder
  // "app" inside it. The account collector/s3cret is registered for that host.
  const std::string host_dir = agent.root + "/hosts/127.0.0.2";
  fs::create_directories(host_dir + "/shares/logs/app");
  write_file(host_dir + "/shares/logs/app/app.log", "remote 1\nremote 2\n");
  ASSERT_EQ(plat_account_set("127.0.0.2", "collector", "s3cret", nullptr, nullptr), 0u);
  start();
  struct {
    const char *what;
    const char *user;
    const char *password;
    bool ok;
  } cases[] = {
      {"wrong password", "collector", "guess", false},
      {"unknown user", "nobody", "s3cret", false},
      {"no credentials", nullptr, nullptr, false},
      {"foreign domain", "OTHER\\collector", "s3cret", false},
      {"right password", "collector", "s3cret", true},
      {"the host as the domain, with a slash", "127.0.0.2/collector", "s3cret", true},
  };
  const std::string unc = "\\\\127.0.0.2\\logs\\app";
  for (const auto &k : cases) {
    SCOPED_TRACE(k.what);
    ffc_proto::config_input cfg;
    // The directory is relative to the share named below. Source "r" is configured again in every
    // case.
    ffc_config::source_config *s = add_source(&cfg, "r", "app", {"app.log"});
    s->set_host_ip("127.0.0.2");
    s->mutable_ffc_config()->set_share_name("logs");
    if (k.user != nullptr) {
      s->mutable_source_credentials()->set_username(k.user);
      s->mutable_source_credentials()->set_password(k.password);
    }
    // Bad credentials do not fail configuration. They fail only collect and listing.
    ASSERT_TRUE(configure(cfg).is_response("ffc_config", cvc_proto::status_ok));
    // Both collect and listing go through the same credentials, so both must agree with the case's
    // expectation.
    collect_reply c = collect(collect_request("r", "app.log", "", 10));
    ffc_proto::list_files_input li;
    li.set_source_id("r");
    auto lr = agent.request("ffc_list_files", li);
    ASSERT_TRUE(lr.has_value());
    if (k.ok) {
      ASSERT_TRUE(c.ok) << c.err.reason();
      std::vector<std::string> got;
      for (const record &rec : parse_records(c.logs)) got.push_back(rec.body);
      EXPECT_EQ(got, (std::vector<std::string>{body("app.log", "remote 1"), body("app.log", "remote 2")}));
      EXPECT_TRUE(lr->is_response("ffc_list_files", cvc_proto::status_ok));
    } else {
      ASSERT_FALSE(c.ok);
      EXPECT_EQ(c.err.reason(), "Collect error");
      ffc_proto::list_files_error err;
      ASSERT_TRUE(lr->pkt().parse_body(err));
      EXPECT_EQ(err.reason(), "Can't list files in directory '" + unc + "'");
    }
  }
}

// The stored configuration: kept across a restart, printed by print-config,
// and its version announced in the check-in.
TEST_F(e2e, StoredConfiguration) {
  // Checks that a configuration with a version, sent after registration, is stored. It survives a
  // restart, print-config shows it without the password, and its version appears in the next
  // check-in.
  write_file(logs + "/app.log", "a\nb\n");
  auto first = agent.start();
  ASSERT_TRUE(first.has_value());
  cvc_control_proto::register_input reg;
  reg.set_host_uuid("HOST-FFC");
  auto r = agent.request("cvc_register", reg);
  ASSERT_TRUE(r && r->is_response("cvc_register", cvc_proto::status_ok));
  ffc_proto::config_input cfg;
  add_source(&cfg, "s", logs, {"app.log"});
  ffc_config::source_config *remote = add_source(&cfg, "r", "app", {"app.log"});
  remote->set_host_ip("127.0.0.2");
  remote->mutable_source_credentials()->set_username("collector");
  remote->mutable_source_credentials()->set_password("top-secret");
  cfg.set_config_version("v-42");
  r = agent.request("ffc_config", cfg);
  ASSERT_TRUE(r && r->is_response("ffc_config", cvc_proto::status_ok));
  // Answering the config reply with an idle of 0 leads to the next packet, which is expected to be
  // a cvc_hello carrying the stored version.
  agent.ctl.answer(devctl::answer::idle(0));
  r = agent.ctl.next(20s);
  ASSERT_TRUE(r && r->is_message("cvc_hello")) << devctl::describe(r);
  cvc_control_proto::checkin_message hello;
  ASSERT_TRUE(r->pkt().parse_body(hello));
  EXPECT_EQ(hello.app_config_version(), "v-42");
  // Answering the hello takes it out of the controller's queue before the program is killed.
  ASSERT_TRUE(agent.ctl.answer(devctl::answer::idle(3600)));

  // A new process collects from the stored sources without a new config.
  agent.kill_agent();
  // The new process gets no ffc_config. Its two collected lines can come only from the stored
  // sources.
  r = agent.start();
  ASSERT_TRUE(r.has_value());
  collect_reply c = collect(collect_request("s", "app.log", "", 10));
  ASSERT_TRUE(c.ok) << c.err.reason();
  EXPECT_EQ(c.out.collected_events_count(), 2u);
  agent.kill_agent();

  // print-config reads the same machine root and base folder as the program did. The paths come
  // from mkdtemp and hold no quotes, so single quotes are enough.
  std::string cmd = "CVSYS_ROOT='" + agent.root + "' '" + CV_FFC_PATH + "' print-config --root-dir '" +
                    agent.base + "'";
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  EXPECT_NE(out.find("\n*** ffc.conf config ***\n\n"), std::string::npos) << out;
  EXPECT_NE(out.find("config_version: \"v-42\""), std::string::npos) << out;
  EXPECT_NE(out.find("source_id: \"s\""), std::string::npos) << out;
  EXPECT_NE(out.find("username: \"collector\""), std::string::npos) << out;
  // The username is printed, but the password must not appear anywhere in the output.
  EXPECT_EQ(out.find("top-secret"), std::string::npos) << "passwords are not printed";
}

}  // namespace
