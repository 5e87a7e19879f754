// Acceptance: a generator writes a log while rotating it (rename, gzip,
// copy and truncate) in four name layouts (numbered, date-named with and
// without compressed older rotations, an active file whose name holds
// digits); the controller collects it to the end with random limits while
// cv-ffc is killed with SIGKILL and restarted several times. Every
// generated line must arrive once, in order. The one expected loss, a file
// truncated below the collect offset, is shown on its own.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <ctime>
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

// How a family names its files.
enum class layout {
  numbered,  // app.log, app.log.1, app.log.2.gz, ...
  dated,     // app.log, app.log-20240501 (newest), app.log-20240430.gz, ...
  dated_plain,  // app.log, app.log-20240501, app.log-20240430, ... (no compression)
  digits,    // php7.4-fpm.log, php7.4-fpm.log.1, php7.4-fpm.log.2.gz, ...
};

struct generator {
  std::string dir;
  std::mutex *rotation_lock;
  int total;
  layout kind = layout::numbered;
  std::string active = "app.log";
  std::atomic<int> written{0};
  std::atomic<int> rotations{0};

  // Writes `from` compressed as `to`, through a name outside the stream's
  // mask, and removes `from`.
  void compress(const std::string &from, const std::string &to) {
    const std::string tmp = dir + "/tmp-compress.gz";
    const std::string data = read_file(from);
    gzFile g = gzopen(tmp.c_str(), "wb");
    gzwrite(g, data.data(), static_cast<unsigned>(data.size()));
    gzclose(g);
    fs::rename(tmp, to);
    fs::remove(from);
  }

  // Shifts the rotated files as logrotate does: .1 is the newest, every
  // file moves one number up, and files from keep_plain + 1 on are
  // compressed.
  void shift(int keep_plain) {
    const std::string base = dir + "/" + active + ".";
    int k = 0;
    while (fs::exists(base + std::to_string(k + 1)) || fs::exists(base + std::to_string(k + 1) + ".gz"))
      k++;
    for (int i = k; i >= 1; i--) {
      const std::string from = base + std::to_string(i);
      const std::string to = base + std::to_string(i + 1);
      if (fs::exists(from + ".gz")) fs::rename(from + ".gz", to + ".gz");
      else if (i + 1 > keep_plain) compress(from, to + ".gz");
      else fs::rename(from, to);
    }
  }

  // The name the active file gets at this rotation: .1, or the next day's
  // date (one day per rotation, as a daily dateext rotation names them).
  std::string rotated_name() const {
    if (kind != layout::dated && kind != layout::dated_plain) return dir + "/" + active + ".1";
    const std::time_t day = static_cast<std::time_t>(1714521600 + 86400 * rotations.load());
    std::tm tm{};
    gmtime_r(&day, &tm);
    char b[16];
    std::strftime(b, sizeof b, "%Y%m%d", &tm);
    return dir + "/" + active + "-" + b;
  }

  // Before a rotation: numbered families shift; a dated family compresses
  // its newest plain rotation (delaycompress keeps one plain).
  void make_room() {
    if (kind == layout::dated_plain) return;
    if (kind != layout::dated) {
      shift(1);
      return;
    }
    if (rotations.load() == 0) return;
    const std::time_t day = static_cast<std::time_t>(1714521600 + 86400 * (rotations.load() - 1));
    std::tm tm{};
    gmtime_r(&day, &tm);
    char b[16];
    std::strftime(b, sizeof b, "%Y%m%d", &tm);
    const std::string newest = dir + "/" + active + "-" + b;
    if (fs::exists(newest)) compress(newest, newest + ".gz");
  }

  void run() {
    std::mt19937 rng(99);
    const std::string path = dir + "/" + active;
    FILE *f = std::fopen(path.c_str(), "ab");
    int until_rotation = 500 + static_cast<int>(rng() % 1500);
    for (int seq = 0; seq < total; seq++) {
      const std::string line = payload(seq) + (seq % 7 == 0 ? "\r\n" : "\n");
      std::fwrite(line.data(), 1, line.size(), f);
      if (rng() % 4 == 0) std::fflush(f);
      written = seq + 1;
      if (--until_rotation == 0) {
        std::fflush(f);
        std::lock_guard<std::mutex> g(*rotation_lock);
        const std::string rotated = rotated_name();
        make_room();
        if (rng() % 2 == 0) {
          // rename rotation
          std::fclose(f);
          fs::rename(path, rotated);
          f = std::fopen(path.c_str(), "ab");
        } else {
          // copy and truncate
          fs::copy_file(path, rotated);
          std::fclose(f);
          f = std::fopen(path.c_str(), "wb");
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
  std::string mask = "app.log*";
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
    const auto in = collect_request("s", mask, state, limit);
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
    add_source(&cfg, "s", logs, {mask});
    ASSERT_TRUE(agent.ctl.answer(cur, devctl::answer::request("ffc_config", cfg)));
    auto r = agent.ctl.next(20s);
    ASSERT_TRUE(r && r->is_response("ffc_config", cvc_proto::status_ok)) << devctl::describe(r);
    cur = r->seq;
  }
};

struct rotation_acceptance : acceptance, ::testing::WithParamInterface<layout> {
  void run_family() {
    const layout kind = GetParam();
    const std::string active = kind == layout::digits ? "php7.4-fpm.log" : "app.log";
    mask = active + "*";
    write_file(logs + "/" + active, "");
    start_agent();
    configure();
    std::mutex rotation_lock;
    generator gen{logs, &rotation_lock, 30000};
    gen.kind = kind;
    gen.active = active;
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
        bool ok = collect_once(limit, kill, rng, &end);
        if (!ok) {
          writer.join();
          FAIL() << "request " << requests;
        }
      }
      requests++;
      if (kill) kills++;
      ends = done_writing && end ? ends + 1 : 0;
      if (!done_writing && end) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (requests >= 200000) {
        writer.join();
        FAIL() << "no end after " << requests << " requests";
      }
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
};

TEST_P(rotation_acceptance, EveryLineOnceInOrderThroughRotationsAndKills) { run_family(); }

INSTANTIATE_TEST_SUITE_P(Families, rotation_acceptance,
                         ::testing::Values(layout::numbered, layout::dated, layout::dated_plain,
                                           layout::digits),
                         [](const ::testing::TestParamInfo<layout> &i) {
                           switch (i.param) {
                             case layout::numbered: return std::string("Numbered");
                             case layout::dated: return std::string("DateNamedCompressed");
                             case layout::dated_plain: return std::string("DateNamedPlain");
                             default: return std::string("ActiveNameWithDigits");
                           }
                         });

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
