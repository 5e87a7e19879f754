// The cv-devctl program as a real process: serving, printing, signals,
// command-line errors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cvc_control_proto.piqi.pb.h"
#include "devctl_controller.h"
#include "devctl_curl.h"

extern char **environ;

namespace {

// A running cv-devctl with its standard output and error on pipes.
class program {
 public:
  explicit program(std::vector<std::string> args) {
    args.insert(args.begin(), CV_DEVCTL_PATH);
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, CV_DEVCTL_PATH, &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }

  // One line of standard output (without the newline); empty at EOF.
  std::string read_line() {
    std::string line;
    char c;
    while (read(out_, &c, 1) == 1) {
      if (c == '\n') return line;
      line.push_back(c);
    }
    return line;
  }
  static std::string read_all(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
  }
  std::string rest_of_stdout() { return read_all(out_); }
  std::string all_of_stderr() { return read_all(err_); }

  // Exit code, or -1 when it did not exit normally.
  int wait_exit() {
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  bool signal(int sig) { return kill(pid_, sig) == 0; }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
};

TEST(DevctlProgram, AnswersIdlePrintsPacketsAndLogLinesExitsOnSignal) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
    program p({"--port", "0", "--idle", "9"});
    ASSERT_TRUE(p.started());
    const std::string first = p.read_line();
    const std::string marker = "listening on ";
    const std::size_t at = first.find(marker);
    ASSERT_NE(at, std::string::npos) << first;
    const std::string url = first.substr(at + marker.size());

    cvc_proto::header h;
    h.mutable_message()->set_name("cvc_hello");
    h.mutable_message()->set_instance_id("ffc");
    const std::string logs = devctl::encode_log_record(1700000000, "CVC00050T [start_loop] [STATE] CVC_DISCONNECTED") +
                             devctl::encode_log_record(1700000001, "second line");
    const std::string hello = devctl::encode_packet(h, {}, {{"cvc_logs", true, logs}});
    devctl_test::client cl;
    devctl_test::reply r = cl.post(url + "/gathernet/log/agent/ffc", devctl::deflate_zlib(hello),
                                   {"Content-Encoding: deflate"});
    ASSERT_EQ(r.code, CURLE_OK) << r.error;
    devctl::decode_result d = devctl::decode_packet(r.body, false);
    ASSERT_TRUE(d.ok) << d.error;
    cvc_control_proto::idle_message idle;
    ASSERT_TRUE(d.pkt.is_message("cvc_idle") && d.pkt.parse_body(idle));
    EXPECT_EQ(idle.timeout(), 9u);
    // A response is answered with the idle message too.
    r = cl.post(url + "/gathernet/log/agent/ffc",
                devctl::make_response("ffc_collect", cvc_proto::status_ok, "ffc"));
    ASSERT_EQ(r.code, CURLE_OK) << r.error;
    d = devctl::decode_packet(r.body, false);
    EXPECT_TRUE(d.ok && d.pkt.is_message("cvc_idle"));

    ASSERT_TRUE(p.signal(sig));
    EXPECT_EQ(p.wait_exit(), 0);
    const std::string out = p.rest_of_stdout();
    EXPECT_NE(out.find("/gathernet/log/agent/ffc message \"cvc_hello\""), std::string::npos) << out;
    EXPECT_NE(out.find("sections cvc_logs("), std::string::npos) << out;
    EXPECT_NE(out.find("log 2023-11-14T22:13:20Z CVC00050T [start_loop] [STATE] CVC_DISCONNECTED"),
              std::string::npos) << out;
    EXPECT_NE(out.find("log 2023-11-14T22:13:21Z second line"), std::string::npos) << out;
    EXPECT_NE(out.find("response \"ffc_collect\" status 200"), std::string::npos) << out;
  }
}

TEST(DevctlProgram, CommandLineErrors) {
  struct bad_case {
    const char *what;
    std::vector<std::string> args;
    int exit_code;
    const char *message;
  };
  const std::vector<bad_case> cases = {
      {"unknown option", {"--frobnicate"}, 2, "unknown option"},
      {"port out of range", {"--port", "65536"}, 2, "bad port"},
      {"port not a number", {"--port=12ab"}, 2, "bad port"},
      {"missing value", {"--idle"}, 2, "needs a value"},
      {"negative idle", {"--idle", "-1"}, 2, "bad idle"},
      {"certificate without key", {"--tls-cert", "c.pem"}, 2, "go together"},
      {"client CA without TLS", {"--client-ca", "ca.pem"}, 2, "needs --tls-cert"},
      {"unreadable certificate", {"--tls-cert", "/nonexistent/c.pem", "--tls-key", "/nonexistent/k.pem"},
       1, "cannot load certificate"},
      {"not an address", {"--listen", "example.invalid"}, 1, "not an IP address"},
  };
  for (const bad_case &c : cases) {
    SCOPED_TRACE(c.what);
    program p(c.args);
    ASSERT_TRUE(p.started());
    EXPECT_EQ(p.wait_exit(), c.exit_code);
    const std::string err = p.all_of_stderr();
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
}

TEST(DevctlProgram, PortInUseIsAClearError) {
  devctl::controller holder;
  std::string e;
  ASSERT_TRUE(holder.start({}, &e)) << e;
  program p({"--port", std::to_string(holder.port())});
  ASSERT_TRUE(p.started());
  EXPECT_EQ(p.wait_exit(), 1);
  const std::string err = p.all_of_stderr();
  EXPECT_NE(err.find("Address already in use"), std::string::npos) << err;
}

}  // namespace
