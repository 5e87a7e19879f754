// UTF-8 <-> UTF-16 conversion for the layer's Windows-shaped interfaces
// (wide text is char16_t; the 8-bit "ANSI" text of this build is UTF-8).
#pragma once

#include <string>
#include <string_view>

// UTF-8 to UTF-16; invalid bytes become U+FFFD.
std::u16string plat_utf8_to_utf16(std::string_view in);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string plat_utf16_to_utf8(std::u16string_view in);
// Length of a terminated UTF-16 text (0 for null).
size_t plat_wcslen(const char16_t *s);
