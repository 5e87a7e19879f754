// Modules loaded as data, their resources and message formatting (the
// LoadLibraryExW / FreeLibrary / FindResourceExW / LoadResource /
// FormatMessageW family), with Windows semantics and Windows error codes.
//
// A module is a PE32 or PE32+ file read into memory: its headers, its
// section table and its resource directory. No code is ever mapped or run,
// whatever flags the caller gives. Every offset read from a module is
// checked against the file and against the section it lies in: a malformed
// module gives an error code, never a read outside the file.
//
// Errors:
//   2, 3, 5, 53, 67, 1326, 1463  opening the file (plat_file.h)
//   193   (bad exe format) not a PE32/PE32+ file, or headers outside it
//   1812  (resource data not found) no resource directory, or a resource
//         directory or message table that is malformed (offsets outside the
//         file or the section, loops, overlapping or overrunning message
//         ranges, texts without their terminator)
//   1813 / 1814 / 1815  resource type / name / language not found
//   317   (message id not found) the message table has no such id
//   87    bad arguments, also an insert that names an argument beyond the
//         array given (the array is never read past its count)
//   122   the output buffer is too small
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct plat_module;
typedef plat_module *plat_hmodule;

enum : uint32_t {
  PLAT_ERROR_MR_MID_NOT_FOUND = 317,
  PLAT_ERROR_RESOURCE_DATA_NOT_FOUND = 1812,
  PLAT_ERROR_RESOURCE_TYPE_NOT_FOUND = 1813,
  PLAT_ERROR_RESOURCE_NAME_NOT_FOUND = 1814,
  PLAT_ERROR_RESOURCE_LANG_NOT_FOUND = 1815,
};

// LoadLibraryExW flags (accepted; a module is always data here).
inline constexpr uint32_t PLAT_DONT_RESOLVE_DLL_REFERENCES = 0x1;
inline constexpr uint32_t PLAT_LOAD_LIBRARY_AS_DATAFILE = 0x2;

// Resource types.
inline constexpr uint16_t PLAT_RT_STRING = 6;
inline constexpr uint16_t PLAT_RT_MESSAGETABLE = 11;
inline constexpr uint16_t PLAT_RT_VERSION = 16;
inline constexpr uint16_t PLAT_RT_MANIFEST = 24;

// A resource type or name: a number (MAKEINTRESOURCE) or a name. Names
// compare without regard to ASCII case, as Windows compares them (it
// upper-cases them when it builds the directory).
struct plat_res_id {
  bool is_name = false;
  uint16_t id = 0;
  std::u16string name;
  static plat_res_id number(uint16_t n) { return plat_res_id{false, n, {}}; }
  static plat_res_id text(std::u16string s) { return plat_res_id{true, 0, std::move(s)}; }
};

// Languages.
inline constexpr uint16_t PLAT_LANG_NEUTRAL = 0x0000;
inline constexpr uint16_t PLAT_LANG_USER_DEFAULT = 0x0400;
inline constexpr uint16_t PLAT_LANG_SYSTEM_DEFAULT = 0x0800;
inline constexpr uint16_t PLAT_LANG_EN_US = 0x0409;

// LoadLibraryExW(path, null, flags): 0 with *out, or an error above.
uint32_t plat_load_library_ex(const char16_t *path, uint32_t flags, plat_hmodule *out);
// Loads a module from bytes (the same checks; the bytes are copied).
uint32_t plat_load_module_from_memory(const void *data, size_t size, plat_hmodule *out);
// FreeLibrary (null is ignored).
void plat_free_library(plat_hmodule module);

// Whether the module is PE32+ (64-bit).
bool plat_module_is_pe32_plus(plat_hmodule module);

// The machine's language (LANGID): the registry value
// SYSTEM\CurrentControlSet\Control\Nls\Language "Default" (four hex digits)
// of the local machine, else 0x0409. A module takes it when it is loaded
// (as a process keeps its user's language).
uint16_t plat_machine_language();

// One resource found.
struct plat_resource {
  const uint8_t *data = nullptr;  // inside the module; valid until it is freed
  uint32_t size = 0;
  uint16_t language = 0;
  uint32_t code_page = 0;
};

// FindResourceExW + LoadResource + SizeofResource. language: a LANGID, or
// PLAT_LANG_NEUTRAL / PLAT_LANG_USER_DEFAULT / PLAT_LANG_SYSTEM_DEFAULT for
// the fallback order: the machine's language, its primary language with any
// sublanguage, neutral (0x0000, 0x0400, 0x0800), English (0x0409, then any
// English), then the first language the resource has. A specific language
// is looked up exactly (1815 when absent).
uint32_t plat_find_resource(plat_hmodule module, const plat_res_id &type, const plat_res_id &name,
                            uint16_t language, plat_resource *out);

// The types, the names of a type and the languages of a name, in directory
// order (EnumResourceTypes / Names / Languages). 1812 when the directory is
// malformed, 1813 / 1814 when a level is missing.
uint32_t plat_enum_resource_types(plat_hmodule module, std::vector<plat_res_id> *out);
uint32_t plat_enum_resource_names(plat_hmodule module, const plat_res_id &type,
                                  std::vector<plat_res_id> *out);
uint32_t plat_enum_resource_languages(plat_hmodule module, const plat_res_id &type,
                                      const plat_res_id &name, std::vector<uint16_t> *out);

// --- Message formatting (FormatMessageW) ---------------------------------------

inline constexpr uint32_t PLAT_FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
inline constexpr uint32_t PLAT_FORMAT_MESSAGE_FROM_STRING = 0x00000400;
inline constexpr uint32_t PLAT_FORMAT_MESSAGE_FROM_HMODULE = 0x00000800;
inline constexpr uint32_t PLAT_FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
inline constexpr uint32_t PLAT_FORMAT_MESSAGE_ARGUMENT_ARRAY = 0x00002000;
inline constexpr uint32_t PLAT_FORMAT_MESSAGE_MAX_WIDTH_MASK = 0x000000FF;

// One argument of an insert. A string argument under a numeric !printf!
// conversion is written as its text (its address means nothing here); a
// number under a string conversion is written in decimal.
struct plat_format_arg {
  enum kind_t : uint8_t { NUMBER, WIDE, ANSI } kind = NUMBER;
  uint64_t number = 0;
  const char16_t *wide = nullptr;  // terminated; null is "(null)"
  const char *ansi = nullptr;      // terminated UTF-8
  static plat_format_arg num(uint64_t v) { return {NUMBER, v, nullptr, nullptr}; }
  static plat_format_arg str(const char16_t *s) { return {WIDE, 0, s, nullptr}; }
  static plat_format_arg str8(const char *s) { return {ANSI, 0, nullptr, s}; }
};

// FormatMessageW. source: the module (FROM_HMODULE; FROM_SYSTEM as well
// falls back to the system texts) or a terminated UTF-16 format
// (FROM_STRING). The message is looked up in the module's RT_MESSAGETABLE
// (name 1) in the language asked (see plat_find_resource). Inserts
// %1..%99, each optionally followed by !printf format! (flags, width and
// precision, "*" taking the width or precision from the next argument;
// conversions s S hs ls ws c C d i u x X o lu ld lx I64u I64d I64x ...);
// escapes %0 (end, no further text), %n (CR LF), %r (CR), %t (tab),
// %b and "% " (space), %. %! %% (the character); any other "%c" gives c.
// IGNORE_INSERTS copies the inserts as they are written. Without a width
// mask the line breaks of the message are kept; with a non-zero mask, the
// message's own line breaks become spaces and lines are not wrapped
// (only %n breaks a line).
// buffer/size: the output in characters, always terminated on success;
// *length receives the characters written (without the terminator).
// ANSI message-table entries are read as UTF-8, bytes that are not valid
// UTF-8 as Windows-1252.
uint32_t plat_format_message(uint32_t flags, const void *source, uint32_t message_id,
                             uint16_t language, char16_t *buffer, uint32_t size,
                             const plat_format_arg *args, uint32_t arg_count, uint32_t *length);

// The raw text of a message (what FormatMessageW works from) in the
// language asked: 0, 317, or a resource error.
uint32_t plat_module_message_text(plat_hmodule module, uint32_t message_id, uint16_t language,
                                  std::u16string *out);
