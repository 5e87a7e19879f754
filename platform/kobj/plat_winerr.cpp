#include "plat_winerr.h"

#include <cerrno>
#include <cstddef>

namespace {

struct message_entry {
  uint32_t code;
  const char *text;
};

// Sorted by code (looked up by binary search). The texts are the standard
// English system messages; inserts such as %1 stay as Windows shows them.
constexpr message_entry system_messages[] = {
    {0, "The operation completed successfully."},
    {1, "Incorrect function."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {4, "The system cannot open the file."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough memory resources are available to process this command."},
    {13, "The data is invalid."},
    {14, "Not enough memory resources are available to complete this operation."},
    {15, "The system cannot find the drive specified."},
    {18, "There are no more files."},
    {21, "The device is not ready."},
    {32, "The process cannot access the file because it is being used by another process."},
    {38, "Reached the end of the file."},
    {50, "The request is not supported."},
    {51, "Windows cannot find the network path. Verify that the network path is correct and the "
         "destination computer is not busy or turned off. If Windows still cannot find the "
         "network path, contact your network administrator."},
    {53, "The network path was not found."},
    {64, "The specified network name is no longer available."},
    {65, "Network access is denied."},
    {67, "The network name cannot be found."},
    {80, "The file exists."},
    {85, "The local device name is already in use."},
    {86, "The specified network password is not correct."},
    {87, "The parameter is incorrect."},
    {109, "The pipe has been ended."},
    {111, "The file name is too long."},
    {112, "There is not enough space on the disk."},
    {120, "This function is not supported on this system."},
    {122, "The data area passed to a system call is too small."},
    {123, "The filename, directory name, or volume label syntax is incorrect."},
    {126, "The specified module could not be found."},
    {127, "The specified procedure could not be found."},
    {161, "The specified path is invalid."},
    {170, "The requested resource is in use."},
    {183, "Cannot create a file when that file already exists."},
    {193, "%1 is not a valid Win32 application."},
    {203, "The system could not find the environment option that was entered."},
    {206, "The filename or extension is too long."},
    {234, "More data is available."},
    {258, "The wait operation timed out."},
    {259, "No more data is available."},
    {267, "The directory name is invalid."},
    {288, "Attempt to release mutex not owned by caller."},
    {487, "Attempt to access invalid address."},
    {995, "The I/O operation has been aborted because of either a thread exit or an application "
          "request."},
    {997, "Overlapped I/O operation is in progress."},
    {998, "Invalid access to memory location."},
    {1004, "Invalid flags."},
    {1008, "An attempt was made to reference a token that does not exist."},
    {1053, "The service did not respond to the start or control request in a timely fashion."},
    {1056, "An instance of the service is already running."},
    {1058, "The service cannot be started, either because it is disabled or because it has no "
           "enabled devices associated with it."},
    {1060, "The specified service does not exist as an installed service."},
    {1061, "The service cannot accept control messages at this time."},
    {1062, "The service has not been started."},
    {1063, "The service process could not connect to the service controller."},
    {1067, "The process terminated unexpectedly."},
    {1073, "The specified service already exists."},
    {1115, "A system shutdown is in progress."},
    {1168, "Element not found."},
    {1169, "There was no match for the specified key in the index."},
    {1202, "The local device name has a remembered connection to another network resource."},
    {1203, "The network path was either typed incorrectly, does not exist, or the network "
           "provider is not currently available. Please try retyping the path or contact your "
           "network administrator."},
    {1219, "Multiple connections to a server or shared resource by the same user, using more "
           "than one user name, are not allowed. Disconnect all previous connections to the "
           "server or shared resource and try again."},
    {1222, "The network is not present or not started."},
    {1231, "The network location cannot be reached. For information about network "
           "troubleshooting, see Windows Help."},
    {1244, "The operation being requested was not performed because the user has not been "
           "authenticated."},
    {1300, "Not all privileges or groups referenced are assigned to the caller."},
    {1312, "A specified logon session does not exist. It may already have been terminated."},
    {1314, "A required privilege is not held by the client."},
    {1326, "The user name or password is incorrect."},
    {1332, "No mapping between account names and security IDs was done."},
    {1355, "The specified domain either does not exist or could not be contacted."},
    {1450, "Insufficient system resources exist to complete the requested service."},
    {1460, "This operation returned because the timeout period expired."},
    {1500, "The event log file is corrupted."},
    {1501, "No event log file could be opened, so the event logging service did not start."},
    {1502, "The event log file is full."},
    {1503, "The event log file has changed between read operations."},
    {1717, "The interface is unknown."},
    {1722, "The RPC server is unavailable."},
    {1726, "The remote procedure call failed."},
    {1727, "The remote procedure call failed and did not execute."},
    {1753, "There are no more endpoints available from the endpoint mapper."},
    {1784, "The supplied user buffer is not valid for the requested operation."},
    {1813, "The specified resource type cannot be found in the image file."},
    {1814, "The specified resource name cannot be found in the image file."},
    {1815, "The specified resource language ID cannot be found in the image file."},
    {1816, "Not enough quota is available to process this command."},
    {1909, "The referenced account is currently locked out and may not be logged on to."},
    {2202, "The specified username is invalid."},
    {2250, "This network connection does not exist."},
    {10013, "An attempt was made to access a socket in a way forbidden by its access "
            "permissions."},
    {10022, "An invalid argument was supplied."},
    {10035, "A non-blocking socket operation could not be completed immediately."},
    {10048, "Only one usage of each socket address (protocol/network address/port) is normally "
            "permitted."},
    {10051, "A socket operation was attempted to an unreachable network."},
    {10054, "An existing connection was forcibly closed by the remote host."},
    {10060, "A connection attempt failed because the connected party did not properly respond "
            "after a period of time, or established connection failed because connected host "
            "has failed to respond."},
    {10061, "No connection could be made because the target machine actively refused it."},
    {10065, "A socket operation was attempted to an unreachable host."},
    {11001, "No such host is known."},
    {11002, "This is usually a temporary error during hostname resolution and means that the "
            "local server did not receive a response from an authoritative server."},
    {11004, "The requested name is valid, but no data of the requested type was found."},
    {15000, "The specified channel path is invalid."},
    {15001, "The specified query is invalid."},
    {15002, "The publisher metadata cannot be found in the resource."},
    {15003, "The template for an event definition cannot be found in the resource (error = %1)."},
    {15004, "The specified publisher name is invalid."},
    {15005, "The event data raised by the publisher is not compatible with the event template "
            "definition in the publisher's manifest."},
    {15007, "The specified channel could not be found."},
    {15008, "The specified XML text was not well-formed. See Extended Error for more details."},
    {15010, "Configuration error."},
    {15011, "The query result is stale or invalid. This may be due to the log being cleared or "
            "rolling over after the query result was created. Users should handle this code "
            "by releasing the query result object and reissuing the query."},
    {15012, "Query result is currently at an invalid position."},
    {15027, "The message resource is present but the message is not found in the "
            "string/message table."},
    {15028, "The message id for the desired message could not be found."},
    {15029, "The substitution string for insert index (%1) could not be found."},
    {15030, "The description string for parameter reference (%1) could not be found."},
    {15031, "The maximum number of replacements has been reached."},
    {15032, "The event definition could not be found for event id (%1)."},
    {15033, "The locale specific resource for the desired message is not present."},
    {15100, "The resource loader failed to find MUI file."},
};

constexpr bool table_sorted() {
  for (size_t i = 1; i < sizeof system_messages / sizeof system_messages[0]; ++i)
    if (system_messages[i - 1].code >= system_messages[i].code) return false;
  return true;
}
static_assert(table_sorted(), "system message table must be sorted by code");

}  // namespace

const char *plat_system_message(uint32_t code) {
  size_t lo = 0, hi = sizeof system_messages / sizeof system_messages[0];
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (system_messages[mid].code == code) return system_messages[mid].text;
    if (system_messages[mid].code < code)
      lo = mid + 1;
    else
      hi = mid;
  }
  return nullptr;
}

uint32_t plat_errno_to_winerr(int err) {
  switch (err) {
    case 0: return PLAT_ERROR_SUCCESS;
    case ENOENT: return PLAT_ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return PLAT_ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE: return PLAT_ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    case EROFS: return PLAT_ERROR_ACCESS_DENIED;
    case EBADF: return PLAT_ERROR_INVALID_HANDLE;
    case ENOMEM: return PLAT_ERROR_NOT_ENOUGH_MEMORY;
    case EBUSY:
    case ETXTBSY: return PLAT_ERROR_SHARING_VIOLATION;
    case EEXIST: return PLAT_ERROR_ALREADY_EXISTS;
    case EINVAL: return PLAT_ERROR_INVALID_PARAMETER;
    case ENOSPC:
    case EDQUOT: return PLAT_ERROR_DISK_FULL;
    case ENOSYS:
    case EOPNOTSUPP: return PLAT_ERROR_CALL_NOT_IMPLEMENTED;
    case ENAMETOOLONG: return PLAT_ERROR_FILENAME_EXCED_RANGE;
    case EISDIR: return PLAT_ERROR_DIRECTORY;
    case ETIMEDOUT: return PLAT_ERROR_WAIT_TIMEOUT;
    default: return PLAT_ERROR_INVALID_FUNCTION;
  }
}
