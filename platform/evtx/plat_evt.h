// The newer event-log interface over EVTX channels (the WEVTAPI family),
// with Windows semantics and Windows error codes.
//
// Channels. A channel is configured in the machine's registry under
// SOFTWARE\Microsoft\Windows\CurrentVersion\WINEVT\Channels\<name>:
//   "Enabled"  REG_DWORD     1 enabled, 0 disabled (absent: enabled)
//   "Type"     REG_DWORD     0 Admin, 1 Operational, 2 Analytic, 3 Debug
//   "File"     REG_EXPAND_SZ the log file (absent:
//                            %SystemRoot%\System32\winevt\Logs\<name>.evtx,
//                            with "/" in the name written as "%4")
//   "MaxSize"  REG_DWORD     the file's maximum size in bytes (absent: 20 MiB)
//   "Retention" REG_DWORD    1: keep events when full (no overwrite)
// A channel without a key does not exist (15007). Its file may be missing:
// the log is then empty.
//
// Log creation time: the file's birth time where the file system keeps
// one, else the time this layer recorded when it created or cleared the
// file (a "<file>.created" companion holding a FILETIME); never the change
// time, which moves with every event.
//
// Handles come from plat_evt_* calls and are closed with plat_evt_close.
// Every function returns 0 or a Windows error code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "evtx/plat_evtx.h"

// A rendered value: the EVT_VARIANT layout (an 8-byte value, a count for
// arrays, a type: the PLAT_EVTX_* numbers, 0x80 added for arrays).
struct plat_evt_variant {
  union {
    int32_t boolean_val;
    int8_t sbyte_val;
    uint8_t byte_val;
    int16_t int16_val;
    uint16_t uint16_val;
    int32_t int32_val;
    uint32_t uint32_val;
    int64_t int64_val;
    uint64_t uint64_val;
    float single_val;
    double double_val;
    uint64_t filetime_val;
    const uint8_t *systime_val;  // 16 bytes, SYSTEMTIME
    const uint8_t *guid_val;     // 16 bytes, GUID
    const char16_t *string_val;  // terminated
    const char *ansi_string_val;
    const uint8_t *binary_val;
    const uint8_t *sid_val;
    uint64_t size_t_val;
    const void *array_val;  // arrays: count elements of the base type
  };
  uint32_t count;
  uint32_t type;
};
static_assert(sizeof(plat_evt_variant) == 16, "EVT_VARIANT is 16 bytes");

// System properties in render order (EvtSystem*).
enum : uint32_t {
  PLAT_EVT_SYSTEM_PROVIDER_NAME = 0,
  PLAT_EVT_SYSTEM_PROVIDER_GUID,
  PLAT_EVT_SYSTEM_EVENT_ID,
  PLAT_EVT_SYSTEM_QUALIFIERS,
  PLAT_EVT_SYSTEM_LEVEL,
  PLAT_EVT_SYSTEM_TASK,
  PLAT_EVT_SYSTEM_OPCODE,
  PLAT_EVT_SYSTEM_KEYWORDS,
  PLAT_EVT_SYSTEM_TIME_CREATED,
  PLAT_EVT_SYSTEM_EVENT_RECORD_ID,
  PLAT_EVT_SYSTEM_ACTIVITY_ID,
  PLAT_EVT_SYSTEM_RELATED_ACTIVITY_ID,
  PLAT_EVT_SYSTEM_PROCESS_ID,
  PLAT_EVT_SYSTEM_THREAD_ID,
  PLAT_EVT_SYSTEM_CHANNEL,
  PLAT_EVT_SYSTEM_COMPUTER,
  PLAT_EVT_SYSTEM_USER_ID,
  PLAT_EVT_SYSTEM_VERSION,
  PLAT_EVT_SYSTEM_PROPERTY_COUNT,
};

// Typed values of an event, as the three render contexts give them:
// - system: the 18 system properties in the order above with their fixed
//   types (String, Guid, UInt16, UInt16, Byte, UInt16, Byte, HexInt64,
//   FileTime, UInt64, Guid, Guid, UInt32, UInt32, String, String, Sid,
//   Byte); a property the event lacks is Null. The EventRecordID is the
//   record's.
// - user: the values of the event's EventData "Data" elements (or of the
//   leaf elements of its UserData), in order, with their stored types;
//   literal text comes as a String.
// - values: one value per path ("Event/EventData/Binary",
//   "Event/System/Provider/@Name"), Null where the path names nothing.
std::vector<plat_evtx_value> plat_evt_system_values(const plat_evtx_event &ev);
std::vector<plat_evtx_value> plat_evt_user_values(const plat_evtx_event &ev);
std::vector<plat_evtx_value> plat_evt_path_values(const plat_evtx_event &ev,
                                                  const std::vector<std::string> &paths);

// Lays values out as EvtRender does: count variants followed by their data
// (strings terminated, pointers into the buffer). 122 with *used set to
// the size needed when buffer_size is too small; *count gets the number of
// values either way.
uint32_t plat_evt_pack_values(const std::vector<plat_evtx_value> &values, uint32_t buffer_size,
                              void *buffer, uint32_t *used, uint32_t *count);
