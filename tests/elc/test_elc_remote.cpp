// cv-elc under a remote name against emulated hosts on loopback: each host
// is a machine root under the hosts folder served by a real host daemon;
// hosts that are down, closed ports, stopped services, refused credentials
// and missing shares are made for real, and the collector's requirement
// checks must name each one exactly.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cvc_health.piqi.pb.h"
#include "elc_e2e.h"
#include "elc_publisher_module.h"
#include "evtx/plat_evt.h"
#include "net/plat_hostnet.h"
#include "pe_writer.h"
#include "text/plat_utf16.h"
#include "fs/plat_file.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace elctest;

namespace {

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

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
  std::vector<std::string> health;   // every health item's details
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

void read_reports(const devctl::received &r, std::vector<std::string> *out,
                  std::vector<std::string> *all = nullptr) {
  const devctl::section *s = r.find_section("cvc_health_update");
  if (s == nullptr) return;
  cvc_health::status_update u;
  if (!u.ParseFromString(s->data)) return;
  for (const auto &item : u.item()) {
    const std::string &d = item.details();
    if (all != nullptr) all->push_back(d);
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

  // The host's product name, as its registry says.
  std::string product_name(const std::string &host) {
    plat_hkey hive = nullptr, k = nullptr;
    EXPECT_EQ(plat_reg_open_machine_hive(host.c_str(), &hive), 0);
    EXPECT_EQ(plat_reg_open_key(hive, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", PLAT_KEY_READ, &k), 0);
    char name[256] = "";
    uint32_t size = sizeof name, type = 0;
    EXPECT_EQ(plat_reg_query_value(k, "ProductName", &type, name, &size), 0);
    plat_reg_close_key(k);
    plat_reg_close_key(hive);
    return name;
  }

  void serve(const std::string &host) {
    pid_t pid = 0;
    ASSERT_EQ(plat_host_daemon_spawn(host, &pid), 0u) << host;
    served[host] = pid;
  }
  // Serves the host; false only when this machine lacks its address (an
  // IPv6 loopback address where IPv6 is off).
  bool serve_unless_unavailable(const std::string &host) {
    pid_t pid = 0;
    const uint32_t rc = plat_host_daemon_spawn(host, &pid);
    if (rc == PLAT_WSAEADDRNOTAVAIL) return false;
    EXPECT_EQ(rc, 0u) << host;
    if (rc == 0) served[host] = pid;
    return true;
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

  void start_remote() { ASSERT_TRUE(agent.start(program).has_value()) << "no check-in from cv-elc-remote"; }

  void configure_hosts(const std::string &user = "collector", const std::string &password = "pw",
                       const std::vector<std::string> &hosts = {kV1Host, kV2Host}) {
    elc_proto::config_input cfg;
    for (const std::string &host : hosts) {
      elc_config::source_config *s = add_source(&cfg, host, host);
      s->set_skip_historical(false);
      s->mutable_source_credentials()->set_username(user);
      s->mutable_source_credentials()->set_password(password);
    }
    auto r = configure(cfg);
    ASSERT_TRUE(r && r->is_response("elc_config", cvc_proto::status_ok)) << devctl::describe(r);
  }

  reply collect(const std::string &host, const std::string &log, const std::string *state) {
    std::optional<devctl::received> r;
    collected got = elc_e2e_support::collect(agent, host, log, state, &r);
    reply c;
    c.ok = got.ok;
    c.out = got.out;
    c.recs = got.recs;
    if (!got.ok) {
      EXPECT_EQ(got.err.reason(), "Unable to process collect");
      c.host_wide = got.err.host_wide_error();
    }
    if (r) read_reports(*r, &c.reports, &c.health);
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
    read_reports(*r, &c.reports, &c.health);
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
  // Healthy hosts: the classic host collects; the newer one lists its
  // channels.
  reply ok = collect(kV1Host, "Application", nullptr);
  ASSERT_TRUE(ok.ok);
  EXPECT_TRUE(ok.reports.empty());
  auto healthy_v2 = [&] {
    reply d = discover(kV2Host);
    EXPECT_TRUE(d.ok);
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
// host's registry refuses them, and the checks name the cause. A group's
// name logs on to nothing, even with the password it was given.
TEST_F(elc_remote_e2e, RefusedCredentialsAreInvalidCredentials) {
  for (const char *host : {kV1Host, kV2Host}) cvsys(std::string("account add operators /TYPE group /S ") + host, "pw");
  serve(kV1Host);
  serve(kV2Host);
  start_remote();
  const std::pair<const char *, const char *> refused[] = {{"collector", "wrong"}, {"operators", "pw"}};
  for (const auto &[user, password] : refused) {
    configure_hosts(user, password);
    for (const char *host : {kV1Host, kV2Host}) {
      SCOPED_TRACE(std::string(host) + " " + user);
      reply c = std::string(host) == kV2Host ? discover(host) : collect(host, "Application", nullptr);
      EXPECT_FALSE(c.ok);
      EXPECT_TRUE(c.host_wide);
      EXPECT_TRUE(same_reports(c.reports, {"ELC01905 The credentials are invalid"}));
    }
  }
  // The same collector with the right password.
  configure_hosts("collector", "pw");
  EXPECT_TRUE(collect(kV1Host, "Application", nullptr).ok);
}

// Classic logs of remote hosts with their message files, fetched into the
// repository.
struct elc_remote_classic : elc_remote_e2e {
  std::string dll, other_dll;  // same size, other text
  std::string os;
  fs::file_time_type module_time;

  void SetUp() override {
    elc_remote_e2e::SetUp();
    if (!pe_fixture::have_mingw()) GTEST_SKIP() << "MinGW tools are not installed";
    fs::create_directories(agent.root + "/dll/a");
    fs::create_directories(agent.root + "/dll/b");
    auto mc = [](const char *verb) {
      return std::string("MessageIdTypedef=DWORD\nLanguageNames=(English=0x409:MSG00409)\n"
                         "MessageId=2\nLanguage=English\nService %1 ") +
             verb + " the %2 state.\n.\nMessageId=7\nLanguage=English\nDisk\n.\n";
    };
    dll = pe_fixture::build_message_dll(agent.root + "/dll/a", "svc", mc("entered"), true);
    other_dll = pe_fixture::build_message_dll(agent.root + "/dll/b", "svc", mc("ENTERED"), true);
    ASSERT_FALSE(dll.empty());
    ASSERT_FALSE(other_dll.empty());
    ASSERT_EQ(fs::file_size(dll), fs::file_size(other_dll));
    module_time = fs::last_write_time(dll);
    os = product_name(kV1Host);
  }

  // The host's message module and the source that names it.
  void install(const std::string &host, const std::string &module) {
    const std::string target = agent.root + "/hosts/" + host + "/c/Windows/System32/svc.dll";
    fs::copy_file(module, target, fs::copy_options::overwrite_existing);
    fs::last_write_time(target, module_time);
    plat_hkey hive = nullptr, k = nullptr;
    ASSERT_EQ(plat_reg_open_machine_hive(host.c_str(), &hive), 0);
    ASSERT_EQ(plat_reg_create_key(hive, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Svc",
                                  PLAT_KEY_ALL_ACCESS, &k, nullptr),
              0);
    const char value[] = "%SystemRoot%\\System32\\svc.dll";
    EXPECT_EQ(plat_reg_set_value(k, "EventMessageFile", PLAT_REG_EXPAND_SZ, value, sizeof value), 0);
    EXPECT_EQ(plat_reg_set_value(k, "CategoryMessageFile", PLAT_REG_EXPAND_SZ, value, sizeof value), 0);
    plat_reg_close_key(k);
    plat_reg_close_key(hive);
  }

  void write(const std::string &host, const std::string &args, const std::string &source = "Svc") {
    cvsys("eventlog write /L Application /SO " + source + " /T ERROR " + args + " /S " + host);
  }
  void name_module(const std::string &host, const std::string &source, const std::string &file) {
    plat_hkey hive = nullptr, k = nullptr;
    ASSERT_EQ(plat_reg_open_machine_hive(host.c_str(), &hive), 0);
    const std::string key = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + source;
    ASSERT_EQ(plat_reg_create_key(hive, key.c_str(), PLAT_KEY_ALL_ACCESS, &k, nullptr), 0);
    EXPECT_EQ(plat_reg_set_value(k, "EventMessageFile", PLAT_REG_SZ, file.c_str(),
                                 static_cast<uint32_t>(file.size() + 1)),
              0);
    plat_reg_close_key(k);
    plat_reg_close_key(hive);
  }

  // The repository's folder of the Svc messages of a host, and of the share.
  std::string host_folder(const std::string &host) {
    return agent.base + "/repo/" + host + "/Application/Svc/EventMessageFile";
  }
  // (The "/" of the OS name is kept out of the path as "%47".)
  std::string share_folder() {
    std::string safe;
    for (char c : os) safe += c == '/' ? std::string("%47") : std::string(1, c);
    return agent.base + "/repo/[shared-" + safe + "]/Application/Svc/EventMessageFile";
  }
  std::vector<std::string> versions() {
    std::vector<std::string> v;
    if (fs::exists(share_folder()))
      for (const auto &e : fs::directory_iterator(share_folder()))
        if (e.is_directory()) v.push_back(e.path().filename());
    return v;
  }
  // Sets a key folder's download timestamp back by some hours.
  void age(const std::string &folder, int hours) {
    fs::last_write_time(folder, fs::file_time_type::clock::now() - std::chrono::hours(hours));
  }
  std::string message(const std::string &host, std::string *state) {
    reply c = collect(host, "Application", state->empty() ? nullptr : state);
    EXPECT_TRUE(c.ok);
    EXPECT_EQ(c.recs.size(), 1u);
    if (!c.ok || c.recs.empty()) return "";
    *state = c.out.new_stream_state();
    return c.recs[0].second[13];
  }
};

// A classic host's log: every field, the message from the module fetched
// into the repository, resumed by state, and again after a restart.
TEST_F(elc_remote_classic, ClassicLogOfARemoteHostResumes) {
  install(kV1Host, dll);
  write(kV1Host, "/ID 2 /STR Spooler /STR running /CAT 7 /DATA 0A /TIME 1367428830");
  write(kV1Host, "/ID 99 /STR raw /STR text /TIME 1367428831");
  serve(kV1Host);
  // What an earlier run could not delete is gone at the next start.
  fs::create_directories(agent.base + "/repo");
  std::ofstream(agent.base + "/repo/delete_me") << "in use";
  start_remote();
  EXPECT_FALSE(fs::exists(agent.base + "/repo/delete_me"));
  configure_hosts("collector", "pw", {kV1Host});
  reply c = collect(kV1Host, "Application", nullptr);
  ASSERT_TRUE(c.ok);
  ASSERT_EQ(c.out.collected_events_count(), 2u);
  ASSERT_EQ(c.recs.size(), 2u);
  const auto &f = c.recs[0].second;
  ASSERT_EQ(f.size(), 15u);
  EXPECT_EQ(c.recs[0].first, "2013-05-01T17:20:30+00:00");
  std::string os_field;
  for (char ch : os)
    if (ch != ' ') os_field.push_back(ch);
  EXPECT_EQ(f[0].substr(f[0].find(']') + 1), os_field);
  EXPECT_EQ(f[2], "Application");
  EXPECT_EQ(f[4], "Wed May 01 17:20:30 GMT 2013");
  EXPECT_EQ(f[5], "2");
  EXPECT_EQ(f[6], "Svc");
  EXPECT_EQ(f[9], "Error");
  EXPECT_EQ(f[10], kV1Host);
  EXPECT_EQ(f[11], "Disk");
  EXPECT_EQ(f[12], "0A");
  EXPECT_EQ(f[13], "Service Spooler entered the running state. ");
  EXPECT_EQ(f[14], "1");
  EXPECT_EQ(c.recs[1].second[13], "raw text ");
  EXPECT_EQ(c.recs[1].second[14], "2");
  // The module came over the host's share into its folder.
  EXPECT_TRUE(fs::is_regular_file(host_folder(kV1Host) + "/svc.dll"));
  ASSERT_EQ(versions().size(), 1u);

  std::string state = c.out.new_stream_state();
  c = collect(kV1Host, "Application", &state);
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(c.out.collected_events_count(), 0u);
  write(kV1Host, "/ID 2 /STR x /STR y");
  EXPECT_EQ(message(kV1Host, &state), "Service x entered the y state. ");

  // A new process resumes from the state the controller kept.
  stop_remote();
  start_remote();
  configure_hosts("collector", "pw", {kV1Host});
  c = collect(kV1Host, "Application", &state);
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(c.out.collected_events_count(), 0u);
  write(kV1Host, "/ID 2 /STR after /STR restart");
  EXPECT_EQ(message(kV1Host, &state), "Service after entered the restart state. ");
}

// A host on the IPv6 loopback address: bound, its module fetched into a
// folder of its own and its events collected with the address as computer.
TEST_F(elc_remote_classic, Ipv6HostIsCollected) {
  const std::string host = "::1";
  add_host(host, "5.2");
  install(host, dll);
  write(host, "/ID 2 /STR Spooler /STR running");
  if (!serve_unless_unavailable(host)) GTEST_SKIP() << "no IPv6 loopback here";
  start_remote();
  configure_hosts("collector", "pw", {host});
  reply c = collect(host, "Application", nullptr);
  ASSERT_TRUE(c.ok) << ::testing::PrintToString(c.reports);
  ASSERT_EQ(c.recs.size(), 1u);
  const auto &f = c.recs[0].second;
  ASSERT_EQ(f.size(), 15u);
  EXPECT_EQ(f[10], host);
  EXPECT_EQ(f[13], "Service Spooler entered the running state. ");
  // The address's colons become dashes in its repository folder.
  EXPECT_TRUE(fs::is_regular_file(agent.base + "/repo/--1/Application/Svc/EventMessageFile/svc.dll"));
  std::string state = c.out.new_stream_state();
  write(host, "/ID 2 /STR x /STR y");
  EXPECT_EQ(message(host, &state), "Service x entered the y state. ");
}

// A module the collector has loaded cannot be deleted when its host has a
// newer one: it is moved over repo/delete_me, the new module is fetched and
// used, and the next start of the collector removes what was moved aside.
TEST_F(elc_remote_classic, ALoadedModuleIsMovedAsideWhenItsHostReplacesIt) {
  install(kV1Host, dll);
  write(kV1Host, "/ID 2 /STR a /STR b");
  serve(kV1Host);
  start_remote();
  configure_hosts("collector", "pw", {kV1Host});
  std::string state;
  EXPECT_EQ(message(kV1Host, &state), "Service a entered the b state. ");

  // The host's module changes; the stored one is older than three hours,
  // and the controller configures the collector again.
  install(kV1Host, other_dll);
  fs::last_write_time(agent.root + "/hosts/" + kV1Host + "/c/Windows/System32/svc.dll",
                      module_time + std::chrono::hours(1));
  age(host_folder(kV1Host), 4);
  configure_hosts("collector", "pw", {kV1Host});
  write(kV1Host, "/ID 2 /STR c /STR d");
  EXPECT_EQ(message(kV1Host, &state), "Service c ENTERED the d state. ");
  const std::string moved = agent.base + "/repo/delete_me";
  ASSERT_TRUE(fs::is_regular_file(moved));
  EXPECT_EQ(read_file(moved), read_file(dll)) << "the loaded module was moved aside";
  EXPECT_EQ(read_file(host_folder(kV1Host) + "/svc.dll"), read_file(other_dll));
  EXPECT_EQ(versions().size(), 2u) << "both versions stay in the share";

  stop_remote();
  start_remote();
  EXPECT_FALSE(fs::exists(moved));
}

// A repository folder the collector's account may not write: the module
// cannot be fetched, and the collection fails without a new state (nothing
// is sent unformatted, nothing is lost); once the folder is writable again
// the same request brings the event with its message.
TEST_F(elc_remote_classic, AReadOnlyRepositoryFailsTheCollectionUntilWritable) {
  install(kV1Host, dll);
  write(kV1Host, "/ID 2 /STR a /STR b");
  serve(kV1Host);
  const std::string repo = agent.base + "/repo";
  fs::create_directories(repo);
  agent.run_unprivileged();
  start_remote();
  fs::permissions(repo, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  configure_hosts("collector", "pw", {kV1Host});
  reply c = collect(kV1Host, "Application", nullptr);
  EXPECT_FALSE(c.ok);
  EXPECT_FALSE(c.host_wide);
  bool denied = false;
  for (const std::string &h : c.health)
    denied = denied || h.rfind("ELC02209 Unable to load file on demand: (5) ", 0) == 0;
  EXPECT_TRUE(denied) << ::testing::PrintToString(c.health);
  EXPECT_TRUE(fs::is_empty(repo));

  fs::permissions(repo, fs::perms::owner_write, fs::perm_options::add);
  c = collect(kV1Host, "Application", nullptr);
  ASSERT_TRUE(c.ok);
  ASSERT_EQ(c.recs.size(), 1u);
  EXPECT_EQ(c.recs[0].second[13], "Service a entered the b state. ");
}

// Hosts of one edition share one stored version of a module when its
// contents are the same; a host whose module has the same size and time
// but other contents keeps and uses its own. Within three hours nothing is
// fetched again; after that the host's new module is; a module the host no
// longer has falls back to the newest shared version.
TEST_F(elc_remote_classic, HostsOfOneEditionShareIdenticalModulesOnly) {
  const std::vector<std::string> hosts = {kV1Host, "127.0.0.4", "127.0.0.5"};
  add_host(hosts[1], "5.2");
  add_host(hosts[2], "5.2");
  install(hosts[0], dll);
  install(hosts[1], dll);
  install(hosts[2], other_dll);
  std::map<std::string, std::string> states;
  for (const std::string &h : hosts) {
    write(h, "/ID 2 /STR Spooler /STR running");
    serve(h);
  }
  start_remote();
  configure_hosts("collector", "pw", hosts);
  EXPECT_EQ(message(hosts[0], &states[hosts[0]]), "Service Spooler entered the running state. ");
  EXPECT_EQ(message(hosts[1], &states[hosts[1]]), "Service Spooler entered the running state. ");
  EXPECT_EQ(message(hosts[2], &states[hosts[2]]), "Service Spooler ENTERED the running state. ");

  // One shared version: the first host's copy, linked; the second host's
  // file is a symbolic link to it; the third host has its own copy.
  const std::vector<std::string> v = versions();
  ASSERT_EQ(v.size(), 1u);
  const std::string version = share_folder() + "/" + v[0] + "/svc.dll";
  EXPECT_TRUE(fs::equivalent(version, host_folder(hosts[0]) + "/svc.dll"));
  EXPECT_TRUE(fs::equivalent(version, share_folder() + "/svc.dll"));
  EXPECT_TRUE(fs::is_symlink(host_folder(hosts[1]) + "/svc.dll"));
  EXPECT_TRUE(fs::equivalent(version, host_folder(hosts[1]) + "/svc.dll"));
  EXPECT_FALSE(fs::is_symlink(host_folder(hosts[2]) + "/svc.dll"));
  EXPECT_FALSE(fs::equivalent(version, host_folder(hosts[2]) + "/svc.dll"));

  // The first host's module changes. Fetched within three hours: a new
  // process keeps rendering with the stored copy.
  install(hosts[0], other_dll);
  fs::last_write_time(agent.root + "/hosts/" + hosts[0] + "/c/Windows/System32/svc.dll",
                      module_time + std::chrono::hours(1));
  write(hosts[0], "/ID 2 /STR a /STR b");
  stop_remote();
  start_remote();
  configure_hosts("collector", "pw", hosts);
  EXPECT_EQ(message(hosts[0], &states[hosts[0]]), "Service a entered the b state. ");
  // Three hours later it is fetched again: a second shared version, the
  // newest link follows it.
  age(host_folder(hosts[0]), 4);
  write(hosts[0], "/ID 2 /STR c /STR d");
  stop_remote();
  start_remote();
  configure_hosts("collector", "pw", hosts);
  EXPECT_EQ(message(hosts[0], &states[hosts[0]]), "Service c ENTERED the d state. ");
  EXPECT_EQ(versions().size(), 2u);
  EXPECT_TRUE(fs::equivalent(share_folder() + "/svc.dll", host_folder(hosts[0]) + "/svc.dll"));

  // The second host lost its module: its folder is due for a refresh and
  // the newest shared version stands in.
  fs::remove(agent.root + "/hosts/" + hosts[1] + "/c/Windows/System32/svc.dll");
  age(host_folder(hosts[1]), 4);
  write(hosts[1], "/ID 2 /STR e /STR f");
  stop_remote();
  start_remote();
  configure_hosts("collector", "pw", hosts);
  EXPECT_EQ(message(hosts[1], &states[hosts[1]]), "Service e ENTERED the f state. ");
  EXPECT_FALSE(fs::is_symlink(host_folder(hosts[1]) + "/svc.dll"));
  EXPECT_TRUE(fs::equivalent(share_folder() + "/svc.dll", host_folder(hosts[1]) + "/svc.dll"));
}

// A host decides nothing outside itself: a module path naming another host
// is refused, a module that is a link out of the host's root is not
// followed, and a host address that is not one is refused.
TEST_F(elc_remote_classic, ModulesOutsideTheHostAreNeverFetched) {
  install(kV2Host, dll);  // reachable, but not this host's
  name_module(kV1Host, "Unc", "\\\\127.0.0.3\\C$\\Windows\\System32\\svc.dll");
  name_module(kV1Host, "Lnk", "%SystemRoot%\\System32\\lnk.dll");
  fs::create_symlink(dll, agent.root + "/hosts/" + kV1Host + "/c/Windows/System32/lnk.dll");
  write(kV1Host, "/ID 2 /STR a /STR b", "Unc");
  write(kV1Host, "/ID 2 /STR c /STR d", "Lnk");
  serve(kV1Host);
  serve(kV2Host);
  start_remote();
  configure_hosts("collector", "pw", {kV1Host});
  reply c = collect(kV1Host, "Application", nullptr);
  ASSERT_TRUE(c.ok);
  ASSERT_EQ(c.recs.size(), 2u);
  EXPECT_EQ(c.recs[0].second[13], "a b ");
  EXPECT_EQ(c.recs[1].second[13], "c d ");
  for (const char *src : {"Unc", "Lnk"}) {
    const std::string folder = agent.base + "/repo/" + kV1Host + "/Application/" + src;
    EXPECT_FALSE(fs::exists(folder + "/EventMessageFile/svc.dll")) << src;
    EXPECT_FALSE(fs::exists(folder + "/EventMessageFile/lnk.dll")) << src;
  }
  EXPECT_FALSE(fs::exists(agent.base + "/repo/127.0.0.3"));

  elc_proto::config_input cfg;
  for (const char *ip : {"127.0.0.2\\C$", "../127.0.0.2", ".."}) {
    elc_config::source_config *s = add_source(&cfg, ip, ip);
    s->mutable_source_credentials()->set_username("collector");
    s->mutable_source_credentials()->set_password("pw");
  }
  auto r = configure(cfg);
  ASSERT_TRUE(r && r->is_response("elc_config", cvc_proto::status_error)) << devctl::describe(r);
  elc_proto::config_error err;
  ASSERT_TRUE(r->pkt().parse_body(err));
  ASSERT_EQ(err.reason_size(), 3);
  for (const std::string &reason : err.reason())
    EXPECT_EQ(reason, "Unable to initialize host: Host ip isn't valid");
}

// The earlier product's state file of a host seeds the first collection of
// a stream that comes without a state; its garbage lines are passed over.
TEST_F(elc_remote_classic, LegacyStateSeedsTheFirstCollection) {
  install(kV1Host, dll);
  for (const char *s : {"one", "two", "three"}) write(kV1Host, std::string("/ID 2 /STR ") + s + " /STR x");
  cvsys("eventlog write /L System /SO Svc /T ERROR /ID 5 /S " + std::string(kV1Host));
  plat_file_attribute_data d;
  const std::string log = agent.root + "/hosts/" + kV1Host + "/c/Windows/System32/config/AppEvent.Evt";
  ASSERT_EQ(plat_get_file_attributes_ex(plat_utf8_to_utf16(log).c_str(), &d), 0u);
  const uint64_t created = (d.creation_time - 116444736000000000ULL) / 10000000ULL;
  fs::create_directories(agent.base + "/states");
  std::ofstream(agent.base + "/states/" + kV1Host)
      << "garbage\n\xff\xfe\n"
      << "stream=System,watermark=1,timestamp=1,is_32bits=1\n"
      << "stream=Application,timestamp=" << created << ",watermark=99,is_32bits=1\r\n"
      << "stream=Application,timestamp=" << created << ",watermark=1,is_32bits=1\r\n"
      << std::string(10000, 'x') << "\n";
  serve(kV1Host);
  start_remote();
  elc_proto::config_input cfg;
  elc_config::source_config *s = add_source(&cfg, kV1Host, kV1Host);
  s->set_skip_historical(true);
  s->mutable_source_credentials()->set_username("collector");
  s->mutable_source_credentials()->set_password("pw");
  ASSERT_TRUE(configure(cfg).has_value());
  // The later line of a stream wins: records after 1.
  reply c = collect(kV1Host, "Application", nullptr);
  ASSERT_TRUE(c.ok);
  ASSERT_EQ(c.recs.size(), 2u);
  EXPECT_EQ(c.recs[0].second[14], "2");
  EXPECT_EQ(c.recs[0].second[13], "Service two entered the x state. ");
  elc_proto::stream_state st;
  ASSERT_TRUE(st.ParseFromString(c.out.new_stream_state()));
  EXPECT_EQ(st.event_id(), 3u);
  EXPECT_EQ(st.eventlog_create_timestamp(), created);
  // A stream whose line was rejected follows the skip-historical rule.
  c = collect(kV1Host, "System", nullptr);
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(c.out.collected_events_count(), 0u);
}

// Two collector processes on one repository, collecting hosts of one
// edition at the same time: both fetch, one stored version, no failure.
TEST_F(elc_remote_classic, TwoCollectorsShareOneRepository) {
  const std::vector<std::string> hosts = {kV1Host, "127.0.0.4", "127.0.0.5", "127.0.0.6"};
  for (size_t i = 1; i < hosts.size(); i++) add_host(hosts[i], "5.2");
  for (const std::string &h : hosts) {
    install(h, dll);
    write(h, "/ID 2 /STR both /STR busy");
    serve(h);
  }
  elc_proto::config_input cfg;
  for (const std::string &h : hosts) {
    elc_config::source_config *s = add_source(&cfg, h, h);
    s->set_skip_historical(false);
    s->mutable_source_credentials()->set_username("collector");
    s->mutable_source_credentials()->set_password("pw");
  }
  std::vector<pid_t> pids;
  std::vector<uint64_t> pending;
  for (int i = 0; i < 2; i++) {
    std::vector<std::string> a = agent.args(program), e = agent.env();
    auto av = ffctest::c_strings(a), ev = ffctest::c_strings(e);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, a[0].c_str(), nullptr, nullptr, av.data(), ev.data()), 0);
    pids.push_back(pid);
    auto r = agent.ctl.next(20s);
    ASSERT_TRUE(r.has_value());
    pending.push_back(r->seq);
  }
  for (uint64_t &seq : pending) {
    ASSERT_TRUE(agent.ctl.answer(seq, devctl::answer::request("elc_config", cfg)));
  }
  for (uint64_t &seq : pending) {
    auto r = agent.ctl.next(20s);
    ASSERT_TRUE(r && r->is_response("elc_config", cvc_proto::status_ok));
    seq = r->seq;
  }
  // Each process collects every host; the requests run side by side.
  for (size_t round = 0; round < hosts.size(); round++) {
    for (size_t p = 0; p < pending.size(); p++) {
      common_proto::collect_input in;
      in.set_source_id(hosts[(round + p * 2) % hosts.size()]);
      in.set_stream_id("Application");
      ASSERT_TRUE(agent.ctl.answer(pending[p], devctl::answer::request("elc_collect", in)));
    }
    for (size_t p = 0; p < pending.size(); p++) {
      auto r = agent.ctl.next(60s);
      ASSERT_TRUE(r.has_value());
      ASSERT_TRUE(r->is_response("elc_collect", cvc_proto::status_ok)) << devctl::describe(*r);
      const devctl::section *sec = r->find_section("formatted_ts_logs");
      ASSERT_NE(sec, nullptr);
      const auto recs = records(sec->data);
      ASSERT_EQ(recs.size(), 1u);
      EXPECT_EQ(recs[0].second[13], "Service both entered the busy state. ");
      pending[p] = r->seq;
    }
  }
  for (pid_t pid : pids) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  EXPECT_EQ(versions().size(), 1u);
  for (const std::string &h : hosts) {
    EXPECT_TRUE(fs::equivalent(share_folder() + "/svc.dll", host_folder(h) + "/svc.dll")) << h;
    for (const auto &e : fs::directory_iterator(host_folder(h)))
      EXPECT_EQ(e.path().extension(), ".dll") << "left behind: " << e.path();
  }
}


// Channels of remote hosts of the newer kind, read through an event-log
// session of the host; the publishers' modules come into the repository.
struct elc_remote_v2 : elc_remote_e2e {
  static constexpr char kChannel[] = "Corvane/Operational";
  static constexpr char kDeniedGuid[] = "{0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8FA}";
  std::string os;

  // One time for the modules of every host, whole seconds, a month ago.
  fs::file_time_type module_time;

  void SetUp() override {
    elc_remote_e2e::SetUp();
    os = os_of(kV2Host);
    const auto t = fs::file_time_type::clock::now() - std::chrono::hours(24 * 30);
    module_time = t - (t.time_since_epoch() % std::chrono::seconds(1));
  }

  std::string os_of(const std::string &host) {
    std::string out;
    for (char c : product_name(host))
      if (c != ' ') out.push_back(c);
    return out;
  }

  std::string sys32(const std::string &host) { return agent.root + "/hosts/" + host + "/c/Windows/System32"; }

  // The publisher's module (its template) and its English language module
  // (its messages) on the host, with the same file times on every host;
  // the publisher and its channel registered there.
  void install_publisher(const std::string &host, const std::vector<uint8_t> &messages) {
    fs::create_directories(sys32(host) + "/en-US");
    const std::string dll = sys32(host) + "/corvane.dll", mui = sys32(host) + "/en-US/corvane.dll.mui";
    pe_fixture::write_file(dll, elc_publisher_fixture::publisher_module(elc_publisher_fixture::kGuid,
                                                                        elc_publisher_fixture::kTemplateOnly));
    pe_fixture::write_file(mui, messages);
    fs::last_write_time(dll, module_time);
    fs::last_write_time(mui, module_time);
    cvsys(std::string("publisher add Corvane-App /GUID ") + elc_publisher_fixture::kGuid +
          " /MSG '%SystemRoot%\\System32\\corvane.dll' /S " + host);
    cvsys(std::string("channel add ") + kChannel + " /TYPE Operational /S " + host);
  }
  static std::vector<uint8_t> messages() {
    return elc_publisher_fixture::publisher_module(elc_publisher_fixture::kGuid, elc_publisher_fixture::kMessagesOnly);
  }
  // The same messages with one text changed, the size kept.
  static std::vector<uint8_t> other_messages() {
    std::vector<uint8_t> m = messages();
    const std::u16string from = u"Notice", to = u"NOTICE";
    auto *b = reinterpret_cast<const uint8_t *>(from.data());
    auto at = std::search(m.begin(), m.end(), b, b + from.size() * 2);
    EXPECT_NE(at, m.end());
    if (at != m.end()) std::memcpy(&*at, to.data(), to.size() * 2);
    auto *u = reinterpret_cast<const uint8_t *>(u"User %1");
    at = std::search(m.begin(), m.end(), u, u + 14);
    EXPECT_NE(at, m.end());
    if (at != m.end()) std::memcpy(&*at, u"USER %1", 14);
    return m;
  }

  void write(const std::string &host, const std::string &args) {
    cvsys(std::string("eventlog write /L ") + kChannel + " " + args + " /S " + host);
  }
  // One more event of the user on the host, collected from *state: its
  // message and record id; *state moves on.
  void next_event(const std::string &host, const std::string &user, uint64_t record_id, std::string *state) {
    write_full(host, user);
    reply c = collect(host, kChannel, state);
    ASSERT_TRUE(c.ok);
    ASSERT_EQ(c.recs.size(), 1u);
    EXPECT_EQ(c.recs[0].second[9], "Notice");
    EXPECT_EQ(c.recs[0].second[15], "User " + user + " got Read,Execute on port 80, flags 0x1F.");
    EXPECT_EQ(c.recs[0].second[16], std::to_string(record_id));
    *state = c.out.new_stream_state();
  }
  void write_full(const std::string &host, const std::string &user) {
    write(host, std::string("/P Corvane-App /GUID ") + elc_publisher_fixture::kGuid +
                    " /ID 100 /LEVEL 16 /TASK 1 /OPCODE 10 /KW 0x0010000000000003 /V User=string:" + user +
                    " /V Access=uint32:5 /V Port=uint16:0x5000 /V Flags=uint32:31 /DATA 0A0B");
  }

  // The repository folder of the publisher's messages on a host, and of the
  // hosts of its edition.
  std::string host_folder(const std::string &host) {
    return agent.base + "/repo/" + host + "/Publishers/" + elc_publisher_fixture::kGuid + "/MessageFileName";
  }
  std::string share_folder(const std::string &host) {
    std::string product;
    for (char c : product_name(host)) product += c == '/' ? std::string("%47") : std::string(1, c);
    return agent.base + "/repo/[shared-" + product + "]/Publishers/" + elc_publisher_fixture::kGuid +
           "/MessageFileName";
  }
};

// A newer host's channel: discovery lists the host's channels (not the
// collecting machine's), every field of the lines, the messages and names
// from the publisher's modules fetched into the repository, a publisher
// the host refuses to describe, resumed by state and after a restart.
TEST_F(elc_remote_v2, NewerLogOfARemoteHostResumes) {
  install_publisher(kV2Host, messages());
  // A disabled channel of the host, and a channel only the collecting
  // machine has: neither is the host's to list.
  cvsys(std::string("channel add Corvane/Debugging /TYPE Operational /ENABLED 0 /S ") + kV2Host);
  cvsys("channel add Collector/Operational /TYPE Operational");
  // A publisher whose metadata the host refuses (its resource module is a
  // folder): its registry key names its message file.
  fs::create_directories(sys32(kV2Host) + "/locked");
  pe_fixture::write_file(sys32(kV2Host) + "/denied.dll", elc_publisher_fixture::publisher_module(kDeniedGuid));
  cvsys(std::string("publisher add Corvane-Denied /GUID ") + kDeniedGuid +
        " /MSG '%SystemRoot%\\System32\\denied.dll' /RES '%SystemRoot%\\System32\\locked' /S " + kV2Host);
  write_full(kV2Host, "alice");
  write(kV2Host, std::string("/P Corvane-App /GUID ") + elc_publisher_fixture::kGuid +
                     " /ID 101 /T ERROR /TASK 1 /OPCODE 11 /V a=string:bob /V b=uint32:7");
  write(kV2Host, std::string("/P Corvane-App /GUID ") + elc_publisher_fixture::kGuid +
                     " /ID 7 /Q 0 /KW 0x0080000000000000 /V x=uint32:9 /V y=int16:-2");
  write(kV2Host, "/P Stranger /GUID {11111111-2222-3333-4444-555555555555} /ID 5 /T WARNING /TASK 5 /OPCODE 12"
                 " /V t=string:x /V n=int32:-4");
  write(kV2Host, std::string("/P Corvane-Denied /GUID ") + kDeniedGuid +
                     " /ID 100 /LEVEL 16 /TASK 1 /OPCODE 10 /V User=string:carol /V Access=uint32:1"
                     " /V Port=uint16:0x5000 /V Flags=uint32:1");
  serve(kV2Host);
  start_remote();
  configure_hosts("collector", "pw", {kV2Host});

  reply d = discover(kV2Host);
  ASSERT_TRUE(d.ok);
  std::vector<std::string> names(d.discovered.stream_id().begin(), d.discovered.stream_id().end());
  EXPECT_NE(std::find(names.begin(), names.end(), kChannel), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "Corvane/Debugging"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "Collector/Operational"), names.end());

  reply c = collect(kV2Host, kChannel, nullptr);
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(c.out.collected_events_count(), 5u);
  ASSERT_EQ(c.recs.size(), 5u);
  const std::vector<std::vector<std::string>> want = {
      {"100", "Corvane-App", "Unknown", "Unknown", "Notice", kV2Host, "Connect", "Handshake",
       "Audit Failure, Network, Disk", "0A0B", "User alice got Read,Execute on port 80, flags 0x1F.", "1"},
      {"101", "Corvane-App", "Unknown", "Unknown", "Error", kV2Host, "Connect", "Close", "", "", "bob 7", "2"},
      {"7", "Corvane-App", "Unknown", "Unknown", "Information", kV2Host, "None", "Info", "Classic", "",
       "Classic event 9 of -2", "3"},
      {"5", "Stranger", "Unknown", "Unknown", "Warning", kV2Host, "(5)", "(12)", "", "", "x -4", "4"},
      {"100", "Corvane-Denied", "Unknown", "Unknown", "(16)", kV2Host, "(1)", "(10)", "", "",
       "User carol got Read on port 80, flags 0x1.", "5"},
  };
  for (size_t i = 0; i < want.size(); i++) {
    SCOPED_TRACE(i);
    const std::vector<std::string> &f = c.recs[i].second;
    ASSERT_EQ(f.size(), 17u);
    EXPECT_EQ(f[1], "0");
    EXPECT_EQ(f[2], kChannel);
    EXPECT_EQ(f[3], std::to_string(std::stoul(c.recs[0].second[3]) + i));
    EXPECT_EQ((std::vector<std::string>(f.begin() + 5, f.end())), want[i]);
    if (i == 0) {
      size_t pos = os.size() + 15;
      for (int k = 2; k <= 13; k++) pos += f[k].size();
      EXPECT_EQ(f[0], "[binary@52810 data=\"" + std::to_string(pos) + ":4\"]" + os);
    } else {
      EXPECT_EQ(f[0], os);
    }
  }
  // The publisher's module and its language module came over the host's
  // share; so did the refused publisher's file its registry key names.
  EXPECT_TRUE(fs::is_regular_file(host_folder(kV2Host) + "/corvane.dll"));
  EXPECT_TRUE(fs::is_regular_file(host_folder(kV2Host) + "/corvane.dll.mui"));
  EXPECT_TRUE(fs::is_regular_file(agent.base + "/repo/" + kV2Host + "/Publishers/" + kDeniedGuid +
                                  "/MessageFileName/denied.dll"));

  std::string state = c.out.new_stream_state();
  elc_proto::stream_state st;
  ASSERT_TRUE(st.ParseFromString(state));
  EXPECT_EQ(st.event_id(), 5u);
  EXPECT_FALSE(st.is_32_bit());
  c = collect(kV2Host, kChannel, &state);
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(c.out.collected_events_count(), 0u);
  next_event(kV2Host, "dave", 6, &state);

  // The host's event-log service stops under the collector's open session:
  // the collection fails with the checks' verdict and no new state; once
  // the service runs again the same state resumes.
  reset_host(kV2Host, "--close 49665");
  c = collect(kV2Host, kChannel, &state);
  EXPECT_FALSE(c.ok);
  EXPECT_TRUE(c.host_wide);
  EXPECT_TRUE(c.recs.empty());
  EXPECT_TRUE(same_reports(c.reports, {"ELC01918 Eventlog service is not available",
                                       "ELC01921 required ports are unreacheable"}));
  reset_host(kV2Host, "");
  next_event(kV2Host, "frank", 7, &state);

  // A new process resumes from the state the controller kept.
  stop_remote();
  start_remote();
  configure_hosts("collector", "pw", {kV2Host});
  c = collect(kV2Host, kChannel, &state);
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(c.out.collected_events_count(), 0u);
  next_event(kV2Host, "erin", 8, &state);
}


// Two newer hosts of one edition with the same publisher modules share one
// stored version of each file (the second host's files link to it) and one
// publisher entry; a third host whose language module has the same size
// and time but other texts keeps its own copy and renders its own names
// and messages.
TEST_F(elc_remote_v2, HostsOfOneEditionShareIdenticalPublisherModulesOnly) {
  const std::vector<std::string> hosts = {kV2Host, "127.0.0.4", "127.0.0.5"};
  add_host(hosts[1], "6.1");
  add_host(hosts[2], "6.1");
  install_publisher(hosts[0], messages());
  install_publisher(hosts[1], messages());
  install_publisher(hosts[2], other_messages());
  ASSERT_EQ(fs::file_size(sys32(hosts[0]) + "/en-US/corvane.dll.mui"),
            fs::file_size(sys32(hosts[2]) + "/en-US/corvane.dll.mui"));
  for (const std::string &h : hosts) {
    write_full(h, "alice");
    serve(h);
  }
  start_remote();
  configure_hosts("collector", "pw", hosts);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Notice", "User alice got Read,Execute on port 80, flags 0x1F."},
      {"Notice", "User alice got Read,Execute on port 80, flags 0x1F."},
      {"NOTICE", "USER alice got Read,Execute on port 80, flags 0x1F."},
  };
  for (size_t i = 0; i < hosts.size(); i++) {
    SCOPED_TRACE(hosts[i]);
    reply c = collect(hosts[i], kChannel, nullptr);
    ASSERT_TRUE(c.ok);
    ASSERT_EQ(c.recs.size(), 1u);
    EXPECT_EQ(c.recs[0].second[10], hosts[i]);
    EXPECT_EQ(std::make_pair(c.recs[0].second[9], c.recs[0].second[15]), want[i]);
  }
  // One version per file (the module and its language module), each the
  // first host's copy; the second host's files are links to them; the
  // third host's language module is its own.
  const std::string share = share_folder(hosts[0]);
  ASSERT_EQ(share, share_folder(hosts[2]));
  std::vector<std::string> versions;
  for (const auto &e : fs::directory_iterator(share))
    if (e.is_directory()) versions.push_back(e.path().filename());
  EXPECT_EQ(versions.size(), 2u);
  for (const char *file : {"corvane.dll", "corvane.dll.mui"}) {
    SCOPED_TRACE(file);
    EXPECT_TRUE(fs::equivalent(share + "/" + file, host_folder(hosts[0]) + "/" + file));
    EXPECT_TRUE(fs::is_symlink(host_folder(hosts[1]) + "/" + file));
    EXPECT_TRUE(fs::equivalent(share + "/" + file, host_folder(hosts[1]) + "/" + file));
  }
  EXPECT_TRUE(fs::equivalent(share + "/corvane.dll", host_folder(hosts[2]) + "/corvane.dll"));
  EXPECT_FALSE(fs::is_symlink(host_folder(hosts[2]) + "/corvane.dll.mui"));
  EXPECT_FALSE(fs::equivalent(share + "/corvane.dll.mui", host_folder(hosts[2]) + "/corvane.dll.mui"));
}

// What a host's registry and events say never leads outside the host or
// the repository: a publisher whose message file names a third host, or
// climbs above the host's drive, gets nothing fetched (its values are
// joined); providers whose names would climb out of the repository or name
// devices keep their files inside the host's folder and still render.
TEST_F(elc_remote_v2, HostileNamesStayInsideTheRepository) {
  install_publisher(kV2Host, messages());
  add_host("127.0.0.4", "6.1");
  install_publisher("127.0.0.4", messages());
  serve("127.0.0.4");
  // A module that would tell if it were fetched.
  pe_fixture::write_file(agent.root + "/escape.dll",
                         pe_fixture::write_pe({{{11, {}}, {1, {}}, 0x409,
                                                pe_fixture::write_message_table({{0xB0000064, {{1, u"ESCAPED"}}}})}}));
  const struct {
    const char *guid, *name, *file;
  } kPublishers[] = {
      {"{0A1B2C3D-4E5F-4061-8293-A4B5C6D7E801}", "Third-Host", "\\\\127.0.0.4\\C$\\Windows\\System32\\corvane.dll"},
      {"{0A1B2C3D-4E5F-4061-8293-A4B5C6D7E802}", "Climber", "%SystemRoot%\\..\\..\\..\\..\\escape.dll"},
  };
  for (const auto &p : kPublishers) {
    cvsys(std::string("publisher add ") + p.name + " /GUID " + p.guid + " /MSG '" + p.file +
          "' /RES '%SystemRoot%\\System32\\corvane.dll' /S " + kV2Host);
    write(kV2Host, std::string("/P ") + p.name + " /GUID " + p.guid +
                       " /ID 100 /V User=string:alice /V Access=uint32:5 /V Port=uint16:0x5000 /V Flags=uint32:31");
  }
  // Classic-kind events of providers without a GUID, whose source keys on
  // the host name a message module.
  const std::vector<std::string> providers = {"..\\..\\..\\..\\escape", "..", "CON", "a:b", "..\\..", "x/../../y"};
  pe_fixture::write_file(sys32(kV2Host) + "/srcmsg.dll",
                         pe_fixture::write_pe({{{11, {}}, {1, {}}, 0x409,
                                                pe_fixture::write_message_table({{9, {{1, u"Hostile %1"}}}})}}));
  plat_hkey hive = nullptr;
  ASSERT_EQ(plat_reg_open_machine_hive(kV2Host, &hive), 0);
  for (size_t i = 0; i < providers.size(); i++) {
    plat_hkey k = nullptr;
    const std::string key = std::string("SYSTEM\\CurrentControlSet\\Services\\EventLog\\") + kChannel + "\\" + providers[i];
    ASSERT_EQ(plat_reg_create_key(hive, key.c_str(), PLAT_KEY_ALL_ACCESS, &k, nullptr), 0) << providers[i];
    const char value[] = "%SystemRoot%\\System32\\srcmsg.dll";
    EXPECT_EQ(plat_reg_set_value(k, "EventMessageFile", PLAT_REG_EXPAND_SZ, value, sizeof value), 0);
    plat_reg_close_key(k);
    write(kV2Host, "/P '" + providers[i] + "' /ID 9 /Q 0 /KW 0x0080000000000000 /V s=string:" + std::to_string(i));
  }
  plat_reg_close_key(hive);
  serve(kV2Host);
  start_remote();
  configure_hosts("collector", "pw", {kV2Host});
  reply c = collect(kV2Host, kChannel, nullptr);
  ASSERT_TRUE(c.ok);
  ASSERT_EQ(c.recs.size(), 2 + providers.size());
  EXPECT_EQ(c.recs[0].second[15], "alice 5 20480 31");
  EXPECT_EQ(c.recs[1].second[15], "alice 5 20480 31");
  for (size_t i = 0; i < providers.size(); i++) {
    SCOPED_TRACE(providers[i]);
    EXPECT_EQ(c.recs[2 + i].second[6], providers[i]);
    EXPECT_EQ(c.recs[2 + i].second[15], "Hostile " + std::to_string(i));
  }
  // Every file of the repository is inside the host's folder or the share
  // of its edition; the third host was never reached and nothing was put
  // anywhere else under the test's root.
  const std::string repo = fs::weakly_canonical(agent.base + "/repo").string();
  const std::string own = repo + "/" + kV2Host + "/", shared = repo + "/[shared-";
  size_t hostile_copies = 0;
  for (const auto &e : fs::recursive_directory_iterator(agent.root)) {
    const std::string path = e.path().string(), name = e.path().filename().string();
    if (path.rfind(agent.root + "/hosts/", 0) == 0) continue;
    if (name == "escape.dll" && path == agent.root + "/escape.dll") continue;
    if (name != "srcmsg.dll" && name != "escape.dll" && name != "corvane.dll") continue;
    const std::string at = fs::weakly_canonical(e.path()).string();
    EXPECT_TRUE(at.rfind(own, 0) == 0 || at.rfind(shared, 0) == 0) << path;
    EXPECT_NE(name, "escape.dll") << path;
    if (name == "srcmsg.dll" && path.rfind(own, 0) == 0) hostile_copies++;
  }
  EXPECT_EQ(hostile_copies, providers.size());
  EXPECT_FALSE(fs::exists(agent.base + "/repo/127.0.0.4"));
}


// A publisher's parameter file comes into the repository like its message
// file: "%%n" in a message is the parameter file's text.
TEST_F(elc_remote_v2, ParameterFilesComeThroughTheRepository) {
  const char kGuid[] = "{0A1B2C3D-4E5F-4061-8293-A4B5C6D7E803}";
  fs::create_directories(sys32(kV2Host) + "/en-US");
  pe_fixture::write_file(sys32(kV2Host) + "/param.dll",
                         elc_publisher_fixture::publisher_module(kGuid, elc_publisher_fixture::kTemplateOnly));
  auto table = [](uint32_t id, const char16_t *text) {
    return pe_fixture::write_pe(
        {{{11, {}}, {1, {}}, 0x409, pe_fixture::write_message_table({{id, {{1, text}}}})}});
  };
  pe_fixture::write_file(sys32(kV2Host) + "/en-US/param.dll.mui", table(0xB0000064, u"User %1 was %%1001 on %3."));
  pe_fixture::write_file(sys32(kV2Host) + "/params.dll", table(1001, u"granted"));
  cvsys(std::string("publisher add Corvane-Param /GUID ") + kGuid +
        " /MSG '%SystemRoot%\\System32\\param.dll' /PARAM '%SystemRoot%\\System32\\params.dll' /S " + kV2Host);
  cvsys(std::string("channel add ") + kChannel + " /TYPE Operational /S " + kV2Host);
  write(kV2Host, std::string("/P Corvane-Param /GUID ") + kGuid +
                     " /ID 100 /V User=string:alice /V Access=uint32:5 /V Port=uint16:0x5000 /V Flags=uint32:31");
  serve(kV2Host);
  start_remote();
  configure_hosts("collector", "pw", {kV2Host});
  reply c = collect(kV2Host, kChannel, nullptr);
  ASSERT_TRUE(c.ok);
  ASSERT_EQ(c.recs.size(), 1u);
  EXPECT_EQ(c.recs[0].second[15], "User alice was granted on 80.");
  EXPECT_TRUE(fs::is_regular_file(agent.base + "/repo/" + kV2Host + "/Publishers/" + kGuid +
                                  "/ParameterFileName/params.dll"));
}

// A newer host on the IPv6 loopback address: its session, discovery and
// collection reach that host.
TEST_F(elc_remote_v2, Ipv6NewerHostIsCollected) {
  const std::string host = "::1";
  add_host(host, "6.1");
  cvsys(std::string("channel add ") + kChannel + " /TYPE Operational /S " + host);
  write(host, "/P Stranger /GUID {11111111-2222-3333-4444-555555555555} /ID 5 /T WARNING /V t=string:x /V n=int32:-4");
  if (!serve_unless_unavailable(host)) GTEST_SKIP() << "no IPv6 loopback here";
  start_remote();
  configure_hosts("collector", "pw", {host});
  reply d = discover(host);
  ASSERT_TRUE(d.ok) << ::testing::PrintToString(d.health);
  std::vector<std::string> names(d.discovered.stream_id().begin(), d.discovered.stream_id().end());
  EXPECT_NE(std::find(names.begin(), names.end(), kChannel), names.end());
  reply c = collect(host, kChannel, nullptr);
  ASSERT_TRUE(c.ok) << ::testing::PrintToString(c.reports);
  ASSERT_EQ(c.recs.size(), 1u);
  const auto &f = c.recs[0].second;
  ASSERT_EQ(f.size(), 17u);
  EXPECT_EQ(f[6], "Stranger");
  EXPECT_EQ(f[9], "Warning");
  EXPECT_EQ(f[10], host);
  EXPECT_EQ(f[15], "x -4");
  EXPECT_EQ(f[16], "1");
}

// A host whose sessions may return at most 20,000 bytes per call: blocks of
// the usual size are refused (1734) and asked for again with half the
// events until they pass; every event arrives once and in order, and the
// next request resumes after the last one.
TEST_F(elc_remote_v2, BlocksTooLargeForTheHostsSessionAreHalved) {
  cvsys(std::string("channel add ") + kChannel + " /TYPE Operational /S " + kV2Host);
  plat_hkey hive = nullptr, k = nullptr;
  ASSERT_EQ(plat_reg_open_machine_hive(kV2Host, &hive), 0);
  ASSERT_EQ(plat_reg_create_key(hive, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WINEVT", PLAT_KEY_ALL_ACCESS,
                                &k, nullptr),
            0);
  const uint32_t limit = 20000;
  ASSERT_EQ(plat_reg_set_value(k, "SessionMaxBytesPerCall", PLAT_REG_DWORD, &limit, 4), 0);
  plat_reg_close_key(k);
  plat_reg_close_key(hive);
  serve(kV2Host);

  plat_evt_handle admin = nullptr;
  ASSERT_EQ(plat_evt_open_admin_session(kV2Host, &admin), 0u);
  plat_evtx_new_event ev;
  ev.provider_name = u"Filler";
  ev.event_id = 3;
  ev.channel = plat_utf8_to_utf16(kChannel);
  ev.data.push_back({u"", {PLAT_EVTX_UINT32, {7, 0, 0, 0}}});
  ASSERT_EQ(plat_evt_write_channel(admin, kChannel, std::vector<plat_evtx_new_event>(300, ev), nullptr), 0u);
  plat_evt_close(admin);
  // The limit binds: the collector's account cannot take them in one call.
  const std::u16string host16 = plat_utf8_to_utf16(kV2Host), channel16 = plat_utf8_to_utf16(kChannel);
  plat_evt_rpc_login login{host16.c_str(), u"collector", u"", u"pw", 1};
  plat_evt_handle session = nullptr, q = nullptr;
  ASSERT_EQ(plat_evt_open_session(PLAT_EVT_RPC_LOGIN, &login, 0, 0, &session), 0u);
  ASSERT_EQ(plat_evt_query(session, channel16.c_str(), u"*", PLAT_EVT_CHANNEL_PATH, &q), 0u);
  std::vector<plat_evt_handle> got(300, nullptr);
  uint32_t returned = 0;
  EXPECT_EQ(plat_evt_next(q, 300, got.data(), 1000, 0, &returned), 1734u);
  plat_evt_close(q);
  plat_evt_close(session);

  start_remote();
  configure_hosts("collector", "pw", {kV2Host});
  std::string state;
  uint64_t next = 1;
  for (int round = 0; round < 50 && next <= 300; round++) {
    reply c = collect(kV2Host, kChannel, state.empty() ? nullptr : &state);
    ASSERT_TRUE(c.ok);
    ASSERT_FALSE(c.recs.empty());
    for (const auto &r : c.recs) {
      ASSERT_EQ(r.second.size(), 17u);
      EXPECT_EQ(r.second[16], std::to_string(next++));
    }
    state = c.out.new_stream_state();
  }
  EXPECT_EQ(next, 301u);
  reply c = collect(kV2Host, kChannel, &state);
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(c.out.collected_events_count(), 0u);
}

}  // namespace
