// File operations on Windows paths (the CopyFileW / CreateHardLinkW /
// CreateSymbolicLinkW / CreateFileW + GetFileInformationByHandle /
// GetFileAttributesExW / SetFileAttributesW / SetFileTime / DeleteFileW /
// MoveFileExW / RemoveDirectoryW family), with Windows error codes.
//
// Paths are UTF-16 and go through the layer's path translation
// (plat_path.h). A path on a remote host (\\host\share\...) is checked
// against the host's accounts with the calling thread's credentials first
// (plat_check_share_access: 53, 67, 5, 1326).
//
// Links inside a host's machine root: a symbolic link below an emulated
// host root (\\host\...) whose target lies outside that root is never
// followed; reaching a path through such a link gives 1463 (symbolic link
// class disabled, the code Windows gives when a remote share's link points
// to another place). Links that stay inside the root are followed.
//
// Creation time: the file's birth time where the file system keeps one
// (statx). Where it keeps none, a creation time set through this layer
// (plat_set_file_time, or a log writer that replaces a file) is kept in the
// file's extended attribute "user.cvplat.crtime"; failing both, the older
// of the change and modification times stands in (as plat_find.h).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fs/plat_find.h"
#include "fs/plat_path.h"
#include "kobj/plat_kobj.h"

enum : uint32_t {
  PLAT_ERROR_NOT_SAME_DEVICE = 17,
  PLAT_ERROR_DIR_NOT_EMPTY = 145,
  PLAT_ERROR_BAD_EXE_FORMAT = 193,
  PLAT_ERROR_SYMLINK_CLASS_DISABLED = 1463,
};

// Handle kind of an open file (plat_close_handle closes it).
inline constexpr int PLAT_HANDLE_FILE = 0x103;

// The time stamps and identity of a file (BY_HANDLE_FILE_INFORMATION). Times
// are file times (100-ns units since 1601-01-01 UTC).
struct plat_file_information {
  uint32_t attributes = 0;
  uint64_t creation_time = 0;
  uint64_t last_access_time = 0;
  uint64_t last_write_time = 0;
  uint32_t volume_serial_number = 0;  // from the device number
  uint64_t size = 0;
  uint32_t number_of_links = 0;
  uint64_t file_index = 0;  // the inode number
};

// --- For the layer's own readers and writers --------------------------------

// Translates a path and applies the checks above: share access for host
// paths, then the link rule. *native receives the path to open. for_create:
// the last component need not exist (its folder must). 0, 2, 3, 5 (also a
// file on a host whose owner may not read it), 53, 67,
// 1326 or 1463.
uint32_t plat_file_resolve(const std::string &path, bool for_create, std::string *native);

// pread(2) / pwrite(2) of exactly n bytes at an offset, repeated after
// interruptions and short transfers. False on an error or end of file
// (errno set for errors).
bool plat_pread_all(int fd, uint8_t *p, size_t n, off_t at);
bool plat_pwrite_all(int fd, const uint8_t *p, size_t n, off_t at);

// open(2) of a resolved path with O_CLOEXEC added: 0 with *fd, or the
// Windows code of the failure (2, 3, 5, 80 ...).
uint32_t plat_file_open(const std::string &path, int flags, unsigned mode, int *fd);

// Creation time of an open file (see above), as a file time.
uint64_t plat_file_creation_time(int fd);
// Keeps a creation time with an open file for file systems without birth
// times (a no-op where the birth time exists). 0 or a Windows code.
uint32_t plat_file_keep_creation_time(int fd, uint64_t file_time);

// File time of a POSIX time.
uint64_t plat_unix_to_file_time(int64_t sec, int64_t nsec);

// --- The collector's calls ----------------------------------------------------

// CopyFileW: the contents and the last-write time. The target "NUL" reads the
// source to the end and keeps nothing (a read test). 80 when fail_if_exists
// and the target exists; 2/3 for a missing source or target folder.
uint32_t plat_copy_file(const char16_t *from, const char16_t *to, bool fail_if_exists);

// CreateHardLinkW (link, existing): 183 when link exists, 17 across devices.
uint32_t plat_create_hard_link(const char16_t *link, const char16_t *existing);

// CreateSymbolicLinkW (link, target, flags 0 for a file, 1 for a folder):
// the target is a Windows path, stored as the path it translates to (a
// relative target stays relative). 183 when link exists.
uint32_t plat_create_symbolic_link(const char16_t *link, const char16_t *target, uint32_t flags);

// CreateFileW for reading an existing file or folder (folders open as with
// FILE_FLAG_BACKUP_SEMANTICS). write: open for writing (time stamps).
uint32_t plat_open_file(const char16_t *path, bool write, plat_handle *out);

// GetFileInformationByHandle.
uint32_t plat_get_file_information_by_handle(plat_handle file, plat_file_information *out);

// GetFileTime / SetFileTime. Null pointers leave a time out; a zero time
// leaves it unchanged. The creation time is kept only where the file
// system lacks birth times (see above); elsewhere it cannot be changed and
// a request to change it is ignored.
uint32_t plat_get_file_time(plat_handle file, uint64_t *creation, uint64_t *last_access,
                            uint64_t *last_write);
uint32_t plat_set_file_time(plat_handle file, const uint64_t *creation,
                            const uint64_t *last_access, const uint64_t *last_write);

// GetFileAttributesExW (standard level): attributes, the three times and
// the size (0 for folders). Symbolic links are followed.
struct plat_file_attribute_data {
  uint32_t attributes = 0;
  uint64_t creation_time = 0;
  uint64_t last_access_time = 0;
  uint64_t last_write_time = 0;
  uint64_t size = 0;
};
uint32_t plat_get_file_attributes_ex(const char16_t *path, plat_file_attribute_data *out);

// SetFileAttributesW: read-only (0x1) clears the write permission bits,
// its absence sets the owner's; other attribute bits are accepted and not
// kept.
uint32_t plat_set_file_attributes(const char16_t *path, uint32_t attributes);

// DeleteFileW: a file or a symbolic link (never its target); 5 for a
// folder, a read-only file or a file whose module is loaded (below), 2
// when missing.
uint32_t plat_delete_file(const char16_t *path);

// MoveFileExW with MOVEFILE_REPLACE_EXISTING (1): without it, 183 when the
// target exists. 17 across devices. A file whose module is loaded can be
// moved, but not replaced (5).
inline constexpr uint32_t PLAT_MOVEFILE_REPLACE_EXISTING = 1;
uint32_t plat_move_file_ex(const char16_t *from, const char16_t *to, uint32_t flags);

// Files mapped by loaded modules (the module loader keeps this count): as
// long as a module of this process loaded from a file is not freed, that
// file (under any of its names) cannot be deleted or replaced, only moved.
// Other processes' modules are not seen here.
void plat_file_mapped_add(uint64_t device, uint64_t inode, int delta);
bool plat_file_is_mapped(uint64_t device, uint64_t inode);

// RemoveDirectoryW: 145 when not empty, 267 when it is not a folder.
uint32_t plat_remove_directory(const char16_t *path);

// CreateDirectoryW: 183 when it exists, 3 when its parent is missing.
uint32_t plat_create_directory(const char16_t *path);
