// State files of the earlier collector product: one per host under
// <base>\states\<host>, one line per event log
//   stream=<name>,timestamp=<T>,watermark=<W>,is_32bits=<B>
// read once per process and host, and used to seed the first collection of
// a stream that comes without a state.
#pragma once

#include <cstdint>
#include <string>

#include "elc_proto.piqi.pb.h"

struct elc_legacy_entry {
  int64_t timestamp = 0;
  int64_t watermark = 0;
  bool is_32bit = false;
};

// Parses one line: true with the entry and the stream name for a
// well-formed line (a rejected line that is not empty is reported).
bool elc_legacy_parse_line(const std::string &line, elc_legacy_entry *entry, std::string *stream);

// Fills state from the host's state file entry of the stream: true when
// there is one.
bool elc_restore_tmr2_state(const std::string &host, const std::string &stream,
                            elc_proto::stream_state *state);

// Forgets what was read (tests).
void elc_legacy_state_reset();
