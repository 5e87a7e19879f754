// cv-elc end to end: the real program on a machine root made by cvsys,
// configured and driven by the development controller over loopback.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <set>
#include <vector>

#include "elc_evt_reader.h"
#include "elc_proto.piqi.pb.h"
#include "eventlog/plat_eventlog.h"
#include "fs/plat_path.h"
#include "pe_writer.h"
#include "registry/plat_registry.h"
#include "security/plat_sid.h"

// The shared harness starts the program named by CV_FFC_PATH.
#define CV_FFC_PATH CV_ELC_PATH
#include "ffc_agent.h"
// After the harness: its collect helper uses the harness types.
#include "elc_e2e_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using elc_e2e_support::collected;
using elc_e2e_support::record;
using elc_e2e_support::records;
using elc_e2e_support::run;

elc_config::source_config *add_source(elc_proto::config_input *in, const std::string &id,
                                      const std::string &host = "") {
  elc_config::source_config *s = in->mutable_source_config_list()->add_elem();
  s->set_source_id(id);
  if (!host.empty()) s->set_host_ip(host);
  return s;
}

// Fixture of the end-to-end tests: each test gets its own agent harness with a controller already
// listening, and a machine root under agent.root that the test fills (init_machine, set_value)
// before start() launches cv-elc.
struct elc_e2e : ::testing::Test {
  ffctest::ffc_agent agent;

  // Runs before any machine is made: CVSYS_ROOT points at this test's root and CVSYS_HOSTS is
  // cleared, and commands started through run() inherit this environment through popen.
  void SetUp() override {
    ASSERT_TRUE(agent.start_controller());
    setenv("CVSYS_ROOT", agent.root.c_str(), 1);
    unsetenv("CVSYS_HOSTS");
  }

  // Builds the machine root with cvsys for the given Windows version; on a non-zero exit the
  // combined stdout and stderr are printed with the failure.
  void init_machine(const char *version) {
    std::string out;
    ASSERT_EQ(run(std::string("'") + CVSYS_PATH + "' --root '" + agent.root +
                      "' init --windows-version " + version + " 2>&1",
                  &out),
              0)
        << out;
  }

  // Launches cv-elc and waits for its first check-in; a missing check-in fails the test at once.
  void start() {
    auto r = agent.start();
    ASSERT_TRUE(r.has_value()) << "no check-in from cv-elc";
  }

  // Sends an elc_config request; the caller checks the reply's status, which may be an error reply
  // with a config_error body.
  std::optional<devctl::received> configure(const elc_proto::config_input &in) {
    return agent.request("elc_config", in);
  }

  // Discovery of one source: the channel names, or the error reply.
  bool discover(const std::string &source, elc_proto::discover_output *out,
                elc_proto::discover_error *err) {
    // Sends one elc_discover; an ok reply fills out and returns true, and anything else must be an
    // error reply whose body fills err, then returns false.
    elc_proto::discover_input in;
    in.set_source_id(source);
    auto r = agent.request("elc_discover", in);
    EXPECT_TRUE(r.has_value());
    if (!r) return false;
    if (r->is_response("elc_discover", cvc_proto::status_ok)) {
      EXPECT_TRUE(r->pkt().parse_body(*out));
      return true;
    }
    EXPECT_TRUE(r->is_response("elc_discover", cvc_proto::status_error)) << devctl::describe(r);
    EXPECT_TRUE(r->pkt().parse_body(*err));
    return false;
  }

  // Creates the key if needed and writes a REG_SZ value; the size passed counts the terminating
  // NUL, so "x.dll" is stored as 6 bytes.
  void set_value(const char *key, const char *name, const std::string &text) {
    plat_hkey k = nullptr;
    ASSERT_EQ(plat_reg_create_key(PLAT_HKEY_LOCAL_MACHINE, key, PLAT_KEY_ALL_ACCESS, &k, nullptr),
              0);
    EXPECT_EQ(plat_reg_set_value(k, name, PLAT_REG_SZ, text.c_str(),
                                 static_cast<uint32_t>(text.size() + 1)),
              0);
    plat_reg_close_key(k);
  }
};

// Root key whose subkeys are the classic event log channels, each holding its sources as further
// subkeys.
const char kEventLogKey[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog";

// The channels registered under the EventLog key, in the registry's order.
std::vector<std::string> registered_logs() {
  std::vector<std::string> names;
  plat_hkey k = nullptr;
  // A key that cannot be opened yields an empty list rather than a failure.
  if (plat_reg_open_key(PLAT_HKEY_LOCAL_MACHINE, kEventLogKey, PLAT_KEY_READ, &k) != 0) return names;
  for (uint32_t i = 0;; i++) {
    char name[1024];
    uint32_t size = sizeof name;
    // Enumeration stops at the first index the call rejects, and the size it returns is used as
    // the name's length.
    if (plat_reg_enum_key(k, i, name, &size) != 0) break;
    names.emplace_back(name, size);
  }
  plat_reg_close_key(k);
  return names;
}

// The program must exit 0 and print exactly these two lines, trailing newline included.
TEST(elc_program, VersionBanner) {
  std::string out;
  ASSERT_EQ(run(std::string("'") + CV_ELC_PATH + "' -v", &out), 0);
  EXPECT_EQ(out, "Radozev AvivoVuv Eradoduvu z2\nversion 1.0.30\n");
}

TEST_F(elc_e2e, RefusesUnknownAndUnparsableRequests) {
  init_machine("5.2");
  start();
  // An unknown request name is answered with not_found rather than being dropped.
  auto r = agent.raw_request("elc_unknown", "");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->pkt().header.response().error_code(), cvc_proto::not_found);
  EXPECT_EQ(r->pkt().header.response().error_text(), "unknown elc request name");
  for (const char *name : {"elc_config", "elc_discover"}) {
    SCOPED_TRACE(name);
    // A body that does not parse as the request's message must be refused with bad_request by both
    // handlers.
    r = agent.raw_request(name, "\xff\x01");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->pkt().header.response().error_code(), cvc_proto::bad_request);
    EXPECT_EQ(r->pkt().header.response().error_text(), "failed to parse request parameters");
  }
}

// Discovery lists every subkey of the EventLog key, whatever its content,
// on a classic host; unknown sources and a host whose registry lacks its
// time zone name fail with the generic reason.
TEST_F(elc_e2e, DiscoversClassicLogs) {
  init_machine("5.2");
  // Adds a channel with a source subkey that the standard init does not create, so the discovery
  // list is shown to follow the registry and not a fixed set.
  set_value("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Custom Log\\Src", "EventMessageFile",
            "x.dll");
  // Read from the registry before start; the comparison below is of whole vectors, so discovery
  // must keep the registry's order as well as its names.
  const std::vector<std::string> expected = registered_logs();
  ASSERT_GE(expected.size(), 4u);
  EXPECT_NE(std::find(expected.begin(), expected.end(), "Custom Log"), expected.end());
  start();
  elc_proto::config_input cfg;
  add_source(&cfg, "local");
  add_source(&cfg, "twice", "127.0.0.1");
  add_source(&cfg, "twice", "127.0.0.9");  // the first definition stays
  auto r = configure(cfg);
  ASSERT_TRUE(r && r->is_response("elc_config", cvc_proto::status_ok)) << devctl::describe(r);

  // Both ids must list the same channels: "twice" keeps its first definition at loopback.
  for (const char *source : {"local", "twice"}) {
    SCOPED_TRACE(source);
    elc_proto::discover_output out;
    elc_proto::discover_error err;
    ASSERT_TRUE(discover(source, &out, &err)) << err.reason();
    EXPECT_EQ(out.source_id(), source);
    EXPECT_EQ(std::vector<std::string>(out.stream_id().begin(), out.stream_id().end()), expected);
  }

  elc_proto::discover_output out;
  elc_proto::discover_error err;
  // An unconfigured id is not a host-wide error and carries the generic reason with its own id
  // echoed back.
  EXPECT_FALSE(discover("nobody", &out, &err));
  EXPECT_EQ(err.reason(), "Unable to process discover");
  EXPECT_EQ(err.source_id(), "nobody");
  EXPECT_FALSE(err.host_wide_error());

  // An empty time zone name fails the bind; a new configuration rebuilds
  // the host, which reads its properties again.
  set_value("SYSTEM\\CurrentControlSet\\Control\\TimeZoneInformation", "StandardName", "");
  // Reconfiguring with the same sources makes the host read the now empty time zone name again, so
  // the following discovery fails.
  r = configure(cfg);
  ASSERT_TRUE(r && r->is_response("elc_config", cvc_proto::status_ok));
  EXPECT_FALSE(discover("local", &out, &err));
  EXPECT_EQ(err.reason(), "Unable to process discover");
  // Without another configuration the next discovery succeeds once the name is back, so a failed
  // bind is retried on each request.
  set_value("SYSTEM\\CurrentControlSet\\Control\\TimeZoneInformation", "StandardName", "UTC");
  out.Clear();
  EXPECT_TRUE(discover("local", &out, &err)) << err.reason();
  EXPECT_EQ(out.stream_id_size(), static_cast<int>(expected.size()));
}

// The stored configuration: kept across a restart, its version announced
// in the check-in, printed by print-config without the password.
TEST_F(elc_e2e, StoredConfiguration) {
  init_machine("5.2");
  start();
  cvc_control_proto::register_input reg;
  // The host registers before configuring, and the configuration version set below is expected
  // back in the next check-in.
  reg.set_host_uuid("HOST-ELC");
  auto r = agent.request("cvc_register", reg);
  ASSERT_TRUE(r && r->is_response("cvc_register", cvc_proto::status_ok));
  elc_proto::config_input cfg;
  add_source(&cfg, "s");
  elc_config::source_config *remote = add_source(&cfg, "r", "127.0.0.2");
  remote->mutable_source_credentials()->set_username("DOM\\collector");
  remote->mutable_source_credentials()->set_password("top-secret");
  cfg.set_config_version("v-7");
  r = configure(cfg);
  ASSERT_TRUE(r && r->is_response("elc_config", cvc_proto::status_ok));
  // An idle answer of 0 is expected to bring the next message at once: the cvc_hello check-in
  // carrying app_config_version; the long idle afterwards keeps it quiet.
  agent.ctl.answer(devctl::answer::idle(0));
  r = agent.ctl.next(20s);
  ASSERT_TRUE(r && r->is_message("cvc_hello")) << devctl::describe(r);
  cvc_control_proto::checkin_message hello;
  ASSERT_TRUE(r->pkt().parse_body(hello));
  EXPECT_EQ(hello.app_config_version(), "v-7");
  ASSERT_TRUE(agent.ctl.answer(devctl::answer::idle(3600)));

  // A new process serves the stored sources without a new configuration.
  agent.kill_agent();
  // A fresh process is started with no elc_config sent, so serving "s" must come from the stored
  // configuration.
  r = agent.start();
  ASSERT_TRUE(r.has_value());
  elc_proto::discover_output out;
  elc_proto::discover_error err;
  EXPECT_TRUE(discover("s", &out, &err)) << err.reason();
  EXPECT_GT(out.stream_id_size(), 0);
  agent.kill_agent();

  std::string text;
  // print-config is run with no agent, reading the stored files under agent.base with CVSYS_ROOT
  // naming the machine root.
  ASSERT_EQ(run("CVSYS_ROOT='" + agent.root + "' '" + CV_ELC_PATH + "' print-config --root-dir '" +
                    agent.base + "'",
                &text),
            0);
  EXPECT_NE(text.find("\n*** elc.conf config ***\n\n"), std::string::npos) << text;
  EXPECT_NE(text.find("config_version: \"v-7\""), std::string::npos) << text;
  // The text format escapes the backslash, so the single backslash of the username prints doubled.
  EXPECT_NE(text.find("username: \"DOM\\\\collector\""), std::string::npos) << text;
  // The password is printed only as the marker "<set>", and the literal secret must appear nowhere
  // in the output.
  EXPECT_NE(text.find("password: \"<set>\""), std::string::npos) << text;
  EXPECT_EQ(text.find("top-secret"), std::string::npos) << "passwords are not printed";
}

// Under a remote name the collector needs an address and credentials per
// source: the failing sources get one reason each, with the prefix given
// once, the others are usable, and nothing is stored.
TEST_F(elc_e2e, RemoteSourcesNeedAddressAndCredentials) {
  init_machine("5.2");
  const std::string remote = agent.root + "/cv-elc-remote";
  // The same binary under another name: the spawn below passes the symlink path as argv[0], which
  // the program takes as its remote mode.
  fs::create_symlink(CV_ELC_PATH, remote);
  std::vector<std::string> a = agent.args(remote), e = agent.env();
  auto av = ffctest::c_strings(a), ev = ffctest::c_strings(e);
  ASSERT_EQ(posix_spawn(&agent.pid, a[0].c_str(), nullptr, nullptr, av.data(), ev.data()), 0);
  // Waits only for the first check-in of the spawned process before configuring it.
  ASSERT_TRUE(agent.ctl.next(20s).has_value());

  elc_proto::config_input cfg;
  // "no-ip" has credentials but no host address; "ok" has both; "a-no-creds" has an address only.
  add_source(&cfg, "no-ip")->mutable_source_credentials()->set_username("u");
  cfg.mutable_source_config_list()->mutable_elem(0)->mutable_source_credentials()->set_password("p");
  add_source(&cfg, "ok", "127.0.0.2")->mutable_source_credentials()->set_username("u");
  cfg.mutable_source_config_list()->mutable_elem(1)->mutable_source_credentials()->set_password("p");
  add_source(&cfg, "a-no-creds", "127.0.0.3");
  auto r = configure(cfg);
  ASSERT_TRUE(r && r->is_response("elc_config", cvc_proto::status_error)) << devctl::describe(r);
  elc_proto::config_error cerr;
  ASSERT_TRUE(r->pkt().parse_body(cerr));
  // Only the two failing sources are reported, ordered "a-no-creds" before "no-ip", unlike the
  // configuration's order, and "ok" is absent.
  ASSERT_EQ(cerr.source_id_size(), 2);
  ASSERT_EQ(cerr.reason_size(), 2);
  EXPECT_EQ(cerr.source_id(0), "a-no-creds");
  EXPECT_EQ(cerr.reason(0), "Unable to initialize host: No credentials presented");
  EXPECT_EQ(cerr.source_id(1), "no-ip");
  EXPECT_EQ(cerr.reason(1), "Unable to initialize host: Host ip isn't presented");
  agent.kill_agent();
  std::string text;
  ASSERT_EQ(run("CVSYS_ROOT='" + agent.root + "' '" + remote + "' print-config --root-dir '" +
                    agent.base + "'",
                &text),
            0);
  // The stored-configuration header is missing from print-config, so a configuration with any
  // failing source is not saved.
  EXPECT_EQ(text.find(".conf config ***"), std::string::npos) << "nothing is stored: " << text;
}

// Classic event logs collected end to end from a machine root with a
// message DLL, an account and events written by cvsys.
struct elc_collect_e2e : elc_e2e {
  std::string os;

  // Builds a classic machine with a message DLL registered as both the event and the category file
  // of Application/Svc, and records the OS name that lines must carry.
  void SetUp() override {
    elc_e2e::SetUp();
    // Building the message DLL needs the MinGW tools; without them the test is skipped, not
    // failed.
    if (!pe_fixture::have_mingw()) GTEST_SKIP() << "MinGW tools are not installed";
    std::string out;
    // init runs under TZ=UTC, and the timestamps expected below are in +00:00 and GMT.
    ASSERT_EQ(run("TZ=UTC '" + std::string(CVSYS_PATH) + "' --root '" + agent.root +
                      "' init --windows-version 5.2 2>&1",
                  &out),
              0)
        << out;
    const std::string sys32 = agent.root + "/c/Windows/System32";
    fs::create_directories(sys32);
    fs::create_directories(agent.root + "/dll");
    // Message 2 is the event text with two insertion strings and message 7 is the category name
    // that /CAT 7 turns into "Disk".
    const std::string mc =
        "MessageIdTypedef=DWORD\nLanguageNames=(English=0x409:MSG00409)\n"
        "MessageId=2\nLanguage=English\nService %1 entered the %2 state.\n.\n"
        "MessageId=7\nLanguage=English\nDisk\n.\n";
    const std::string dll = pe_fixture::build_message_dll(agent.root + "/dll", "svc", mc, true);
    ASSERT_FALSE(dll.empty());
    // The DLL is placed at c/Windows/System32 under the root, where the %SystemRoot% path
    // registered below is expected to resolve.
    fs::copy_file(dll, sys32 + "/svc.dll");
    const std::string key = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Svc";
    set_value(key.c_str(), "EventMessageFile", "%SystemRoot%\\System32\\svc.dll");
    set_value(key.c_str(), "CategoryMessageFile", "%SystemRoot%\\System32\\svc.dll");
    os = elc_e2e_support::machine_os_name();
    ASSERT_FALSE(os.empty());
  }

  void write(const std::string &args) {
    std::string out;
    ASSERT_EQ(run("'" + std::string(CVSYS_PATH) + "' --root '" + agent.root + "' eventlog write " + args +
                      " 2>&1",
                  &out),
              0)
        << out;
  }

  // Configures a single local source; skip_historical decides whether a collection without state
  // starts at the oldest or at the newest record.
  void configure_source(bool skip_historical) {
    elc_proto::config_input cfg;
    add_source(&cfg, "local")->set_skip_historical(skip_historical);
    auto r = configure(cfg);
    ASSERT_TRUE(r && r->is_response("elc_config", cvc_proto::status_ok)) << devctl::describe(r);
  }

  collected collect(const std::string &log, const std::string *state) {
    return elc_e2e_support::collect(agent, "local", log, state);
  }
};

TEST_F(elc_collect_e2e, ClassicEventsArriveWithTheirFieldsAndResume) {
  std::string out;
  ASSERT_EQ(run("echo pw | '" + std::string(CVSYS_PATH) + "' --root '" + agent.root +
                    "' account add operator", &out), 0) << out;
  // Takes the SID printed in parentheses in the account's output, from the "S-" up to the first
  // closing parenthesis.
  const std::string sid = out.substr(out.find("(S-") + 1, out.find(')') - out.find("(S-") - 1);
  write("/L Application /SO Svc /T ERROR /ID 2 /STR Spooler /STR running /CAT 7 /DATA 010AFF /SID " + sid +
        " /TIME 1367428830");
  // The first insertion string holds a real TAB, which must be flattened to a space so the line
  // keeps its 15 fields.
  write("/L Application /SO Svc /T WARNING /ID 99 /STR \"a\tb\" /STR c /TIME 1367428831");
  // A source with no registered message file, giving an event with no message text.
  write("/L Application /SO Other /T INFORMATION /ID 5 /TIME 1367428832");
  start();
  configure_source(false);

  collected c = collect("Application", nullptr);
  ASSERT_TRUE(c.ok) << c.err.reason();
  ASSERT_EQ(c.out.collected_events_count(), 3u);
  EXPECT_TRUE(c.out.is_end_of_stream());
  ASSERT_EQ(c.recs.size(), 3u);
  // Every line splits into exactly 15 TAB-separated fields.
  for (const auto &r : c.recs) ASSERT_EQ(r.second.size(), 15u);
  const auto &f = c.recs[0].second;
  EXPECT_EQ(c.recs[0].first, "2013-05-01T17:20:30+00:00");
  // The first field begins with a bracketed binary-data element, cut off at the first "]"; the
  // rest of the field is the OS name.
  const std::string head = f[0].substr(0, f[0].find(']') + 1);
  EXPECT_EQ(f[0].substr(head.size()), os);
  EXPECT_EQ(f[1], "0");
  EXPECT_EQ(f[2], "Application");
  // TIME 1367428830 is 2013-05-01 17:20:30 UTC, given in ISO form as the record's timestamp and in
  // this form as field 4.
  EXPECT_EQ(f[4], "Wed May 01 17:20:30 GMT 2013");
  EXPECT_EQ(f[5], "2");
  EXPECT_EQ(f[6], "Svc");
  EXPECT_NE(f[7].find("\\operator"), std::string::npos) << f[7];
  EXPECT_EQ(f[8], "User");
  EXPECT_EQ(f[9], "Error");
  EXPECT_FALSE(f[10].empty());
  EXPECT_EQ(f[11], "Disk");
  EXPECT_EQ(f[12], "010AFF");
  EXPECT_EQ(f[13], "Service Spooler entered the running state. ");
  EXPECT_EQ(f[14], "1");
  // The element gives where the hex data of field 12 starts in the line after the element: the OS
  // name, 12 TABs before field 12, and the one character of field 1 ("0") make os.size() + 13,
  // plus the lengths of fields 2 to 11; its length is 6, the characters of "010AFF".
  size_t pos = os.size() + 13;
  for (int i = 2; i <= 11; i++) pos += f[i].size();
  EXPECT_EQ(head, "[binary@52810 data=\"" + std::to_string(pos) + ":6\"]");
  // Sequence numbers follow each other.
  EXPECT_EQ(std::stoul(c.recs[1].second[3]), std::stoul(f[3]) + 1);
  // No message for the id: the insertion strings as they are, flattened.
  const auto &g = c.recs[1].second;
  // Event id 99 has no message in the DLL, so the strings "a\tb" and "c" are joined with spaces
  // and the TAB is flattened: "a b c ".
  EXPECT_EQ(g[13], "a b c ");
  // With no SID the user field is "Unknown", with no category "None", and with no data the binary
  // field is empty and no element precedes the OS name.
  EXPECT_EQ(g[7], "Unknown");
  EXPECT_EQ(g[11], "None");
  EXPECT_EQ(g[12], "");
  EXPECT_EQ(g[0], os);
  EXPECT_EQ(c.recs[2].second[9], "Information");
  // Field 14 is the record number: the third event written is record 3.
  EXPECT_EQ(c.recs[2].second[14], "3");

  elc_proto::stream_state st;
  ASSERT_TRUE(st.ParseFromString(c.out.new_stream_state()));
  // The state keeps the number of the last record sent, the 32-bit flag and the log's creation
  // time, which is non-zero once the log exists.
  EXPECT_EQ(st.event_id(), 3u);
  EXPECT_TRUE(st.is_32_bit());
  EXPECT_NE(st.eventlog_create_timestamp(), 0u);

  // Resume: nothing new, then the next record only.
  std::string state = c.out.new_stream_state();
  // Resuming from the state with nothing written returns no records and no section content.
  c = collect("Application", &state);
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(c.out.collected_events_count(), 0u);
  EXPECT_TRUE(c.recs.empty());
  // The next record written is number 4, and only it comes back on resume.
  write("/L Application /SO Svc /T ERROR /ID 2 /STR x /STR y");
  c = collect("Application", &state);
  ASSERT_TRUE(c.ok);
  ASSERT_EQ(c.recs.size(), 1u);
  EXPECT_EQ(c.recs[0].second[14], "4");
  EXPECT_EQ(c.recs[0].second[13], "Service x entered the y state. ");
  state = c.out.new_stream_state();

  // A cleared log starts again from its first record.
  std::string ignored;
  // After clearing, the saved state names a record the log no longer holds, and the collection
  // restarts at the first record of the new log instead of waiting for number 5.
  ASSERT_EQ(run("'" + std::string(CVSYS_PATH) + "' --root '" + agent.root + "' eventlog clear Application",
                &ignored), 0) << ignored;
  write("/L Application /SO Svc /T ERROR /ID 2 /STR after /STR clear");
  c = collect("Application", &state);
  ASSERT_TRUE(c.ok) << c.err.reason();
  ASSERT_EQ(c.recs.size(), 1u);
  EXPECT_EQ(c.recs[0].second[13], "Service after entered the clear state. ");

  // A log that is not registered collects nothing and keeps its state.
  c = collect("NoSuchLog", nullptr);
  ASSERT_TRUE(c.ok) << c.err.reason();
  EXPECT_EQ(c.out.collected_events_count(), 0u);
}

TEST_F(elc_collect_e2e, SkipHistoricalAndCollectList) {
  for (int i = 0; i < 3; i++) write("/L Application /SO Svc /T ERROR /ID 2 /STR a /STR b");
  write("/L System /SO Sys /T ERROR /ID 1 /D one");
  write("/L System /SO Sys /T ERROR /ID 1 /D two");
  start();
  configure_source(true);
  // With skip_historical and no state nothing is sent, but the state already points at the newest
  // record, 3.
  collected c = collect("Application", nullptr);
  ASSERT_TRUE(c.ok) << c.err.reason();
  EXPECT_EQ(c.out.collected_events_count(), 0u);
  elc_proto::stream_state st;
  ASSERT_TRUE(st.ParseFromString(c.out.new_stream_state()));
  EXPECT_EQ(st.event_id(), 3u) << "positioned at the newest record";
  std::string app_state = c.out.new_stream_state();
  // Only the record written after that point, number 4, is collected from the saved state.
  write("/L Application /SO Svc /T ERROR /ID 2 /STR new /STR one");
  c = collect("Application", &app_state);
  ASSERT_EQ(c.recs.size(), 1u);
  EXPECT_EQ(c.recs[0].second[14], "4");
  app_state = c.out.new_stream_state();

  // Collect-list: Application has nothing new, System has two events, and
  // the third channel is never reached.
  common_proto::collect_list_input list;
  for (const char *log : {"Application", "System", "Security"}) {
    common_proto::collect_input *in = list.add_sources_list();
    in->set_source_id("local");
    in->set_stream_id(log);
    // Application gets its saved state and the other two an empty one.
    in->set_previous_stream_state(std::string(log) == "Application" ? app_state : std::string());
  }
  // An empty state does not parse as a state: System starts at its newest
  // record under skip_historical, so give it a real one at zero.
  elc_proto::stream_state zero;
  zero.set_event_id(0);
  zero.set_is_32_bit(true);
  zero.set_eventlog_create_timestamp(0);
  // System gets a parsed state at record 0, so both of its records are collected despite
  // skip_historical.
  list.mutable_sources_list(1)->set_previous_stream_state(zero.SerializeAsString());
  auto r = agent.request("elc_collect_list", list);
  ASSERT_TRUE(r && r->is_response("elc_collect_list", cvc_proto::status_ok)) << devctl::describe(r);
  common_proto::collect_list_output lo;
  ASSERT_TRUE(r->pkt().parse_body(lo));
  // Only two entries come back for three channels, and no error is reported.
  ASSERT_EQ(lo.collected_sources_size(), 2);
  EXPECT_FALSE(lo.has_error_stream());
  EXPECT_EQ(lo.collected_sources(0).collected_events_count(), 0u);
  EXPECT_EQ(lo.collected_sources(1).stream_id(), "System");
  EXPECT_EQ(lo.collected_sources(1).collected_events_count(), 2u);
  const devctl::section *s = r->find_section("formatted_ts_logs");
  ASSERT_NE(s, nullptr);
  auto recs = records(s->data);
  ASSERT_EQ(recs.size(), 2u);
  // A record written with /D and no message text puts the description in field 13, followed by a
  // space.
  EXPECT_EQ(recs[1].second[13], "two ");

  // A failing first channel (unknown source): an empty list and the error.
  list.mutable_sources_list(0)->set_source_id("nobody");
  r = agent.request("elc_collect_list", list);
  ASSERT_TRUE(r && r->is_response("elc_collect_list", cvc_proto::status_ok));
  ASSERT_TRUE(r->pkt().parse_body(lo));
  EXPECT_EQ(lo.collected_sources_size(), 0);
  EXPECT_EQ(lo.error_stream().reason(), "collect_list_error");
  EXPECT_EQ(lo.error_stream().source_id(), "nobody");
}

// A record whose string offset points outside it is skipped as a bad
// record; the records around it arrive and the stream moves on.
TEST_F(elc_collect_e2e, RecordsThatLieAreSkipped) {
  for (const char *w : {"first", "second", "third"})
    write(std::string("/L Application /SO Svc /T ERROR /ID 2 /STR ") + w + " /STR x");
  plat_heventlog log = nullptr;
  // The log file's path is found through the platform API on this machine root, so the test alters
  // the same file cv-elc will read.
  ASSERT_EQ(plat_open_event_log(nullptr, u"Application", &log), 0u);
  const std::string file = fs::path(plat_path_to_native(plat_event_log_file_path(log)));
  plat_close_event_log(log);
  std::string bytes;
  {
    std::ifstream in(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // A classic record begins with a 4-byte length, then the "LfLe" signature, then the record
  // number; this matches the signature followed by number 2 in little-endian.
  const std::string second = std::string("LfLe") + std::string("\x02\0\0\0", 4);
  // Searching from offset 48 skips the 48-byte file header, and the record's start is 4 bytes
  // before its signature.
  const size_t at = bytes.find(second, 48);
  ASSERT_NE(at, std::string::npos);
  const size_t rec = at - 4;
  // The string offset sits 36 bytes into the record, after the length, signature, record number,
  // two times, event id, type, string count, category, reserved flags and closing number;
  // 0xF0F0F0F0 points far beyond any record.
  for (int i = 0; i < 4; i++) bytes[rec + 36 + i] = static_cast<char>(0xF0);  // StringOffset
  {
    // The altered file is written back before cv-elc starts, so the collector only ever sees the
    // damaged version.
    std::ofstream outf(file, std::ios::binary | std::ios::trunc);
    outf.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  start();
  configure_source(false);
  collected c = collect("Application", nullptr);
  ASSERT_TRUE(c.ok) << c.err.reason();
  // Record 2 is dropped; records 1 and 3 arrive, the third keeping its number, and the state moves
  // past the bad record to 3.
  ASSERT_EQ(c.recs.size(), 2u);
  EXPECT_EQ(c.recs[0].second[13], "Service first entered the x state. ");
  EXPECT_EQ(c.recs[1].second[14], "3");
  elc_proto::stream_state st;
  ASSERT_TRUE(st.ParseFromString(c.out.new_stream_state()));
  EXPECT_EQ(st.event_id(), 3u);
}

// The collection deadline stops after the event just appended.
TEST_F(elc_collect_e2e, DeadlineStopsTheCollection) {
  for (int i = 0; i < 5; i++) write("/L Application /SO Svc /T ERROR /ID 2 /STR a /STR b");
  // A deadline of zero seconds makes each collection stop after its first appended event.
  agent.extra_env.push_back("CV_ELC_COLLECT_DEADLINE_SECONDS=0");
  start();
  configure_source(false);
  collected c = collect("Application", nullptr);
  ASSERT_TRUE(c.ok) << c.err.reason();
  // Only one of five events is sent, and the stream is not ended, so the caller knows to call
  // again.
  EXPECT_EQ(c.out.collected_events_count(), 1u);
  EXPECT_FALSE(c.out.is_end_of_stream());
  std::string state = c.out.new_stream_state();
  c = collect("Application", &state);
  ASSERT_EQ(c.recs.size(), 1u);
  // Resuming continues exactly at record 2 with nothing lost or repeated.
  EXPECT_EQ(c.recs[0].second[14], "2");
}

}  // namespace

namespace {

// A real wrapped and dirty System log of a Windows XP host, placed as the
// System log of the machine root: every record it holds is collected once,
// across several collections, without a crash; messages whose modules are
// absent fall back to the insertion strings.
TEST_F(elc_e2e, CollectsARealClassicLogCompletely) {
  const std::string sample = "../shared/data/evt/SysEvent.Evt";
  std::string path = "/work/shared/data/evt/SysEvent.Evt";
  // A fixed path is tried first and a relative one second; with neither present the test is
  // skipped.
  if (!fs::exists(path)) path = sample;
  if (!fs::exists(path)) GTEST_SKIP() << "sample data is not present";
  init_machine("5.2");
  const std::string config = agent.root + "/c/Windows/System32/config";
  fs::create_directories(config);
  fs::copy_file(path, config + "/SysEvent.Evt", fs::copy_options::overwrite_existing);
  // Owner read and write are added to the copy so it can be opened whatever mode the sample file
  // had.
  fs::permissions(config + "/SysEvent.Evt", fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::add);
  // The System channel's File value is pointed at the copied sample, so both the platform API and
  // cv-elc read it.
  set_value("SYSTEM\\CurrentControlSet\\Services\\EventLog\\System", "File",
            "%SystemRoot%\\System32\\config\\SysEvent.Evt");
  plat_heventlog log = nullptr;
  // The record count and the oldest record number are read directly as the reference the collected
  // records are checked against.
  ASSERT_EQ(plat_open_event_log(nullptr, u"System", &log), 0u);
  uint32_t total = 0, oldest = 0;
  ASSERT_EQ(plat_get_number_of_event_log_records(log, &total), 0u);
  ASSERT_EQ(plat_get_oldest_event_log_record(log, &oldest), 0u);
  plat_close_event_log(log);
  ASSERT_GT(total, 1000u);

  start();
  elc_proto::config_input cfg;
  add_source(&cfg, "local")->set_skip_historical(false);
  auto r = configure(cfg);
  ASSERT_TRUE(r && r->is_response("elc_config", cvc_proto::status_ok));
  std::string state;
  std::set<uint32_t> seen;
  size_t lines = 0, rendered = 0;
  // At most 50 rounds, each passing the previous state, and the loop ends as soon as a reply says
  // end of stream.
  for (int round = 0; round < 50; round++) {
    common_proto::collect_input in;
    in.set_source_id("local");
    in.set_stream_id("System");
    if (round > 0) in.set_previous_stream_state(state);
    r = agent.request("elc_collect", in);
    ASSERT_TRUE(r && r->is_response("elc_collect", cvc_proto::status_ok)) << devctl::describe(r);
    common_proto::collect_output out;
    ASSERT_TRUE(r->pkt().parse_body(out));
    state = out.new_stream_state();
    if (const devctl::section *s = r->find_section("formatted_ts_logs")) {
      for (const auto &rec : records(s->data)) {
        ASSERT_EQ(rec.second.size(), 15u);
        lines++;
        const uint32_t n = static_cast<uint32_t>(std::stoul(rec.second[14]));
        // Records are keyed by field 14, so any record delivered twice across rounds fails here.
        EXPECT_TRUE(seen.insert(n).second) << "record " << n << " twice";
        // Messages whose modules are absent fall back to the strings.
        if (!rec.second[13].empty()) rendered++;
      }
    }
    if (out.is_end_of_stream()) break;
  }
  std::printf("collected %zu of %u records, %zu with message text\n", seen.size(), total, rendered);
  EXPECT_EQ(lines, seen.size());
  // Every record the log holds arrives exactly once, and all numbers are at or above the oldest
  // one read before collecting.
  EXPECT_EQ(seen.size(), static_cast<size_t>(total));
  EXPECT_GT(rendered, 0u);
  if (!seen.empty()) {
    EXPECT_GE(*seen.begin(), oldest);
  }
}

// Read positions: valid watermarks stay, others restart at the oldest
// record with the loss flagged (also when the numbering wrapped).
TEST(elc_positions, FixLogPositions) {
  // Each row gives the log's oldest and newest record numbers, the saved watermark, the position
  // expected back and whether loss is flagged; a lost or out-of-range watermark restarts at oldest
  // - 1, so the next read is the oldest record: oldest 5 with watermark 2 gives 4, records 3 and 4
  // being lost.
  struct row {
    uint32_t oldest, newest;
    uint64_t watermark, expected;
    bool lost;
  } rows[] = {
      {1, 10, 0, 0, false},                      // no state: from the oldest
      {1, 10, 5, 5, false},                      // inside
      {1, 10, 10, 10, false},                    // at the newest: nothing to read
      {5, 10, 2, 4, true},                       // overwritten 3..4
      {11, 10, 7, 10, true},                     // cleared (empty log)
      {1, 10, 50, 0, true},                      // ahead of the newest
      {0xFFFFFFF0u, 5, 0xFFFFFFF5u, 0xFFFFFFF5u, false},  // wrapped, inside
      {0xFFFFFFF0u, 5, 3, 3, false},             // wrapped, after the wrap
      {0xFFFFFFF0u, 5, 100, 0xFFFFFFEFu, true},  // wrapped, lost
  };
  // Wrapped rows have oldest 0xFFFFFFF0 and newest 5, so a watermark in 0xFFFFFFF0..0xFFFFFFFF or
  // in 0..5 is inside, while 100 lies in neither and restarts at 0xFFFFFFEF.
  for (const row &r : rows) {
    SCOPED_TRACE(std::to_string(r.oldest) + "-" + std::to_string(r.newest) + " w=" +
                 std::to_string(r.watermark));
    uint32_t flags = 0;
    // The two strings are only the channel and host names the function is given; the flags bit
    // ELC_EVENTS_LOST must be set exactly in the rows marked lost.
    EXPECT_EQ(elc_fix_log_positions(r.oldest, r.newest, r.watermark, &flags, "System", "h"),
              r.expected);
    EXPECT_EQ((flags & ELC_EVENTS_LOST) != 0, r.lost);
  }
}

}  // namespace
