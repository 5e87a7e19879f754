// Pieces of the newer event-log reader: block size, watermark upgrade,
// read positions, built-in names and keyword texts, the timing of its
// inner operations.
#include <gtest/gtest.h>

#include <filesystem>

#include "cvc_log.h"
#include "cvsys_run.h"
#include "elc_evtx_reader.h"
#include "elc_hosts.h"
#include "elc_perf.h"
#include "elc_render.h"
#include "evtx/plat_evt.h"
#include "log_records.h"
#include "net/plat_hostnet.h"
#include "registry/plat_registry.h"

namespace {

TEST(ElcV2, BlockSizeIsBoundedAndNeverZero) {
  EXPECT_EQ(elc_v2_block_size(0), 512u);  // absent setting
  EXPECT_EQ(elc_v2_block_size(1), 1u);
  EXPECT_EQ(elc_v2_block_size(1000), 512u);
}

TEST(ElcV2, ClassicWatermarkUpgrade) {
  struct row {
    uint64_t watermark, newest, want;
  } rows[] = {
      {100, 0x100000050ull, 0x64},             // low part above newest's: one high step back
      {100, 0x100000200ull, 0x100000064ull},   // below: newest's high part
      {100, 0x50, 100},                        // high part 0 stays 0
      {0x1000, 0x50, 0x1000},                  // above newest, no high part to borrow from
      {0x7FFFFFFF00000010ull, 0x300000020ull, 0x300000010ull},  // only the low half counts
  };
  for (const row &r : rows) EXPECT_EQ(elc_upgrade_watermark(r.watermark, r.newest), r.want) << r.watermark;
}

TEST(ElcV2, ReadPositions) {
  struct row {
    uint64_t oldest, newest, watermark, want;
  } rows[] = {
      {1, 10, 0, 0},     // no watermark: from the first event
      {1, 10, 5, 5},     // inside
      {1, 10, 10, 10},   // at the newest: nothing to read
      {5, 10, 4, 4},     // just below the oldest: nothing lost
      {5, 10, 3, 0},     // events 4 lost
      {5, 10, 11, 0},    // ahead of the newest (cleared, replaced)
      {0, 0, 7, 0},      // empty channel
  };
  for (const row &r : rows)
    EXPECT_EQ(elc_fix_log_positions_v2(r.oldest, r.newest, r.watermark, "c", "h"), r.want)
        << r.oldest << " " << r.newest << " " << r.watermark;
}

TEST(ElcV2, BuiltinNamesAndKeywords) {
  EXPECT_STREQ(elc_builtin_level_name(0), "Information");
  EXPECT_STREQ(elc_builtin_level_name(5), "Verbose");
  EXPECT_STREQ(elc_builtin_level_name(15), "ReservedLevel15");
  EXPECT_EQ(elc_builtin_level_name(16), nullptr);
  EXPECT_STREQ(elc_builtin_opcode_name(9), "Send");
  EXPECT_EQ(elc_builtin_opcode_name(10), nullptr);
  const std::vector<std::pair<uint64_t, std::string>> names = {{1, "Net"}, {1ull << 40, "Far"}};
  EXPECT_EQ(elc_keywords_text(0, names), "");
  // Standard names in table order (Classic first), then the publisher's by bit.
  EXPECT_EQ(elc_keywords_text(0x00A0010000000001ull, names), "Classic, Audit Success, Net, Far");
  EXPECT_EQ(elc_keywords_text(1ull << 41, names), "");
}

TEST(ElcV2, SeventeenFieldLine) {
  elc_v2_event ev;
  ev.record_id = 0x100000001ull;
  ev.event_id = 0x10064;  // the low 16 bits are written
  ev.submit_time = "Wed May 01 10:20:30 PDT 2013";
  ev.provider = "P";
  ev.computer = "pc";
  ev.level_text = "Error";
  ev.task_text = "None";
  ev.opcode_text = "Info";
  ev.keywords_text = "Classic";
  ev.binary_text = "010AFF";
  ev.message = "a\tb\r\nc";
  std::string line;
  ASSERT_GT(elc_build_v2_line("Win 7", "Ch/Op", 42, ev, &line), 0);
  const std::string tail =
      "Win7\t0\tCh/Op\t42\tWed May 01 10:20:30 PDT 2013\t100\tP\tUnknown\tUnknown\tError\tpc\tNone\tInfo\tClassic\t"
      "010AFF\ta b  c\t4294967297";
  const size_t pos = tail.find("010AFF");
  EXPECT_EQ(line, "[binary@52810 data=\"" + std::to_string(pos) + ":6\"]" + tail);
  ev.binary_text.clear();
  ASSERT_GT(elc_build_v2_line("Win 7", "Ch/Op", 42, ev, &line), 0);
  EXPECT_EQ(line.substr(0, 5), "Win7\t");
}

// The local host of a one-source configuration, bound on a newer machine
// root, with an empty batch buffer.
void bind_local(host_entry **out) {
  elc_config::source_config_list list;
  list.add_elem()->set_source_id("local");
  std::map<std::string, std::string> errors;
  ASSERT_TRUE(elc_process_sources(list, &errors));
  host_entry *h = elc_find_host("local");
  ASSERT_NE(h, nullptr);
  bool wide = false;
  ASSERT_EQ(do_bind(h, &wide), 0);
  ASSERT_EQ(h->collection_mode, ELC_MODE_V2_CRIMSON);
  elc_batch_init();
  elc_batch()->used = 0;
  *out = h;
}

// Blocks above what a session may return at once (1734) are asked for
// again with half the events until they pass; every event arrives once.
struct ElcV2Session : CvsysRoot {
  void SetUp() override {
    CvsysRoot::SetUp();
    ASSERT_EQ(run_plain({"--root", root_, "init"}).code, 0);
    const std::string host_root = root_ + "/hosts/127.0.0.2";
    std::filesystem::create_directories(host_root + "/c/Windows/System32/winevt/Logs");
    plat_hkey hive = nullptr, k = nullptr;
    ASSERT_EQ(plat_reg_open_machine_hive("127.0.0.2", &hive), 0);
    const std::string key = std::string(PLAT_EVT_CHANNELS_KEY) + "\\Application";
    ASSERT_EQ(plat_reg_create_key(hive, key.c_str(), PLAT_KEY_ALL_ACCESS, &k, nullptr), 0);
    plat_reg_close_key(k);
    ASSERT_EQ(plat_reg_create_key(hive, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WINEVT",
                                  PLAT_KEY_ALL_ACCESS, &k, nullptr),
              0);
    uint32_t limit = 20000;
    ASSERT_EQ(plat_reg_set_value(k, "SessionMaxBytesPerCall", PLAT_REG_DWORD, &limit, 4), 0);
    plat_reg_close_key(k);
    plat_reg_close_key(hive);
    // The host's event-log service answers the session.
    ASSERT_EQ(plat_host_daemon_spawn("127.0.0.2", &daemon_), 0u);
  }
  void TearDown() override {
    if (daemon_ != 0) plat_host_daemon_stop(daemon_);
    CvsysRoot::TearDown();
  }
  pid_t daemon_ = 0;
};

TEST_F(ElcV2Session, BlocksAreHalvedUntilTheSessionTakesThem) {
  plat_evt_rpc_login login{u"127.0.0.2", nullptr, u"", nullptr, 1};
  plat_evt_handle s = nullptr;
  ASSERT_EQ(plat_evt_open_session(PLAT_EVT_RPC_LOGIN, &login, 0, 0, &s), 0u);
  plat_evtx_new_event ev;
  ev.provider_name = u"Filler";
  ev.event_id = 3;
  ev.channel = u"Application";
  ev.data.push_back({u"", {PLAT_EVTX_UINT32, {7, 0, 0, 0}}});
  ASSERT_EQ(plat_evt_write_channel(s, "Application", std::vector<plat_evtx_new_event>(300, ev), nullptr), 0u);

  host_entry *h = nullptr;
  ASSERT_NO_FATAL_FAILURE(bind_local(&h));
  uint64_t watermark = 0, created = 0;
  uint32_t flags = 0, count = 0;
  ASSERT_EQ(elc_collect_v2_session(h, s, "Application", &watermark, &created, false, 1000, &flags, elc_batch(),
                                   &count, false),
            0);
  EXPECT_EQ(count, 300u);
  EXPECT_EQ(watermark, 300u);
  EXPECT_EQ(flags & 1u, 0u);
  // The records' EventRecordIDs (the last field), in order.
  const elc_batch_buffer *b = elc_batch();
  size_t at = 0;
  uint64_t next = 1;
  auto u32 = [b](size_t i) {
    uint32_t v = 0;
    for (int k = 3; k >= 0; k--) v = v << 8 | static_cast<uint8_t>(b->data[i + k]);
    return v;
  };
  while (at + 8 <= b->used) {
    at += 4 + u32(at);
    const std::string line(b->data + at + 4, u32(at));
    at += 4 + line.size();
    EXPECT_EQ(line.substr(line.rfind('\t') + 1), std::to_string(next));
    next++;
  }
  EXPECT_EQ(next, 301u);
  plat_evt_close(s);
}

// The reader's inner operations are timed under the collection's root:
// one read, one block asked for, each of the 300 events' steps once, the
// publisher looked up once per run of events from one provider; every
// node is logged with its count. A discovery counts one step per channel
// enumerated.
struct ElcV2Timing : CvsysRoot {};

TEST_F(ElcV2Timing, InnerOperationsAreCountedAndLogged) {
  ASSERT_EQ(run_plain({"--root", root_, "init"}).code, 0);
  plat_evtx_new_event ev;
  ev.event_id = 3;
  ev.channel = u"Application";
  ev.data.push_back({u"", {PLAT_EVTX_UINT32, {7, 0, 0, 0}}});
  for (const char16_t *provider : {u"Alpha", u"Beta", u"Alpha"}) {
    ev.provider_name = provider;
    ASSERT_EQ(plat_evt_write_channel(nullptr, "Application", std::vector<plat_evtx_new_event>(100, ev), nullptr), 0u);
  }
  host_entry *h = nullptr;
  ASSERT_NO_FATAL_FAILURE(bind_local(&h));

  cvtest::log_capture capture(CVC_LOG_TRACE);
  elc_perf_init();
  cvtest::take_logs();
  uint64_t watermark = 0, created = 0;
  uint32_t flags = 0, count = 0;
  {
    elc_perf_root root(ELC_PERF_V2_COLLECT);
    ASSERT_EQ(elc_collect_v2(h, "Application", &watermark, &created, false, 1000, &flags, elc_batch(), &count, false),
              0);
  }
  const auto logs = cvtest::take_logs();
  EXPECT_EQ(count, 300u);
  struct row {
    elc_perf_id node;
    uint64_t ops;
  } rows[] = {
      {ELC_PERF_V2_COLLECT, 1},          {ELC_PERF_V2_READ_EVENTS, 1},    {ELC_PERF_V2_READ_EVENT_TO_BUFF, 1},
      {ELC_PERF_V2_FIND_PUBLISHER, 3},   {ELC_PERF_V2_EXTRACT_PARAMS, 300}, {ELC_PERF_V2_EXTRACT_EVENT, 300},
      {ELC_PERF_V2_EXTRACT_PROVIDER_PROPS, 300}, {ELC_PERF_V2_DECODE_TO_SYSLOG, 300},
  };
  const elc_perf_node &read = elc_perf_node_of(ELC_PERF_V2_READ_EVENTS);
  uint64_t inner = 0;
  for (const row &r : rows) {
    const elc_perf_node &n = elc_perf_node_of(r.node);
    SCOPED_TRACE(n.name);
    EXPECT_EQ(n.ops, r.ops);
    EXPECT_GT(n.ticks, 0u);
    if (r.node > ELC_PERF_V2_READ_EVENTS) inner += n.ticks;
    const uint64_t millis = n.ticks / 1000000;
    const std::string line =
        r.ops < 2 ? "[PERFORMANCE] [" + std::string(n.name) + "] " + std::to_string(n.ticks) + " ticks, " +
                        std::to_string(millis) + " millis"
                  : "[PERFORMANCE] [" + std::string(n.name) + "] " + std::to_string(r.ops) + " operations, " +
                        std::to_string(millis) + " millis, " + std::to_string(millis * 1000 / r.ops) + " micros/op";
    EXPECT_TRUE(cvtest::has_log(logs, r.ops < 2 ? "ELC01305T" : "ELC01304T", line)) << line;
  }
  EXPECT_LE(inner, read.ticks) << "the steps run inside the read";
  EXPECT_LE(read.ticks, elc_perf_node_of(ELC_PERF_V2_COLLECT).ticks);

  std::vector<std::string> names;
  ASSERT_GT(elc_discover(h, &names), 0);
  // Every listed channel took a step, and so did the enumeration's end.
  EXPECT_GT(elc_perf_node_of(ELC_PERF_V2_DISCOVER_ONE_LOG).ops, names.size());
}

}  // namespace
