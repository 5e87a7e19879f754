// The remote event-log scenario with the real programs: cv-devctl drives
// cv-master-remote, which runs cv-elc-remote; it collects the classic
// Application logs of two emulated hosts served on loopback (machine roots
// under the hosts folder, each with its host daemon), with the message
// module fetched over each host's share, a state file of the earlier
// collector seeding one host, and a collector killed and restarted by the
// master resuming from the states the controller keeps.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "elc_program_support.h"
#include "fs/plat_file.h"
#include "net/plat_hostnet.h"
#include "pe_writer.h"
#include "text/plat_utf16.h"

namespace {

using namespace std::chrono_literals;
using devprog::machine;
using devprog::process;
using devprog::temp_dir;
namespace fs = std::filesystem;

// The scenario's default host addresses.
const char kHost1[] = "127.0.0.2";
const char kHost2[] = "127.0.0.3";

// The fields of a classic line, in line order.
const std::vector<const char *> kNames = {"os_name",    "reserved",    "log_name", "sequence", "submit_time",
                                          "event_id",   "source_name", "account",  "sid_type", "event_type",
                                          "computer",   "category",    "binary",   "message",  "record_number"};

struct host_daemons {
  std::vector<pid_t> pids;
  ~host_daemons() {
    for (pid_t p : pids) plat_host_daemon_stop(p);
  }
};

// The records of one source's Application log in records.jsonl.
std::vector<nlohmann::json> records_of(const std::string &file, const std::string &source) {
  std::vector<nlohmann::json> all, out;
  devprog::records_of(file, "Application", &all);
  for (nlohmann::json &j : all)
    if (j["source"] == source) out.push_back(std::move(j));
  return out;
}

// A record's named fields, the joined text, and the values given.
void expect_record(const nlohmann::json &got, const std::string &source, const std::string &os,
                   const std::string &host, const std::map<std::string, std::string> &fields) {
  SCOPED_TRACE(got.dump());
  EXPECT_EQ(got["agent"], "elc0");
  EXPECT_EQ(got["source"], source);
  EXPECT_EQ(got["layout"], "classic");
  std::map<std::string, std::string> want = {
      {"os_name", os},          {"reserved", "0"},       {"log_name", "Application"}, {"account", "Unknown"},
      {"sid_type", "Unknown"}, {"computer", host},      {"binary", ""}};
  for (const auto &[k, v] : fields) want[k] = v;
  for (const auto &[k, v] : want) EXPECT_EQ(got[k], v) << k;
  std::string joined;
  for (const char *name : kNames) {
    ASSERT_TRUE(got.contains(name)) << name;
    joined += (joined.empty() ? "" : "\t") + got[name].get<std::string>();
  }
  const std::string text = got["text"];
  ASSERT_GE(text.size(), joined.size());
  EXPECT_EQ(text.substr(text.size() - joined.size()), joined);
  if (want["binary"].empty()) {
    EXPECT_EQ(text, joined);
  }
}

TEST(DevctlProgramElcRemote, RemoteScenarioCollectsHostsThroughMasterAndRemoteCollector) {
  if (!pe_fixture::have_mingw()) GTEST_SKIP() << "MinGW tools are not installed";
  temp_dir dir;
  machine m{dir.path + "/root"};
  std::string out;
  ASSERT_EQ(devprog::run("TZ=UTC '" CVSYS_PATH "' --root '" + m.root + "' init --windows-version 5.2", &out), 0)
      << out;
  setenv("CVSYS_ROOT", m.root.c_str(), 1);
  unsetenv("CVSYS_HOSTS");

  // Two classic hosts, each with the account the collector logs on with,
  // the system module the share check reads and a message module.
  const std::string dll = pe_fixture::build_message_dll(dir.sub("dll"), "svc", devprog::kSvcMessages, true);
  ASSERT_FALSE(dll.empty());
  std::map<std::string, std::string> os;
  for (const std::string host : {kHost1, kHost2}) {
    m.cvsys("host add " + host + " --windows-version 5.2");
    ASSERT_EQ(devprog::run("echo pw | '" CVSYS_PATH "' --root '" + m.root + "' account add collector /S " + host, &out),
              0)
        << out;
    const std::string sys32 = m.root + "/hosts/" + host + "/c/Windows/System32";
    fs::create_directories(sys32);
    std::ofstream(sys32 + "/kernel32.dll") << "MZ";
    fs::copy_file(dll, sys32 + "/svc.dll");
    const std::string key = "\\\\" + host + "\\HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Svc";
    for (const char *v : {"EventMessageFile", "CategoryMessageFile"})
      m.cvsys("reg add '" + key + "' /v " + v + " /t REG_EXPAND_SZ /d '%SystemRoot%\\System32\\svc.dll' /f");
    os[host] = m.os_name("\\\\" + host + "\\");
    ASSERT_FALSE(os[host].empty());
  }
  auto write = [&](const std::string &host, const std::string &args) {
    m.cvsys("eventlog write /L Application /S " + host + " " + args);
  };
  write(kHost1, "/SO Svc /T ERROR /ID 2 /STR Spooler /STR running /CAT 7 /DATA 010AFF /TIME 1367428830");
  write(kHost1, "/SO Other /T WARNING /ID 99 /STR \"a\tb\" /STR c /TIME 1367428831");
  write(kHost2, "/SO Svc /T ERROR /ID 2 /STR one /STR x /TIME 1367428832");
  write(kHost2, "/SO Svc /T INFORMATION /ID 2 /STR two /STR y /TIME 1367428833");

  // The earlier collector's state of the second host: its first record was
  // collected, for the log created at this time.
  const std::string base =
      devprog::make_base(dir, {{"cv-elc-remote", CV_ELC_PATH}, {"cv-master-remote", CV_MASTER_PATH}});
  ASSERT_FALSE(testing::Test::HasFailure());
  plat_file_attribute_data d;
  const std::string log = m.root + "/hosts/" + kHost2 + "/c/Windows/System32/config/AppEvent.Evt";
  ASSERT_EQ(plat_get_file_attributes_ex(plat_utf8_to_utf16(log).c_str(), &d), 0u);
  const uint64_t created = (d.creation_time - 116444736000000000ULL) / 10000000ULL;
  fs::create_directories(base + "/states");
  std::ofstream(base + "/states/" + kHost2) << "stream=Application,timestamp=" << created
                                            << ",watermark=1,is_32bits=1\r\n";

  host_daemons daemons;
  for (const char *host : {kHost1, kHost2}) {
    pid_t pid = 0;
    ASSERT_EQ(plat_host_daemon_spawn(host, &pid), 0u) << host;
    daemons.pids.push_back(pid);
  }

  devprog::programs run = devprog::start_programs(dir, "remote.json", {"CV_DEMO_HOST_PASSWORD=pw"}, "cv-master-remote", m.root);
  ASSERT_TRUE(run.error.empty()) << run.error;
  process &ctl = *run.ctl, &master = *run.master;

  const std::string records = dir.path + "/records.jsonl";
  auto wait_records = [&](std::size_t n1, std::size_t n2) {
    return devprog::wait_for_records(ctl, records, "source", {{"host1", n1}, {"host2", n2}});
  };
  auto explain = [&] { return devprog::records_and_controller(dir); };
  ASSERT_TRUE(wait_records(2, 1)) << explain();
  const pid_t first = devprog::descendant_named(master.pid(), "cv-elc-remote");
  ASSERT_GT(first, 0) << "cv-master-remote runs cv-elc-remote";

  // Collected again from the stored states: new events once, and alone.
  write(kHost1, "/SO Svc /T ERROR /ID 2 /STR x /STR y /TIME 1367428840");
  write(kHost2, "/SO Svc /T ERROR /ID 2 /STR three /STR z /TIME 1367428841");
  ASSERT_TRUE(wait_records(3, 2)) << explain();

  // The master restarts a collector that was killed; the new process
  // resumes from the states the controller sends.
  ASSERT_EQ(kill(first, SIGKILL), 0);
  pid_t second = -1;
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       (second <= 0 || second == first) && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(200ms);
    second = devprog::descendant_named(master.pid(), "cv-elc-remote");
  }
  ASSERT_TRUE(second > 0 && second != first) << "no new cv-elc-remote";
  write(kHost1, "/SO Svc /T ERROR /ID 2 /STR after /STR restart /TIME 1367428850");
  write(kHost2, "/SO Svc /T ERROR /ID 2 /STR four /STR w /TIME 1367428851");
  ASSERT_TRUE(wait_records(4, 3)) << explain();
  std::this_thread::sleep_for(7s);  // one more round brings nothing again

  const std::vector<nlohmann::json> h1 = records_of(records, "host1"), h2 = records_of(records, "host2");
  ASSERT_EQ(h1.size(), 4u) << explain();
  ASSERT_EQ(h2.size(), 3u) << explain();
  expect_record(h1[0], "host1", os[kHost1], kHost1,
                {{"timestamp", "2013-05-01T17:20:30+00:00"}, {"submit_time", "Wed May 01 17:20:30 GMT 2013"},
                 {"event_id", "2"}, {"source_name", "Svc"}, {"event_type", "Error"}, {"category", "Disk"},
                 {"binary", "010AFF"}, {"message", "Service Spooler entered the running state. "},
                 {"record_number", "1"}});
  expect_record(h1[1], "host1", os[kHost1], kHost1,
                {{"timestamp", "2013-05-01T17:20:31+00:00"}, {"event_id", "99"}, {"source_name", "Other"},
                 {"event_type", "Warning"}, {"category", "None"}, {"message", "a b c "}, {"record_number", "2"}});
  expect_record(h1[2], "host1", os[kHost1], kHost1,
                {{"event_id", "2"}, {"source_name", "Svc"}, {"event_type", "Error"}, {"category", "None"},
                 {"message", "Service x entered the y state. "}, {"record_number", "3"}});
  expect_record(h1[3], "host1", os[kHost1], kHost1,
                {{"submit_time", "Wed May 01 17:20:50 GMT 2013"}, {"event_id", "2"}, {"source_name", "Svc"},
                 {"event_type", "Error"}, {"category", "None"},
                 {"message", "Service after entered the restart state. "}, {"record_number", "4"}});
  // The second host from its earlier state on: record 1 is not sent again.
  expect_record(h2[0], "host2", os[kHost2], kHost2,
                {{"timestamp", "2013-05-01T17:20:33+00:00"}, {"event_id", "2"}, {"source_name", "Svc"},
                 {"event_type", "Information"}, {"category", "None"},
                 {"message", "Service two entered the y state. "}, {"record_number", "2"}});
  expect_record(h2[1], "host2", os[kHost2], kHost2,
                {{"message", "Service three entered the z state. "}, {"record_number", "3"}});
  expect_record(h2[2], "host2", os[kHost2], kHost2,
                {{"message", "Service four entered the w state. "}, {"record_number", "4"}});

  const std::string events = devprog::read_file(dir.path + "/devctl.out");
  EXPECT_NE(events.find("elc0: elc_config accepted"), std::string::npos) << events;
  EXPECT_NE(events.find("Program elc-remote elc0 with pid " + std::to_string(first) + " crashed"),
            std::string::npos)
      << events;
  EXPECT_EQ(events.find("event error"), std::string::npos) << events;
  // Both hosts' modules came into the repository.
  for (const char *host : {kHost1, kHost2})
    EXPECT_TRUE(fs::exists(base + "/repo/" + host + "/Application/Svc/EventMessageFile/svc.dll")) << host;

  using source_stream = std::pair<std::string, std::string>;
  EXPECT_EQ(devprog::stop_programs(run, dir, "elc0"),
            (std::set<source_stream>{{"host1", "Application"}, {"host2", "Application"}}));
}

}  // namespace
