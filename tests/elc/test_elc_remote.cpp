// cv-elc under a remote name against emulated hosts on loopback: each host
// is a machine root under the hosts folder served by a real host daemon;
// hosts that are down, closed ports, stopped services, refused credentials
// and missing shares are made for real, and the collector's requirement
// checks must name each one exactly.
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cvc_health.piqi.pb.h"
#include "elc_e2e.h"
#include "net/plat_hostnet.h"
#include "pe_writer.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace elctest;

namespace {

const char kV1Host[] = "127.0.0.2";
const char kV2Host[] = "127.0.0.3";

// What a reply tells: success or the error with its host-wide flag, the
// records, and the requirement-check reports of the health update it carried.
struct reply {
  bool ok = false;
  bool host_wide = false;
  common_proto::collect_output out;
  elc_proto::discover_output discovered;
  std::vector<std::pair<std::string, std::vector<std::string>>> recs;
  std::vector<std::string> reports;  // "ELC019xx text[: error text]"
};

// The reports are the expected texts, each followed by nothing or by the
// text of its error code.
::testing::AssertionResult same_reports(const std::vector<std::string> &got,
                                        const std::vector<std::string> &want) {
  bool same = got.size() == want.size();
  for (size_t i = 0; same && i < got.size(); i++)
    same = got[i].rfind(want[i], 0) == 0 &&
           (got[i].size() == want[i].size() || got[i].compare(want[i].size(), 2, ": ") == 0);
  if (same) return ::testing::AssertionSuccess();
  auto r = ::testing::AssertionFailure() << "got:";
  for (const std::string &g : got) r << "\n  " << g;
  return r;
}

void read_reports(const devctl::received &r, std::vector<std::string> *out) {
  const devctl::section *s = r.find_section("cvc_health_update");
  if (s == nullptr) return;
  cvc_health::status_update u;
  if (!u.ParseFromString(s->data)) return;
  for (const auto &item : u.item()) {
    const std::string &d = item.details();
    if (d.rfind("ELC019", 0) != 0 && d.rfind("ELC00825", 0) != 0) continue;
    out->push_back(d);
  }
}

struct elc_remote_e2e : elc_e2e {
  std::string program;
  std::vector<pid_t> daemons;
  std::map<std::string, pid_t> served;

  void SetUp() override {
    elc_e2e::SetUp();
    init_machine("5.2");
    add_host(kV1Host, "5.2");
    add_host(kV2Host, "6.1");
    program = agent.root + "/cv-elc-remote";
    fs::create_symlink(CV_ELC_PATH, program);
  }
  void TearDown() override {
    agent.kill_agent();
    for (auto &[host, pid] : served) plat_host_daemon_stop(pid);
  }

  void cvsys(const std::string &args, const std::string &input = "") {
    std::string out;
    const std::string cmd = (input.empty() ? "" : "echo '" + input + "' | ") + "TZ=UTC '" +
                            CVSYS_PATH + "' --root '" + agent.root + "' " + args + " 2>&1";
    ASSERT_EQ(run(cmd, &out), 0) << cmd << ": " << out;
  }

  void add_host(const std::string &host, const std::string &version) {
    cvsys("host add " + host + " --windows-version " + version);
    cvsys("account add collector /S " + host, "pw");
    // The system module the share check reads.
    const std::string sys32 = agent.root + "/hosts/" + host + "/c/Windows/System32";
    fs::create_directories(sys32);
    std::ofstream(sys32 + "/kernel32.dll") << "MZ";
  }

  void serve(const std::string &host) {
    pid_t pid = 0;
    ASSERT_EQ(plat_host_daemon_spawn(host, &pid), 0u) << host;
    served[host] = pid;
  }
  void down(const std::string &host) {
    auto it = served.find(host);
    if (it == served.end()) return;
    EXPECT_EQ(plat_host_daemon_stop(it->second), 0u);
    served.erase(it);
  }
  // Changes the host's settings and serves it again with them.
  void reset_host(const std::string &host, const std::string &settings) {
    down(host);
    cvsys("host set " + host + " --open 135,139,445,49665 --admin-shares on --remote-registry on " +
          settings);
    serve(host);
  }

  // Ends the collector; its last packet, still waiting, is closed unanswered
  // so that the next request goes to the new process.
  void stop_remote() {
    agent.kill_agent();
    while (agent.ctl.answer(devctl::answer::close_without_answer())) {
    }
  }

  void start_remote() {
    std::vector<std::string> a = agent.args(program), e = agent.env();
    auto av = ffctest::c_strings(a), ev = ffctest::c_strings(e);
    ASSERT_EQ(posix_spawn(&agent.pid, a[0].c_str(), nullptr, nullptr, av.data(), ev.data()), 0);
    ASSERT_TRUE(agent.ctl.next(20s).has_value()) << "no check-in from cv-elc-remote";
  }

  void configure_hosts(const std::string &user = "collector", const std::string &password = "pw") {
    elc_proto::config_input cfg;
    for (const char *host : {kV1Host, kV2Host}) {
      elc_config::source_config *s = add_source(&cfg, host, host);
      s->set_skip_historical(false);
      s->mutable_source_credentials()->set_username(user);
      s->mutable_source_credentials()->set_password(password);
    }
    auto r = configure(cfg);
    ASSERT_TRUE(r && r->is_response("elc_config", cvc_proto::status_ok)) << devctl::describe(r);
  }

  reply collect(const std::string &host, const std::string &log, const std::string *state) {
    common_proto::collect_input in;
    in.set_source_id(host);
    in.set_stream_id(log);
    if (state != nullptr) in.set_previous_stream_state(*state);
    reply c;
    auto r = agent.request("elc_collect", in);
    EXPECT_TRUE(r.has_value());
    if (!r) return c;
    if (r->is_response("elc_collect", cvc_proto::status_ok)) {
      c.ok = true;
      EXPECT_TRUE(r->pkt().parse_body(c.out));
    } else {
      common_proto::collect_error err;
      EXPECT_TRUE(r->pkt().parse_body(err)) << devctl::describe(r);
      EXPECT_EQ(err.reason(), "Unable to process collect");
      c.host_wide = err.host_wide_error();
    }
    if (const devctl::section *s = r->find_section("formatted_ts_logs")) c.recs = records(s->data);
    read_reports(*r, &c.reports);
    return c;
  }

  reply discover(const std::string &host) {
    elc_proto::discover_input in;
    in.set_source_id(host);
    reply c;
    auto r = agent.request("elc_discover", in);
    EXPECT_TRUE(r.has_value());
    if (!r) return c;
    if (r->is_response("elc_discover", cvc_proto::status_ok)) {
      c.ok = true;
      EXPECT_TRUE(r->pkt().parse_body(c.discovered));
    } else {
      elc_proto::discover_error err;
      EXPECT_TRUE(r->pkt().parse_body(err)) << devctl::describe(r);
      c.host_wide = err.host_wide_error();
    }
    read_reports(*r, &c.reports);
    return c;
  }
};

// Every outcome of the requirement checks, each on a host made so: the
// exact reports in order and the host-wide flag.
TEST_F(elc_remote_e2e, RequirementChecksNameWhatIsWrong) {
  serve(kV1Host);
  serve(kV2Host);
  start_remote();
  configure_hosts();
  // Healthy hosts: the classic host collects; the newer one passes every
  // check (its channel enumeration is not part of this build, so its
  // discovery still fails, but not for a requirement).
  reply ok = collect(kV1Host, "Application", nullptr);
  ASSERT_TRUE(ok.ok);
  EXPECT_TRUE(ok.reports.empty());
  auto healthy_v2 = [&] {
    reply d = discover(kV2Host);
    EXPECT_FALSE(d.host_wide);
    EXPECT_TRUE(d.reports.empty()) << d.reports.front();
  };
  healthy_v2();

  struct row {
    const char *name;
    const char *host;
    std::function<void()> make;
    std::vector<std::string> reports;
  };
  const std::vector<row> rows = {
      {"host down", kV1Host, [&] { down(kV1Host); }, {"ELC01903 Host is down"}},
      {"V1 ports 139 and 445 closed", kV1Host, [&] { reset_host(kV1Host, "--close 139,445"); },
       {"ELC01915 Required ports are not accessable - both 139 and 445 ports are closed",
        "ELC01921 required ports are unreacheable"}},
      {"V2 ports 139 and 445 closed", kV2Host, [&] { reset_host(kV2Host, "--close 139,445"); },
       {"ELC01915 Required ports are not accessable - both 139 and 445 ports are closed",
        "ELC00825 Discover: check required ports - FAILED",
        "ELC01915 Required ports are not accessable - both 139 and 445 ports are closed",
        "ELC01921 required ports are unreacheable"}},
      {"V2 endpoint mapper port closed", kV2Host, [&] { reset_host(kV2Host, "--close 135"); },
       {"ELC01918 Eventlog service is not available", "ELC00825 Discover: check required ports - FAILED",
        "ELC01918 Eventlog service is not available", "ELC01921 required ports are unreacheable"}},
      {"registry service stopped", kV1Host,
       [&] { reset_host(kV1Host, "--remote-registry off"); },
       {"ELC01907 Registry service is unavailable"}},
      {"no administrative shares", kV1Host, [&] { reset_host(kV1Host, "--admin-shares off"); },
       {"ELC01909 Unable to get access to system shares"}},
      {"V1 event log service stopped", kV1Host, [&] { reset_host(kV1Host, "--close 49665"); },
       {"ELC01913 Eventlog v1 service is unavailable"}},
      {"V2 event log service stopped", kV2Host, [&] { reset_host(kV2Host, "--close 49665"); },
       {"ELC01918 Eventlog service is not available", "ELC00825 Discover: check required ports - FAILED",
        "ELC01918 Eventlog service is not available", "ELC01921 required ports are unreacheable"}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // A collector that holds no connection to the host yet meets it so.
    stop_remote();
    r.make();
    start_remote();
    configure_hosts();
    const bool v2 = std::string(r.host) == kV2Host;
    reply c = v2 ? discover(r.host) : collect(r.host, "Application", nullptr);
    EXPECT_FALSE(c.ok);
    EXPECT_TRUE(c.host_wide);
    EXPECT_TRUE(same_reports(c.reports, r.reports));
    // Put right again, the host works.
    reset_host(r.host, "");
    if (v2) {
      healthy_v2();
    } else {
      c = collect(r.host, "Application", nullptr);
      EXPECT_TRUE(c.ok);
      EXPECT_TRUE(c.reports.empty());
    }
  }
}

// Credentials the host refuses: logon with new credentials succeeds, the
// host's registry refuses them, and the checks name the cause.
TEST_F(elc_remote_e2e, RefusedCredentialsAreInvalidCredentials) {
  serve(kV1Host);
  serve(kV2Host);
  start_remote();
  configure_hosts("collector", "wrong");
  for (const char *host : {kV1Host, kV2Host}) {
    SCOPED_TRACE(host);
    reply c = std::string(host) == kV2Host ? discover(host) : collect(host, "Application", nullptr);
    EXPECT_FALSE(c.ok);
    EXPECT_TRUE(c.host_wide);
    EXPECT_TRUE(same_reports(c.reports, {"ELC01905 The credentials are invalid"}));
  }
  // The same collector with the right password.
  configure_hosts("collector", "pw");
  EXPECT_TRUE(collect(kV1Host, "Application", nullptr).ok);
}

}  // namespace
