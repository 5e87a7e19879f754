// File discovery and rotation of the flat-file collector.
//
// A stream is a family of rotated log files in one directory, chosen by the
// stream's file-name mask: the active file and its older rotations, which
// carry a number or a date in their names and may be compressed. Before
// every collection the directory is listed, each matching file gets its
// rotation key (the date or number in its name), the files are sorted from
// oldest to newest, the list is checked to hold one family only, and the
// reader then walks the files in that order.
//
// Every step returns an ffc_status (ffc_status.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ffc_file.h"
#include "ffc_status.h"
#include "ffc_sources.h"
#include "fs/plat_find.h"

// Size of the name and path fields (259 bytes and a terminator).
inline constexpr size_t FFC_NAME_SIZE = 260;

// --- Directory search --------------------------------------------------------

// A directory search: the OS search and the mask every name must match.
struct ffc_find_handle {
  plat_find_handle os;
  char mask[FFC_NAME_SIZE];
};

// Starts a search of the directory (UTF-8, a Windows or native path) for
// files matching the mask. The OS search (Windows wildcard rules, without
// regard to case below Windows paths) is narrowed by ffc_mask_match, which
// is exact: a name must satisfy both. Directories are skipped, and so are
// names longer than 259 bytes in UTF-8.
//   0  the first file, its name in `name`, *handle to continue and close
//   3  nothing matches
//   4  a null argument, a directory that is not UTF-8 or not shorter than
//      260 UTF-16 units, or directory + "\" + mask longer than 259 units
//   5  the OS search failed (a missing directory among others)
// *handle is set only with 0. Failures are logged (FFC00401 to FFC00404).
ffc_status ffc_find_first(const char *directory, const char *mask, char name[FFC_NAME_SIZE],
                   ffc_find_handle **handle);
// The next matching file: 0 with its name, 3 when there is none, 5 when the
// OS search fails (FFC00405).
ffc_status ffc_find_next(ffc_find_handle *handle, char name[FFC_NAME_SIZE]);
// Ends a search (null is ignored).
void ffc_find_close(ffc_find_handle *handle);

// The mask matcher, byte-wise and case-sensitive: "?" matches one byte (not
// the end of the name), "*" any run of bytes; a "?" directly after a "*"
// adds nothing (so "*?" is "*").
bool ffc_mask_match(const char *mask, const char *name);

// --- Names list ----------------------------------------------------------------

// One file of a stream with its rotation key. Texts are offsets into the
// list's text pool (terminated there).
struct ffc_name_entry {
  int32_t rotation_kind;   // ffc_rotation_kind
  uint32_t int_key;        // FFC_ROTATION_INTEGER
  int64_t date_key;        // FFC_ROTATION_DATE: UTC seconds since 1970
  uint32_t name;           // the name as found (with its extension)
  uint32_t prefix;         // the stem before the key
  uint32_t suffix;         // the stem after the key
};

// The files of one stream for one request. Entries start with room for
// 1024 and double; the texts live in one pool that starts at 40,960 bytes
// and doubles.
struct ffc_names_list {
  ffc_name_entry *entries;
  size_t count;
  size_t capacity;
  char *pool;
  size_t pool_used;
  size_t pool_size;
};

void ffc_names_init(ffc_names_list *list);
void ffc_names_free(ffc_names_list *list);
inline const char *ffc_names_text(const ffc_names_list *list, uint32_t offset) {
  return list->pool + offset;
}
inline const char *ffc_names_name(const ffc_names_list *list, size_t i) {
  return list->pool + list->entries[i].name;
}

// Lists the stream's files of the directory into the list (made here; the
// caller frees it), sorts them oldest first and checks that they form one
// family: 0 (possibly empty), 9 (more than one family), or the search's 4
// or 5. Entries that are not regular files, or symbolic links leading
// outside the directory, are passed over with a warning (FFC002955).
ffc_status collect_names(const char *directory, const stream_entry *stream, ffc_names_list *names);

// Works out a file's rotation key and adds it. The active file (the name
// the mask gives without its stars) has no key whatever it holds. With the
// stream's file-name date pattern, a name without that date is added
// without a key and collect_names keeps it only as the active file of the
// dated family; else by detection: a built-in date of the years 2000 to
// next year, not within a longer digit run and longer than four digits;
// else the last number; else none. Compression extensions are not part of
// the stem. False when nothing was added.
bool add_name_info(ffc_names_list *names, const char *file_name, const stream_entry *stream);

// Oldest first: date entries (older dates first), then integer entries
// (higher numbers first), then the others; ties and unknown entries by
// name, byte-wise.
void sort_names(ffc_names_list *names);

// The one-family check of a sorted list: 0, or 9 when two neighbours
// differ (prefixes and suffixes exactly equal for every pair but the last;
// the newest file may be the active file without a key, see the source).
// Logs FFC002951 or FFC002952 for the strict pairs.
ffc_status ffc_names_one_family(const ffc_names_list *names);

// --- Walking the files ----------------------------------------------------------

// The file-walking part of a stream reader (one per collection request):
// the stream, the lengths of the files whose bytes are still in the read
// window, the sorted names with the current index, the directory, the
// current file and the read window.
struct stream_reader {
  const stream_entry *stream;
  std::vector<uint64_t> consumed_lengths;
  ffc_names_list names;
  size_t current;
  char directory[FFC_NAME_SIZE];
  cvcfile *file;
  uint8_t *window;
  uint32_t window_fill;
  uint32_t window_pos;
};

// directory + "/" + name into path; false when it is longer than 259 bytes
// (path then holds what fits, for the log line).
bool ffc_join_path(const char *directory, const char *name, char path[FFC_NAME_SIZE]);

// Opens the oldest file as the current file with an empty read window:
// 0, 3 (empty list), 8 (path too long or open failure).
ffc_status stream_first_file(stream_reader *reader);
// Moves to the next file, recording the bytes read from the current one:
// 0, 3 (no later file) or 8 (it cannot be opened); the current file stays
// on 3 and 8.
ffc_status stream_next_file(stream_reader *reader);
