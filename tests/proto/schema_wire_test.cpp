// Wire-level checks of every schema, library and product alike.
//
// Messages are hand-encoded here from field numbers and wire types, so a
// wrong number, wire type, label, default or integer width in a .proto file
// shows up as a parse result or a value that differs from what the
// controller (and the stored configurations) put on the wire.

#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common_proto.piqi.pb.h"
#include "cvc_config.piqi.pb.h"
#include "cvc_control_proto.piqi.pb.h"
#include "cvc_health.piqi.pb.h"
#include "cvc_proto.piqi.pb.h"
#include "dict.piqi.pb.h"
#include "elc_config.piqi.pb.h"
#include "elc_proto.piqi.pb.h"
#include "ffc_config.piqi.pb.h"
#include "ffc_proto.piqi.pb.h"
#include "host_metadata.piqi.pb.h"
#include "master_proto.piqi.pb.h"

namespace {

// Framing is generated for the lite runtime; everything else carries
// descriptors (print-config prints product configurations as text).
static_assert(!std::is_base_of_v<google::protobuf::Message, cvc_proto::header>);
static_assert(std::is_base_of_v<google::protobuf::Message, cvc_config::config>);
static_assert(std::is_base_of_v<google::protobuf::Message, master_proto::config_input>);
static_assert(std::is_base_of_v<google::protobuf::Message, ffc_proto::stream_state>);
static_assert(std::is_base_of_v<google::protobuf::Message, ffc_config::source_config>);
static_assert(std::is_base_of_v<google::protobuf::Message, elc_proto::stream_state>);
static_assert(std::is_base_of_v<google::protobuf::Message, elc_config::source_config>);

// ---- hand encoding -------------------------------------------------------

std::string varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}

// Field with wire type 0 (varint: integers, bools, enums).
std::string V(uint32_t field, uint64_t value) {
  return varint(uint64_t{field} << 3 | 0) + varint(value);
}

// Field with wire type 2 (strings, bytes, nested messages).
std::string L(uint32_t field, std::string_view body) {
  return varint(uint64_t{field} << 3 | 2) + varint(body.size()) + std::string(body);
}

std::string test_name(std::string s) {
  for (char& c : s)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return s;
}

// Smallest valid encodings of messages used as nested fields.
const std::string kRequest = L(1, "ffc_collect");
const std::string kMessage = L(1, "cvc_ready") + L(3, "ffc0");
const std::string kResponse = V(1, 200) + L(101, "ffc0") + L(102, "ffc_collect");
const std::string kLibConfig = V(1, 4) + V(2, 0) + V(4, 6);
const std::string kMetadata = L(2, "sha1");
const std::string kElem = L(1, "key");
const std::string kValue = L(3, "text");
const std::string kHealthItem = V(1, 1) + L(2, "disk full");
const std::string kCollectInput = L(1, "src-1");
const std::string kCollectOutput = L(1, "src-1") + L(3, "state") + V(4, 1) + V(5, 7);
const std::string kCollectError = L(1, "Collect error") + L(2, "src-1");
const std::string kClient = L(1, "ffc") + V(2, 2);
const std::string kHourMinute = V(1, 23) + V(2, 59);
const std::string kCredentials = L(1, "CORP\\collector") + L(2, "secret");
const std::string kSplitSpec = V(1, 1);
const std::string kStream = L(1, "app*.log") + L(3, kSplitSpec);
const std::string kFfcSource = L(2, "C:\\logs") + L(3, "billing") + L(4, kStream);
const std::string kSourceConfig = L(1, "src-1");

// ---- schema shape: numbers, wire types and labels -------------------------

struct Field {
  const char* name;
  std::string wire;
  bool required;
};

struct ParseOutcome {
  bool ok;
  bool clean;  // no field landed among the unknown fields
};

struct ShapeCase {
  std::string message;
  std::vector<Field> fields;
  std::function<ParseOutcome(const std::string&)> parse;
};

template <class T>
ShapeCase shape(std::vector<Field> fields) {
  return {T().GetTypeName(), std::move(fields), [](const std::string& bytes) {
            google::protobuf::LogSilencer quiet;  // failures here are expected
            T m;
            bool ok = m.ParseFromString(bytes);
            return ParseOutcome{ok, m.unknown_fields().empty()};
          }};
}

Field R(const char* name, std::string wire) { return {name, std::move(wire), true}; }
Field O(const char* name, std::string wire) { return {name, std::move(wire), false}; }

template <class T>
ShapeCase reason_only() {
  return shape<T>({R("reason", L(1, "Unable to apply config"))});
}

std::vector<ShapeCase> shape_cases() {
  return {
      // cvc_proto (lite)
      shape<cvc_proto::request>({R("name", L(1, "ffc_collect")), O("size", V(2, 12))}),
      shape<cvc_proto::message>(
          {R("name", L(1, "cvc_idle")), O("size", V(2, 2)), R("instance_id", L(3, "ffc0"))}),
      shape<cvc_proto::response>({R("status", V(1, 1000)), O("size", V(2, 0)),
                                  O("error_code", V(3, 400)),
                                  O("error_text", L(4, "failed to parse request parameters")),
                                  R("instance_id", L(101, "elc1")),
                                  R("request_name", L(102, "elc_collect"))}),
      shape<cvc_proto::header>({O("request", L(1, kRequest)), O("response", L(2, kResponse)),
                                O("message", L(3, kMessage))}),
      shape<cvc_proto::section_header>(
          {R("name", L(1, "formatted_ts_logs")), O("size", V(2, 65536))}),
      // cvc_control_proto
      shape<cvc_control_proto::idle_message>({R("timeout", V(1, 300))}),
      shape<cvc_control_proto::checkin_message>(
          {O("cvc_config_version", L(1, "\x01\x02")), O("app_config_version", L(2, "\x03")),
           O("app_version", L(3, "1.0.30")), O("cvc_version", L(4, "2.1"))}),
      reason_only<cvc_control_proto::error_details>(),
      shape<cvc_control_proto::config_input>(
          {R("config", L(1, kLibConfig)), O("config_version", L(2, "v7"))}),
      shape<cvc_control_proto::register_input>(
          {O("host_uuid", L(1, "h-uuid")), O("role_instance_uuid", L(2, "r-uuid"))}),
      reason_only<cvc_control_proto::register_error>(),
      shape<cvc_control_proto::get_host_metadata_output>({R("metadata", L(1, kMetadata))}),
      reason_only<cvc_control_proto::get_host_metadata_error>(),
      // cvc_config
      shape<cvc_config::config>({R("log_level", V(1, 6)), R("log_mode", V(2, 2)),
                                 O("log_buf_size", V(3, 4096)), R("compress_level", V(4, 9)),
                                 O("host_type", V(5, 2)), O("max_checkin_interval", V(6, 120))}),
      // cvc_health
      shape<cvc_health::status_update>({R("status", V(1, 2)), R("timestamp", V(2, 1700000000)),
                                        O("item", L(3, kHealthItem))}),
      shape<cvc_health::status_update_item>({R("type", V(1, 3)), R("details", L(2, "ok"))}),
      // host_metadata and dict
      shape<host_metadata::metadata>({O("host_uuid", L(1, "h-uuid")),
                                      R("data_checksum", L(2, "sha1")),
                                      O("timestamp", V(3, 1700000000)),
                                      O("data", L(4, L(1, kElem)))}),
      shape<cvc_dict::dict>({O("elem", L(1, kElem))}),
      shape<cvc_dict::elem>({R("key", L(1, "os")), O("value", L(2, kValue))}),
      shape<cvc_dict::value>({O("dict", L(1, L(1, kElem))), O("list", L(2, L(1, kValue))),
                              O("str", L(3, "x")), O("b", V(4, 1)), O("i", V(5, 3))}),
      shape<cvc_dict::list>({O("elem", L(1, kValue))}),
      // common_proto
      shape<common_proto::collect_input>({R("source_id", L(1, "src-1")),
                                          O("stream_id", L(2, "Security")),
                                          O("previous_stream_state", L(3, "\x08\x01")),
                                          O("limit", V(4, 500))}),
      shape<common_proto::collect_output>(
          {R("source_id", L(1, "src-1")), O("stream_id", L(2, "app*.log")),
           R("new_stream_state", L(3, "state")), R("is_end_of_stream", V(4, 1)),
           R("collected_events_count", V(5, 10)), O("remaining_events_count", V(6, 3))}),
      shape<common_proto::collect_error>({R("reason", L(1, "Collect error")),
                                          R("source_id", L(2, "src-1")),
                                          O("stream_id", L(3, "System")),
                                          O("host_wide_error", V(4, 1))}),
      shape<common_proto::collect_list_input>({O("sources_list", L(1, kCollectInput))}),
      shape<common_proto::collect_list_output>(
          {O("collected_sources", L(1, kCollectOutput)), O("error_stream", L(2, kCollectError))}),
      // master_proto
      shape<master_proto::client_config>({R("name", L(1, "elc-remote")),
                                          R("instance_count", V(2, 3))}),
      reason_only<master_proto::error_details>(),
      shape<master_proto::config_input>(
          {O("client", L(1, kClient)), O("config_version", L(2, "42"))}),
      reason_only<master_proto::config_error>(),
      shape<master_proto::restart_client_input>({R("name", L(1, "ffc0"))}),
      reason_only<master_proto::restart_client_error>(),
      shape<master_proto::restart_clients_of_type_input>({R("name", L(1, "elc"))}),
      reason_only<master_proto::restart_clients_of_type_error>(),
      reason_only<master_proto::start_updater_error>(),
      reason_only<master_proto::restart_all_clients_error>(),
      reason_only<master_proto::master_update_error>(),
      // ffc_config
      shape<ffc_config::source_config>(
          {R("source_id", L(1, "src-1")), O("skip_historical", V(2, 0)),
           O("host_timezone", L(3, "Europe/Paris")), O("host_ip", L(4, "fe80::1")),
           O("source_credentials", L(5, kCredentials)), O("host_id", L(6, "h")),
           O("collection_batch_size", V(7, 100)), O("max_collection_interval", V(8, 5)),
           O("blackout_period", L(9, L(1, kHourMinute) + L(2, kHourMinute))),
           O("appliance_id", L(10, "a")), O("ffc_config", L(103, kFfcSource))}),
      shape<ffc_config::ffc_source_config>(
          {O("share_name", L(1, "logs")), R("directory_path", L(2, "app")),
           R("application_name", L(3, "billing")), O("stream", L(4, kStream))}),
      shape<ffc_config::stream_config>(
          {R("filename_pattern", L(1, "app*.log")),
           O("filename_timestamp_pattern", L(2, "YYYY-MM-DD")),
           R("message_split_spec", L(3, kSplitSpec)),
           O("message_timestamp_pattern", L(4, "hh:mm:ss"))}),
      shape<ffc_config::message_split_spec>({O("single_line", V(1, 0)),
                                             O("fixed_lines_count", L(2, V(1, 4))),
                                             O("multiline_pattern", L(3, L(1, "^#") + V(2, 1) +
                                                                            V(3, 1)))}),
      shape<ffc_config::fixed_lines_count>({R("count", V(1, 4))}),
      shape<ffc_config::multiline_pattern>(
          {R("str", L(1, "^\\d+")), R("type", V(2, 2)), R("match_mode", V(3, 3))}),
      shape<ffc_config::source_credentials>(
          {R("username", L(1, "CORP/collector")), R("password", L(2, "pw"))}),
      shape<ffc_config::source_config_list>({O("elem", L(1, kSourceConfig))}),
      shape<ffc_config::blackout_period>(
          {R("start", L(1, kHourMinute)), R("stop", L(2, kHourMinute))}),
      shape<ffc_config::hour_minute>({R("hour", V(1, 7)), R("minute", V(2, 30))}),
      // ffc_proto
      shape<ffc_proto::config_input>({R("source_config_list", L(1, L(1, kSourceConfig))),
                                      O("config_version", L(2, "v3"))}),
      shape<ffc_proto::config_error>({O("reason", L(1, "Same source UUID already used")),
                                      O("source_id", L(2, "src-1"))}),
      shape<ffc_proto::list_files_input>({R("source_id", L(1, "src-1"))}),
      shape<ffc_proto::list_files_output>(
          {O("filename", L(1, "app.log")), R("source_id", L(2, "src-1"))}),
      shape<ffc_proto::list_files_error>(
          {R("reason", L(1, "No any config found with id 'x'")), R("source_id", L(2, "x"))}),
      shape<ffc_proto::stream_state>(
          {R("filename", L(1, "app.log.1")), R("offset", V(2, 4096)),
           R("checksum_buffer_size", V(3, 1024)), O("checksum", L(4, std::string(16, '\xab'))),
           O("checksum_offset", V(5, 3072))}),
      // elc_config
      shape<elc_config::source_config>(
          {R("source_id", L(1, "src-1")), O("skip_historical", V(2, 0)),
           O("host_timezone", L(3, "UTC")), O("host_ip", L(4, "10.0.0.5")),
           O("source_credentials", L(5, kCredentials)), O("host_id", L(6, "h")),
           O("collection_batch_size", V(7, 100)), O("max_collection_interval", V(8, 5)),
           O("blackout_period", L(9, L(1, kHourMinute) + L(2, kHourMinute))),
           O("appliance_id", L(10, "a")), O("elc_config", L(102, V(1, 64)))}),
      shape<elc_config::elc_source_config>(
          {O("log_api_request_size", V(1, 64)), O("stream", L(2, "Security")),
           O("discover_interval", V(3, 120)), O("collect_from_discovered_streams", V(4, 0))}),
      shape<elc_config::source_credentials>(
          {R("username", L(1, "CORP\\collector")), R("password", L(2, "pw"))}),
      shape<elc_config::source_config_list>({O("elem", L(1, kSourceConfig))}),
      shape<elc_config::blackout_period>(
          {R("start", L(1, kHourMinute)), R("stop", L(2, kHourMinute))}),
      shape<elc_config::hour_minute>({R("hour", V(1, 7)), R("minute", V(2, 30))}),
      // elc_proto
      shape<elc_proto::stream_state>({R("event_id", V(1, 981)), R("is_32_bit", V(2, 1)),
                                      R("eventlog_create_timestamp", V(3, 1700000000))}),
      shape<elc_proto::config_input>({R("source_config_list", L(1, L(1, kSourceConfig))),
                                      O("config_version", L(2, "v3"))}),
      shape<elc_proto::config_error>(
          {O("reason", L(1, "Unable to initialize host: Host ip isn't presented")),
           O("source_id", L(2, "src-1"))}),
      shape<elc_proto::discover_input>({R("source_id", L(1, "src-1"))}),
      shape<elc_proto::discover_output>(
          {R("source_id", L(1, "src-1")), O("stream_id", L(2, "Application"))}),
      shape<elc_proto::discover_error>({R("reason", L(1, "Unable to process discover")),
                                        R("source_id", L(2, "src-1")),
                                        O("stream_id", L(3, "Security")),
                                        O("host_wide_error", V(4, 1))}),
  };
}

void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.message; }

class SchemaShape : public testing::TestWithParam<ShapeCase> {};

// Every field lands in a known field of the right wire type; dropping a
// field fails the parse exactly when the field is required.
TEST_P(SchemaShape, NumbersTypesAndLabels) {
  const ShapeCase& c = GetParam();
  std::string all;
  for (const Field& f : c.fields) all += f.wire;
  ParseOutcome full = c.parse(all);
  EXPECT_TRUE(full.ok) << "complete message does not parse";
  EXPECT_TRUE(full.clean) << "a field number or wire type is not the schema's";

  for (size_t drop = 0; drop < c.fields.size(); ++drop) {
    SCOPED_TRACE(std::string("without ") + c.fields[drop].name);
    std::string bytes;
    for (size_t i = 0; i < c.fields.size(); ++i)
      if (i != drop) bytes += c.fields[i].wire;
    ParseOutcome o = c.parse(bytes);
    EXPECT_EQ(o.ok, !c.fields[drop].required);
    if (o.ok) {
      EXPECT_TRUE(o.clean);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllSchemas, SchemaShape, testing::ValuesIn(shape_cases()),
                         [](const testing::TestParamInfo<ShapeCase>& p) {
                           return test_name(p.param.message);
                         });

// ---- values read after parsing: defaults, widths, enum handling ----------

struct ReadCase {
  std::string name;
  std::function<std::optional<int64_t>()> read;  // nullopt: parse failed
  int64_t expected;
};

// Parses `bytes` as T and reads one value. `partial` skips the required-field
// check, to see the default of a required field.
template <class T, class Get>
ReadCase read(std::string name, std::string bytes, Get get, int64_t expected,
              bool partial = false) {
  return {std::move(name),
          [bytes = std::move(bytes), get, partial]() -> std::optional<int64_t> {
            google::protobuf::LogSilencer quiet;
            T m;
            bool ok = partial ? m.ParsePartialFromString(bytes) : m.ParseFromString(bytes);
            if (!ok) return std::nullopt;
            return static_cast<int64_t>(get(m));
          },
          expected};
}

constexpr int64_t kBig40 = (int64_t{1} << 40) + 5;         // needs more than 32 bits
constexpr int64_t kFileTime = 133'480'000'000'000'000;     // a Windows FILETIME

std::vector<ReadCase> read_cases() {
  using cvc_proto::response;
  const std::string resp_ids = L(101, "ffc0") + L(102, "ffc_collect");
  return {
      // library defaults
      read<cvc_config::config>("config_max_checkin_interval_default", kLibConfig,
                               [](auto& m) { return m.max_checkin_interval(); }, 60),
      read<cvc_config::config>("config_out_of_enum_host_type_reads_default",
                               kLibConfig + V(5, 7), [](auto& m) { return m.host_type(); },
                               cvc_config::host_type_standalone),
      read<common_proto::collect_error>("collect_error_host_wide_error_default", kCollectError,
                                        [](auto& m) { return m.host_wide_error(); }, false),
      read<response>("response_status_default", resp_ids,
                     [](auto& m) { return m.status(); }, 200, /*partial=*/true),
      read<response>("response_size_default", V(1, 200) + resp_ids,
                     [](auto& m) { return m.size(); }, 0),
      read<response>("response_error_code_default", V(1, 1000) + resp_ids,
                     [](auto& m) { return m.error_code(); }, 404),
      // an out-of-enum value is dropped, not stored
      read<response>("response_out_of_enum_status_keeps_earlier_value",
                     V(1, 500) + V(1, 7) + resp_ids, [](auto& m) { return m.status(); }, 500),
      read<response>("response_out_of_enum_error_code_dropped",
                     V(1, 1000) + V(3, 999) + resp_ids,
                     [](auto& m) { return m.has_error_code(); }, false),
      // integer widths and encodings
      read<cvc_health::status_update>("health_timestamp_is_64_bit",
                                      V(1, 0) + V(2, static_cast<uint64_t>(kBig40)),
                                      [](auto& m) { return m.timestamp(); }, kBig40),
      read<host_metadata::metadata>("metadata_timestamp_is_64_bit",
                                    kMetadata + V(3, static_cast<uint64_t>(kBig40)),
                                    [](auto& m) { return m.timestamp(); }, kBig40),
      read<cvc_dict::value>("dict_int_is_zigzag", V(5, 3), [](auto& m) { return m.i(); }, -2),
      // flat-file collector
      read<ffc_config::source_config>("ffc_skip_historical_default", kSourceConfig,
                                      [](auto& m) { return m.skip_historical(); }, true),
      read<ffc_config::source_config>("ffc_skip_historical_explicit_false",
                                      kSourceConfig + V(2, 0),
                                      [](auto& m) { return m.skip_historical(); }, false),
      read<ffc_config::source_config>("ffc_collection_batch_size_default", kSourceConfig,
                                      [](auto& m) { return m.collection_batch_size(); }, 8192),
      read<ffc_config::source_config>("ffc_max_collection_interval_default", kSourceConfig,
                                      [](auto& m) { return m.max_collection_interval(); }, 30),
      read<ffc_proto::stream_state>(
          "ffc_state_offset_is_64_bit",
          L(1, "app.log") + V(2, static_cast<uint64_t>(kBig40)) + V(3, 1024),
          [](auto& m) { return m.offset(); }, kBig40),
      read<ffc_proto::stream_state>("ffc_state_checksum_offset_default",
                                    L(1, "app.log") + V(2, 10) + V(3, 10),
                                    [](auto& m) { return m.checksum_offset(); }, 0),
      read<ffc_proto::stream_state>(
          "ffc_state_checksum_offset_is_64_bit",
          L(1, "app.log") + V(2, 1) + V(3, 1) + V(5, static_cast<uint64_t>(kBig40)),
          [](auto& m) { return m.checksum_offset(); }, kBig40),
      read<ffc_proto::stream_state>(
          "ffc_state_checksum_is_field_4",
          L(1, "app.log") + V(2, 1) + V(3, 1) + L(4, std::string(16, '\x5a')),
          [](auto& m) { return m.checksum() == std::string(16, '\x5a'); }, true),
      // event-log collector
      read<elc_config::source_config>("elc_skip_historical_default", kSourceConfig,
                                      [](auto& m) { return m.skip_historical(); }, true),
      read<elc_config::source_config>("elc_collection_batch_size_default", kSourceConfig,
                                      [](auto& m) { return m.collection_batch_size(); }, 8192),
      read<elc_config::source_config>("elc_max_collection_interval_default", kSourceConfig,
                                      [](auto& m) { return m.max_collection_interval(); }, 30),
      read<elc_config::source_config>(
          "elc_absent_sub_config_reads_defaults", kSourceConfig,
          [](auto& m) { return m.elc_config().collect_from_discovered_streams(); }, true),
      read<elc_config::source_config>(
          "elc_log_api_request_size_absent_is_zero", kSourceConfig + L(102, ""),
          [](auto& m) { return m.elc_config().log_api_request_size(); }, 0),
      read<elc_config::elc_source_config>("elc_discover_interval_default", "",
                                          [](auto& m) { return m.discover_interval(); }, 60),
      read<elc_proto::discover_error>(
          "elc_discover_error_host_wide_error_default", L(1, "r") + L(2, "s"),
          [](auto& m) { return m.host_wide_error(); }, false),
      read<elc_proto::stream_state>(
          "elc_state_event_id_is_64_bit",
          V(1, static_cast<uint64_t>(kBig40)) + V(2, 0) + V(3, 1),
          [](auto& m) { return m.event_id(); }, kBig40),
      read<elc_proto::stream_state>(
          "elc_state_create_timestamp_is_64_bit",
          V(1, 1) + V(2, 1) + V(3, static_cast<uint64_t>(kFileTime)),
          [](auto& m) { return m.eventlog_create_timestamp(); }, kFileTime),
  };
}

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class SchemaRead : public testing::TestWithParam<ReadCase> {};

TEST_P(SchemaRead, ValueAfterParse) {
  std::optional<int64_t> got = GetParam().read();
  ASSERT_TRUE(got.has_value()) << "parse failed";
  EXPECT_EQ(*got, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(AllSchemas, SchemaRead, testing::ValuesIn(read_cases()),
                         [](const testing::TestParamInfo<ReadCase>& p) {
                           return p.param.name;
                         });

// ---- inputs that must be refused -----------------------------------------

// `good` parses; `bad` differs from it in one place and must not.
struct RejectCase {
  std::string name;
  std::function<bool(const std::string&)> parses;
  std::string good;
  std::string bad;
};

template <class T>
RejectCase reject(std::string name, std::string good, std::string bad) {
  return {std::move(name), [](const std::string& b) {
            google::protobuf::LogSilencer quiet;
            return T().ParseFromString(b);
          },
          std::move(good), std::move(bad)};
}

// An ffc_proto.config_input holding one source with one stream.
std::string ffc_config_input(const std::string& stream) {
  return L(1, L(1, L(1, "src-1") + L(103, L(2, "C:\\logs") + L(3, "app") + L(4, stream))));
}

// An elc_proto.config_input holding one source with the given extra fields.
std::string elc_config_input(const std::string& extra) {
  return L(1, L(1, L(1, "src-1") + extra));
}

std::vector<RejectCase> reject_cases() {
  const std::string ids = L(101, "ffc0") + L(102, "ffc_collect");
  return {
      // an out-of-enum value of a required enum leaves the field unset
      reject<cvc_proto::response>("response_status_out_of_enum", V(1, 500) + ids,
                                  V(1, 7) + ids),
      reject<cvc_proto::response>("response_status_zero", V(1, 200) + ids, V(1, 0) + ids),
      reject<cvc_health::status_update>("health_status_out_of_enum", V(1, 2) + V(2, 1),
                                        V(1, 3) + V(2, 1)),
      reject<cvc_config::config>("config_log_level_out_of_enum", V(1, 6) + V(2, 0) + V(4, 6),
                                 V(1, 7) + V(2, 0) + V(4, 6)),
      reject<cvc_config::config>("config_compress_level_in_gap", V(1, 4) + V(2, 0) + V(4, 1),
                                 V(1, 4) + V(2, 0) + V(4, 3)),
      reject<ffc_config::multiline_pattern>("ffc_match_mode_out_of_enum",
                                            L(1, "x") + V(2, 1) + V(3, 3),
                                            L(1, "x") + V(2, 1) + V(3, 4)),
      reject<ffc_config::multiline_pattern>("ffc_pattern_type_zero",
                                            L(1, "x") + V(2, 1) + V(3, 1),
                                            L(1, "x") + V(2, 0) + V(3, 1)),
      // required fields of nested messages are enforced too
      reject<cvc_proto::header>("header_response_without_request_name",
                                L(2, V(1, 200) + ids), L(2, V(1, 200) + L(101, "ffc0"))),
      reject<cvc_control_proto::get_host_metadata_output>(
          "metadata_without_checksum", L(1, L(1, "h-uuid") + L(2, "sha1")),
          L(1, L(1, "h-uuid"))),
      reject<cvc_control_proto::config_input>("lib_config_without_log_level",
                                              L(1, kLibConfig), L(1, V(2, 0) + V(4, 6))),
      reject<common_proto::collect_list_input>(
          "collect_list_entry_without_source_id", L(1, kCollectInput) + L(1, kCollectInput),
          L(1, kCollectInput) + L(1, V(4, 10))),
      reject<master_proto::config_input>("master_client_without_instance_count",
                                         L(1, kClient) + L(1, kClient),
                                         L(1, kClient) + L(1, L(1, "elc"))),
      reject<ffc_proto::config_input>("ffc_stream_without_split_spec",
                                      ffc_config_input(kStream),
                                      ffc_config_input(L(1, "app*.log"))),
      reject<ffc_proto::config_input>("ffc_fixed_lines_without_count",
                                      ffc_config_input(L(1, "a") + L(3, L(2, V(1, 0)))),
                                      ffc_config_input(L(1, "a") + L(3, L(2, "")))),
      reject<elc_proto::config_input>("elc_credentials_without_password",
                                      elc_config_input(L(5, kCredentials)),
                                      elc_config_input(L(5, L(1, "user")))),
      reject<elc_proto::config_input>(
          "elc_blackout_without_stop",
          elc_config_input(L(9, L(1, kHourMinute) + L(2, kHourMinute))),
          elc_config_input(L(9, L(1, kHourMinute)))),
  };
}

void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }

class SchemaReject : public testing::TestWithParam<RejectCase> {};

TEST_P(SchemaReject, ParseFails) {
  const RejectCase& c = GetParam();
  EXPECT_TRUE(c.parses(c.good)) << "control input does not parse";
  EXPECT_FALSE(c.parses(c.bad));
}

INSTANTIATE_TEST_SUITE_P(AllSchemas, SchemaReject, testing::ValuesIn(reject_cases()),
                         [](const testing::TestParamInfo<RejectCase>& p) {
                           return p.param.name;
                         });

}  // namespace
