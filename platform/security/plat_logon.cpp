// Logon tokens and per-thread impersonation.
#include <sys/eventfd.h>
#include <unistd.h>
#include <unicode/ustring.h>

#include <new>
#include <optional>

#include "kobj/plat_winerr.h"
#include "security/plat_security.h"
#include "security/plat_security_internal.h"

namespace {

struct token_data {
  plat_credentials creds;
  uint32_t logon_type;
};

void destroy_token(void *data) { delete static_cast<token_data *>(data); }

thread_local std::optional<plat_credentials> t_impersonation;

// UTF-16 text (null is empty) to UTF-8; false when it is not valid.
bool to_utf8(const char16_t *in, std::string *out) {
  out->clear();
  if (in == nullptr || *in == u'\0') return true;
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = 0;
  u_strToUTF8(nullptr, 0, &n, reinterpret_cast<const UChar *>(in), -1, &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return false;
  out->resize(static_cast<size_t>(n));
  err = U_ZERO_ERROR;
  u_strToUTF8(out->data(), n, &n, reinterpret_cast<const UChar *>(in), -1, &err);
  return U_SUCCESS(err);
}

}  // namespace

const plat_credentials *plat_thread_credentials() {
  return t_impersonation ? &*t_impersonation : nullptr;
}

uint32_t plat_logon_user(const char16_t *user, const char16_t *domain, const char16_t *password,
                         uint32_t logon_type, uint32_t provider, plat_handle *token) {
  if (token == nullptr) return PLAT_ERROR_INVALID_PARAMETER;
  *token = nullptr;
  if (user == nullptr || *user == u'\0' || provider != PLAT_LOGON32_PROVIDER_DEFAULT)
    return PLAT_ERROR_INVALID_PARAMETER;
  if (logon_type != PLAT_LOGON32_LOGON_INTERACTIVE && logon_type != PLAT_LOGON32_LOGON_NETWORK &&
      logon_type != PLAT_LOGON32_LOGON_NEW_CREDENTIALS)
    return PLAT_ERROR_INVALID_PARAMETER;
  auto *data = new (std::nothrow) token_data();
  if (data == nullptr) return PLAT_ERROR_NOT_ENOUGH_MEMORY;
  data->logon_type = logon_type;
  if (!to_utf8(user, &data->creds.user) || !to_utf8(domain, &data->creds.domain) ||
      !to_utf8(password, &data->creds.password)) {
    delete data;
    return PLAT_ERROR_INVALID_PARAMETER;
  }
  if (logon_type != PLAT_LOGON32_LOGON_NEW_CREDENTIALS) {
    const uint32_t rc = plat_account_check(nullptr, data->creds.user.c_str(),
                                           data->creds.domain.c_str(),
                                           data->creds.password.c_str());
    if (rc != 0) {
      delete data;
      return rc == PLAT_ERROR_BAD_NETPATH ? PLAT_ERROR_LOGON_FAILURE : rc;
    }
  }
  // A token is not waitable; the descriptor only gives the handle a body.
  const int fd = eventfd(0, EFD_CLOEXEC);
  if (fd < 0) {
    delete data;
    return plat_errno_to_winerr(errno);
  }
  plat_handle h = plat_make_fd_handle(PLAT_HANDLE_TOKEN, fd, data, destroy_token);
  if (h == nullptr) {
    close(fd);
    delete data;
    return PLAT_ERROR_NOT_ENOUGH_MEMORY;
  }
  *token = h;
  return 0;
}

uint32_t plat_impersonate_logged_on_user(plat_handle token) {
  if (token == nullptr || plat_handle_kind(token) != PLAT_HANDLE_TOKEN) return PLAT_ERROR_INVALID_HANDLE;
  const auto *data = static_cast<const token_data *>(plat_handle_data(token));
  if (data == nullptr) return PLAT_ERROR_INVALID_HANDLE;
  t_impersonation = data->creds;
  return 0;
}

uint32_t plat_revert_to_self() {
  t_impersonation.reset();
  return 0;
}

bool plat_thread_is_impersonating(std::string *user, std::string *domain) {
  if (!t_impersonation) return false;
  if (user != nullptr) *user = t_impersonation->user;
  if (domain != nullptr) *domain = t_impersonation->domain;
  return true;
}
