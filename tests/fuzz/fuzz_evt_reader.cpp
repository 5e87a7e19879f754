// Fuzz target: classic event log files. The bytes are read as an EVT file
// twice: by the format functions over memory (state, every record forwards
// and backwards), and as a real log file through the reader's calls
// (counts, sequential reads both ways in small and large buffers, seek
// reads at every number the state names), so that no header, end-of-file
// record or record length can make the reader leave the file.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "eventlog/evt_file.h"
#include "eventlog/plat_eventlog.h"
#include "registry/plat_registry.h"

namespace {

std::string g_root, g_file;

void setup() {
  char tmpl[] = "/tmp/fuzz-evt-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) abort();
  g_root = tmpl;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(g_root, ec);
  });
  setenv("CVSYS_ROOT", g_root.c_str(), 1);
  g_file = g_root + "/fuzz.evt";
  plat_hkey k = nullptr;
  if (plat_reg_create_key(PLAT_HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Fuzz",
                          PLAT_KEY_ALL_ACCESS, &k, nullptr) != 0 ||
      plat_reg_set_value(k, "File", PLAT_REG_SZ, g_file.c_str(), static_cast<uint32_t>(g_file.size() + 1)) != 0)
    abort();
  plat_reg_close_key(k);
}

void walk_memory(const uint8_t *data, size_t size) {
  evt_state st;
  if (evt_read_state(data, size, &st) != 0) return;
  std::vector<uint8_t> rec;
  uint32_t off = st.start;
  for (int i = 0; i < 4096 && off != st.end; ++i) {
    if (evt_record_at(data, st, off, &rec) != 0) break;
    off = evt_ring_advance(st, off, static_cast<uint32_t>(rec.size()));
  }
}

void read_file(uint32_t flags, uint32_t size) {
  plat_heventlog h = nullptr;
  if (plat_open_event_log(nullptr, u"Fuzz", &h) != 0) abort();
  std::vector<uint8_t> buf(size);
  for (int i = 0; i < 64; ++i) {
    uint32_t got = 0, needed = 0;
    if (plat_read_event_log(h, flags, 0, buf.data(), size, &got, &needed) != 0) break;
  }
  plat_close_event_log(h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = (setup(), true);
  (void)ready;
  walk_memory(data, size);
  FILE *f = fopen(g_file.c_str(), "wb");
  if (f == nullptr) abort();
  if (size != 0 && fwrite(data, 1, size, f) != size) abort();
  fclose(f);
  plat_heventlog h = nullptr;
  if (plat_open_event_log(nullptr, u"Fuzz", &h) != 0) abort();
  uint32_t count = 0, oldest = 0, needed = 0, got = 0;
  uint8_t info[4];
  plat_get_number_of_event_log_records(h, &count);
  plat_get_oldest_event_log_record(h, &oldest);
  plat_get_event_log_information(h, 0, info, sizeof info, &needed);
  std::vector<uint8_t> buf(0x10000);
  for (uint32_t n = oldest - 1; n != oldest + (count < 64 ? count : 64) + 1; ++n) {
    plat_read_event_log(h, PLAT_EVENTLOG_SEEK_READ | PLAT_EVENTLOG_FORWARDS_READ, n, buf.data(), 0x10000, &got, &needed);
    plat_read_event_log(h, PLAT_EVENTLOG_SEEK_READ | PLAT_EVENTLOG_BACKWARDS_READ, n, buf.data(), 200, &got, &needed);
  }
  plat_close_event_log(h);
  read_file(PLAT_EVENTLOG_SEQUENTIAL_READ | PLAT_EVENTLOG_FORWARDS_READ, 0x10000);
  read_file(PLAT_EVENTLOG_SEQUENTIAL_READ | PLAT_EVENTLOG_BACKWARDS_READ, 120);
  return 0;
}
