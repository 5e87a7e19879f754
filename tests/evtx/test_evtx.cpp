// EVTX files of the platform layer: what the writer stores reads back with
// its types, chunks roll over and wrap, clearing starts again, and damaged
// files give their good records plus a report of what was skipped.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "evtx/plat_evt.h"
#include "evtx/plat_evtx.h"
#include "evtx_damage.h"

namespace {

// Builds a value of the given type whose data is v as four bytes, lowest first. For example, v =
// 0x01020304 gives data {4, 3, 2, 1}. number_of reverses this order when it reads the value back.
plat_evtx_value u32v(uint8_t type, uint32_t v) {
  plat_evtx_value out;
  out.type = type;
  for (int i = 0; i < 4; ++i) out.data.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}

plat_evtx_value str(const std::u16string &s) { return plat_evtx_string_value(s); }

// Every field is derived from n so a record can be traced back to its input. event_id is 100 + n %
// 10, so n = 7 gives 107 and n = 3 gives 103. time_created is the base plus n. The Text value ends
// in the letter 'a' + n % 26, so n = 3 gives "text of event d". The Number datum carries n itself.
plat_evtx_new_event make_event(uint32_t n) {
  plat_evtx_new_event e;
  e.provider_name = u"Test-Provider";
  e.event_id = static_cast<uint16_t>(100 + n % 10);
  e.level = 4;
  e.keywords = 0x8000000000000000ull;
  e.time_created = 130000000000000000ull + n;
  e.channel = u"Application";
  e.computer = u"host";
  e.data.push_back({u"Number", u32v(PLAT_EVTX_UINT32, n)});
  e.data.push_back({u"Text", str(u"text of event " + std::u16string(1, static_cast<char16_t>(u'a' + n % 26)))});
  return e;
}

// Each test gets its own new temporary directory and a log path inside it, so the tests never
// share a file. TearDown removes the whole directory again.
class EvtxFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array and not a
    // string literal. A null result fails SetUp, and the test body is then skipped.
    char tmpl[] = "/tmp/cvevtx-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/log.evtx";
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps teardown from throwing when the directory is already gone or
    // cannot be fully removed.
    std::filesystem::remove_all(dir_, ec);
  }

  // Appends count events numbered from `from` onward in one call and returns the writer's status,
  // which the tests expect to be 0 on success. No record ids are asked for.
  int append(uint32_t from, uint32_t count, const plat_evtx_writer_options &opt = {}) {
    std::vector<plat_evtx_new_event> evs;
    for (uint32_t i = 0; i < count; ++i) evs.push_back(make_event(from + i));
    return plat_evtx_append(path_, evs, opt, nullptr);
  }

  // Reads the whole file as raw bytes. istreambuf_iterator does no formatting, so whitespace bytes
  // and zero bytes are kept.
  std::vector<uint8_t> image() {
    std::ifstream f(path_, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
  }

  std::string dir_, path_;
};

// Reads back the UINT32 that the found Event/EventData/Data node holds. With make_event this is
// the Number datum. When the node is missing or the data is not four bytes long, a test failure is
// recorded and 0 is returned.
uint32_t number_of(const plat_evtx_event &ev) {
  int64_t node = plat_evtx_find(ev, "Event/EventData/Data");
  EXPECT_GE(node, 0);
  if (node < 0) return 0;
  plat_evtx_value v = plat_evtx_content(ev, static_cast<uint32_t>(node));
  EXPECT_EQ(v.type, PLAT_EVTX_UINT32);
  if (v.data.size() != 4) return 0;
  // The cast on the top byte matters: without it, a byte of 0x80 or more would be shifted into the
  // sign bit of an int.
  return v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) | (static_cast<uint32_t>(v.data[3]) << 24);
}

TEST_F(EvtxFile, WrittenEventsReadBackWithTheirTypes) {
  std::vector<plat_evtx_new_event> evs{make_event(7)};
  evs[0].has_qualifiers = true;
  evs[0].qualifiers = 0x4000;
  evs[0].user_sid = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
  evs[0].binary = {1, 2, 3};
  std::vector<uint64_t> ids;
  // ids receives the record ids given to this call's events.
  ASSERT_EQ(plat_evtx_append(path_, evs, {}, &ids), 0);
  ASSERT_EQ(append(8, 2), 0);  // a second call reuses the chunk and its template
  ASSERT_EQ(ids, std::vector<uint64_t>{1});

  std::vector<plat_evtx_event> got;
  std::vector<plat_evtx_damage> damage;
  ASSERT_TRUE(plat_evtx_read_file(path_, &got, &damage));
  EXPECT_TRUE(damage.empty());
  // One record from the first call plus two from the second gives three.
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < got.size(); ++i) {
    // Records come back in file order with ids 1, 2, 3, and their numbers are 7, 8, 9, so each
    // number is the record id plus 6.
    EXPECT_EQ(got[i].record_id, i + 1);
    EXPECT_EQ(number_of(got[i]), 7 + i);
  }
  const plat_evtx_event &ev = got[0];
  // Each row names an element path, an optional attribute (null means the element's content), the
  // expected value type and its text as plat_evtx_value_text renders it.
  struct {
    const char *path, *attr;
    uint8_t type;
    const char *text;
  } want[] = {
      {"Event/System/Provider", "Name", PLAT_EVTX_STRING, "Test-Provider"},
      {"Event/System/EventID", nullptr, PLAT_EVTX_UINT16, "107"},
      {"Event/System/EventID", "Qualifiers", PLAT_EVTX_UINT16, "16384"},
      {"Event/System/Level", nullptr, PLAT_EVTX_UINT8, "4"},
      {"Event/System/Keywords", nullptr, PLAT_EVTX_HEXINT64, "0x8000000000000000"},
      {"Event/System/TimeCreated", "SystemTime", PLAT_EVTX_FILETIME, "2012-12-14T23:06:40.000000700Z"},
      {"Event/System/EventRecordID", nullptr, PLAT_EVTX_UINT64, "1"},
      {"Event/System/Security", "UserID", PLAT_EVTX_SID, "S-1-5-18"},
      {"Event/System/Channel", nullptr, PLAT_EVTX_STRING, "Application"},
      {"Event/EventData/Binary", nullptr, PLAT_EVTX_BINARY, "010203"},
  };
  for (const auto &w : want) {
    int64_t node = plat_evtx_find(ev, w.path);
    ASSERT_GE(node, 0) << w.path;
    // A null attr reads the element's content; otherwise it reads the named attribute of the
    // element.
    plat_evtx_value v = w.attr != nullptr ? plat_evtx_attribute_value(ev, static_cast<uint32_t>(node), w.attr)
                                          : plat_evtx_content(ev, static_cast<uint32_t>(node));
    EXPECT_EQ(v.type, w.type) << w.path;
    EXPECT_EQ(plat_evtx_value_text(v), w.text) << w.path;
  }
  // Events without the optional values leave their attributes and elements out.
  EXPECT_EQ(plat_evtx_attribute_value(got[1], static_cast<uint32_t>(plat_evtx_find(got[1], "Event/System/EventID")),
                                      "Qualifiers")
                .type,
            PLAT_EVTX_NULL);
  // plat_evtx_find returns a negative index when no element matches.
  EXPECT_LT(plat_evtx_find(got[1], "Event/EventData/Binary"), 0);
}

// Paths name elements segment by segment, exactly: a prefix or a longer
// name is not a match, non-ASCII names are found, content nodes are not
// elements.
TEST(EvtxFind, PathsMatchWholeElementNames) {
  plat_evtx_event ev;
  // Appends a node and returns its index in ev.nodes. Children and roots refer to nodes by these
  // indices.
  auto add = [&ev](bool element, const std::u16string &name) {
    plat_evtx_node n;
    n.is_element = element;
    n.name = name;
    ev.nodes.push_back(n);
    return static_cast<uint32_t>(ev.nodes.size() - 1);
  };
  const uint32_t root = add(true, u"Event");
  ev.roots = {root};
  const uint32_t text = add(false, u"System");  // content, never found by name
  const uint32_t sys = add(true, u"Sys");
  const uint32_t system = add(true, u"System");
  const uint32_t umlaut = add(true, u"D\u00e4t\u00e4");
  const uint32_t leaf = add(true, u"EventID");
  // The content node named "System" and the shorter "Sys" are put ahead of the real System
  // element. A lookup that matched content nodes or name prefixes would therefore stop on the
  // wrong index first.
  ev.nodes[root].children = {text, sys, system, umlaut};
  ev.nodes[system].children = {leaf};
  struct {
    const char *path;
    int64_t want;
  } cases[] = {
      {"Event", root},         {"Event/System", system},      {"Event/Sys", sys},
      {"Event/Syste", -1},     {"Event/Systems", -1},         {"Event/System/EventID", leaf},
      {"Event/Sys/EventID", -1}, {"Event/D\xc3\xa4t\xc3\xa4", umlaut}, {"Event/Data", -1},
      {"System", -1},          {"", -1},                      {"Event/system", -1},
  };
  // "Event/Sys/EventID" gives -1 because EventID sits only under System. "System" gives -1 because
  // the search starts at the roots. The lower-case "Event/system" gives -1, so matching is
  // case-sensitive. The UTF-8 path must match the UTF-16 name.
  for (const auto &c : cases) EXPECT_EQ(plat_evtx_find(ev, c.path), c.want) << c.path;
}

TEST_F(EvtxFile, ChunksRollOverAndTheOldestIsOverwrittenAtTheMaximumSize) {
  plat_evtx_writer_options opt;
  // Room for the file header and exactly three chunks, so the ten appends of 300 events must wrap
  // around.
  opt.max_size = PLAT_EVTX_HEADER_SIZE + 3 * PLAT_EVTX_CHUNK_SIZE;
  // Call i writes the numbers 1 + 300i through 300 + 300i, so ids 1..3000 are assigned and each
  // event's number equals its record id.
  for (uint32_t i = 0; i < 10; ++i) ASSERT_EQ(append(1 + 300 * i, 300, opt), 0);
  std::vector<uint8_t> img = image();
  EXPECT_EQ(img.size(), opt.max_size);
  plat_evtx_header h;
  ASSERT_TRUE(plat_evtx_parse_header(img.data(), img.size(), &h));
  EXPECT_TRUE(h.checksum_ok);
  EXPECT_EQ(h.chunk_count, 3);
  EXPECT_EQ(h.next_record_id, 3001u);
  // After the wrap, the chunk after the newest one (modulo three) holds the oldest records.
  EXPECT_EQ(h.first_chunk, (h.last_chunk + 1) % 3);

  std::vector<plat_evtx_event> got;
  std::vector<plat_evtx_damage> damage;
  ASSERT_TRUE(plat_evtx_parse_file(img.data(), img.size(), &got, &damage));
  EXPECT_TRUE(damage.empty());
  // Sorting by record id keeps the checks below independent of the order in which chunks are
  // returned.
  std::sort(got.begin(), got.end(), [](auto &a, auto &b) { return a.record_id < b.record_id; });
  ASSERT_FALSE(got.empty());
  EXPECT_GT(got.front().record_id, 1u);  // the oldest were overwritten
  EXPECT_EQ(got.back().record_id, 3000u);
  // The records that survive form one unbroken run of ids up to 3000.
  for (size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i].record_id, got[i - 1].record_id + 1);
  for (const auto &ev : got) EXPECT_EQ(number_of(ev), ev.record_id);
}

TEST_F(EvtxFile, AFullLogWithoutOverwriteRefusesAndKeepsItsEvents) {
  plat_evtx_writer_options opt;
  // Room for a single chunk only, and overwriting is turned off.
  opt.max_size = PLAT_EVTX_HEADER_SIZE + PLAT_EVTX_CHUNK_SIZE;
  opt.overwrite = false;
  // The append fails partway with status 1502 rather than 0.
  EXPECT_EQ(append(1, 2000, opt), 1502);
  std::vector<plat_evtx_event> got;
  std::vector<plat_evtx_damage> damage;
  ASSERT_TRUE(plat_evtx_read_file(path_, &got, &damage));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front().record_id, 1u);
  // Fewer than all 2000 events fit, yet the oldest, id 1, is still there.
  EXPECT_LT(got.size(), 2000u);
  plat_evtx_header h;
  std::vector<uint8_t> img = image();
  ASSERT_TRUE(plat_evtx_parse_header(img.data(), img.size(), &h));
  EXPECT_NE(h.flags & PLAT_EVTX_FLAG_FULL, 0u);
  // next_record_id is one past the last record stored, so the stored ids ran from 1 without gaps.
  EXPECT_EQ(h.next_record_id, got.size() + 1);
}

TEST_F(EvtxFile, ClearingMakesANewFileThatStartsAgainAtOne) {
  ASSERT_EQ(append(1, 5), 0);
  struct stat before {};
  ASSERT_EQ(stat(path_.c_str(), &before), 0);
  ASSERT_EQ(plat_evtx_clear(path_), 0);
  struct stat after {};
  ASSERT_EQ(stat(path_.c_str(), &after), 0);
  // A different inode shows that clearing put a new file in place rather than truncating the old
  // one.
  EXPECT_NE(before.st_ino, after.st_ino);
  std::vector<plat_evtx_event> got;
  // A null damage pointer is accepted by the reader.
  ASSERT_TRUE(plat_evtx_read_file(path_, &got, nullptr));
  EXPECT_TRUE(got.empty());
  std::vector<uint64_t> ids;
  ASSERT_EQ(plat_evtx_append(path_, {make_event(1)}, {}, &ids), 0);
  EXPECT_EQ(ids, std::vector<uint64_t>{1});
}

// ---- Damaged files ---------------------------------------------------

TEST_F(EvtxFile, DamagedFilesGiveTheGoodRecordsAndReportTheRest) {
  ASSERT_EQ(append(1, 3), 0);
  const std::vector<uint8_t> good = image();
  // The first chunk starts right after the file header, so its offset equals the header size.
  const size_t chunk = PLAT_EVTX_HEADER_SIZE;
  // The first record starts 512 bytes into the chunk, after the chunk header.
  const size_t rec1 = chunk + 512;
  // A record's size sits 4 bytes into its header, so rec2 is rec1 plus the size of the first
  // record.
  const size_t rec2 = rec1 + get32(good, rec1 + 4);
  // Record layout: 24-byte header, fragment header (4), template instance
  // token, 1, identifier (4), definition offset (4); the first record then
  // holds the definition (next 4, GUID 16, size 4, body); then the value
  // count and the descriptors.
  const size_t def_off_field = 24 + 4 + 6;
  // 24 + 4 + 10 + 20 = 58 is the definition's size field in record 1: past the 10-byte instance
  // token come the next field (4) and the GUID (16).
  const size_t def_size_field = 24 + 4 + 10 + 20;
  // 38 is the value count in record 2. That record reuses the template, so the count follows the
  // instance token directly, with no definition in between.
  const size_t count_field2 = 24 + 4 + 10;
  // The first name of the template ("Event") follows the fragment header
  // and the element start (token, dependency, size, name offset).
  const size_t name1 = 24 + 4 + 10 + 24 + 4 + 11;
  struct Case {
    const char *what;
    void (*mutate)(std::vector<uint8_t> &img, size_t rec1, size_t rec2);
    bool reseal;
    size_t good_records;
    const char *reason;
  };
  // These are statics because Case::mutate is a plain function pointer. Only a lambda that
  // captures nothing converts to one, so the lambdas reach the offsets through these statics.
  static size_t s_def_off, s_def_size, s_count2, s_name1;
  s_def_off = def_off_field;
  s_def_size = def_size_field;
  s_count2 = count_field2;
  s_name1 = name1;
  // good_records counts the records still expected after the damage. For example, the definition
  // cases differ: spoiling it in record 2 leaves records 1 and 3, while spoiling it in record 1
  // leaves none, since the later records point at the definition held there.
  const Case cases[] = {
      {"truncated in the second record", [](auto &img, size_t, size_t r2) { img.resize(r2 + 40); }, false, 1,
       "truncated chunk"},
      {"chunk header checksum wrong", [](auto &img, size_t, size_t) { img[PLAT_EVTX_HEADER_SIZE + 100] ^= 1; },
       false, 0, "bad chunk header checksum"},
      {"records checksum wrong",
       [](auto &img, size_t, size_t) {
         // Byte 52 of the chunk header lies in the records checksum. The header is then resealed
         // on its own, so only the records checksum disagrees, and all three records are still
         // returned along with a report.
         img[PLAT_EVTX_HEADER_SIZE + 52] ^= 1;
         reseal_chunk_header(img, 0);
       },
       false, 3, "records checksum"},
      {"chunk signature garbage", [](auto &img, size_t, size_t) { img[PLAT_EVTX_HEADER_SIZE] = 'X'; }, false, 0,
       "bad chunk signature"},
      {"record size past the chunk", [](auto &img, size_t, size_t r2) { put32(img, r2 + 4, 0x7fffffff); }, true, 1,
       "bad record size"},
      {"template definition outside the chunk",
       [](auto &img, size_t, size_t r2) { put32(img, r2 + s_def_off, 0xffffff00u); }, true, 2,
       "template definition outside the chunk"},
      {"template definition past its record",
       [](auto &img, size_t r1, size_t) { put32(img, r1 + s_def_size, 0x00ffffffu); }, true, 0,
       "template definition runs past its record"},
      {"substitution array sizes do not add up",
       [](auto &img, size_t, size_t r2) { img[r2 + s_count2 + 4] = 0xff, img[r2 + s_count2 + 5] = 0xff; }, true, 2,
       "substitution sizes do not add up"},
      {"substitution count too large", [](auto &img, size_t, size_t r2) { put32(img, r2 + s_count2, 0x01000000); },
       true, 2, "substitution array runs past its record"},
      {"name without terminator",
       [](auto &img, size_t r1, size_t) { img[r1 + s_name1 + 8 + 2 * 5] = 'X'; }, true, 0,
       "name without terminator"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> img = good;
    c.mutate(img, rec1, rec2);
    // Cases with reseal set have reseal_chunk applied to the image after their mutation.
    if (c.reseal) reseal_chunk(img, 0);
    std::vector<plat_evtx_event> got;
    std::vector<plat_evtx_damage> damage;
    ASSERT_TRUE(plat_evtx_parse_file(img.data(), img.size(), &got, &damage));
    EXPECT_EQ(got.size(), c.good_records);
    bool reported = false;
    // A case passes when any report contains its reason; other reports may appear as well.
    for (const auto &d : damage) reported = reported || d.reason.find(c.reason) != std::string::npos;
    EXPECT_TRUE(reported) << "no report containing '" << c.reason << "'";
  }
}

TEST_F(EvtxFile, AHeaderThatLagsBehindItsChunksIsNotTrusted) {
  ASSERT_EQ(append(1, 3), 0);
  std::vector<uint8_t> img = image();
  // As a writer that died between a chunk and the header leaves it: the
  // header still says no chunk, and is dirty.
  img[42] = 0;
  // Offsets 42 and 43 are zeroed, and flag DIRTY is written at 120, to match the situation the
  // comment above describes.
  img[43] = 0;
  put32(img, 120, PLAT_EVTX_FLAG_DIRTY);
  // The checksum over the first 120 bytes is recomputed, so the header itself is valid and only
  // its content lags. The parser must still scan the chunks and find all three records with no
  // damage.
  put32(img, 124, plat_evtx_crc32(img.data(), 120));
  std::vector<plat_evtx_event> got;
  std::vector<plat_evtx_damage> damage;
  ASSERT_TRUE(plat_evtx_parse_file(img.data(), img.size(), &got, &damage));
  EXPECT_EQ(got.size(), 3u);
  EXPECT_TRUE(damage.empty());
}

// A chunk with one record whose binary XML is given, checksums right.
std::vector<uint8_t> chunk_with_record(const std::vector<uint8_t> &binxml) {
  // The chunk starts as all zeros, and only the fields the parser checks are filled in.
  std::vector<uint8_t> c(PLAT_EVTX_CHUNK_SIZE, 0);
  memcpy(c.data(), "ElfChnk\0", 8);
  put32(c, 40, 128);
  // The record is a 24-byte header, then the binary XML, then a trailing 4-byte copy of its size.
  size_t size = 24 + binxml.size() + 4;
  put32(c, 512, 0x2a2a);
  put32(c, 516, static_cast<uint32_t>(size));
  // This sets the record identifier to 1, which each damage report is then expected to carry.
  c[520] = 1;
  // The binary XML follows the 24-byte record header: 512 + 24 = 536.
  memcpy(c.data() + 536, binxml.data(), binxml.size());
  put32(c, 512 + size - 4, static_cast<uint32_t>(size));
  // Offset 44 gets the record's start and offset 48 the offset just past it.
  put32(c, 44, 512);
  put32(c, 48, static_cast<uint32_t>(512 + size));
  // The records checksum covers exactly the one record's bytes.
  put32(c, 52, plat_evtx_crc32(c.data() + 512, size));
  // The header checksum covers bytes 0..120 and 128..512. The eight bytes in between are skipped,
  // and they include the checksum field at 124 itself.
  std::vector<uint8_t> h(c.begin(), c.begin() + 120);
  h.insert(h.end(), c.begin() + 128, c.begin() + 512);
  put32(c, 124, plat_evtx_crc32(h.data(), h.size()));
  return c;
}

TEST(EvtxBinxml, RecursionAndStrayTokensAreErrorsOfTheirRecord) {
  // A template whose body instantiates itself: the definition sits at
  // chunk offset 550 (record data starts at 536; fragment header 4, the
  // instance token and its 9 bytes, then the definition).
  std::vector<uint8_t> self = {0x0f, 1, 1, 0, 0x0c, 1, 0, 0, 0, 0, 0x26, 0x02, 0, 0};
  // The 24-byte definition header carries the body length in its last four bytes. A single byte at
  // 20 is enough, since the body is shorter than 256 bytes.
  std::vector<uint8_t> def(24, 0);
  std::vector<uint8_t> body = {0x0c, 1, 0, 0, 0, 0, 0x26, 0x02, 0, 0, 0, 0, 0, 0, 0x00};
  def[20] = static_cast<uint8_t>(body.size());
  self.insert(self.end(), def.begin(), def.end());
  self.insert(self.end(), body.begin(), body.end());
  self.insert(self.end(), {0, 0, 0, 0, 0x00});
  struct {
    const char *what;
    std::vector<uint8_t> binxml;
    const char *reason;
  } cases[] = {
      {"template that instantiates itself", self, "nested too deep"},
      {"unknown token", {0x0f, 1, 1, 0, 0x1f}, "unknown token"},
      {"end of element outside any", {0x0f, 1, 1, 0, 0x04}, "not open"},
      {"substitution outside a template", {0x0f, 1, 1, 0, 0x0d, 0, 0, 1}, "outside a template"},
      {"text string past its record", {0x0f, 1, 1, 0, 0x41, 0xff, 0xff, 0x20, 0, 0, 0, 0x00, 0x02}, "element"},
  };
  // Each case leaves a readable chunk whose only record fails: no events, and exactly one report,
  // tied to record 1.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> chunk = chunk_with_record(c.binxml);
    std::vector<plat_evtx_event> got;
    std::vector<plat_evtx_damage> damage;
    EXPECT_TRUE(plat_evtx_parse_chunk(chunk.data(), chunk.size(), 0, 4096, &got, &damage));
    EXPECT_TRUE(got.empty());
    ASSERT_EQ(damage.size(), 1u);
    EXPECT_NE(damage[0].reason.find(c.reason), std::string::npos) << damage[0].reason;
    EXPECT_EQ(damage[0].record_id, 1u);
  }
}

}  // namespace

namespace {

TEST_F(EvtxFile, RenderContextsGiveTypedValuesInWindowsOrder) {
  std::vector<plat_evtx_new_event> evs{make_event(3)};
  evs[0].user_sid = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
  evs[0].binary = {9, 8, 7};
  evs[0].process_id = 77;
  ASSERT_EQ(plat_evtx_append(path_, evs, {}, nullptr), 0);
  std::vector<plat_evtx_event> got;
  ASSERT_TRUE(plat_evtx_read_file(path_, &got, nullptr));
  ASSERT_EQ(got.size(), 1u);

  std::vector<plat_evtx_value> sys = plat_evt_system_values(got[0]);
  ASSERT_EQ(sys.size(), static_cast<size_t>(PLAT_EVT_SYSTEM_PROPERTY_COUNT));
  // The expected types in system-property order. NULL marks a property the written event does not
  // carry, such as the provider GUID.
  const uint8_t types[] = {PLAT_EVTX_STRING, PLAT_EVTX_NULL,     PLAT_EVTX_UINT16,   PLAT_EVTX_NULL,
                           PLAT_EVTX_UINT8,  PLAT_EVTX_UINT16,   PLAT_EVTX_UINT8,    PLAT_EVTX_HEXINT64,
                           PLAT_EVTX_FILETIME, PLAT_EVTX_UINT64, PLAT_EVTX_NULL,     PLAT_EVTX_NULL,
                           PLAT_EVTX_UINT32, PLAT_EVTX_UINT32,   PLAT_EVTX_STRING,   PLAT_EVTX_STRING,
                           PLAT_EVTX_SID,    PLAT_EVTX_UINT8};
  for (size_t i = 0; i < sys.size(); ++i) EXPECT_EQ(sys[i].type, types[i]) << "system value " << i;

  // Packed as EvtRender lays them out: too small a buffer tells the size.
  uint32_t used = 0, count = 0;
  // The 64-byte buffer is too small: the call returns a nonzero status and still reports the
  // needed size in used and the value count, 18.
  EXPECT_EQ(plat_evt_pack_values(sys, 64, nullptr, &used, &count), 122u);
  EXPECT_EQ(count, 18u);
  // The uint64_t elements keep the variant array 8-byte aligned, and (used + 7) / 8 rounds the
  // byte count up to whole words.
  std::vector<uint64_t> buf((used + 7) / 8);
  ASSERT_EQ(plat_evt_pack_values(sys, used, buf.data(), &used, &count), 0u);
  const auto *v = reinterpret_cast<const plat_evt_variant *>(buf.data());
  EXPECT_EQ(std::u16string(v[PLAT_EVT_SYSTEM_PROVIDER_NAME].string_val), u"Test-Provider");
  // 103 and the time ending in ...003 both come from make_event(3).
  EXPECT_EQ(v[PLAT_EVT_SYSTEM_EVENT_ID].uint16_val, 103);
  EXPECT_EQ(v[PLAT_EVT_SYSTEM_LEVEL].byte_val, 4);
  EXPECT_EQ(v[PLAT_EVT_SYSTEM_KEYWORDS].uint64_val, 0x8000000000000000ull);
  EXPECT_EQ(v[PLAT_EVT_SYSTEM_TIME_CREATED].filetime_val, 130000000000000003ull);
  EXPECT_EQ(v[PLAT_EVT_SYSTEM_EVENT_RECORD_ID].uint64_val, 1u);
  EXPECT_EQ(v[PLAT_EVT_SYSTEM_PROCESS_ID].uint32_val, 77u);
  EXPECT_EQ(std::u16string(v[PLAT_EVT_SYSTEM_CHANNEL].string_val), u"Application");
  // Byte 8 of the SID is the 18 written in user_sid above.
  EXPECT_EQ(v[PLAT_EVT_SYSTEM_USER_ID].sid_val[8], 18);
  EXPECT_EQ(v[PLAT_EVT_SYSTEM_PROVIDER_GUID].type, PLAT_EVTX_NULL);

  // The user values are the two Data entries in written order: Number and Text. For n = 3 the text
  // ends in "d".
  std::vector<plat_evtx_value> user = plat_evt_user_values(got[0]);
  ASSERT_EQ(user.size(), 2u);
  EXPECT_EQ(user[0].type, PLAT_EVTX_UINT32);
  EXPECT_EQ(plat_evtx_value_text(user[1]), "text of event d");

  // "@Name" selects an attribute rather than an element. A path that matches nothing yields a NULL
  // value in its place, so the result keeps one entry per path.
  std::vector<plat_evtx_value> bin =
      plat_evt_path_values(got[0], {"Event/EventData/Binary", "Event/System/Provider/@Name", "Event/Nothing"});
  ASSERT_EQ(bin.size(), 3u);
  EXPECT_EQ(bin[0].type, PLAT_EVTX_BINARY);
  EXPECT_EQ(bin[0].data, (std::vector<uint8_t>{9, 8, 7}));
  EXPECT_EQ(plat_evtx_value_text(bin[1]), "Test-Provider");
  EXPECT_EQ(bin[2].type, PLAT_EVTX_NULL);
}

TEST(EvtRender, SystemValuesOfTextOnlyEventsAreConverted) {
  // Events whose XML holds text rather than typed values (as converted
  // logs do) still render with the system types.
  plat_evtx_event ev;
  ev.record_id = 42;
  ev.event_record_id = 42;
  // A negative parent makes the new element a root; otherwise it is appended to the parent's
  // children.
  auto elem = [&](int64_t parent, const char16_t *name) {
    plat_evtx_node n;
    n.is_element = true;
    n.name = name;
    uint32_t idx = static_cast<uint32_t>(ev.nodes.size());
    ev.nodes.push_back(n);
    if (parent < 0) ev.roots.push_back(idx);
    else ev.nodes[static_cast<size_t>(parent)].children.push_back(idx);
    return idx;
  };
  auto text = [&](uint32_t parent, const char16_t *t) {
    plat_evtx_node n;
    n.value = str(t);
    ev.nodes.push_back(n);
    ev.nodes[parent].children.push_back(static_cast<uint32_t>(ev.nodes.size() - 1));
  };
  uint32_t root = elem(-1, u"Event");
  uint32_t sys = elem(root, u"System");
  text(elem(sys, u"EventID"), u"4624");
  text(elem(sys, u"Keywords"), u"0x8020000000000000");
  uint32_t tc = elem(sys, u"TimeCreated");
  ev.nodes[tc].attributes.push_back({u"SystemTime", {str(u"1601-01-02T00:00:01.5Z")}});
  uint32_t sec = elem(sys, u"Security");
  ev.nodes[sec].attributes.push_back({u"UserID", {str(u"S-1-5-21-1-2-3-500")}});
  uint32_t prov = elem(sys, u"Provider");
  ev.nodes[prov].attributes.push_back({u"Guid", {str(u"{54849625-5478-4994-A5BA-3E3B0328C30D}")}});
  // Each text value must be converted to its system type. Keywords parses to HEXINT64, the time
  // gains nine fraction digits and the SID and GUID strings become typed values. The record id
  // comes from ev.event_record_id, since no EventRecordID element is given.
  std::vector<plat_evtx_value> v = plat_evt_system_values(ev);
  EXPECT_EQ(plat_evtx_value_text(v[PLAT_EVT_SYSTEM_EVENT_ID]), "4624");
  EXPECT_EQ(v[PLAT_EVT_SYSTEM_KEYWORDS].type, PLAT_EVTX_HEXINT64);
  EXPECT_EQ(plat_evtx_value_text(v[PLAT_EVT_SYSTEM_KEYWORDS]), "0x8020000000000000");
  ASSERT_EQ(v[PLAT_EVT_SYSTEM_TIME_CREATED].type, PLAT_EVTX_FILETIME);
  EXPECT_EQ(plat_evtx_value_text(v[PLAT_EVT_SYSTEM_TIME_CREATED]), "1601-01-02T00:00:01.500000000Z");
  ASSERT_EQ(v[PLAT_EVT_SYSTEM_USER_ID].type, PLAT_EVTX_SID);
  EXPECT_EQ(plat_evtx_value_text(v[PLAT_EVT_SYSTEM_USER_ID]), "S-1-5-21-1-2-3-500");
  ASSERT_EQ(v[PLAT_EVT_SYSTEM_PROVIDER_GUID].type, PLAT_EVTX_GUID);
  EXPECT_EQ(plat_evtx_value_text(v[PLAT_EVT_SYSTEM_PROVIDER_GUID]), "{54849625-5478-4994-A5BA-3E3B0328C30D}");
  EXPECT_EQ(plat_evtx_value_text(v[PLAT_EVT_SYSTEM_EVENT_RECORD_ID]), "42");
}

}  // namespace

namespace {

// A real file whose binary XML both reference readers fail on (evtxexport
// exports nothing, python3-evtx stops with an error): the layer reads its
// one record whole.
TEST(EvtxSample, ARecordTheReferenceReadersRefuseReadsWhole) {
  const char *path = "/work/shared/data/evtx/issue_201.evtx";
  // The test is skipped when the sample file cannot be read.
  if (access(path, R_OK) != 0) GTEST_SKIP() << "sample absent";
  std::vector<plat_evtx_event> got;
  std::vector<plat_evtx_damage> damage;
  ASSERT_TRUE(plat_evtx_read_file(path, &got, &damage));
  EXPECT_TRUE(damage.empty());
  ASSERT_EQ(got.size(), 1u);
  std::vector<plat_evtx_value> sys = plat_evt_system_values(got[0]);
  EXPECT_EQ(plat_evtx_value_text(sys[PLAT_EVT_SYSTEM_EVENT_RECORD_ID]), "3229");
  EXPECT_EQ(plat_evtx_value_text(sys[PLAT_EVT_SYSTEM_PROVIDER_NAME]), "MSExchange CmdletLogs");
  EXPECT_EQ(plat_evtx_value_text(sys[PLAT_EVT_SYSTEM_QUALIFIERS]), "16384");
  EXPECT_EQ(plat_evtx_value_text(sys[PLAT_EVT_SYSTEM_COMPUTER]), "WEC.ave.local");
  std::vector<plat_evtx_value> user = plat_evt_user_values(got[0]);
  // Only the first and fourth user values are checked, so at least four are required.
  ASSERT_GE(user.size(), 4u);
  EXPECT_EQ(plat_evtx_value_text(user[0]), "Set-Mailbox");
  EXPECT_EQ(plat_evtx_value_text(user[3]), "S-1-5-21-186559946-3925841745-111227986-500");
}

}  // namespace
