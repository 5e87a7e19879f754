#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "kobj/plat_kobj.h"
#include "tmr_system.h"

namespace {

void BM_LibraryLock(benchmark::State &state) {
  for (auto _ : state) {
    cvc_lock();
    cvc_unlock();
  }
}
BENCHMARK(BM_LibraryLock);

void BM_GlobalLock(benchmark::State &state) {
  for (auto _ : state) {
    cvc_global_lock();
    cvc_global_unlock();
  }
}
BENCHMARK(BM_GlobalLock);

void BM_ShutdownSignalled(benchmark::State &state) {
  for (auto _ : state) benchmark::DoNotOptimize(tmr_system_shutdown_signalled());
}
BENCHMARK(BM_ShutdownSignalled);

// One round trip: set an event another thread waits for, wait for its
// answer on a second event.
void BM_EventPingPong(benchmark::State &state) {
  plat_handle ping = nullptr, pong = nullptr;
  plat_create_event("bench-ping", false, &ping);
  plat_create_event("bench-pong", false, &pong);
  std::atomic<bool> stop{false};
  std::thread peer([&] {
    while (plat_wait_single(ping, PLAT_INFINITE) == PLAT_WAIT_OBJECT_0 && !stop) {
      plat_reset_event(ping);
      plat_set_event(pong);
    }
  });
  for (auto _ : state) {
    plat_set_event(ping);
    plat_wait_single(pong, PLAT_INFINITE);
    plat_reset_event(pong);
  }
  stop = true;
  plat_set_event(ping);
  peer.join();
  plat_close_handle(ping);
  plat_close_handle(pong);
}
BENCHMARK(BM_EventPingPong)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  char tmpl[] = "/tmp/bench-tmr-system-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  setenv("CVSYS_ROOT", tmpl, 1);
  tmr_system_init(argv[0]);
  tmr_system_shutdown_init("bench-instance");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(tmpl);
  return 0;
}
