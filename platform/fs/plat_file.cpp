// File operations on translated paths, with the link rule of host roots.
#include "fs/plat_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <utility>

#include "fs/plat_find.h"
#include "kobj/plat_winerr.h"
#include "security/plat_security.h"
#include "text/plat_utf16.h"

namespace {

const char kCrtimeAttr[] = "user.cvplat.crtime";
constexpr uint64_t kEpochDiff = 116444736000000000ull;  // 1601 -> 1970 in 100 ns

std::string narrow(const char16_t *p) {
  return p == nullptr ? std::string() : plat_utf16_to_utf8(std::u16string_view(p, plat_wcslen(p)));
}

std::string real(const std::string &p) {
  char buf[PATH_MAX];
  return realpath(p.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

bool inside(const std::string &path, const std::string &root) {
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

std::string parent_of(const std::string &p) {
  const size_t slash = p.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : p.substr(0, slash);
}

// 2 when the folder exists (the file does not), else 3.
uint32_t missing_code(const std::string &native) {
  struct stat st;
  return stat(parent_of(native).c_str(), &st) == 0 && S_ISDIR(st.st_mode)
             ? uint32_t{PLAT_ERROR_FILE_NOT_FOUND}
             : uint32_t{PLAT_ERROR_PATH_NOT_FOUND};
}

uint32_t errno_code(int err, const std::string &native) {
  if (err == ENOENT) return missing_code(native);
  if (err == ENOTDIR) return PLAT_ERROR_PATH_NOT_FOUND;
  if (err == EEXIST) return PLAT_ERROR_ALREADY_EXISTS;
  if (err == EXDEV) return PLAT_ERROR_NOT_SAME_DEVICE;
  if (err == ENOTEMPTY) return PLAT_ERROR_DIR_NOT_EMPTY;
  if (err == EISDIR || err == EPERM) return PLAT_ERROR_ACCESS_DENIED;
  return plat_errno_to_winerr(err);
}

bool is_host_kind(plat_path_kind k) {
  return k == PLAT_PATH_HOST_DRIVE || k == PLAT_PATH_HOST_IPC || k == PLAT_PATH_HOST_SHARE ||
         k == PLAT_PATH_HOST;
}

uint64_t file_time(const struct timespec &ts) {
  return plat_unix_to_file_time(ts.tv_sec, ts.tv_nsec);
}

struct timespec to_timespec(uint64_t ft) {
  struct timespec ts{};
  const int64_t t = static_cast<int64_t>(ft) - static_cast<int64_t>(kEpochDiff);
  ts.tv_sec = t / 10000000;
  ts.tv_nsec = (t % 10000000) * 100;
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1000000000;
    ts.tv_sec -= 1;
  }
  return ts;
}

bool birth_time(int fd, const char *path, uint64_t *out) {
  struct statx sx;
  const int rc = fd >= 0 ? statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx)
                         : statx(AT_FDCWD, path, 0, STATX_BTIME, &sx);
  if (rc != 0 || !(sx.stx_mask & STATX_BTIME)) return false;
  *out = plat_unix_to_file_time(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
  return true;
}

uint64_t creation_of(int fd, const char *path, const struct stat &st) {
  uint64_t t = 0;
  if (birth_time(fd, path, &t)) return t;
  uint64_t kept = 0;
  const ssize_t n = fd >= 0 ? fgetxattr(fd, kCrtimeAttr, &kept, sizeof kept)
                            : getxattr(path, kCrtimeAttr, &kept, sizeof kept);
  if (n == static_cast<ssize_t>(sizeof kept) && kept != 0) return kept;
  const uint64_t c = file_time(st.st_ctim), m = file_time(st.st_mtim);
  return c < m ? c : m;
}

uint32_t attributes_of(const struct stat &st) {
  uint32_t a = S_ISDIR(st.st_mode) ? PLAT_FILE_ATTRIBUTE_DIRECTORY : PLAT_FILE_ATTRIBUTE_ARCHIVE;
  if ((st.st_mode & 0222) == 0) a |= PLAT_FILE_ATTRIBUTE_READONLY;
  return a;
}

struct file_data {
  std::string native;
};

void destroy_file(void *p) { delete static_cast<file_data *>(p); }

}  // namespace

uint64_t plat_unix_to_file_time(int64_t sec, int64_t nsec) {
  return static_cast<uint64_t>(sec * 10000000 + nsec / 100) + kEpochDiff;
}

namespace {

// The host root a path is under (resolved), after the share check; empty
// root for paths of this machine.
uint32_t host_checks(const std::string &path, plat_path_target *t, std::string *root) {
  *t = plat_path_translate(path);
  root->clear();
  if (!is_host_kind(t->kind)) return 0;
  const uint32_t rc = plat_check_share_access(path);
  if (rc != 0) return rc;
  *root = real(t->host_root);
  return root->empty() ? uint32_t{PLAT_ERROR_BAD_NETPATH} : 0u;
}

// The entry a path names, its last component not followed: the folder is
// resolved and must stay inside the host root.
uint32_t resolve_entry(const std::string &path, std::string *native) {
  plat_path_target t;
  std::string root;
  uint32_t rc = host_checks(path, &t, &root);
  *native = t.native;
  if (rc != 0 || root.empty()) return rc;
  const std::string folder = real(parent_of(t.native));
  if (folder.empty()) return PLAT_ERROR_PATH_NOT_FOUND;
  if (!inside(folder, root)) return PLAT_ERROR_SYMLINK_CLASS_DISABLED;
  const size_t slash = t.native.find_last_of('/');
  *native = folder + "/" + (slash == std::string::npos ? t.native : t.native.substr(slash + 1));
  return 0;
}

// The entry a Windows path names and its status: with follow, the file it
// resolves to (plat_file_resolve, stat); without, the entry itself, a link
// not followed (resolve_entry, lstat). 0 or the Windows code.
uint32_t stat_path(const char16_t *path, bool follow, std::string *native, struct stat *st) {
  if (path == nullptr) return PLAT_ERROR_INVALID_PARAMETER;
  const uint32_t rc =
      follow ? plat_file_resolve(narrow(path), false, native) : resolve_entry(narrow(path), native);
  if (rc != 0) return rc;
  if ((follow ? stat(native->c_str(), st) : lstat(native->c_str(), st)) != 0)
    return errno_code(errno, *native);
  return 0;
}

}  // namespace

uint32_t plat_file_resolve(const std::string &path, bool for_create, std::string *native) {
  plat_path_target t;
  std::string root;
  uint32_t rc = host_checks(path, &t, &root);
  *native = t.native;
  if (rc != 0 || root.empty()) return rc;
  struct stat lst;
  if (lstat(t.native.c_str(), &lst) != 0) {
    // Missing: judge the folder it would be in.
    rc = resolve_entry(path, native);
    if (rc != 0) return rc;
    return for_create ? 0u : missing_code(*native);
  }
  const std::string resolved = real(t.native);
  if (resolved.empty()) {
    // A dangling link: where it points decides.
    char target[PATH_MAX];
    const ssize_t n = readlink(t.native.c_str(), target, sizeof target - 1);
    if (n > 0) {
      target[n] = '\0';
      const std::string abs =
          target[0] == '/' ? std::string(target) : parent_of(t.native) + "/" + target;
      const std::string folder = real(parent_of(abs));
      if (!folder.empty() && !inside(folder, root)) return PLAT_ERROR_SYMLINK_CLASS_DISABLED;
    }
    return for_create ? 0u : missing_code(t.native);
  }
  if (!inside(resolved, root)) return PLAT_ERROR_SYMLINK_CLASS_DISABLED;
  *native = resolved;
  // A host's file server refuses a file whose owner may not read it, also
  // to a caller that runs as root here: the host's protection, not this
  // process's privileges, decides.
  struct stat st;
  if (stat(resolved.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IRUSR) == 0)
    return PLAT_ERROR_ACCESS_DENIED;
  return 0;
}

namespace {

// Repeats a positioned transfer (pread or pwrite) until all n bytes moved.
template <typename Byte, typename Io>
bool transfer_all(Io io, int fd, Byte *p, size_t n, off_t at) {
  while (n > 0) {
    const ssize_t k = io(fd, p, n, at);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
    at += k;
  }
  return true;
}

}  // namespace

bool plat_pread_all(int fd, uint8_t *p, size_t n, off_t at) { return transfer_all(::pread, fd, p, n, at); }

bool plat_pwrite_all(int fd, const uint8_t *p, size_t n, off_t at) { return transfer_all(::pwrite, fd, p, n, at); }

uint32_t plat_file_open(const std::string &path, int flags, unsigned mode, int *fd) {
  std::string native;
  const bool create = (flags & O_CREAT) != 0;
  uint32_t rc = plat_file_resolve(path, create, &native);
  if (rc != 0) return rc;
  const int f = open(native.c_str(), flags | O_CLOEXEC, mode);
  if (f < 0) return errno_code(errno, native);
  *fd = f;
  return 0;
}

uint64_t plat_file_creation_time(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return 0;
  return creation_of(fd, nullptr, st);
}

uint32_t plat_file_keep_creation_time(int fd, uint64_t ft) {
  uint64_t t = 0;
  if (birth_time(fd, nullptr, &t)) return 0;
  if (fsetxattr(fd, kCrtimeAttr, &ft, sizeof ft, 0) != 0) return plat_errno_to_winerr(errno);
  return 0;
}

uint32_t plat_copy_file(const char16_t *from, const char16_t *to, bool fail_if_exists) {
  if (from == nullptr || to == nullptr) return PLAT_ERROR_INVALID_PARAMETER;
  int in = -1;
  uint32_t rc = plat_file_open(narrow(from), O_RDONLY, 0, &in);
  if (rc != 0) return rc;
  struct stat st;
  if (fstat(in, &st) != 0 || S_ISDIR(st.st_mode)) {
    close(in);
    return PLAT_ERROR_ACCESS_DENIED;
  }
  int out = -1;
  const std::string target = narrow(to);
  // The null device always "exists"; it takes any copy.
  const bool to_null = plat_path_translate(target).kind == PLAT_PATH_NULL_DEVICE;
  rc = plat_file_open(target, O_WRONLY | O_CREAT | O_TRUNC | (fail_if_exists && !to_null ? O_EXCL : 0),
                      st.st_mode & 0777, &out);
  if (rc == PLAT_ERROR_ALREADY_EXISTS) rc = PLAT_ERROR_FILE_EXISTS;
  if (rc != 0) {
    close(in);
    return rc;
  }
  char buf[65536];
  while (true) {
    const ssize_t n = read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      rc = plat_errno_to_winerr(errno);
      break;
    }
    if (n == 0) break;
    ssize_t done = 0;
    while (done < n) {
      const ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        rc = plat_errno_to_winerr(errno);
        break;
      }
      done += w;
    }
    if (rc != 0) break;
  }
  if (rc == 0 && !to_null) {
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    futimens(out, times);
  }
  close(in);
  if (close(out) != 0 && rc == 0) rc = plat_errno_to_winerr(errno);
  return rc;
}

uint32_t plat_create_hard_link(const char16_t *link, const char16_t *existing) {
  if (link == nullptr || existing == nullptr) return PLAT_ERROR_INVALID_PARAMETER;
  std::string from, to;
  uint32_t rc = plat_file_resolve(narrow(existing), false, &from);
  if (rc == 0) rc = resolve_entry(narrow(link), &to);
  if (rc != 0) return rc;
  if (::link(from.c_str(), to.c_str()) != 0) return errno_code(errno, to);
  return 0;
}

uint32_t plat_create_symbolic_link(const char16_t *link, const char16_t *target, uint32_t flags) {
  if (link == nullptr || target == nullptr || (flags & ~3u) != 0) return PLAT_ERROR_INVALID_PARAMETER;
  std::string at;
  uint32_t rc = resolve_entry(narrow(link), &at);
  if (rc != 0) return rc;
  const std::string t = narrow(target);
  // A relative target (no drive, no UNC, no root) stays relative.
  const bool relative = !t.empty() && t[0] != '\\' && t[0] != '/' && !(t.size() >= 2 && t[1] == ':');
  std::string dest;
  if (relative) {
    dest = t;
    for (char &c : dest)
      if (c == '\\') c = '/';
  } else {
    dest = plat_path_to_native(t);
  }
  if (symlink(dest.c_str(), at.c_str()) != 0) return errno_code(errno, at);
  return 0;
}

uint32_t plat_open_file(const char16_t *path, bool write, plat_handle *out) {
  if (path == nullptr || out == nullptr) return PLAT_ERROR_INVALID_PARAMETER;
  *out = nullptr;
  int fd = -1;
  const std::string p = narrow(path);
  uint32_t rc = plat_file_open(p, O_RDONLY, 0, &fd);
  if (rc != 0) return rc;
  if (write) {
    // Time stamps of a folder are set through the descriptor opened for
    // reading; a file must be writable.
    struct stat st;
    if (fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0222) == 0) {
      close(fd);
      return PLAT_ERROR_ACCESS_DENIED;
    }
  }
  auto *data = new (std::nothrow) file_data{p};
  if (data == nullptr) {
    close(fd);
    return PLAT_ERROR_NOT_ENOUGH_MEMORY;
  }
  plat_handle h = plat_make_fd_handle(PLAT_HANDLE_FILE, fd, data, destroy_file);
  if (h == nullptr) {
    close(fd);
    delete data;
    return PLAT_ERROR_NOT_ENOUGH_MEMORY;
  }
  *out = h;
  return 0;
}

uint32_t plat_get_file_information_by_handle(plat_handle file, plat_file_information *out) {
  if (file == nullptr || plat_handle_kind(file) != PLAT_HANDLE_FILE) return PLAT_ERROR_INVALID_HANDLE;
  if (out == nullptr) return PLAT_ERROR_INVALID_PARAMETER;
  const int fd = plat_handle_fd(file);
  struct stat st;
  if (fstat(fd, &st) != 0) return plat_errno_to_winerr(errno);
  out->attributes = attributes_of(st);
  out->creation_time = creation_of(fd, nullptr, st);
  out->last_access_time = file_time(st.st_atim);
  out->last_write_time = file_time(st.st_mtim);
  out->volume_serial_number = static_cast<uint32_t>(major(st.st_dev) << 20 | minor(st.st_dev));
  out->size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
  out->number_of_links = static_cast<uint32_t>(st.st_nlink);
  out->file_index = st.st_ino;
  return 0;
}

uint32_t plat_get_file_time(plat_handle file, uint64_t *creation, uint64_t *last_access,
                            uint64_t *last_write) {
  plat_file_information info;
  const uint32_t rc = plat_get_file_information_by_handle(file, &info);
  if (rc != 0) return rc;
  if (creation != nullptr) *creation = info.creation_time;
  if (last_access != nullptr) *last_access = info.last_access_time;
  if (last_write != nullptr) *last_write = info.last_write_time;
  return 0;
}

uint32_t plat_set_file_time(plat_handle file, const uint64_t *creation,
                            const uint64_t *last_access, const uint64_t *last_write) {
  if (file == nullptr || plat_handle_kind(file) != PLAT_HANDLE_FILE) return PLAT_ERROR_INVALID_HANDLE;
  const int fd = plat_handle_fd(file);
  struct timespec times[2];
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_nsec = UTIME_OMIT;
  if (last_access != nullptr && *last_access != 0) times[0] = to_timespec(*last_access);
  if (last_write != nullptr && *last_write != 0) times[1] = to_timespec(*last_write);
  if (futimens(fd, times) != 0) return plat_errno_to_winerr(errno);
  if (creation != nullptr && *creation != 0) {
    const uint32_t rc = plat_file_keep_creation_time(fd, *creation);
    if (rc != 0) return rc;
  }
  return 0;
}

uint32_t plat_get_file_attributes_ex(const char16_t *path, plat_file_attribute_data *out) {
  if (out == nullptr) return PLAT_ERROR_INVALID_PARAMETER;
  std::string native;
  struct stat st;
  const uint32_t rc = stat_path(path, true, &native, &st);
  if (rc != 0) return rc;
  out->attributes = attributes_of(st);
  out->creation_time = creation_of(-1, native.c_str(), st);
  out->last_access_time = file_time(st.st_atim);
  out->last_write_time = file_time(st.st_mtim);
  out->size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
  return 0;
}

uint32_t plat_set_file_attributes(const char16_t *path, uint32_t attributes) {
  std::string native;
  struct stat st;
  const uint32_t rc = stat_path(path, true, &native, &st);
  if (rc != 0) return rc;
  mode_t mode = st.st_mode & 07777;
  mode = (attributes & PLAT_FILE_ATTRIBUTE_READONLY) ? (mode & ~0222u) : (mode | 0200u);
  if (chmod(native.c_str(), mode) != 0) return errno_code(errno, native);
  return 0;
}

namespace {

std::mutex g_mapped_lock;
std::map<std::pair<uint64_t, uint64_t>, int> g_mapped;  // (device, inode) -> modules

bool mapped(const struct stat &st) {
  return S_ISREG(st.st_mode) && plat_file_is_mapped(st.st_dev, st.st_ino);
}

}  // namespace

void plat_file_mapped_add(uint64_t device, uint64_t inode, int delta) {
  std::lock_guard<std::mutex> g(g_mapped_lock);
  int &n = g_mapped[{device, inode}];
  n += delta;
  if (n <= 0) g_mapped.erase({device, inode});
}

bool plat_file_is_mapped(uint64_t device, uint64_t inode) {
  std::lock_guard<std::mutex> g(g_mapped_lock);
  return g_mapped.count({device, inode}) != 0;
}

uint32_t plat_delete_file(const char16_t *path) {
  // The link itself is deleted, never what it points to.
  std::string native;
  struct stat st;
  const uint32_t rc = stat_path(path, false, &native, &st);
  if (rc != 0) return rc;
  if (S_ISDIR(st.st_mode)) return PLAT_ERROR_ACCESS_DENIED;
  if (!S_ISLNK(st.st_mode) && (st.st_mode & 0222) == 0) return PLAT_ERROR_ACCESS_DENIED;
  if (mapped(st)) return PLAT_ERROR_ACCESS_DENIED;
  if (unlink(native.c_str()) != 0) return errno_code(errno, native);
  return 0;
}

uint32_t plat_move_file_ex(const char16_t *from, const char16_t *to, uint32_t flags) {
  if (from == nullptr || to == nullptr) return PLAT_ERROR_INVALID_PARAMETER;
  std::string src, dst;
  uint32_t rc = resolve_entry(narrow(from), &src);
  if (rc == 0) rc = resolve_entry(narrow(to), &dst);
  if (rc != 0) return rc;
  struct stat st;
  if (lstat(src.c_str(), &st) != 0) return errno_code(errno, src);
  if (!(flags & PLAT_MOVEFILE_REPLACE_EXISTING)) {
    if (renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) != 0)
      return errno_code(errno, dst);
    return 0;
  }
  struct stat dt;
  if (lstat(dst.c_str(), &dt) == 0 && (S_ISDIR(dt.st_mode) || mapped(dt))) return PLAT_ERROR_ACCESS_DENIED;
  if (rename(src.c_str(), dst.c_str()) != 0) return errno_code(errno, dst);
  return 0;
}

uint32_t plat_remove_directory(const char16_t *path) {
  std::string native;
  struct stat st;
  const uint32_t rc = stat_path(path, false, &native, &st);
  if (rc != 0) return rc;
  if (!S_ISDIR(st.st_mode)) return PLAT_ERROR_DIRECTORY;
  if (rmdir(native.c_str()) != 0) return errno_code(errno, native);
  return 0;
}

uint32_t plat_create_directory(const char16_t *path) {
  if (path == nullptr) return PLAT_ERROR_INVALID_PARAMETER;
  std::string native;
  uint32_t rc = resolve_entry(narrow(path), &native);
  if (rc != 0) return rc;
  if (mkdir(native.c_str(), 0755) != 0) return errno_code(errno, native);
  return 0;
}
