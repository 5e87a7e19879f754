// Timing of collections and discoveries: trees of timer nodes, each with
// an accumulated tick count and an operation count, logged after every
// collection or discovery ("[PERFORMANCE] ...").
//
//   v1_collect    -> v1_read_events -> v1_read_events_to_buff,
//                                      v1_expand_event_props,
//                                      v1_expand_event_msg
//   v2_collect    -> v2_read_events -> v2_read_event_to_buff,
//                                      v2_find_publisher, v2_extract_params,
//                                      v2_extract_event,
//                                      v2_extract_provider_props,
//                                      v2_decode_to_syslog
//   v1_discover   -> v1_discover_one_log
//   v2_discover   -> v2_discover_one_log
//
// A root is timed with elc_perf_root (reset, counted, logged when the
// scope ends); the operations inside it with elc_perf_op, each adding its
// own ticks and one operation. Ticks are nanoseconds of the monotonic
// clock. Collections run one at a time on the session thread, so the
// nodes are not locked.
#pragma once

#include <cstdint>

enum elc_perf_id {
  ELC_PERF_V1_COLLECT,
  ELC_PERF_V1_READ_EVENTS,
  ELC_PERF_V1_READ_EVENTS_TO_BUFF,
  ELC_PERF_V1_EXPAND_EVENT_PROPS,
  ELC_PERF_V1_EXPAND_EVENT_MSG,
  ELC_PERF_V2_COLLECT,
  ELC_PERF_V2_READ_EVENTS,
  ELC_PERF_V2_READ_EVENT_TO_BUFF,
  ELC_PERF_V2_FIND_PUBLISHER,
  ELC_PERF_V2_EXTRACT_PARAMS,
  ELC_PERF_V2_EXTRACT_EVENT,
  ELC_PERF_V2_EXTRACT_PROVIDER_PROPS,
  ELC_PERF_V2_DECODE_TO_SYSLOG,
  ELC_PERF_V1_DISCOVER,
  ELC_PERF_V1_DISCOVER_ONE_LOG,
  ELC_PERF_V2_DISCOVER,
  ELC_PERF_V2_DISCOVER_ONE_LOG,
  ELC_PERF_COUNT
};

constexpr int ELC_PERF_MAX_CHILDREN = 10;

struct elc_perf_node {
  const char *name = "";
  uint64_t start = 0, end = 0;  // counter values
  uint64_t ticks = 0;           // accumulated
  uint64_t ops = 0;
  int children[ELC_PERF_MAX_CHILDREN] = {};
  int child_count = 0;
};

// Reads the counter frequency and builds the trees (again: the nodes are
// reset to their names and links).
void elc_perf_init();
// Links `child` under `parent` in its first free slot; false (logged)
// when all slots are taken.
bool elc_perf_add_child(elc_perf_id parent, elc_perf_id child);
const elc_perf_node &elc_perf_node_of(elc_perf_id id);
uint64_t elc_perf_frequency();

// Recursively: start counter taken, counts zeroed.
void elc_perf_reset(elc_perf_id root);
// Recursively: end counter taken.
void elc_perf_finish(elc_perf_id root);
// Recursively: one line per node.
void elc_perf_log(elc_perf_id root);

// One operation of a node: its ticks and count are added when the scope
// ends.
class elc_perf_op {
 public:
  explicit elc_perf_op(elc_perf_id id);
  ~elc_perf_op();
  elc_perf_op(const elc_perf_op &) = delete;
  elc_perf_op &operator=(const elc_perf_op &) = delete;

 private:
  elc_perf_id id_;
  uint64_t start_;
};

// A whole collection or discovery: the tree is reset, the root's
// operation timed, and the tree finished and logged when the scope ends.
class elc_perf_root {
 public:
  explicit elc_perf_root(elc_perf_id id);
  ~elc_perf_root();
  elc_perf_root(const elc_perf_root &) = delete;
  elc_perf_root &operator=(const elc_perf_root &) = delete;

 private:
  elc_perf_id id_;
};
