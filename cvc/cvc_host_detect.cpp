// Detection of the virtual-machine environment by probing the cloud
// metadata services, and the cache of the Cloudstack metadata server (the
// DHCP server that last answered).
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "cvc_config.h"
#include "cvc_host_internal.h"
#include "cvc_log.h"
#include "cvc_socket.h"
#include "tmr_host_facts.h"
#include "tmr_system.h"

namespace {

const char kProbePath[] = "/latest/meta-data/";

// One socket-address slot; family 0 while empty.
sockaddr_storage g_cloudstack_server{};

// True when the server answers the metadata root directly (not through a
// proxy). Short time-outs, so that a host outside any cloud is classified
// quickly.
bool probe(const char *server) {
  const cvc_host_metadata_servers &s = cvc_host_get_metadata_servers();
  cvc_config_t *cfg = cvc_config_get();
  cvc_socket_params p;
  p.host = server;
  p.port = s.port;
  p.quiet = true;
  p.accept_type = "text/plain";
  p.connect_timeout_ms = s.probe_connect_timeout_ms;
  p.total_timeout_ms = s.probe_total_timeout_ms;
  cvc_connection *conn = cvc_socket_connect_ex(&p, false, false, cfg != nullptr && cfg->debug_http);
  if (conn == nullptr) return false;
  bool ok = cvc_socket_request_data(conn, kProbePath) == 0 && !cvc_socket_proxy_seen(conn);
  cvc_socket_close(conn);
  return ok;
}

}  // namespace

std::string cvc_host_server_text(const sockaddr_storage *addr) {
  char text[64];
  if (!cvc_host_ip_ntoa(reinterpret_cast<const sockaddr *>(addr), text, sizeof text)) return "";
  // an IPv6 literal goes into the URL in brackets
  if (addr->ss_family == AF_INET6) return std::string("[") + text + "]";
  return text;
}

void get_cloudstack_dhcp(uint32_t *count, sockaddr_storage **list, bool *owned) {
  if (g_cloudstack_server.ss_family == AF_INET || g_cloudstack_server.ss_family == AF_INET6) {
    char text[64];
    cvc_host_ip_ntoa(reinterpret_cast<const sockaddr *>(&g_cloudstack_server), text, sizeof text);
    cvc_logm("get_cloudstack_dhcp", CVC_LOG_TRACE, "CVC00721",
             "Using cached Cloudstack metadata server %s", text);
    *count = 1;
    *list = &g_cloudstack_server;
    *owned = false;
    return;
  }
  *owned = true;
  const cvc_host_metadata_servers &s = cvc_host_get_metadata_servers();
  if (s.dhcp_from_adapters) {
    tmr_system_get_dhcp_srvs(count, list);
    return;
  }
  // servers named by the settings instead of the adapters' ones
  *count = 0;
  *list = static_cast<sockaddr_storage *>(
      std::calloc(s.dhcp_servers.empty() ? 1 : s.dhcp_servers.size(), sizeof(sockaddr_storage)));
  if (*list == nullptr) tmr_system_out_of_memory("calloc()");
  for (const std::string &text : s.dhcp_servers)
    if (cvc_host_ip_aton(&(*list)[*count], text.c_str())) ++*count;
}

void cache_cloudstack_dhcp(const sockaddr_storage *addr) {
  if (addr == &g_cloudstack_server) return;
  char text[64];
  cvc_host_ip_ntoa(reinterpret_cast<const sockaddr *>(addr), text, sizeof text);
  cvc_logm("cache_cloudstack_dhcp", CVC_LOG_TRACE, "CVC00720",
           "Caching Cloudstack metadata server %s", text);
  std::memset(&g_cloudstack_server, 0, sizeof g_cloudstack_server);
  std::memcpy(&g_cloudstack_server, addr,
              addr->ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
}

void cvc_host_clear_cloudstack_cache() {
  std::memset(&g_cloudstack_server, 0, sizeof g_cloudstack_server);
}

int cvc_host_detect_type() {
  const char *func = "cvc_host_detect_type";
  if (probe(cvc_host_get_metadata_servers().ec2_server.c_str())) {
    cvc_logm(func, CVC_LOG_INFO, "CVC00709",
             "Local host appears to be in Amazon EC2 environment");
    return CVC_HOST_TYPE_AMAZON_EC2;
  }
  uint32_t count = 0;
  sockaddr_storage *list = nullptr;
  bool owned = false;
  get_cloudstack_dhcp(&count, &list, &owned);
  int type = CVC_HOST_TYPE_STANDALONE;
  for (uint32_t i = 0; i < count; i++) {
    std::string server = cvc_host_server_text(&list[i]);
    if (server.empty() || !probe(server.c_str())) continue;
    cvc_logm(func, CVC_LOG_INFO, "CVC00719",
             "Local host appears to be in Cloudstack environment");
    cache_cloudstack_dhcp(&list[i]);
    type = CVC_HOST_TYPE_CLOUDSTACK;
    break;
  }
  if (owned) std::free(list);
  if (type == CVC_HOST_TYPE_STANDALONE)
    cvc_logm(func, CVC_LOG_INFO, "CVC00710",
             "No known VM environments detected; local host appears to be standalone");
  return type;
}
