// Emulated remote hosts on the network: settings, daemon, probes and the
// endpoint mapper query.
#include "net/plat_hostnet.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fs/plat_path.h"
#include "plat_root.h"
#include "kobj/plat_winerr.h"
#include "registry/plat_registry.h"

namespace {

const char kNetworkKey[] = "SYSTEM\\Emulation\\Network";
const char kLanmanKey[] = "SYSTEM\\CurrentControlSet\\Services\\LanmanServer\\Parameters";
const size_t kMaxLine = 256;
const size_t kMaxAnswer = 4096;
const int kIdleMs = 5000;

struct reg_key {
  plat_hkey h = nullptr;
  ~reg_key() {
    if (h != nullptr) plat_reg_close_key(h);
  }
};

bool host_exists(const std::string &address) { return !plat_find_host_root(address).empty(); }

// A numeric address with a port as a socket address; false when the text
// is not a numeric IPv4 or IPv6 address.
bool make_addr(const std::string &host, uint16_t port, sockaddr_storage *out, socklen_t *len) {
  std::memset(out, 0, sizeof *out);
  auto *v4 = reinterpret_cast<sockaddr_in *>(out);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    *len = sizeof *v4;
    return true;
  }
  auto *v6 = reinterpret_cast<sockaddr_in6 *>(out);
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    *len = sizeof *v6;
    return true;
  }
  return false;
}

uint32_t errno_to_wsa(int e) {
  switch (e) {
    case ECONNREFUSED: return PLAT_WSAECONNREFUSED;
    case ETIMEDOUT: return PLAT_WSAETIMEDOUT;
    case EHOSTUNREACH: return PLAT_WSAEHOSTUNREACH;
    case ENETUNREACH: return PLAT_WSAENETUNREACH;
    case EADDRINUSE: return PLAT_WSAEADDRINUSE;
    case EADDRNOTAVAIL: return PLAT_WSAEADDRNOTAVAIL;
    case EACCES:
    case EPERM: return PLAT_WSAEACCES;
    default: return PLAT_WSAEINVAL;
  }
}

int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool read_dword(plat_hkey key, const char *name, uint32_t *out) {
  uint32_t type = 0, v = 0, size = sizeof v;
  if (plat_reg_query_value(key, name, &type, &v, &size) != PLAT_REG_OK || type != PLAT_REG_DWORD ||
      size != sizeof v)
    return false;
  *out = v;
  return true;
}

// ---- the daemon ----

struct listener {
  int fd;
  uint16_t port;
};

struct connection {
  int fd;
  uint16_t port;
  std::string in;
  int64_t since;
};

volatile sig_atomic_t g_stop = 0;
void on_stop(int) { g_stop = 1; }

void close_all(std::vector<listener> *ls) {
  for (const listener &l : *ls) close(l.fd);
  ls->clear();
}

// The classic event-log named pipe (\\host\IPC$\PIPE\eventlog): present
// while the daemon serves SMB (445) and the event-log service runs (its
// port is open).
std::string eventlog_pipe(const std::string &address) {
  return plat_host_root(address) + "/ipc/PIPE/eventlog";
}

bool pipe_served(const plat_host_settings &s, const std::vector<uint16_t> &open) {
  return std::find(open.begin(), open.end(), PLAT_PORT_SMB) != open.end() &&
         std::find(open.begin(), open.end(), s.eventlog_rpc_port) != open.end();
}

void open_pipe(const std::string &address, const plat_host_settings &s,
               const std::vector<uint16_t> &open) {
  const std::string path = eventlog_pipe(address);
  unlink(path.c_str());  // left by a daemon that did not stop cleanly
  if (!pipe_served(s, open)) return;
  const std::string ipc = plat_host_root(address) + "/ipc";
  mkdir(ipc.c_str(), 0755);
  mkdir((ipc + "/PIPE").c_str(), 0755);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
}

uint32_t bind_listeners(const std::string &address, const std::vector<uint16_t> &ports,
                        std::vector<listener> *out) {
  for (uint16_t port : ports) {
    sockaddr_storage sa;
    socklen_t len = 0;
    if (!make_addr(address, port, &sa, &len)) {
      close_all(out);
      return PLAT_ERROR_INVALID_PARAMETER;
    }
    const int fd = socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(fd, reinterpret_cast<sockaddr *>(&sa), len) != 0 || listen(fd, 128) != 0) {
      const uint32_t rc = errno_to_wsa(errno);
      if (fd >= 0) close(fd);
      close_all(out);
      return rc;
    }
    out->push_back({fd, port});
  }
  return 0;
}

// The answer to one request line on a port of the host.
std::string answer(const std::string &line, uint16_t port, const std::string &address,
                   const plat_host_settings &s, const std::vector<uint16_t> &open) {
  const bool mapper_open = std::find(open.begin(), open.end(), PLAT_PORT_EPMAP) != open.end();
  const bool mapper_port = port == PLAT_PORT_EPMAP || (port == PLAT_PORT_SMB && mapper_open);
  char uuid[64] = {0};
  unsigned version = 0;
  char extra = 0;
  if (!mapper_port || std::sscanf(line.c_str(), "EPM-LOOKUP %63s %u %c", uuid, &version, &extra) != 2)
    return "ERR\n";
  std::string out;
  const bool rpc_open = std::find(open.begin(), open.end(), s.eventlog_rpc_port) != open.end();
  if (strcasecmp(uuid, PLAT_RPC_EVENTLOG_UUID) == 0 && version == 1 && rpc_open)
    out += "ncacn_ip_tcp:" + address + "[" + std::to_string(s.eventlog_rpc_port) + "]\n";
  return out + "END\n";
}

void send_all(int fd, const std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

uint32_t serve_loop(const std::string &address, const plat_host_settings &s,
                    const std::vector<uint16_t> &open, std::vector<listener> *ls) {
  std::vector<connection> conns;
  while (!g_stop) {
    std::vector<pollfd> pfds;
    for (const listener &l : *ls) pfds.push_back({l.fd, POLLIN, 0});
    for (const connection &c : conns) pfds.push_back({c.fd, POLLIN, 0});
    const int n = poll(pfds.data(), pfds.size(), 200);
    if (n < 0 && errno != EINTR) break;
    const int64_t now = now_ms();
    for (size_t i = 0; n > 0 && i < ls->size(); i++) {
      if ((pfds[i].revents & POLLIN) == 0) continue;
      for (;;) {
        const int fd = accept4((*ls)[i].fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;
        if (conns.size() >= 256) {
          close(fd);
          continue;
        }
        conns.push_back({fd, (*ls)[i].port, std::string(), now});
      }
    }
    std::vector<connection> keep;
    for (size_t j = 0; j < conns.size(); j++) {
      connection &c = conns[j];
      const size_t at = ls->size() + j;
      bool done = false;
      if (at < pfds.size() && pfds[at].revents != 0) {
        char buf[512];
        const ssize_t got = recv(c.fd, buf, sizeof buf, 0);
        if (got <= 0) {
          done = true;
        } else {
          c.in.append(buf, static_cast<size_t>(got));
          const size_t nl = c.in.find('\n');
          if (nl != std::string::npos) {
            send_all(c.fd, answer(c.in.substr(0, nl), c.port, address, s, open));
            done = true;
          } else if (c.in.size() > kMaxLine) {
            send_all(c.fd, "ERR\n");
            done = true;
          }
        }
      }
      if (!done && now - c.since > kIdleMs) done = true;
      if (done) close(c.fd);
      else keep.push_back(c);
    }
    conns.swap(keep);
  }
  for (const connection &c : conns) close(c.fd);
  close_all(ls);
  if (pipe_served(s, open)) unlink(eventlog_pipe(address).c_str());
  return 0;
}

uint32_t prepare(const std::string &address, plat_host_settings *s, std::vector<uint16_t> *open,
                 std::vector<listener> *ls) {
  sockaddr_storage sa;
  socklen_t len = 0;
  if (!make_addr(address, 0, &sa, &len)) return PLAT_ERROR_INVALID_PARAMETER;
  const uint32_t rc = plat_host_settings_read(address, s);
  if (rc != 0) return rc;
  *open = plat_host_open_ports(*s);
  const uint32_t bound = bind_listeners(address, *open, ls);
  if (bound == 0) open_pipe(address, *s, *open);
  return bound;
}

void install_stop_handlers() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_stop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}

// ---- the client ----

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// A connected socket to host:port within the time-out, or -1 with the
// socket error in *rc.
int connect_to(const std::string &host, uint16_t port, uint32_t timeout_ms, uint32_t *rc) {
  sockaddr_storage sa;
  socklen_t len = 0;
  if (!make_addr(host, port, &sa, &len)) {
    *rc = PLAT_WSAEINVAL;
    return -1;
  }
  const int fd = socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *rc = errno_to_wsa(errno);
    return -1;
  }
  if (connect(fd, reinterpret_cast<sockaddr *>(&sa), len) != 0) {
    if (errno != EINPROGRESS) {
      *rc = errno_to_wsa(errno);
      close(fd);
      return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    const int n = poll(&p, 1, static_cast<int>(timeout_ms));
    int err = 0;
    socklen_t el = sizeof err;
    if (n <= 0) err = ETIMEDOUT;
    else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0) err = errno;
    if (err != 0) {
      *rc = errno_to_wsa(err);
      close(fd);
      return -1;
    }
  }
  *rc = 0;
  return fd;
}

bool is_uuid(const std::string &u) {
  if (u.size() != 36) return false;
  for (size_t i = 0; i < u.size(); i++) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? u[i] != '-' : !std::isxdigit(static_cast<unsigned char>(u[i]))) return false;
  }
  return true;
}

}  // namespace

uint32_t plat_host_settings_read(const std::string &address, plat_host_settings *out) {
  if (out == nullptr) return PLAT_ERROR_INVALID_PARAMETER;
  *out = plat_host_settings();
  if (!host_exists(address)) return PLAT_ERROR_BAD_NETPATH;
  // Reading must not create a registry on a host that has none.
  struct stat st;
  if (stat((plat_host_root(address) + "/registry.db").c_str(), &st) != 0) return 0;
  reg_key hive;
  long rc = plat_reg_open_machine_hive(address.c_str(), &hive.h);
  if (rc != PLAT_REG_OK) return static_cast<uint32_t>(rc);
  reg_key net, lanman;
  if (plat_reg_open_key(hive.h, kNetworkKey, PLAT_KEY_READ, &net.h) == PLAT_REG_OK) {
    uint32_t port = 0;
    if (read_dword(net.h, "EventLogRpcPort", &port) && port > 0 && port <= 65535)
      out->eventlog_rpc_port = static_cast<uint16_t>(port);
    uint32_t running = 1;
    if (read_dword(net.h, "RemoteRegistry", &running)) out->remote_registry = running != 0;
    uint32_t type = 0, size = 0;
    if (plat_reg_query_value(net.h, "ClosedPorts", &type, nullptr, &size) == PLAT_REG_OK &&
        type == PLAT_REG_MULTI_SZ) {
      std::string data(size, '\0');
      if (plat_reg_query_value(net.h, "ClosedPorts", &type, data.data(), &size) == PLAT_REG_OK) {
        data.resize(size);
        size_t i = 0;
        while (i < data.size()) {
          size_t end = data.find('\0', i);
          if (end == std::string::npos) end = data.size();
          const std::string word = data.substr(i, end - i);
          if (!word.empty() && word.size() <= 5 &&
              word.find_first_not_of("0123456789") == std::string::npos) {
            const unsigned long v = std::stoul(word);
            if (v > 0 && v <= 65535) out->closed_ports.push_back(static_cast<uint16_t>(v));
          }
          i = end + 1;
        }
      }
    }
  }
  if (plat_reg_open_key(hive.h, kLanmanKey, PLAT_KEY_READ, &lanman.h) == PLAT_REG_OK) {
    uint32_t v = 1;
    if (read_dword(lanman.h, "AutoShareServer", &v)) out->admin_shares = v != 0;
  }
  return 0;
}

uint32_t plat_host_settings_write(const std::string &address, const plat_host_settings &s) {
  if (s.eventlog_rpc_port == 0) return PLAT_ERROR_INVALID_PARAMETER;
  for (uint16_t p : s.closed_ports)
    if (p == 0) return PLAT_ERROR_INVALID_PARAMETER;
  if (!host_exists(address)) return PLAT_ERROR_BAD_NETPATH;
  reg_key hive, net, lanman;
  long rc = plat_reg_open_machine_hive(address.c_str(), &hive.h);
  if (rc == PLAT_REG_OK)
    rc = plat_reg_create_key(hive.h, kNetworkKey, PLAT_KEY_ALL_ACCESS, &net.h, nullptr);
  if (rc == PLAT_REG_OK)
    rc = plat_reg_create_key(hive.h, kLanmanKey, PLAT_KEY_ALL_ACCESS, &lanman.h, nullptr);
  if (rc != PLAT_REG_OK) return static_cast<uint32_t>(rc);
  const uint32_t port = s.eventlog_rpc_port;
  rc = plat_reg_set_value(net.h, "EventLogRpcPort", PLAT_REG_DWORD, &port, sizeof port);
  const uint32_t running = s.remote_registry ? 1 : 0;
  if (rc == PLAT_REG_OK)
    rc = plat_reg_set_value(net.h, "RemoteRegistry", PLAT_REG_DWORD, &running, sizeof running);
  if (rc == PLAT_REG_OK) {
    std::vector<uint16_t> closed = s.closed_ports;
    std::sort(closed.begin(), closed.end());
    closed.erase(std::unique(closed.begin(), closed.end()), closed.end());
    std::string multi;
    for (uint16_t p : closed) multi += std::to_string(p) + '\0';
    multi += '\0';
    if (closed.empty()) plat_reg_delete_value(net.h, "ClosedPorts");
    else
      rc = plat_reg_set_value(net.h, "ClosedPorts", PLAT_REG_MULTI_SZ, multi.data(),
                              static_cast<uint32_t>(multi.size()));
  }
  if (rc == PLAT_REG_OK) {
    const uint32_t v = s.admin_shares ? 1 : 0;
    rc = plat_reg_set_value(lanman.h, "AutoShareServer", PLAT_REG_DWORD, &v, sizeof v);
  }
  return static_cast<uint32_t>(rc);
}

std::vector<uint16_t> plat_host_open_ports(const plat_host_settings &s) {
  std::vector<uint16_t> out;
  for (uint16_t p : {static_cast<uint16_t>(PLAT_PORT_EPMAP), static_cast<uint16_t>(PLAT_PORT_NETBIOS_SSN),
                     static_cast<uint16_t>(PLAT_PORT_SMB), s.eventlog_rpc_port}) {
    if (std::find(out.begin(), out.end(), p) != out.end()) continue;
    if (std::find(s.closed_ports.begin(), s.closed_ports.end(), p) != s.closed_ports.end()) continue;
    out.push_back(p);
  }
  return out;
}

uint32_t plat_host_serve(const std::string &address,
                         void (*ready)(const std::vector<uint16_t> &)) {
  plat_host_settings s;
  std::vector<uint16_t> open;
  std::vector<listener> ls;
  g_stop = 0;
  install_stop_handlers();
  const uint32_t rc = prepare(address, &s, &open, &ls);
  if (rc != 0) return rc;
  if (ready != nullptr) ready(open);
  return serve_loop(address, s, open, &ls);
}

uint32_t plat_host_daemon_spawn(const std::string &address, pid_t *pid) {
  if (pid == nullptr) return PLAT_ERROR_INVALID_PARAMETER;
  *pid = 0;
  plat_host_settings s;
  std::vector<uint16_t> open;
  std::vector<listener> ls;
  const uint32_t rc = prepare(address, &s, &open, &ls);
  if (rc != 0) return rc;
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) {
    const uint32_t err = plat_errno_to_winerr(errno);
    close_all(&ls);
    return err;
  }
  if (child == 0) {
    // Only sockets from here on: the parent's threads and locks are not
    // touched in the child.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(0);
    g_stop = 0;
    install_stop_handlers();
    serve_loop(address, s, open, &ls);
    _exit(0);
  }
  close_all(&ls);
  *pid = child;
  return 0;
}

uint32_t plat_host_daemon_stop(pid_t pid) {
  if (pid <= 0) return PLAT_ERROR_INVALID_PARAMETER;
  if (kill(pid, SIGTERM) != 0) return PLAT_ERROR_INVALID_PARAMETER;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return PLAT_ERROR_INVALID_PARAMETER;
  }
  return 0;
}

size_t plat_probe_ports(const std::string &host, std::vector<plat_port_probe> *ports,
                        bool wait_all, uint32_t timeout_ms) {
  if (ports == nullptr) return 0;
  std::vector<int> fds(ports->size(), -1);
  size_t connected = 0;
  for (size_t i = 0; i < ports->size(); i++) {
    plat_port_probe &p = (*ports)[i];
    sockaddr_storage sa;
    socklen_t len = 0;
    if (!make_addr(host, p.port, &sa, &len)) {
      p.result = PLAT_WSAEINVAL;
      continue;
    }
    const int fd = socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      p.result = errno_to_wsa(errno);
      continue;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), len) == 0) {
      p.result = 0;
      ++connected;
      close(fd);
    } else if (errno == EINPROGRESS) {
      p.result = PLAT_WSA_IO_PENDING;
      fds[i] = fd;
    } else {
      p.result = errno_to_wsa(errno);
      close(fd);
    }
  }
  const int64_t deadline = now_ms() + timeout_ms;
  for (;;) {
    if (!wait_all && connected > 0) break;
    std::vector<pollfd> pfds;
    std::vector<size_t> which;
    for (size_t i = 0; i < fds.size(); i++)
      if (fds[i] >= 0) {
        pfds.push_back({fds[i], POLLOUT, 0});
        which.push_back(i);
      }
    if (pfds.empty()) break;
    const int64_t left = deadline - now_ms();
    if (left <= 0) {
      for (size_t i : which) {
        (*ports)[i].result = PLAT_WSAETIMEDOUT;
        close(fds[i]);
        fds[i] = -1;
      }
      break;
    }
    const int n = poll(pfds.data(), pfds.size(), static_cast<int>(left));
    if (n < 0 && errno != EINTR) break;
    for (size_t k = 0; n > 0 && k < pfds.size(); k++) {
      if (pfds[k].revents == 0) continue;
      const size_t i = which[k];
      int err = 0;
      socklen_t el = sizeof err;
      if (getsockopt(fds[i], SOL_SOCKET, SO_ERROR, &err, &el) != 0) err = errno;
      (*ports)[i].result = err == 0 ? 0 : errno_to_wsa(err);
      if (err == 0) ++connected;
      close(fds[i]);
      fds[i] = -1;
    }
  }
  // A wait for any that ended early leaves the others pending.
  for (int fd : fds)
    if (fd >= 0) close(fd);
  return connected;
}

bool plat_rpc_string_binding_parse(const std::string &binding, std::string *protseq,
                                   std::string *address, std::string *endpoint) {
  std::string b = binding;
  const size_t at = b.find('@');
  if (at != std::string::npos) b = b.substr(at + 1);
  const size_t colon = b.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  const size_t open = b.find('[', colon + 1);
  std::string addr, ep;
  if (open == std::string::npos) {
    addr = b.substr(colon + 1);
  } else {
    const size_t close = b.find(']', open + 1);
    if (close == std::string::npos || close + 1 != b.size()) return false;
    addr = b.substr(colon + 1, open - colon - 1);
    ep = b.substr(open + 1, close - open - 1);
    const size_t comma = ep.find(',');
    if (comma != std::string::npos) ep.resize(comma);
  }
  for (char c : b)
    if (static_cast<unsigned char>(c) < 0x20) return false;
  if (protseq != nullptr) *protseq = b.substr(0, colon);
  if (address != nullptr) *address = addr;
  if (endpoint != nullptr) *endpoint = ep;
  return true;
}

uint32_t plat_rpc_ep_parse_answer(const std::string &answer, std::vector<std::string> *bindings) {
  if (bindings != nullptr) bindings->clear();
  if (answer.size() > kMaxAnswer) return PLAT_RPC_S_SERVER_UNAVAILABLE;
  std::vector<std::string> found;
  size_t i = 0;
  while (i < answer.size()) {
    const size_t nl = answer.find('\n', i);
    if (nl == std::string::npos) return PLAT_RPC_S_SERVER_UNAVAILABLE;
    const std::string line = answer.substr(i, nl - i);
    i = nl + 1;
    if (line == "END") {
      if (i != answer.size()) return PLAT_RPC_S_SERVER_UNAVAILABLE;
      if (found.empty()) return PLAT_EPT_S_NOT_REGISTERED;
      if (bindings != nullptr) bindings->swap(found);
      return 0;
    }
    if (line.size() > kMaxLine || !plat_rpc_string_binding_parse(line, nullptr, nullptr, nullptr))
      return PLAT_RPC_S_SERVER_UNAVAILABLE;
    found.push_back(line);
  }
  return PLAT_RPC_S_SERVER_UNAVAILABLE;
}

uint32_t plat_rpc_ep_lookup(const std::string &host, const std::string &protseq,
                            const std::string &uuid, uint16_t version, uint32_t timeout_ms,
                            std::vector<std::string> *bindings) {
  if (bindings == nullptr || !is_uuid(uuid)) return PLAT_ERROR_INVALID_PARAMETER;
  bindings->clear();
  uint16_t port = 0;
  if (protseq == "ncacn_ip_tcp") port = PLAT_PORT_EPMAP;
  else if (protseq == "ncacn_np") port = PLAT_PORT_SMB;
  else return PLAT_ERROR_INVALID_PARAMETER;
  const int64_t deadline = now_ms() + timeout_ms;
  uint32_t rc = 0;
  const int fd = connect_to(host, port, timeout_ms, &rc);
  if (fd < 0)
    return rc == PLAT_WSAEINVAL ? uint32_t{PLAT_ERROR_INVALID_PARAMETER}
                                : uint32_t{PLAT_RPC_S_SERVER_UNAVAILABLE};
  set_nonblocking(fd);
  const std::string request = "EPM-LOOKUP " + uuid + " " + std::to_string(version) + "\n";
  send_all(fd, request);
  std::string in;
  for (;;) {
    const int64_t left = deadline - now_ms();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int n = poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    char buf[512];
    const ssize_t got = recv(fd, buf, sizeof buf, 0);
    if (got <= 0) break;
    in.append(buf, static_cast<size_t>(got));
    if (in.size() > kMaxAnswer) break;
    if (in.size() >= 4 && in.compare(in.size() - 4, 4, "END\n") == 0) break;
  }
  close(fd);
  return plat_rpc_ep_parse_answer(in, bindings);
}
