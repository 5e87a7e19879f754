// Classic event log handles: finding a log through the registry, reading
// its file (mapped, under a shared lock) and writing it (under an exclusive
// lock).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>

#include "eventlog/evt_file.h"
#include "eventlog/plat_eventlog.h"
#include "fs/plat_file.h"
#include "fs/plat_path.h"
#include "plat_root.h"
#include "kobj/plat_winerr.h"
#include "net/plat_hostnet.h"
#include "registry/plat_registry.h"
#include "security/plat_sid.h"
#include "text/plat_utf16.h"

namespace {

constexpr uint32_t kMagic = 0x45564C47;  // "EVLG"
constexpr uint32_t kDefaultMaxSize = 0x80000;
constexpr uint32_t kMinMaxSize = 0x400;
const char kEventLogKey[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog";

struct reg_key {
  plat_hkey h = nullptr;
  ~reg_key() {
    if (h != nullptr) plat_reg_close_key(h);
  }
};

std::string narrow(const char16_t *p) {
  return p == nullptr ? std::string() : plat_utf16_to_utf8(std::u16string_view(p, plat_wcslen(p)));
}

bool read_string(plat_hkey k, const char *name, std::string *out) {
  uint32_t type = 0, size = 0;
  if (plat_reg_query_value(k, name, &type, nullptr, &size) != PLAT_REG_OK) return false;
  if (type != PLAT_REG_SZ && type != PLAT_REG_EXPAND_SZ) return false;
  std::string d(size, '\0');
  if (size != 0 && plat_reg_query_value(k, name, &type, d.data(), &size) != PLAT_REG_OK) return false;
  d.resize(strnlen(d.data(), size));
  *out = d;
  return true;
}

uint32_t read_dword(plat_hkey k, const char *name, uint32_t dflt) {
  uint32_t v = 0, type = 0, size = sizeof v;
  if (plat_reg_query_value(k, name, &type, &v, &size) != PLAT_REG_OK || type != PLAT_REG_DWORD ||
      size != sizeof v)
    return dflt;
  return v;
}

uint32_t now32() { return static_cast<uint32_t>(time(nullptr)); }

}  // namespace

struct plat_event_log {
  uint32_t magic = kMagic;
  std::string machine;  // empty: this machine
  bool admin = false;
  std::string log_name;
  std::u16string source;
  std::string file_path;  // Windows path (on a remote host: its UNC form)
  std::string native;     // what it resolved to
  uint32_t max_size = kDefaultMaxSize;
  uint32_t retention = 0;
  // Reading.
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  uint8_t *map = nullptr;
  size_t map_size = 0;
  bool positioned = false;
  uint32_t next = 0;  // number the next sequential read starts at
  bool have_hint = false;
  bool have_state = false;  // state of the mapped file as last read
  evt_state state;
  struct timespec state_mtime = {};
  uint8_t state_header[EVT_HEADER_SIZE] = {};
  uint32_t hint_number = 0, hint_offset = 0;  // a record known to sit there
  // Writing: the computer name records carry, read from the registry once
  // per handle (a look-up per record costs more than the write).
  std::u16string computer;
  bool have_computer = false;

  void unmap() {
    if (map != nullptr) munmap(map, map_size);
    map = nullptr;
    map_size = 0;
  }
  void close_file() {
    unmap();
    have_state = false;
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

namespace {

bool valid(plat_heventlog h) { return h != nullptr && h->magic == kMagic; }

// Finds the log's key and file. check: present the thread's credentials.
uint32_t locate(plat_event_log *h, const std::string &log_name) {
  reg_key hive, logs, key;
  const char *machine = h->machine.empty() ? nullptr : h->machine.c_str();
  long rc = h->admin ? plat_reg_open_machine_hive(machine, &hive.h)
                     : plat_reg_connect_registry(machine, PLAT_HKEY_LOCAL_MACHINE, &hive.h);
  if (rc != PLAT_REG_OK) return static_cast<uint32_t>(rc);
  rc = plat_reg_open_key(hive.h, kEventLogKey, PLAT_KEY_READ, &logs.h);
  if (rc != PLAT_REG_OK) return static_cast<uint32_t>(rc);
  h->log_name = log_name;
  if (log_name.empty() || plat_reg_open_key(logs.h, log_name.c_str(), PLAT_KEY_READ, &key.h) != PLAT_REG_OK) {
    // As on Windows: a log that is not configured opens Application.
    h->log_name = "Application";
    rc = plat_reg_open_key(logs.h, "Application", PLAT_KEY_READ, &key.h);
    if (rc != PLAT_REG_OK) return static_cast<uint32_t>(rc);
  }
  std::string file;
  if (!read_string(key.h, "File", &file) || file.empty())
    file = "%SystemRoot%\\System32\\config\\" + h->log_name + ".evt";
  file = plat_expand_environment(file);
  if (!h->machine.empty() && file.size() >= 2 && file[1] == ':')
    file = "\\\\" + plat_host_name(h->machine) + "\\" + file[0] + "$" + file.substr(2);
  h->file_path = file;
  h->max_size = read_dword(key.h, "MaxSize", kDefaultMaxSize);
  if (h->max_size < kMinMaxSize) h->max_size = kMinMaxSize;
  h->retention = read_dword(key.h, "Retention", 0);
  if (h->admin) {
    h->native = plat_path_to_native(file);
    return 0;
  }
  return plat_file_resolve(file, true, &h->native);
}

uint32_t open_handle(const std::string &machine, bool admin, const std::string &log,
                     const std::u16string &source, plat_heventlog *out) {
  if (out == nullptr) return PLAT_ERROR_INVALID_PARAMETER;
  *out = nullptr;
  auto *h = new (std::nothrow) plat_event_log();
  if (h == nullptr) return PLAT_ERROR_NOT_ENOUGH_MEMORY;
  h->machine = plat_host_name(machine);
  h->admin = admin;
  h->source = source;
  uint32_t rc = locate(h, log);
  if (rc == 0 && !admin && !h->machine.empty()) {
    // A remote host's classic logs are reached through its event-log pipe,
    // which exists only while the host runs that service.
    std::string pipe;
    struct stat ps;
    if (plat_file_resolve("\\\\" + h->machine + "\\IPC$\\PIPE\\eventlog", false, &pipe) != 0 ||
        stat(pipe.c_str(), &ps) != 0)
      rc = PLAT_RPC_S_SERVER_UNAVAILABLE;
  }
  if (rc != 0) {
    delete h;
    return rc;
  }
  *out = h;
  return 0;
}

// Maps the log's current file; *st gets its state. An absent file is an
// empty log (*st default, no map). Takes the shared lock; the caller
// releases it with unlock().
uint32_t refresh(plat_event_log *h, evt_state *st, bool *empty) {
  *empty = false;
  struct stat ps;
  if (stat(h->native.c_str(), &ps) != 0) {
    h->close_file();
    h->positioned = false;
    h->have_hint = false;
    *empty = true;
    *st = evt_state();
    return 0;
  }
  if (h->fd < 0 || ps.st_dev != h->dev || ps.st_ino != h->ino) {
    // First use, or the log was replaced: start over on the new file.
    h->close_file();
    h->positioned = false;
    h->have_hint = false;
    const int fd = open(h->native.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return plat_errno_to_winerr(errno);
    h->fd = fd;
    h->dev = ps.st_dev;
    h->ino = ps.st_ino;
  }
  if (flock(h->fd, LOCK_SH) != 0) return plat_errno_to_winerr(errno);
  struct stat fs;
  if (fstat(h->fd, &fs) != 0) return plat_errno_to_winerr(errno);
  const size_t size = static_cast<size_t>(fs.st_size);
  if (size == 0) {
    *empty = true;
    *st = evt_state();
    return 0;
  }
  if (size != h->map_size) {
    h->unmap();
    h->have_state = false;
    void *p = mmap(nullptr, size, PROT_READ, MAP_SHARED, h->fd, 0);
    if (p == MAP_FAILED) return plat_errno_to_winerr(errno);
    h->map = static_cast<uint8_t *>(p);
    h->map_size = size;
  }
  // A dirty file is searched for its end-of-file record: do that once per
  // change of the file, not once per call.
  if (h->have_state && fs.st_mtim.tv_sec == h->state_mtime.tv_sec &&
      fs.st_mtim.tv_nsec == h->state_mtime.tv_nsec && size >= EVT_HEADER_SIZE &&
      memcmp(h->map, h->state_header, EVT_HEADER_SIZE) == 0) {
    *st = h->state;
    return 0;
  }
  const uint32_t rc = evt_read_state(h->map, h->map_size, st);
  h->have_state = rc == 0;
  h->state = *st;
  h->state_mtime = fs.st_mtim;
  if (size >= EVT_HEADER_SIZE) memcpy(h->state_header, h->map, EVT_HEADER_SIZE);
  return rc;
}

void unlock(plat_event_log *h) {
  if (h->fd >= 0) flock(h->fd, LOCK_UN);
}

uint32_t record_count(const evt_state &st) { return st.oldest == 0 ? 0 : st.current - st.oldest; }

// Reads length and number of the record at offset; false when they are not
// plausible.
bool peek(const plat_event_log *h, const evt_state &st, uint32_t off, uint32_t *len, uint32_t *number) {
  uint8_t b[12];
  if (!evt_ring_copy(h->map, st, off, 12, b)) return false;
  *len = evt_u32(b);
  *number = evt_u32(b + 8);
  return *len >= EVT_RECORD_FIXED + 4 && *len <= evt_used(st) && evt_u32(b + 4) == EVT_SIGNATURE;
}

// Offset of record number r (which is in the log): walks from the nearest
// known record. 0 or 1500.
uint32_t find_record(plat_event_log *h, const evt_state &st, uint32_t r, uint32_t *offset) {
  uint32_t from_num = st.oldest, from_off = st.start;
  uint32_t len = 0, num = 0;
  if (h->have_hint && h->hint_number - st.oldest < record_count(st) && h->hint_number - st.oldest <= r - st.oldest &&
      peek(h, st, h->hint_offset, &len, &num) && num == h->hint_number) {
    from_num = h->hint_number;
    from_off = h->hint_offset;
  }
  const uint32_t newest = st.current - 1;
  if (newest - r < r - from_num) {
    // Closer to the newest: walk back from the end.
    uint32_t off = st.end, n = st.current;
    while (n != r) {
      uint8_t b[4];
      if (!evt_ring_copy(h->map, st, evt_ring_back(st, off, 4), 4, b)) return PLAT_ERROR_EVENTLOG_FILE_CORRUPT;
      const uint32_t plen = evt_u32(b);
      if (plen < EVT_RECORD_FIXED + 4 || plen > evt_used(st)) return PLAT_ERROR_EVENTLOG_FILE_CORRUPT;
      off = evt_ring_back(st, off, plen);
      --n;
      if (!peek(h, st, off, &len, &num) || num != n || len != plen) return PLAT_ERROR_EVENTLOG_FILE_CORRUPT;
    }
    *offset = off;
    return 0;
  }
  uint32_t off = from_off;
  for (uint32_t n = from_num; n != r; ++n) {
    if (!peek(h, st, off, &len, &num) || num != n) return PLAT_ERROR_EVENTLOG_FILE_CORRUPT;
    off = evt_ring_advance(st, off, len);
  }
  *offset = off;
  return 0;
}

uint32_t read_locked(plat_event_log *h, uint32_t flags, uint32_t record_number, uint8_t *buf,
                     uint32_t size, uint32_t *read, uint32_t *needed) {
  const bool seek = (flags & PLAT_EVENTLOG_SEEK_READ) != 0;
  const bool forwards = (flags & PLAT_EVENTLOG_FORWARDS_READ) != 0;
  evt_state st;
  bool empty = false;
  uint32_t rc = refresh(h, &st, &empty);
  if (rc != 0) return rc;
  const uint32_t count = empty ? 0 : record_count(st);
  uint32_t r = 0;
  if (seek) {
    if (count != 0 && record_number == st.current) return PLAT_ERROR_HANDLE_EOF;
    if (count == 0 || record_number - st.oldest >= count) return PLAT_ERROR_INVALID_PARAMETER;
    r = record_number;
  } else {
    if (count == 0) return PLAT_ERROR_HANDLE_EOF;
    r = h->positioned ? h->next : (forwards ? st.oldest : st.current - 1);
    if (r - st.oldest >= count) return PLAT_ERROR_HANDLE_EOF;
  }
  uint32_t off = 0;
  rc = find_record(h, st, r, &off);
  if (rc != 0) return rc;
  std::vector<uint8_t> rec;
  uint32_t written = 0;
  while (r - st.oldest < count) {
    rc = evt_record_at(h->map, st, off, &rec);
    if (rc == 0 && evt_u32(rec.data() + 8) != r) rc = PLAT_ERROR_EVENTLOG_FILE_CORRUPT;
    if (rc != 0) {
      if (written != 0) break;  // hand out what was good; the next call meets it
      return rc;
    }
    const uint32_t len = static_cast<uint32_t>(rec.size());
    if (len > size - written) {
      if (written == 0) {
        if (needed != nullptr) *needed = len;
        return PLAT_ERROR_INSUFFICIENT_BUFFER;
      }
      break;
    }
    std::memcpy(buf + written, rec.data(), len);
    written += len;
    if (forwards) {
      off = evt_ring_advance(st, off, len);
      ++r;
      h->have_hint = true;
      h->hint_number = r;
      h->hint_offset = off;
    } else {
      --r;
      if (r - st.oldest >= count) break;
      uint8_t b[4];
      if (!evt_ring_copy(h->map, st, evt_ring_back(st, off, 4), 4, b)) break;
      const uint32_t plen = evt_u32(b);
      if (plen > evt_used(st)) break;
      off = evt_ring_back(st, off, plen);
    }
  }
  h->positioned = true;
  h->next = r;
  *read = written;
  return 0;
}

// --- Writing --------------------------------------------------------------------

bool write_ring(int fd, const evt_state &st, uint32_t off, const uint8_t *p, uint32_t n) {
  const uint32_t first = st.ring - off < n ? st.ring - off : n;
  if (!plat_pwrite_all(fd, p, first, off)) return false;
  return first == n || plat_pwrite_all(fd, p + first, n - first, EVT_HEADER_SIZE);
}

bool write_header(int fd, const evt_state &st) {
  uint8_t hdr[EVT_HEADER_SIZE];
  evt_make_header(st, hdr);
  return plat_pwrite_all(fd, hdr, sizeof hdr, 0);
}

// A new, empty log file's bytes.
std::vector<uint8_t> empty_log(uint32_t max_size, uint32_t retention) {
  evt_state st;
  st.max_size = max_size;
  st.retention = retention;
  st.ring = EVT_HEADER_SIZE + EVT_EOF_SIZE;
  std::vector<uint8_t> b(EVT_HEADER_SIZE + EVT_EOF_SIZE);
  evt_make_header(st, b.data());
  evt_make_eof(st, b.data() + EVT_HEADER_SIZE);
  return b;
}

// Opens the log file for writing with the exclusive lock, creating it when
// missing; retries when the file was replaced meanwhile.
uint32_t open_for_write(plat_event_log *h, int *out) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int fd = open(h->native.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return errno == ENOENT ? uint32_t{PLAT_ERROR_PATH_NOT_FOUND} : plat_errno_to_winerr(errno);
    if (flock(fd, LOCK_EX) != 0) {
      close(fd);
      return plat_errno_to_winerr(errno);
    }
    struct stat a, b;
    if (fstat(fd, &a) == 0 && stat(h->native.c_str(), &b) == 0 && a.st_ino == b.st_ino && a.st_dev == b.st_dev) {
      if (a.st_size == 0) {
        const std::vector<uint8_t> e = empty_log(h->max_size, h->retention);
        if (!plat_pwrite_all(fd, e.data(), e.size(), 0)) {
          close(fd);
          return plat_errno_to_winerr(errno);
        }
        plat_file_keep_creation_time(fd, plat_unix_to_file_time(time(nullptr), 0));
      }
      *out = fd;
      return 0;
    }
    close(fd);
  }
  return PLAT_ERROR_SHARING_VIOLATION;
}

uint32_t state_of(int fd, evt_state *st, size_t *size) {
  struct stat fs;
  if (fstat(fd, &fs) != 0) return plat_errno_to_winerr(errno);
  *size = static_cast<size_t>(fs.st_size);
  void *p = mmap(nullptr, *size, PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return plat_errno_to_winerr(errno);
  const uint32_t rc = evt_read_state(static_cast<uint8_t *>(p), *size, st);
  munmap(p, *size);
  return rc;
}

std::vector<uint8_t> build_record(plat_event_log *h, const plat_event_report &ev, uint32_t number,
                                  uint32_t now) {
  const std::u16string source = ev.source.empty() ? h->source : ev.source;
  if (!h->have_computer) {
    h->computer = plat_utf8_to_utf16(plat_machine_name(h->machine.empty() ? nullptr : h->machine.c_str()));
    h->have_computer = true;
  }
  const std::u16string &computer = h->computer;
  std::vector<uint8_t> r(EVT_RECORD_FIXED, 0);
  auto text = [&](const std::u16string &s) {
    for (char16_t c : s) {
      r.push_back(static_cast<uint8_t>(c));
      r.push_back(static_cast<uint8_t>(c >> 8));
    }
    r.push_back(0);
    r.push_back(0);
  };
  text(source);
  text(computer);
  while (r.size() % 4) r.push_back(0);
  const uint32_t sid_off = static_cast<uint32_t>(r.size());
  r.insert(r.end(), ev.sid.begin(), ev.sid.end());
  const uint32_t str_off = static_cast<uint32_t>(r.size());
  for (const std::u16string &s : ev.strings) text(s);
  const uint32_t data_off = static_cast<uint32_t>(r.size());
  r.insert(r.end(), ev.data.begin(), ev.data.end());
  // Windows pads to the next DWORD and a whole DWORD when already aligned.
  r.resize(r.size() + 4 - r.size() % 4);
  r.resize(r.size() + 4);
  const uint32_t len = static_cast<uint32_t>(r.size());
  uint8_t *p = r.data();
  evt_put32(p, len);
  evt_put32(p + 4, EVT_SIGNATURE);
  evt_put32(p + 8, number);
  evt_put32(p + 12, ev.time_generated != 0 ? ev.time_generated : now);
  evt_put32(p + 16, ev.time_generated != 0 ? ev.time_generated : now);
  evt_put32(p + 20, ev.event_id);
  evt_put16(p + 24, ev.type);
  evt_put16(p + 26, static_cast<uint32_t>(ev.strings.size()));
  evt_put16(p + 28, ev.category);
  evt_put32(p + 36, str_off);
  evt_put32(p + 40, static_cast<uint32_t>(ev.sid.size()));
  evt_put32(p + 44, sid_off);
  evt_put32(p + 48, static_cast<uint32_t>(ev.data.size()));
  evt_put32(p + 52, data_off);
  evt_put32(p + len - 4, len);
  return r;
}

uint32_t report_locked(plat_event_log *h, int fd, const plat_event_report &ev, uint32_t *number) {
  evt_state st;
  size_t size = 0;
  uint32_t rc = state_of(fd, &st, &size);
  if (rc != 0) return rc;
  const uint32_t now = now32();
  std::vector<uint8_t> rec = build_record(h, ev, st.current, now);
  const uint32_t len = static_cast<uint32_t>(rec.size());
  const uint32_t need = len + EVT_EOF_SIZE;
  st.max_size = h->max_size;
  st.retention = h->retention;
  const bool linear = !(st.flags & EVT_FLAG_WRAP) && st.start == EVT_HEADER_SIZE &&
                      uint64_t{st.end} + need <= h->max_size;
  if (linear) {
    st.ring = st.end + need > st.ring ? st.end + need : st.ring;
  } else {
    // The ring spans the whole maximum size from now on.
    if (size < h->max_size) {
      if (ftruncate(fd, h->max_size) != 0) return plat_errno_to_winerr(errno);
      size = h->max_size;
    }
    st.ring = static_cast<uint32_t>(size);
    if (need > st.ring - EVT_HEADER_SIZE) return PLAT_ERROR_INVALID_PARAMETER;
    st.flags |= EVT_FLAG_WRAP;
    while (st.ring - EVT_HEADER_SIZE - evt_used(st) < need) {
      uint32_t old_len = 0, old_num = 0;
      // Read the oldest record's length and time from the file.
      uint8_t head[20];
      const uint32_t first = st.ring - st.start < 20 ? st.ring - st.start : 20;
      if (pread(fd, head, first, st.start) != static_cast<ssize_t>(first) ||
          (first < 20 && pread(fd, head + first, 20 - first, EVT_HEADER_SIZE) != static_cast<ssize_t>(20 - first)))
        return PLAT_ERROR_EVENTLOG_FILE_CORRUPT;
      old_len = evt_u32(head);
      old_num = evt_u32(head + 8);
      if (record_count(st) == 0 || old_len < EVT_RECORD_FIXED + 4 || old_len > evt_used(st) || old_num != st.oldest)
        return PLAT_ERROR_EVENTLOG_FILE_CORRUPT;
      const uint32_t written = evt_u32(head + 16);
      if (st.retention == 0xFFFFFFFFu || (st.retention != 0 && uint64_t{written} + st.retention > now)) {
        st.flags |= EVT_FLAG_LOGFULL;
        write_header(fd, st);
        return PLAT_ERROR_LOG_FILE_FULL;
      }
      st.start = evt_ring_advance(st, st.start, old_len);
      ++st.oldest;
      if (st.oldest == st.current) st.oldest = 0;
    }
  }
  st.flags |= EVT_FLAG_DIRTY;
  if (!write_header(fd, st)) return plat_errno_to_winerr(errno);
  if (!write_ring(fd, st, st.end, rec.data(), len)) return plat_errno_to_winerr(errno);
  *number = st.current;
  if (st.oldest == 0) {
    st.oldest = st.current;
    st.start = st.end;
  }
  st.end = evt_ring_advance(st, st.end, len);
  ++st.current;
  uint8_t eof[EVT_EOF_SIZE];
  evt_make_eof(st, eof);
  if (!write_ring(fd, st, st.end, eof, EVT_EOF_SIZE)) return plat_errno_to_winerr(errno);
  st.flags &= ~(EVT_FLAG_DIRTY | EVT_FLAG_LOGFULL);
  if (!write_header(fd, st)) return plat_errno_to_winerr(errno);
  return 0;
}

}  // namespace

uint32_t plat_open_event_log(const char16_t *server, const char16_t *log_name, plat_heventlog *out) {
  if (log_name == nullptr) return PLAT_ERROR_INVALID_PARAMETER;
  return open_handle(narrow(server), false, narrow(log_name), u"", out);
}

uint32_t plat_event_log_open_admin(const char *machine, const char *log_name, const char *source,
                                   plat_heventlog *out) {
  if (log_name == nullptr) return PLAT_ERROR_INVALID_PARAMETER;
  return open_handle(machine != nullptr ? machine : "", true, log_name,
                     plat_utf8_to_utf16(source != nullptr ? source : ""), out);
}

uint32_t plat_register_event_source(const char16_t *server, const char16_t *source, plat_heventlog *out) {
  if (source == nullptr || out == nullptr) return PLAT_ERROR_INVALID_PARAMETER;
  const std::string machine = plat_host_name(narrow(server));
  const std::string src = narrow(source);
  // The log that lists the source among its subkeys.
  std::string log = "Application";
  reg_key hive, logs;
  long rc = plat_reg_connect_registry(machine.empty() ? nullptr : machine.c_str(), PLAT_HKEY_LOCAL_MACHINE,
                                      &hive.h);
  if (rc != PLAT_REG_OK) return static_cast<uint32_t>(rc);
  if (plat_reg_open_key(hive.h, kEventLogKey, PLAT_KEY_READ, &logs.h) == PLAT_REG_OK) {
    for (uint32_t i = 0;; ++i) {
      char name[256];
      uint32_t n = sizeof name;
      if (plat_reg_enum_key(logs.h, i, name, &n) != PLAT_REG_OK) break;
      reg_key k;
      if (plat_reg_open_key(logs.h, (std::string(name) + "\\" + src).c_str(), PLAT_KEY_READ, &k.h) ==
          PLAT_REG_OK) {
        log = name;
        break;
      }
    }
  }
  return open_handle(machine, false, log, plat_utf8_to_utf16(src), out);
}

namespace {

// The log's header as it is now (the lock taken for reading it released
// again); *empty when the log holds no record.
uint32_t header_state(plat_heventlog log, evt_state *st, bool *empty) {
  const uint32_t rc = refresh(log, st, empty);
  unlock(log);
  return rc;
}

// One number of the log's header (count, oldest record), 0 for an empty log.
uint32_t header_number(plat_heventlog log, uint32_t *out, uint32_t (*number)(const evt_state &)) {
  if (!valid(log)) return PLAT_ERROR_INVALID_HANDLE;
  if (out == nullptr) return PLAT_ERROR_INVALID_PARAMETER;
  evt_state st;
  bool empty = false;
  const uint32_t rc = header_state(log, &st, &empty);
  if (rc != 0) return rc;
  *out = empty ? 0 : number(st);
  return 0;
}

}  // namespace

uint32_t plat_close_event_log(plat_heventlog log) {
  if (log == nullptr) return 0;
  if (!valid(log)) return PLAT_ERROR_INVALID_HANDLE;
  log->close_file();
  log->magic = 0;
  delete log;
  return 0;
}

uint32_t plat_get_number_of_event_log_records(plat_heventlog log, uint32_t *count) {
  return header_number(log, count, [](const evt_state &st) { return record_count(st); });
}

uint32_t plat_get_oldest_event_log_record(plat_heventlog log, uint32_t *oldest) {
  return header_number(log, oldest, [](const evt_state &st) { return st.oldest; });
}

uint32_t plat_get_event_log_information(plat_heventlog log, uint32_t level, void *buffer, uint32_t size,
                                        uint32_t *needed) {
  if (!valid(log)) return PLAT_ERROR_INVALID_HANDLE;
  if (level != PLAT_EVENTLOG_FULL_INFO || needed == nullptr) return PLAT_ERROR_INVALID_PARAMETER;
  *needed = 4;
  if (buffer == nullptr || size < 4) return PLAT_ERROR_INSUFFICIENT_BUFFER;
  evt_state st;
  bool empty = false;
  const uint32_t rc = header_state(log, &st, &empty);
  if (rc != 0) return rc;
  uint8_t *b = static_cast<uint8_t *>(buffer);
  evt_put32(b, !empty && (st.flags & EVT_FLAG_LOGFULL) ? 1 : 0);
  return 0;
}

uint32_t plat_read_event_log(plat_heventlog log, uint32_t flags, uint32_t record_number, void *buffer,
                             uint32_t size, uint32_t *read, uint32_t *needed) {
  if (!valid(log)) return PLAT_ERROR_INVALID_HANDLE;
  if (read == nullptr || (buffer == nullptr && size != 0)) return PLAT_ERROR_INVALID_PARAMETER;
  *read = 0;
  const uint32_t mode = flags & (PLAT_EVENTLOG_SEQUENTIAL_READ | PLAT_EVENTLOG_SEEK_READ);
  const uint32_t dir = flags & (PLAT_EVENTLOG_FORWARDS_READ | PLAT_EVENTLOG_BACKWARDS_READ);
  if ((flags & ~0xFu) != 0 || (mode != PLAT_EVENTLOG_SEQUENTIAL_READ && mode != PLAT_EVENTLOG_SEEK_READ) ||
      (dir != PLAT_EVENTLOG_FORWARDS_READ && dir != PLAT_EVENTLOG_BACKWARDS_READ))
    return PLAT_ERROR_INVALID_PARAMETER;
  const uint32_t rc = read_locked(log, flags, record_number, static_cast<uint8_t *>(buffer), size, read, needed);
  unlock(log);
  return rc;
}

uint32_t plat_report_event(plat_heventlog log, const plat_event_report &ev, uint32_t *record_number) {
  if (!valid(log)) return PLAT_ERROR_INVALID_HANDLE;
  if (ev.strings.size() > 0xFFFF || (!ev.sid.empty() && plat_get_length_sid(ev.sid.data(), ev.sid.size()) != ev.sid.size()))
    return PLAT_ERROR_INVALID_PARAMETER;
  int fd = -1;
  uint32_t rc = open_for_write(log, &fd);
  if (rc != 0) return rc;
  uint32_t number = 0;
  rc = report_locked(log, fd, ev, &number);
  close(fd);
  if (rc == 0 && record_number != nullptr) *record_number = number;
  return rc;
}

uint32_t plat_clear_event_log(plat_heventlog log, const char16_t *backup_file_name) {
  if (!valid(log)) return PLAT_ERROR_INVALID_HANDLE;
  int fd = -1;
  uint32_t rc = open_for_write(log, &fd);
  if (rc != 0) return rc;
  if (backup_file_name != nullptr && *backup_file_name != u'\0') {
    std::string target;
    const std::string b = narrow(backup_file_name);
    rc = log->admin ? (target = plat_path_to_native(b), 0u) : plat_file_resolve(b, true, &target);
    if (rc == 0) {
      const int out = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (out < 0) {
        rc = errno == EEXIST ? uint32_t{PLAT_ERROR_ALREADY_EXISTS} : plat_errno_to_winerr(errno);
      } else {
        char buf[65536];
        off_t at = 0;
        ssize_t n;
        while ((n = pread(fd, buf, sizeof buf, at)) > 0) {
          if (!plat_pwrite_all(out, reinterpret_cast<uint8_t *>(buf), static_cast<size_t>(n), at)) {
            rc = plat_errno_to_winerr(errno);
            break;
          }
          at += n;
        }
        close(out);
      }
    }
    if (rc != 0) {
      close(fd);
      return rc;
    }
  }
  // A new file replaces the log, so that it has a creation time of its own.
  const std::string tmp = log->native + ".clear." + std::to_string(getpid());
  const int nfd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (nfd < 0) {
    rc = plat_errno_to_winerr(errno);
  } else {
    const std::vector<uint8_t> e = empty_log(log->max_size, log->retention);
    if (!plat_pwrite_all(nfd, e.data(), e.size(), 0)) rc = plat_errno_to_winerr(errno);
    plat_file_keep_creation_time(nfd, plat_unix_to_file_time(time(nullptr), 0));
    close(nfd);
    if (rc == 0 && rename(tmp.c_str(), log->native.c_str()) != 0) rc = plat_errno_to_winerr(errno);
    if (rc != 0) unlink(tmp.c_str());
  }
  close(fd);
  return rc;
}

std::string plat_event_log_file_path(plat_heventlog log) { return valid(log) ? log->file_path : std::string(); }
