// Reading classic event logs record by record.
#include "elc_evt_reader.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "cvc_hashtable.h"
#include "cvc_health.h"
#include "cvc_log.h"
#include "elc_hosts.h"
#include "elc_msgfile.h"
#include "elc_remote.h"
#include "elc_perf.h"
#include "elc_render.h"
#include "eventlog/plat_eventlog.h"
#include "fs/plat_file.h"
#include "text/plat_utf16.h"

namespace {

using clock_type = std::chrono::steady_clock;
// Start of the current request's deadline, compared by elc_deadline_passed against
// g_deadline_limit seconds on the steady clock; elc_deadline_start resets it.
clock_type::time_point g_deadline_start = clock_type::now();
double g_deadline_limit = 180.0;

// The first read of a collection asks for this many bytes. After any retry inside read_to_buff,
// elc_collect_v1 drops to kLaterReadSize for the remaining reads.
constexpr uint32_t kFirstReadSize = 0x40000;
constexpr uint32_t kLaterReadSize = 0x8000;
// Caps the halvings and skips one read_to_buff call may make before it gives up with
// ELC_ERR_NO_POSITION.
constexpr uint32_t kMaxRetries = 1024;
const char kEventLogKey[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog";

using log_entry = elc_log_entry;

// Any value not listed, including combinations such as 3, gives "Unknown".
const char *type_name(uint16_t t) {
  switch (t) {
    case 0: return "Success";
    case 1: return "Error";
    case 2: return "Warning";
    case 4: return "Information";
    case 8: return "Success Audit";
    case 16: return "Failure Audit";
    default: return "Unknown";
  }
}

// A terminated UTF-16 string inside [at, end) of the record; false when it
// has no terminator there.
bool record_string(const uint8_t *rec, size_t at, size_t end, std::string *out, size_t *next) {
  // Builds the string from little-endian pairs of bytes. Example: bytes 41 00 00 00 at at=0 give
  // "A" with *next = 4; an odd last byte before end is never read.
  std::u16string s;
  for (size_t i = at; i + 1 < end; i += 2) {
    const char16_t c = static_cast<char16_t>(rec[i] | (rec[i + 1] << 8));
    if (c == 0) {
      *out = plat_utf16_to_utf8(s);
      *next = i + 2;
      return true;
    }
    s.push_back(c);
  }
  return false;
}

struct reader {
  host_entry *h;
  const std::string &log;
  log_entry *entry;
  uint32_t flags = 0;
};

// Opens (or tests) the log's handle: 0, -2 when the log is not in the
// registry, or another negative code.
int update_log_handle(host_entry *h, const std::string &log, log_entry *e) {
  const char *func = "update_log_handle";
  // An open handle is kept when the information query returns 0 or 122; any other result closes
  // it, and it is reopened below.
  if (e->handle != nullptr) {
    uint8_t info[20];
    uint32_t needed = 0;
    const uint32_t rc = plat_get_event_log_information(e->handle, PLAT_EVENTLOG_FULL_INFO, info,
                                                       sizeof info, &needed);
    if (rc == 0 || rc == 122) return 0;
    plat_close_event_log(e->handle);
    e->handle = nullptr;
  }
  // The log must still have a registry key before it is opened. A missing key yields -2, which
  // elc_collect_v1 treats as nothing to collect.
  const std::string path = std::string(kEventLogKey) + "\\" + log;
  plat_hkey key = nullptr;
  const long rc = plat_reg_open_key(h->registry, path.c_str(), 0x20119, &key);
  if (rc == PLAT_REG_ERROR_FILE_NOT_FOUND) {
    cvc_logm(func, CVC_LOG_WARNING, "ELC00909", "Log is unavailable in registry log_name [%s] , host [%s]",
             log.c_str(), h->host_name.c_str());
    return -2;
  }
  if (rc != PLAT_REG_OK) {
    cvc_health_report(func, CVC_LOG_CRITICAL, "ELC00909", CVC_ERR_KIND_WINDOWS,
                      static_cast<uint32_t>(rc),
                      "Unable to obtain registry key for [%s], log is unavailable in registry. "
                      "Host [%s], log name [%s]",
                      path.c_str(), h->host_name.c_str(), log.c_str());
    // Other registry errors come back negated so that every failure is negative.
    return -static_cast<int>(rc);
  }
  plat_reg_close_key(key);
  // In remote mode the UNC prefix is passed as the server name; locally the server pointer is
  // null.
  const std::string server = elc_remote_mode() ? elc_unc_prefix(*h) : std::string();
  const uint32_t orc =
      plat_open_event_log(server.empty() ? nullptr : plat_utf8_to_utf16(server).c_str(),
                          plat_utf8_to_utf16(log).c_str(), &e->handle);
  if (orc != 0) {
    cvc_health_report("eventlog_open", CVC_LOG_CRITICAL, "ELC00910", CVC_ERR_KIND_WINDOWS, orc,
                      "Unable to open event log,log name [%s], host [%s]", log.c_str(),
                      h->host_name.c_str());
    e->handle = nullptr;
    return -static_cast<int>(orc);
  }
  return 0;
}

// The creation time of the log's file (seconds since 1970), 0 when unknown.
uint64_t log_create_time(host_entry *h, const std::string &log) {
  // Every failure (key, File value, path attributes) returns 0, which elc_collect_v1 reads as an
  // unknown time that never forces a reread.
  const char *func = "elc_host_get_v1_log_create_time";
  const std::string path = std::string(kEventLogKey) + "\\" + log;
  plat_hkey key = nullptr;
  if (plat_reg_open_key(h->registry, path.c_str(), 0x20119, &key) != PLAT_REG_OK) return 0;
  std::string file;
  const int rc = elc_registry_get_string(key, "File", &file);
  plat_reg_close_key(key);
  if (rc != 0) {
    cvc_logm(func, CVC_LOG_WARNING, "ELC01209", "Unable to get file info from registry for %s on %s\\%s, [%d]",
             "File", h->host_name.c_str(), log.c_str(), rc);
    return 0;
  }
  cvc_logm(func, CVC_LOG_TRACE, "ELC01210", "Got eventlog file name from registry: %s", file.c_str());
  std::string full = elc_substitute_path(*h, 31, file);
  if (elc_remote_mode()) full = elc_unc_path(*h, full);
  cvc_logm(func, CVC_LOG_TRACE, "ELC01211", "Full remote file name: %s", full.c_str());
  plat_file_attribute_data data;
  const uint32_t arc = plat_get_file_attributes_ex(plat_utf8_to_utf16(full).c_str(), &data);
  if (arc != 0) {
    cvc_log(arc, true, func, CVC_LOG_WARNING, "ELC01212", "Can't read attributes of full path file: (%s)",
            full.c_str());
    return 0;
  }
  // Seconds since 1970, as the stream state (and the earlier product's state
  // files) keep it.
  constexpr uint64_t kUnixEpoch = 116444736000000000ULL;
  // Creation times below the offset give 0 rather than wrapping around.
  return data.creation_time >= kUnixEpoch ? (data.creation_time - kUnixEpoch) / 10000000ULL : 0;
}

}  // namespace

bool elc_expand_record(host_entry *h, const std::string &log, const uint8_t *rec, uint32_t len,
                   elc_classic_event *ev, std::string *event_path, std::vector<std::string> *strings,
                   std::string *raw, int *fatal) {
  plat_eventlogrecord r;
  if (len < sizeof r) return false;
  std::memcpy(&r, rec, sizeof r);
  const uint64_t end = len;
  auto inside = [end](uint64_t off, uint64_t size) { return off >= sizeof r && off + size <= end; };
  // Length must equal len exactly, the string offset and the whole data block must lie past the
  // fixed header and within len, a present SID must fit, and strings may start after the data only
  // when there is no data. Example: len 200 with DataOffset 180 passes for DataLength 20 and fails
  // for 24.
  if (r.Length != len || !inside(r.StringOffset, 0) || !inside(r.DataOffset, r.DataLength) ||
      (r.UserSidLength != 0 && !inside(r.UserSidOffset, r.UserSidLength)) ||
      (r.StringOffset > r.DataOffset && r.DataLength != 0))
    return false;
  ev->record_number = r.RecordNumber;
  ev->event_id = r.EventID;
  ev->time_generated = r.TimeGenerated;
  ev->type_name = type_name(r.EventType);
  ev->submit_time = elc_format_submit_time(h->time_zone_name, r.TimeGenerated);
  // Binary data is rendered, with 64000 as the limit passed, only when the record has data.
  ev->binary_text = r.DataLength != 0 ? elc_build_binary_data(64000, rec + r.DataOffset, r.DataLength)
                                      : std::string();
  size_t next = 0;
  // Source and computer names sit between the fixed header and the SID, or the string offset when
  // there is no SID. The source is required; the computer is optional and is kept only when
  // non-empty.
  const size_t names_end = r.UserSidLength != 0 ? r.UserSidOffset : r.StringOffset;
  if (!record_string(rec, sizeof r, names_end, &ev->source, &next)) return false;
  std::string computer;
  if (record_string(rec, next, names_end, &computer, &next) && !computer.empty())
    ev->computer = computer;
  *event_path = log + "\\" + ev->source;
  if (r.UserSidLength != 0)
    elc_extract_user_name(h, rec + r.UserSidOffset, r.UserSidLength, &ev->account, &ev->sid_type);
  // Category 0 gives "None" without any lookup, and so does a non-fatal lookup error. A fatal one
  // returns true with *fatal set, leaving the strings and raw text unfilled.
  if (r.EventCategory == 0) {
    ev->category = "None";
  } else {
    const int rc = elc_format_category(h, *event_path, r.EventCategory, &ev->category);
    if (rc != 0) {
      if (!elc_error_is_non_fatal(rc)) {
        cvc_logm("expand_event_props", CVC_LOG_ERROR, "ELC00933",
                 "Receive Fatal error during elc_format_category, status %d", rc);
        *fatal = rc;
        return true;
      }
      ev->category = "None";
    }
  }
  // The insertion strings lie between the string offset and the data (or
  // the end of the record).
  const size_t strings_end = r.DataOffset >= r.StringOffset ? r.DataOffset : end - 4;
  size_t at = r.StringOffset;
  strings->clear();
  // At most 99 strings are read, and one without a terminator rejects the whole record.
  for (uint16_t i = 0; i < r.NumStrings && i < 99; i++) {
    std::string s;
    if (!record_string(rec, at, strings_end, &s, &at)) return false;
    strings->push_back(s);
  }
  std::u16string raw16;
  // The raw copy takes at most 127998 bytes of the string area and turns each NUL into a space.
  // expand_message uses it as the message when formatting fails non-fatally.
  for (size_t i = r.StringOffset; i + 1 < std::min<size_t>(strings_end, r.StringOffset + 127998); i += 2) {
    const char16_t c = static_cast<char16_t>(rec[i] | (rec[i + 1] << 8));
    raw16.push_back(c == 0 ? u' ' : c);
  }
  *raw = plat_utf16_to_utf8(raw16);
  return true;
}

namespace {

// With insertion strings, the template is formatted first and its parameters are expanded into
// *message; without strings, formatting writes *message directly. Non-fatal errors fall back to
// the raw text and return 0, while fatal codes are returned.
int expand_message(host_entry *h, const std::string &event_path, uint32_t event_id,
                   const std::vector<std::string> &strings, const std::string &raw,
                   std::string *message) {
  std::string text;
  int rc;
  if (!strings.empty()) {
    rc = elc_format_message(h, event_path, event_id, &strings, &text);
    if (rc == 0) rc = elc_expand_param(text, strings, h, event_path, message);
  } else {
    rc = elc_format_message(h, event_path, event_id, nullptr, message);
  }
  if (rc == 0) return 0;
  if (!elc_error_is_non_fatal(rc)) return rc;
  cvc_logm("expand_event_msg", CVC_LOG_DEBUG, "ELC00935",
           "Unable to format message, host [%s], event_path [%s], event_id %d", h->host_name.c_str(),
           event_path.c_str(), static_cast<int>(event_id));
  *message = raw;
  return 0;
}

// One read into buf at record q (seek, falling back to sequential): 0 with
// *bytes (0 at the end), or a negative code.
int read_to_buff(host_entry *h, const std::string &log, log_entry *e, std::vector<uint8_t> *buf,
                 uint32_t *size, uint32_t q, uint32_t newest, uint32_t *bytes, uint32_t *retries) {
  const char *func = "read_events_to_buff";
  bool sequential = false;
  for (;;) {
    // *retries is shared with the caller, which resets it for each call; both halvings and skipped
    // records count.
    if (*retries > kMaxRetries) {
      cvc_logm(func, CVC_LOG_ERROR, "ELC00955", "Could not find a good position in [%s] [%s] within %u attempts",
               h->host_name.c_str(), log.c_str(), kMaxRetries);
      return ELC_ERR_NO_POSITION;
    }
    cvc_logm(func, CVC_LOG_TRACE, "ELC00924", "Reading events from [%s] [%s], mode: %u, pos: %u, size: %u, try %u",
             h->host_name.c_str(), log.c_str(), sequential ? 1u : 2u, q, *size, *retries);
    if (buf->size() < *size) buf->resize(*size);
    uint32_t read = 0, needed = 0;
    uint32_t rc;
    if (!sequential) {
      rc = plat_read_event_log(e->handle, PLAT_EVENTLOG_SEEK_READ | PLAT_EVENTLOG_FORWARDS_READ, q,
                               buf->data(), *size, &read, &needed);
      // A successful read of zero bytes is turned into code 38, which the branch below returns as
      // 0 with *bytes 0.
      if (rc == 0 && read == 0) rc = 38;
      if (rc == 0) {
        uint32_t first;
        std::memcpy(&first, buf->data() + 8, 4);
        // The first record's number, at byte 8, is compared with q as a signed difference so that
        // a wrap of the numbering still orders correctly. Example: q=10 and first=9 give -1, which
        // is reported as corrupt.
        if (static_cast<int32_t>(first - q) < 0) {
          cvc_health_report(func, CVC_LOG_CRITICAL, "ELC00929", CVC_ERR_KIND_WINDOWS, 0,
                            "Log file is corrupted: out-of-sequence record %u after %u", first, q - 1);
          return ELC_ERR_CORRUPT;
        }
        *bytes = read;
        return 0;
      }
    } else {
      // From the oldest record on, until one at q or after.
      if (e->handle != nullptr) plat_close_event_log(e->handle);
      e->handle = nullptr;
      int urc = update_log_handle(h, log, e);
      if (urc != 0) {
        cvc_health_report(func, CVC_LOG_CRITICAL, "ELC00907", CVC_ERR_KIND_WINDOWS, 0,
                          "Unable to reset log [%s], host [%s]", log.c_str(), h->host_name.c_str());
        return urc;
      }
      for (;;) {
        rc = plat_read_event_log(e->handle, PLAT_EVENTLOG_SEQUENTIAL_READ | PLAT_EVENTLOG_FORWARDS_READ,
                                 0, buf->data(), *size, &read, &needed);
        if (rc == 0 && read == 0) rc = 38;
        if (rc != 0) break;
        size_t at = 0;
        bool found = false;
        // Records are walked by their length fields. A length shorter than the header or reaching
        // past the bytes read ends this buffer's walk, and the next buffer is read.
        while (at + sizeof(plat_eventlogrecord) <= read) {
          uint32_t len, num;
          std::memcpy(&len, buf->data() + at, 4);
          std::memcpy(&num, buf->data() + at + 8, 4);
          if (len < sizeof(plat_eventlogrecord) || at + len > read) break;
          if (static_cast<int32_t>(num - q) >= 0) {
            found = true;
            break;
          }
          at += len;
        }
        if (!found) continue;
        // The found record is moved to the buffer's start, where the caller expects it, and the
        // space left is topped up by one more read. A failed top-up is ignored, and only the kept
        // bytes are reported.
        std::memmove(buf->data(), buf->data() + at, read - at);
        uint32_t kept = read - static_cast<uint32_t>(at), more = 0;
        if (kept < *size &&
            plat_read_event_log(e->handle, PLAT_EVENTLOG_SEQUENTIAL_READ | PLAT_EVENTLOG_FORWARDS_READ, 0,
                                buf->data() + kept, *size - kept, &more, &needed) == 0)
          kept += more;
        *bytes = kept;
        return 0;
      }
    }
    *bytes = 0;
    // End of log: 0 with *bytes 0 ends the caller's read loop.
    if (rc == 38) {
      cvc_logm(func, CVC_LOG_WARNING, "ELC00928", "End of log reached while seeking [%s] [%s] to %u",
               h->host_name.c_str(), log.c_str(), q);
      return 0;
    }
    // Code 87 on the first seek attempt switches to sequential reading once; any later 87 is
    // returned.
    if (rc == 87 && !sequential && *retries == 0) {
      cvc_logm(func, CVC_LOG_WARNING, "ELC00925", "Seek read of [%s] [%s] failed, trying sequential read",
               h->host_name.c_str(), log.c_str());
      sequential = true;
      continue;
    }
    if (rc == 87) return -87;
    // Code 1500 halves the read size and retries at the same q while the buffer is still larger
    // than one header. Example: 0x40000, then 0x20000, then 0x10000.
    if (rc == 1500 && *size > sizeof(plat_eventlogrecord)) {
      cvc_logm(func, CVC_LOG_WARNING, "ELC00926", "Bad records found near pos %u in [%s] [%s], reducing buffer size",
               q, h->host_name.c_str(), log.c_str());
      (*retries)++;
      *size /= 2;
      continue;
    }
    // When the size can no longer shrink, or on code 122, record q is skipped. At or past newest
    // this returns 0 with no bytes; otherwise reading retries at q + 1 with the later size.
    if (rc == 122 || rc == 1500) {
      cvc_logm(func, CVC_LOG_WARNING, "ELC00953", "Skipping bad record at pos %u, log [%s] [%s]", q,
               h->host_name.c_str(), log.c_str());
      if (static_cast<int32_t>(q - newest) >= 0) return 0;
      (*retries)++;
      q++;
      *size = kLaterReadSize;
      continue;
    }
    // Any other code is returned negated.
    return -static_cast<int>(rc);
  }
}

}  // namespace

// A wrong tag is only logged. Whichever handles are set are closed, and then the entry is deleted.
void elc_log_entry_release(const void *, size_t, void *value) {
  auto *e = static_cast<log_entry *>(value);
  if (e->tag != ELC_LOG_CLASSIC && e->tag != ELC_LOG_CHANNEL)
    cvc_logm("elc_logs_remove_cb", CVC_LOG_CRITICAL, "ELC02508", "elc_logs_remove_cb called with wrong log_type %d",
             static_cast<int>(e->tag));
  if (e->handle != nullptr) plat_close_event_log(e->handle);
  if (e->channel != nullptr) plat_evt_close(e->channel);
  delete e;
}

void elc_deadline_start() { g_deadline_start = clock_type::now(); }

// The limit must be strictly exceeded for the deadline to count as passed.
bool elc_deadline_passed() {
  const std::chrono::duration<double> d = clock_type::now() - g_deadline_start;
  return d.count() > g_deadline_limit;
}

void elc_deadline_set_limit(double seconds) { g_deadline_limit = seconds; }

uint64_t elc_fix_log_positions(uint32_t oldest, uint32_t newest, uint64_t watermark,
                               uint32_t *flags, const std::string &log, const std::string &host) {
  const char *func = "fix_log_positions";
  const uint32_t o = oldest;
  // Watermark 0 means the controller never set a position, so reading starts before the oldest
  // record without setting ELC_EVENTS_LOST.
  if (watermark == 0) {
    cvc_logm(func, CVC_LOG_DEBUG, "ELC00923", "Uninitialized last read pos was given by controller, using %u",
             o - 1);
    return static_cast<uint64_t>(o - 1);
  }
  // r and e are truncated to 32 bits. A stored watermark of 4294967296 (record 0) therefore gives
  // r = 1.
  const uint32_t r = static_cast<uint32_t>(watermark) + 1;
  const uint32_t e = newest + 1;
  // When o > e, the numbering has wrapped and r may lie on either side. Example: oldest 100 and
  // newest 199 give e=200; watermark 150 gives r=151, which is valid.
  const bool valid = o <= e ? (o <= r && r <= e) : (r >= o || r <= e);
  if (valid) return watermark;
  cvc_logm(func, CVC_LOG_WARNING, "ELC00911", "Requested pos %u is not in range [%u-%u] on log name [%s] for host [%s]",
           r, o, e, log.c_str(), host.c_str());
  *flags |= ELC_EVENTS_LOST;
  // o == e means newest is oldest - 1, an empty log. The other branches compare unsigned
  // distances. Example: o=100, e=200 and r=51 give o - r = 49 and r - e wrapping to a huge value,
  // so the "[51-99] lost" report is chosen; r=250 instead takes the starting-over report.
  if (o == e)
    cvc_health_report(func, CVC_LOG_ERROR, "ELC00956", CVC_ERR_KIND_WINDOWS, 0,
                      "The log %s was cleared on host %s, some events were possibly lost", log.c_str(),
                      host.c_str());
  else if (o - r > r - e)
    cvc_health_report(func, CVC_LOG_ERROR, "ELC00952", CVC_ERR_KIND_WINDOWS, 0,
                      "Can't find previous collection position, starting from the beginning (req = %u, "
                      "newest = %u, oldest = %u, log %s, host %s)",
                      r, newest, o, log.c_str(), host.c_str());
  else if (r <= o - 1)
    cvc_health_report(func, CVC_LOG_ERROR, "ELC00950", CVC_ERR_KIND_WINDOWS, 0,
                      "We are losing events, events in range [%u-%u] are lost, log %s, host %s", r,
                      o - 1, log.c_str(), host.c_str());
  else
    cvc_health_report(func, CVC_LOG_ERROR, "ELC00951", CVC_ERR_KIND_WINDOWS, 0,
                      "We are losing events, events in range [%u-%u] U [%u-%u] are lost, log %s, host %s",
                      0u, o - 1, r, 4294967295u, log.c_str(), host.c_str());
  return static_cast<uint64_t>(o - 1);
}

int elc_collect_v1(host_entry *h, const std::string &log, uint64_t *watermark,
                   uint64_t *create_time, uint32_t limit, uint32_t *flags, elc_batch_buffer *batch,
                   uint32_t *count, bool skip_historical) {
  const char *func = "elc_collect_v1";
  *count = 0;
  cvc_logm(func, CVC_LOG_TRACE, "ELC00913", "Collecting v1 log [%s], host [%s], watermark %llu limit %d",
           log.c_str(), h->host_name.c_str(), static_cast<unsigned long long>(*watermark),
           static_cast<int>(limit));
  // Without a log cache nothing is collected and -1 is returned.
  if (h->log_cache == nullptr) return -1;
  auto *e = static_cast<log_entry *>(cvc_hashtable_get(h->log_cache, log.data(), log.size(), nullptr));
  // The cache is keyed by the log name's bytes. An entry of another tag is removed and released
  // here, so a fresh classic entry takes its place.
  if (e != nullptr && e->tag != ELC_LOG_CLASSIC) {
    // The host changed its interface: the channel's entry goes.
    cvc_hashtable_remove(h->log_cache, log.data(), log.size());
    elc_log_entry_release(nullptr, 0, e);
    e = nullptr;
  }
  if (e == nullptr) {
    e = new log_entry();
    cvc_hashtable_put(h->log_cache, log.data(), log.size(), e);
  }
  int rc = update_log_handle(h, log, e);
  // A log missing from the registry returns 0 with count 0 and the watermark untouched.
  if (rc == -2) return 0;
  if (rc != 0) {
    cvc_health_report(func, CVC_LOG_CRITICAL, "ELC00914", CVC_ERR_KIND_WINDOWS, 0,
                      "Unable to update log [%s] status, host [%s]", log.c_str(), h->host_name.c_str());
    return rc;
  }
  uint32_t total = 0, oldest = 0;
  uint32_t prc = plat_get_number_of_event_log_records(e->handle, &total);
  if (prc == 0) prc = plat_get_oldest_event_log_record(e->handle, &oldest);
  if (prc != 0) {
    cvc_health_report(func, CVC_LOG_CRITICAL, "ELC00915", CVC_ERR_KIND_WINDOWS, prc,
                      "Unable to update positions log [%s], host [%s]", log.c_str(), h->host_name.c_str());
    return -static_cast<int>(prc);
  }
  // An empty log reporting oldest 0 becomes oldest 1, so newest = 0 and oldest - 1 = 0. Example:
  // oldest 100 with total 50 gives newest 149.
  if (total == 0 && oldest == 0) oldest = 1;
  const uint32_t newest = oldest + total - 1;
  cvc_logm(func, CVC_LOG_TRACE, "ELC00906", "Eventlog ids for host [%s], log_name [%s], [%u, %u] - total %u",
           h->host_name.c_str(), log.c_str(), oldest, newest, total);
  uint64_t p = elc_fix_log_positions(oldest, newest, *watermark, flags, log, h->host_name);
  const uint64_t t0 = log_create_time(h, log);
  // The first collection adopts the file time. A later change, with both times known, restarts
  // from the oldest record and stores the new time.
  if (*create_time == 0) *create_time = t0;
  if (t0 != 0 && t0 != *create_time) {
    cvc_health_report(func, CVC_LOG_ERROR, "ELC00917", CVC_ERR_KIND_WINDOWS, 0,
                      "Create time for log [%s], host [%s] changed since last collection, reading log "
                      "from the beginning",
                      log.c_str(), h->host_name.c_str());
    p = static_cast<uint64_t>(oldest - 1);
    *create_time = t0;
  }
  rc = 0;
  // Skip-historical jumps to newest without reading anything; a limit of 0 reads nothing but still
  // stores the fixed position.
  if (skip_historical) {
    p = newest;
    cvc_logm(func, CVC_LOG_DEBUG, "ELC00920", "SKIP HISTORICAL FEATURE ENABLED, read position %llu, count %d",
             static_cast<unsigned long long>(p), 0);
  } else if (limit != 0) {
    elc_perf_op read_events(ELC_PERF_V1_READ_EVENTS);
    std::vector<uint8_t> buf;
    uint32_t size = kFirstReadSize;
    elc_classic_event ev;
    std::string path, raw;
    std::vector<std::string> strings;
    bool done = false;
    // Signed difference, so the loop runs while newest is ahead of p even across a wrap. Example:
    // p=149 with newest=149 stops.
    while (!done && static_cast<int32_t>(newest - static_cast<uint32_t>(p)) > 0) {
      uint32_t bytes = 0, retries = 0;
      const uint32_t q = static_cast<uint32_t>(p) + 1;
      {
        elc_perf_op timer(ELC_PERF_V1_READ_EVENTS_TO_BUFF);
        rc = read_to_buff(h, log, e, &buf, &size, q, newest, &bytes, &retries);
      }
      if (rc != 0) break;
      // After any retry, the remaining reads use the smaller size.
      if (retries > 0) size = kLaterReadSize;
      if (bytes == 0) break;
      uint32_t first;
      std::memcpy(&first, buf.data() + 8, 4);
      // A first record other than q counts as lost, and sets ELC_EVENTS_LOST, only when the log
      // itself skipped it. Records skipped by read_to_buff retries are called unreadable and leave
      // the flag clear.
      if (q != first) {
        const bool lost = retries == 0;
        if (static_cast<int32_t>(q - first) < 0)
          cvc_health_report(func, CVC_LOG_ERROR, "ELC00927", CVC_ERR_KIND_WINDOWS, 0,
                            "We are losing events, events in range [%u-%u] are %s, log %s, host %s", q,
                            first - 1, lost ? "lost" : "unreadable", log.c_str(), h->host_name.c_str());
        if (lost) *flags |= ELC_EVENTS_LOST;
      }
      const uint64_t p_before = p;
      size_t at = 0;
      while (at + sizeof(plat_eventlogrecord) <= bytes && *count < limit &&
             static_cast<int32_t>(newest - static_cast<uint32_t>(p)) > 0) {
        uint32_t len;
        std::memcpy(&len, buf.data() + at, 4);
        // A bad length ends this block's walk.
        if (len < sizeof(plat_eventlogrecord) || at + len > bytes) break;
        const uint8_t *rec = buf.data() + at;
        at += len;
        // The event is reset per record so that fields such as computer do not carry over.
        ev = elc_classic_event();
        int fatal = 0;
        uint32_t number;
        std::memcpy(&number, rec + 8, 4);
        bool expanded;
        {
          elc_perf_op timer(ELC_PERF_V1_EXPAND_EVENT_PROPS);
          expanded = elc_expand_record(h, log, rec, len, &ev, &path, &strings, &raw, &fatal);
        }
        if (!expanded) {
          // A record whose offsets lie is skipped like an unreadable one.
          cvc_logm(func, CVC_LOG_WARNING, "ELC00953", "Skipping bad record at pos %u, log [%s] [%s]",
                   number, h->host_name.c_str(), log.c_str());
          // An unexpandable record is not counted, but p moves up to its number so it is not read
          // again.
          if (static_cast<int32_t>(number - static_cast<uint32_t>(p)) > 0) p = number;
          continue;
        }
        // A fatal category code ends collection with that code, and the watermark is not stored.
        if (fatal != 0) {
          rc = fatal;
          done = true;
          break;
        }
        {
          elc_perf_op timer(ELC_PERF_V1_EXPAND_EVENT_MSG);
          rc = expand_message(h, path, ev.event_id, strings, raw, &ev.message);
        }
        if (rc != 0) {
          done = true;
          break;
        }
        // A full batch sets ELC_MORE_EVENTS and stops with rc 0. p still names the last written
        // record, so this event is read again next time.
        if (elc_write_classic_event(batch, h, log, ev) != 0) {
          cvc_logm(func, CVC_LOG_ERROR, "ELC00944", "Unable to decode message and send it to buf, status %d", -3);
          *flags |= ELC_MORE_EVENTS;
          done = true;
          break;
        }
        if (static_cast<int32_t>(number - static_cast<uint32_t>(p)) <= 0) {
          // The event is already in the batch, but the error return leaves *watermark unchanged.
          cvc_health_report(func, CVC_LOG_CRITICAL, "ELC00954", CVC_ERR_KIND_WINDOWS, 0,
                            "Log file is corrupted: out-of-sequence record %u after %u", number,
                            static_cast<uint32_t>(p));
          rc = ELC_ERR_CORRUPT;
          done = true;
          break;
        }
        // Record 0 is stored as 4294967296, nonzero as a watermark, yet 0 again in the 32-bit
        // comparisons.
        p = number == 0 ? 4294967296ull : number;
        (*count)++;
        // The deadline is checked after each counted event; stopping there sets ELC_MORE_EVENTS so
        // the rest is collected later.
        if (elc_deadline_passed()) {
          cvc_logm(func, CVC_LOG_WARNING, "ELC00949",
                   "Unable to finish collection in 3 minutes, stopping here, host [%s], log [%s], position %llu, count %u",
                   h->host_name.c_str(), log.c_str(), static_cast<unsigned long long>(p), *count);
          *flags |= ELC_MORE_EVENTS;
          done = true;
          break;
        }
      }
      if (*count >= limit) done = true;
      // A block that moved nothing on (only unusable records) is passed
      // over record by record instead of being read again.
      if (!done && rc == 0 && p == p_before) p = q;
    }
    // ELC_MORE_EVENTS is set whenever exactly limit events were sent, without checking whether any
    // records remain.
    if (rc == 0 && *count == limit) *flags |= ELC_MORE_EVENTS;
  }
  // The message files loaded for this collection are let go.
  cvc_logm(func, CVC_LOG_DEBUG, "ELC01231", "invoke agent clear repo");
  // Only in local mode is the message-file cache cleared, and this happens before the error check,
  // so failed collections clear it too.
  if (!elc_remote_mode() && h->dll_cache != nullptr) cvc_hashtable_clear(h->dll_cache);
  // On error *watermark keeps its old value, so the next collection starts again from there.
  if (rc != 0) {
    cvc_health_report(func, CVC_LOG_CRITICAL, "ELC00921", CVC_ERR_KIND_WINDOWS,
                      static_cast<uint32_t>(rc < 0 ? -rc : rc),
                      "Error while reading events from log [%s], host [%s]", log.c_str(), h->host_name.c_str());
    return rc;
  }
  *watermark = p;
  cvc_logm(func, CVC_LOG_TRACE, "ELC00922", "Finish collecting log [%s], host [%s], read_pos %llu, count %d, attributes 0x%X",
           log.c_str(), h->host_name.c_str(), static_cast<unsigned long long>(p), static_cast<int>(*count), *flags);
  return 0;
}
