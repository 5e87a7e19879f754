// Making machine roots: "cvsys init" (the local machine) and
// "cvsys host add" (a remote host under the hosts folder). Both lay out a
// root the way a Windows installation looks to the agent: its folders and
// its standard registry keys, with values that describe the real host.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cvsys.h"
#include "cvsys_host_info.h"
#include "cvsys_value.h"
#include "fs/plat_path.h"
#include "kobj/plat_winerr.h"
#include "plat_root.h"
#include "time/plat_time.h"

namespace {

// The Windows releases a machine may report. The default is 6.3 (build
// 9600), so that collectors choose the newer event-log interface (major
// version above 5); 5.x machines keep classic event logs (.Evt files).
const struct {
  const char *version;
  const char *build;
} kWindowsReleases[] = {
    {"5.1", "2600"}, {"5.2", "3790"}, {"6.0", "6002"},  {"6.1", "7601"},
    {"6.2", "9200"}, {"6.3", "9600"}, {"10.0", "19045"},
};
const char kDefaultWindowsVersion[] = "6.3";

// The classic logs and the file names Windows gives them.
const struct {
  const char *log;
  const char *file;
} kClassicLogs[] = {
    {"Application", "AppEvent.Evt"},
    {"System", "SysEvent.Evt"},
    {"Security", "SecEvent.Evt"},
};

const char kCurrentVersionKey[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
const char kTimeZoneKey[] = "SYSTEM\\CurrentControlSet\\Control\\TimeZoneInformation";
const char kEventLogKey[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog";
const char kChannelsKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WINEVT\\Channels";
const char *const kEventLogs[] = {"Application", "System", "Security"};

// One machine root being made.
struct machine {
  std::string dir;           // the root folder
  std::string drive_c;       // drive C: as a Windows path ("C:" or "\\host\C$")
  plat_hkey hive = nullptr;  // its HKEY_LOCAL_MACHINE
  bool force = false;        // replace values that exist
  std::string version = kDefaultWindowsVersion;
  std::string build;
  bool classic() const { return version.compare(0, 2, "5.") == 0 || version.size() == 1; }
  int set = 0;               // values written
  int kept = 0;              // values left as they were
};

bool make_folder(const std::string &dir, unsigned mode) {
  if (cvsys_make_dirs(dir, mode)) return true;
  cvsys_fail("cannot create folder %s: %s", dir.c_str(), strerror(errno));
  return false;
}

// The drive folders go through path translation, so that folders that
// exist in another case are used rather than doubled.
bool init_folders(machine &m) {
  static const char *const kDriveFolders[] = {
      "\\Program Files\\Common Files\\Corvane",
  };
  for (const char *f : kDriveFolders)
    if (!make_folder(plat_path_to_native(m.drive_c + f), 0755)) return false;
  const char *logs = m.classic() ? "\\Windows\\System32\\config" : "\\Windows\\System32\\winevt\\Logs";
  if (!make_folder(plat_path_to_native(m.drive_c + logs), 0755)) return false;
  // Named kernel objects, and the IPC share (\\host\IPC$).
  return make_folder(m.dir + "/run", 0755) && make_folder(m.dir + "/ipc", 0755);
}

bool open_key(machine &m, const std::string &key, cvsys_key *out) {
  long rc = plat_reg_create_key(m.hive, key.c_str(), PLAT_KEY_ALL_ACCESS, out->out(), nullptr);
  if (rc == PLAT_REG_OK) return true;
  cvsys_fail("cannot create key HKEY_LOCAL_MACHINE\\%s: %s", key.c_str(),
             cvsys_reg_error_text(rc).c_str());
  return false;
}

// Sets key\name unless it exists (and force is off).
bool ensure_value(machine &m, const std::string &key, const char *name, const cvsys_value &v) {
  cvsys_key k;
  if (!open_key(m, key, &k)) return false;
  uint32_t size = 0;
  long rc = plat_reg_query_value(k.get(), name, nullptr, nullptr, &size);
  if (rc == PLAT_REG_OK && !m.force) {
    ++m.kept;
    return true;
  }
  rc = plat_reg_set_value(k.get(), name, v.type, v.data.data(),
                          static_cast<uint32_t>(v.data.size()));
  if (rc != PLAT_REG_OK) {
    cvsys_fail("cannot set HKEY_LOCAL_MACHINE\\%s\\%s: %s", key.c_str(), name,
               cvsys_reg_error_text(rc).c_str());
    return false;
  }
  ++m.set;
  return true;
}

bool init_windows_version(machine &m) {
  return ensure_value(m, kCurrentVersionKey, "ProductName",
                      cvsys_value_string(PLAT_REG_SZ, cvsys_host_product_name())) &&
         ensure_value(m, kCurrentVersionKey, "CurrentVersion",
                      cvsys_value_string(PLAT_REG_SZ, m.version)) &&
         ensure_value(m, kCurrentVersionKey, "CurrentBuildNumber",
                      cvsys_value_string(PLAT_REG_SZ, m.build)) &&
         ensure_value(m, kCurrentVersionKey, "SystemRoot",
                      cvsys_value_string(PLAT_REG_SZ, "C:\\Windows"));
}

// The system folders as collectors read them from a host's registry.
bool init_system_folders(machine &m) {
  const char kWindowsKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
  const char kEnvironmentKey[] = "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
  return ensure_value(m, kWindowsKey, "ProgramFilesDir",
                      cvsys_value_string(PLAT_REG_SZ, "C:\\Program Files")) &&
         ensure_value(m, kWindowsKey, "CommonFilesDir",
                      cvsys_value_string(PLAT_REG_SZ, "C:\\Program Files\\Common Files")) &&
         ensure_value(m, kEnvironmentKey, "windir",
                      cvsys_value_string(PLAT_REG_EXPAND_SZ, "%SystemRoot%"));
}

// The machine's zone: the Windows name of the host's IANA zone.
bool init_time_zone(machine &m) {
  std::string iana = cvsys_host_zone();
  std::string windows = cvsys_windows_zone(iana);
  if (windows.empty()) {
    cvsys_warn("time zone %s has no Windows name; using UTC", iana.c_str());
    windows = "UTC";
  }
  if (!ensure_value(m, kTimeZoneKey, "TimeZoneKeyName",
                    cvsys_value_string(PLAT_REG_SZ, windows)) ||
      !ensure_value(m, kTimeZoneKey, "StandardName", cvsys_value_string(PLAT_REG_SZ, windows)))
    return false;
  // The zone's rules in the values Windows keeps beside its name.
  plat_time_zone_information tzi{};
  std::string ignored;
  if (!plat_tz_host_zone(&tzi, &ignored)) return true;
  auto systemtime = [](const plat_systemtime &st) {
    cvsys_value v;
    v.type = PLAT_REG_BINARY;
    const auto *p = reinterpret_cast<const uint8_t *>(&st);
    v.data.assign(p, p + sizeof st);
    return v;
  };
  return ensure_value(m, kTimeZoneKey, "Bias", cvsys_value_dword(static_cast<uint32_t>(tzi.bias))) &&
         ensure_value(m, kTimeZoneKey, "StandardBias",
                      cvsys_value_dword(static_cast<uint32_t>(tzi.standard_bias))) &&
         ensure_value(m, kTimeZoneKey, "DaylightBias",
                      cvsys_value_dword(static_cast<uint32_t>(tzi.daylight_bias))) &&
         ensure_value(m, kTimeZoneKey, "StandardStart", systemtime(tzi.standard_date)) &&
         ensure_value(m, kTimeZoneKey, "DaylightStart", systemtime(tzi.daylight_date));
}

// The "Time Zones" tree: one key per Windows zone name with its TZI, Std
// and Dlt values, from the rules ICU has for the zone now. Written when
// missing, or again with --force.
bool init_time_zone_tree(machine &m) {
  plat_hkey existing = nullptr;
  if (!m.force && plat_reg_open_key(m.hive, PLAT_TZ_REGISTRY_PATH, PLAT_KEY_READ,
                                    &existing) == PLAT_REG_OK) {
    plat_reg_close_key(existing);
    m.kept++;
    return true;
  }
  long rc = plat_tz_write_registry(m.hive);
  if (rc != PLAT_REG_OK) {
    cvsys_fail("cannot write the time zone tree: %s", plat_system_message(static_cast<uint32_t>(rc)));
    return false;
  }
  m.set++;
  return true;
}

// The EventLog service keys (where each log's file is) and the channel
// configuration of the same logs (enabled, type Admin).
bool init_event_logs(machine &m) {
  if (m.classic()) {
    // Classic logs only: .Evt files under System32\config, with the size
    // and retention the writer follows.
    for (const auto &l : kClassicLogs) {
      const std::string key = std::string(kEventLogKey) + "\\" + l.log;
      if (!ensure_value(m, key, "File",
                        cvsys_value_string(PLAT_REG_EXPAND_SZ,
                                           std::string("%SystemRoot%\\System32\\config\\") + l.file)) ||
          !ensure_value(m, key, "MaxSize", cvsys_value_dword(0x80000)) ||
          !ensure_value(m, key, "Retention", cvsys_value_dword(0)))
        return false;
    }
    return true;
  }
  for (const char *log : kEventLogs) {
    std::string file = std::string("%SystemRoot%\\System32\\winevt\\Logs\\") + log + ".evtx";
    if (!ensure_value(m, std::string(kEventLogKey) + "\\" + log, "File",
                      cvsys_value_string(PLAT_REG_EXPAND_SZ, file)))
      return false;
    std::string channel = std::string(kChannelsKey) + "\\" + log;
    if (!ensure_value(m, channel, "Enabled", cvsys_value_dword(1)) ||
        !ensure_value(m, channel, "Type", cvsys_value_dword(0)))
      return false;
  }
  return true;
}

// The agent's own key (settings, identity and stored configurations go
// below it).
bool init_product_key(machine &m) {
  cvsys_key k;
  return open_key(m, "SOFTWARE\\Corvane", &k);
}

// The steps of a machine root, in order.
bool (*const kSteps[])(machine &m) = {
    init_folders,        init_windows_version, init_system_folders, init_time_zone,
    init_time_zone_tree, init_event_logs,      init_product_key,
};

bool make_machine(machine &m) {
  for (auto step : kSteps)
    if (!step(m)) return false;
  return true;
}

bool parse_options(const cvsys_args &args, size_t from, const char *usage, machine *m) {
  for (size_t i = from; i < args.size(); ++i) {
    if (args[i] == "--force" || cvsys_iequal(args[i], "/f")) {
      m->force = true;
    } else if (args[i] == "--windows-version" && i + 1 < args.size()) {
      m->version = args[++i];
    } else if (args[i].rfind("--windows-version=", 0) == 0) {
      m->version = args[i].substr(strlen("--windows-version="));
    } else {
      cvsys_fail("unexpected argument '%s' (usage: %s)", args[i].c_str(), usage);
      return false;
    }
  }
  for (const auto &r : kWindowsReleases)
    if (m->version == r.version) m->build = r.build;
  if (m->build.empty()) {
    std::string known;
    for (const auto &r : kWindowsReleases) known += std::string(known.empty() ? "" : ", ") + r.version;
    cvsys_fail("unknown Windows version '%s' (known: %s)", m->version.c_str(), known.c_str());
    return false;
  }
  return true;
}

int host_add(const cvsys_args &args) {
  const char kUsage[] = "cvsys host add ADDRESS [--windows-version V] [--force]";
  if (args.size() < 2) return cvsys_fail("missing address (usage: %s)", kUsage);
  // The host named as paths and the registry name it ("\\" and the literal
  // IPv6 form are understood), so that all of them find this folder.
  const std::string address = plat_host_address(args[1]);
  machine m;
  if (!parse_options(args, 2, kUsage, &m)) return 1;
  if (!plat_host_address_is_numeric(address))
    return cvsys_fail("'%s' is not a numeric IPv4 or IPv6 address", args[1].c_str());
  // Without $CVSYS_HOSTS the hosts live inside the local machine root.
  bool hosts_from_env = false;
  plat_hosts_dir(&hosts_from_env);
  if (!hosts_from_env && !cvsys_require_root()) return 1;
  m.dir = plat_host_root(address);
  if (!make_folder(m.dir, 0700)) return 1;
  cvsys_key hive;
  long rc = plat_reg_open_machine_hive(address.c_str(), hive.out());
  if (rc != PLAT_REG_OK)
    return cvsys_fail("cannot open the registry of host %s: %s", address.c_str(),
                      cvsys_reg_error_text(rc).c_str());
  m.hive = hive.get();
  m.drive_c = "\\\\" + address + "\\C$";
  if (!make_machine(m)) return 1;
  printf("Host %s: machine root %s ready (%d values set, %d kept).\n", address.c_str(),
         m.dir.c_str(), m.set, m.kept);
  return 0;
}

}  // namespace

int cvsys_cmd_init(const cvsys_args &args) {
  machine m;
  if (!parse_options(args, 0, "cvsys init [--windows-version V] [--force]", &m)) return 1;
  m.dir = cvsys_root();
  if (!make_folder(m.dir, 0700)) return 1;
  m.hive = PLAT_HKEY_LOCAL_MACHINE;
  m.drive_c = "C:";
  if (!make_machine(m)) return 1;
  printf("Machine root %s ready (%d values set, %d kept).\n", m.dir.c_str(), m.set, m.kept);
  return 0;
}

int cvsys_cmd_host(const cvsys_args &args) {
  if (args.empty()) return cvsys_fail("missing host command (usage: cvsys host add ADDRESS [--force])");
  if (args[0] == "add") return host_add(args);
  if (args[0] == "set" || args[0] == "show" || args[0] == "serve") return cvsys_host_net(args);
  return cvsys_fail("unknown host command '%s' (usage: cvsys host add|set|show|serve ADDRESS ...)",
                    args[0].c_str());
}
