// The development controller: an HTTP/HTTPS peer that agents POST packets
// to, usable in-process from tests and by the cv-devctl program.
//
// Every request that arrives is recorded (`received`) and answered either
// by a handler function or, by default, through a queue the test drives:
//
//   devctl::controller ctl;
//   ASSERT_TRUE(ctl.start({}, &err));
//   ...start the agent against ctl.url()...
//   auto r = ctl.next(10s);                     // the check-in
//   ASSERT_TRUE(r && r->is_message("cvc_unregistered")) << describe(r);
//   EXPECT_TRUE(r->find_section("deployment_json"));
//   cvc_control_proto::register_input in;
//   in.set_host_uuid("...");
//   ASSERT_TRUE(ctl.answer(devctl::answer::request("cvc_register", in)));
//   r = ctl.next(10s);
//   EXPECT_TRUE(r->is_response("cvc_register", cvc_proto::status_ok));
//   ctl.answer(devctl::answer::idle(0));
//
// A request nobody answers within `options::answer_timeout` gets
// "cvc_idle" with `options::fallback_idle` seconds, so an agent is never
// left hanging.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "devctl_http.h"
#include "devctl_packet.h"

namespace devctl {

struct tls_options {
  std::string cert_file;  // server certificate (PEM, may hold a chain)
  std::string key_file;   // its private key (PEM)
  // When set, clients must present a certificate issued by this CA; a
  // client without one fails the TLS handshake.
  std::string client_ca_file;
};

struct options {
  std::string address = "127.0.0.1";  // IPv4 or IPv6 literal
  std::uint16_t port = 0;              // 0: any free port (see port())
  std::optional<tls_options> tls;      // HTTPS when set
  // Queue mode: how long a request waits for answer() before it gets the
  // fallback idle message.
  std::chrono::milliseconds answer_timeout{30000};
  std::uint32_t fallback_idle = 300;
  // A connection idle for this long between requests is closed (the
  // client reconnects).
  std::chrono::milliseconds keep_alive_timeout{120000};
  // A new connection must finish its TLS handshake and its first request
  // head within this time, and every later request head must be complete
  // this long after its first byte; a client that stalls or trickles is
  // closed.
  std::chrono::milliseconds header_timeout{10000};
  // A request body must be complete this long after its head.
  std::chrono::milliseconds body_timeout{60000};
  // Connections served at once. A connection beyond the limit takes the
  // place of the one idle the longest (between requests); when none is
  // idle it is refused (closed at once, plain HTTP gets a 503 first). The
  // limit is lowered to fit the process's descriptor limit.
  std::size_t max_connections = 128;
  // Limit on a request body as received (before inflating).
  std::size_t max_body = 256u << 20;
  // Keep every request for history(). A long-running program turns this
  // off so memory does not grow; requests still count (received_count(),
  // seq). In queue mode next() then hands each request over instead of
  // copying it, and a request is kept only until it is answered.
  bool keep_history = true;
};

// One HTTP request as the controller received it.
struct received {
  std::uint64_t seq = 0;         // 1, 2, ... in order of arrival
  std::uint64_t connection = 0;  // id of the TCP/TLS connection it came on
  std::chrono::system_clock::time_point time;  // when the body was complete
  std::string method;
  std::string path;  // the request target as sent
  http::header_list headers;
  std::string peer_subject;  // client certificate subject ("/CN=..."), if any
  std::string raw_body;      // as received, possibly deflated
  bool deflated = false;     // "Content-Encoding: deflate"
  decode_result decoded;     // the packet (POSTs only)

  // Value of a request header (case-insensitive), or null.
  const std::string *header(std::string_view name) const;

  // Shortcuts into the decoded packet (false / null when it did not decode).
  bool ok() const { return decoded.ok; }
  const packet &pkt() const { return decoded.pkt; }
  std::string name() const { return decoded.pkt.name(); }
  packet_kind kind() const;
  bool is_request(std::string_view name) const;
  bool is_message(std::string_view name) const;
  bool is_response(std::string_view request_name) const;
  bool is_response(std::string_view request_name,
                   cvc_proto::response_status status) const;
  const section *find_section(std::string_view name) const;
};

// One line: time, method and path, packet kind and name, sizes, sections
// (or the decode error). Used by cv-devctl and in test failure messages.
std::string describe(const received &r);
std::string describe(const std::optional<received> &r);

// The HTTP answer to one request.
struct answer {
  int status = 200;
  // Content-Type to send; none when empty optional.
  std::optional<std::string> content_type = std::string("application/x-cvc-proto");
  std::string body;
  // Content-Length to claim instead of the body's size. A lie closes the
  // connection after the body: a claim longer than the body leaves the
  // client short, a shorter one leaves it with extra bytes.
  std::optional<std::uint64_t> content_length;
  http::header_list extra_headers;  // sent after the standard ones
  bool close = false;               // "Connection: close", then close
  // When set, these bytes are written instead of a response (status line,
  // headers and body all up to the test), then the connection is closed.
  std::optional<std::string> raw;
  // Close the connection without answering at all.
  bool drop = false;

  // A packet as the body (see devctl_packet.h for the builders).
  static answer packet(std::string bytes);
  static answer request(std::string_view name,
                        const google::protobuf::MessageLite &params);
  static answer request(std::string_view name, std::string_view raw_params = {});
  static answer message(std::string_view name,
                        const google::protobuf::MessageLite &body,
                        std::string_view instance_id = {});
  static answer message(std::string_view name, std::string_view body = {},
                        std::string_view instance_id = {});
  static answer idle(std::uint32_t timeout_seconds);
  static answer shutdown();  // "cvc_shutdown"
  // 200 with an empty body (no packet).
  static answer empty();
  // Any status, body and content type.
  static answer with_status(int code, std::string body = {},
                            std::optional<std::string> content_type = std::nullopt);
  static answer not_found();  // 404, empty body
  static answer with_content_type(std::string bytes,
                                  std::optional<std::string> content_type);
  static answer lying_length(std::string body, std::uint64_t claimed);
  static answer raw_bytes(std::string bytes);
  static answer close_without_answer();
};

using handler_fn = std::function<answer(const received &)>;

class controller {
 public:
  controller();
  ~controller();  // stops
  controller(const controller &) = delete;
  controller &operator=(const controller &) = delete;

  // Binds and starts serving. False with `error` set when the address is
  // bad, the port is taken, or the certificate, key or CA cannot be loaded.
  bool start(const options &opts, std::string *error);
  // Closes the listener and all connections, wakes waiting requests (they
  // get no answer) and joins every thread. Safe to call twice.
  void stop();

  bool running() const;
  std::uint16_t port() const;
  const std::string &address() const;
  bool https() const;
  // "http://127.0.0.1:PORT" + path (brackets around an IPv6 address).
  std::string url(std::string_view path = {}) const;

  // Answer every request with this function (called on the connection's
  // thread; must be thread-safe). An empty function restores queue mode.
  void set_handler(handler_fn fn);

  // Queue mode: the oldest request not yet handed out (matching `filter`
  // when given), waiting up to `timeout` for one to arrive. Requests the
  // time-out fallback already answered are still handed out, in order.
  // `filter` runs under the controller's lock: it must not call it.
  std::optional<received> next(std::chrono::milliseconds timeout,
                               const std::function<bool(const received &)> &filter = {});
  // Answers the oldest request handed out by next() that is still waiting
  // for its answer. False when there is none (never handed out, or already
  // answered by the time-out fallback).
  bool answer(devctl::answer a);
  // Answers the request with this sequence number, if it is still waiting.
  bool answer(std::uint64_t seq, devctl::answer a);

  // Everything received so far, in order of arrival.
  std::vector<received> history() const;
  std::size_t received_count() const;
  // Waits until at least `count` requests have been received.
  bool wait_received(std::size_t count, std::chrono::milliseconds timeout);
  // TLS handshakes that failed (for example a client without a certificate).
  std::size_t tls_failures() const;
  // Waits until at least `count` handshakes have failed. (A refused client
  // may see the alert before the server has finished counting.)
  bool wait_tls_failures(std::size_t count, std::chrono::milliseconds timeout);
  // Connections accepted so far.
  std::size_t connections() const;
  // Connections closed by the header, body or idle time-out, and
  // connections refused or replaced because of the connection limit.
  std::size_t timed_out_connections() const;
  std::size_t refused_connections() const;

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace devctl
