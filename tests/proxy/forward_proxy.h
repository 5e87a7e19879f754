// A small HTTP forward proxy on loopback for the tests: it takes requests
// in absolute form ("GET http://name:port/path HTTP/1.1") and CONNECT
// tunnels, records each one, and passes them on to 127.0.0.1 at the port
// the request names, whatever the host name (so that made-up names need no
// resolver). Answers it relays carry "Via: 1.1 cv-test-proxy"; every
// client connection serves one request.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cvtest {

class forward_proxy {
 public:
  forward_proxy() = default;
  ~forward_proxy();
  forward_proxy(const forward_proxy &) = delete;
  forward_proxy &operator=(const forward_proxy &) = delete;

  // Listens on 127.0.0.1 at a free port.
  bool start();
  void stop();
  uint16_t port() const { return port_; }
  // "127.0.0.1:PORT", as a proxy list entry.
  std::string address() const;

  // Request lines seen so far, as "METHOD target" ("GET
  // http://origin.test:8080/a", "CONNECT secure.test:8443").
  std::vector<std::string> requests() const;

 private:
  void accept_loop();
  void serve(int client);

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
};

}  // namespace cvtest
