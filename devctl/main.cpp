// cv-devctl: the development controller as a program. Serves agents over
// HTTP or HTTPS. With a scenario it drives them (registration,
// configurations, collection rounds), keeps stream states, health updates
// and the agents' log records in SQLite and appends collected records to a
// JSON lines file; without one it answers every packet with "cvc_idle".
// Either way it prints what it receives.
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>

#include "devctl_controller.h"
#include "devctl_driver.h"
#include "devctl_sample.h"
#include "devctl_scenario.h"
#include "devctl_test_ca.h"

namespace {

const char usage_text[] =
    "usage: cv-devctl [--scenario FILE [--check]] [--listen ADDR] [--port N]\n"
    "                 [--tls-cert FILE --tls-key FILE [--client-ca FILE]]\n"
    "                 [--idle SECONDS] [--database FILE] [--records FILE]\n"
    "                 [--print WHAT]\n"
    "       cv-devctl make-ca DIR\n"
    "       cv-devctl make-sample-logs DIR\n"
    "\n"
    "Development controller for the log agent (a test peer, not a product).\n"
    "  --scenario FILE   drive the agents as the scenario file says (JSON):\n"
    "                    registration, configurations, collection rounds;\n"
    "                    without it every packet is answered with \"cvc_idle\"\n"
    "  --check           only check the scenario (exit 0 when it is valid)\n"
    "  --listen ADDR     IP address to listen on (default 127.0.0.1)\n"
    "  --port N          port (default 0: any free port, printed at start)\n"
    "  --tls-cert FILE   serve HTTPS with this certificate (PEM)\n"
    "  --tls-key FILE    and this private key (PEM)\n"
    "  --client-ca FILE  require client certificates issued by this CA\n"
    "  --idle SECONDS    idle timeout sent with \"cvc_idle\" (default 60)\n"
    "  --database FILE   SQLite file for stream states, health updates, agent\n"
    "                    log records and events (scenario: default devctl.db)\n"
    "  --records FILE    JSON lines file of collected records (scenario:\n"
    "                    default records.jsonl)\n"
    "  --print WHAT      with a scenario, what to print: comma-separated\n"
    "                    packets, records, logs, health, events, or all, none\n"
    "                    (default all)\n"
    "The options given override the scenario's values.\n"
    "\n"
    "Commands:\n"
    "  make-ca DIR           make a test CA in DIR: ca_crt.pem, ca_key.pem,\n"
    "                        server_crt.pem/server_key.pem (127.0.0.1, ::1,\n"
    "                        localhost), client_crt.pem/client_key.pem\n"
    "  make-sample-logs DIR  write a sample log directory into DIR\n"
    "\n"
    "Exit codes: 0 stopped by SIGINT or SIGTERM, 1 cannot start (port in use,\n"
    "TLS files, store), 2 bad command line or scenario.\n";

struct cmdline {
  std::optional<std::string> scenario;
  bool check = false;
  std::optional<std::string> listen, cert, key, client_ca, database, records;
  std::optional<std::uint16_t> port;
  std::optional<std::uint32_t> idle;
  unsigned print = ~0u;  // bit per devctl::output_kind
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

unsigned bit(devctl::output_kind k) { return 1u << static_cast<unsigned>(k); }

bool parse_print(const std::string &v, unsigned &mask) {
  mask = 0;
  std::size_t at = 0;
  while (at <= v.size()) {
    std::size_t comma = v.find(',', at);
    if (comma == std::string::npos) comma = v.size();
    const std::string w = v.substr(at, comma - at);
    using k = devctl::output_kind;
    if (w == "all") mask = ~0u;
    else if (w == "none") {
    } else if (w == "packets") mask |= bit(k::packet);
    else if (w == "records") mask |= bit(k::record);
    else if (w == "logs") mask |= bit(k::log);
    else if (w == "health") mask |= bit(k::health);
    else if (w == "events") mask |= bit(k::event);
    else return false;
    at = comma + 1;
  }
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
    if (arg == "--check") {
      c.check = true;
      continue;
    }
    const bool known = arg == "--listen" || arg == "--port" || arg == "--tls-cert" ||
                       arg == "--tls-key" || arg == "--client-ca" || arg == "--idle" ||
                       arg == "--scenario" || arg == "--database" || arg == "--records" ||
                       arg == "--print";
    if (!known) {
      std::fprintf(stderr, "cv-devctl: unknown option \"%s\"\n%s", argv[i], usage_text);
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
      c.listen = value;
    } else if (arg == "--port") {
      if (!parse_uint(value.c_str(), 65535, n)) {
        std::fprintf(stderr, "cv-devctl: bad port \"%s\" (0 to 65535)\n", value.c_str());
        return 2;
      }
      c.port = static_cast<std::uint16_t>(n);
    } else if (arg == "--idle") {
      if (!parse_uint(value.c_str(), 0xffffffffULL, n)) {
        std::fprintf(stderr, "cv-devctl: bad idle timeout \"%s\" (seconds)\n", value.c_str());
        return 2;
      }
      c.idle = static_cast<std::uint32_t>(n);
    } else if (arg == "--tls-cert") {
      c.cert = value;
    } else if (arg == "--tls-key") {
      c.key = value;
    } else if (arg == "--client-ca") {
      c.client_ca = value;
    } else if (arg == "--scenario") {
      c.scenario = value;
    } else if (arg == "--database") {
      c.database = value;
    } else if (arg == "--records") {
      c.records = value;
    } else if (!parse_print(value, c.print)) {
      std::fprintf(stderr,
                   "cv-devctl: bad --print \"%s\" (packets, records, logs, health, events, all, "
                   "none)\n",
                   value.c_str());
      return 2;
    }
  }
  if (c.cert.has_value() != c.key.has_value()) {
    std::fputs("cv-devctl: --tls-cert and --tls-key go together\n", stderr);
    return 2;
  }
  if (c.client_ca && !c.cert) {
    std::fputs("cv-devctl: --client-ca needs --tls-cert and --tls-key\n", stderr);
    return 2;
  }
  if (c.check && !c.scenario) {
    std::fputs("cv-devctl: --check needs --scenario\n", stderr);
    return 2;
  }
  if ((c.database || c.records) && !c.scenario) {
    std::fputs("cv-devctl: --database and --records need --scenario\n", stderr);
    return 2;
  }
  return 0;
}

std::mutex out_mu;

void print_line(const std::string &line) {
  std::lock_guard<std::mutex> lk(out_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Without a scenario: one line per packet and its log records.
void print_packet(const devctl::received &r) {
  std::string out = devctl::describe(r);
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
        out += std::string("\n    log ") + ts + " " + l.text;
      }
      if (!ok) out += "\n    bad log records: " + err;
    }
  }
  print_line(out);
}

int run_command(const std::string &cmd, int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "cv-devctl: %s needs one argument, a folder\n%s", cmd.c_str(), usage_text);
    return 2;
  }
  const std::string dir = argv[2];
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "cv-devctl: cannot create %s: %s\n", dir.c_str(), std::strerror(errno));
    return 1;
  }
  std::string err;
  if (cmd == "make-ca") {
    devctl::test_ca ca;
    if (!devctl::make_test_ca(dir, ca, &err)) {
      std::fprintf(stderr, "cv-devctl: %s\n", err.c_str());
      return 1;
    }
    std::printf("test CA in %s: %s, server %s, client %s\n", dir.c_str(), ca.ca_cert.c_str(),
                ca.server_cert.c_str(), ca.client_cert.c_str());
    return 0;
  }
  if (!devctl::write_sample_logs(dir, &err)) {
    std::fprintf(stderr, "cv-devctl: %s\n", err.c_str());
    return 1;
  }
  std::printf("sample logs in %s: app.log.2.gz, app.log.1, app.log, worker.log\n", dir.c_str());
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc >= 2 && (std::strcmp(argv[1], "make-ca") == 0 ||
                    std::strcmp(argv[1], "make-sample-logs") == 0))
    return run_command(argv[1], argc, argv);

  cmdline c;
  int rc = parse_args(argc, argv, c);
  if (rc == 1) return 0;
  if (rc != 0) return 2;

  devctl::scenario scen;
  if (c.scenario) {
    std::string err;
    if (!devctl::load_scenario(*c.scenario, scen, &err)) {
      std::fprintf(stderr, "cv-devctl: the scenario is not valid:\n%s\n", err.c_str());
      return 2;
    }
    if (c.check) {
      std::printf("%s: valid (%zu agents)\n", c.scenario->c_str(), scen.agents.size());
      return 0;
    }
  }
  // The command line wins over the scenario.
  devctl::options opts = scen.server;
  if (c.listen) opts.address = *c.listen;
  if (c.port) opts.port = *c.port;
  if (c.cert) opts.tls = devctl::tls_options{*c.cert, *c.key, c.client_ca.value_or("")};
  if (c.idle) scen.idle_timeout = *c.idle;
  if (c.database) scen.database = *c.database;
  if (c.records) scen.records = *c.records;
  opts.keep_history = false;

  // The server's threads inherit this mask; the main thread takes the
  // signals with sigwait and stops cleanly.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  devctl::store db;
  devctl::record_file records;
  std::optional<devctl::driver> drv;
  devctl::controller ctl;
  std::string err;
  if (c.scenario) {
    if (!db.open(scen.database, &err) || !records.open(scen.records, &err)) {
      std::fprintf(stderr, "cv-devctl: %s\n", err.c_str());
      return 1;
    }
    const unsigned mask = c.print;
    drv.emplace(scen, db, records, [mask](devctl::output_kind k, const std::string &line) {
      if ((mask & bit(k)) == 0) return;
      static const char *const prefix[] = {"", "record ", "log ", "health ", "event "};
      print_line(prefix[static_cast<unsigned>(k)] + line);
    });
    ctl.set_handler(drv->handler());
  } else {
    const std::uint32_t idle = c.idle.value_or(60);
    ctl.set_handler([idle](const devctl::received &r) {
      print_packet(r);
      if (r.method != "POST") return devctl::answer::not_found();
      return devctl::answer::idle(idle);
    });
  }
  if (!ctl.start(opts, &err)) {
    std::fprintf(stderr, "cv-devctl: %s\n", err.c_str());
    return 1;
  }
  print_line("cv-devctl: listening on " + ctl.url());
  if (c.scenario)
    print_line("cv-devctl: scenario " + *c.scenario + ", database " + scen.database +
               ", records " + scen.records);
  int sig = 0;
  while (sigwait(&sigs, &sig) != 0) {
  }
  ctl.stop();
  print_line(std::string("cv-devctl: stopped (") + (sig == SIGINT ? "SIGINT" : "SIGTERM") + ")");
  return 0;
}
