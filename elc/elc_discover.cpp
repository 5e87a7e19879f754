// Channel discovery: the event logs a host has, as stream ids.
#include <string>
#include <vector>

#include "cvc_health.h"
#include "cvc_log.h"
#include "elc_evtx_reader.h"
#include "elc_hosts.h"
#include "elc_remote.h"
#include "elc_perf.h"

namespace {
constexpr uint32_t kReadAccess = 0x20119;  // KEY_READ with the 64-bit view
}  // namespace

// Returns how many names this call appended to *names, or -1 when login, the port check or the
// registry open fails. The count covers only the registry path; the v2 branch returns whatever
// elc_discover_v2 returns.
int elc_discover(host_entry *h, std::vector<std::string> *names) {
  const char *func = "elc_discover_v1";
  // In remote mode the host must log in and pass the port check before any registry access, and
  // either failure returns -1 with *names untouched.
  if (elc_remote_mode()) {
    if (login_user(h) != 0) {
      cvc_logm("elc_discover", CVC_LOG_WARNING, "ELC00000", "Unable to login user host [%s]",
               h->host_name.c_str());
      return -1;
    }
    if (!elc_net_check_required_ports(*h)) {
      cvc_logm("elc_discover", CVC_LOG_ERROR, "ELC00824",
               "Unable to do discover request: some required ports are closed");
      cvc_health_report("elc_discover", CVC_LOG_CRITICAL, "ELC00825", CVC_ERR_KIND_WINDOWS, 0,
                        "Discover: check required ports - FAILED");
      return -1;
    }
  }
  // Only hosts in the crimson mode that also have eventlog_v2 set take the v2 path; all others
  // enumerate the registry below.
  if (h->collection_mode == ELC_MODE_V2_CRIMSON && h->eventlog_v2) {
    elc_perf_root timer(ELC_PERF_V2_DISCOVER);
    return elc_discover_v2(h, names);
  }
  elc_perf_root timer(ELC_PERF_V1_DISCOVER);
  const char kEventLogKey[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog";
  plat_hkey key = nullptr;
  long rc = plat_reg_open_key(h->registry, kEventLogKey, kReadAccess, &key);
  if (rc != PLAT_REG_OK) {
    cvc_log(static_cast<uint32_t>(rc), true, "elc_registry_open_subkey_ex", CVC_LOG_WARNING,
            "ELC00604", "Cannot open registry subkey %s", kEventLogKey);
    cvc_health_report(func, CVC_LOG_CRITICAL, "ELC00800", CVC_ERR_KIND_WINDOWS,
                      static_cast<uint32_t>(rc), "Unable to open eventlog registry subkey");
    return -1;
  }
  cvc_logm(func, CVC_LOG_DEBUG, "ELC00801", "Opened eventlog registry key on %s",
           h->host_name.c_str());
  int count = 0;
  // Enumerates subkeys by index until enumeration fails. PLAT_REG_ERROR_NO_MORE_ITEMS is the
  // normal end and logs no warning. Any other error also ends the loop, and the names found so far
  // are kept and counted.
  for (uint32_t index = 0;; index++) {
    elc_perf_op step(ELC_PERF_V1_DISCOVER_ONE_LOG);
    char name[522 * 3 + 1];
    // size goes in as the buffer capacity and comes back as the name's length, which emplace_back
    // then uses to copy exactly that many bytes.
    uint32_t size = sizeof name;
    rc = plat_reg_enum_key(key, index, name, &size);
    if (rc != PLAT_REG_OK) {
      if (rc != PLAT_REG_ERROR_NO_MORE_ITEMS)
        cvc_log(static_cast<uint32_t>(rc), true, func, CVC_LOG_WARNING, "ELC00608",
                "Cannot enumerate registry subkey %s", kEventLogKey);
      cvc_logm(func, CVC_LOG_DEBUG, "ELC00802", "Enumerate subkey returned error or no results");
      break;
    }
    // Empty names are neither appended nor counted.
    if (size == 0) continue;
    cvc_logm(func, CVC_LOG_DEBUG, "ELC00803", "Got eventlog name %s on %s", name,
             h->host_name.c_str());
    names->emplace_back(name, size);
    count++;
  }
  // Every path after a successful open reaches this close.
  plat_reg_close_key(key);
  return count;
}
