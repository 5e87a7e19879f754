// SIDs in binary and string form, the well-known SIDs, and account look-up
// by SID and by name over a machine's accounts.
#include "security/plat_sid.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include "fs/plat_path.h"
#include "kobj/plat_winerr.h"
#include "plat_root.h"
#include "registry/plat_registry.h"
#include "security/plat_security.h"
#include "text/plat_utf16.h"

namespace {

struct well_known {
  const char *sid;
  const char *domain;
  const char *name;
  uint32_t use;
  const char *abbreviation;  // two-letter string form, or null
};

// Names as an English Windows shows them.
const well_known kWellKnown[] = {
    {"S-1-0-0", "", "NULL SID", PLAT_SID_TYPE_WELL_KNOWN_GROUP, nullptr},
    {"S-1-1-0", "", "Everyone", PLAT_SID_TYPE_WELL_KNOWN_GROUP, "WD"},
    {"S-1-2-0", "", "LOCAL", PLAT_SID_TYPE_WELL_KNOWN_GROUP, nullptr},
    {"S-1-3-0", "", "CREATOR OWNER", PLAT_SID_TYPE_WELL_KNOWN_GROUP, "CO"},
    {"S-1-3-1", "", "CREATOR GROUP", PLAT_SID_TYPE_WELL_KNOWN_GROUP, "CG"},
    {"S-1-5", "", "NT AUTHORITY", PLAT_SID_TYPE_DOMAIN, nullptr},
    {"S-1-5-1", "NT AUTHORITY", "DIALUP", PLAT_SID_TYPE_WELL_KNOWN_GROUP, nullptr},
    {"S-1-5-2", "NT AUTHORITY", "NETWORK", PLAT_SID_TYPE_WELL_KNOWN_GROUP, "NU"},
    {"S-1-5-3", "NT AUTHORITY", "BATCH", PLAT_SID_TYPE_WELL_KNOWN_GROUP, nullptr},
    {"S-1-5-4", "NT AUTHORITY", "INTERACTIVE", PLAT_SID_TYPE_WELL_KNOWN_GROUP, "IU"},
    {"S-1-5-6", "NT AUTHORITY", "SERVICE", PLAT_SID_TYPE_WELL_KNOWN_GROUP, "SU"},
    {"S-1-5-7", "NT AUTHORITY", "ANONYMOUS LOGON", PLAT_SID_TYPE_WELL_KNOWN_GROUP, "AN"},
    {"S-1-5-11", "NT AUTHORITY", "Authenticated Users", PLAT_SID_TYPE_WELL_KNOWN_GROUP, "AU"},
    {"S-1-5-18", "NT AUTHORITY", "SYSTEM", PLAT_SID_TYPE_WELL_KNOWN_GROUP, "SY"},
    {"S-1-5-19", "NT AUTHORITY", "LOCAL SERVICE", PLAT_SID_TYPE_WELL_KNOWN_GROUP, "LS"},
    {"S-1-5-20", "NT AUTHORITY", "NETWORK SERVICE", PLAT_SID_TYPE_WELL_KNOWN_GROUP, "NS"},
    {"S-1-5-32", "BUILTIN", "BUILTIN", PLAT_SID_TYPE_DOMAIN, nullptr},
    {"S-1-5-32-544", "BUILTIN", "Administrators", PLAT_SID_TYPE_ALIAS, "BA"},
    {"S-1-5-32-545", "BUILTIN", "Users", PLAT_SID_TYPE_ALIAS, "BU"},
    {"S-1-5-32-546", "BUILTIN", "Guests", PLAT_SID_TYPE_ALIAS, "BG"},
    {"S-1-5-32-547", "BUILTIN", "Power Users", PLAT_SID_TYPE_ALIAS, "PU"},
    {"S-1-5-32-551", "BUILTIN", "Backup Operators", PLAT_SID_TYPE_ALIAS, "BO"},
    {"S-1-5-32-573", "BUILTIN", "Event Log Readers", PLAT_SID_TYPE_ALIAS, nullptr},
};

bool local_machine(const char *machine) { return machine == nullptr || *machine == '\0'; }

// "\\addr" or "addr" -> "addr"; "" for the local machine.
std::string bare(const char *machine) { return local_machine(machine) ? std::string() : plat_host_name(machine); }

std::string upper(std::string s) {
  for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool iequal(const std::string &a, const std::string &b) {
  return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

// A remote look-up presents the thread's credentials to the host's IPC$.
uint32_t check_remote(const char *machine) {
  if (local_machine(machine)) return 0;
  const std::string m = bare(machine);
  if (m.empty()) return PLAT_ERROR_BAD_NETPATH;
  return plat_check_share_access("\\\\" + m + "\\IPC$");
}

// Parses "S-1-..." (ASCII) into binary; false when malformed.
bool parse_string_sid(const std::string &s, std::vector<uint8_t> *out) {
  if (s.size() < 4 || (s[0] != 'S' && s[0] != 's') || s[1] != '-') return false;
  std::vector<uint64_t> parts;
  size_t i = 2;
  while (true) {
    if (i >= s.size()) return false;
    uint64_t v = 0;
    size_t start = i;
    if (parts.size() == 1 && s.compare(i, 2, "0x") == 0) {
      i += 2;
      start = i;
      while (i < s.size() && std::isxdigit(static_cast<unsigned char>(s[i]))) {
        v = v * 16 + static_cast<uint64_t>(std::isdigit(static_cast<unsigned char>(s[i]))
                                               ? s[i] - '0'
                                               : (std::tolower(static_cast<unsigned char>(s[i])) - 'a' + 10));
        if (i - start >= 12) return false;
        ++i;
      }
    } else {
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
        v = v * 10 + static_cast<uint64_t>(s[i] - '0');
        if (v > 0xFFFFFFFFFFFFull) return false;
        ++i;
      }
    }
    if (i == start) return false;
    parts.push_back(v);
    if (i == s.size()) break;
    if (s[i] != '-') return false;
    ++i;
  }
  // revision, authority, 1..15 sub-authorities
  if (parts.size() < 3 || parts.size() > 17 || parts[0] != 1) return false;
  out->assign(8, 0);
  (*out)[0] = 1;
  (*out)[1] = static_cast<uint8_t>(parts.size() - 2);
  for (int b = 0; b < 6; ++b) (*out)[2 + b] = static_cast<uint8_t>(parts[1] >> (8 * (5 - b)));
  for (size_t k = 2; k < parts.size(); ++k) {
    if (parts[k] > 0xFFFFFFFFull) return false;
    for (int b = 0; b < 4; ++b) out->push_back(static_cast<uint8_t>(parts[k] >> (8 * b)));
  }
  return true;
}

std::string sid_string(const uint8_t *p) {
  uint64_t auth = 0;
  for (int b = 0; b < 6; ++b) auth = (auth << 8) | p[2 + b];
  std::string s = "S-" + std::to_string(p[0]) + "-";
  if (auth >> 32) {
    char buf[20];
    snprintf(buf, sizeof buf, "0x%012llX", static_cast<unsigned long long>(auth));
    s += buf;
  } else {
    s += std::to_string(auth);
  }
  for (int k = 0; k < p[1]; ++k) {
    const uint8_t *q = p + 8 + 4 * k;
    const uint32_t v = static_cast<uint32_t>(q[0]) | static_cast<uint32_t>(q[1]) << 8 |
                       static_cast<uint32_t>(q[2]) << 16 | static_cast<uint32_t>(q[3]) << 24;
    s += "-" + std::to_string(v);
  }
  return s;
}

// Writes a result text into a caller's buffer (size in characters).
void put(const std::u16string &text, char16_t *buf, uint32_t *size) {
  if (buf != nullptr) {
    std::memcpy(buf, text.data(), text.size() * sizeof(char16_t));
    buf[text.size()] = u'\0';
  }
  *size = static_cast<uint32_t>(text.size());
}

struct found_account {
  std::string sid, domain, name;
  uint32_t use = 0;
};

// Accounts of the machine, with the domain each shows.
uint32_t machine_accounts(const char *machine, std::vector<found_account> *out) {
  std::vector<plat_account_info> list;
  const uint32_t rc = plat_account_list(machine, &list);
  if (rc != 0) return rc;
  const std::string mname = plat_machine_name(machine);
  for (const plat_account_info &a : list)
    out->push_back({a.sid, a.domain.empty() ? mname : a.domain, a.name, a.type});
  return 0;
}

}  // namespace

bool plat_is_valid_sid(const void *sid, size_t size) {
  if (sid == nullptr || size < 8) return false;
  const auto *p = static_cast<const uint8_t *>(sid);
  return p[0] == 1 && p[1] <= 15 && 8u + 4u * p[1] <= size;
}

uint32_t plat_get_length_sid(const void *sid, size_t size) {
  if (!plat_is_valid_sid(sid, size)) return 0;
  return 8u + 4u * static_cast<const uint8_t *>(sid)[1];
}

uint32_t plat_convert_sid_to_string_sid(const void *sid, size_t size, std::u16string *out) {
  if (out == nullptr) return PLAT_ERROR_INVALID_PARAMETER;
  if (!plat_is_valid_sid(sid, size)) return PLAT_ERROR_INVALID_SID;
  *out = plat_utf8_to_utf16(sid_string(static_cast<const uint8_t *>(sid)));
  return 0;
}

uint32_t plat_convert_string_sid_to_sid(const char16_t *text, std::vector<uint8_t> *out) {
  if (text == nullptr || out == nullptr) return PLAT_ERROR_INVALID_PARAMETER;
  const std::string s = plat_utf16_to_utf8(std::u16string_view(text, plat_wcslen(text)));
  if (s.size() == 2) {
    for (const well_known &w : kWellKnown)
      if (w.abbreviation != nullptr && s == w.abbreviation)
        return parse_string_sid(w.sid, out) ? 0u : uint32_t{PLAT_ERROR_INVALID_SID};
    return PLAT_ERROR_INVALID_SID;
  }
  return parse_string_sid(s, out) ? 0u : uint32_t{PLAT_ERROR_INVALID_SID};
}

std::string plat_machine_name(const char *machine) {
  plat_hkey hive = nullptr, key = nullptr;
  std::string name;
  // A host without a registry has no name of its own (and gets no store
  // from being asked).
  const std::string root = local_machine(machine) ? plat_machine_root() : plat_host_root(machine);
  struct stat st;
  if (stat((root + "/registry.db").c_str(), &st) == 0 &&
      plat_reg_open_machine_hive(local_machine(machine) ? nullptr : machine, &hive) == PLAT_REG_OK) {
    if (plat_reg_open_key(hive, "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName",
                          PLAT_KEY_READ, &key) == PLAT_REG_OK) {
      char buf[256];
      uint32_t type = 0, size = sizeof buf - 1;
      if (plat_reg_query_value(key, "ComputerName", &type, buf, &size) == PLAT_REG_OK &&
          (type == PLAT_REG_SZ || type == PLAT_REG_EXPAND_SZ)) {
        buf[size] = '\0';
        name = buf;
      }
      plat_reg_close_key(key);
    }
    plat_reg_close_key(hive);
  }
  if (!name.empty()) return name;
  if (!local_machine(machine)) return upper(bare(machine));
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return "LOCALHOST";
  std::string h = host;
  return upper(h.substr(0, h.find('.')));
}

uint32_t plat_lookup_account_sid(const char *machine, const void *sid, size_t sid_size,
                                 char16_t *name, uint32_t *name_size, char16_t *domain,
                                 uint32_t *domain_size, uint32_t *use) {
  if (name_size == nullptr || domain_size == nullptr || use == nullptr)
    return PLAT_ERROR_INVALID_PARAMETER;
  if (!plat_is_valid_sid(sid, sid_size)) return PLAT_ERROR_INVALID_SID;
  uint32_t rc = check_remote(machine);
  if (rc != 0) return rc;
  const std::string text = sid_string(static_cast<const uint8_t *>(sid));
  found_account hit;
  bool found = false;
  for (const well_known &w : kWellKnown)
    if (text == w.sid) {
      hit = {w.sid, w.domain, w.name, w.use};
      found = true;
    }
  if (!found) {
    std::vector<found_account> accounts;
    rc = machine_accounts(machine, &accounts);
    if (rc != 0) return rc;
    for (const found_account &a : accounts)
      if (iequal(a.sid, text)) {
        hit = a;
        found = true;
      }
    // The machine's own SID (the domain of its accounts); a machine without
    // accounts has none yet, and a look-up does not make one.
    std::string msid;
    if (!found && !accounts.empty() && plat_machine_sid(machine, &msid) == 0 && iequal(msid, text)) {
      hit = {text, "", plat_machine_name(machine), PLAT_SID_TYPE_DOMAIN};
      found = true;
    }
  }
  if (!found) return PLAT_ERROR_NONE_MAPPED;
  const std::u16string n = plat_utf8_to_utf16(hit.name), d = plat_utf8_to_utf16(hit.domain);
  if (name == nullptr || domain == nullptr || *name_size <= n.size() || *domain_size <= d.size()) {
    *name_size = static_cast<uint32_t>(n.size() + 1);
    *domain_size = static_cast<uint32_t>(d.size() + 1);
    return PLAT_ERROR_INSUFFICIENT_BUFFER;
  }
  put(n, name, name_size);
  put(d, domain, domain_size);
  *use = hit.use;
  return 0;
}

uint32_t plat_lookup_account_name(const char *machine, const char16_t *account, void *sid,
                                  uint32_t *sid_size, char16_t *domain, uint32_t *domain_size,
                                  uint32_t *use) {
  if (account == nullptr || sid_size == nullptr || domain_size == nullptr || use == nullptr)
    return PLAT_ERROR_INVALID_PARAMETER;
  uint32_t rc = check_remote(machine);
  if (rc != 0) return rc;
  const std::string full = plat_utf16_to_utf8(std::u16string_view(account, plat_wcslen(account)));
  const size_t slash = full.find('\\');
  const bool qualified = slash != std::string::npos;
  std::string want_domain = qualified ? full.substr(0, slash) : std::string();
  const std::string want_name = qualified ? full.substr(slash + 1) : full;
  const std::string mname = plat_machine_name(machine);
  if (want_domain == ".") want_domain = mname;
  if (want_name.empty()) return PLAT_ERROR_NONE_MAPPED;
  std::vector<found_account> candidates;
  rc = machine_accounts(machine, &candidates);
  if (rc != 0) return rc;
  for (const well_known &w : kWellKnown) candidates.push_back({w.sid, w.domain, w.name, w.use});
  const found_account *hit = nullptr;
  for (const found_account &a : candidates) {
    if (!iequal(a.name, want_name)) continue;
    if (qualified && !iequal(a.domain, want_domain) &&
        !(a.use == PLAT_SID_TYPE_DOMAIN && want_domain.empty()))
      continue;
    hit = &a;
    break;
  }
  found_account machine_itself;
  const bool has_accounts = candidates.size() > sizeof kWellKnown / sizeof kWellKnown[0];
  if (hit == nullptr && !qualified && has_accounts && iequal(want_name, mname)) {
    std::string msid;
    rc = plat_machine_sid(machine, &msid);
    if (rc != 0) return rc;
    machine_itself = {msid, mname, mname, PLAT_SID_TYPE_DOMAIN};
    hit = &machine_itself;
  }
  if (hit == nullptr) return PLAT_ERROR_NONE_MAPPED;
  std::vector<uint8_t> bin;
  if (!parse_string_sid(hit->sid, &bin)) return PLAT_ERROR_NONE_MAPPED;
  const std::u16string d =
      plat_utf8_to_utf16(hit->use == PLAT_SID_TYPE_DOMAIN && hit->domain.empty() ? hit->name : hit->domain);
  if (sid == nullptr || domain == nullptr || *sid_size < bin.size() || *domain_size <= d.size()) {
    *sid_size = static_cast<uint32_t>(bin.size());
    *domain_size = static_cast<uint32_t>(d.size() + 1);
    return PLAT_ERROR_INSUFFICIENT_BUFFER;
  }
  std::memcpy(sid, bin.data(), bin.size());
  *sid_size = static_cast<uint32_t>(bin.size());
  put(d, domain, domain_size);
  *use = hit->use;
  return 0;
}
