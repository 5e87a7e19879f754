// Starting a collector program for a benchmark that plays its controller.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <cstring>
#include <string>
#include <vector>

extern char **environ;

// Starts `program` against a controller on 127.0.0.1:port without TLS, in
// standalone mode (no cloud probes), with its base folder `base` and warning
// level logs. When `root` is not empty it becomes the program's CVSYS_ROOT;
// otherwise the environment is passed on as it is. Returns the child's pid,
// or -1 when it could not be started.
inline pid_t bench_spawn_agent(const std::string &program, unsigned port,
                               const std::string &base, const std::string &root) {
  std::vector<std::string> args = {program, "-H", "127.0.0.1", "-P", std::to_string(port),
                                   "--no-https", "--root-dir", base, "-s", "-t", "standalone",
                                   "-l", "w"};
  std::vector<std::string> env;
  for (char **e = environ; *e != nullptr; e++)
    if (root.empty() || std::strncmp(*e, "CVSYS_ROOT=", 11) != 0) env.push_back(*e);
  if (!root.empty()) env.push_back("CVSYS_ROOT=" + root);
  std::vector<char *> av, ev;
  for (auto &a : args) av.push_back(a.data());
  av.push_back(nullptr);
  for (auto &e : env) ev.push_back(e.data());
  ev.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, av[0], nullptr, nullptr, av.data(), ev.data()) != 0) return -1;
  return pid;
}
