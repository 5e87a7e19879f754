// libFuzzer target: the event-log collector's decoder of WEVT_TEMPLATE
// resources (events, templates, maps) and the publisher data built from
// them, over arbitrary bytes. The first provider's GUID is the one looked
// for, so that inputs reach the provider block.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "elc_template.h"
#include "evtx/plat_wevt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string guid = size >= 32 ? plat_wevt_guid_text(data + 16) : "{00000000-0000-0000-0000-000000000000}";
  elc_crimson_work work;
  if (crack_crimson(data, size, guid.c_str(), "fuzz", &work) != 0) return 0;
  elc_crimson_data d;
  if (elc_fill_event_params_data(work, &d) == 0) {
    for (const auto &ev : work.events) {
      uint64_t key = elc_crimson_event_key(0, ev.id, ev.version);
      uint32_t msg;
      (void)elc_extract_event_msg_res(&d, key, &msg);
      elc_crimson_param p;
      for (uint32_t i = 0; elc_crimson_get_event_param(&d, key, i, &p) == 0 && i < 8; ++i) {
        std::vector<uint32_t> ids;
        if (p.map_offset != 0) (void)elc_crimson_substitute_map_values(&d, p.map_offset, 0xFFFFFFFFu, &ids);
      }
    }
  }
  elc_crimson_data_free(&d);
  return 0;
}
