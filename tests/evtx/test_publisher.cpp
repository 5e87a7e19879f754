// Publisher metadata: the WEVT_TEMPLATE decoder on the real sample module
// and on resources built by the test writer, publishers registered in a
// machine root and read through the metadata API, malformed resources.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "evtx/plat_evt.h"
#include "evtx/plat_wevt.h"
#include "pe/plat_module.h"
#include "pe_writer.h"
#include "registry/plat_registry.h"
#include "wevt_writer.h"

namespace {

// kGuidText is the expected text of these bytes. Its first three groups appear byte-reversed, for
// example 25 96 84 54 reads as 54849625.
const uint8_t kGuid[16] = {0x25, 0x96, 0x84, 0x54, 0x78, 0x54, 0x94, 0x49,
                           0xa5, 0xba, 0x3e, 0x3b, 0x03, 0x28, 0xc3, 0x0d};
const char kGuidText[] = "{54849625-5478-4994-A5BA-3E3B0328C30D}";

// The values are distinct so each decoded field can be traced back: two levels, two tasks, one
// opcode and two keywords. The opcode value packs 20 into the upper 16 bits and 1 into the lower
// ones, giving 1310721.
wevt_fixture::provider sample_provider() {
  wevt_fixture::provider p;
  memcpy(p.guid, kGuid, 16);
  p.message_id = 0x90000001;
  p.channels = {{16, u"Application", 0x90000002}};
  p.levels = {{2, u"win:Error", 0x50000002}, {17, u"Corvane:Chatty", 0xb0000011}};
  p.tasks = {{1, u"Connect", 0x70000001}, {2, u"Transfer", 0x70000002}};
  p.opcodes = {{(20u << 16) | 1u, u"Retry", 0x30010014}};
  p.keywords = {{0x1, u"Network", 0x10000001}, {0x8000000000000000ull, u"Corvane:Top", 0x1000003f}};
  return p;
}

TEST(Wevt, TheSampleModuleDecodes) {
  const char *path = "/work/shared/data/pe/wrc-test-wevt_template.dll";
  // The test is skipped when the sample module cannot be read.
  if (access(path, R_OK) != 0) GTEST_SKIP() << "sample module absent";
  plat_hmodule mod = nullptr;
  std::u16string wpath = plat_evtx_utf16(path);
  // The module is loaded as a data file only, just to reach its resources. A status of 0 means
  // success.
  ASSERT_EQ(plat_load_library_ex(wpath.c_str(), PLAT_LOAD_LIBRARY_AS_DATAFILE, &mod), 0u);
  plat_resource res;
  ASSERT_EQ(plat_find_resource(mod, plat_res_id::text(u"WEVT_TEMPLATE"), plat_res_id::number(1), PLAT_LANG_NEUTRAL,
                               &res),
            0u);
  std::vector<plat_wevt_provider> providers;
  std::string error;
  ASSERT_EQ(plat_wevt_decode(res.data, res.size, &providers, &error), 0u) << error;
  ASSERT_EQ(providers.size(), 1u);
  // Its provider declares one event and no levels, tasks, opcodes or
  // keywords of its own (their elements are present and empty).
  EXPECT_EQ(providers[0].event_count, 1u);
  // 0xffffffff is what this provider has in place of a message id.
  EXPECT_EQ(providers[0].message_id, 0xffffffffu);
  EXPECT_TRUE(providers[0].levels.empty());
  EXPECT_TRUE(providers[0].tasks.empty());
  EXPECT_TRUE(providers[0].opcodes.empty());
  EXPECT_TRUE(providers[0].keywords.empty());
  plat_free_library(mod);
}

TEST(Wevt, WrittenResourcesDecodeToWhatWasWritten) {
  wevt_fixture::provider other;
  // This provider differs from the sample in the first GUID byte and has a single level. Written
  // first, it shows that providers decode in written order, since the sample is read from got[1].
  other.guid[0] = 1;
  other.levels = {{5, u"other", 1}};
  std::vector<uint8_t> blob = wevt_fixture::write({other, sample_provider()});
  std::vector<plat_wevt_provider> got;
  ASSERT_EQ(plat_wevt_decode(blob.data(), blob.size(), &got, nullptr), 0u);
  ASSERT_EQ(got.size(), 2u);
  const plat_wevt_provider &p = got[1];
  EXPECT_EQ(plat_wevt_guid_text(p.guid), kGuidText);
  EXPECT_EQ(p.message_id, 0x90000001u);
  ASSERT_EQ(p.levels.size(), 2u);
  EXPECT_EQ(p.levels[1].value, 17u);
  EXPECT_EQ(p.levels[1].name, u"Corvane:Chatty");
  EXPECT_EQ(p.levels[1].message_id, 0xb0000011u);
  ASSERT_EQ(p.opcodes.size(), 1u);
  EXPECT_EQ(p.opcodes[0].value, (20u << 16) | 1u);
  ASSERT_EQ(p.keywords.size(), 2u);
  EXPECT_EQ(p.keywords[1].value, 0x8000000000000000ull);
  ASSERT_EQ(p.channels.size(), 1u);
  EXPECT_EQ(p.channels[0].name, u"Application");
  EXPECT_EQ(p.channels[0].message_id, 0x90000002u);
  ASSERT_EQ(p.tasks.size(), 2u);
  EXPECT_EQ(p.tasks[1].name, u"Transfer");
}

TEST(Wevt, MalformedResourcesAreRefused) {
  wevt_fixture::layout l;
  // l receives the offsets of the parts of the written resource, which the cases below corrupt.
  const std::vector<uint8_t> good = wevt_fixture::write({sample_provider()}, &l);
  struct Case {
    const char *what;
    size_t at;
    uint64_t value;
    int width;
    const char *reason;
  } cases[] = {
      {"signature", 0, 0x4d495243 + 1, 4, "not a CRIM"},
      {"provider count", 12, 0x10000000, 4, "provider count"},
      {"provider offset", 32, 0xfffffff0u, 4, "provider block"},
      {"element count", l.provider + 12, 0x40000000, 4, "provider element count"},
      {"element offset", l.provider + 20, 0x7ffffff0u, 4, "provider element outside"},
      {"level count", l.levels + 8, 0x20000000, 4, "element count"},
      {"level name offset", l.levels + 12 + 8, 0xfffffffcu, 4, "name outside"},
      {"level name size", l.first_level_name, 0x7fffffff, 4, "name runs past"},
      {"level name terminator", l.first_level_name + 4 + 2 * 9, 0x58, 2, "without terminator"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> b = good;
    // Each case overwrites width bytes at offset at with value. The decoder must then return 13
    // and an error text containing the case's reason.
    wevt_fixture::put(b, c.at, c.value, c.width);
    std::vector<plat_wevt_provider> got;
    std::string error;
    EXPECT_EQ(plat_wevt_decode(b.data(), b.size(), &got, &error), 13u);
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
  // Every cut of the resource is refused or decodes without reading past it.
  for (size_t n = 0; n < good.size(); n += 3) {
    std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<long>(n));
    std::vector<plat_wevt_provider> got;
    EXPECT_EQ(plat_wevt_decode(cut.data(), cut.size(), &got, nullptr), 13u) << n;
  }
}

class PublisherMetadata : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/cvpub-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    // CVSYS_ROOT points at the temporary tree. The module is written under
    // base_/c/Windows/System32, where the test expects the %SystemRoot% path to resolve.
    setenv("CVSYS_ROOT", base_.c_str(), 1);
    unsetenv("CVSYS_HOSTS");
    std::filesystem::create_directories(base_ + "/c/Windows/System32");
    pe_fixture::resource r;
    r.type.text = u"WEVT_TEMPLATE";
    r.name.id = 1;
    r.language = 0x0409;
    r.data = wevt_fixture::write({sample_provider()});
    std::vector<uint8_t> dll = pe_fixture::write_pe({r});
    std::ofstream(base_ + "/c/Windows/System32/corvane-test.dll", std::ios::binary)
        .write(reinterpret_cast<const char *>(dll.data()), static_cast<std::streamsize>(dll.size()));
    plat_hkey k = nullptr;
    // The publisher is registered under a key named by its GUID text. The default value holds the
    // name and MessageFileName the module path.
    std::string key = std::string(PLAT_EVT_PUBLISHERS_KEY) + "\\" + kGuidText;
    ASSERT_EQ(plat_reg_create_key(PLAT_HKEY_LOCAL_MACHINE, key.c_str(), PLAT_KEY_ALL_ACCESS, &k, nullptr), 0);
    set(k, "", "Corvane-Test-Publisher");
    set(k, "MessageFileName", "%SystemRoot%\\System32\\corvane-test.dll");
    plat_reg_close_key(k);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }
  static void set(plat_hkey k, const char *name, const std::string &v) {
    // The size passed includes the terminating zero byte.
    ASSERT_EQ(plat_reg_set_value(k, name, PLAT_REG_EXPAND_SZ, v.c_str(), static_cast<uint32_t>(v.size() + 1)), 0);
  }

  std::string base_;
};

TEST_F(PublisherMetadata, LevelsTasksOpcodesAndKeywordsComeWithNamesValuesAndMessageIds) {
  plat_evt_handle pub = nullptr;
  // The name asked for differs from the registered one only in case, and the open still succeeds.
  ASSERT_EQ(plat_evt_open_publisher_metadata(nullptr, u"corvane-test-publisher", nullptr, 0x400, 0, &pub), 0u);
  // 128 eight-byte words give the 1024 bytes passed as the buffer size, aligned for variants.
  std::vector<uint64_t> buf(128);
  auto *v = reinterpret_cast<plat_evt_variant *>(buf.data());
  uint32_t used = 0;
  ASSERT_EQ(plat_evt_get_publisher_metadata_property(pub, PLAT_EVT_PUB_MESSAGE_FILE_PATH, 0, 1024, v, &used), 0u);
  EXPECT_EQ(std::u16string(v->string_val), u"C:\\Windows\\System32\\corvane-test.dll");
  ASSERT_EQ(plat_evt_get_publisher_metadata_property(pub, PLAT_EVT_PUB_PARAMETER_FILE_PATH, 0, 1024, v, &used), 0u);
  // No parameter file is registered, so that property comes back NULL.
  EXPECT_EQ(v->type, PLAT_EVTX_NULL);

  struct {
    uint32_t array, name, value, message;
    size_t index;
    const char16_t *want_name;
    uint64_t want_value;
    uint32_t want_message;
  } want[] = {
      {PLAT_EVT_PUB_LEVELS, PLAT_EVT_PUB_LEVEL_NAME, PLAT_EVT_PUB_LEVEL_VALUE, PLAT_EVT_PUB_LEVEL_MESSAGE_ID, 1,
       u"Corvane:Chatty", 17, 0xb0000011},
      {PLAT_EVT_PUB_TASKS, PLAT_EVT_PUB_TASK_NAME, PLAT_EVT_PUB_TASK_VALUE, PLAT_EVT_PUB_TASK_MESSAGE_ID, 0,
       u"Connect", 1, 0x70000001},
      {PLAT_EVT_PUB_OPCODES, PLAT_EVT_PUB_OPCODE_NAME, PLAT_EVT_PUB_OPCODE_VALUE, PLAT_EVT_PUB_OPCODE_MESSAGE_ID, 0,
       u"Retry", (20u << 16) | 1u, 0x30010014},
      {PLAT_EVT_PUB_KEYWORDS, PLAT_EVT_PUB_KEYWORD_NAME, PLAT_EVT_PUB_KEYWORD_VALUE,
       PLAT_EVT_PUB_KEYWORD_MESSAGE_ID, 1, u"Corvane:Top", 0x8000000000000000ull, 0x1000003f},
  };
  // The array lengths expected from sample_provider: 2 levels, 2 tasks, 1 opcode and 2 keywords.
  const uint32_t sizes[] = {2, 2, 1, 2};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(want[i].array);
    plat_evt_variant arr{};
    ASSERT_EQ(plat_evt_get_publisher_metadata_property(pub, want[i].array, 0, sizeof arr, &arr, &used), 0u);
    ASSERT_EQ(arr.type, PLAT_EVT_VAR_HANDLE);
    uint32_t n = 0;
    ASSERT_EQ(plat_evt_get_object_array_size(arr.handle_val, &n), 0u);
    EXPECT_EQ(n, sizes[i]);
    uint32_t idx = static_cast<uint32_t>(want[i].index);
    ASSERT_EQ(plat_evt_get_object_array_property(arr.handle_val, want[i].name, idx, 0, 1024, v, &used), 0u);
    EXPECT_EQ(std::u16string(v->string_val), want[i].want_name);
    ASSERT_EQ(plat_evt_get_object_array_property(arr.handle_val, want[i].value, idx, 0, 1024, v, &used), 0u);
    // Keyword values are read as 64-bit; the other values are read as 32-bit.
    EXPECT_EQ(want[i].array == PLAT_EVT_PUB_KEYWORDS ? v->uint64_val : v->uint32_val, want[i].want_value);
    ASSERT_EQ(plat_evt_get_object_array_property(arr.handle_val, want[i].message, idx, 0, 1024, v, &used), 0u);
    EXPECT_EQ(v->uint32_val, want[i].want_message);
    // Index n is one past the last entry and gives status 87.
    EXPECT_EQ(plat_evt_get_object_array_property(arr.handle_val, want[i].name, n, 0, 1024, v, &used), 87u);
    EXPECT_EQ(plat_evt_close(arr.handle_val), 0u);
  }
  plat_evt_close(pub);

  // By GUID too; unknown publishers are not found.
  std::u16string guid = plat_evtx_utf16(kGuidText);
  ASSERT_EQ(plat_evt_open_publisher_metadata(nullptr, guid.c_str(), nullptr, 0x400, 0, &pub), 0u);
  plat_evt_close(pub);
  // An unregistered name gives status 15002.
  EXPECT_EQ(plat_evt_open_publisher_metadata(nullptr, u"Nobody", nullptr, 0x400, 0, &pub), 15002u);

  plat_evt_handle e = nullptr;
  ASSERT_EQ(plat_evt_open_publisher_enum(nullptr, 0, &e), 0u);
  char16_t name[128];
  ASSERT_EQ(plat_evt_next_publisher_id(e, 128, name, &used), 0u);
  EXPECT_EQ(std::u16string(name), u"Corvane-Test-Publisher");
  // After the only registered publisher, the enumerator returns 259.
  EXPECT_EQ(plat_evt_next_publisher_id(e, 128, name, &used), 259u);
  plat_evt_close(e);
}

TEST_F(PublisherMetadata, AModuleWithoutTheProviderOrTheResourceIsAnError) {
  // The module describes another provider only.
  wevt_fixture::provider other = sample_provider();
  // Flipping the first GUID byte makes the module describe a provider other than the registered
  // one.
  other.guid[0] ^= 0xff;
  pe_fixture::resource r;
  r.type.text = u"WEVT_TEMPLATE";
  r.name.id = 1;
  r.language = 0x0409;
  r.data = wevt_fixture::write({other});
  std::vector<uint8_t> dll = pe_fixture::write_pe({r});
  // trunc replaces the module that SetUp wrote.
  std::ofstream(base_ + "/c/Windows/System32/corvane-test.dll", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char *>(dll.data()), static_cast<std::streamsize>(dll.size()));
  plat_evt_handle pub = nullptr;
  // The module exists but lacks the provider: status 13.
  EXPECT_EQ(plat_evt_open_publisher_metadata(nullptr, u"Corvane-Test-Publisher", nullptr, 0, 0, &pub), 13u);
  std::filesystem::remove(base_ + "/c/Windows/System32/corvane-test.dll");
  // Once the module file is removed, the status is 2, and no handle is returned.
  EXPECT_EQ(plat_evt_open_publisher_metadata(nullptr, u"Corvane-Test-Publisher", nullptr, 0, 0, &pub), 2u);
  EXPECT_EQ(pub, nullptr);
}

}  // namespace
