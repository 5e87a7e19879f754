// The controller's store (SQLite) and the collected records: the
// "formatted_ts_logs" layout and the JSON lines file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>

#include "devctl_records.h"
#include "devctl_store.h"
#include "ffc_proto.piqi.pb.h"
#include "program_support.h"

namespace {

using namespace std::chrono_literals;

// State is keyed by agent, source and stream together. The puts below differ in one part at a time
// to show that the parts are kept apart.
TEST(DevctlStore, StreamStatesRoundTripPerAgentSourceAndStreamAndSurviveReopening) {
  devprog::temp_dir dir;
  const std::string path = dir.path + "/s.db";
  const auto t = std::chrono::system_clock::time_point(1714550400s);  // 2024-05-01T08:00:00Z
  ffc_proto::stream_state st;
  st.set_filename("app.log.1");
  st.set_offset(4096);
  st.set_checksum_buffer_size(64);
  // A serialized ffc_proto::stream_state, which states() decodes into readable file and offset
  // columns.
  const std::string ffc_state = st.SerializeAsString();
  // The explicit length of 8 keeps the leading NUL byte; built from a char pointer alone, the
  // string would stop there.
  const std::string binary("\x00\xff\x01state", 8);  // not a flat-file state
  {
    // This store is closed at the end of the block, before the file's permissions are checked and
    // before a second store reopens the file to show the data persisted.
    devctl::store db;
    std::string err;
    ASSERT_TRUE(db.open(path, &err)) << err;
    std::string got;
    // get_state returns 0 when no row exists and 1 when one is found, filling got.
    EXPECT_EQ(db.get_state("ffc", "s", "a.log*", got, &err), 0);  // nothing yet
    ASSERT_TRUE(db.put_state("ffc", "s", "a.log*", "old", t, &err)) << err;
    // A second put for the same three keys replaces the row. Its time t + 1s is what states()
    // later reports as updated.
    ASSERT_TRUE(db.put_state("ffc", "s", "a.log*", ffc_state, t + 1s, &err)) << err;  // replaces
    ASSERT_TRUE(db.put_state("ffc", "s", "b.log", binary, t, &err)) << err;
    ASSERT_TRUE(db.put_state("ffc2", "s", "a.log*", "other agent", t, &err)) << err;
  }
  struct stat sb {};
  ASSERT_EQ(stat(path.c_str(), &sb), 0);
  // The mask 077 covers the group and other permission bits, and all of them must be clear.
  EXPECT_EQ(sb.st_mode & 077, 0u) << "the database is owner-only";

  devctl::store db;
  std::string err, got;
  ASSERT_TRUE(db.open(path, &err)) << err;
  ASSERT_EQ(db.get_state("ffc", "s", "a.log*", got, &err), 1);
  EXPECT_EQ(got, ffc_state);
  ASSERT_EQ(db.get_state("ffc", "s", "b.log", got, &err), 1);
  EXPECT_EQ(got, binary) << "states are opaque bytes, kept exactly";
  ASSERT_EQ(db.get_state("ffc2", "s", "a.log*", got, &err), 1);
  EXPECT_EQ(got, "other agent");
  // Same agent and stream but another source: not found.
  EXPECT_EQ(db.get_state("ffc", "other", "a.log*", got, &err), 0);

  const std::vector<devctl::state_row> rows = db.states();
  // Three rows, not four, because the second put for "a.log*" replaced the first.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].stream, "a.log*");
  EXPECT_EQ(rows[0].file, "app.log.1");  // readable columns for a flat-file state
  EXPECT_EQ(rows[0].offset, 4096u);
  // The time comes from the replacing put, one second after t, written in UTC with milliseconds.
  EXPECT_EQ(rows[0].updated, "2024-05-01T08:00:01.000Z");
  // The opaque binary state does not decode as a flat-file state, so its file column is empty.
  EXPECT_FALSE(rows[1].file.has_value());
}

TEST(DevctlStore, HealthUpdatesLogRecordsAndEventsAreKept) {
  devprog::temp_dir dir;
  devctl::store db;
  std::string err;
  ASSERT_TRUE(db.open(dir.path + "/s.db", &err)) << err;
  const auto t = std::chrono::system_clock::time_point(1714550400s);
  cvc_health::status_update u;
  u.set_status(cvc_health::STATUS_ERROR);
  // agent_time is the update's own timestamp, kept apart from the receive time t passed to
  // add_health.
  u.set_timestamp(1714550399);
  auto *i = u.add_item();
  i->set_type(cvc_health::ERROR_UPDATE);
  i->set_details("FFC00010 Host 'x' has no been registered");
  i = u.add_item();
  i->set_type(cvc_health::WARNING_UPDATE);
  i->set_details("second");
  // add_health keeps the status, the agent time and each item as a type and details pair, in
  // order.
  ASSERT_TRUE(db.add_health("ffc", t, u, &err)) << err;
  // add_logs takes pairs of agent time and text; each pair becomes one row.
  ASSERT_TRUE(db.add_logs("master", t, {{1714550000, "AMD00308I [init] master init ok"}, {1714550001, "two"}}, &err))
      << err;
  ASSERT_TRUE(db.add_event("ffc", t, "error", "collecting s/a failed", &err)) << err;

  const auto h = db.health();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].agent, "ffc");
  EXPECT_EQ(h[0].status, cvc_health::STATUS_ERROR);
  EXPECT_EQ(h[0].agent_time, 1714550399u);
  ASSERT_EQ(h[0].items.size(), 2u);
  EXPECT_EQ(h[0].items[0].second, "FFC00010 Host 'x' has no been registered");
  EXPECT_EQ(h[0].items[1].first, cvc_health::WARNING_UPDATE);
  const auto l = db.logs();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].agent, "master");
  EXPECT_EQ(l[0].time, 1714550000u);
  EXPECT_EQ(l[1].text, "two");
  const auto e = db.events();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].level, "error");
  // received is t formatted in UTC with milliseconds.
  EXPECT_EQ(e[0].received, "2024-05-01T08:00:00.000Z");
}

TEST(DevctlStore, OpeningAnImpossiblePathIsAnError) {
  devctl::store db;
  std::string err;
  EXPECT_FALSE(db.open("/nonexistent/dir/s.db", &err));
  // The error message names the path that could not be opened.
  EXPECT_NE(err.find("/nonexistent/dir/s.db"), std::string::npos) << err;
}

// Three records are encoded and then parsed back. Each text is application TAB file TAB message,
// with optional bracketed markers in front.
TEST(DevctlRecords, FormattedRecordsSplitIntoTheirParts) {
  std::vector<devctl::collected_record> in(3);
  in[0].timestamp = "2024-05-01T08:00:37-00:00";
  in[0].text = "app\tapp.log\tline one";
  in[1].timestamp = "2024-05-01T08:01:14+02:00";
  in[1].text = "[multi-line@52810 lb=\"15,20\" bc=\"0x0D0x0A\"]app\tw.log\tfirst next";
  in[2].timestamp = "";
  // An empty timestamp and two stacked markers: truncated takes its count, multi-line takes its
  // line ends, and the message keeps its extra TAB.
  in[2].text = "[truncated@52810 nb=\"7239\"][multi-line@52810 lb=\"9\" bc=\"0x0A\"]a\tb\tx\ty";
  std::vector<devctl::collected_record> out;
  std::string err;
  ASSERT_TRUE(devctl::parse_formatted_ts_logs(devctl::encode_formatted_ts_logs(in), out, err)) << err;
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].timestamp, in[0].timestamp);
  EXPECT_EQ(out[0].application, "app");
  EXPECT_EQ(out[0].file, "app.log");
  EXPECT_EQ(out[0].message, "line one");
  // Without a truncated marker, truncated tests false.
  EXPECT_FALSE(out[0].truncated);
  EXPECT_EQ(out[1].line_ends, (std::vector<std::uint64_t>{15, 20}));
  EXPECT_EQ(out[1].line_end_text, "0x0D0x0A");
  EXPECT_EQ(out[1].file, "w.log");
  EXPECT_EQ(out[2].truncated, 7239u);
  EXPECT_EQ(out[2].line_ends, (std::vector<std::uint64_t>{9}));
  EXPECT_EQ(out[2].message, "x\ty") << "only the first two TABs separate fields";
}

// Every event-line layout names each of its fields once, and never with a
// key the JSON line already uses for the record's origin.
TEST(DevctlRecords, EventLineLayoutsNameEveryFieldOnce) {
  // own lists the keys a JSON line already uses for the record's origin and body; no layout field
  // may reuse them.
  const std::set<std::string> own = {"received", "agent", "source", "stream", "timestamp", "text",
                                     "layout", "binary_position", "binary_length"};
  int layouts = 0;
  // event_line_layout is looked up by field count, and nullptr means that count has no layout.
  // Counts 0 to 64 are probed.
  for (std::size_t n = 0; n <= 64; ++n) {
    const devctl::line_layout *l = devctl::event_line_layout(n);
    if (l == nullptr) continue;
    SCOPED_TRACE(l->kind);
    ++layouts;
    // A layout's count equals the field count it was found under.
    EXPECT_EQ(l->count, n);
    std::set<std::string> names;
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_TRUE(names.insert(l->names[i]).second) << l->names[i];
      EXPECT_EQ(own.count(l->names[i]), 0u) << l->names[i];
    }
  }
  EXPECT_GE(layouts, 1);
  ASSERT_NE(devctl::event_line_layout(15), nullptr) << "the classic line";
  ASSERT_NE(devctl::event_line_layout(17), nullptr) << "the channel line";
}

// The binary marker is taken from the first field only when it is whole.
TEST(DevctlRecords, BinaryMarkerOfAnEventLine) {
  // rest holds fourteen TAB-separated fields; with the tested first field there are fifteen, the
  // count of the classic layout.
  const std::string rest = "\t0\tApplication\t1\tT\t2\tSvc\tU\tUser\tError\tPC\tNone\tAB\tm\t1";
  struct {
    std::string first;
    std::string os_name;
    std::optional<std::uint64_t> position, length;
  } cases[] = {
      {"[binary@52810 data=\"57:2\"]OS", "OS", 57, 2},
      {"OS", "OS", std::nullopt, std::nullopt},
      {"[binary@52810 data=\"x:2\"]OS", "[binary@52810 data=\"x:2\"]OS", std::nullopt, std::nullopt},
      {"[binary@52810 data=\"5:2\"OS", "[binary@52810 data=\"5:2\"OS", std::nullopt, std::nullopt},
      {"[binary@52810 data=\"99999999999999999999999:2\"]OS",
       "[binary@52810 data=\"99999999999999999999999:2\"]OS", std::nullopt, std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.first);
    // Built from a timestamp "t" and the whole line; split_event_line picks the layout and reads
    // any binary marker from the first field.
    devctl::collected_record r{"t", c.first + rest};
    devctl::split_event_line(r);
    ASSERT_NE(r.layout, nullptr);
    EXPECT_EQ(*devctl::event_field(r, "os_name"), c.os_name);
    EXPECT_EQ(*devctl::event_field(r, "binary"), "AB");
    EXPECT_EQ(r.binary_position, c.position);
    EXPECT_EQ(r.binary_length, c.length);
    // binary_position appears in the JSON only when the marker was read whole; for the malformed,
    // non-numeric or overflowing markers, the first field is kept unchanged.
    const nlohmann::json j = nlohmann::json::parse(devctl::record_json_line(r, {"elc", "h", "Application", {}}));
    EXPECT_EQ(j["os_name"], c.os_name);
    EXPECT_EQ(j.contains("binary_position"), c.position.has_value());
  }
  // Fourteen fields: no layout, no field keys.
  devctl::collected_record short_line{"t", "OS" + rest.substr(0, rest.rfind('\t'))};
  // Dropping the last field leaves fourteen, a count with no layout.
  devctl::split_event_line(short_line);
  EXPECT_EQ(short_line.layout, nullptr);
  EXPECT_EQ(devctl::event_field(short_line, "message"), nullptr);
  EXPECT_FALSE(nlohmann::json::parse(devctl::record_json_line(short_line, {})).contains("os_name"));
}

TEST(DevctlRecords, LengthsRunningPastTheDataAreRejected) {
  std::vector<devctl::collected_record> one(1);
  one[0].timestamp = "2024-05-01T08:00:37-00:00";
  one[0].text = "app\tf\tm";
  // good is a valid one-record encoding; each bad case is made from it or from bytes whose stated
  // lengths run past the end.
  const std::string good = devctl::encode_formatted_ts_logs(one);
  struct bad_case {
    const char *what;
    std::string data;
    const char *message;
  };
  const std::vector<bad_case> cases = {
      {"cut inside the text", good + good.substr(0, good.size() - 1), "record 2 at offset"},
      {"cut inside the time length", good + std::string("\x05\x00", 2), "time text length"},
      {"huge time length", std::string("\xff\xff\xff\xff", 4) + "x", "time text length"},
      {"huge record length", std::string("\x01\x00\x00\x00", 4) + "T" + std::string("\xff\xff\xff\x7f", 4),
       "record length"},
  };
  for (const bad_case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<devctl::collected_record> out;
    std::string err;
    // Parsing must fail, and the message names the length or record that ran past the data.
    EXPECT_FALSE(devctl::parse_formatted_ts_logs(c.data, out, err));
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
}

TEST(DevctlRecords, JsonLinesAreAppendedOnePerRecord) {
  devprog::temp_dir dir;
  const std::string path = dir.path + "/r.jsonl";
  devctl::collected_record r;
  r.timestamp = "2024-05-01T08:00:37-00:00";
  // The text has a multi-line marker, quotes that need escaping and a byte that is not UTF-8.
  r.text = "[multi-line@52810 lb=\"12,16\" bc=\"0x0A\"]app\tapp.log\t\"quoted\" x \xff";
  // split_record_text fills application, file, message and line_ends from the text.
  devctl::split_record_text(r);
  // The origin time has millisecond precision, which gives received its ".123Z".
  const devctl::record_origin o{"ffc", "src", "app.log*", std::chrono::system_clock::time_point(1714550400123ms)};
  {
    devctl::record_file f;
    std::string err;
    ASSERT_TRUE(f.open(path, &err)) << err;
    ASSERT_TRUE(f.append({devctl::record_json_line(r, o)}, &err)) << err;
  }
  struct stat sb {};
  ASSERT_EQ(stat(path.c_str(), &sb), 0);
  // Checked after the first file object is closed, once the file has been created.
  EXPECT_EQ(sb.st_mode & 077, 0u) << "the records file holds log text: owner-only";
  {
    devctl::record_file f;  // a second run appends
    std::string err;
    ASSERT_TRUE(f.open(path, &err)) << err;
    // Two more lines are added to the one already written.
    ASSERT_TRUE(f.append({devctl::record_json_line(r, o), devctl::record_json_line(r, o)}, &err)) << err;
  }
  std::ifstream in(path);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    // Parsing with exceptions off makes an invalid line come back as discarded instead of
    // throwing.
    const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line;
    EXPECT_EQ(j["received"], "2024-05-01T08:00:00.123Z");
    EXPECT_EQ(j["agent"], "ffc");
    EXPECT_EQ(j["source"], "src");
    EXPECT_EQ(j["stream"], "app.log*");
    EXPECT_EQ(j["timestamp"], "2024-05-01T08:00:37-00:00");
    EXPECT_EQ(j["file"], "app.log");
    // a byte that is not UTF-8 becomes U+FFFD instead of breaking the line
    EXPECT_EQ(j["message"], "\"quoted\" x \xef\xbf\xbd");
    EXPECT_EQ(j["line_ends"], nlohmann::json::array({12, 16}));
    // text keeps the raw record, markers included, next to the split fields.
    EXPECT_EQ(j["text"].get<std::string>().rfind("[multi-line@52810", 0), 0u);
  }
  // One line from the first open and two from the second: reopening appends and does not truncate.
  EXPECT_EQ(n, 3);
}

TEST(DevctlRecords, UnwritableRecordsFileIsAnError) {
  devctl::record_file f;
  std::string err;
  EXPECT_FALSE(f.open("/nonexistent/dir/r.jsonl", &err));
  // The error names the path that could not be opened.
  EXPECT_NE(err.find("/nonexistent/dir/r.jsonl"), std::string::npos) << err;
}

}  // namespace
