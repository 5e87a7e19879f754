// The names list of a stream: rotation-scheme detection per file name, the
// oldest-first order and the one-family check.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cvc_log.h"
#include "ffc_find.h"
#include "time/plat_time.h"
#include "tmr_system.h"

namespace {

constexpr size_t kInitialEntries = 1024;
constexpr size_t kInitialPool = 40960;

// Compression extensions taken off a name before detection, in trial order.
constexpr const char *kCompressionExtensions[] = {".gz", ".gzip", ".bz", ".bz2",
                                                  ".bzip", ".bzip2", ".zip"};

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool iequal_n(const char *a, const char *b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool iequal(const char *a, const char *b) {
  const size_t n = std::strlen(a);
  return n == std::strlen(b) && iequal_n(a, b, n);
}

bool is_sep(char c) { return ffc_date_is_separator(static_cast<unsigned char>(c)); }

// Stores a text (len bytes) in the pool and returns its offset.
uint32_t pool_add(ffc_names_list *l, const char *text, size_t len) {
  if (l->pool_used + len + 1 > l->pool_size) {
    size_t size = l->pool_size;
    while (l->pool_used + len + 1 > size) size *= 2;
    char *p = static_cast<char *>(realloc(l->pool, size));
    if (p == nullptr) tmr_system_out_of_memory("realloc()");
    l->pool = p;
    l->pool_size = size;
  }
  const uint32_t at = static_cast<uint32_t>(l->pool_used);
  std::memcpy(l->pool + at, text, len);
  l->pool[at + len] = '\0';
  l->pool_used += len + 1;
  return at;
}

void add_entry(ffc_names_list *l, const char *name, int32_t kind, uint32_t int_key,
               int64_t date_key, const std::string &prefix, const std::string &suffix) {
  if (l->count == l->capacity) {
    const size_t cap = l->capacity * 2;
    auto *e = static_cast<ffc_name_entry *>(realloc(l->entries, cap * sizeof(ffc_name_entry)));
    if (e == nullptr) tmr_system_out_of_memory("realloc()");
    l->entries = e;
    l->capacity = cap;
  }
  ffc_name_entry &e = l->entries[l->count++];
  e.rotation_kind = kind;
  e.int_key = int_key;
  e.date_key = date_key;
  e.name = pool_add(l, name, std::strlen(name));
  e.prefix = pool_add(l, prefix.data(), prefix.size());
  e.suffix = pool_add(l, suffix.data(), suffix.size());
}

void log_too_long(const char *text) {
  cvc_logm("add_name_info", CVC_LOG_CRITICAL, "FFC002944",
           "[COLLECT] file path '%.259s..' is too long", text);
}

// The stem without one separator directly before `key_begin` and, after
// `key_end`, without one separator directly after.
void split_around(const std::string &stem, size_t key_begin, size_t key_end, std::string *prefix,
                  std::string *suffix) {
  size_t p = key_begin;
  if (p > 0 && is_sep(stem[p - 1])) --p;
  size_t s = std::min(key_end, stem.size());
  if (s < stem.size() && is_sep(stem[s])) ++s;
  prefix->assign(stem, 0, p);
  suffix->assign(stem, s, std::string::npos);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The latest year automatic detection accepts: next year (a clock a little
// behind the logging host's, or a zone ahead of UTC, still reads this
// year's names).
int32_t latest_detected_year() {
  plat_systemtime now;
  plat_get_system_time(&now);
  return static_cast<int32_t>(now.year) + 1;
}

// Finds a date in the stem with the parser: its UTC seconds, prefix and
// suffix. With `automatic` (the built-in patterns), a date counts only
// when its year is 2000 to next year, it is not part of a longer run of
// digits, and it is not just four digits: numbered rotations
// (app.log.1001) stay numbers.
bool find_date(const ffc_date_parser *parser, const std::string &stem, const char *name,
               bool automatic, int64_t *key, std::string *prefix, std::string *suffix) {
  if (parser == nullptr) return false;
  ffc_parsed_date date;
  size_t offset = 0;
  if (ffc_date_parse(stem.data(), stem.size(), parser, &date, &offset) != FFC_DATE_OK)
    return false;
  if (automatic) {
    if (date.year < 2000 || date.year > latest_detected_year()) return false;
    if (!parser->empty) {
      const size_t end = offset + date.match_length;
      if (date.match_length <= 4) return false;
      if (end < stem.size() && is_digit(stem[end])) return false;
    }
    if (offset > 0 && is_digit(stem[offset - 1])) return false;
  }
  if (!ffc_date_to_utc_seconds(&date, key)) return false;
  split_around(stem, offset, offset + date.match_length, prefix, suffix);
  if (suffix->size() >= FFC_NAME_SIZE) {
    log_too_long(name);
    return false;
  }
  return true;
}

// The last run of decimal digits as the key; false when there is none. A
// number beyond 32 bits reads as the largest one.
bool find_integer(const std::string &stem, uint32_t *key, std::string *prefix,
                  std::string *suffix) {
  size_t end = stem.size();
  while (end > 0 && !(stem[end - 1] >= '0' && stem[end - 1] <= '9')) --end;
  if (end == 0) return false;
  size_t begin = end;
  while (begin > 0 && stem[begin - 1] >= '0' && stem[begin - 1] <= '9') --begin;
  uint64_t v = 0;
  for (size_t i = begin; i < end; ++i) {
    v = v * 10 + static_cast<uint64_t>(stem[i] - '0');
    if (v > UINT32_MAX) v = UINT32_MAX + 1ull;  // stays beyond, without wrapping
  }
  *key = v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
  split_around(stem, begin, end, prefix, suffix);
  return true;
}

void log_entry(const char *scheme, const char *name, const std::string &prefix,
               const std::string &suffix) {
  cvc_logm("add_name_info", CVC_LOG_TRACE, "FFC00000", "%s", scheme);
  cvc_logm("add_name_info", CVC_LOG_TRACE, "FFC00000",
           "file: '%s', prefix : '%s', suffix : '%s'", name, prefix.c_str(), suffix.c_str());
}

bool entry_before(const ffc_names_list *l, const ffc_name_entry &a, const ffc_name_entry &b) {
  if (a.rotation_kind != b.rotation_kind) return a.rotation_kind > b.rotation_kind;
  if (a.rotation_kind == FFC_ROTATION_DATE && a.date_key != b.date_key)
    return a.date_key < b.date_key;
  if (a.rotation_kind == FFC_ROTATION_INTEGER && a.int_key != b.int_key)
    return a.int_key > b.int_key;
  return std::strcmp(ffc_names_text(l, a.name), ffc_names_text(l, b.name)) < 0;
}

// The pair (second newest, newest): the newest file is usually the active
// file, without a key, so "app-2014-03-01.log" (prefix "app", suffix "log")
// is followed by "app.log" (prefix "app.log", no suffix).
bool last_pair_matches(const char *older_prefix, const char *older_suffix,
                       const char *newer_prefix, const char *newer_suffix) {
  if (iequal(older_prefix, newer_prefix) && iequal(older_suffix, newer_suffix)) return true;
  const size_t op = std::strlen(older_prefix);
  if (op >= std::strlen(newer_prefix) || !iequal_n(older_prefix, newer_prefix, op)) return false;
  if (*newer_suffix != '\0') return false;
  const char *rest = newer_prefix + op;
  while (*rest != '\0' && is_sep(*rest)) ++rest;
  return iequal(rest, older_suffix);
}

// The name of the active file a mask implies: the mask without its stars
// ("app.log*" and "app*.log" give "app.log"); empty when the mask has a "?".
std::string fixed_name(const std::string &mask) {
  if (mask.find('?') != std::string::npos) return std::string();
  std::string out;
  for (char c : mask)
    if (c != '*') out.push_back(c);
  return out;
}

// Whether a found name may be collected (see cvcfile_check_entry); the
// others are passed over with a warning naming them.
bool entry_usable(const char *directory, const char *name) {
  const std::string path = std::string(directory) + "/" + name;
  switch (cvcfile_check_entry(path.c_str())) {
    case CVCFILE_ENTRY_OK:
      return true;
    case CVCFILE_ENTRY_OUTSIDE:
      cvc_logm("collect_names", CVC_LOG_WARNING, "FFC002955",
               "[COLLECT] '%s' is passed over: it is a symbolic link leading outside '%s'", name,
               directory);
      return false;
    case CVCFILE_ENTRY_NOT_REGULAR:
      cvc_logm("collect_names", CVC_LOG_WARNING, "FFC002955",
               "[COLLECT] '%s' is passed over: it is not a regular file", name);
      return false;
    default:
      // Gone since the listing, or a link without a target.
      cvc_logm("collect_names", CVC_LOG_WARNING, "FFC002955",
               "[COLLECT] '%s' is passed over: it cannot be found", name);
      return false;
  }
}

// A stream with a file-name date pattern: of the names without the date
// (sorted after the dated ones), keep the active file, the one that
// completes the dated family as its newest member; without dated files, a
// single undated file is the active file. Other undated names are left out.
void keep_active_file(ffc_names_list *l) {
  size_t dated = 0;
  while (dated < l->count && l->entries[dated].rotation_kind == FFC_ROTATION_DATE) dated++;
  const size_t undated = l->count - dated;
  if (undated == 0) return;
  size_t kept = dated;
  for (size_t i = dated; i < l->count; i++) {
    const ffc_name_entry e = l->entries[i];
    bool keep;
    if (dated == 0) {
      keep = undated == 1;
    } else {
      const ffc_name_entry &newest = l->entries[dated - 1];
      keep = kept == dated &&
             last_pair_matches(ffc_names_text(l, newest.prefix), ffc_names_text(l, newest.suffix),
                               ffc_names_text(l, e.prefix), ffc_names_text(l, e.suffix));
    }
    if (keep) l->entries[kept++] = e;
  }
  l->count = kept;
}

}  // namespace

void ffc_names_init(ffc_names_list *l) {
  l->entries = static_cast<ffc_name_entry *>(malloc(kInitialEntries * sizeof(ffc_name_entry)));
  l->pool = static_cast<char *>(malloc(kInitialPool));
  if (l->entries == nullptr || l->pool == nullptr) tmr_system_out_of_memory("malloc()");
  l->count = 0;
  l->capacity = kInitialEntries;
  l->pool_used = 0;
  l->pool_size = kInitialPool;
}

void ffc_names_free(ffc_names_list *l) {
  free(l->entries);
  free(l->pool);
  l->entries = nullptr;
  l->pool = nullptr;
  l->count = l->capacity = l->pool_used = l->pool_size = 0;
}

bool add_name_info(ffc_names_list *names, const char *file_name, const stream_entry *stream) {
  const char *func = "add_name_info";
  const size_t len = std::strlen(file_name);
  if (len >= FFC_NAME_SIZE) {
    log_too_long(file_name);
    return false;
  }
  // The active file: whatever digits or date its name holds
  // (php7.4-fpm.log beside php7.4-fpm.log.1), they are no rotation key.
  if (fixed_name(stream->pattern) == file_name) {
    log_entry("Rotation scheme - unknown", file_name, file_name, std::string());
    add_entry(names, file_name, FFC_ROTATION_UNKNOWN, 0, 0, file_name, std::string());
    return true;
  }
  std::string stem(file_name, len);
  for (const char *ext : kCompressionExtensions) {
    const size_t n = std::strlen(ext);
    if (stem.size() > n && iequal_n(stem.data() + stem.size() - n, ext, n)) {
      stem.resize(stem.size() - n);
      break;
    }
  }

  std::string prefix, suffix;
  int64_t date_key = 0;
  if (stream->rotation_kind == FFC_ROTATION_DATE) {
    cvc_logm(func, CVC_LOG_TRACE, "00000", "Original rotation type date, file '%s'",
             file_name);
    if (!find_date(stream->filename_date_parser.get(), stem, file_name, false, &date_key,
                   &prefix, &suffix)) {
      // Perhaps the active file, which carries no date: kept for now,
      // collect_names keeps it only when it completes the dated family.
      add_entry(names, file_name, FFC_ROTATION_UNKNOWN, 0, 0, stem, std::string());
      return true;
    }
    add_entry(names, file_name, FFC_ROTATION_DATE, 0, date_key, prefix, suffix);
    return true;
  }

  cvc_logm(func, CVC_LOG_TRACE, "00000", "Original rotation unknown, file %s",
           file_name);
  for (size_t i = 0; i < FFC_DATE_BUILTIN_COUNT; ++i) {
    if (find_date(ffc_date_builtin(i), stem, file_name, true, &date_key, &prefix, &suffix)) {
      log_entry("Rotation scheme - date", file_name, prefix, suffix);
      add_entry(names, file_name, FFC_ROTATION_DATE, 0, date_key, prefix, suffix);
      return true;
    }
  }
  uint32_t int_key = 0;
  if (find_integer(stem, &int_key, &prefix, &suffix)) {
    log_entry("Rotation scheme - int", file_name, prefix, suffix);
    add_entry(names, file_name, FFC_ROTATION_INTEGER, int_key, 0, prefix, suffix);
    return true;
  }
  log_entry("Rotation scheme - unknown", file_name, stem, std::string());
  add_entry(names, file_name, FFC_ROTATION_UNKNOWN, 0, 0, stem, std::string());
  return true;
}

void sort_names(ffc_names_list *names) {
  std::sort(names->entries, names->entries + names->count,
            [names](const ffc_name_entry &a, const ffc_name_entry &b) {
              return entry_before(names, a, b);
            });
  for (size_t i = 0; i < names->count; ++i)
    cvc_logm("sort_names", CVC_LOG_TRACE, "FFC00000", "sorted elem[%d] - %s",
             static_cast<int>(i), ffc_names_name(names, i));
}

ffc_status ffc_names_one_family(const ffc_names_list *names) {
  if (names->count < 2) return FFC_STATUS_OK;
  const ffc_names_list *l = names;
  for (size_t k = 0; k + 1 < names->count; ++k) {
    const ffc_name_entry &a = names->entries[k], &b = names->entries[k + 1];
    const char *ap = ffc_names_text(l, a.prefix), *as = ffc_names_text(l, a.suffix);
    const char *bp = ffc_names_text(l, b.prefix), *bs = ffc_names_text(l, b.suffix);
    if (k + 2 == names->count) {
      if (!last_pair_matches(ap, as, bp, bs)) return FFC_STATUS_INTERNAL;
      break;
    }
    const bool prefixes_differ = std::strcmp(ap, bp) != 0;
    if (prefixes_differ || std::strcmp(as, bs) != 0) {
      cvc_logm("collect_names", CVC_LOG_CRITICAL,
               prefixes_differ ? "FFC002951" : "FFC002952",
               "[COLLECT] there are different streams: '%s*%s' and '%s*%s'", ap, as, bp, bs);
      return FFC_STATUS_INTERNAL;
    }
  }
  return FFC_STATUS_OK;
}

ffc_status collect_names(const char *directory, const stream_entry *stream, ffc_names_list *names) {
  const char *func = "collect_names";
  ffc_names_init(names);
  char name[FFC_NAME_SIZE];
  ffc_find_handle *h = nullptr;
  ffc_status st = ffc_find_first(directory, stream->pattern.c_str(), name, &h);
  while (st == FFC_STATUS_OK) {
    if (entry_usable(directory, name)) {
      cvc_logm(func, CVC_LOG_TRACE, "FFC00000", "Addiing file %s to names list", name);
      add_name_info(names, name, stream);
    }
    st = ffc_find_next(h, name);
  }
  ffc_find_close(h);
  if (st != FFC_STATUS_NO_MORE) {
    cvc_logm(func, CVC_LOG_CRITICAL, "FFC002953",
             "Can't list files in directory '%s'. Is specified path correct?", directory);
    return st;
  }
  sort_names(names);
  if (stream->rotation_kind == FFC_ROTATION_DATE) keep_active_file(names);
  if (names->count < 2) return FFC_STATUS_OK;
  return ffc_names_one_family(names);
}
