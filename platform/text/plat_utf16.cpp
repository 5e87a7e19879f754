#include "text/plat_utf16.h"

#include <unicode/ustring.h>

std::u16string plat_utf8_to_utf16(std::string_view in) {
  std::u16string out;
  if (in.empty()) return out;
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = 0;
  u_strFromUTF8WithSub(nullptr, 0, &n, in.data(), static_cast<int32_t>(in.size()), 0xFFFD,
                       nullptr, &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return out;
  out.resize(static_cast<size_t>(n));
  err = U_ZERO_ERROR;
  u_strFromUTF8WithSub(reinterpret_cast<UChar *>(out.data()), n, &n, in.data(),
                       static_cast<int32_t>(in.size()), 0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) out.clear();
  return out;
}

std::string plat_utf16_to_utf8(std::u16string_view in) {
  std::string out;
  if (in.empty()) return out;
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = 0;
  const auto *src = reinterpret_cast<const UChar *>(in.data());
  u_strToUTF8WithSub(nullptr, 0, &n, src, static_cast<int32_t>(in.size()), 0xFFFD, nullptr, &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return out;
  out.resize(static_cast<size_t>(n));
  err = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), n, &n, src, static_cast<int32_t>(in.size()), 0xFFFD, nullptr,
                     &err);
  if (U_FAILURE(err)) out.clear();
  return out;
}

size_t plat_wcslen(const char16_t *s) {
  size_t n = 0;
  if (s != nullptr)
    while (s[n] != u'\0') ++n;
  return n;
}
