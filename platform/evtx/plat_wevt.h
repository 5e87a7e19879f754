// The "WEVT_TEMPLATE" resource of a publisher's module: its instrumentation
// manifest in binary form ("CRIM": providers, each a "WEVT" block whose
// elements are the channels "CHAN", levels "LEVL", tasks "TASK", opcodes
// "OPCO", keywords "KEYW", events "EVNT", maps and templates).
//
// The decoder reads what publisher metadata needs: per provider its GUID,
// its message id and the names, values and message ids of its channels,
// levels, tasks, opcodes and keywords, and the count of its events. The
// resource is untrusted input: every count and offset is checked against
// the resource, and a malformed provider gives an error, never a read
// outside the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct plat_wevt_item {
  uint64_t value = 0;        // level, task, channel id; opcode (opcode << 16 | task); keyword mask
  uint32_t message_id = 0;   // 0xFFFFFFFF when not set
  std::u16string name;
};

struct plat_wevt_provider {
  uint8_t guid[16] = {};
  uint32_t message_id = 0xffffffffu;
  std::vector<plat_wevt_item> channels, levels, tasks, opcodes, keywords;
  uint32_t event_count = 0;
};

// Decodes a whole resource. 0, or 13 (invalid data) with error (may be
// null) telling what and where.
uint32_t plat_wevt_decode(const uint8_t *data, size_t size, std::vector<plat_wevt_provider> *out,
                          std::string *error);

// A GUID in registry form, upper case ("{XXXXXXXX-XXXX-...}").
std::string plat_wevt_guid_text(const uint8_t guid[16]);
// Parses the registry form; false when it is not one.
bool plat_wevt_parse_guid(const std::string &text, uint8_t guid[16]);
