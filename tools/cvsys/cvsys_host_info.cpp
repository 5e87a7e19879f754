#include "cvsys_host_info.h"

#include <unistd.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The value of KEY=VALUE in an os-release file, without its quotes and
// backslash escapes. Empty when the file or the key is missing.
std::string os_release_value(const char *path, const char *key) {
  FILE *f = fopen(path, "r");
  if (f == nullptr) return std::string();
  std::string value;
  char line[1024];
  size_t key_len = strlen(key);
  while (fgets(line, sizeof(line), f) != nullptr) {
    if (strncmp(line, key, key_len) != 0 || line[key_len] != '=') continue;
    std::string raw(line + key_len + 1);
    while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.pop_back();
    char quote = !raw.empty() && (raw[0] == '"' || raw[0] == '\'') ? raw[0] : '\0';
    size_t i = quote != '\0' ? 1 : 0;
    value.clear();
    for (; i < raw.size(); ++i) {
      if (quote != '\0' && raw[i] == quote) break;
      if (raw[i] == '\\' && quote != '\'' && i + 1 < raw.size()) ++i;
      value.push_back(raw[i]);
    }
  }
  fclose(f);
  return value;
}

// The zone id in a path into a zoneinfo folder
// ("/usr/share/zoneinfo/posix/Europe/Berlin" gives "Europe/Berlin").
std::string zone_from_path(const std::string &path) {
  size_t at = path.rfind("zoneinfo/");
  if (at == std::string::npos) return std::string();
  std::string id = path.substr(at + strlen("zoneinfo/"));
  for (const char *prefix : {"posix/", "right/"})
    if (id.compare(0, strlen(prefix), prefix) == 0) id.erase(0, strlen(prefix));
  return id;
}

}  // namespace

std::string cvsys_host_product_name() {
  std::string name = os_release_value("/etc/os-release", "PRETTY_NAME");
  if (name.empty()) name = os_release_value("/usr/lib/os-release", "PRETTY_NAME");
  return name.empty() ? "Linux" : name;
}

std::string cvsys_host_zone() {
  if (const char *tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
    std::string id(tz[0] == ':' ? tz + 1 : tz);
    if (id.find("zoneinfo/") != std::string::npos) id = zone_from_path(id);
    if (!id.empty()) return id;
  }
  char link[4096];
  ssize_t n = readlink("/etc/localtime", link, sizeof(link) - 1);
  if (n > 0) {
    link[n] = '\0';
    std::string id = zone_from_path(link);
    if (!id.empty()) return id;
  }
  if (FILE *f = fopen("/etc/timezone", "r")) {
    char line[256];
    std::string id;
    if (fgets(line, sizeof(line), f) != nullptr) id = line;
    fclose(f);
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    if (!id.empty()) return id;
  }
  return "Etc/UTC";
}

std::string cvsys_windows_zone(const std::string &iana) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString windows;
  icu::TimeZone::getWindowsID(icu::UnicodeString::fromUTF8(iana), windows, status);
  std::string out;
  if (U_SUCCESS(status)) windows.toUTF8String(out);
  return out;
}
