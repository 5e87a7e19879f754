// The hosts table, the per-source host entry and the agent bind.
#include "elc_hosts.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <memory>

#include "cvc_config.h"
#include "cvc_health.h"
#include "cvc_log.h"
#include "elc_evt_reader.h"
#include "elc_evtx_reader.h"
#include "elc_msgfile.h"
#include "elc_remote.h"
#include "elc_render.h"
#include "security/plat_security.h"

namespace {

// Every configured source's host_entry, keyed by the bytes of its source_id. The table releases
// entries through release_host, so it owns them.
cvc_hashtable *g_hosts = nullptr;

// Age limit given to the hosts table and to each of the per-host caches.
constexpr uint64_t kAgeLimit = 172800;  // 48 hours
// Seconds that a host's system properties stay fresh. A bind within this span of the last read
// skips the registry.
constexpr int64_t kPropsMaxAge = 3600;

const char kNtCurrentVersion[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
const char kWinCurrentVersion[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
const char kEnvironmentKey[] = "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
const char kTimeZoneKey[] = "SYSTEM\\CurrentControlSet\\Control\\TimeZoneInformation";
constexpr uint32_t kReadAccess = 0x20119;  // KEY_READ with the 64-bit view

// Agent mode reads the local machine. Everything that needs credentials, a validated host address
// or a login is skipped in it.
bool agent_mode() { return !elc_remote_mode(); }

// Release callback for cache values that are plain allocations. In remote mode it replaces the
// typed release functions of the publisher and module caches.
void plain_release(const void *, size_t, void *value) { std::free(value); }

// Releases a host and everything it holds, and ignores null. The caches are freed with their
// values, then the registry key and the logon token are closed.
void free_host(host_entry *h) {
  if (h == nullptr) return;
  // Log handles opened through the session go before the session.
  cvc_hashtable_free(h->log_cache, true);
  if (h->evt_session != nullptr) plat_evt_close(h->evt_session);
  cvc_hashtable_free(h->publisher_cache, true);
  cvc_hashtable_free(h->dll_cache, true);
  cvc_hashtable_free(h->sid_cache, true);
  if (h->registry != nullptr) plat_reg_close_key(h->registry);
  if (h->logon_token != nullptr) plat_close_handle(h->logon_token);
  delete h;
}

// Release callback of the hosts table: each entry the table drops is freed through free_host.
void release_host(const void *, size_t, void *value) { free_host(static_cast<host_entry *>(value)); }

// True only for a textual IPv6 address such as "fe80::1". Host names and IPv4 addresses give
// false. The result decides which name the remote registry connection uses.
bool is_ipv6(const std::string &name) {
  unsigned char buf[16];
  return inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

// Fills a new host from its source. In remote mode it first checks the credentials and host_ip,
// then creates the four caches and derives the host's names and domain. On failure it sets
// *reason, reports it and returns false, and the caller frees h.
bool initialize_host(const elc_config::source_config &sc, host_entry *h, std::string *reason) {
  const char *func = "initialize_host";
  if (!agent_mode()) {
    if (!sc.has_source_credentials()) {
      *reason = "No credentials presented";
      cvc_health_report(func, CVC_LOG_CRITICAL, "ELC02900", CVC_ERR_KIND_WINDOWS, 0, "%s",
                        reason->c_str());
      return false;
    }
    if (!sc.has_host_ip()) {
      *reason = "Host ip isn't presented";
      cvc_health_report(func, CVC_LOG_CRITICAL, "ELC02901", CVC_ERR_KIND_WINDOWS, 0, "%s",
                        reason->c_str());
      return false;
    }
    // The address names the host's folders in the repository and the
    // states folder and its UNC paths: only the characters of addresses
    // and host names pass.
    const std::string &ip = sc.host_ip();
    const bool bad = ip.empty() || ip.size() > 128 || ip == "." || ip == ".." ||
                     std::any_of(ip.begin(), ip.end(), [](char c) {
                       return !std::isalnum(static_cast<unsigned char>(c)) &&
                              std::strchr(".:-_%", c) == nullptr;
                     });
    if (bad) {
      *reason = "Host ip isn't valid";
      cvc_health_report(func, CVC_LOG_CRITICAL, "ELC02901", CVC_ERR_KIND_WINDOWS, 0, "%s",
                        reason->c_str());
      return false;
    }
    // Each credential is cut to 127 characters.
    h->user_name = sc.source_credentials().username().substr(0, 127);
    h->password = sc.source_credentials().password().substr(0, 127);
    cvc_logm(func, CVC_LOG_DEBUG, "ELC02902", "Username: %s", h->user_name.c_str());
  }
  // Log handles, publishers, message modules and accounts, per host.
  h->log_cache = cvc_hashtable_new(100, 100, kAgeLimit, CVC_HASHTABLE_KEY_COPY, elc_log_entry_release);
  // In remote mode publisher and module entries are freed as plain allocations. In agent mode they
  // are freed by their own release functions.
  h->publisher_cache = cvc_hashtable_new(100, 100, kAgeLimit, CVC_HASHTABLE_KEY_COPY,
                                         elc_remote_mode() ? plain_release : elc_publisher_entry_release);
  h->dll_cache = cvc_hashtable_new(100, 100, kAgeLimit, CVC_HASHTABLE_KEY_COPY,
                                   elc_remote_mode() ? plain_release : elc_module_set_release);
  h->sid_cache = cvc_hashtable_new(10000, 100, kAgeLimit, CVC_HASHTABLE_KEY_COPY, elc_sid_entry_release);
  // Default zone until a bind reads the host's zone from the registry.
  h->time_zone_name = "UTC";
  cvc_logm(func, CVC_LOG_DEBUG, "ELC02903", "Timezone: %s", h->time_zone_name.c_str());

  // In agent mode host_ip may be absent, which leaves the address and every name derived from it
  // empty.
  h->host_address = sc.has_host_ip() ? sc.host_ip().substr(0, 128) : std::string();
  cvc_logm(func, CVC_LOG_DEBUG, "ELC02904", "IP: %s", h->host_address.c_str());
  h->host_name = h->host_address;
  // host_name is the address itself, so ipv6 is set only when the source gives a literal IPv6
  // address.
  h->ipv6 = is_ipv6(h->host_name);
  h->ipv4_name = h->host_name;
  cvc_logm(func, CVC_LOG_DEBUG, "ELC02905", "Ipv4: %s", h->ipv4_name.c_str());
  // Builds the IPv6 literal name: each ':' becomes '-' and each '%' becomes 's'. Example:
  // "fe80::1%4" gives "fe80--1s4.ipv6-literal.net". It is built for IPv4 addresses too, but is
  // read only when ipv6 is set.
  std::string literal = h->host_name;
  std::replace(literal.begin(), literal.end(), ':', '-');
  std::replace(literal.begin(), literal.end(), '%', 's');
  h->ipv6_name = literal + ".ipv6-literal.net";
  cvc_logm(func, CVC_LOG_DEBUG, "ELC02906", "Ipv6: %s", h->ipv6_name.c_str());

  // "domain/user" or "domain\user"; without a separator the host itself.
  std::string user = h->user_name;
  // '/' is searched first, so "dom/x\y" splits at the slash. Example: "CORP\svc" gives domain
  // "CORP" and user "svc", while plain "svc" takes the host's address as its domain. In agent mode
  // the user name is empty, so the domain is the address.
  size_t sep = user.find('/');
  if (sep == std::string::npos) sep = user.find('\\');
  if (sep != std::string::npos) {
    h->domain = user.substr(0, sep);
    h->user_name = user.substr(sep + 1);
  } else {
    h->domain = h->ipv4_name;
  }
  cvc_logm(func, CVC_LOG_DEBUG, "ELC02907", "Domain: %s", h->domain.c_str());
  cvc_logm(func, CVC_LOG_DEBUG, "ELC02908", "Username: %s", h->user_name.c_str());
  // Only the password's length reaches the log.
  cvc_logm(func, CVC_LOG_DEBUG, "ELC02909", "Password length: %u",
           static_cast<unsigned>(h->password.size()));
  // Zero forces the first bind to read the system properties.
  h->props_read_time = 0;
  return true;
}

// Creates or updates the entry for one source and stores it under its source_id. An id already in
// the table keeps its entry, names, credentials and caches: only the three collection settings are
// refreshed, and initialize_host is skipped. Duplicate ids within one list therefore share the
// first one's entry with the last one's settings. A new entry that fails to initialize is freed
// and never stored.
bool process_source_config(const elc_config::source_config &sc, std::string *reason) {
  const char *func = "process_source_config";
  const std::string &id = sc.source_id();
  cvc_logm(func, CVC_LOG_TRACE, "ELC02910", "Trying to find source_id %s", id.c_str());
  host_entry *h = elc_find_host(id);
  const bool existing = h != nullptr;
  if (existing) {
    cvc_logm(func, CVC_LOG_ERROR, "ELC02911", "get Existing host %s", id.c_str());
  } else {
    h = new host_entry();
  }
  // These settings are taken from every source, new or existing.
  h->skip_historical = sc.skip_historical();
  h->log_api_request_size = sc.elc_config().log_api_request_size();
  h->collection_batch_size = sc.collection_batch_size();
  cvc_logm(func, CVC_LOG_DEBUG, "ELC02912", "skip historical: %s",
           h->skip_historical ? "true" : "false");
  cvc_logm(func, CVC_LOG_DEBUG, "ELC02913", "log_api_request size: %d",
           static_cast<int>(h->log_api_request_size));
  if (!existing) {
    std::string why;
    if (!initialize_host(sc, h, &why)) {
      // The caller adds the "Unable to initialize host: " prefix, once.
      *reason = why;
      cvc_logm(func, CVC_LOG_ERROR, "ELC02914", "Unable to initialize host, source_id %s, res %d",
               id.c_str(), -1);
      free_host(h);
      return false;
    }
  }
  cvc_hashtable_put(g_hosts, id.data(), id.size(), h);
  return true;
}

// Reads one string value into out (empty on failure): 0 or the negated
// error.
int read_string(plat_hkey key, const char *name, std::string *out) {
  // Queries twice: first for the type and size, then for the data, into a buffer of that size.
  // Only REG_SZ and REG_EXPAND_SZ values are accepted; any other type returns -13.
  out->clear();
  uint32_t type = 0, size = 0;
  long rc = plat_reg_query_value(key, name, &type, nullptr, &size);
  if (rc != PLAT_REG_OK) return -static_cast<int>(rc);
  if (type != PLAT_REG_SZ && type != PLAT_REG_EXPAND_SZ) return -13;
  std::string buf(size, '\0');
  rc = plat_reg_query_value(key, name, &type, buf.data(), &size);
  if (rc != PLAT_REG_OK) return -static_cast<int>(rc);
  // The second query may report fewer bytes. The value is cut there and again at its first NUL,
  // which drops the terminator and anything after it. Example: 4 bytes "UTC\0" give "UTC".
  buf.resize(std::min<size_t>(size, buf.size()));
  const size_t nul = buf.find('\0');
  if (nul != std::string::npos) buf.resize(nul);
  *out = buf;
  return 0;
}

// Closes its key on scope exit, so every early return in get_system_properties releases each
// subkey opened so far.
struct key_closer {
  plat_hkey k = nullptr;
  ~key_closer() {
    if (k != nullptr) plat_reg_close_key(k);
  }
};

// Opens path under parent for reading into *out. Returns 0, or the negated error after logging a
// warning that carries that error.
int open_subkey(plat_hkey parent, const char *path, plat_hkey *out) {
  long rc = plat_reg_open_key(parent, path, kReadAccess, out);
  if (rc != PLAT_REG_OK) {
    cvc_log(static_cast<uint32_t>(rc), true, "elc_registry_open_subkey_ex", CVC_LOG_WARNING,
            "ELC00604", "Cannot open registry subkey %s", path);
    return -static_cast<int>(rc);
  }
  return 0;
}

// Agent mode: connects HKEY_LOCAL_MACHINE with no machine name once and keeps the handle in the
// host. Later calls return 0 at once.
int agent_registry_connect(host_entry *h) {
  const char *func = "do_agent_registry_connect";
  if (h->registry != nullptr) return 0;
  plat_hkey k = nullptr;
  long rc = plat_reg_connect_registry(nullptr, PLAT_HKEY_LOCAL_MACHINE, &k);
  if (rc != PLAT_REG_OK) {
    cvc_health_report(func, CVC_LOG_CRITICAL, "ELC00602", CVC_ERR_KIND_WINDOWS,
                      static_cast<uint32_t>(rc), "Unable to connecto to the registry");
    return -static_cast<int>(rc);
  }
  h->registry = k;
  cvc_logm(func, CVC_LOG_TRACE, "ELC00603", "RecConnect Registry OK");
  return 0;
}

// Reports a failed value read, with the negated error turned positive again.
void report_value(const char *id, const char *value, const host_entry &h, int rc) {
  cvc_health_report("elc_host_get_system_properties", CVC_LOG_CRITICAL, id, CVC_ERR_KIND_WINDOWS,
                    static_cast<uint32_t>(-rc),
                    "Unable to get system properties: elc_registry_get_value_nt:[%s], host [%s]",
                    value, h.host_name.c_str());
}

// Remote: a kept handle is tested with a cheap open and dropped when it
// no longer works; then the host's HKEY_LOCAL_MACHINE is connected with the
// thread's impersonated credentials.
int remote_registry_connect(host_entry *h) {
  const char *func = "do_elc_registry_connect";
  if (h->registry != nullptr) {
    plat_hkey probe = nullptr;
    // The probe opens NT CurrentVersion. If it fails, the kept handle is closed and a fresh
    // connection is made below.
    if (plat_reg_open_key(h->registry, kNtCurrentVersion, kReadAccess, &probe) == PLAT_REG_OK) {
      plat_reg_close_key(probe);
      return 0;
    }
    plat_reg_close_key(h->registry);
    h->registry = nullptr;
  }
  // IPv6 hosts are reached through their literal name, all others through the address.
  const std::string machine = h->ipv6 ? h->ipv6_name : h->ipv4_name;
  plat_hkey k = nullptr;
  const long rc = plat_reg_connect_registry(machine.c_str(), PLAT_HKEY_LOCAL_MACHINE, &k);
  if (rc != PLAT_REG_OK) {
    cvc_health_report(func, CVC_LOG_CRITICAL, "ELC00600", CVC_ERR_KIND_WINDOWS,
                      static_cast<uint32_t>(rc), "RegConnectRegistry Error, host [%s]",
                      h->host_name.c_str());
    return -static_cast<int>(rc);
  }
  h->registry = k;
  cvc_logm(func, CVC_LOG_TRACE, "ELC00601", "RegConnectRegistry OK: %s", machine.c_str());
  return 0;
}

// Reads the properties into the local p and copies them into h only when every required value was
// read. A failed bind therefore keeps the previous properties, except system_root. The required
// values are ProductName, CurrentVersion, SystemRoot, windir and a time zone name; the Program
// Files values are optional. Returns 0, a negated registry error or ELC_ERR_EMPTY_TIMEZONE.
int get_system_properties(host_entry *h) {
  const char *func = "elc_host_get_system_properties";
  // The connection stays in h->registry between binds.
  int rc = agent_mode() ? agent_registry_connect(h) : remote_registry_connect(h);
  if (rc != 0) {
    cvc_health_report(func, CVC_LOG_CRITICAL, "ELC01213", CVC_ERR_KIND_WINDOWS,
                      static_cast<uint32_t>(-rc),
                      "Unable to get system properties [elc_registry_connect], host [%s]",
                      h->host_name.c_str());
    return rc;
  }
  elc_system_properties p;
  key_closer nt;
  rc = open_subkey(h->registry, kNtCurrentVersion, &nt.k);
  if (rc != 0) {
    cvc_health_report(func, CVC_LOG_CRITICAL, "ELC01214", CVC_ERR_KIND_WINDOWS,
                      static_cast<uint32_t>(-rc),
                      "Unable to get system properties: elc_registry_open_subkey:[%s], host [%s]",
                      kNtCurrentVersion, h->host_name.c_str());
    return rc;
  }
  if ((rc = read_string(nt.k, "ProductName", &p.os_name)) != 0) {
    report_value("ELC01215", "ProductName", *h, rc);
    return rc;
  }
  cvc_logm(func, CVC_LOG_TRACE, "ELC01216", "Got OS name %s", p.os_name.c_str());
  if ((rc = read_string(nt.k, "CurrentVersion", &p.current_version)) != 0) {
    report_value("ELC01217", "CurrentVersion", *h, rc);
    return rc;
  }
  // The major version: the digits before the first dot (none: classic).
  bool v2 = false;
  // Examples: "6.1" gives 6, which selects V2; "5.2" gives 5, which stays V1; a value without a
  // dot also stays V1. The clamp keeps a long run of digits from overflowing.
  const size_t dot = p.current_version.find('.');
  if (dot != std::string::npos) {
    unsigned long major = 0;
    for (size_t i = 0; i < dot && std::isdigit(static_cast<unsigned char>(p.current_version[i]));
         i++)
      major = std::min<unsigned long>(major * 10 + (p.current_version[i] - '0'), 1000000);
    v2 = major > 5;
  }
  if ((rc = read_string(nt.k, "SystemRoot", &p.system_root)) != 0) {
    report_value("ELC01218", "SystemRoot", *h, rc);
    return rc;
  }
  // The system drive is the text before the first colon of SystemRoot, followed by a backslash.
  // Without a colon it stays empty.
  const size_t colon = p.system_root.find(':');
  if (colon != std::string::npos) p.system_drive = p.system_root.substr(0, colon) + "\\";

  key_closer env;
  if ((rc = open_subkey(h->registry, kEnvironmentKey, &env.k)) != 0) {
    cvc_health_report(func, CVC_LOG_CRITICAL, "ELC01219", CVC_ERR_KIND_WINDOWS,
                      static_cast<uint32_t>(-rc),
                      "Unable to get system properties: elc_registry_open_subkey:[%s], host [%s]",
                      kEnvironmentKey, h->host_name.c_str());
    return rc;
  }
  std::string windir;
  if ((rc = read_string(env.k, "windir", &windir)) != 0) {
    report_value("ELC01220", "windir", *h, rc);
    return rc;
  }
  // Stored early because elc_substitute_path reads h.props.system_root, not p. Without it,
  // %systemroot% in windir would take the previous bind's value. Example: windir "%SystemRoot%"
  // with SystemRoot "C:\Windows" gives "C:\Windows".
  h->props.system_root = p.system_root;
  p.windows_dir = elc_substitute_path(*h, ELC_SUBST_SYSTEMROOT, windir);

  key_closer win;
  if ((rc = open_subkey(h->registry, kWinCurrentVersion, &win.k)) != 0) {
    cvc_health_report(func, CVC_LOG_CRITICAL, "ELC01221", CVC_ERR_KIND_WINDOWS,
                      static_cast<uint32_t>(-rc), "Unable to open [%s] registry path, host [%s]",
                      kWinCurrentVersion, h->host_name.c_str());
    return rc;
  }
  // A missing value only logs a warning and leaves the field empty, so its token later substitutes
  // as empty text.
  if (read_string(win.k, "ProgramFilesDir", &p.program_files_dir) != 0)
    cvc_logm(func, CVC_LOG_WARNING, "ELC01222",
             "Unable to get value HKLM_SOFTWARE_MICROSOFT_WINDOWS_CURRENT_VERSION\\[%s]",
             "ProgramFilesDir");
  if (read_string(win.k, "CommonFilesDir", &p.common_files_dir) != 0)
    cvc_logm(func, CVC_LOG_WARNING, "ELC01223",
             "Unable to get value HKLM_SOFTWARE_MICROSOFT_WINDOWS_CURRENT_VERSION\\[%s]",
             "CommonFilesDir");

  key_closer tz;
  if ((rc = open_subkey(h->registry, kTimeZoneKey, &tz.k)) != 0) {
    cvc_health_report(
        func, CVC_LOG_CRITICAL, "ELC01224", CVC_ERR_KIND_WINDOWS, static_cast<uint32_t>(-rc),
        "Unable to open time zone information: elc_registry_open_subkey:[%s], host [%s]",
        kTimeZoneKey, h->host_name.c_str());
    return rc;
  }
  // V2 hosts name their zone in TimeZoneKeyName. If that read fails or gives an empty value,
  // StandardName is read instead. V1 hosts read only StandardName.
  const char *tz_value = v2 ? "TimeZoneKeyName" : "StandardName";
  rc = read_string(tz.k, tz_value, &p.time_zone_key);
  if (v2 && (rc != 0 || p.time_zone_key.empty())) {
    cvc_logm(func, CVC_LOG_DEBUG, "ELC01225", "status %d", rc);
    tz_value = "StandardName";
    rc = read_string(tz.k, tz_value, &p.time_zone_key);
  }
  cvc_logm(func, CVC_LOG_TRACE, "ELC01226", "status %d, timezone [%s]", rc,
           p.time_zone_key.c_str());
  const char *tz_fail =
      "Unable to get time zone information: elc_registry_get_value_nt [%s], host [%s]";
  if (rc != 0) {
    cvc_health_report(func, CVC_LOG_CRITICAL, "ELC01228", CVC_ERR_KIND_WINDOWS,
                      static_cast<uint32_t>(-rc), tz_fail, tz_value, h->host_name.c_str());
    return rc;
  }
  // A read that succeeds but gives an empty name still fails the bind, with its own code.
  if (p.time_zone_key.empty()) {
    cvc_health_report(func, CVC_LOG_CRITICAL, "ELC01227", CVC_ERR_KIND_WINDOWS, 0,
                      "Empty timezone error");
    cvc_health_report(func, CVC_LOG_CRITICAL, "ELC01228", CVC_ERR_KIND_WINDOWS, 0, tz_fail,
                      tz_value, h->host_name.c_str());
    return ELC_ERR_EMPTY_TIMEZONE;
  }
  // Commits the properties, the V2 choice and the zone together, only after every check has
  // passed.
  h->props = p;
  h->eventlog_v2 = v2;
  h->time_zone_name = p.time_zone_key;
  return 0;
}

// Agent bind: rereads the properties only when they were never read or are older than
// kPropsMaxAge. Example: after a read at 1000, a bind at 4600 skips (3600 ≤ 3600) and one at 4601
// rereads. A failure leaves the read time unchanged, so the next bind tries again.
int do_agent_bind(host_entry *h) {
  const char *func = "do_agent_bind";
  cvc_logm(func, CVC_LOG_DEBUG, "ELC00305", "[BIND] Starting agent bind operation");
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  if (h->props_read_time != 0 && now - h->props_read_time <= kPropsMaxAge) return 0;
  if (get_system_properties(h) != 0) {
    cvc_health_report(func, CVC_LOG_CRITICAL, "ELC00306", CVC_ERR_KIND_WINDOWS, 0,
                      "Unable to get system properties");
    return -1;
  }
  h->props_read_time = now;
  return 0;
}

// Logs in with the source's credentials in remote mode only; agent mode needs no login.
int do_elc_login(host_entry *h) {
  if (agent_mode()) return 0;
  const int rc = login_user(h);
  if (rc != 0)
    cvc_logm("do_elc_login", CVC_LOG_WARNING, "ELC00000", "Unable to login user host [%s]",
             h->host_name.c_str());
  return rc;
}

// Remote bind: checks that the host is up, then logs in, then reads the properties under the same
// freshness rule as the agent bind. The login runs on every bind, even when the properties are
// still fresh.
int do_elc_bind(host_entry *h) {
  const char *func = "do_elc_bind";
  cvc_logm(func, CVC_LOG_DEBUG, "ELC00300", "[BIND] Starting tmr bind operation for %s",
           h->host_name.c_str());
  // A zero result means the host is down. The probe's result is kept in port135_result.
  if (elc_net_host_up(*h, &h->port135_result) == 0) {
    cvc_logm(func, CVC_LOG_ERROR, "ELC00301", "Host [%s] is down, status %d",
             h->host_name.c_str(), 1);
    return -1;
  }
  int rc = do_elc_login(h);
  if (rc != 0) {
    cvc_health_report(func, CVC_LOG_CRITICAL, "ELC00303", CVC_ERR_KIND_WINDOWS, 0,
                      "Unable to do login, host [%s]", h->host_name.c_str());
    return rc;
  }
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  if (h->props_read_time != 0 && now - h->props_read_time <= kPropsMaxAge) return 0;
  if (get_system_properties(h) != 0) {
    cvc_health_report(func, CVC_LOG_CRITICAL, "ELC00304", CVC_ERR_KIND_WINDOWS, 0,
                      "Unable to get system properties, host [%s]", h->host_name.c_str());
    return -1;
  }
  h->props_read_time = now;
  return 0;
}

}  // namespace

// A missing configuration counts as agent mode.
bool elc_remote_mode() {
  const cvc_config_t *c = cvc_config_get();
  return c != nullptr && c->mode == CVC_MODE_REMOTE;
}

// Creates the table only on the first call; elc_process_sources calls it before every use.
void elc_hosts_init() {
  if (g_hosts == nullptr)
    g_hosts = cvc_hashtable_new(50000, 1000, kAgeLimit, CVC_HASHTABLE_KEY_COPY, release_host);
}

cvc_hashtable *elc_hosts() { return g_hosts; }

// The key is the source_id's bytes without a terminator, the same form process_source_config
// stores. Returns null when the id is absent.
host_entry *elc_find_host(const std::string &source_id) {
  return static_cast<host_entry *>(
      cvc_hashtable_get(g_hosts, source_id.data(), source_id.size(), nullptr));
}

// The table is cleared first, so sources dropped from the configuration lose their entries. errors
// is emptied so that it describes only this list.
bool elc_process_sources(const elc_config::source_config_list &list,
                         std::map<std::string, std::string> *errors) {
  elc_hosts_init();
  cvc_hashtable_clear(g_hosts);
  errors->clear();
  for (const elc_config::source_config &sc : list.elem()) {
    std::string reason;
    // One message per failing source_id; a later failure of the same id overwrites the earlier
    // message.
    if (!process_source_config(sc, &reason))
      (*errors)[sc.source_id()] = "Unable to initialize host: " + reason;
  }
  return errors->empty();
}

// Runs the bind of the current mode. On any failure the host's connections are dropped, so the
// next bind reconnects and logs in from scratch.
int do_bind(host_entry *h, bool *host_wide) {
  const char *func = "do_bind";
  const int rc = agent_mode() ? do_agent_bind(h) : do_elc_bind(h);
  if (rc != 0) {
    if (!agent_mode()) {
      // Remote mode only: elc_check_requirements sets *host_wide, and plat_revert_to_self runs
      // before the connections are closed.
      elc_check_requirements(h, host_wide);
      plat_revert_to_self();
    }
    elc_drop_host_connections(h);
    return rc;
  }
  // The mode follows the V2 choice of the last successful property read, which stays in place
  // across binds that skip the read.
  h->collection_mode = h->eventlog_v2 ? ELC_MODE_V2_CRIMSON : ELC_MODE_V1;
  if (h->eventlog_v2)
    cvc_logm(func, CVC_LOG_TRACE, "ELC02915", "Using V2_CRIMSON collection mode for host [%s]",
             h->host_name.c_str());
  else
    cvc_logm(func, CVC_LOG_TRACE, "ELC02916", "Using V1 collection mode for host [%s]",
             h->host_name.c_str());
  cvc_logm(func, CVC_LOG_TRACE, "ELC02917", "[BIND] system root: %s",
           h->props.system_root.c_str());
  cvc_logm(func, CVC_LOG_TRACE, "ELC02918", "[BIND] eventlog_v2?: %s",
           h->eventlog_v2 ? "Yes" : "No");
  return 0;
}

// Leaves the publisher, module and account caches and the credentials in place. Log handles are
// cleared before the session closes, the same order free_host uses.
void elc_drop_host_connections(host_entry *h) {
  if (h->registry != nullptr) {
    plat_reg_close_key(h->registry);
    h->registry = nullptr;
  }
  if (h->logon_token != nullptr) {
    plat_close_handle(h->logon_token);
    h->logon_token = nullptr;
  }
  if (h->log_cache != nullptr) cvc_hashtable_clear(h->log_cache);
  if (h->evt_session != nullptr) {
    plat_evt_close(h->evt_session);
    h->evt_session = nullptr;
  }
}

// Codes are matched as given, already negated; any code not in the list stops collection.
bool elc_error_is_non_fatal(int code) {
  const char *func = "elc_error_is_non_fatal";
  cvc_logm(func, CVC_LOG_TRACE, "ELC02601", "Checking error code %d", code);
  static const int kNonFatal[] = {-2, -3, -161, -1812, -1813, -1814, -1815, -15002, -15004, -15028};
  const bool ok = std::find(std::begin(kNonFatal), std::end(kNonFatal), code) != std::end(kNonFatal);
  if (ok)
    cvc_logm(func, CVC_LOG_TRACE, "ELC02602", "Error code %d is NON-FATAL, we can proceed collecting",
             code);
  else
    cvc_logm(func, CVC_LOG_TRACE, "ELC02603", "Error code %d is FATAL, we can't proceed collecting",
             code);
  return ok;
}

// Works on at most the first 259 characters, lower-cased before matching. Tokens therefore match
// in any case, but the result is lower case apart from the inserted values. Only selected tokens
// are replaced, each at its first occurrence, in table order. Example: flags 2 and
// "%SystemRoot%\System32" with system_root "C:\Windows" give "C:\Windows\system32". Flags 0 return
// only the lower-cased text.
std::string elc_substitute_path(const host_entry &h, unsigned flags, const std::string &text) {
  std::string s = text.substr(0, 259);
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  struct token {
    unsigned flag;
    const char *name;
    const std::string *value;
  };
  const token tokens[] = {
      {ELC_SUBST_WINDIR, "%windir%", &h.props.windows_dir},
      {ELC_SUBST_SYSTEMDRIVE, "%systemdrive%", &h.props.system_drive},
      {ELC_SUBST_SYSTEMROOT, "%systemroot%", &h.props.system_root},
      {ELC_SUBST_PROGRAMFILES, "%programfiles%", &h.props.program_files_dir},
      {ELC_SUBST_COMMONFILES, "%commonprogramfiles%", &h.props.common_files_dir},
  };
  for (const token &t : tokens) {
    if ((flags & t.flag) == 0) continue;
    const size_t at = s.find(t.name);
    if (at != std::string::npos) s.replace(at, std::strlen(t.name), *t.value);
  }
  return s;
}

// Exported form of read_string, with the same results.
int elc_registry_get_string(plat_hkey key, const char *name, std::string *out) {
  return read_string(key, name, out);
}
