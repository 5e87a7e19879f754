// Throughput of the file access layer: reading a whole log file in the
// collector's 64 KiB window pieces, plain and compressed (MB/s of
// decompressed content), and what resuming in the middle of a file costs
// for each form (compressed files are decompressed up to the offset).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ffc_file.h"
#include "ffc_fixtures.h"

namespace {

constexpr size_t kContent = 16 << 20;
constexpr size_t kWindow = 65536;

const char *const kForms[] = {"plain", "gzip", "bzip2", "zip"};

struct Files {
  std::string dir;
  std::string paths[4];
  Files() {
    dir = ffc_temp_dir("bench");
    std::string text = ffc_sample_log(kContent);
    std::string bytes[4] = {
        text, ffc_gzip_bytes(text), ffc_bzip2_bytes(text),
        ffc_zip_bytes({{"a.log", text.substr(0, kContent / 2)},
                       {"b.log", text.substr(kContent / 2)}})};
    for (int i = 0; i < 4; ++i) {
      paths[i] = dir + "/app.log." + kForms[i];
      ffc_write_file(paths[i], bytes[i]);
    }
  }
  ~Files() { std::filesystem::remove_all(dir); }
};

const Files &files() {
  static Files f;
  return f;
}

void BM_ReadWhole(benchmark::State &state) {
  const std::string &path = files().paths[state.range(0)];
  std::vector<char> buf(kWindow);
  for (auto _ : state) {
    cvcfile *f = cvcfile_open(path.c_str());
    int64_t total = 0, n;
    while ((n = cvcfile_read(f, buf.data(), buf.size())) > 0) total += n;
    cvcfile_close(f);
    if (total != static_cast<int64_t>(kContent)) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kContent);
  state.SetLabel(kForms[state.range(0)]);
}
BENCHMARK(BM_ReadWhole)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// Opening at the middle of the content and reading one window: the cost of
// resuming a collection there.
void BM_ResumeAtMiddle(benchmark::State &state) {
  const std::string &path = files().paths[state.range(0)];
  std::vector<char> buf(kWindow);
  for (auto _ : state) {
    cvcfile *f = cvcfile_open_at(path.c_str(), kContent / 2);
    if (cvcfile_read(f, buf.data(), buf.size()) != static_cast<int64_t>(kWindow))
      state.SkipWithError("short read");
    cvcfile_close(f);
  }
  state.SetLabel(kForms[state.range(0)]);
}
BENCHMARK(BM_ResumeAtMiddle)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

void BM_Size(benchmark::State &state) {
  const std::string &path = files().paths[state.range(0)];
  for (auto _ : state) {
    if (cvcfile_size(path.c_str()) != static_cast<int64_t>(kContent))
      state.SkipWithError("wrong size");
  }
  state.SetLabel(kForms[state.range(0)]);
}
BENCHMARK(BM_Size)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace
