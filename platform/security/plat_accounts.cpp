// Accounts of a machine root and the access check of remote shares.
#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "fs/plat_path.h"
#include "kobj/plat_winerr.h"
#include "net/plat_hostnet.h"
#include "plat_root.h"
#include "registry/plat_registry.h"
#include "security/plat_security.h"
#include "security/plat_security_internal.h"
#include "security/plat_sid.h"

namespace {

// Accounts holds one subkey per account name; Domain holds the machine's Sid and NextRid.
const char kAccountsKey[] = "SAM\\Accounts";
const char kDomainKey[] = "SAM\\Domain";

bool is_dir(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A null or empty machine name means the local machine throughout this file.
bool local_machine(const char *machine) { return machine == nullptr || *machine == '\0'; }

// The machine root folder, or empty when the host has none.
std::string machine_root(const char *machine) {
  if (local_machine(machine)) return plat_machine_root();
  return plat_find_host_root(machine);
}

// Closes the handle on scope exit, so every early return in this file releases what it opened.
struct reg_key {
  plat_hkey h = nullptr;
  ~reg_key() {
    if (h != nullptr) plat_reg_close_key(h);
  }
};

// A string value without its terminator; false when absent.
bool read_string(plat_hkey key, const char *name, std::string *out) {
  uint32_t type = 0, size = 0;
  // The first query passes a null buffer to learn the size, and the second reads into a buffer of
  // that size. resize then keeps the size the second call reports.
  if (plat_reg_query_value(key, name, &type, nullptr, &size) != PLAT_REG_OK) return false;
  std::string data(size, '\0');
  // A present but empty value skips the second read and still yields true with an empty string.
  if (size != 0 && plat_reg_query_value(key, name, &type, data.data(), &size) != PLAT_REG_OK)
    return false;
  data.resize(size);
  // A multi-string keeps all its NULs for split_multi. Any other type is cut at its first NUL,
  // which drops the stored terminator.
  if (type == PLAT_REG_MULTI_SZ) {
    *out = data;
    return true;
  }
  const size_t nul = data.find('\0');
  if (nul != std::string::npos) data.resize(nul);
  *out = data;
  return true;
}

// Splits on NUL and skips empty pieces, so the closing double NUL adds nothing. "a\0b\0\0" gives
// {"a","b"}.
std::vector<std::string> split_multi(const std::string &data) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < data.size()) {
    size_t end = data.find('\0', i);
    if (end == std::string::npos) end = data.size();
    if (end > i) out.push_back(data.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

bool iequal(const std::string &a, const std::string &b) {
  // Equal lengths are required before the case-insensitive comparison.
  return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

// Stored password verifiers: "pbkdf2-sha256$<iterations>$<salt hex>$<key hex>",
// PBKDF2-HMAC-SHA256 over the password with a random 16-byte salt.
const char kHashScheme[] = "pbkdf2-sha256";
// Used for new verifiers only. verifier_matches uses the count stored in each verifier, so older
// verifiers with another count still check.
const int kHashIterations = 600000;
const size_t kSaltBytes = 16;
// 32 bytes is the SHA-256 output size; verifier_matches requires exactly this key length.
const size_t kKeyBytes = 32;

std::string to_hex(const unsigned char *p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; i++) {
    // Lower-case hex, high nibble first: byte 0x3a becomes "3a".
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// Accepts only the lower-case digits to_hex writes; an odd length or any other character fails.
// Empty text succeeds with an empty result.
bool from_hex(const std::string &text, std::vector<unsigned char> *out) {
  if (text.size() % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    int v = 0;
    for (size_t j = 0; j < 2; j++) {
      const char c = text[i + j];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) return false;
      v = v * 16 + d;
    }
    out->push_back(static_cast<unsigned char>(v));
  }
  return true;
}

bool derive(const std::string &password, const unsigned char *salt, size_t salt_size,
            int iterations, unsigned char *key, size_t key_size) {
  return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt,
                           static_cast<int>(salt_size), iterations, EVP_sha256(),
                           static_cast<int>(key_size), key) == 1;
}

// A new verifier of the password; empty when no random salt could be had.
std::string make_verifier(const std::string &password) {
  unsigned char salt[kSaltBytes], key[kKeyBytes];
  if (RAND_bytes(salt, sizeof salt) != 1) return std::string();
  if (!derive(password, salt, sizeof salt, kHashIterations, key, sizeof key)) return std::string();
  std::string out = std::string(kHashScheme) + "$" + std::to_string(kHashIterations) + "$" +
                    to_hex(salt, sizeof salt) + "$" + to_hex(key, sizeof key);
  // The derived key is wiped once it has been written as hex.
  OPENSSL_cleanse(key, sizeof key);
  return out;
}

// Verifiers already matched by a password in this process. The derivation
// is slow on purpose, and every file opened on a host checks the thread's
// credentials, so a match is remembered (in memory only) rather than derived
// again; a wrong password is derived every time.
std::mutex g_verified_mutex;
// Pairs of verifier and the password that matched it, at most kVerifiedMax entries, dropping the
// oldest first.
std::vector<std::pair<std::string, std::string>> g_verified;
const size_t kVerifiedMax = 64;

bool verifier_matches(const std::string &verifier, const std::string &password) {
  {
    std::lock_guard<std::mutex> lock(g_verified_mutex);
    // A hit needs the exact verifier text and the same password, compared in constant time once
    // the lengths agree.
    for (const auto &v : g_verified)
      if (v.first == verifier && v.second.size() == password.size() &&
          CRYPTO_memcmp(v.second.data(), password.data(), password.size()) == 0)
        return true;
  }
  // scheme $ iterations $ salt $ key
  size_t a = verifier.find('$');
  size_t b = a == std::string::npos ? a : verifier.find('$', a + 1);
  size_t c = b == std::string::npos ? b : verifier.find('$', b + 1);
  // A missing '$' leaves a, b and c all npos, so the test on c covers every short form. compare
  // checks that the text before the first '$' is exactly kHashScheme.
  if (c == std::string::npos || verifier.compare(0, a, kHashScheme) != 0) return false;
  const std::string iter_text = verifier.substr(a + 1, b - a - 1);
  // At most 9 digits keeps stoi within int: the largest is 999999999.
  if (iter_text.empty() || iter_text.size() > 9 ||
      iter_text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const int iterations = std::stoi(iter_text);
  std::vector<unsigned char> salt, want;
  // The salt must be non-empty and the stored key exactly kKeyBytes, so a truncated verifier fails
  // instead of matching a shorter prefix.
  if (iterations < 1 || !from_hex(verifier.substr(b + 1, c - b - 1), &salt) ||
      !from_hex(verifier.substr(c + 1), &want) || salt.empty() || want.size() != kKeyBytes)
    return false;
  unsigned char key[kKeyBytes];
  if (!derive(password, salt.data(), salt.size(), iterations, key, sizeof key)) return false;
  const bool ok = CRYPTO_memcmp(key, want.data(), sizeof key) == 0;
  OPENSSL_cleanse(key, sizeof key);
  // Only a successful match is cached, so every wrong password goes through the full derivation.
  if (ok) {
    std::lock_guard<std::mutex> lock(g_verified_mutex);
    if (g_verified.size() >= kVerifiedMax) g_verified.erase(g_verified.begin());
    g_verified.emplace_back(verifier, password);
  }
  return ok;
}

// One account as stored.
// An account's type as stored (accounts written without one are users).
uint32_t account_type(plat_hkey key) {
  // Type counts only as a 4-byte DWORD; a missing value or any other shape yields a user account.
  uint32_t type = 0, t = 0, tsize = sizeof type;
  return plat_reg_query_value(key, "Type", &t, &type, &tsize) == PLAT_REG_OK && t == PLAT_REG_DWORD &&
                 tsize == sizeof type
             ? type
             : PLAT_SID_TYPE_USER;
}

struct account {
  std::string verifier;
  std::string domain;
  uint32_t type = PLAT_SID_TYPE_USER;
  // Set only when Shares lists at least one name; otherwise every existing share is open to the
  // account.
  bool restricted = false;
  std::vector<std::string> shares;
};

// kNoMachine means no root folder or no hive; kNoAccountStore means no registry file or no
// Accounts key; kNoSuchAccount means the account key is missing.
enum lookup_result { kFound, kNoSuchAccount, kNoAccountStore, kNoMachine };

lookup_result load_account(const char *machine, const std::string &user, account *out) {
  const std::string root = machine_root(machine);
  if (root.empty()) return kNoMachine;
  // Reading must not create a store on a machine that has none.
  if (!is_file(root + "/registry.db")) return kNoAccountStore;
  reg_key hive, accounts, key;
  if (plat_reg_open_machine_hive(local_machine(machine) ? nullptr : machine, &hive.h) !=
      PLAT_REG_OK)
    return kNoMachine;
  if (plat_reg_open_key(hive.h, kAccountsKey, PLAT_KEY_READ, &accounts.h) != PLAT_REG_OK)
    return kNoAccountStore;
  // An empty name or one holding a backslash is refused, so the name can only open a direct subkey
  // of Accounts.
  if (user.empty() || user.find('\\') != std::string::npos ||
      plat_reg_open_key(accounts.h, user.c_str(), PLAT_KEY_READ, &key.h) != PLAT_REG_OK)
    return kNoSuchAccount;
  if (!read_string(key.h, "PasswordHash", &out->verifier)) {
    // An account written before passwords were stored as verifiers: the
    // clear password is replaced by its verifier the first time it is read.
    std::string clear;
    if (read_string(key.h, "Password", &clear)) {
      // The new verifier serves this check even if storing it fails. Password is deleted only
      // after PasswordHash was written, so a failed write leaves the old value to convert next
      // time.
      out->verifier = make_verifier(clear);
      reg_key rw;
      if (!out->verifier.empty() &&
          plat_reg_open_key(accounts.h, user.c_str(), PLAT_KEY_ALL_ACCESS, &rw.h) == PLAT_REG_OK &&
          plat_reg_set_value(rw.h, "PasswordHash", PLAT_REG_SZ, out->verifier.c_str(),
                             static_cast<uint32_t>(out->verifier.size() + 1)) == PLAT_REG_OK)
        plat_reg_delete_value(rw.h, "Password");
      OPENSSL_cleanse(clear.data(), clear.size());
    }
  }
  // A missing Domain leaves it empty, which domain_matches treats as no account domain.
  read_string(key.h, "Domain", &out->domain);
  out->type = account_type(key.h);
  std::string shares;
  if (read_string(key.h, "Shares", &shares)) {
    out->shares = split_multi(shares);
    out->restricted = !out->shares.empty();
  }
  return kFound;
}

// Whether the presented domain names this machine or the account's domain.
bool domain_matches(const std::string &domain, const account &a,
                    const std::vector<std::string> &machine_names) {
  // An empty domain or "." is accepted, as is the account's domain or any name of the machine,
  // compared case-insensitively.
  if (domain.empty() || domain == ".") return true;
  if (!a.domain.empty() && iequal(domain, a.domain)) return true;
  for (const std::string &n : machine_names)
    if (!n.empty() && iequal(domain, n)) return true;
  return false;
}

// Every failing check returns the same LOGON_FAILURE, so the result does not reveal which one
// failed. An empty verifier never matches.
uint32_t check_credentials(const account &a, const plat_credentials &c,
                           const std::vector<std::string> &machine_names) {
  // Only a user account logs on: a group or alias name is refused like an
  // unknown name, whatever password it was given.
  if (a.type != PLAT_SID_TYPE_USER) return PLAT_ERROR_LOGON_FAILURE;
  if (a.verifier.empty() || !verifier_matches(a.verifier, c.password))
    return PLAT_ERROR_LOGON_FAILURE;
  if (!domain_matches(c.domain, a, machine_names)) return PLAT_ERROR_LOGON_FAILURE;
  return 0;
}

// Host and share of a UNC path ("\\host\share\..." or "\\?\UNC\host\share\...").
void unc_parts(std::string path, std::string *host, std::string *share) {
  // Slashes become backslashes and the "\\?\UNC\" prefix becomes "\\". "//srv/data/x" gives host
  // "srv" and share "data". "\\srv" gives an empty share, and a path not starting with two
  // backslashes leaves both empty.
  for (char &c : path)
    if (c == '/') c = '\\';
  if (path.compare(0, 8, "\\\\?\\UNC\\") == 0) path = "\\\\" + path.substr(8);
  host->clear();
  share->clear();
  if (path.compare(0, 2, "\\\\") != 0) return;
  size_t i = 2;
  size_t end = path.find('\\', i);
  *host = path.substr(i, end == std::string::npos ? std::string::npos : end - i);
  if (end == std::string::npos) return;
  i = end + 1;
  end = path.find('\\', i);
  *share = path.substr(i, end == std::string::npos ? std::string::npos : end - i);
}

}  // namespace

// Null arguments count as empty strings. A missing account store is a logon failure here, while
// plat_check_share_access lets it through.
uint32_t plat_account_check(const char *machine, const char *user, const char *domain,
                            const char *password) {
  account a;
  switch (load_account(machine, user != nullptr ? user : "", &a)) {
    case kNoMachine: return PLAT_ERROR_BAD_NETPATH;
    case kNoAccountStore:
    case kNoSuchAccount: return PLAT_ERROR_LOGON_FAILURE;
    case kFound: break;
  }
  plat_credentials c{user != nullptr ? user : "", domain != nullptr ? domain : "",
                     password != nullptr ? password : ""};
  // A host is named by its address or by the literal IPv6 form of it
  // ("--1.ipv6-literal.net" is "::1"); a domain of either names it.
  std::vector<std::string> names;
  // For the local machine no names are added, so only an empty or "." domain or the account's own
  // domain matches.
  if (!local_machine(machine)) {
    names.push_back(machine);
    names.push_back(plat_host_address(machine));
  }
  return check_credentials(a, c, names);
}

namespace {

// The machine's SID, made on first use: S-1-5-21 and three random
// sub-authorities, as Windows makes one at installation.
uint32_t machine_sid(plat_hkey hive, std::string *out) {
  reg_key key;
  // Creates the Domain key when missing, so this both reads and writes the hive. A stored
  // non-empty Sid is returned unchanged.
  long rc = plat_reg_create_key(hive, kDomainKey, PLAT_KEY_ALL_ACCESS, &key.h, nullptr);
  if (rc != PLAT_REG_OK) return static_cast<uint32_t>(rc);
  if (read_string(key.h, "Sid", out) && !out->empty()) return 0;
  uint32_t r[3] = {0, 0, 0};
  // If getrandom cannot fill all 12 bytes, the three parts are derived from the time and the pid
  // instead.
  if (getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
    const uint64_t t = static_cast<uint64_t>(time(nullptr)) ^ static_cast<uint64_t>(getpid());
    r[0] = static_cast<uint32_t>(t);
    r[1] = static_cast<uint32_t>(t >> 32) ^ 0x5a5a5a5au;
    r[2] = static_cast<uint32_t>(t * 2654435761u);
  }
  *out = "S-1-5-21-" + std::to_string(r[0]) + "-" + std::to_string(r[1]) + "-" + std::to_string(r[2]);
  // *out holds the new SID even when storing it fails; the returned code reports the failure.
  rc = plat_reg_set_value(key.h, "Sid", PLAT_REG_SZ, out->c_str(),
                          static_cast<uint32_t>(out->size() + 1));
  return static_cast<uint32_t>(rc);
}

// The next free relative id of the machine's accounts (from 1000, as
// Windows numbers the accounts it did not make itself).
uint32_t next_rid(plat_hkey hive, uint32_t *rid) {
  reg_key key;
  long rc = plat_reg_create_key(hive, kDomainKey, PLAT_KEY_ALL_ACCESS, &key.h, nullptr);
  if (rc != PLAT_REG_OK) return static_cast<uint32_t>(rc);
  // A missing, wrongly typed or below-1000 NextRid starts again at 1000. A stored 1003 hands out
  // 1003 and stores 1004.
  uint32_t next = 1000, type = 0, size = sizeof next;
  if (plat_reg_query_value(key.h, "NextRid", &type, &next, &size) != PLAT_REG_OK ||
      type != PLAT_REG_DWORD || size != sizeof next || next < 1000)
    next = 1000;
  *rid = next;
  ++next;
  return static_cast<uint32_t>(
      plat_reg_set_value(key.h, "NextRid", PLAT_REG_DWORD, &next, sizeof next));
}

}  // namespace

uint32_t plat_machine_sid(const char *machine, std::string *out) {
  if (out == nullptr) return PLAT_ERROR_INVALID_PARAMETER;
  if (machine_root(machine).empty()) return PLAT_ERROR_BAD_NETPATH;
  reg_key hive;
  long rc = plat_reg_open_machine_hive(local_machine(machine) ? nullptr : machine, &hive.h);
  if (rc != PLAT_REG_OK) return static_cast<uint32_t>(rc);
  return machine_sid(hive.h, out);
}

uint32_t plat_account_set(const char *machine, const char *user, const char *password,
                          const char *domain, const char *shares, uint32_t type) {
  // The name must be non-empty and backslash-free so that it names exactly one subkey of Accounts.
  if (user == nullptr || *user == '\0' || std::strchr(user, '\\') != nullptr)
    return PLAT_ERROR_INVALID_PARAMETER;
  if (type != PLAT_SID_TYPE_USER && type != PLAT_SID_TYPE_GROUP && type != PLAT_SID_TYPE_ALIAS)
    return PLAT_ERROR_INVALID_PARAMETER;
  if (machine_root(machine).empty()) return PLAT_ERROR_BAD_NETPATH;
  reg_key hive, key;
  long rc = plat_reg_open_machine_hive(local_machine(machine) ? nullptr : machine, &hive.h);
  if (rc != PLAT_REG_OK) return static_cast<uint32_t>(rc);
  // Creating the key makes both Accounts and the account on first use.
  const std::string path = std::string(kAccountsKey) + "\\" + user;
  rc = plat_reg_create_key(hive.h, path.c_str(), PLAT_KEY_ALL_ACCESS, &key.h, nullptr);
  if (rc != PLAT_REG_OK) return static_cast<uint32_t>(rc);
  // A new account gets the machine's SID with the next relative id; the
  // well-known relative ids of the built-in accounts are kept for them.
  std::string sid;
  // An existing account keeps its Sid, so resetting its password or type leaves its identity
  // unchanged.
  if (!read_string(key.h, "Sid", &sid) || sid.empty()) {
    std::string base;
    uint32_t rc2 = machine_sid(hive.h, &base);
    if (rc2 != 0) return rc2;
    uint32_t rid = 0;
    // Administrator and Guest get 500 and 501 without advancing NextRid; every other new account
    // takes the next id.
    if (strcasecmp(user, "Administrator") == 0) rid = 500;
    else if (strcasecmp(user, "Guest") == 0) rid = 501;
    else if ((rc2 = next_rid(hive.h, &rid)) != 0) return rc2;
    sid = base + "-" + std::to_string(rid);
    rc = plat_reg_set_value(key.h, "Sid", PLAT_REG_SZ, sid.c_str(),
                            static_cast<uint32_t>(sid.size() + 1));
    if (rc != PLAT_REG_OK) return static_cast<uint32_t>(rc);
  }
  // Values are written in turn, and a failure stops there, leaving earlier values such as the Sid
  // in place.
  rc = plat_reg_set_value(key.h, "Type", PLAT_REG_DWORD, &type, sizeof type);
  if (rc != PLAT_REG_OK) return static_cast<uint32_t>(rc);
  // A null password is stored as the verifier of an empty one.
  const std::string verifier = make_verifier(password != nullptr ? password : "");
  // An empty verifier means no salt or key could be made, which is reported as NOT_ENOUGH_MEMORY.
  if (verifier.empty()) return PLAT_ERROR_NOT_ENOUGH_MEMORY;
  rc = plat_reg_set_value(key.h, "PasswordHash", PLAT_REG_SZ, verifier.c_str(),
                          static_cast<uint32_t>(verifier.size() + 1));
  // Any clear Password is removed only once its verifier is stored.
  if (rc == PLAT_REG_OK) plat_reg_delete_value(key.h, "Password");
  if (rc == PLAT_REG_OK) {
    // A null or empty domain removes the stored one instead of storing "".
    if (domain != nullptr && *domain != '\0')
      rc = plat_reg_set_value(key.h, "Domain", PLAT_REG_SZ, domain,
                              static_cast<uint32_t>(std::strlen(domain) + 1));
    else
      plat_reg_delete_value(key.h, "Domain");
  }
  if (rc == PLAT_REG_OK) {
    std::string multi;
    if (shares != nullptr) {
      std::string s = shares;
      size_t i = 0;
      // Splits on ';' into a multi-string, skipping empty entries. The loop ends because i passes
      // size once the last piece is taken. "a;;b" becomes "a\0b\0", and then the closing "\0" is
      // added.
      while (i <= s.size()) {
        size_t end = s.find(';', i);
        if (end == std::string::npos) end = s.size();
        if (end > i) multi += s.substr(i, end - i) + '\0';
        i = end + 1;
      }
    }
    // An empty list removes Shares, which makes the account unrestricted.
    if (multi.empty()) {
      plat_reg_delete_value(key.h, "Shares");
    } else {
      multi += '\0';
      rc = plat_reg_set_value(key.h, "Shares", PLAT_REG_MULTI_SZ, multi.data(),
                              static_cast<uint32_t>(multi.size()));
    }
  }
  return static_cast<uint32_t>(rc);
}

uint32_t plat_account_list(const char *machine, std::vector<plat_account_info> *out) {
  if (out == nullptr) return PLAT_ERROR_INVALID_PARAMETER;
  out->clear();
  const std::string root = machine_root(machine);
  if (root.empty()) return PLAT_ERROR_BAD_NETPATH;
  // No registry file or no Accounts key is success with an empty list, so listing never creates a
  // store.
  if (!is_file(root + "/registry.db")) return 0;
  reg_key hive, accounts;
  long rc = plat_reg_open_machine_hive(local_machine(machine) ? nullptr : machine, &hive.h);
  if (rc != PLAT_REG_OK) return static_cast<uint32_t>(rc);
  if (plat_reg_open_key(hive.h, kAccountsKey, PLAT_KEY_READ, &accounts.h) != PLAT_REG_OK) return 0;
  for (uint32_t i = 0;; ++i) {
    char name[256];
    // size is reset on each pass because the enumeration writes the name's length into it.
    uint32_t size = sizeof name;
    rc = plat_reg_enum_key(accounts.h, i, name, &size);
    if (rc == PLAT_REG_ERROR_NO_MORE_ITEMS) break;
    if (rc != PLAT_REG_OK) return static_cast<uint32_t>(rc);
    reg_key key;
    // A key that cannot be opened is skipped instead of failing the whole list.
    if (plat_reg_open_key(accounts.h, name, PLAT_KEY_READ, &key.h) != PLAT_REG_OK) continue;
    plat_account_info a;
    a.name = name;
    read_string(key.h, "Domain", &a.domain);
    read_string(key.h, "Sid", &a.sid);
    a.type = account_type(key.h);
    out->push_back(a);
  }
  return 0;
}

uint32_t plat_account_delete(const char *machine, const char *user) {
  if (user == nullptr || *user == '\0' || std::strchr(user, '\\') != nullptr)
    return PLAT_ERROR_INVALID_PARAMETER;
  if (machine_root(machine).empty()) return PLAT_ERROR_BAD_NETPATH;
  reg_key hive, accounts;
  long rc = plat_reg_open_machine_hive(local_machine(machine) ? nullptr : machine, &hive.h);
  if (rc != PLAT_REG_OK) return static_cast<uint32_t>(rc);
  rc = plat_reg_open_key(hive.h, kAccountsKey, PLAT_KEY_ALL_ACCESS, &accounts.h);
  if (rc != PLAT_REG_OK) return static_cast<uint32_t>(rc);
  // Removes the account's key with all values and subkeys beneath it.
  return static_cast<uint32_t>(plat_reg_delete_tree(accounts.h, user));
}

uint32_t plat_check_share_access(const std::string &path) {
  const plat_path_target t = plat_path_translate(path);
  // Only the host path kinds are checked; any other path is allowed at once with 0.
  switch (t.kind) {
    case PLAT_PATH_HOST_DRIVE:
    case PLAT_PATH_HOST_IPC:
    case PLAT_PATH_HOST_SHARE:
    case PLAT_PATH_HOST:
      break;
    default:
      return 0;
  }
  if (t.host_root.empty() || !is_dir(t.host_root)) return PLAT_ERROR_BAD_NETPATH;
  std::string host, share;
  unc_parts(path, &host, &share);
  if (t.kind == PLAT_PATH_HOST_DRIVE) {
    // Drive shares (C$ ...) exist only while the host offers its
    // administrative shares.
    plat_host_settings settings;
    // Drive shares are refused only when the settings were read and administrative shares are off;
    // unreadable settings let them through.
    if (plat_host_settings_read(t.host, &settings) == 0 && !settings.admin_shares)
      return PLAT_ERROR_BAD_NET_NAME;
  }
  if (t.kind == PLAT_PATH_HOST_SHARE || t.kind == PLAT_PATH_HOST_DRIVE) {
    // A named share or drive exists only when its native folder is a directory.
    const std::string base = plat_path_to_native("\\\\" + host + "\\" + share);
    if (!is_dir(base)) return PLAT_ERROR_BAD_NET_NAME;
  }
  account a;
  const plat_credentials *c = plat_thread_credentials();
  switch (load_account(t.host.c_str(), c != nullptr ? c->user : std::string(), &a)) {
    case kNoMachine: return PLAT_ERROR_BAD_NETPATH;
    // A host with no account store admits everyone, with or without credentials.
    case kNoAccountStore: return 0;
    // Without thread credentials the lookup runs with an empty name, which gives kNoSuchAccount
    // and so ACCESS_DENIED. With credentials naming no account the result is LOGON_FAILURE.
    case kNoSuchAccount: return c == nullptr ? PLAT_ERROR_ACCESS_DENIED : PLAT_ERROR_LOGON_FAILURE;
    case kFound: break;
  }
  if (c == nullptr) return PLAT_ERROR_ACCESS_DENIED;
  // The host named in the translated target and the host written in the path both count as machine
  // names for the domain check.
  const uint32_t rc = check_credentials(a, *c, {t.host, host});
  if (rc != 0) return rc;
  // A path naming only the host has no share, so the share list is not consulted. Otherwise the
  // share must appear in it, compared case-insensitively.
  if (a.restricted && !share.empty()) {
    bool allowed = false;
    for (const std::string &s : a.shares)
      if (iequal(s, share)) allowed = true;
    if (!allowed) return PLAT_ERROR_ACCESS_DENIED;
  }
  return 0;
}
