// Timer trees of collections: their shape, operations counted and timed
// inside a root, the reset between collections, every node logged, and the
// ten-children limit.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cvc_log.h"
#include "elc_perf.h"
#include "log_records.h"

namespace {

using cvtest::has_log;
using cvtest::take_logs;

// The steps run in order and share the perf state: init builds the trees, their shape is checked,
// two collections run, then the children limit is tested.
TEST(elc_perf, TreesTimeOperationsAndLogEveryNode) {
  // The capture starts before init so that the records init logs while linking children are in the
  // first take_logs.
  cvtest::log_capture capture(CVC_LOG_DEBUG);
  elc_perf_init();
  auto logs = take_logs();
  // A frequency of 1000000000 makes one tick a nanosecond, which the 2 ms bound and the millis
  // arithmetic below rely on.
  EXPECT_TRUE(has_log(logs, "ELC01301D", "Performance counter frequency is 1000000000"));
  EXPECT_TRUE(has_log(logs, "ELC01303T", "[PERFORMANCE] Adding v1_read_events as a child of v1_collect in slot 0"));
  EXPECT_TRUE(has_log(logs, "ELC01303T",
                      "[PERFORMANCE] Adding v2_decode_to_syslog as a child of v2_read_events in slot 5"));

  struct shape {
    elc_perf_id node;
    std::vector<elc_perf_id> children;
  } tree[] = {
      {ELC_PERF_V1_COLLECT, {ELC_PERF_V1_READ_EVENTS}},
      {ELC_PERF_V1_READ_EVENTS,
       {ELC_PERF_V1_READ_EVENTS_TO_BUFF, ELC_PERF_V1_EXPAND_EVENT_PROPS, ELC_PERF_V1_EXPAND_EVENT_MSG}},
      {ELC_PERF_V2_COLLECT, {ELC_PERF_V2_READ_EVENTS}},
      {ELC_PERF_V2_READ_EVENTS,
       {ELC_PERF_V2_READ_EVENT_TO_BUFF, ELC_PERF_V2_FIND_PUBLISHER, ELC_PERF_V2_EXTRACT_PARAMS,
        ELC_PERF_V2_EXTRACT_EVENT, ELC_PERF_V2_EXTRACT_PROVIDER_PROPS, ELC_PERF_V2_DECODE_TO_SYSLOG}},
      {ELC_PERF_V1_DISCOVER, {ELC_PERF_V1_DISCOVER_ONE_LOG}},
      {ELC_PERF_V2_DISCOVER, {ELC_PERF_V2_DISCOVER_ONE_LOG}},
  };
  for (const shape &s : tree) {
    const elc_perf_node &n = elc_perf_node_of(s.node);
    SCOPED_TRACE(n.name);
    // ASSERT ends the test on a wrong count, so the indexed loop never reads past the node's
    // children.
    ASSERT_EQ(n.child_count, static_cast<int>(s.children.size()));
    for (size_t i = 0; i < s.children.size(); i++) EXPECT_EQ(n.children[i], s.children[i]);
  }

  // One collection: three message expansions of 2 ms each inside the read.
  auto collection = [](int messages) {
    // The ops are destroyed in reverse at the lambda's return, so the counts and ticks are final
    // when read afterwards.
    elc_perf_root root(ELC_PERF_V1_COLLECT);
    elc_perf_op read(ELC_PERF_V1_READ_EVENTS);
    { elc_perf_op buff(ELC_PERF_V1_READ_EVENTS_TO_BUFF); }
    for (int i = 0; i < messages; i++) {
      elc_perf_op msg(ELC_PERF_V1_EXPAND_EVENT_MSG);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };
  collection(3);
  const elc_perf_node &root = elc_perf_node_of(ELC_PERF_V1_COLLECT);
  const elc_perf_node &read = elc_perf_node_of(ELC_PERF_V1_READ_EVENTS);
  const elc_perf_node &msg = elc_perf_node_of(ELC_PERF_V1_EXPAND_EVENT_MSG);
  EXPECT_EQ(root.ops, 1u);
  EXPECT_EQ(root.ticks, root.end - root.start);
  EXPECT_EQ(msg.ops, 3u);
  // Three 2 ms sleeps give at least 6,000,000 ticks. Each parent's time encloses its children's,
  // so read and root follow in turn.
  EXPECT_GE(msg.ticks, 6000000u) << "three times 2 ms in nanoseconds";
  EXPECT_GE(read.ticks, msg.ticks);
  EXPECT_GE(root.ticks, read.ticks);
  EXPECT_EQ(elc_perf_node_of(ELC_PERF_V1_READ_EVENTS_TO_BUFF).ops, 1u);
  EXPECT_EQ(elc_perf_node_of(ELC_PERF_V1_EXPAND_EVENT_PROPS).ops, 0u);
  logs = take_logs();
  EXPECT_TRUE(has_log(logs, "ELC01305T", "[PERFORMANCE] [v1_collect] " + std::to_string(root.ticks) + " ticks, " +
                                             std::to_string(root.ticks / 1000000) + " millis"));
  // Micros/op is computed from whole millis; for example, 6,300,000 ticks give 6 millis, and 6 *
  // 1000 / 3 = 2000.
  EXPECT_TRUE(has_log(logs, "ELC01304T",
                      "[PERFORMANCE] [v1_expand_event_msg] 3 operations, " + std::to_string(msg.ticks / 1000000) +
                          " millis, " + std::to_string(msg.ticks / 1000000 * 1000 / 3) + " micros/op"));
  // A node with no ops is still logged, with zeros.
  EXPECT_TRUE(has_log(logs, "ELC01305T", "[PERFORMANCE] [v1_expand_event_props] 0 ticks, 0 millis"));

  // The next collection starts from zero.
  collection(1);
  // The counters restart with each root, so the count is 1, not 4.
  EXPECT_EQ(msg.ops, 1u);
  EXPECT_EQ(root.ops, 1u);

  // Ten children at most.
  for (int i = 6; i < ELC_PERF_MAX_CHILDREN; i++)
    EXPECT_TRUE(elc_perf_add_child(ELC_PERF_V2_READ_EVENTS, ELC_PERF_V2_DISCOVER_ONE_LOG));
  // This clears the logs so that only the refused add's warning is checked.
  take_logs();
  EXPECT_FALSE(elc_perf_add_child(ELC_PERF_V2_READ_EVENTS, ELC_PERF_V1_DISCOVER_ONE_LOG));
  EXPECT_TRUE(has_log(take_logs(), "ELC01302W", "[PERFORMANCE] Perf node children max reached! Fix!"));
  EXPECT_EQ(elc_perf_node_of(ELC_PERF_V2_READ_EVENTS).child_count, ELC_PERF_MAX_CHILDREN);
  elc_perf_init();
  // Re-init drops the added children and rebuilds the original six.
  EXPECT_EQ(elc_perf_node_of(ELC_PERF_V2_READ_EVENTS).child_count, 6);
}

}  // namespace
