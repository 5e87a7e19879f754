// The real cv-ffc collecting a 1 GiB log through the development
// controller over loopback, request after request until the end of the
// stream: end-to-end throughput (MB/s of log, messages/s) and the peak
// resident memory of the cv-ffc process (VmHWM) over the whole run. Two
// hostile files show that memory stays bounded however a message is
// shaped: 200 MB of empty lines forming one message, and one 200 MB line.
//
// cv-ffc runs with "-l w" so that its own trace lines stay out of the
// packets. ffc_cpu_s is the CPU time cv-ffc used; the rest of the wall
// time is the controller decoding the packets in this process.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench_spawn.h"
#include "common_proto.piqi.pb.h"
#include "devctl_controller.h"
#include "devctl_packet.h"
#include "ffc_proto.piqi.pb.h"

extern char **environ;

namespace {

using namespace std::chrono_literals;

constexpr size_t kTotal = 1ull << 30;

std::string sample_chunk(size_t size) {
  std::mt19937 rng(11);
  std::string text;
  text.reserve(size + 256);
  for (int n = 0; text.size() < size; n++) {
    char head[64];
    std::snprintf(head, sizeof head, "2014-03-05 %02d:%02d:%02d INFO [w%d] ", n / 3600 % 24,
                  n / 60 % 60, n % 60, static_cast<int>(rng() % 16));
    text += head;
    const size_t words = 3 + rng() % 25;
    for (size_t w = 0; w < words; w++) {
      const size_t len = 2 + rng() % 9;
      for (size_t c = 0; c < len; c++) text += static_cast<char>('a' + rng() % 26);
      text += ' ';
    }
    text += "\n";
  }
  return text;
}

long peak_rss_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// User plus system CPU seconds of a process so far.
double cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::vector<std::string> fields;
  size_t i = close + 2;
  while (i < text.size()) {
    size_t sp = text.find(' ', i);
    if (sp == std::string::npos) sp = text.size();
    fields.push_back(text.substr(i, sp - i));
    i = sp + 1;
  }
  // fields[0] is the state (field 3); utime and stime are fields 14 and 15.
  if (fields.size() < 13) return -1;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
}

// Collects the file that `write` produces (app.log) with the stream rule
// that `rule` sets, from the beginning to the end of the stream.
void collect_file(benchmark::State &state, const std::function<void(std::ofstream &)> &write,
                  const std::function<void(ffc_config::stream_config *)> &rule) {
  char tmpl[] = "/tmp/bench-ffc-mem-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return state.SkipWithError("mkdtemp");
  const std::string root = tmpl, logs = root + "/logs", base = root + "/base";
  std::filesystem::create_directories(logs);
  std::filesystem::create_directories(base);
  {
    std::ofstream out(logs + "/app.log", std::ios::binary);
    write(out);
  }
  const auto bytes = static_cast<int64_t>(std::filesystem::file_size(logs + "/app.log"));

  for (auto _ : state) {
    devctl::controller ctl;
    std::string err;
    devctl::options o;
    o.answer_timeout = 120000ms;
    // Each request is kept only until it is answered.
    o.keep_history = false;
    if (!ctl.start(o, &err)) return state.SkipWithError(err.c_str());
    const pid_t pid = bench_spawn_agent(CV_FFC_PATH, ctl.port(), base, root);
    if (pid < 0) return state.SkipWithError("spawn");
    auto r = ctl.next(20s);
    if (!r) return state.SkipWithError("no check-in");
    ffc_proto::config_input cfg;
    auto *s = cfg.mutable_source_config_list()->add_elem();
    s->set_source_id("s");
    s->set_skip_historical(false);
    s->mutable_ffc_config()->set_directory_path(logs);
    s->mutable_ffc_config()->set_application_name("bench");
    auto *st = s->mutable_ffc_config()->add_stream();
    st->set_filename_pattern("app.log");
    rule(st);
    ctl.answer(r->seq, devctl::answer::request("ffc_config", cfg));
    r = ctl.next(20s);
    std::string stream_state;
    uint64_t messages = 0, requests = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (;;) {
      common_proto::collect_input in;
      in.set_source_id("s");
      in.set_stream_id("app.log");
      in.set_previous_stream_state(stream_state);
      in.set_limit(0xFFFFFFFFu);
      ctl.answer(r->seq, devctl::answer::request("ffc_collect", in));
      r = ctl.next(120s);
      common_proto::collect_output out;
      if (!r || !r->pkt().parse_body(out)) {
        state.SkipWithError("collect failed");
        break;
      }
      requests++;
      messages += out.collected_events_count();
      stream_state = out.new_stream_state();
      if (out.is_end_of_stream()) break;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(seconds);
    state.counters["ffc_cpu_s"] = cpu_seconds(pid);
    state.counters["peak_rss_MiB"] = static_cast<double>(peak_rss_kib(pid)) / 1024.0;
    state.counters["messages"] = static_cast<double>(messages);
    state.counters["requests"] = static_cast<double>(requests);
    state.counters["msg_per_s"] = static_cast<double>(messages) / seconds;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    ctl.stop();
  }
  state.SetBytesProcessed(bytes * static_cast<int64_t>(state.iterations()));
  std::filesystem::remove_all(root);
}

void single_line(ffc_config::stream_config *st) {
  st->mutable_message_split_spec()->set_single_line(true);
}

void BM_CollectOneGiB(benchmark::State &state) {
  collect_file(
      state,
      [](std::ofstream &out) {
        const std::string chunk = sample_chunk(64u << 20);
        for (size_t written = 0; written < kTotal; written += chunk.size())
          out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      },
      single_line);
}

constexpr size_t kHostile = 200u * 1000 * 1000;

// Writes `size` bytes of one repeated byte, 1 MiB at a time.
void write_run(std::ofstream &out, char byte, size_t size) {
  const std::string chunk(1u << 20, byte);
  for (size_t left = size; left > 0;) {
    const size_t n = std::min(left, chunk.size());
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
}

// 200 MB of empty lines between two lines that begin a message: one
// message of 200,000,000 lines.
void BM_HostileEmptyLinesOneMessage(benchmark::State &state) {
  collect_file(
      state,
      [](std::ofstream &out) {
        out << "BEGIN first\n";
        write_run(out, '\n', kHostile);
        out << "BEGIN last\nBEGIN closing\n";
      },
      [](ffc_config::stream_config *st) {
        ffc_config::multiline_pattern *m =
            st->mutable_message_split_spec()->mutable_multiline_pattern();
        m->set_str("BEGIN");
        m->set_type(ffc_config::str);
        m->set_match_mode(ffc_config::begins);
      });
}

// One line of 200 MB.
void BM_HostileOneLine(benchmark::State &state) {
  collect_file(
      state,
      [](std::ofstream &out) {
        write_run(out, 'x', kHostile);
        out << "\nafter\n";
      },
      single_line);
}

BENCHMARK(BM_CollectOneGiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_HostileEmptyLinesOneMessage)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_HostileOneLine)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
