// libFuzzer target: the EVTX reader of the platform layer over arbitrary
// bytes, as a whole file and as one chunk, with the parsed events rendered
// as XML (which walks every node and value the parser produced). The chunk
// is also parsed with its checksums made right, so that mutations reach
// the records and their binary XML rather than stop at the checksums.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "evtx/plat_evtx.h"

namespace {

void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void render(const std::vector<plat_evtx_event> &events) {
  for (const auto &ev : events) {
    (void)plat_evtx_event_xml(ev);
    int64_t n = plat_evtx_find(ev, "Event/System/EventID");
    if (n >= 0) (void)plat_evtx_value_text(plat_evtx_content(ev, static_cast<uint32_t>(n)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<plat_evtx_event> events;
  std::vector<plat_evtx_damage> damage;
  plat_evtx_parse_file(data, size, &events, &damage);
  render(events);
  if (size >= PLAT_EVTX_CHUNK_HEADER_SIZE && size <= PLAT_EVTX_CHUNK_SIZE) {
    std::vector<uint8_t> c(data, data + size);
    memcpy(c.data(), "ElfChnk\0", 8);
    uint32_t free_off = c[48] | (c[49] << 8) | (c[50] << 16) | (static_cast<uint32_t>(c[51]) << 24);
    if (free_off < PLAT_EVTX_CHUNK_HEADER_SIZE || free_off > size) {
      free_off = static_cast<uint32_t>(size);
      put32(c.data() + 48, free_off);
    }
    put32(c.data() + 52, plat_evtx_crc32(c.data() + 512, free_off - 512));
    std::vector<uint8_t> h(c.begin(), c.begin() + 120);
    h.insert(h.end(), c.begin() + 128, c.begin() + 512);
    put32(c.data() + 124, plat_evtx_crc32(h.data(), h.size()));
    events.clear();
    plat_evtx_parse_chunk(c.data(), c.size(), 0, 0, &events, &damage);
    render(events);
  }
  return 0;
}
