// The controller served over loopback to a libcurl client: the scripted
// conversation, handlers, fault answers, HTTPS with client certificates.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cvc_control_proto.piqi.pb.h"
#include "devctl_controller.h"
#include "devctl_curl.h"
#include "devctl_test_ca.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Generous: only reached when something is broken.
constexpr auto wait = 20s;

std::string checkin(const char *name, const std::vector<devctl::section> &secs = {}) {
  cvc_proto::header h;
  h.mutable_message()->set_name(name);
  h.mutable_message()->set_instance_id("ffc");
  return devctl::encode_packet(h, {}, secs);
}

std::string ok_response(const char *request_name) {
  return devctl::make_response(request_name, cvc_proto::status_ok, "ffc");
}

// Timeout of a "cvc_idle" answer, or -1 when the body is something else.
long idle_timeout(const std::string &body) {
  devctl::decode_result r = devctl::decode_packet(body, false);
  cvc_control_proto::idle_message idle;
  if (!r.ok || !r.pkt.is_message("cvc_idle") || !r.pkt.parse_body(idle)) return -1;
  return static_cast<long>(idle.timeout());
}

devctl::controller &started(devctl::controller &c, devctl::options o = {}) {
  std::string err;
  EXPECT_TRUE(c.start(o, &err)) << err;
  return c;
}

TEST(DevctlController, ScriptedConversationThroughTheQueue) {
  devctl::controller ctl;
  started(ctl);
  const std::string url = ctl.url("/gathernet/log/agent/ffc");
  const std::string deployment = "{\"customer_uuid\":\"c-1\"}";

  // The agent side: check in unregistered (deflated), answer the register
  // request, check in again after the idle.
  struct seen {
    devctl_test::reply first, second, third;
  } got;
  std::thread agent([&] {
    devctl_test::client cl;
    got.first = cl.post(url,
                        devctl::deflate_zlib(checkin("cvc_unregistered",
                                                     {{"deployment_json", true, deployment}})),
                        {"Content-Encoding: deflate", "X-Role-Inst-ID: role-1"});
    got.second = cl.post(url, ok_response("cvc_register"));
    got.third = cl.post(url, checkin("cvc_ready"));
  });

  EXPECT_FALSE(ctl.answer(devctl::answer::idle(1)));  // nothing handed out yet

  std::optional<devctl::received> r = ctl.next(wait);
  ASSERT_TRUE(r && r->is_message("cvc_unregistered")) << devctl::describe(r);
  EXPECT_EQ(r->seq, 1u);
  EXPECT_EQ(r->method, "POST");
  EXPECT_EQ(r->path, "/gathernet/log/agent/ffc");
  EXPECT_TRUE(r->deflated);
  ASSERT_NE(r->header("x-role-inst-id"), nullptr);
  EXPECT_EQ(*r->header("x-role-inst-id"), "role-1");
  ASSERT_NE(r->find_section("deployment_json"), nullptr);
  EXPECT_EQ(r->find_section("deployment_json")->data, deployment);
  const std::uint64_t conn = r->connection;

  cvc_control_proto::register_input reg;
  reg.set_host_uuid("11111111-2222-3333-4444-555555555555");
  reg.set_role_instance_uuid("role-1");
  ASSERT_TRUE(ctl.answer(devctl::answer::request("cvc_register", reg)));

  r = ctl.next(wait);
  ASSERT_TRUE(r && r->is_response("cvc_register", cvc_proto::status_ok)) << devctl::describe(r);
  EXPECT_EQ(r->seq, 2u);
  EXPECT_FALSE(r->deflated);
  EXPECT_EQ(r->connection, conn);  // keep-alive: the same connection
  ASSERT_TRUE(ctl.answer(devctl::answer::idle(0)));

  r = ctl.next(wait);
  ASSERT_TRUE(r && r->is_message("cvc_ready")) << devctl::describe(r);
  ASSERT_TRUE(ctl.answer(devctl::answer::idle(300)));
  agent.join();

  ASSERT_EQ(got.first.code, CURLE_OK) << got.first.error;
  EXPECT_EQ(got.first.status, 200);
  EXPECT_EQ(got.first.content_type, "application/x-cvc-proto");
  devctl::decode_result req = devctl::decode_packet(got.first.body, false);
  ASSERT_TRUE(req.ok && req.pkt.is_request("cvc_register")) << req.error;
  cvc_control_proto::register_input back;
  ASSERT_TRUE(req.pkt.parse_body(back));
  EXPECT_EQ(back.host_uuid(), reg.host_uuid());
  EXPECT_EQ(idle_timeout(got.second.body), 0);
  EXPECT_EQ(idle_timeout(got.third.body), 300);
  EXPECT_EQ(ctl.history().size(), 3u);
  EXPECT_EQ(ctl.connections(), 1u);
}

TEST(DevctlController, UnansweredRequestGetsTheFallbackIdle) {
  devctl::controller ctl;
  devctl::options o;
  o.answer_timeout = 200ms;
  o.fallback_idle = 7;
  started(ctl, o);
  devctl_test::client cl;
  devctl_test::reply rep = cl.post(ctl.url("/x"), checkin("cvc_hello"));
  ASSERT_EQ(rep.code, CURLE_OK) << rep.error;
  EXPECT_EQ(idle_timeout(rep.body), 7);
  // Still handed out in order, but it can no longer take an answer.
  std::optional<devctl::received> r = ctl.next(0ms);
  ASSERT_TRUE(r && r->is_message("cvc_hello"));
  EXPECT_FALSE(ctl.answer(devctl::answer::idle(1)));
  EXPECT_FALSE(ctl.answer(r->seq, devctl::answer::idle(1)));
}

TEST(DevctlController, NextFiltersAndAnswersGoToTheRightRequest) {
  devctl::controller ctl;
  started(ctl);
  devctl_test::reply ra, rb;
  std::thread a([&] {
    devctl_test::client cl;
    ra = cl.post(ctl.url("/gathernet/log/agent/ffc"), checkin("cvc_ready"));
  });
  ASSERT_TRUE(ctl.wait_received(1, wait));
  std::thread b([&] {
    devctl_test::client cl;
    rb = cl.post(ctl.url("/gathernet/log/agent/elc"), checkin("cvc_ready"));
  });
  std::optional<devctl::received> from_b =
      ctl.next(wait, [](const devctl::received &r) { return r.path.ends_with("/elc"); });
  ASSERT_TRUE(from_b && from_b->path.ends_with("/elc")) << devctl::describe(from_b);
  std::optional<devctl::received> from_a = ctl.next(wait);
  ASSERT_TRUE(from_a && from_a->path.ends_with("/ffc")) << devctl::describe(from_a);
  // Answer b by its number first, then a as the oldest handed out.
  EXPECT_TRUE(ctl.answer(from_b->seq, devctl::answer::idle(22)));
  EXPECT_FALSE(ctl.answer(from_b->seq, devctl::answer::idle(23)));  // already answered
  EXPECT_TRUE(ctl.answer(devctl::answer::idle(11)));
  a.join();
  b.join();
  EXPECT_EQ(idle_timeout(ra.body), 11);
  EXPECT_EQ(idle_timeout(rb.body), 22);
  EXPECT_NE(from_a->connection, from_b->connection);
}

// Without history the queue hands each request over whole and keeps it
// only until it is answered: answers by number still reach the right
// request, and history() stays empty.
TEST(DevctlController, QueueWithoutHistoryHandsRequestsOver) {
  devctl::controller ctl;
  devctl::options o;
  o.keep_history = false;
  started(ctl, o);
  const std::string body = checkin("cvc_ready", {{"cvc_logs", true, std::string(200000, 'L')}});
  devctl_test::reply ra, rb;
  std::thread a([&] {
    devctl_test::client cl;
    ra = cl.post(ctl.url("/a"), body);
  });
  std::thread b([&] {
    devctl_test::client cl;
    rb = cl.post(ctl.url("/b"), checkin("cvc_hello"));
  });
  std::optional<devctl::received> ga =
      ctl.next(wait, [](const devctl::received &r) { return r.path == "/a"; });
  std::optional<devctl::received> gb = ctl.next(wait);
  ASSERT_TRUE(ga && gb);
  EXPECT_EQ(ga->raw_body, body);
  EXPECT_TRUE(ga->is_message("cvc_ready"));
  EXPECT_TRUE(gb->is_message("cvc_hello"));
  EXPECT_TRUE(ctl.answer(gb->seq, devctl::answer::idle(7)));
  EXPECT_TRUE(ctl.answer(ga->seq, devctl::answer::idle(5)));
  EXPECT_FALSE(ctl.answer(ga->seq, devctl::answer::idle(6)));  // already answered
  a.join();
  b.join();
  EXPECT_EQ(idle_timeout(ra.body), 5);
  EXPECT_EQ(idle_timeout(rb.body), 7);
  EXPECT_TRUE(ctl.history().empty());
}

TEST(DevctlController, HandlerAnswersEveryRequestAndHistoryKeepsThem) {
  devctl::controller ctl;
  started(ctl);
  ctl.set_handler([](const devctl::received &r) {
    if (!r.ok()) return devctl::answer::with_status(400, r.decoded.error, "text/plain");
    return devctl::answer::message("echo:" + r.name());
  });
  devctl_test::client cl;
  devctl_test::reply good = cl.post(ctl.url("/p"), checkin("cvc_hello"));
  devctl_test::reply bad = cl.post(ctl.url("/p"), std::string("\x01\x00\x00", 3));
  ASSERT_EQ(good.code, CURLE_OK) << good.error;
  devctl::decode_result d = devctl::decode_packet(good.body, false);
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_TRUE(d.pkt.is_message("echo:cvc_hello"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("truncated prefix"), std::string::npos) << bad.body;

  std::vector<devctl::received> h = ctl.history();
  ASSERT_EQ(h.size(), 2u);
  EXPECT_TRUE(h[0].is_message("cvc_hello"));
  EXPECT_FALSE(h[1].ok());
  EXPECT_EQ(h[1].raw_body, std::string("\x01\x00\x00", 3));
  // Nothing goes to the queue while a handler answers.
  EXPECT_FALSE(ctl.next(0ms).has_value());
}

TEST(DevctlController, FaultAnswersReachTheClientAsSet) {
  const std::string pkt = devctl::make_idle(5);
  struct fault_case {
    const char *what;
    devctl::answer a;
    CURLcode code;
    long status;
    const char *content_type;  // null: none expected
    std::string body;
    curl_off_t content_length;  // -2: do not check
  };
  const std::vector<fault_case> cases = {
      {"status 500", devctl::answer::with_status(500, "oops", "text/plain"), CURLE_OK, 500,
       "text/plain", "oops", 4},
      {"404", devctl::answer::not_found(), CURLE_OK, 404, nullptr, "", 0},
      {"204", devctl::answer::with_status(204), CURLE_OK, 204, nullptr, "", -2},
      {"other content type", devctl::answer::with_content_type(pkt, "text/html"), CURLE_OK, 200,
       "text/html", pkt, static_cast<curl_off_t>(pkt.size())},
      {"no content type", devctl::answer::with_content_type(pkt, std::nullopt), CURLE_OK, 200,
       nullptr, pkt, static_cast<curl_off_t>(pkt.size())},
      {"empty 200", devctl::answer::empty(), CURLE_OK, 200, "application/x-cvc-proto", "", 0},
      {"length claims more", devctl::answer::lying_length(pkt, pkt.size() + 10),
       CURLE_PARTIAL_FILE, 200, "application/x-cvc-proto", pkt, -2},
      {"length claims less", devctl::answer::lying_length(pkt, 4), CURLE_OK, 200,
       "application/x-cvc-proto", pkt.substr(0, 4), 4},
      {"raw answer without length",
       devctl::answer::raw_bytes("HTTP/1.1 200 OK\r\nContent-Type: application/x-cvc-proto\r\n\r\n" + pkt),
       CURLE_OK, 200, "application/x-cvc-proto", pkt, -1},
      {"closed without answer", devctl::answer::close_without_answer(), CURLE_GOT_NOTHING, 0,
       nullptr, "", -2},
  };
  devctl::controller ctl;
  started(ctl);
  std::atomic<std::size_t> index{0};
  ctl.set_handler([&](const devctl::received &) { return cases[index].a; });
  for (; index < cases.size(); ++index) {
    const fault_case &c = cases[index];
    SCOPED_TRACE(c.what);
    devctl_test::client cl;
    devctl_test::reply r = cl.post(ctl.url("/f"), checkin("cvc_ready"));
    EXPECT_EQ(r.code, c.code) << r.error;
    EXPECT_EQ(r.status, c.status);
    if (c.content_type) {
      EXPECT_EQ(r.content_type, c.content_type);
    } else {
      EXPECT_FALSE(r.has_content_type) << r.content_type;
    }
    EXPECT_EQ(r.body, c.body);
    if (c.content_length != -2) {
      EXPECT_EQ(r.content_length, c.content_length);
    }
  }
  // The controller keeps serving after all of that.
  ctl.set_handler([](const devctl::received &) { return devctl::answer::idle(3); });
  devctl_test::client cl;
  EXPECT_EQ(idle_timeout(cl.post(ctl.url("/f"), checkin("cvc_ready")).body), 3);
  EXPECT_EQ(ctl.received_count(), cases.size() + 1);
}

TEST(DevctlController, StopEndsWaitingRequestsAndJoins) {
  devctl::controller ctl;
  started(ctl);
  devctl_test::reply rep;
  std::thread agent([&] {
    devctl_test::client cl;
    rep = cl.post(ctl.url("/x"), checkin("cvc_hello"));
  });
  ASSERT_TRUE(ctl.wait_received(1, wait));
  ctl.stop();
  agent.join();
  EXPECT_EQ(rep.code, CURLE_GOT_NOTHING) << rep.error;
  EXPECT_FALSE(ctl.running());
  EXPECT_FALSE(ctl.next(0ms).has_value());
  ctl.stop();  // twice is fine
}

TEST(DevctlController, StartFailuresAreReported) {
  devctl::controller first;
  started(first);
  struct start_case {
    const char *what;
    devctl::options o;
    const char *error;
  };
  devctl::options taken;
  taken.port = first.port();
  devctl::options not_ip;
  not_ip.address = "localhost";
  devctl::options no_cert;
  no_cert.tls = devctl::tls_options{"/nonexistent/crt.pem", "/nonexistent/key.pem", ""};
  for (const start_case &c : {start_case{"port in use", taken, "in use"},
                              start_case{"not an address", not_ip, "not an IP address"},
                              start_case{"missing certificate", no_cert, "/nonexistent/crt.pem"}}) {
    SCOPED_TRACE(c.what);
    devctl::controller ctl;
    std::string err;
    EXPECT_FALSE(ctl.start(c.o, &err));
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
    EXPECT_FALSE(ctl.running());
  }
}

TEST(DevctlController, ServesOnIpv6Loopback) {
  devctl::controller ctl;
  devctl::options o;
  o.address = "::1";
  std::string err;
  if (!ctl.start(o, &err)) GTEST_SKIP() << "no IPv6 loopback: " << err;
  ctl.set_handler([](const devctl::received &) { return devctl::answer::idle(4); });
  EXPECT_EQ(ctl.url("/a"), "http://[::1]:" + std::to_string(ctl.port()) + "/a");
  devctl_test::client cl;
  devctl_test::reply r = cl.post(ctl.url("/a"), checkin("cvc_hello"));
  ASSERT_EQ(r.code, CURLE_OK) << r.error;
  EXPECT_EQ(idle_timeout(r.body), 4);
}

// --- HTTPS --------------------------------------------------------------------

class DevctlHttps : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("devctl_tls_" + std::to_string(rd()));
    fs::create_directories(dir_ / "a");
    fs::create_directories(dir_ / "b");
    std::string err;
    ASSERT_TRUE(devctl::make_test_ca((dir_ / "a").string(), ca_, &err)) << err;
    ASSERT_TRUE(devctl::make_test_ca((dir_ / "b").string(), other_ca_, &err)) << err;
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  devctl::options tls_options(bool client_ca) const {
    devctl::options o;
    o.tls = devctl::tls_options{ca_.server_cert, ca_.server_key,
                                client_ca ? ca_.ca_cert : std::string()};
    return o;
  }

  static inline fs::path dir_;
  static inline devctl::test_ca ca_;
  static inline devctl::test_ca other_ca_;
};

TEST_F(DevctlHttps, ClientCertificateFromTheCaIsServedOthersAreRefused) {
  devctl::controller ctl;
  started(ctl, tls_options(true));
  ctl.set_handler([](const devctl::received &) { return devctl::answer::idle(6); });
  ASSERT_EQ(ctl.url().substr(0, 8), "https://");

  devctl_test::client with_cert;
  with_cert.set_tls({ca_.ca_cert, ca_.client_cert, ca_.client_key});
  devctl_test::reply ok = with_cert.post(ctl.url("/gathernet/log/agent/ffc"), checkin("cvc_hello"));
  ASSERT_EQ(ok.code, CURLE_OK) << ok.error;
  EXPECT_EQ(idle_timeout(ok.body), 6);
  ASSERT_EQ(ctl.received_count(), 1u);
  EXPECT_EQ(ctl.history()[0].peer_subject, std::string(devctl::test_client_subject));

  struct refused_case {
    const char *what;
    devctl_test::client_tls tls;
  };
  for (const refused_case &c :
       {refused_case{"no client certificate", {ca_.ca_cert, "", ""}},
        refused_case{"certificate of another CA", {ca_.ca_cert, other_ca_.client_cert, other_ca_.client_key}}}) {
    SCOPED_TRACE(c.what);
    const std::size_t failures = ctl.tls_failures();
    devctl_test::client cl;
    cl.set_tls(c.tls);
    devctl_test::reply r = cl.post(ctl.url("/gathernet/log/agent/ffc"), checkin("cvc_hello"));
    EXPECT_NE(r.code, CURLE_OK);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(ctl.wait_tls_failures(failures + 1, wait));
  }
  EXPECT_EQ(ctl.received_count(), 1u);
}

TEST_F(DevctlHttps, WithoutAClientCaNoCertificateIsNeeded) {
  devctl::controller ctl;
  started(ctl, tls_options(false));
  ctl.set_handler([](const devctl::received &) { return devctl::answer::idle(8); });
  devctl_test::client cl;
  cl.set_tls({ca_.ca_cert, "", ""});  // verifies the server and its name
  devctl_test::reply r = cl.post(ctl.url("/x"), checkin("cvc_ready"));
  ASSERT_EQ(r.code, CURLE_OK) << r.error;
  EXPECT_EQ(idle_timeout(r.body), 8);
  EXPECT_TRUE(ctl.history()[0].peer_subject.empty());

  // A client that trusts another CA does not accept this server.
  devctl_test::client wrong;
  wrong.set_tls({other_ca_.ca_cert, "", ""});
  EXPECT_EQ(wrong.post(ctl.url("/x"), checkin("cvc_ready")).code, CURLE_PEER_FAILED_VERIFICATION);
}

TEST_F(DevctlHttps, IssuedClientCertificateCarriesItsSubject) {
  const std::string subject = "/C=US/ST=TEXAS/O=Corvane, inc./OU=c-1/OU=host/CN=h-1";
  std::string cert, key, err;
  ASSERT_TRUE(devctl::issue_client_cert(ca_, (dir_ / "a").string(), "host", subject, cert, key, &err))
      << err;
  devctl::controller ctl;
  started(ctl, tls_options(true));
  ctl.set_handler([](const devctl::received &) { return devctl::answer::idle(1); });
  devctl_test::client cl;
  cl.set_tls({ca_.ca_cert, cert, key});
  devctl_test::reply r = cl.post(ctl.url("/x"), checkin("cvc_ready"));
  ASSERT_EQ(r.code, CURLE_OK) << r.error;
  EXPECT_EQ(ctl.history()[0].peer_subject, subject);
}

}  // namespace
