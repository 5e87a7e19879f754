#include "plat_winhttp.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "kobj/plat_winerr.h"
#include "registry/plat_registry.h"

namespace {

const char kConnectionsKey[] =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
const char kSettingsValue[] = "WinHttpSettings";

constexpr uint32_t kFlagDirect = 0x1;
constexpr uint32_t kFlagProxy = 0x2;
constexpr uint32_t kStructureTag = 0x18;

char *dup_text(std::string_view s) {
  char *p = static_cast<char *>(std::malloc(s.size() + 1));
  if (p == nullptr) std::abort();
  std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

void clear(plat_winhttp_proxy_info *info) {
  info->access_type = PLAT_WINHTTP_ACCESS_TYPE_NO_PROXY;
  info->proxy = nullptr;
  info->proxy_bypass = nullptr;
}

uint32_t get_u32(const std::vector<uint8_t> &b, size_t at) {
  return uint32_t{b[at]} | (uint32_t{b[at + 1]} << 8) | (uint32_t{b[at + 2]} << 16) |
         (uint32_t{b[at + 3]} << 24);
}

void put_u32(std::vector<uint8_t> *b, uint32_t v) {
  for (int i = 0; i < 4; i++) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Reads one length-prefixed text at *at; false when the blob is too short.
bool get_text(const std::vector<uint8_t> &b, size_t *at, std::string *out) {
  if (b.size() - *at < 4) return false;
  uint32_t len = get_u32(b, *at);
  *at += 4;
  if (b.size() - *at < len) return false;
  out->assign(reinterpret_cast<const char *>(b.data() + *at), len);
  *at += len;
  return true;
}

// The stored setting: 0 with *found set when present and well formed;
// 2 (not an error for the caller) when the machine has none.
uint32_t read_stored(plat_winhttp_proxy_info *info, bool *found) {
  *found = false;
  plat_hkey key = nullptr;
  // A machine root without the key (or without a store at all) has no
  // stored setting.
  if (plat_reg_open_key(PLAT_HKEY_LOCAL_MACHINE, kConnectionsKey, PLAT_KEY_QUERY_VALUE, &key) !=
      PLAT_REG_OK)
    return 0;
  uint32_t type = 0;
  uint32_t size = 0;
  long rc = plat_reg_query_value(key, kSettingsValue, &type, nullptr, &size);
  std::vector<uint8_t> blob;
  if (rc == PLAT_REG_OK) {
    blob.resize(size);
    rc = plat_reg_query_value(key, kSettingsValue, &type, blob.data(), &size);
    blob.resize(size);
  }
  plat_reg_close_key(key);
  if (rc == PLAT_REG_ERROR_FILE_NOT_FOUND) return 0;
  if (rc != PLAT_REG_OK) return static_cast<uint32_t>(rc);
  if (type != PLAT_REG_BINARY || blob.size() < 12) return PLAT_ERROR_INVALID_DATA;
  uint32_t flags = get_u32(blob, 8);
  size_t at = 12;
  std::string proxy, bypass;
  if (!get_text(blob, &at, &proxy) || !get_text(blob, &at, &bypass))
    return PLAT_ERROR_INVALID_DATA;
  *found = true;
  if ((flags & kFlagProxy) != 0 && !proxy.empty()) {
    info->access_type = PLAT_WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    info->proxy = dup_text(proxy);
    if (!bypass.empty()) info->proxy_bypass = dup_text(bypass);
  }
  return 0;
}

const char *env_either(const char *lower, const char *upper) {
  const char *v = std::getenv(lower);
  if (v != nullptr && *v != '\0') return v;
  v = std::getenv(upper);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); i++)
    if (std::tolower(static_cast<unsigned char>(s[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

// "http://user@host:3128/" -> "user@host:3128"; other schemes keep their
// prefix (the client knows them), the path goes in every case.
std::string proxy_entry(const char *url) {
  std::string_view s = url;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  std::string prefix;
  if (starts_with_nocase(s, "http://")) {
    s.remove_prefix(7);
  } else {
    size_t scheme = s.find("://");
    if (scheme != std::string_view::npos) {
      prefix = std::string(s.substr(0, scheme + 3));
      s.remove_prefix(scheme + 3);
    }
  }
  size_t slash = s.find('/');
  if (slash != std::string_view::npos) s = s.substr(0, slash);
  if (s.empty()) return "";
  return prefix + std::string(s);
}

// One no_proxy entry in bypass form (appended to *out), or nothing.
void bypass_entries(std::string_view e, std::string *out) {
  if (e.empty() || e.find('/') != std::string_view::npos) return;
  std::string host;
  if (e.front() == '[') {
    size_t close = e.find(']');
    host = std::string(e.substr(1, close == std::string_view::npos ? std::string_view::npos
                                                                     : close - 1));
  } else {
    // one colon is a port; several make an IPv6 address without brackets
    size_t colon = e.find(':');
    if (colon != std::string_view::npos && e.find(':', colon + 1) == std::string_view::npos)
      e = e.substr(0, colon);
    host = std::string(e);
  }
  if (host.empty()) return;
  auto add = [&](const std::string &x) {
    if (!out->empty()) *out += ';';
    *out += x;
  };
  if (host == "*" || host.rfind("*.", 0) == 0) {
    add(host);
  } else if (host.front() == '.') {
    add("*" + host);
  } else {
    add(host);
    if (host.find(':') == std::string::npos) add("*." + host);
  }
}

}  // namespace

uint32_t plat_winhttp_proxy_from_environment(const char *http_proxy, const char *https_proxy,
                                             const char *no_proxy,
                                             plat_winhttp_proxy_info *info) {
  clear(info);
  std::string http = http_proxy != nullptr ? proxy_entry(http_proxy) : "";
  std::string https = https_proxy != nullptr ? proxy_entry(https_proxy) : "";
  std::string list;
  if (!http.empty() && http == https) {
    list = http;
  } else {
    if (!http.empty()) list = "http=" + http;
    if (!https.empty()) list += (list.empty() ? "" : ";") + std::string("https=") + https;
  }
  if (list.empty()) return 0;
  std::string bypass;
  if (no_proxy != nullptr) {
    std::string_view s = no_proxy;
    size_t at = 0;
    while (at <= s.size()) {
      size_t end = s.find_first_of(", \t\r\n", at);
      if (end == std::string_view::npos) end = s.size();
      bypass_entries(s.substr(at, end - at), &bypass);
      at = end + 1;
    }
  }
  info->access_type = PLAT_WINHTTP_ACCESS_TYPE_NAMED_PROXY;
  info->proxy = dup_text(list);
  if (!bypass.empty()) info->proxy_bypass = dup_text(bypass);
  return 0;
}

uint32_t plat_winhttp_get_default_proxy(plat_winhttp_proxy_info *info) {
  clear(info);
  bool found = false;
  uint32_t rc = read_stored(info, &found);
  if (rc != 0) {
    clear(info);
    return rc;
  }
  if (found) return 0;
  return plat_winhttp_proxy_from_environment(env_either("http_proxy", "HTTP_PROXY"),
                                             env_either("https_proxy", "HTTPS_PROXY"),
                                             env_either("no_proxy", "NO_PROXY"), info);
}

void plat_winhttp_free(char *text) { std::free(text); }

uint32_t plat_winhttp_set_default_proxy(const plat_winhttp_proxy_info *info) {
  if (info == nullptr) {
    plat_hkey key = nullptr;
    long rc = plat_reg_open_key(PLAT_HKEY_LOCAL_MACHINE, kConnectionsKey, PLAT_KEY_SET_VALUE, &key);
    if (rc == PLAT_REG_ERROR_FILE_NOT_FOUND) return 0;
    if (rc != PLAT_REG_OK) return static_cast<uint32_t>(rc);
    rc = plat_reg_delete_value(key, kSettingsValue);
    plat_reg_close_key(key);
    return rc == PLAT_REG_ERROR_FILE_NOT_FOUND ? 0 : static_cast<uint32_t>(rc);
  }
  bool named = info->access_type == PLAT_WINHTTP_ACCESS_TYPE_NAMED_PROXY;
  if ((!named && info->access_type != PLAT_WINHTTP_ACCESS_TYPE_NO_PROXY) ||
      (named && (info->proxy == nullptr || *info->proxy == '\0')))
    return PLAT_ERROR_INVALID_PARAMETER;
  std::vector<uint8_t> blob;
  put_u32(&blob, kStructureTag);
  put_u32(&blob, 0);
  put_u32(&blob, named ? (kFlagDirect | kFlagProxy) : kFlagDirect);
  std::string_view proxy = named ? info->proxy : "";
  std::string_view bypass = named && info->proxy_bypass != nullptr ? info->proxy_bypass : "";
  put_u32(&blob, static_cast<uint32_t>(proxy.size()));
  blob.insert(blob.end(), proxy.begin(), proxy.end());
  put_u32(&blob, static_cast<uint32_t>(bypass.size()));
  blob.insert(blob.end(), bypass.begin(), bypass.end());
  plat_hkey key = nullptr;
  long rc = plat_reg_create_key(PLAT_HKEY_LOCAL_MACHINE, kConnectionsKey, PLAT_KEY_SET_VALUE, &key,
                                nullptr);
  if (rc != PLAT_REG_OK) return static_cast<uint32_t>(rc);
  rc = plat_reg_set_value(key, kSettingsValue, PLAT_REG_BINARY, blob.data(),
                          static_cast<uint32_t>(blob.size()));
  plat_reg_close_key(key);
  return static_cast<uint32_t>(rc);
}
