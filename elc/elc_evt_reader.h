// The classic event log reader: one log of one host, from a watermark (the
// last record number sent) to the newest record, the event limit, a full
// batch buffer or the collection deadline.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "elc_handlers.h"
#include "eventlog/plat_eventlog.h"
#include "evtx/plat_evt.h"
#include "elc_render.h"

struct host_entry;

// Flags of a collection.
enum : uint32_t {
  ELC_MORE_EVENTS = 1,  // stopped before the end: more events remain
  ELC_EVENTS_LOST = 2,  // records between the watermark and the oldest are gone
};

enum { ELC_ERR_CORRUPT = -1500, ELC_ERR_NO_POSITION = -1001 };

// The collection deadline: set at the start of a request; true once the
// limit (180 seconds, or what a test sets) has passed, on a monotonic
// clock.
void elc_deadline_start();
bool elc_deadline_passed();
void elc_deadline_set_limit(double seconds);

// The read position for a watermark W in a log whose oldest record is O and
// newest N: W when the wanted record W + 1 lies in the log (also across a
// wrap of the numbering), else O - 1 with ELC_EVENTS_LOST set in *flags and
// the loss reported.
uint64_t elc_fix_log_positions(uint32_t oldest, uint32_t newest, uint64_t watermark,
                               uint32_t *flags, const std::string &log, const std::string &host);

// An entry of a host's log cache: a classic log (tag 0xF01, its handle) or
// a channel of the newer interface (tag 0xF02, its handle).
enum : uint32_t { ELC_LOG_CLASSIC = 0xF01, ELC_LOG_CHANNEL = 0xF02 };
struct elc_log_entry {
  uint32_t tag = ELC_LOG_CLASSIC;
  plat_heventlog handle = nullptr;   // classic
  plat_evt_handle channel = nullptr;  // newer interface
};

// The log cache's release callback (closes the log's handle).
void elc_log_entry_release(const void *key, size_t key_len, void *value);

// The event of one EVENTLOGRECORD of len bytes (properties, the event path
// "log\\source", the insertion strings and the raw string area): false when
// any offset or string of the record lies outside it. A fatal formatting
// code comes back in *fatal.
bool elc_expand_record(host_entry *h, const std::string &log, const uint8_t *rec, uint32_t len,
                       elc_classic_event *ev, std::string *event_path,
                       std::vector<std::string> *strings, std::string *raw, int *fatal);

// Collects the log: 0 or a negative code. *watermark and *create_time go
// in and come out; *count is the number of events appended.
int elc_collect_v1(host_entry *h, const std::string &log, uint64_t *watermark,
                   uint64_t *create_time, uint32_t limit, uint32_t *flags, elc_batch_buffer *batch,
                   uint32_t *count, bool skip_historical);
