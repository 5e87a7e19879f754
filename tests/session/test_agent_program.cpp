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

std::vector<char *> make_argv(const std::vector<std::string> &args) {
  std::vector<char *> v;
  for (const auto &a : args) v.push_back(const_cast<char *>(a.c_str()));
  v.push_back(nullptr);
  return v;
}

// The environment of this process with CVSYS_ROOT set to root.
std::vector<std::string> environment_with_root(const std::string &root) {
  std::vector<std::string> env;
  for (char **e = environ; *e != nullptr; e++)
    if (std::strncmp(*e, "CVSYS_ROOT=", 11) != 0) env.push_back(*e);
  env.push_back("CVSYS_ROOT=" + root);
  return env;
}

}  // namespace

void start_library_agent(agent_process &p, const std::string &root,
                         const std::vector<std::string> &args,
                         bool with_handler) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  // the write end is handed to the agent as descriptor 3
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
  std::vector<std::string> all = {CV_SESSION_AGENT_PATH, "3", with_handler ? "1" : "0"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char *> argv = make_argv(all);
  std::vector<std::string> env_strings = environment_with_root(root);
  std::vector<char *> envp = make_argv(env_strings);
  pid_t pid = -1;
  if (posix_spawn(&pid, all[0].c_str(), &fa, nullptr, argv.data(), envp.data()) == 0)
    p.pid = pid;
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  p.pause_fd = fds[0];
}

void start_program(agent_process &p, const std::string &root,
                   const std::vector<std::string> &args) {
  std::vector<std::string> env_strings = environment_with_root(root);
  std::vector<char *> envp = make_argv(env_strings);
  std::vector<char *> argv = make_argv(args);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0].c_str(), nullptr, nullptr, argv.data(),
                  envp.data()) == 0)
    p.pid = pid;
}

}  // namespace cvtest
