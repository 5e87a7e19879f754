// Host metadata cache. Gathering the record (cloud detection, addresses,
// names) is not built yet: until it is, no metadata is available and the
// session sends its check-ins without the "host_metadata" section.
#include "cvc_host.h"

#include <ctime>

#include "cvc_config.h"

namespace {

bool g_stale = true;
bool g_have = false;
host_metadata::metadata *g_cache = nullptr;

bool fetch_metadata() { return false; }

}  // namespace

const host_metadata::metadata *cvc_host_get_metadata() {
  cvc_config_t *cfg = cvc_config_get();
  if (cfg == nullptr ||
      (cfg->mode != CVC_MODE_AGENT && cfg->mode != CVC_MODE_REMOTE))
    return nullptr;
  if (cvc_host_metadata_refresh_due()) {
    if (fetch_metadata()) g_stale = false;
  }
  if (!g_have || g_cache == nullptr || !g_cache->has_data_checksum())
    return nullptr;
  return g_cache;
}

bool cvc_host_metadata_refresh_due() {
  if (g_stale || g_cache == nullptr) return true;
  return static_cast<uint64_t>(std::time(nullptr)) > g_cache->timestamp() + 300;
}

void cvc_host_metadata_mark_stale() { g_stale = true; }

void cvc_host_forget_type() {
  cvc_config_t *cfg = cvc_config_get();
  if (cfg != nullptr) cfg->detected_host_type = CVC_HOST_TYPE_UNSET;
}
