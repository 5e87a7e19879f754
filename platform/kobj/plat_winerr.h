// Windows error numbers as the platform layer reports them, and the
// system message texts of the numbers the agent meets. The numbers are the
// Windows ones so that callers compare and log them exactly as they would
// on Windows.
#pragma once

#include <cstdint>

enum : uint32_t {
  PLAT_ERROR_SUCCESS = 0,
  PLAT_ERROR_INVALID_FUNCTION = 1,
  PLAT_ERROR_FILE_NOT_FOUND = 2,
  PLAT_ERROR_PATH_NOT_FOUND = 3,
  PLAT_ERROR_TOO_MANY_OPEN_FILES = 4,
  PLAT_ERROR_ACCESS_DENIED = 5,
  PLAT_ERROR_INVALID_HANDLE = 6,
  PLAT_ERROR_NOT_ENOUGH_MEMORY = 8,
  PLAT_ERROR_INVALID_DATA = 13,
  PLAT_ERROR_OUTOFMEMORY = 14,
  PLAT_ERROR_NO_MORE_FILES = 18,
  PLAT_ERROR_SHARING_VIOLATION = 32,
  PLAT_ERROR_HANDLE_EOF = 38,
  PLAT_ERROR_NOT_SUPPORTED = 50,
  PLAT_ERROR_BAD_NETPATH = 53,
  PLAT_ERROR_BAD_NET_NAME = 67,
  PLAT_ERROR_FILE_EXISTS = 80,
  PLAT_ERROR_INVALID_PARAMETER = 87,
  PLAT_ERROR_BUFFER_OVERFLOW = 111,
  PLAT_ERROR_DISK_FULL = 112,
  PLAT_ERROR_CALL_NOT_IMPLEMENTED = 120,
  PLAT_ERROR_INSUFFICIENT_BUFFER = 122,
  PLAT_ERROR_INVALID_NAME = 123,
  PLAT_ERROR_BAD_PATHNAME = 161,
  PLAT_ERROR_ALREADY_EXISTS = 183,
  PLAT_ERROR_FILENAME_EXCED_RANGE = 206,
  PLAT_ERROR_MORE_DATA = 234,
  PLAT_ERROR_WAIT_TIMEOUT = 258,
  PLAT_ERROR_NO_MORE_ITEMS = 259,
  PLAT_ERROR_DIRECTORY = 267,
  PLAT_ERROR_NOT_OWNER = 288,
  PLAT_ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063,
  PLAT_ERROR_NOT_FOUND = 1168,
  PLAT_ERROR_LOGON_FAILURE = 1326,
  PLAT_ERROR_EVENTLOG_FILE_CORRUPT = 1500,
  PLAT_ERROR_EVT_CHANNEL_NOT_FOUND = 15007,
};

// The Windows system message text of a code (English, without the line
// break Windows ends it with), or null when the table does not know it.
const char *plat_system_message(uint32_t code);

// The Windows error number that stands for a POSIX errno value in the
// layer's results (ENOENT -> 2, EACCES -> 5, ENAMETOOLONG -> 206, ...).
uint32_t plat_errno_to_winerr(int err);
