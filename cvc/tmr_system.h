// Process-level system services: initialisation, the library and global
// locks, the fatal-error path, error texts and the per-instance shutdown
// event. One thread per program uses these; the locks still guard the
// shared library state so that a second thread (the master's service
// control handler) could never corrupt it.
#pragma once

#include <cstddef>
#include <cstdint>

// Process-level initialisation: program name from argv[0], random seed,
// socket library and locale, the library lock and the machine-wide global
// lock "Global\cvc_lock". Returns false when a lock could not be created.
bool tmr_system_init(const char *program_path);

// The program's base name as set by tmr_system_init ("libcvc" before).
const char *tmr_system_program_name();

// Library lock: recursive for its owner.
void cvc_lock();
void cvc_unlock();
// Both locks in one wait (library and global); released global first.
void cvc_global_lock();
void cvc_global_unlock();

// Fatal report: "%s: (%d) %s\n" to standard error and to the system
// journal. The caller aborts afterwards.
void tmr_system_report_error(int code, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
// Reports and aborts: used for out of memory and lock failures.
[[noreturn]] void tmr_system_fatal(int code, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
// Out of memory in the named call ("malloc()", "realloc()", ...): fatal.
[[noreturn]] void tmr_system_out_of_memory(const char *call);

// "(%u) <system text>" for a Windows error code, in a shared buffer.
const char *tmr_system_error_text(uint32_t code);
// "(%d) <strerror text>" for a runtime errno value, in a shared buffer.
const char *cvc_errno_text(int err);

// Creates the per-instance shutdown event named by the instance id.
bool tmr_system_shutdown_init(const char *instance_id);
// Tests the shutdown event without waiting; true once it was signalled.
// Sets the process's shutdown flag when it finds the event signalled.
bool tmr_system_shutdown_signalled();
// The shutdown flag: set by whoever first saw the event signalled.
bool tmr_system_shutdown_flag();
void tmr_system_set_shutdown_flag();

// Owner-only access for a file or directory. Logs TMR00211 on failure.
bool tmr_system_restrict_access(const char *path);

// ---------------------------------------------------------------------------
// Path helpers.

// True when the path names an existing directory (an empty path does).
bool tmr_system_dir_exists(const char *path);

// Creates every missing directory of the path (drive, UNC and "\\?\" forms
// understood): 0, or the Windows error (206 for 260 characters or more, 161
// for a UNC path without a share, or that of the failed creation).
uint32_t tmr_system_mkdirs(const char *path);
uint32_t tmr_system_mkdirs(const char16_t *path);

// Splits a path into its directory part (with any "\\?\" prefix and drive)
// and its file part; each output is optional and, when given, receives a
// malloc'ed string the caller frees.
void tmr_system_split_path(const char *path, char **dir, char **file);

// Writes the whole buffer to a new file (replacing it), creating its
// directory first: 0 or the errno value of the failure.
int cvc_write_file(const char *path, const void *data, size_t size);
