// Reaching a source's directory with its credentials: logon with new
// credentials (no validation at logon; the remote host checks them when
// its share is opened), per-thread impersonation, and the access check
// made before a remote directory is listed.
#include <unicode/ustring.h>

#include <string>

#include "cvc_log.h"
#include "ffc_handlers.h"
#include "security/plat_security.h"

namespace {

// Only ever points at string literals, so the pointer handed out stays valid. It is null until the
// first failure.
const char *g_last_error = nullptr;

constexpr int32_t kWideUnits = 260;

// UTF-8 into a buffer of 260 UTF-16 units (terminator included).
bool to_wide(const std::string &in, char16_t out[kWideUnits]) {
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = 0;
  u_strFromUTF8(reinterpret_cast<UChar *>(out), kWideUnits, &n, in.c_str(),
                static_cast<int32_t>(in.size()), &err);
  // Fails on a conversion error and on text that does not fit with its terminator. A 260-unit name
  // fills the buffer exactly, sets U_STRING_NOT_TERMINATED_WARNING and is rejected; 259 units fit.
  return U_SUCCESS(err) && err != U_STRING_NOT_TERMINATED_WARNING && n < kWideUnits;
}

bool logon(const std::string &user_name, const std::string &host, const std::string &password,
           plat_handle *token) {
  // Splits at the last slash or backslash, with slashes in the domain turned into backslashes.
  // "corp/ops\svc" gives domain "corp\ops" and user "svc".
  const size_t sep = user_name.find_last_of("\\/");
  std::string domain, user;
  if (sep == std::string::npos) {
    user = user_name;
  } else {
    domain = user_name.substr(0, sep);
    for (char &c : domain)
      if (c == '/') c = '\\';
    user = user_name.substr(sep + 1);
  }
  char16_t wuser[kWideUnits], wdomain[kWideUnits], wpassword[kWideUnits], whost[kWideUnits];
  if (!to_wide(user, wuser)) {
    g_last_error = "user name too long";
    return false;
  }
  if (!to_wide(domain, wdomain) || !to_wide(host, whost)) {
    g_last_error = "domain name too long";
    return false;
  }
  if (!to_wide(password, wpassword)) {
    g_last_error = "user password too long";
    return false;
  }
  // Without a domain in the user name, the host is passed in the domain's place.
  const uint32_t rc = plat_logon_user(wuser, domain.empty() ? whost : wdomain, wpassword,
                                      PLAT_LOGON32_LOGON_NEW_CREDENTIALS,
                                      PLAT_LOGON32_PROVIDER_DEFAULT, token);
  if (rc != 0) {
    g_last_error = "can't execute user logon";
    return false;
  }
  return true;
}

}  // namespace

const char *ffc_last_impersonation_error() { return g_last_error; }

bool impersonate(const std::string &user, plat_handle *token, const std::string &host,
                 const std::string &password) {
  const char *func = "impersonate";
  // The logon happens only while no token is held; later calls reuse the token. No token and no
  // user name means success without impersonating.
  if (*token == nullptr) {
    if (user.empty()) return true;
    if (!logon(user, host, password, token)) {
      cvc_logm(func, CVC_LOG_CRITICAL, "FFC00002", "Logon error: '%s'. Is host up?",
               g_last_error);
      return false;
    }
  }
  const uint32_t rc = plat_impersonate_logged_on_user(*token);
  if (rc != 0) {
    g_last_error = "can't proceed impersonate";
    cvc_log(rc, true, func, CVC_LOG_CRITICAL, "FFC00008",
            "Can't proceed impersonate to a host '%s' because '%s'. Is password correct?",
            host.c_str(), g_last_error);
    return false;
  }
  return true;
}

void ffc_revert_to_self() {
  // A failure is not logged here; it only replaces the last error text.
  if (plat_revert_to_self() != 0) g_last_error = "can't revert to self";
}

void ffc_release_token(plat_handle token) {
  // Reverts first, so the thread is not left impersonating through the token being closed.
  ffc_revert_to_self();
  plat_close_handle(token);
}

ffc_status ffc_check_directory_access(const char *directory) {
  const uint32_t rc = plat_check_share_access(directory);
  if (rc == 0) return FFC_STATUS_OK;
  // Any nonzero result is logged under the name ffc_find_first and reported as
  // FFC_STATUS_SEARCH_ERROR.
  cvc_log(rc, true, "ffc_find_first", CVC_LOG_CRITICAL, "FFC00404", "system search error");
  return FFC_STATUS_SEARCH_ERROR;
}
