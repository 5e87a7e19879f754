// The development controller's server: a listener thread, one thread per
// connection, plain TCP or TLS (OpenSSL), HTTP/1.1 with keep-alive.
#include "devctl_controller.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <list>

#include "cvc_control_proto.piqi.pb.h"

namespace devctl {

// --- received -----------------------------------------------------------------

const std::string *received::header(std::string_view n) const {
  return http::find_header(headers, n);
}

packet_kind received::kind() const {
  return decoded.ok ? decoded.pkt.kind() : packet_kind::none;
}
bool received::is_request(std::string_view n) const {
  return decoded.ok && decoded.pkt.is_request(n);
}
bool received::is_message(std::string_view n) const {
  return decoded.ok && decoded.pkt.is_message(n);
}
bool received::is_response(std::string_view n) const {
  return decoded.ok && decoded.pkt.is_response(n);
}
bool received::is_response(std::string_view n,
                           cvc_proto::response_status status) const {
  return decoded.ok && decoded.pkt.is_response(n, status);
}
const section *received::find_section(std::string_view n) const {
  return decoded.ok ? decoded.pkt.find_section(n) : nullptr;
}

std::string describe(const received &r) {
  using namespace std::chrono;
  char ts[64];
  std::time_t t = system_clock::to_time_t(r.time);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(ts, sizeof ts, "%Y-%m-%dT%H:%M:%S", &tm);
  long ms = static_cast<long>(
      duration_cast<milliseconds>(r.time.time_since_epoch()).count() % 1000);
  std::string out = ts;
  char buf[96];
  std::snprintf(buf, sizeof buf, ".%03ldZ #%llu conn %llu ", ms,
                static_cast<unsigned long long>(r.seq),
                static_cast<unsigned long long>(r.connection));
  out += buf;
  out += r.method + " " + r.path + " ";
  if (r.method != "POST") {
    out += "(no packet)";
    return out;
  }
  if (!r.decoded.ok) {
    out += "bad packet: " + r.decoded.error;
  } else {
    const packet &p = r.decoded.pkt;
    out += packet_kind_name(p.kind());
    out += " \"" + p.name() + "\"";
    if (p.kind() == packet_kind::response) {
      const cvc_proto::response &resp = p.header.response();
      out += " status " + std::to_string(static_cast<int>(resp.status()));
      if (resp.has_error_code())
        out += " error " + std::to_string(static_cast<int>(resp.error_code())) +
               " \"" + resp.error_text() + "\"";
    }
    out += " body " + std::to_string(p.body.size());
    if (!p.sections.empty()) {
      out += ", sections";
      for (const section &s : p.sections)
        out += " " + s.name + "(" + std::to_string(s.data.size()) + ")";
    }
  }
  out += ", " + std::to_string(r.decoded.size) + " bytes";
  if (r.deflated)
    out += " (deflated " + std::to_string(r.raw_body.size()) + ")";
  return out;
}

std::string describe(const std::optional<received> &r) {
  return r ? describe(*r) : std::string("(nothing received)");
}

// --- answer builders --------------------------------------------------------------

answer answer::packet(std::string bytes) {
  devctl::answer a;
  a.body = std::move(bytes);
  return a;
}
answer answer::request(std::string_view name,
                       const google::protobuf::MessageLite &params) {
  return packet(make_request(name, &params));
}
answer answer::request(std::string_view name, std::string_view raw_params) {
  return packet(make_request(name, raw_params));
}
answer answer::message(std::string_view name,
                       const google::protobuf::MessageLite &body,
                       std::string_view instance_id) {
  return packet(make_message(name, &body, instance_id));
}
answer answer::message(std::string_view name, std::string_view body,
                       std::string_view instance_id) {
  return packet(make_message(name, body, instance_id));
}
answer answer::idle(std::uint32_t timeout_seconds) {
  return packet(make_idle(timeout_seconds));
}
answer answer::shutdown() { return message("cvc_shutdown"); }
answer answer::empty() { return devctl::answer{}; }
answer answer::with_status(int code, std::string body,
                           std::optional<std::string> content_type) {
  devctl::answer a;
  a.status = code;
  a.body = std::move(body);
  a.content_type = std::move(content_type);
  return a;
}
answer answer::not_found() { return with_status(404); }
answer answer::with_content_type(std::string bytes,
                                 std::optional<std::string> content_type) {
  devctl::answer a;
  a.body = std::move(bytes);
  a.content_type = std::move(content_type);
  return a;
}
answer answer::lying_length(std::string body, std::uint64_t claimed) {
  devctl::answer a;
  a.body = std::move(body);
  a.content_length = claimed;
  return a;
}
answer answer::raw_bytes(std::string bytes) {
  devctl::answer a;
  a.raw = std::move(bytes);
  return a;
}
answer answer::close_without_answer() {
  devctl::answer a;
  a.drop = true;
  return a;
}

// --- server -------------------------------------------------------------------

namespace {

std::string errno_text(int e) {
  char buf[128];
  return strerror_r(e, buf, sizeof buf);
}

std::string ssl_error_text() {
  std::string out;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? std::string("unknown TLS error") : out;
}

void set_timeout(int fd, int opt, std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv);
}

// Writes to a peer that has gone away must fail with EPIPE, not kill the
// process: the server's threads keep SIGPIPE blocked (a thread-directed
// signal left pending dies with the thread).
void block_sigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

struct controller::impl {
  struct entry {
    received rec;
    std::optional<devctl::answer> reply;
    bool expired = false;
  };
  using steady = std::chrono::steady_clock;
  struct conn {
    int fd = -1;
    std::uint64_t id = 0;
    std::thread th;
    bool done = false;
    // Under mu: when the watchdog closes the connection unless it moves
    // on (max: no deadline, busy with an answer), whether it is idle
    // between requests and since when, and whether it was closed.
    steady::time_point deadline = steady::time_point::max();
    bool idle = false;
    steady::time_point idle_since;
    bool expired = false;
    std::uint64_t served = 0;  // requests read (only its thread uses it)
  };

  options opts;
  std::string bound_address;
  std::uint16_t bound_port = 0;
  SSL_CTX *ctx = nullptr;
  int listen_fd = -1;
  int wake[2] = {-1, -1};
  std::thread acceptor;

  mutable std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool stopping = false;
  std::list<std::unique_ptr<conn>> conns;
  std::vector<std::shared_ptr<entry>> hist;
  std::uint64_t received_total = 0;
  std::deque<std::shared_ptr<entry>> undelivered;
  std::deque<std::shared_ptr<entry>> delivered;
  handler_fn handler;
  std::uint64_t next_conn_id = 1;
  std::size_t tls_failures = 0;
  std::size_t timed_out = 0;
  std::size_t refused = 0;
  std::size_t max_conns = 128;

  ~impl() { cleanup_resources(); }

  void cleanup_resources() {
    if (listen_fd >= 0) close(listen_fd);
    listen_fd = -1;
    for (int &fd : wake) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
    if (ctx) SSL_CTX_free(ctx);
    ctx = nullptr;
  }

  bool setup_tls(const tls_options &t, std::string &err) {
    ERR_clear_error();
    ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) {
      err = "cannot create TLS context: " + ssl_error_text();
      return false;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(ctx, t.cert_file.c_str()) != 1) {
      err = "cannot load certificate " + t.cert_file + ": " + ssl_error_text();
      return false;
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, t.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      err = "cannot load key " + t.key_file + ": " + ssl_error_text();
      return false;
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
      err = "key " + t.key_file + " does not match certificate " + t.cert_file;
      return false;
    }
    static const unsigned char sid_ctx[] = "cv-devctl";
    SSL_CTX_set_session_id_context(ctx, sid_ctx, sizeof sid_ctx - 1);
    if (!t.client_ca_file.empty()) {
      if (SSL_CTX_load_verify_locations(ctx, t.client_ca_file.c_str(), nullptr) != 1) {
        err = "cannot load client CA " + t.client_ca_file + ": " + ssl_error_text();
        return false;
      }
      STACK_OF(X509_NAME) *names = SSL_load_client_CA_file(t.client_ca_file.c_str());
      if (names) SSL_CTX_set_client_CA_list(ctx, names);
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                         nullptr);
    }
    return true;
  }

  bool bind_listener(std::string &err) {
    sockaddr_storage ss{};
    socklen_t len;
    int family;
    auto *sin = reinterpret_cast<sockaddr_in *>(&ss);
    auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    if (inet_pton(AF_INET, opts.address.c_str(), &sin->sin_addr) == 1) {
      family = AF_INET;
      sin->sin_family = AF_INET;
      sin->sin_port = htons(opts.port);
      len = sizeof *sin;
    } else if (inet_pton(AF_INET6, opts.address.c_str(), &sin6->sin6_addr) == 1) {
      family = AF_INET6;
      sin6->sin6_family = AF_INET6;
      sin6->sin6_port = htons(opts.port);
      len = sizeof *sin6;
    } else {
      err = "not an IP address: \"" + opts.address + "\"";
      return false;
    }
    listen_fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd < 0) {
      err = "socket: " + errno_text(errno);
      return false;
    }
    int one = 1;
    setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (family == AF_INET6)
      setsockopt(listen_fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (bind(listen_fd, reinterpret_cast<sockaddr *>(&ss), len) != 0) {
      err = "cannot bind " + opts.address + " port " + std::to_string(opts.port) +
            ": " + errno_text(errno);
      return false;
    }
    if (listen(listen_fd, 64) != 0) {
      err = "listen: " + errno_text(errno);
      return false;
    }
    sockaddr_storage got{};
    socklen_t glen = sizeof got;
    getsockname(listen_fd, reinterpret_cast<sockaddr *>(&got), &glen);
    bound_port = ntohs(family == AF_INET
                           ? reinterpret_cast<sockaddr_in *>(&got)->sin_port
                           : reinterpret_cast<sockaddr_in6 *>(&got)->sin6_port);
    bound_address = opts.address;
    return true;
  }

  // Joins connection threads that have finished (under mu).
  void reap_locked(std::vector<std::unique_ptr<conn>> &out) {
    for (auto it = conns.begin(); it != conns.end();) {
      if ((*it)->done) {
        out.push_back(std::move(*it));
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
  }

  static void finish(std::vector<std::unique_ptr<conn>> &done) {
    for (auto &c : done) {
      if (c->th.joinable()) c->th.join();
      if (c->fd >= 0) close(c->fd);
    }
    done.clear();
  }

  // Sets when the connection is closed unless it moves on (under mu).
  void set_deadline_locked(conn *c, steady::duration within, bool idle) {
    const steady::time_point now = steady::now();
    c->deadline = within == steady::duration::max() ? steady::time_point::max() : now + within;
    if (idle && !c->idle) c->idle_since = now;
    c->idle = idle;
  }
  void set_deadline(conn *c, steady::duration within, bool idle) {
    std::lock_guard<std::mutex> lk(mu);
    set_deadline_locked(c, within, idle);
  }

  // Closes the connection's socket under its thread, which then ends
  // (under mu).
  static void expire_locked(conn *c) {
    c->expired = true;
    shutdown(c->fd, SHUT_RDWR);
  }

  // Closes the connections past their deadline; returns how long until
  // the next deadline, at most one second (under mu).
  std::chrono::milliseconds watchdog_locked() {
    const steady::time_point now = steady::now();
    steady::time_point next = now + std::chrono::seconds(1);
    for (auto &c : conns) {
      if (c->done || c->expired) continue;
      if (c->deadline <= now) {
        expire_locked(c.get());
        ++timed_out;
      } else if (c->deadline < next) {
        next = c->deadline;
      }
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now);
    return std::max(wait, std::chrono::milliseconds(5));
  }

  // Makes room for one more connection: false when the limit is reached
  // and no connection is idle to give way (under mu).
  bool make_room_locked() {
    std::size_t live = 0;
    conn *oldest_idle = nullptr;
    for (auto &c : conns) {
      if (c->done || c->expired) continue;
      ++live;
      if (c->idle && (oldest_idle == nullptr || c->idle_since < oldest_idle->idle_since))
        oldest_idle = c.get();
    }
    if (live < max_conns) return true;
    ++refused;
    if (oldest_idle == nullptr) return false;
    expire_locked(oldest_idle);
    return true;
  }

  void accept_loop() {
    block_sigpipe();
    std::chrono::milliseconds wait{1000};
    bool backoff = false;
    for (;;) {
      pollfd pf[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      // Out of descriptors the listener stays readable: wait for a
      // connection to end instead of spinning on accept.
      int n = backoff ? poll(pf + 1, 1, 100) : poll(pf, 2, static_cast<int>(wait.count()));
      if (backoff) n = 0;
      backoff = false;
      std::vector<std::unique_ptr<conn>> done;
      bool stop_now;
      {
        std::lock_guard<std::mutex> lk(mu);
        reap_locked(done);
        wait = watchdog_locked();
        stop_now = stopping;
      }
      finish(done);
      if (stop_now) break;
      if (n <= 0 || !(pf[0].revents & POLLIN)) continue;
      int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        backoff = errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
        continue;
      }
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // Reads are bounded by the watchdog's deadlines, writes here.
      set_timeout(fd, SO_SNDTIMEO, std::chrono::milliseconds(30000));
      std::lock_guard<std::mutex> lk(mu);
      if (stopping) {
        close(fd);
        break;
      }
      if (!make_room_locked()) {
        if (!ctx) {
          static const char busy[] =
              "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\n"
              "Content-Length: 25\r\nConnection: close\r\n\r\ntoo many connections open\n";
          ssize_t w = send(fd, busy, sizeof busy - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
          (void)w;
          // What the client sent already is read away, so that closing
          // does not reset the connection before it reads the answer.
          char sink[4096];
          for (int i = 0; i < 16 && recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
          }
        }
        close(fd);
        continue;
      }
      auto c = std::make_unique<conn>();
      c->fd = fd;
      c->id = next_conn_id++;
      // The TLS handshake and the first request head.
      set_deadline_locked(c.get(), opts.header_timeout, false);
      conn *cp = c.get();
      conns.push_back(std::move(c));
      cp->th = std::thread([this, cp] { serve(cp); });
      wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(opts.header_timeout));
    }
  }

  // One connection: TLS handshake, then requests until either side closes.
  struct stream {
    int fd;
    SSL *ssl = nullptr;
    long read(char *buf, std::size_t n) {
      if (ssl) {
        ERR_clear_error();
        int r = SSL_read(ssl, buf, static_cast<int>(std::min<std::size_t>(n, 1 << 30)));
        return r > 0 ? r : -1;
      }
      for (;;) {
        ssize_t r = recv(fd, buf, n, 0);
        if (r < 0 && errno == EINTR) continue;
        return r > 0 ? static_cast<long>(r) : -1;
      }
    }
    bool write_all(std::string_view data) {
      while (!data.empty()) {
        long w;
        if (ssl) {
          ERR_clear_error();
          int r = SSL_write(ssl, data.data(),
                            static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30)));
          w = r > 0 ? r : -1;
        } else {
          ssize_t r = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
          if (r < 0 && errno == EINTR) continue;
          w = static_cast<long>(r);
        }
        if (w <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(w));
      }
      return true;
    }
  };

  void serve(conn *c) {
    block_sigpipe();
    stream s{c->fd};
    bool ok = true;
    std::string subject;
    if (ctx) {
      s.ssl = SSL_new(ctx);
      ok = s.ssl && SSL_set_fd(s.ssl, c->fd) == 1;
      if (ok) {
        ERR_clear_error();
        ok = SSL_accept(s.ssl) == 1;
      }
      if (!ok) {
        std::lock_guard<std::mutex> lk(mu);
        ++tls_failures;
        cv.notify_all();
      } else if (X509 *peer = SSL_get1_peer_certificate(s.ssl)) {
        char name[512];
        X509_NAME_oneline(X509_get_subject_name(peer), name, sizeof name);
        subject = name;
        X509_free(peer);
      }
    }
    std::string buf;
    while (ok && serve_one(c, s, buf, subject)) {
    }
    if (s.ssl) {
      ERR_clear_error();
      SSL_free(s.ssl);
    }
    shutdown(c->fd, SHUT_RDWR);
    ERR_clear_error();
    std::lock_guard<std::mutex> lk(mu);
    c->done = true;
  }

  bool is_stopping() {
    std::lock_guard<std::mutex> lk(mu);
    return stopping;
  }

  // Reads until `buf` holds at least `want` bytes. False on EOF, error or
  // time-out.
  static bool fill(stream &s, std::string &buf, std::size_t want) {
    char tmp[65536];
    while (buf.size() < want) {
      long r = s.read(tmp, std::min(sizeof tmp, want - buf.size()));
      if (r <= 0) return false;
      buf.append(tmp, static_cast<std::size_t>(r));
    }
    return true;
  }

  static void send_error(stream &s, int status, const std::string &why) {
    std::string body = why + "\n";
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " +
                      http::reason_phrase(status) +
                      "\r\nContent-Type: text/plain\r\nContent-Length: " +
                      std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body;
    s.write_all(out);
  }

  // Serves one request on the connection; false when the connection ends.
  bool serve_one(conn *c, stream &s, std::string &buf,
                 const std::string &subject) {
    http::request_head head;
    std::size_t head_len = 0;
    std::string err;
    // Between requests the connection is idle until a byte arrives; from
    // then on its head must be complete within the header time-out. (A
    // new connection's first head runs on the deadline set at accept.)
    bool idle = c->served > 0 && buf.empty();
    if (idle) set_deadline(c, opts.keep_alive_timeout, true);
    else if (c->served > 0) set_deadline(c, opts.header_timeout, false);
    for (;;) {
      http::parse_status st = http::parse_request_head(buf, head, head_len, err);
      if (st == http::parse_status::ok) break;
      if (st == http::parse_status::bad) {
        send_error(s, 400, err);
        return false;
      }
      char tmp[16384];
      long r = s.read(tmp, sizeof tmp);
      if (r <= 0) return false;
      buf.append(tmp, static_cast<std::size_t>(r));
      if (idle) {
        set_deadline(c, opts.header_timeout, false);
        idle = false;
      }
    }
    buf.erase(0, head_len);
    set_deadline(c, opts.body_timeout, false);

    http::body_framing framing;
    if (!http::get_body_framing(head, framing, err)) {
      send_error(s, 400, err);
      return false;
    }
    if (const std::string *expect = http::find_header(head.headers, "Expect")) {
      if (http::iequals(*expect, "100-continue")) {
        if (!framing.chunked && framing.length > opts.max_body) {
          send_error(s, 413, "body too large");
          return false;
        }
        if (!s.write_all("HTTP/1.1 100 Continue\r\n\r\n")) return false;
      }
    }
    std::string body;
    if (framing.chunked) {
      http::chunked_decoder dec;
      for (;;) {
        http::parse_status st = dec.feed(buf, body, err);
        if (st == http::parse_status::ok) break;
        if (st == http::parse_status::bad) {
          send_error(s, 400, err);
          return false;
        }
        if (body.size() > opts.max_body || buf.size() > opts.max_body + 65536) {
          send_error(s, 413, "body too large");
          return false;
        }
        if (!fill(s, buf, buf.size() + 1)) return false;
      }
      buf.erase(0, dec.consumed());
    } else {
      if (framing.length > opts.max_body) {
        send_error(s, 413, "body too large");
        return false;
      }
      const auto n = static_cast<std::size_t>(framing.length);
      buf.reserve(n);
      if (!fill(s, buf, n)) return false;
      if (buf.size() == n) {
        body = std::move(buf);
        buf.clear();
      } else {
        body.assign(buf, 0, n);
        buf.erase(0, n);
      }
    }

    // Busy with the answer: writes have their own time-out.
    set_deadline(c, steady::duration::max(), false);
    ++c->served;

    received rec;
    rec.connection = c->id;
    rec.time = std::chrono::system_clock::now();
    rec.method = head.method;
    rec.path = head.target;
    rec.headers = std::move(head.headers);
    rec.peer_subject = subject;
    const std::string *enc = http::find_header(rec.headers, "Content-Encoding");
    rec.deflated = enc && http::iequals(*enc, "deflate");
    if (rec.method == "POST")
      rec.decoded = decode_packet(body, rec.deflated);
    rec.raw_body = std::move(body);

    bool keep_alive = head.version_minor >= 1;
    if (const std::string *cn = http::find_header(rec.headers, "Connection"))
      if (http::iequals(*cn, "close")) keep_alive = false;

    std::optional<devctl::answer> a = dispatch(std::move(rec));
    if (!a || a->drop) return false;
    if (a->raw) {
      s.write_all(*a->raw);
      return false;
    }
    const bool lying = a->content_length && *a->content_length != a->body.size();
    const bool close_after = a->close || lying || !keep_alive;
    std::string out = "HTTP/1.1 " + std::to_string(a->status) + " " +
                      http::reason_phrase(a->status) + "\r\n";
    if (a->content_type) out += "Content-Type: " + *a->content_type + "\r\n";
    out += "Content-Length: " +
           std::to_string(a->content_length.value_or(a->body.size())) + "\r\n";
    for (const auto &h : a->extra_headers)
      out += h.first + ": " + h.second + "\r\n";
    if (close_after) out += "Connection: close\r\n";
    out += "\r\n";
    out += a->body;
    if (!s.write_all(out)) return false;
    return !close_after;
  }

  // Records the request and obtains its answer: from the handler, or from
  // the test through the queue, or the fallback idle message on time-out.
  // No answer when the controller is stopping.
  std::optional<devctl::answer> dispatch(received rec) {
    std::unique_lock<std::mutex> lk(mu);
    if (stopping) return std::nullopt;
    auto e = std::make_shared<entry>();
    rec.seq = ++received_total;
    e->rec = std::move(rec);
    if (opts.keep_history) hist.push_back(e);
    if (handler) {
      handler_fn h = handler;
      cv.notify_all();
      lk.unlock();
      return h(e->rec);
    }
    undelivered.push_back(e);
    cv.notify_all();
    const auto deadline = std::chrono::steady_clock::now() + opts.answer_timeout;
    while (!e->reply && !stopping) {
      if (cv.wait_until(lk, deadline) == std::cv_status::timeout) break;
    }
    if (e->reply) return std::move(*e->reply);
    if (stopping) return std::nullopt;
    e->expired = true;
    delivered.erase(std::remove(delivered.begin(), delivered.end(), e),
                    delivered.end());
    return devctl::answer::idle(opts.fallback_idle);
  }
};

controller::controller() : impl_(std::make_unique<impl>()) {}

controller::~controller() { stop(); }

bool controller::start(const options &opts, std::string *error) {
  std::string err;
  impl &d = *impl_;
  {
    std::lock_guard<std::mutex> lk(d.mu);
    if (d.started) {
      if (error) *error = "controller already started";
      return false;
    }
  }
  d.opts = opts;
  // Each connection holds one descriptor: keep the limit where accepting
  // still works, with room for the listener, the store and the files.
  d.max_conns = std::max<std::size_t>(opts.max_connections, 1);
  rlimit nofile{};
  if (getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur != RLIM_INFINITY) {
    const std::size_t fit = nofile.rlim_cur > 48 ? static_cast<std::size_t>(nofile.rlim_cur) - 32 : 16;
    d.max_conns = std::min(d.max_conns, fit);
  }
  bool ok = true;
  if (opts.tls) ok = d.setup_tls(*opts.tls, err);
  if (ok) ok = d.bind_listener(err);
  if (ok && pipe2(d.wake, O_CLOEXEC) != 0) {
    err = "pipe: " + errno_text(errno);
    ok = false;
  }
  if (!ok) {
    d.cleanup_resources();
    if (error) *error = err;
    return false;
  }
  {
    std::lock_guard<std::mutex> lk(d.mu);
    d.started = true;
    d.stopping = false;
  }
  d.acceptor = std::thread([&d] { d.accept_loop(); });
  return true;
}

void controller::stop() {
  impl &d = *impl_;
  std::list<std::unique_ptr<impl::conn>> conns;
  {
    std::lock_guard<std::mutex> lk(d.mu);
    if (!d.started) return;
    d.stopping = true;
    // Wake every blocked read; the fds stay open until the threads end.
    for (auto &c : d.conns) shutdown(c->fd, SHUT_RDWR);
    d.cv.notify_all();
  }
  if (d.wake[1] >= 0) {
    char b = 1;
    ssize_t w = write(d.wake[1], &b, 1);
    (void)w;
  }
  if (d.acceptor.joinable()) d.acceptor.join();
  {
    std::lock_guard<std::mutex> lk(d.mu);
    conns.swap(d.conns);
  }
  // A connection thread may still be writing; shutting the sockets down
  // again ends writes that started after the first round.
  for (auto &c : conns) shutdown(c->fd, SHUT_RDWR);
  for (auto &c : conns) {
    if (c->th.joinable()) c->th.join();
    if (c->fd >= 0) close(c->fd);
  }
  d.cleanup_resources();
  std::lock_guard<std::mutex> lk(d.mu);
  d.started = false;
  d.undelivered.clear();
  d.delivered.clear();
}

bool controller::running() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->started && !impl_->stopping;
}

std::uint16_t controller::port() const { return impl_->bound_port; }
const std::string &controller::address() const { return impl_->bound_address; }
bool controller::https() const { return impl_->opts.tls.has_value(); }

std::string controller::url(std::string_view path) const {
  std::string host = impl_->bound_address;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return std::string(https() ? "https" : "http") + "://" + host + ":" +
         std::to_string(impl_->bound_port) + std::string(path);
}

void controller::set_handler(handler_fn fn) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->handler = std::move(fn);
}

std::optional<received> controller::next(
    std::chrono::milliseconds timeout,
    const std::function<bool(const received &)> &filter) {
  impl &d = *impl_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lk(d.mu);
  // Without history the queue hands its record over instead of copying
  // it (the entry keeps the sequence number that answers it).
  auto hand_out = [&d](const std::shared_ptr<impl::entry> &e) {
    if (d.opts.keep_history) return e->rec;
    received out = std::move(e->rec);
    e->rec.seq = out.seq;
    return out;
  };
  for (;;) {
    for (auto it = d.undelivered.begin(); it != d.undelivered.end(); ++it) {
      if (filter && !filter((*it)->rec)) continue;
      std::shared_ptr<impl::entry> e = *it;
      d.undelivered.erase(it);
      if (!e->expired && !e->reply) d.delivered.push_back(e);
      return hand_out(e);
    }
    if (d.stopping) return std::nullopt;
    if (d.cv.wait_until(lk, deadline) == std::cv_status::timeout) {
      // One last look: something may have arrived with the time-out.
      for (auto it = d.undelivered.begin(); it != d.undelivered.end(); ++it) {
        if (filter && !filter((*it)->rec)) continue;
        std::shared_ptr<impl::entry> e = *it;
        d.undelivered.erase(it);
        if (!e->expired && !e->reply) d.delivered.push_back(e);
        return hand_out(e);
      }
      return std::nullopt;
    }
  }
}

bool controller::answer(devctl::answer a) {
  impl &d = *impl_;
  std::lock_guard<std::mutex> lk(d.mu);
  if (d.delivered.empty()) return false;
  std::shared_ptr<impl::entry> e = d.delivered.front();
  d.delivered.pop_front();
  e->reply = std::move(a);
  d.cv.notify_all();
  return true;
}

bool controller::answer(std::uint64_t seq, devctl::answer a) {
  impl &d = *impl_;
  std::lock_guard<std::mutex> lk(d.mu);
  if (seq == 0) return false;
  // Only requests still waiting in queue mode can take an answer.
  auto take = [seq](std::deque<std::shared_ptr<impl::entry>> &q) {
    auto it = std::find_if(q.begin(), q.end(),
                           [seq](const std::shared_ptr<impl::entry> &h) { return h->rec.seq == seq; });
    std::shared_ptr<impl::entry> e;
    if (it == q.end()) return e;
    e = *it;
    q.erase(it);
    return e;
  };
  std::shared_ptr<impl::entry> e = take(d.delivered);
  if (e == nullptr) e = take(d.undelivered);
  if (e == nullptr || e->expired || e->reply) return false;
  e->reply = std::move(a);
  d.cv.notify_all();
  return true;
}

std::vector<received> controller::history() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  std::vector<received> out;
  out.reserve(impl_->hist.size());
  for (const auto &e : impl_->hist) out.push_back(e->rec);
  return out;
}

std::size_t controller::received_count() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return static_cast<std::size_t>(impl_->received_total);
}

bool controller::wait_received(std::size_t count,
                               std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] {
    return impl_->received_total >= count || impl_->stopping;
  }) && impl_->received_total >= count;
}

std::size_t controller::tls_failures() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->tls_failures;
}

bool controller::wait_tls_failures(std::size_t count,
                                   std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] {
    return impl_->tls_failures >= count || impl_->stopping;
  }) && impl_->tls_failures >= count;
}

std::size_t controller::connections() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return static_cast<std::size_t>(impl_->next_conn_id - 1);
}

std::size_t controller::timed_out_connections() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->timed_out;
}

std::size_t controller::refused_connections() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->refused;
}

}  // namespace devctl
