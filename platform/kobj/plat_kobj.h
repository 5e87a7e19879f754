// Kernel objects of the machine: named manual-reset events, named mutexes
// and the one wait over several handles, with Windows semantics and result
// codes.
//
// Named objects are shared by every process of one machine root: an object
// is a small file in <root>/run/ (plat_run_dir) that stays in use while any
// process holds a handle to it; when the last handle anywhere is closed (or
// its process ends) the object is gone, and the next creator gets a fresh
// one. Names follow the Windows object namespace: compared without regard to
// ASCII case, a "Global\" or "Local\" prefix names the same (single-session)
// namespace, and events and mutexes share it. Unnamed objects (name null or
// empty) belong to their process.
//
// A mutex is owned by a thread and recursive for it. A mutex whose owner
// process ended without releasing it is acquired by the next waiter as
// abandoned (PLAT_WAIT_ABANDONED_0 + i).
//
// Waits block in poll(2) on file descriptors (inotify on the objects' files,
// pidfds of processes owning a mutex, and the descriptors of fd handles);
// they never sleep in a loop. A handle may also wrap any descriptor that
// polls readable when its object is signalled, such as a pidfd: that is how
// process handles join the same wait (plat_make_fd_handle).
#pragma once

#include <cstdint>

struct plat_kobject;
// A handle to a kernel object; null is "no handle".
typedef plat_kobject *plat_handle;

enum : uint32_t {
  PLAT_WAIT_OBJECT_0 = 0,
  PLAT_WAIT_ABANDONED_0 = 0x80,
  PLAT_WAIT_TIMEOUT = 258,
  PLAT_WAIT_FAILED = 0xFFFFFFFFu,
  PLAT_INFINITE = 0xFFFFFFFFu,
  PLAT_MAXIMUM_WAIT_OBJECTS = 64,
};

// Handle kinds. Kinds from PLAT_HANDLE_FD on are fd handles; modules that
// build their own handles on plat_make_fd_handle pick a kind of their own
// (PLAT_HANDLE_PROCESS is reserved for process handles).
enum {
  PLAT_HANDLE_EVENT = 1,
  PLAT_HANDLE_MUTEX = 2,
  PLAT_HANDLE_FD = 3,
  PLAT_HANDLE_PROCESS = 4,
};

// Creates a manual-reset event, or opens the existing event of that name.
// Returns 0 for a new event, PLAT_ERROR_ALREADY_EXISTS (183) when the named
// event existed (the handle is still returned and shares it; initial_state
// is then ignored), or another Windows error with *out null (6 when the name
// belongs to a mutex).
uint32_t plat_create_event(const char *name, bool initial_state, plat_handle *out);
// Opens an existing named event: 0, or 2 when there is none (6 when the name
// belongs to a mutex).
uint32_t plat_open_event(const char *name, plat_handle *out);
// Signals the event (all current and future waiters pass until reset).
uint32_t plat_set_event(plat_handle event);
// Returns the event to non-signalled.
uint32_t plat_reset_event(plat_handle event);

// Creates a mutex or opens the existing mutex of that name, as
// plat_create_event does (183 for an existing one). initial_owner makes the
// calling thread its owner, only when the mutex is new.
uint32_t plat_create_mutex(const char *name, bool initial_owner, plat_handle *out);
// Opens an existing named mutex: 0, or 2 when there is none.
uint32_t plat_open_mutex(const char *name, plat_handle *out);
// Releases one level of the calling thread's ownership: 0, or 288 when the
// thread does not own the mutex.
uint32_t plat_release_mutex(plat_handle mutex);

// Waits for one or several handles (1 to PLAT_MAXIMUM_WAIT_OBJECTS).
// wait_all false: returns PLAT_WAIT_OBJECT_0 + i for the lowest signalled
// index i (acquiring it when it is a mutex), or PLAT_WAIT_ABANDONED_0 + i for
// an abandoned mutex. wait_all true: returns only when every handle is
// signalled at once, acquiring all mutexes together: PLAT_WAIT_OBJECT_0, or
// PLAT_WAIT_ABANDONED_0 + i where i is the first abandoned mutex.
// timeout_ms 0 tests without waiting; PLAT_INFINITE waits for ever.
// PLAT_WAIT_TIMEOUT when the time ran out; PLAT_WAIT_FAILED on an error
// (plat_kobj_last_error tells which).
uint32_t plat_wait_multiple(uint32_t count, const plat_handle *handles, bool wait_all,
                            uint32_t timeout_ms);
uint32_t plat_wait_single(plat_handle handle, uint32_t timeout_ms);

// Whether a descriptor is readable (or hung up) now, without waiting: 1, 0,
// or -1 when poll(2) failed (errno set). Interrupted polls are repeated.
int plat_fd_readable_now(int fd);

// The Windows error of the calling thread's last failed call of this module.
uint32_t plat_kobj_last_error();

// Closes a handle (null is ignored). Closing the last handle of a process to
// a mutex it owns leaves the mutex abandoned.
void plat_close_handle(plat_handle handle);

// A handle over a descriptor that polls readable (POLLIN) once its object is
// signalled, and then stays so; the handle owns the descriptor and closes it
// with the handle, after calling destroy(data) when destroy is given.
// kind >= PLAT_HANDLE_FD. Null when out of memory.
typedef void (*plat_fd_handle_destroy)(void *data);
plat_handle plat_make_fd_handle(int kind, int fd, void *data, plat_fd_handle_destroy destroy);
int plat_handle_kind(plat_handle handle);
// The descriptor and data of an fd handle (-1 / null for other kinds).
int plat_handle_fd(plat_handle handle);
void *plat_handle_data(plat_handle handle);
