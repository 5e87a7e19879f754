// The controller session end to end: the library's loop (in a child
// process) and the real cv-ffc program against the development controller
// on loopback, over HTTP and HTTPS with client certificates.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <string>
#include <vector>

#include "net_ports.h"
#include "cvc_control_proto.piqi.pb.h"
#include "cvc_health.piqi.pb.h"
#include "devctl_controller.h"
#include "devctl_packet.h"
#include "devctl_test_ca.h"
#include "kobj/plat_kobj.h"
#include "session_support.h"

using namespace cvtest;
using devctl::answer;

namespace {

constexpr auto kWait = 15s;

struct session_fixture : ::testing::Test {
  temp_dir root;
  std::string base;
  devctl::controller ctl;
  agent_process agent;

  void SetUp() override {
    ASSERT_FALSE(root.path.empty());
    base = root.sub("base");
  }

  void start_http() {
    std::string err;
    ASSERT_TRUE(ctl.start({}, &err)) << err;
  }

  std::vector<std::string> http_args() {
    return {root.path + "/cv-ffc", "-H", "127.0.0.1", "-P",
            std::to_string(ctl.port()), "--no-https", "--root-dir", base,
            "-s", "-t", "standalone"};
  }

  devctl::received next() {
    auto r = ctl.next(kWait);
    EXPECT_TRUE(r.has_value()) << "no packet from the agent";
    if (!r) throw std::runtime_error("no packet");
    EXPECT_TRUE(r->ok()) << devctl::describe(r);
    return *r;
  }

  // The response to the request just answered, as the agent sent it.
  cvc_proto::response response_of(const devctl::received &r) {
    EXPECT_EQ(r.kind(), devctl::packet_kind::response) << devctl::describe(r);
    return r.pkt().header.response();
  }
};

cvc_control_proto::register_input reg(const std::string &host) {
  cvc_control_proto::register_input in;
  in.set_host_uuid(host);
  return in;
}

cvc_control_proto::config_input config_with_level(cvc_config::compress_level l) {
  cvc_control_proto::config_input in;
  cvc_config::config *c = in.mutable_config();
  c->set_log_level(cvc_config::debug);
  c->set_log_mode(cvc_config::log_mode_embed);
  c->set_compress_level(l);
  in.set_config_version("v-" + std::to_string(static_cast<int>(l)));
  return in;
}

using cvtest::closed_port;

TEST_F(session_fixture, LibraryHandlesItsOwnRequestsAndMessages) {
  start_http();
  write_text(base + "/deployment.json", "{\"customer\": \"c-1\"}");
  start_library_agent(agent, root.path, http_args(), false);

  // Unregistered: "cvc_unregistered" with the deployment text.
  auto r = next();
  ASSERT_TRUE(r.is_message("cvc_unregistered")) << devctl::describe(r);
  EXPECT_EQ(r.pkt().header.message().size(), 0u);
  EXPECT_EQ(r.pkt().header.message().instance_id(), "ffc");
  EXPECT_EQ(r.path, "/gathernet/log/agent/ffc");
  const devctl::section *md = r.find_section("host_metadata");
  ASSERT_NE(md, nullptr);
  std::string checkin_metadata = md->data;
  const devctl::section *dep = r.find_section("deployment_json");
  ASSERT_NE(dep, nullptr);
  EXPECT_EQ(dep->data, "{\"customer\": \"c-1\"}");
  const std::string *subject = r.header("X-SSL-Certificate-Subject");
  ASSERT_NE(subject, nullptr);
  EXPECT_EQ(*subject,
            "/C=US/ST=TEXAS/O=Corvane, inc./OU=00000000-0000-0000-0000-"
            "000000000000/OU=host/CN=00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(r.header("Content-Encoding"), nullptr);

  // Registration without a host uuid is refused in agent mode.
  ASSERT_TRUE(ctl.answer(answer::request("cvc_register", reg(""))));
  r = next();
  ASSERT_TRUE(r.is_response("cvc_register", cvc_proto::status_error))
      << devctl::describe(r);
  cvc_control_proto::register_error rerr;
  ASSERT_TRUE(rerr.ParseFromString(r.pkt().body));
  EXPECT_EQ(rerr.reason(), "no host uuid for agent registration");
  EXPECT_TRUE(has_log(r, "CVC00082")) << "the refusal is logged and shipped";

  ASSERT_TRUE(ctl.answer(answer::request("cvc_register", reg("HOST-1"))));
  r = next();
  EXPECT_TRUE(r.is_response("cvc_register", cvc_proto::status_ok));
  EXPECT_EQ(response_of(r).instance_id(), "ffc");

  // Requests nobody handles, bad packets and bad parameters.
  struct refusal {
    answer ans;
    const char *request_name;
    int code;
    const char *text;
  } refusals[] = {
      {answer::request("ffc_collect"), "ffc_collect", 404,
       "no request handler is registered"},
      {answer::packet(devctl::make_response("x", cvc_proto::status_ok, "ctl")),
       "", 400, "bad packet: request or message expected"},
      {answer::request("cvc_config", std::string("\x0a\x02\x08", 3)),
       "cvc_config", 400, "failed to parse request parameters"},
      {answer::request("cvc_register", std::string("\xff\xff", 2)),
       "cvc_register", 400, "failed to parse request parameters"},
  };
  for (auto &c : refusals) {
    ASSERT_TRUE(ctl.answer(c.ans));
    r = next();
    cvc_proto::response resp = response_of(r);
    EXPECT_EQ(resp.status(), cvc_proto::status_protocol_error) << c.text;
    EXPECT_EQ(resp.request_name(), c.request_name);
    EXPECT_EQ(static_cast<int>(resp.error_code()), c.code) << c.text;
    EXPECT_EQ(resp.error_text(), c.text);
  }

  ASSERT_TRUE(ctl.answer(answer::request("cvc_initialize")));
  r = next();
  EXPECT_TRUE(r.is_response("cvc_initialize", cvc_proto::status_ok));
  // the request answers the host metadata record
  ASSERT_TRUE(ctl.answer(answer::request("cvc_get_host_metadata")));
  r = next();
  ASSERT_TRUE(r.is_response("cvc_get_host_metadata", cvc_proto::status_ok))
      << devctl::describe(r);
  cvc_control_proto::get_host_metadata_output mout;
  ASSERT_TRUE(mout.ParseFromString(r.pkt().body));
  EXPECT_EQ(mout.metadata().data_checksum().size(), 20u);
  // registration made the record stale: it was gathered again with the id
  EXPECT_EQ(mout.metadata().host_uuid(), "HOST-1");
  host_metadata::metadata before;
  ASSERT_TRUE(before.ParseFromString(checkin_metadata));
  EXPECT_FALSE(before.has_host_uuid());

  // Compression switches on and off between packets.
  ASSERT_TRUE(ctl.answer(answer::request(
      "cvc_config", config_with_level(cvc_config::compress_level_normal))));
  r = next();
  EXPECT_TRUE(r.deflated);
  EXPECT_TRUE(r.is_response("cvc_config", cvc_proto::status_ok))
      << devctl::describe(r);
  ASSERT_TRUE(ctl.answer(answer::request("cvc_initialize")));
  r = next();
  EXPECT_TRUE(r.deflated);
  ASSERT_TRUE(ctl.answer(answer::request(
      "cvc_config", config_with_level(cvc_config::compress_level_none))));
  r = next();
  EXPECT_FALSE(r.deflated);
  EXPECT_EQ(r.header("Content-Encoding"), nullptr);
  ASSERT_TRUE(ctl.answer(answer::request(
      "cvc_config", config_with_level(cvc_config::compress_level_best))));
  r = next();
  EXPECT_TRUE(r.deflated);
  EXPECT_TRUE(r.is_response("cvc_config", cvc_proto::status_ok));

  // Idle 0: registered now, so the next check-in is "cvc_hello" carrying
  // the configuration version in force, then "cvc_ready".
  ASSERT_TRUE(ctl.answer(answer::idle(0)));
  r = next();
  ASSERT_TRUE(r.is_message("cvc_hello")) << devctl::describe(r);
  cvc_control_proto::checkin_message checkin;
  ASSERT_TRUE(checkin.ParseFromString(r.pkt().body));
  EXPECT_EQ(checkin.app_version(), "1.0.30");
  EXPECT_EQ(checkin.cvc_version(), "0.7.0-25-gf5a7db1-rel-v1.0.30");
  EXPECT_EQ(checkin.cvc_config_version(), "v-9");
  EXPECT_FALSE(checkin.has_app_config_version());
  subject = r.header("X-SSL-Certificate-Subject");
  ASSERT_NE(subject, nullptr);
  EXPECT_NE(subject->find("/CN=HOST-1"), std::string::npos) << *subject;

  ASSERT_TRUE(ctl.answer(answer::message("no_such_message")));
  r = next();
  EXPECT_TRUE(r.is_message("cvc_ready")) << devctl::describe(r);
  EXPECT_TRUE(has_log(r, "received unknown message: no_such_message"));

  // An idle message whose body does not parse keeps the timeout (0).
  ASSERT_TRUE(ctl.answer(answer::message("cvc_idle", std::string("\x08", 1))));
  r = next();
  EXPECT_TRUE(r.is_message("cvc_ready"));
  EXPECT_TRUE(has_log(r, "[PROTO] failed to parse message cvc_idle"));

  // An idle time beyond the signed range is cut to the largest one, not
  // skipped (which would check in again at once).
  ASSERT_TRUE(ctl.answer(answer::idle(4294967295u)));
  EXPECT_EQ(agent.next_pause(kWait), std::optional<int64_t>(2147483647));
}

TEST_F(session_fixture, ProductHandlerAnswersAndCanStopTheLoop) {
  start_http();
  start_library_agent(agent, root.path, http_args(), true);
  auto r = next();
  ASSERT_TRUE(r.is_message("cvc_unregistered"));
  ASSERT_TRUE(ctl.answer(answer::request("test_echo")));
  r = next();
  EXPECT_TRUE(r.is_response("test_echo", cvc_proto::status_ok));
  ASSERT_TRUE(ctl.answer(answer::request("other")));
  r = next();
  EXPECT_EQ(response_of(r).error_text(), "unknown test request name");
  // A handler returning non-zero ends the loop with 100, sending nothing.
  ASSERT_TRUE(ctl.answer(answer::request("test_stop")));
  EXPECT_EQ(agent.wait_exit(kWait), 100);
  EXPECT_FALSE(ctl.next(200ms).has_value());
}

// An output that cannot be serialised (a required field missing) becomes a
// protocol error; the sections that follow are read as sections.
TEST_F(session_fixture, UnbuildableResponseBecomesAProtocolError) {
  start_http();
  start_library_agent(agent, root.path, http_args(), true);
  auto r = next();
  ASSERT_TRUE(r.is_message("cvc_unregistered"));
  for (const char *name : {"test_unbuildable", "test_unbuildable_error"}) {
    ASSERT_TRUE(ctl.answer(answer::request(name)));
    r = next();
    ASSERT_TRUE(r.is_response(name, cvc_proto::status_protocol_error)) << devctl::describe(r);
    EXPECT_EQ(response_of(r).error_code(), cvc_proto::internal_error);
    EXPECT_EQ(response_of(r).error_text(), "failed to build response");
    EXPECT_NE(r.find_section("cvc_health_update"), nullptr) << devctl::describe(r);
    EXPECT_TRUE(has_log(r, "CVC00093")) << name;
  }
  ASSERT_TRUE(ctl.answer(answer::request("test_echo")));
  EXPECT_TRUE(next().is_response("test_echo", cvc_proto::status_ok));
}

// A pending health update rides on the next packet until one is delivered.
TEST_F(session_fixture, HealthUpdateTravelsUntilDelivered) {
  start_http();
  start_library_agent(agent, root.path, http_args(), true);
  auto r = next();
  EXPECT_EQ(r.find_section("cvc_health_update"), nullptr);
  ASSERT_TRUE(ctl.answer(answer::request("test_health")));
  r = next();
  const devctl::section *h = r.find_section("cvc_health_update");
  ASSERT_NE(h, nullptr) << devctl::describe(r);
  cvc_health::status_update u;
  ASSERT_TRUE(h->parse(u));
  EXPECT_EQ(u.status(), cvc_health::STATUS_WARNING);
  EXPECT_NEAR(static_cast<double>(u.timestamp()), static_cast<double>(time(nullptr)), 30);
  ASSERT_EQ(u.item_size(), 1);
  EXPECT_EQ(u.item(0).details(), "TST00001 health probe: (5) Access is denied.");
  // delivered: the next packet carries none
  ASSERT_TRUE(ctl.answer(answer::request("test_echo")));
  r = next();
  EXPECT_EQ(r.find_section("cvc_health_update"), nullptr);
  // a failed send keeps it for the packet after
  ASSERT_TRUE(ctl.answer(answer::request("test_health")));
  r = next();
  ASSERT_NE(r.find_section("cvc_health_update"), nullptr);
  ASSERT_TRUE(ctl.answer(answer::request("test_health")));
  ASSERT_TRUE(ctl.next(kWait).has_value());
  ASSERT_TRUE(ctl.answer(answer::close_without_answer()));
  r = next();
  h = r.find_section("cvc_health_update");
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(h->parse(u));
  EXPECT_EQ(u.item_size(), 1) << "the update of the failed send is kept";
}

// Every transport or packet fault sends the loop to a short pause and a new
// check-in; the failure is logged with its identifier.
TEST_F(session_fixture, FaultsLeadToAShortPauseAndANewCheckIn) {
  start_http();
  start_library_agent(agent, root.path, http_args(), false);
  std::string header_past_data("\x01\x00\x00\x00\x00\x40\x0a\x02", 8);
  std::string bad_header("\x01\x00\x00\x00\x00\x03\xff\xff\xff", 9);
  std::string size_past_data =
      devctl::make_request("cvc_config", std::string(4, 'x'));
  size_past_data.resize(size_past_data.size() - 2);
  struct fault {
    const char *what;
    answer ans;
    const char *log_id;
  } faults[] = {
      {"empty body", answer::empty(), "CVC00059"},
      {"5-byte packet", answer::packet("\x01\x00\x00\x00\x00"), "CVC01209"},
      {"header length past data", answer::packet(header_past_data), "CVC01209"},
      {"header does not parse", answer::packet(bad_header), "CVC01209"},
      {"HTTP 500", answer::with_status(500, "oops", "text/plain"), "CVC00315"},
      {"HTTP 404", answer::not_found(), "CVC00315"},
      {"wrong content type",
       answer::with_content_type(devctl::make_idle(0), "text/html"), "CVC00345"},
      {"content length shorter than the body",
       answer::lying_length(devctl::make_idle(0), 3), "CVC01209"},
      {"content length longer than the body",
       answer::lying_length(devctl::make_idle(0), 500), "CVC00313"},
      {"connection closed without an answer", answer::close_without_answer(),
       "CVC00313"},
  };
  auto r = next();
  ASSERT_TRUE(r.is_message("cvc_unregistered"));
  for (auto &f : faults) {
    SCOPED_TRACE(f.what);
    ASSERT_TRUE(ctl.answer(f.ans));
    auto pause = agent.next_pause(kWait);
    ASSERT_TRUE(pause.has_value());
    EXPECT_GE(*pause, 3);
    EXPECT_LE(*pause, 7);
    r = next();
    EXPECT_TRUE(r.is_message("cvc_unregistered")) << devctl::describe(r);
    EXPECT_TRUE(has_log(r, f.log_id));
    // A good packet resets the retry counter before the next fault.
    ASSERT_TRUE(ctl.answer(answer::idle(0)));
    r = next();
  }
  // A request whose size runs past the data is a parse failure (400).
  ASSERT_TRUE(ctl.answer(answer::packet(size_past_data)));
  r = next();
  EXPECT_EQ(response_of(r).error_text(), "failed to parse request parameters");
  // First two bytes other than 01 00 are accepted.
  std::string odd = devctl::make_request("cvc_initialize", std::string());
  odd[0] = 7;
  odd[1] = 9;
  ASSERT_TRUE(ctl.answer(answer::packet(odd)));
  r = next();
  EXPECT_TRUE(r.is_response("cvc_initialize", cvc_proto::status_ok));
}

TEST_F(session_fixture, RetriesSwitchToSlowAndGiveUpWithTen) {
  std::vector<std::string> args = {root.path + "/cv-ffc", "-H", "127.0.0.1",
                                   "-P", std::to_string(closed_port()),
                                   "--no-https", "--root-dir", base, "-s",
                                   "-t", "standalone"};
  start_library_agent(agent, root.path, args, false);
  std::vector<int64_t> pauses;
  for (int i = 0; i < 52; i++) {
    auto p = agent.next_pause(kWait);
    ASSERT_TRUE(p.has_value()) << "pause " << i;
    pauses.push_back(*p);
  }
  for (size_t i = 0; i < pauses.size(); i++) {
    int64_t lo = i < 2 ? 3 : 31, hi = i < 2 ? 7 : 90;
    EXPECT_GE(pauses[i], lo) << "pause " << i;
    EXPECT_LE(pauses[i], hi) << "pause " << i;
  }
  EXPECT_EQ(agent.wait_exit(kWait), 10);
  EXPECT_FALSE(agent.next_pause(100ms).has_value()) << "no pause before giving up";
}

TEST_F(session_fixture, OneGoodPacketRestoresShortPauses) {
  start_http();
  start_library_agent(agent, root.path, http_args(), false);
  auto r = next();
  std::vector<int64_t> pauses;
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(ctl.answer(answer::with_status(503, "", "text/plain")));
    auto p = agent.next_pause(kWait);
    ASSERT_TRUE(p.has_value());
    pauses.push_back(*p);
    r = next();
  }
  EXPECT_LE(pauses[0], 7);
  EXPECT_LE(pauses[1], 7);
  EXPECT_GE(pauses[2], 31) << "third failure switches to slow pauses";
  EXPECT_TRUE(has_log(r, "CVC00014"));
  ASSERT_TRUE(ctl.answer(answer::idle(0)));
  r = next();
  ASSERT_TRUE(ctl.answer(answer::with_status(503, "", "text/plain")));
  auto p = agent.next_pause(kWait);
  ASSERT_TRUE(p.has_value());
  EXPECT_LE(*p, 7) << "a good packet restores short pauses";
}

// The real program over plain HTTP: registration, hello, shutdown.
TEST_F(session_fixture, ProgramRegistersAndShutsDownOverHttp) {
  start_http();
  write_text(base + "/deployment.json", "{}");
  start_program(agent, root.path,
                {CV_FFC_PATH, "-H", "127.0.0.1", "-P", std::to_string(ctl.port()),
                 "--no-https", "--root-dir", base, "-s", "-t", "standalone"});
  auto r = next();
  ASSERT_TRUE(r.is_message("cvc_unregistered")) << devctl::describe(r);
  ASSERT_TRUE(ctl.answer(answer::request("cvc_register", reg("HOST-2"))));
  r = next();
  EXPECT_TRUE(r.is_response("cvc_register", cvc_proto::status_ok));
  ASSERT_TRUE(ctl.answer(answer::idle(0)));
  r = next();
  EXPECT_TRUE(r.is_message("cvc_hello")) << devctl::describe(r);
  ASSERT_TRUE(ctl.answer(answer::request("ffc_no_such_request")));
  r = next();
  EXPECT_EQ(r.pkt().header.response().error_code(), cvc_proto::not_found);
  EXPECT_EQ(r.pkt().header.response().error_text(), "unknown request name");
  ASSERT_TRUE(ctl.answer(answer::shutdown()));
  EXPECT_EQ(agent.wait_exit(kWait), 0);
}

// A controller configuration never overrides a level given on the
// command line: trace lines stay out of the shipped records. (Real
// programs: forking this process while the controller tears down the
// first agent's connection could leave the child a lock held by a thread.)
TEST_F(session_fixture, CommandLineLevelWinsOverControllerConfiguration) {
  start_http();
  for (bool locked : {false, true}) {
    SCOPED_TRACE(locked ? "level locked by -l w" : "level not locked");
    agent_process a;
    auto args = http_args();
    args[0] = CV_FFC_PATH;
    if (locked) {
      args.push_back("-l");
      args.push_back("w");
    }
    start_program(a, root.path, args);
    auto r = next();
    ASSERT_TRUE(ctl.answer(answer::request(
        "cvc_config", config_with_level(cvc_config::compress_level_none))));
    r = next();
    ASSERT_TRUE(ctl.answer(answer::request("cvc_initialize")));
    r = next();
    // "Receive request: cvc_initialize" is a trace line
    EXPECT_EQ(has_log(r, "CVC00067"), !locked);
    ASSERT_TRUE(ctl.answer(answer::idle(300)));
    a.stop();
  }
}

// The per-instance shutdown event, set from another process, ends the
// program within about a second, also in the middle of a long idle pause;
// a second program with the same instance id shares the event.
TEST_F(session_fixture, ShutdownEventStopsTheProgram) {
  start_http();
  std::vector<std::string> args = {CV_FFC_PATH, "-H", "127.0.0.1", "-P",
                                   std::to_string(ctl.port()), "--no-https",
                                   "--root-dir", base, "-s", "-t", "standalone"};
  start_program(agent, root.path, args);
  auto r = next();
  ASSERT_TRUE(ctl.answer(answer::idle(3600)));
  agent_process twin;
  start_program(twin, root.path, args);
  r = next();
  EXPECT_TRUE(has_log(r, "TMR00207")) << "the twin found the event existing";
  ASSERT_TRUE(ctl.answer(answer::idle(3600)));
  std::this_thread::sleep_for(300ms);

  setenv("CVSYS_ROOT", root.path.c_str(), 1);
  plat_handle ev = nullptr;
  ASSERT_EQ(plat_open_event("ffc", &ev), 0u);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(plat_set_event(ev), 0u);
  EXPECT_EQ(agent.wait_exit(5s), 0);
  EXPECT_EQ(twin.wait_exit(5s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  plat_close_handle(ev);
}

struct tls_fixture : session_fixture {
  devctl::test_ca ca;
  std::string share;

  void SetUp() override {
    session_fixture::SetUp();
    share = root.sub("share");
    std::string err;
    ASSERT_TRUE(devctl::make_test_ca(root.sub("ca"), ca, &err)) << err;
  }

  void start_https(const std::string &address) {
    devctl::options o;
    o.address = address;
    o.tls = devctl::tls_options{ca.server_cert, ca.server_key, ca.ca_cert};
    std::string err;
    ASSERT_TRUE(ctl.start(o, &err)) << err;
  }

  // The agent's TLS files: CA in the base directory, client certificate
  // and key in the shared directory.
  void install_credentials(const std::string &cert, const std::string &key) {
    std::filesystem::copy_file(ca.ca_cert, base + "/ca_crt.pem");
    std::filesystem::copy_file(cert, share + "/host_crt.pem");
    std::filesystem::copy_file(key, share + "/host_key.pem");
  }

  std::vector<std::string> https_args(const std::string &host) {
    return {CV_FFC_PATH, "-H", host, "-P", std::to_string(ctl.port()),
            "--root-dir", base, "--share-dir", share, "-s", "-t", "standalone"};
  }
};

TEST_F(tls_fixture, ProgramTalksHttpsWithClientCertificate) {
  start_https("127.0.0.1");
  install_credentials(ca.client_cert, ca.client_key);
  start_program(agent, root.path, https_args("127.0.0.1"));
  auto r = next();
  ASSERT_TRUE(r.is_message("cvc_unregistered")) << devctl::describe(r);
  EXPECT_EQ(r.peer_subject, devctl::test_client_subject);
  // identity travels in the certificate, not in a header, over HTTPS
  EXPECT_EQ(r.header("X-SSL-Certificate-Subject"), nullptr);
  ASSERT_TRUE(ctl.answer(answer::request("cvc_register", reg("HOST-3"))));
  r = next();
  EXPECT_TRUE(r.is_response("cvc_register", cvc_proto::status_ok));
  ASSERT_TRUE(ctl.answer(answer::idle(0)));
  r = next();
  EXPECT_TRUE(r.is_message("cvc_hello"));
  // the key file is kept owner-only
  struct stat st {};
  ASSERT_EQ(stat((share + "/host_key.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
  ASSERT_TRUE(ctl.answer(answer::shutdown()));
  EXPECT_EQ(agent.wait_exit(kWait), 0);
}

// Registration is tied to the host certificate: a new certificate makes
// the next start forget it and check in unregistered.
TEST_F(tls_fixture, ReplacedCertificateStartsUnregistered) {
  start_https("127.0.0.1");
  install_credentials(ca.client_cert, ca.client_key);
  start_program(agent, root.path, https_args("127.0.0.1"));
  auto r = next();
  ASSERT_TRUE(ctl.answer(answer::request("cvc_register", reg("HOST-4"))));
  r = next();
  ASSERT_TRUE(r.is_response("cvc_register", cvc_proto::status_ok));
  ASSERT_TRUE(ctl.answer(answer::shutdown()));
  ASSERT_EQ(agent.wait_exit(kWait), 0);

  // same certificate: registered, "cvc_hello"
  agent_process again;
  start_program(again, root.path, https_args("127.0.0.1"));
  r = next();
  EXPECT_TRUE(r.is_message("cvc_hello")) << devctl::describe(r);
  ASSERT_TRUE(ctl.answer(answer::shutdown()));
  ASSERT_EQ(again.wait_exit(kWait), 0);

  std::string cert, key, err;
  ASSERT_TRUE(devctl::issue_client_cert(ca, root.sub("new"), "second",
                                        "/CN=second", cert, key, &err)) << err;
  std::filesystem::copy_file(cert, share + "/host_crt.pem",
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(key, share + "/host_key.pem",
                             std::filesystem::copy_options::overwrite_existing);
  agent_process third;
  start_program(third, root.path, https_args("127.0.0.1"));
  r = next();
  EXPECT_TRUE(r.is_message("cvc_unregistered")) << devctl::describe(r);
  EXPECT_EQ(r.peer_subject, "/CN=second");
}

TEST_F(tls_fixture, ServerNameIsVerifiedUnlessVerificationIsOff) {
  // The server certificate names 127.0.0.1, ::1 and localhost, not
  // 127.0.0.2: with verification on the agent must refuse the server.
  start_https("127.0.0.2");
  install_credentials(ca.client_cert, ca.client_key);
  start_program(agent, root.path, https_args("127.0.0.2"));
  EXPECT_FALSE(ctl.next(4s).has_value()) << "no packet may reach a misnamed server";
  agent.stop();

  auto args = https_args("127.0.0.2");
  args.push_back("--no-https-verify-server");
  start_program(agent, root.path, args);
  auto r = next();
  EXPECT_TRUE(r.is_message("cvc_unregistered")) << devctl::describe(r);
}

// Only the configured CA file vouches for the server: a server certificate
// of another authority is refused even when that authority is in the
// system's trust folder, which libcurl would otherwise consult too.
TEST_F(tls_fixture, OnlyTheConfiguredCaVouchesForTheServer) {
  const std::string trust = "/etc/ssl/certs";
  if (access(trust.c_str(), W_OK) != 0) GTEST_SKIP() << trust << " is not writable";
  devctl::test_ca other;
  std::string err;
  ASSERT_TRUE(devctl::make_test_ca(root.sub("other-ca"), other, &err)) << err;
  std::string hash;
  {
    std::string cmd = "openssl x509 -hash -noout -in '" + other.ca_cert + "'";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[64] = {};
    if (fgets(buf, sizeof buf, p) != nullptr) hash = buf;
    pclose(p);
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
  }
  ASSERT_EQ(hash.size(), 8u) << hash;
  std::string planted;
  for (int n = 0; planted.empty(); ++n)
    if (access((trust + "/" + hash + "." + std::to_string(n)).c_str(), F_OK) != 0)
      planted = trust + "/" + hash + "." + std::to_string(n);
  std::filesystem::copy_file(other.ca_cert, planted);
  struct remover {
    std::string path;
    ~remover() { unlink(path.c_str()); }
  } cleanup{planted};

  devctl::options o;
  o.tls = devctl::tls_options{other.server_cert, other.server_key, ca.ca_cert};
  ASSERT_TRUE(ctl.start(o, &err)) << err;
  install_credentials(ca.client_cert, ca.client_key);
  start_program(agent, root.path, https_args("127.0.0.1"));
  EXPECT_FALSE(ctl.next(4s).has_value()) << "the trust folder vouched for the server";
}

TEST_F(tls_fixture, ClientWithoutAnAcceptedCertificateIsRefused) {
  start_https("127.0.0.1");
  devctl::test_ca other;
  std::string err;
  ASSERT_TRUE(devctl::make_test_ca(root.sub("other-ca"), other, &err)) << err;
  install_credentials(other.client_cert, other.client_key);
  start_program(agent, root.path, https_args("127.0.0.1"));
  EXPECT_FALSE(ctl.next(4s).has_value());
  EXPECT_GT(ctl.tls_failures(), 0u);
}

}  // namespace
