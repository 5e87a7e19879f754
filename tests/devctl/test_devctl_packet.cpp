// The controller's packet decoder and builders, and the "cvc_logs" records.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "cvc_control_proto.piqi.pb.h"
#include "devctl_packet.h"

namespace {

using devctl::decode_packet;
using devctl::section;

std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

std::string be32(std::uint32_t v) {
  return bytes({int(v >> 24), int((v >> 16) & 0xff), int((v >> 8) & 0xff),
                int(v & 0xff)});
}

// 01 00, big-endian length, header.
std::string prefix_and(const std::string &header) {
  return bytes({1, 0}) + be32(static_cast<std::uint32_t>(header.size())) + header;
}

std::string serialized_header(const cvc_proto::header &h) {
  return devctl::serialize(h);
}

std::string section_bytes(const std::string &name, const std::string &data,
                          bool with_size = true) {
  cvc_proto::section_header sh;
  sh.set_name(name);
  if (with_size) sh.set_size(static_cast<std::uint32_t>(data.size()));
  std::string s = devctl::serialize(sh);
  return be32(static_cast<std::uint32_t>(s.size())) + s + data;
}

// A check-in as an agent sends it: message with a checkin_message body and
// three sections, one of them without a size.
struct sample {
  std::string packet;
  std::vector<std::size_t> boundaries;  // lengths at which a cut is clean
};

sample hello_packet() {
  cvc_control_proto::checkin_message ci;
  ci.set_app_version("1.0.30");
  ci.set_cvc_version("0.7.0-25-gf5a7db1-rel-v1.0.30");
  const std::string body = devctl::serialize(ci);
  cvc_proto::header h;
  h.mutable_message()->set_name("cvc_hello");
  h.mutable_message()->set_instance_id("ffc");
  h.mutable_message()->set_size(static_cast<std::uint32_t>(body.size()));
  sample s;
  s.packet = prefix_and(serialized_header(h)) + body;
  s.boundaries.push_back(s.packet.size());
  for (const std::string &sec :
       {section_bytes("host_metadata", std::string("\x12\x03md5", 5)),
        section_bytes("cvc_logs", devctl::encode_log_record(1700000000, "CVC00050T [start_loop] x")),
        section_bytes("empty", "", false)}) {
    s.packet += sec;
    s.boundaries.push_back(s.packet.size());
  }
  return s;
}

TEST(DevctlPacket, HandBuiltLayoutDecodesAndBuildersProduceIt) {
  // header { message { name "a" size 1 instance_id "" } }, body "B",
  // section "s" of 2 bytes "xy": written out byte by byte.
  const std::string wire =
      bytes({0x01, 0x00, 0x00, 0x00, 0x00, 0x09,              // prefix, H = 9
             0x1a, 0x07, 0x0a, 0x01, 'a', 0x10, 0x01, 0x1a, 0x00,  // header
             'B',                                              // body
             0x00, 0x00, 0x00, 0x05, 0x0a, 0x01, 's', 0x10, 0x02,  // section
             'x', 'y'});
  devctl::decode_result r = decode_packet(wire, false);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.pkt.is_message("a"));
  EXPECT_EQ(r.pkt.body, "B");
  ASSERT_EQ(r.pkt.sections.size(), 1u);
  EXPECT_EQ(r.pkt.sections[0].name, "s");
  EXPECT_TRUE(r.pkt.sections[0].has_size);
  EXPECT_EQ(r.pkt.sections[0].data, "xy");

  cvc_proto::header h;
  h.mutable_message()->set_name("a");
  h.mutable_message()->set_size(1);
  h.mutable_message()->set_instance_id("");
  EXPECT_EQ(devctl::encode_packet(h, "B", {section{"s", true, "xy"}}), wire);
  // make_message fills the size from the body.
  EXPECT_EQ(devctl::make_message("a", std::string_view("B"), ""), wire.substr(0, 16));
}

TEST(DevctlPacket, RequestAndIdleBuildersSetSizeOnlyWithABody) {
  devctl::decode_result r = decode_packet(devctl::make_request("cvc_initialize", nullptr), false);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.pkt.is_request("cvc_initialize"));
  EXPECT_FALSE(r.pkt.header.request().has_size());
  EXPECT_TRUE(r.pkt.body.empty());

  cvc_control_proto::register_input in;
  in.set_host_uuid("11111111-2222-3333-4444-555555555555");
  r = decode_packet(devctl::make_request("cvc_register", &in), false);
  ASSERT_TRUE(r.ok) << r.error;
  cvc_control_proto::register_input back;
  ASSERT_TRUE(r.pkt.parse_body(back));
  EXPECT_EQ(back.host_uuid(), in.host_uuid());

  r = decode_packet(devctl::make_idle(0), false);
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_TRUE(r.pkt.is_message("cvc_idle"));
  cvc_control_proto::idle_message idle;
  ASSERT_TRUE(r.pkt.parse_body(idle));  // timeout 0 is present, not absent
  EXPECT_EQ(idle.timeout(), 0u);
}

TEST(DevctlPacket, RoundTripPlainAndDeflated) {
  const std::vector<section> secs = {
      {"host_metadata", true, std::string("\x00\x01\x02", 3)},
      {"deployment_json", true, "{\"customer\":\"x\"}"},
      {"marker", false, ""},
      {"zero", true, ""}};
  const std::string body(300, 'q');
  const std::string pkt =
      devctl::make_response("ffc_collect", cvc_proto::status_error, "ffc", body, secs);
  for (bool deflated : {false, true}) {
    SCOPED_TRACE(deflated ? "deflated" : "plain");
    const std::string wire = deflated ? devctl::deflate_zlib(pkt, 9) : pkt;
    devctl::decode_result r = decode_packet(wire, deflated);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.size, pkt.size());
    EXPECT_EQ(r.wire_size, wire.size());
    EXPECT_TRUE(r.pkt.is_response("ffc_collect", cvc_proto::status_error));
    EXPECT_EQ(r.pkt.header.response().instance_id(), "ffc");
    EXPECT_EQ(r.pkt.body, body);
    ASSERT_EQ(r.pkt.sections.size(), secs.size());
    for (std::size_t i = 0; i < secs.size(); ++i) {
      EXPECT_EQ(r.pkt.sections[i].name, secs[i].name);
      EXPECT_EQ(r.pkt.sections[i].has_size, secs[i].has_size);
      EXPECT_EQ(r.pkt.sections[i].data, secs[i].data);
    }
    EXPECT_EQ(r.pkt.find_section("marker"), &r.pkt.sections[2]);
    EXPECT_EQ(r.pkt.find_section("absent"), nullptr);
  }
}

TEST(DevctlPacket, EveryCutOfAPacketIsCleanOnlyAtABoundary) {
  const sample s = hello_packet();
  const std::set<std::size_t> clean(s.boundaries.begin(), s.boundaries.end());
  for (std::size_t n = 0; n <= s.packet.size(); ++n) {
    devctl::decode_result r = decode_packet(std::string_view(s.packet).substr(0, n), false);
    EXPECT_EQ(r.ok, clean.count(n) == 1) << "cut at " << n << ": " << r.error;
    if (r.ok) {
      EXPECT_TRUE(r.pkt.is_message("cvc_hello"));
    } else {
      EXPECT_FALSE(r.error.empty());
    }
  }
  devctl::decode_result whole = decode_packet(s.packet, false);
  ASSERT_TRUE(whole.ok);
  ASSERT_EQ(whole.pkt.sections.size(), 3u);
  EXPECT_FALSE(whole.pkt.sections[2].has_size);
  cvc_control_proto::checkin_message ci;
  ASSERT_TRUE(whole.pkt.parse_body(ci));
  EXPECT_EQ(ci.app_version(), "1.0.30");
}

struct malformed_case {
  const char *what;
  std::string data;
  bool deflated;
  const char *error;  // expected part of the error text
};

std::vector<malformed_case> malformed_cases() {
  cvc_proto::header msg;
  msg.mutable_message()->set_name("cvc_ready");
  msg.mutable_message()->set_instance_id("ffc");
  const std::string msg_h = serialized_header(msg);
  const std::string good = prefix_and(msg_h);

  cvc_proto::header no_instance;
  no_instance.mutable_message()->set_name("cvc_ready");
  cvc_proto::header two = msg;
  two.mutable_request()->set_name("x");
  cvc_proto::header big_body = msg;
  big_body.mutable_message()->set_size(100);
  cvc_proto::header huge_body = msg;
  huge_body.mutable_message()->set_size(0xffffffffu);
  cvc_proto::section_header unnamed;
  unnamed.set_size(1);
  const std::string unnamed_s = devctl::serialize(unnamed);
  const std::string zeros(1 << 20, '\0');

  std::vector<malformed_case> v = {
      {"empty", "", false, "truncated prefix"},
      {"five bytes", bytes({1, 0, 0, 0, 0}), false, "truncated prefix"},
      {"bad format byte", bytes({2, 0}) + be32(static_cast<std::uint32_t>(msg_h.size())) + msg_h,
       false, "bad prefix"},
      {"header length past data", bytes({1, 0}) + be32(100) + msg_h, false, "header length"},
      {"header length 2^32-1", bytes({1, 0, 0xff, 0xff, 0xff, 0xff}) + msg_h, false,
       "header length"},
      {"header garbage", prefix_and(bytes({0xff, 0xff, 0xff})), false, "header does not parse"},
      {"message without instance_id", prefix_and(serialized_header(no_instance)), false,
       "header does not parse"},
      {"empty header", prefix_and(""), false, "no request, response or message"},
      {"request and message", prefix_and(serialized_header(two)), false, "more than one"},
      {"body size past data", prefix_and(serialized_header(big_body)) + "abc", false,
       "body size 100"},
      {"body size 2^32-1", prefix_and(serialized_header(huge_body)), false, "body size"},
      {"three stray bytes after body", good + "abc", false, "truncated section prefix"},
      {"section header length past data", good + be32(50) + "xx", false,
       "section header length 50"},
      {"section header length 2^32-1", good + be32(0xffffffffu), false, "section header length"},
      {"section header without name", good + be32(static_cast<std::uint32_t>(unnamed_s.size())) +
                                           unnamed_s + "x",
       false, "does not parse"},
      {"section size past data", good + section_bytes("cvc_logs", "abcdef").substr(0, 4 + 12 + 3),
       false, "section \"cvc_logs\""},
      {"second section truncated", good + section_bytes("a", "1") + section_bytes("b", "22").substr(0, 9),
       false, "section \"b\""},
      {"not deflated at all", good, true, "bad deflate"},
      {"deflate truncated", devctl::deflate_zlib(good).substr(0, devctl::deflate_zlib(good).size() - 3),
       true, "truncated"},
      {"bytes after the deflate stream", devctl::deflate_zlib(good) + "zz", true,
       "after the end of the stream"},
      {"corrupt deflate", [&] {
         std::string d = devctl::deflate_zlib(good + std::string(64, 'x'));
         d[d.size() / 2] = static_cast<char>(d[d.size() / 2] ^ 0x55);
         d[d.size() / 2 + 1] = static_cast<char>(d[d.size() / 2 + 1] ^ 0xaa);
         return d;
       }(), true, "bad deflate"},
      {"empty deflated body", "", true, "bad deflate"},
      {"inflated size over the limit", devctl::deflate_zlib(good + zeros), true, "exceeds"},
  };
  return v;
}

TEST(DevctlPacket, MalformedPacketsYieldAnErrorNotACrash) {
  for (const malformed_case &c : malformed_cases()) {
    SCOPED_TRACE(c.what);
    devctl::decode_result r = decode_packet(c.data, c.deflated, 512 * 1024);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find(c.error), std::string::npos) << "error: " << r.error;
  }
}

TEST(DevctlPacket, SectionsBeforeAFaultAreKept) {
  cvc_proto::header msg;
  msg.mutable_message()->set_name("cvc_ready");
  msg.mutable_message()->set_instance_id("ffc");
  const std::string data = prefix_and(serialized_header(msg)) + section_bytes("a", "1") +
                           section_bytes("b", "22").substr(0, 9);
  devctl::decode_result r = decode_packet(data, false);
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.pkt.header.message().name(), "cvc_ready");
  ASSERT_EQ(r.pkt.sections.size(), 1u);
  EXPECT_EQ(r.pkt.sections[0].data, "1");
}

TEST(DevctlLogRecords, EncodeThenParsePadsToWholeWords) {
  // Padded text length is (n + 4) rounded down to a multiple of 4: always at
  // least one NUL.
  const std::vector<std::pair<std::string, std::size_t>> texts = {
      {"", 12}, {"a", 12}, {"abc", 12}, {"abcd", 16}, {"abcdefg", 16}, {std::string(1015, 'z'), 1024}};
  std::string all;
  for (const auto &[text, len] : texts) {
    std::string rec = devctl::encode_log_record(42, text);
    EXPECT_EQ(rec.size(), len) << "text of " << text.size();
    EXPECT_EQ(rec.substr(0, 4), be32(static_cast<std::uint32_t>(len)));
    EXPECT_EQ(rec.substr(4, 4), be32(42));
    all += rec;
  }
  std::vector<devctl::log_record> out;
  std::string err;
  ASSERT_TRUE(devctl::parse_log_records(all, out, err)) << err;
  ASSERT_EQ(out.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(out[i].text, texts[i].first);
    EXPECT_EQ(out[i].time, 42u);
  }
}

TEST(DevctlLogRecords, MalformedRecordsStopWithAnError) {
  const std::string good = devctl::encode_log_record(7, "first");
  struct bad_case {
    const char *what;
    std::string data;
    const char *error;
  };
  const std::vector<bad_case> cases = {
      {"fewer than 8 bytes left", good + "abc", "8 needed"},
      {"length below 12", good + be32(8) + be32(0), "bad length 8"},
      {"length not a multiple of 4", good + be32(13) + be32(0) + std::string(5, '\0'), "bad length 13"},
      {"length past the data", good + be32(16) + be32(0) + "abcd", "past the end"},
      {"no NUL in the text", good + be32(12) + be32(0) + "abcd", "NUL"},
  };
  for (const bad_case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<devctl::log_record> out;
    std::string err;
    EXPECT_FALSE(devctl::parse_log_records(c.data, out, err));
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
    ASSERT_EQ(out.size(), 1u);  // the good record before the fault
    EXPECT_EQ(out[0].text, "first");
  }
}

}  // namespace
