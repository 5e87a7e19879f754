// Support for the cv-devctl program tests: temporary folders and real
// processes whose output goes to files.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace devprog {

using namespace std::chrono_literals;

struct temp_dir {
  std::string path;
  temp_dir() {
    char tmpl[] = "/tmp/cv-devctl-prog-XXXXXX";
    if (const char *p = mkdtemp(tmpl)) path = p;
  }
  ~temp_dir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  temp_dir(const temp_dir &) = delete;
  temp_dir &operator=(const temp_dir &) = delete;
  std::string sub(const std::string &name) const {
    std::filesystem::create_directories(path + "/" + name);
    return path + "/" + name;
  }
};

inline std::string read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A program started with extra environment variables, its standard output
// and error written to files. Killed when destroyed if still running.
class process {
 public:
  process(const std::vector<std::string> &args, const std::vector<std::string> &env,
          const std::string &out_file, const std::string &err_file)
      : out_(out_file), err_(err_file) {
    std::vector<std::string> envs;
    for (char **e = environ; *e != nullptr; ++e) {
      bool replaced = false;
      for (const std::string &x : env)
        replaced = replaced || std::strncmp(*e, x.c_str(), x.find('=') + 1) == 0;
      if (!replaced) envs.push_back(*e);
    }
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char *> argv, envp;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string &e : envs) envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~process() { kill_now(); }
  process(const process &) = delete;
  process &operator=(const process &) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return false;
    }
    return true;
  }
  void kill_now() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  bool signal(int sig) { return pid_ > 0 && kill(pid_, sig) == 0; }
  // Exit code, or -1 when it did not exit normally within the time.
  int wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(20ms);
    }
    return exit_code_;
  }
  std::string out() const { return read_file(out_); }
  std::string err() const { return read_file(err_); }

 private:
  pid_t pid_ = -1;
  int exit_code_ = -1;
  std::string out_, err_;
};

// Waits until `file` holds `needle`; returns the contents then (empty on
// time-out).
inline std::string wait_for_text(const std::string &file, const std::string &needle,
                                 std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::string s = read_file(file);
    if (s.find(needle) != std::string::npos) return s;
    if (std::chrono::steady_clock::now() > deadline) return {};
    std::this_thread::sleep_for(50ms);
  }
}

inline void write(const std::string &path, const std::string &text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

inline std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

// The URL cv-devctl printed, once it listens ("" when it did not).
inline std::string listening_url(const std::string &out_file) {
  const std::string marker = "listening on ";
  const std::string out = wait_for_text(out_file, "\n", 10s);
  const std::size_t at = out.find(marker);
  if (at == std::string::npos) return {};
  return out.substr(at + marker.size(), out.find('\n', at) - at - marker.size());
}

// The lines of a records file that belong to `stream`, parsed into
// `parsed` when given.
inline std::vector<std::string> records_of(const std::string &records_file, const std::string &stream,
                                           std::vector<nlohmann::json> *parsed = nullptr) {
  std::vector<std::string> out;
  for (const std::string &l : lines_of(read_file(records_file))) {
    nlohmann::json j = nlohmann::json::parse(l, nullptr, false);
    if (j.is_discarded() || j["stream"] != stream) continue;
    out.push_back(l);
    if (parsed) parsed->push_back(j);
  }
  return out;
}

// A live descendant of `ancestor` named `comm` (from /proc), or -1.
inline pid_t descendant_named(pid_t ancestor, const std::string &comm) {
  std::map<pid_t, std::pair<pid_t, std::string>> procs;  // pid -> (parent, name)
  for (const auto &e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    const std::string stat = devprog::read_file(e.path().string() + "/stat");
    const std::size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (state != "Z")
      procs[static_cast<pid_t>(std::stol(name))] = {static_cast<pid_t>(ppid),
                                                    stat.substr(open + 1, close - open - 1)};
  }
  for (const auto &[pid, info] : procs) {
    if (info.second != comm) continue;
    for (pid_t up = info.first; up > 1 && procs.count(up); up = procs[up].first)
      if (up == ancestor) return pid;
  }
  return -1;
}

}  // namespace devprog
