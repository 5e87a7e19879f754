// Remote mode module sets: message files fetched into the repository on
// demand (at most every three hours per host and lookup), and one loaded
// set per identical group of files in the global DLL cache.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cvc_hashtable.h"
#include "cvc_health.h"
#include "cvc_log.h"
#include "elc_evtx_reader.h"
#include "elc_hosts.h"
#include "elc_msgfile.h"
#include "evtx/plat_evt.h"
#include "elc_repo.h"
#include "fs/plat_file.h"
#include "text/plat_utf16.h"
#include "time/plat_time.h"

namespace {

// The age limit handed to the global DLL table: 172800 seconds is 48 hours.
constexpr uint64_t kAgeLimit = 172800;                       // 48 hours
// Three hours in file-time units: 10800 seconds times 10^7 ticks of 100 ns, the units compared
// against plat_get_system_time_as_file_time in folder_is_fresh.
constexpr uint64_t kRefreshFileTime = 10800ULL * 10000000;  // three hours
// The most files list_files returns from one folder.
constexpr size_t kMaxFiles = 20;

// The DLL table shared by all hosts, created on first use by global_dlls; it maps a cache key
// built by build_cache_key to a heap-held set_ref.
cvc_hashtable *g_dlls = nullptr;

cvc_hashtable *global_dlls() {
  // Keys are copied into the table and values are released with elc_module_set_release; 1000 and
  // 100 are passed through as the table's sizes.
  if (g_dlls == nullptr)
    g_dlls = cvc_hashtable_new(1000, 100, kAgeLimit, CVC_HASHTABLE_KEY_COPY, elc_module_set_release);
  return g_dlls;
}

// The tail of name is lowered before the compare, so ".PATH" matches ".path"; suffix must itself
// be lower case or nothing matches.
bool ends_with(const std::string &name, const char *suffix) {
  const size_t n = std::strlen(suffix);
  if (name.size() < n) return false;
  std::string tail = name.substr(name.size() - n);
  for (char &c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == suffix;
}

// The files of a repository folder (no folders, no ".path" files, no
// copies being made, at most 20): 0 (also for a folder that does not exist: *missing set), or the
// negated listing error.
int list_files(const std::string &folder, std::vector<std::string> *names, bool *missing) {
  *missing = false;
  plat_find_data d;
  plat_find_handle fh = nullptr;
  const uint32_t rc = plat_find_first(plat_utf8_to_utf16(folder + "\\*").c_str(), &d, &fh);
  // Both codes count as success with no names; only 3 sets *missing, which enumerate_files uses to
  // treat an absent key folder as an empty set.
  if (rc == 2 || rc == 3) {
    *missing = rc == 3;
    return 0;
  }
  if (rc != 0) return -static_cast<int>(rc);
  do {
    const std::string name = plat_utf16_to_utf8(d.name);
    // Folders (attribute bit 0x10), the dot entries, ".path" files and copies still being written
    // are skipped.
    if ((d.attributes & 0x10) != 0 || name == "." || name == ".." || ends_with(name, ".path") ||
        ends_with(name, ELC_REPO_PART_SUFFIX))
      continue;
    names->push_back(name);
  } while (names->size() < kMaxFiles && plat_find_next(fh, &d) == 0);
  plat_find_close(fh);
  // Sorting happens after the cap, so the kept names are the first 20 found, put in name order.
  std::sort(names->begin(), names->end());
  return 0;
}

// The DLL cache key of a folder's files: a count n, the key's length, then
// per file its size, last-write time and SHA-256 digest, sorted. Files of
// the same size and time but other contents give other keys, so hosts
// share a loaded set only when their files are the same.
int build_cache_key(const std::string &folder, std::string *key) {
  std::vector<std::string> names;
  bool missing = false;
  int rc = list_files(folder, &names, &missing);
  if (rc != 0) {
    cvc_logm("elc_update_cache_key", CVC_LOG_WARNING, "ELC00417",
             "Unable to list files in [%s], err code %d, err msg %s", folder.c_str(), rc, "");
    return rc;
  }
  struct item {
    uint64_t size, time;
    std::string digest;
  };
  std::vector<item> items;
  for (const std::string &n : names) {
    // A file whose identity cannot be read still adds an item, with size and time 0 and a digest
    // of 32 zero bytes.
    item it{0, 0, std::string(32, '\0')};
    const std::string path = folder + "\\" + n;
    if (!elc_file_identity(path, &it.size, &it.time))
      cvc_logm("elc_update_cache_key", CVC_LOG_WARNING, "ELC00418",
               "Unable to get file attributes %s, err_code %u", path.c_str(), 0u);
    else
      elc_file_digest(path, &it.digest);
    items.push_back(it);
  }
  // Items are sorted by size, then time, then digest, and file names never enter the key, so two
  // hosts holding the same files under other names or in another listing order build the same key.
  std::sort(items.begin(), items.end(), [](const item &a, const item &b) {
    return a.size != b.size ? a.size < b.size : a.time != b.time ? a.time < b.time : a.digest < b.digest;
  });
  const uint32_t n = static_cast<uint32_t>(items.size());
  // Each item takes 8 bytes of size, 8 of time and 32 of digest; for 3 files, len = 48 * 3 + 8 =
  // 152, the whole key's length including the count and length fields.
  const uint32_t len = 48 * n + 8;
  key->assign(reinterpret_cast<const char *>(&n), 4);
  key->append(reinterpret_cast<const char *>(&len), 4);
  for (const item &it : items) {
    key->append(reinterpret_cast<const char *>(&it.size), 8);
    key->append(reinterpret_cast<const char *>(&it.time), 8);
    key->append(it.digest);
  }
  return 0;
}

void print_key(const std::string &key) {
  uint32_t n = 0, len = 0;
  std::memcpy(&n, key.data(), 4);
  std::memcpy(&len, key.data() + 4, 4);
  cvc_logm("elc_print_key", CVC_LOG_TRACE, "ELC00412", "Print dll key, count %d", static_cast<int>(n));
  cvc_logm("elc_print_key", CVC_LOG_TRACE, "ELC00413", "Print dll key, size %d", static_cast<int>(len));
  // The bound on key.size() stops the loop early when the key holds fewer items than its count
  // field says; digests are not printed.
  for (uint32_t i = 0; i < n && 8 + 48 * (i + 1) <= key.size(); i++) {
    uint64_t size = 0, time = 0;
    std::memcpy(&size, key.data() + 8 + 48 * i, 8);
    std::memcpy(&time, key.data() + 16 + 48 * i, 8);
    cvc_logm("elc_print_key", CVC_LOG_TRACE, "ELC00414", "Print dll key, item %d, %llu, %llu",
             static_cast<int>(i), static_cast<unsigned long long>(size),
             static_cast<unsigned long long>(time));
  }
  cvc_logm("elc_print_key", CVC_LOG_TRACE, "ELC00416", "Print dll key END");
}

bool folder_is_fresh(const std::string &folder) {
  uint64_t stamp = 0;
  if (!elc_get_download_timestamp(folder, &stamp)) return false;
  // A folder with no readable download timestamp is never fresh, so a missing key folder always
  // leads to a fetch.
  return stamp + kRefreshFileTime >= plat_get_system_time_as_file_time();
}

std::string trim(const std::string &s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) b++;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) e--;
  return s.substr(b, e - b);
}

// Fetches the files the registry value of type_reg names into the folder
// of key, unless that folder was refreshed within three hours.
int eventlog_ondemand(host_entry *h, int type_disk, int type_reg, const std::string &lookup,
                      const std::string &key) {
  const char *func = "load_eventlog_ondemand";
  cvc_logm(func, CVC_LOG_TRACE, "ELC00724",
           "Check if update nessesary for host [%s], log_name [%s], file_type_disk %d, "
           "file_type_registry %d",
           h->host_name.c_str(), lookup.c_str(), type_disk, type_reg);
  // A folder fetched within three hours is used as it is, even when that fetch missed some files.
  if (folder_is_fresh(elc_repo_key_folder(*h, key))) {
    cvc_logm(func, CVC_LOG_TRACE, "ELC00725",
             "No update needed, host [%s], log_name [%s], file_type_disk %d, file_type_registry %d",
             h->host_name.c_str(), lookup.c_str(), type_disk, type_reg);
    return 0;
  }
  std::string list;
  int rc = elc_registry_file_list(h, type_reg, lookup, &list);
  if (rc != 0) {
    cvc_logm(func, CVC_LOG_WARNING, "ELC00726",
             "Unable to form remote path, log [%s], file_type_disk %d, file_type_registry %d, host "
             "[%s], status %d",
             lookup.c_str(), type_disk, type_reg, h->host_name.c_str(), rc);
    return rc;
  }
  int result = 0;
  size_t start = 0;
  // The list is split on ';' and each item trimmed; with "a.dll; ;b.dll;" the blank middle item
  // and the empty item after the last ';' are skipped, and an empty list runs once with an empty
  // item and ends.
  while (start <= list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    const std::string item = trim(list.substr(start, end - start));
    start = end + 1;
    if (item.empty()) continue;
    // The language file is fetched along with the file only when the host's eventlog_v2 flag is
    // set.
    rc = elc_repo_download_file(h, item, key, h->eventlog_v2);
    if (rc != 0) {
      cvc_logm(func, CVC_LOG_WARNING, "ELC00727",
               "Unable to download file [%s] from host [%s], log_name [%s], file_type_disk %d, "
               "file_type_registry %d",
               item.c_str(), h->host_name.c_str(), lookup.c_str(), type_disk, type_reg);
      // The first failure is kept, and a later fatal one replaces it: -2 then -5 gives -5, -5 then
      // -2 keeps -5, -2 then -3 keeps -2.
      if (result == 0 || !elc_error_is_non_fatal(rc)) result = rc;
    }
  }
  return result;
}

int system_module_ondemand(host_entry *h, const std::string &key, const char *first,
                           const char *second) {
  // The same three-hour freshness rule as event log lookups; both names are tried only from the
  // host's system32 folder.
  if (folder_is_fresh(elc_repo_key_folder(*h, key))) return 0;
  int rc = elc_repo_download_file(h, std::string("%systemroot%\\system32\\") + first, key, false);
  // Any failure of the first name moves on to the second, and its code replaces the first; with no
  // second name the first code is returned.
  if (rc != 0 && second != nullptr) {
    cvc_logm("load_kernel_ondemand", CVC_LOG_WARNING, "ELC00714",
             "Unable to download kernelbase.dll from host [%s]", h->host_name.c_str());
    rc = elc_repo_download_file(h, std::string("%systemroot%\\system32\\") + second, key, false);
  }
  return rc;
}

// Fetches the publisher's file of the type (its message or parameter file,
// as its metadata on the host names it) with its language file. When the
// host refuses the metadata, the publisher's registry key on the host names
// the file. A publisher without such a file gives the non-fatal -2.
int publisher_file_ondemand(host_entry *h, int type, const std::string &guid, const std::string &key) {
  const char *func = "load_publisher_file";
  plat_evt_handle session = nullptr;
  int rc = elc_host_eventlog_session(h, &session);
  if (rc != 0) return rc;
  std::string path;
  plat_evt_handle pm = nullptr;
  uint32_t orc = plat_evt_open_publisher_metadata(session, plat_utf8_to_utf16(guid).c_str(), nullptr, 0x400, 0, &pm);
  // Code 5 is the refusal case: the path is taken from the publisher's registry key on the host,
  // with no metadata to close.
  if (orc == 5) {
    rc = elc_publisher_registry_path(h, type, guid, &path);
    if (rc != 0) return rc;
    cvc_logm(func, CVC_LOG_DEBUG, "ELC00731", "Applying access debian workaround - elc mode, log_name %s, host ip %s",
             guid.c_str(), h->host_name.c_str());
    return elc_repo_download_file(h, path, key, true);
  }
  if (orc != 0) {
    cvc_logm(func, CVC_LOG_WARNING, "ELC00728", "Unable to open publisher metadata, pub_name [%s]", guid.c_str());
    // Unknown, missing or unreadable publisher modules: no files, so its
    // messages fall back instead of failing every event.
    return -2;
  }
  cvc_logm(func, CVC_LOG_TRACE, "ELC00729", "Check if update nessesary for host [%s], log_name [%s], file_type %d",
           h->host_name.c_str(), guid.c_str(), type);
  uint32_t property = 0;
  // The metadata handle is closed right after the file property is read, so both the failure path
  // and the fetch below run without it.
  orc = elc_publisher_file_property(pm, type, &property, &path);
  plat_evt_close(pm);
  if (orc != 0 || path.empty()) {
    cvc_logm(func, CVC_LOG_WARNING, "ELC00730",
             "Unable to get publisher metadata property %d, log_name [%s], pub_name [%s], file_type [%d], host [%s]",
             static_cast<int>(property), guid.c_str(), guid.c_str(), type, h->host_name.c_str());
    return -2;
  }
  // This path checks no download timestamp before fetching.
  return elc_repo_download_file(h, path, key, true);
}

int load_ondemand(host_entry *h, int type, const std::string &lookup, const std::string &key) {
  // Lookups named by a GUID are publishers; all others are event log names read through the
  // registry.
  const bool publisher = elc_is_guid_name(lookup);
  switch (type) {
    case ELC_FILE_MESSAGE:
      return publisher ? publisher_file_ondemand(h, type, lookup, key) : eventlog_ondemand(h, type, type, lookup, key);
    case ELC_FILE_CATEGORY:
    case ELC_FILE_PARAMETER: {
      const int rc = publisher ? publisher_file_ondemand(h, type, lookup, key)
                               : eventlog_ondemand(h, type, type, lookup, key);
      // Only a non-fatal failure falls back to the message file; for event logs the registry value
      // changes to the message file's while type_disk stays the asked type, and the files land in
      // the same key folder.
      if (rc != 0 && elc_error_is_non_fatal(rc)) {
        cvc_logm("load_parameter_category_ondemand", CVC_LOG_WARNING, "ELC00713",
                 "Unable to load type_disk %d file from type disk %d registry hive, use type_net %d "
                 "instead",
                 type, type, ELC_FILE_MESSAGE);
        return publisher ? publisher_file_ondemand(h, ELC_FILE_MESSAGE, lookup, key)
                         : eventlog_ondemand(h, type, ELC_FILE_MESSAGE, lookup, key);
      }
      return rc;
    }
    case ELC_FILE_KERNEL: return system_module_ondemand(h, key, "kernelbase.dll", "kernel32.dll");
    case ELC_FILE_NTDLL: return system_module_ondemand(h, key, "ntdll.dll", nullptr);
    default:
      cvc_logm("do_elc_repo_get_dlls", CVC_LOG_ERROR, "ELC00718", "Unknown log type %d", type);
      // The negated error returned for a type none of the cases handle.
      return -87;
  }
}

// The host's files of the lookup loaded as a module set.
int enumerate_files(host_entry *h, const std::string &key, elc_module_set *set) {
  const char *func = "enumerate_files";
  const std::string folder = elc_repo_key_folder(*h, key);
  std::vector<std::string> names;
  bool missing = false;
  const int rc = list_files(folder, &names, &missing);
  // A key folder that does not exist gives an empty set and success, so events of that lookup go
  // without module messages rather than failing.
  if (missing) {
    cvc_logm(func, CVC_LOG_WARNING, "ELC00409",
             "Catch ELC_PATH_NOT_FOUND error during enumerating files, host [%s], log_path [%s], "
             "status %d",
             h->host_name.c_str(), key.c_str(), -3);
    return 0;
  }
  if (rc != 0) {
    cvc_logm(func, CVC_LOG_WARNING, "ELC00411", "Unable to list files in [%s], err code %d, err msg %s",
             folder.c_str(), rc, "");
    cvc_health_report(func, CVC_LOG_CRITICAL, "ELC00410", CVC_ERR_KIND_WINDOWS,
                      static_cast<uint32_t>(-rc), "Unable to enumerate files, host [%s], log_path [%s]",
                      h->host_name.c_str(), key.c_str());
    return rc;
  }
  for (const std::string &n : names) {
    // One handle slot below ELC_MAX_DLL_HANDLES is left unused; files past that count are not
    // loaded.
    if (set->modules.size() >= ELC_MAX_DLL_HANDLES - 1) break;
    const std::string path = folder + "\\" + n;
    cvc_logm("do_load_library", CVC_LOG_DEBUG, "ELC00451", "Loadling library %s", path.c_str());
    plat_hmodule m = nullptr;
    // Files are mapped as data files without resolving their imports, so only their resources are
    // read and none of their code runs; a file that fails to load is logged and skipped.
    const uint32_t lrc = plat_load_library_ex(
        plat_utf8_to_utf16(path).c_str(),
        PLAT_DONT_RESOLVE_DLL_REFERENCES | PLAT_LOAD_LIBRARY_AS_DATAFILE, &m);
    if (lrc != 0) {
      cvc_logm("do_load_library", CVC_LOG_WARNING, "ELC00452",
               "Unable to load library [%s], err_code %d err_msg %s", path.c_str(),
               static_cast<int>(lrc), "");
      continue;
    }
    set->modules.push_back(m);
  }
  return 0;
}

// The lookup's DLL cache key, from the host's cache or rebuilt after the
// files were fetched on demand; then the global entry of that key.
using set_ref = std::shared_ptr<elc_module_set>;

int global_cache_dll_get(host_entry *h, int type, const std::string &lookup, const std::string &key,
                         std::string *cache_key, set_ref **set, bool *expired) {
  const char *func = "elc_global_cache_dll_get";
  cvc_logm(func, CVC_LOG_TRACE, "ELC02206", "Global dll get, host [%s], log_path [%s], ",
           h->host_name.c_str(), key.c_str());
  bool key_expired = false;
  // The host's DLL cache maps the safe lookup key to a malloc'd copy of the last cache key built
  // for it.
  auto *stored = static_cast<char *>(
      cvc_hashtable_get(h->dll_cache, key.data(), key.size(), &key_expired));
  if (stored != nullptr && !key_expired) {
    cvc_logm(func, CVC_LOG_TRACE, "ELC02207", "Get cache key from local dll cache");
    uint32_t len = 0;
    // The stored key's length field at offset 4 is 48n + 8, the full key size, so assign copies
    // the whole key.
    std::memcpy(&len, stored + 4, 4);
    cache_key->assign(stored, len);
  } else {
    cvc_logm(func, CVC_LOG_TRACE, "ELC02208", "Build cache key from local dll cache");
    // On a miss or an expired entry the files are fetched first; non-fatal results such as -2 or
    // -3 still go on to build a key from whatever the folder holds.
    int rc = load_ondemand(h, type, lookup, key);
    if (rc != 0 && !elc_error_is_non_fatal(rc)) {
      cvc_health_report(func, CVC_LOG_CRITICAL, "ELC02209", CVC_ERR_KIND_WINDOWS,
                        static_cast<uint32_t>(-rc), "Unable to load file on demand");
      cvc_logm(func, CVC_LOG_ERROR, "ELC02210", "Unable to load file on demand %d", rc);
      return rc;
    }
    rc = build_cache_key(elc_repo_key_folder(*h, key), cache_key);
    if (rc != 0) {
      cvc_health_report(func, CVC_LOG_CRITICAL, "ELC02211", CVC_ERR_KIND_WINDOWS,
                        static_cast<uint32_t>(-rc), "Unable to update cache key log_path [%s]",
                        key.c_str());
      return rc;
    }
    // The stale copy is removed and freed before the new one is put, so the host table holds at
    // most one key per lookup.
    if (stored != nullptr) std::free(cvc_hashtable_remove(h->dll_cache, key.data(), key.size()));
    cvc_logm(func, CVC_LOG_TRACE, "ELC02212", "Print Builded key");
    print_key(*cache_key);
    // The host table keeps this copy; the local cache_key is still used for the global lookup
    // below.
    char *copy = static_cast<char *>(std::malloc(cache_key->size()));
    if (copy == nullptr) std::abort();
    std::memcpy(copy, cache_key->data(), cache_key->size());
    cvc_hashtable_put(h->dll_cache, key.data(), key.size(), copy);
  }
  *set = static_cast<set_ref *>(
      cvc_hashtable_get(global_dlls(), cache_key->data(), cache_key->size(), expired));
  return 0;
}

}  // namespace

int elc_remote_publisher_key(host_entry *h, const std::string &event_path, std::string *pub_key) {
  const char *func = "elc_global_cache_pub_get";
  cvc_logm(func, CVC_LOG_TRACE, "ELC02200", "Global publisher get, host [%s], log_path [%s]", h->host_name.c_str(),
           event_path.c_str());
  bool expired = false;
  // The publisher cache is keyed by the raw event path, not the safe lookup key used for folders.
  auto *stored = static_cast<char *>(cvc_hashtable_get(h->publisher_cache, event_path.data(), event_path.size(), &expired));
  if (stored != nullptr && !expired) {
    cvc_logm(func, CVC_LOG_TRACE, "ELC02201", "Global pub cache key from local pub cache");
    uint32_t len = 0;
    // Unlike the DLL key, the publisher key starts with its total length at offset 0.
    std::memcpy(&len, stored, 4);
    pub_key->assign(stored, len);
    return 0;
  }
  cvc_logm(func, CVC_LOG_TRACE, "ELC02202", "Build cache key from local pub cache");
  const std::string key = elc_safe_key(elc_lookup_key(*h, ELC_FILE_MESSAGE, event_path));
  // The files are fetched as message files of the event path; the folder is read below even after
  // a non-fatal failure.
  int rc = load_ondemand(h, ELC_FILE_MESSAGE, event_path, key);
  if (rc != 0 && !elc_error_is_non_fatal(rc)) {
    cvc_health_report(func, CVC_LOG_CRITICAL, "ELC02203", CVC_ERR_KIND_WINDOWS, static_cast<uint32_t>(-rc),
                      "Unable to load file ondemand, log [%s]", event_path.c_str());
    return rc;
  }
  // The stale entry is removed before the key is rebuilt, so a failed rebuild leaves the path with
  // no cached key.
  if (stored != nullptr) std::free(cvc_hashtable_remove(h->publisher_cache, event_path.data(), event_path.size()));
  const std::string folder = elc_repo_key_folder(*h, key);
  std::string files;
  rc = build_cache_key(folder, &files);
  if (rc != 0) {
    cvc_health_report(func, CVC_LOG_CRITICAL, "ELC02204", CVC_ERR_KIND_WINDOWS, static_cast<uint32_t>(-rc),
                      "Unable to update cache_key, disk_path [%s]", folder.c_str());
    return rc;
  }
  // Length, count, the event path in UTF-16 with its terminator, the files'
  // identities (as in the DLL cache key), eight zero bytes.
  const std::u16string path = plat_utf8_to_utf16(event_path);
  // Drops the count and length fields of the DLL key, leaving only the 48-byte items.
  const std::string items = files.substr(8);
  // With event path "App" (3 UTF-16 units plus terminator) and 2 files: 8 + 2 * 4 + 96 + 8 = 120
  // bytes.
  const uint32_t len = static_cast<uint32_t>(8 + 2 * (path.size() + 1) + items.size() + 8);
  pub_key->assign(reinterpret_cast<const char *>(&len), 4);
  // The file count is copied from the first 4 bytes of the DLL key.
  pub_key->append(files, 0, 4);
  pub_key->append(reinterpret_cast<const char *>(path.c_str()), 2 * (path.size() + 1));
  pub_key->append(items);
  pub_key->append(8, '\0');
  cvc_logm(func, CVC_LOG_TRACE, "ELC02205", "Print builded pub key, %s, key_size %u", event_path.c_str(), len);
  char *copy = static_cast<char *>(std::malloc(len));
  if (copy == nullptr) std::abort();
  std::memcpy(copy, pub_key->data(), len);
  // The host cache keeps a malloc'd copy of exactly len bytes, and the next call reads that length
  // back from offset 0.
  cvc_hashtable_put(h->publisher_cache, event_path.data(), event_path.size(), copy);
  return 0;
}

int elc_remote_get_dlls(host_entry *h, int type, const std::string &lookup, set_ref *out) {
  const char *func = "do_elc_repo_get_dlls";
  // The key is made file-name safe before any folder is built from it, matching what the on-demand
  // fetches use.
  const std::string key = elc_safe_key(elc_lookup_key(*h, type, lookup));
  std::string cache_key;
  set_ref *set = nullptr;
  bool expired = false;
  int rc = global_cache_dll_get(h, type, lookup, key, &cache_key, &set, &expired);
  if (rc != 0) {
    cvc_health_report(func, CVC_LOG_CRITICAL, "ELC00405", CVC_ERR_KIND_WINDOWS,
                      static_cast<uint32_t>(-rc), "Unable to get dll from global cache, log_name [%s]",
                      lookup.c_str());
    return rc;
  }
  // A live global entry is shared as it is: the caller gets another reference to the same loaded
  // set.
  if (set != nullptr && !expired) {
    *out = *set;
    return 0;
  }
  // Reached on a global miss or an expired entry; for event log and system lookups a folder
  // fetched within three hours is not fetched again.
  rc = load_ondemand(h, type, lookup, key);
  if (rc != 0 && !elc_error_is_non_fatal(rc)) {
    cvc_health_report(func, CVC_LOG_CRITICAL, "ELC00407", CVC_ERR_KIND_WINDOWS,
                      static_cast<uint32_t>(-rc), "Unable to load file ondemand, host [%s], log_path [%s]",
                      h->host_name.c_str(), key.c_str());
    return rc;
  }
  if (rc != 0)
    cvc_logm(func, CVC_LOG_WARNING, "ELC00406",
             "Catch Non-Fatal error %d continue processing, log_name [%s], pub_name [%s], host [%s], "
             "file_type %d",
             rc, lookup.c_str(), "", h->host_name.c_str(), type);
  cvc_logm(func, CVC_LOG_DEBUG, "ELC00408", "Allocating new repo_dll struct, log_path [%s], host [%s]",
           key.c_str(), h->host_name.c_str());
  auto fresh = std::make_shared<elc_module_set>();
  // An enumeration failure returns before the global table is touched, so an expired set stays in
  // place.
  rc = enumerate_files(h, key, fresh.get());
  if (rc != 0) return rc;
  // The removed holder was allocated with new, like the one put below, and is deleted directly.
  if (set != nullptr)
    delete static_cast<set_ref *>(cvc_hashtable_remove(global_dlls(), cache_key.data(), cache_key.size()));
  // The global table owns a heap-held shared_ptr, so the set lives until both the table entry and
  // every caller's copy are gone.
  cvc_hashtable_put(global_dlls(), cache_key.data(), cache_key.size(), new set_ref(fresh));
  *out = std::move(fresh);
  return 0;
}
