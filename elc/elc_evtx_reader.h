// The reader of the newer event-log interface: one channel of one host,
// from a watermark (the last EventRecordID sent) up to the newest event,
// the event limit, a full batch buffer or the collection deadline; and the
// channel discovery of such hosts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "elc_handlers.h"

struct host_entry;

// Events asked for per read (and the most held at once).
inline constexpr uint32_t ELC_V2_BLOCK = 512;
// The longest wait for the first or last event of a channel, in ms.
inline constexpr uint32_t ELC_V2_POSITION_WAIT_MS = 30000;
// The wait for a block of events, in ms.
inline constexpr uint32_t ELC_V2_READ_WAIT_MS = 90000;

// The events asked for per read for a source's log_api_request_size: at
// most the block size, and the block size when the setting is absent (0).
uint32_t elc_v2_block_size(uint32_t log_api_request_size);

// A watermark inherited from the classic reader (a 32-bit record number in
// its low half) made a 64-bit EventRecordID near the newest one: the high
// half of newest, one less when the low half lies above newest's low half
// (and the high half allows it).
uint64_t elc_upgrade_watermark(uint64_t watermark, uint64_t newest);

// The read position for a watermark in a channel whose first and last
// EventRecordIDs are oldest and newest (0 and 0 when empty): the watermark
// when the next event is in the channel or still to come, else 0 (read
// from the first event) with the loss or the lost position reported.
uint64_t elc_fix_log_positions_v2(uint64_t oldest, uint64_t newest, uint64_t watermark,
                                  const std::string &channel, const std::string &host);

// The keywords text of a mask: the standard keyword names whose bits are
// set, in their table order, then for each set bit (0 to 63) the name that
// names gives for it (the publisher's, by single-bit mask), joined with
// ", ".
std::string elc_keywords_text(uint64_t keywords, const std::vector<std::pair<uint64_t, std::string>> &names);

// Built-in names of levels (below 16) and opcodes (0 to 9); null when none.
const char *elc_builtin_level_name(uint32_t level);
const char *elc_builtin_opcode_name(uint32_t opcode);

// The publisher cache's release callback (agent mode).
void elc_publisher_entry_release(const void *key, size_t key_len, void *value);

// Collects the channel: 0 or a negative code. *watermark and *create_time
// go in and come out; is_32_bit says the watermark comes from the classic
// reader. *count is the number of events appended.
int elc_collect_v2(host_entry *h, const std::string &channel, uint64_t *watermark, uint64_t *create_time,
                   bool is_32_bit, uint32_t limit, uint32_t *flags, elc_batch_buffer *batch, uint32_t *count,
                   bool skip_historical);

// The same through an event-log session of another host (null: the local
// machine); the publishers' metadata comes through the same session.
typedef struct plat_evt_object_s *plat_evt_handle;
int elc_collect_v2_session(host_entry *h, plat_evt_handle session, const std::string &channel, uint64_t *watermark,
                           uint64_t *create_time, bool is_32_bit, uint32_t limit, uint32_t *flags,
                           elc_batch_buffer *batch, uint32_t *count, bool skip_historical);

// The host's event-log session: none in agent mode (the local machine);
// in remote mode the kept one, else a new one with the source's
// credentials. 0, or the negated error (reported).
int elc_host_eventlog_session(host_entry *h, plat_evt_handle *out);

// The enabled channels that are neither Analytic nor Debug (a channel whose
// state cannot be read is listed): the count, or a negative code.
int elc_discover_v2(host_entry *h, std::vector<std::string> *names);
