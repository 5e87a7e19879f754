// The controller's defences against clients that hold connections: header
// and idle time-outs and the connection limit, with real sockets on
// loopback (stalled heads, trickled bytes, idle keep-alive connections).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "devctl_controller.h"

extern char **environ;

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// A plain TCP client socket, closed with the object.
struct tcp {
  int fd = -1;
  explicit tcp(std::uint16_t port) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
      close(fd);
      fd = -1;
    }
  }
  ~tcp() {
    if (fd >= 0) close(fd);
  }
  tcp(const tcp &) = delete;
  tcp &operator=(const tcp &) = delete;

  bool send_text(const std::string &s) const {
    return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }

  // Reads until the server closes the connection or `within` passes.
  // True when it closed; what it sent is in `got`.
  bool closed_within(std::chrono::milliseconds within, std::string *got = nullptr) const {
    const auto end = steady::now() + within;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - steady::now());
      if (left <= 0ms) return false;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return true;
      if (got != nullptr) got->append(buf, static_cast<std::size_t>(n));
    }
  }

  // Reads one complete answer (head and Content-Length body).
  std::string read_answer(std::chrono::milliseconds within) const {
    std::string got;
    const auto end = steady::now() + within;
    while (steady::now() < end) {
      const std::size_t head = got.find("\r\n\r\n");
      if (head != std::string::npos) {
        const std::size_t cl = got.find("Content-Length: ");
        const std::size_t len = cl == std::string::npos ? 0 : std::stoul(got.substr(cl + 16));
        if (got.size() >= head + 4 + len) return got;
      }
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
};

const std::string request = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

struct DevctlLimits : ::testing::Test {
  devctl::controller ctl;

  void start(devctl::options o) {
    std::string err;
    ASSERT_TRUE(ctl.start(o, &err)) << err;
    ctl.set_handler([](const devctl::received &) { return devctl::answer::not_found(); });
  }
};

TEST_F(DevctlLimits, StalledOrTrickledHeadsAreClosed) {
  devctl::options o;
  o.header_timeout = 400ms;
  start(o);

  tcp stalled(ctl.port());
  ASSERT_GE(stalled.fd, 0);
  ASSERT_TRUE(stalled.send_text("GET /x HTTP/1.1\r\nHost: 12"));

  // One byte every 100 ms: each read succeeds, the head never completes.
  tcp trickle(ctl.port());
  ASSERT_GE(trickle.fd, 0);
  const auto began = steady::now();
  bool closed = false;
  for (int i = 0; i < 60 && !closed; ++i) {
    if (!trickle.send_text(std::string(1, "GET /x HTTP/1.1\r\nX-Slow: yes"[i % 29])))
      closed = true;
    else
      closed = trickle.closed_within(100ms);
  }
  EXPECT_TRUE(closed) << "a trickling client kept its connection for 6 s";
  EXPECT_LT(steady::now() - began, 3s);
  EXPECT_TRUE(stalled.closed_within(3s));
  EXPECT_GE(ctl.timed_out_connections(), 2u);
  EXPECT_EQ(ctl.received_count(), 0u);

  // A client that sends its request in time is served as before.
  tcp good(ctl.port());
  ASSERT_TRUE(good.send_text(request));
  EXPECT_NE(good.read_answer(5s).find("HTTP/1.1 404"), std::string::npos);
}

TEST_F(DevctlLimits, IdleKeepAliveConnectionIsClosedAfterItsTimeout) {
  devctl::options o;
  o.keep_alive_timeout = 500ms;
  o.header_timeout = 10s;
  start(o);
  tcp c(ctl.port());
  ASSERT_TRUE(c.send_text(request));
  EXPECT_NE(c.read_answer(5s).find("HTTP/1.1 404"), std::string::npos);
  // Still open well before the idle time-out, reused for a second request.
  EXPECT_FALSE(c.closed_within(150ms));
  ASSERT_TRUE(c.send_text(request));
  EXPECT_NE(c.read_answer(5s).find("HTTP/1.1 404"), std::string::npos);
  const auto idle_from = steady::now();
  EXPECT_TRUE(c.closed_within(5s));
  EXPECT_GE(steady::now() - idle_from, 400ms);
  EXPECT_EQ(ctl.received_count(), 2u);
  EXPECT_EQ(ctl.timed_out_connections(), 1u);
}

TEST_F(DevctlLimits, ConnectionLimitReplacesIdleOnesAndRefusesWhenAllAreBusy) {
  devctl::options o;
  o.max_connections = 3;
  o.header_timeout = 30s;
  start(o);

  // Three connections that hold their heads open: all busy.
  std::vector<std::unique_ptr<tcp>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<tcp>(ctl.port()));
    ASSERT_TRUE(held.back()->send_text("GET /x HTTP/1.1\r\n"));
  }
  // The accept loop has registered them all once the fourth is refused.
  std::string refused_text;
  {
    tcp extra(ctl.port());
    ASSERT_GE(extra.fd, 0);
    EXPECT_TRUE(extra.closed_within(5s, &refused_text));
  }
  EXPECT_NE(refused_text.find("503"), std::string::npos) << refused_text;
  EXPECT_EQ(ctl.refused_connections(), 1u);

  // One finishes its request and stays open, idle: a new client takes its
  // place instead of being refused.
  // (The server counts it idle once its thread is back to reading, an
  // instant after the answer: a client may be refused until then.)
  ASSERT_TRUE(held[0]->send_text("Host: a\r\n\r\n"));
  EXPECT_NE(held[0]->read_answer(5s).find("HTTP/1.1 404"), std::string::npos);
  std::string answer;
  for (int i = 0; i < 100 && answer.find("HTTP/1.1 404") == std::string::npos; ++i) {
    tcp next(ctl.port());
    ASSERT_TRUE(next.send_text(request));
    answer = next.read_answer(5s);
    if (answer.find("503") != std::string::npos) std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(answer.find("HTTP/1.1 404"), std::string::npos) << answer;
  EXPECT_TRUE(held[0]->closed_within(5s));
  // The busy ones were left alone.
  EXPECT_FALSE(held[1]->closed_within(100ms));
  EXPECT_FALSE(held[2]->closed_within(10ms));
}

// The program with a low descriptor limit, as in the field: a crowd of
// clients that never finish their heads neither exhausts its descriptors
// nor locks new clients out for good. The limit comes down to fit (64
// descriptors: 32 connections); the rest are refused at once, and the
// header time-out (10 s) frees the places for the next client.
TEST(DevctlLimitsProgram, LowDescriptorLimitRefusesTheCrowdAndRecovers) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 64;
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::string path = CV_DEVCTL_PATH, port_arg = "--port", zero = "0";
  char *argv[] = {path.data(), port_arg.data(), zero.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);  // inherited by the child
  const int spawned = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, environ);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  ASSERT_EQ(spawned, 0);
  struct reaper {
    pid_t pid;
    int fd;
    ~reaper() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      close(fd);
    }
  } r{pid, out[0]};
  std::string line;
  for (char c; read(out[0], &c, 1) == 1 && c != '\n';) line.push_back(c);
  const std::size_t colon = line.rfind(':');
  ASSERT_NE(line.find("listening on http://127.0.0.1:"), std::string::npos) << line;
  const auto port = static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1)));

  std::vector<std::unique_ptr<tcp>> crowd;
  for (int i = 0; i < 40; ++i) {
    crowd.push_back(std::make_unique<tcp>(port));
    ASSERT_GE(crowd.back()->fd, 0);
    crowd.back()->send_text("POST /x HTTP/1.1\r\nHost: a\r\n");
  }
  // The refused ones are answered at accept; look at all of them shortly
  // after, well within the header time-out of the held ones.
  std::this_thread::sleep_for(500ms);
  int refused = 0, held = 0;
  for (auto &c : crowd) {
    std::string got;
    if (c->closed_within(20ms, &got)) {
      EXPECT_NE(got.find("503"), std::string::npos) << got;
      ++refused;
    } else {
      ++held;
    }
  }
  EXPECT_EQ(held, 32);
  EXPECT_EQ(refused, 8);

  // Once the stalled heads time out, a client is served again.
  const auto deadline = steady::now() + 20s;
  std::string answer;
  while (steady::now() < deadline) {
    tcp c(port);
    if (c.fd >= 0 && c.send_text(request)) answer = c.read_answer(1s);
    if (answer.find("HTTP/1.1 404") != std::string::npos) break;
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_NE(answer.find("HTTP/1.1 404"), std::string::npos) << answer;
  EXPECT_LT(steady::now() + 8s, deadline) << "served only after about 12 s";
}

}  // namespace
