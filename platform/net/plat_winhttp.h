// The machine's default HTTP proxy settings in WinHTTP form: an access type,
// a proxy list and a bypass list, as a WinHTTP client reads them with its
// default-proxy query.
//
// Where the settings come from:
// 1. The stored setting of the machine root, when present: the binary
//    registry value "WinHttpSettings" of the key
//    "SOFTWARE\Microsoft\Windows\CurrentVersion\Internet Settings\Connections"
//    (under HKEY_LOCAL_MACHINE), laid out as Windows keeps it:
//      u32 structure tag (0x18 or 0x28; not checked)
//      u32 change counter (not checked)
//      u32 flags: 0x1 direct, 0x2 a named proxy is set
//      u32 length, then that many bytes: the proxy list
//      u32 length, then that many bytes: the bypass list
//    (little-endian; the texts without terminator). Anything after the
//    bypass list is ignored. plat_winhttp_set_default_proxy writes it;
//    `cvsys reg import` can too.
// 2. Otherwise the standard environment variables of the process:
//    http_proxy, https_proxy and no_proxy (each also in upper case; the
//    lower-case name wins when both are set), translated as described at
//    plat_winhttp_proxy_from_environment.
//
// Texts are 8-bit (UTF-8) like the rest of the layer's 8-bit flavour.
#pragma once

#include <cstdint>

enum : uint32_t {
  PLAT_WINHTTP_ACCESS_TYPE_NO_PROXY = 1,
  PLAT_WINHTTP_ACCESS_TYPE_NAMED_PROXY = 3,
};

// The default proxy configuration. With the named-proxy access type
// `proxy` holds the proxy list ("host:port", or "http=host:port;
// https=host:port", entries separated by ";" or blanks) and `proxy_bypass`
// the bypass list ("<local>;*.example.com", or null when there is none).
// With the no-proxy access type both are null. The strings belong to the
// caller: release each with plat_winhttp_free.
struct plat_winhttp_proxy_info {
  uint32_t access_type = PLAT_WINHTTP_ACCESS_TYPE_NO_PROXY;
  char *proxy = nullptr;
  char *proxy_bypass = nullptr;
};

// The machine's default proxy configuration: 0, or a Windows error code
// (13 when the stored setting is malformed, or the registry's error when
// the stored value cannot be read). On error `info` holds the no-proxy
// access type and no strings.
uint32_t plat_winhttp_get_default_proxy(plat_winhttp_proxy_info *info);

// Releases a string returned in plat_winhttp_proxy_info (null is fine).
void plat_winhttp_free(char *text);

// Stores the machine's default proxy configuration (the registry value
// above, creating its key): access type 3 with a proxy list and an
// optional bypass list, or access type 1 for a direct connection. A null
// `info` deletes the stored setting, so that the environment applies
// again. 0 or the registry's error code; 87 for another access type or a
// named proxy without a list.
uint32_t plat_winhttp_set_default_proxy(const plat_winhttp_proxy_info *info);

// The translation of the environment into WinHTTP form, on the given
// values (each may be null or empty):
// - every proxy URL loses an "http://" scheme prefix (other schemes stay)
//   and anything from the first "/" after the host on;
// - equal HTTP and HTTPS proxies give one "host:port" entry that serves
//   both; different ones give "http=A;https=B"; only one of them gives
//   "http=A" or "https=B" alone;
// - no proxy at all gives the no-proxy access type;
// - no_proxy entries (separated by "," or blanks) become bypass entries
//   joined with ";": "*" stays, ".example.com" becomes "*.example.com",
//   "example.com" becomes "example.com;*.example.com" (the name and every
//   name below it), a ":port" suffix and IPv6 brackets are dropped, and
//   entries in address/prefix form ("10.0.0.0/8"), which the bypass list
//   cannot express, are left out.
// Returns 0; the strings as for plat_winhttp_get_default_proxy.
uint32_t plat_winhttp_proxy_from_environment(const char *http_proxy,
                                             const char *https_proxy,
                                             const char *no_proxy,
                                             plat_winhttp_proxy_info *info);
