#include "plat_root.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// A folder named by the environment, without trailing "/" (see the header).
std::string folder_from_env(const char *name) {
  const char *v = std::getenv(name);
  if (v == nullptr) return std::string();
  std::string dir(v);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// dir + "/" + name, with one "/" also when dir is the file system root.
std::string join(const std::string &dir, std::string_view name) {
  std::string p = dir;
  if (p != "/") p += '/';
  p += name;
  return p;
}

// An entry that exists: any kind, the last component not followed; with
// folders_only a folder or a link to one.
bool entry_exists(const std::string &path, bool folders_only) {
  struct stat st;
  if (!folders_only) return lstat(path.c_str(), &st) == 0;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string plat_machine_root() {
  std::string root = folder_from_env("CVSYS_ROOT");
  return root.empty() ? "/var/lib/cv-agent" : root;
}

std::string plat_run_dir() { return join(plat_machine_root(), "run"); }

std::string plat_hosts_dir(bool *from_environment) {
  std::string dir = folder_from_env("CVSYS_HOSTS");
  if (from_environment != nullptr) *from_environment = !dir.empty();
  if (!dir.empty()) return dir;
  return join(plat_machine_root(), "hosts");
}

std::string plat_host_name(std::string_view machine) {
  if (machine.size() >= 2 && machine[0] == '\\' && machine[1] == '\\') machine.remove_prefix(2);
  return std::string(machine);
}

std::string plat_host_address(std::string_view machine) {
  std::string n = plat_host_name(machine);
  static constexpr std::string_view kLiteral = ".ipv6-literal.net";
  if (n.size() > kLiteral.size() &&
      iequal(std::string_view(n).substr(n.size() - kLiteral.size()), kLiteral)) {
    n.resize(n.size() - kLiteral.size());
    for (char &c : n) {
      if (c == '-') c = ':';
      else if (c == 's' || c == 'S') c = '%';
    }
  }
  if (n.empty() || n == "." || n == ".." || n.find_first_of("/\\") != std::string::npos)
    return std::string();
  return n;
}

bool plat_host_address_is_numeric(std::string_view address) {
  unsigned char buf[16];
  const std::string a(address);
  if (inet_pton(AF_INET, a.c_str(), buf) == 1) return true;
  const size_t pct = a.find('%');
  if (pct != std::string::npos && (pct + 1 == a.size() || a.find('%', pct + 1) != std::string::npos))
    return false;
  return inet_pton(AF_INET6, a.substr(0, pct).c_str(), buf) == 1;
}

std::string plat_find_name_nocase(const std::string &dir, std::string_view name, bool folders_only) {
  if (!name.empty() && entry_exists(join(dir, name), folders_only))
    return std::string(name);
  std::string best;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return best;
  while (struct dirent *e = readdir(d)) {
    if (!iequal(e->d_name, name)) continue;
    if (!best.empty() && std::strcmp(e->d_name, best.c_str()) >= 0) continue;
    if (folders_only && !entry_exists(join(dir, e->d_name), true)) continue;
    best = e->d_name;
  }
  closedir(d);
  return best;
}

namespace {

// The host's folder (see the header); when it has none, <hosts>/<address>
// or, with must_exist, empty.
std::string host_folder(std::string_view machine, bool must_exist) {
  const std::string address = plat_host_address(machine);
  if (address.empty()) return address;
  const std::string dir = plat_hosts_dir();
  const std::string found = plat_find_name_nocase(dir, address, true);
  if (found.empty() && must_exist) return found;
  return join(dir, found.empty() ? address : found);
}

}  // namespace

std::string plat_host_root(std::string_view machine) { return host_folder(machine, false); }

std::string plat_find_host_root(std::string_view machine) { return host_folder(machine, true); }
