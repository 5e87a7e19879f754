// The single logging facility of the library and the programs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

enum {
  CVC_LOG_DISABLED = 0,
  CVC_LOG_CRITICAL = 1,
  CVC_LOG_ERROR = 2,
  CVC_LOG_WARNING = 3,
  CVC_LOG_INFO = 4,
  CVC_LOG_TRACE = 5,
  CVC_LOG_DEBUG = 6,
};

enum {
  CVC_LOG_MODE_STDERR = 0,
  CVC_LOG_MODE_EMBED = 1,
  CVC_LOG_MODE_SYSLOG = 2,
};

// Log configuration, one per process (part of the configuration record).
struct cvc_log_config {
  int level = 4;
  bool level_locked = false;
  bool echo = true;
  int mode = 0;
  bool mode_locked = false;
  unsigned max_buffer_size = 65536;
  bool max_buffer_size_locked = false;
  char *syslog_host = nullptr;
  uint16_t syslog_port = 0;
  char *log_file_path = nullptr;
  unsigned log_file_mbytes = 0;
  bool log_file_mbytes_locked = false;
};

// The one log call. syserr: a system error code or 0; is_win_error: the
// code is a Windows error number (else an errno value); func: the calling
// function's name; level 1..6; id: message identifier such as "CVC00050".
void cvc_log(uint32_t syserr, bool is_win_error, const char *func, int level,
             const char *id, const char *fmt, ...)
    __attribute__((format(printf, 6, 7)));

// The common case of cvc_log: no system error code to report.
void cvc_logm(const char *func, int level, const char *id, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

// The level in force (0: nothing is written). Owned by the logging module;
// read it through cvc_log_enabled.
extern std::atomic<int> cvc_log_level_in_force;

// Whether a line of this level is written now: a cheap test for loops that
// would otherwise call the log for every item only to have it dropped.
inline bool cvc_log_enabled(int level) {
  const int cur = cvc_log_level_in_force.load(std::memory_order_relaxed);
  return cur > 0 && level <= cur;
}

// The process's log configuration (owned by the logging module).
cvc_log_config *cvc_log_get_config();

// Sets the defaults not locked by the command line, then applies the
// configuration. slave_or_daemon turns echo off; instance_id names the
// local log file next to the program file.
void init_log_config(const char *argv0, bool slave_or_daemon,
                     const char *instance_id);
// Applies the current log configuration (mode, ring, syslog, log file).
void cvc_log_apply_config();

// Ends a collapsed run of repeated lines (embed mode).
void cvc_log_flush_repeated();

// Shipping, used by send_packet only. take: takes the library lock (the
// caller releases it after building its sections) and returns up to two
// byte ranges of pending records; returns false when there is none.
// Whatever the result, the lock is held and new records are kept out of the
// ring until cvc_log_sections_built, which must always follow. The ranges
// hold whole embed records back to back (the second one, from the start of
// the ring, only when the records wrap) and stay valid until then.
bool cvc_log_take_records(const uint8_t **p1, size_t *n1, const uint8_t **p2,
                          size_t *n2);
// Ends the taking: lets new records in again and releases the library lock.
void cvc_log_sections_built();
// After a successful send: drops exactly the shipped records.
void cvc_log_commit_records();
// After a failed send: keeps every record for the next packet.
void cvc_log_release_records();

// Closes the local log file after the first packet from the controller
// when the file size limit is 0.
void cvc_log_close_after_first_contact();
