// The event-log scenario with the real programs: cv-devctl drives
// cv-master, which runs cv-elc; events written with cvsys into the classic
// logs of a machine root arrive in records.jsonl with their fields named.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "elc_program_support.h"
#include "pe_writer.h"

namespace {

using namespace std::chrono_literals;
using devprog::machine;
using devprog::process;
using devprog::run;
using devprog::records_of;
using devprog::temp_dir;
namespace fs = std::filesystem;

using field_values = std::vector<std::pair<const char *, std::string>>;

// A record expected in records.jsonl: the stream's record number `index`,
// its timestamp (empty: not checked) and the values of named fields.
struct want_record {
  std::string stream;
  std::size_t index;
  std::string timestamp;
  field_values fields;
};

// What a machine's event logs should give: the layout of their lines,
// its field names in line order, the records of the events written before
// the programs start, an event written to Application while they run
// (cvsys arguments) and that record.
struct machine_events {
  const char *layout;
  std::vector<const char *> names;
  std::vector<want_record> before;
  std::string later;
  want_record later_record;
};

// Runs the shipped event-log scenario (cv-devctl, cv-master, cv-elc) over
// the machine root and checks records.jsonl and the stored states.
void collect_through_master(const temp_dir &dir, machine &m, const machine_events &ev) {
  std::size_t app_count = 0, sys_count = 0;
  for (const want_record &w : ev.before)
    (w.stream == "System" ? sys_count : app_count) += 1;
  const std::string base = devprog::make_base(dir, {{"cv-elc", CV_ELC_PATH}, {"cv-master", CV_MASTER_PATH}});
  ASSERT_FALSE(testing::Test::HasFailure());

  devprog::programs run = devprog::start_programs(dir, "eventlogs.json", {}, "cv-master", m.root);
  ASSERT_TRUE(run.error.empty()) << run.error;
  process &ctl = *run.ctl, &master = *run.master;

  const std::string records = dir.path + "/records.jsonl";
  auto wait_records = [&](std::size_t app, std::size_t sys) {
    return devprog::wait_for_records(ctl, records, "stream", {{"Application", app}, {"System", sys}});
  };
  ASSERT_TRUE(wait_records(app_count, sys_count)) << devprog::records_and_controller(dir);
  ASSERT_GT(devprog::descendant_named(master.pid(), "cv-elc"), 0) << "cv-master runs cv-elc";

  // A new event is collected from the stored state: once, and alone.
  m.cvsys(ev.later);
  ASSERT_TRUE(wait_records(app_count + 1, sys_count)) << devprog::read_file(records);
  std::this_thread::sleep_for(7s);  // one more round brings nothing again

  std::vector<nlohmann::json> app, sys;
  records_of(records, "Application", &app);
  records_of(records, "System", &sys);
  ASSERT_EQ(app.size(), app_count + 1) << devprog::read_file(records);
  ASSERT_EQ(sys.size(), sys_count) << devprog::read_file(records);
  const std::string events = devprog::read_file(dir.path + "/devctl.out");
  EXPECT_NE(events.find("elc: elc_config accepted"), std::string::npos) << events;
  EXPECT_EQ(events.find("event error"), std::string::npos) << events;
  EXPECT_EQ(events.find("known layout"), std::string::npos) << events;

  std::vector<want_record> want = ev.before;
  want.push_back(ev.later_record);
  std::set<std::string> sequences;
  for (const want_record &w : want) {
    const nlohmann::json &got = (w.stream == "System" ? sys : app).at(w.index);
    SCOPED_TRACE(got.dump());
    EXPECT_EQ(got["agent"], "elc");
    EXPECT_EQ(got["source"], "local");
    EXPECT_EQ(got["layout"], ev.layout);
    if (!w.timestamp.empty()) {
      EXPECT_EQ(got["timestamp"], w.timestamp);
    }
    for (const auto &[name, value] : w.fields) EXPECT_EQ(got[name], value) << name;
    // One key per field, and the text is the fields joined by TAB, the
    // marker first when there is data.
    std::string joined;
    for (const char *name : ev.names) {
      ASSERT_TRUE(got.contains(name)) << name;
      joined += (joined.empty() ? "" : "\t") + got[name].get<std::string>();
    }
    const std::string text = got["text"];
    ASSERT_GE(text.size(), joined.size());
    EXPECT_EQ(text.substr(text.size() - joined.size()), joined);
    // Where the marker says the binary text is.
    const std::string binary = got["binary"];
    if (binary.empty()) {
      EXPECT_FALSE(got.contains("binary_position"));
      EXPECT_EQ(text, joined);
    } else {
      const std::string os = got["os_name"];
      const std::size_t os_at = text.size() - joined.size();
      EXPECT_EQ(got["binary_length"], binary.size());
      EXPECT_EQ(text.substr(os_at + got["binary_position"].get<std::size_t>(), binary.size()), binary);
    }
    sequences.insert(got["sequence"].get<std::string>());
  }
  EXPECT_EQ(sequences.size(), want.size()) << "every event takes its own sequence number";

  using source_stream = std::pair<std::string, std::string>;
  EXPECT_EQ(devprog::stop_programs(run, dir, "elc"),
            (std::set<source_stream>{{"local", "Application"}, {"local", "System"}}));
}

// The local account "operator"; its SID.
std::string add_operator(machine &m) {
  std::string out;
  EXPECT_EQ(run("echo pw | '" CVSYS_PATH "' --root '" + m.root + "' account add operator", &out), 0) << out;
  const std::size_t sid_at = out.find("(S-");
  if (sid_at == std::string::npos) return {};
  return out.substr(sid_at + 1, out.find(')', sid_at) - sid_at - 1);
}

TEST(DevctlProgramElc, EventLogScenarioCollectsThroughMasterAndCollector) {
  if (!pe_fixture::have_mingw()) GTEST_SKIP() << "MinGW tools are not installed";
  temp_dir dir;
  machine m{dir.path + "/root"};
  std::string out;
  ASSERT_EQ(run("TZ=UTC '" CVSYS_PATH "' --root '" + m.root + "' init --windows-version 5.2", &out), 0)
      << out;

  // A source with a message DLL (messages and categories), a local account.
  const std::string sys32 = m.root + "/c/Windows/System32";
  fs::create_directories(sys32);
  const std::string dll = pe_fixture::build_message_dll(dir.sub("dll"), "svc", devprog::kSvcMessages, true);
  ASSERT_FALSE(dll.empty());
  fs::copy_file(dll, sys32 + "/svc.dll");
  const std::string key = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Svc";
  for (const char *v : {"EventMessageFile", "CategoryMessageFile"})
    m.cvsys("reg add \"" + key + "\" /v " + v + " /t REG_EXPAND_SZ /d \"%SystemRoot%\\System32\\svc.dll\" /f");
  const std::string sid = add_operator(m);
  ASSERT_FALSE(sid.empty());

  m.cvsys("eventlog write /L Application /SO Svc /T ERROR /ID 2 /STR Spooler /STR running /CAT 7 "
          "/DATA 010AFF /SID " + sid + " /TIME 1367428830");
  m.cvsys("eventlog write /L Application /SO Other /T WARNING /ID 99 /STR \"a\tb\" /STR c /TIME 1367428831");
  m.cvsys("eventlog write /L System /SO Disk /T INFORMATION /ID 11 /STR sda /TIME 1367428832");
  const std::string query = m.cvsys("eventlog query System");
  const std::size_t comp_at = query.find("Computer: ");
  ASSERT_NE(comp_at, std::string::npos) << query;
  const std::string computer = query.substr(comp_at + 10, query.find("  ", comp_at + 10) - comp_at - 10);
  const std::string os = m.os_name();
  ASSERT_FALSE(os.empty());

  collect_through_master(
      dir, m,
      {"classic",
       {"os_name", "reserved", "log_name", "sequence", "submit_time", "event_id", "source_name", "account",
        "sid_type", "event_type", "computer", "category", "binary", "message", "record_number"},
       {{"Application", 0, "2013-05-01T17:20:30+00:00",
         {{"os_name", os}, {"reserved", "0"}, {"log_name", "Application"},
          {"submit_time", "Wed May 01 17:20:30 GMT 2013"}, {"event_id", "2"}, {"source_name", "Svc"},
          {"account", computer + "\\operator"}, {"sid_type", "User"}, {"event_type", "Error"},
          {"computer", computer}, {"category", "Disk"}, {"binary", "010AFF"},
          {"message", "Service Spooler entered the running state. "}, {"record_number", "1"}}},
        {"Application", 1, "2013-05-01T17:20:31+00:00",
         {{"os_name", os}, {"log_name", "Application"}, {"event_id", "99"}, {"source_name", "Other"},
          {"account", "Unknown"}, {"sid_type", "Unknown"}, {"event_type", "Warning"},
          {"category", "None"}, {"binary", ""}, {"message", "a b c "}, {"record_number", "2"}}},
        {"System", 0, "2013-05-01T17:20:32+00:00",
         {{"log_name", "System"}, {"event_id", "11"}, {"source_name", "Disk"}, {"event_type", "Information"},
          {"record_number", "1"}}}},
       "eventlog write /L Application /SO Svc /T ERROR /ID 2 /STR x /STR y /TIME 1367428840",
       {"Application", 2, "2013-05-01T17:20:40+00:00",
        {{"message", "Service x entered the y state. "}, {"record_number", "3"}}}});
}

// A machine root with the newer event-log interface (the default of
// `cvsys init`): its Application and System channels, events of providers
// without metadata (numbers for task and opcode, values joined).
TEST(DevctlProgramElc, ChannelsOfANewerHostCollectThroughMasterAndCollector) {
  temp_dir dir;
  machine m{dir.path + "/root"};
  std::string out;
  ASSERT_EQ(run("TZ=UTC '" CVSYS_PATH "' --root '" + m.root + "' init", &out), 0) << out;
  m.cvsys("reg add \"HKLM\\SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName\" /v ComputerName "
          "/d BOX1 /f");
  const std::string sid = add_operator(m);
  ASSERT_FALSE(sid.empty());
  const std::string guid = "{11111111-2222-3333-4444-555555555555}";
  m.cvsys("eventlog write /L Application /P Corvane-Svc /GUID " + guid +
          " /ID 5 /T WARNING /TASK 5 /OPCODE 12 /KW 0x0010000000000000 /V t=string:x /V n=int32:-4"
          " /DATA 0A0B /SID " + sid + " /COMPUTER box1.example");
  m.cvsys("eventlog write /L Application /P Corvane-Svc /GUID " + guid +
          " /ID 6 /T ERROR /V s=string:\"a\tb\" /V u=uint32:7 /COMPUTER box1.example");
  m.cvsys("eventlog write /L System /P Disk /ID 11 /LEVEL 4 /V d=string:sda /COMPUTER box1.example");
  const std::string os = m.os_name();
  ASSERT_FALSE(os.empty());

  collect_through_master(
      dir, m,
      {"channel",
       {"os_name", "reserved", "log_name", "sequence", "submit_time", "event_id", "source_name", "account",
        "sid_type", "level", "computer", "task", "opcode", "keywords", "binary", "message", "record_number"},
       {{"Application", 0, "",
         {{"os_name", os}, {"reserved", "0"}, {"log_name", "Application"}, {"event_id", "5"},
          {"source_name", "Corvane-Svc"}, {"account", "BOX1\\operator"}, {"sid_type", "User"},
          {"level", "Warning"}, {"computer", "box1.example"}, {"task", "(5)"}, {"opcode", "(12)"},
          {"keywords", "Audit Failure"}, {"binary", "0A0B"}, {"message", "x -4"}, {"record_number", "1"}}},
        {"Application", 1, "",
         {{"os_name", os}, {"log_name", "Application"}, {"event_id", "6"}, {"account", "Unknown"},
          {"sid_type", "Unknown"}, {"level", "Error"}, {"task", "None"}, {"keywords", ""}, {"binary", ""},
          {"message", "a b 7"}, {"record_number", "2"}}},
        {"System", 0, "",
         {{"log_name", "System"}, {"event_id", "11"}, {"source_name", "Disk"}, {"level", "Information"},
          {"message", "sda"}, {"record_number", "1"}}}},
       "eventlog write /L Application /P Corvane-Svc /GUID " + guid + " /ID 7 /LEVEL 4 /V w=string:later",
       {"Application", 2, "", {{"event_id", "7"}, {"message", "later"}, {"record_number", "3"}}}});
}

}  // namespace
