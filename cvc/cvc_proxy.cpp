// Default proxy of the machine for outgoing connections: the WinHTTP
// default-proxy settings, read once per process under the library lock,
// and the bypass list compiled to a PCRE2 pattern that a host name must
// match as a whole to be reached directly.
#include "cvc_proxy.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <strings.h>

#include <cstring>
#include <string>

#include "cvc_log.h"
#include "cvc_socket.h"
#include "net/plat_winhttp.h"
#include "tmr_system.h"

namespace {

const char kSeparators[] = "; \t\n\v\f\r";

struct imported_proxy {
  bool imported = false;
  std::string http;
  std::string https;
  pcre2_code *bypass = nullptr;
};

imported_proxy g_proxy;

// Calls fn(token, length) for each token of text separated by kSeparators.
template <typename Fn>
void for_each_token(const char *text, Fn fn) {
  const char *p = text;
  while (*p != '\0') {
    p += std::strspn(p, kSeparators);
    size_t n = std::strcspn(p, kSeparators);
    if (n == 0) break;
    if (!fn(p, n)) break;
    p += n;
  }
}

void compile_bypass(const char *bypass_list) {
  std::string pattern;
  if (!bypass_list_to_regex(bypass_list, &pattern)) return;
  int code = 0;
  PCRE2_SIZE offset = 0;
  g_proxy.bypass = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.c_str()),
                                 PCRE2_ZERO_TERMINATED, 0, &code, &offset, nullptr);
  if (g_proxy.bypass == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(code, message, sizeof message);
    cvc_logm("bypass_list_to_regex", CVC_LOG_ERROR, "TMR00395",
             "Unable to compile regex \"%s\": at pos %d: (%d) %s", pattern.c_str(),
             static_cast<int>(offset), code, reinterpret_cast<const char *>(message));
  }
}

// Reads the settings; leaves the imported flag unset when they could not
// be read, so that a later call tries again.
void import_winhttp_proxy() {
  const char *func = "import_winhttp_proxy";
  plat_winhttp_proxy_info info;
  uint32_t err = plat_winhttp_get_default_proxy(&info);
  if (err != 0) {
    cvc_log(err, true, func, CVC_LOG_WARNING, "TMR00393",
            "Unable to extract WinHTTP proxy settings: %s",
            "WinHttpGetDefaultProxyConfiguration");
    return;
  }
  g_proxy.imported = true;
  bool have_http = false, have_https = false, have_generic = false;
  std::string generic;
  if (info.access_type == PLAT_WINHTTP_ACCESS_TYPE_NAMED_PROXY && info.proxy != nullptr &&
      info.proxy[0] != '\0') {
    for_each_token(info.proxy, [&](const char *t, size_t n) {
      std::string token(t, n);
      const char *eq = std::strchr(token.c_str(), '=');
      if (strncasecmp(token.c_str(), "http=", 5) == 0) {
        if (!have_http && n > 5) {
          g_proxy.http = token.substr(5);
          have_http = true;
        }
      } else if (strncasecmp(token.c_str(), "https=", 6) == 0) {
        if (!have_https && n > 6) {
          g_proxy.https = token.substr(6);
          have_https = true;
        }
      } else if (eq == nullptr && !have_generic) {
        generic = token;
        have_generic = true;
      }
      return !(have_http && have_https && have_generic);
    });
  }
  if (!have_http && have_generic) g_proxy.http = generic;
  if (!have_https && have_generic) g_proxy.https = generic;
  if (!g_proxy.http.empty() || !g_proxy.https.empty()) {
    compile_bypass(info.proxy_bypass);
  } else {
    cvc_logm(func, CVC_LOG_WARNING, "TMR00394",
             "No supported proxies found in WinHTTP proxy config");
  }
  plat_winhttp_free(info.proxy);
  plat_winhttp_free(info.proxy_bypass);
}

}  // namespace

bool bypass_list_to_regex(const char *bypass_list, std::string *pattern) {
  pattern->clear();
  if (bypass_list == nullptr || bypass_list[0] == '\0') return false;
  std::string out = "^(";
  bool first = true;
  for_each_token(bypass_list, [&](const char *t, size_t n) {
    if (!first) out += '|';
    first = false;
    if (n == 7 && strncasecmp(t, "<local>", 7) == 0) {
      out += "[0-9A-Za-z-_]+";
      return true;
    }
    for (size_t i = 0; i < n; i++) {
      unsigned char c = static_cast<unsigned char>(t[i]);
      if (c == '*') {
        out += ".*";
      } else if (c > 126) {
        out += '.';
      } else if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
        out += static_cast<char>(c);
      } else {
        out += '\\';
        out += static_cast<char>(c);
      }
    }
    return true;
  });
  out += ")$";
  *pattern = out;
  return true;
}

void tmr_socket_forget_proxy() {
  cvc_lock();
  if (g_proxy.bypass != nullptr) pcre2_code_free(g_proxy.bypass);
  g_proxy = imported_proxy();
  cvc_unlock();
}

const char *tmr_socket_get_host_proxy(const char *host, bool https) {
  cvc_lock();
  if (!g_proxy.imported) import_winhttp_proxy();
  const std::string &proxy = https ? g_proxy.https : g_proxy.http;
  const char *result = proxy.empty() ? nullptr : proxy.c_str();
  if (result != nullptr && g_proxy.bypass != nullptr && host != nullptr) {
    pcre2_match_data *md = pcre2_match_data_create_from_pattern(g_proxy.bypass, nullptr);
    if (md == nullptr) tmr_system_out_of_memory("malloc()");
    int rc = pcre2_match(g_proxy.bypass, reinterpret_cast<PCRE2_SPTR>(host),
                         PCRE2_ZERO_TERMINATED, 0, 0, md, nullptr);
    pcre2_match_data_free(md);
    if (rc >= 0) {
      cvc_logm("tmr_socket_get_host_proxy", CVC_LOG_TRACE, "TMR00396",
               "Host \"%s\" matches proxy bypass list", host);
      result = nullptr;
    }
  }
  cvc_unlock();
  return result;
}
