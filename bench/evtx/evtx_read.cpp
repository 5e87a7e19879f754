// Reads EVTX files the way the event-log collector does, through the
// layer's query API: a forward query "*", blocks of 512 events, each
// rendered as system, user and binary values. Prints the events read and
// the rate.
//
//   evtx_read FILE...              read each file
//   evtx_read --write FILE COUNT   first write COUNT events to FILE
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "evtx/plat_evt.h"

namespace {

plat_evtx_value u32(uint32_t v) {
  plat_evtx_value out;
  out.type = PLAT_EVTX_UINT32;
  for (int i = 0; i < 4; ++i) out.data.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}

plat_evtx_value text(const std::string &s) {
  plat_evtx_value v;
  v.type = PLAT_EVTX_STRING;
  for (char c : s) {
    v.data.push_back(static_cast<uint8_t>(c));
    v.data.push_back(0);
  }
  return v;
}

int write_file(const char *path, long count) {
  plat_evtx_writer_options opt;
  opt.max_size = 4ull << 30;
  std::vector<plat_evtx_new_event> batch;
  for (long i = 0; i < count; ++i) {
    plat_evtx_new_event e;
    e.provider_name = u"Bench-Provider";
    e.has_provider_guid = true;
    e.event_id = static_cast<uint16_t>(i % 50);
    e.level = 4;
    e.keywords = 0x8000000000000000ull;
    e.time_created = 133000000000000000ull + static_cast<uint64_t>(i) * 10000;
    e.process_id = 1234;
    e.thread_id = 5678;
    e.channel = u"Application";
    e.computer = u"bench-host";
    e.data.push_back({u"Count", u32(static_cast<uint32_t>(i))});
    e.data.push_back({u"Message", text("request " + std::to_string(i) + " served in 12 ms")});
    e.data.push_back({u"User", text("CONTOSO\\someone")});
    batch.push_back(std::move(e));
    if (batch.size() == 10000 || i + 1 == count) {
      int rc = plat_evtx_append(path, batch, opt, nullptr);
      if (rc != 0) {
        fprintf(stderr, "evtx_read: writing failed with %d\n", rc);
        return 1;
      }
      batch.clear();
    }
  }
  return 0;
}

int read_file(const char *path) {
  std::u16string wpath = plat_evtx_utf16(path);
  auto start = std::chrono::steady_clock::now();
  plat_evt_handle q = nullptr;
  uint32_t rc = plat_evt_query(nullptr, wpath.c_str(), u"*", PLAT_EVT_FILE_PATH | PLAT_EVT_FORWARD, &q);
  if (rc != 0) {
    fprintf(stderr, "evtx_read: query of %s failed with %u\n", path, rc);
    return 1;
  }
  plat_evt_handle sys = nullptr, user = nullptr, bin = nullptr;
  const char16_t *bin_path[] = {u"Event/EventData/Binary"};
  plat_evt_create_render_context(0, nullptr, PLAT_EVT_CONTEXT_SYSTEM, &sys);
  plat_evt_create_render_context(0, nullptr, PLAT_EVT_CONTEXT_USER, &user);
  plat_evt_create_render_context(1, bin_path, PLAT_EVT_CONTEXT_VALUES, &bin);
  std::vector<uint64_t> buf(8096 / 8);
  std::vector<plat_evt_handle> h(512);
  uint64_t events = 0, checksum = 0;
  for (;;) {
    uint32_t n = 0;
    rc = plat_evt_next(q, 512, h.data(), 90000, 0, &n);
    if (rc != 0) break;
    for (uint32_t i = 0; i < n; ++i) {
      for (plat_evt_handle c : {sys, user, bin}) {
        uint32_t used = 0, count = 0;
        uint32_t r = plat_evt_render(c, h[i], PLAT_EVT_RENDER_VALUES, static_cast<uint32_t>(buf.size() * 8),
                                     buf.data(), &used, &count);
        if (r == 122) {
          buf.resize((used + 7) / 8);
          r = plat_evt_render(c, h[i], PLAT_EVT_RENDER_VALUES, used, buf.data(), &used, &count);
        }
        if (r == 0 && c == sys)
          checksum += reinterpret_cast<const plat_evt_variant *>(buf.data())[PLAT_EVT_SYSTEM_EVENT_RECORD_ID].uint64_val;
      }
      plat_evt_close(h[i]);
      ++events;
    }
  }
  plat_evt_close(sys);
  plat_evt_close(user);
  plat_evt_close(bin);
  plat_evt_close(q);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  printf("%s: %" PRIu64 " events in %.3f s, %.0f events/s (ids sum %" PRIu64 ")\n", path, events, secs,
         secs > 0 ? static_cast<double>(events) / secs : 0.0, checksum);
  return rc == 259 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc >= 4 && strcmp(argv[1], "--write") == 0) return write_file(argv[2], atol(argv[3]));
  if (argc < 2) {
    fprintf(stderr, "usage: evtx_read FILE... | evtx_read --write FILE COUNT\n");
    return 2;
  }
  int rc = 0;
  for (int i = 1; i < argc; ++i) rc |= read_file(argv[i]);
  return rc;
}
