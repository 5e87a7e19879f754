// The template decoder of the event-log collector: events, templates and
// maps of the provider whose GUID matches, look-ups and map substitution,
// malformed resources, and a real resource made by a message compiler.
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cvc_hashtable.h"
#include "elc_template.h"
#include "evtx/plat_wevt.h"
#include "pe/plat_module.h"
#include "pe_writer.h"
#include "text/plat_utf16.h"
#include "wevt_writer.h"

namespace {

constexpr char kGuid[] = "{0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9}";
constexpr char kOtherGuid[] = "{11111111-2222-3333-4444-555555555555}";
constexpr uint64_t kClassic = 0x0080000000000000ull;

wevt_fixture::provider provider_with(const char *guid) {
  wevt_fixture::provider p;
  EXPECT_TRUE(plat_wevt_parse_guid(guid, p.guid));
  p.levels = {{2, u"win:Error", 0x50000002}};
  // map 0: bit map with masks 1, 2, 4; map 1: value map.
  p.maps = {{true, {{1, 0x90000001}, {2, 0x90000002}, {4, 0x90000004}}},
            {false, {{7, 0x90000007}, {9, 0x90000009}, {7, 0x9000000F}}}};
  // template 0: UInt32 (8) shown as hex (20) with the bit map, a string
  // (1/1); template 1: UInt8 (4) with the value map, then UInt16 (6) with
  // the bit map again.
  p.templates = {{{{8, 20, 0}, {1, 1, -1}}}, {{{4, 0, 1}, {6, 0, 0}}}};
  p.events = {{10, 0, 0x8000000000000000ull, 0xB000000A, 0},
              {11, 1, 0, 0xB000000B, 0},  // shares template 0
              {12, 0, kClassic, 0x0000000C, 1},
              {13, 2, 0, 0xB000000D, -1},
              {14, 0, 0, 0xB000000E, 1}};
  return p;
}

// What decoding a resource gave: the work area and the publisher data.
struct decoded {
  elc_crimson_work work;
  elc_crimson_data data;
  ~decoded() { elc_crimson_data_free(&data); }
};

int decode(const std::vector<uint8_t> &res, const char *guid, decoded *d) {
  // An exact-size copy: a read past the end is seen by the address sanitizer.
  std::vector<uint8_t> exact(res);
  exact.shrink_to_fit();
  int rc = crack_crimson(exact.empty() ? nullptr : exact.data(), exact.size(), guid, "pub", &d->work);
  if (rc == 0) rc = elc_fill_event_params_data(d->work, &d->data);
  return rc;
}

uint64_t key(uint32_t id, uint32_t version) { return elc_crimson_event_key(0, id, version); }

TEST(CrimsonDecode, MatchingProviderEventsTemplatesAndMaps) {
  wevt_fixture::provider other = provider_with(kOtherGuid);
  other.events = {{99, 0, 0, 0xB0000063, -1}, {10, 0, 0, 0xDEAD, -1}};
  wevt_fixture::layout l;
  std::vector<uint8_t> res = wevt_fixture::write({provider_with(kGuid), other}, &l);
  decoded d;
  ASSERT_EQ(decode(res, "{0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9}", &d), 0);

  // Two events share template 0: it is decoded once; the classic event is left out.
  ASSERT_EQ(d.work.templates.size(), 2u);
  EXPECT_EQ(d.work.templates[0].offset, l.template_at[0]);
  EXPECT_EQ(d.work.events.size(), 4u);
  EXPECT_EQ(d.work.maps.size(), 2u);

  uint32_t msg = 0;
  ASSERT_EQ(elc_extract_event_msg_res(&d.data, key(10, 0), &msg), 0);
  EXPECT_EQ(msg, 0xB000000Au);  // the other provider's event 10 is not used
  ASSERT_EQ(elc_extract_event_msg_res(&d.data, key(11, 1), &msg), 0);
  EXPECT_EQ(msg, 0xB000000Bu);
  EXPECT_EQ(elc_extract_event_msg_res(&d.data, key(11, 0), &msg), ELC_CRIMSON_NO_EVENT);  // version counts
  EXPECT_EQ(elc_extract_event_msg_res(&d.data, key(12, 0), &msg), ELC_CRIMSON_NO_EVENT);  // classic
  EXPECT_EQ(elc_extract_event_msg_res(&d.data, key(99, 0), &msg), ELC_CRIMSON_NO_EVENT);  // other provider
  ASSERT_EQ(elc_extract_event_msg_res(&d.data, key(13, 2), &msg), 0);
  EXPECT_EQ(msg, 0xB000000Du);

  elc_crimson_param p;
  ASSERT_EQ(elc_crimson_get_event_param(&d.data, key(11, 1), 0, &p), 0);
  EXPECT_EQ(p.io_type, 8 + 256 * 20);
  EXPECT_EQ(p.map_offset, l.map_at[0]);
  ASSERT_EQ(elc_crimson_get_event_param(&d.data, key(11, 1), 1, &p), 0);
  EXPECT_EQ(p.io_type, 1 + 256 * 1);
  EXPECT_EQ(p.map_offset, 0u);
  EXPECT_EQ(elc_crimson_get_event_param(&d.data, key(11, 1), 2, &p), ELC_CRIMSON_NO_EVENT);
  EXPECT_EQ(elc_crimson_get_event_param(&d.data, key(13, 2), 0, &p), ELC_CRIMSON_NO_EVENT);  // no template
  ASSERT_EQ(elc_crimson_get_event_param(&d.data, key(14, 0), 0, &p), 0);
  EXPECT_EQ(p.io_type, 4);
  EXPECT_EQ(p.map_offset, l.map_at[1]);

  // Four events and two maps, each map once although three parameters use them.
  EXPECT_EQ(d.data.index->entry_count, 6u);
  EXPECT_EQ(d.data.capacity % 64, 0u);
}

TEST(CrimsonDecode, MapSubstitution) {
  wevt_fixture::layout l;
  decoded d;
  ASSERT_EQ(decode(wevt_fixture::write({provider_with(kGuid)}, &l), kGuid, &d), 0);
  const uint32_t bmap = static_cast<uint32_t>(l.map_at[0]), vmap = static_cast<uint32_t>(l.map_at[1]);
  std::vector<uint32_t> ids;
  struct {
    uint32_t map, value;
    std::vector<uint32_t> ids;
  } cases[] = {
      {bmap, 5, {0x90000001, 0x90000004}},
      {bmap, 7, {0x90000001, 0x90000002, 0x90000004}},
      {bmap, 8, {}},
      {vmap, 7, {0x90000007}},  // the first equal entry only
      {vmap, 9, {0x90000009}},
      {vmap, 5, {}},
  };
  for (const auto &c : cases) {
    ASSERT_EQ(elc_crimson_substitute_map_values(&d.data, c.map, c.value, &ids), 0);
    EXPECT_EQ(ids, c.ids) << c.map << " " << c.value;
  }
  EXPECT_EQ(elc_crimson_substitute_map_values(&d.data, static_cast<uint32_t>(l.events), 1, &ids), -1);
  elc_crimson_data none;
  EXPECT_EQ(elc_crimson_substitute_map_values(&none, bmap, 1, &ids), -1);
  uint32_t msg;
  EXPECT_EQ(elc_extract_event_msg_res(&none, key(10, 0), &msg), ELC_CRIMSON_NOT_DEFINED);
}

TEST(CrimsonDecode, BitMapYieldsAtMost64Ids) {
  wevt_fixture::provider p = provider_with(kGuid);
  p.maps[0].entries.clear();
  for (uint32_t i = 0; i < 70; ++i) p.maps[0].entries.push_back({0xFFFFFFFFu, 0x100 + i});
  wevt_fixture::layout l;
  decoded d;
  ASSERT_EQ(decode(wevt_fixture::write({p}, &l), kGuid, &d), 0);
  std::vector<uint32_t> ids;
  ASSERT_EQ(elc_crimson_substitute_map_values(&d.data, static_cast<uint32_t>(l.map_at[0]), 1, &ids), 0);
  ASSERT_EQ(ids.size(), ELC_CRIMSON_MAX_MAP_IDS);
  EXPECT_EQ(ids.back(), 0x100u + 63);
}

// Formats from a table; an id absent from it fails with 317.
int table_format(void *ctx, uint32_t id, std::u16string *text) {
  auto *t = static_cast<std::vector<std::pair<uint32_t, std::u16string>> *>(ctx);
  for (const auto &e : *t)
    if (e.first == id) {
      *text = e.second;
      return 0;
    }
  return 317;
}

TEST(CrimsonDecode, JoinedMapTexts) {
  std::vector<std::pair<uint32_t, std::u16string>> table = {{1, u"Read"}, {4, u"Execute"}, {8, u"Write"}};
  std::u16string out;
  EXPECT_EQ(elc_crimson_join_map_texts({1, 4}, table_format, &table, &out), 0);
  EXPECT_EQ(out, u"Read,Execute");
  EXPECT_EQ(elc_crimson_join_map_texts({}, table_format, &table, &out), 0);
  EXPECT_EQ(out, u"");
  // The first id that cannot be formatted ends the text; the caller gets its code.
  EXPECT_EQ(elc_crimson_join_map_texts({1, 8, 2, 4}, table_format, &table, &out), 317);
  EXPECT_EQ(out, u"Read,Write,");
  EXPECT_EQ(elc_crimson_join_map_texts({2}, table_format, &table, &out), 317);
  EXPECT_EQ(out, u"");
  table = {{1, std::u16string(20000, u'a')}, {2, std::u16string(20000, u'b')}};
  EXPECT_EQ(elc_crimson_join_map_texts({1, 2}, table_format, &table, &out), 0);
  ASSERT_EQ(out.size(), ELC_CRIMSON_MAX_JOINED);
  EXPECT_EQ(out.substr(19999, 3), u"a,b");
}

TEST(CrimsonDecode, MalformedResources) {
  wevt_fixture::layout l;
  const std::vector<uint8_t> good = wevt_fixture::write({provider_with(kGuid)}, &l);
  struct {
    const char *what;
    size_t at;
    uint64_t value;
    int width;
    int rc;
  } cases[] = {
      {"not CRIM", 0, 0x4D495243 + 1, 4, ELC_CRIMSON_BAD_DATA},
      {"provider count", 12, 0x10000000, 4, ELC_CRIMSON_BAD_DATA},
      {"provider block outside", 32, 0x7FFFFFF0, 4, ELC_CRIMSON_BAD_DATA},
      {"provider block not WEVT", l.provider, 0x58585858, 4, ELC_CRIMSON_BAD_DATA},
      {"event count", l.events + 8, 0x05555556, 4, ELC_CRIMSON_BAD_DATA},
      {"template offset to an event list", l.events + 16 + 20, l.events, 4, ELC_CRIMSON_BAD_DATA},
      {"template offset outside", l.events + 16 + 20, good.size() - 2, 4, ELC_CRIMSON_BAD_DATA},
      {"parameter count", l.template_at[0] + 8, 0x0CCCCCCD, 4, ELC_CRIMSON_BAD_DATA},
      {"first parameter outside", l.template_at[0] + 16, good.size() + 20, 4, ELC_CRIMSON_BAD_DATA},
      {"parameters run out", l.template_at[0] + 16, good.size() - 20, 4, ELC_CRIMSON_BAD_DATA},
      {"map count", l.maps + 8, 0x40000000, 4, ELC_CRIMSON_BAD_DATA},
      {"map offset outside", l.maps + 12, 0xFFFFFFFF, 4, ELC_CRIMSON_BAD_DATA},
      {"map entry count", l.map_at[0] + 16, 0x20000000, 4, ELC_CRIMSON_BAD_DATA},
      {"map entries run out", l.map_at[1] + 16, (good.size() - l.map_at[1] - 20) / 8 + 1, 4,
       ELC_CRIMSON_BAD_DATA},
      {"parameter map not a map", l.params_at[0] + 8, l.template_at[0], 4, ELC_CRIMSON_BAD_DATA},
      // A map of an unknown kind is skipped; a parameter that names it fails.
      {"unknown map kind in use", l.map_at[0], 0x50414D58, 4, ELC_CRIMSON_BAD_DATA},
      {"no event list", l.events, 0x58585858, 4, ELC_CRIMSON_NO_DATA},
      {"other provider only", 16, 0x12345678, 4, ELC_CRIMSON_NO_DATA},
  };
  for (const auto &c : cases) {
    std::vector<uint8_t> b = good;
    wevt_fixture::put(b, c.at, c.value, c.width);
    b.resize(good.size());
    decoded d;
    EXPECT_EQ(decode(b, kGuid, &d), c.rc) << c.what;
  }
  decoded empty;
  EXPECT_EQ(decode({}, kGuid, &empty), ELC_CRIMSON_BAD_DATA);
}

// Every prefix of a good resource ends in a result, never in a read past
// its end (run under the address sanitizer).
TEST(CrimsonDecode, EveryTruncationIsRefusedOrDecoded) {
  const std::vector<uint8_t> good = wevt_fixture::write({provider_with(kGuid)});
  for (size_t n = 0; n < good.size(); ++n) {
    decoded d;
    int rc = decode(std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(n)), kGuid, &d);
    EXPECT_TRUE(rc == ELC_CRIMSON_BAD_DATA || rc == ELC_CRIMSON_NO_DATA) << n << " " << rc;
  }
}

// A pair list without its zero pair ends at the end of the resource.
TEST(CrimsonDecode, PairListWithoutEndStopsAtTheResourceEnd) {
  wevt_fixture::layout l;
  std::vector<uint8_t> b = wevt_fixture::write({provider_with(kGuid)}, &l);
  // Replace the closing zero pair and everything after the EVNT list with
  // non-zero words.
  wevt_fixture::put(b, l.provider + 20 + 8 * 8, 0x01010101, 4);
  wevt_fixture::put(b, l.provider + 24 + 8 * 8, 0x01010101, 4);
  decoded d;
  EXPECT_EQ(decode(b, kGuid, &d), 0);
  EXPECT_GT(d.work.sections.size(), 10u);
  uint32_t msg;
  EXPECT_EQ(elc_extract_event_msg_res(&d.data, key(10, 0), &msg), 0);
}

int module_format(void *ctx, uint32_t id, std::u16string *text) {
  char16_t buf[256];
  uint32_t len = 0;
  uint32_t rc = plat_format_message(PLAT_FORMAT_MESSAGE_FROM_HMODULE | PLAT_FORMAT_MESSAGE_IGNORE_INSERTS, ctx, id,
                                    0, buf, 256, nullptr, 0, &len);
  if (rc != 0) return -static_cast<int>(rc);
  text->assign(buf, len);
  return 0;
}

// Modules built by the test writers: the first without the resource, the
// second with another provider, the third with the publisher's; map texts
// come from the third's message table.
TEST(CrimsonModules, FirstModuleWithTheProviderIsDecoded) {
  using pe_fixture::write_message_table;
  using pe_fixture::write_pe;
  std::vector<uint8_t> table = write_message_table(
      {{0x90000001, {{1, u"Read"}}}, {0x90000004, {{1, u"Execute"}}}});
  wevt_fixture::layout l;
  std::vector<uint8_t> mine = wevt_fixture::write({provider_with(kGuid)}, &l);
  std::vector<uint8_t> images[3] = {
      write_pe({{{11, {}}, {1, {}}, 0x409, table}}),
      write_pe({{{0, u"WEVT_TEMPLATE"}, {1, {}}, 0, wevt_fixture::write({provider_with(kOtherGuid)})}}),
      write_pe({{{0, u"WEVT_TEMPLATE"}, {1, {}}, 0, mine}, {{11, {}}, {1, {}}, 0x409, table}}),
  };
  plat_hmodule m[3] = {};
  for (int i = 0; i < 3; ++i) ASSERT_EQ(plat_load_module_from_memory(images[i].data(), images[i].size(), &m[i]), 0u);
  elc_crimson_data data;
  EXPECT_EQ(elc_fill_crimson_data_from_modules(m, 2, "host", kGuid, "pub", &data), ELC_CRIMSON_NO_DATA);
  EXPECT_EQ(data.index, nullptr);
  ASSERT_EQ(elc_fill_crimson_data_from_modules(m, 3, "host", kGuid, "pub", &data), 0);
  elc_crimson_param p;
  ASSERT_EQ(elc_crimson_get_event_param(&data, key(10, 0), 0, &p), 0);
  std::vector<uint32_t> ids;
  ASSERT_EQ(elc_crimson_substitute_map_values(&data, p.map_offset, 5, &ids), 0);
  std::u16string text;
  EXPECT_EQ(elc_crimson_join_map_texts(ids, module_format, m[2], &text), 0);
  EXPECT_EQ(text, u"Read,Execute");
  // Mask 2 names a message the table lacks: the texts before it remain.
  ASSERT_EQ(elc_crimson_substitute_map_values(&data, p.map_offset, 7, &ids), 0);
  EXPECT_EQ(elc_crimson_join_map_texts(ids, module_format, m[2], &text), -317);
  EXPECT_EQ(text, u"Read,");
  elc_crimson_data_free(&data);

  // A malformed resource in the module that has the provider ends the search.
  std::vector<uint8_t> bad = mine;
  wevt_fixture::put(bad, l.events + 8, 0x05555556, 4);
  std::vector<uint8_t> bad_image = write_pe({{{0, u"WEVT_TEMPLATE"}, {1, {}}, 0, bad}});
  plat_hmodule both[2] = {};
  ASSERT_EQ(plat_load_module_from_memory(bad_image.data(), bad_image.size(), &both[0]), 0u);
  both[1] = m[2];
  EXPECT_EQ(elc_fill_crimson_data_from_modules(both, 2, "host", kGuid, "pub", &data), ELC_CRIMSON_BAD_DATA);
  plat_free_library(both[0]);
  for (auto *x : m) plat_free_library(x);
}

TEST(CrimsonModules, RealResourceFromAMessageCompiler) {
  const char kPath[] = "/work/shared/data/pe/wrc-test-wevt_template.dll";
  struct stat st;
  if (stat(kPath, &st) != 0) GTEST_SKIP() << "sample data absent";
  plat_hmodule m = nullptr;
  ASSERT_EQ(plat_load_library_ex(plat_utf8_to_utf16(kPath).c_str(), 3, &m), 0u);
  elc_crimson_data data;
  ASSERT_EQ(elc_fill_crimson_data_from_modules(&m, 1, "host", "{67883BBC-D592-4D02-8E29-66907FCB07D6}", "pub", &data),
            0);
  EXPECT_EQ(data.index->entry_count, 1u);
  uint32_t msg = 0;
  ASSERT_EQ(elc_extract_event_msg_res(&data, key(1, 1), &msg), 0);
  EXPECT_EQ(msg, 0xB0010001u);
  elc_crimson_param p;
  ASSERT_EQ(elc_crimson_get_event_param(&data, key(1, 1), 0, &p), 0);
  EXPECT_EQ(p.io_type, 0x0101);  // string shown as string
  EXPECT_EQ(p.map_offset, 0u);
  ASSERT_EQ(elc_crimson_get_event_param(&data, key(1, 1), 1, &p), 0);
  EXPECT_EQ(p.io_type, 0x0707);  // Int32 shown as Int32
  EXPECT_EQ(elc_crimson_get_event_param(&data, key(1, 1), 2, &p), ELC_CRIMSON_NO_EVENT);
  elc_crimson_data_free(&data);
  EXPECT_EQ(elc_fill_crimson_data_from_modules(&m, 1, "host", kGuid, "pub", &data), ELC_CRIMSON_NO_DATA);
  plat_free_library(m);
}

}  // namespace
