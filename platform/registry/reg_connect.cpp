// Connecting to the registry of a machine: the local one or a remote host
// whose machine root is a folder named by its address under the hosts
// folder (found by plat_root, as paths to the host are).
#include "plat_root.h"
#include "net/plat_hostnet.h"
#include "registry/reg_internal.h"
#include "security/plat_security.h"

namespace {

long open_hive(const char *machine, plat_hkey *out, bool check_access) {
  if (out == nullptr) return PLAT_REG_ERROR_INVALID_PARAMETER;
  *out = nullptr;
  std::string root;
  bool local = machine == nullptr || *machine == '\0';
  if (local) {
    root = plat_machine_root();
  } else {
    const std::string address = plat_host_address(machine);
    root = plat_find_host_root(address);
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
