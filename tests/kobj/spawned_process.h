// Helper processes of the cross-process tests.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char **environ;

// A run of a helper program with its standard output on a pipe; killed
// and reaped when it goes out of scope.
struct spawned {
  pid_t pid = -1;
  int out = -1;

  spawned(const char *program, const std::vector<std::string> &args) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    std::vector<char *> argv;
    std::string path = program;
    argv.push_back(path.data());
    std::vector<std::string> copy = args;
    for (std::string &a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    out = fds[0];
  }
  ~spawned() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0) close(out);
  }
  spawned(const spawned &) = delete;
  spawned &operator=(const spawned &) = delete;

  // Next line of output as a number; -1 when the helper said nothing more
  // within 10 seconds.
  long long next() {
    std::string line;
    char c;
    for (;;) {
      struct pollfd p {
        out, POLLIN, 0
      };
      if (poll(&p, 1, 10000) <= 0) return -1;
      if (read(out, &c, 1) != 1) return -1;
      if (c == '\n') break;
      line += c;
    }
    return std::strtoll(line.c_str(), nullptr, 10);
  }
  int wait_exit() {
    int st = 0;
    waitpid(pid, &st, 0);
    pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  void kill_now() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

