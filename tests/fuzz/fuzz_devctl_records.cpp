// Feeds arbitrary bytes to the controller's reader of "formatted_ts_logs"
// sections (records sent by an agent) and writes every record it accepts
// as a JSON line, read both as flat-file records and as event lines.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "devctl_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<devctl::collected_record> records;
  std::string error;
  devctl::parse_formatted_ts_logs(
      std::string_view(reinterpret_cast<const char *>(data), size), records, error);
  devctl::record_origin origin;
  for (auto &r : records) {
    devctl::split_record_text(r);
    std::string line = devctl::record_json_line(r, origin);
    if (line.empty()) __builtin_trap();
    devctl::split_event_line(r);
    if (r.layout != nullptr && r.fields.size() != r.layout->count) __builtin_trap();
    line = devctl::record_json_line(r, origin);
    if (line.empty()) __builtin_trap();
  }
  return 0;
}
