#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cvc_health.h"
#include "cvc_log.h"
#include "cvc_main.h"
#include "session_support.h"

extern char **environ;

namespace cvtest {

temp_dir::temp_dir() {
  char tmpl[] = "/tmp/cv-session-XXXXXX";
  const char *p = mkdtemp(tmpl);
  if (p != nullptr) path = p;
}

temp_dir::~temp_dir() {
  std::error_code ec;
  if (!path.empty()) std::filesystem::remove_all(path, ec);
}

std::string temp_dir::sub(const std::string &name) const {
  std::string p = path + "/" + name;
  std::filesystem::create_directories(p);
  return p;
}

void write_text(const std::string &path, const std::string &text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

std::vector<std::string> log_lines(const devctl::received &r) {
  std::vector<std::string> out;
  for (const auto &s : r.pkt().sections) {
    if (s.name != "cvc_logs") continue;
    std::vector<devctl::log_record> recs;
    std::string err;
    devctl::parse_log_records(s.data, recs, err);
    for (auto &rec : recs) out.push_back(rec.text);
  }
  return out;
}

bool has_log(const devctl::received &r, const std::string &needle) {
  for (const auto &l : log_lines(r))
    if (l.find(needle) != std::string::npos) return true;
  return false;
}

agent_process::~agent_process() {
  stop();
  if (pause_fd >= 0) close(pause_fd);
}

void agent_process::stop() {
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
}

int agent_process::wait_exit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      pid = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(20ms);
  }
  return -1;
}

std::optional<int64_t> agent_process::next_pause(std::chrono::milliseconds timeout) {
  pollfd pfd{pause_fd, POLLIN, 0};
  if (poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  int64_t v = 0;
  if (read(pause_fd, &v, sizeof v) != static_cast<ssize_t>(sizeof v))
    return std::nullopt;
  return v;
}

namespace {

int g_pause_write_fd = -1;

void no_sleep(unsigned) {}

void report_pause(int64_t seconds) {
  if (write(g_pause_write_fd, &seconds, sizeof seconds) < 0) _exit(90);
}

int test_request_handler(const char *name, const uint8_t *, size_t) {
  if (std::strcmp(name, "test_echo") == 0) {
    send_empty_ok_response();
    return 0;
  }
  if (std::strcmp(name, "test_stop") == 0) return 1;
  if (std::strcmp(name, "test_health") == 0) {
    cvc_health_report("test_request_handler", CVC_LOG_ERROR, "TST00001",
                      CVC_ERR_KIND_WINDOWS, 5, "health probe");
    send_empty_ok_response();
    return 0;
  }
  send_protocol_error(404, "unknown test request name");
  return 0;
}

const cvc_context kPlainCtx = {"ffc", "test product", "1.0.30", "log", 1,
                               "gathernet", nullptr, nullptr, nullptr,
                               nullptr, nullptr};
const cvc_context kHandlerCtx = {"ffc", "test product", "1.0.30", "log", 1,
                                 "gathernet", test_request_handler, nullptr,
                                 nullptr, nullptr, nullptr};

std::vector<char *> make_argv(const std::vector<std::string> &args) {
  std::vector<char *> v;
  for (const auto &a : args) v.push_back(const_cast<char *>(a.c_str()));
  v.push_back(nullptr);
  return v;
}

}  // namespace

void start_library_agent(agent_process &p, const std::string &root,
                         const std::vector<std::string> &args,
                         bool with_handler) {
  int fds[2];
  if (pipe(fds) != 0) return;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    g_pause_write_fd = fds[1];
    setenv("CVSYS_ROOT", root.c_str(), 1);
    std::vector<char *> argv = make_argv(args);
    if (!cvc_main_init(static_cast<int>(args.size()), argv.data(),
                       with_handler ? &kHandlerCtx : &kPlainCtx))
      _exit(91);
    cvc_main_set_sleep_hook(no_sleep);
    cvc_main_set_pause_observer(report_pause);
    int rc = cvc_main_start_loop();
    _exit(rc);
  }
  close(fds[1]);
  p.pid = pid;
  p.pause_fd = fds[0];
}

void start_program(agent_process &p, const std::string &root,
                   const std::vector<std::string> &args) {
  std::vector<std::string> env_strings;
  for (char **e = environ; *e != nullptr; e++)
    if (std::strncmp(*e, "CVSYS_ROOT=", 11) != 0) env_strings.push_back(*e);
  env_strings.push_back("CVSYS_ROOT=" + root);
  std::vector<char *> envp = make_argv(env_strings);
  std::vector<char *> argv = make_argv(args);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0].c_str(), nullptr, nullptr, argv.data(),
                  envp.data()) == 0)
    p.pid = pid;
}

}  // namespace cvtest
