// Classic event log and message throughput: records read per second from a
// 100,000-record log (seek reads from the watermark in 256 KiB buffers, as
// the classic collector reads, and sequential reads), and messages
// formatted per second from a message table (with inserts and without).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "eventlog/plat_eventlog.h"
#include "pe/plat_module.h"
#include "pe_writer.h"
#include "registry/plat_registry.h"

namespace {

constexpr uint32_t kRecords = 100000;

// A machine root with one classic log of kRecords records, made once.
struct log_fixture {
  std::string root;
  log_fixture() {
    char tmpl[] = "/tmp/bench-evt-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    root = tmpl;
    setenv("CVSYS_ROOT", root.c_str(), 1);
    std::filesystem::create_directories(root + "/c/Windows/System32/config");
    plat_hkey k = nullptr;
    const char file[] = "%SystemRoot%\\System32\\config\\SysEvent.Evt";
    const uint32_t max = 64u << 20, retention = 0;
    if (plat_reg_create_key(PLAT_HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System",
                            PLAT_KEY_ALL_ACCESS, &k, nullptr) != 0)
      abort();
    plat_reg_set_value(k, "File", PLAT_REG_EXPAND_SZ, file, sizeof file);
    plat_reg_set_value(k, "MaxSize", PLAT_REG_DWORD, &max, 4);
    plat_reg_set_value(k, "Retention", PLAT_REG_DWORD, &retention, 4);
    plat_reg_close_key(k);
    plat_heventlog w = nullptr;
    if (plat_event_log_open_admin(nullptr, "System", "Service Control Manager", &w) != 0) abort();
    plat_event_report e;
    e.type = PLAT_EVENTLOG_INFORMATION_TYPE;
    e.event_id = 0x40001b7b;
    e.sid = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
    e.strings = {u"Windows Update", u"running"};
    e.data = {1, 2, 3, 4};
    for (uint32_t i = 0; i < kRecords; ++i) {
      e.time_generated = 1300000000 + i;
      uint32_t n = 0;
      if (plat_report_event(w, e, &n) != 0) abort();
    }
    plat_close_event_log(w);
  }
  ~log_fixture() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

log_fixture &fixture() {
  static log_fixture f;
  return f;
}

void BM_ClassicSeekReads(benchmark::State &state) {
  fixture();
  std::vector<uint8_t> buf(0x40000);
  uint64_t records = 0;
  for (auto _ : state) {
    plat_heventlog h = nullptr;
    if (plat_open_event_log(nullptr, u"System", &h) != 0) abort();
    uint32_t next = 1;
    while (true) {
      uint32_t got = 0, needed = 0;
      if (plat_read_event_log(h, PLAT_EVENTLOG_SEEK_READ | PLAT_EVENTLOG_FORWARDS_READ, next, buf.data(),
                              static_cast<uint32_t>(buf.size()), &got, &needed) != 0)
        break;
      for (uint32_t at = 0; at < got; at += reinterpret_cast<plat_eventlogrecord *>(&buf[at])->Length) {
        next = reinterpret_cast<plat_eventlogrecord *>(&buf[at])->RecordNumber + 1;
        ++records;
      }
    }
    plat_close_event_log(h);
  }
  state.SetItemsProcessed(static_cast<int64_t>(records));
}
BENCHMARK(BM_ClassicSeekReads)->Unit(benchmark::kMillisecond);

void BM_ClassicSequentialReads(benchmark::State &state) {
  fixture();
  std::vector<uint8_t> buf(static_cast<size_t>(state.range(0)));
  uint64_t records = 0;
  for (auto _ : state) {
    plat_heventlog h = nullptr;
    if (plat_open_event_log(nullptr, u"System", &h) != 0) abort();
    while (true) {
      uint32_t got = 0, needed = 0;
      if (plat_read_event_log(h, PLAT_EVENTLOG_SEQUENTIAL_READ | PLAT_EVENTLOG_FORWARDS_READ, 0, buf.data(),
                              static_cast<uint32_t>(buf.size()), &got, &needed) != 0)
        break;
      for (uint32_t at = 0; at < got; at += reinterpret_cast<plat_eventlogrecord *>(&buf[at])->Length) ++records;
    }
    plat_close_event_log(h);
  }
  state.SetItemsProcessed(static_cast<int64_t>(records));
}
BENCHMARK(BM_ClassicSequentialReads)->Arg(0x8000)->Arg(0x40000)->Unit(benchmark::kMillisecond);

plat_hmodule message_module() {
  using namespace pe_fixture;
  std::vector<message> msgs;
  for (uint32_t i = 0; i < 2000; ++i)
    msgs.push_back({1, u"The %1 service entered the %2 state (%3!d! times).%n"});
  std::vector<uint8_t> img = write_pe({{{11, {}}, {1, {}}, 0x409, write_message_table({{0x40000000, msgs}})}});
  plat_hmodule m = nullptr;
  if (plat_load_module_from_memory(img.data(), img.size(), &m) != 0) abort();
  return m;
}

void BM_FormatMessage(benchmark::State &state) {
  plat_hmodule m = message_module();
  const plat_format_arg args[] = {plat_format_arg::str(u"Windows Update"), plat_format_arg::str(u"running"),
                                  plat_format_arg::num(42)};
  const bool inserts = state.range(0) != 0;
  std::vector<char16_t> out(64000);
  uint32_t id = 0;
  for (auto _ : state) {
    uint32_t len = 0;
    const uint32_t rc = plat_format_message(
        PLAT_FORMAT_MESSAGE_FROM_HMODULE |
            (inserts ? PLAT_FORMAT_MESSAGE_ARGUMENT_ARRAY : PLAT_FORMAT_MESSAGE_IGNORE_INSERTS),
        m, 0x40000000 + (id++ % 2000), 0x400, out.data(), static_cast<uint32_t>(out.size()), args, 3, &len);
    if (rc != 0) abort();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  plat_free_library(m);
}
BENCHMARK(BM_FormatMessage)->Arg(1)->Arg(0);

}  // namespace

BENCHMARK_MAIN();
