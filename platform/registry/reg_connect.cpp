// Connecting to the registry of a machine: the local one or a remote host
// whose machine root is a folder named by its address under the hosts
// folder.
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstdlib>

#include "plat_root.h"
#include "net/plat_hostnet.h"
#include "registry/reg_internal.h"
#include "security/plat_security.h"

namespace {

bool is_dir(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string hosts_dir() {
  const char *h = std::getenv("CVSYS_HOSTS");
  if (h != nullptr && *h != '\0') return h;
  return plat_machine_root() + "/hosts";
}

// The address a machine name stands for: "\\" prefix dropped, the literal
// IPv6 host form ("fe80--1s4.ipv6-literal.net") turned back into the
// address ("fe80::1%4"). Empty when the name cannot be a host folder.
std::string host_address(const char *machine) {
  std::string n(machine);
  if (n.compare(0, 2, "\\\\") == 0) n.erase(0, 2);
  static const char kLiteral[] = ".ipv6-literal.net";
  const size_t lit = sizeof(kLiteral) - 1;
  if (n.size() > lit && strcasecmp(n.c_str() + n.size() - lit, kLiteral) == 0) {
    n.resize(n.size() - lit);
    for (char &c : n) {
      if (c == '-') c = ':';
      else if (c == 's' || c == 'S') c = '%';
    }
  }
  if (n.empty() || n == "." || n == ".." || n.find_first_of("/\\") != std::string::npos)
    return std::string();
  return n;
}

// The host's folder: the exact name, else one that differs only in case
// (IPv6 addresses may be written in either case).
std::string host_root(const std::string &address) {
  std::string dir = hosts_dir();
  std::string exact = dir + "/" + address;
  if (is_dir(exact)) return exact;
  std::string found;
  if (DIR *d = opendir(dir.c_str())) {
    while (struct dirent *e = readdir(d)) {
      if (strcasecmp(e->d_name, address.c_str()) == 0 && is_dir(dir + "/" + e->d_name)) {
        found = dir + "/" + e->d_name;
        break;
      }
    }
    closedir(d);
  }
  return found;
}

}  // namespace

namespace {

long open_hive(const char *machine, plat_hkey *out, bool check_access) {
  if (out == nullptr) return PLAT_REG_ERROR_INVALID_PARAMETER;
  *out = nullptr;
  std::string root;
  bool local = machine == nullptr || *machine == '\0';
  if (local) {
    root = plat_machine_root();
  } else {
    std::string address = host_address(machine);
    if (!address.empty()) root = host_root(address);
    if (root.empty()) return PLAT_REG_ERROR_BAD_NETPATH;
    // The remote registry service admits whom the host's IPC$ admits.
    if (check_access) {
      const uint32_t rc = plat_check_share_access("\\\\" + address + "\\IPC$");
      if (rc != 0) return static_cast<long>(rc);
      // A host whose remote registry service is stopped has no winreg pipe.
      plat_host_settings settings;
      if (plat_host_settings_read(address, &settings) == 0 && !settings.remote_registry)
        return PLAT_REG_ERROR_BAD_NETPATH;
    }
  }
  std::lock_guard<std::mutex> g(reg_lock());
  reg_store *s = nullptr;
  long rc = reg_store_acquire(root, local, &s);
  if (rc != PLAT_REG_OK) return rc;
  *out = reg_handle_new(s, REG_ROOT_ID, s->readonly ? PLAT_KEY_READ : PLAT_KEY_ALL_ACCESS);
  reg_store_release(s);  // the handle holds its own reference
  return PLAT_REG_OK;
}

}  // namespace

long plat_reg_connect_registry(const char *machine, plat_hkey hive, plat_hkey *out) {
  if (out == nullptr) return PLAT_REG_ERROR_INVALID_PARAMETER;
  *out = nullptr;
  if (hive != PLAT_HKEY_LOCAL_MACHINE) return PLAT_REG_ERROR_INVALID_HANDLE;
  return open_hive(machine, out, true);
}

long plat_reg_open_machine_hive(const char *machine, plat_hkey *out) {
  return open_hive(machine, out, false);
}
