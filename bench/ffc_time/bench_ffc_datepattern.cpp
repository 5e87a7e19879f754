// Date-pattern searches per second: a time found at the start of a line,
// one found after a prefix, and a line without a time (the whole line is
// searched).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "ffc_time.h"
#include "registry/plat_registry.h"
#include "time/plat_time.h"

namespace {

// A pattern in a named zone: the zone resolves through the Time Zones tree
// of a temporary machine root.
ffc_date_parser *parser() {
  static ffc_date_parser *p = [] {
    static char tmpl[] = "/tmp/cv-bench-tz-XXXXXX";
    const char *root = mkdtemp(tmpl);
    if (root == nullptr) return static_cast<ffc_date_parser *>(nullptr);
    setenv("CVSYS_ROOT", root, 1);
    if (plat_tz_write_registry(PLAT_HKEY_LOCAL_MACHINE) != 0)
      return static_cast<ffc_date_parser *>(nullptr);
    return ffc_date_parser_compile("YYYY-MM-DD hh:mm:ss", "US/Pacific");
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
