// Classic events rendered per second: a 100,000-event Application log of a
// machine root (made by cvsys init), with a message DLL built by MinGW for
// its source, collected request after request from each returned
// watermark into the batch buffer, as cv-elc does in agent mode (message,
// category, insertion strings, account of a SID, binary data). peak_rss_kb
// is the process's resident high-water mark after the run.
//
// BM_ProgramThroughController collects the same log with the real cv-elc
// through the development controller over loopback, request after request
// until the end of the stream: events per second end to end and the peak
// resident memory of the cv-elc process (VmHWM). cv-elc runs with "-l w"
// so that its own trace lines stay out of the packets.
//
// The newer interface (default machine root): BM_ChannelRender and
// BM_SampleSecurityRender in process, BM_ChannelProgramThroughController
// and BM_SampleProgramThroughController with the real cv-elc through the
// controller, on a generated channel of CV_BENCH_CHANNEL_EVENTS events
// (default 100,000; 1000000 takes minutes) and the sample security.evtx
// imported as a channel with cvsys; BM_EvtxexportSample times evtxexport
// on the same sample file. Sample benchmarks skip when the file or
// evtxexport is absent.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "bench_spawn.h"
#include "common_proto.piqi.pb.h"
#include "cvc_log.h"
#include "devctl_controller.h"
#include "devctl_packet.h"
#include "elc_proto.piqi.pb.h"
#include "elc_evt_reader.h"
#include "elc_evtx_reader.h"
#include "evtx/plat_evt.h"
#include "elc_handlers.h"
#include "elc_hosts.h"
#include "eventlog/plat_eventlog.h"
#include "pe_writer.h"
#include "registry/plat_registry.h"
#include "security/plat_sid.h"

extern char **environ;

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kEvents = 100000;

// VmHWM of a process ("self" or a pid), in KiB.
long peak_rss_kb(const std::string &pid = "self") {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

struct machine {
  std::string root;
  bool ok = false;
  machine() {
    char tmpl[] = "/tmp/bench-elc-XXXXXX";
    if (mkdtemp(tmpl) == nullptr || !pe_fixture::have_mingw()) return;
    root = tmpl;
    setenv("CVSYS_ROOT", root.c_str(), 1);
    if (std::system(("TZ=UTC '" + std::string(CVSYS_PATH) + "' --root '" + root +
                     "' init --windows-version 5.2 >/dev/null 2>&1")
                        .c_str()) != 0)
      return;
    const std::string sys32 = root + "/c/Windows/System32";
    std::filesystem::create_directories(sys32);
    std::filesystem::create_directories(root + "/dll");
    const std::string mc =
        "MessageIdTypedef=DWORD\nLanguageNames=(English=0x409:MSG00409)\n"
        "MessageId=2\nLanguage=English\nService %1 entered the %2 state after %3 ms.\n.\n"
        "MessageId=7\nLanguage=English\nService Control\n.\n";
    const std::string dll = pe_fixture::build_message_dll(root + "/dll", "svc", mc, true);
    if (dll.empty()) return;
    std::filesystem::copy_file(dll, sys32 + "/svc.dll");
    plat_hkey k = nullptr;
    plat_reg_create_key(PLAT_HKEY_LOCAL_MACHINE,
                        "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Svc",
                        PLAT_KEY_ALL_ACCESS, &k, nullptr);
    const std::string file = "%SystemRoot%\\System32\\svc.dll";
    plat_reg_set_value(k, "EventMessageFile", PLAT_REG_EXPAND_SZ, file.c_str(),
                       static_cast<uint32_t>(file.size() + 1));
    plat_reg_set_value(k, "CategoryMessageFile", PLAT_REG_EXPAND_SZ, file.c_str(),
                       static_cast<uint32_t>(file.size() + 1));
    plat_reg_close_key(k);
    plat_reg_open_key(PLAT_HKEY_LOCAL_MACHINE,
                      "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application", PLAT_KEY_ALL_ACCESS,
                      &k);
    const uint32_t max_size = 256u << 20;
    plat_reg_set_value(k, "MaxSize", PLAT_REG_DWORD, &max_size, sizeof max_size);
    plat_reg_close_key(k);

    plat_heventlog log = nullptr;
    if (plat_event_log_open_admin(nullptr, "Application", "Svc", &log) != 0) return;
    std::vector<uint8_t> sid;
    plat_convert_string_sid_to_sid(u"S-1-5-18", &sid);
    for (uint32_t i = 0; i < kEvents; i++) {
      plat_event_report ev;
      ev.type = PLAT_EVENTLOG_INFORMATION_TYPE;
      ev.event_id = 2;
      ev.category = 7;
      ev.sid = sid;
      ev.strings = {u"Spooler", i % 2 ? u"running" : u"stopped", u"1234"};
      if (i % 10 == 0) ev.data = {1, 2, 3, 4, 5, 6, 7, 8};
      ev.time_generated = 1367428830 + i;
      if (plat_report_event(log, ev, nullptr) != 0) return;
    }
    plat_close_event_log(log);
    ok = true;
  }
  ~machine() {
    std::error_code ec;
    if (!root.empty()) std::filesystem::remove_all(root, ec);
  }
};

// One machine root for the classic benchmarks.
machine &bench_machine() {
  static machine m;
  return m;
}

// The local host of a one-source configuration, bound; null (and the
// benchmark skipped) when that fails.
host_entry *bind_local(benchmark::State &state) {
  cvc_log_get_config()->level = CVC_LOG_INFO;
  elc_config::source_config_list list;
  list.add_elem()->set_source_id("local");
  std::map<std::string, std::string> errors;
  elc_process_sources(list, &errors);
  host_entry *h = elc_find_host("local");
  bool wide = false;
  if (h == nullptr || do_bind(h, &wide) != 0) {
    state.SkipWithError("bind failed");
    return nullptr;
  }
  elc_batch_init();
  return h;
}

// Collects request after request from each returned watermark until the
// log is read (once per iteration), then reports events per second and the
// resident high-water mark.
template <typename Collect>
void collect_all(benchmark::State &state, Collect collect) {
  uint64_t events = 0;
  for (auto _ : state) {
    uint64_t watermark = 0, create = 0;
    for (;;) {
      elc_batch()->used = 0;
      elc_deadline_start();
      uint32_t flags = 0, count = 0;
      if (collect(&watermark, &create, &flags, &count) != 0) {
        state.SkipWithError("collection failed");
        return;
      }
      events += count;
      if ((flags & ELC_MORE_EVENTS) == 0) break;
    }
  }
  state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
  state.counters["events"] = static_cast<double>(events / state.iterations());
  state.counters["peak_rss_kb"] = static_cast<double>(peak_rss_kb());
}

void BM_ClassicRender(benchmark::State &state) {
  machine &m = bench_machine();
  if (!m.ok) {
    state.SkipWithError("no machine root (MinGW tools or cvsys missing)");
    return;
  }
  host_entry *h = bind_local(state);
  if (h == nullptr) return;
  collect_all(state, [h](uint64_t *watermark, uint64_t *create, uint32_t *flags, uint32_t *count) {
    return elc_collect_v1(h, "Application", watermark, create, 8192, flags, elc_batch(), count, false);
  });
}
BENCHMARK(BM_ClassicRender)->Unit(benchmark::kMillisecond)->Iterations(2);

// CPU seconds (user + system) a process has used so far, from
// /proc/<pid>/stat; 0 when it cannot be read.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  // Fields 3 to 13 come before utime (14) and stime (15).
  for (int i = 3; i <= 13 && fields >> f; i++) {
  }
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Collects one stream with the real cv-elc, started on machine root `root`,
// through an in-process development controller, request after request from
// each returned state until the end of the stream. Reports events per
// second of wall time, the requests, the CPU seconds of cv-elc and its
// peak resident memory.
void program_through_controller(benchmark::State &state, const std::string &root, const std::string &stream) {
  const std::string base = root + "/base";
  std::filesystem::create_directories(base);
  for (auto _ : state) {
    devctl::controller ctl;
    std::string err;
    devctl::options o;
    o.answer_timeout = 120000ms;
    o.keep_history = false;  // the answers are counted, not kept
    if (!ctl.start(o, &err)) return state.SkipWithError(err.c_str());
    const pid_t pid = bench_spawn_agent(CV_ELC_PATH, ctl.port(), base, root);
    if (pid < 0) return state.SkipWithError("spawn");
    auto r = ctl.next(20s);
    if (!r) return state.SkipWithError("no check-in");
    elc_proto::config_input cfg;
    auto *s = cfg.mutable_source_config_list()->add_elem();
    s->set_source_id("local");
    s->set_skip_historical(false);
    ctl.answer(r->seq, devctl::answer::request("elc_config", cfg));
    r = ctl.next(20s);
    std::string stream_state;
    uint64_t events = 0, requests = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (;;) {
      common_proto::collect_input in;
      in.set_source_id("local");
      in.set_stream_id(stream);
      if (requests > 0) in.set_previous_stream_state(stream_state);
      ctl.answer(r->seq, devctl::answer::request("elc_collect", in));
      r = ctl.next(300s);
      common_proto::collect_output out;
      if (!r || !r->is_response("elc_collect", cvc_proto::status_ok) || !r->pkt().parse_body(out)) {
        state.SkipWithError("collect failed");
        break;
      }
      requests++;
      events += out.collected_events_count();
      stream_state = out.new_stream_state();
      if (out.is_end_of_stream()) break;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(seconds);
    state.counters["events"] = static_cast<double>(events);
    state.counters["requests"] = static_cast<double>(requests);
    state.counters["events_per_s"] = static_cast<double>(events) / seconds;
    state.counters["elc_cpu_s"] = cpu_seconds(pid);
    state.counters["elc_peak_rss_MiB"] = static_cast<double>(peak_rss_kb(std::to_string(pid))) / 1024.0;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    ctl.stop();
  }
}

void BM_ProgramThroughController(benchmark::State &state) {
  machine &m = bench_machine();
  if (!m.ok) {
    state.SkipWithError("no machine root (MinGW tools or cvsys missing)");
    return;
  }
  program_through_controller(state, m.root, "Application");
}
BENCHMARK(BM_ProgramThroughController)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// The sample file for the newer-interface benchmarks: CV_BENCH_SAMPLE, or
// security.evtx of the shared data folder.
std::string sample_path() {
  const char *p = std::getenv("CV_BENCH_SAMPLE");
  return p != nullptr && *p != 0 ? p : "/work/shared/data/evtx/security.evtx";
}

// Events of the newer interface collected and rendered per second, in
// process, on a default (newer) machine root: a channel of
// CV_BENCH_CHANNEL_EVENTS events (default 100,000) written by the layer
// (a publisher without modules: names from the built-in tables, messages
// joined from the values), and, when present, the sample security.evtx
// imported as a channel with cvsys.
struct channel_machine {
  std::string root;
  bool ok = false;
  bool have_sample = false;
  uint64_t events = 0;
  channel_machine() {
    char tmpl[] = "/tmp/bench-elc2-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    root = tmpl;
    setenv("CVSYS_ROOT", root.c_str(), 1);
    const std::string cvsys = "TZ=UTC '" + std::string(CVSYS_PATH) + "' --root '" + root + "' ";
    if (std::system((cvsys + "init >/dev/null 2>&1").c_str()) != 0) return;
    if (std::system((cvsys + "channel add Bench/Operational /MAXSIZE 4000000000 >/dev/null 2>&1").c_str()) != 0)
      return;
    const char *n = std::getenv("CV_BENCH_CHANNEL_EVENTS");
    events = n != nullptr ? std::strtoull(n, nullptr, 10) : 100000;
    plat_evtx_new_event ev;
    ev.provider_name = u"Bench-Provider";
    ev.event_id = 4624;
    ev.level = 4;
    ev.task = 12544;
    ev.keywords = 0x8020000000000000ull;
    ev.channel = u"Bench/Operational";
    ev.computer = u"bench-host";
    auto text = [](const std::u16string &t) { return plat_evtx_string_value(t); };
    ev.data = {{u"SubjectUserName", text(u"operator")}, {u"TargetDomainName", text(u"CORVANE")},
               {u"LogonType", {PLAT_EVTX_UINT32, {2, 0, 0, 0}}}, {u"IpPort", {PLAT_EVTX_UINT16, {0x50, 0}}}};
    std::vector<plat_evtx_new_event> block(1000, ev);
    for (uint64_t done = 0; done < events; done += block.size()) {
      if (events - done < block.size()) block.resize(events - done);
      if (plat_evt_write_channel(nullptr, "Bench/Operational", block, nullptr) != 0) return;
    }
    const std::string sample = sample_path();
    have_sample = std::filesystem::exists(sample) &&
                  std::system((cvsys + "eventlog import '" + sample + "' --channel Sample/Security >/dev/null 2>&1")
                                  .c_str()) == 0;
    ok = true;
  }
  ~channel_machine() {
    std::error_code ec;
    if (!root.empty()) std::filesystem::remove_all(root, ec);
  }
};

// One machine root for the newer-interface benchmarks.
channel_machine &channel_bench_machine() {
  static channel_machine m;
  return m;
}

// False (and the benchmark skipped) without the machine root, or without
// the sample when it is needed.
bool channel_ready(benchmark::State &state, bool need_sample) {
  const channel_machine &m = channel_bench_machine();
  if (m.ok && (!need_sample || m.have_sample)) return true;
  state.SkipWithError(m.ok ? "no sample file" : "no machine root (cvsys missing)");
  return false;
}

void collect_channel(benchmark::State &state, const char *channel, bool need_sample) {
  if (!channel_ready(state, need_sample)) return;
  host_entry *h = bind_local(state);
  if (h == nullptr) return;
  collect_all(state, [h, channel](uint64_t *watermark, uint64_t *create, uint32_t *flags, uint32_t *count) {
    return elc_collect_v2(h, channel, watermark, create, false, 8192, flags, elc_batch(), count, false);
  });
}

void BM_ChannelRender(benchmark::State &state) { collect_channel(state, "Bench/Operational", false); }
BENCHMARK(BM_ChannelRender)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_SampleSecurityRender(benchmark::State &state) { collect_channel(state, "Sample/Security", true); }
BENCHMARK(BM_SampleSecurityRender)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ChannelProgramThroughController(benchmark::State &state) {
  if (!channel_ready(state, false)) return;
  program_through_controller(state, channel_bench_machine().root, "Bench/Operational");
}
BENCHMARK(BM_ChannelProgramThroughController)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void BM_SampleProgramThroughController(benchmark::State &state) {
  if (!channel_ready(state, true)) return;
  program_through_controller(state, channel_bench_machine().root, "Sample/Security");
}
BENCHMARK(BM_SampleProgramThroughController)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// The reference: evtxexport (an independent reader of the format) printing
// every event of the same sample file, in the same run. events_per_s is
// per CPU second of evtxexport, like the in-process figures; events_per_wall_s
// per second of wall time, like the program's.
void BM_EvtxexportSample(benchmark::State &state) {
  const std::string sample = sample_path();
  if (!std::filesystem::exists(sample) || std::system("command -v evtxexport >/dev/null 2>&1") != 0) {
    state.SkipWithError("no evtxexport or no sample file");
    return;
  }
  uint64_t events = 0;
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    rusage before{}, after{};
    getrusage(RUSAGE_CHILDREN, &before);
    const auto t0 = std::chrono::steady_clock::now();
    FILE *out = popen(("evtxexport '" + sample + "' 2>/dev/null").c_str(), "r");
    if (out == nullptr) return state.SkipWithError("evtxexport did not start");
    char line[4096];
    while (std::fgets(line, sizeof line, out) != nullptr)
      if (std::strncmp(line, "Event number", 12) == 0) events++;
    if (pclose(out) != 0) return state.SkipWithError("evtxexport failed");
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    getrusage(RUSAGE_CHILDREN, &after);
    auto secs = [](const timeval &t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    cpu += secs(after.ru_utime) - secs(before.ru_utime) + secs(after.ru_stime) - secs(before.ru_stime);
  }
  state.counters["events"] = static_cast<double>(events / state.iterations());
  state.counters["events_per_s"] = cpu > 0 ? static_cast<double>(events) / cpu : 0;
  state.counters["events_per_wall_s"] = static_cast<double>(events) / wall;
}
BENCHMARK(BM_EvtxexportSample)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
