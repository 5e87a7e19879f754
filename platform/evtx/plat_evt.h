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

typedef struct plat_evt_object_s *plat_evt_handle;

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
    const void *array_val;  // arrays: the stored items (strings each with a terminator)
    plat_evt_handle handle_val;  // type 32 (EvtHandle): an object array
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
//   event's (plat_evtx_event::event_record_id).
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

// ---- Channels, logs, queries, rendering (the handle API) ---------------

enum : uint32_t {
  PLAT_EVT_ERROR_INVALID_QUERY = 15001,
  PLAT_EVT_ERROR_CHANNEL_NOT_FOUND = 15007,
  PLAT_EVT_ERROR_CANCELLED = 1223,
  PLAT_EVT_ERROR_TIMEOUT = 1460,
  PLAT_EVT_ERROR_TOO_MUCH_DATA = 1734,  // a block exceeds the session's byte limit
};

// Open flags (EvtOpenLog, EvtQuery).
inline constexpr uint32_t PLAT_EVT_CHANNEL_PATH = 0x1;
inline constexpr uint32_t PLAT_EVT_FILE_PATH = 0x2;
inline constexpr uint32_t PLAT_EVT_FORWARD = 0x100;
inline constexpr uint32_t PLAT_EVT_REVERSE = 0x200;
// Render context flags and render flags.
inline constexpr uint32_t PLAT_EVT_CONTEXT_VALUES = 0;
inline constexpr uint32_t PLAT_EVT_CONTEXT_SYSTEM = 1;
inline constexpr uint32_t PLAT_EVT_CONTEXT_USER = 2;
inline constexpr uint32_t PLAT_EVT_RENDER_VALUES = 0;
inline constexpr uint32_t PLAT_EVT_RENDER_XML = 1;
// Log information properties.
inline constexpr uint32_t PLAT_EVT_LOG_CREATION_TIME = 0;  // FileTime
inline constexpr uint32_t PLAT_EVT_LOG_FILE_SIZE = 3;      // UInt64
inline constexpr uint32_t PLAT_EVT_LOG_RECORD_COUNT = 5;   // UInt64
inline constexpr uint32_t PLAT_EVT_LOG_OLDEST_RECORD = 6;  // UInt64
inline constexpr uint32_t PLAT_EVT_LOG_FULL = 7;           // Boolean
// Channel configuration properties.
inline constexpr uint32_t PLAT_EVT_CHANNEL_ENABLED = 0;    // Boolean
inline constexpr uint32_t PLAT_EVT_CHANNEL_TYPE = 2;       // UInt32: 0 Admin ... 3 Debug
inline constexpr uint32_t PLAT_EVT_CHANNEL_RETENTION = 6;  // Boolean
inline constexpr uint32_t PLAT_EVT_CHANNEL_MAX_SIZE = 8;   // UInt64
inline constexpr uint32_t PLAT_EVT_CHANNEL_FILE_PATH = 9;  // String

// The registry key of the channels, below HKEY_LOCAL_MACHINE.
inline constexpr const char PLAT_EVT_CHANNELS_KEY[] =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WINEVT\\Channels";

// The native path of a channel's log file on the local machine (session
// null) and its maximum size and retention; 15007 when the channel is not
// configured.
uint32_t plat_evt_channel_file(plat_evt_handle session, const std::string &channel, std::string *native_path,
                               plat_evtx_writer_options *options);

// Appends events to a channel (the writer of the layer, with the channel's
// maximum size and retention); ids (may be null) receive the EventRecordIDs.
uint32_t plat_evt_write_channel(plat_evt_handle session, const std::string &channel,
                                const std::vector<plat_evtx_new_event> &events, std::vector<uint64_t> *ids);
// Empties a channel: a new file, whose creation time is now.
uint32_t plat_evt_clear_channel(plat_evt_handle session, const std::string &channel);

// EvtOpenLog: a channel (PLAT_EVT_CHANNEL_PATH) or a file (PLAT_EVT_FILE_PATH).
uint32_t plat_evt_open_log(plat_evt_handle session, const char16_t *path, uint32_t flags, plat_evt_handle *out);
// EvtGetLogInfo into one variant (16 bytes; *used gets the size needed).
uint32_t plat_evt_get_log_info(plat_evt_handle log, uint32_t property, uint32_t size, plat_evt_variant *value,
                               uint32_t *used);

// EvtOpenChannelEnum / EvtNextChannelPath (259 at the end; 122 with *used
// in characters, terminator included, when the buffer is small).
uint32_t plat_evt_open_channel_enum(plat_evt_handle session, uint32_t flags, plat_evt_handle *out);
uint32_t plat_evt_next_channel_path(plat_evt_handle channel_enum, uint32_t size_chars, char16_t *buffer,
                                    uint32_t *used_chars);
// EvtOpenChannelConfig / EvtGetChannelConfigProperty (the properties above;
// a string property's characters follow the variant in the buffer).
uint32_t plat_evt_open_channel_config(plat_evt_handle session, const char16_t *channel, uint32_t flags,
                                      plat_evt_handle *out);
uint32_t plat_evt_get_channel_config_property(plat_evt_handle config, uint32_t property, uint32_t flags,
                                              uint32_t size, plat_evt_variant *value, uint32_t *used);

// EvtQuery: a channel or file path with a direction; the query is "*" or
// "Event/System[EventRecordID>N]" (anything else: 15001). The events are
// those of the log when they are read, in EventRecordID order.
uint32_t plat_evt_query(plat_evt_handle session, const char16_t *path, const char16_t *query, uint32_t flags,
                        plat_evt_handle *out);
// EvtNext: up to count event handles. The log is read under a shared lock
// that writers hold exclusively while they append; the wait for it lasts
// at most timeout_ms (0xFFFFFFFF: no limit) and ends early with 1223 when
// the query is cancelled (plat_evt_cancel, from another thread: a
// shutdown), then 1460. 259 when no event remains. 1734 when the session
// limits the bytes one call may return and the events asked for exceed
// it: nothing is consumed, the caller asks for fewer.
uint32_t plat_evt_next(plat_evt_handle query, uint32_t count, plat_evt_handle *events, uint32_t timeout_ms,
                       uint32_t flags, uint32_t *returned);
// EvtCancel: ends a wait of plat_evt_next on that query (now and later).
uint32_t plat_evt_cancel(plat_evt_handle query);

// EvtCreateRenderContext / EvtRender. Values contexts take paths as
// plat_evt_path_values does. Render flags 0: values (plat_evt_pack_values
// layout; *count values); 1: the event's XML as UTF-16 with terminator.
uint32_t plat_evt_create_render_context(uint32_t path_count, const char16_t *const *paths, uint32_t flags,
                                        plat_evt_handle *out);
uint32_t plat_evt_render(plat_evt_handle context, plat_evt_handle event, uint32_t flags, uint32_t size,
                         void *buffer, uint32_t *used, uint32_t *count);

// EvtClose: any handle of this API. 6 for an unknown or closed one.
uint32_t plat_evt_close(plat_evt_handle h);

// ---- Publishers ---------------------------------------------------------
//
// A publisher is registered under
// SOFTWARE\Microsoft\Windows\CurrentVersion\WINEVT\Publishers\{GUID}:
//   (default)            REG_SZ         the publisher's name
//   "MessageFileName"    REG_EXPAND_SZ  its message file
//   "ParameterFileName"  REG_EXPAND_SZ  its parameter file (optional)
//   "ResourceFileName"   REG_EXPAND_SZ  the module with its WEVT_TEMPLATE
//                                       (absent: the message file)
// Its metadata (channels, levels, tasks, opcodes, keywords) comes from the
// WEVT_TEMPLATE resource of that module (plat_wevt.h).

inline constexpr const char PLAT_EVT_PUBLISHERS_KEY[] =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WINEVT\\Publishers";

enum : uint32_t {
  PLAT_EVT_ERROR_PUBLISHER_NOT_FOUND = 15002,
  PLAT_EVT_VAR_HANDLE = 32,
};

// Publisher metadata properties (EvtPublisher*).
enum : uint32_t {
  PLAT_EVT_PUB_GUID = 0,                 // Guid
  PLAT_EVT_PUB_RESOURCE_FILE_PATH = 1,   // String
  PLAT_EVT_PUB_PARAMETER_FILE_PATH = 2,  // String (Null when none)
  PLAT_EVT_PUB_MESSAGE_FILE_PATH = 3,    // String
  PLAT_EVT_PUB_MESSAGE_ID = 5,           // UInt32
  PLAT_EVT_PUB_CHANNELS = 6,             // object array
  PLAT_EVT_PUB_CHANNEL_PATH = 7,         // String
  PLAT_EVT_PUB_CHANNEL_INDEX = 8,        // UInt32
  PLAT_EVT_PUB_CHANNEL_ID = 9,           // UInt32
  PLAT_EVT_PUB_CHANNEL_FLAGS = 10,       // UInt32
  PLAT_EVT_PUB_CHANNEL_MESSAGE_ID = 11,  // UInt32
  PLAT_EVT_PUB_LEVELS = 12,              // object array
  PLAT_EVT_PUB_LEVEL_NAME = 13,          // String
  PLAT_EVT_PUB_LEVEL_VALUE = 14,         // UInt32
  PLAT_EVT_PUB_LEVEL_MESSAGE_ID = 15,    // UInt32
  PLAT_EVT_PUB_TASKS = 16,               // object array
  PLAT_EVT_PUB_TASK_NAME = 17,           // String
  PLAT_EVT_PUB_TASK_EVENT_GUID = 18,     // Guid (zero)
  PLAT_EVT_PUB_TASK_VALUE = 19,          // UInt32
  PLAT_EVT_PUB_TASK_MESSAGE_ID = 20,     // UInt32
  PLAT_EVT_PUB_OPCODES = 21,             // object array
  PLAT_EVT_PUB_OPCODE_NAME = 22,         // String
  PLAT_EVT_PUB_OPCODE_VALUE = 23,        // UInt32: opcode << 16 | task
  PLAT_EVT_PUB_OPCODE_MESSAGE_ID = 24,   // UInt32
  PLAT_EVT_PUB_KEYWORDS = 25,            // object array
  PLAT_EVT_PUB_KEYWORD_NAME = 26,        // String
  PLAT_EVT_PUB_KEYWORD_VALUE = 27,       // UInt64
  PLAT_EVT_PUB_KEYWORD_MESSAGE_ID = 28,  // UInt32
};

// EvtOpenPublisherEnum / EvtNextPublisherId: the publishers' names (the
// key name where a publisher has no name), 259 at the end.
uint32_t plat_evt_open_publisher_enum(plat_evt_handle session, uint32_t flags, plat_evt_handle *out);
uint32_t plat_evt_next_publisher_id(plat_evt_handle publisher_enum, uint32_t size_chars, char16_t *buffer,
                                    uint32_t *used_chars);
// EvtOpenPublisherMetadata: by name (without regard to case) or by GUID in
// registry form. 15002 when no publisher has it; the module's errors
// (plat_module.h) when it cannot be loaded or has no WEVT_TEMPLATE; 13
// when the resource is malformed or does not describe the publisher.
uint32_t plat_evt_open_publisher_metadata(plat_evt_handle session, const char16_t *publisher,
                                          const char16_t *log_file_path, uint32_t locale, uint32_t flags,
                                          plat_evt_handle *out);
// EvtGetPublisherMetadataProperty into a buffer of size bytes (a string's
// characters follow the variant; an array property gives a handle).
uint32_t plat_evt_get_publisher_metadata_property(plat_evt_handle publisher, uint32_t property, uint32_t flags,
                                                  uint32_t size, plat_evt_variant *value, uint32_t *used);
// EvtGetObjectArraySize / EvtGetObjectArrayProperty (87 for a property of
// another array kind or an index past the end).
uint32_t plat_evt_get_object_array_size(plat_evt_handle array, uint32_t *size);
uint32_t plat_evt_get_object_array_property(plat_evt_handle array, uint32_t property, uint32_t index,
                                            uint32_t flags, uint32_t size, plat_evt_variant *value,
                                            uint32_t *used);

// ---- Sessions -------------------------------------------------------------
//
// A session reaches a remote host (its machine root under the hosts
// folder): its channels, logs and publishers, by the host's registry and
// its drives, through the host's event-log service: opening the session
// and every later call through it (logs, queries, channels, publishers)
// give 1722 while the host's event-log RPC port is not served (the host is
// down or the service stopped; plat_hostnet.h). Opening checks the
// credentials against the host's accounts: 53 when there is no such host,
// 5 without credentials and 1326 with wrong ones where the host keeps
// accounts (a host that keeps none admits everyone). The host's setting
//   SOFTWARE\Microsoft\Windows\CurrentVersion\WINEVT  "SessionMaxBytesPerCall"
// (REG_DWORD, default 4 MiB, 0 for no limit) bounds the bytes (records'
// sizes) one plat_evt_next may return through the session: a larger block
// gives 1734. Close a session with plat_evt_close.
inline constexpr uint32_t PLAT_EVT_RPC_LOGIN = 1;

struct plat_evt_rpc_login {
  const char16_t *server;  // "127.0.0.2", "\\\\127.0.0.2", "::1"
  const char16_t *user;
  const char16_t *domain;
  const char16_t *password;
  uint32_t flags;  // authentication flags (accepted, not used)
};

uint32_t plat_evt_open_session(uint32_t login_class, const plat_evt_rpc_login *login, uint32_t timeout,
                               uint32_t flags, plat_evt_handle *out);

// A session to a host as the administrator of its machine root: no
// credentials are presented or checked, no byte limit. For tools that
// administer machine roots (cvsys); the agent opens sessions with
// credentials. 53 when the host has no machine root.
uint32_t plat_evt_open_admin_session(const char *host, plat_evt_handle *out);
