// Acceptance: a generator writes a log while rotating it (rename, gzip,
// copy and truncate); the controller collects it to the end with random
// limits while cv-ffc is killed with SIGKILL and restarted several times.
// Every generated line must arrive once, in order. The one expected loss,
// a file truncated below the collect offset, is shown on its own.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ffc_agent.h"
#include "ffc_fixture.h"

using namespace ffctest;
namespace fs = std::filesystem;

namespace {

std::string payload(int seq) {
  std::mt19937 rng(static_cast<unsigned>(seq));
  std::string p = "seq " + std::to_string(seq) + " ";
  const int n = static_cast<int>(rng() % 300);
  for (int i = 0; i < n; i++) p += static_cast<char>('a' + rng() % 26);
  return p;
}

struct generator {
  std::string dir;
  std::mutex *rotation_lock;
  int total;
  std::atomic<int> written{0};
  std::atomic<int> rotations{0};

  // Shifts the rotated files as logrotate does: app.log.1 is the newest,
  // every file moves one number up, and files from keep_plain + 1 on are
  // compressed (written under a name outside the stream's mask first).
  void shift(int keep_plain) {
    int k = 0;
    while (fs::exists(dir + "/app.log." + std::to_string(k + 1)) ||
           fs::exists(dir + "/app.log." + std::to_string(k + 1) + ".gz"))
      k++;
    for (int i = k; i >= 1; i--) {
      const std::string from = dir + "/app.log." + std::to_string(i);
      const std::string to = dir + "/app.log." + std::to_string(i + 1);
      if (fs::exists(from + ".gz")) {
        fs::rename(from + ".gz", to + ".gz");
      } else if (i + 1 > keep_plain) {
        // compress through a name outside the stream's mask
        const std::string tmp = dir + "/tmp-compress.gz";
        const std::string data = read_file(from);
        gzFile g = gzopen(tmp.c_str(), "wb");
        gzwrite(g, data.data(), static_cast<unsigned>(data.size()));
        gzclose(g);
        fs::rename(tmp, to + ".gz");
        fs::remove(from);
      } else {
        fs::rename(from, to);
      }
    }
  }

  void run() {
    std::mt19937 rng(99);
    const std::string active = dir + "/app.log";
    FILE *f = std::fopen(active.c_str(), "ab");
    int until_rotation = 500 + static_cast<int>(rng() % 1500);
    for (int seq = 0; seq < total; seq++) {
      const std::string line = payload(seq) + (seq % 7 == 0 ? "\r\n" : "\n");
      std::fwrite(line.data(), 1, line.size(), f);
      if (rng() % 4 == 0) std::fflush(f);
      written = seq + 1;
      if (--until_rotation == 0) {
        std::fflush(f);
        std::lock_guard<std::mutex> g(*rotation_lock);
        shift(1);
        if (rng() % 2 == 0) {
          // rename rotation
          std::fclose(f);
          fs::rename(active, dir + "/app.log.1");
          f = std::fopen(active.c_str(), "ab");
        } else {
          // copy and truncate
          fs::copy_file(active, dir + "/app.log.1");
          std::fclose(f);
          f = std::fopen(active.c_str(), "wb");
        }
        rotations++;
        until_rotation = 500 + static_cast<int>(rng() % 1500);
      }
      if (seq % 200 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::fclose(f);
  }
};

struct acceptance : ::testing::Test {
  ffc_agent agent;
  std::string logs;
  uint64_t cur = 0;  // the packet the controller answers next
  std::string state;
  std::vector<std::string> delivered;
  int errors = 0;

  void SetUp() override {
    ASSERT_TRUE(agent.start_controller());
    logs = agent.root + "/logs";
    fs::create_directories(logs);
  }

  void start_agent() {
    auto r = agent.start();
    ASSERT_TRUE(r.has_value()) << "no check-in";
    cur = r->seq;
  }

  void take(const devctl::received &r) {
    if (r.is_response("ffc_collect", cvc_proto::status_ok)) {
      common_proto::collect_output out;
      ASSERT_TRUE(r.pkt().parse_body(out));
      if (const devctl::section *s = r.find_section("formatted_ts_logs"))
        for (const record &rec : parse_records(s->data)) delivered.push_back(rec.body);
      state = out.new_stream_state();
    } else if (r.is_response("ffc_collect")) {
      errors++;
      ADD_FAILURE() << "collect failed: " << devctl::describe(r);
    }
  }

  // One collect request; with `kill` the program is killed while it may be
  // answering, restarted, and whatever it managed to send is taken.
  bool collect_once(uint32_t limit, bool kill, std::mt19937 &rng, bool *end) {
    const auto in = collect_request("s", "app.log*", state, limit);
    if (!agent.ctl.answer(cur, devctl::answer::request("ffc_collect", in))) return false;
    if (kill) {
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
      agent.kill_agent();
      std::vector<std::string> a = agent.args(CV_FFC_PATH), e = agent.env();
      auto av = c_strings(a), ev = c_strings(e);
      if (posix_spawn(&agent.pid, a[0].c_str(), nullptr, nullptr, av.data(), ev.data()) != 0)
        return false;
      for (;;) {
        auto r = agent.ctl.next(20s);
        if (!r) return false;
        if (r->kind() == devctl::packet_kind::message) {
          cur = r->seq;
          *end = false;
          return true;
        }
        take(*r);
        // the dead program's reply: answer it so it leaves the queue
        agent.ctl.answer(r->seq, devctl::answer::idle(0));
      }
    }
    auto r = agent.ctl.next(20s);
    if (!r) return false;
    cur = r->seq;
    common_proto::collect_output out;
    *end = r->is_response("ffc_collect", cvc_proto::status_ok) && r->pkt().parse_body(out) &&
           out.is_end_of_stream() && out.collected_events_count() == 0;
    take(*r);
    return true;
  }

  void configure() {
    ffc_proto::config_input cfg;
    add_source(&cfg, "s", logs, {"app.log*"});
    ASSERT_TRUE(agent.ctl.answer(cur, devctl::answer::request("ffc_config", cfg)));
    auto r = agent.ctl.next(20s);
    ASSERT_TRUE(r && r->is_response("ffc_config", cvc_proto::status_ok)) << devctl::describe(r);
    cur = r->seq;
  }
};

TEST_F(acceptance, EveryLineOnceInOrderThroughRotationsAndKills) {
  write_file(logs + "/app.log", "");
  start_agent();
  configure();
  std::mutex rotation_lock;
  generator gen{logs, &rotation_lock, 30000};
  std::thread writer([&] { gen.run(); });
  std::mt19937 rng(2024);
  int kills = 0, requests = 0, ends = 0;
  bool end = false;
  while (ends < 2) {
    const bool done_writing = gen.written == gen.total;
    const uint32_t limit = 1 + static_cast<uint32_t>(rng() % (rng() % 4 == 0 ? 5000 : 300));
    const bool kill = kills < 8 && rng() % 12 == 0;
    {
      std::lock_guard<std::mutex> g(rotation_lock);
      ASSERT_TRUE(collect_once(limit, kill, rng, &end)) << "request " << requests;
    }
    requests++;
    if (kill) kills++;
    ends = done_writing && end ? ends + 1 : 0;
    if (!done_writing && end) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_LT(requests, 200000);
  }
  writer.join();
  RecordProperty("requests", requests);
  RecordProperty("kills", kills);
  RecordProperty("rotations", gen.rotations.load());
  RecordProperty("collect_errors", errors);
  EXPECT_GE(kills, 3);
  EXPECT_GE(gen.rotations.load(), 5);
  std::vector<std::string> expect;
  for (int i = 0; i < gen.total; i++) expect.push_back(payload(i));
  ASSERT_EQ(delivered.size(), expect.size()) << "errors: " << errors;
  for (size_t i = 0; i < expect.size(); i++) {
    const size_t tab = delivered[i].rfind('\t');
    ASSERT_NE(tab, std::string::npos);
    ASSERT_EQ(delivered[i].substr(tab + 1), expect[i]) << "record " << i;
  }
}

// The expected loss: lines written and then cut away by truncating the file
// below the collect offset are never seen; collection restarts at the
// beginning of the (only) file and goes on without duplicates.
TEST_F(acceptance, TruncationBelowTheOffsetLosesOnlyTheCutLines) {
  write_file(logs + "/app.log", "kept 1\nkept 2\nkept 3\n");
  start_agent();
  configure();
  std::mt19937 rng(1);
  bool end = false;
  ASSERT_TRUE(collect_once(100, false, rng, &end));
  append_file(logs + "/app.log", "lost 4\nlost 5\n");
  write_file(logs + "/app.log", "new 1\n");
  ASSERT_TRUE(collect_once(100, false, rng, &end));
  EXPECT_EQ(delivered, (std::vector<std::string>{body("app.log", "kept 1"), body("app.log", "kept 2"),
                                                 body("app.log", "kept 3"), body("app.log", "new 1")}));
}

}  // namespace
