// Cost of a log call: in embed mode with distinct lines (every line stored),
// with one line repeated (collapsed, nothing stored), below the current level
// (filtered before any work), and a full shipping round.
#include "cvc_log.h"

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace {

void configure(int mode, int level, unsigned buffer) {
  cvc_log_config *c = cvc_log_get_config();
  free(c->log_file_path);
  free(c->syslog_host);
  *c = cvc_log_config{};
  cvc_log_apply_config();  // tear down whatever was in force
  c->mode = mode;
  c->level = level;
  c->echo = false;
  c->max_buffer_size = buffer;
  cvc_log_apply_config();
}

void BM_EmbedDistinctLines(benchmark::State &state) {
  configure(CVC_LOG_MODE_EMBED, CVC_LOG_INFO, 65536);
  unsigned i = 0;
  for (auto _ : state)
    cvc_logm("bench_func", CVC_LOG_INFO, "BEN00001",
             "collected %u messages from stream %s", i++, "stream-7");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EmbedDistinctLines);

void BM_EmbedRepeatedLine(benchmark::State &state) {
  configure(CVC_LOG_MODE_EMBED, CVC_LOG_INFO, 65536);
  for (auto _ : state)
    cvc_logm("bench_func", CVC_LOG_INFO, "BEN00002",
             "collected %u messages from stream %s", 100u, "stream-7");
  cvc_log_flush_repeated();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EmbedRepeatedLine);

// Four lines repeated in turn: the cycle-tracking path of the collapse.
void BM_EmbedRepeatedCycle(benchmark::State &state) {
  configure(CVC_LOG_MODE_EMBED, CVC_LOG_INFO, 65536);
  unsigned i = 0;
  for (auto _ : state)
    cvc_logm("bench_func", CVC_LOG_INFO, "BEN00003", "state %u", i++ % 4);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EmbedRepeatedCycle);

// Long lines: formatting, truncation and the largest records.
void BM_EmbedLongLines(benchmark::State &state) {
  configure(CVC_LOG_MODE_EMBED, CVC_LOG_INFO, 65536);
  static char text[2048];
  for (size_t k = 0; k + 1 < sizeof text; ++k) text[k] = static_cast<char>('a' + k % 26);
  unsigned i = 0;
  for (auto _ : state)
    cvc_logm("bench_func", CVC_LOG_INFO, "BEN00004", "%u %s", i++, text);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EmbedLongLines);

void BM_BelowCurrentLevel(benchmark::State &state) {
  configure(CVC_LOG_MODE_EMBED, CVC_LOG_INFO, 65536);
  unsigned i = 0;
  for (auto _ : state)
    cvc_logm("bench_func", CVC_LOG_DEBUG, "BEN00005",
             "collected %u messages from stream %s", i++, "stream-7");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BelowCurrentLevel);

// One packet's worth: N distinct lines, take, build, commit.
void BM_ShipRound(benchmark::State &state) {
  configure(CVC_LOG_MODE_EMBED, CVC_LOG_INFO, 65536);
  const int lines = static_cast<int>(state.range(0));
  unsigned i = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    for (int k = 0; k < lines; ++k)
      cvc_logm("bench_func", CVC_LOG_INFO, "BEN00006", "line %u", i++);
    const uint8_t *p1, *p2;
    size_t n1, n2;
    cvc_log_take_records(&p1, &n1, &p2, &n2);
    bytes += n1 + n2;
    benchmark::DoNotOptimize(p1);
    cvc_log_sections_built();
    cvc_log_commit_records();
  }
  state.SetItemsProcessed(state.iterations() * lines);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ShipRound)->Arg(10)->Arg(100);

}  // namespace
