// The logging facility: formats every log line once and sends it to standard
// error, the local log file, the embed ring (shipped to the controller inside
// outgoing packets) or a syslog receiver over UDP. Runs of repeated lines in
// embed mode are collapsed into one summary record.
//
// All state is process-wide and guarded by the library lock. The line
// buffer, the record buffer and the recent-record slots are fixed storage:
// formatting and storing a line allocates nothing except when the ring's
// physical buffer grows.
#include "cvc_log.h"

#include "tmr_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

std::atomic<int> cvc_log_level_in_force{4};

namespace {

constexpr size_t kLineSize = 1016;      // one formatted line with its NUL
constexpr size_t kMaxRecord = 1024;     // 8 header bytes + 1016 text bytes
constexpr size_t kRingMin = 1024;       // smallest ring, first physical size
constexpr unsigned kRecentMax = 8;      // recent records of the collapse
constexpr size_t kPrefixSize = 64;      // room for the time prefix
constexpr char kTimeFormat[] = "%b %d %H:%M:%S %Y ";
constexpr char kDisabledLine[] = "Local file logging disabled.\n";

// The embed ring. Records are whole embed records back to back; a record
// that reaches the end of the capacity continues at offset 0. The physical
// buffer starts small and grows to the capacity as data arrives; while it is
// smaller than the capacity the data never wraps.
struct log_ring {
  uint8_t *buf;
  size_t phys;       // allocated bytes
  size_t cap;        // capacity C
  size_t rd;         // read offset (oldest record)
  size_t wr;         // write offset
  size_t count;      // records held
  size_t in_flight;  // records handed to the last packet, from rd
};

// Repeat-collapse state: up to 8 recent distinct records in slots used
// round-robin; `first` is the slot of the oldest, the others follow it.
struct log_recent {
  uint8_t slot[kRecentMax][kMaxRecord];
  unsigned first;
  unsigned n;     // number of recent records
  unsigned pos;   // cycle position: index of the next expected record
  unsigned reps;  // repetition count (0: no cycle being counted)
};

struct log_state {
  cvc_log_config cfg;             // the configuration record
  bool echo = true;               // echo in force
  int mode = CVC_LOG_MODE_STDERR; // mode in force
  int file_fd = -1;               // open local log file
  char *file_path = nullptr;      // path of the file in force
  uint64_t file_bytes = 0;        // bytes written to log files, never reset
  unsigned file_mbytes = 0;       // file limit in force (0: 8 and close early)
  int syslog_fd = -1;             // connected UDP socket
  bool suppressed = false;        // records are being shipped: add none
  log_ring ring{};
  log_recent recent{};
  char line[kLineSize];
  uint8_t record[kMaxRecord];
};

log_state g;

// ---------------------------------------------------------------------------
// Small helpers

inline void put_be32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

inline uint32_t get_be32(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) |
         (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

char level_letter(int level) {
  switch (level) {
    case CVC_LOG_CRITICAL: return 'C';
    case CVC_LOG_ERROR: return 'E';
    case CVC_LOG_WARNING: return 'W';
    case CVC_LOG_INFO: return 'I';
    case CVC_LOG_TRACE: return 'T';
    case CVC_LOG_DEBUG: return 'D';
    default: return 'U';
  }
}

// Facility daemon (3) times 8 plus the severity.
int syslog_priority(int level) {
  switch (level) {
    case CVC_LOG_CRITICAL: return 26;
    case CVC_LOG_ERROR: return 27;
    case CVC_LOG_WARNING: return 28;
    case CVC_LOG_INFO: return 30;
    default: return 31;
  }
}

uint64_t file_limit(unsigned mbytes) {
  return uint64_t{mbytes == 0 ? 8u : mbytes} * 1048576u;
}

void write_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

size_t format_time(char *out, size_t room, time_t now) {
  struct tm tmv;
  if (!localtime_r(&now, &tmv)) return 0;
  return strftime(out, room, kTimeFormat, &tmv);
}

// Length of a well-formed UTF-8 sequence starting at p (at most n bytes
// available), 0 when the bytes there do not form one. Text in this build's
// 8-bit code page is UTF-8, so such sequences are printable characters.
size_t utf8_sequence(const unsigned char *p, size_t n) {
  unsigned char c = p[0];
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (len > n) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (size_t i = 2; i < len; ++i)
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  return len;
}

// White space becomes a blank, any other non-printable byte "?".
void sanitize(char *text, size_t len) {
  auto *p = reinterpret_cast<unsigned char *>(text);
  for (size_t i = 0; i < len;) {
    unsigned char c = p[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
        c == '\r') {
      p[i++] = ' ';
    } else if (c < 0x20 || c == 0x7F) {
      p[i++] = '?';
    } else if (c < 0x80) {
      ++i;
    } else if (size_t n = utf8_sequence(p + i, len - i)) {
      i += n;
    } else {
      p[i++] = '?';
    }
  }
}

// Builds the embed record of a text into `out`; returns its length.
size_t build_record(uint8_t *out, const char *text, size_t len, time_t when) {
  size_t padded = (len + 4) & ~size_t{3};
  size_t total = 8 + padded;
  put_be32(out, static_cast<uint32_t>(total));
  put_be32(out + 4, static_cast<uint32_t>(static_cast<uint64_t>(when)));
  memcpy(out + 8, text, len);
  memset(out + 8 + len, 0, padded - len);
  return total;
}

// ---------------------------------------------------------------------------
// The embed ring

size_t ring_used(const log_ring &q) {
  if (q.count == 0) return 0;
  if (q.wr > q.rd) return q.wr - q.rd;
  return q.cap - q.rd + q.wr;
}

uint32_t ring_record_len(const log_ring &q, size_t off) {
  uint8_t h[4];
  for (size_t i = 0; i < 4; ++i) h[i] = q.buf[(off + i) % q.cap];
  return get_be32(h);
}

void ring_drop_oldest(log_ring &q) {
  q.rd = (q.rd + ring_record_len(q, q.rd)) % q.cap;
  --q.count;
  if (q.in_flight > 0) --q.in_flight;
}

void ring_grow(log_ring &q, size_t need) {
  if (need <= q.phys) return;
  size_t n = q.phys;
  while (n < need) n *= 2;
  if (n > q.cap) n = q.cap;
  auto *p = static_cast<uint8_t *>(realloc(q.buf, n));
  if (!p) tmr_system_out_of_memory("realloc()");
  q.buf = p;
  q.phys = n;
}

// A wrapped ring is shipped as two pieces, the part up to the end of the
// buffer and the part from its start, and the controller splits each piece
// into records on its own. When a record straddles the end of the buffer,
// neither piece would hold it whole and the controller would drop it (and
// everything after it in that piece), so the ring is first rotated in place
// to start at offset 0: it then goes out as one piece of whole records.
void ring_unwrap_straddling_record(log_ring &q) {
  if (q.count == 0 || q.wr > q.rd || q.wr == 0) return;  // not wrapped
  size_t off = q.rd;
  for (size_t i = 0; i < q.count && off < q.cap; ++i) off += ring_record_len(q, off);
  if (off == q.cap) return;  // the split falls between two records
  const size_t used = ring_used(q);
  std::rotate(q.buf, q.buf + q.rd, q.buf + q.cap);
  q.rd = 0;
  q.wr = used % q.cap;
}

void ring_add(const uint8_t *rec, size_t len) {
  log_ring &q = g.ring;
  if (!q.buf) return;
  while (q.cap - ring_used(q) < len) ring_drop_oldest(q);
  if (q.count == 0) q.rd = q.wr = 0;
  size_t end = q.wr + len;
  ring_grow(q, end > q.cap ? q.cap : end);
  size_t first = len < q.cap - q.wr ? len : q.cap - q.wr;
  memcpy(q.buf + q.wr, rec, first);
  memcpy(q.buf, rec + first, len - first);
  ++q.count;
  q.wr = (q.wr + len) % q.cap;
}

void ring_free() {
  free(g.ring.buf);
  g.ring = log_ring{};
}

// Creates the ring, or gives it a new capacity keeping the newest records
// that fit; the kept records start at offset 0.
void ring_configure(size_t cap) {
  log_ring &q = g.ring;
  if (!q.buf) {
    q = log_ring{};
    q.buf = static_cast<uint8_t *>(malloc(kRingMin));
    if (!q.buf) tmr_system_out_of_memory("malloc()");
    q.phys = kRingMin;
    q.cap = cap;
    return;
  }
  if (q.cap == cap) return;
  size_t used = ring_used(q);
  while (used > cap) {
    used -= ring_record_len(q, q.rd);
    ring_drop_oldest(q);
  }
  size_t phys = used > kRingMin ? used : kRingMin;
  auto *nb = static_cast<uint8_t *>(malloc(phys));
  if (!nb) tmr_system_out_of_memory("malloc()");
  size_t first = used < q.cap - q.rd ? used : q.cap - q.rd;
  memcpy(nb, q.buf + q.rd, first);
  memcpy(nb + first, q.buf, used - first);
  free(q.buf);
  q.buf = nb;
  q.phys = phys;
  q.cap = cap;
  q.rd = 0;
  q.wr = used % cap;
}

// ---------------------------------------------------------------------------
// Repeat collapse

uint8_t *recent_at(unsigned i) {
  return g.recent.slot[(g.recent.first + i) % kRecentMax];
}

bool same_text(const uint8_t *a, const uint8_t *b) {
  uint32_t la = get_be32(a);
  return la == get_be32(b) && memcmp(a + 8, b + 8, la - 8) == 0;
}

void set_record_time(uint8_t *dst, const uint8_t *src) {
  memcpy(dst + 4, src + 4, 4);
}

void recent_reset() { g.recent.first = g.recent.n = g.recent.pos = g.recent.reps = 0; }

void flush_repeated_locked() {
  if (g.mode != CVC_LOG_MODE_EMBED || !g.ring.buf) return;
  log_recent &r = g.recent;
  if (r.reps > 1) {
    char text[kLineSize];
    int n = snprintf(text, sizeof text,
                     "%s[%d]: CVC00900I [%s] Last %u messages repeated %u more times",
                     tmr_system_program_name(), static_cast<int>(getpid()),
                     "cvc_log_flush_repeated", r.n, r.reps - 1);
    size_t len = n < 0 ? 0 : (static_cast<size_t>(n) < kLineSize ? static_cast<size_t>(n) : kLineSize - 1);
    sanitize(text, len);
    uint8_t rec[kMaxRecord];
    size_t total = build_record(rec, text, len, 0);
    set_record_time(rec, recent_at(r.n - 1));
    ring_add(rec, total);
  }
  if (r.reps != 0) {
    r.reps = 0;
    // The unfinished part of a repetition was not stored yet.
    for (unsigned i = 0; i < r.pos; ++i) {
      const uint8_t *rec = recent_at(i);
      ring_add(rec, get_be32(rec));
    }
    r.n = r.pos;
    r.pos = 0;
  }
}

void collapse_add(const uint8_t *rec, size_t len) {
  log_recent &r = g.recent;
  if (r.reps > 0) {
    uint8_t *expected = recent_at(r.pos);
    if (same_text(expected, rec)) {
      set_record_time(expected, rec);
      r.pos = (r.pos + 1) % r.n;
      if (r.pos == 0) ++r.reps;
      return;
    }
    flush_repeated_locked();
  }
  for (unsigned p = r.n; p-- > 0;) {
    uint8_t *s = recent_at(p);
    if (same_text(s, rec)) {
      set_record_time(s, rec);
      r.first = (r.first + p) % kRecentMax;
      r.n -= p;
      r.reps = 1;
      r.pos = 1 % r.n;
      if (r.pos == 0) r.reps = 2;
      return;
    }
  }
  if (r.n == kRecentMax) {
    r.first = (r.first + 1) % kRecentMax;
    --r.n;
  }
  memcpy(recent_at(r.n), rec, len);
  ++r.n;
  ring_add(rec, len);
}

// ---------------------------------------------------------------------------
// Destinations

void file_close() {
  if (g.file_fd < 0) return;
  write_all(g.file_fd, kDisabledLine, sizeof kDisabledLine - 1);
  ::close(g.file_fd);
  g.file_fd = -1;
}

void syslog_close() {
  if (g.syslog_fd >= 0) ::close(g.syslog_fd);
  g.syslog_fd = -1;
}

bool syslog_open(const char *host, uint16_t port) {
  if (!host) return false;
  char service[8];
  snprintf(service, sizeof service, "%u", unsigned{port});
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo *res = nullptr;
  int rc;
  while ((rc = getaddrinfo(host, service, &hints, &res)) == EAI_AGAIN) {
    struct timespec pause = {0, 100 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  if (rc != 0) return false;
  const addrinfo *ai = res;
  while (ai && ai->ai_family != AF_INET && ai->ai_family != AF_INET6) ai = ai->ai_next;
  bool ok = false;
  if (ai) {
    int fd = ::socket(ai->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd >= 0) {
      if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
        g.syslog_fd = fd;
        ok = true;
      } else {
        ::close(fd);
      }
    }
  }
  freeaddrinfo(res);
  return ok;
}

void syslog_send(const char *text, size_t len) {
  if (g.syslog_fd < 0) return;
  for (;;) {
    if (::send(g.syslog_fd, text, len, 0) >= 0) return;
    if (errno == EINTR) continue;
    if (errno == EMSGSIZE && len >= 256) {
      len /= 2;
      continue;
    }
    return;  // lost datagrams go unnoticed
  }
}

// Formats one line into g.line; returns its length.
size_t format_line(uint32_t syserr, bool is_win_error, const char *func,
                   int level, const char *id, const char *fmt, va_list ap,
                   time_t now) {
  char *line = g.line;
  size_t pos = 0;
  auto advance = [&pos](int r) {
    if (r > 0) {
      size_t n = pos + static_cast<size_t>(r);
      pos = n < kLineSize - 1 ? n : kLineSize - 1;
    }
  };
  line[0] = '\0';
  if (g.mode == CVC_LOG_MODE_SYSLOG) {
    advance(snprintf(line, kLineSize, "<%d>", syslog_priority(level)));
    pos += format_time(line + pos, kLineSize - pos, now);
  }
  advance(snprintf(line + pos, kLineSize - pos, "%s[%d]: %s%c [%s] ",
                   tmr_system_program_name(), static_cast<int>(getpid()),
                   id ? id : "", level_letter(level), func ? func : ""));
  if (fmt) advance(vsnprintf(line + pos, kLineSize - pos, fmt, ap));
  if (syserr != 0) {
    const char *text = is_win_error ? tmr_system_error_text(syserr)
                                    : cvc_errno_text(static_cast<int>(syserr));
    advance(snprintf(line + pos, kLineSize - pos, ": %s", text ? text : ""));
  }
  if (kLineSize - pos < 2) memcpy(line + pos - 3, "...", 3);
  sanitize(line, pos);
  return pos;
}

void write_line(size_t len, time_t now) {
  bool to_stderr = g.echo || g.mode == CVC_LOG_MODE_STDERR;
  if (g.file_fd >= 0 || to_stderr) {
    char out[kPrefixSize + kLineSize + 1];
    size_t n = 0;
    if (g.mode != CVC_LOG_MODE_SYSLOG) n = format_time(out, kPrefixSize, now);
    memcpy(out + n, g.line, len);
    n += len;
    out[n++] = '\n';
    if (to_stderr) write_all(STDERR_FILENO, out, n);
    if (g.file_fd >= 0) {
      write_all(g.file_fd, out, n);
      g.file_bytes += n;
      if (g.file_bytes > file_limit(g.file_mbytes)) file_close();
    }
  }
  if (g.suppressed) return;
  if (g.mode == CVC_LOG_MODE_EMBED) {
    size_t total = build_record(g.record, g.line, len, now);
    collapse_add(g.record, total);
  } else if (g.mode == CVC_LOG_MODE_SYSLOG) {
    syslog_send(g.line, len);
  }
}

// Directory of the program file: the directory part of argv[0], else that
// of the running executable.
void program_directory(const char *argv0, char *out, size_t room) {
  const char *slash = argv0 ? strrchr(argv0, '/') : nullptr;
  if (slash) {
    snprintf(out, room, "%.*s", static_cast<int>(slash - argv0), argv0);
    return;
  }
  char exe[PATH_MAX];
  if (realpath("/proc/self/exe", exe)) {
    char *last = strrchr(exe, '/');
    if (last) {
      *last = '\0';
      snprintf(out, room, "%s", exe);
      return;
    }
  }
  snprintf(out, room, ".");
}

bool same_path(const char *a, const char *b) {
  if (!a || !b) return a == b;
  return strcmp(a, b) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Interface

namespace {

void log_v(uint32_t syserr, bool is_win_error, const char *func, int level,
           const char *id, const char *fmt, va_list ap) {
  int cur = cvc_log_level_in_force.load(std::memory_order_relaxed);
  if (cur <= 0 || level > cur) return;
  cvc_lock();
  cur = cvc_log_level_in_force.load(std::memory_order_relaxed);
  if (cur > 0 && level <= cur) {
    time_t now = time(nullptr);
    size_t len = format_line(syserr, is_win_error, func, level, id, fmt, ap, now);
    write_line(len, now);
  }
  cvc_unlock();
}

}  // namespace

void cvc_log(uint32_t syserr, bool is_win_error, const char *func, int level,
             const char *id, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_v(syserr, is_win_error, func, level, id, fmt, ap);
  va_end(ap);
}

void cvc_logm(const char *func, int level, const char *id, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_v(0, false, func, level, id, fmt, ap);
  va_end(ap);
}

cvc_log_config *cvc_log_get_config() { return &g.cfg; }


void init_log_config(const char *argv0, bool slave_or_daemon,
                     const char *instance_id) {
  static const char kFunc[] = "init_log_config";
  static const char kLocked[] =
      "Ignoring stored/remotely requested %s due to local override";
  cvc_lock();
  cvc_log_config &c = g.cfg;
  c.echo = !slave_or_daemon;
  if (c.level_locked)
    cvc_logm(kFunc, CVC_LOG_TRACE, "CVC00100", kLocked, "log_config.level");
  else
    c.level = c.echo ? CVC_LOG_INFO : CVC_LOG_DEBUG;
  if (c.mode_locked)
    cvc_logm(kFunc, CVC_LOG_TRACE, "CVC00100", kLocked, "log_config.mode");
  else
    c.mode = CVC_LOG_MODE_EMBED;
  if (c.max_buffer_size_locked)
    cvc_logm(kFunc, CVC_LOG_TRACE, "CVC00100", kLocked,
             "log_config.max_buffer_size");
  else
    c.max_buffer_size = 65536;
  if (instance_id && *instance_id) {
    char dir[PATH_MAX];
    program_directory(argv0, dir, sizeof dir);
    size_t n = strlen(dir) + strlen(instance_id) + sizeof "/.log";
    auto *path = static_cast<char *>(malloc(n));
    if (!path) tmr_system_out_of_memory("malloc()");
    snprintf(path, n, "%s/%s.log", dir, instance_id);
    free(c.log_file_path);
    c.log_file_path = path;
  }
  cvc_log_apply_config();
  cvc_unlock();
}

void cvc_log_apply_config() {
  cvc_lock();
  bool was_suppressed = g.suppressed;
  g.suppressed = true;
  const cvc_log_config &c = g.cfg;

  // 1. Tear down the destination unless embed stays embed.
  if (!(g.mode == CVC_LOG_MODE_EMBED && c.mode == CVC_LOG_MODE_EMBED)) {
    ring_free();
    recent_reset();
    syslog_close();
    file_close();
    free(g.file_path);
    g.file_path = nullptr;
    g.mode = CVC_LOG_MODE_STDERR;
    cvc_log_level_in_force.store(CVC_LOG_DEBUG, std::memory_order_relaxed);
    g.echo = true;
  }

  // 2. The new destination.
  if (c.mode == CVC_LOG_MODE_EMBED) {
    ring_configure(c.max_buffer_size > kRingMin ? c.max_buffer_size : kRingMin);
    g.mode = CVC_LOG_MODE_EMBED;
  } else if (c.mode == CVC_LOG_MODE_SYSLOG && syslog_open(c.syslog_host, c.syslog_port)) {
    g.mode = CVC_LOG_MODE_SYSLOG;
  } else {
    g.mode = CVC_LOG_MODE_STDERR;
  }

  // 3. Level and echo.
  cvc_log_level_in_force.store(c.level, std::memory_order_relaxed);
  g.echo = c.echo;

  // 4. The local log file.
  if (!same_path(g.file_path, c.log_file_path)) {
    file_close();
    free(g.file_path);
    g.file_path = nullptr;
    if (c.log_file_path) {
      g.file_path = strdup(c.log_file_path);
      if (!g.file_path) tmr_system_out_of_memory("strdup()");
      if (g.file_bytes <= file_limit(g.file_mbytes)) {
        // The agent's own log: owner-only, like its key files.
        g.file_fd = ::open(g.file_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (g.file_fd >= 0) fchmod(g.file_fd, 0600);
      }
    }
  }

  // 5. The file limit.
  g.file_mbytes = c.log_file_mbytes;

  g.suppressed = was_suppressed;
  cvc_unlock();
}

void cvc_log_flush_repeated() {
  cvc_lock();
  if (!g.suppressed) flush_repeated_locked();
  cvc_unlock();
}

bool cvc_log_take_records(const uint8_t **p1, size_t *n1, const uint8_t **p2,
                          size_t *n2) {
  cvc_lock();
  g.suppressed = true;
  *p1 = *p2 = nullptr;
  *n1 = *n2 = 0;
  log_ring &q = g.ring;
  q.in_flight = 0;
  if (g.mode != CVC_LOG_MODE_EMBED || !q.buf || q.count == 0) return false;
  ring_unwrap_straddling_record(q);
  *p1 = q.buf + q.rd;
  if (q.wr > q.rd) {
    *n1 = q.wr - q.rd;
  } else {
    *n1 = q.cap - q.rd;
    if (q.wr > 0) {
      *p2 = q.buf;
      *n2 = q.wr;
    }
  }
  q.in_flight = q.count;
  return true;
}

void cvc_log_sections_built() {
  g.suppressed = false;
  cvc_unlock();
}

void cvc_log_commit_records() {
  cvc_lock();
  log_ring &q = g.ring;
  if (q.buf) {
    while (q.in_flight > 0 && q.count > 0) ring_drop_oldest(q);
    if (q.count == 0) q.rd = q.wr = 0;
  }
  q.in_flight = 0;
  cvc_unlock();
}

void cvc_log_release_records() {
  cvc_lock();
  g.ring.in_flight = 0;
  cvc_unlock();
}

void cvc_log_close_after_first_contact() {
  cvc_lock();
  if (g.file_mbytes == 0) file_close();
  cvc_unlock();
}
