// Addresses and names of the host: parsing, formatting and classifying IP
// addresses, reverse resolution with the host-name rule, the address lists
// of a gathering, and the standalone path (the host's own addresses and
// computer name).
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "cvc_host_internal.h"
#include "cvc_log.h"
#include "kobj/plat_winerr.h"
#include "tmr_host_facts.h"
#include "tmr_system.h"

namespace {

// Top-level domains a reverse-resolved name may end in: the root zone of
// early 2013 (two-letter country codes, the generic domains and the
// internationalised ones in ACE form), sorted byte-wise for binary search.
const char *const kTopLevelDomains[] = {
    "ac", "ad", "ae", "aero", "af", "ag", "ai", "al", "am", "an", "ao", "aq", "ar", "arpa", "as",
    "asia", "at", "au", "aw", "ax", "az", "ba", "bb", "bd", "be", "bf", "bg", "bh", "bi", "biz",
    "bj", "bm", "bn", "bo", "br", "bs", "bt", "bv", "bw", "by", "bz", "ca", "cat", "cc", "cd",
    "cf", "cg", "ch", "ci", "ck", "cl", "cm", "cn", "co", "com", "coop", "cr", "cu", "cv", "cw",
    "cx", "cy", "cz", "de", "dj", "dk", "dm", "do", "dz", "ec", "edu", "ee", "eg", "er", "es",
    "et", "eu", "fi", "fj", "fk", "fm", "fo", "fr", "ga", "gb", "gd", "ge", "gf", "gg", "gh",
    "gi", "gl", "gm", "gn", "gov", "gp", "gq", "gr", "gs", "gt", "gu", "gw", "gy", "hk", "hm",
    "hn", "hr", "ht", "hu", "id", "ie", "il", "im", "in", "info", "int", "io", "iq", "ir", "is",
    "it", "je", "jm", "jo", "jobs", "jp", "ke", "kg", "kh", "ki", "km", "kn", "kp", "kr", "kw",
    "ky", "kz", "la", "lb", "lc", "li", "lk", "lr", "ls", "lt", "lu", "lv", "ly", "ma", "mc",
    "md", "me", "mg", "mh", "mil", "mk", "ml", "mm", "mn", "mo", "mobi", "mp", "mq", "mr", "ms",
    "mt", "mu", "museum", "mv", "mw", "mx", "my", "mz", "na", "name", "nc", "ne", "net", "nf",
    "ng", "ni", "nl", "no", "np", "nr", "nu", "nz", "om", "org", "pa", "pe", "pf", "pg", "ph",
    "pk", "pl", "pm", "pn", "post", "pr", "pro", "ps", "pt", "pw", "py", "qa", "re", "ro", "rs",
    "ru", "rw", "sa", "sb", "sc", "sd", "se", "sg", "sh", "si", "sj", "sk", "sl", "sm", "sn",
    "so", "sr", "st", "su", "sv", "sx", "sy", "sz", "tc", "td", "tel", "tf", "tg", "th", "tj",
    "tk", "tl", "tm", "tn", "to", "tp", "tr", "travel", "tt", "tv", "tw", "tz", "ua", "ug", "uk",
    "us", "uy", "uz", "va", "vc", "ve", "vg", "vi", "vn", "vu", "wf", "ws", "xn--0zwm56d",
    "xn--11b5bs3a9aj6g", "xn--3e0b707e", "xn--45brj9c", "xn--80akhbyknj4f", "xn--80ao21a",
    "xn--90a3ac", "xn--9t4b11yi5a", "xn--clchc0ea0b2g2a9gcd", "xn--deba0ad", "xn--fiqs8s",
    "xn--fiqz9s", "xn--fpcrj9c3d", "xn--fzc2c9e2c", "xn--g6w251d", "xn--gecrj9c", "xn--h2brj9c",
    "xn--hgbk6aj7f53bba", "xn--hlcj6aya9esc7a", "xn--j1amh", "xn--j6w193g", "xn--jxalpdlp",
    "xn--kgbechtv", "xn--kprw13d", "xn--kpry57d", "xn--l1acc", "xn--lgbbat1ad8j", "xn--mgb9awbf",
    "xn--mgbaam7a8h", "xn--mgbayh7gpa", "xn--mgbbh1a71e", "xn--mgbc0a9azcg", "xn--mgberp4a5d4ar",
    "xn--mgbx4cd0ab", "xn--o3cw4h", "xn--ogbpf8fl", "xn--p1ai", "xn--pgbs0dh", "xn--s9brj9c",
    "xn--wgbh1c", "xn--wgbl6a", "xn--xkc2al3hye2a", "xn--xkc2dl3a5ee0h", "xn--yfro4i67o",
    "xn--ygbi2ammx", "xn--zckzah", "xxx", "ye", "yt", "za", "zm", "zw",
};
constexpr size_t kTopLevelDomainCount = sizeof kTopLevelDomains / sizeof kTopLevelDomains[0];
static_assert(kTopLevelDomainCount == 318, "the 2013 root zone holds 318 labels");

// Resolution retries while the resolver answers "try again".
constexpr int kTryAgainLimit = 10;

// The Windows Sockets error that a getaddrinfo/getnameinfo result stands
// for, so that the log shows the numbers an administrator would look up.
int wsa_error(int eai) {
  switch (eai) {
    case EAI_AGAIN: return 11002;     // WSATRY_AGAIN
    case EAI_NONAME: return 11001;    // WSAHOST_NOT_FOUND
    case EAI_FAIL: return 11003;      // WSANO_RECOVERY
    case EAI_NODATA: return 11004;    // WSANO_DATA
    case EAI_FAMILY: return 10047;    // WSAEAFNOSUPPORT
    case EAI_MEMORY: return 8;        // WSA_NOT_ENOUGH_MEMORY
    case EAI_SERVICE: return 10109;   // WSATYPE_NOT_FOUND
    case EAI_SOCKTYPE: return 10044;  // WSAESOCKTNOSUPPORT
    case EAI_BADFLAGS: return 10022;  // WSAEINVAL
    case EAI_OVERFLOW: return 10014;  // WSAEFAULT
    default: return 11003;
  }
}

const char *eai_text(int eai) {
  const char *text = plat_system_message(static_cast<uint32_t>(wsa_error(eai)));
  return text != nullptr ? text : gai_strerror(eai);
}

// Numeric resolution of an address text (any family, stream, TCP).
int numeric_addrinfo(const char *text, addrinfo **res) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  int rc;
  int tries = 0;
  do {
    rc = getaddrinfo(text, nullptr, &hints, res);
  } while (rc == EAI_AGAIN && ++tries < kTryAgainLimit);
  return rc;
}

socklen_t addr_len(const sockaddr *addr) {
  return addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

void lower(char *s) {
  for (; *s != '\0'; s++) *s = static_cast<char>(std::tolower(static_cast<unsigned char>(*s)));
}

// A reverse-resolved name is used only when it is a valid host name under
// a known top-level domain.
bool acceptable_name(const char *name) {
  if (!cvc_host_valid_hostname(name)) return false;
  const char *dot = std::strrchr(name, '.');
  return cvc_host_known_tld(dot != nullptr ? dot + 1 : name);
}

void append_line(std::string *list, const char *text) {
  *list += text;
  *list += '\n';
}

}  // namespace

int cvc_host_addr_class(const sockaddr *addr) {
  if (addr->sa_family == AF_INET) {
    uint32_t a = ntohl(reinterpret_cast<const sockaddr_in *>(addr)->sin_addr.s_addr);
    if ((a >> 24) == 10 || (a >> 20) == 0xAC1 || (a >> 16) == 0xC0A8) return CVC_ADDR_PRIVATE;
    if ((a >> 16) == 0xA9FE) return CVC_ADDR_LINK_LOCAL;
    if ((a >> 24) == 127) return CVC_ADDR_LOOPBACK;
    if ((a >> 28) == 0xE) return CVC_ADDR_MULTICAST;
    return CVC_ADDR_PUBLIC;
  }
  if (addr->sa_family == AF_INET6) {
    const uint8_t *b = reinterpret_cast<const sockaddr_in6 *>(addr)->sin6_addr.s6_addr;
    if ((b[0] & 0xFE) == 0xFC) return CVC_ADDR_PRIVATE;
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return CVC_ADDR_LINK_LOCAL;
    static const uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(b, kLoopback, 16) == 0) return CVC_ADDR_LOOPBACK;
    if (b[0] == 0xFF) return CVC_ADDR_MULTICAST;
    return CVC_ADDR_PUBLIC;
  }
  return CVC_ADDR_OTHER;
}

bool cvc_host_ip_aton(sockaddr_storage *slot, const char *text) {
  const char *func = "cvc_host_ip_aton";
  const char *shown = text != nullptr ? text : "";
  if (slot == nullptr) {
    cvc_logm(func, CVC_LOG_ERROR, "CVC00722", "Could not parse IP %s: No buffer space",
             shown);
    return false;
  }
  slot->ss_family = 0;
  if (text == nullptr || *text == '\0' || strcasecmp(text, "localhost") == 0 ||
      strcasecmp(text, "..localmachine") == 0) {
    cvc_logm(func, CVC_LOG_DEBUG, "CVC00723",
             "Could not parse IP %s: Empty or invalid input", shown);
    return false;
  }
  addrinfo *res = nullptr;
  int rc = numeric_addrinfo(text, &res);
  if (rc != 0) {
    cvc_logm(func, CVC_LOG_DEBUG, "CVC00713", "Could not parse IP %s: (%d) %s", text,
             wsa_error(rc), eai_text(rc));
    return false;
  }
  bool found = false;
  for (addrinfo *ai = res; ai != nullptr && !found; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    std::memset(slot, 0, sizeof *slot);
    std::memcpy(slot, ai->ai_addr, addr_len(ai->ai_addr));
    found = true;
  }
  freeaddrinfo(res);
  if (!found)
    cvc_logm(func, CVC_LOG_DEBUG, "CVC00714", "Could not parse IP %s", text);
  return found;
}

bool cvc_host_ip_ntoa(const sockaddr *addr, char *text, size_t size) {
  const char *func = "cvc_host_ip_ntoa";
  if (text == nullptr || size == 0) {
    cvc_logm(func, CVC_LOG_ERROR, "CVC00717",
             "Could not format IP address: No buffer space");
    return false;
  }
  text[0] = '\0';
  if (addr->sa_family != AF_INET && addr->sa_family != AF_INET6) {
    cvc_logm(func, CVC_LOG_ERROR, "CVC00718",
             "Could not format IP address: Unsupported family %d", addr->sa_family);
    return false;
  }
  int rc = getnameinfo(addr, addr_len(addr), text, static_cast<socklen_t>(size), nullptr, 0,
                       NI_NUMERICHOST | NI_NUMERICSERV);
  if (rc != 0) {
    cvc_logm(func, CVC_LOG_WARNING, "CVC00715", "Could not format IP address: (%d) %s",
             wsa_error(rc), eai_text(rc));
    text[0] = '\0';
    return false;
  }
  // A scoped IPv6 address is written with its numeric scope ("fe80::1%2"),
  // as Windows writes it, not with the interface name the resolver chose.
  char *percent = std::strchr(text, '%');
  if (percent != nullptr && addr->sa_family == AF_INET6) {
    uint32_t scope = reinterpret_cast<const sockaddr_in6 *>(addr)->sin6_scope_id;
    std::snprintf(percent, size - static_cast<size_t>(percent - text), "%%%u", scope);
  }
  lower(text);
  return true;
}

bool cvc_host_valid_hostname(const char *name) {
  size_t n = std::strlen(name);
  if (n == 0 || name[0] == '.' || name[n - 1] == '.' || std::strstr(name, "..") != nullptr)
    return false;
  for (size_t i = 0; i < n; i++) {
    char c = name[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool cvc_host_known_tld(const char *label) {
  size_t lo = 0, hi = kTopLevelDomainCount;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    int c = std::strcmp(label, kTopLevelDomains[mid]);
    if (c == 0) return true;
    if (c < 0)
      hi = mid;
    else
      lo = mid + 1;
  }
  return false;
}

bool cvc_host_resolve_ip(const char *addr_text, char name[256]) {
  const char *func = "cvc_host_resolve_ip";
  name[0] = '\0';
  addrinfo *res = nullptr;
  int rc = numeric_addrinfo(addr_text, &res);
  if (rc != 0) {
    cvc_logm(func, CVC_LOG_TRACE, "CVC00707", "Could not resolve IP %s: (%d) %s",
             addr_text, wsa_error(rc), eai_text(rc));
    return false;
  }
  bool found = false;
  for (addrinfo *ai = res; ai != nullptr && !found; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    rc = getnameinfo(ai->ai_addr, ai->ai_addrlen, name, 256, nullptr, 0,
                     NI_NAMEREQD | NI_NUMERICSERV);
    if (rc != 0) {
      cvc_logm(func, CVC_LOG_TRACE, "CVC00708", "Could not resolve IP %s: (%d) %s",
               addr_text, wsa_error(rc), eai_text(rc));
      continue;
    }
    lower(name);
    found = acceptable_name(name);
  }
  freeaddrinfo(res);
  if (!found) name[0] = '\0';
  return found;
}

void cvc_host_classify_address(const sockaddr *addr, cvc_host_addr_lists *lists) {
  int cls = cvc_host_addr_class(addr);
  if (cls != CVC_ADDR_PUBLIC && cls != CVC_ADDR_PRIVATE && cls != CVC_ADDR_LINK_LOCAL) return;
  char text[INET6_ADDRSTRLEN + 64];
  if (!cvc_host_ip_ntoa(addr, text, sizeof text)) return;
  bool v6 = addr->sa_family == AF_INET6;
  if (cls == CVC_ADDR_PUBLIC)
    append_line(v6 ? &lists->public_ipv6 : &lists->public_ipv4, text);
  else
    append_line(v6 ? &lists->local_ipv6 : &lists->local_ipv4, text);
}

void cvc_host_add_addresses(const cvc_host_addr_lists *lists, cvc_dict::dict *dict,
                            bool public_hostname_missing, bool local_hostname_missing) {
  const struct {
    const char *key;
    const std::string *text;
    bool is_public;
  } kLists[] = {
      {"public_ipv4", &lists->public_ipv4, true},
      {"public_ipv6", &lists->public_ipv6, true},
      {"local_ipv4", &lists->local_ipv4, false},
      {"local_ipv6", &lists->local_ipv6, false},
  };
  char public_name[256] = "";
  bool have_public_name = false;
  for (const auto &l : kLists) {
    std::set<std::string> set;
    size_t at = 0;
    while (at < l.text->size()) {
      size_t end = l.text->find_first_of("\r\n", at);
      if (end == std::string::npos) end = l.text->size();
      if (end > at) set.insert(l.text->substr(at, end - at));
      at = end + 1;
    }
    if (set.empty()) continue;
    cvc_dict::elem *e = dict->add_elem();
    e->set_key(l.key);
    cvc_dict::list *values = e->mutable_value()->mutable_list();
    for (const std::string &a : set) {
      values->add_elem()->set_str(a);
      if (l.is_public && public_hostname_missing && !have_public_name &&
          cvc_host_get_metadata_servers().reverse_dns)
        have_public_name = cvc_host_resolve_ip(a.c_str(), public_name);
    }
  }
  if (public_hostname_missing && have_public_name)
    cvc_host_dict_add_string(dict, "public_hostname", public_name);
  if (local_hostname_missing) {
    char computer[256];
    uint32_t err = tmr_system_get_computer_name(computer);
    if (err == 0) {
      lower(computer);
      cvc_host_dict_add_string(dict, "local_hostname", computer);
    } else {
      cvc_log(err, true, "cvc_host_add_addresses", CVC_LOG_WARNING, "CVC00706",
              "Could not retrieve local hostname");
    }
  }
}

bool fetch_local_metadata(cvc_dict::dict *dict) {
  uint32_t count = 0;
  sockaddr_storage *addrs = nullptr;
  int err = tmr_system_get_local_addrs(&count, &addrs);
  if (err != 0) {
    cvc_log(static_cast<uint32_t>(err), true, "fetch_local_metadata", CVC_LOG_ERROR, "CVC00704",
            "Could not extract local metadata");
    std::free(addrs);
    return false;
  }
  cvc_host_addr_lists lists;
  for (uint32_t i = 0; i < count; i++)
    cvc_host_classify_address(reinterpret_cast<const sockaddr *>(&addrs[i]), &lists);
  std::free(addrs);
  cvc_host_add_addresses(&lists, dict, true, true);
  cvc_logm("fetch_local_metadata", CVC_LOG_TRACE, "CVC00705",
           "Local metadata extracted successfully");
  return true;
}
