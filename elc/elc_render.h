// Rendering of collected events into the batch buffer: one record per
// event, a timestamp text and one TAB-separated UTF-8 line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "elc_handlers.h"

struct host_entry;

// The longest line, in UTF-8 bytes and in UTF-16 units.
inline constexpr size_t ELC_LINE_MAX_BYTES = 64000;
inline constexpr size_t ELC_LINE_MAX_UNITS = 63999;

enum { ELC_ERR_LINE = -70003 };

// A classic event ready to be rendered (texts in UTF-8).
struct elc_classic_event {
  uint32_t record_number = 0;
  uint32_t event_id = 0;
  int64_t time_generated = 0;  // seconds since 1970, UTC
  std::string submit_time;
  std::string type_name;
  std::string source;
  std::string computer;
  std::string account = "Unknown";
  std::string sid_type = "Unknown";
  std::string category = "None";
  std::string binary_text;  // hexadecimal, empty without data
  std::string message;
};

// An event of the newer interface ready to be rendered (texts in UTF-8).
struct elc_v2_event {
  uint64_t record_id = 0;  // EventRecordID
  uint32_t event_id = 0;
  int64_t time_created = 0;  // seconds since 1970, UTC
  std::string submit_time;
  std::string provider;
  std::string computer;
  std::string account = "Unknown";
  std::string sid_type = "Unknown";
  std::string level_text, task_text, opcode_text, keywords_text;
  std::string binary_text;  // hexadecimal, empty without data
  std::string message;
};

// The next sequence number: 1, 2, ... 4294967294, 1, ...
uint32_t elc_next_sequence();
// For tests: the value the next call returns.
void elc_set_sequence(uint32_t next);

// Data bytes as upper-case hexadecimal, at most limit / 2 - 1 bytes when
// 2 * size reaches limit.
std::string elc_build_binary_data(size_t limit, const uint8_t *data, size_t size);

// "2013-05-01T10:20:30+02:00" in the zone; the length, or <= 0 when it does
// not fit room - 1 bytes.
int elc_format_syslog_time(char *out, size_t room, int64_t utc_seconds, const std::string &zone);
// "Wed May 01 10:20:30 PDT 2013": the zone's abbreviation for that instant
// made of the upper-case letters of its name.
std::string elc_format_submit_time(const std::string &zone, int64_t utc_seconds);

// The SID type names by name use.
const char *elc_sid_type_name(uint32_t use);
// The account of a SID on the host (cached per host): "domain\name" and its
// type name; a SID without account gives its S-1-... form and "Invalid SID".
void elc_extract_user_name(host_entry *h, const uint8_t *sid, size_t size, std::string *account,
                           std::string *sid_type);

// The SID cache's release callback.
void elc_sid_entry_release(const void *key, size_t key_len, void *value);

// Replaces TAB, LF and CR by spaces.
void elc_flatten(std::string *text);

// Builds the line of a classic event (15 fields, every field flattened,
// the binary marker when there is data), cut from the binary text and then
// from the end of the message so that it holds at most 63,999 UTF-16 units
// and 64,000 UTF-8 bytes. ELC_ERR_LINE when even an empty message cannot
// make it fit.
int elc_build_classic_line(const std::string &os_name, const std::string &log_name,
                           uint32_t sequence, elc_classic_event ev, std::string *line);

// The line of a newer-API event: 17 fields (channel, sequence, submit time,
// event id, provider, account, SID type, level, computer, task, opcode,
// keywords, binary text, message, EventRecordID after the OS name and
// "0"), flattened and cut as the classic line is.
int elc_build_v2_line(const std::string &os_name, const std::string &channel, uint32_t sequence,
                      elc_v2_event ev, std::string *line);

// Appends the record of a classic event: 0; -2 when the timestamp, -3 when
// the line does not fit (the buffer is left as it was).
int elc_write_classic_event(elc_batch_buffer *batch, host_entry *h, const std::string &log_name,
                            const elc_classic_event &ev);
// The same for a newer-API event.
int elc_write_v2_event(elc_batch_buffer *batch, host_entry *h, const std::string &channel,
                       const elc_v2_event &ev);
