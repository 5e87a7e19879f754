// Remote hosts: UNC forms, logon, port probes, the endpoint mapper query
// and the requirement checks.
#include "elc_remote.h"

#include <cstdlib>

#include "cvc_health.h"
#include "cvc_log.h"
#include "elc_hosts.h"
#include "fs/plat_file.h"
#include "net/plat_hostnet.h"
#include "security/plat_security.h"
#include "security/plat_sid.h"
#include "text/plat_utf16.h"

namespace {

// One budget, in milliseconds, given to each port probe and to the endpoint mapper lookup.
constexpr uint32_t kProbeBudgetMs = 15000;
// The code returned when an account check fails; check_registry also maps a result of 5 onto it.
constexpr uint32_t kLogonFailure = 1326;
const char kNtCurrentVersion[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// The name a host's UNC paths and remote calls use.
std::string machine_name(const host_entry &h) { return h.ipv6 ? h.ipv6_name : h.host_name; }

void report(const char *id, uint32_t code, const char *text) {
  // Every requirement failure is reported at critical level under the name elc_check_requirements.
  // The text goes through "%s", so any '%' in it is printed as it is.
  cvc_health_report("elc_check_requirements", CVC_LOG_CRITICAL, id, CVC_ERR_KIND_WINDOWS, code,
                    "%s", text);
}

}  // namespace

bool elc_net_check_required_ports_v1(const host_entry &h) {
  std::vector<elc_port_probe> ports{{445, 0, false}, {139, 0, false}};
  // wait_all is false, so the probe may end at the first connect. A count above zero means at
  // least one of 445 and 139 answered; closed ports are logged but not reported here.
  if (elc_net_check_ports(h, &ports, false, false) > 0) return true;
  cvc_health_report("elc_net_check_required_ports_v1", CVC_LOG_CRITICAL, "ELC01915",
                    CVC_ERR_KIND_WINDOWS, 0,
                    "Required ports are not accessable - both 139 and 445 ports are closed");
  return false;
}

bool elc_net_check_required_ports_v2(const host_entry &h) {
  const char *func = "elc_net_check_required_ports_v2";
  // The v1 pair is checked first. Its failure is already reported, so only an error is logged
  // here.
  if (!elc_net_check_required_ports_v1(h)) {
    cvc_logm(func, CVC_LOG_ERROR, "ELC01916", "v1 ports are not available");
    return false;
  }
  const uint16_t port = elc_net_eventlog_port(h);
  if (port == 0) {
    cvc_logm(func, CVC_LOG_ERROR, "ELC01917",
             "Eventlog port could not be retrieved from RPC endpoin mapper");
    cvc_health_report(func, CVC_LOG_CRITICAL, "ELC01918", CVC_ERR_KIND_WINDOWS, 0,
                      "Eventlog service is not available");
    return false;
  }
  std::vector<elc_port_probe> ports{{135, 0, false}, {port, 0, true}};
  // Both 135 and the mapper's port must connect. Each one is awaited and each closed one is
  // reported; dynamic gives the second port the RPC wording.
  return elc_net_check_ports(h, &ports, true, true) == ports.size();
}

namespace {

// IPC$ with the thread's credentials, then the user must be a user
// account of the host: 0 or the error.
uint32_t check_credentials(const host_entry &h) {
  const std::string ipc = elc_unc_prefix(h) + "\\IPC$";
  // The IPC$ share must open before any lookup; its error code is returned unchanged.
  uint32_t rc = plat_check_share_access(ipc);
  if (rc != 0) return rc;
  uint8_t sid[PLAT_SECURITY_MAX_SID_SIZE];
  uint32_t sid_size = sizeof sid;
  char16_t domain[260];
  // domain_size counts char16_t units and matches the array's 260.
  uint32_t domain_size = 260, use = 0;
  const std::string machine = machine_name(h);
  // The account is looked up on the host itself, through machine_name, with the source's user name
  // converted to UTF-16.
  rc = plat_lookup_account_name(machine.c_str(), plat_utf8_to_utf16(h.user_name).c_str(), sid,
                                &sid_size, domain, &domain_size, &use);
  // A connection refused keeps its own code; an unknown name or an
  // account that is not a user is a logon failure.
  if (rc == 53 || rc == 5 || rc == kLogonFailure) return rc;
  // Any other failure, or a name that resolves to a type other than a user, becomes kLogonFailure.
  // Example: rc 0 with use PLAT_SID_TYPE_USER passes, while rc 0 with a group type returns 1326.
  if (rc != 0 || use != PLAT_SID_TYPE_USER) return kLogonFailure;
  return 0;
}

bool credentials_error(uint32_t code) {
  // Chooses only the wording of the report. 5, 86, 2202 and the range 1299 to 1399 inclusive read
  // as bad credentials, so kLogonFailure (1326) does too; any other code is reported as the host
  // being down.
  return code == 5 || code == 86 || code == 2202 || (code >= 1299 && code <= 1399);
}

// HKEY_LOCAL_MACHINE of the host answers with its version and system root.
uint32_t check_registry(const host_entry &h, std::string *system_root) {
  plat_hkey hive = nullptr;
  long rc = plat_reg_connect_registry(elc_unc_prefix(h).c_str(), PLAT_HKEY_LOCAL_MACHINE, &hive);
  // A result of 5 is turned into kLogonFailure, so it reaches the caller as the logon failure
  // code.
  if (rc == 5) rc = kLogonFailure;
  if (rc != PLAT_REG_OK) return static_cast<uint32_t>(rc);
  plat_hkey nt = nullptr;
  // If the key does not open, its error is returned after the hive is closed, and neither value is
  // read.
  rc = plat_reg_open_key(hive, kNtCurrentVersion, 0x20119, &nt);
  std::string version;
  if (rc == PLAT_REG_OK) {
    // CurrentVersion is read only to prove the key answers and its text is dropped. SystemRoot is
    // read only when that read succeeded.
    int r = elc_registry_get_string(nt, "CurrentVersion", &version);
    if (r == 0) r = elc_registry_get_string(nt, "SystemRoot", system_root);
    // The helper's status is negated into rc; 0 stays 0, which means success.
    rc = -r;
    plat_reg_close_key(nt);
  }
  plat_reg_close_key(hive);
  // A successful read that leaves the system root empty still fails, with code 2.
  if (rc == PLAT_REG_OK && system_root->empty()) rc = 2;
  return static_cast<uint32_t>(rc);
}

// The administrative share of the system drive opens and the system's
// kernel32.dll can be read through it.
uint32_t check_shares(const host_entry &h, const std::string &system_root) {
  const std::string root = system_root.empty() ? "C:\\WINDOWS" : system_root;
  // A root such as "D:\Windows" gives drive "D:", which is probed as \\host\D$. A root without a
  // drive letter falls back to "C:".
  const std::string drive = root.size() >= 2 && root[1] == ':' ? root.substr(0, 2) : "C:";
  uint32_t rc = plat_check_share_access(elc_unc_path(h, drive));
  if (rc != 0) return rc;
  const std::string file = elc_unc_path(h, root) + "\\SYSTEM32\\KERNEL32.DLL";
  // The file is copied to the NUL device, so reading it through the share is tested without
  // keeping a local copy.
  return plat_copy_file(plat_utf8_to_utf16(file).c_str(), u"NUL", false);
}

}  // namespace

std::string elc_unc_prefix(const host_entry &h) { return "\\\\" + machine_name(h); }

std::string elc_unc_path(const host_entry &h, const std::string &path) {
  std::string p = path;
  const size_t colon = p.find(':');
  // Only the first colon changes: "C:\Windows" becomes \\host\C$\Windows.
  if (colon != std::string::npos) p[colon] = '$';
  return elc_unc_prefix(h) + "\\" + p;
}

size_t elc_net_check_ports(const host_entry &h, std::vector<elc_port_probe> *ports, bool wait_all,
                           bool report_closed) {
  const char *func = "elc_net_check_ports";
  std::vector<plat_port_probe> p;
  // Each probe starts as pending. The platform list is built in the same order, so results are
  // copied back by index.
  for (const elc_port_probe &e : *ports) p.push_back({e.port, PLAT_WSA_IO_PENDING});
  // Probing uses host_name, not the IPv6 literal form that machine_name gives.
  const size_t connected = plat_probe_ports(h.host_name, &p, wait_all, kProbeBudgetMs);
  for (size_t i = 0; i < p.size(); i++) {
    elc_port_probe &e = (*ports)[i];
    e.result = p[i].result;
    if (e.result == 0) {
      cvc_logm(func, CVC_LOG_TRACE, "ELC00000", "Port: %u is opened", e.port);
      continue;
    }
    cvc_logm(func, CVC_LOG_ERROR, "ELC01920", "Port: %u is closed", e.port);
    if (!report_closed) continue;
    if (e.dynamic)
      cvc_health_report(func, CVC_LOG_CRITICAL, "ELC01919", CVC_ERR_KIND_WINDOWS, e.result,
                        "Dynamic Remote Event Log Management (RPC) Port: %u is closed", e.port);
    else
      cvc_health_report(func, CVC_LOG_CRITICAL, "ELC01919", CVC_ERR_KIND_WINDOWS, e.result,
                        "Port: %u is closed", e.port);
  }
  return connected;
}

bool elc_net_check_required_ports(const host_entry &h) {
  // Only ELC_MODE_V2_CRIMSON takes the v2 checks; every other mode takes the v1 checks.
  return h.collection_mode == ELC_MODE_V2_CRIMSON ? elc_net_check_required_ports_v2(h)
                                                  : elc_net_check_required_ports_v1(h);
}

size_t elc_net_host_up(const host_entry &h, uint32_t *port135) {
  std::vector<elc_port_probe> ports{{135, 0, false}, {139, 0, false}, {445, 0, false}};
  const size_t n = elc_net_check_ports(h, &ports, true, false);
  *port135 = ports[0].result;
  return n;
}

uint16_t elc_net_eventlog_port(const host_entry &h) {
  // Port 135 answered: ask over the named pipe of the mapper, else over TCP.
  const char *protseq = h.port135_result == 0 ? "ncacn_np" : "ncacn_ip_tcp";
  std::vector<std::string> bindings;
  uint16_t port = 0;
  // The lookup asks for the event log interface within the same budget; a nonzero status leaves
  // port at 0.
  if (plat_rpc_ep_lookup(h.host_name, protseq, PLAT_RPC_EVENTLOG_UUID, 1, kProbeBudgetMs,
                         &bindings) == 0) {
    for (const std::string &b : bindings) {
      std::string seq, address, endpoint;
      // Only ncacn_ip_tcp bindings name a TCP port; bindings that fail to parse, or that use
      // another sequence, are skipped.
      if (!plat_rpc_string_binding_parse(b, &seq, &address, &endpoint) || seq != "ncacn_ip_tcp")
        continue;
      char *end = nullptr;
      const unsigned long v = std::strtoul(endpoint.c_str(), &end, 10);
      // The endpoint must be wholly decimal and in 1..65535. "49666" gives that port, while "0",
      // "" or "12ab" are skipped and the next binding is tried.
      if (end != endpoint.c_str() && *end == '\0' && v > 0 && v <= 65535) {
        port = static_cast<uint16_t>(v);
        break;
      }
    }
  }
  cvc_logm("elc_net_test_eventlog_v2", CVC_LOG_TRACE, "ELC01900", "get_eventlog_port return %d",
           port);
  return port;
}

int login_user(host_entry *h) {
  const char *func = "login_user";
  // A kept token is tried first. If it can no longer be impersonated, it is closed and cleared and
  // a fresh logon follows.
  if (h->logon_token != nullptr) {
    if (plat_impersonate_logged_on_user(h->logon_token) == 0) {
      cvc_logm(func, CVC_LOG_DEBUG, "ELC00001",
               "Successful ImpersonateLoggedOnUser with existent login_token, host %s",
               h->host_name.c_str());
      return 0;
    }
    cvc_logm(func, CVC_LOG_ERROR, "ELC00002",
             "Unable to ImpersonateLoggedOnUser with existent login_token, host %s",
             h->host_name.c_str());
    plat_close_handle(h->logon_token);
    h->logon_token = nullptr;
  }
  plat_handle token = nullptr;
  // Each credential string is converted to UTF-16 for the platform logon call.
  uint32_t rc = plat_logon_user(
      plat_utf8_to_utf16(h->user_name).c_str(), plat_utf8_to_utf16(h->domain).c_str(),
      plat_utf8_to_utf16(h->password).c_str(), PLAT_LOGON32_LOGON_NEW_CREDENTIALS,
      PLAT_LOGON32_PROVIDER_DEFAULT, &token);
  if (rc != 0) {
    cvc_health_report(func, CVC_LOG_CRITICAL, "ELC00003", CVC_ERR_KIND_WINDOWS, rc,
                      "Unable to login, host: %s, user: %s, domain: %s", h->host_name.c_str(),
                      h->user_name.c_str(), h->domain.c_str());
    return -1;
  }
  // The token is stored before impersonation, so it stays kept even when impersonation fails, and
  // the next call tries it first.
  h->logon_token = token;
  rc = plat_impersonate_logged_on_user(token);
  if (rc != 0) {
    cvc_health_report(func, CVC_LOG_CRITICAL, "ELC00004", CVC_ERR_KIND_WINDOWS, rc,
                      "Unable to ImpersonameLoggedOnUser, host %s, user: %s, domain %s",
                      h->host_name.c_str(), h->user_name.c_str(), h->domain.c_str());
    return -1;
  }
  cvc_logm(func, CVC_LOG_TRACE, "ELC00005", "Success user logon, host: %s, user: %s, domain: %s",
           h->host_name.c_str(), h->user_name.c_str(), h->domain.c_str());
  return 0;
}

void elc_check_requirements(host_entry *h, bool *host_wide) {
  const char *func = "elc_check_requirements";
  const char *host = h->host_name.c_str();
  // props_read_time is zeroed on every run, whatever the outcome.
  h->props_read_time = 0;
  *host_wide = true;
  // *host_wide stays true through every early return and is cleared only after the last check
  // passes. The host-up probe also stores port 135's result in the entry, and the v2 port lookups
  // below depend on it.
  if (elc_net_host_up(*h, &h->port135_result) == 0) {
    report("ELC01903", 0, "Host is down");
    return;
  }
  cvc_logm(func, CVC_LOG_TRACE, "ELC01904", "Host %s is up", host);

  const bool ports_ok = elc_net_check_required_ports(*h);
  if (!ports_ok) {
    report("ELC01921", 0, "required ports are unreacheable");
    return;
  }

  // Credentials are tried only after the ports answer; the failure code selects the wording
  // through credentials_error.
  uint32_t rc = check_credentials(*h);
  if (rc != 0) {
    report("ELC01905", rc, credentials_error(rc) ? "The credentials are invalid" : "Host is down");
    return;
  }
  cvc_logm(func, CVC_LOG_TRACE, "ELC01906", "Host %s, credentials are valid", host);

  std::string system_root;
  // The system root read here is what check_shares uses to find the drive share and kernel32.dll.
  if ((rc = check_registry(*h, &system_root)) != 0) {
    report("ELC01907", rc, "Registry service is unavailable");
    return;
  }
  cvc_logm(func, CVC_LOG_TRACE, "ELC01908", "Host %s, registry service is up", host);

  if ((rc = check_shares(*h, system_root)) != 0) {
    report("ELC01909", rc, "Unable to get access to system shares");
    return;
  }
  cvc_logm(func, CVC_LOG_TRACE, "ELC01910", "Host %s, system shares are available", host);

  // eventlog_v2 chooses which service is probed here, separately from the collection_mode used by
  // the port check.
  if (h->eventlog_v2) {
    if (elc_net_eventlog_port(*h) == 0) {
      report("ELC01911", 0, "Eventlog v2 API service is unavailable");
      return;
    }
    cvc_logm(func, CVC_LOG_TRACE, "ELC01912", "Host %s, eventlog v2 API service is up", host);
  } else {
    plat_handle pipe = nullptr;
    // The v1 check opens the host's eventlog named pipe under IPC$ and closes it at once; opening
    // it is the whole test.
    const std::string path = elc_unc_prefix(*h) + "\\IPC$\\PIPE\\eventlog";
    rc = plat_open_file(plat_utf8_to_utf16(path).c_str(), false, &pipe);
    if (rc != 0) {
      report("ELC01913", rc, "Eventlog v1 service is unavailable");
      return;
    }
    plat_close_handle(pipe);
    cvc_logm(func, CVC_LOG_TRACE, "ELC01914", "Host %s, eventlog v1 API service is up", host);
  }
  *host_wide = false;
}
