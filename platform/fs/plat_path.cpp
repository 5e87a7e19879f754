#include "plat_path.h"

#include <cctype>
#include <cstdlib>
#include <strings.h>

#include "plat_root.h"

namespace {

std::string hosts_dir() {
  const char *h = std::getenv("CVSYS_HOSTS");
  if (h != nullptr && *h != '\0') return h;
  return plat_machine_root() + "/hosts";
}

std::string slashes(std::string s) {
  for (char &c : s)
    if (c == '\\') c = '/';
  return s;
}

}  // namespace

std::string plat_path_to_native(const std::string &path) {
  if (path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) &&
      path[1] == ':') {
    char drive = static_cast<char>(std::tolower(static_cast<unsigned char>(path[0])));
    std::string rest = slashes(path.substr(2));
    if (rest.empty() || rest[0] != '/') rest = "/" + rest;
    return plat_machine_root() + "/" + std::string(1, drive) + rest;
  }
  if (path.size() > 2 && path[0] == '\\' && path[1] == '\\') {
    // \\host\X$\rest -> <hosts>/host/x/rest
    size_t host_end = path.find('\\', 2);
    std::string host = path.substr(2, host_end == std::string::npos
                                          ? std::string::npos
                                          : host_end - 2);
    if (host_end == std::string::npos) return hosts_dir() + "/" + host;
    size_t share_end = path.find('\\', host_end + 1);
    std::string share = path.substr(host_end + 1, share_end == std::string::npos
                                                      ? std::string::npos
                                                      : share_end - host_end - 1);
    std::string rest = share_end == std::string::npos ? "" : slashes(path.substr(share_end));
    if (share.size() == 2 && share[1] == '$' &&
        std::isalpha(static_cast<unsigned char>(share[0]))) {
      char drive = static_cast<char>(std::tolower(static_cast<unsigned char>(share[0])));
      return hosts_dir() + "/" + host + "/" + std::string(1, drive) + rest;
    }
    return hosts_dir() + "/" + host + "/shares/" + share + rest;
  }
  return slashes(path);
}

std::string plat_expand_environment(const std::string &text) {
  static const struct {
    const char *name;
    const char *value;
  } kFolders[] = {
      {"CommonProgramFiles", "C:\\Program Files\\Common Files"},
      {"ProgramFiles", "C:\\Program Files"},
      {"SystemRoot", "C:\\Windows"},
      {"windir", "C:\\Windows"},
      {"SystemDrive", "C:"},
      {"ProgramData", "C:\\ProgramData"},
  };
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t start = text.find('%', i);
    if (start == std::string::npos) break;
    size_t end = text.find('%', start + 1);
    if (end == std::string::npos) break;
    out.append(text, i, start - i);
    std::string name = text.substr(start + 1, end - start - 1);
    const char *value = nullptr;
    for (const auto &f : kFolders)
      if (strcasecmp(f.name, name.c_str()) == 0) value = f.value;
    if (value == nullptr && !name.empty()) value = std::getenv(name.c_str());
    if (value != nullptr) {
      out += value;
    } else {
      out.append(text, start, end - start + 1);
    }
    i = end + 1;
  }
  out.append(text, i, std::string::npos);
  return out;
}
