// Packet building: layout, compression and the payload counter.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cvc_codec.h"
#include "cvc_config.h"
#include "cvc_control_proto.piqi.pb.h"
#include "cvc_main.h"
#include "cvc_socket.h"
#include "devctl_controller.h"

namespace {

const cvc_context kCtx = {"ffc", "test product", "1.0.30", "log", 2,
                          "gathernet", nullptr, nullptr, nullptr, nullptr,
                          nullptr};

class CodecTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static char root_tmpl[] = "/tmp/cv-codec-XXXXXX";
    const char *root = mkdtemp(root_tmpl);
    ASSERT_NE(root, nullptr);
    setenv("CVSYS_ROOT", root, 1);
    static std::string base = std::string(root) + "/base";
    static char *argv[] = {const_cast<char *>("cv-test"),
                           const_cast<char *>("--root-dir"), base.data(),
                           const_cast<char *>("--no-https"),
                           const_cast<char *>("-s"), nullptr};
    ASSERT_NE(cvc_config_init(5, argv, &kCtx), nullptr);
    ASSERT_TRUE(cvc_proto_init("ffc"));
  }

  static void set_level(int level) { cvc_config_get()->compression_level = level; }

  // Builds a "cvc_ready" message packet with one section (borrowed from
  // section_data when asked) and returns the bytes of the packet as built
  // (compressed or raw).
  static std::string build(int level, const std::string &section_data, bool borrowed = false) {
    set_level(level);
    cvc_proto::header *h = cvc_proto_send_header();
    h->Clear();
    cvc_control_proto::checkin_message body;
    body.set_app_version("1.0.30");
    body.set_cvc_version(std::string(100 - 10, 'v'));
    cvc_proto::message *m = h->mutable_message();
    m->set_name("cvc_ready");
    m->set_instance_id("ffc");
    m->set_size(static_cast<uint32_t>(body.ByteSizeLong()));
    EXPECT_TRUE(cvc_proto_start_packet(&body));
    const int64_t n = static_cast<int64_t>(section_data.size());
    EXPECT_TRUE(borrowed ? append_section_borrowed(n, "cvc_logs", section_data.data())
                         : append_section(n, "cvc_logs", section_data.data()));
    size_t len = 0;
    const uint8_t *p = cvc_proto_send_buffer(&len);
    return std::string(reinterpret_cast<const char *>(p), len);
  }

};

std::string inflate_all(const std::string &in, int *rc_out) {
  z_stream zs{};
  inflateInit(&zs);
  zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[4096];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef *>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  *rc_out = rc;
  return out;
}

TEST_F(CodecTest, RawMessageWithoutBodyIsPrefixPlusHeader) {
  set_level(0);
  ASSERT_TRUE(make_simple_message("cvc_unregistered"));
  size_t len = 0;
  const uint8_t *p = cvc_proto_send_buffer(&len);
  ASSERT_GE(len, 6u);
  uint32_t h = (uint32_t{p[2]} << 24) | (uint32_t{p[3]} << 16) |
               (uint32_t{p[4]} << 8) | p[5];
  EXPECT_EQ(p[0], 1);
  EXPECT_EQ(p[1], 0);
  EXPECT_EQ(len, 6u + h);
  cvc_proto::header parsed;
  ASSERT_TRUE(parsed.ParseFromArray(p + 6, static_cast<int>(h)));
  ASSERT_TRUE(parsed.has_message());
  EXPECT_EQ(parsed.message().name(), "cvc_unregistered");
  EXPECT_EQ(parsed.message().size(), 0u);
  EXPECT_EQ(parsed.message().instance_id(), "ffc");
  EXPECT_EQ(cvc_proto_payload_counter(), len);
}

TEST_F(CodecTest, PayloadCounterCountsEveryPrefix) {
  std::string data(37, 'x');
  std::string raw = build(0, data);
  cvc_proto::header *h = cvc_proto_send_header();
  size_t hlen = h->ByteSizeLong();
  cvc_proto::section_header *sh = cvc_proto_section_header();
  size_t slen = sh->ByteSizeLong();
  uint64_t expected = 6 + hlen + h->message().size() + 4 + slen + data.size();
  EXPECT_EQ(cvc_proto_payload_counter(), expected);
  EXPECT_EQ(raw.size(), expected);
  // the section header carries the data size
  EXPECT_EQ(sh->name(), "cvc_logs");
  EXPECT_EQ(sh->size(), data.size());
}

TEST_F(CodecTest, SectionWithoutDataHasNoSize) {
  set_level(0);
  ASSERT_TRUE(make_simple_message("cvc_ready"));
  ASSERT_TRUE(append_section(0, "deployment_json", nullptr));
  EXPECT_FALSE(cvc_proto_section_header()->has_size());
  ASSERT_TRUE(append_section(0, "deployment_json", ""));
  EXPECT_TRUE(cvc_proto_section_header()->has_size());
}

TEST_F(CodecTest, InvalidSizesAreRefused) {
  set_level(0);
  ASSERT_TRUE(make_simple_message("cvc_ready"));
  size_t before = 0;
  cvc_proto_send_buffer(&before);
  EXPECT_FALSE(append_send_data(-1, "x"));
  EXPECT_FALSE(append_section_header(-5, "cvc_logs", true));
  size_t after = 0;
  cvc_proto_send_buffer(&after);
  EXPECT_EQ(before, after);
}

TEST_F(CodecTest, MessageMissingRequiredFieldIsNotAppended) {
  set_level(0);
  cvc_proto::header *h = cvc_proto_send_header();
  h->Clear();
  h->mutable_message()->set_name("cvc_ready");  // no instance_id
  EXPECT_FALSE(cvc_proto_start_packet(nullptr));
}

TEST_F(CodecTest, LevelChangesSetUpAndDropTheStream) {
  struct step {
    int level;
  } steps[] = {{6}, {0}, {9}, {9}, {1}, {0}};
  std::string data(5000, 'a');
  std::string reference = build(0, data);
  for (const step &s : steps) {
    std::string built = build(s.level, data);
    EXPECT_EQ(cvc_proto_current_level(), s.level);
    if (s.level == 0) {
      EXPECT_EQ(built, reference);
    } else {
      ASSERT_TRUE(cvc_proto_finish_packet());
      size_t len = 0;
      const uint8_t *p = cvc_proto_send_buffer(&len);
      int rc = 0;
      std::string inflated =
          inflate_all(std::string(reinterpret_cast<const char *>(p), len), &rc);
      EXPECT_EQ(rc, Z_STREAM_END);
      EXPECT_EQ(inflated, reference) << "level " << s.level;
      // compressed while appending: what is built so far starts a zlib stream
      ASSERT_GE(built.size(), 2u);
      EXPECT_EQ(static_cast<uint8_t>(built[0]) & 0x0f, 8) << "deflate method";
      EXPECT_EQ(((static_cast<uint8_t>(built[0]) << 8) |
                 static_cast<uint8_t>(built[1])) % 31, 0) << "zlib header check";
      EXPECT_LT(built.size(), reference.size());
    }
  }
}

// A section borrowed from the caller's memory goes out in its place: the
// controller receives the same bytes as for the packet that copies it,
// raw (where the send buffer holds everything but the borrowed data) or
// deflated (which takes the data in at once).
TEST_F(CodecTest, BorrowedSectionSendsTheSamePacket) {
  devctl::controller ctl;
  std::string err;
  ASSERT_TRUE(ctl.start({}, &err)) << err;
  ctl.set_handler([](const devctl::received &) {
    return devctl::answer::with_content_type("ok", std::nullopt);
  });
  cvc_socket_params params;
  params.host = "127.0.0.1";
  params.port = ctl.port();
  params.url_path = "/base";
  params.connect_timeout_ms = 5000;
  params.total_timeout_ms = 10000;
  cvc_connection *conn = cvc_socket_connect_ex(&params, false, false, false);
  ASSERT_NE(conn, nullptr);
  std::string data(300000, ' ');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>('a' + i * 7 % 26);
  for (int level : {0, 6}) {
    SCOPED_TRACE(level);
    size_t built_size[2] = {};
    for (bool borrowed : {false, true}) {
      built_size[borrowed] = build(level, data, borrowed).size();
      // A section after the borrowed one.
      ASSERT_TRUE(append_section(3, "cvc_logs", "xyz"));
      ASSERT_TRUE(cvc_proto_send_packet(conn));
    }
    if (level == 0) {
      EXPECT_EQ(built_size[0], built_size[1] + data.size());
    }
    const auto hist = ctl.history();
    ASSERT_GE(hist.size(), 2u);
    const std::string &copied = hist[hist.size() - 2].raw_body;
    EXPECT_GT(copied.size(), level == 0 ? data.size() : 0);
    EXPECT_TRUE(hist.back().raw_body == copied);
  }
  cvc_socket_close(conn);
  ctl.stop();
}

}  // namespace
