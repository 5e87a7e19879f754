// Process-level system services: program name, the library and global
// locks, fatal reports, error texts, the shutdown event, access restriction
// and the directory helpers (host facts: tmr_host_facts.cpp). Kernel objects come from the platform layer
// (platform/kobj); the rest is POSIX.
#include "tmr_system.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "cvc_log.h"
#include "kobj/plat_kobj.h"
#include "fs/plat_path.h"
#include "kobj/plat_winerr.h"

namespace {

constexpr size_t ERROR_TEXT_SIZE = 1024;
constexpr size_t REPORT_SIZE = 1024;
constexpr size_t NAME_SIZE = 260;  // shutdown event name buffer
constexpr size_t MAX_PATH_UNITS = 260;
constexpr const char *GLOBAL_LOCK_NAME = "Global\\cvc_lock";

// A copy of the base name of the program path, or "libcvc" before
// tmr_system_init.
char g_program_name[260] = "libcvc";

// Shared result buffer of the error-text functions: each call overwrites it.
char g_error_text[ERROR_TEXT_SIZE];

std::mutex g_locks_mu;  // guards the creation of the two lock handles
std::atomic<plat_handle> g_library_lock{nullptr};
std::atomic<plat_handle> g_global_lock{nullptr};

plat_handle g_shutdown_event = nullptr;
bool g_shutdown_flag = false;

void trim_trailing_space(char *s) {
  size_t n = strlen(s);
  while (n > 0 && isspace(static_cast<unsigned char>(s[n - 1]))) s[--n] = '\0';
}

[[noreturn]] void sync_failure(uint32_t err) {
  tmr_system_fatal(1, "Bad thread synchronization state: %s", tmr_system_error_text(err));
}

// The locks are created by tmr_system_init. The library lock is also
// created on first use, so that code running before tmr_system_init (or
// without it, in tools) still has its lock; the global lock is retried by
// the first cvc_global_lock when tmr_system_init could not create it.
plat_handle library_lock() {
  std::lock_guard<std::mutex> g(g_locks_mu);
  if (g_library_lock == nullptr) {
    plat_handle h = nullptr;
    if (plat_create_mutex(nullptr, false, &h) == 0) g_library_lock = h;
  }
  return g_library_lock;
}

plat_handle global_lock() {
  std::lock_guard<std::mutex> g(g_locks_mu);
  if (g_global_lock == nullptr) {
    // Windows grants the agent's accounts full mutex rights on it; here the
    // object file is owner-only.
    plat_handle h = nullptr;
    uint32_t r = plat_create_mutex(GLOBAL_LOCK_NAME, false, &h);
    if (r == 0 || r == PLAT_ERROR_ALREADY_EXISTS) g_global_lock = h;
  }
  return g_global_lock;
}

bool wait_ok(uint32_t r, uint32_t count) {
  return r < PLAT_WAIT_OBJECT_0 + count ||
         (r >= PLAT_WAIT_ABANDONED_0 && r < PLAT_WAIT_ABANDONED_0 + count);
}

// --- text and paths ----------------------------------------------------------

// Length of UTF-8 text in UTF-16 units.
size_t utf16_units(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;  // a lead byte starts a character
    if ((c & 0xF8) == 0xF0) ++n;  // four-byte sequences need a surrogate pair
  }
  return n;
}

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string utf16_to_utf8(const char16_t *s) {
  std::string out;
  for (; *s != 0; ++s) {
    uint32_t cp = *s;
    if (cp >= 0xD800 && cp <= 0xDBFF && s[1] >= 0xDC00 && s[1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[1] - 0xDC00);
      ++s;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

bool is_sep(char c) { return c == '\\' || c == '/'; }

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

// The file-system path of this host for a Windows-style path.
std::string native_path(std::string_view path) {
  return plat_path_to_native(std::string(path));
}

bool native_is_dir(const std::string &native) {
  struct stat st;
  return stat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

char *dup_or_die(std::string_view s) {
  char *p = static_cast<char *>(malloc(s.size() + 1));
  if (p == nullptr) tmr_system_out_of_memory("malloc()");
  memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

// Index just past the server and share names of a UNC path whose server
// name starts at pos; npos when the share is missing.
size_t skip_server_share(std::string_view p, size_t pos) {
  size_t sep = p.find_first_of("\\/", pos);
  if (sep == std::string_view::npos || sep == pos) return std::string_view::npos;
  size_t share = sep + 1;
  if (share >= p.size() || is_sep(p[share])) return std::string_view::npos;
  size_t end = p.find_first_of("\\/", share);
  return end == std::string_view::npos ? p.size() : end;
}

uint32_t mkdirs_utf8(std::string path) {
  std::string_view p(path);
  size_t pos = 0;
  if (starts_with(p, "\\\\?\\UNC\\")) {
    pos = skip_server_share(p, 8);
    if (pos == std::string_view::npos) return PLAT_ERROR_BAD_PATHNAME;
  } else if (starts_with(p, "\\\\?\\")) {
    pos = 4;
  } else if (starts_with(p, "\\\\")) {
    pos = skip_server_share(p, 2);
    if (pos == std::string_view::npos) return PLAT_ERROR_BAD_PATHNAME;
  }
  if (pos + 1 < p.size() && isalpha(static_cast<unsigned char>(p[pos])) && p[pos + 1] == ':')
    pos += 2;
  while (pos < p.size() && is_sep(p[pos])) ++pos;
  if (pos >= p.size()) return 0;
  if (!is_sep(path.back())) path += '\\';
  p = path;
  while (pos < p.size()) {
    size_t sep = p.find_first_of("\\/", pos);
    std::string native = native_path(p.substr(0, sep + 1));
    if (!native_is_dir(native) && mkdir(native.c_str(), 0777) != 0)
      return plat_errno_to_winerr(errno);
    pos = sep + 1;
    while (pos < p.size() && is_sep(p[pos])) ++pos;
  }
  return 0;
}

}  // namespace

// --- initialisation and locks ------------------------------------------------------

const char *tmr_system_program_name() { return g_program_name; }

bool tmr_system_init(const char *program_path) {
  if (program_path != nullptr) {
    const char *base = program_path;
    for (const char *p = program_path; *p != '\0'; ++p)
      if (*p == '/' || *p == ':' || *p == '\\') base = p + 1;
    if (*base != '\0') snprintf(g_program_name, sizeof g_program_name, "%s", base);
  }
  // Seconds XOR microseconds of the current time since 1970.
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  srand(static_cast<unsigned>(tv.tv_sec) ^ static_cast<unsigned>(tv.tv_usec));
  // Sockets report a closed peer as an error, never by a signal.
  static std::once_flag sockets_once;
  std::call_once(sockets_once, [] { signal(SIGPIPE, SIG_IGN); });
  setlocale(LC_CTYPE, "");
  if (global_lock() == nullptr) return false;
  return library_lock() != nullptr;
}

void cvc_lock() {
  plat_handle h = g_library_lock.load();
  if (h == nullptr) h = library_lock();
  if (h == nullptr) sync_failure(PLAT_ERROR_INVALID_HANDLE);
  uint32_t r = plat_wait_single(h, PLAT_INFINITE);
  if (!wait_ok(r, 1)) sync_failure(r == PLAT_WAIT_FAILED ? plat_kobj_last_error() : r);
}

void cvc_unlock() {
  uint32_t err = plat_release_mutex(g_library_lock);
  if (err != 0) sync_failure(err);
}

void cvc_global_lock() {
  plat_handle both[2] = {library_lock(), global_lock()};
  if (both[0] == nullptr || both[1] == nullptr) sync_failure(PLAT_ERROR_INVALID_HANDLE);
  // Abandoned counts as taken: a process that died holding the global lock
  // must not stop the others.
  uint32_t r = plat_wait_multiple(2, both, true, PLAT_INFINITE);
  if (!wait_ok(r, 2)) sync_failure(r == PLAT_WAIT_FAILED ? plat_kobj_last_error() : r);
}

void cvc_global_unlock() {
  uint32_t err = plat_release_mutex(g_global_lock);
  if (err != 0) sync_failure(err);
  err = plat_release_mutex(g_library_lock);
  if (err != 0) sync_failure(err);
}

// --- fatal reports and error texts -----------------------------------------------

void tmr_system_report_error(int code, const char *fmt, ...) {
  char message[REPORT_SIZE];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(message, sizeof message, fmt, ap);
  va_end(ap);
  fprintf(stderr, "%s: (%d) %s\n", g_program_name, code, message);
  fflush(stderr);
  // The system journal stands where the Application event log would: one
  // error record from a source named after the program, carrying the
  // program name and the message.
  openlog(g_program_name, LOG_PID, LOG_USER);
  syslog(LOG_ERR, "%s: (%d) %s", g_program_name, code, message);
  closelog();
}

void tmr_system_fatal(int code, const char *fmt, ...) {
  char message[REPORT_SIZE];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(message, sizeof message, fmt, ap);
  va_end(ap);
  tmr_system_report_error(code, "%s", message);
  abort();
}

void tmr_system_out_of_memory(const char *call) { tmr_system_fatal(12, "%s", call); }

const char *tmr_system_error_text(uint32_t code) {
  int n = snprintf(g_error_text, sizeof g_error_text, "(%u) ", code);
  const char *text = plat_system_message(code);
  if (text != nullptr && n > 0 && static_cast<size_t>(n) < sizeof g_error_text)
    snprintf(g_error_text + n, sizeof g_error_text - n, "%s", text);
  trim_trailing_space(g_error_text);
  return g_error_text;
}

const char *cvc_errno_text(int err) {
  char buf[256];
  const char *text = strerror_r(err, buf, sizeof buf);
  snprintf(g_error_text, sizeof g_error_text, "(%d) %s", err, text);
  trim_trailing_space(g_error_text);
  return g_error_text;
}

// --- shutdown event ----------------------------------------------------------------

bool tmr_system_shutdown_init(const char *instance_id) {
  cvc_logm(__func__, CVC_LOG_DEBUG, "TMR00205", "SHUTDOWN INIT");
  char name[NAME_SIZE];
  snprintf(name, sizeof name, "%s", instance_id != nullptr ? instance_id : "");
  cvc_logm(__func__, CVC_LOG_DEBUG, "TMR00206", "Creating shutdown event %s", name);
  plat_handle h = nullptr;
  uint32_t r = plat_create_event(name, false, &h);
  // Kept even when it existed: a namesake process then shares the event,
  // and a stop request reaches both.
  if (h != nullptr) {
    plat_close_handle(g_shutdown_event);
    g_shutdown_event = h;
  }
  if (h == nullptr || r != 0) {
    cvc_log(r, true, __func__, CVC_LOG_ERROR, "TMR00207", "Unable to create shutdown event");
    return false;
  }
  return true;
}

bool tmr_system_shutdown_signalled() {
  if (g_shutdown_event == nullptr) return false;
  if (plat_wait_single(g_shutdown_event, 0) != PLAT_WAIT_OBJECT_0) return false;
  g_shutdown_flag = true;
  return true;
}

bool tmr_system_shutdown_flag() { return g_shutdown_flag; }

void tmr_system_set_shutdown_flag() { g_shutdown_flag = true; }

// --- access restriction ----------------------------------------------------------

bool tmr_system_restrict_access(const char *path) {
  std::string native = native_path(path != nullptr ? path : "");
  struct stat st;
  uint32_t err = 0;
  if (stat(native.c_str(), &st) != 0) {
    err = plat_errno_to_winerr(errno);
  } else {
    // Owner only: the owner keeps read and write (and search for a
    // directory, execute where it had it); group and others lose all.
    mode_t mode = S_IRUSR | S_IWUSR;
    if (S_ISDIR(st.st_mode) || (st.st_mode & S_IXUSR)) mode |= S_IXUSR;
    if (chmod(native.c_str(), mode) != 0) {
      err = plat_errno_to_winerr(errno);
    } else if (removexattr(native.c_str(), "system.posix_acl_access") != 0 &&
               errno != ENODATA && errno != ENOTSUP) {
      // An access ACL would still grant others what the mode took away.
      err = plat_errno_to_winerr(errno);
    }
  }
  if (err != 0) {
    cvc_log(err, true, __func__, CVC_LOG_WARNING, "TMR00211", "Unable to restrict access to %s",
            path != nullptr ? path : "");
    return false;
  }
  return true;
}

// --- directories and files ---------------------------------------------------------

bool tmr_system_dir_exists(const char *path) {
  if (path == nullptr || *path == '\0') return true;
  if (utf16_units(path) > MAX_PATH_UNITS - 1) return false;
  std::string p(path);
  if (!is_sep(p.back())) p += '\\';
  return native_is_dir(native_path(p));
}

uint32_t tmr_system_mkdirs(const char *path) {
  if (path == nullptr) return PLAT_ERROR_INVALID_PARAMETER;
  if (utf16_units(path) >= MAX_PATH_UNITS) return PLAT_ERROR_FILENAME_EXCED_RANGE;
  return mkdirs_utf8(path);
}

uint32_t tmr_system_mkdirs(const char16_t *path) {
  if (path == nullptr) return PLAT_ERROR_INVALID_PARAMETER;
  size_t n = 0;
  while (path[n] != 0) ++n;
  if (n >= MAX_PATH_UNITS) return PLAT_ERROR_FILENAME_EXCED_RANGE;
  return mkdirs_utf8(utf16_to_utf8(path));
}

void tmr_system_split_path(const char *path, char **dir, char **file) {
  std::string_view p(path != nullptr ? path : "");
  std::string_view prefix;
  if (starts_with(p, "\\\\?\\")) {
    prefix = p.substr(0, 4);
    p.remove_prefix(4);
  }
  // Drive, directory, name and extension as the runtime's splitter gives
  // them, each limited to 255 characters.
  std::string_view drive;
  if (p.size() >= 2 && p[1] == ':') {
    drive = p.substr(0, 2);
    p.remove_prefix(2);
  }
  size_t last = p.find_last_of("\\/");
  std::string_view d = last == std::string_view::npos ? std::string_view() : p.substr(0, last + 1);
  std::string_view rest = last == std::string_view::npos ? p : p.substr(last + 1);
  size_t dot = rest.find_last_of('.');
  std::string_view fname = dot == std::string_view::npos ? rest : rest.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : rest.substr(dot);
  auto cap = [](std::string_view s) { return s.substr(0, 255); };
  if (dir != nullptr) {
    std::string out(prefix);
    out += drive;
    out += cap(d);
    *dir = dup_or_die(out);
  }
  if (file != nullptr) {
    std::string out(cap(fname));
    out += cap(ext);
    *file = dup_or_die(out);
  }
}

int cvc_write_file(const char *path, const void *data, size_t size) {
  if (path == nullptr || *path == '\0') return EINVAL;
  char *dir = nullptr;
  tmr_system_split_path(path, &dir, nullptr);
  // A directory that cannot be made shows as the open failure below.
  if (!tmr_system_dir_exists(dir)) tmr_system_mkdirs(dir);
  free(dir);
  std::string native = native_path(path);
  FILE *f = fopen(native.c_str(), "wbe");
  if (f == nullptr) return errno;
  int err = 0;
  if (size > 0 && fwrite(data, 1, size, f) != size) err = errno != 0 ? errno : EIO;
  if (fclose(f) != 0 && err == 0) err = errno;
  if (err != 0) remove(native.c_str());
  return err;
}
