// Prints the events of an EVTX file as the platform layer reads them: one
// "@record EVENT_RECORD_ID TIME RECORD_IDENTIFIER" line and the event's XML per event, then one
// "!damage ..." line per skipped piece. After each event's XML come its
// typed system values ("#sys INDEX TYPE TEXT") and user values ("#user
// INDEX TYPE TEXT"), as the render contexts give them. Used by the cross-checks against
// the reference readers.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "evtx/plat_evt.h"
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
    printf("@record %" PRIu64 " %" PRIu64 " %" PRIu64 "\n", ev.event_record_id, ev.written_time, ev.record_id);
    fputs(plat_evtx_event_xml(ev).c_str(), stdout);
    std::vector<plat_evtx_value> sys = plat_evt_system_values(ev);
    for (size_t i = 0; i < sys.size(); ++i)
      printf("#sys %zu %u %s\n", i, sys[i].type, plat_evtx_value_text(sys[i]).c_str());
    std::vector<plat_evtx_value> user = plat_evt_user_values(ev);
    for (size_t i = 0; i < user.size(); ++i) {
      std::string t = plat_evtx_value_text(user[i]);
      for (char &c : t)
        if (c == '\n' || c == '\r') c = ' ';
      printf("#user %zu %u %s\n", i, user[i].type, t.c_str());
    }
  }
  for (const auto &d : damage)
    printf("!damage chunk=%" PRId64 " offset=%" PRIu64 " record=%" PRIu64 " %s\n", d.chunk, d.offset,
           d.record_id, d.reason.c_str());
  return 0;
}
