// Message files of event sources (agent mode): the module sets of a
// source's message, category and parameter files as the host's EventLog
// keys name them, kept in the host's DLL cache, and message formatting
// from them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pe/plat_module.h"

struct host_entry;

enum {
  ELC_FILE_MESSAGE = 1,
  ELC_FILE_CATEGORY = 2,
  ELC_FILE_PARAMETER = 3,
  ELC_FILE_KERNEL = 8,
  ELC_FILE_NTDLL = 16,
};

// Message id not found in any module (non-fatal).
enum { ELC_ERR_MSG_NOT_FOUND = -15028 };

inline constexpr size_t ELC_MAX_DLL_HANDLES = 20;

struct elc_module_set {
  std::vector<plat_hmodule> modules;
  ~elc_module_set();
};

// The DLL cache holds shared module sets: whoever still uses a set (a
// publisher entry, a collection's render context) keeps it loaded after the
// cache let it go. The release callback drops the cache's share.
void elc_module_set_release(const void *key, size_t key_len, void *value);

// The lookup key of a lookup: the file-name-safe name with the type's value
// name ("log\\source\\EventMessageFile"), or "__Kernel__" / "__ntdll__".
std::string elc_lookup_key(const host_entry &h, int type, const std::string &lookup);
// The files the source key's value of the type names, ";"-separated: 0 or
// the negated registry error.
int elc_registry_file_list(host_entry *h, int type, const std::string &lookup, std::string *out);

// Remote mode: the module set of a lookup from the files fetched into the
// repository (at most every three hours), shared through the global DLL
// cache by every lookup whose files are the same. 0, or a negative code.
int elc_remote_get_dlls(host_entry *h, int type, const std::string &lookup,
                        std::shared_ptr<elc_module_set> *out);

// Remote mode: the publisher key of an event path (the publisher's GUID,
// or "channel\provider"): the event path with the identities of the files
// fetched for the publisher's messages (fetched when the key is built).
// Kept in the host's publisher cache for 48 hours. 0, or a fatal code.
int elc_remote_publisher_key(host_entry *h, const std::string &event_path, std::string *key);

// The file a publisher's registry key names for the type (the parameter
// file, else the message file), read when its metadata is refused: 0 or
// the negated error (-5 when the key cannot be had).
int elc_publisher_registry_path(host_entry *h, int type, const std::string &guid, std::string *path);

// The file an opened publisher's metadata names for the type (message
// file for 1, parameter file for 3; *property the metadata property read):
// 0 with *path (empty when the publisher has none), 87 for other types, or
// the metadata error.
typedef struct plat_evt_object_s *plat_evt_handle;
uint32_t elc_publisher_file_property(plat_evt_handle pm, int type, uint32_t *property, std::string *path);

// True for a GUID in registry form ("{8-4-4-4-12}").
bool elc_is_guid_name(const std::string &name);

// The module set of a lookup: a source ("log\source"), or a publisher by
// its GUID in registry form, whose files come from its metadata (or, when
// that is refused, from its registry key). 0 (the set may be empty) or a
// fatal negative code.
int elc_get_module_set(host_entry *h, int type, const std::string &lookup,
                       std::shared_ptr<elc_module_set> *out);
// Formats message id from the modules of set, trying them in order.
int elc_format_from_set(const elc_module_set &set, uint32_t message_id,
                        const std::vector<std::string> *args, size_t max_units, std::string *out);

// Formats message id from the lookup's modules (lookup: "log\source" for
// the file types 1 to 3), trying them in order. args null: inserts are
// left as written. 0 with the text, ELC_ERR_MSG_NOT_FOUND when no module
// has the id, or another negative code when the modules cannot be had.
int elc_format(int type, host_entry *h, const std::string &lookup, uint32_t message_id,
               const std::vector<std::string> *args, size_t max_units, std::string *out);

// The callers' forms: event message with and without insertion strings,
// category (trailing white space removed), parameter message.
int elc_format_message(host_entry *h, const std::string &event_path, uint32_t event_id,
                       const std::vector<std::string> *args, std::string *out);
int elc_format_category(host_entry *h, const std::string &event_path, uint32_t category,
                        std::string *out);
int elc_format_parameter(host_entry *h, const std::string &event_path, uint32_t id,
                         std::string *out);

// Expands "%{S-1-...}" (account name), "%%n" (parameter message n) and
// "%n" (insertion string n; parameter message n when n is 0 or beyond the
// strings) in a message text, writing at most 63,999 UTF-16 units. A
// reference that cannot be formatted is written back as it was. 0, or a
// fatal code (the text is still complete).
int elc_expand_param(const std::string &text, const std::vector<std::string> &strings,
                     host_entry *h, const std::string &event_path, std::string *out);
