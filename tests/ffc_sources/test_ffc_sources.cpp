// Source configuration: every limit and text of the validation, which
// sources stay active after errors, the stream entries built from the
// schema, the directory path of remote sources, and the release of the old
// table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "log_file.h"
#include "cvc_log.h"
#include "ffc_sources.h"
#include "registry/plat_registry.h"
#include "time/plat_time.h"

namespace {

std::string g_base;
std::string g_log;
std::streamoff g_mark = 0;

// A machine root with the Time Zones tree (for zone names in sources), and
// the log in a file.
class SourcesEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/cvsources-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    g_base = tmpl;
    setenv("CVSYS_ROOT", (g_base + "/machine").c_str(), 1);
    std::filesystem::create_directories(g_base + "/machine");
    ASSERT_EQ(plat_tz_write_registry(PLAT_HKEY_LOCAL_MACHINE), PLAT_REG_OK);
    g_log = g_base + "/agent.log";
    cvc_log_config *c = cvc_log_get_config();
    c->level = CVC_LOG_DEBUG;
    c->mode = CVC_LOG_MODE_STDERR;
    c->echo = false;
    c->log_file_mbytes = 64;
    free(c->log_file_path);
    c->log_file_path = strdup(g_log.c_str());
    cvc_log_apply_config();
  }
  void TearDown() override {
    std::vector<ffc_config_error> errors;
    ffc_process_configs(ffc_config::source_config_list(), &errors);
    cvc_log_config *c = cvc_log_get_config();
    free(c->log_file_path);
    c->log_file_path = nullptr;
    cvc_log_apply_config();
    std::error_code ec;
    std::filesystem::remove_all(g_base, ec);
  }
};

void log_mark() { g_mark = cvtest::log_file_end(g_log); }

std::vector<std::string> log_since_mark() {
  return cvtest::log_file_lines_since(g_log, g_mark);
}

bool logged(const std::string &line) {
  for (const std::string &l : log_since_mark())
    if (l == line) return true;
  return false;
}

// A valid local source with one single-line stream "*.log".
ffc_config::source_config make_source(const std::string &id) {
  ffc_config::source_config s;
  s.set_source_id(id);
  ffc_config::ffc_source_config *f = s.mutable_ffc_config();
  f->set_directory_path("C:\\logs\\" + id);
  f->set_application_name("app-" + id);
  ffc_config::stream_config *st = f->add_stream();
  st->set_filename_pattern("*.log");
  st->mutable_message_split_spec()->set_single_line(true);
  return s;
}

ffc_config::stream_config *first_stream(ffc_config::source_config *s) {
  return s->mutable_ffc_config()->mutable_stream(0);
}

std::vector<std::string> table_ids() {
  std::vector<std::string> ids;
  for (const auto &[id, src] : ffc_sources()) ids.push_back(id);
  return ids;
}

TEST(DirectoryPath, JoinRuleAndIpv6LiteralHosts) {
  const struct {
    const char *host, *share, *dir, *path;
  } cases[] = {
      {"", "logs", "C:\\app", "C:\\app"},                   // local: the share is not used
      {"", "", "relative/dir\\", "relative/dir\\"},         // local: as given
      {"fe80::1", "logs", "app\\", "\\\\fe80--1.ipv6-literal.net\\logs\\app"},
      {"fe80::1%4", "logs", "app", "\\\\fe80--1s4.ipv6-literal.net\\logs\\app"},
      {"::1", "", "x", "\\\\--1.ipv6-literal.net\\x"},
      {"fe80::1%eth0", "s", "d", "\\\\fe80::1%eth0\\s\\d"},  // not an address: as written
      {"127.0.0.2", "\\logs\\", "\\app", "\\\\127.0.0.2\\logs\\app"},
      {"\\host", "share", "d", "\\\\host\\share\\d"},
      {"host", "", "dir", "\\\\host\\dir"},
      {"host", "C$", "", "\\\\host\\C$"},
      {"host", "share\\\\", "d", "\\\\host\\share\\d"},     // one trailing backslash dropped
      {"host", "s", "a/b/", "\\\\host\\s\\a/b/"},           // only backslashes count
  };
  for (const auto &c : cases)
    EXPECT_EQ(ffc_build_directory_path(c.host, c.share, c.dir), c.path)
        << c.host << " | " << c.share << " | " << c.dir;
}

TEST(ProcessConfigs, EachRejectionWithItsTextWhileOtherSourcesStay) {
  const std::string long260(260, 'u');
  const struct {
    const char *what;
    std::function<void(ffc_config::source_config *)> edit;
    const char *id;           // identifier of the rejection
    std::string reason;
    bool from_streams;        // logged by process_streams, then again as FFC00106
  } cases[] = {
      {"user name", [&](auto *s) {
         s->mutable_source_credentials()->set_username(long260);
         s->mutable_source_credentials()->set_password("p");
       }, "FFC00111", "Entered credentials are too long.", false},
      {"password", [&](auto *s) {
         s->mutable_source_credentials()->set_username("DOM\\user");
         s->mutable_source_credentials()->set_password(long260);
       }, "FFC00111", "Entered credentials are too long.", false},
      {"host", [&](auto *s) { s->set_host_ip(long260); },
       "FFC00112", "The host name is too long.", false},
      // A host of 259 bytes passes its own limit, but not the path's.
      {"host path", [&](auto *s) { s->set_host_ip(std::string(259, 'h')); },
       "FFC00110", "Invalid share name, host or directory path, may be these are too long.", false},
      {"local path", [&](auto *s) { s->mutable_ffc_config()->set_directory_path(long260); },
       "FFC00110", "Invalid share name, host or directory path, may be these are too long.", false},
      {"pattern", [&](auto *s) { first_stream(s)->set_filename_pattern(long260); },
       "FFC00108", "invalid stream pattern '" + long260 + "'", true},
      {"application", [&](auto *s) { s->mutable_ffc_config()->set_application_name(long260); },
       "FFC00109", "invalid application name '" + long260 + "'", true},
      {"file-name date pattern", [&](auto *s) {
         first_stream(s)->set_filename_timestamp_pattern(std::string(256, 'Y'));
       }, "FFC00107", "invalid date pattern '" + std::string(256, 'Y') + "' (a date pattern has at most 255 bytes) in timezone ''", true},
      {"zone", [&](auto *s) {
         s->set_host_timezone("Europe/Berlin");
         first_stream(s)->set_filename_timestamp_pattern("YYYY");
       }, "FFC00107", "invalid timezone 'Europe/Berlin' (not a time zone name the collector knows) for date pattern 'YYYY'", true},
      {"zone typo", [&](auto *s) {
         s->set_host_timezone("US/Estern");
         first_stream(s)->set_message_timestamp_pattern("A DD hh:mm:ss");
       }, "FFC00104", "invalid timezone 'US/Estern' (not a time zone name the collector knows) for date pattern 'A DD hh:mm:ss'", true},
      {"message date pattern", [&](auto *s) {
         s->set_host_timezone("GMT");
         first_stream(s)->set_message_timestamp_pattern("hh:mm Z3");
       }, "FFC00104", "invalid date pattern 'hh:mm Z3' (Z must be followed by 1 (+hhmm) or 2 (+hh:mm)) in timezone 'GMT'", true},
      {"split", [&](auto *s) { first_stream(s)->clear_message_split_spec(); },
       "FFC00105", "Unknown message split spec value", true},
      {"duplicate stream", [&](auto *s) {
         *s->mutable_ffc_config()->add_stream() = *first_stream(s);
       }, "FFC00103", "Stream pattern *.log already in use", true},
      // The first failing stream ends the source: the second is not looked at.
      {"first failure", [&](auto *s) {
         first_stream(s)->clear_message_split_spec();
         *s->mutable_ffc_config()->add_stream() = *first_stream(s);
       }, "FFC00105", "Unknown message split spec value", true},
  };
  for (const auto &c : cases) {
    ffc_config::source_config_list list;
    *list.add_elem() = make_source("before");
    ffc_config::source_config *bad = list.add_elem();
    *bad = make_source("bad");
    c.edit(bad);
    *list.add_elem() = make_source("after");
    std::vector<ffc_config_error> errors{{"stale", "stale"}};
    log_mark();
    EXPECT_FALSE(ffc_process_configs(list, &errors)) << c.what;
    ASSERT_EQ(errors.size(), 1u) << c.what;
    EXPECT_EQ(errors[0].source_id, "bad");
    EXPECT_EQ(errors[0].reason, c.reason) << c.what;
    EXPECT_EQ(table_ids(), (std::vector<std::string>{"after", "before"})) << c.what;
    const std::string line = std::string(c.from_streams ? "FFC00106" : c.id) +
                             "C [ffc_process_configs] " + c.reason;
    EXPECT_TRUE(logged(line)) << c.what;
    EXPECT_EQ(logged(std::string(c.id) + "C [process_streams] " + c.reason), c.from_streams)
        << c.what;
    size_t rejections = 0;
    for (const std::string &l : log_since_mark()) rejections += l.find("C [") != std::string::npos;
    EXPECT_EQ(rejections, c.from_streams ? 2u : 1u) << c.what;
  }
}

TEST(ProcessConfigs, LimitsThemselvesAreAccepted) {
  const std::string s259(259, 'v');
  ffc_config::source_config_list list;
  ffc_config::source_config *a = list.add_elem();
  *a = make_source("a");
  a->mutable_source_credentials()->set_username(s259);
  a->mutable_source_credentials()->set_password(s259);
  a->mutable_ffc_config()->set_directory_path(s259);
  a->mutable_ffc_config()->set_application_name(s259);
  first_stream(a)->set_filename_pattern(s259);
  // Remote: "\\h\s\" and a directory filling the path to 259 bytes.
  ffc_config::source_config *b = list.add_elem();
  *b = make_source("b");
  b->set_host_ip("h");
  b->mutable_ffc_config()->set_share_name("s");
  b->mutable_ffc_config()->set_directory_path(std::string(259 - 6, 'd'));
  first_stream(b)->set_filename_timestamp_pattern(std::string(255, 'Y'));

  std::vector<ffc_config_error> errors;
  ASSERT_TRUE(ffc_process_configs(list, &errors));
  EXPECT_TRUE(errors.empty());
  const source_entry &sa = ffc_sources().at("a");
  EXPECT_EQ(sa.directory, s259);
  EXPECT_EQ(sa.user_name, s259);
  EXPECT_EQ(sa.password, s259);
  EXPECT_EQ(sa.streams.at(s259).application_name, s259);
  const source_entry &sb = ffc_sources().at("b");
  EXPECT_EQ(sb.directory, "\\\\h\\s\\" + std::string(253, 'd'));
  EXPECT_EQ(sb.host, "h");
  EXPECT_NE(sb.streams.at("*.log").filename_date_parser, nullptr);
}

TEST(ProcessConfigs, SameIdTwiceKeepsTheFirst) {
  ffc_config::source_config_list list;
  *list.add_elem() = make_source("dup");
  ffc_config::source_config *second = list.add_elem();
  *second = make_source("dup");
  second->mutable_ffc_config()->set_directory_path("D:\\other");
  std::vector<ffc_config_error> errors;
  log_mark();
  EXPECT_FALSE(ffc_process_configs(list, &errors));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].source_id, "dup");
  EXPECT_EQ(errors[0].reason, "Same source UUID already used");
  EXPECT_TRUE(logged("FFC00102C [ffc_process_configs] Same source UUID already used"));
  ASSERT_EQ(table_ids(), (std::vector<std::string>{"dup"}));
  EXPECT_EQ(ffc_sources().at("dup").directory, "C:\\logs\\dup");
  EXPECT_EQ(ffc_sources().at("dup").streams.size(), 1u);

  // A rejected source frees its id for a later one of the same list.
  ffc_config::source_config_list again;
  *again.add_elem() = make_source("x");
  again.mutable_elem(0)->set_host_ip(std::string(300, 'h'));
  *again.add_elem() = make_source("x");
  EXPECT_FALSE(ffc_process_configs(again, &errors));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].reason, "The host name is too long.");
  EXPECT_EQ(table_ids(), (std::vector<std::string>{"x"}));
}

TEST(ProcessConfigs, StreamEntriesFromTheSchema) {
  ffc_config::source_config_list list;
  ffc_config::source_config *s = list.add_elem();
  *s = make_source("s");
  s->set_host_timezone("GMT");
  s->set_host_ip("fe80::1");
  s->mutable_source_credentials()->set_username("DOM/user");
  s->mutable_source_credentials()->set_password("secret");
  s->set_skip_historical(false);
  s->mutable_ffc_config()->set_share_name("logs");
  s->mutable_ffc_config()->set_directory_path("app\\");
  ffc_config::ffc_source_config *f = s->mutable_ffc_config();
  f->clear_stream();
  auto add = [&](const char *pattern) {
    ffc_config::stream_config *st = f->add_stream();
    st->set_filename_pattern(pattern);
    return st->mutable_message_split_spec();
  };
  auto pattern = [](ffc_config::message_split_spec *sp, const char *text, ffc_config::pattern_type t,
                    ffc_config::pattern_match_mode m) {
    sp->mutable_multiline_pattern()->set_str(text);
    sp->mutable_multiline_pattern()->set_type(t);
    sp->mutable_multiline_pattern()->set_match_mode(m);
  };
  {
    auto *sp = add("a*.log");  // single_line present, even false, wins
    sp->set_single_line(false);
    pattern(sp, "x", ffc_config::regex, ffc_config::ends);
  }
  add("b*.log")->mutable_fixed_lines_count()->set_count(0);
  pattern(add("c*.log"), "^\\d", ffc_config::regex, ffc_config::contains);
  pattern(add("d*.log"), "END", ffc_config::str, ffc_config::ends);
  pattern(add("e*.log"), "BEGIN", ffc_config::str, ffc_config::begins);
  f->mutable_stream(4)->set_filename_timestamp_pattern("YYYY-MM-DD");
  f->mutable_stream(4)->set_message_timestamp_pattern("YYYY-MM-DD hh:mm:ss");

  std::vector<ffc_config_error> errors;
  ASSERT_TRUE(ffc_process_configs(list, &errors));
  const source_entry &src = ffc_sources().at("s");
  EXPECT_EQ(src.directory, "\\\\fe80--1.ipv6-literal.net\\logs\\app");
  EXPECT_EQ(src.host, "fe80::1");
  EXPECT_EQ(src.user_name, "DOM/user");
  EXPECT_EQ(src.password, "secret");
  EXPECT_EQ(src.token, nullptr);
  EXPECT_FALSE(src.skip_historical);
  ASSERT_EQ(src.streams.size(), 5u);

  const struct {
    const char *pattern;
    int32_t split, type, mode;
    uint32_t count;
    const char *text;
  } cases[] = {
      {"a*.log", FFC_SPLIT_SINGLE_LINE, FFC_PATTERN_STR, FFC_MATCH_BEGINS, 0, ""},
      {"b*.log", FFC_SPLIT_FIXED_LINES, FFC_PATTERN_STR, FFC_MATCH_BEGINS, 0, ""},
      {"c*.log", FFC_SPLIT_PATTERN, FFC_PATTERN_REGEX, FFC_MATCH_CONTAINS, 0, "^\\d"},
      {"d*.log", FFC_SPLIT_PATTERN, FFC_PATTERN_STR, FFC_MATCH_ENDS, 0, "END"},
      {"e*.log", FFC_SPLIT_PATTERN, FFC_PATTERN_STR, FFC_MATCH_BEGINS, 0, "BEGIN"},
  };
  for (const auto &c : cases) {
    const stream_entry &e = src.streams.at(c.pattern);
    EXPECT_EQ(e.pattern, c.pattern);
    EXPECT_EQ(e.split_kind, c.split) << c.pattern;
    EXPECT_EQ(e.pattern_type, c.type) << c.pattern;
    EXPECT_EQ(e.match_mode, c.mode) << c.pattern;
    EXPECT_EQ(e.split_count, c.count) << c.pattern;
    EXPECT_EQ(e.split_pattern, c.text) << c.pattern;
    EXPECT_EQ(e.application_name, "app-s");
  }
  const stream_entry &plain = src.streams.at("a*.log");
  EXPECT_EQ(plain.rotation_kind, FFC_ROTATION_UNKNOWN);
  EXPECT_EQ(plain.filename_date_parser, nullptr);
  EXPECT_EQ(plain.message_date_parser, nullptr);
  const stream_entry &dated = src.streams.at("e*.log");
  EXPECT_EQ(dated.rotation_kind, FFC_ROTATION_DATE);
  ASSERT_NE(dated.filename_date_parser, nullptr);
  ASSERT_NE(dated.message_date_parser, nullptr);
  // Both parsers read dates in the source's zone.
  EXPECT_NE(dated.filename_date_parser->zone_rules, nullptr);
  EXPECT_EQ(dated.filename_date_parser->zone_rules, dated.message_date_parser->zone_rules);
  EXPECT_STREQ(dated.message_date_parser->pattern, "YYYY-MM-DD hh:mm:ss");
}

TEST(ProcessConfigs, DefaultsAndAnAbsentFlatFilePart) {
  ffc_config::source_config_list list;
  list.add_elem()->set_source_id("bare");  // no ffc_config at all
  *list.add_elem() = make_source("local");
  list.mutable_elem(1)->mutable_ffc_config()->set_share_name("ignored");
  std::vector<ffc_config_error> errors;
  ASSERT_TRUE(ffc_process_configs(list, &errors));
  const source_entry &bare = ffc_sources().at("bare");
  EXPECT_EQ(bare.directory, "");
  EXPECT_TRUE(bare.streams.empty());
  EXPECT_TRUE(bare.skip_historical);
  EXPECT_EQ(ffc_sources().at("local").directory, "C:\\logs\\local");
  EXPECT_EQ(ffc_sources().at("local").host, "");
}

std::vector<plat_handle> g_released;
void record_release(plat_handle token) {
  g_released.push_back(token);
  plat_close_handle(token);
}

TEST(ProcessConfigs, RebuildReleasesHeldTokens) {
  ffc_config::source_config_list list;
  *list.add_elem() = make_source("one");
  *list.add_elem() = make_source("two");
  *list.add_elem() = make_source("three");
  std::vector<ffc_config_error> errors;
  ASSERT_TRUE(ffc_process_configs(list, &errors));
  plat_handle t1 = nullptr, t3 = nullptr;
  ASSERT_EQ(plat_create_event(nullptr, false, &t1), 0u);
  ASSERT_EQ(plat_create_event(nullptr, false, &t3), 0u);
  ffc_sources().at("one").token = t1;
  ffc_sources().at("three").token = t3;

  g_released.clear();
  ffc_set_token_release(record_release);
  ffc_config::source_config_list next;
  *next.add_elem() = make_source("four");
  ASSERT_TRUE(ffc_process_configs(next, &errors));
  ffc_set_token_release(nullptr);
  EXPECT_EQ(g_released.size(), 2u);
  EXPECT_TRUE((g_released == std::vector<plat_handle>{t1, t3}) ||
              (g_released == std::vector<plat_handle>{t3, t1}));
  EXPECT_EQ(table_ids(), (std::vector<std::string>{"four"}));
}

}  // namespace

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new SourcesEnv);
  return RUN_ALL_TESTS();
}
