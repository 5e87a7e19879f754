#include "forward_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace cvtest {

namespace {

const char kVia[] = "Via: 1.1 cv-test-proxy\r\n";

bool write_all(int fd, const std::string &data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads until the end of a message head; *rest gets the bytes after it.
bool read_head(int fd, std::string *head, std::string *rest) {
  std::string buf;
  char chunk[4096];
  for (;;) {
    size_t end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      *head = buf.substr(0, end + 4);
      *rest = buf.substr(end + 4);
      return true;
    }
    if (buf.size() > 65536) return false;
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
}

// Reads until the body holds `want` bytes (or, with want < 0, until the
// peer closes).
void read_body(int fd, long long want, std::string *body) {
  char chunk[4096];
  while (want < 0 || static_cast<long long>(body->size()) < want) {
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return;
    body->append(chunk, static_cast<size_t>(n));
  }
}

// The head's lines after the first one, without Connection and
// Proxy-Connection; *length gets Content-Length (or -1).
std::string header_lines(const std::string &head, long long *length) {
  *length = -1;
  std::string out;
  size_t at = head.find("\r\n") + 2;
  while (at < head.size()) {
    size_t end = head.find("\r\n", at);
    if (end == std::string::npos || end == at) break;
    std::string line = head.substr(at, end - at);
    at = end + 2;
    if (strncasecmp(line.c_str(), "Connection:", 11) == 0 ||
        strncasecmp(line.c_str(), "Proxy-Connection:", 17) == 0)
      continue;
    if (strncasecmp(line.c_str(), "Content-Length:", 15) == 0)
      *length = std::strtoll(line.c_str() + 15, nullptr, 10);
    out += line + "\r\n";
  }
  return out;
}

int connect_loopback(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// "name:port" or "[v6]:port" -> port (default when absent).
uint16_t port_of(const std::string &authority, uint16_t fallback) {
  size_t colon = authority.rfind(':');
  size_t bracket = authority.rfind(']');
  if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket))
    return fallback;
  return static_cast<uint16_t>(std::atoi(authority.c_str() + colon + 1));
}

void relay(int a, int b) {
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  char chunk[8192];
  for (;;) {
    if (poll(fds, 2, 30000) <= 0) return;
    for (int i = 0; i < 2; i++) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t n = recv(fds[i].fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      if (!write_all(fds[1 - i].fd, std::string(chunk, static_cast<size_t>(n)))) return;
    }
  }
}

}  // namespace

forward_proxy::~forward_proxy() { stop(); }

bool forward_proxy::start() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return false;
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sin;
  if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0 ||
      listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&sin), &len) != 0) {
    close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  port_ = ntohs(sin.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
  return true;
}

void forward_proxy::stop() {
  if (listen_fd_ < 0) return;
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  close(listen_fd_);
  listen_fd_ = -1;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : open_fds_)
      if (fd >= 0) shutdown(fd, SHUT_RDWR);
  }
  for (std::thread &t : workers_) t.join();
  workers_.clear();
}

std::string forward_proxy::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> forward_proxy::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void forward_proxy::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    open_fds_.push_back(client);
    workers_.emplace_back([this, client] { serve(client); });
  }
}

void forward_proxy::serve(int client) {
  std::string head, rest;
  int origin = -1;
  if (read_head(client, &head, &rest)) {
    std::string line = head.substr(0, head.find("\r\n"));
    size_t sp1 = line.find(' ');
    size_t sp2 = line.find(' ', sp1 + 1);
    std::string method = line.substr(0, sp1);
    std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(method + " " + target);
    }
    if (method == "CONNECT") {
      origin = connect_loopback(port_of(target, 443));
      if (origin < 0) {
        write_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      } else if (write_all(client, std::string("HTTP/1.1 200 Connection established\r\n") +
                                       kVia + "\r\n") &&
                 (rest.empty() || write_all(origin, rest))) {
        relay(client, origin);
      }
    } else if (target.rfind("http://", 0) == 0) {
      size_t slash = target.find('/', 7);
      std::string authority = target.substr(7, slash == std::string::npos ? slash : slash - 7);
      std::string path = slash == std::string::npos ? "/" : target.substr(slash);
      origin = connect_loopback(port_of(authority, 80));
      long long length = -1;
      std::string headers = header_lines(head, &length);
      std::string body = rest;
      if (length > 0) read_body(client, length, &body);
      std::string answer;
      if (origin >= 0 && write_all(origin, method + " " + path + " HTTP/1.1\r\n" + headers +
                                               "Connection: close\r\n\r\n" + body)) {
        std::string rhead, rbody;
        if (read_head(origin, &rhead, &rbody)) {
          std::string status = rhead.substr(0, rhead.find("\r\n"));
          int code = std::atoi(status.c_str() + status.find(' ') + 1);
          long long rlength = -1;
          std::string rheaders = header_lines(rhead, &rlength);
          bool no_body = code / 100 == 1 || code == 204 || code == 304 || method == "HEAD";
          if (!no_body) read_body(origin, rlength, &rbody);
          answer = status + "\r\n" + kVia + rheaders + "Connection: close\r\n\r\n" + rbody;
        }
      }
      if (answer.empty())
        answer = std::string("HTTP/1.1 502 Bad Gateway\r\n") + kVia +
                 "Content-Length: 0\r\nConnection: close\r\n\r\n";
      write_all(client, answer);
    } else {
      write_all(client, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    }
  }
  if (origin >= 0) close(origin);
  std::lock_guard<std::mutex> lock(mu_);
  for (int &fd : open_fds_)
    if (fd == client) fd = -1;
  shutdown(client, SHUT_RDWR);
  close(client);
}

}  // namespace cvtest
