// Support for the cv-devctl program tests: temporary folders and real
// processes whose output goes to files.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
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

}  // namespace devprog
