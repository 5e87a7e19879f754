// The event-log scenario with the real programs: cv-devctl drives
// cv-master, which runs cv-elc; events written with cvsys into the classic
// logs of a machine root arrive in records.jsonl with their fields named.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "devctl_store.h"
#include "devctl_test_ca.h"
#include "pe_writer.h"
#include "program_support.h"

namespace {

using namespace std::chrono_literals;
using devprog::process;
using devprog::records_of;
using devprog::temp_dir;
namespace fs = std::filesystem;

// Runs a shell command; its exit status, standard output and error in `out`.
int run(const std::string &cmd, std::string *out) {
  FILE *p = popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return -1;
  char buf[4096];
  std::size_t n;
  out->clear();
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
  const int st = pclose(p);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

struct machine {
  std::string root;

  std::string cvsys(const std::string &args) {
    std::string out;
    EXPECT_EQ(run("'" CVSYS_PATH "' --root '" + root + "' " + args, &out), 0) << args << "\n" << out;
    return out;
  }

  // The text after "NAME  REG_SZ  " in reg query's answer.
  std::string reg_value(const std::string &key, const std::string &name) {
    const std::string out = cvsys("reg query \"" + key + "\" /v " + name);
    const std::size_t at = out.find("REG_SZ");
    if (at == std::string::npos) return {};
    std::size_t b = out.find_first_not_of(' ', at + 6);
    return out.substr(b, out.find('\n', b) - b);
  }
};

TEST(DevctlProgramElc, EventLogScenarioCollectsThroughMasterAndCollector) {
  if (!pe_fixture::have_mingw()) GTEST_SKIP() << "MinGW tools are not installed";
  temp_dir dir;
  machine m{dir.path + "/root"};
  const std::string base = dir.sub("base"), share = dir.sub("share");
  std::string out;
  ASSERT_EQ(run("TZ=UTC '" CVSYS_PATH "' --root '" + m.root + "' init --windows-version 5.2", &out), 0)
      << out;

  // A source with a message DLL (messages and categories), a local account.
  const std::string sys32 = m.root + "/c/Windows/System32";
  fs::create_directories(sys32);
  const std::string mc =
      "MessageIdTypedef=DWORD\nLanguageNames=(English=0x409:MSG00409)\n"
      "MessageId=2\nLanguage=English\nService %1 entered the %2 state.\n.\n"
      "MessageId=7\nLanguage=English\nDisk\n.\n";
  const std::string dll = pe_fixture::build_message_dll(dir.sub("dll"), "svc", mc, true);
  ASSERT_FALSE(dll.empty());
  fs::copy_file(dll, sys32 + "/svc.dll");
  const std::string key = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Svc";
  for (const char *v : {"EventMessageFile", "CategoryMessageFile"})
    m.cvsys("reg add \"" + key + "\" /v " + v + " /t REG_EXPAND_SZ /d \"%SystemRoot%\\System32\\svc.dll\" /f");
  ASSERT_EQ(run("echo pw | '" CVSYS_PATH "' --root '" + m.root + "' account add operator", &out), 0) << out;
  const std::size_t sid_at = out.find("(S-");
  ASSERT_NE(sid_at, std::string::npos) << out;
  const std::string sid = out.substr(sid_at + 1, out.find(')', sid_at) - sid_at - 1);

  m.cvsys("eventlog write /L Application /SO Svc /T ERROR /ID 2 /STR Spooler /STR running /CAT 7 "
          "/DATA 010AFF /SID " + sid + " /TIME 1367428830");
  m.cvsys("eventlog write /L Application /SO Other /T WARNING /ID 99 /STR \"a\tb\" /STR c /TIME 1367428831");
  m.cvsys("eventlog write /L System /SO Disk /T INFORMATION /ID 11 /STR sda /TIME 1367428832");
  const std::string query = m.cvsys("eventlog query System");
  const std::size_t comp_at = query.find("Computer: ");
  ASSERT_NE(comp_at, std::string::npos) << query;
  const std::string computer = query.substr(comp_at + 10, query.find("  ", comp_at + 10) - comp_at - 10);
  std::string os;
  for (char c : m.reg_value("HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "ProductName"))
    if (c != ' ') os += c;
  ASSERT_FALSE(os.empty());

  devctl::test_ca ca;
  std::string err;
  ASSERT_TRUE(devctl::make_test_ca(dir.sub("ca"), ca, &err)) << err;
  fs::create_symlink(CV_ELC_PATH, base + "/cv-elc");
  fs::create_symlink(CV_MASTER_PATH, base + "/cv-master");
  fs::copy_file(ca.ca_cert, base + "/ca_crt.pem");
  fs::copy_file(ca.client_cert, base + "/prov_crt.pem");
  fs::copy_file(ca.client_key, base + "/prov_key.pem");
  devprog::write(base + "/deployment.json", "{}");

  process ctl({CV_DEVCTL_PATH, "--scenario", CV_SCENARIO_DIR "/eventlogs.json", "--port", "0", "--print",
               "events,health"},
              {"CV_DEMO_DIR=" + dir.path}, dir.path + "/devctl.out", dir.path + "/devctl.err");
  const std::string url = devprog::listening_url(dir.path + "/devctl.out");
  ASSERT_FALSE(url.empty()) << devprog::read_file(dir.path + "/devctl.err");
  const std::string port = url.substr(url.rfind(':') + 1);
  process master({base + "/cv-master", "-H", "127.0.0.1", "-P", port, "--root-dir", base, "--share-dir",
                  share, "--key", "demo-api-key", "-t", "standalone", "-d"},
                 {"CVSYS_ROOT=" + m.root, "CVC_METADATA_SERVER=127.0.0.1:9"}, dir.path + "/master.out",
                 dir.path + "/master.err");
  ASSERT_TRUE(master.started());

  const std::string records = dir.path + "/records.jsonl";
  auto wait_records = [&](std::size_t app, std::size_t sys) {
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (records_of(records, "Application").size() < app || records_of(records, "System").size() < sys) {
      if (!ctl.running() || std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(200ms);
    }
    return true;
  };
  ASSERT_TRUE(wait_records(2, 1)) << "records.jsonl:\n"
                                  << devprog::read_file(records) << "\ncontroller:\n"
                                  << devprog::read_file(dir.path + "/devctl.out");
  ASSERT_GT(devprog::descendant_named(master.pid(), "cv-elc"), 0) << "cv-master runs cv-elc";

  // A new event is collected from the stored state: once, and alone.
  m.cvsys("eventlog write /L Application /SO Svc /T ERROR /ID 2 /STR x /STR y /TIME 1367428840");
  ASSERT_TRUE(wait_records(3, 1)) << devprog::read_file(records);
  std::this_thread::sleep_for(7s);  // one more round brings nothing again

  std::vector<nlohmann::json> app, sys;
  records_of(records, "Application", &app);
  records_of(records, "System", &sys);
  ASSERT_EQ(app.size(), 3u) << devprog::read_file(records);
  ASSERT_EQ(sys.size(), 1u) << devprog::read_file(records);
  const std::string events = devprog::read_file(dir.path + "/devctl.out");
  EXPECT_NE(events.find("elc: elc_config accepted"), std::string::npos) << events;
  EXPECT_EQ(events.find("event error"), std::string::npos) << events;

  struct expected {
    const nlohmann::json &got;
    std::string timestamp;
    std::vector<std::pair<const char *, std::string>> fields;
  };
  const std::vector<expected> want = {
      {app[0], "2013-05-01T17:20:30+00:00",
       {{"os_name", os}, {"reserved", "0"}, {"log_name", "Application"},
        {"submit_time", "Wed May 01 17:20:30 GMT 2013"}, {"event_id", "2"}, {"source_name", "Svc"},
        {"account", computer + "\\operator"}, {"sid_type", "User"}, {"event_type", "Error"},
        {"computer", computer}, {"category", "Disk"}, {"binary", "010AFF"},
        {"message", "Service Spooler entered the running state. "}, {"record_number", "1"}}},
      {app[1], "2013-05-01T17:20:31+00:00",
       {{"os_name", os}, {"log_name", "Application"}, {"event_id", "99"}, {"source_name", "Other"},
        {"account", "Unknown"}, {"sid_type", "Unknown"}, {"event_type", "Warning"},
        {"category", "None"}, {"binary", ""}, {"message", "a b c "}, {"record_number", "2"}}},
      {app[2], "2013-05-01T17:20:40+00:00",
       {{"message", "Service x entered the y state. "}, {"record_number", "3"}}},
      {sys[0], "2013-05-01T17:20:32+00:00",
       {{"log_name", "System"}, {"event_id", "11"}, {"source_name", "Disk"}, {"event_type", "Information"},
        {"record_number", "1"}}},
  };
  std::set<std::string> sequences;
  for (const expected &e : want) {
    SCOPED_TRACE(e.got.dump());
    EXPECT_EQ(e.got["agent"], "elc");
    EXPECT_EQ(e.got["source"], "local");
    EXPECT_EQ(e.got["layout"], "classic");
    EXPECT_EQ(e.got["timestamp"], e.timestamp);
    for (const auto &[name, value] : e.fields) EXPECT_EQ(e.got[name], value) << name;
    // The text is the fields joined by TAB, the marker first when there is data.
    std::string joined;
    for (const char *name : {"os_name", "reserved", "log_name", "sequence", "submit_time", "event_id",
                             "source_name", "account", "sid_type", "event_type", "computer", "category",
                             "binary", "message", "record_number"})
      joined += (joined.empty() ? "" : "\t") + e.got[name].get<std::string>();
    const std::string text = e.got["text"];
    EXPECT_EQ(text.substr(text.size() - joined.size()), joined);
    sequences.insert(e.got["sequence"].get<std::string>());
  }
  EXPECT_EQ(sequences.size(), want.size()) << "every event takes its own sequence number";
  // Where the marker says the binary text is.
  const std::string t0 = app[0]["text"];
  const std::size_t os_at = t0.find(os);
  EXPECT_EQ(app[0]["binary_length"], 6);
  EXPECT_EQ(t0.substr(os_at + app[0]["binary_position"].get<std::size_t>(), 6), "010AFF");
  EXPECT_FALSE(app[1].contains("binary_position"));

  master.kill_now();
  ASSERT_TRUE(ctl.signal(SIGTERM));
  EXPECT_EQ(ctl.wait_exit(10s), 0);
  devctl::store db;
  ASSERT_TRUE(db.open(dir.path + "/devctl.db", &err)) << err;
  std::set<std::string> with_state;
  for (const devctl::state_row &s : db.states())
    if (s.agent == "elc" && s.source == "local" && !s.state.empty()) with_state.insert(s.stream);
  EXPECT_EQ(with_state, (std::set<std::string>{"Application", "System"}));
}

}  // namespace
