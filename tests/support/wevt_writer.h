// Test fixture: a writer of WEVT_TEMPLATE resources (the binary
// instrumentation manifest, "CRIM") with the provider elements publisher
// metadata reads: channels, levels, tasks, opcodes, keywords; and the event
// definitions with their templates ("TTBL" of "TEMP") and maps ("MAPS" of
// "VMAP" and "BMAP"). The layout follows the resources the message compiler
// produces (compare with ../shared/data/pe/): a CRIM header, provider
// descriptors, then per provider a WEVT block with its element descriptors
// (offset, unused word) closed by two zero words, and the elements, each
// with its entries followed by its names (size, UTF-16 with terminator,
// 8-byte aligned). Offsets are from the start of the resource and are
// reported for malformed variants. Header-only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace wevt_fixture {

struct item {
  uint64_t value;
  std::u16string name;
  uint32_t message_id;
};

// One insertion value of a template: input and output type, and the index
// of its map in provider::maps (-1: none).
struct param {
  uint8_t in_type = 0, out_type = 0;
  int map = -1;
};
struct templ {
  std::vector<param> params;
};
struct map_entry {
  uint32_t value;  // value, or mask of a bit map
  uint32_t message_id;
};
struct map {
  bool bitmap = false;
  std::vector<map_entry> entries;
};
// An event definition; templ: index in provider::templates (-1: none).
struct event {
  uint16_t id = 0;
  uint8_t version = 0;
  uint64_t keywords = 0;
  uint32_t message_id = 0;
  int templ = -1;
};

struct provider {
  uint8_t guid[16] = {};
  uint32_t message_id = 0xffffffffu;
  std::vector<item> channels, levels, tasks, opcodes, keywords;
  std::vector<event> events;
  std::vector<templ> templates;
  std::vector<map> maps;
};

// Where the writer put the first provider's pieces.
struct layout {
  size_t provider = 0;                 // the WEVT block
  size_t levels = 0, keywords = 0;     // element headers
  size_t first_level_name = 0;         // the first level's name data
  size_t events = 0, maps = 0;         // EVNT and MAPS headers
  std::vector<size_t> map_at;          // each VMAP / BMAP
  std::vector<size_t> template_at;     // each TEMP
  std::vector<size_t> params_at;       // each TEMP's first parameter descriptor
};

inline void put(std::vector<uint8_t> &b, size_t at, uint64_t v, int n) {
  if (b.size() < at + static_cast<size_t>(n)) b.resize(at + static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

inline size_t name_data(std::vector<uint8_t> &b, const std::u16string &name) {
  size_t at = b.size();
  size_t n = 4 + 2 * (name.size() + 1);
  put(b, at, n, 4);
  for (size_t i = 0; i < name.size(); ++i) put(b, at + 4 + 2 * i, name[i], 2);
  put(b, at + 4 + 2 * name.size(), 0, 2);
  while (b.size() % 8 != 0) b.push_back(0);
  return at;
}

// One element ("LEVL", "TASK", "OPCO", "KEYW", "CHAN") at the end of b.
inline size_t element(std::vector<uint8_t> &b, const char *sig, const std::vector<item> &items, size_t *first_name) {
  size_t at = b.size();
  b.insert(b.end(), sig, sig + 4);
  std::string s(sig);
  size_t entry = s == "TASK" ? 28 : (s == "KEYW" || s == "CHAN") ? 16 : 12;
  put(b, at + 8, items.size(), 4);
  b.resize(at + 12 + entry * items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    size_t e = at + 12 + entry * i;
    size_t name = name_data(b, items[i].name);
    if (i == 0 && first_name != nullptr) *first_name = name;
    if (s == "LEVL" || s == "OPCO") {
      put(b, e, items[i].value, 4);
      put(b, e + 4, items[i].message_id, 4);
      put(b, e + 8, name, 4);
    } else if (s == "TASK") {
      put(b, e, items[i].value, 4);
      put(b, e + 4, items[i].message_id, 4);
      put(b, e + 24, name, 4);
    } else if (s == "KEYW") {
      put(b, e, items[i].value, 8);
      put(b, e + 8, items[i].message_id, 4);
      put(b, e + 12, name, 4);
    } else {  // CHAN
      put(b, e, items[i].value, 4);
      put(b, e + 4, name, 4);
      put(b, e + 12, items[i].message_id, 4);
    }
  }
  // An empty element has size 0, as in resources the compiler makes.
  put(b, at + 4, items.empty() ? 0 : b.size() - at, 4);
  return at;
}

inline std::vector<uint8_t> write(const std::vector<provider> &providers, layout *out = nullptr) {
  std::vector<uint8_t> b;
  b.insert(b.end(), {'C', 'R', 'I', 'M'});
  put(b, 8, 3, 2);  // version 3.1
  put(b, 10, 1, 2);
  put(b, 12, providers.size(), 4);
  b.resize(16 + 20 * providers.size());
  for (size_t p = 0; p < providers.size(); ++p) {
    const provider &pr = providers[p];
    for (int i = 0; i < 16; ++i) b[16 + 20 * p + static_cast<size_t>(i)] = pr.guid[i];
    size_t w = b.size();
    put(b, 16 + 20 * p + 16, w, 4);
    b.insert(b.end(), {'W', 'E', 'V', 'T'});
    put(b, w + 8, pr.message_id, 4);
    const int kElements = 8;
    put(b, w + 12, kElements, 4);
    put(b, w + 16, 2, 4);  // two unused words after the descriptors: the zero pair ending the list
    b.resize(w + 20 + 8 * kElements + 8);
    size_t first_name = 0;
    size_t chan = element(b, "CHAN", pr.channels, nullptr);
    size_t levl = element(b, "LEVL", pr.levels, &first_name);
    size_t task = element(b, "TASK", pr.tasks, nullptr);
    size_t opco = element(b, "OPCO", pr.opcodes, nullptr);
    size_t keyw = element(b, "KEYW", pr.keywords, nullptr);
    // Maps: a count, an offset per map, then the maps (a name offset and
    // an unused word before the entry count).
    size_t maps = b.size();
    b.insert(b.end(), {'M', 'A', 'P', 'S'});
    put(b, maps + 8, pr.maps.size(), 4);
    b.resize(maps + 12 + 4 * pr.maps.size());
    std::vector<size_t> map_at;
    for (size_t m = 0; m < pr.maps.size(); ++m) {
      size_t at = b.size();
      map_at.push_back(at);
      put(b, maps + 12 + 4 * m, at, 4);
      b.insert(b.end(), pr.maps[m].bitmap ? "BMAP" : "VMAP", (pr.maps[m].bitmap ? "BMAP" : "VMAP") + 4);
      put(b, at + 16, pr.maps[m].entries.size(), 4);
      b.resize(at + 20 + 8 * pr.maps[m].entries.size());
      for (size_t e = 0; e < pr.maps[m].entries.size(); ++e) {
        put(b, at + 20 + 8 * e, pr.maps[m].entries[e].value, 4);
        put(b, at + 24 + 8 * e, pr.maps[m].entries[e].message_id, 4);
      }
      put(b, at + 4, b.size() - at, 4);
    }
    put(b, maps + 4, b.size() - maps, 4);
    // Templates: each a 40-byte header (parameter count, name count,
    // offset of the first parameter descriptor, an unused word, a GUID)
    // and its 20-byte descriptors (input and output type at 4 and 5, map
    // offset at 8).
    size_t ttbl = b.size();
    b.insert(b.end(), {'T', 'T', 'B', 'L'});
    put(b, ttbl + 8, pr.templates.size(), 4);
    std::vector<size_t> templ_at, params_at;
    for (const templ &t : pr.templates) {
      size_t at = b.size();
      templ_at.push_back(at);
      params_at.push_back(at + 40);
      b.insert(b.end(), {'T', 'E', 'M', 'P'});
      put(b, at + 8, t.params.size(), 4);
      put(b, at + 12, t.params.size(), 4);
      put(b, at + 16, at + 40, 4);
      b.resize(at + 40 + 20 * t.params.size());
      for (size_t i = 0; i < t.params.size(); ++i) {
        size_t d = at + 40 + 20 * i;
        put(b, d + 4, t.params[i].in_type, 1);
        put(b, d + 5, t.params[i].out_type, 1);
        put(b, d + 8, t.params[i].map < 0 ? 0 : map_at.at(static_cast<size_t>(t.params[i].map)), 4);
      }
      put(b, at + 4, b.size() - at, 4);
    }
    put(b, ttbl + 4, b.size() - ttbl, 4);
    // Events: 48-byte definitions (identifier, version, keywords at 8,
    // message id at 16, template offset at 20).
    size_t evnt = b.size();
    b.insert(b.end(), {'E', 'V', 'N', 'T'});
    put(b, evnt + 8, pr.events.size(), 4);
    put(b, evnt + 12, 0, 4);
    b.resize(evnt + 16 + 48 * pr.events.size());
    for (size_t e = 0; e < pr.events.size(); ++e) {
      size_t d = evnt + 16 + 48 * e;
      const event &ev = pr.events[e];
      put(b, d, ev.id, 2);
      put(b, d + 2, ev.version, 1);
      put(b, d + 8, ev.keywords, 8);
      put(b, d + 16, ev.message_id, 4);
      put(b, d + 20, ev.templ < 0 ? 0 : templ_at.at(static_cast<size_t>(ev.templ)), 4);
    }
    put(b, evnt + 4, b.size() - evnt, 4);
    const size_t offsets[kElements] = {chan, levl, task, opco, keyw, maps, ttbl, evnt};
    for (int i = 0; i < kElements; ++i) put(b, w + 20 + 8 * static_cast<size_t>(i), offsets[i], 4);
    put(b, w + 4, b.size() - w, 4);
    if (p == 0 && out != nullptr) {
      out->provider = w;
      out->levels = levl;
      out->keywords = keyw;
      out->first_level_name = first_name;
      out->events = evnt;
      out->maps = maps;
      out->map_at = map_at;
      out->template_at = templ_at;
      out->params_at = params_at;
    }
  }
  put(b, 4, b.size(), 4);
  return b;
}

}  // namespace wevt_fixture
