// 50 emulated remote hosts (127.0.1.1 ... 127.0.1.50, each a machine root
// served by its host daemon) bound and collected by one cv-elc-remote, one
// "elc_collect" request per host: the first bind (port probe, logon,
// registry), the fetch of the host's message module into the repository
// and the collection of its 20 classic events. Reports the wall time per
// host and the repository's size on disk (each stored file counted once)
// against the sum of the hosts' module files: hosts of one edition with the
// same module share one stored copy.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "bench_spawn.h"
#include "common_proto.piqi.pb.h"
#include "devctl_controller.h"
#include "devctl_packet.h"
#include "elc_proto.piqi.pb.h"
#include "net/plat_hostnet.h"
#include "pe_writer.h"
#include "registry/plat_registry.h"

extern char **environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kHosts = 50;

int sh(const std::string &cmd) { return std::system(cmd.c_str()); }

std::string host(int i) { return "127.0.1." + std::to_string(i + 1); }

// Bytes on disk of the files below a folder, each inode once.
uint64_t unique_bytes(const std::string &dir) {
  std::set<std::pair<dev_t, ino_t>> seen;
  uint64_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st;
    if (lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (seen.insert({st.st_dev, st.st_ino}).second) total += static_cast<uint64_t>(st.st_size);
  }
  return total;
}

void BM_BindAndCollect50Hosts(benchmark::State &state) {
  if (!pe_fixture::have_mingw()) return state.SkipWithError("MinGW tools are not installed");
  char tmpl[] = "/tmp/bench-elc-remote-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return state.SkipWithError("mkdtemp");
  const std::string root = tmpl, base = root + "/base";
  setenv("CVSYS_ROOT", root.c_str(), 1);
  fs::create_directories(base);
  fs::create_directories(root + "/dll");
  const std::string cvsys = "TZ=UTC '" + std::string(CVSYS_PATH) + "' --root '" + root + "' ";
  if (sh(cvsys + "init --windows-version 5.2 >/dev/null 2>&1") != 0)
    return state.SkipWithError("cvsys init");
  const std::string dll = pe_fixture::build_message_dll(
      root + "/dll", "svc",
      "MessageIdTypedef=DWORD\nLanguageNames=(English=0x409:MSG00409)\n"
      "MessageId=2\nLanguage=English\nService %1 entered the %2 state.\n.\n",
      true);
  if (dll.empty()) return state.SkipWithError("message DLL");
  const auto module_time = fs::last_write_time(dll);
  uint64_t host_modules = 0;
  std::vector<pid_t> daemons;
  for (int i = 0; i < kHosts; i++) {
    const std::string h = host(i);
    if (sh(cvsys + "host add " + h + " --windows-version 5.2 >/dev/null 2>&1") != 0)
      return state.SkipWithError("cvsys host add");
    const std::string sys32 = root + "/hosts/" + h + "/c/Windows/System32";
    fs::create_directories(sys32);
    fs::copy_file(dll, sys32 + "/svc.dll");
    fs::last_write_time(sys32 + "/svc.dll", module_time);
    host_modules += fs::file_size(dll);
    plat_hkey hive = nullptr, k = nullptr;
    if (plat_reg_open_machine_hive(h.c_str(), &hive) != 0 ||
        plat_reg_create_key(hive, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Svc",
                            PLAT_KEY_ALL_ACCESS, &k, nullptr) != 0)
      return state.SkipWithError("registry");
    const char value[] = "%SystemRoot%\\System32\\svc.dll";
    plat_reg_set_value(k, "EventMessageFile", PLAT_REG_EXPAND_SZ, value, sizeof value);
    plat_reg_close_key(k);
    plat_reg_close_key(hive);
    for (int e = 0; e < 20; e++)
      if (sh(cvsys + "eventlog write /L Application /SO Svc /T ERROR /ID 2 /STR s /STR up /S " + h +
             " >/dev/null 2>&1") != 0)
        return state.SkipWithError("eventlog write");
    pid_t pid = 0;
    if (plat_host_daemon_spawn(h, &pid) != 0) return state.SkipWithError("host daemon");
    daemons.push_back(pid);
  }
  const std::string program = root + "/cv-elc-remote";
  fs::create_symlink(CV_ELC_PATH, program);

  for (auto _ : state) {
    fs::remove_all(base + "/repo");
    devctl::controller ctl;
    std::string err;
    devctl::options o;
    o.answer_timeout = 120000ms;
    if (!ctl.start(o, &err)) return state.SkipWithError(err.c_str());
    const pid_t pid = bench_spawn_agent(program, ctl.port(), base, std::string());
    if (pid < 0) return state.SkipWithError("spawn");
    auto r = ctl.next(20s);
    if (!r) return state.SkipWithError("no check-in");
    elc_proto::config_input cfg;
    for (int i = 0; i < kHosts; i++) {
      elc_config::source_config *s = cfg.mutable_source_config_list()->add_elem();
      s->set_source_id(host(i));
      s->set_host_ip(host(i));
      s->set_skip_historical(false);
      s->mutable_source_credentials()->set_username("collector");
      s->mutable_source_credentials()->set_password("pw");
    }
    ctl.answer(r->seq, devctl::answer::request("elc_config", cfg));
    r = ctl.next(20s);
    uint64_t events = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kHosts && r; i++) {
      common_proto::collect_input in;
      in.set_source_id(host(i));
      in.set_stream_id("Application");
      ctl.answer(r->seq, devctl::answer::request("elc_collect", in));
      r = ctl.next(120s);
      common_proto::collect_output out;
      if (!r || !r->pkt().parse_body(out)) {
        state.SkipWithError("collect failed");
        break;
      }
      events += out.collected_events_count();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(seconds);
    state.counters["ms_per_host"] = seconds * 1000.0 / kHosts;
    state.counters["events"] = static_cast<double>(events);
    state.counters["repo_bytes"] = static_cast<double>(unique_bytes(base + "/repo"));
    state.counters["host_module_bytes"] = static_cast<double>(host_modules);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    ctl.stop();
  }
  for (pid_t d : daemons) plat_host_daemon_stop(d);
  fs::remove_all(root);
}

BENCHMARK(BM_BindAndCollect50Hosts)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
