// Codec throughput: payload appended to a packet and finished, at each
// deflate level, beside plain zlib compress2 of the same bytes.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "cvc_codec.h"
#include "cvc_config.h"
#include "cvc_main.h"

namespace {

// Log-like text: lines of words with numbers, compressible like real logs.
const std::string &payload() {
  static std::string data = [] {
    std::mt19937 rng(42);
    static const char *words[] = {"GET", "POST", "/index.html", "200", "404",
                                  "user", "session", "timeout", "connected",
                                  "127.0.0.1", "Mozilla/5.0", "error", "ok"};
    std::string s;
    while (s.size() < (4u << 20)) {
      s += "Dec 13 00:00:" + std::to_string(rng() % 60) + " host app[" +
           std::to_string(rng() % 65536) + "]:";
      for (int i = 0; i < 12; i++) {
        s += ' ';
        s += words[rng() % 13];
      }
      s += '\n';
    }
    return s;
  }();
  return data;
}

void setup_once() {
  static bool done = false;
  if (done) return;
  done = true;
  static char tmpl[] = "/tmp/cv-bench-XXXXXX";
  const char *root = mkdtemp(tmpl);
  setenv("CVSYS_ROOT", root, 1);
  static const cvc_context ctx = {"ffc", "bench", "1.0.30", "log", 2,
                                  "gathernet", nullptr, nullptr, nullptr,
                                  nullptr, nullptr};
  static std::string base = std::string(root) + "/base";
  static char *argv[] = {const_cast<char *>("cv-bench"),
                         const_cast<char *>("--root-dir"), base.data(),
                         const_cast<char *>("--no-https"),
                         const_cast<char *>("-s"),
                         const_cast<char *>("-l"),
                         const_cast<char *>("e"), nullptr};
  cvc_config_init(7, argv, &ctx);
  cvc_proto_init("ffc");
}

// One packet: a message header and the payload appended as sections of
// 64 KiB (the way collected records are appended), then finished.
void BM_CodecPacket(benchmark::State &state) {
  setup_once();
  cvc_config_get()->compression_level = static_cast<int>(state.range(0));
  const std::string &data = payload();
  constexpr size_t kPiece = 65536;
  size_t out = 0;
  for (auto _ : state) {
    make_simple_message("cvc_ready");
    for (size_t off = 0; off < data.size(); off += kPiece) {
      size_t n = std::min(kPiece, data.size() - off);
      append_section(static_cast<int64_t>(n), "formatted_ts_logs", data.data() + off);
    }
    cvc_proto_finish_packet();
    cvc_proto_send_buffer(&out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.size()));
  state.counters["ratio"] = static_cast<double>(data.size()) / static_cast<double>(out);
}

void BM_ZlibCompress2(benchmark::State &state) {
  const std::string &data = payload();
  int level = static_cast<int>(state.range(0));
  std::vector<Bytef> out(compressBound(data.size()));
  uLongf n = 0;
  for (auto _ : state) {
    n = out.size();
    compress2(out.data(), &n, reinterpret_cast<const Bytef *>(data.data()),
              data.size(), level);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.size()));
  state.counters["ratio"] = static_cast<double>(data.size()) / static_cast<double>(n);
}

BENCHMARK(BM_CodecPacket)->Arg(0)->Arg(1)->Arg(6)->Arg(9)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibCompress2)->Arg(0)->Arg(1)->Arg(6)->Arg(9)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
