// Host facts for the host metadata: DHCP servers, the computer name, the
// host's own addresses and the OS version.
#include "tmr_host_facts.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "cvc_log.h"
#include "kobj/plat_winerr.h"
#include "tmr_system.h"

namespace {

// Cache for tmr_system_get_os_version_info: an empty first byte means not yet built, and once
// filled every later call returns this same buffer.
char g_os_version[512];

// --- DHCP leases ---------------------------------------------------------------

std::string read_small_file(const std::string &path) {
  std::string out;
  FILE *f = fopen(path.c_str(), "re");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0 && out.size() < (1u << 20)) out.append(buf, n);
  fclose(f);
  return out;
}

bool parse_ipv4(std::string_view text, in_addr *out) {
  // inet_pton needs NUL-terminated text, so the view is copied. Only a bare dotted quad passes, so
  // surrounding spaces make it fail.
  std::string s(text);
  return inet_pton(AF_INET, s.c_str(), out) == 1;
}

// The DHCP server of an interface from the lease the host's DHCP client
// keeps: systemd-networkd's lease file, else the last dhclient lease for the
// interface. False when there is none.
bool lease_dhcp_server(const char *ifname, in_addr *server) {
  // A name with no index (0) skips the systemd-networkd lease file and goes straight to the
  // dhclient files.
  unsigned idx = if_nametoindex(ifname);
  if (idx != 0) {
    std::string text = read_small_file("/run/systemd/netif/leases/" + std::to_string(idx));
    // Searching for the newline-prefixed key keeps it at the start of a line; a key on the very
    // first line has no newline before it, which the next line covers.
    size_t at = text.find("\nSERVER_ADDRESS=");
    if (at == std::string::npos && std::string_view(text).starts_with("SERVER_ADDRESS=")) at = 0;
    if (at != std::string::npos) {
      size_t b = text.find('=', at) + 1;
      size_t e = text.find('\n', b);
      if (parse_ipv4(std::string_view(text).substr(b, e == std::string::npos ? e : e - b), server))
        return true;
    }
  }
  // The files are tried in this order. The first file holding a usable lease for the interface
  // ends the search, even if a later file has a newer one.
  const std::string files[] = {
      std::string("/var/lib/dhcp/dhclient.") + ifname + ".leases",
      "/var/lib/dhcp/dhclient.leases",
      std::string("/var/lib/dhclient/dhclient-") + ifname + ".leases",
      "/var/lib/dhclient/dhclient.leases",
  };
  bool found = false;
  for (const std::string &file : files) {
    std::string text = read_small_file(file);
    // Lease blocks in order; the last one for the interface counts.
    size_t pos = 0;
    while ((pos = text.find("lease {", pos)) != std::string::npos) {
      // A block runs from "lease {" up to its first '}'. With no '}', pos jumps to the end, so an
      // unterminated block is the last one examined.
      size_t end = text.find('}', pos);
      std::string_view block = std::string_view(text).substr(
          pos, end == std::string::npos ? std::string::npos : end - pos);
      pos = end == std::string::npos ? text.size() : end;
      // This is the exact dhclient form, e.g. interface "eth0"; so a name that is only a prefix of
      // another does not match.
      std::string want = std::string("interface \"") + ifname + "\";";
      if (block.find(want) == std::string_view::npos) continue;
      size_t opt = block.find("option dhcp-server-identifier ");
      if (opt == std::string_view::npos) continue;
      size_t b = opt + strlen("option dhcp-server-identifier ");
      size_t e = block.find(';', b);
      in_addr a;
      // Each matching block overwrites *server, so the last valid lease in the file is the one
      // returned.
      if (e != std::string_view::npos && parse_ipv4(block.substr(b, e - b), &a)) {
        *server = a;
        found = true;
      }
    }
    if (found) return true;
  }
  return false;
}

// Each call grows the array by exactly one slot and aborts on allocation failure. The slot is
// zeroed first, so bytes past len stay 0; len must not exceed sizeof(sockaddr_storage).
void append_slot(uint32_t *count, sockaddr_storage **list, const sockaddr *sa, size_t len) {
  auto *grown = static_cast<sockaddr_storage *>(
      realloc(*list, (static_cast<size_t>(*count) + 1) * sizeof(sockaddr_storage)));
  if (grown == nullptr) tmr_system_out_of_memory("realloc()");
  *list = grown;
  memset(&grown[*count], 0, sizeof(sockaddr_storage));
  memcpy(&grown[*count], sa, len);
  ++*count;
}

// --- computer name -------------------------------------------------------------

enum computer_name_kind {
  NAME_PHYSICAL_DNS_HOSTNAME,
  NAME_DNS_HOSTNAME,
  NAME_PHYSICAL_NETBIOS,
  NAME_NETBIOS,
};

// One kind of computer name into buf of *size bytes: 0 and the length in
// *size, or 234 with the size needed, or the error of the host query.
uint32_t computer_name(computer_name_kind kind, char *buf, uint32_t *size) {
  // Passing size - 1 into a zeroed buffer keeps the name NUL-terminated even if gethostname
  // truncates it.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return plat_errno_to_winerr(errno);
  // Only the part before the first dot is used, so "web01.example.com" becomes "web01". The
  // NetBIOS kinds then cut it to 15 characters and upper-case it.
  std::string name(host, strcspn(host, "."));
  if (kind == NAME_PHYSICAL_NETBIOS || kind == NAME_NETBIOS) {
    name = name.substr(0, 15);
    for (char &c : name) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  }
  // On success *size is the length without the NUL. For "web01" with *size 255, 6 bytes are copied
  // and *size becomes 5.
  if (name.size() + 1 > *size) {
    *size = static_cast<uint32_t>(name.size() + 1);
    return PLAT_ERROR_MORE_DATA;
  }
  memcpy(buf, name.c_str(), name.size() + 1);
  *size = static_cast<uint32_t>(name.size());
  return 0;
}

}  // namespace

// --- host information --------------------------------------------------------------

bool tmr_system_get_dhcp_srvs(uint32_t *count, struct sockaddr_storage **list) {
  *count = 0;
  *list = nullptr;
  cvc_logm(__func__, CVC_LOG_DEBUG, "TMR00212", "Querying network interfaces");
  struct ifaddrs *ifs = nullptr;
  if (getifaddrs(&ifs) != 0) {
    cvc_log(plat_errno_to_winerr(errno), true, __func__, CVC_LOG_ERROR, "TMR00213",
            "Could not query network interfaces");
    return false;
  }
  // One adapter per interface name, in the order the interfaces come.
  for (struct ifaddrs *a = ifs; a != nullptr; a = a->ifa_next) {
    bool first = true;
    // getifaddrs gives one entry per address of an interface, so only an interface's first entry
    // is handled.
    for (struct ifaddrs *b = ifs; b != a; b = b->ifa_next)
      if (strcmp(a->ifa_name, b->ifa_name) == 0) first = false;
    if (!first) continue;
    if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_RUNNING) == 0) {
      cvc_logm(__func__, CVC_LOG_DEBUG, "TMR00214", "Adapter %s: Down", a->ifa_name);
      continue;
    }
    in_addr server{};
    bool leased = lease_dhcp_server(a->ifa_name, &server);
    uint32_t host_order = ntohl(server.s_addr);
    // A zero or all-ones server address counts as no lease.
    if (leased && host_order != 0 && host_order != 0xFFFFFFFFu) {
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &server, text, sizeof text);
      cvc_logm(__func__, CVC_LOG_TRACE, "TMR00215", "Adapter %s (API): DHCP server %s",
               a->ifa_name, text);
      sockaddr_in sin{};
      sin.sin_family = AF_INET;
      sin.sin_addr = server;
      // The port stays 0; the slot is zero-filled past the sockaddr_in.
      append_slot(count, list, reinterpret_cast<const sockaddr *>(&sin), sizeof sin);
    } else {
      cvc_logm(__func__, CVC_LOG_DEBUG, "TMR00216",
               "Adapter %s (API): DHCP disabled or no lease", a->ifa_name);
    }
  }
  freeifaddrs(ifs);
  return true;
}

uint32_t tmr_system_get_computer_name(char name[256]) {
  const computer_name_kind kinds[] = {NAME_PHYSICAL_DNS_HOSTNAME, NAME_DNS_HOSTNAME,
                                      NAME_PHYSICAL_NETBIOS, NAME_NETBIOS};
  // 255 keeps one byte of the 256-byte buffer spare beyond the NUL that computer_name copies.
  uint32_t size = 255;
  uint32_t err = 0;
  for (computer_name_kind kind : kinds) {
    err = computer_name(kind, name, &size);
    if (err == 0 && name[0] != '\0') return 0;
    // A successful query that yields an empty name counts as not found, so the next kind is tried.
    if (err == 0) err = PLAT_ERROR_NOT_FOUND;
  }
  name[0] = '\0';
  return err;
}

int tmr_system_get_local_addrs(uint32_t *count, struct sockaddr_storage **list) {
  *count = 0;
  *list = nullptr;
  // The addresses the host's own name stands for: those of its interfaces
  // that are up, without the loopback ones.
  struct ifaddrs *ifs = nullptr;
  if (getifaddrs(&ifs) != 0) return errno == ENOMEM ? 10055 : 11003;
  for (struct ifaddrs *a = ifs; a != nullptr; a = a->ifa_next) {
    // Entries without an address are skipped, as are interfaces that are down or loopback. Of the
    // rest, only IPv4 and IPv6 entries are kept.
    if (a->ifa_addr == nullptr || (a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_LOOPBACK))
      continue;
    if (a->ifa_addr->sa_family == AF_INET)
      append_slot(count, list, a->ifa_addr, sizeof(sockaddr_in));
    else if (a->ifa_addr->sa_family == AF_INET6)
      append_slot(count, list, a->ifa_addr, sizeof(sockaddr_in6));
  }
  freeifaddrs(ifs);
  return 0;
}

const char *tmr_system_get_os_version_info() {
  // A null result leaves the cache empty, so a failed call is retried on the next call.
  if (g_os_version[0] != '\0') return g_os_version;
  // The product name of the host: os-release's PRETTY_NAME, else NAME.
  std::string product;
  uint32_t err = PLAT_ERROR_FILE_NOT_FOUND;
  for (const char *file : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::string text = read_small_file(file);
    if (text.empty()) continue;
    // err is FILE_NOT_FOUND only when neither file has text. Once a file is read, a missing key
    // reports NOT_FOUND.
    err = PLAT_ERROR_NOT_FOUND;
    for (const char *key : {"PRETTY_NAME=", "NAME="}) {
      // The key must start the text or follow a newline, so "NAME=" does not match inside
      // "PRETTY_NAME=".
      size_t at = std::string_view(text).starts_with(key) ? 0 : text.find(std::string("\n") + key);
      if (at == std::string::npos) continue;
      size_t b = text.find('=', at) + 1;
      size_t e = text.find('\n', b);
      std::string v = text.substr(b, e == std::string::npos ? std::string::npos : e - b);
      // Matching quotes are stripped, e.g. "\"Example OS 1\"" becomes Example OS 1.
      if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0])
        v = v.substr(1, v.size() - 2);
      if (!v.empty()) {
        product = v.substr(0, 255);
        break;
      }
    }
    // Only the first non-empty file is parsed, so /usr/lib/os-release is read only when
    // /etc/os-release is missing or empty.
    break;
  }
  if (product.empty()) {
    cvc_log(err, true, __func__, CVC_LOG_WARNING, "TMR00203", "Unable to get Windows product name");
    product = "Windows NT";
  }
  struct utsname u;
  if (uname(&u) != 0) {
    cvc_log(plat_errno_to_winerr(errno), true, __func__, CVC_LOG_ERROR, "TMR00204",
            "Unable to get Windows version info");
    return nullptr;
  }
  unsigned major = 0, minor = 0, build = 0;
  // A release like "6.1.0-13-amd64" yields 6, 1 and 0; fields sscanf cannot read stay 0.
  sscanf(u.release, "%u.%u.%u", &major, &minor, &build);
  const char *service_pack = "";  // the host has none
  const char *arch = "unknown";
  if (strcmp(u.machine, "x86_64") == 0)
    arch = "x86_64";
  else if (strcmp(u.machine, "ia64") == 0)
    arch = "ia64";
  else if (u.machine[0] == 'i' && strcmp(u.machine + 2, "86") == 0)
    arch = "x86";
  // With service_pack empty, the third field is always "RTM", e.g. "Example OS 1; 6.1.0; RTM;
  // x86_64". Longer text is cut to 511 bytes.
  snprintf(g_os_version, sizeof g_os_version, "%s; %u.%u.%u; %s; %s", product.c_str(), major,
           minor, build, *service_pack != '\0' ? service_pack : "RTM", arch);
  return g_os_version;
}
