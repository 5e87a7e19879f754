// Logon, impersonation and access to remote hosts (the LogonUserW /
// ImpersonateLoggedOnUser / RevertToSelf family), with Windows semantics
// and Windows error codes.
//
// Logon. A logon returns a token: a handle (plat_kobj.h, kind
// PLAT_HANDLE_TOKEN, closed with plat_close_handle) holding the user, the
// domain and the password. Logon type 9 ("new credentials") does not
// validate anything, as on Windows: the credentials are only presented
// when a remote host is reached. Types 2 (interactive) and 3 (network)
// validate them against the local machine's accounts first (1326 when they
// do not match).
//
// Impersonation is per thread: a thread that impersonates a token presents
// its credentials to remote hosts until it reverts; other threads keep the
// process's own identity. Local files are always reached with the
// process's own identity (new-credentials tokens change only outbound
// access).
//
// Accounts. Each machine root holds its accounts in its registry
// (registry.db), one key per account:
//
//   HKLM\SAM\Accounts\<name>      (names compare without regard to case)
//       "Sid"       REG_SZ        the account's SID (string form)
//       "Type"      REG_DWORD     1 user, 2 group, 4 alias
//       "PasswordHash" REG_SZ     the password's verifier, never the password:
//                                 "pbkdf2-sha256$<iterations>$<salt>$<key>"
//                                 (PBKDF2-HMAC-SHA256, random 16-byte salt,
//                                 hex). An older "Password" value in the
//                                 clear is replaced by its verifier when the
//                                 account is first read.
//       "Domain"    REG_SZ        optional: the account's domain
//       "Shares"    REG_MULTI_SZ  optional: the only shares the account may
//                                 open (without regard to case; "C$",
//                                 "IPC$" and other administrative shares
//                                 included); absent: every share
//
//   HKLM\SAM\Domain "Sid"        the machine's SID; "NextRid" the next
//                                 relative id
//
// A host whose registry has no SAM\Accounts key (or no registry at all)
// keeps no accounts and admits everyone: a host made with "cvsys host add"
// is reachable until accounts are added to it.
//
// Remote access. A path \\host\share\... (plat_path.h) is checked against
// the host's accounts with the calling thread's credentials:
//   53   (bad net path)  the host has no machine root
//   67   (bad net name)  the share does not exist on the host (a drive
//                        share C$ ... also when the host offers no
//                        administrative shares: plat_hostnet.h)
//   5    (access denied) the host keeps accounts and the thread presents no
//                        credentials, or the account may not open the share
//   1326 (logon failure) unknown user name, wrong password, or a domain that
//                        is neither the host, ".", nor the account's domain
// Paths of this machine (drive letters, native paths) always pass.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kobj/plat_kobj.h"

enum : uint32_t {
  PLAT_LOGON32_LOGON_INTERACTIVE = 2,
  PLAT_LOGON32_LOGON_NETWORK = 3,
  PLAT_LOGON32_LOGON_NEW_CREDENTIALS = 9,
  PLAT_LOGON32_PROVIDER_DEFAULT = 0,
};

// Handle kind of a logon token.
inline constexpr int PLAT_HANDLE_TOKEN = 0x102;

// LogonUserW. user may not be null or empty (87); domain and password may
// be null (empty). Logon types 2, 3 and 9 with the default provider (0);
// other types or providers give 87. 0 with *token set, or the Windows
// error with *token null.
uint32_t plat_logon_user(const char16_t *user, const char16_t *domain, const char16_t *password,
                         uint32_t logon_type, uint32_t provider, plat_handle *token);

// ImpersonateLoggedOnUser: the calling thread presents the token's
// credentials from now on (the token may be closed afterwards). 6 for a
// null handle or one that is not a token.
uint32_t plat_impersonate_logged_on_user(plat_handle token);

// RevertToSelf: the calling thread takes the process's identity again.
// Always 0 (also when the thread was not impersonating).
uint32_t plat_revert_to_self();

// Whether the calling thread impersonates; user and domain (may be null)
// receive the presented names.
bool plat_thread_is_impersonating(std::string *user, std::string *domain);

// Access to the share a path names, with the thread's current credentials:
// 0, or one of the codes above.
uint32_t plat_check_share_access(const std::string &path);

// Checks credentials against a machine's accounts (machine: null or "" for
// the local machine, else an address as in a UNC path): 0, 53 (no machine
// root), 1326 (no such account, a group or alias rather than a user,
// another password, or a foreign domain).
// A machine that keeps no accounts accepts nothing here (1326).
uint32_t plat_account_check(const char *machine, const char *user, const char *domain,
                            const char *password);

// Creates or replaces an account of a machine (machine as above): 0, 53,
// 87 for an empty name or one with a backslash, or a registry error.
// domain and shares may be null; shares is a list of names separated by
// ';' (empty: every share).
// type: PLAT_SID_TYPE_USER (1), _GROUP (2) or _ALIAS (4) (plat_sid.h),
// else 87. A new account gets a SID of the machine (plat_sid.h): relative
// id 500 for "Administrator", 501 for "Guest", else the next from 1000; a
// replaced account keeps its SID.
uint32_t plat_account_set(const char *machine, const char *user, const char *password,
                          const char *domain, const char *shares, uint32_t type = 1);

// One account as listed (the password is never handed out).
struct plat_account_info {
  std::string name;
  std::string domain;  // its own domain; empty: the machine's
  std::string sid;     // string form
  uint32_t type = 1;
};
// The accounts of a machine, in name order: 0 (an empty list when the
// machine keeps none), 53, or a registry error.
uint32_t plat_account_list(const char *machine, std::vector<plat_account_info> *out);
// Removes an account: 0, 2 when there is none, 53, or a registry error.
uint32_t plat_account_delete(const char *machine, const char *user);
