// cv-elc end to end on a machine root of a newer host (cvsys init's
// default): channels and publishers made by cvsys, publisher modules with a
// message table and a WEVT_TEMPLATE made by the test writers, events written
// by cvsys and the layer's writer, collected through the development
// controller as 17-field lines.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "elc_proto.piqi.pb.h"
#include "evtx/plat_evt.h"
#include "evtx/plat_wevt.h"
#include "pe_writer.h"
#include "registry/plat_registry.h"
#include "wevt_writer.h"
#include "elc_publisher_module.h"

// The shared harness starts the program named by CV_FFC_PATH.
#define CV_FFC_PATH CV_ELC_PATH
#include "ffc_agent.h"
// After the harness: its collect helper uses the harness types.
#include "elc_e2e_support.h"

namespace fs = std::filesystem;

namespace {

using elc_e2e_support::collected;
using elc_e2e_support::record;
using elc_e2e_support::records;
using elc_e2e_support::run;

using elc_publisher_fixture::kGuid;
using elc_publisher_fixture::publisher_module;
using elc_publisher_fixture::kTemplateOnly;
using elc_publisher_fixture::kMessagesOnly;
constexpr char kDeniedGuid[] = "{0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8FA}";
constexpr char kBrokenGuid[] = "{0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8FB}";
constexpr char kChannel[] = "Corvane/Operational";

// The submit time that belongs to a syslog time in UTC.
std::string submit_time_of(const std::string &syslog) {
  std::tm tm{};
  if (strptime(syslog.c_str(), "%Y-%m-%dT%H:%M:%S", &tm) == nullptr) return "?";
  char head[64], year[16];
  std::strftime(head, sizeof head, "%a %b %d %H:%M:%S ", &tm);
  std::strftime(year, sizeof year, " %Y", &tm);
  return std::string(head) + "GMT" + year;
}

struct elc_channels : ::testing::Test {
  ffctest::ffc_agent agent;
  std::string os;

  void SetUp() override {
    ASSERT_TRUE(agent.start_controller());
    setenv("CVSYS_ROOT", agent.root.c_str(), 1);
    unsetenv("CVSYS_HOSTS");
    cvsys("init");
    os = elc_e2e_support::machine_os_name();
    ASSERT_FALSE(os.empty());
  }

  void cvsys(const std::string &args) {
    std::string out;
    ASSERT_EQ(run("TZ=UTC '" + std::string(CVSYS_PATH) + "' --root '" + agent.root + "' " + args + " 2>&1", &out),
              0)
        << args << ": " << out;
  }

  // The publisher with its module under System32 (its messages in the
  // English language module beside it), and its channel.
  void install_publisher() {
    const std::string sys32 = agent.root + "/c/Windows/System32";
    fs::create_directories(sys32 + "/en-US");
    pe_fixture::write_file(sys32 + "/corvane.dll", publisher_module(kGuid, kTemplateOnly));
    pe_fixture::write_file(sys32 + "/en-US/corvane.dll.mui", publisher_module(kGuid, kMessagesOnly));
    cvsys(std::string("publisher add Corvane-App /GUID ") + kGuid + " /MSG '%SystemRoot%\\System32\\corvane.dll'");
    cvsys(std::string("channel add ") + kChannel + " /TYPE Operational");
  }

  void start(uint32_t batch_size = 0) {
    ASSERT_TRUE(agent.start().has_value()) << "no check-in from cv-elc";
    elc_proto::config_input cfg;
    elc_config::source_config *s = cfg.mutable_source_config_list()->add_elem();
    s->set_source_id("local");
    s->set_skip_historical(false);
    if (batch_size != 0) s->set_collection_batch_size(batch_size);
    auto r = agent.request("elc_config", cfg);
    ASSERT_TRUE(r && r->is_response("elc_config", cvc_proto::status_ok)) << devctl::describe(r);
  }

  collected collect(const std::string &channel, const std::string *state) {
    return elc_e2e_support::collect(agent, "local", channel, state);
  }

  static std::string state_of(uint64_t watermark, bool is_32_bit, uint64_t created) {
    elc_proto::stream_state st;
    st.set_event_id(watermark);
    st.set_is_32_bit(is_32_bit);
    st.set_eventlog_create_timestamp(created);
    return st.SerializeAsString();
  }
};

// The EventRecordIDs of a channel, as the layer reads them.
std::vector<uint64_t> record_ids(const std::string &channel) {
  std::vector<uint64_t> ids;
  plat_evt_handle q = nullptr, ctx = nullptr;
  const std::u16string path(channel.begin(), channel.end());
  if (plat_evt_query(nullptr, path.c_str(), u"*", PLAT_EVT_CHANNEL_PATH | PLAT_EVT_FORWARD, &q) != 0) return ids;
  plat_evt_create_render_context(0, nullptr, PLAT_EVT_CONTEXT_SYSTEM, &ctx);
  std::vector<uint64_t> buf(8192);
  for (;;) {
    plat_evt_handle ev[64];
    uint32_t n = 0;
    if (plat_evt_next(q, 64, ev, 10000, 0, &n) != 0 || n == 0) break;
    for (uint32_t i = 0; i < n; i++) {
      uint32_t used = 0, count = 0;
      if (plat_evt_render(ctx, ev[i], 0, static_cast<uint32_t>(buf.size() * 8), buf.data(), &used, &count) == 0)
        ids.push_back(reinterpret_cast<plat_evt_variant *>(buf.data())[PLAT_EVT_SYSTEM_EVENT_RECORD_ID].uint64_val);
      plat_evt_close(ev[i]);
    }
  }
  plat_evt_close(ctx);
  plat_evt_close(q);
  return ids;
}

TEST_F(elc_channels, EventsArriveAsSeventeenFieldLinesAndResume) {
  install_publisher();
  std::string out;
  ASSERT_EQ(run("echo pw | TZ=UTC '" + std::string(CVSYS_PATH) + "' --root '" + agent.root + "' account add operator",
                &out),
            0)
      << out;
  const std::string sid = out.substr(out.find("(S-") + 1, out.find(')') - out.find("(S-") - 1);
  const std::string ch = std::string("eventlog write /L ") + kChannel;
  // Names from the publisher's metadata, a template with a bit map, a
  // port and a hexadecimal value, binary data and an account.
  cvsys(ch + " /P Corvane-App /GUID " + kGuid +
        " /ID 100 /LEVEL 16 /TASK 1 /OPCODE 10 /KW 0x0010000000000003 /V User=string:alice /V Access=uint32:5"
        " /V Port=uint16:0x5000 /V Flags=uint32:31 /DATA 0A0B /SID " + sid);
  // No message for the event: its values joined; opcode by its own key.
  cvsys(ch + " /P Corvane-App /GUID " + kGuid + " /ID 101 /T ERROR /TASK 1 /OPCODE 11 /V a=string:bob /V b=uint32:7");
  // A classic-kind event: its message id is its qualifiers and id; values by type.
  cvsys(ch + " /P Corvane-App /GUID " + kGuid + " /ID 7 /Q 0 /KW 0x0080000000000000 /V x=uint32:9 /V y=int16:-2");
  // A publisher the host does not know: numbers for names, joined values.
  cvsys(ch + " /P Stranger /GUID {11111111-2222-3333-4444-555555555555} /ID 5 /T WARNING /TASK 5 /OPCODE 12"
             " /V t=string:x /V n=int32:-4");
  start();

  collected c = collect(kChannel, nullptr);
  ASSERT_TRUE(c.ok) << c.err.reason();
  EXPECT_EQ(c.out.collected_events_count(), 4u);
  EXPECT_TRUE(c.out.is_end_of_stream());
  ASSERT_EQ(c.recs.size(), 4u);
  for (const record &r : c.recs) ASSERT_EQ(r.second.size(), 17u);

  // Fields 6, 7 and 10 to 17; sequence, times, account and OS name apart.
  const std::vector<std::vector<std::string>> want = {
      {"100", "Corvane-App", "Notice", "localhost", "Connect", "Handshake", "Audit Failure, Network, Disk", "0A0B",
       "User alice got Read,Execute on port 80, flags 0x1F.", "1"},
      {"101", "Corvane-App", "Error", "localhost", "Connect", "Close", "", "", "bob 7", "2"},
      {"7", "Corvane-App", "Information", "localhost", "None", "Info", "Classic", "", "Classic event 9 of -2", "3"},
      {"5", "Stranger", "Warning", "localhost", "(5)", "(12)", "", "", "x -4", "4"},
  };
  uint32_t seq = 0;
  for (size_t i = 0; i < want.size(); i++) {
    SCOPED_TRACE(i);
    const std::vector<std::string> &f = c.recs[i].second;
    const std::string &ts = c.recs[i].first;
    ASSERT_EQ(ts.size(), 25u) << ts;
    EXPECT_EQ(ts.substr(19), "+00:00");
    EXPECT_EQ(f[1], "0");
    EXPECT_EQ(f[2], kChannel);
    if (i == 0) seq = static_cast<uint32_t>(std::stoul(f[3]));
    EXPECT_EQ(f[3], std::to_string(seq + i));
    EXPECT_EQ(f[4], submit_time_of(ts));
    const std::vector<std::string> got = {f[5], f[6], f[9], f[10], f[11], f[12], f[13], f[14], f[15], f[16]};
    EXPECT_EQ(got, want[i]);
    if (i == 0) {
      EXPECT_NE(f[7].find("\\operator"), std::string::npos) << f[7];
      EXPECT_EQ(f[8], "User");
      // The marker counts from the OS name to the binary text.
      size_t pos = os.size() + 15;
      for (int k = 2; k <= 13; k++) pos += f[k].size();
      EXPECT_EQ(f[0], "[binary@52810 data=\"" + std::to_string(pos) + ":4\"]" + os);
    } else {
      EXPECT_EQ(f[7], "Unknown");
      EXPECT_EQ(f[8], "Unknown");
      EXPECT_EQ(f[0], os);
    }
  }

  // Resume: only what came after.
  elc_proto::stream_state st;
  ASSERT_TRUE(st.ParseFromString(c.out.new_stream_state()));
  EXPECT_EQ(st.event_id(), 4u);
  EXPECT_FALSE(st.is_32_bit());
  EXPECT_NE(st.eventlog_create_timestamp(), 0u);
  // A state from another life of the channel (its creation time differs):
  // read again from the first event.
  const std::string stale = state_of(4, false, st.eventlog_create_timestamp() - 1);
  collected restarted = collect(kChannel, &stale);
  ASSERT_TRUE(restarted.ok);
  ASSERT_EQ(restarted.recs.size(), 4u);
  EXPECT_EQ(restarted.recs[0].second[16], "1");
  elc_proto::stream_state rst;
  ASSERT_TRUE(rst.ParseFromString(restarted.out.new_stream_state()));
  EXPECT_EQ(rst.eventlog_create_timestamp(), st.eventlog_create_timestamp());
  collected again = collect(kChannel, &c.out.new_stream_state());
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(again.out.collected_events_count(), 0u);
  EXPECT_TRUE(again.recs.empty());
  cvsys(ch + " /P Corvane-App /GUID " + kGuid + " /ID 101 /V a=string:later");
  again = collect(kChannel, &again.out.new_stream_state());
  ASSERT_TRUE(again.ok);
  ASSERT_EQ(again.recs.size(), 1u);
  EXPECT_EQ(again.recs[0].second[15], "later");
  EXPECT_EQ(again.recs[0].second[16], "5");

  // Cleared: the channel starts again from its first event.
  cvsys(std::string("eventlog clear ") + kChannel);
  cvsys(ch + " /P Corvane-App /GUID " + kGuid + " /ID 101 /V a=string:fresh");
  collected cleared = collect(kChannel, &again.out.new_stream_state());
  ASSERT_TRUE(cleared.ok) << cleared.err.reason();
  ASSERT_EQ(cleared.recs.size(), 1u);
  EXPECT_EQ(cleared.recs[0].second[15], "fresh");
  EXPECT_EQ(cleared.recs[0].second[16], "1");

  // A channel that does not exist: success, nothing, the state unchanged.
  collected none = collect("No/Such", &cleared.out.new_stream_state());
  ASSERT_TRUE(none.ok);
  EXPECT_EQ(none.out.collected_events_count(), 0u);
  EXPECT_EQ(none.out.new_stream_state(), cleared.out.new_stream_state());
}

// A state of the classic reader: its 32-bit record number becomes a 64-bit
// EventRecordID; a number above the newest one restarts at the first.
TEST_F(elc_channels, ClassicWatermarksAreUpgraded) {
  install_publisher();
  for (int i = 0; i < 4; i++)
    cvsys(std::string("eventlog write /L ") + kChannel + " /P Corvane-App /ID 101 /V a=uint32:" + std::to_string(i));
  start();
  struct row {
    uint64_t watermark;
    std::vector<std::string> ids;
  } rows[] = {{2, {"3", "4"}}, {4, {}}, {0x100000002ull, {"3", "4"}}, {9, {"1", "2", "3", "4"}}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.watermark);
    const std::string state = state_of(r.watermark, true, 0);
    collected c = collect(kChannel, &state);
    ASSERT_TRUE(c.ok) << c.err.reason();
    std::vector<std::string> ids;
    for (const record &x : c.recs) ids.push_back(x.second[16]);
    EXPECT_EQ(ids, r.ids);
    elc_proto::stream_state st;
    ASSERT_TRUE(st.ParseFromString(c.out.new_stream_state()));
    EXPECT_FALSE(st.is_32_bit());
    EXPECT_EQ(st.event_id(), 4u);
  }
}

// Events overwritten before they were collected: reading goes on from the
// oldest one left, and a limit of events per request ends batches early.
TEST_F(elc_channels, LostRangeAndLimit) {
  cvsys("channel add Small /MAXSIZE 69632");
  plat_evtx_new_event ev;
  ev.provider_name = u"Filler";
  ev.event_id = 1;
  ev.channel = u"Small";
  ev.data.push_back({u"", {PLAT_EVTX_STRING, {}}});
  const std::u16string text(200, u'z');
  for (char16_t ch : text) {
    ev.data[0].value.data.push_back(static_cast<uint8_t>(ch));
    ev.data[0].value.data.push_back(0);
  }
  std::vector<uint64_t> ids;
  for (int round = 0; round < 40 && (ids.empty() || ids.front() == 1); round++) {
    ASSERT_EQ(plat_evt_write_channel(nullptr, "Small", std::vector<plat_evtx_new_event>(50, ev), nullptr), 0u);
    ids = record_ids("Small");
  }
  ASSERT_FALSE(ids.empty());
  ASSERT_GT(ids.front(), 2u) << "the channel did not wrap";
  start(7);
  const std::string state = state_of(1, false, 0);
  collected c = collect("Small", &state);
  ASSERT_TRUE(c.ok) << c.err.reason();
  ASSERT_EQ(c.recs.size(), 7u);
  EXPECT_FALSE(c.out.is_end_of_stream());
  EXPECT_EQ(c.recs[0].second[16], std::to_string(ids.front()));
  // The rest, in limited batches, each event once.
  std::vector<uint64_t> got;
  for (const record &r : c.recs) got.push_back(std::stoull(r.second[16]));
  std::string next = c.out.new_stream_state();
  for (int i = 0; i < 1000 && !c.out.is_end_of_stream(); i++) {
    c = collect("Small", &next);
    ASSERT_TRUE(c.ok);
    for (const record &r : c.recs) got.push_back(std::stoull(r.second[16]));
    next = c.out.new_stream_state();
  }
  EXPECT_EQ(got, ids);
}

// Enabled channels that are neither Analytic nor Debug.
TEST_F(elc_channels, DiscoveryListsEnabledAdminAndOperationalChannels) {
  install_publisher();
  cvsys("channel add Corvane/Debug /TYPE Debug");
  cvsys("channel add Corvane/Analytic /TYPE Analytic");
  cvsys("channel add Corvane/Off /TYPE Admin /ENABLED 0");
  std::string listing;
  ASSERT_EQ(run("'" + std::string(CVSYS_PATH) + "' --root '" + agent.root + "' channel list", &listing), 0);
  std::vector<std::string> expected;
  size_t at = 0;
  while (at < listing.size()) {
    size_t nl = listing.find('\n', at);
    if (nl == std::string::npos) nl = listing.size();
    const std::string line = listing.substr(at, nl - at);
    at = nl + 1;
    const size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1), t3 = line.find('\t', t2 + 1);
    if (t1 == std::string::npos || t2 == std::string::npos) continue;
    const std::string state = line.substr(t1 + 1, t2 - t1 - 1), type = line.substr(t2 + 1, t3 - t2 - 1);
    if (state == "enabled" && (type == "Admin" || type == "Operational")) expected.push_back(line.substr(0, t1));
  }
  start();
  elc_proto::discover_input in;
  in.set_source_id("local");
  auto r = agent.request("elc_discover", in);
  ASSERT_TRUE(r && r->is_response("elc_discover", cvc_proto::status_ok)) << devctl::describe(r);
  elc_proto::discover_output out;
  ASSERT_TRUE(r->pkt().parse_body(out));
  const std::vector<std::string> got(out.stream_id().begin(), out.stream_id().end());
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), std::set<std::string>(expected.begin(), expected.end()));
  EXPECT_EQ(got.size(), expected.size());
  for (const char *name : {"Application", "System", kChannel})
    EXPECT_NE(std::find(got.begin(), got.end(), name), got.end()) << name;
  for (const char *name : {"Corvane/Debug", "Corvane/Analytic", "Corvane/Off"})
    EXPECT_EQ(std::find(got.begin(), got.end(), name), got.end()) << name;
}

// Every exported sample file, imported as a channel, arrives completely:
// every event once, in EventRecordID order, with the joined values where
// the publisher's modules are absent.
TEST_F(elc_channels, ImportedSampleFilesAreCollectedCompletely) {
  const fs::path dir = "/work/shared/data/evtx";
  if (!fs::is_directory(dir)) GTEST_SKIP() << "no sample files";
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto &e : fs::directory_iterator(dir))
    if (e.path().extension() == ".evtx") files.emplace_back(e.path().string(), "Sample/" + e.path().stem().string());
  std::sort(files.begin(), files.end());
  std::vector<std::string> imported;
  for (const auto &[file, channel] : files) {
    std::string out;
    if (run("'" + std::string(CVSYS_PATH) + "' --root '" + agent.root + "' eventlog import '" + file +
                "' --channel '" + channel + "' 2>&1",
            &out) == 0)
      imported.push_back(channel);
    else
      ADD_FAILURE() << file << ": " << out;
  }
  start();
  for (const std::string &channel : imported) {
    SCOPED_TRACE(channel);
    const std::vector<uint64_t> ids = record_ids(channel);
    std::vector<uint64_t> got;
    collected c = collect(channel, nullptr);
    for (int i = 0; i < 1000; i++) {
      ASSERT_TRUE(c.ok) << c.err.reason();
      for (const record &r : c.recs) {
        ASSERT_EQ(r.second.size(), 17u);
        got.push_back(std::stoull(r.second[16]));
      }
      if (c.out.is_end_of_stream()) break;
      const std::string next = c.out.new_stream_state();
      c = collect(channel, &next);
    }
    EXPECT_EQ(got, ids);
  }
}

// Publishers the host cannot describe: one whose metadata is refused (its
// resource module cannot be opened: access denied) takes its message file
// from its registry key and its template data from that file, names stay
// numbers; one whose WEVT_TEMPLATE is malformed still yields its events,
// with the values joined as message. Values that do not match the
// template, and fewer values than the message has inserts, fall back too.
TEST_F(elc_channels, PublishersTheHostCannotDescribe) {
  install_publisher();
  const std::string sys32 = agent.root + "/c/Windows/System32";
  pe_fixture::write_file(sys32 + "/denied.dll", publisher_module(kDeniedGuid));
  fs::create_directories(sys32 + "/locked");
  cvsys(std::string("publisher add Corvane-Denied /GUID ") + kDeniedGuid +
        " /MSG '%SystemRoot%\\System32\\denied.dll' /RES '%SystemRoot%\\System32\\locked'");
  std::vector<uint8_t> broken = publisher_module(kBrokenGuid);
  const std::vector<uint8_t> crim = {'C', 'R', 'I', 'M'};
  auto at = std::search(broken.begin(), broken.end(), crim.begin(), crim.end());
  ASSERT_NE(at, broken.end());
  std::fill(at + 4, at + 16, 0xEE);  // the header's size and provider count
  pe_fixture::write_file(sys32 + "/broken.dll", broken);
  cvsys(std::string("publisher add Corvane-Broken /GUID ") + kBrokenGuid +
        " /MSG '%SystemRoot%\\System32\\broken.dll'");
  const std::string values =
      " /ID 100 /LEVEL 16 /TASK 1 /OPCODE 10 /KW 0x0010000000000003 /V User=string:alice /V Access=uint32:5"
      " /V Port=uint16:0x5000 /V Flags=uint32:31";
  const std::string ch = std::string("eventlog write /L ") + kChannel;
  cvsys(ch + " /P Corvane-Denied /GUID " + kDeniedGuid + values);
  cvsys(ch + " /P Corvane-Broken /GUID " + kBrokenGuid + values);
  cvsys(ch + " /P Corvane-App /GUID " + kGuid + " /ID 100 /V User=uint32:3 /V Access=string:hi /V Port=int64:-1");
  start();
  collected c = collect(kChannel, nullptr);
  ASSERT_TRUE(c.ok) << c.err.reason();
  ASSERT_EQ(c.recs.size(), 3u);
  const std::vector<std::vector<std::string>> want = {
      {"Corvane-Denied", "(16)", "(1)", "(10)", "Audit Failure", "User alice got Read,Execute on port 80, flags 0x1F."},
      {"Corvane-Broken", "(16)", "(1)", "(10)", "Audit Failure", "alice 5 20480 31"},
      {"Corvane-App", "Information", "None", "Info", "", "3 hi -1"},
  };
  for (size_t i = 0; i < want.size(); i++) {
    const std::vector<std::string> &f = c.recs[i].second;
    ASSERT_EQ(f.size(), 17u);
    EXPECT_EQ((std::vector<std::string>{f[6], f[9], f[11], f[12], f[13], f[15]}), want[i]) << i;
  }
}

// The collection deadline stops after the event just appended; the next
// request goes on from there.
TEST_F(elc_channels, DeadlineStopsAfterTheEventAppended) {
  install_publisher();
  for (int i = 0; i < 3; i++)
    cvsys(std::string("eventlog write /L ") + kChannel + " /P Corvane-App /ID 101 /V a=uint32:" + std::to_string(i));
  agent.extra_env.push_back("CV_ELC_COLLECT_DEADLINE_SECONDS=0");
  start();
  std::vector<std::string> ids;
  collected c = collect(kChannel, nullptr);
  for (int i = 0; i < 10 && c.ok; i++) {
    EXPECT_LE(c.recs.size(), 1u);
    for (const record &r : c.recs) ids.push_back(r.second[16]);
    if (c.out.is_end_of_stream()) break;
    const std::string next = c.out.new_stream_state();
    c = collect(kChannel, &next);
  }
  ASSERT_TRUE(c.ok) << c.err.reason();
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "3"}));
}

TEST_F(elc_channels, ChannelListEndsWithTheFirstChannelWithEvents) {
  install_publisher();
  cvsys("channel add Corvane/Empty");
  cvsys("channel add Corvane/Third");
  cvsys(std::string("eventlog write /L ") + kChannel + " /P Corvane-App /ID 101 /V a=uint32:1");
  cvsys("eventlog write /L Corvane/Third /P Corvane-App /ID 101 /V a=uint32:2");
  start();
  common_proto::collect_list_input list;
  for (const char *channel : {"No/Such", "Corvane/Empty", kChannel, "Corvane/Third"}) {
    common_proto::collect_input *in = list.add_sources_list();
    in->set_source_id("local");
    in->set_stream_id(channel);
  }
  auto r = agent.request("elc_collect_list", list);
  ASSERT_TRUE(r && r->is_response("elc_collect_list", cvc_proto::status_ok)) << devctl::describe(r);
  common_proto::collect_list_output out;
  ASSERT_TRUE(r->pkt().parse_body(out));
  EXPECT_FALSE(out.has_error_stream());
  ASSERT_EQ(out.collected_sources_size(), 3);
  EXPECT_EQ(out.collected_sources(0).collected_events_count(), 0u);
  EXPECT_EQ(out.collected_sources(1).collected_events_count(), 0u);
  EXPECT_EQ(out.collected_sources(2).stream_id(), kChannel);
  EXPECT_EQ(out.collected_sources(2).collected_events_count(), 1u);
}

}  // namespace
