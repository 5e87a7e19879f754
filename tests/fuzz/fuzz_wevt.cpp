// libFuzzer target: the decoder of WEVT_TEMPLATE resources (publisher
// metadata) over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "evtx/plat_wevt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<plat_wevt_provider> providers;
  std::string error;
  if (plat_wevt_decode(data, size, &providers, &error) == 0)
    for (const auto &p : providers) (void)plat_wevt_guid_text(p.guid);
  return 0;
}
