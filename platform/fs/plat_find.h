// Directory search with Windows semantics (the FindFirstFile / FindNextFile
// family).
//
// A search is given one UTF-16 path: a directory, a separator ("\" or "/")
// and a name expression with the wildcards "*" and "?". The directory part
// goes through the platform's path translation (plat_path.h), so Windows
// paths ("C:\logs", "\\host\share\dir") and native paths both work; it may
// not hold wildcards.
//
// The expression is read as Windows reads it:
//   - trailing dots and spaces of the expression are dropped (as the path
//     normalisation of Windows drops them), "*.*" stands for "*";
//   - "?" becomes the DOS question mark: it matches one character, or none
//     at the end of the name or before a "." (so "a?" matches "a" and
//     "ab"); a "*" directly before a "." becomes the DOS star, which does not
//     cross the last "." of the name (so "*.log" does not match
//     "x.log.1"); a "." directly before a "?" or "*" becomes the DOS dot,
//     which matches a "." or the end of the name (so "a.*" matches "a"); a
//     "*" that ended up last because a trailing dot was dropped becomes the
//     DOS star (so "*." matches the names without a dot).
// Names compare without regard to case (Unicode simple upper case) below a
// Windows path, exactly (UTF-16 units) below a native path. There are no
// short 8.3 names: only the long name is matched.
//
// Every directory except a root lists "." and ".." first (when the
// expression matches them); the other entries follow in the order of their
// upper-cased names, the order of an NTFS directory. The search reads the
// directory and the information of every matching entry when it starts, as
// the first directory query of Windows fills its buffer: entries created or
// removed afterwards do not change the results of plat_find_next.
// Symbolic links are followed; a link whose target is missing is reported
// by itself with the reparse-point attribute. A name that is not valid
// UTF-8 is reported with U+FFFD for each invalid byte.
//
// Results are Windows error numbers (plat_winerr.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// File attributes.
enum : uint32_t {
  PLAT_FILE_ATTRIBUTE_READONLY = 0x1,
  PLAT_FILE_ATTRIBUTE_HIDDEN = 0x2,
  PLAT_FILE_ATTRIBUTE_SYSTEM = 0x4,
  PLAT_FILE_ATTRIBUTE_DIRECTORY = 0x10,
  PLAT_FILE_ATTRIBUTE_ARCHIVE = 0x20,
  PLAT_FILE_ATTRIBUTE_DEVICE = 0x40,
  PLAT_FILE_ATTRIBUTE_NORMAL = 0x80,
  PLAT_FILE_ATTRIBUTE_REPARSE_POINT = 0x400,
};

inline constexpr size_t PLAT_MAX_PATH = 260;

// One entry found (WIN32_FIND_DATAW). Times are file times: 100-ns units
// since 1601-01-01 UTC. Attributes: directory for a folder, archive for
// anything else (as Windows shows a file that was written), plus read-only
// when no write permission bit is set and reparse point for a link whose
// target is missing. The creation time is the birth time when the file
// system keeps one, else the older of the change and modification times.
struct plat_find_data {
  uint32_t attributes;
  uint64_t creation_time;
  uint64_t last_access_time;
  uint64_t last_write_time;
  uint64_t size;                        // 0 for directories
  char16_t name[PLAT_MAX_PATH];         // terminated
  char16_t alternate_name[14];          // the 8.3 name: always empty here
};

struct plat_find_search;
typedef plat_find_search *plat_find_handle;

// FindFirstFileW. 0 with the first entry and a handle to close with
// plat_find_close; otherwise the handle is null and the result is:
//   2   (file not found) nothing matches, or the expression is empty
//   3   (path not found) the directory does not exist
//   5   (access denied)  the directory cannot be read
//   87  (invalid parameter) a null argument
//   123 (invalid name)   wildcards in the directory part, or a path that is
//                        not valid UTF-16
//   267 (directory)      the directory part names a file
//   another code for other failures of the host.
uint32_t plat_find_first(const char16_t *path, plat_find_data *data, plat_find_handle *handle);

// FindNextFileW: 0 with the next entry, 18 (no more files) at the end, 6
// (invalid handle) for a null handle.
uint32_t plat_find_next(plat_find_handle handle, plat_find_data *data);

// FindClose (null is ignored).
void plat_find_close(plat_find_handle handle);

// --- The expression rules, for callers that match names themselves --------

// The DOS wildcards of an expression after translation.
inline constexpr char16_t PLAT_DOS_STAR = u'<';
inline constexpr char16_t PLAT_DOS_QM = u'>';
inline constexpr char16_t PLAT_DOS_DOT = u'"';

// The expression Windows searches with (see above): trailing dots and
// spaces dropped, "*.*" as "*", and the DOS wildcards in place. "." and ".."
// stay as they are.
std::u16string plat_find_translate_expression(std::u16string_view expression);

// Whether a name matches a translated expression (FsRtlIsNameInExpression
// rules for "*", "?", PLAT_DOS_STAR, PLAT_DOS_QM and PLAT_DOS_DOT).
bool plat_find_name_in_expression(std::u16string_view translated, std::u16string_view name,
                                  bool ignore_case);
