// cvsys and the channels of the newer event-log interface: channel
// configuration, events written with typed values and read back through
// the layer, publisher registration, import of an exported EVTX file.
#include <gtest/gtest.h>

#include <filesystem>

#include "cvsys_run.h"
#include "evtx/plat_evt.h"

namespace {

class CvsysChannel : public CvsysRoot {
 protected:
  void SetUp() override {
    CvsysRoot::SetUp();
    ASSERT_EQ(run({"init"}).code, 0);
  }
};

TEST_F(CvsysChannel, ChannelsAreAddedSetAndListed) {
  cvsys_result r = run({"channel", "add", "Corvane/Debug", "/TYPE", "Debug", "/ENABLED", "0"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(run({"channel", "add", "Corvane/Debug"}).code, 0);  // exists
  EXPECT_NE(run({"channel", "set", "Nope", "/TYPE", "Admin"}).code, 0);
  EXPECT_NE(run({"channel", "set", "Corvane/Debug", "/TYPE", "Sometimes"}).code, 0);
  ASSERT_EQ(run({"channel", "set", "Corvane/Debug", "/ENABLED", "1", "/MAXSIZE", "1048576"}).code, 0);
  r = run({"channel", "list"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Corvane/Debug\tenabled\tDebug\t%SystemRoot%\\System32\\winevt\\Logs\\Corvane%4Debug.evtx"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Application\tenabled\tAdmin"), std::string::npos) << r.out;
  // What the layer reads is what cvsys configured.
  std::string file;
  plat_evtx_writer_options opt;
  ASSERT_EQ(plat_evt_channel_file(nullptr, "Corvane/Debug", &file, &opt), 0u);
  EXPECT_EQ(opt.max_size, 1048576u);
}

TEST_F(CvsysChannel, EventsWrittenToAChannelReadBackTyped) {
  cvsys_result r = run({"eventlog", "write", "/L", "Application", "/P", "Corvane-Test", "/ID", "42", "/T", "WARNING",
                        "/GUID", "{54849625-5478-4994-A5BA-3E3B0328C30D}", "/V", "Count=uint32:7", "/V",
                        "Who=sid:S-1-5-18", "/V", "Ratio=double:0.5", "/DATA", "0102"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(run({"eventlog", "write", "/L", "Application", "/P", "X", "/ID", "1", "/V", "Bad=uint8:300"}).code, 0);
  plat_evt_handle q = nullptr, ev = nullptr, user = nullptr, sys = nullptr;
  ASSERT_EQ(plat_evt_query(nullptr, u"Application", u"*", PLAT_EVT_CHANNEL_PATH | PLAT_EVT_FORWARD, &q), 0u);
  uint32_t n = 0;
  ASSERT_EQ(plat_evt_next(q, 1, &ev, 1000, 0, &n), 0u);
  ASSERT_EQ(plat_evt_create_render_context(0, nullptr, PLAT_EVT_CONTEXT_USER, &user), 0u);
  ASSERT_EQ(plat_evt_create_render_context(0, nullptr, PLAT_EVT_CONTEXT_SYSTEM, &sys), 0u);
  std::vector<uint64_t> buf(512);
  uint32_t used = 0, count = 0;
  ASSERT_EQ(plat_evt_render(user, ev, 0, 4096, buf.data(), &used, &count), 0u);
  ASSERT_EQ(count, 3u);
  auto *v = reinterpret_cast<plat_evt_variant *>(buf.data());
  EXPECT_EQ(v[0].type, PLAT_EVTX_UINT32);
  EXPECT_EQ(v[0].uint32_val, 7u);
  EXPECT_EQ(v[1].type, PLAT_EVTX_SID);
  EXPECT_EQ(v[2].type, PLAT_EVTX_REAL64);
  EXPECT_EQ(v[2].double_val, 0.5);
  ASSERT_EQ(plat_evt_render(sys, ev, 0, 4096, buf.data(), &used, &count), 0u);
  EXPECT_EQ(v[PLAT_EVT_SYSTEM_LEVEL].byte_val, 3);
  EXPECT_EQ(v[PLAT_EVT_SYSTEM_EVENT_ID].uint16_val, 42);
  EXPECT_EQ(v[PLAT_EVT_SYSTEM_PROVIDER_GUID].type, PLAT_EVTX_GUID);
  plat_evt_close(ev);
  plat_evt_close(q);
  plat_evt_close(user);
  plat_evt_close(sys);
  r = run({"eventlog", "query", "Application"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Value 2            (type 19) S-1-5-18"), std::string::npos) << r.out;
  ASSERT_EQ(run({"eventlog", "clear", "Application"}).code, 0);
  r = run({"eventlog", "query", "Application"});
  EXPECT_EQ(r.out.find("Event:"), std::string::npos) << r.out;
}

TEST_F(CvsysChannel, PublishersAreRegistered) {
  cvsys_result r = run({"publisher", "add", "Corvane-Test", "/GUID", "{54849625-5478-4994-a5ba-3e3b0328c30d}", "/MSG",
                        "%SystemRoot%\\System32\\corvane.dll"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(run({"publisher", "add", "X", "/GUID", "not-a-guid", "/MSG", "x.dll"}).code, 0);
  plat_evt_handle e = nullptr;
  ASSERT_EQ(plat_evt_open_publisher_enum(nullptr, 0, &e), 0u);
  char16_t name[64];
  uint32_t used = 0;
  ASSERT_EQ(plat_evt_next_publisher_id(e, 64, name, &used), 0u);
  EXPECT_EQ(std::u16string(name), u"Corvane-Test");
  plat_evt_close(e);
}

TEST_F(CvsysChannel, AnExportedFileIsImportedAsAChannel) {
  // A file written elsewhere (here by the layer's writer, standing for an
  // export), installed as a new channel and read from there.
  std::string exported = base_ + "/exported.evtx";
  plat_evtx_new_event ev;
  ev.provider_name = u"Exporter";
  ev.event_id = 7;
  ev.channel = u"Exported";
  std::vector<plat_evtx_new_event> evs(5, ev);
  ASSERT_EQ(plat_evtx_append(exported, evs, {}, nullptr), 0);
  cvsys_result r = run({"eventlog", "import", exported, "--channel", "Imported/Operational"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Imported 5 events"), std::string::npos);
  plat_evt_handle q = nullptr, h[8];
  ASSERT_EQ(plat_evt_query(nullptr, u"Imported/Operational", u"*", PLAT_EVT_CHANNEL_PATH | PLAT_EVT_REVERSE, &q), 0u);
  uint32_t n = 0;
  ASSERT_EQ(plat_evt_next(q, 8, h, 1000, 0, &n), 0u);
  EXPECT_EQ(n, 5u);
  for (uint32_t i = 0; i < n; ++i) plat_evt_close(h[i]);
  plat_evt_close(q);
  write_file(base_ + "/not.evtx", "not an event log");
  EXPECT_NE(run({"eventlog", "import", base_ + "/not.evtx", "--channel", "X"}).code, 0);
}

}  // namespace
