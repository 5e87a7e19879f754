// Collection throughput of the flat-file collector's core: a whole log
// (64 MiB of timestamped lines) collected request after request, resuming
// from each returned state, into the batch records, for single-line,
// fixed-lines and regex streams over the plain file and its gzip, bzip2
// and zip forms. Each request takes at most 100,000 messages, so a file
// takes 6 or more requests. MB/s counts the decompressed content,
// messages/s the records.
//
// The references run first in the same process, on the same files: `wc -l`
// for the plain file, `zcat`, `bzcat` and `unzip -p` (output to /dev/null)
// for the compressed ones, printing their MB/s. Each collection also runs
// its reference once after each of its passes (outside its timing) and
// prints `x_ref`, its MB/s over the reference's in these neighbouring runs
// (`ref_MB_per_s`), so that the machine's speed drift between a reference
// and a collection does not enter the ratio.
//
// The collector logs at info level here; with trace or debug logging (the
// default of an instance under the master) every message writes log lines.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "cvc_log.h"
#include "ffc_collect.h"
#include "ffc_collect_internal.h"
#include "ffc_file.h"
#include "ffc_fixtures.h"

namespace {

constexpr size_t kContent = 64u << 20;
constexpr uint32_t kRequestLimit = 100000;

enum form { kPlain, kGzip, kBzip2, kZip, kForms };
const char *const kFormDirs[kForms] = {"plain", "gzip", "bzip2", "zip"};

struct corpus {
  std::string root;
  std::string dirs[kForms];
  size_t bytes = 0;
  corpus() {
    char tmpl[] = "/tmp/bench-ffc-collect-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    root = tmpl;
    for (int i = 0; i < kForms; i++) {
      dirs[i] = root + "/" + kFormDirs[i];
      std::filesystem::create_directories(dirs[i]);
    }
    std::mt19937 rng(5);
    std::string text;
    text.reserve(kContent + 512);
    static const char *const kLevels[] = {"INFO", "WARN", "ERROR", "DEBUG"};
    for (int n = 0; text.size() < kContent; n++) {
      char head[96];
      std::snprintf(head, sizeof head, "2014-03-%02d %02d:%02d:%02d.%03d %s [worker-%d] ",
                    1 + n / 86400 % 28, n / 3600 % 24, n / 60 % 60, n % 60, n % 1000,
                    kLevels[rng() % 4], static_cast<int>(rng() % 16));
      text += head;
      const size_t words = 3 + rng() % 25;
      for (size_t w = 0; w < words; w++) {
        const size_t len = 2 + rng() % 9;
        for (size_t c = 0; c < len; c++) text += static_cast<char>('a' + rng() % 26);
        text += ' ';
      }
      text += "\n";
      // a continuation line now and then, for the multi-line rules
      if (rng() % 10 == 0) text += "    at com.example.Worker.run(Worker.java:42)\n";
    }
    bytes = text.size();
    ffc_write_file(dirs[kPlain] + "/app.log", text);
    gzFile g = gzopen((dirs[kGzip] + "/app.log").c_str(), "wb6");
    gzwrite(g, text.data(), static_cast<unsigned>(text.size()));
    gzclose(g);
    ffc_write_file(dirs[kBzip2] + "/app.log", ffc_bzip2_bytes(text));
    ffc_write_file(dirs[kZip] + "/app.log", ffc_zip_bytes({{"app.log", text}}));
  }
  ~corpus() { std::filesystem::remove_all(root); }
};

const corpus &data() {
  static corpus c;
  return c;
}

stream_entry make_stream(int kind) {
  stream_entry s;
  s.pattern = "app.log";
  s.application_name = "bench";
  switch (kind) {
    case 0:
      s.split_kind = FFC_SPLIT_SINGLE_LINE;
      break;
    case 1:
      s.split_kind = FFC_SPLIT_FIXED_LINES;
      s.split_count = 3;
      break;
    default:
      s.split_kind = FFC_SPLIT_PATTERN;
      s.pattern_type = FFC_PATTERN_REGEX;
      s.split_pattern = "^\\d{4}-\\d\\d-\\d\\d ";
      s.match_mode = FFC_MATCH_BEGINS;
      break;
  }
  return s;
}

// MB/s of each reference, by form, once measured.
double g_reference[kForms] = {};

// The reference command of each form, run over its file with the output
// to /dev/null.
const char *const kReferences[kForms] = {"wc -l <", "zcat", "bzcat", "unzip -p"};

// Seconds of one run of a form's reference over its file, a child process
// whose start-up is part of the time (small next to 64 MiB); -1 when it
// failed.
double reference_seconds(const corpus &c, int fm) {
  const std::string cmd =
      std::string(kReferences[fm]) + " '" + c.dirs[fm] + "/app.log' > /dev/null";
  const auto t0 = std::chrono::steady_clock::now();
  if (std::system(cmd.c_str()) != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// MB/s of a form's reference: best of three runs.
void run_reference(benchmark::State &state, int fm) {
  const corpus &c = data();
  double best = 0;
  for (auto _ : state) {
    for (int i = 0; i < 3; i++) {
      const double s = reference_seconds(c, fm);
      if (s < 0) state.SkipWithError("reference command failed");
      else best = std::max(best, static_cast<double>(c.bytes) / s / 1e6);
    }
  }
  g_reference[fm] = best;
  state.counters["MB_per_s"] = best;
}

void BM_Zcat(benchmark::State &state) { run_reference(state, kGzip); }
void BM_Bzcat(benchmark::State &state) { run_reference(state, kBzip2); }
void BM_UnzipP(benchmark::State &state) { run_reference(state, kZip); }

// range(0): 0 single line, 1 fixed lines (3), 2 regex begins;
// range(1): the form (0 plain, 1 gzip, 2 bzip2, 3 zip);
// range(2): 1 the file layer keeps compressed streams between requests
// (as the collector does), 0 it keeps none (every request decompresses
// from the start of the file).
void BM_Collect(benchmark::State &state) {
  const corpus &c = data();
  cvc_log_get_config()->level = CVC_LOG_INFO;
  const stream_entry s = make_stream(static_cast<int>(state.range(0)));
  const int fm = static_cast<int>(state.range(1));
  const std::string &dir = c.dirs[fm];
  cvcfile_keep_limit(state.range(2) != 0 ? 4 : 0);
  ffc_batch_buffer buf{static_cast<uint8_t *>(malloc(FFC_BATCH_BUFFER_SIZE)), 0,
                       FFC_BATCH_BUFFER_SIZE};
  uint64_t messages = 0, requests = 0;
  double total = 0, ref_total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    stream_position pos{};
    for (;;) {
      buf.used = 0;
      collect_batch batch{0, kRequestLimit, FFC_BATCH_BYTE_LIMIT, &buf};
      const int st = ffc_collect(dir.c_str(), &s, &pos, &batch);
      messages += batch.count;
      requests++;
      if (st != FFC_STATUS_OK) {
        if (st != FFC_STATUS_NO_MORE) state.SkipWithError("collection failed");
        break;
      }
    }
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.PauseTiming();
    const double ref = reference_seconds(c, fm);
    if (ref < 0) state.SkipWithError("reference command failed");
    ref_total += ref;
    state.ResumeTiming();
  }
  free(buf.data);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
  state.SetItemsProcessed(static_cast<int64_t>(messages));
  state.counters["requests"] =
      benchmark::Counter(static_cast<double>(requests) / static_cast<double>(state.iterations()));
  state.counters["x_ref"] = ref_total / total;
  state.counters["ref_MB_per_s"] =
      static_cast<double>(c.bytes * state.iterations()) / ref_total / 1e6;
  cvcfile_keep_limit(4);
}

// Resume points far back in a gzip or bzip2 file the layer has read
// before (its stream is kept, at the end of the content): open at 7/8,
// 6/8 ... 1/8 of the content and read one 64 KiB window each time, so
// every move goes back further than the replayed 128 KiB. range(0): the
// form (1 gzip, 2 bzip2); range(1): the checkpoints an object may hold
// (0: none, every move decompresses from the start; 32: the default, for
// gzip 2 MiB apart over 64 MiB, for bzip2 every block start 1 MiB after
// the last). Prints the time per resume, its ratio to `zcat` or `bzcat` of
// the whole file (measured first in the same run) and, with checkpoints,
// its ratio to the run without.
double g_resume_from_start_ms[kForms] = {};

void BM_ResumeFarBack(benchmark::State &state) {
  const corpus &c = data();
  const int fm = static_cast<int>(state.range(0));
  const std::string path = c.dirs[fm] + "/app.log";
  const size_t points = static_cast<size_t>(state.range(1));
  cvcfile_keep_limit(0);
  cvcfile_keep_limit(4);
  cvcfile_index_limits(points, 1 << 20);
  {
    // Read once and kept, as by the requests that collected it.
    cvcfile *f = cvcfile_open(path.c_str());
    if (cvcfile_skip(f, INT64_MAX) != static_cast<int64_t>(c.bytes)) state.SkipWithError("read");
    cvcfile_close(f);
  }
  std::vector<char> window(65536);
  uint64_t resumes = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (int eighth = 7; eighth >= 1; eighth--) {
      const int64_t at = static_cast<int64_t>(c.bytes / 8 * static_cast<size_t>(eighth));
      cvcfile *f = cvcfile_open_at(path.c_str(), at);
      if (f->pos != at || cvcfile_read(f, window.data(), window.size()) != 65536)
        state.SkipWithError("resume failed");
      cvcfile_close(f);
      resumes++;
    }
  }
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() /
      static_cast<double>(resumes);
  state.counters["ms_per_resume"] = ms;
  if (g_reference[fm] > 0) {
    const double whole_ms = static_cast<double>(c.bytes) / 1e6 / g_reference[fm] * 1e3;
    state.counters["x_ref_whole"] = ms / whole_ms;
  }
  if (points == 0) g_resume_from_start_ms[fm] = ms;
  else if (g_resume_from_start_ms[fm] > 0) state.counters["x_from_start"] = ms / g_resume_from_start_ms[fm];
  cvcfile_index_limits(32, 1 << 20);
}

// The reference for plain files: `wc -l` over the same file.
void BM_WcLines(benchmark::State &state) {
  const corpus &c = data();
  double total = 0;
  for (auto _ : state) {
    const double s = reference_seconds(c, kPlain);
    if (s < 0) state.SkipWithError("wc failed");
    total += s;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
  g_reference[kPlain] = static_cast<double>(c.bytes * state.iterations()) / total / 1e6;
  state.counters["MB_per_s"] = g_reference[kPlain];
}

// The references run first, the collections after them.
BENCHMARK(BM_WcLines)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Zcat)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Bzcat)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UnzipP)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ResumeFarBack)
    ->ArgNames({"form", "checkpoints"})
    ->ArgsProduct({{kGzip, kBzip2}, {0, 32}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
// Each form's collections with the three rules; bzip2's passes are long
// and few, so each ratio there comes from three pairs of runs.
BENCHMARK(BM_Collect)
    ->ArgNames({"rule", "form", "keep"})
    ->ArgsProduct({{0, 1, 2}, {kPlain, kGzip, kZip}, {1}})
    ->Args({0, kGzip, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK(BM_Collect)
    ->ArgNames({"rule", "form", "keep"})
    ->ArgsProduct({{0, 1, 2}, {kBzip2}, {1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace
