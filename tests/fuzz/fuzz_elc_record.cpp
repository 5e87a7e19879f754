// Classic event records of any shape turned into events: every offset and
// string of the record is checked against its length.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "elc_evt_reader.h"
#include "elc_hosts.h"
#include "elc_render.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static host_entry *h = [] {
    elc_config::source_config_list list;
    list.add_elem()->set_source_id("fuzz");
    std::map<std::string, std::string> errors;
    elc_process_sources(list, &errors);
    return elc_find_host("fuzz");
  }();
  if (h == nullptr || size > 0x10000) return 0;
  // The record is its own copy of exactly size bytes, so that reads past it
  // are caught.
  std::vector<uint8_t> rec(data, data + size);
  elc_classic_event ev;
  std::string path, raw;
  std::vector<std::string> strings;
  int fatal = 0;
  elc_expand_record(h, "Application", rec.data(), static_cast<uint32_t>(rec.size()), &ev, &path,
                    &strings, &raw, &fatal);
  return 0;
}
