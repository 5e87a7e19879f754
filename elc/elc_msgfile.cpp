// Module sets and message formatting in agent mode.
#include "elc_msgfile.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "cvc_hashtable.h"
#include "cvc_health.h"
#include "cvc_log.h"
#include "elc_hosts.h"
#include "elc_render.h"
#include "evtx/plat_evt.h"
#include "fs/plat_file.h"
#include "security/plat_sid.h"
#include "text/plat_utf16.h"

namespace {

const char kEventLogKey[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog";

const char *value_name(int type) {
  switch (type) {
    case ELC_FILE_MESSAGE: return "EventMessageFile";
    case ELC_FILE_CATEGORY: return "CategoryMessageFile";
    case ELC_FILE_PARAMETER: return "ParameterMessageFile";
    default: return nullptr;
  }
}

const char *publisher_value_name(int type) {
  switch (type) {
    case ELC_FILE_MESSAGE: return "MessageFileName";
    case ELC_FILE_CATEGORY: return "CategoryFileName";
    case ELC_FILE_PARAMETER: return "ParameterFileName";
    default: return nullptr;
  }
}

// The lookup key: the file-name-safe name with the value name (publishers
// under "Publishers\"), or the system module names.
std::string lookup_key(const host_entry &h, int type, const std::string &lookup) {
  // Kernel and ntdll sets get fixed keys that are the same for every lookup, so one cached set per
  // host serves all sources for these types.
  if (type == ELC_FILE_KERNEL) return "__Kernel__";
  if (type == ELC_FILE_NTDLL) return "__ntdll__";
  std::string safe;
  for (unsigned char c : lookup) {
    // Bytes up to 30 and the characters <>:"/|?* become "%" plus their decimal code, so "a:b"
    // gives "a%58b"; other bytes, including UTF-8 bytes of 0x80 and above, are kept.
    if (c <= 30 || std::strchr("<>:\"/|?*", c) != nullptr) safe += "%" + std::to_string(c);
    else safe.push_back(static_cast<char>(c));
  }
  // The cap applies to the escaped name only, before any "Publishers\" prefix or value name is
  // added.
  if (safe.size() > 260) safe.resize(260);
  // A v2 host uses the publisher value names for every lookup, classic sources included, so one
  // source gets different keys on v1 and v2 hosts.
  const char *v = h.eventlog_v2 ? publisher_value_name(type) : value_name(type);
  // The GUID test uses the unescaped lookup; a valid GUID has no escaped characters, so its safe
  // form is unchanged.
  if (elc_is_guid_name(lookup)) safe = "Publishers\\" + safe;
  return v != nullptr ? safe + "\\" + v : safe;
}

std::string trim(const std::string &s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) b++;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) e--;
  return s.substr(b, e - b);
}

// The language file of a module: "X:\dir\EN-US\name.ext.mui".
std::string language_file(const std::string &full) {
  // Only drive-letter paths ("C:\...") have a language file; any other form gives an empty string,
  // which load_library treats as a missing file.
  if (full.size() < 3 || full[1] != ':' || full[2] != '\\') return std::string();
  const size_t slash = full.rfind('\\');
  // "C:\Windows\System32\foo.dll" gives dir "Windows\System32" and the result
  // "C:\Windows\System32\EN-US\foo.dll.mui"; "C:\foo.dll" has its last backslash at index 2, so
  // dir is empty and the result is "C:\EN-US\foo.dll.mui".
  const std::string dir = slash > 2 ? full.substr(3, slash - 3) : std::string();
  const std::string file = full.substr(slash + 1);
  std::string out(1, full[0]);
  out += ":\\";
  if (!dir.empty()) out += dir + "\\";
  return out + "EN-US\\" + file + ".mui";
}

// Loads one file into the set (with its language file when language is
// set and the file exists); 0 or the negated error.
int load_library(host_entry *h, const std::string &path, elc_module_set *set, bool language = false) {
  const char *func = "elc_do_load_library";
  // Both this check and the one before the language file refuse once 19 modules are held, so a set
  // never holds more than 19.
  if (set->modules.size() >= ELC_MAX_DLL_HANDLES - 1) {
    cvc_logm("load_eventlog_library", CVC_LOG_WARNING, "ELC00700",
             "Unable to load library *index >=MAX_DLL_HANDLES-1, lib [%s]", path.c_str());
    return -8;
  }
  // Environment placeholders such as %systemroot% in registry paths are replaced with the host's
  // own directories before loading.
  const std::string full = elc_substitute_path(
      *h, ELC_SUBST_WINDIR | ELC_SUBST_SYSTEMROOT | ELC_SUBST_SYSTEMDRIVE | ELC_SUBST_PROGRAMFILES |
              ELC_SUBST_COMMONFILES,
      path);
  cvc_logm(func, CVC_LOG_DEBUG, "ELC00701", "Loadling library %s, original %s", full.c_str(),
           path.c_str());
  plat_hmodule m = nullptr;
  // Modules are mapped as data files without resolving imports; only their message resources are
  // read.
  const uint32_t rc = plat_load_library_ex(plat_utf8_to_utf16(full).c_str(),
                                           PLAT_DONT_RESOLVE_DLL_REFERENCES |
                                               PLAT_LOAD_LIBRARY_AS_DATAFILE,
                                           &m);
  if (rc != 0) {
    cvc_log(rc, true, func, CVC_LOG_WARNING, "ELC00702", "Unable to load library [%s], err_code %d",
            full.c_str(), static_cast<int>(rc));
    // The error is negated so that callers can tell it apart from 0, in line with the other
    // negative codes of this file.
    return -static_cast<int>(rc);
  }
  set->modules.push_back(m);
  // Only a failure to load the main file is reported to the caller; any problem with the language
  // file returns 0 and keeps the main module.
  if (!language) return 0;
  const std::string mui = language_file(full);
  plat_file_attribute_data attrs;
  if (mui.empty() || plat_get_file_attributes_ex(plat_utf8_to_utf16(mui).c_str(), &attrs) != 0) {
    cvc_logm(func, CVC_LOG_DEBUG, "ELC00705", "File %s doesn't exist", mui.c_str());
    return 0;
  }
  if (set->modules.size() >= ELC_MAX_DLL_HANDLES - 1) {
    cvc_logm(func, CVC_LOG_WARNING, "ELC00703", "Unable to load mui dll, index >= MAX_DLL_HANDLES-1, lib [%s]",
             mui.c_str());
    return 0;
  }
  const uint32_t mrc = plat_load_library_ex(plat_utf8_to_utf16(mui).c_str(),
                                            PLAT_DONT_RESOLVE_DLL_REFERENCES | PLAT_LOAD_LIBRARY_AS_DATAFILE, &m);
  if (mrc != 0) {
    cvc_log(mrc, true, func, CVC_LOG_WARNING, "ELC00704", "Unable to load library(mui) [%s], err_code %d",
            mui.c_str(), static_cast<int>(mrc));
    return 0;
  }
  set->modules.push_back(m);
  return 0;
}

// Reads value of key_path on the host's registry: 0 or the negated error.
int read_key_value(host_entry *h, const std::string &key_path, const char *value, std::string *out) {
  // The key is closed whatever the read gives; the result is 0 or the read's error, or the negated
  // open error.
  plat_hkey key = nullptr;
  const long rc = plat_reg_open_key(h->registry, key_path.c_str(), 0x20119, &key);
  if (rc != PLAT_REG_OK) return -static_cast<int>(rc);
  const int r = elc_registry_get_string(key, value, out);
  plat_reg_close_key(key);
  return r;
}

// The files named by the source key's value of the type: 0 or the negated
// registry error.
int file_list(host_entry *h, int type, const std::string &lookup, std::string *out) {
  const char *func = "remote_file_path";
  // lookup is "log\source", so this opens that source's key under the EventLog services key.
  const std::string key_path = std::string(kEventLogKey) + "\\" + lookup;
  plat_hkey key = nullptr;
  long rc = plat_reg_open_key(h->registry, key_path.c_str(), 0x20119, &key);
  if (rc != PLAT_REG_OK) {
    cvc_logm(func, CVC_LOG_WARNING, "ELC00720",
             "Unable to form remote file path - registry open subkey failed, host [%s], log_path "
             "[%s], type %d, reg_full_path [%s]",
             h->host_name.c_str(), lookup.c_str(), type, key_path.c_str());
    return -static_cast<int>(rc);
  }
  // The classic value name is read first even on v2 hosts; the publisher route below runs only
  // when it fails.
  int r = elc_registry_get_string(key, value_name(type), out);
  if (r != 0) {
    cvc_logm(func, CVC_LOG_WARNING, "ELC00721", "Unable to get registry value [%s], host [%s]",
             value_name(type), h->host_name.c_str());
    // A source of a newer host may name its publisher instead of files.
    std::string guid;
    // On a v2 host, a source key that carries ProviderGuid has its files read from that
    // publisher's key, and r becomes that read's result.
    if (h->eventlog_v2 && elc_registry_get_string(key, "ProviderGuid", &guid) == 0) {
      const std::string pub = std::string(PLAT_EVT_PUBLISHERS_KEY) + "\\" + guid;
      r = read_key_value(h, pub, publisher_value_name(type), out);
      if (r != 0)
        cvc_logm(func, CVC_LOG_WARNING, "ELC00723", "Unable to open provider key [%s], host [%s], error_code %d",
                 pub.c_str(), h->host_name.c_str(), r);
    } else if (h->eventlog_v2) {
      cvc_logm(func, CVC_LOG_WARNING, "ELC00722",
               "Unable to get registry value ProviderGuid, looks like it is classic log source, host [%s]",
               h->host_name.c_str());
    }
  }
  plat_reg_close_key(key);
  return r;
}

// Loads every file of the list. A file that cannot be loaded (missing,
// not a module, malformed) is left out; the others still serve.
int load_files(host_entry *h, int type, const std::string &lookup, elc_module_set *set) {
  // A registry failure is returned as is; once the list is read the result is 0, however many
  // files fail to load.
  std::string list;
  const int rc = file_list(h, type, lookup, &list);
  if (rc != 0) {
    cvc_logm("load_eventlog_library", CVC_LOG_WARNING, "ELC00709",
             "Unable to form remote path, log [%s], file_type %d", lookup.c_str(), type);
    return rc;
  }
  size_t start = 0;
  // Using <= lets the last item, after the final ';', be handled: "a.dll;b.dll" yields two items,
  // and an empty list or a trailing ';' yields one empty item, which is logged and skipped.
  while (start <= list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    const std::string item = trim(list.substr(start, end - start));
    if (item.empty()) {
      cvc_logm("load_eventlog_library", CVC_LOG_DEBUG, "ELC00737", "Empty file path, ignore it");
    } else if (load_library(h, item, set, h->eventlog_v2) != 0) {
      cvc_logm("load_eventlog_library", CVC_LOG_WARNING, "ELC00710",
               "Unable to load eventlog file [%s]", item.c_str());
    }
    start = end + 1;
  }
  return 0;
}

}  // namespace

// The file of a publisher when its metadata is refused (access denied):
// the publisher's registry key names it.
int elc_publisher_registry_path(host_entry *h, int type, const std::string &guid, std::string *path) {
  const char *func = "get_publisher_registry_path";
  const std::string key_path = std::string(PLAT_EVT_PUBLISHERS_KEY) + "\\" + guid;
  // Without a registry connection, the code returns -5, the same code as when the key cannot be
  // opened, so callers see a single failure.
  if (h->registry == nullptr) {
    cvc_logm(func, CVC_LOG_WARNING, "ELC00732",
             "Access denied workaround - unable to connect to the registry, status %d, return original "
             "ERROR_ACCESS_DENIED error", 6);
    return -5;
  }
  plat_hkey key = nullptr;
  if (plat_reg_open_key(h->registry, key_path.c_str(), 0x20119, &key) != PLAT_REG_OK) {
    cvc_logm(func, CVC_LOG_WARNING, "ELC00733",
             "Access denied workaround - Unable to open registry path %s, return original ERROR_ACCESS_DENIED",
             key_path.c_str());
    return -5;
  }
  // Every type other than parameter, category included, reads the message file value.
  const char *value = type == ELC_FILE_PARAMETER ? "ParameterFileName" : "MessageFileName";
  int rc = elc_registry_get_string(key, value, path);
  // Only a parameter read with a non-fatal error retries with the message file value; the log
  // names the value that was last tried.
  if (rc != 0 && type == ELC_FILE_PARAMETER && elc_error_is_non_fatal(rc)) {
    cvc_logm(func, CVC_LOG_WARNING, "ELC00734",
             "Unable to read PARAMETER_FILENAME_V2 value, trying to read MESSAGE_FILENAME_V2");
    value = "MessageFileName";
    rc = elc_registry_get_string(key, value, path);
  }
  plat_reg_close_key(key);
  if (rc != 0)
    cvc_logm(func, CVC_LOG_WARNING, "ELC00735", "Unable to read %s key from %s registry hive for host %s", value,
             key_path.c_str(), h->host_name.c_str());
  return rc;
}

uint32_t elc_publisher_file_property(plat_evt_handle pm, int type, uint32_t *property, std::string *path) {
  *property = type == ELC_FILE_MESSAGE     ? PLAT_EVT_PUB_MESSAGE_FILE_PATH
              : type == ELC_FILE_PARAMETER ? PLAT_EVT_PUB_PARAMETER_FILE_PATH
                                           : 0xFFFFFFFFu;
  path->clear();
  // Category and any other type stop here with 87 and an empty path before the metadata is read.
  if (*property == 0xFFFFFFFFu) return 87;
  // The buffer is 520 eight-byte words, so 4,160 bytes and 8-byte aligned for the variant header;
  // the size passed is counted in bytes.
  std::vector<uint64_t> buf(520);
  auto *v = reinterpret_cast<plat_evt_variant *>(buf.data());
  uint32_t used = 0;
  const uint32_t rc =
      plat_evt_get_publisher_metadata_property(pm, *property, 0, static_cast<uint32_t>(buf.size() * 8), v, &used);
  // A string property that is null or of another type leaves the path empty with rc 0, which
  // load_publisher_library treats as "no file".
  if (rc == 0 && v->type == PLAT_EVTX_STRING && v->string_val != nullptr) *path = plat_utf16_to_utf8(v->string_val);
  return rc;
}

namespace {

// A publisher's message (type 1) or parameter (type 3) file, named by its
// metadata, with its language file. A publisher without such a file gives
// the non-fatal -2.
int load_publisher_library(host_entry *h, int type, const std::string &guid, elc_module_set *set) {
  const char *func = "load_publisher_library";
  plat_evt_handle pm = nullptr;
  std::string path;
  uint32_t rc = plat_evt_open_publisher_metadata(nullptr, plat_utf8_to_utf16(guid).c_str(), nullptr, 0x400, 0, &pm);
  // An open that fails with 5 is logged as access denied; the file is then taken from the
  // publisher's registry key, and any error from that path is returned directly.
  if (rc == 5) {
    const int wrc = elc_publisher_registry_path(h, type, guid, &path);
    if (wrc != 0) return wrc;
    cvc_logm(func, CVC_LOG_DEBUG, "ELC00736", "Applying access debian workaround - agent mode, log_name %s, host ip %s",
             guid.c_str(), h->host_name.c_str());
    return load_library(h, path, set, true);
  }
  if (rc != 0) {
    cvc_log(rc, true, "elc_open_publisher_metadata", CVC_LOG_WARNING, "ELC01601",
            "Unable to open publisher metadata, host [%s], publisher_name [%s], err_code %d", h->host_name.c_str(),
            guid.c_str(), static_cast<int>(rc));
    // Unknown, missing or unreadable publisher modules: no files, so its
    // messages fall back instead of failing every event.
    return -2;
  }
  // A category lookup for a publisher gets 87 here, so it always ends in the non-fatal -2 below.
  uint32_t property = 0;
  rc = elc_publisher_file_property(pm, type, &property, &path);
  plat_evt_close(pm);
  if (rc != 0 || path.empty()) {
    cvc_logm(func, CVC_LOG_ERROR, "ELC00707",
             "Unable to get publisher metadata property %d, log_name [%s], pub_name [%s], file_type [%d], host [%s]",
             static_cast<int>(property), guid.c_str(), guid.c_str(), type, h->host_name.c_str());
    // No such file for this publisher: its messages fall back, as for a
    // source without files.
    return -2;
  }
  return load_library(h, path, set, true);
}

int load_set(host_entry *h, int type, const std::string &lookup, elc_module_set *set) {
  // A lookup in GUID form is a publisher for the message, category and parameter types; any other
  // lookup is read as "log\source".
  if ((type == ELC_FILE_MESSAGE || type == ELC_FILE_CATEGORY || type == ELC_FILE_PARAMETER) &&
      elc_is_guid_name(lookup))
    return load_publisher_library(h, type, lookup, set);
  switch (type) {
    case ELC_FILE_MESSAGE: return load_files(h, type, lookup, set);
    case ELC_FILE_CATEGORY:
    case ELC_FILE_PARAMETER: {
      const int rc = load_files(h, type, lookup, set);
      // A source without its own category or parameter files falls back to its message files,
      // which go into the same set.
      if (rc != 0 && elc_error_is_non_fatal(rc)) {
        cvc_logm("load_parameter_category_library", CVC_LOG_WARNING, "ELC00711",
                 "Unable to load library, type %d", type);
        return load_files(h, ELC_FILE_MESSAGE, lookup, set);
      }
      return rc;
    }
    case ELC_FILE_KERNEL: {
      const int rc = load_library(h, "%systemroot%\\system32\\KernelBase.dll", set);
      // KernelBase.dll is tried first; kernel32.dll is loaded only when that fails with a
      // non-fatal error.
      if (rc != 0 && elc_error_is_non_fatal(rc)) {
        cvc_logm("load_kernel_library", CVC_LOG_DEBUG, "ELC00712",
                 "Unable to load kernelbase.dll library from host [%s]", h->host_name.c_str());
        return load_library(h, "%systemroot%\\system32\\kernel32.dll", set);
      }
      return rc;
    }
    case ELC_FILE_NTDLL: return load_library(h, "%systemroot%\\system32\\ntdll.dll", set);
    default:
      cvc_logm("do_agent_repo_get_dlls", CVC_LOG_ERROR, "ELC00718", "Unknown log type %d", type);
      // -87 is the only code that load_set itself makes for an unknown type.
      return -87;
  }
}

using set_ref = std::shared_ptr<elc_module_set>;

}  // namespace

bool elc_is_guid_name(const std::string &name) {
  // Exactly 38 characters in braces, with dashes at positions 9, 14, 19 and 24 and hex digits
  // elsewhere, so "{01234567-89ab-cdef-0123-456789abcdef}" passes and a form without braces does
  // not.
  if (name.size() != 38 || name[0] != '{' || name[37] != '}') return false;
  for (size_t i = 1; i < 37; i++) {
    const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash ? name[i] != '-' : !std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

std::string elc_lookup_key(const host_entry &h, int type, const std::string &lookup) {
  return lookup_key(h, type, lookup);
}

int elc_registry_file_list(host_entry *h, int type, const std::string &lookup, std::string *out) {
  return file_list(h, type, lookup, out);
}

int elc_get_module_set(host_entry *h, int type, const std::string &lookup, set_ref *out) {
  // Remote mode does not use the host's registry cache at all; its sets come from the fetched
  // repository.
  if (elc_remote_mode()) return elc_remote_get_dlls(h, type, lookup, out);
  const std::string key = lookup_key(*h, type, lookup);
  bool expired = false;
  // The cache holds heap-allocated shared_ptrs; a hit copies the pointer, so the set stays loaded
  // for this caller even if the cache later drops it.
  auto *held = static_cast<set_ref *>(cvc_hashtable_get(h->dll_cache, key.data(), key.size(), &expired));
  if (held != nullptr && !expired) {
    *out = *held;
    return 0;
  }
  // An expired entry is removed and its share dropped here; the set is freed only when no other
  // holder remains.
  if (held != nullptr) {
    cvc_hashtable_remove(h->dll_cache, key.data(), key.size());
    delete held;
  }
  cvc_logm("do_agent_repo_get_dlls", CVC_LOG_DEBUG, "ELC00403",
           "Allocating new repo_dll struct, log_path [%s], host [%s]", key.c_str(),
           h->host_name.c_str());
  auto set = std::make_shared<elc_module_set>();
  // The set is built before it is stored, and it may be empty or partly filled when load_set
  // returns an error.
  const int rc = load_set(h, type, lookup, set.get());
  if (rc != 0 && !elc_error_is_non_fatal(rc))
    cvc_health_report("do_agent_repo_get_dlls", CVC_LOG_CRITICAL, "ELC00404",
                      CVC_ERR_KIND_WINDOWS, static_cast<uint32_t>(-rc),
                      "Unable to enumerate files, host [%s], log_path [%s]", h->host_name.c_str(),
                      key.c_str());
  // Stored in every case: a source without files is not looked up again
  // for every event.
  cvc_hashtable_put(h->dll_cache, key.data(), key.size(), new set_ref(set));
  *out = std::move(set);
  // Non-fatal failures return 0 with the set as loaded (often empty), so the caller formats from
  // it and gets ELC_ERR_MSG_NOT_FOUND instead of a hard error.
  return rc != 0 && !elc_error_is_non_fatal(rc) ? rc : 0;
}

namespace {

std::string rtrim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

}  // namespace

elc_module_set::~elc_module_set() {
  // Runs when the last shared_ptr goes, freeing every module loaded into the set, language files
  // included.
  for (plat_hmodule m : modules) plat_free_library(m);
}

void elc_module_set_release(const void *, size_t, void *value) {
  // Deletes only the cache's heap shared_ptr; the set itself outlives this while other copies
  // exist.
  delete static_cast<set_ref *>(value);
}

int elc_format(int type, host_entry *h, const std::string &lookup, uint32_t message_id,
               const std::vector<std::string> *args, size_t max_units, std::string *out) {
  set_ref set;
  const int rc = elc_get_module_set(h, type, lookup, &set);
  if (rc != 0) {
    cvc_logm("elc_format", CVC_LOG_WARNING, "ELC01007",
             "Unable to get dlls, host [%s], log name [%s], type %d", h->host_name.c_str(),
             lookup.c_str(), type);
    return rc;
  }
  return elc_format_from_set(*set, message_id, args, max_units, out);
}

int elc_format_from_set(const elc_module_set &set, uint32_t message_id, const std::vector<std::string> *args,
                        size_t max_units, std::string *out) {
  // The converted arguments point into the strings of args, which stay alive for the whole call.
  std::vector<plat_format_arg> fargs;
  if (args != nullptr)
    for (const std::string &a : *args) fargs.push_back(plat_format_arg::str8(a.c_str()));
  const uint32_t flags = PLAT_FORMAT_MESSAGE_FROM_HMODULE |
                         (args != nullptr ? PLAT_FORMAT_MESSAGE_ARGUMENT_ARRAY
                                          : PLAT_FORMAT_MESSAGE_IGNORE_INSERTS);
  // An empty set is checked after the flags are built and before the shared buffer is touched.
  if (set.modules.empty()) return ELC_ERR_MSG_NOT_FOUND;
  // One buffer for every message of the thread: a message may take up to
  // 64,000 units, and allocating and zeroing that much for every event is
  // wasted work. The limit passed on stays max_units + 1.
  thread_local std::u16string buf;
  // The buffer only grows, so a thread that once formatted 64,000 units keeps that capacity;
  // smaller limits reuse it.
  if (buf.size() < max_units + 1) buf.resize(max_units + 1);
  // The modules are tried in load order, so a main file is tried before its language file, and the
  // first module that has the id wins.
  for (size_t i = 0; i < set.modules.size() && i < ELC_MAX_DLL_HANDLES; i++) {
    uint32_t len = 0;
    if (plat_format_message(flags, set.modules[i], message_id, PLAT_LANG_USER_DEFAULT, buf.data(),
                            static_cast<uint32_t>(max_units + 1), fargs.data(),
                            static_cast<uint32_t>(fargs.size()), &len) == 0) {
      *out = plat_utf16_to_utf8(std::u16string_view(buf.data(), len));
      return 0;
    }
  }
  return ELC_ERR_MSG_NOT_FOUND;
}

int elc_format_message(host_entry *h, const std::string &event_path, uint32_t event_id,
                       const std::vector<std::string> *args, std::string *out) {
  const int rc = elc_format(ELC_FILE_MESSAGE, h, event_path, event_id, args,
                            args != nullptr ? 63999 : 64000, out);
  if (rc != 0)
    cvc_logm(args != nullptr ? "elc_format_message_with_args" : "elc_format_message_no_args",
             CVC_LOG_WARNING, args != nullptr ? "ELC01005" : "ELC01006",
             "Unable to format message 0x%x, host [%s], log_name [%s]", event_id,
             h->host_name.c_str(), event_path.c_str());
  return rc;
}

int elc_format_category(host_entry *h, const std::string &event_path, uint32_t category,
                        std::string *out) {
  // Category names are capped at 127 units, so the buffer passed holds 128.
  const int rc = elc_format(ELC_FILE_CATEGORY, h, event_path, category, nullptr, 127, out);
  if (rc != 0) {
    cvc_logm("elc_format_category", CVC_LOG_WARNING, "ELC01003",
             "Unable to format category %d, host [%s], log_name [%s]", static_cast<int>(category),
             h->host_name.c_str(), event_path.c_str());
    return rc;
  }
  *out = rtrim(*out);
  return 0;
}

int elc_format_parameter(host_entry *h, const std::string &event_path, uint32_t id,
                         std::string *out) {
  const int rc = elc_format(ELC_FILE_PARAMETER, h, event_path, id, nullptr, 63999, out);
  if (rc != 0)
    cvc_logm("elc_format_parameter", CVC_LOG_WARNING, "ELC01004",
             "Unable to format parameter %d, host [%s], log_name [%s]", static_cast<int>(id),
             h->host_name.c_str(), event_path.c_str());
  return rc;
}

int elc_expand_param(const std::string &text, const std::vector<std::string> &strings,
                     host_entry *h, const std::string &event_path, std::string *out) {
  const char *func = "elc_expand_param";
  out->clear();
  size_t units = 0;
  bool full = false;
  // Appends whole characters while the output has room.
  auto append = [&](const std::string &s) {
    // UTF-16 units are counted from the UTF-8 lead byte: four-byte sequences count 2 (a surrogate
    // pair) and all others 1, so at 63,998 units a four-byte character does not fit (63,998 + 2 >
    // 63,999) and the text stops there.
    for (size_t i = 0; i < s.size() && !full;) {
      const unsigned char c = static_cast<unsigned char>(s[i]);
      size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      // A sequence cut off at the end of s is copied as the bytes that remain and counted as its
      // shortened length.
      if (i + len > s.size()) len = s.size() - i;
      const size_t u = len == 4 ? 2 : 1;
      if (units + u > 63999) {
        // Once full is set, later appends and the outer loop stop, so the output ends at the last
        // whole character that fit.
        full = true;
        cvc_logm(func, CVC_LOG_TRACE, "ELC02505", "Copy Begining out_len is zero");
        break;
      }
      out->append(s, i, len);
      units += u;
      i += len;
    }
  };
  int result = 0;
  auto parameter = [&](const std::string &written, uint32_t n) {
    std::string p;
    const int rc = elc_format_parameter(h, event_path, n, &p);
    if (rc == 0) {
      append(p);
      return;
    }
    // A fatal error is reported and kept as the result, but expansion goes on; fatal and non-fatal
    // failures alike write the reference back as it was written.
    if (!elc_error_is_non_fatal(rc)) {
      cvc_logm(func, CVC_LOG_ERROR, "ELC02506",
               "Receive Fatal status during elc_format_parameter %d, log_name [%s]", rc,
               event_path.c_str());
      cvc_health_report(func, CVC_LOG_CRITICAL, "ELC02507", CVC_ERR_KIND_WINDOWS, 0,
                        "Unable to expand parameter");
      result = rc;
    }
    append(written);
  };
  size_t i = 0;
  while (i < text.size() && !full) {
    const size_t pct = text.find('%', i);
    if (pct == std::string::npos) {
      append(text.substr(i));
      break;
    }
    append(text.substr(i, pct - i));
    i = pct;
    if (i + 1 < text.size() && text[i + 1] == '{') {
      const size_t close = text.find('}', i + 2);
      if (close != std::string::npos) {
        // The SID text is taken from between the braces and capped at 511 characters; the scan
        // then resumes after the closing brace.
        const std::string sid_text = text.substr(i + 2, std::min<size_t>(close - i - 2, 511));
        std::vector<uint8_t> sid;
        if (plat_convert_string_sid_to_sid(plat_utf8_to_utf16(sid_text).c_str(), &sid) == 0) {
          std::string account, type;
          // Only the account name is used; the account type is read and dropped.
          elc_extract_user_name(h, sid.data(), sid.size(), &account, &type);
          append(account);
        } else {
          // A string that is not a valid SID is written without its "%{" and "}".
          append(sid_text);
        }
        i = close + 1;
        continue;
      }
    }
    // When "%{" has no closing brace it reaches this point: '{' is not a digit, so a lone "%" is
    // written and the brace is copied as text next.
    const bool doubled = i + 1 < text.size() && text[i + 1] == '%';
    size_t digits = i + (doubled ? 2 : 1);
    size_t end = digits;
    // At most nine digits are read, so n stays below 1,000,000,000 and fits in uint32_t;
    // "%1234567890" reads 123456789 and leaves "0" as text.
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])) && end - digits < 9)
      end++;
    if (end == digits) {
      // "%" or "%%" with no digits after it is copied unchanged and skipped as a whole.
      append(doubled ? "%%" : "%");
      i = digits;
      continue;
    }
    const std::string written = text.substr(i, end - i);
    uint32_t n = 0;
    for (size_t k = digits; k < end; k++) n = n * 10 + static_cast<uint32_t>(text[k] - '0');
    // With three strings, "%2" writes strings[1], while "%0", "%7" and any "%%5" look up parameter
    // messages 0, 7 and 5.
    if (!doubled && n >= 1 && n <= strings.size()) append(strings[n - 1]);
    else parameter(written, n);
    i = end;
  }
  return result;
}
