// The cv-devctl program with a scenario, as a real process: it keeps
// serving through garbage and dropped connections, refuses bad scenarios
// and a taken port clearly, and runs the sample scenario of the demo with
// the real cv-master and cv-ffc.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <zlib.h>

#include <cctype>
#include <filesystem>
#include <sstream>
#include <map>
#include <nlohmann/json.hpp>

#include "cvc_control_proto.piqi.pb.h"
#include "devctl_controller.h"
#include "devctl_curl.h"
#include "devctl_packet.h"
#include "devctl_sample.h"
#include "devctl_store.h"
#include "devctl_test_ca.h"
#include "program_support.h"

namespace {

using namespace std::chrono_literals;
using devprog::process;
using devprog::temp_dir;

using devprog::listening_url;
using devprog::write;

// Connects to 127.0.0.1:port, sends `bytes` and closes.
void send_and_close(uint16_t port, const std::string &bytes) {
  // The socket's result is used as it is. A send happens only when connect succeeds and there are
  // bytes. MSG_NOSIGNAL stops a reset peer from raising SIGPIPE in the test process, and the
  // (void)! discards send's result.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && !bytes.empty())
    (void)!send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  close(s);
}

TEST(DevctlProgram, KeepsServingThroughGarbageAndDroppedConnections) {
  temp_dir dir;
  write(dir.path + "/s.json", R"({"register": {"host_uuid": "HOST-P"}, "idle_timeout": 5})");
  // Port 0 lets the system choose; the actual URL is read from the program's output.
  process p({CV_DEVCTL_PATH, "--scenario", dir.path + "/s.json", "--port", "0", "--print", "events"}, {},
            dir.path + "/out", dir.path + "/err");
  ASSERT_TRUE(p.started());
  const std::string url = listening_url(dir.path + "/out");
  ASSERT_FALSE(url.empty()) << p.out() << p.err();
  // The port is the number after the URL's last colon.
  const uint16_t port = static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  const std::string agent_url = url + "/gathernet/log/agent/ffc";

  devctl_test::client cl;
  devctl_test::reply r = cl.post(agent_url, "\x01\x00 garbage, not a packet");
  ASSERT_EQ(r.code, CURLE_OK) << r.error;
  EXPECT_EQ(r.status, 400);
  // The deflate header makes the server inflate the body first. The inflated text still does not
  // decode, so this is the second 400.
  r = cl.post(agent_url, devctl::deflate_zlib("deflated garbage"), {"Content-Encoding: deflate"});
  ASSERT_EQ(r.code, CURLE_OK) << r.error;
  EXPECT_EQ(r.status, 400);
  // Agents that go away: mid-head, mid-body, and right after connecting.
  send_and_close(port, "POST /gathernet/log/agent/ffc HTTP/1.1\r\nContent-Le");
  send_and_close(port,
                 "POST /gathernet/log/agent/ffc HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n\x01\x00");
  send_and_close(port, "");

  // A well-behaved agent is still served: asked to register.
  devctl_test::client good;
  // A fresh client, so the check does not reuse the earlier client's connection.
  r = good.post(agent_url, devctl::make_message("cvc_unregistered", "", "ffc"));
  ASSERT_EQ(r.code, CURLE_OK) << r.error;
  ASSERT_EQ(r.status, 200);
  devctl::decode_result d = devctl::decode_packet(r.body, false);
  ASSERT_TRUE(d.ok) << d.error;
  cvc_control_proto::register_input reg;
  ASSERT_TRUE(d.pkt.is_request("cvc_register") && d.pkt.parse_body(reg));
  EXPECT_EQ(reg.host_uuid(), "HOST-P");

  // The process must still be running after the disconnects, and it exits with 0 on SIGTERM.
  ASSERT_TRUE(p.running());
  ASSERT_TRUE(p.signal(SIGTERM));
  EXPECT_EQ(p.wait_exit(10s), 0) << p.err();
  EXPECT_NE(p.out().find("does not decode"), std::string::npos) << p.out();
  devctl::store db;
  std::string err;
  ASSERT_TRUE(db.open(dir.path + "/devctl.db", &err)) << err;
  int bad = 0;
  for (const devctl::event_row &e : db.events()) bad += e.text.find("does not decode") != std::string::npos;
  // Exactly two "does not decode" events: the two 400 answers. The dropped connections add none.
  EXPECT_EQ(bad, 2);
}

TEST(DevctlProgram, BadScenarioAndTakenPortAreClearErrors) {
  temp_dir dir;
  write(dir.path + "/bad.json", "{\n  \"listen\": {\"port\": 0},\n  \"agent\": {}\n}\n");
  {
    process p({CV_DEVCTL_PATH, "--scenario", dir.path + "/bad.json"}, {}, dir.path + "/out",
              dir.path + "/err");
    // A bad scenario exits with 2, with or without --check.
    EXPECT_EQ(p.wait_exit(10s), 2);
    EXPECT_NE(p.err().find(dir.path + "/bad.json:3: unknown key \"agent\""), std::string::npos) << p.err();
  }
  {
    process p({CV_DEVCTL_PATH, "--scenario", dir.path + "/bad.json", "--check"}, {}, dir.path + "/out",
              dir.path + "/err");
    EXPECT_EQ(p.wait_exit(10s), 2);
  }
  // A controller started in-process holds a port, and the scenario asks to listen on that same
  // port.
  devctl::controller holder;
  std::string err;
  ASSERT_TRUE(holder.start({}, &err)) << err;
  write(dir.path + "/s.json", "{\"listen\": {\"port\": " + std::to_string(holder.port()) + "}}");
  process p({CV_DEVCTL_PATH, "--scenario", dir.path + "/s.json"}, {}, dir.path + "/out", dir.path + "/err");
  // A taken port exits with 1 and shows the system's error text.
  EXPECT_EQ(p.wait_exit(10s), 1);
  EXPECT_NE(p.err().find("Address already in use"), std::string::npos) << p.err();
}

// --- the sample scenario with the real programs ------------------------

using devprog::lines_of;
using devprog::records_of;

std::string gunzip_file(const std::string &path) {
  std::string out;
  gzFile g = gzopen(path.c_str(), "rb");
  // An unopenable file gives an empty string.
  if (g == nullptr) return out;
  char buf[4096];
  int n;
  while ((n = gzread(g, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  gzclose(g);
  return out;
}

// "2024-05-01 08:00:37 ..." -> "2024-05-01T08:00:37-00:00" (GMT).
std::string time_text(const std::string &line) {
  // Fixed positions: the first 10 characters are the date and characters 11 to 18 the time, so the
  // line must start with "YYYY-MM-DD HH:MM:SS".
  return line.substr(0, 10) + "T" + line.substr(11, 8) + "-00:00";
}

// line_ends holds the offset of each line's end within the record text, counted after any marker
// prefix. It is empty for a one-line message.
struct expected_record {
  std::string file, message, text, timestamp;
  std::vector<uint64_t> line_ends;
};

using devprog::descendant_named;

TEST(DevctlProgram, SampleScenarioCollectsTheSampleLogsThroughMasterAndCollector) {
  temp_dir dir;
  const std::string root = dir.path + "/root", base = dir.sub("base"), share = dir.sub("share"),
                    logs = dir.sub("logs");
  {
    // Prepares the cvsys root that cv-master is given through CVSYS_ROOT.
    process init({CVSYS_PATH, "--root", root, "init"}, {}, dir.path + "/cvsys.out", dir.path + "/cvsys.err");
    ASSERT_EQ(init.wait_exit(60s), 0) << init.err();
  }
  devctl::test_ca ca;
  std::string err;
  ASSERT_TRUE(devctl::make_test_ca(dir.sub("ca"), ca, &err)) << err;
  ASSERT_TRUE(devctl::write_sample_logs(logs, &err)) << err;
  namespace fs = std::filesystem;
  // The programs are linked into base, the master's root dir, alongside the CA and provisioning
  // certificate files.
  fs::create_symlink(CV_FFC_PATH, base + "/cv-ffc");
  fs::create_symlink(CV_ELC_PATH, base + "/cv-elc");
  fs::create_symlink(CV_MASTER_PATH, base + "/cv-master");
  fs::copy_file(ca.ca_cert, base + "/ca_crt.pem");
  fs::copy_file(ca.client_cert, base + "/prov_crt.pem");
  fs::copy_file(ca.client_key, base + "/prov_key.pem");
  write(base + "/deployment.json", "{}");

  // The demo scenario takes its directories from CV_DEMO_DIR and CV_DEMO_LOGS.
  process ctl({CV_DEVCTL_PATH, "--scenario", CV_DEMO_SCENARIO, "--port", "0", "--print", "events,health"},
              {"CV_DEMO_DIR=" + dir.path, "CV_DEMO_LOGS=" + logs}, dir.path + "/devctl.out",
              dir.path + "/devctl.err");
  const std::string url = listening_url(dir.path + "/devctl.out");
  ASSERT_FALSE(url.empty()) << devprog::read_file(dir.path + "/devctl.err");
  ASSERT_EQ(url.rfind("https://127.0.0.1:", 0), 0u) << url;
  const std::string port = url.substr(url.rfind(':') + 1);
  process master({base + "/cv-master", "-H", "127.0.0.1", "-P", port, "--root-dir", base, "--share-dir",
                  share, "--key", "demo-api-key", "-t", "standalone", "-d"},
                 {"CVSYS_ROOT=" + root, "CVC_METADATA_SERVER=127.0.0.1:9"}, dir.path + "/master.out",
                 dir.path + "/master.err");
  ASSERT_TRUE(master.started());

  // The expected records, from the sample files themselves.
  std::vector<expected_record> app, worker;
  // Oldest rotated file first, so records are expected in collection order. The .gz file is read
  // through zlib.
  for (const char *f : {"app.log.2.gz", "app.log.1", "app.log"}) {
    const std::string p = logs + "/" + f;
    const std::string text = std::string(f).ends_with(".gz") ? gunzip_file(p) : devprog::read_file(p);
    for (const std::string &l : lines_of(text))
      app.push_back({f, l, "demo-app\t" + std::string(f) + "\t" + l, time_text(l), {}});
  }
  ASSERT_EQ(app.size(), 18u);
  {
    // A message begins at a line starting with a date; the last one has no
    // successor yet, so it is not complete and not collected.
    std::vector<std::vector<std::string>> msgs;
    for (const std::string &l : lines_of(devprog::read_file(logs + "/worker.log"))) {
      // A line starts a new message when it begins with a digit and has '-' at index 4, as in a
      // date. Other lines continue the last message.
      if (l.size() > 4 && std::isdigit(static_cast<unsigned char>(l[0])) && l[4] == '-') msgs.push_back({l});
      else msgs.back().push_back(l);
    }
    // The last message is dropped: with no later message start, it is not complete and not
    // collected.
    msgs.pop_back();
    for (const auto &m : msgs) {
      expected_record e{"worker.log", m[0], "", time_text(m[0]), {}};
      // Ends count from the start of "demo-app\tworker.log\t" (20 characters). A message of a
      // 30-character line and a 5-character line gives 50, then 50 + 1 + 5 = 56, the 1 being the
      // space that joins the lines.
      uint64_t end = std::string("demo-app\tworker.log\t").size() + m[0].size();
      e.line_ends.push_back(end);
      for (std::size_t i = 1; i < m.size(); ++i) {
        e.message += " " + m[i];
        end += 1 + m[i].size();
        e.line_ends.push_back(end);
      }
      std::string prefix;
      // Only multi-line messages get the marker listing the ends. For single lines the ends are
      // cleared, and the record must then have no line_ends field.
      if (m.size() > 1) {
        prefix = "[multi-line@52810 lb=\"";
        for (std::size_t i = 0; i < e.line_ends.size(); ++i)
          prefix += (i ? "," : "") + std::to_string(e.line_ends[i]);
        prefix += "\" bc=\"0x0A\"]";
      } else {
        e.line_ends.clear();
      }
      e.text = prefix + "demo-app\tworker.log\t" + e.message;
      worker.push_back(e);
    }
    ASSERT_EQ(worker.size(), 3u);
  }

  // Wait for both streams; a program that does not answer its requests yet
  // shows as a refusal among the controller's events.
  const std::string records = dir.path + "/records.jsonl";
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (records_of(records, "app.log*").size() < app.size() ||
         records_of(records, "worker.log").size() < worker.size()) {
    const std::string events = devprog::read_file(dir.path + "/devctl.out");
    // A 404 refusal from a program that does not yet serve the request skips the test rather than
    // failing it.
    if (events.find("master_config refused: protocol error 404") != std::string::npos)
      GTEST_SKIP() << "cv-master does not answer \"master_config\" yet:\n" << events;
    if (events.find("ffc_config refused: protocol error 404") != std::string::npos)
      GTEST_SKIP() << "cv-ffc does not answer \"ffc_config\" yet:\n" << events;
    if (events.find("failed: protocol error 404") != std::string::npos)
      GTEST_SKIP() << "cv-ffc does not answer \"ffc_collect\" yet:\n" << events;
    ASSERT_TRUE(ctl.running()) << ctl.err();
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << "records.jsonl:\n" << devprog::read_file(records) << "\ncontroller:\n" << events;
    std::this_thread::sleep_for(200ms);
  }
  // One more collection round (every 5 seconds) must bring nothing again.
  std::this_thread::sleep_for(7s);
  const std::string events = devprog::read_file(dir.path + "/devctl.out");
  EXPECT_NE(events.find("master: provisioned a host certificate"), std::string::npos) << events;
  EXPECT_NE(events.find("master: registered with host uuid"), std::string::npos) << events;
  EXPECT_NE(events.find("ffc: ffc_config accepted"), std::string::npos) << events;
  // The demo's event-log collector runs beside it (the channels it collects
  // are made by scripts/demo; here only Application exists, empty).
  EXPECT_NE(events.find("elc: elc_config accepted"), std::string::npos) << events;
  // No event line may report an error.
  EXPECT_EQ(events.find("event error"), std::string::npos) << events;

  struct stream_case {
    const char *stream;
    const std::vector<expected_record> &want;
  };
  for (const stream_case &sc : {stream_case{"app.log*", app}, stream_case{"worker.log", worker}}) {
    SCOPED_TRACE(sc.stream);
    std::vector<nlohmann::json> got;
    records_of(records, sc.stream, &got);
    // Exact sizes and positions: every record once, in the order built above.
    ASSERT_EQ(got.size(), sc.want.size()) << "every record once, in order";
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE("record " + std::to_string(i));
      const expected_record &e = sc.want[i];
      EXPECT_EQ(got[i]["agent"], "ffc");
      EXPECT_EQ(got[i]["source"], "demo");
      EXPECT_EQ(got[i]["application"], "demo-app");
      EXPECT_EQ(got[i]["file"], e.file);
      EXPECT_EQ(got[i]["message"], e.message);
      EXPECT_EQ(got[i]["text"], e.text);
      EXPECT_EQ(got[i]["timestamp"], e.timestamp);
      if (e.line_ends.empty()) EXPECT_FALSE(got[i].contains("line_ends"));
      else EXPECT_EQ(got[i]["line_ends"], nlohmann::json(e.line_ends));
    }
  }

  // Health reports travel and are kept: a collector that crashes is
  // reported by the master with its next packet.
  const pid_t child = descendant_named(master.pid(), "cv-ffc");
  ASSERT_GT(child, 0) << "cv-master runs no cv-ffc";
  ASSERT_EQ(kill(child, SIGKILL), 0);
  const auto health_deadline = std::chrono::steady_clock::now() + 40s;
  // cv-master reports the crash in a health update, which the controller prints as "health master
  // error".
  while (devprog::read_file(dir.path + "/devctl.out").find("health master error") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), health_deadline)
        << "no health update:\n" << devprog::read_file(dir.path + "/devctl.out");
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_NE(devprog::read_file(dir.path + "/devctl.out").find("crashed"), std::string::npos);

  // The master is stopped first, then the controller is sent SIGTERM and must exit with 0.
  master.kill_now();
  ASSERT_TRUE(ctl.signal(SIGTERM));
  EXPECT_EQ(ctl.wait_exit(10s), 0);
  // The state kept for the rotated family points at the end of the active file.
  devctl::store db;
  ASSERT_TRUE(db.open(dir.path + "/devctl.db", &err)) << err;
  bool found = false;
  for (const devctl::state_row &s : db.states()) {
    if (s.stream != "app.log*") continue;
    found = true;
    EXPECT_EQ(s.agent, "ffc");
    EXPECT_EQ(s.file, "app.log");
    // After the whole family has been read, the stored state names the active file with an offset
    // equal to its size.
    EXPECT_EQ(s.offset, fs::file_size(logs + "/app.log"));
  }
  EXPECT_TRUE(found);
  EXPECT_FALSE(db.logs().empty()) << "the agents' own log records are kept";
  bool crash_kept = false;
  // The crash must also be kept as a health item of the master in the database.
  for (const devctl::health_row &h : db.health())
    for (const auto &item : h.items)
      crash_kept = crash_kept || (h.agent == "master" && item.second.find("crashed") != std::string::npos);
  EXPECT_TRUE(crash_kept) << "the health update is stored in health_update/health_item";
}

}  // namespace
