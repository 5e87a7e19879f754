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

}  // namespace

std::string elc_lookup_key(int type, const std::string &lookup) {
  if (type == ELC_FILE_KERNEL) return "__Kernel__";
  if (type == ELC_FILE_NTDLL) return "__ntdll__";
  std::string safe;
  for (unsigned char c : lookup) {
    if (c <= 30 || std::strchr("<>:\"/|?*", c) != nullptr) safe += "%" + std::to_string(c);
    else safe.push_back(static_cast<char>(c));
  }
  if (safe.size() > 260) safe.resize(260);
  const char *v = value_name(type);
  return v != nullptr ? safe + "\\" + v : safe;
}

namespace {

std::string trim(const std::string &s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) b++;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) e--;
  return s.substr(b, e - b);
}

// Loads one file into the set; 0 or the negated error.
int load_library(host_entry *h, const std::string &path, elc_module_set *set) {
  const char *func = "elc_do_load_library";
  if (set->modules.size() >= ELC_MAX_DLL_HANDLES - 1) {
    cvc_logm("load_eventlog_library", CVC_LOG_WARNING, "ELC00700",
             "Unable to load library *index >=MAX_DLL_HANDLES-1, lib [%s]", path.c_str());
    return -8;
  }
  const std::string full = elc_substitute_path(
      *h, ELC_SUBST_WINDIR | ELC_SUBST_SYSTEMROOT | ELC_SUBST_SYSTEMDRIVE | ELC_SUBST_PROGRAMFILES |
              ELC_SUBST_COMMONFILES,
      path);
  cvc_logm(func, CVC_LOG_DEBUG, "ELC00701", "Loadling library %s, original %s", full.c_str(),
           path.c_str());
  plat_hmodule m = nullptr;
  const uint32_t rc = plat_load_library_ex(plat_utf8_to_utf16(full).c_str(),
                                           PLAT_DONT_RESOLVE_DLL_REFERENCES |
                                               PLAT_LOAD_LIBRARY_AS_DATAFILE,
                                           &m);
  if (rc != 0) {
    cvc_log(rc, true, func, CVC_LOG_WARNING, "ELC00702", "Unable to load library [%s], err_code %d",
            full.c_str(), static_cast<int>(rc));
    return -static_cast<int>(rc);
  }
  set->modules.push_back(m);
  return 0;
}

}  // namespace

int elc_registry_file_list(host_entry *h, int type, const std::string &lookup, std::string *out) {
  const char *func = "remote_file_path";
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
  const int r = elc_registry_get_string(key, value_name(type), out);
  plat_reg_close_key(key);
  if (r != 0)
    cvc_logm(func, CVC_LOG_WARNING, "ELC00721", "Unable to get registry value [%s], host [%s]",
             value_name(type), h->host_name.c_str());
  return r;
}

namespace {

// Loads every file of the list. A file that cannot be loaded (missing,
// not a module, malformed) is left out; the others still serve.
int load_files(host_entry *h, int type, const std::string &lookup, elc_module_set *set) {
  std::string list;
  const int rc = elc_registry_file_list(h, type, lookup, &list);
  if (rc != 0) {
    cvc_logm("load_eventlog_library", CVC_LOG_WARNING, "ELC00709",
             "Unable to form remote path, log [%s], file_type %d", lookup.c_str(), type);
    return rc;
  }
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    const std::string item = trim(list.substr(start, end - start));
    if (item.empty()) {
      cvc_logm("load_eventlog_library", CVC_LOG_DEBUG, "ELC00737", "Empty file path, ignore it");
    } else if (load_library(h, item, set) != 0) {
      cvc_logm("load_eventlog_library", CVC_LOG_WARNING, "ELC00710",
               "Unable to load eventlog file [%s]", item.c_str());
    }
    start = end + 1;
  }
  return 0;
}

int load_set(host_entry *h, int type, const std::string &lookup, elc_module_set *set) {
  switch (type) {
    case ELC_FILE_MESSAGE: return load_files(h, type, lookup, set);
    case ELC_FILE_CATEGORY:
    case ELC_FILE_PARAMETER: {
      const int rc = load_files(h, type, lookup, set);
      if (rc != 0 && elc_error_is_non_fatal(rc)) {
        cvc_logm("load_parameter_category_library", CVC_LOG_WARNING, "ELC00711",
                 "Unable to load library, type %d", type);
        return load_files(h, ELC_FILE_MESSAGE, lookup, set);
      }
      return rc;
    }
    case ELC_FILE_KERNEL: {
      const int rc = load_library(h, "%systemroot%\\system32\\KernelBase.dll", set);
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
      return -87;
  }
}

// The module set of a lookup, from the host's DLL cache or loaded now.
int get_dlls(host_entry *h, int type, const std::string &lookup, elc_module_set **out) {
  const std::string key = elc_lookup_key(type, lookup);
  bool expired = false;
  auto *set = static_cast<elc_module_set *>(
      cvc_hashtable_get(h->dll_cache, key.data(), key.size(), &expired));
  if (set != nullptr && !expired) {
    *out = set;
    return 0;
  }
  if (set != nullptr) {
    cvc_hashtable_remove(h->dll_cache, key.data(), key.size());
    delete set;
  }
  cvc_logm("do_agent_repo_get_dlls", CVC_LOG_DEBUG, "ELC00403",
           "Allocating new repo_dll struct, log_path [%s], host [%s]", key.c_str(),
           h->host_name.c_str());
  set = new elc_module_set();
  const int rc = load_set(h, type, lookup, set);
  if (rc != 0 && !elc_error_is_non_fatal(rc))
    cvc_health_report("do_agent_repo_get_dlls", CVC_LOG_CRITICAL, "ELC00404",
                      CVC_ERR_KIND_WINDOWS, static_cast<uint32_t>(-rc),
                      "Unable to enumerate files, host [%s], log_path [%s]", h->host_name.c_str(),
                      key.c_str());
  // Stored in every case: a source without files is not looked up again
  // for every event.
  cvc_hashtable_put(h->dll_cache, key.data(), key.size(), set);
  *out = set;
  return rc != 0 && !elc_error_is_non_fatal(rc) ? rc : 0;
}

std::string rtrim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

}  // namespace

elc_module_set::~elc_module_set() {
  for (plat_hmodule m : modules) plat_free_library(m);
}

void elc_module_set_release(const void *, size_t, void *value) {
  delete static_cast<elc_module_set *>(value);
}

int elc_format(int type, host_entry *h, const std::string &lookup, uint32_t message_id,
               const std::vector<std::string> *args, size_t max_units, std::string *out) {
  elc_module_set *set = nullptr;
  const int rc = elc_remote_mode() ? elc_remote_get_dlls(h, type, lookup, &set)
                                   : get_dlls(h, type, lookup, &set);
  if (rc != 0) {
    cvc_logm("elc_format", CVC_LOG_WARNING, "ELC01007",
             "Unable to get dlls, host [%s], log name [%s], type %d", h->host_name.c_str(),
             lookup.c_str(), type);
    return rc;
  }
  std::vector<plat_format_arg> fargs;
  if (args != nullptr)
    for (const std::string &a : *args) fargs.push_back(plat_format_arg::str8(a.c_str()));
  const uint32_t flags = PLAT_FORMAT_MESSAGE_FROM_HMODULE |
                         (args != nullptr ? PLAT_FORMAT_MESSAGE_ARGUMENT_ARRAY
                                          : PLAT_FORMAT_MESSAGE_IGNORE_INSERTS);
  std::u16string buf(max_units + 1, u'\0');
  for (size_t i = 0; i < set->modules.size() && i < ELC_MAX_DLL_HANDLES; i++) {
    uint32_t len = 0;
    if (plat_format_message(flags, set->modules[i], message_id, PLAT_LANG_USER_DEFAULT, buf.data(),
                            static_cast<uint32_t>(buf.size()), fargs.data(),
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
    for (size_t i = 0; i < s.size() && !full;) {
      const unsigned char c = static_cast<unsigned char>(s[i]);
      size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      if (i + len > s.size()) len = s.size() - i;
      const size_t u = len == 4 ? 2 : 1;
      if (units + u > 63999) {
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
        const std::string sid_text = text.substr(i + 2, std::min<size_t>(close - i - 2, 511));
        std::vector<uint8_t> sid;
        if (plat_convert_string_sid_to_sid(plat_utf8_to_utf16(sid_text).c_str(), &sid) == 0) {
          std::string account, type;
          elc_extract_user_name(h, sid.data(), sid.size(), &account, &type);
          append(account);
        } else {
          append(sid_text);
        }
        i = close + 1;
        continue;
      }
    }
    const bool doubled = i + 1 < text.size() && text[i + 1] == '%';
    size_t digits = i + (doubled ? 2 : 1);
    size_t end = digits;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])) && end - digits < 9)
      end++;
    if (end == digits) {
      append(doubled ? "%%" : "%");
      i = digits;
      continue;
    }
    const std::string written = text.substr(i, end - i);
    uint32_t n = 0;
    for (size_t k = digits; k < end; k++) n = n * 10 + static_cast<uint32_t>(text[k] - '0');
    if (!doubled && n >= 1 && n <= strings.size()) append(strings[n - 1]);
    else parameter(written, n);
    i = end;
  }
  return result;
}
