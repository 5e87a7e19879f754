// Host metadata cache and gathering: builds the record for the host type
// in force, stamps it with a SHA-1 checksum and the time, and keeps the
// last good one for the process.
#include "cvc_host.h"

#include <openssl/sha.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "cvc_config.h"
#include "cvc_host_internal.h"
#include "cvc_log.h"
#include "tmr_host_facts.h"
#include "tmr_system.h"

namespace {

constexpr uint64_t kRefreshSeconds = 300;

bool g_stale = true;
host_metadata::metadata *g_cache = nullptr;
cvc_host_metadata_servers *g_servers = nullptr;

const char *host_type_name(int type) {
  switch (type) {
    case CVC_HOST_TYPE_STANDALONE: return "standalone";
    case CVC_HOST_TYPE_AMAZON_EC2: return "amazon_ec2";
    case CVC_HOST_TYPE_CLOUDSTACK: return "cloudstack";
    default: return "unknown";
  }
}

bool agent_or_remote(const cvc_config_t *cfg) {
  return cfg != nullptr && (cfg->mode == CVC_MODE_AGENT || cfg->mode == CVC_MODE_REMOTE);
}

// The configured type wins; otherwise the detected one, detected once.
int host_type_in_force(cvc_config_t *cfg) {
  if (cfg->host_type != CVC_HOST_TYPE_UNSET) return cfg->host_type;
  if (cfg->detected_host_type == CVC_HOST_TYPE_UNSET)
    cfg->detected_host_type = cvc_host_detect_type();
  return cfg->detected_host_type;
}

bool fetch_cloudstack_metadata(cvc_dict::dict *dict) {
  uint32_t count = 0;
  sockaddr_storage *list = nullptr;
  bool owned = false;
  get_cloudstack_dhcp(&count, &list, &owned);
  bool ok = false;
  for (uint32_t i = 0; i < count && !ok; i++) {
    std::string server = cvc_host_server_text(&list[i]);
    if (server.empty()) continue;
    if (fetch_ec2_api_metadata(server.c_str(), dict)) {
      cache_cloudstack_dhcp(&list[i]);
      ok = true;
    }
  }
  if (!ok) {
    cvc_logm("cvc_host_fetch_metadata", CVC_LOG_ERROR, "CVC00716",
             "Could not extract Cloudstack metadata (%lld DHCP servers)",
             static_cast<long long>(count));
    cvc_host_clear_cloudstack_cache();
  }
  if (owned) std::free(list);
  return ok;
}

}  // namespace

void cvc_host_dict_add_string(cvc_dict::dict *dict, const char *key, const std::string &value) {
  cvc_dict::elem *e = dict->add_elem();
  e->set_key(key);
  e->mutable_value()->set_str(value);
}

void cvc_host_dict_add_bool(cvc_dict::dict *dict, const char *key, bool value) {
  cvc_dict::elem *e = dict->add_elem();
  e->set_key(key);
  e->mutable_value()->set_b(value);
}

void cvc_host_set_metadata_servers(const cvc_host_metadata_servers &servers) {
  if (g_servers == nullptr) g_servers = new cvc_host_metadata_servers();
  *g_servers = servers;
}

const cvc_host_metadata_servers &cvc_host_get_metadata_servers() {
  if (g_servers == nullptr) {
    g_servers = new cvc_host_metadata_servers();
    // CVC_METADATA_SERVER=ADDRESS[:PORT]: test and development runs keep
    // the gathering on this host (see the header).
    const char *env = std::getenv("CVC_METADATA_SERVER");
    if (env != nullptr && *env != '\0') {
      std::string v = env;
      size_t colon = v.rfind(':');
      if (colon != std::string::npos && v.find(':') == colon) {
        g_servers->port = static_cast<uint16_t>(std::strtoul(v.c_str() + colon + 1, nullptr, 10));
        v.resize(colon);
      }
      g_servers->ec2_server = v;
      g_servers->dhcp_from_adapters = false;
      g_servers->dhcp_servers.clear();
      g_servers->reverse_dns = false;
    }
  }
  return *g_servers;
}

bool cvc_host_fetch_metadata() {
  cvc_config_t *cfg = cvc_config_get();
  if (!agent_or_remote(cfg)) return false;
  bool registered = !cfg->host_uuid.empty();

  host_metadata::metadata md;
  cvc_dict::dict *dict = md.mutable_data();
  cvc_host_dict_add_string(dict, "version", "1");
  cvc_host_dict_add_string(dict, "os_type", "windows");
  const char *os = tmr_system_get_os_version_info();
  if (os != nullptr && *os != '\0') cvc_host_dict_add_string(dict, "os_details", os);
  int type = host_type_in_force(cfg);
  cvc_host_dict_add_string(dict, "host_type", host_type_name(type));
  if (cfg->mode == CVC_MODE_AGENT && registered)
    cvc_host_dict_add_bool(dict, "is_role", !cfg->role_instance_uuid.empty());

  bool ok;
  switch (type) {
    case CVC_HOST_TYPE_AMAZON_EC2:
      ok = fetch_ec2_api_metadata(cvc_host_get_metadata_servers().ec2_server.c_str(), dict);
      break;
    case CVC_HOST_TYPE_CLOUDSTACK:
      ok = fetch_cloudstack_metadata(dict);
      break;
    default:
      ok = fetch_local_metadata(dict);
      break;
  }
  if (!ok) return false;

  // The checksum covers exactly the host id and the data.
  if (registered) md.set_host_uuid(cfg->host_uuid);
  std::string bytes;
  md.SerializePartialToString(&bytes);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), digest);
  md.set_data_checksum(digest, sizeof digest);
  md.set_timestamp(static_cast<uint64_t>(std::time(nullptr)));

  if (g_cache == nullptr) g_cache = new host_metadata::metadata();
  g_cache->CopyFrom(md);
  g_stale = false;
  return true;
}

const host_metadata::metadata *cvc_host_get_metadata() {
  if (!agent_or_remote(cvc_config_get())) return nullptr;
  if (cvc_host_metadata_refresh_due()) cvc_host_fetch_metadata();
  if (g_cache == nullptr || !g_cache->has_data_checksum()) return nullptr;
  if (g_cache->has_data() && !g_cache->data().IsInitialized()) return nullptr;
  return g_cache;
}

bool cvc_host_metadata_refresh_due() {
  if (g_stale) return true;
  uint64_t stamp = g_cache != nullptr ? g_cache->timestamp() : 0;
  return static_cast<uint64_t>(std::time(nullptr)) > stamp + kRefreshSeconds;
}

void cvc_host_metadata_mark_stale() { g_stale = true; }

void cvc_host_forget_type() {
  cvc_config_t *cfg = cvc_config_get();
  if (cfg != nullptr) cfg->detected_host_type = CVC_HOST_TYPE_UNSET;
}
