// Event records of the batch buffer: timestamps, lines, accounts.
#include "elc_render.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "cvc_hashtable.h"
#include "cvc_log.h"
#include "elc_hosts.h"
#include "elc_tz.h"
#include "security/plat_sid.h"
#include "text/plat_utf16.h"

namespace {

// The next sequence number to hand out; elc_next_sequence keeps the returned values out of 0 and
// 0xFFFFFFFF.
uint32_t g_sequence = 1;

// UTF-16 units of a UTF-8 text (4-byte sequences count 2).
size_t utf16_units(const std::string &s) {
  size_t n = 0;
  for (unsigned char c : s) {
    // Counts every byte that is not a continuation byte (10xxxxxx), and two for lead bytes from
    // 0xF0 up. Example: "é€😀", of 2, 3 and 4 bytes, gives 1 + 1 + 2 = 4 units.
    if ((c & 0xC0) != 0x80) n += c >= 0xF0 ? 2 : 1;
  }
  return n;
}

std::string no_spaces(const std::string &s) {
  std::string out;
  for (char c : s)
    if (c != ' ') out.push_back(c);
  // The cap of 127 bytes is applied after the spaces are removed.
  if (out.size() > 127) out.resize(127);
  return out;
}

bool break_down(int64_t seconds, std::tm *tm) {
  // The seconds are broken down as UTC. Callers pass values already shifted into the zone, so the
  // fields read as local time. Returns false when the breakdown fails.
  const time_t t = static_cast<time_t>(seconds);
  return gmtime_r(&t, tm) != nullptr;
}

struct sid_entry {
  std::string account;
  uint32_t use;
};

}  // namespace

void elc_sid_entry_release(const void *, size_t, void *value) {
  delete static_cast<sid_entry *>(value);
}

uint32_t elc_next_sequence() {
  // Example: after 0xFFFFFFFE is handed out the counter holds 0xFFFFFFFF, so the next call
  // restarts at 1; a counter set to 0 also yields 1.
  if (g_sequence == 0xFFFFFFFFu || g_sequence == 0) g_sequence = 1;
  return g_sequence++;
}

void elc_set_sequence(uint32_t next) { g_sequence = next; }

std::string elc_build_binary_data(size_t limit, const uint8_t *data, size_t size) {
  size_t n = size;
  if (limit < 2) return std::string();
  // limit counts output characters, two per byte. Example: limit 512 and size 300 give 600 >= 512,
  // so n = 255 and 510 characters are written; size 200 fits whole. A limit under 2 gives an empty
  // string.
  if (2 * size >= limit) {
    n = limit / 2 - 1;
    cvc_logm("elc_build_binary_data", CVC_LOG_WARNING, "ELC01001",
             "Binary is too long, format only %d bytes of %d", static_cast<int>(n),
             static_cast<int>(size));
  }
  static const char kHex[] = "0123456789ABCDEF";
  std::string out(2 * n, '\0');
  for (size_t i = 0; i < n; i++) {
    // High nibble first, in uppercase hex.
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 15];
  }
  return out;
}

int elc_format_syslog_time(char *out, size_t room, int64_t utc_seconds, const std::string &zone) {
  std::string abbr;
  int64_t local = elc_time_convert(utc_seconds, zone, &abbr);
  std::tm tm{};
  // The zone offset is the shift that elc_time_convert applied, in whole minutes.
  int64_t offset_min = (local - utc_seconds) / 60;
  if (!break_down(local, &tm)) {
    cvc_logm("elc_format_syslog_time", CVC_LOG_WARNING, "ELC01009", "in_time %lld, tz_time %lld, tz_abbr %s",
             static_cast<long long>(utc_seconds), static_cast<long long>(local), abbr.c_str());
    // When the shifted time cannot be broken down, the current time is used with offset +00:00.
    // Only a second breakdown failure returns -1.
    local = static_cast<int64_t>(std::time(nullptr));
    offset_min = 0;
    if (!break_down(local, &tm)) return -1;
  }
  if (room < 2) return -1;
  // strftime gets room - 1, which leaves space for the offset that follows; 0 means the date did
  // not fit.
  const size_t n = std::strftime(out, room - 1, "%Y-%m-%dT%H:%M:%S", &tm);
  if (n == 0) return -1;
  const long long hours = offset_min / 60;
  // Example: offset -330 gives hours -5 (C++ truncates toward zero), minutes 30 and sign '-', so
  // "-05:30". Offset -30 gives "-00:30", because the sign comes from offset_min and not from
  // hours.
  const long long minutes = offset_min < 0 ? -(offset_min % 60) : offset_min % 60;
  char sign = offset_min < 0 ? '-' : '+';
  const int m = std::snprintf(out + n, room - n, "%c%02lld:%02lld", sign, hours < 0 ? -hours : hours,
                              minutes);
  // A result of m >= room - n means snprintf truncated. Otherwise the total length is returned,
  // without the terminator.
  if (m < 0 || static_cast<size_t>(m) >= room - n) return -1;
  return static_cast<int>(n + static_cast<size_t>(m));
}

std::string elc_format_submit_time(const std::string &zone, int64_t utc_seconds) {
  std::string name;
  int64_t local = elc_time_convert(utc_seconds, zone, &name);
  std::string abbr;
  for (char c : name)
    if (c >= 'A' && c <= 'Z') abbr.push_back(c);
  std::tm tm{};
  if (!break_down(local, &tm)) {
    cvc_logm("elc_format_submit_time", CVC_LOG_WARNING, "ELC01008",
             "in_time %lld, tz_time %lld, tz_abbr %s, tz_name %s",
             static_cast<long long>(utc_seconds), static_cast<long long>(local), abbr.c_str(),
             zone.c_str());
    local = static_cast<int64_t>(std::time(nullptr));
    abbr = "UTC";
    if (!break_down(local, &tm)) return std::string();
  }
  // The abbreviation may hold '%': it goes in as text, not as format.
  char head[64], year[16];
  std::strftime(head, sizeof head, "%a %b %d %H:%M:%S ", &tm);
  std::strftime(year, sizeof year, " %Y", &tm);
  std::string out = std::string(head) + abbr + year;
  // The result reads weekday, month, day, time, abbreviation, year, and is cut to at most 79
  // characters.
  if (out.size() > 79) out.resize(79);
  return out;
}

const char *elc_sid_type_name(uint32_t use) {
  static const char *const kNames[] = {"User",  "Group",   "Domain",   "Alias", "Well Known Group",
                                       "Deleted Account", "Invalid SID", "Unknown", "Computer",
                                       "Label"};
  // use 1 through 10 index the table, so 7 gives "Unknown". 0 and anything above 10 give "Out of
  // type".
  if (use >= 1 && use <= 10) return kNames[use - 1];
  return "Out of type";
}

void elc_extract_user_name(host_entry *h, const uint8_t *sid, size_t size, std::string *account,
                           std::string *sid_type) {
  const char *func = "elc_extract_user_name";
  const uint32_t len = plat_get_length_sid(sid, size);
  // The key is the SID's own length when plat_get_length_sid reports one, otherwise the whole
  // buffer.
  const size_t key_len = len != 0 ? len : size;
  if (h->sid_cache == nullptr)
    h->sid_cache = cvc_hashtable_new(10000, 100, 172800, CVC_HASHTABLE_KEY_COPY, elc_sid_entry_release);
  bool expired = false;
  auto *e = static_cast<sid_entry *>(cvc_hashtable_get(h->sid_cache, sid, key_len, &expired));
  // A live hit answers from the cache without any lookup.
  if (e != nullptr && !expired) {
    *account = e->account;
    *sid_type = elc_sid_type_name(e->use);
    return;
  }
  // An expired entry is dropped and the SID is looked up again.
  if (e != nullptr) {
    cvc_hashtable_remove(h->sid_cache, sid, key_len);
    delete e;
  }
  auto *fresh = new sid_entry();
  char16_t name[512], domain[512];
  uint32_t name_size = 512, domain_size = 512, use = 0;
  const bool remote = elc_remote_mode();
  const std::string machine = h->ipv6 ? h->ipv6_name : h->ipv4_name;
  // In remote mode the host is asked by its IPv6 or IPv4 name; otherwise a null machine is passed.
  const uint32_t rc = plat_lookup_account_sid(remote ? machine.c_str() : nullptr, sid, key_len,
                                              name, &name_size, domain, &domain_size, &use);
  if (rc == 0) {
    std::string n = plat_utf16_to_utf8(std::u16string_view(name, name_size));
    std::string d = plat_utf16_to_utf8(std::u16string_view(domain, domain_size));
    // The account reads "DOMAIN\name", or just the name when the domain is empty.
    fresh->account = d.empty() ? n : d + "\\" + n;
    fresh->use = use;
  } else {
    // A failed lookup is typed 7 ("Unknown"). Its account is the string SID, or "Unknown", and it
    // is cached like a success, so the lookup is not repeated until the entry expires.
    fresh->use = 7;
    std::u16string text;
    if (plat_convert_sid_to_string_sid(sid, key_len, &text) == 0) {
      fresh->account = plat_utf16_to_utf8(text);
      cvc_logm(func, CVC_LOG_ERROR, "ELC02503", "Unable to lookup sid [%s], host [%s]",
               fresh->account.c_str(), h->host_name.c_str());
    } else {
      // A limit of 512 logs at most 255 bytes of the SID as hex.
      const std::string hex = elc_build_binary_data(512, sid, size);
      cvc_logm(func, CVC_LOG_ERROR, "ELC02504", "Unable to lookup and convert sid, host [%s], binary: [%s]",
               h->host_name.c_str(), hex.c_str());
      fresh->account = "Unknown";
    }
  }
  *account = fresh->account;
  *sid_type = elc_sid_type_name(fresh->use);
  // The cache holds the new entry from here on; elc_sid_entry_release deletes it.
  cvc_hashtable_put(h->sid_cache, sid, key_len, fresh);
}

void elc_flatten(std::string *text) {
  // Replaced in place, one byte for one, so byte and unit counts are unchanged.
  for (char &c : *text)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
}

namespace {

// OS name, "0", the middle fields, binary text, message and record number,
// joined by TAB; the binary marker in front when there is binary text. Its
// position counts from the OS name: the middle fields, the TABs and "0".
std::string assemble(const std::string &os, const std::vector<std::string> &mid, size_t mid_units,
                     const std::string &binary, const std::string &message, const std::string &rec) {
  // Example: os "Win10" (5 units) with middle fields "a" and "bc" (3 units) gives 5 + 3 + 2 + 3 =
  // 13, which is the length of "Win10\t0\ta\tbc\t" before the binary text.
  std::string line;
  if (!binary.empty()) {
    char marker[64];
    std::snprintf(marker, sizeof marker, "[binary@52810 data=\"%zu:%zu\"]",
                  utf16_units(os) + mid_units + mid.size() + 3, binary.size());
    line = marker;
  }
  line += os;
  line += "\t0";
  for (const std::string &x : mid) {
    line += '\t';
    line += x;
  }
  line += '\t';
  line += binary;
  line += '\t';
  line += message;
  line += '\t';
  line += rec;
  return line;
}

bool fits(const std::string &line) {
  // Both budgets must hold: the UTF-8 byte length and the UTF-16 unit count.
  return line.size() <= ELC_LINE_MAX_BYTES && utf16_units(line) <= ELC_LINE_MAX_UNITS;
}

// Builds the line, cutting the binary text and then the end of the message
// so that it fits; every field is flattened: a TAB or line break would
// shift the controller's fields.
int build_line(const std::string &os_name, std::vector<std::string> mid, std::string binary,
               std::string message, const std::string &rec, std::string *line) {
  std::string os = no_spaces(os_name);
  elc_flatten(&os);
  for (std::string &x : mid) elc_flatten(&x);
  elc_flatten(&binary);
  elc_flatten(&message);
  size_t units = 0;
  // The middle units are summed once and reused by every assemble call below for the marker
  // position.
  for (const std::string &x : mid) units += utf16_units(x);

  *line = assemble(os, mid, units, binary, message, rec);
  if (fits(*line)) return static_cast<int>(line->size());
  // Too long: cut the binary text first, then the end of the message.
  const size_t excess_bytes = line->size() > ELC_LINE_MAX_BYTES ? line->size() - ELC_LINE_MAX_BYTES : 0;
  const size_t total_units = utf16_units(*line);
  const size_t excess_units = total_units > ELC_LINE_MAX_UNITS ? total_units - ELC_LINE_MAX_UNITS : 0;
  // The larger overrun wins. Example: 40 bytes over but only 10 units over gives a cut of 40.
  const size_t excess = std::max(excess_bytes, excess_units);
  if (binary.size() > excess) {
    // The binary text is ASCII hex, so each byte cut removes one byte and one unit. The marker's
    // size digits also change, which the final fits check covers.
    binary.resize(binary.size() - excess);
  } else {
    // Otherwise the binary text, and with it the marker, is dropped whole, and the message is
    // fitted into the room left.
    binary.clear();
    std::string without = assemble(os, mid, units, binary, std::string(), rec);
    const size_t room_bytes =
        without.size() < ELC_LINE_MAX_BYTES ? ELC_LINE_MAX_BYTES - without.size() : 0;
    const size_t without_units = utf16_units(without);
    const size_t room_units =
        without_units < ELC_LINE_MAX_UNITS ? ELC_LINE_MAX_UNITS - without_units : 0;
    // Keep whole characters from the start while both budgets allow.
    size_t keep = 0, used_units = 0;
    while (keep < message.size()) {
      const unsigned char c = static_cast<unsigned char>(message[keep]);
      // The length comes from the lead byte; a stray continuation byte counts as one.
      size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      // A sequence cut short by the end of the message is taken as it stands.
      if (keep + len > message.size()) len = message.size() - keep;
      const size_t u = len == 4 ? 2 : 1;
      // Example: with room_bytes 5, the message "ab€c" keeps a, b and the 3-byte €, and stops
      // before c, giving "ab€".
      if (keep + len > room_bytes || used_units + u > room_units) break;
      keep += len;
      used_units += u;
    }
    // Nothing of the message fits even with the binary text gone, so the line is refused.
    if (keep == 0) {
      cvc_logm("truncate_binary_and_message", CVC_LOG_ERROR, "ELC03300",
               "Message size is smaller than number of bytes we need to truncate");
      return ELC_ERR_LINE;
    }
    message.resize(keep);
  }
  *line = assemble(os, mid, units, binary, message, rec);
  // The rebuilt line is checked again because the marker and the cut point were both estimates.
  if (!fits(*line)) return ELC_ERR_LINE;
  return static_cast<int>(line->size());
}

// Appends one record: the syslog time of utc_seconds and the line built
// by build. 0; -2 when the timestamp, -3 when the line does not fit (the
// buffer is left as it was).
template <typename Build>
int write_record(elc_batch_buffer *batch, host_entry *h, int64_t utc_seconds, Build build,
                 const char *ts_id, void (*log_line_failure)(int status, void *ctx), void *ctx) {
  const char *func = "decode_to_syslog_send_to_buf";
  // The sequence number is taken before any check, so a record that is not written still advances
  // the counter.
  const uint32_t sequence = elc_next_sequence();
  const size_t start = batch->used;
  // Four bytes are needed at least for the timestamp's length prefix.
  if (batch->capacity - batch->used < 4) return -2;
  // The timestamp's room leaves out that prefix and is capped at 80, the size of ts.
  const size_t ts_room = std::min<size_t>(batch->capacity - batch->used - 4, 80);
  char ts[80];
  const int t = elc_format_syslog_time(ts, ts_room, utc_seconds, h->time_zone_name);
  if (t <= 0) {
    cvc_logm(func, CVC_LOG_ERROR, ts_id, "Unable to format syslog time, status %d", t);
    batch->used = start;
    return -2;
  }
  std::string line;
  const int l = build(sequence, &line);
  const size_t after_ts = batch->used + 4 + static_cast<size_t>(t);
  // after_ts + 4 > capacity is tested first, so the subtraction after it cannot wrap.
  if (l <= 0 || after_ts + 4 > batch->capacity || line.size() > batch->capacity - after_ts - 4) {
    // A build status that is not positive is passed to the callback as it is; -1 stands for a line
    // that does not fit the buffer.
    log_line_failure(l <= 0 ? l : -1, ctx);
    batch->used = start;
    return -3;
  }
  // Each length goes in as four little-endian bytes. A record is laid out as timestamp length,
  // timestamp, line length, line, with no terminators.
  auto put_u32 = [batch](uint32_t v) {
    for (int i = 0; i < 4; i++) batch->data[batch->used++] = static_cast<char>(v >> (8 * i));
  };
  put_u32(static_cast<uint32_t>(t));
  std::memcpy(batch->data + batch->used, ts, static_cast<size_t>(t));
  batch->used += static_cast<size_t>(t);
  put_u32(static_cast<uint32_t>(line.size()));
  std::memcpy(batch->data + batch->used, line.data(), line.size());
  batch->used += line.size();
  return 0;
}

}  // namespace

int elc_build_classic_line(const std::string &os_name, const std::string &log_name,
                           uint32_t sequence, elc_classic_event ev, std::string *line) {
  // These middle fields follow the "0" after the OS name, in this order.
  return build_line(os_name,
                    {log_name, std::to_string(sequence), ev.submit_time, std::to_string(ev.event_id & 0xFFFF),
                     ev.source, ev.account, ev.sid_type, ev.type_name, ev.computer, ev.category},
                    std::move(ev.binary_text), std::move(ev.message), std::to_string(ev.record_number), line);
}

int elc_build_v2_line(const std::string &os_name, const std::string &channel, uint32_t sequence,
                      elc_v2_event ev, std::string *line) {
  return build_line(os_name,
                    {channel, std::to_string(sequence), ev.submit_time, std::to_string(ev.event_id & 0xFFFF),
                     ev.provider, ev.account, ev.sid_type, ev.level_text, ev.computer, ev.task_text,
                     ev.opcode_text, ev.keywords_text},
                    std::move(ev.binary_text), std::move(ev.message), std::to_string(ev.record_id), line);
}

int elc_write_classic_event(elc_batch_buffer *batch, host_entry *h, const std::string &log_name,
                            const elc_classic_event &ev) {
  auto build = [&](uint32_t sequence, std::string *line) {
    return elc_build_classic_line(h->props.os_name, log_name, sequence, ev, line);
  };
  // The lambda captures nothing, so it converts to the plain function pointer that write_record
  // takes; its context is unused.
  auto fail = [](int status, void *) {
    cvc_logm("decode_to_syslog_send_to_buf", CVC_LOG_ERROR, "ELC00946", "Unable to build syslog event, status %d",
             status);
  };
  return write_record(batch, h, ev.time_generated, build, "ELC00945", fail, nullptr);
}

int elc_write_v2_event(elc_batch_buffer *batch, host_entry *h, const std::string &channel,
                       const elc_v2_event &ev) {
  // The failure callback cannot capture, so the names it logs are passed to it through this struct
  // as ctx.
  struct names {
    const host_entry *h;
    const std::string *channel;
    const std::string *provider;
  } n{h, &channel, &ev.provider};
  auto build = [&](uint32_t sequence, std::string *line) {
    return elc_build_v2_line(h->props.os_name, channel, sequence, ev, line);
  };
  auto fail = [](int status, void *ctx) {
    const names *x = static_cast<const names *>(ctx);
    cvc_logm("decode_to_syslog_send_to_buf", CVC_LOG_ERROR, "ELC01446",
             "Unable to format syslog message, status %d, host [%s], log_name [%s], publisher_name [%s]", status,
             x->h->host_name.c_str(), x->channel->c_str(), x->provider->c_str());
  };
  // The record's time is the event's time_created, in UTC seconds.
  return write_record(batch, h, ev.time_created, build, "ELC01445", fail, &n);
}
