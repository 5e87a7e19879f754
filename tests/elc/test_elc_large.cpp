// A classic log of a million records (CV_ELC_LARGE_RECORDS sets another
// count) collected by the real cv-elc: with a batch size of 1 each request
// brings the next record alone, and without a limit request after request
// brings every record exactly once, in order, each request bounded by the
// batch buffer. The log is written through the platform's event-log writer.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "devctl_records.h"
#include "elc_proto.piqi.pb.h"
#include "eventlog/plat_eventlog.h"
#include "registry/plat_registry.h"
#include "text/plat_utf16.h"

#define CV_FFC_PATH CV_ELC_PATH
#include "ffc_agent.h"

namespace {

using namespace std::chrono_literals;

// The sanitizer build runs every step about ten times slower; there the
// default is a tenth of the records, which still needs many full batches.
#ifdef CV_ELC_LARGE_DEFAULT
constexpr uint32_t kDefaultRecords = CV_ELC_LARGE_DEFAULT;
#else
constexpr uint32_t kDefaultRecords = 1000000;
#endif

uint32_t record_count() {
  const char *v = std::getenv("CV_ELC_LARGE_RECORDS");
  if (v == nullptr || *v == '\0') return kDefaultRecords;
  return static_cast<uint32_t>(std::strtoul(v, nullptr, 10));
}

struct reply {
  bool ok = false;
  common_proto::collect_output out;
  std::vector<devctl::collected_record> recs;
  size_t bytes = 0;  // of the records section
};

TEST(elc_large, MillionRecordLogWithBatchSizeOneAndWithoutLimit) {
  const uint32_t n = record_count();
  ASSERT_GT(n, 3u);
  ffctest::ffc_agent agent;
  ASSERT_TRUE(agent.start_controller());
  setenv("CVSYS_ROOT", agent.root.c_str(), 1);
  {
    FILE *p = popen(("TZ=UTC '" CVSYS_PATH "' --root '" + agent.root + "' init --windows-version 5.2 2>&1")
                        .c_str(),
                    "r");
    ASSERT_NE(p, nullptr);
    char buf[4096];
    while (fread(buf, 1, sizeof buf, p) > 0) {
    }
    const int st = pclose(p);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  // Room for every record: no wrap.
  plat_hkey k = nullptr;
  ASSERT_EQ(plat_reg_open_key(PLAT_HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application",
                              PLAT_KEY_ALL_ACCESS, &k),
            0);
  const uint32_t max_size = 1u << 30;
  ASSERT_EQ(plat_reg_set_value(k, "MaxSize", PLAT_REG_DWORD, &max_size, sizeof max_size), 0);
  plat_reg_close_key(k);
  plat_heventlog log = nullptr;
  ASSERT_EQ(plat_event_log_open_admin(nullptr, "Application", "Bulk", &log), 0);
  for (uint32_t i = 1; i <= n; i++) {
    plat_event_report ev;
    ev.type = PLAT_EVENTLOG_INFORMATION_TYPE;
    ev.event_id = 1000 + i % 7;
    ev.strings = {u"item", plat_utf8_to_utf16(std::to_string(i))};
    ev.time_generated = 1367428830 + i;
    ASSERT_EQ(plat_report_event(log, ev, nullptr), 0) << "record " << i;
  }
  plat_close_event_log(log);

  ASSERT_TRUE(agent.start().has_value()) << "no check-in from cv-elc";
  elc_proto::config_input cfg;
  for (const auto &[id, batch] : {std::pair<const char *, uint32_t>{"one", 1}, {"all", 0xFFFFFFFFu}}) {
    elc_config::source_config *s = cfg.mutable_source_config_list()->add_elem();
    s->set_source_id(id);
    s->set_skip_historical(false);
    s->set_collection_batch_size(batch);
  }
  auto r = agent.request("elc_config", cfg);
  ASSERT_TRUE(r && r->is_response("elc_config", cvc_proto::status_ok)) << devctl::describe(r);

  auto collect = [&](const char *source, const std::string *state) {
    common_proto::collect_input in;
    in.set_source_id(source);
    in.set_stream_id("Application");
    if (state != nullptr) in.set_previous_stream_state(*state);
    reply c;
    // A full batch takes long in sanitizer builds: more time than the
    // harness's usual wait.
    std::optional<devctl::received> a;
    if (agent.ctl.answer(devctl::answer::request("elc_collect", in))) a = agent.ctl.next(300s);
    EXPECT_TRUE(a.has_value());
    if (!a || !a->is_response("elc_collect", cvc_proto::status_ok)) return c;
    c.ok = a->pkt().parse_body(c.out);
    std::string err;
    if (const devctl::section *s = a->find_section("formatted_ts_logs")) {
      c.bytes = s->data.size();
      EXPECT_TRUE(devctl::parse_formatted_ts_logs(s->data, c.recs, err, devctl::record_format::event_line))
          << err;
    }
    return c;
  };
  auto number_of = [](const devctl::collected_record &rec) -> uint64_t {
    const std::string *f = devctl::event_field(rec, "record_number");
    return f != nullptr ? std::stoull(*f) : 0;
  };

  // Batch size 1: the oldest record, then each next one alone.
  std::string state;
  for (uint64_t want = 1; want <= 3; want++) {
    reply c = collect("one", want == 1 ? nullptr : &state);
    ASSERT_TRUE(c.ok);
    ASSERT_EQ(c.out.collected_events_count(), 1u);
    ASSERT_EQ(c.recs.size(), 1u);
    EXPECT_EQ(number_of(c.recs[0]), want);
    EXPECT_EQ(*devctl::event_field(c.recs[0], "message"), "item " + std::to_string(want) + " ");
    EXPECT_FALSE(c.out.is_end_of_stream());
    state = c.out.new_stream_state();
  }

  // No limit: request after request until the end, every record once.
  constexpr size_t kBatchBuffer = 10u << 20;
  uint64_t next = 1, requests = 0, total_bytes = 0;
  state.clear();
  for (;;) {
    reply c = collect("all", requests == 0 ? nullptr : &state);
    ASSERT_TRUE(c.ok) << "request " << requests;
    requests++;
    ASSERT_EQ(c.out.collected_events_count(), c.recs.size());
    EXPECT_LE(c.bytes, kBatchBuffer);
    total_bytes += c.bytes;
    for (const devctl::collected_record &rec : c.recs) {
      ASSERT_EQ(number_of(rec), next) << "request " << requests;
      next++;
    }
    state = c.out.new_stream_state();
    if (c.out.is_end_of_stream()) break;
    ASSERT_LT(requests, n) << "no end of stream";
  }
  EXPECT_EQ(next, static_cast<uint64_t>(n) + 1) << "every record once";
  if (total_bytes > kBatchBuffer) {
    EXPECT_GT(requests, 1u) << "a batch holds at most the buffer's 10 MiB";
  }
  elc_proto::stream_state st;
  ASSERT_TRUE(st.ParseFromString(state));
  EXPECT_EQ(st.event_id(), n);
  // Nothing more: an empty answer at the end of the stream.
  reply last = collect("all", &state);
  ASSERT_TRUE(last.ok);
  EXPECT_EQ(last.out.collected_events_count(), 0u);
  EXPECT_TRUE(last.out.is_end_of_stream());
}

}  // namespace
