// Date-pattern searches per second: a time found at the start of a line,
// one found after a prefix, and a line without a time (the whole line is
// searched).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "ffc_time.h"

namespace {

ffc_date_parser *parser() {
  static ffc_date_parser *p = [] {
    setenv("TZ", "UTC", 1);
    return ffc_date_parser_compile("YYYY-MM-DD hh:mm:ss", "GMT");
  }();
  return p;
}

void search(benchmark::State &state, const std::string &line) {
  ffc_date_parser *p = parser();
  if (p == nullptr) {
    state.SkipWithError("pattern did not compile");
    return;
  }
  ffc_parsed_date d{};
  size_t off = 0;
  for (auto _ : state) {
    int rc = ffc_date_parse(line.data(), line.size(), p, &d, &off);
    benchmark::DoNotOptimize(rc);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_TimeAtStart(benchmark::State &s) {
  search(s, "2024-05-01 08:00:37 INFO app[1001]: cache refreshed (message 1)");
}
void BM_TimeAfterPrefix(benchmark::State &s) {
  search(s, "host-17 app[1001] INFO 2024-05-01 08:00:37 cache refreshed (message 1)");
}
void BM_NoTime(benchmark::State &s) {
  search(s, "    at parse_input (input.c:120) while reading the request body of job 41");
}

BENCHMARK(BM_TimeAtStart);
BENCHMARK(BM_TimeAfterPrefix);
BENCHMARK(BM_NoTime);

}  // namespace
