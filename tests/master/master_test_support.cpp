#include "master_test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char **environ;

namespace mtest {

temp_dir::temp_dir() {
  char tmpl[] = "/tmp/cv-master-XXXXXX";
  const char *p = mkdtemp(tmpl);
  if (p != nullptr) path = p;
}

temp_dir::~temp_dir() {
  std::error_code ec;
  if (!path.empty()) std::filesystem::remove_all(path, ec);
}

spawned::spawned(const std::string &program, const std::vector<std::string> &args,
                 const std::vector<std::string> &unset, const std::vector<std::string> &add,
                 const std::string &argv0) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  std::vector<std::string> env;
  for (char **e = environ; *e != nullptr; ++e) {
    std::string s = *e;
    std::string name = s.substr(0, s.find('='));
    bool drop = false;
    for (const std::string &u : unset) drop = drop || u == name;
    for (const std::string &a : add) drop = drop || a.substr(0, a.find('=')) == name;
    if (!drop) env.push_back(s);
  }
  for (const std::string &a : add) env.push_back(a);
  std::vector<std::string> av;
  av.push_back(argv0.empty() ? program : argv0);
  for (const std::string &a : args) av.push_back(a);
  std::vector<char *> argv, envp;
  for (std::string &a : av) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string &e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  if (posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  out = fds[0];
}

spawned::~spawned() {
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  if (out >= 0) close(out);
}

std::string spawned::next_line(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    size_t nl = pending.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    struct pollfd p {
      out, POLLIN, 0
    };
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
    char buf[256];
    ssize_t n = read(out, buf, sizeof buf);
    if (n <= 0) return {};
    pending.append(buf, static_cast<size_t>(n));
  }
}

std::string spawned::read_all(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string all = pending;
  pending.clear();
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return all;
    struct pollfd p {
      out, POLLIN, 0
    };
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return all;
    char buf[4096];
    ssize_t n = read(out, buf, sizeof buf);
    if (n <= 0) return all;
    all.append(buf, static_cast<size_t>(n));
  }
}

int spawned::wait_exit(std::chrono::milliseconds timeout) {
  if (pid <= 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(20ms);
  }
  return -1;
}

void spawned::reap() {
  if (pid > 0) {
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
}

proc_info read_proc(pid_t pid) {
  proc_info info;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(f, stat)) return info;
  size_t open = stat.find('(');
  size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return info;
  info.comm = stat.substr(open + 1, close - open - 1);
  std::istringstream rest(stat.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string w; rest >> w;) fields.push_back(w);
  // Fields from the state on: state(3) ppid(4) ... nice(19).
  if (fields.size() < 17) return info;
  info.state = fields[0][0];
  info.ppid = static_cast<pid_t>(std::stol(fields[1]));
  info.nice = std::stoi(fields[16]);
  std::ifstream c("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(c)), std::istreambuf_iterator<char>());
  size_t at = 0;
  while (at < raw.size()) {
    size_t z = raw.find('\0', at);
    if (z == std::string::npos) z = raw.size();
    info.argv.push_back(raw.substr(at, z - at));
    at = z + 1;
  }
  info.pid = pid;
  return info;
}

std::vector<proc_info> child_infos(pid_t parent) {
  std::vector<proc_info> out;
  DIR *d = opendir("/proc");
  if (d == nullptr) return out;
  while (struct dirent *e = readdir(d)) {
    char *end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    proc_info info = read_proc(static_cast<pid_t>(pid));
    if (info.pid == 0 || info.ppid != parent || info.state == 'Z') continue;
    out.push_back(info);
  }
  closedir(d);
  return out;
}

std::vector<pid_t> children_of(pid_t parent, const std::function<bool(const proc_info &)> &filter) {
  std::vector<pid_t> out;
  for (const proc_info &p : child_infos(parent))
    if (!filter || filter(p)) out.push_back(p.pid);
  return out;
}

bool alive(pid_t pid) {
  proc_info p = read_proc(pid);
  return p.pid != 0 && p.state != 'Z';
}

bool wait_gone(pid_t pid, std::chrono::milliseconds timeout) {
  return wait_until([&] { return !alive(pid); }, timeout);
}

bool wait_until(const std::function<bool()> &cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

notify_socket::notify_socket(const std::string &p) : path(p) {
  fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) {
    close(fd);
    fd = -1;
    return;
  }
  memcpy(a.sun_path, path.c_str(), path.size() + 1);
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    fd = -1;
  }
}

notify_socket::~notify_socket() {
  if (fd >= 0) close(fd);
  unlink(path.c_str());
}

std::string notify_socket::next(std::chrono::milliseconds timeout) {
  struct pollfd p {
    fd, POLLIN, 0
  };
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return {};
  char buf[4096];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

}  // namespace mtest
