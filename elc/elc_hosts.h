// The hosts of cv-elc: one host_entry per configured source, kept in the
// hosts table (keyed by source_id) until the next configuration, and the
// bind that makes a host usable before every discovery and collection:
// system properties read from the host's registry, and the choice between
// the classic event log interface (V1) and the newer one (V2).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "cvc_hashtable.h"
#include "elc_config.piqi.pb.h"
#include "evtx/plat_evt.h"
#include "kobj/plat_kobj.h"
#include "registry/plat_registry.h"

enum { ELC_MODE_V1 = 0, ELC_MODE_V2_CRIMSON = 2 };

// Bind failure codes.
enum { ELC_ERR_EMPTY_TIMEZONE = -70001 };

struct elc_system_properties {
  std::string os_name;
  std::string current_version;
  std::string system_root;
  std::string system_drive;
  std::string windows_dir;
  std::string program_files_dir;
  std::string common_files_dir;
  std::string time_zone_key;
};

struct host_entry {
  std::string host_address;  // host_ip as given
  std::string host_name;     // used in every log line and host-level call
  std::string ipv4_name;
  std::string ipv6_name;  // "<name with - for :>.ipv6-literal.net"
  std::string user_name, password, domain;
  bool eventlog_v2 = false;
  bool ipv6 = false;
  int collection_mode = ELC_MODE_V1;
  plat_hkey registry = nullptr;  // the host's HKEY_LOCAL_MACHINE, kept
  plat_handle logon_token = nullptr;  // remote mode: the source's credentials
  plat_evt_handle evt_session = nullptr;  // remote mode: the host's event-log session, kept
  std::string time_zone_name = "UTC";
  elc_system_properties props;
  cvc_hashtable *log_cache = nullptr;
  cvc_hashtable *publisher_cache = nullptr;
  cvc_hashtable *dll_cache = nullptr;
  cvc_hashtable *sid_cache = nullptr;
  int64_t props_read_time = 0;  // 0 forces a read at the next bind
  uint32_t port135_result = 0;
  bool skip_historical = true;
  uint32_t log_api_request_size = 0;
  uint32_t collection_batch_size = 8192;
};

// True when the collector reads other hosts (run mode 3).
bool elc_remote_mode();

// Creates the hosts table (once).
void elc_hosts_init();
cvc_hashtable *elc_hosts();
// The entry of a source, or null.
host_entry *elc_find_host(const std::string &source_id);

// Empties the hosts table, then adds one entry per source in order. A
// source that fails adds (source_id, "Unable to initialize host: " +
// reason) to errors (ordered by source_id). True when none failed.
bool elc_process_sources(const elc_config::source_config_list &list,
                         std::map<std::string, std::string> *errors);

// Makes the host usable: 0, or a negative code. *host_wide is set when the
// failure concerns the whole host.
int do_bind(host_entry *h, bool *host_wide);
// Closes the host's registry handle, logon token and event-log session and
// empties its log cache: the next bind starts from scratch.
void elc_drop_host_connections(host_entry *h);

// Collection goes on after these (negated) Windows error codes.
bool elc_error_is_non_fatal(int code);

// Replaces the first occurrence of each selected token in the lower-cased
// text by the host's value: 1 %windir%, 4 %systemdrive%, 2 %systemroot%,
// 8 %programfiles%, 16 %commonprogramfiles%.
enum {
  ELC_SUBST_WINDIR = 1,
  ELC_SUBST_SYSTEMROOT = 2,
  ELC_SUBST_SYSTEMDRIVE = 4,
  ELC_SUBST_PROGRAMFILES = 8,
  ELC_SUBST_COMMONFILES = 16,
};
std::string elc_substitute_path(const host_entry &h, unsigned flags, const std::string &text);

// Reads a string value (REG_SZ / REG_EXPAND_SZ) of key\subkey: 0 or the
// negated error.
int elc_registry_get_string(plat_hkey key, const char *name, std::string *out);

// Lists the event log channels of the host into names: the count, or a
// negative code.
int elc_discover(host_entry *h, std::vector<std::string> *names);
