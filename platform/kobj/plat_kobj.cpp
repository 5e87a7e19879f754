// Kernel objects on POSIX.
//
// Each named object is a 16-byte file in the machine's run folder:
//   [0]    type: 'E' event, 'M' mutex
//   [1]    state: event signalled / mutex owned (1) or not (0)
//   [4..7] process id of the mutex owner (native order)
//   [8]    notify byte, written after a mutex is released so that waiters
//          watching the file with inotify wake up
// Open-file-description locks (F_OFD_*) on two bytes carry what must vanish
// with a process: byte 0 is read-locked by every process holding the object
// (a write-lock probe that succeeds means nobody else holds it, so the file
// is stale or ours alone), byte 1 is write-locked by the process owning a
// mutex. A mutex found with state 1 but lock byte 1 free was left by an owner
// that ended without releasing it: it is acquired as abandoned.
//
// Creation, opening and the last close of a named object run under an
// exclusive flock(2) on <run>/.kobj.lock, which makes "exists", "stale" and
// "last holder" decisions atomic across processes.
//
// A process keeps one record per object (whatever the number of its
// handles), so that one process never locks against itself and a thread
// owning a mutex re-acquires it recursively through any handle.
//
// Unnamed objects are the same records on an anonymous temporary file.
#include "plat_kobj.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "plat_root.h"
#include "plat_winerr.h"

namespace {

constexpr off_t OFF_TYPE = 0;
constexpr off_t OFF_STATE = 1;
constexpr off_t OFF_OWNER = 4;
constexpr off_t OFF_NOTIFY = 8;
constexpr size_t HEADER_SIZE = 16;
constexpr off_t LOCK_REF = 0;
constexpr off_t LOCK_OWN = 1;
constexpr char TYPE_EVENT = 'E';
constexpr char TYPE_MUTEX = 'M';
// Object names are limited like Windows paths.
constexpr size_t MAX_NAME = 260;

thread_local uint32_t t_last_error = 0;

// The C library's declaration lacks C linkage in C++ here: call the kernel.
int open_pidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

uint32_t set_error(uint32_t err) {
  t_last_error = err;
  return err;
}
uint32_t set_errno_error(int err) { return set_error(plat_errno_to_winerr(err)); }

struct kobj_shared {
  std::string path;  // empty for unnamed objects
  int fd = -1;
  int kind = 0;
  unsigned handles = 0;  // handles of this process
  std::mutex m;          // guards the owner fields
  pid_t owner_tid = 0;   // owning thread of this process, 0 when none
  unsigned recursion = 0;
  // Threads of this process blocked on the object: an unnamed mutex only
  // writes its file to wake them when there are any.
  std::atomic<int> waiters{0};
};

// Thread id, cached: the locks ask for it on every acquisition.
pid_t current_tid() {
  static thread_local pid_t tid = gettid();
  return tid;
}

}  // namespace

struct plat_kobject {
  int kind;
  kobj_shared *obj;  // events and mutexes; null for fd handles
  int fd;            // fd handles
  void *data;
  plat_fd_handle_destroy destroy;
};

namespace {

std::mutex g_table_mu;
std::unordered_map<std::string, kobj_shared *> &table() {
  // Never destroyed: handles may be closed from exit handlers.
  static auto *t = new std::unordered_map<std::string, kobj_shared *>();
  return *t;
}

int ofd_lock(int fd, short type, off_t start) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &fl);
}

// True when another open file description holds a lock on the byte that
// conflicts with a write lock.
bool ofd_locked_elsewhere(int fd, off_t start) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = 1;
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return true;
  return fl.l_type != F_UNLCK;
}

bool lock_busy(int err) { return err == EAGAIN || err == EACCES; }

bool write_all_at(int fd, const void *p, size_t n, off_t off) {
  return pwrite(fd, p, n, off) == static_cast<ssize_t>(n);
}

void bump_notify(int fd) {
  static std::atomic<unsigned> counter{0};
  unsigned char b = static_cast<unsigned char>(counter.fetch_add(1) + 1);
  (void)!pwrite(fd, &b, 1, OFF_NOTIFY);
}

std::string hex64(uint64_t v) {
  char buf[17];
  snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// File name of a named object: the namespace prefix dropped, ASCII letters
// folded, everything but [a-z0-9._-] percent-encoded; very long names keep a
// prefix and a hash of the whole.
std::string object_file_name(const char *name) {
  if (strncasecmp(name, "Global\\", 7) == 0)
    name += 7;
  else if (strncasecmp(name, "Local\\", 6) == 0)
    name += 6;
  std::string folded, out;
  for (const char *p = name; *p != '\0'; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    folded += static_cast<char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-') {
      out += static_cast<char>(c);
    } else {
      char esc[4];
      snprintf(esc, sizeof esc, "%%%02X", c);
      out += esc;
    }
  }
  if (out.size() > 200) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : folded) h = (h ^ c) * 1099511628211ull;
    out = out.substr(0, 180) + "~" + hex64(h);
  }
  return out + ".kobj";
}

// The run folder, created when the machine root exists but has none yet.
// Its objects belong to the agent's account alone: their files are
// owner-only whatever the process umask, so that no other local user can
// open (and hold) the agent's locks or set its events.
uint32_t ensure_run_dir(std::string *dir) {
  *dir = plat_run_dir();
  if (mkdir(dir->c_str(), 0700) != 0 && errno != EEXIST)
    return errno == ENOENT ? PLAT_ERROR_PATH_NOT_FOUND : plat_errno_to_winerr(errno);
  return 0;
}

// Exclusive lock over the object files of one run folder.
class run_dir_lock {
 public:
  explicit run_dir_lock(const std::string &dir) {
    std::string p = dir + "/.kobj.lock";
    fd_ = open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      err_ = plat_errno_to_winerr(errno);
      return;
    }
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        err_ = plat_errno_to_winerr(errno);
        return;
      }
    }
  }
  ~run_dir_lock() {
    if (fd_ >= 0) close(fd_);  // releases the flock
  }
  run_dir_lock(const run_dir_lock &) = delete;
  run_dir_lock &operator=(const run_dir_lock &) = delete;
  uint32_t error() const { return err_; }

 private:
  int fd_ = -1;
  uint32_t err_ = 0;
};

char type_char(int kind) { return kind == PLAT_HANDLE_EVENT ? TYPE_EVENT : TYPE_MUTEX; }

plat_handle new_handle(kobj_shared *obj, int kind) {
  auto *h = new (std::nothrow) plat_kobject();
  if (h == nullptr) return nullptr;
  h->kind = kind;
  h->obj = obj;
  h->fd = -1;
  h->data = nullptr;
  h->destroy = nullptr;
  return h;
}

uint32_t mutex_acquire_new(kobj_shared *o);

// An unnamed object on an anonymous file (tmpfs first).
uint32_t create_unnamed(int kind, bool initial, plat_handle *out) {
  const char *dirs[] = {"/dev/shm", getenv("TMPDIR"), "/tmp"};
  int fd = -1;
  int err = ENOENT;
  for (const char *d : dirs) {
    if (d == nullptr || *d == '\0') continue;
    fd = open(d, O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
    if (fd >= 0) break;
    err = errno;
  }
  if (fd < 0) return set_errno_error(err);
  unsigned char header[HEADER_SIZE] = {};
  header[OFF_TYPE] = static_cast<unsigned char>(type_char(kind));
  header[OFF_STATE] = (kind == PLAT_HANDLE_EVENT && initial) ? 1 : 0;
  if (!write_all_at(fd, header, sizeof header, 0)) {
    err = errno;
    close(fd);
    return set_errno_error(err);
  }
  auto *o = new (std::nothrow) kobj_shared();
  plat_handle h = o != nullptr ? new_handle(o, kind) : nullptr;
  if (h == nullptr) {
    delete o;
    close(fd);
    return set_error(PLAT_ERROR_NOT_ENOUGH_MEMORY);
  }
  o->fd = fd;
  o->kind = kind;
  o->handles = 1;
  if (kind == PLAT_HANDLE_MUTEX && initial) mutex_acquire_new(o);
  *out = h;
  return 0;
}

// Creates or opens a named object. create false: open only.
uint32_t create_or_open(const char *name, int kind, bool create, bool initial,
                        plat_handle *out) {
  *out = nullptr;
  if (name == nullptr || *name == '\0') {
    if (!create) return set_error(PLAT_ERROR_INVALID_PARAMETER);
    return create_unnamed(kind, initial, out);
  }
  if (strlen(name) > MAX_NAME) return set_error(PLAT_ERROR_FILENAME_EXCED_RANGE);
  std::string dir;
  uint32_t err = ensure_run_dir(&dir);
  if (err != 0) return set_error(err);
  std::string path = dir + "/" + object_file_name(name);

  std::lock_guard<std::mutex> tg(g_table_mu);
  auto it = table().find(path);
  if (it != table().end()) {
    kobj_shared *o = it->second;
    if (o->kind != kind) return set_error(PLAT_ERROR_INVALID_HANDLE);
    plat_handle h = new_handle(o, kind);
    if (h == nullptr) return set_error(PLAT_ERROR_NOT_ENOUGH_MEMORY);
    ++o->handles;
    *out = h;
    return create ? set_error(PLAT_ERROR_ALREADY_EXISTS) : 0;
  }

  run_dir_lock dl(dir);
  if (dl.error() != 0) return set_error(dl.error());
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
  if (fd < 0) return set_errno_error(errno);
  // An object file left from an earlier, looser run is tightened by its
  // owner (a failure only means another account owns it).
  if (create) fchmod(fd, 0600);

  bool fresh = false;
  if (ofd_lock(fd, F_WRLCK, LOCK_REF) == 0) {
    // Nobody else holds the object: a stale file or a new one.
    if (!create) {
      unlink(path.c_str());
      close(fd);
      return set_error(PLAT_ERROR_FILE_NOT_FOUND);
    }
    unsigned char header[HEADER_SIZE] = {};
    header[OFF_TYPE] = static_cast<unsigned char>(type_char(kind));
    header[OFF_STATE] = (kind == PLAT_HANDLE_EVENT && initial) ? 1 : 0;
    if (!write_all_at(fd, header, sizeof header, 0) || ftruncate(fd, HEADER_SIZE) != 0) {
      int e = errno;
      unlink(path.c_str());
      close(fd);
      return set_errno_error(e);
    }
    fresh = true;
  } else if (!lock_busy(errno)) {
    int e = errno;
    close(fd);
    return set_errno_error(e);
  } else {
    char type = 0;
    if (pread(fd, &type, 1, OFF_TYPE) != 1 || type != type_char(kind)) {
      close(fd);
      return set_error(PLAT_ERROR_INVALID_HANDLE);
    }
  }
  // Become a holder (a fresh object's write lock turns into a read lock).
  if (ofd_lock(fd, F_RDLCK, LOCK_REF) != 0) {
    int e = errno;
    if (fresh) unlink(path.c_str());
    close(fd);
    return set_errno_error(e);
  }
  auto *o = new (std::nothrow) kobj_shared();
  plat_handle h = o != nullptr ? new_handle(o, kind) : nullptr;
  if (h == nullptr) {
    delete o;
    if (fresh) unlink(path.c_str());
    close(fd);
    return set_error(PLAT_ERROR_NOT_ENOUGH_MEMORY);
  }
  o->path = path;
  o->fd = fd;
  o->kind = kind;
  o->handles = 1;
  table()[path] = o;
  if (fresh && kind == PLAT_HANDLE_MUTEX && initial) mutex_acquire_new(o);
  *out = h;
  if (create && !fresh) return set_error(PLAT_ERROR_ALREADY_EXISTS);
  return 0;
}

bool is_object(plat_handle h, int kind) { return h != nullptr && h->kind == kind && h->obj; }

// --- mutexes ---------------------------------------------------------------

enum attempt_result { ATTEMPT_BUSY, ATTEMPT_ACQUIRED, ATTEMPT_ABANDONED, ATTEMPT_ERROR };

// What an acquisition overwrote, to put back when a wait-all backs out.
struct mutex_undo {
  bool recursive = false;
  unsigned char saved[7] = {};
};

// Tries to take the mutex for the calling thread. Caller holds o->m.
attempt_result mutex_try_locked(kobj_shared *o, mutex_undo *undo) {
  pid_t me = current_tid();
  if (o->owner_tid == me) {
    if (o->recursion == UINT32_MAX) {
      set_error(PLAT_ERROR_NOT_ENOUGH_MEMORY);
      return ATTEMPT_ERROR;
    }
    ++o->recursion;
    if (undo != nullptr) undo->recursive = true;
    return ATTEMPT_ACQUIRED;
  }
  if (o->owner_tid != 0) return ATTEMPT_BUSY;
  if (o->path.empty()) {
    // Unnamed: no other process can see it, the record is the whole state.
    if (undo != nullptr) undo->recursive = false;
    o->owner_tid = me;
    o->recursion = 1;
    return ATTEMPT_ACQUIRED;
  }
  if (ofd_lock(o->fd, F_WRLCK, LOCK_OWN) != 0) {
    if (lock_busy(errno)) return ATTEMPT_BUSY;
    set_errno_error(errno);
    return ATTEMPT_ERROR;
  }
  unsigned char cur[7] = {};
  if (pread(o->fd, cur, sizeof cur, OFF_STATE) != static_cast<ssize_t>(sizeof cur)) {
    set_errno_error(errno != 0 ? errno : EIO);
    ofd_lock(o->fd, F_UNLCK, LOCK_OWN);
    return ATTEMPT_ERROR;
  }
  bool abandoned = cur[0] != 0;
  unsigned char next[7] = {1, 0, 0};
  int32_t pid = getpid();
  memcpy(next + (OFF_OWNER - OFF_STATE), &pid, sizeof pid);
  if (!write_all_at(o->fd, next, sizeof next, OFF_STATE)) {
    set_errno_error(errno);
    ofd_lock(o->fd, F_UNLCK, LOCK_OWN);
    return ATTEMPT_ERROR;
  }
  if (undo != nullptr) {
    undo->recursive = false;
    memcpy(undo->saved, cur, sizeof cur);
  }
  o->owner_tid = me;
  o->recursion = 1;
  return abandoned ? ATTEMPT_ABANDONED : ATTEMPT_ACQUIRED;
}

attempt_result mutex_try(kobj_shared *o, mutex_undo *undo) {
  std::lock_guard<std::mutex> g(o->m);
  return mutex_try_locked(o, undo);
}

uint32_t mutex_acquire_new(kobj_shared *o) {
  return mutex_try(o, nullptr) == ATTEMPT_ERROR ? t_last_error : 0;
}

// Free for the calling thread right now (without taking it).
bool mutex_available(kobj_shared *o) {
  std::lock_guard<std::mutex> g(o->m);
  if (o->owner_tid == current_tid()) return true;
  if (o->owner_tid != 0) return false;
  return o->path.empty() || !ofd_locked_elsewhere(o->fd, LOCK_OWN);
}

// Gives up the whole ownership. Caller holds o->m and is the owner.
void mutex_drop_locked(kobj_shared *o, const unsigned char *state7) {
  static const unsigned char released[7] = {};
  o->owner_tid = 0;
  o->recursion = 0;
  if (o->path.empty()) {
    if (o->waiters.load() > 0) bump_notify(o->fd);
    return;
  }
  (void)!write_all_at(o->fd, state7 != nullptr ? state7 : released, 7, OFF_STATE);
  ofd_lock(o->fd, F_UNLCK, LOCK_OWN);
  bump_notify(o->fd);
}

void mutex_back_out(kobj_shared *o, const mutex_undo &undo) {
  std::lock_guard<std::mutex> g(o->m);
  if (undo.recursive) {
    --o->recursion;
    return;
  }
  mutex_drop_locked(o, undo.saved);
}

// --- events ----------------------------------------------------------------

// 1 signalled, 0 not, -1 error.
int event_state(kobj_shared *o) {
  unsigned char st = 0;
  if (pread(o->fd, &st, 1, OFF_STATE) != 1) {
    set_errno_error(errno != 0 ? errno : EIO);
    return -1;
  }
  return st != 0 ? 1 : 0;
}

uint32_t event_write(plat_handle h, unsigned char v) {
  if (!is_object(h, PLAT_HANDLE_EVENT)) return set_error(PLAT_ERROR_INVALID_HANDLE);
  if (!write_all_at(h->obj->fd, &v, 1, OFF_STATE)) return set_errno_error(errno);
  return 0;
}

// 1 readable, 0 not, -1 error.
int fd_signalled(int fd) {
  const int r = plat_fd_readable_now(fd);
  if (r < 0) set_errno_error(errno);
  return r;
}

// --- waits -----------------------------------------------------------------

constexpr uint32_t ATTEMPT_NONE = 0xFFFFFFFEu;

// One pass of wait-any: the lowest signalled handle, or ATTEMPT_NONE.
uint32_t attempt_any(uint32_t count, const plat_handle *hs) {
  for (uint32_t i = 0; i < count; ++i) {
    plat_handle h = hs[i];
    if (h->kind == PLAT_HANDLE_EVENT) {
      int s = event_state(h->obj);
      if (s < 0) return PLAT_WAIT_FAILED;
      if (s > 0) return PLAT_WAIT_OBJECT_0 + i;
    } else if (h->kind == PLAT_HANDLE_MUTEX) {
      switch (mutex_try(h->obj, nullptr)) {
        case ATTEMPT_ACQUIRED: return PLAT_WAIT_OBJECT_0 + i;
        case ATTEMPT_ABANDONED: return PLAT_WAIT_ABANDONED_0 + i;
        case ATTEMPT_ERROR: return PLAT_WAIT_FAILED;
        case ATTEMPT_BUSY: break;
      }
    } else {
      int s = fd_signalled(h->fd);
      if (s < 0) return PLAT_WAIT_FAILED;
      if (s > 0) return PLAT_WAIT_OBJECT_0 + i;
    }
  }
  return ATTEMPT_NONE;
}

// One pass of wait-all: everything at once or nothing.
uint32_t attempt_all(uint32_t count, const plat_handle *hs) {
  // Look first, so that a pass that cannot succeed changes nothing (a
  // back-out wakes every waiter of the mutex, this one included).
  for (uint32_t i = 0; i < count; ++i) {
    plat_handle h = hs[i];
    int s;
    if (h->kind == PLAT_HANDLE_EVENT)
      s = event_state(h->obj);
    else if (h->kind == PLAT_HANDLE_MUTEX)
      s = mutex_available(h->obj) ? 1 : 0;
    else
      s = fd_signalled(h->fd);
    if (s < 0) return PLAT_WAIT_FAILED;
    if (s == 0) return ATTEMPT_NONE;
  }
  mutex_undo undo[PLAT_MAXIMUM_WAIT_OBJECTS];
  bool taken[PLAT_MAXIMUM_WAIT_OBJECTS] = {};
  uint32_t abandoned = ATTEMPT_NONE;
  uint32_t result = PLAT_WAIT_OBJECT_0;
  for (uint32_t i = 0; i < count && result == PLAT_WAIT_OBJECT_0; ++i) {
    plat_handle h = hs[i];
    if (h->kind != PLAT_HANDLE_MUTEX) continue;
    switch (mutex_try(h->obj, &undo[i])) {
      case ATTEMPT_ABANDONED:
        if (abandoned == ATTEMPT_NONE) abandoned = i;
        taken[i] = true;
        break;
      case ATTEMPT_ACQUIRED: taken[i] = true; break;
      case ATTEMPT_BUSY: result = ATTEMPT_NONE; break;
      case ATTEMPT_ERROR: result = PLAT_WAIT_FAILED; break;
    }
  }
  // Events and descriptors must still hold now that the mutexes are taken.
  for (uint32_t i = 0; i < count && result == PLAT_WAIT_OBJECT_0; ++i) {
    plat_handle h = hs[i];
    int s = 1;
    if (h->kind == PLAT_HANDLE_EVENT)
      s = event_state(h->obj);
    else if (h->kind != PLAT_HANDLE_MUTEX)
      s = fd_signalled(h->fd);
    if (s < 0) result = PLAT_WAIT_FAILED;
    if (s == 0) result = ATTEMPT_NONE;
  }
  if (result != PLAT_WAIT_OBJECT_0) {
    for (uint32_t i = count; i-- > 0;)
      if (taken[i]) mutex_back_out(hs[i]->obj, undo[i]);
    return result;
  }
  return abandoned == ATTEMPT_NONE ? PLAT_WAIT_OBJECT_0 : PLAT_WAIT_ABANDONED_0 + abandoned;
}

int64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The calling thread's inotify instance, kept for the thread's life:
// closing an instance waits for the kernel to retire its marks, which costs
// milliseconds, far more than a wait itself.
class thread_inotify {
 public:
  ~thread_inotify() {
    if (fd_ >= 0) close(fd_);
  }
  int get() {
    if (fd_ < 0) fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    return fd_;
  }

 private:
  int fd_ = -1;
};
thread_local thread_inotify t_inotify;

// Descriptors a blocked wait sleeps on: the thread's inotify instance watching the
// objects' files, the pidfd of each foreign process owning a mutex of the
// wait, and the fd handles' own descriptors.
class wait_set {
 public:
  wait_set(uint32_t count, const plat_handle *hs) : count_(count), hs_(hs) {
    for (uint32_t i = 0; i < PLAT_MAXIMUM_WAIT_OBJECTS; ++i) {
      wd_[i] = -1;
      pidfd_[i] = -1;
      pid_[i] = 0;
    }
  }
  ~wait_set() {
    if (registered_)
      for (uint32_t i = 0; i < count_; ++i)
        if (hs_[i]->obj != nullptr) --hs_[i]->obj->waiters;
    // The watches end with the wait (their removal notices are drained by
    // the next wait of the thread).
    for (uint32_t i = 0; i < count_; ++i)
      if (wd_[i] >= 0) inotify_rm_watch(inotify_, wd_[i]);
    for (uint32_t i = 0; i < count_; ++i)
      if (pidfd_[i] >= 0) close(pidfd_[i]);
  }
  wait_set(const wait_set &) = delete;
  wait_set &operator=(const wait_set &) = delete;

  // Registered before the first look, so that a release after that look
  // always wakes this wait.
  uint32_t start() {
    for (uint32_t i = 0; i < count_; ++i)
      if (hs_[i]->obj != nullptr) ++hs_[i]->obj->waiters;
    registered_ = true;
    inotify_ = t_inotify.get();
    if (inotify_ < 0) return set_errno_error(errno);
    for (uint32_t i = 0; i < count_; ++i) {
      kobj_shared *o = hs_[i]->obj;
      if (o == nullptr) continue;
      // Through the descriptor: unnamed objects have no name, and a named
      // one is then watched whatever the working directory.
      std::string p = "/proc/self/fd/" + std::to_string(o->fd);
      int wd = inotify_add_watch(inotify_, p.c_str(), IN_MODIFY);
      if (wd < 0) return set_errno_error(errno);
      // One object twice in a wait-any has one watch: remove it once.
      bool seen = false;
      for (uint32_t j = 0; j < i; ++j) seen = seen || wd_[j] == wd;
      wd_[i] = seen ? -1 : wd;
    }
    return 0;
  }

  void drain() {
    alignas(struct inotify_event) char buf[4096];
    while (read(inotify_, buf, sizeof buf) > 0) {
    }
  }

  // Watches the process that owns each mutex of the wait, unless that is
  // this process (its threads' releases show on the file) or a process
  // already seen ended while the mutex stayed held (a child that inherited
  // the lock): then only the file tells.
  void watch_owners() {
    for (uint32_t i = 0; i < count_; ++i) {
      if (hs_[i]->kind != PLAT_HANDLE_MUTEX) continue;
      int32_t pid = 0;
      if (pread(hs_[i]->obj->fd, &pid, sizeof pid, OFF_OWNER) != sizeof pid) pid = 0;
      if (pid == getpid()) pid = 0;
      if (pid == pid_[i]) {
        if (pidfd_[i] >= 0 && fd_signalled(pidfd_[i]) > 0) {
          close(pidfd_[i]);
          pidfd_[i] = -1;
        }
        continue;
      }
      if (pidfd_[i] >= 0) close(pidfd_[i]);
      pidfd_[i] = pid > 0 ? open_pidfd(pid) : -1;
      pid_[i] = pid;
    }
  }

  // Sleeps until something may have changed or the time ran out.
  uint32_t sleep(int timeout) {
    struct pollfd fds[1 + 2 * PLAT_MAXIMUM_WAIT_OBJECTS];
    nfds_t n = 0;
    fds[n++] = {inotify_, POLLIN, 0};
    for (uint32_t i = 0; i < count_; ++i) {
      if (pidfd_[i] >= 0) fds[n++] = {pidfd_[i], POLLIN, 0};
      if (hs_[i]->obj == nullptr) fds[n++] = {hs_[i]->fd, POLLIN, 0};
    }
    if (poll(fds, n, timeout) < 0 && errno != EINTR) return set_errno_error(errno);
    return 0;
  }

 private:
  uint32_t count_;
  const plat_handle *hs_;
  int inotify_ = -1;
  bool registered_ = false;
  int wd_[PLAT_MAXIMUM_WAIT_OBJECTS];
  int pidfd_[PLAT_MAXIMUM_WAIT_OBJECTS];
  int32_t pid_[PLAT_MAXIMUM_WAIT_OBJECTS];
};

}  // namespace

uint32_t plat_create_event(const char *name, bool initial_state, plat_handle *out) {
  return create_or_open(name, PLAT_HANDLE_EVENT, true, initial_state, out);
}

uint32_t plat_open_event(const char *name, plat_handle *out) {
  return create_or_open(name, PLAT_HANDLE_EVENT, false, false, out);
}

uint32_t plat_set_event(plat_handle event) { return event_write(event, 1); }

uint32_t plat_reset_event(plat_handle event) { return event_write(event, 0); }

uint32_t plat_create_mutex(const char *name, bool initial_owner, plat_handle *out) {
  return create_or_open(name, PLAT_HANDLE_MUTEX, true, initial_owner, out);
}

uint32_t plat_open_mutex(const char *name, plat_handle *out) {
  return create_or_open(name, PLAT_HANDLE_MUTEX, false, false, out);
}

uint32_t plat_release_mutex(plat_handle mutex) {
  if (!is_object(mutex, PLAT_HANDLE_MUTEX)) return set_error(PLAT_ERROR_INVALID_HANDLE);
  kobj_shared *o = mutex->obj;
  std::lock_guard<std::mutex> g(o->m);
  if (o->owner_tid != current_tid()) return set_error(PLAT_ERROR_NOT_OWNER);
  if (--o->recursion == 0) mutex_drop_locked(o, nullptr);
  return 0;
}

uint32_t plat_wait_multiple(uint32_t count, const plat_handle *handles, bool wait_all,
                            uint32_t timeout_ms) {
  if (count == 0 || count > PLAT_MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
    set_error(PLAT_ERROR_INVALID_PARAMETER);
    return PLAT_WAIT_FAILED;
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (handles[i] == nullptr) {
      set_error(PLAT_ERROR_INVALID_HANDLE);
      return PLAT_WAIT_FAILED;
    }
    // Wait-all over one object twice is refused, as on Windows.
    for (uint32_t j = 0; wait_all && j < i; ++j) {
      if (handles[j] == handles[i] || (handles[j]->obj != nullptr && handles[j]->obj == handles[i]->obj)) {
        set_error(PLAT_ERROR_INVALID_PARAMETER);
        return PLAT_WAIT_FAILED;
      }
    }
  }
  auto attempt = [&]() {
    return wait_all ? attempt_all(count, handles) : attempt_any(count, handles);
  };
  uint32_t r = attempt();
  if (r != ATTEMPT_NONE) return r;
  if (timeout_ms == 0) return PLAT_WAIT_TIMEOUT;

  const int64_t deadline = timeout_ms == PLAT_INFINITE ? 0 : now_ms() + timeout_ms;
  wait_set ws(count, handles);
  if (ws.start() != 0) return PLAT_WAIT_FAILED;
  for (;;) {
    // Emptied before looking, so that any change after the look wakes poll.
    ws.drain();
    r = attempt();
    if (r != ATTEMPT_NONE) return r;
    int timeout = -1;
    if (timeout_ms != PLAT_INFINITE) {
      int64_t left = deadline - now_ms();
      if (left <= 0) return PLAT_WAIT_TIMEOUT;
      timeout = static_cast<int>(left);
    }
    ws.watch_owners();
    if (ws.sleep(timeout) != 0) return PLAT_WAIT_FAILED;
  }
}

uint32_t plat_wait_single(plat_handle handle, uint32_t timeout_ms) {
  return plat_wait_multiple(1, &handle, false, timeout_ms);
}

uint32_t plat_kobj_last_error() { return t_last_error; }

void plat_close_handle(plat_handle h) {
  if (h == nullptr) return;
  if (h->obj == nullptr) {
    if (h->destroy != nullptr) h->destroy(h->data);
    if (h->fd >= 0) close(h->fd);
    delete h;
    return;
  }
  kobj_shared *o = h->obj;
  delete h;
  std::lock_guard<std::mutex> tg(g_table_mu);
  if (--o->handles > 0) return;
  if (!o->path.empty()) table().erase(o->path);
  {
    // The process lets go of a mutex it still owns: it stays marked owned,
    // which the next taker sees as abandoned.
    std::lock_guard<std::mutex> g(o->m);
    if (o->kind == PLAT_HANDLE_MUTEX && o->owner_tid != 0) {
      o->owner_tid = 0;
      o->recursion = 0;
      ofd_lock(o->fd, F_UNLCK, LOCK_OWN);
      bump_notify(o->fd);
    }
  }
  if (!o->path.empty()) {
    std::string dir = o->path.substr(0, o->path.rfind('/'));
    run_dir_lock dl(dir);
    // The last holder on the machine removes the object.
    if (dl.error() == 0 && ofd_lock(o->fd, F_WRLCK, LOCK_REF) == 0) unlink(o->path.c_str());
    close(o->fd);
  } else {
    close(o->fd);
  }
  delete o;
}

plat_handle plat_make_fd_handle(int kind, int fd, void *data, plat_fd_handle_destroy destroy) {
  if (kind < PLAT_HANDLE_FD || fd < 0) {
    set_error(PLAT_ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto *h = new (std::nothrow) plat_kobject();
  if (h == nullptr) {
    set_error(PLAT_ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  h->kind = kind;
  h->obj = nullptr;
  h->fd = fd;
  h->data = data;
  h->destroy = destroy;
  return h;
}

int plat_handle_kind(plat_handle h) { return h != nullptr ? h->kind : 0; }

int plat_handle_fd(plat_handle h) { return (h != nullptr && h->obj == nullptr) ? h->fd : -1; }

void *plat_handle_data(plat_handle h) {
  return (h != nullptr && h->obj == nullptr) ? h->data : nullptr;
}

int plat_fd_readable_now(int fd) {
  struct pollfd p {
    fd, POLLIN, 0
  };
  int r;
  do {
    r = poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return -1;
  return (r > 0 && (p.revents & (POLLIN | POLLHUP)) != 0) ? 1 : 0;
}
