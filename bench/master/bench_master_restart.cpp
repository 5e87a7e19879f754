// The restart loop of the supervisor, measured on the real cv-master: one
// configured instance whose program ends at once (/bin/true, exit code 0,
// or /bin/false, a "crash" that is also reported to the controller) is
// started again every time its end is seen. Over a window of a few seconds
// the benchmark counts the restarts (one "Stop instance" line each in the
// master's log at info level) and reads the CPU time of the master and of
// its reaped children from /proc.
//
//   bench_master_restart [--benchmark_filter=...]
//
// Counters: restarts_per_s, master_cpu_pct and children_cpu_pct (percent
// of one core), total_cpu_pct.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cvc_control_proto.piqi.pb.h"
#include "devctl_controller.h"
#include "master_proto.piqi.pb.h"

extern char **environ;

namespace {

using namespace std::chrono_literals;

struct cpu_ticks {
  long long self = 0;      // utime + stime
  long long children = 0;  // cutime + cstime (reaped children)
};

cpu_ticks read_cpu(pid_t pid) {
  cpu_ticks t;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  std::getline(f, s);
  size_t close = s.rfind(')');
  if (close == std::string::npos) return t;
  std::istringstream rest(s.substr(close + 2));
  std::vector<std::string> v;
  for (std::string w; rest >> w;) v.push_back(w);
  // From the state (field 3) on: utime is field 14, cstime field 17.
  if (v.size() < 15) return t;
  t.self = std::stoll(v[11]) + std::stoll(v[12]);
  t.children = std::stoll(v[13]) + std::stoll(v[14]);
  return t;
}

size_t count_lines(const std::string &path, const std::string &needle) {
  std::ifstream f(path);
  size_t n = 0;
  for (std::string l; std::getline(f, l);)
    if (l.find(needle) != std::string::npos) ++n;
  return n;
}

void restart_loop(benchmark::State &state, const char *program) {
  char tmpl[] = "/tmp/cv-bench-master-XXXXXX";
  std::string root = mkdtemp(tmpl);
  std::string base = root + "/base";
  std::filesystem::create_directories(base);
  symlink(CV_MASTER_PATH, (base + "/cv-master").c_str());
  symlink(program, (base + "/cv-flap").c_str());

  devctl::controller ctl;
  std::string err;
  ctl.set_handler([](const devctl::received &r) {
    if (r.is_message("cvc_unregistered")) {
      cvc_control_proto::register_input reg;
      reg.set_host_uuid("BENCH-HOST");
      return devctl::answer::request("cvc_register", reg);
    }
    if (r.is_response("cvc_register")) {
      master_proto::config_input c;
      master_proto::client_config *cc = c.add_client();
      cc->set_name("flap");
      cc->set_instance_count(1);
      return devctl::answer::request("master_config", c);
    }
    return devctl::answer::idle(300);
  });
  if (!ctl.start({}, &err)) {
    state.SkipWithError(err.c_str());
    return;
  }
  std::vector<std::string> args = {base + "/cv-master", "-H", "127.0.0.1", "-P",
                                   std::to_string(ctl.port()), "--no-https", "--root-dir", base,
                                   "-t", "standalone", "-l", "i", "--local-log-mb", "200"};
  std::vector<std::string> env;
  for (char **e = environ; *e != nullptr; ++e) {
    std::string s = *e;
    if (s.rfind("CVSYS_ROOT=", 0) == 0 || s.rfind("NOTIFY_SOCKET=", 0) == 0 ||
        s.rfind("INVOCATION_ID=", 0) == 0)
      continue;
    env.push_back(s);
  }
  env.push_back("CVSYS_ROOT=" + root);
  std::vector<char *> argv, envp;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string &e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t master = -1;
  if (posix_spawn(&master, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) {
    state.SkipWithError("cannot start cv-master");
    return;
  }
  std::string log = base + "/master.log";
  // Warm up until the loop runs.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (count_lines(log, "Stop instance: flap0") < 10 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);

  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  double seconds = 0, restarts = 0, self = 0, children = 0;
  for (auto _ : state) {
    cpu_ticks c0 = read_cpu(master);
    size_t r0 = count_lines(log, "Stop instance: flap0");
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(5s);
    auto t1 = std::chrono::steady_clock::now();
    cpu_ticks c1 = read_cpu(master);
    size_t r1 = count_lines(log, "Stop instance: flap0");
    double dt = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(dt);
    seconds += dt;
    restarts += static_cast<double>(r1 - r0);
    self += static_cast<double>(c1.self - c0.self) / hz;
    children += static_cast<double>(c1.children - c0.children) / hz;
  }
  state.counters["restarts_per_s"] = restarts / seconds;
  state.counters["master_cpu_pct"] = 100.0 * self / seconds;
  state.counters["children_cpu_pct"] = 100.0 * children / seconds;
  state.counters["total_cpu_pct"] = 100.0 * (self + children) / seconds;

  kill(master, SIGKILL);
  waitpid(master, nullptr, 0);
  ctl.stop();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

void BM_RestartLoopCleanExit(benchmark::State &state) { restart_loop(state, "/bin/true"); }
void BM_RestartLoopCrash(benchmark::State &state) { restart_loop(state, "/bin/false"); }

BENCHMARK(BM_RestartLoopCleanExit)->UseManualTime()->Iterations(2)->Unit(benchmark::kSecond);
BENCHMARK(BM_RestartLoopCrash)->UseManualTime()->Iterations(2)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
