// The scenario driver, fed with packets as an agent sends them: the
// conversation (registration, configurations, collection rounds with the
// stored states), what it keeps, and how it copes with faulty agents.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "common_proto.piqi.pb.h"
#include "cvc_control_proto.piqi.pb.h"
#include "cvc_health.piqi.pb.h"
#include "devctl_driver.h"
#include "ffc_proto.piqi.pb.h"
#include "program_support.h"

namespace {

// The fixture's scenario: one agent "ffc" with two configurations, then the streams a* and b*. The
// tests rely on its numbers: collect limit 2 shows up in each collect_input, max_batches 3 caps
// one stream's batches per round, interval 6 is the idle timeout after a round ends, and
// idle_timeout 40 is what an agent the scenario does not name is told. configs[0] is the
// cvc_config entry and configs[1] the ffc_config entry; the tests read their versions in that
// order.
const char scenario_text[] = R"({
  "register": {"host_uuid": "HOST-9"},
  "idle_timeout": 40,
  "agents": {
    "ffc": {
      "cvc_config": {"config": {"log_level": "info", "log_mode": "log_mode_embed",
                                "compress_level": 0}},
      "ffc_config": {"source_config_list": {"elem": [{"source_id": "s", "ffc_config": {
        "directory_path": "/d", "application_name": "app",
        "stream": [{"filename_pattern": "a*", "message_split_spec": {"single_line": true}},
                   {"filename_pattern": "b*", "message_split_spec": {"single_line": true}}]}}]}},
      "collect": {"interval": 6, "limit": 2, "max_batches": 3}
    }
  }
})";

// The URL path an ffc agent posts to; post() uses it unless a test passes another path.
const char path[] = "/gathernet/log/agent/ffc";

// Each test gets a fresh temporary directory, database and record file, so every test starts with
// no stored states, events or records.
struct driver_fixture : ::testing::Test {
  devprog::temp_dir dir;
  devctl::scenario scen;
  devctl::store db;
  devctl::record_file records;
  // Every line the driver hands to its output callback, whatever its output_kind.
  std::vector<std::string> printed;
  std::unique_ptr<devctl::driver> drv;

  // The scenario is parsed and both files opened before the driver is built from them. A fatal
  // assertion here ends SetUp, and gtest then skips the test body.
  void SetUp() override {
    std::string err;
    ASSERT_TRUE(devctl::parse_scenario(scenario_text, "t.json", dir.path, scen, &err)) << err;
    ASSERT_TRUE(db.open(dir.path + "/d.db", &err)) << err;
    ASSERT_TRUE(records.open(dir.path + "/r.jsonl", &err)) << err;
    // Unlike the event-log test, this callback keeps lines of every kind, so the error-detail
    // check near the end of the first test can find event text among them.
    drv = std::make_unique<devctl::driver>(scen, db, records,
                                           [this](devctl::output_kind, const std::string &l) {
                                             printed.push_back(l);
                                           });
  }

  // Dereferenced without a check; the fixture's scenario always names "ffc".
  const devctl::scenario_agent &ffc() const { return *scen.find_agent("ffc"); }

  // Builds a request the way the server would and hands it to the driver. A decode failure stays
  // inside r.decoded rather than stopping the call, so garbage still reaches handle() and gets the
  // driver's own answer, such as the 400 checked in the garbage test.
  devctl::answer post(const std::string &bytes, const std::string &p = path) {
    devctl::received r;
    r.method = "POST";
    r.path = p;
    r.time = std::chrono::system_clock::now();
    r.raw_body = bytes;
    r.decoded = devctl::decode_packet(bytes, false);
    return drv->handle(r);
  }

  // The packet of an answer.
  static devctl::packet packet_of(const devctl::answer &a) {
    // EXPECT rather than ASSERT: a non-200 or undecodable answer is recorded as a failure but
    // d.pkt is still returned, and the caller's own kind check then fails too.
    EXPECT_EQ(a.status, 200);
    devctl::decode_result d = devctl::decode_packet(a.body, false);
    EXPECT_TRUE(d.ok) << d.error;
    return d.pkt;
  }

  // A check-in from instance "ffc". The size field is set only for a non-empty body, so a null
  // message, or one with no fields set (which serializes to nothing), gives a header without a
  // size.
  static std::string checkin(const char *name, const cvc_control_proto::checkin_message *c = nullptr,
                             const std::vector<devctl::section> &sections = {}) {
    cvc_proto::header h;
    h.mutable_message()->set_name(name);
    h.mutable_message()->set_instance_id("ffc");
    const std::string body = c != nullptr ? c->SerializeAsString() : std::string();
    if (!body.empty()) h.mutable_message()->set_size(static_cast<uint32_t>(body.size()));
    return devctl::encode_packet(h, body, sections);
  }

  // A status_ok response to `request` from instance "ffc", optionally carrying a body and
  // sections.
  static std::string ok(const char *request, const std::string &body = {},
                        const std::vector<devctl::section> &sections = {}) {
    return devctl::make_response(request, cvc_proto::status_ok, "ffc", body, sections);
  }

  // A collect answer with `n` records and the given state.
  static std::string collected(const std::string &stream, const std::string &state, bool end, int n,
                               int first = 1) {
    common_proto::collect_output o;
    o.set_source_id("s");
    o.set_stream_id(stream);
    o.set_new_stream_state(state);
    o.set_is_end_of_stream(end);
    o.set_collected_events_count(static_cast<uint32_t>(n));
    std::vector<devctl::collected_record> recs;
    for (int i = first; i < first + n; ++i)
      recs.push_back({"2024-05-01T08:00:0" + std::to_string(i) + "-00:00",
                      "app\tf.log\tline " + std::to_string(i)});
    std::vector<devctl::section> secs;
    // An empty batch (n=0) carries no formatted_ts_logs section at all, not an empty one.
    if (n > 0) secs.push_back({"formatted_ts_logs", true, devctl::encode_formatted_ts_logs(recs)});
    return ok("ffc_collect", o.SerializeAsString(), secs);
  }

  // The request an answer carries, its parameters parsed into `params`.
  static void expect_request(const devctl::answer &a, const char *name,
                             google::protobuf::MessageLite *params = nullptr) {
    const devctl::packet p = packet_of(a);
    // ASSERT only works in a function returning void, and it returns from this helper only. The
    // calling test keeps running after a failure here.
    ASSERT_TRUE(p.is_request(name)) << "got " << devctl::packet_kind_name(p.kind()) << " \"" << p.name() << "\"";
    if (params) {
      ASSERT_TRUE(p.parse_body(*params));
    }
  }

  // The answer must be a cvc_idle message with this timeout. The tests pass 6 (the collect
  // interval) after a round ends and 40 (the scenario's idle_timeout) for an agent with nothing to
  // do.
  static void expect_idle(const devctl::answer &a, uint32_t timeout) {
    const devctl::packet p = packet_of(a);
    cvc_control_proto::idle_message idle;
    ASSERT_TRUE(p.is_message("cvc_idle") && p.parse_body(idle)) << p.name();
    EXPECT_EQ(idle.timeout(), timeout);
  }

  // Rereads the whole record file on every call. With exceptions off, a line that is not JSON
  // becomes a discarded value instead of throwing.
  std::vector<nlohmann::json> record_lines() {
    std::vector<nlohmann::json> out;
    std::istringstream in(devprog::read_file(dir.path + "/r.jsonl"));
    std::string line;
    while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line, nullptr, false));
    return out;
  }

  std::string state_of(const std::string &stream) {
    std::string s, err;
    // get_state returning 1 means a state was found. Every other result, including an error, maps
    // to "(none)", so a missing state and a failed lookup look the same here.
    return db.get_state("ffc", "s", stream, s, &err) == 1 ? s : std::string("(none)");
  }

  bool has_event(const std::string &level, const std::string &needle) {
    for (const devctl::event_row &e : db.events())
      if (e.level == level && e.text.find(needle) != std::string::npos) return true;
    return false;
  }
};

TEST_F(driver_fixture, ConversationRegistersConfiguresAndCollectsWithTheStoredStates) {
  cvc_control_proto::register_input reg;
  // The first check-in, as unregistered, is answered with cvc_register carrying the scenario's
  // host_uuid.
  expect_request(post(checkin("cvc_unregistered")), "cvc_register", &reg);
  EXPECT_EQ(reg.host_uuid(), "HOST-9");

  cvc_control_proto::config_input cvc;
  // Each accepted response moves on to the next configuration in scenario order: cvc_config
  // (configs[0]), then ffc_config (configs[1]).
  expect_request(post(ok("cvc_register")), "cvc_config", &cvc);
  EXPECT_EQ(cvc.config_version(), ffc().configs[0].version);
  ffc_proto::config_input fc;
  expect_request(post(ok("cvc_config")), "ffc_config", &fc);
  // Comparing serialized bytes checks that the pushed ffc config is exactly the parsed scenario
  // params.
  EXPECT_EQ(fc.SerializeAsString(), ffc().configs[1].params->SerializeAsString());

  common_proto::collect_input in;
  // Once the last configuration is accepted, collection starts with the first configured stream,
  // a*.
  expect_request(post(ok("ffc_config")), "ffc_collect", &in);
  EXPECT_EQ(in.source_id(), "s");
  EXPECT_EQ(in.stream_id(), "a*");
  EXPECT_FALSE(in.has_previous_stream_state()) << "nothing stored yet";
  EXPECT_EQ(in.limit(), 2u);

  // More to come: the same stream again, with the state just returned.
  expect_request(post(collected("a*", "S1", false, 2)), "ffc_collect", &in);
  EXPECT_EQ(in.stream_id(), "a*");
  EXPECT_EQ(in.previous_stream_state(), "S1");
  // A batch that is not the stream's end still stores its new state at once.
  EXPECT_EQ(state_of("a*"), "S1");
  const auto lines = record_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["agent"], "ffc");
  EXPECT_EQ(lines[1]["source"], "s");
  EXPECT_EQ(lines[1]["stream"], "a*");
  EXPECT_EQ(lines[1]["timestamp"], "2024-05-01T08:00:02-00:00");
  EXPECT_EQ(lines[1]["file"], "f.log");
  EXPECT_EQ(lines[1]["message"], "line 2");

  // End of that stream: on to the next one.
  expect_request(post(collected("a*", "S2", true, 0)), "ffc_collect", &in);
  EXPECT_EQ(in.stream_id(), "b*");
  // The ending batch still stores its state, S2, and the next request moves on to b*.
  EXPECT_EQ(state_of("a*"), "S2");

  // A refused collection ends the round with the interval; nothing stored.
  // The event gives the agent's reason and the error lines of its log
  // that came with the answer (not its other lines).
  common_proto::collect_error ce;
  ce.set_reason("Collect error");
  ce.set_source_id("s");
  // Three agent log records. The test then expects the event to carry only the second and third,
  // and not the one containing "starting".
  const std::string logs =
      devctl::encode_log_record(1714550401, "cv-ffc[7]: FFC00018T [handle_collect] starting") +
      devctl::encode_log_record(1714550402,
                                "cv-ffc[7]: FFC002925C [stream_read] [COLLECT] can't read logfile "
                                "'b.2.gz' in '/d' because unexpected end of file") +
      devctl::encode_log_record(1714550403, "cv-ffc[7]: FFC00005C [handle_collect] Collect error");
  // Cleared so the search below sees only the lines printed while handling this error answer.
  printed.clear();
  // An error status ends the round: the agent gets idle with the collect interval 6, not
  // idle_timeout 40.
  expect_idle(post(devctl::make_response("ffc_collect", cvc_proto::status_error, "ffc",
                                         ce.SerializeAsString(), {{"cvc_logs", true, logs}})),
              6);
  // Nothing was stored for b*, since its collection was refused.
  EXPECT_EQ(state_of("b*"), "(none)");
  // The event names the stream as source/stream, then "error: " with the agent's reason. Each kept
  // agent log line follows on its own indented "agent log:" line.
  EXPECT_TRUE(has_event("error", "collecting s/b* failed: error: Collect error\n    agent log: "
                                 "cv-ffc[7]: FFC002925C [stream_read] [COLLECT] can't read logfile "
                                 "'b.2.gz' in '/d' because unexpected end of file\n    agent log: "
                                 "cv-ffc[7]: FFC00005C [handle_collect] Collect error"));
  EXPECT_FALSE(has_event("error", "starting"));
  bool shown = false;
  for (const std::string &l : printed) shown = shown || l.find("unexpected end of file") != std::string::npos;
  EXPECT_TRUE(shown);

  // Next check-in with both versions current: no configuration, collection
  // resumes from the stored state.
  cvc_control_proto::checkin_message c;
  // app_config_version goes with configs[1] and cvc_config_version with configs[0]. With both
  // current, no configuration is pushed.
  c.set_app_config_version(ffc().configs[1].version);
  c.set_cvc_config_version(ffc().configs[0].version);
  // cvc_ready goes straight to collection and starts a* from the stored state S2.
  expect_request(post(checkin("cvc_ready", &c)), "ffc_collect", &in);
  EXPECT_EQ(in.previous_stream_state(), "S2");
  expect_request(post(collected("a*", "S3", true, 1, 3)), "ffc_collect", &in);
  EXPECT_EQ(in.stream_id(), "b*");
  // A protocol-error response also ends the round with interval 6. The record file holds 2 + 0 + 1
  // = 3 lines.
  expect_idle(post(devctl::make_response("ffc_collect", cvc_proto::status_protocol_error, "ffc")), 6);
  EXPECT_EQ(record_lines().size(), 3u);

  // A changed product configuration is pushed again, the library's is not.
  c.set_app_config_version("older");
  // Only the app version differs from the scenario, so the first request after this check-in is
  // ffc_config, not cvc_config.
  expect_request(post(checkin("cvc_hello", &c)), "ffc_config");
}

TEST_F(driver_fixture, StreamThatNeverEndsYieldsAfterMaxBatchesPerRound) {
  cvc_control_proto::checkin_message c;
  c.set_app_config_version(ffc().configs[1].version);
  c.set_cvc_config_version(ffc().configs[0].version);
  common_proto::collect_input in;
  expect_request(post(checkin("cvc_ready", &c)), "ffc_collect", &in);
  // Batches 1 and 2 are not ends of stream, and each is followed by another a* request.
  for (int batch = 1; batch < 3; ++batch) {
    expect_request(post(collected("a*", "A" + std::to_string(batch), false, 1, batch)), "ffc_collect", &in);
    EXPECT_EQ(in.stream_id(), "a*");
  }
  // The third batch reaches max_batches 3. The next request moves to b* although a* has not ended,
  // and a*'s state A3 is still stored.
  expect_request(post(collected("a*", "A3", false, 1, 3)), "ffc_collect", &in);
  EXPECT_EQ(in.stream_id(), "b*") << "three batches of a* are the round's share";
  EXPECT_EQ(state_of("a*"), "A3");
}

TEST_F(driver_fixture, MalformedRecordsAreNotKeptAndTheStateDoesNotAdvance) {
  cvc_control_proto::checkin_message c;
  c.set_app_config_version(ffc().configs[1].version);
  c.set_cvc_config_version(ffc().configs[0].version);
  expect_request(post(checkin("cvc_ready", &c)), "ffc_collect");
  common_proto::collect_output o;
  o.set_source_id("s");
  o.set_new_stream_state("BAD");
  o.set_is_end_of_stream(true);
  o.set_collected_events_count(1);
  // The explicit length 9 is needed because the literal has embedded NULs: built from a plain char
  // pointer, the string would stop at the first one.
  const std::string cut("\x40\x00\x00\x00short", 9);  // time text length beyond the data
  common_proto::collect_input in;
  // The batch claims end of stream with state BAD, but its records do not decode. The driver still
  // moves on to b*, stores no state for a* and writes no records.
  expect_request(post(ok("ffc_collect", o.SerializeAsString(), {{"formatted_ts_logs", true, cut}})),
                 "ffc_collect", &in);
  EXPECT_EQ(in.stream_id(), "b*");
  EXPECT_EQ(state_of("a*"), "(none)");
  EXPECT_TRUE(record_lines().empty());
  EXPECT_TRUE(has_event("error", "malformed records from s/a*"));

  // A count that disagrees with the records is reported, the records kept.
  o.set_new_stream_state("B1");
  // The count says 5, but the section holds one record.
  o.set_collected_events_count(5);
  std::vector<devctl::collected_record> one = {{"t", "app\tf\tm"}};
  // This batch ends b*, the last stream, so the round ends with idle 6. State B1 is stored and the
  // one record kept, with only a warning for the count.
  expect_idle(post(ok("ffc_collect", o.SerializeAsString(),
                      {{"formatted_ts_logs", true, devctl::encode_formatted_ts_logs(one)}})),
              6);
  EXPECT_EQ(state_of("b*"), "B1");
  EXPECT_EQ(record_lines().size(), 1u);
  EXPECT_TRUE(has_event("warning", "counts 5 records but holds 1"));
}

TEST_F(driver_fixture, GarbageAndStrayPacketsAreAnsweredAndRecorded) {
  // Plain text does not decode. The answer is 400, and the warning names the path it came on.
  const devctl::answer bad = post("this is not a packet");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(has_event("warning", "does not decode on /gathernet/log/agent/ffc"));

  // A response nobody asked for: noted, and the agent is sent idle.
  expect_idle(post(ok("ffc_collect")), 6);
  EXPECT_TRUE(has_event("warning", "response to \"ffc_collect\" that was not asked for"));

  // An abandoned conversation: the next check-in starts over.
  expect_request(post(checkin("cvc_unregistered")), "cvc_register");
  // A second unregistered check-in gets cvc_register again; it is not taken as the answer to the
  // first request.
  expect_request(post(checkin("cvc_unregistered")), "cvc_register");

  // The instance id comes from the URL path when the packet has none.
  cvc_proto::header h;
  h.mutable_message()->set_name("cvc_hello");
  h.mutable_message()->set_instance_id("");
  // The ffc agent is found through its path, so its configuration is pushed starting with
  // cvc_config. The hello carries no versions.
  expect_request(post(devctl::encode_packet(h), "/gathernet/log/agent/ffc"), "cvc_config");
}

TEST_F(driver_fixture, HealthUpdatesAndLogRecordsOfAnyPacketAreStored) {
  cvc_health::status_update u;
  u.set_status(cvc_health::STATUS_WARNING);
  u.set_timestamp(1714550400);
  auto *i = u.add_item();
  i->set_type(cvc_health::WARNING_UPDATE);
  i->set_details("disk almost full");
  // Two log records, to check that both their order and their times are kept.
  const std::string logs = devctl::encode_log_record(1714550401, "CVC00050T [start_loop] x") +
                           devctl::encode_log_record(1714550402, "second");
  // An agent the scenario does not name, already registered: only idle.
  cvc_proto::header h;
  h.mutable_message()->set_name("cvc_hello");
  h.mutable_message()->set_instance_id("elc");
  // A packet with no body and two sections. The answer is idle with the scenario's idle_timeout
  // 40, because "elc" is not named here.
  expect_idle(post(devctl::encode_packet(h, {},
                                         {{"cvc_health_update", true, u.SerializeAsString()},
                                          {"cvc_logs", true, logs}}),
                   "/gathernet/log/agent/elc"),
              40);
  // One health row, with its agent taken from the packet's instance id.
  const auto health = db.health();
  ASSERT_EQ(health.size(), 1u);
  EXPECT_EQ(health[0].agent, "elc");
  ASSERT_EQ(health[0].items.size(), 1u);
  EXPECT_EQ(health[0].items[0].second, "disk almost full");
  const auto l = db.logs();
  // Both log records are stored in the order sent, with their text and their times.
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].text, "CVC00050T [start_loop] x");
  EXPECT_EQ(l[1].time, 1714550402u);
}

// An event-log collector collecting its three logs with one list request.
const char elc_scenario_text[] = R"({
  "agents": {
    "elc": {
      "elc_config": {"source_config_list": {"elem": [
        {"source_id": "h", "elc_config": {"stream": ["Application", "System", "Custom"]}}]}},
      "collect": {"request": "elc_collect_list", "interval": 8, "max_batches": 3}
    }
  }
})";

// A classic event line: 15 fields, the binary marker before the OS name
// when there is binary data.
std::string classic_line(const std::string &log, int record, const std::string &binary) {
  const std::string os = "MicrosoftWindowsServer2003";
  std::string rest = "0\t" + log + "\t" + std::to_string(record) +
                     "\tWed May 01 10:20:30 PDT 2013\t7036\tSvc\tNT AUTHORITY\\SYSTEM\tWell Known "
                     "Group\tInformation\tHOST1\tNone\t";
  // The marker exists only when there is binary data. Its first number is where the binary text
  // starts, counted from the start of the OS name: the name (26 characters), one tab, then all of
  // rest. The second number is the binary length, 6 for "010AFF".
  std::string marker;
  if (!binary.empty())
    marker = "[binary@52810 data=\"" + std::to_string(os.size() + 1 + rest.size()) + ":" +
             std::to_string(binary.size()) + "\"]";
  // rest ends with a tab, so the binary is always the 13th field, even when empty, and the line
  // has 15 fields either way.
  return marker + os + "\t" + rest + binary + "\tService entered the running state.\t" +
         std::to_string(record);
}

TEST(DevctlDriver, EventLogListCollectsAllStreamsInOneRequestAndNamesTheLineFields) {
  devprog::temp_dir dir;
  devctl::scenario scen;
  std::string err;
  ASSERT_TRUE(devctl::parse_scenario(elc_scenario_text, "e.json", dir.path, scen, &err)) << err;
  devctl::store db;
  devctl::record_file records;
  ASSERT_TRUE(db.open(dir.path + "/d.db", &err)) << err;
  ASSERT_TRUE(records.open(dir.path + "/r.jsonl", &err)) << err;
  std::vector<std::string> printed;
  // Only record-kind lines are kept, so `printed` can be compared exactly with the three expected
  // event lines.
  devctl::driver drv(scen, db, records, [&printed](devctl::output_kind k, const std::string &l) {
    if (k == devctl::output_kind::record) printed.push_back(l);
  });
  // Dereferenced without a check; the scenario names "elc".
  const devctl::scenario_agent &elc = *scen.find_agent("elc");
  auto post = [&](const std::string &bytes) {
    devctl::received r;
    r.method = "POST";
    r.path = "/gathernet/log/agent/elc";
    r.time = std::chrono::system_clock::now();
    r.raw_body = bytes;
    r.decoded = devctl::decode_packet(bytes, false);
    return drv.handle(r);
  };
  // A lambda returning void, so its ASSERTs are allowed; a failure leaves the lambda only.
  auto list_request = [](const devctl::answer &a, common_proto::collect_list_input &in) {
    const devctl::decode_result d = devctl::decode_packet(a.body, false);
    ASSERT_TRUE(d.ok) << d.error;
    ASSERT_TRUE(d.pkt.is_request("elc_collect_list")) << d.pkt.name();
    ASSERT_TRUE(d.pkt.parse_body(in));
  };
  auto output = [](const char *stream, const char *state, bool end, uint32_t n) {
    common_proto::collect_output o;
    o.set_source_id("h");
    o.set_stream_id(stream);
    o.set_new_stream_state(state);
    o.set_is_end_of_stream(end);
    o.set_collected_events_count(n);
    return o;
  };
  auto state_of = [&](const std::string &stream) {
    std::string st, e;
    return db.get_state("elc", "h", stream, st, &e) == 1 ? st : std::string("(none)");
  };
  auto has_event = [&](const std::string &level, const std::string &needle) {
    for (const devctl::event_row &e : db.events())
      if (e.level == level && e.text.find(needle) != std::string::npos) return true;
    return false;
  };

  // The configuration first, then all three logs in one request.
  const devctl::answer first = post(devctl::make_message("cvc_ready", "", "elc"));
  const devctl::decode_result d = devctl::decode_packet(first.body, false);
  ASSERT_TRUE(d.ok && d.pkt.is_request("elc_config")) << d.pkt.name();
  common_proto::collect_list_input in;
  // After the configuration, one elc_collect_list request names all three streams in configured
  // order, none with a state yet.
  list_request(post(devctl::make_response("elc_config", cvc_proto::status_ok, "elc")), in);
  ASSERT_EQ(in.sources_list_size(), 3);
  const char *logs[] = {"Application", "System", "Custom"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(in.sources_list(i).source_id(), "h");
    EXPECT_EQ(in.sources_list(i).stream_id(), logs[i]);
    EXPECT_FALSE(in.sources_list(i).has_previous_stream_state());
  }

  // Application had nothing, System two events (one with binary data, one
  // whose field count no layout has); the list stopped there, so the
  // request comes again with the new states.
  common_proto::collect_list_output out;
  *out.add_collected_sources() = output("Application", "A1", true, 0);
  *out.add_collected_sources() = output("System", "S1", true, 3);
  // The third record has only two tab-separated fields, a count no layout matches. The System
  // output claims 3 events, which agrees with the three records.
  const std::vector<devctl::collected_record> recs = {
      {"2013-05-01T10:20:30-07:00", classic_line("System", 41, "010AFF")},
      {"2013-05-01T10:20:31-07:00", classic_line("System", 42, "")},
      {"2013-05-01T10:20:32-07:00", "only\ttwo"}};
  // Not every stream ended in this answer, so the same list request comes again. Application and
  // System carry their new states; Custom, absent from the output, still has none.
  list_request(post(devctl::make_response(
                   "elc_collect_list", cvc_proto::status_ok, "elc", out.SerializeAsString(),
                   {{"formatted_ts_logs", true, devctl::encode_formatted_ts_logs(recs)}})),
               in);
  ASSERT_EQ(in.sources_list_size(), 3);
  EXPECT_EQ(in.sources_list(0).previous_stream_state(), "A1");
  EXPECT_EQ(in.sources_list(1).previous_stream_state(), "S1");
  EXPECT_FALSE(in.sources_list(2).has_previous_stream_state());
  // The unknown-layout record gives a warning, not an error, and the records are still kept.
  EXPECT_TRUE(has_event("warning", "1 of 3 records are not event lines of a known layout"));

  std::vector<nlohmann::json> lines;
  {
    std::istringstream f(devprog::read_file(dir.path + "/r.jsonl"));
    std::string l;
    while (std::getline(f, l)) lines.push_back(nlohmann::json::parse(l, nullptr, false));
  }
  ASSERT_EQ(lines.size(), 3u);
  const nlohmann::json &j = lines[0];
  EXPECT_EQ(j["agent"], "elc");
  EXPECT_EQ(j["source"], "h");
  EXPECT_EQ(j["stream"], "System");
  EXPECT_EQ(j["timestamp"], "2013-05-01T10:20:30-07:00");
  EXPECT_EQ(j["text"], recs[0].text);
  // The 15-field line is parsed as the classic layout, and each field gets the name listed below.
  EXPECT_EQ(j["layout"], "classic");
  const std::pair<const char *, const char *> fields[] = {
      {"os_name", "MicrosoftWindowsServer2003"}, {"reserved", "0"}, {"log_name", "System"},
      {"sequence", "41"}, {"submit_time", "Wed May 01 10:20:30 PDT 2013"}, {"event_id", "7036"},
      {"source_name", "Svc"}, {"account", "NT AUTHORITY\\SYSTEM"}, {"sid_type", "Well Known Group"},
      {"event_type", "Information"}, {"computer", "HOST1"}, {"category", "None"}, {"binary", "010AFF"},
      {"message", "Service entered the running state."}, {"record_number", "41"}};
  for (const auto &[key, value] : fields) EXPECT_EQ(j[key], value) << key;
  // The marker's numbers: where the binary text starts, from the OS name.
  const std::string text = recs[0].text;
  // The OS name is found by searching, because the marker comes before it in the text.
  const std::size_t os_at = text.find("Microsoft");
  EXPECT_EQ(j["binary_length"], 6);
  // binary_position counts from the start of the OS name, as classic_line built the marker.
  EXPECT_EQ(text.substr(os_at + j["binary_position"].get<std::size_t>(), 6), "010AFF");
  // Without binary data the binary field is empty and no position is written.
  EXPECT_EQ(lines[1]["binary"], "");
  EXPECT_FALSE(lines[1].contains("binary_position"));
  // A record of unknown layout keeps its raw text but gets no layout and no named fields.
  EXPECT_EQ(lines[2]["text"], "only\ttwo");
  EXPECT_FALSE(lines[2].contains("layout"));
  EXPECT_FALSE(lines[2].contains("os_name"));
  EXPECT_EQ(state_of("Application"), "A1");
  EXPECT_EQ(state_of("System"), "S1");
  // As they arrive, events show their type, source and message.
  const std::vector<std::string> want_printed = {
      "h/System 2013-05-01T10:20:30-07:00 Information Svc: Service entered the running state.",
      "h/System 2013-05-01T10:20:31-07:00 Information Svc: Service entered the running state.",
      "h/System 2013-05-01T10:20:32-07:00 only\ttwo"};
  EXPECT_EQ(printed, want_printed);

  // The next answer fails at the first log: the round ends, nothing
  // stored, the failing stream named.
  common_proto::collect_list_output failed;
  failed.mutable_error_stream()->set_reason("collect_list_error");
  failed.mutable_error_stream()->set_source_id("h");
  failed.mutable_error_stream()->set_stream_id("Application");
  // The response status is ok, but the body carries error_stream. That ends the round with idle,
  // and the event names the stream and the list's size.
  const devctl::answer idle = post(devctl::make_response("elc_collect_list", cvc_proto::status_ok, "elc",
                                                         failed.SerializeAsString()));
  const devctl::decode_result di = devctl::decode_packet(idle.body, false);
  ASSERT_TRUE(di.ok && di.pkt.is_message("cvc_idle")) << di.pkt.name();
  EXPECT_TRUE(has_event("error", "collecting h/Application in elc_collect_list of 3 streams failed: "
                                 "collect_list_error"));
  // The failed answer leaves Application's stored state at A1.
  EXPECT_EQ(state_of("Application"), "A1");

  // A round where every log is at its end asks once and stops.
  cvc_control_proto::checkin_message c;
  // With the app version current, cv_ready goes straight to a list request, without elc_config.
  c.set_app_config_version(elc.configs[0].version);
  list_request(post(devctl::make_message("cvc_ready", c.SerializeAsString(), "elc")), in);
  common_proto::collect_list_output quiet;
  // Every stream ends with no events. After this one answer the agent is sent idle, although
  // max_batches is 3.
  for (const char *l : logs) *quiet.add_collected_sources() = output(l, "Q", true, 0);
  const devctl::answer done = post(devctl::make_response("elc_collect_list", cvc_proto::status_ok, "elc",
                                                         quiet.SerializeAsString()));
  const devctl::decode_result dd = devctl::decode_packet(done.body, false);
  ASSERT_TRUE(dd.ok && dd.pkt.is_message("cvc_idle")) << dd.pkt.name();
  // States from an all-quiet answer are still stored.
  EXPECT_EQ(state_of("Custom"), "Q");
}

TEST(DevctlDriver, UnregisteredAgentWithoutRegistrationIsLeftIdle) {
  devprog::temp_dir dir;
  devctl::scenario scen;
  std::string err;
  // A scenario with no register entry and no agents.
  ASSERT_TRUE(devctl::parse_scenario(R"({"idle_timeout": 12})", "n.json", dir.path, scen, &err)) << err;
  devctl::store db;
  devctl::record_file records;
  ASSERT_TRUE(db.open(dir.path + "/d.db", &err)) << err;
  ASSERT_TRUE(records.open(dir.path + "/r.jsonl", &err)) << err;
  // A driver built with no output callback.
  devctl::driver drv(scen, db, records);
  devctl::received r;
  r.method = "POST";
  r.path = path;
  // time and raw_body are left unset; handle() gets only method, path and the decoded packet.
  r.decoded = devctl::decode_packet(devctl::make_message("cvc_unregistered", "", "ffc"), false);
  const devctl::answer a = drv.handle(r);
  const devctl::decode_result d = devctl::decode_packet(a.body, false);
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_TRUE(d.pkt.is_message("cvc_idle"));
  // Exactly one event, saying the scenario has no "register" entry to answer the check-in with.
  ASSERT_EQ(db.events().size(), 1u);
  EXPECT_NE(db.events()[0].text.find("no \"register\""), std::string::npos);
}

}  // namespace
