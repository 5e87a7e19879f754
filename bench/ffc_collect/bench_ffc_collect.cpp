// Collection throughput of the flat-file collector's core: a whole log
// (64 MiB of timestamped lines) collected request after request, resuming
// from each returned state, into the batch records, for single-line,
// fixed-lines and regex streams over a plain and a gzip file. MB/s counts
// the decompressed content, messages/s the records. `wc -l` of the same
// plain file, run in the same process, is the reference for reading lines.
//
// The collector logs at info level here; with trace or debug logging (the
// default of an instance under the master) every message writes log lines.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "cvc_log.h"
#include "ffc_collect.h"
#include "ffc_collect_internal.h"

namespace {

constexpr size_t kContent = 64u << 20;

struct corpus {
  std::string root;
  std::string plain_dir, gzip_dir;
  size_t bytes = 0;
  corpus() {
    char tmpl[] = "/tmp/bench-ffc-collect-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    root = tmpl;
    plain_dir = root + "/plain";
    gzip_dir = root + "/gzip";
    std::filesystem::create_directories(plain_dir);
    std::filesystem::create_directories(gzip_dir);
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
    FILE *f = std::fopen((plain_dir + "/app.log").c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    gzFile g = gzopen((gzip_dir + "/app.log").c_str(), "wb6");
    gzwrite(g, text.data(), static_cast<unsigned>(text.size()));
    gzclose(g);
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

// range(0): 0 single line, 1 fixed lines (3), 2 regex begins;
// range(1): 0 plain, 1 gzip.
void BM_Collect(benchmark::State &state) {
  const corpus &c = data();
  cvc_log_get_config()->level = CVC_LOG_INFO;
  const stream_entry s = make_stream(static_cast<int>(state.range(0)));
  const std::string &dir = state.range(1) == 0 ? c.plain_dir : c.gzip_dir;
  ffc_batch_buffer buf{static_cast<uint8_t *>(malloc(FFC_BATCH_BUFFER_SIZE)), 0,
                       FFC_BATCH_BUFFER_SIZE};
  uint64_t messages = 0, requests = 0;
  for (auto _ : state) {
    stream_position pos{};
    for (;;) {
      buf.used = 0;
      collect_batch batch{0, 0xFFFFFFFFu, FFC_BATCH_BYTE_LIMIT, &buf};
      const int st = ffc_collect(dir.c_str(), &s, &pos, &batch);
      messages += batch.count;
      requests++;
      if (st != FFC_STATUS_OK) {
        if (st != FFC_STATUS_NO_MORE) state.SkipWithError("collection failed");
        break;
      }
    }
  }
  free(buf.data);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
  state.SetItemsProcessed(static_cast<int64_t>(messages));
  state.counters["requests"] =
      benchmark::Counter(static_cast<double>(requests) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_Collect)
    ->ArgNames({"rule", "gzip"})
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

// The reference: `wc -l` over the same plain file (a child process; its
// start-up is part of the time, which is small next to 64 MiB).
void BM_WcLines(benchmark::State &state) {
  const corpus &c = data();
  const std::string cmd = "wc -l < '" + c.plain_dir + "/app.log'";
  uint64_t lines = 0;
  for (auto _ : state) {
    FILE *p = popen(cmd.c_str(), "r");
    unsigned long long n = 0;
    if (p == nullptr || std::fscanf(p, "%llu", &n) != 1) state.SkipWithError("wc failed");
    if (p != nullptr) pclose(p);
    lines += n;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
  state.SetItemsProcessed(static_cast<int64_t>(lines));
}
BENCHMARK(BM_WcLines)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
