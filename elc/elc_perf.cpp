// Timer trees of collections and discoveries (see elc_perf.h).
#include "elc_perf.h"

#include <chrono>

#include "cvc_log.h"

namespace {

// One node per elc_perf_id, indexed by the id; each node's children array holds ids back into this
// same array, so a tree is a set of links between entries, not separate objects.
elc_perf_node g_nodes[ELC_PERF_COUNT];
// Starts at 1 so the division in log_node cannot divide by zero before elc_perf_init sets the real
// rate.
uint64_t g_frequency = 1;

// Entry i names node i, so this list must keep the order of the elc_perf_id enum.
const char *const kNames[ELC_PERF_COUNT] = {
    "v1_collect",        "v1_read_events",   "v1_read_events_to_buff", "v1_expand_event_props",
    "v1_expand_event_msg", "v2_collect",     "v2_read_events",         "v2_read_event_to_buff",
    "v2_find_publisher", "v2_extract_params", "v2_extract_event",      "v2_extract_provider_props",
    "v2_decode_to_syslog", "v1_discover",    "v1_discover_one_log",    "v2_discover",
    "v2_discover_one_log",
};

uint64_t counter() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

void log_node(int id) {
  const elc_perf_node &n = g_nodes[id];
  // Example: 2,500,000 ticks at 1,000,000,000 per second give 2,500,000,000 / 1,000,000,000 = 2
  // ms; integer division drops the remainder.
  const uint64_t millis = n.ticks * 1000 / g_frequency;
  // With zero or one operation the raw ticks are shown. Otherwise the per-operation figure comes
  // from the already rounded millis, so 2 ms over 4 operations prints 500 micros/op.
  if (n.ops < 2)
    cvc_logm("elc_perf_log", CVC_LOG_TRACE, "ELC01305", "[PERFORMANCE] [%s] %llu ticks, %llu millis", n.name,
             static_cast<unsigned long long>(n.ticks), static_cast<unsigned long long>(millis));
  else
    cvc_logm("elc_perf_log", CVC_LOG_TRACE, "ELC01304", "[PERFORMANCE] [%s] %d operations, %llu millis, %llu micros/op",
             n.name, static_cast<int>(n.ops), static_cast<unsigned long long>(millis),
             static_cast<unsigned long long>(millis * 1000 / n.ops));
  // Children are logged after their parent, depth first, in slot order.
  for (int i = 0; i < n.child_count; i++) log_node(n.children[i]);
}

}  // namespace

void elc_perf_init() {
  // The counter is the monotonic clock in nanoseconds: its frequency is
  // fixed and always known.
  g_frequency = 1000000000;
  cvc_logm("elc_perf_init", CVC_LOG_DEBUG, "ELC01301", "Performance counter frequency is %d",
           static_cast<int>(g_frequency));
  // Each node is rebuilt from a default, so a second init clears the old links instead of adding
  // the table's links twice.
  for (int i = 0; i < ELC_PERF_COUNT; i++) {
    g_nodes[i] = elc_perf_node();
    g_nodes[i].name = kNames[i];
  }
  static const elc_perf_id kLinks[][2] = {
      {ELC_PERF_V1_COLLECT, ELC_PERF_V1_READ_EVENTS},
      {ELC_PERF_V1_READ_EVENTS, ELC_PERF_V1_READ_EVENTS_TO_BUFF},
      {ELC_PERF_V1_READ_EVENTS, ELC_PERF_V1_EXPAND_EVENT_PROPS},
      {ELC_PERF_V1_READ_EVENTS, ELC_PERF_V1_EXPAND_EVENT_MSG},
      {ELC_PERF_V2_COLLECT, ELC_PERF_V2_READ_EVENTS},
      {ELC_PERF_V2_READ_EVENTS, ELC_PERF_V2_READ_EVENT_TO_BUFF},
      {ELC_PERF_V2_READ_EVENTS, ELC_PERF_V2_FIND_PUBLISHER},
      {ELC_PERF_V2_READ_EVENTS, ELC_PERF_V2_EXTRACT_PARAMS},
      {ELC_PERF_V2_READ_EVENTS, ELC_PERF_V2_EXTRACT_EVENT},
      {ELC_PERF_V2_READ_EVENTS, ELC_PERF_V2_EXTRACT_PROVIDER_PROPS},
      {ELC_PERF_V2_READ_EVENTS, ELC_PERF_V2_DECODE_TO_SYSLOG},
      {ELC_PERF_V1_DISCOVER, ELC_PERF_V1_DISCOVER_ONE_LOG},
      {ELC_PERF_V2_DISCOVER, ELC_PERF_V2_DISCOVER_ONE_LOG},
  };
  // Links are added in table order, which fixes each child's slot and therefore the order of the
  // log lines.
  for (const auto &l : kLinks) elc_perf_add_child(l[0], l[1]);
}

bool elc_perf_add_child(elc_perf_id parent, elc_perf_id child) {
  elc_perf_node &p = g_nodes[parent];
  // ELC_PERF_V2_READ_EVENTS already takes six of these slots from the table in elc_perf_init.
  if (p.child_count >= ELC_PERF_MAX_CHILDREN) {
    cvc_logm("elc_perf_add_child", CVC_LOG_WARNING, "ELC01302", "[PERFORMANCE] Perf node children max reached! Fix!");
    return false;
  }
  p.children[p.child_count] = child;
  cvc_logm("elc_perf_add_child", CVC_LOG_TRACE, "ELC01303", "[PERFORMANCE] Adding %s as a child of %s in slot %d",
           g_nodes[child].name, p.name, p.child_count);
  p.child_count++;
  return true;
}

const elc_perf_node &elc_perf_node_of(elc_perf_id id) { return g_nodes[id]; }

uint64_t elc_perf_frequency() { return g_frequency; }

void elc_perf_reset(elc_perf_id root) {
  elc_perf_node &n = g_nodes[root];
  // Start and end both take the current reading, so a node that is never finished has a zero span;
  // child links are kept.
  n.start = counter();
  n.end = n.start;
  n.ticks = 0;
  n.ops = 0;
  for (int i = 0; i < n.child_count; i++) elc_perf_reset(static_cast<elc_perf_id>(n.children[i]));
}

void elc_perf_finish(elc_perf_id root) {
  elc_perf_node &n = g_nodes[root];
  // Only end is taken here. The root's own span is added by elc_perf_root's destructor, and each
  // child keeps the ticks its elc_perf_op scopes added.
  n.end = counter();
  for (int i = 0; i < n.child_count; i++) elc_perf_finish(static_cast<elc_perf_id>(n.children[i]));
}

void elc_perf_log(elc_perf_id root) { log_node(root); }

elc_perf_op::elc_perf_op(elc_perf_id id) : id_(id), start_(counter()) {}

elc_perf_op::~elc_perf_op() {
  elc_perf_node &n = g_nodes[id_];
  n.ticks += counter() - start_;
  n.ops++;
}

elc_perf_root::elc_perf_root(elc_perf_id id) : id_(id) { elc_perf_reset(id); }

elc_perf_root::~elc_perf_root() {
  elc_perf_node &n = g_nodes[id_];
  elc_perf_finish(id_);
  // The root counts as one operation lasting from its reset to its finish; the whole tree is then
  // logged.
  n.ticks += n.end - n.start;
  n.ops++;
  elc_perf_log(id_);
}
