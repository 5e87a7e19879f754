// cv-devctl: the development controller as a program. Serves agents over
// HTTP or HTTPS, answers every packet with "cvc_idle", and prints one line
// per packet (and the agent's own log records) to standard output.
#include <signal.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "devctl_controller.h"

namespace {

const char usage_text[] =
    "usage: cv-devctl [--listen ADDR] [--port N]\n"
    "                 [--tls-cert FILE --tls-key FILE [--client-ca FILE]]\n"
    "                 [--idle SECONDS]\n"
    "\n"
    "Development controller for the log agent (a test peer, not a product).\n"
    "  --listen ADDR     IP address to listen on (default 127.0.0.1)\n"
    "  --port N          port (default 0: any free port, printed at start)\n"
    "  --tls-cert FILE   serve HTTPS with this certificate (PEM)\n"
    "  --tls-key FILE    and this private key (PEM)\n"
    "  --client-ca FILE  require client certificates issued by this CA\n"
    "  --idle SECONDS    idle timeout sent with every \"cvc_idle\" (default 60)\n";

struct cmdline {
  devctl::options opts;
  std::string cert, key, client_ca;
  std::uint32_t idle = 60;
};

bool parse_uint(const char *s, unsigned long long max, unsigned long long &out) {
  if (!s || !*s || *s == '-' || *s == '+') return false;
  errno = 0;
  char *end = nullptr;
  unsigned long long v = std::strtoull(s, &end, 10);
  if (errno != 0 || *end != '\0' || v > max) return false;
  out = v;
  return true;
}

// 0: parsed; 1: --help printed; 2: error (printed).
int parse_args(int argc, char **argv, cmdline &c) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool has_value = false;
    if (arg.rfind("--", 0) == 0) {
      std::size_t eq = arg.find('=');
      if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
        arg.resize(eq);
        has_value = true;
      }
    }
    if (arg == "--help" || arg == "-h") {
      std::fputs(usage_text, stdout);
      return 1;
    }
    const bool known = arg == "--listen" || arg == "--port" ||
                       arg == "--tls-cert" || arg == "--tls-key" ||
                       arg == "--client-ca" || arg == "--idle";
    if (!known) {
      std::fprintf(stderr, "cv-devctl: unknown option \"%s\"\n%s", argv[i],
                   usage_text);
      return 2;
    }
    if (!has_value) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "cv-devctl: option %s needs a value\n", arg.c_str());
        return 2;
      }
      value = argv[++i];
    }
    unsigned long long n = 0;
    if (arg == "--listen") {
      c.opts.address = value;
    } else if (arg == "--port") {
      if (!parse_uint(value.c_str(), 65535, n)) {
        std::fprintf(stderr, "cv-devctl: bad port \"%s\" (0 to 65535)\n",
                     value.c_str());
        return 2;
      }
      c.opts.port = static_cast<std::uint16_t>(n);
    } else if (arg == "--idle") {
      if (!parse_uint(value.c_str(), 0xffffffffULL, n)) {
        std::fprintf(stderr, "cv-devctl: bad idle timeout \"%s\" (seconds)\n",
                     value.c_str());
        return 2;
      }
      c.idle = static_cast<std::uint32_t>(n);
    } else if (arg == "--tls-cert") {
      c.cert = value;
    } else if (arg == "--tls-key") {
      c.key = value;
    } else {
      c.client_ca = value;
    }
  }
  if (c.cert.empty() != c.key.empty()) {
    std::fputs("cv-devctl: --tls-cert and --tls-key go together\n", stderr);
    return 2;
  }
  if (!c.client_ca.empty() && c.cert.empty()) {
    std::fputs("cv-devctl: --client-ca needs --tls-cert and --tls-key\n", stderr);
    return 2;
  }
  if (!c.cert.empty())
    c.opts.tls = devctl::tls_options{c.cert, c.key, c.client_ca};
  return 0;
}

std::mutex out_mu;

void print_packet(const devctl::received &r) {
  std::lock_guard<std::mutex> lk(out_mu);
  std::printf("%s\n", devctl::describe(r).c_str());
  if (r.ok()) {
    for (const devctl::section *s : r.pkt().sections_named("cvc_logs")) {
      std::vector<devctl::log_record> recs;
      std::string err;
      bool ok = devctl::parse_log_records(s->data, recs, err);
      for (const devctl::log_record &l : recs) {
        std::time_t t = static_cast<std::time_t>(l.time);
        std::tm tm{};
        gmtime_r(&t, &tm);
        char ts[32];
        std::strftime(ts, sizeof ts, "%Y-%m-%dT%H:%M:%SZ", &tm);
        std::printf("    log %s %s\n", ts, l.text.c_str());
      }
      if (!ok) std::printf("    bad log records: %s\n", err.c_str());
    }
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
  cmdline c;
  int rc = parse_args(argc, argv, c);
  if (rc == 1) return 0;
  if (rc != 0) return 2;

  // The server's threads inherit this mask; the main thread takes the
  // signals with sigwait and stops cleanly.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  devctl::controller ctl;
  const std::uint32_t idle = c.idle;
  ctl.set_handler([idle](const devctl::received &r) {
    print_packet(r);
    if (r.method != "POST") return devctl::answer::not_found();
    return devctl::answer::idle(idle);
  });
  std::string err;
  if (!ctl.start(c.opts, &err)) {
    std::fprintf(stderr, "cv-devctl: %s\n", err.c_str());
    return 1;
  }
  {
    std::lock_guard<std::mutex> lk(out_mu);
    std::printf("cv-devctl: listening on %s\n", ctl.url().c_str());
    std::fflush(stdout);
  }
  int sig = 0;
  while (sigwait(&sigs, &sig) != 0) {
  }
  ctl.stop();
  {
    std::lock_guard<std::mutex> lk(out_mu);
    std::printf("cv-devctl: stopped (%s)\n", sig == SIGINT ? "SIGINT" : "SIGTERM");
    std::fflush(stdout);
  }
  return 0;
}
