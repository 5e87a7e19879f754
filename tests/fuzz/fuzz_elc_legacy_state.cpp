// Lines of the earlier product's state files, as a host's folder may hold
// them: any bytes must be refused or give a stream name and positions that
// are not negative.
#include <cstddef>
#include <cstdint>
#include <string>

#include "elc_legacy_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string line(reinterpret_cast<const char *>(data), size);
  elc_legacy_entry e;
  std::string stream;
  if (elc_legacy_parse_line(line, &e, &stream)) {
    if (stream.empty() || e.timestamp < 0 || e.watermark < 0) __builtin_trap();
    if (line.compare(0, 7, "stream=") != 0) __builtin_trap();
  }
  return 0;
}
