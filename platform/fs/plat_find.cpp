// Directory search with Windows semantics on a POSIX directory.
#include "fs/plat_find.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fs/plat_path.h"
#include "kobj/plat_winerr.h"

struct plat_find_search {
  std::vector<plat_find_data> entries;
  size_t next = 0;
};

namespace {

constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ull;  // 1970-01-01 in file time

bool is_sep(char16_t c) { return c == u'\\' || c == u'/'; }

// UTF-16 to UTF-8; false for unpaired surrogates.
bool to_utf8(std::u16string_view in, std::string *out) {
  UErrorCode err = U_ZERO_ERROR;
  int32_t need = 0;
  u_strToUTF8(nullptr, 0, &need, in.data(), static_cast<int32_t>(in.size()), &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return false;
  out->assign(static_cast<size_t>(need), '\0');
  err = U_ZERO_ERROR;
  u_strToUTF8(out->data(), need, nullptr, in.data(), static_cast<int32_t>(in.size()), &err);
  return U_SUCCESS(err) || err == U_STRING_NOT_TERMINATED_WARNING;
}

// UTF-8 to UTF-16, every invalid byte becoming U+FFFD.
std::u16string from_utf8(std::string_view in) {
  UErrorCode err = U_ZERO_ERROR;
  int32_t need = 0, subs = 0;
  u_strFromUTF8WithSub(nullptr, 0, &need, in.data(), static_cast<int32_t>(in.size()), 0xFFFD,
                       &subs, &err);
  std::u16string out(static_cast<size_t>(need), u'\0');
  err = U_ZERO_ERROR;
  u_strFromUTF8WithSub(out.data(), need, nullptr, in.data(), static_cast<int32_t>(in.size()),
                       0xFFFD, &subs, &err);
  return out;
}

char16_t fold(char16_t c, bool ignore_case) {
  if (!ignore_case || (c >= 0xD800 && c <= 0xDFFF)) return c;
  UChar32 u = u_toupper(static_cast<UChar32>(c));
  return u <= 0xFFFF ? static_cast<char16_t>(u) : c;
}

uint64_t file_time(int64_t sec, int64_t nsec) {
  if (sec < -static_cast<int64_t>(kFileTimeUnixEpoch / 10000000)) return 0;
  return static_cast<uint64_t>(sec * 10000000 + nsec / 100 + static_cast<int64_t>(kFileTimeUnixEpoch));
}

// The Windows error for a failed look at the directory itself.
uint32_t directory_error(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR: return PLAT_ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM: return PLAT_ERROR_ACCESS_DENIED;
    default: return plat_errno_to_winerr(err);
  }
}

// Fills the information of an entry of the open directory; false when the
// entry is gone.
bool describe(int dirfd, const char *name, plat_find_data *d) {
  struct statx stx {};
  uint32_t attributes = 0;
  unsigned mask = STATX_BASIC_STATS | STATX_BTIME;
  if (statx(dirfd, name, AT_STATX_SYNC_AS_STAT, mask, &stx) != 0) {
    // A link whose target is missing stands for itself.
    if (statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, mask, &stx) != 0)
      return false;
    attributes |= PLAT_FILE_ATTRIBUTE_REPARSE_POINT;
  }
  const bool dir = S_ISDIR(stx.stx_mode);
  attributes |= dir ? PLAT_FILE_ATTRIBUTE_DIRECTORY : PLAT_FILE_ATTRIBUTE_ARCHIVE;
  if ((stx.stx_mode & 0222) == 0) attributes |= PLAT_FILE_ATTRIBUTE_READONLY;
  d->attributes = attributes;
  d->last_write_time = file_time(stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec);
  d->last_access_time = file_time(stx.stx_atime.tv_sec, stx.stx_atime.tv_nsec);
  if (stx.stx_mask & STATX_BTIME) {
    d->creation_time = file_time(stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec);
  } else {
    d->creation_time = std::min(d->last_write_time,
                                file_time(stx.stx_ctime.tv_sec, stx.stx_ctime.tv_nsec));
  }
  d->size = dir ? 0 : stx.stx_size;
  d->alternate_name[0] = u'\0';
  return true;
}

void set_name(plat_find_data *d, std::u16string_view name) {
  std::memcpy(d->name, name.data(), name.size() * sizeof(char16_t));
  d->name[name.size()] = u'\0';
}

// Whether a translated directory is the top of what it can reach: "/" for
// a native path, the drive or share folder for a Windows path (where ".."
// goes nowhere).
bool is_root(const std::string &dir, const plat_path_target &t) {
  if (t.kind == PLAT_PATH_NATIVE) {
    char *real = realpath(t.native.c_str(), nullptr);
    const bool root = real != nullptr && std::strcmp(real, "/") == 0;
    free(real);
    return root;
  }
  return plat_path_to_native(dir + "..") == t.native;
}

// Upper-cased order of NTFS, then the units themselves.
bool name_before(const plat_find_data &a, const plat_find_data &b) {
  for (size_t i = 0;; ++i) {
    const char16_t ca = fold(a.name[i], true), cb = fold(b.name[i], true);
    if (ca != cb) return ca < cb;
    if (ca == u'\0') break;
  }
  for (size_t i = 0;; ++i) {
    if (a.name[i] != b.name[i]) return a.name[i] < b.name[i];
    if (a.name[i] == u'\0') return false;
  }
}

}  // namespace

std::u16string plat_find_translate_expression(std::u16string_view expression) {
  std::u16string e(expression);
  if (e == u"." || e == u"..") return e;
  const bool trailing_dot = !e.empty() && e.back() == u'.';
  while (!e.empty() && (e.back() == u'.' || e.back() == u' ')) e.pop_back();
  if (e == u"*.*") return u"*";
  for (size_t i = 0; i < e.size(); ++i) {
    if (i > 0 && e[i] == u'.' && e[i - 1] == u'*') e[i - 1] = PLAT_DOS_STAR;
    if (e[i] == u'?' || e[i] == u'*') {
      if (e[i] == u'?') e[i] = PLAT_DOS_QM;
      if (i > 0 && e[i - 1] == u'.') e[i - 1] = PLAT_DOS_DOT;
    }
  }
  if (trailing_dot && !e.empty() && e.back() == u'*') e.back() = PLAT_DOS_STAR;
  return e;
}

bool plat_find_name_in_expression(std::u16string_view expr, std::u16string_view name,
                                  bool ignore_case) {
  // ok[p][n]: expr[p..] matches name[n..]; filled from the ends backwards,
  // so every wildcard costs one step per cell and nothing backtracks.
  const size_t pl = expr.size(), nl = name.size();
  const size_t last_dot = name.rfind(u'.');
  std::vector<uint8_t> ok((pl + 1) * (nl + 1), 0);
  auto at = [&](size_t p, size_t n) -> uint8_t & { return ok[p * (nl + 1) + n]; };
  at(pl, nl) = 1;
  for (size_t pp = pl; pp-- > 0;) {
    const char16_t c = expr[pp];
    for (size_t nn = nl + 1; nn-- > 0;) {
      const bool more = nn < nl;
      bool r = false;
      switch (c) {
        case u'*':
          r = at(pp + 1, nn) || (more && at(pp, nn + 1));
          break;
        case u'?':
          r = more && at(pp + 1, nn + 1);
          break;
        case PLAT_DOS_STAR:
          r = at(pp + 1, nn) || (more && nn != last_dot && at(pp, nn + 1));
          break;
        case PLAT_DOS_QM:
          if (!more || name[nn] == u'.') {
            size_t q = pp;
            while (q < pl && expr[q] == PLAT_DOS_QM) ++q;
            r = at(q, nn);
          } else {
            r = at(pp + 1, nn + 1);
          }
          break;
        case PLAT_DOS_DOT:
          r = more ? (name[nn] == u'.' && at(pp + 1, nn + 1)) : at(pp + 1, nn);
          break;
        default:
          r = more && fold(c, ignore_case) == fold(name[nn], ignore_case) && at(pp + 1, nn + 1);
          break;
      }
      at(pp, nn) = r;
    }
  }
  return at(0, 0) != 0;
}

uint32_t plat_find_first(const char16_t *path, plat_find_data *data, plat_find_handle *handle) {
  if (handle != nullptr) *handle = nullptr;
  if (path == nullptr || data == nullptr || handle == nullptr)
    return PLAT_ERROR_INVALID_PARAMETER;
  const std::u16string_view p(path);
  size_t cut = p.size();
  while (cut > 0 && !is_sep(p[cut - 1])) --cut;
  const std::u16string_view dir16 = p.substr(0, cut);
  const std::u16string_view expression = p.substr(cut);
  if (dir16.find_first_of(u"*?") != std::u16string_view::npos) return PLAT_ERROR_INVALID_NAME;
  std::string dir;
  if (!to_utf8(dir16, &dir)) return PLAT_ERROR_INVALID_NAME;
  if (dir.empty()) dir = "./";
  const std::u16string expr = plat_find_translate_expression(expression);

  const plat_path_target t = plat_path_translate(dir);
  const bool ignore_case = t.kind != PLAT_PATH_NATIVE;
  struct stat st {};
  if (stat(t.native.c_str(), &st) != 0) return directory_error(errno);
  if (!S_ISDIR(st.st_mode)) return PLAT_ERROR_DIRECTORY;
  DIR *d = opendir(t.native.c_str());
  if (d == nullptr) return directory_error(errno);
  if (expr.empty()) {
    closedir(d);
    return PLAT_ERROR_FILE_NOT_FOUND;
  }

  auto *search = new plat_find_search;
  std::vector<plat_find_data> &found = search->entries;
  const int fd = dirfd(d);
  plat_find_data e{};
  for (;;) {
    errno = 0;
    const dirent *de = readdir(d);
    if (de == nullptr) break;
    if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
    const std::u16string name = from_utf8(de->d_name);
    if (name.size() >= PLAT_MAX_PATH) continue;
    if (!plat_find_name_in_expression(expr, name, ignore_case)) continue;
    if (!describe(fd, de->d_name, &e)) continue;  // removed since the listing
    set_name(&e, name);
    found.push_back(e);
  }
  if (errno != 0) {
    const uint32_t err = directory_error(errno);
    closedir(d);
    delete search;
    return err;
  }
  std::sort(found.begin(), found.end(), name_before);
  if (!is_root(dir, t)) {
    std::vector<plat_find_data> dots;
    for (const char *dot : {".", ".."}) {
      const std::u16string name = from_utf8(dot);
      if (plat_find_name_in_expression(expr, name, ignore_case) && describe(fd, dot, &e)) {
        set_name(&e, name);
        dots.push_back(e);
      }
    }
    found.insert(found.begin(), dots.begin(), dots.end());
  }
  closedir(d);
  if (found.empty()) {
    delete search;
    return PLAT_ERROR_FILE_NOT_FOUND;
  }
  *data = found[0];
  search->next = 1;
  *handle = search;
  return PLAT_ERROR_SUCCESS;
}

uint32_t plat_find_next(plat_find_handle handle, plat_find_data *data) {
  if (handle == nullptr) return PLAT_ERROR_INVALID_HANDLE;
  if (data == nullptr) return PLAT_ERROR_INVALID_PARAMETER;
  if (handle->next >= handle->entries.size()) return PLAT_ERROR_NO_MORE_FILES;
  *data = handle->entries[handle->next++];
  return PLAT_ERROR_SUCCESS;
}

void plat_find_close(plat_find_handle handle) { delete handle; }
