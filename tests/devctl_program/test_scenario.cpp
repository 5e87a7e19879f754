// Scenario files: what a valid one turns into, and how faults are named
// (file, line, key).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "devctl_scenario.h"
#include "elc_proto.piqi.pb.h"
#include "ffc_proto.piqi.pb.h"
#include "master_proto.piqi.pb.h"
#include "cvc_control_proto.piqi.pb.h"

namespace {

const char valid[] = R"({
  // comments are allowed
  "listen": {"address": "127.0.0.2", "port": 9443},
  "tls": {"cert": "server_crt.pem", "key": "/abs/server_key.pem", "client_ca": "ca.pem"},
  "idle_timeout": 45,
  "register": {"host_uuid": "HOST-1", "role_instance_uuid": "ROLE-1"},
  "provisioning": {"ca_cert": "ca.pem", "ca_key": "ca_key.pem", "api_key": "K"},
  "store": {"records": "${DEVCTL_TEST_OUT}/r.jsonl"},
  "agents": {
    "master": {"idle_timeout": 7,
               "master_config": {"client": [{"name": "ffc", "instance_count": 2}]}},
    "ffc": {
      "cvc_config": {"config": {"log_level": "info", "log_mode": 1,
                                "compress_level": "compress_level_fast"}},
      "ffc_config": {
        "config_version": "v-7",
        "source_config_list": {"elem": [
          {"source_id": "s1", "skip_historical": false,
           "ffc_config": {"directory_path": "${DEVCTL_TEST_LOGS:-/var/log/app}",
                          "application_name": "app",
                          "stream": [
                            {"filename_pattern": "a.log*", "message_split_spec": {"single_line": true}},
                            {"filename_pattern": "b.log",
                             "message_split_spec": {"multiline_pattern":
                               {"str": "20", "type": "str", "match_mode": "begins"}}}]}}]}
      },
      "collect": {"interval": 3, "limit": 50}
    },
    "elc": {"collect": {"streams": [{"source_id": "h", "stream_id": "System"}], "max_batches": 2}}
  }
})";

// The environment is set before parsing because ${...} references are expanded inside
// parse_scenario. DEVCTL_TEST_OUT has no default, so it must exist. DEVCTL_TEST_LOGS is removed so
// that its ":-" fallback "/var/log/app" is the value taken.
TEST(DevctlScenario, ValidScenarioBecomesServerOptionsConfigurationsAndStreams) {
  setenv("DEVCTL_TEST_OUT", "/out", 1);
  unsetenv("DEVCTL_TEST_LOGS");
  devctl::scenario s;
  std::string err;
  // "/base" is the directory that relative paths are resolved against: "server_crt.pem" becomes
  // "/base/server_crt.pem", while "/abs/server_key.pem" is kept as written. On failure err holds
  // the message, and the ASSERT prints it.
  ASSERT_TRUE(devctl::parse_scenario(valid, "v.json", "/base", s, &err)) << err;

  EXPECT_EQ(s.server.address, "127.0.0.2");
  EXPECT_EQ(s.server.port, 9443);
  ASSERT_TRUE(s.server.tls);
  EXPECT_EQ(s.server.tls->cert_file, "/base/server_crt.pem");  // relative to the file
  EXPECT_EQ(s.server.tls->key_file, "/abs/server_key.pem");
  EXPECT_EQ(s.server.tls->client_ca_file, "/base/ca.pem");
  EXPECT_EQ(s.idle_timeout, 45u);
  EXPECT_EQ(s.host_uuid, "HOST-1");
  EXPECT_EQ(s.role_instance_uuid, "ROLE-1");
  ASSERT_TRUE(s.provisioning);
  // ca_key is resolved against the base directory in the same way as the TLS files, so every
  // path-valued key follows one rule.
  EXPECT_EQ(s.provisioning->ca_key, "/base/ca_key.pem");
  EXPECT_EQ(s.records, "/out/r.jsonl");     // from the environment
  EXPECT_EQ(s.database, "/base/devctl.db");  // default, next to the file

  const devctl::scenario_agent *m = s.find_agent("master");
  ASSERT_NE(m, nullptr);
  // The agent's own idle_timeout of 7 applies to it alone; the scenario-wide value stays 45.
  EXPECT_EQ(m->idle_timeout, 7u);
  // The master agent has no collect section, so its collect flag tests false.
  EXPECT_FALSE(m->collect);
  ASSERT_EQ(m->configs.size(), 1u);
  EXPECT_EQ(m->configs[0].request, "master_config");
  // params is held through a generic message pointer. This cast is only valid because the request
  // is "master_config", which the line above checks.
  const auto &mc = static_cast<const master_proto::config_input &>(*m->configs[0].params);
  ASSERT_EQ(mc.client_size(), 1);
  EXPECT_EQ(mc.client(0).instance_count(), 2u);
  // No version given: one derived from the content, and sent with it.
  EXPECT_EQ(m->configs[0].version.rfind("devctl-", 0), 0u) << m->configs[0].version;
  // The derived version is also written into the message's config_version, so the agent receives
  // the same string the scenario records.
  EXPECT_EQ(mc.config_version(), m->configs[0].version);

  const devctl::scenario_agent *f = s.find_agent("ffc");
  ASSERT_NE(f, nullptr);
  // cvc_config and ffc_config give one entry each. The collect section is not a configuration and
  // adds none.
  ASSERT_EQ(f->configs.size(), 2u);
  EXPECT_EQ(f->configs[0].request, "cvc_config");  // the library's first
  EXPECT_TRUE(f->configs[0].library);
  const auto &cc = static_cast<const cvc_control_proto::config_input &>(*f->configs[0].params);
  EXPECT_EQ(cc.config().log_mode(), cvc_config::log_mode_embed);  // enum by number
  // compress_level was given by its symbolic name, so an enum accepts either its number or its
  // name.
  EXPECT_EQ(cc.config().compress_level(), cvc_config::compress_level_fast);
  EXPECT_EQ(f->configs[1].request, "ffc_config");
  EXPECT_FALSE(f->configs[1].library);
  // An explicit config_version is used exactly as given, with no derived "devctl-" version.
  EXPECT_EQ(f->configs[1].version, "v-7");
  const auto &fc = static_cast<const ffc_proto::config_input &>(*f->configs[1].params);
  // IsInitialized confirms that the parser set every required protobuf field; otherwise
  // InitializationErrorString names the missing ones.
  ASSERT_TRUE(fc.IsInitialized()) << fc.InitializationErrorString();
  const auto &src = fc.source_config_list().elem(0);
  // An explicit false must come through as false, not be dropped as if the key were absent.
  EXPECT_FALSE(src.skip_historical());
  EXPECT_EQ(src.ffc_config().directory_path(), "/var/log/app");  // the default
  // The strings "str" and "begins" in multiline_pattern map to the enum values ffc_config::str and
  // ffc_config::begins.
  EXPECT_EQ(src.ffc_config().stream(1).message_split_spec().multiline_pattern().type(),
            ffc_config::str);
  EXPECT_EQ(src.ffc_config().stream(1).message_split_spec().multiline_pattern().match_mode(),
            ffc_config::begins);
  // The collect section turns collection on for ffc, with the interval and limit taken as written.
  EXPECT_TRUE(f->collect);
  EXPECT_EQ(f->interval, 3u);
  EXPECT_EQ(f->limit, 50u);
  // Without a list, every stream of the configuration is collected.
  ASSERT_EQ(f->streams.size(), 2u);
  // Each derived stream pairs the source's source_id with one stream's filename_pattern, in
  // configuration order. The pattern "a.log*" becomes the stream id as written, wildcard included.
  EXPECT_EQ(f->streams[0].source_id, "s1");
  EXPECT_EQ(f->streams[0].stream_id, "a.log*");
  EXPECT_EQ(f->streams[1].stream_id, "b.log");

  const devctl::scenario_agent *e = s.find_agent("elc");
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->streams.size(), 1u);
  EXPECT_EQ(e->streams[0].stream_id, "System");
  // The elc agent gave max_batches but no limit, so limit tests false.
  EXPECT_EQ(e->max_batches, 2u);
  EXPECT_FALSE(e->limit);
}

// An event-log collector: its configuration, the collection request
// chosen from it and the streams taken from its sources' logs.
TEST(DevctlScenario, EventLogAgentCollectsTheLogsOfItsConfiguration) {
  // The first elc agent takes its streams from its configuration, since its collect section has
  // only an interval. "elc-list" picks the list request by name and names its own stream, although
  // its source lists no stream.
  const char text[] = R"({"agents": {
    "elc": {
      "elc_config": {"source_config_list": {"elem": [
        {"source_id": "local", "skip_historical": false, "collection_batch_size": 1,
         "elc_config": {"stream": ["Application", "System"]}},
        {"source_id": "other", "elc_config": {"stream": ["Security"]}}]}},
      "collect": {"interval": 4}
    },
    "elc-list": {
      "elc_config": {"source_config_list": {"elem": [{"source_id": "local"}]}},
      "collect": {"request": "elc_collect_list", "limit": 9,
                  "streams": [{"source_id": "local", "stream_id": "Custom"}]}
    }
  }})";
  devctl::scenario s;
  std::string err;
  // The base directory is empty because this text has no relative paths.
  ASSERT_TRUE(devctl::parse_scenario(text, "e.json", "", s, &err)) << err;
  const devctl::scenario_agent *e = s.find_agent("elc");
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->configs.size(), 1u);
  EXPECT_EQ(e->configs[0].request, "elc_config");
  EXPECT_FALSE(e->configs[0].library);
  const auto &ec = static_cast<const elc_proto::config_input &>(*e->configs[0].params);
  ASSERT_TRUE(ec.IsInitialized()) << ec.InitializationErrorString();
  EXPECT_EQ(ec.source_config_list().elem(0).collection_batch_size(), 1u);
  EXPECT_FALSE(ec.source_config_list().elem(0).skip_historical());
  // No config_version is given, so one is derived and written into the message, as for master.
  EXPECT_EQ(ec.config_version(), e->configs[0].version);
  // With no "request" in collect, the request is "elc_collect". For it collect_list() is false and
  // event_lines() is true.
  EXPECT_EQ(e->collect_request, "elc_collect");
  EXPECT_FALSE(e->collect_list());
  EXPECT_TRUE(e->event_lines());
  EXPECT_EQ(e->interval, 4u);
  // Every entry of each source's elc_config.stream list becomes one stream, in source order and
  // then list order. "local" gives Application and System, and "other" gives Security.
  ASSERT_EQ(e->streams.size(), 3u);
  const std::pair<const char *, const char *> want[] = {
      {"local", "Application"}, {"local", "System"}, {"other", "Security"}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(e->streams[i].source_id, want[i].first);
    EXPECT_EQ(e->streams[i].stream_id, want[i].second);
  }

  const devctl::scenario_agent *l = s.find_agent("elc-list");
  ASSERT_NE(l, nullptr);
  // Naming "elc_collect_list" makes collect_list() true. The explicit streams list replaces any
  // derived from the configuration, so only "Custom" remains.
  EXPECT_EQ(l->collect_request, "elc_collect_list");
  EXPECT_TRUE(l->collect_list());
  EXPECT_EQ(l->limit, 9u);
  ASSERT_EQ(l->streams.size(), 1u);
  EXPECT_EQ(l->streams[0].stream_id, "Custom");
}

TEST(DevctlScenario, DerivedVersionFollowsTheContent) {
  // version_of builds a minimal master scenario that differs only in instance_count and returns
  // the derived version. It returns an empty string, rather than indexing an empty vector, when
  // parsing produced no agent or config.
  auto version_of = [](const std::string &count) {
    devctl::scenario s;
    std::string err;
    const std::string text = R"({"agents": {"master": {"master_config": {"client": [{"name": "ffc", "instance_count": )" +
                             count + "}]}}}}";
    EXPECT_TRUE(devctl::parse_scenario(text, "m.json", "", s, &err)) << err;
    return s.agents.empty() || s.agents[0].configs.empty() ? std::string() : s.agents[0].configs[0].version;
  };
  // The same text gives the same version, so the version depends on the content alone and not on
  // the time or a counter; changing one count from 1 to 2 changes it.
  EXPECT_EQ(version_of("1"), version_of("1"));
  EXPECT_NE(version_of("1"), version_of("2"));
}

// Lines are counted from 1 by the newlines in the text, and a message gives the line of the faulty
// key or value.
TEST(DevctlScenario, FaultsNameTheFileTheLineAndTheKey) {
  unsetenv("DEVCTL_TEST_UNSET");
  struct bad_case {
    const char *what;
    std::string text;
    // Fragments are searched for separately, so their order in the message does not matter.
    std::vector<std::string> expected;  // all must appear in the message
  };
  // Each text puts its fault on a known line with \n. In the first case "agnets" follows two
  // newlines, so the message starts "b.json:3:" and also contains the valid key "agents". Range
  // faults must quote both the bound and the value given, such as 65535 and 70000. A duplicate key
  // is reported at its second occurrence. An unset variable without a ":-" default is an error.
  const std::vector<bad_case> cases = {
      {"unknown top-level key", "{\n  \"listen\": {},\n  \"agnets\": {}\n}",
       {"b.json:3:", "unknown key \"agnets\" at the top level", "agents"}},
      {"unknown key in an agent", "{\"agents\": {\n \"ffc\": {\n  \"colect\": {}\n }\n}}",
       {"b.json:3:", "unknown key \"colect\" in agents.ffc", "collect"}},
      {"unknown field of a configuration",
       "{\"agents\": {\"master\": {\"master_config\": {\n\"clients\": []}}}}",
       {"b.json:2:", "unknown key \"clients\" in agents.master.master_config", "client"}},
      {"port of the wrong type", "{\"listen\": {\n  \"port\": \"8443\"\n}}",
       {"b.json:2:", "\"listen.port\" must be a whole number", "not a string"}},
      {"port out of range", "{\"listen\": {\"port\": 70000}}",
       {"b.json:1:", "\"listen.port\"", "65535", "70000"}},
      {"boolean given as text",
       "{\"agents\": {\"ffc\": {\"ffc_config\": {\"source_config_list\": {\"elem\": [\n"
       "{\"source_id\": \"s\",\n \"skip_historical\": \"no\",\n"
       " \"ffc_config\": {\"directory_path\": \"/d\", \"application_name\": \"a\"}}]}}}}}",
       {"b.json:3:", "\"agents.ffc.ffc_config.source_config_list.elem[0].skip_historical\"",
        "true or false"}},
      {"negative count",
       "{\"agents\": {\"master\": {\"master_config\": {\"client\": [\n"
       "  {\"name\": \"ffc\", \"instance_count\": -1}]}}}}",
       {"b.json:2:", "instance_count", "from 0 to 4294967295", "-1"}},
      {"unknown enum value",
       "{\"agents\": {\"ffc\": {\"cvc_config\": {\"config\": {\n"
       " \"log_level\": \"loud\", \"log_mode\": \"log_mode_embed\", \"compress_level\": 0}}}}}",
       {"b.json:2:", "log_level", "must be one of", "debug", "\"loud\""}},
      {"missing required field of a configuration",
       "{\"agents\": {\"ffc\": {\"ffc_config\": {\"source_config_list\": {\"elem\": [\n"
       "  {\"source_id\": \"s\", \"ffc_config\": {\n    \"application_name\": \"a\"}}]}}}}}",
       {"b.json:2:", "missing key \"directory_path\"",
        "agents.ffc.ffc_config.source_config_list.elem[0].ffc_config"}},
      {"missing required key of the scenario", "{\n\"register\": {\"role_instance_uuid\": \"r\"}}",
       {"b.json:2:", "missing key \"host_uuid\" in register"}},
      {"tls without a key", "{\"tls\":\n {\"cert\": \"c.pem\"}}", {"b.json:2:", "missing key \"key\" in tls"}},
      {"stream entry without an id",
       "{\"agents\": {\"ffc\": {\"collect\": {\"streams\": [\n {\"source_id\": \"s\"}]}}}}",
       {"b.json:2:", "missing key \"stream_id\" in agents.ffc.collect.streams[0]"}},
      {"collect with nothing to collect", "{\"agents\": {\"ffc\": {\n\"collect\": {}}}}",
       {"b.json:2:", "agents.ffc.collect", "no \"streams\""}},
      {"array expected", "{\"agents\": {\"master\": {\"master_config\": {\n\"client\": {}}}}}",
       {"b.json:2:", "\"agents.master.master_config.client\" must be an array", "not an object"}},
      {"key given twice", "{\"idle_timeout\": 1,\n\"idle_timeout\": 2}",
       {"b.json:2:", "\"idle_timeout\" appears twice"}},
      {"unset environment variable", "{\"store\": {\n\"records\": \"${DEVCTL_TEST_UNSET}/r\"}}",
       {"b.json:2:", "store.records", "DEVCTL_TEST_UNSET is not set"}},
      {"syntax error", "{\n  \"listen\": {\"port\": 1,}\n}", {"b.json:2:", "syntax error"}},
      {"not an object", "[1, 2]", {"b.json:1:", "must be an object", "not an array"}},
      {"empty host uuid", "{\"register\": {\n\"host_uuid\": \"\"}}", {"b.json:2:", "host_uuid", "empty"}},
      {"event-log source without its id",
       "{\"agents\": {\"elc\": {\"elc_config\": {\"source_config_list\": {\"elem\": [\n"
       "  {\"skip_historical\": true}]}}}}}",
       {"b.json:2:", "missing key \"source_id\"", "agents.elc.elc_config.source_config_list.elem[0]"}},
      {"event-log agent naming no log",
       "{\"agents\": {\"elc\": {\"elc_config\": {\"source_config_list\": {\"elem\": [\n"
       "  {\"source_id\": \"h\"}]}},\n\"collect\": {}}}}",
       {"b.json:3:", "agents.elc.collect", "names an event log"}},
      {"unknown collection request",
       "{\"agents\": {\"elc\": {\"collect\": {\"streams\": [],\n\"request\": \"elc_colect\"}}}}",
       {"b.json:2:", "\"agents.elc.collect.request\" must be one of", "elc_collect_list", "\"elc_colect\""}},
      {"collection request of the other collector",
       "{\"agents\": {\"elc\": {\"elc_config\": {\"source_config_list\": {\"elem\": []}},\n"
       "\"collect\": {\"streams\": [],\n\"request\": \"ffc_collect\"}}}}",
       {"b.json:3:", "\"ffc_collect\" is not a request of an agent with \"elc_config\""}},
      {"two collectors in one agent",
       "{\"agents\": {\"x\": {\"ffc_config\": {\"source_config_list\": {\"elem\": []}},\n"
       "\"elc_config\": {\"source_config_list\": {\"elem\": []}}}}}",
       {"b.json:2:", "with \"ffc_config\" or \"elc_config\", not both"}},
  };
  // Every case parses with an empty base directory and must fail. Each expected fragment is then
  // looked for in the one error string.
  for (const bad_case &c : cases) {
    SCOPED_TRACE(c.what);
    devctl::scenario s;
    std::string err;
    EXPECT_FALSE(devctl::parse_scenario(c.text, "b.json", "", s, &err));
    for (const std::string &e : c.expected) EXPECT_NE(err.find(e), std::string::npos) << "want: " << e << "\ngot: " << err;
  }
}

TEST(DevctlScenario, EveryFaultIsReportedNotOnlyTheFirst) {
  devctl::scenario s;
  std::string err;
  const char text[] = "{\n\"idle_timeout\": -5,\n\"listen\": {\"adress\": \"x\"},\n\"agents\": 3\n}";
  // The parser keeps going after the first fault, so err must hold a line-prefixed message for
  // each of the three.
  ASSERT_FALSE(devctl::parse_scenario(text, "m.json", "", s, &err));
  EXPECT_NE(err.find("m.json:2:"), std::string::npos) << err;
  EXPECT_NE(err.find("m.json:3: unknown key \"adress\""), std::string::npos) << err;
  EXPECT_NE(err.find("m.json:4: \"agents\" must be an object"), std::string::npos) << err;
}

// Time zones and date patterns the collector would refuse are refused by
// the check, at the line of the value at fault; what it accepts passes.
TEST(DevctlScenario, ZonesAndDatePatternsAreCheckedAsTheCollectorDoes) {
  auto scenario_with = [](const std::string &zone, const std::string &stream) {
    return "{\"agents\": {\"ffc\": {\"ffc_config\": {\"source_config_list\": {\"elem\": [{\n"
           "\"source_id\": \"s\",\n" +
           (zone.empty() ? std::string() : "\"host_timezone\": \"" + zone + "\",\n") +
           "\"ffc_config\": {\"directory_path\": \"/l\", \"application_name\": \"a\",\n"
           "\"stream\": [{\"filename_pattern\": \"x*\", \"message_split_spec\": {\"single_line\": true}" +
           stream + "}]}}]}}}}}";
  };
  // An empty expect means the scenario must parse; otherwise parsing must fail and every fragment
  // must appear. A zone is only checked when a timestamp pattern would use it, so "US/Estern" with
  // no pattern is accepted. The 256-byte pattern is one past the 255-byte limit.
  struct {
    const char *what;
    std::string zone, stream;
    std::vector<std::string> expect;  // empty: valid
  } cases[] = {
      {"syslog in a zone", "US/Eastern", ",\n\"message_timestamp_pattern\": \"A DD hh:mm:ss\"", {}},
      {"ISO with offset, machine zone", "", ",\n\"message_timestamp_pattern\": \"YYYY-MM-DDThh:mm:ss Z2\"", {}},
      {"unused zone typo (the collector compiles nothing)", "US/Estern", "", {}},
      {"zone typo", "US/Estern", ",\n\"message_timestamp_pattern\": \"A DD hh:mm:ss\"",
       {"z.json:3:", "host_timezone", "invalid timezone \"US/Estern\"", "not a time zone name"}},
      {"zone not in the table", "Europe/Berlin", ",\n\"filename_timestamp_pattern\": \"YYYYMMDD\"",
       {"z.json:3:", "invalid timezone \"Europe/Berlin\""}},
      {"bad zone token", "GMT", ",\n\"filename_timestamp_pattern\": \"YYYY Z3\"",
       {"z.json:6:", "stream[0].filename_timestamp_pattern", "invalid date pattern \"YYYY Z3\"",
        "Z must be followed by 1"}},
      {"pattern too long", "", ",\n\"message_timestamp_pattern\": \"" + std::string(256, 'h') + "\"",
       {"z.json:5:", "at most 255 bytes"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    devctl::scenario s;
    std::string err;
    const bool ok = devctl::parse_scenario(scenario_with(c.zone, c.stream), "z.json", "", s, &err);
    // ok must equal expect.empty(), so a valid case that is rejected fails and a faulty case that
    // is accepted fails.
    EXPECT_EQ(ok, c.expect.empty()) << err;
    for (const std::string &e : c.expect) EXPECT_NE(err.find(e), std::string::npos) << e << "\n" << err;
  }
}

// The example scenarios the README points to stay valid.
TEST(DevctlScenario, ShippedScenariosAreValid) {
  // The shipped files reference these variables, and a reference without a default fails to load
  // if its variable is unset. They are removed at the end so that later tests do not see them.
  setenv("CV_DEMO_DIR", "/demo", 1);
  setenv("CV_DEMO_LOGS", "/var/log", 1);
  setenv("CV_DEMO_PATTERN", "syslog*", 1);
  setenv("CV_DEMO_HOST_PASSWORD", "pw", 1);
  int seen = 0;
  for (const auto &e : std::filesystem::directory_iterator(CV_SCENARIO_DIR)) {
    // Only .json files count as scenarios; anything else in the directory is skipped.
    if (e.path().extension() != ".json") continue;
    SCOPED_TRACE(e.path().string());
    ++seen;
    devctl::scenario s;
    std::string err;
    // load_scenario reads the file itself, unlike parse_scenario, which is given the text.
    EXPECT_TRUE(devctl::load_scenario(e.path().string(), s, &err)) << err;
    // A collector under its agent-mode instance id, or the first instance
    // of the remote event-log collector.
    EXPECT_TRUE(s.find_agent("ffc") != nullptr || s.find_agent("elc") != nullptr ||
                s.find_agent("elc0") != nullptr);
  }
  // At least three files must have been checked, so an empty or wrong directory cannot pass with
  // no cases run.
  EXPECT_GE(seen, 3);
  for (const char *v : {"CV_DEMO_DIR", "CV_DEMO_LOGS", "CV_DEMO_PATTERN", "CV_DEMO_HOST_PASSWORD"}) unsetenv(v);
}

TEST(DevctlScenario, UnreadableFileIsAnError) {
  devctl::scenario s;
  std::string err;
  EXPECT_FALSE(devctl::load_scenario("/nonexistent/dir/s.json", s, &err));
  // The message starts with the path followed by ": cannot read the scenario".
  EXPECT_NE(err.find("/nonexistent/dir/s.json: cannot read the scenario"), std::string::npos) << err;
}

}  // namespace
