// The newer event-log API over channels of a machine root: configuration
// and enumeration, queries in both directions with the record-id filter,
// blocks, the bounded wait, rendering, log information.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "evtx/plat_evt.h"
#include "net/plat_hostnet.h"
#include "evtx_damage.h"
#include "fs/plat_path.h"
#include "registry/plat_registry.h"
#include "security/plat_security.h"

namespace {

plat_evtx_value str(const std::u16string &s) { return plat_evtx_string_value(s); }

// Builds COUNT events with event ids 0 to COUNT-1. The tests expect a channel written only with
// these events to number its records 1 to COUNT, in order.
std::vector<plat_evtx_new_event> events(uint32_t count) {
  std::vector<plat_evtx_new_event> out;
  for (uint32_t i = 0; i < count; ++i) {
    plat_evtx_new_event e;
    e.provider_name = u"Api-Test";
    e.event_id = static_cast<uint16_t>(i);
    e.channel = u"Application";
    e.computer = u"host";
    // Large enough that a few hundred events fill several chunks.
    e.data.push_back({u"Text", str(std::u16string(200, u'x'))});
    out.push_back(std::move(e));
  }
  return out;
}

// Each test gets a fresh temporary directory as its machine root (CVSYS_ROOT). The root holds an
// empty Logs folder and three channels registered with different Enabled/Type pairs.
class EvtApi : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/cvevt-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    setenv("CVSYS_ROOT", base_.c_str(), 1);
    unsetenv("CVSYS_HOSTS");
    std::filesystem::create_directories(base_ + "/c/Windows/System32/winevt/Logs");
    // The three channels use distinct enabled and type values, so the configuration test can tell
    // each channel's values apart.
    channel("Application", 1, 0);
    channel("Corvane-Test/Operational", 0, 1);
    channel("Corvane-Test/Analytic", 1, 2);
  }
  // Because remove_all is given an error_code, a failed cleanup does not throw from TearDown.
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }

  // An ASSERT failing inside this void helper returns only from the helper, and the calling test
  // goes on.
  void channel(const std::string &name, uint32_t enabled, uint32_t type) {
    plat_hkey k = nullptr;
    std::string key = std::string(PLAT_EVT_CHANNELS_KEY) + "\\" + name;
    ASSERT_EQ(plat_reg_create_key(PLAT_HKEY_LOCAL_MACHINE, key.c_str(), PLAT_KEY_ALL_ACCESS, &k, nullptr), 0);
    ASSERT_EQ(plat_reg_set_value(k, "Enabled", PLAT_REG_DWORD, &enabled, 4), 0);
    ASSERT_EQ(plat_reg_set_value(k, "Type", PLAT_REG_DWORD, &type, 4), 0);
    plat_reg_close_key(k);
  }

  // Runs QUERY on PATH and takes handles in blocks of BLOCK with a 1000 ms timeout. It renders
  // each event's system values, collects their EventRecordIDs in the order read and closes each
  // handle. Code 259 ends the reading normally. Any other nonzero code is recorded as a failure
  // and also ends it.
  std::vector<uint64_t> read_all(const char16_t *query, uint32_t flags, uint32_t block,
                                 const std::u16string &path = u"Application") {
    plat_evt_handle q = nullptr;
    EXPECT_EQ(plat_evt_query(nullptr, path.c_str(), query, flags, &q), 0u);
    std::vector<uint64_t> ids;
    plat_evt_handle sys = nullptr;
    EXPECT_EQ(plat_evt_create_render_context(0, nullptr, PLAT_EVT_CONTEXT_SYSTEM, &sys), 0u);
    std::vector<plat_evt_handle> h(block);
    // 1024 uint64_t elements give exactly the 8192 bytes passed to plat_evt_render, aligned for
    // the variant array.
    std::vector<uint64_t> buf(1024);
    for (;;) {
      uint32_t n = 0;
      uint32_t rc = plat_evt_next(q, block, h.data(), 1000, 0, &n);
      if (rc == 259) break;
      EXPECT_EQ(rc, 0u);
      if (rc != 0) break;
      EXPECT_LE(n, block);
      for (uint32_t i = 0; i < n; ++i) {
        uint32_t used = 0, count = 0;
        EXPECT_EQ(plat_evt_render(sys, h[i], PLAT_EVT_RENDER_VALUES, 8192, buf.data(), &used, &count), 0u);
        // The system context always renders 18 values. The record id is read at its fixed index
        // PLAT_EVT_SYSTEM_EVENT_RECORD_ID.
        EXPECT_EQ(count, 18u);
        const auto *v = reinterpret_cast<const plat_evt_variant *>(buf.data());
        EXPECT_EQ(v[PLAT_EVT_SYSTEM_EVENT_RECORD_ID].type, PLAT_EVTX_UINT64);
        ids.push_back(v[PLAT_EVT_SYSTEM_EVENT_RECORD_ID].uint64_val);
        EXPECT_EQ(plat_evt_close(h[i]), 0u);
      }
    }
    plat_evt_close(sys);
    plat_evt_close(q);
    return ids;
  }

  std::string base_;
};

TEST_F(EvtApi, ChannelsAreEnumeratedWithTheirConfiguration) {
  plat_evt_handle e = nullptr;
  ASSERT_EQ(plat_evt_open_channel_enum(nullptr, 0, &e), 0u);
  std::vector<std::u16string> names;
  char16_t buf[8];
  uint32_t used = 0;
  // A small buffer tells the size needed without moving on.
  ASSERT_EQ(plat_evt_next_channel_path(e, 8, buf, &used), 122u);
  EXPECT_EQ(used, 12u);  // "Application" and its terminator
  for (;;) {
    char16_t name[256];
    uint32_t rc = plat_evt_next_channel_path(e, 256, name, &used);
    if (rc == 259) break;
    ASSERT_EQ(rc, 0u);
    names.push_back(name);
  }
  // This order is by name, not the order SetUp created the channels in (Application, Operational,
  // Analytic).
  EXPECT_EQ(names, (std::vector<std::u16string>{u"Application", u"Corvane-Test/Analytic",
                                                 u"Corvane-Test/Operational"}));
  EXPECT_EQ(plat_evt_close(e), 0u);
  // Closing a handle a second time gives 6.
  EXPECT_EQ(plat_evt_close(e), 6u);

  struct {
    const char16_t *name;
    int32_t enabled;
    uint32_t type;
  } want[] = {{u"Application", 1, 0}, {u"Corvane-Test/Operational", 0, 1}, {u"Corvane-Test/Analytic", 1, 2}};
  for (const auto &w : want) {
    plat_evt_handle c = nullptr;
    ASSERT_EQ(plat_evt_open_channel_config(nullptr, w.name, 0, &c), 0u);
    plat_evt_variant v[4];
    ASSERT_EQ(plat_evt_get_channel_config_property(c, PLAT_EVT_CHANNEL_ENABLED, 0, sizeof v, v, &used), 0u);
    EXPECT_EQ(v[0].type, PLAT_EVTX_BOOL);
    EXPECT_EQ(v[0].boolean_val, w.enabled);
    ASSERT_EQ(plat_evt_get_channel_config_property(c, PLAT_EVT_CHANNEL_TYPE, 0, sizeof v, v, &used), 0u);
    EXPECT_EQ(v[0].type, PLAT_EVTX_UINT32);
    EXPECT_EQ(v[0].uint32_val, w.type);
    plat_evt_close(c);
  }
  // The file path defaults to the Logs folder, "/" written as "%4".
  plat_evt_handle c = nullptr;
  ASSERT_EQ(plat_evt_open_channel_config(nullptr, u"Corvane-Test/Operational", 0, &c), 0u);
  // A uint64_t buffer of 64 elements provides 512 aligned bytes for a variant whose string needs
  // more room than one variant.
  std::vector<uint64_t> big(64);
  ASSERT_EQ(plat_evt_get_channel_config_property(c, PLAT_EVT_CHANNEL_FILE_PATH, 0, 512, reinterpret_cast<plat_evt_variant *>(big.data()), &used), 0u);
  EXPECT_EQ(std::u16string(reinterpret_cast<plat_evt_variant *>(big.data())->string_val),
            u"%SystemRoot%\\System32\\winevt\\Logs\\Corvane-Test%4Operational.evtx");
  plat_evt_close(c);

  plat_evt_handle h = nullptr;
  // An unregistered channel gives 15007 from opening its configuration, opening it as a log and
  // querying it, and h stays null.
  EXPECT_EQ(plat_evt_open_channel_config(nullptr, u"Nope", 0, &h), 15007u);
  EXPECT_EQ(plat_evt_open_log(nullptr, u"Nope", PLAT_EVT_CHANNEL_PATH, &h), 15007u);
  EXPECT_EQ(plat_evt_query(nullptr, u"Nope", u"*", PLAT_EVT_CHANNEL_PATH | PLAT_EVT_FORWARD, &h), 15007u);
  EXPECT_EQ(h, nullptr);
}

TEST_F(EvtApi, QueriesReadInBlocksForwardAndReverseFromAPosition) {
  // An empty channel (no file yet) has no events.
  EXPECT_TRUE(read_all(u"*", PLAT_EVT_CHANNEL_PATH | PLAT_EVT_FORWARD, 10).empty());
  // Each event's 200-character text means 700 events fill several chunks.
  ASSERT_EQ(plat_evt_write_channel(nullptr, "Application", events(700), nullptr), 0u);

  std::vector<uint64_t> all(700);
  for (size_t i = 0; i < all.size(); ++i) all[i] = i + 1;
  EXPECT_EQ(read_all(u"*", PLAT_EVT_CHANNEL_PATH | PLAT_EVT_FORWARD, 512), all);
  std::vector<uint64_t> rev(all.rbegin(), all.rend());
  // Block sizes are chosen to divide the results differently. 512 gives blocks of 512 and 188, and
  // 7 gives 100 full blocks in reverse.
  EXPECT_EQ(read_all(u"*", PLAT_EVT_CHANNEL_PATH | PLAT_EVT_REVERSE, 7), rev);
  std::vector<uint64_t> tail(all.begin() + 650, all.end());
  // The filter keeps ids 651 to 700. Blocks of 33 give one full block and one block of 17.
  EXPECT_EQ(read_all(u"Event/System[EventRecordID>650]", PLAT_EVT_CHANNEL_PATH | PLAT_EVT_FORWARD, 33), tail);
  EXPECT_TRUE(read_all(u"Event/System[EventRecordID>700]", PLAT_EVT_CHANNEL_PATH | PLAT_EVT_FORWARD, 5).empty());

  // Every query here is refused with 15001: an empty query, a filter on another field, another
  // query syntax, a missing number, a negative number and a number beyond 64 bits.
  const char16_t *refused[] = {u"", u"Event/System[EventID=4]", u"*[System[(EventRecordID>3)]]",
                               u"Event/System[EventRecordID>]", u"Event/System[EventRecordID>-1]",
                               u"Event/System[EventRecordID>99999999999999999999999]"};
  for (const char16_t *q : refused) {
    plat_evt_handle h = nullptr;
    EXPECT_EQ(plat_evt_query(nullptr, u"Application", q, PLAT_EVT_CHANNEL_PATH | PLAT_EVT_FORWARD, &h), 15001u)
        << plat_evtx_utf8(q);
  }
}

// A query from a record id skips the chunks it knows to hold nothing
// beyond that id; whatever happened to the file since, it returns exactly
// what a first reading of the same bytes returns. Each case reads the
// intact channel first (so its chunks are known), then changes bytes of
// the third chunk and compares queries from many ids with those on a copy
// of the changed file that was never read.
TEST_F(EvtApi, QueriesFromARecordIdGiveWhatAFirstReadingGives) {
  ASSERT_EQ(plat_evt_write_channel(nullptr, "Application", events(700), nullptr), 0u);
  std::string file;
  ASSERT_EQ(plat_evt_channel_file(nullptr, "Application", &file, nullptr), 0u);
  std::vector<uint8_t> good;
  {
    std::ifstream in(file, std::ios::binary);
    good.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The file is a header followed by whole chunks, so the chunk count is the remaining size
  // divided by the chunk size.
  const size_t chunks = (good.size() - PLAT_EVTX_HEADER_SIZE) / PLAT_EVTX_CHUNK_SIZE;
  ASSERT_GE(chunks, 5u);
  const size_t c2 = PLAT_EVTX_HEADER_SIZE + 2 * PLAT_EVTX_CHUNK_SIZE;
  // Offsets 24 and 32 of a chunk header hold its first and last record ids. The ASSERT below
  // checks that chunk 2 continues directly after chunk 1.
  const uint64_t first2 = get64(good, c2 + 24), last2 = get64(good, c2 + 32);
  const uint64_t last1 = get64(good, c2 - PLAT_EVTX_CHUNK_SIZE + 32);
  ASSERT_EQ(first2, last1 + 1);
  // Ids before, inside, between and after the chunks.
  const std::vector<uint64_t> froms = {0, 5, last1, first2, (first2 + last2) / 2, last2, last2 + 1, 699, 700, 900};
  auto write = [&](const std::string &path, const std::vector<uint8_t> &img) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(img.data()), static_cast<std::streamsize>(img.size()));
  };
  // The query text holds only ASCII, so widening it one char at a time gives the right UTF-16.
  auto query = [](uint64_t from) {
    std::string q = "Event/System[EventRecordID>" + std::to_string(from) + "]";
    return std::u16string(q.begin(), q.end());
  };
  // The first record of chunk 2: its EventRecordID value (the last copy
  // of the id's bytes in the record: the substitution values follow the
  // template) is raised beyond every id of the file.
  auto raise_id = [&](std::vector<uint8_t> &img) {
    // The first record starts at the chunk's data (offset 512). Its size is at +4 and its id at
    // +8. The scan keeps the last offset whose 8 bytes equal the id.
    const size_t r = c2 + 512, size = get32(img, r + 4);
    const uint64_t id = get64(img, r + 8);
    size_t at = 0;
    for (size_t i = r + 24; i + 8 <= r + size; ++i)
      if (get64(img, i) == id) at = i;
    ASSERT_NE(at, 0u);
    put64(img, at, 100000 + id);
    // Resealing recomputes the data and header checksums of chunk 2 over the edited bytes.
    reseal_chunk(img, 2);
  };
  struct change {
    const char *name;
    std::function<void(std::vector<uint8_t> &)> apply;
  };
  const std::vector<change> cases = {
      {"none", [](std::vector<uint8_t> &) {}},
      {"header claims record 1 only", [&](std::vector<uint8_t> &img) {
         // All four id fields of the header are set to 1, then only the header checksum is
         // recomputed.
         for (size_t f : {8, 16, 24, 32}) put64(img, c2 + f, 1);
         reseal_chunk_header(img, 2);
       }},
      {"header checksum wrong", [&](std::vector<uint8_t> &img) { img[c2 + 124] ^= 0xff; }},
      {"an EventRecordID beyond the header's range", raise_id},
      {"first record signature gone", [&](std::vector<uint8_t> &img) { put32(img, c2 + 512, 0x12345678); }},
  };
  int copy = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the intact file and queries it first, so the channel's chunks have
    // been read before their bytes change under the same path.
    write(file, good);
    std::vector<uint64_t> all(700);
    for (size_t i = 0; i < all.size(); ++i) all[i] = i + 1;
    for (uint64_t from : froms) {
      std::vector<uint64_t> want;
      // The expected ids are those above FROM. For example, FROM 699 gives {700}, and FROM 700 or
      // 900 gives nothing.
      for (uint64_t id : all)
        if (id > from) want.push_back(id);
      EXPECT_EQ(read_all(query(from).c_str(), PLAT_EVT_CHANNEL_PATH | PLAT_EVT_FORWARD, 64), want) << from;
    }
    std::vector<uint8_t> img = good;
    c.apply(img);
    write(file, img);
    // Each case uses a new file name, so the copy has never been read. It is opened with
    // PLAT_EVT_FILE_PATH, not as a channel.
    const std::string fresh = base_ + "/fresh-" + std::to_string(++copy) + ".evtx";
    write(fresh, img);
    const std::u16string fresh16(fresh.begin(), fresh.end());
    for (uint64_t from : froms)
      EXPECT_EQ(read_all(query(from).c_str(), PLAT_EVT_CHANNEL_PATH | PLAT_EVT_FORWARD, 64),
                read_all(query(from).c_str(), PLAT_EVT_FILE_PATH | PLAT_EVT_FORWARD, 64, fresh16))
          << from;
    // A full reverse reading of the changed channel must also match the reverse reading of the
    // unread copy.
    EXPECT_EQ(read_all(u"*", PLAT_EVT_CHANNEL_PATH | PLAT_EVT_REVERSE, 50),
              read_all(u"*", PLAT_EVT_FILE_PATH | PLAT_EVT_REVERSE, 50, fresh16));
  }
}

TEST_F(EvtApi, RenderingGivesUserValuesAndXml) {
  std::vector<plat_evtx_new_event> evs = events(1);
  evs[0].binary = {0xca, 0xfe};
  ASSERT_EQ(plat_evt_write_channel(nullptr, "Application", evs, nullptr), 0u);
  plat_evt_handle q = nullptr, ev = nullptr;
  ASSERT_EQ(plat_evt_query(nullptr, u"Application", u"*", PLAT_EVT_CHANNEL_PATH | PLAT_EVT_FORWARD, &q), 0u);
  uint32_t n = 0;
  ASSERT_EQ(plat_evt_next(q, 1, &ev, 0xffffffffu, 0, &n), 0u);
  ASSERT_EQ(n, 1u);
  plat_evt_handle user = nullptr, bin = nullptr;
  const char16_t *path[] = {u"Event/EventData/Binary"};
  ASSERT_EQ(plat_evt_create_render_context(0, nullptr, PLAT_EVT_CONTEXT_USER, &user), 0u);
  // A values context with one path renders only the event's binary data.
  ASSERT_EQ(plat_evt_create_render_context(1, path, PLAT_EVT_CONTEXT_VALUES, &bin), 0u);
  std::vector<uint64_t> buf(256);
  uint32_t used = 0, count = 0;
  ASSERT_EQ(plat_evt_render(user, ev, PLAT_EVT_RENDER_VALUES, 2048, buf.data(), &used, &count), 0u);
  ASSERT_EQ(count, 1u);
  auto *v = reinterpret_cast<plat_evt_variant *>(buf.data());
  EXPECT_EQ(v[0].type, PLAT_EVTX_STRING);
  EXPECT_EQ(std::u16string(v[0].string_val), std::u16string(200, u'x'));
  // v points into buf, so this render replaces the user value read above.
  ASSERT_EQ(plat_evt_render(bin, ev, PLAT_EVT_RENDER_VALUES, 2048, buf.data(), &used, &count), 0u);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(v[0].type, PLAT_EVTX_BINARY);
  ASSERT_EQ(v[0].count, 2u);
  EXPECT_EQ(v[0].binary_val[0], 0xca);
  // With no buffer, rendering XML gives 122 and reports the bytes it needs in used. Half that many
  // char16_t then hold the XML.
  ASSERT_EQ(plat_evt_render(nullptr, ev, PLAT_EVT_RENDER_XML, 0, nullptr, &used, &count), 122u);
  std::u16string xml(used / 2, u'\0');
  ASSERT_EQ(plat_evt_render(nullptr, ev, PLAT_EVT_RENDER_XML, used, xml.data(), &used, &count), 0u);
  EXPECT_NE(xml.find(u"<Provider Name=\"Api-Test\"/>"), std::u16string::npos);
  // The channel holds only one event, so the next call gives 259 even with a zero timeout.
  EXPECT_EQ(plat_evt_next(q, 1, &ev, 0, 0, &n), 259u);
  plat_evt_close(user);
  plat_evt_close(bin);
  plat_evt_close(q);
  // Rendering with a render context that was already closed gives 6.
  EXPECT_EQ(plat_evt_render(user, ev, PLAT_EVT_RENDER_VALUES, 2048, buf.data(), &used, &count), 6u);
}

TEST_F(EvtApi, CreationTimeChangesWhenClearedAndOnlyThen) {
  ASSERT_EQ(plat_evt_write_channel(nullptr, "Application", events(3), nullptr), 0u);
  plat_evt_handle log = nullptr;
  ASSERT_EQ(plat_evt_open_log(nullptr, u"Application", PLAT_EVT_CHANNEL_PATH, &log), 0u);
  plat_evt_variant v{};
  uint32_t used = 0;
  ASSERT_EQ(plat_evt_get_log_info(log, PLAT_EVT_LOG_CREATION_TIME, sizeof v, &v, &used), 0u);
  EXPECT_EQ(v.type, PLAT_EVTX_FILETIME);
  uint64_t t0 = v.filetime_val;
  EXPECT_GT(t0, 0u);
  // The 20 ms pause makes any newly set creation time strictly later than t0, so the equality
  // below shows that appending keeps it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(plat_evt_write_channel(nullptr, "Application", events(3), nullptr), 0u);
  ASSERT_EQ(plat_evt_get_log_info(log, PLAT_EVT_LOG_CREATION_TIME, sizeof v, &v, &used), 0u);
  EXPECT_EQ(v.filetime_val, t0);
  ASSERT_EQ(plat_evt_get_log_info(log, PLAT_EVT_LOG_FULL, sizeof v, &v, &used), 0u);
  EXPECT_EQ(v.type, PLAT_EVTX_BOOL);
  EXPECT_EQ(v.boolean_val, 0);
  // Clearing the channel sets a later creation time, even on a log handle that was opened before
  // the clear.
  ASSERT_EQ(plat_evt_clear_channel(nullptr, "Application"), 0u);
  ASSERT_EQ(plat_evt_get_log_info(log, PLAT_EVT_LOG_CREATION_TIME, sizeof v, &v, &used), 0u);
  EXPECT_GT(v.filetime_val, t0);
  plat_evt_close(log);
}

TEST_F(EvtApi, TheWaitForABusyLogIsBoundedAndACancelEndsIt) {
  ASSERT_EQ(plat_evt_write_channel(nullptr, "Application", events(3), nullptr), 0u);
  std::string file;
  ASSERT_EQ(plat_evt_channel_file(nullptr, "Application", &file, nullptr), 0u);
  // A writer in the middle of an append holds the log's lock.
  int fd = open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // The exclusive flock is taken on a separate descriptor of the log file and is held until
  // close(fd).
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  plat_evt_handle q = nullptr, ev[4];
  ASSERT_EQ(plat_evt_query(nullptr, u"Application", u"*", PLAT_EVT_CHANNEL_PATH | PLAT_EVT_FORWARD, &q), 0u);
  uint32_t n = 0;
  auto start = std::chrono::steady_clock::now();
  // While the lock is held, the 50 ms wait ends with 1460, and only after at least 50 ms have
  // passed.
  EXPECT_EQ(plat_evt_next(q, 4, ev, 50, 0, &n), 1460u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  // The wait below has no set end. plat_evt_cancel from another thread after 30 ms ends it with
  // 1223 and no events.
  std::thread stopper([q] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    plat_evt_cancel(q);
  });
  EXPECT_EQ(plat_evt_next(q, 4, ev, 0xffffffffu, 0, &n), 1223u);
  stopper.join();
  EXPECT_EQ(n, 0u);
  close(fd);
  plat_evt_close(q);
  // Once the writer is done, a new query reads.
  ASSERT_EQ(plat_evt_query(nullptr, u"Application", u"*", PLAT_EVT_CHANNEL_PATH | PLAT_EVT_FORWARD, &q), 0u);
  EXPECT_EQ(plat_evt_next(q, 4, ev, 50, 0, &n), 0u);
  EXPECT_EQ(n, 3u);
  for (uint32_t i = 0; i < n; ++i) plat_evt_close(ev[i]);
  plat_evt_close(q);
}

}  // namespace

namespace {

// Adds a second machine root under hosts/127.0.0.2. It has its own Logs folder, an Application
// channel in its registry hive, and a per-call session limit of 20000 bytes. The host's daemon is
// started for each test.
class EvtSession : public EvtApi {
 protected:
  void SetUp() override {
    EvtApi::SetUp();
    host_root_ = base_ + "/hosts/127.0.0.2";
    std::filesystem::create_directories(host_root_ + "/c/Windows/System32/winevt/Logs");
    plat_hkey hive = nullptr;
    ASSERT_EQ(plat_reg_open_machine_hive("127.0.0.2", &hive), 0);
    plat_hkey k = nullptr;
    std::string key = std::string(PLAT_EVT_CHANNELS_KEY) + "\\Application";
    ASSERT_EQ(plat_reg_create_key(hive, key.c_str(), PLAT_KEY_ALL_ACCESS, &k, nullptr), 0);
    plat_reg_close_key(k);
    ASSERT_EQ(plat_reg_create_key(hive, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WINEVT", PLAT_KEY_ALL_ACCESS,
                                  &k, nullptr),
              0);
    uint32_t limit = 20000;
    ASSERT_EQ(plat_reg_set_value(k, "SessionMaxBytesPerCall", PLAT_REG_DWORD, &limit, 4), 0);
    plat_reg_close_key(k);
    plat_reg_close_key(hive);
    serve();
  }
  void TearDown() override {
    // down() sets daemon_ to 0, so TearDown stops only a daemon that is still running.
    if (daemon_ != 0) plat_host_daemon_stop(daemon_);
    EvtApi::TearDown();
  }
  // The host's daemon: its event-log service answers while it runs.
  void serve() {
    ASSERT_EQ(plat_host_daemon_spawn("127.0.0.2", &daemon_), 0u);
  }
  void down() {
    ASSERT_EQ(plat_host_daemon_stop(daemon_), 0u);
    daemon_ = 0;
  }
  // Logs in to SERVER with an empty domain and flags 1. Null user and password are passed through
  // unchanged.
  uint32_t open(const char16_t *server, const char16_t *user, const char16_t *password, plat_evt_handle *s) {
    plat_evt_rpc_login login{server, user, u"", password, 1};
    return plat_evt_open_session(PLAT_EVT_RPC_LOGIN, &login, 0, 0, s);
  }
  std::string host_root_;
  pid_t daemon_ = 0;
};

TEST_F(EvtSession, OpeningChecksTheCredentialsOfTheHost) {
  plat_evt_handle s = nullptr;
  // A host without a machine root gives 53.
  EXPECT_EQ(open(u"127.0.0.9", u"", u"", &s), 53u);
  // A server name written with leading backslashes reaches the same host.
  ASSERT_EQ(open(u"\\\\127.0.0.2", nullptr, nullptr, &s), 0u);  // no accounts: everyone
  plat_evt_close(s);
  ASSERT_EQ(plat_account_set("127.0.0.2", "collector", "s3cret", nullptr, nullptr), 0u);
  struct {
    const char16_t *user, *password;
    uint32_t want;
  } cases[] = {{nullptr, nullptr, 5}, {u"collector", u"wrong", 1326}, {u"nobody", u"s3cret", 1326},
               {u"collector", u"s3cret", 0}};
  for (const auto &c : cases) {
    s = nullptr;
    EXPECT_EQ(open(u"127.0.0.2", c.user, c.password, &s), c.want);
    EXPECT_EQ(s != nullptr, c.want == 0);
    if (s != nullptr) plat_evt_close(s);
  }
  // The machine root's administrator (cvsys) needs no credentials.
  ASSERT_EQ(plat_evt_open_admin_session("127.0.0.2", &s), 0u);
  EXPECT_EQ(plat_evt_write_channel(s, "Application", events(1), nullptr), 0u);
  plat_evt_close(s);
  EXPECT_EQ(plat_evt_open_admin_session("127.0.0.9", &s), 53u);
}

// Sessions and every call through them reach the host's event-log service:
// a host that is down or whose service is stopped gives 1722, at the
// opening and at the first call after it stopped; served again, the same
// session works.
TEST_F(EvtSession, CallsGoThroughTheHostsEventLogService) {
  plat_evt_handle s = nullptr;
  down();
  EXPECT_EQ(open(u"127.0.0.2", nullptr, nullptr, &s), 1722u);
  EXPECT_EQ(s, nullptr);
  plat_host_settings settings;
  ASSERT_EQ(plat_host_settings_read("127.0.0.2", &settings), 0u);
  // The daemon runs, but the event-log port is closed, so opening still gives 1722.
  settings.closed_ports = {settings.eventlog_rpc_port};
  ASSERT_EQ(plat_host_settings_write("127.0.0.2", settings), 0u);
  serve();
  EXPECT_EQ(open(u"127.0.0.2", nullptr, nullptr, &s), 1722u);
  // The daemon is stopped before the settings are rewritten, and serve() then starts it again with
  // the port open.
  down();
  settings.closed_ports.clear();
  ASSERT_EQ(plat_host_settings_write("127.0.0.2", settings), 0u);
  serve();
  ASSERT_EQ(open(u"127.0.0.2", nullptr, nullptr, &s), 0u);
  plat_evt_handle log = nullptr, q = nullptr, en = nullptr, cfg = nullptr, pub = nullptr;
  ASSERT_EQ(plat_evt_open_log(s, u"Application", PLAT_EVT_CHANNEL_PATH, &log), 0u);
  plat_evt_close(log);
  // With the daemon stopped, each kind of opening through the live session gives 1722. After
  // serve(), the same session opens the log again.
  down();
  EXPECT_EQ(plat_evt_open_log(s, u"Application", PLAT_EVT_CHANNEL_PATH, &log), 1722u);
  EXPECT_EQ(plat_evt_query(s, u"Application", u"*", PLAT_EVT_CHANNEL_PATH, &q), 1722u);
  EXPECT_EQ(plat_evt_open_channel_enum(s, 0, &en), 1722u);
  EXPECT_EQ(plat_evt_open_channel_config(s, u"Application", 0, &cfg), 1722u);
  EXPECT_EQ(plat_evt_open_publisher_metadata(s, u"Anyone", nullptr, 0, 0, &pub), 1722u);
  serve();
  ASSERT_EQ(plat_evt_open_log(s, u"Application", PLAT_EVT_CHANNEL_PATH, &log), 0u);
  plat_evt_close(log);
  plat_evt_close(s);
}

TEST_F(EvtSession, ABlockAboveTheSessionLimitGivesTooMuchDataAndSmallerBlocksRead) {
  plat_evt_handle s = nullptr;
  ASSERT_EQ(open(u"127.0.0.2", nullptr, nullptr, &s), 0u);
  ASSERT_EQ(plat_evt_write_channel(s, "Application", events(300), nullptr), 0u);
  // The events went to the host's log, not the local one.
  EXPECT_TRUE(std::filesystem::exists(host_root_ + "/c/Windows/System32/winevt/Logs/Application.evtx"));
  EXPECT_FALSE(std::filesystem::exists(base_ + "/c/Windows/System32/winevt/Logs/Application.evtx"));

  plat_evt_handle q = nullptr;
  ASSERT_EQ(plat_evt_query(s, u"Application", u"Event/System[EventRecordID>100]",
                           PLAT_EVT_CHANNEL_PATH | PLAT_EVT_FORWARD, &q),
            0u);
  // As the collector does: halve the block on 1734 and go on.
  std::vector<plat_evt_handle> h(512);
  uint32_t block = 512, too_much = 0;
  std::vector<uint64_t> ids;
  plat_evt_handle sys = nullptr;
  ASSERT_EQ(plat_evt_create_render_context(0, nullptr, PLAT_EVT_CONTEXT_SYSTEM, &sys), 0u);
  std::vector<uint64_t> buf(1024);
  for (;;) {
    uint32_t n = 0;
    uint32_t rc = plat_evt_next(q, block, h.data(), 90000, 0, &n);
    if (rc == 1734) {
      ++too_much;
      ASSERT_GT(block, 1u);
      block /= 2;
      continue;
    }
    if (rc == 259) break;
    ASSERT_EQ(rc, 0u);
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t used = 0, count = 0;
      ASSERT_EQ(plat_evt_render(sys, h[i], 0, 8192, buf.data(), &used, &count), 0u);
      ids.push_back(reinterpret_cast<plat_evt_variant *>(buf.data())[PLAT_EVT_SYSTEM_EVENT_RECORD_ID].uint64_val);
      plat_evt_close(h[i]);
    }
  }
  EXPECT_GT(too_much, 0u);
  std::vector<uint64_t> want(200);
  // The filter keeps record ids 101 to 300, so the test expects 200 ids in order.
  for (size_t i = 0; i < want.size(); ++i) want[i] = 101 + i;
  EXPECT_EQ(ids, want);  // nothing lost or repeated by the refused blocks
  plat_evt_close(sys);
  plat_evt_close(q);
  plat_evt_close(s);
  // A query through the closed session gives 6.
  EXPECT_EQ(plat_evt_query(s, u"Application", u"*", PLAT_EVT_CHANNEL_PATH, &q), 6u);
}

}  // namespace
