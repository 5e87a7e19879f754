// Directory search of the collector: the OS search under the stream's mask,
// narrowed by an exact, case-sensitive mask matcher.
#include "ffc_find.h"

#include <unicode/ustring.h>

#include <cstring>

#include "cvc_log.h"
#include "kobj/plat_winerr.h"

namespace {

constexpr size_t kWideSize = PLAT_MAX_PATH;  // 260 UTF-16 units

// UTF-8 to UTF-16 into out[0..capacity); the number of units, or -1 when
// the text is not UTF-8 or does not fit.
int32_t to_wide(const char *in, char16_t *out, int32_t capacity) {
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = 0;
  u_strFromUTF8(out, capacity, &n, in, -1, &err);
  if (U_FAILURE(err) || n > capacity) return -1;
  return n;
}

// A found name in UTF-8 into 260 bytes (with its terminator); false when it
// does not fit or does not convert.
bool to_narrow(const char16_t *in, char out[FFC_NAME_SIZE]) {
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = 0;
  u_strToUTF8(out, FFC_NAME_SIZE, &n, in, -1, &err);
  return U_SUCCESS(err) && err != U_STRING_NOT_TERMINATED_WARNING &&
         n < static_cast<int32_t>(FFC_NAME_SIZE);
}

// Walks OS entries from `data` on until one is kept: 0 with its name, or
// the OS error that ended the walk.
uint32_t next_kept(ffc_find_handle *h, plat_find_data *data, uint32_t rc,
                   char name[FFC_NAME_SIZE]) {
  for (; rc == PLAT_ERROR_SUCCESS; rc = plat_find_next(h->os, data)) {
    if (data->attributes & PLAT_FILE_ATTRIBUTE_DIRECTORY) continue;
    char utf8[FFC_NAME_SIZE];
    if (!to_narrow(data->name, utf8)) continue;
    if (!ffc_mask_match(h->mask, utf8)) continue;
    std::memcpy(name, utf8, std::strlen(utf8) + 1);
    return PLAT_ERROR_SUCCESS;
  }
  return rc;
}

}  // namespace

bool ffc_mask_match(const char *mask, const char *name) {
  // Greedy matching with one resume point at the last "*": equivalent to
  // trying every position after each star, without the exponential cost of
  // doing so recursively.
  const char *star = nullptr;  // mask just after the last star run
  const char *resume = nullptr;  // name position that star run is tried at
  const char *m = mask, *n = name;
  for (;;) {
    if (*m == '*') {
      while (*m == '*' || *m == '?') ++m;
      if (*m == '\0') return true;
      star = m;
      resume = n;
      continue;
    }
    if (*n == '\0') {
      if (*m == '\0') return true;
    } else if (*m != '\0' && (*m == '?' || *m == *n)) {
      ++m;
      ++n;
      continue;
    }
    // Mismatch: let the last star take one more byte.
    if (star == nullptr || *resume == '\0') return false;
    m = star;
    n = ++resume;
  }
}

ffc_status ffc_find_first(const char *directory, const char *mask, char name[FFC_NAME_SIZE],
                   ffc_find_handle **handle) {
  const char *func = "ffc_find_first";
  if (handle != nullptr) *handle = nullptr;
  if (directory == nullptr || mask == nullptr || name == nullptr || handle == nullptr)
    return FFC_STATUS_BAD_ARGUMENT;
  char16_t path[kWideSize];
  const int32_t dir_len = to_wide(directory, path, kWideSize);
  if (dir_len < 0) {
    cvc_logm(func, CVC_LOG_CRITICAL, "FFC00401", "invalid path '%s'", directory);
    return FFC_STATUS_BAD_ARGUMENT;
  }
  if (static_cast<size_t>(dir_len) + 1 > kWideSize) {
    cvc_logm(func, CVC_LOG_CRITICAL, "FFC00402", "path too long '%s'", directory);
    return FFC_STATUS_BAD_ARGUMENT;
  }
  // Directory, backslash and mask, with the terminator, within 260 units.
  path[dir_len] = u'\\';
  const int32_t room = static_cast<int32_t>(kWideSize) - dir_len - 1;
  const int32_t mask_len = to_wide(mask, path + dir_len + 1, room);
  if (mask_len < 0 || mask_len >= room || std::strlen(mask) >= FFC_NAME_SIZE) {
    cvc_logm(func, CVC_LOG_CRITICAL, "FFC00403",
             "Either search mask is invalid or full path overflows length limit: '%s/%s'",
             directory, mask);
    return FFC_STATUS_BAD_ARGUMENT;
  }
  path[dir_len + 1 + mask_len] = u'\0';

  auto *h = new ffc_find_handle{};
  std::memcpy(h->mask, mask, std::strlen(mask) + 1);
  plat_find_data data;
  uint32_t rc = plat_find_first(path, &data, &h->os);
  if (rc == PLAT_ERROR_SUCCESS) rc = next_kept(h, &data, rc, name);
  if (rc == PLAT_ERROR_SUCCESS) {
    *handle = h;
    return FFC_STATUS_OK;
  }
  ffc_find_close(h);
  if (rc == PLAT_ERROR_FILE_NOT_FOUND || rc == PLAT_ERROR_NO_MORE_FILES)
    return FFC_STATUS_NO_MORE;
  cvc_log(rc, true, func, CVC_LOG_CRITICAL, "FFC00404", "system search error");
  return FFC_STATUS_SEARCH_ERROR;
}

ffc_status ffc_find_next(ffc_find_handle *handle, char name[FFC_NAME_SIZE]) {
  if (handle == nullptr || name == nullptr) return FFC_STATUS_BAD_ARGUMENT;
  plat_find_data data;
  uint32_t rc = next_kept(handle, &data, plat_find_next(handle->os, &data), name);
  if (rc == PLAT_ERROR_SUCCESS) return FFC_STATUS_OK;
  if (rc == PLAT_ERROR_NO_MORE_FILES) return FFC_STATUS_NO_MORE;
  cvc_log(rc, true, "ffc_find_next", CVC_LOG_CRITICAL, "FFC00405", "system search error");
  return FFC_STATUS_SEARCH_ERROR;
}

void ffc_find_close(ffc_find_handle *handle) {
  if (handle == nullptr) return;
  plat_find_close(handle->os);
  delete handle;
}
