// Classic event logs (the OpenEventLogW / ReadEventLogW / ReportEventW /
// ClearEventLogW family), with Windows semantics and Windows error codes.
//
// A log is a real EVT file: a 48-byte header ("LfLe"), EVENTLOGRECORD
// records one after the other, and the 40-byte end-of-file record after the
// newest. The part of the file after the header is a ring: once the file has
// reached the log's maximum size, new records overwrite the oldest and a
// record that reaches the end of the file continues right after the header.
// While a writer works on the file the header carries the dirty flag; a
// reader that finds it set (a writer died, or a file copied from a running
// Windows machine) trusts the end-of-file record instead of the header.
//
// Finding a log: the registry value
//   SYSTEM\CurrentControlSet\Services\EventLog\<log> "File"
// of the machine (environment references such as %SystemRoot% expanded), as
// on Windows; a log name without a key opens the Application log, as
// Windows does. On a remote host (server "\\127.0.0.2", "127.0.0.2" or the
// literal IPv6 form) the registry and the file are reached with the calling
// thread's credentials (plat_reg_connect_registry, plat_file.h: 53, 5,
// 1326), and only while the host serves its event-log pipe
// \\host\IPC$\PIPE\eventlog (plat_hostnet.h): 1722 otherwise, as when
// the service is stopped. A log whose file does not exist yet is empty. The same key's
// "MaxSize" (bytes, default 512 KiB) and "Retention" (0: overwrite as
// needed; 0xFFFFFFFF: never overwrite) govern writing.
//
// A handle follows its log: when the file is replaced (cleared by anyone),
// the next call reads the new file and sequential reading starts again at
// its oldest (forwards) or newest (backwards) record.
//
// Errors: 38 (end of log), 87 (bad flags, or a record number that is not in
// the log), 122 (buffer too small for the next record; the size needed is
// returned), 1500 (the file or the record there is corrupt: a truncated
// file, a record whose length runs past the log, string, SID or data
// offsets outside the record, a record number out of sequence, no valid
// end-of-file record), 1502 (full, with Retention forbidding overwrites), 6
// (a closed or foreign handle), and the registry and file errors above.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct plat_event_log;
typedef plat_event_log *plat_heventlog;

// Read flags.
inline constexpr uint32_t PLAT_EVENTLOG_SEQUENTIAL_READ = 0x1;
inline constexpr uint32_t PLAT_EVENTLOG_SEEK_READ = 0x2;
inline constexpr uint32_t PLAT_EVENTLOG_FORWARDS_READ = 0x4;
inline constexpr uint32_t PLAT_EVENTLOG_BACKWARDS_READ = 0x8;

// Event types.
inline constexpr uint16_t PLAT_EVENTLOG_SUCCESS = 0x0;
inline constexpr uint16_t PLAT_EVENTLOG_ERROR_TYPE = 0x1;
inline constexpr uint16_t PLAT_EVENTLOG_WARNING_TYPE = 0x2;
inline constexpr uint16_t PLAT_EVENTLOG_INFORMATION_TYPE = 0x4;
inline constexpr uint16_t PLAT_EVENTLOG_AUDIT_SUCCESS = 0x8;
inline constexpr uint16_t PLAT_EVENTLOG_AUDIT_FAILURE = 0x10;

inline constexpr uint32_t PLAT_EVENTLOG_FULL_INFO = 0;

enum : uint32_t {
  PLAT_ERROR_LOG_FILE_FULL = 1502,
};

// The fixed part of an EVENTLOGRECORD (56 bytes, little-endian), followed by
// SourceName and ComputerName (UTF-16, terminated), the SID (DWORD-aligned),
// the strings (UTF-16, each terminated), the data, padding to a DWORD and
// the record's length again.
struct plat_eventlogrecord {
  uint32_t Length;
  uint32_t Reserved;  // "LfLe"
  uint32_t RecordNumber;
  uint32_t TimeGenerated;  // seconds since 1970-01-01 UTC
  uint32_t TimeWritten;
  uint32_t EventID;
  uint16_t EventType;
  uint16_t NumStrings;
  uint16_t EventCategory;
  uint16_t ReservedFlags;
  uint32_t ClosingRecordNumber;
  uint32_t StringOffset;
  uint32_t UserSidLength;
  uint32_t UserSidOffset;
  uint32_t DataLength;
  uint32_t DataOffset;
};
static_assert(sizeof(plat_eventlogrecord) == 56);

// OpenEventLogW. server: null or empty for this machine.
uint32_t plat_open_event_log(const char16_t *server, const char16_t *log_name, plat_heventlog *out);
// CloseEventLog / DeregisterEventSource (null is ignored).
uint32_t plat_close_event_log(plat_heventlog log);

// GetNumberOfEventLogRecords / GetOldestEventLogRecord (0 for an empty log).
uint32_t plat_get_number_of_event_log_records(plat_heventlog log, uint32_t *count);
uint32_t plat_get_oldest_event_log_record(plat_heventlog log, uint32_t *oldest);

// GetEventLogInformation, level 0 only (else 87): a 4-byte "full" flag (1
// when the log is full and may not overwrite). 122 with *needed = 4 when
// the buffer is smaller.
uint32_t plat_get_event_log_information(plat_heventlog log, uint32_t level, void *buffer,
                                        uint32_t size, uint32_t *needed);

// ReadEventLogW. flags: one of SEQUENTIAL/SEEK with one of
// FORWARDS/BACKWARDS. Seek reads start at record_number; sequential reads
// go on from the last record read (a fresh handle: the oldest forwards,
// the newest backwards). As many whole records as fit are copied; *read
// gets the bytes, *needed the size of the next record on 122.
uint32_t plat_read_event_log(plat_heventlog log, uint32_t flags, uint32_t record_number,
                             void *buffer, uint32_t size, uint32_t *read, uint32_t *needed);

// --- Writing ------------------------------------------------------------------

// RegisterEventSource: a handle for plat_report_event on the log whose key
// holds a subkey named source (else Application), with the caller's
// credentials on a remote server.
uint32_t plat_register_event_source(const char16_t *server, const char16_t *source,
                                    plat_heventlog *out);

// Opens a log of a machine root directly, as the machine's administrator
// (no credentials presented): for tools that administer machine roots and
// for tests. machine: null or "" for the local machine. source: the source
// name records get from plat_report_event (may be null when only reading
// or clearing).
uint32_t plat_event_log_open_admin(const char *machine, const char *log_name, const char *source,
                                   plat_heventlog *out);

// One event to report.
struct plat_event_report {
  uint16_t type = PLAT_EVENTLOG_INFORMATION_TYPE;
  uint16_t category = 0;
  uint32_t event_id = 0;
  std::vector<uint8_t> sid;             // empty: none
  std::vector<std::u16string> strings;  // at most 0xFFFF
  std::vector<uint8_t> data;
  uint32_t time_generated = 0;  // 0: now
  std::u16string source;        // empty: the handle's source
};

// ReportEventW. 87 for an invalid SID; 1502 when full and not overwriting.
// *record_number (may be null) gets the number the record was given.
uint32_t plat_report_event(plat_heventlog log, const plat_event_report &event,
                           uint32_t *record_number);

// ClearEventLogW: with a backup name (a path; 183 when it exists) the log
// is first copied there. The cleared log is a new, empty file (so its
// creation time is new); record numbers start again at 1.
uint32_t plat_clear_event_log(plat_heventlog log, const char16_t *backup_file_name);

// The file path of an open log as the registry names it, expanded (for
// callers that read the file's attributes).
std::string plat_event_log_file_path(plat_heventlog log);
