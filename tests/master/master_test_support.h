// Support for the supervisor tests: temporary folders, processes started
// by the test, the process table (children of a process, their arguments
// and nice values), and a socket that receives systemd notifications.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace mtest {

using namespace std::chrono_literals;

// A temporary directory removed at the end of the test.
struct temp_dir {
  std::string path;
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir &) = delete;
  temp_dir &operator=(const temp_dir &) = delete;
};

// A program run by the test with its standard output on a pipe; killed and
// reaped when it goes out of scope. The environment is the test's without
// the names in `unset`, plus the "NAME=value" entries of `add`.
struct spawned {
  pid_t pid = -1;
  int out = -1;
  spawned(const std::string &program, const std::vector<std::string> &args,
          const std::vector<std::string> &unset = {}, const std::vector<std::string> &add = {},
          const std::string &argv0 = {});
  ~spawned();
  spawned(const spawned &) = delete;
  spawned &operator=(const spawned &) = delete;
  // The next line of output, empty when none came within the time.
  std::string next_line(std::chrono::milliseconds timeout);
  // Everything it writes until it closes its output (or the time is up).
  std::string read_all(std::chrono::milliseconds timeout);
  // The exit code, or -1 on time-out or death by a signal (the process is
  // reaped either way once it ended).
  int wait_exit(std::chrono::milliseconds timeout);
  // Collects the process after it was killed.
  void reap();
  std::string pending;
};

struct proc_info {
  pid_t pid = 0;
  pid_t ppid = 0;
  char state = '?';
  std::string comm;
  int nice = 0;
  std::vector<std::string> argv;
};

// The process's entry of the process table; pid 0 when it is gone.
proc_info read_proc(pid_t pid);
// Live (not zombie) children of a process, optionally filtered.
std::vector<pid_t> children_of(pid_t parent,
                               const std::function<bool(const proc_info &)> &filter = {});
std::vector<proc_info> child_infos(pid_t parent);
bool alive(pid_t pid);  // exists and is not a zombie
bool wait_gone(pid_t pid, std::chrono::milliseconds timeout);
// Polls the condition every 20 ms until it holds or the time is up.
bool wait_until(const std::function<bool()> &cond, std::chrono::milliseconds timeout);

// A datagram socket standing where systemd's notification socket would.
struct notify_socket {
  std::string path;
  int fd = -1;
  explicit notify_socket(const std::string &p);
  ~notify_socket();
  bool ok() const { return fd >= 0; }
  // The next notification, empty when none came within the time.
  std::string next(std::chrono::milliseconds timeout);
};

std::string read_file(const std::string &path);

}  // namespace mtest
