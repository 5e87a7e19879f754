// Prints the events of an EVTX file as the platform layer reads them: one
// "@record ID TIME" line and the event's XML per event, then one
// "!damage ..." line per skipped piece. Used by the cross-checks against
// the reference readers.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "evtx/plat_evtx.h"

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: evtx_dump FILE [--sorted]\n");
    return 2;
  }
  std::vector<plat_evtx_event> events;
  std::vector<plat_evtx_damage> damage;
  if (!plat_evtx_read_file(argv[1], &events, &damage)) {
    fprintf(stderr, "evtx_dump: cannot read %s\n", argv[1]);
    return 1;
  }
  if (argc > 2 && strcmp(argv[2], "--sorted") == 0)
    std::stable_sort(events.begin(), events.end(),
                     [](const plat_evtx_event &a, const plat_evtx_event &b) { return a.record_id < b.record_id; });
  for (const auto &ev : events) {
    printf("@record %" PRIu64 " %" PRIu64 "\n", ev.record_id, ev.written_time);
    fputs(plat_evtx_event_xml(ev).c_str(), stdout);
  }
  for (const auto &d : damage)
    printf("!damage chunk=%" PRId64 " offset=%" PRIu64 " record=%" PRIu64 " %s\n", d.chunk, d.offset,
           d.record_id, d.reason.c_str());
  return 0;
}
