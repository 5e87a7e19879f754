// Security identifiers and account look-up (the ConvertSidToStringSidW /
// ConvertStringSidToSidW / LookupAccountSidW / LookupAccountNameW family),
// with Windows semantics and Windows error codes.
//
// A SID is kept in its binary form, as Windows stores it in event records:
//   byte 0      revision (1)
//   byte 1      number of sub-authorities n (0..15)
//   bytes 2..7  identifier authority, 48-bit big-endian
//   then n      sub-authorities, 32-bit little-endian
// so a SID takes 8 + 4n bytes, at most 68.
//
// Names. The well-known SIDs (SYSTEM, LOCAL SERVICE, NETWORK SERVICE,
// Everyone, BUILTIN\Administrators, BUILTIN\Users ...) are built in and
// resolve on every machine. Each machine root holds its accounts
// (plat_security.h); an account's SID is the machine's SID (S-1-5-21-a-b-c,
// made once per machine root and kept in its registry) followed by the
// account's relative id. The machine's name (the domain of its accounts) is
// the registry value
//   SYSTEM\CurrentControlSet\Control\ComputerName\ComputerName "ComputerName"
// and, when that is missing, the host name of this computer (local machine)
// or the host's address (remote host), in upper case.
//
// Look-ups on a remote host (machine not null or empty) present the calling
// thread's impersonated credentials to the host, as a share access of its
// IPC$ does (plat_check_share_access): 53, 5 or 1326 when refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr size_t PLAT_SECURITY_MAX_SID_SIZE = 68;

// Kinds of account a name stands for (SID_NAME_USE).
enum : uint32_t {
  PLAT_SID_TYPE_USER = 1,
  PLAT_SID_TYPE_GROUP = 2,
  PLAT_SID_TYPE_DOMAIN = 3,
  PLAT_SID_TYPE_ALIAS = 4,
  PLAT_SID_TYPE_WELL_KNOWN_GROUP = 5,
  PLAT_SID_TYPE_DELETED_ACCOUNT = 6,
  PLAT_SID_TYPE_INVALID = 7,
  PLAT_SID_TYPE_UNKNOWN = 8,
  PLAT_SID_TYPE_COMPUTER = 9,
  PLAT_SID_TYPE_LABEL = 10,
};

enum : uint32_t {
  PLAT_ERROR_NONE_MAPPED = 1332,  // no account has that name or SID
  PLAT_ERROR_INVALID_SID = 1337,  // not a well-formed SID
};

// IsValidSid: whether size bytes at sid hold one well-formed SID (its
// length, 8 + 4n, within size; revision 1; n at most 15).
bool plat_is_valid_sid(const void *sid, size_t size);

// GetLengthSid of a valid SID (8 + 4n); 0 when plat_is_valid_sid fails.
uint32_t plat_get_length_sid(const void *sid, size_t size);

// ConvertSidToStringSidW: "S-1-5-21-...". The authority is decimal below
// 2^32, else "0x" and 12 hexadecimal digits. 1337 for an invalid SID.
uint32_t plat_convert_sid_to_string_sid(const void *sid, size_t size, std::u16string *out);

// ConvertStringSidToSidW: "S-1-..." (decimal or 0x authority, 1 to 15
// sub-authorities in 32 bits; "S" in either case) or one of the
// two-letter forms of the well-known SIDs ("SY", "LS", "NS", "WD", "BA",
// "BU", "BG", "AU", "AN", "IU", "NU", "SU"). 1337 for anything else.
uint32_t plat_convert_string_sid_to_sid(const char16_t *text, std::vector<uint8_t> *out);

// LookupAccountSidW. machine: null or "" for the local machine, else an
// address as in a UNC path ("127.0.0.2", "\\127.0.0.2"). name and domain
// receive terminated text; *name_size and *domain_size are their sizes in
// characters on entry and, on success, the lengths written without the
// terminator. When either is too small: 122, both sizes set to what is
// needed with the terminator (the buffers are not written). Results:
// 0, 1337 (invalid SID), 1332 (no account has it; also a SID of the
// machine's domain with an unknown relative id), 53/5/1326 (remote host
// refused), 87 (null size pointers or use).
uint32_t plat_lookup_account_sid(const char *machine, const void *sid, size_t sid_size,
                                 char16_t *name, uint32_t *name_size, char16_t *domain,
                                 uint32_t *domain_size, uint32_t *use);

// LookupAccountNameW: the account named "name" or "domain\name" (domain:
// the machine's name, ".", "NT AUTHORITY", "BUILTIN", an account's own
// domain, or none), names compared without regard to case. sid receives
// the SID (*sid_size: its room in bytes on entry, its length on exit);
// domain as for plat_lookup_account_sid (the domain the account was found
// in). 122 with the sizes needed when a buffer is too small. 1332 when
// no account has the name.
uint32_t plat_lookup_account_name(const char *machine, const char16_t *account, void *sid,
                                  uint32_t *sid_size, char16_t *domain, uint32_t *domain_size,
                                  uint32_t *use);

// The machine's SID in string form (S-1-5-21-a-b-c), made and stored on
// first use: 0, 53 (no machine root) or a registry error.
uint32_t plat_machine_sid(const char *machine, std::string *out);

// The machine's name as accounts show it (see above).
std::string plat_machine_name(const char *machine);
