// The HTTP transport against the development controller: URLs, status and
// content checks, the 404-is-empty rule and the identity headers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "cvc_socket.h"
#include "devctl_controller.h"

namespace {

using namespace std::chrono_literals;
using devctl::answer;

struct transport : ::testing::Test {
  devctl::controller ctl;

  static void SetUpTestSuite() { ASSERT_TRUE(cvc_socket_init()); }

  void SetUp() override {
    std::string err;
    ASSERT_TRUE(ctl.start({}, &err)) << err;
  }

  cvc_connection *connect(bool empty_404, const char *accept,
                          bool follow = false) {
    cvc_socket_params p;
    p.host = "127.0.0.1";
    p.port = ctl.port();
    p.url_path = "/base";
    p.empty_404 = empty_404;
    p.accept_type = accept;
    p.follow_redirects = follow;
    p.connect_timeout_ms = 5000;
    p.total_timeout_ms = 10000;
    return cvc_socket_connect_ex(&p, false, false, false);
  }
};

TEST(transport_url, BaseUrlHasPortOnlyWhenGiven) {
  struct {
    uint16_t port;
    const char *user;
    const char *password;
    bool https;
    const char *url;
  } cases[] = {
      {0, nullptr, nullptr, false, "http://ctl.example"},
      {8443, nullptr, nullptr, true, "https://ctl.example:8443"},
      {80, "u", "p", false, "http://u:p@ctl.example:80"},
      {0, "u", nullptr, false, "http://u@ctl.example"},
  };
  ASSERT_TRUE(cvc_socket_init());
  for (auto &c : cases) {
    cvc_socket_params p;
    p.host = "ctl.example";
    p.port = c.port;
    p.user = c.user;
    p.password = c.password;
    p.https = c.https;
    cvc_connection *conn = cvc_socket_connect_ex(&p, false, false, false);
    ASSERT_NE(conn, nullptr);
    EXPECT_STREQ(cvc_socket_base_url(conn), c.url);
    cvc_socket_close(conn);
  }
  // a URL that does not fit is refused rather than cut
  std::string long_host(300, 'h');
  cvc_socket_params p;
  p.host = long_host.c_str();
  EXPECT_EQ(cvc_socket_connect_ex(&p, false, false, false), nullptr);
}

TEST_F(transport, AnswerStatusAndContentChecks) {
  const char *accept = "application/x-cvc-proto";
  struct {
    const char *what;
    answer ans;
    bool empty_404;
    int result;
    int64_t bytes;
  } cases[] = {
      {"200 with data", answer::with_content_type("abc", accept), false, 0, 3},
      {"204 without data", answer::with_status(204), false, 0, 0},
      {"404 is a failure", answer::not_found(), false, -1, 0},
      {"404 treated as empty", answer::not_found(), true, 0, 0},
      {"302 without following", answer::with_status(302, "", "text/plain"),
       false, -1, 0},
      {"content type in other letter case",
       answer::with_content_type("abcd", "Application/X-CVC-Proto"), false, 0, 4},
      {"another content type", answer::with_content_type("abcd", "text/plain"),
       false, -1, 0},
      {"no content type", answer::with_content_type("ab", std::nullopt), false,
       0, 2},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    ctl.set_handler([&](const devctl::received &) { return c.ans; });
    cvc_connection *conn = connect(c.empty_404, accept);
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(cvc_socket_request_data(conn, nullptr), c.result);
    if (c.result == 0) {
      EXPECT_EQ(cvc_socket_received_length(conn), c.bytes);
      char buf[16] = {};
      EXPECT_EQ(cvc_socket_recv_data(sizeof buf, conn, buf), c.bytes);
    }
    cvc_socket_close(conn);
  }
}

TEST_F(transport, PostCarriesBodyHeadersAndDeflateMarker) {
  ctl.set_handler([](const devctl::received &) {
    return answer::with_content_type("ok", std::nullopt);
  });
  static const char *const headers[] = {"X-Proto-Version: 1.0"};
  cvc_socket_params p;
  p.host = "127.0.0.1";
  p.port = ctl.port();
  p.url_path = "/gathernet/log/agent/ffc";
  p.header_count = 1;
  p.headers = headers;
  cvc_connection *conn = cvc_socket_connect_ex(&p, false, false, false);
  ASSERT_NE(conn, nullptr);
  std::string body(100000, 'z');
  for (bool compressed : {true, false, true}) {
    ASSERT_EQ(cvc_socket_send_header(static_cast<int64_t>(body.size()), conn,
                                     compressed), 0);
    ASSERT_EQ(cvc_socket_send_data(static_cast<int64_t>(body.size()), conn,
                                   body.data()), 0);
    // without an accept type the answer's content type is remembered
    EXPECT_STREQ(cvc_socket_content_type(conn), "");
  }
  auto hist = ctl.history();
  ASSERT_EQ(hist.size(), 3u);
  for (size_t i = 0; i < hist.size(); i++) {
    EXPECT_EQ(hist[i].raw_body, body);
    EXPECT_EQ(hist[i].path, "/gathernet/log/agent/ffc");
    ASSERT_NE(hist[i].header("X-Proto-Version"), nullptr);
    EXPECT_EQ(hist[i].header("Expect"), nullptr) << "no 100-continue round trip";
    EXPECT_EQ(hist[i].header("Content-Encoding") != nullptr, i != 1);
  }
  // one connection serves every request
  EXPECT_EQ(ctl.connections(), 1u);
  EXPECT_EQ(cvc_socket_send_data(-1, conn, body.data()), -1);
  EXPECT_EQ(cvc_socket_send_header(-1, conn, false), -1);
  cvc_socket_close(conn);
}

// A peer that streams an answer without end fails the request once the
// answer passes the bound (64 MiB) instead of growing the receive buffer.
TEST(transport_bound, EndlessAnswerFailsTheRequest) {
  ASSERT_TRUE(cvc_socket_init());
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ASSERT_EQ(listen(lfd, 1), 0);
  ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &len), 0);
  // Streams up to 256 MiB of body without a length, then closes.
  std::thread server([lfd] {
    int c = accept(lfd, nullptr, nullptr);
    if (c < 0) return;
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
    send(c, head.data(), head.size(), MSG_NOSIGNAL);
    std::string chunk(1 << 16, 'x');
    for (size_t sent = 0; sent < (size_t{256} << 20); sent += chunk.size())
      if (send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
    close(c);
  });
  cvc_socket_params p;
  p.host = "127.0.0.1";
  p.port = ntohs(a.sin_port);
  p.connect_timeout_ms = 5000;
  p.total_timeout_ms = 60000;
  cvc_connection *conn = cvc_socket_connect_ex(&p, false, false, false);
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(cvc_socket_request_data(conn, "/endless"), -1);
  EXPECT_LE(cvc_socket_received_length(conn), int64_t{64} << 20);
  cvc_socket_close(conn);
  server.join();
  close(lfd);
}

}  // namespace
