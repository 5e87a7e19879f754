// The real cv-master with real collectors (cv-ffc, cv-elc, cv-elc under a
// "-remote" name) and a stand-in child program, against the development
// controller on loopback: master configurations, restarts, ends of
// instances, the updater, self-update, the service paths, the stored
// configuration, and the job that takes every child with the master.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "cvc_control_proto.piqi.pb.h"
#include "kobj/plat_kobj.h"
#include "master_harness.h"
#include "proto_padding.h"
#include "registry/plat_registry.h"

using namespace mtest;
using devctl::answer;

namespace {

void expect_ok(const std::optional<devctl::received> &r, const std::string &name) {
  ASSERT_TRUE(r.has_value()) << "no response to " << name;
  EXPECT_TRUE(r->is_response(name, cvc_proto::status_ok)) << devctl::describe(r);
}

// A 500 response whose error_details carries the reason.
void expect_error(const std::optional<devctl::received> &r, const std::string &name,
                  const std::string &reason) {
  ASSERT_TRUE(r.has_value()) << "no response to " << name;
  ASSERT_TRUE(r->is_response(name, cvc_proto::status_error)) << devctl::describe(r);
  master_proto::error_details e;
  ASSERT_TRUE(r->pkt().parse_body(e));
  EXPECT_EQ(e.reason(), reason);
}

void expect_protocol_error(const std::optional<devctl::received> &r, const std::string &name,
                           cvc_proto::protocol_error_code code, const std::string &text) {
  ASSERT_TRUE(r.has_value()) << "no response to " << name;
  ASSERT_TRUE(r->is_response(name, cvc_proto::status_protocol_error)) << devctl::describe(r);
  EXPECT_EQ(r->pkt().header.response().error_code(), code);
  EXPECT_EQ(r->pkt().header.response().error_text(), text);
}

bool is_checkin(const devctl::received &r) {
  return r.is_message("cvc_hello") || r.is_message("cvc_ready") ||
         r.is_message("cvc_unregistered");
}

void copy_program(const std::string &from, const std::string &to) {
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  chmod(to.c_str(), 0755);
}

// Output of "cv-master print-config" run from its own folder (so that its
// log file does not replace the running master's).
std::string print_config(master_harness &h) {
  std::string dir = h.root.path + "/tools";
  std::filesystem::create_directories(dir);
  symlink(CV_MASTER_PATH, (dir + "/cv-master").c_str());
  spawned p(dir + "/cv-master",
            {"print-config", "--root-dir", h.base, "-t", "standalone", "--no-https"},
            {"NOTIFY_SOCKET", "INVOCATION_ID"}, {"CVSYS_ROOT=" + h.root.path});
  std::string out = p.read_all(20s);
  p.wait_exit(10s);
  return out;
}

struct master_fixture : ::testing::Test {
  master_harness h;
  void SetUp() override { ASSERT_TRUE(h.started()); }
  // On failure, the end of the master's log tells what it did.
  void TearDown() override {
    if (!HasFailure()) return;
    std::string log = h.log();
    size_t from = log.size() > 12000 ? log.size() - 12000 : 0;
    std::cerr << "--- end of master.log ---\n" << log.substr(from) << "\n";
  }
};

// Counts up and down, a removed program, a rejected configuration (a
// program without a file) that leaves everything running and is not
// stored, and the stored configuration's version in the check-ins.
TEST_F(master_fixture, ConfigurationStartsAndStopsInstances) {
  h.bring_up();
  expect_ok(h.request("master_config", master_config({{"ffc", 2}, {"elc", 1}}, "v1")),
            "master_config");
  ASSERT_TRUE(h.wait_instances({"cv-ffc:0", "cv-ffc:1", "cv-elc:0"}));
  // Past their start-up (their shutdown events exist) before any stop.
  ASSERT_TRUE(h.wait_collector("agent/ffc", 2));
  ASSERT_TRUE(h.wait_collector("agent/elc"));

  // The collector contract: "-s", the index as two words, the stored
  // parameters; below-normal priority in agent mode.
  for (const instance_view &v : h.instances()) {
    std::vector<std::string> want = {h.base + "/" + v.program, "-s", "-i", v.index};
    for (const std::string &a : h.master_args()) want.push_back(a);
    EXPECT_EQ(v.argv, want);
    EXPECT_EQ(v.nice, 10);
  }

  expect_ok(h.request("master_config", master_config({{"ffc", 1}, {"elc", 1}}, "v2")),
            "master_config");
  EXPECT_TRUE(h.wait_instances({"cv-ffc:0", "cv-elc:0"}));
  EXPECT_GE(h.log_count("Instance Id to stop: ffc1"), 1u);

  // elc is no longer configured: stopped through its event and removed.
  expect_ok(h.request("master_config", master_config({{"ffc", 3}}, "v3")), "master_config");
  EXPECT_TRUE(h.wait_instances({"cv-ffc:0", "cv-ffc:1", "cv-ffc:2"}));
  EXPECT_GE(h.log_count("Instance Id to stop: elc0"), 1u);
  EXPECT_GE(h.log_count("Wait Object 0"), 2u);

  std::vector<pid_t> before;
  for (const instance_view &v : h.instances()) before.push_back(v.pid);
  auto r = h.request("master_config", master_config({{"ffc", 3}, {"ghost", 1}}, "v4"));
  expect_error(r, "master_config", "Unable to apply config");
  EXPECT_GE(h.log_count("Unable to create process"), 1u);
  EXPECT_GE(h.log_count("Unable to start instance ghost0 "), 1u);
  std::vector<pid_t> after;
  for (const instance_view &v : h.instances()) after.push_back(v.pid);
  EXPECT_EQ(after, before) << "what ran keeps running";

  auto checkin = h.wait_master(is_checkin);
  ASSERT_TRUE(checkin.has_value());
  cvc_control_proto::checkin_message m;
  ASSERT_TRUE(checkin->pkt().parse_body(m));
  EXPECT_EQ(m.app_config_version(), "v3") << "the rejected configuration was not stored";

  std::string printed = print_config(h);
  EXPECT_NE(printed.find("*** master.conf config ***"), std::string::npos) << printed;
  EXPECT_NE(printed.find("config_version: \"v3\""), std::string::npos) << printed;
  EXPECT_EQ(printed.find("ghost"), std::string::npos) << printed;

  expect_ok(h.request("master_config", master_config({{"ffc", 0}})), "master_config");
  EXPECT_TRUE(h.wait_instances({}));
}

// Restart of one instance, of a program prefix (elc takes elc-remote too)
// and of all; the failures and protocol errors of the dispatcher; and the
// controller's shutdown, which stops every instance before the exit.
TEST_F(master_fixture, RestartRequestsAndShutdown) {
  h.bring_up();
  expect_ok(h.request("master_config",
                      master_config({{"ffc", 1}, {"elc", 1}, {"elc-remote", 1}})),
            "master_config");
  ASSERT_TRUE(h.wait_instances({"cv-ffc:0", "cv-elc:0", "cv-elc-remote:0"}));
  pid_t ffc = h.instance_pid("cv-ffc:0");
  pid_t elc = h.instance_pid("cv-elc:0");
  pid_t remote = h.instance_pid("cv-elc-remote:0");

  master_proto::restart_client_input one;
  one.set_name("ffc0");
  expect_ok(h.request("restart", one), "restart");
  EXPECT_NE(h.instance_pid("cv-ffc:0"), ffc);
  EXPECT_EQ(h.instance_pid("cv-elc:0"), elc);
  ffc = h.instance_pid("cv-ffc:0");

  one.set_name("nosuch3");
  expect_error(h.request("restart", one), "restart", "Unable to restart instance");

  master_proto::restart_clients_of_type_input type;
  type.set_name("elc");
  expect_ok(h.request("restart_clients_of_type", type), "restart_clients_of_type");
  EXPECT_EQ(h.instance_pid("cv-ffc:0"), ffc);
  EXPECT_NE(h.instance_pid("cv-elc:0"), elc);
  EXPECT_NE(h.instance_pid("cv-elc-remote:0"), remote);
  EXPECT_TRUE(alive(h.instance_pid("cv-elc-remote:0")));
  // In agent mode the event is named by the program name, which the
  // remote-mode instance does not use: it is terminated.
  EXPECT_GE(h.log_count("Unable to open event elc-remote"), 1u);

  std::vector<pid_t> before;
  for (const instance_view &v : h.instances()) before.push_back(v.pid);
  expect_ok(h.request("restart_all"), "restart_all");
  ASSERT_EQ(h.instances().size(), 3u);
  for (const instance_view &v : h.instances())
    EXPECT_EQ(std::find(before.begin(), before.end(), v.pid), before.end()) << v.program;

  expect_protocol_error(h.request("restart_everything"), "restart_everything",
                        cvc_proto::not_found, "unknown unix master request name");
  expect_protocol_error(h.request("restart", std::string("\x0a", 1)), "restart",
                        cvc_proto::bad_request, "failed to parse request parameters");

  std::vector<pid_t> running;
  for (const instance_view &v : h.instances()) running.push_back(v.pid);
  h.queue(answer::shutdown());
  EXPECT_EQ(h.master->wait_exit(60s), 0);
  for (pid_t p : running) EXPECT_FALSE(alive(p));
  EXPECT_GE(h.log_count("Stop instance: ffc0"), 1u);
}

// An instance that ends by itself is started again at once: a clean end
// (the controller shut the collector down) is logged as such, a crash is
// reported. The updater runs once, is never restarted, and its end is
// logged as clean or reported as a crash.
TEST_F(master_fixture, EndedInstancesAreRestartedAndTheUpdaterIsNot) {
  h.bring_up();
  expect_ok(h.request("master_config", master_config({{"ffc", 1}, {"elc", 1}})), "master_config");
  ASSERT_TRUE(h.wait_instances({"cv-ffc:0", "cv-elc:0"}));
  pid_t elc = h.instance_pid("cv-elc:0");
  pid_t ffc = h.instance_pid("cv-ffc:0");

  h.shutdown_collector("agent/elc");
  ASSERT_TRUE(h.wait_log("AMD00137", 1));
  EXPECT_GE(h.log_count("Program elc elc0 with pid " + std::to_string(elc) + " exited correctly"),
            1u);
  EXPECT_TRUE(wait_until([&] { return alive(h.instance_pid("cv-elc:0")); }, 10s));
  EXPECT_NE(h.instance_pid("cv-elc:0"), elc);

  kill(ffc, SIGABRT);
  ASSERT_TRUE(h.wait_log("AMD00138", 1));
  EXPECT_GE(h.log_count("Program ffc ffc0 with pid " + std::to_string(ffc) +
                        " crashed, try to restart it"),
            1u);
  EXPECT_TRUE(wait_until([&] { return alive(h.instance_pid("cv-ffc:0")); }, 10s));
  EXPECT_NE(h.instance_pid("cv-ffc:0"), ffc);

  auto updaters = [&] {
    std::vector<pid_t> out;
    for (const instance_view &v : h.instances())
      if (v.program == "cv-updater") out.push_back(v.pid);
    return out;
  };
  expect_ok(h.request("start_updater"), "start_updater");
  ASSERT_EQ(updaters().size(), 1u);
  pid_t up = updaters()[0];
  EXPECT_TRUE(wait_until(
      [&] { return std::filesystem::exists(h.base + "/updater." + std::to_string(up)); }, 10s));
  expect_ok(h.request("start_updater"), "start_updater");
  EXPECT_EQ(updaters(), std::vector<pid_t>{up}) << "a running updater is not started twice";
  EXPECT_GE(h.log_count("Updater process is alive"), 1u);

  std::ofstream(h.base + "/updater.exit") << "0\n";
  ASSERT_TRUE(h.wait_log("Updater process exited correctly"));
  // Not restarted: a full slice later there is still none.
  auto next = h.wait_master(is_checkin);
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(updaters().empty());

  expect_ok(h.request("start_updater"), "start_updater");
  ASSERT_EQ(updaters().size(), 1u);
  std::ofstream(h.base + "/updater.exit") << "3\n";
  EXPECT_TRUE(h.wait_log("Updater process crashed"));
}

// An instance that ignores its shutdown event is terminated after the
// 10-second wait, and started again.
TEST_F(master_fixture, StubbornInstanceIsTerminatedAfterTenSeconds) {
  h.bring_up();
  expect_ok(h.request("master_config", master_config({{"stubborn", 1}})), "master_config");
  ASSERT_TRUE(h.wait_instances({"cv-stubborn:0"}));
  pid_t before = h.instance_pid("cv-stubborn:0");
  // A restart asked before the child has made its event finds no event
  // and terminates at once; wait for the child to say the event exists.
  ASSERT_TRUE(wait_until(
      [&] { return std::filesystem::exists(h.base + "/stubborn." + std::to_string(before)); },
      10s));
  master_proto::restart_client_input in;
  in.set_name("stubborn0");
  expect_ok(h.request("restart", in), "restart");
  EXPECT_GE(h.log_count("Wait Timeout"), 1u);
  EXPECT_GE(h.log_count("TERMINATING stubborn0"), 1u);
  EXPECT_FALSE(alive(before));
  EXPECT_NE(h.instance_pid("cv-stubborn:0"), before);
}

// A program that ends as soon as it starts is started again at once the
// first time, then after pauses of 1, 2, 4 ... seconds, each new pause
// logged once. A configuration without it ends a pending restart.
TEST_F(master_fixture, InstanceEndingAtOnceIsRestartedWithGrowingPauses) {
  h.bring_up();
  expect_ok(h.request("master_config", master_config({{"flap", 1}})), "master_config");
  ASSERT_TRUE(h.wait_log("Instance flap0 is restarted in 4 seconds", 1, 20s));
  // Ends: the first start, the immediate restart, after 1 s, after 2 s.
  size_t ends = h.log_count("exited correctly, probably");
  EXPECT_GE(ends, 4u);
  EXPECT_LE(ends, 5u);
  EXPECT_EQ(h.log_count("Instance flap0 is restarted in 1 seconds"), 1u);
  EXPECT_EQ(h.log_count("Instance flap0 is restarted in 2 seconds"), 1u);
  // The master still talks to the controller in between.
  EXPECT_TRUE(h.wait_master(is_checkin).has_value());

  expect_ok(h.request("master_config", master_config({{"flap", 0}})), "master_config");
  ends = h.log_count("exited correctly, probably");
  std::this_thread::sleep_for(9s);
  EXPECT_EQ(h.log_count("exited correctly, probably"), ends) << "no restart after its removal";
}

// An instance whose restart fails (its program file is gone) is started
// again by the supervision cycle once the file is back.
TEST_F(master_fixture, FailedRestartIsRetried) {
  std::string link = h.base + "/cv-sleeper2";
  ASSERT_EQ(symlink(MASTER_TEST_CHILD, link.c_str()), 0);
  h.bring_up();
  expect_ok(h.request("master_config", master_config({{"sleeper2", 1}})), "master_config");
  ASSERT_TRUE(h.wait_instances({"cv-sleeper2:0"}));
  pid_t first = h.instance_pid("cv-sleeper2:0");
  unlink(link.c_str());
  kill(first, SIGKILL);
  ASSERT_TRUE(h.wait_log("Unable to start instance: sleeper20", 2, 20s)) << "retried, failing";
  EXPECT_TRUE(h.instances().empty());
  ASSERT_EQ(symlink(MASTER_TEST_CHILD, link.c_str()), 0);
  EXPECT_TRUE(h.wait_instances({"cv-sleeper2:0"}, 20s));
}

// Several hundred instances: more handles than one wait takes. An end
// among the ones beyond the first 64 is still seen and restarted.
TEST_F(master_fixture, HundredsOfInstancesAreWatched) {
  constexpr int kCount = 200;
  h.bring_up();
  expect_ok(h.request("master_config", master_config({{"sleeper", kCount}})), "master_config");
  ASSERT_TRUE(wait_until([&] { return h.instances().size() == kCount; }, 60s));
  pid_t victim = h.instance_pid("cv-sleeper:150");
  ASSERT_NE(victim, 0);
  kill(victim, SIGKILL);
  EXPECT_TRUE(h.wait_log("Program sleeper sleeper150 with pid " + std::to_string(victim)));
  EXPECT_TRUE(wait_until(
      [&] {
        pid_t p = h.instance_pid("cv-sleeper:150");
        return p != 0 && p != victim && h.instances().size() == kCount;
      },
      20s));
  expect_ok(h.request("master_config", master_config({{"sleeper", 0}})), "master_config");
  EXPECT_TRUE(h.wait_instances({}));
}

// "master_update" stops every instance through its event and ends the
// master with 55.
TEST_F(master_fixture, MasterUpdateStopsEverythingAndEndsWith55) {
  h.bring_up();
  expect_ok(h.request("master_config", master_config({{"ffc", 1}, {"elc", 1}})), "master_config");
  ASSERT_TRUE(h.wait_instances({"cv-ffc:0", "cv-elc:0"}));
  ASSERT_TRUE(h.wait_collector("agent/ffc"));
  ASSERT_TRUE(h.wait_collector("agent/elc"));
  std::vector<pid_t> running;
  for (const instance_view &v : h.instances()) running.push_back(v.pid);
  h.queue(answer::request("master_update"));
  EXPECT_EQ(h.master->wait_exit(60s), 55);
  for (pid_t p : running) EXPECT_FALSE(alive(p));
  std::string log = h.log();
  size_t at = log.find("handle master upadate");
  ASSERT_NE(at, std::string::npos);
  EXPECT_NE(log.find("Stop instance: ffc0", at), std::string::npos);
  EXPECT_NE(log.find("Stop instance: elc0", at), std::string::npos);
  size_t waits = 0;
  for (size_t w = log.find("Wait Object 0", at); w != std::string::npos;
       w = log.find("Wait Object 0", w + 1))
    ++waits;
  EXPECT_EQ(waits, 2u) << "both stopped through their events";
}

// The staged master replaces its ".current" copy and runs it with
// "--self-update"; that master answers "master_update" on its first
// connection and promotes a collector's staged copy when it starts it. Its
// exit code 55 passes through the launching process.
TEST_F(master_fixture, SelfUpdateRelaunchesAndPromotesStagedCopies) {
  copy_program(CV_MASTER_PATH, h.base + "/cv-master.updated");
  copy_program(CV_FFC_PATH, h.base + "/cv-ffc.updated");
  std::ofstream(h.base + "/cv-ffc.current") << "previous version\n";

  // The answer to the "master_update" response is read like any other.
  h.queue(answer::request("restart_all"));
  cvc_control_proto::register_input reg;
  reg.set_host_uuid("HOST-MASTER-2");
  h.queue(answer::request("cvc_register", reg));
  h.start_master();
  auto first = h.wait_master([](const devctl::received &) { return true; });
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->is_response("master_update", cvc_proto::status_ok))
      << devctl::describe(first);
  expect_ok(h.wait_response("restart_all", 20s), "restart_all");
  expect_ok(h.wait_response("cvc_register"), "cvc_register");

  EXPECT_FALSE(std::filesystem::exists(h.base + "/cv-master.updated"));
  ASSERT_TRUE(std::filesystem::exists(h.base + "/cv-master.current"));
  const std::string current = "/cv-master.current";
  std::vector<pid_t> relaunched = children_of(h.master->pid, [&](const proc_info &p) {
    return !p.argv.empty() && p.argv[0].size() > current.size() &&
           p.argv[0].compare(p.argv[0].size() - current.size(), current.size(), current) == 0;
  });
  ASSERT_EQ(relaunched.size(), 1u);
  proc_info rp = read_proc(relaunched[0]);
  std::vector<std::string> want = {h.base + "/cv-master.current", "--self-update"};
  for (const std::string &a : h.master_args()) want.push_back(a);
  EXPECT_EQ(rp.argv, want);

  expect_ok(h.request("master_config", master_config({{"ffc", 1}})), "master_config");
  ASSERT_TRUE(h.wait_instances({"cv-ffc.current:0"}, 30s, relaunched[0]));
  EXPECT_FALSE(std::filesystem::exists(h.base + "/cv-ffc.updated"));
  pid_t ffc = h.instance_pid("cv-ffc.current:0", relaunched[0]);

  h.queue(answer::request("master_update"));
  EXPECT_EQ(h.master->wait_exit(60s), 55) << "the launcher passes the exit code on";
  EXPECT_FALSE(alive(relaunched[0]));
  EXPECT_FALSE(alive(ffc));
}

// Killed with SIGKILL, the master takes every child with it.
TEST_F(master_fixture, NoChildSurvivesTheMasterKilled) {
  h.bring_up();
  expect_ok(h.request("master_config", master_config({{"ffc", 1}, {"elc", 1}, {"sleeper", 3}})),
            "master_config");
  ASSERT_TRUE(wait_until([&] { return h.instances().size() == 5; }, 30s));
  std::vector<pid_t> children = children_of(h.master->pid);
  ASSERT_EQ(children.size(), 6u) << "five instances and the job keeper";
  kill(h.master->pid, SIGKILL);
  h.master->reap();
  for (pid_t p : children) EXPECT_TRUE(wait_gone(p, 10s)) << "child " << p << " survived";
}

// Started from a console the dispatcher fails with 1063 and the master
// runs standalone; its own shutdown event stops it and its instances.
TEST_F(master_fixture, StandaloneMasterStopsThroughItsShutdownEvent) {
  h.bring_up();
  EXPECT_GE(h.log_count("Unable to start service ctrl 1063, standalone 1"), 1u);
  expect_ok(h.request("master_config", master_config({{"ffc", 1}})), "master_config");
  ASSERT_TRUE(h.wait_instances({"cv-ffc:0"}));
  pid_t ffc = h.instance_pid("cv-ffc:0");
  plat_handle ev = nullptr;
  ASSERT_EQ(plat_open_event("master", &ev), 0u);
  ASSERT_EQ(plat_set_event(ev), 0u);
  EXPECT_EQ(h.master->wait_exit(60s), 0);
  plat_close_handle(ev);
  EXPECT_FALSE(alive(ffc));
  EXPECT_GE(h.log_count("Stop instance: ffc0"), 1u);
}

// Under systemd's notification socket the master is the service: it
// reports start pending, then running; SIGTERM is the stop control, which
// stops the instances, reports stopped and ends the process with 0.
TEST_F(master_fixture, ServiceReportsItsStatesAndStopsOnSigterm) {
  notify_socket sock(h.root.path + "/notify");
  ASSERT_TRUE(sock.ok());
  h.bring_up({"NOTIFY_SOCKET=" + sock.path});
  std::string msg = sock.next(10s);
  EXPECT_NE(msg.find("STATUS=start pending"), std::string::npos) << msg;
  msg = sock.next(10s);
  EXPECT_NE(msg.find("READY=1"), std::string::npos) << msg;
  EXPECT_NE(msg.find("MAINPID=" + std::to_string(h.master->pid)), std::string::npos) << msg;
  EXPECT_EQ(h.log_count("Unable to start service ctrl"), 0u);

  expect_ok(h.request("master_config", master_config({{"ffc", 1}})), "master_config");
  ASSERT_TRUE(h.wait_instances({"cv-ffc:0"}));
  ASSERT_TRUE(h.wait_collector("agent/ffc"));
  pid_t ffc = h.instance_pid("cv-ffc:0");
  kill(h.master->pid, SIGTERM);
  msg = sock.next(10s);
  EXPECT_NE(msg.find("STATUS=stop pending"), std::string::npos) << msg;
  EXPECT_NE(msg.find("STOPPING=1"), std::string::npos) << msg;
  msg = sock.next(30s);
  EXPECT_NE(msg.find("STATUS=stopped"), std::string::npos) << msg;
  EXPECT_EQ(h.master->wait_exit(30s), 0);
  EXPECT_FALSE(alive(ffc));
  EXPECT_GE(h.log_count("HANDLE service stop signal"), 1u);
  EXPECT_GE(h.log_count("Wait Object 0"), 1u);
}

// The stored configuration starts the instances at the next start; a value
// that does not parse is ignored and the master runs with none.
TEST_F(master_fixture, StoredConfigurationAtStartAndACorruptOne) {
  h.bring_up();
  expect_ok(h.request("master_config", master_config({{"ffc", 1}}, "stored-1")), "master_config");
  ASSERT_TRUE(h.wait_instances({"cv-ffc:0"}));
  h.queue(answer::shutdown());
  ASSERT_EQ(h.master->wait_exit(60s), 0);

  h.start_master();
  EXPECT_TRUE(h.wait_instances({"cv-ffc:0"})) << "started from the stored configuration";
  auto checkin = h.wait_master(is_checkin);
  ASSERT_TRUE(checkin.has_value());
  cvc_control_proto::checkin_message m;
  ASSERT_TRUE(checkin->pkt().parse_body(m));
  EXPECT_EQ(m.app_config_version(), "stored-1");
  h.queue(answer::shutdown());
  ASSERT_EQ(h.master->wait_exit(60s), 0);

  plat_hkey key = nullptr;
  ASSERT_EQ(plat_reg_create_key(PLAT_HKEY_LOCAL_MACHINE, "SOFTWARE\\Corvane\\log-agent",
                                PLAT_KEY_ALL_ACCESS, &key, nullptr),
            0);
  const char junk[] = "\x0a\xff\xff\xff garbage";
  ASSERT_EQ(plat_reg_set_value(key, "master.conf", PLAT_REG_BINARY, junk, sizeof junk - 1), 0);
  plat_reg_close_key(key);

  h.start_master();
  ASSERT_TRUE(h.wait_master(is_checkin).has_value());
  EXPECT_GE(h.log_count("Stored MASTER config is not available"), 1u);
  EXPECT_TRUE(h.instances().empty());
  expect_ok(h.request("master_config", master_config({{"ffc", 1}})), "master_config");
  EXPECT_TRUE(h.wait_instances({"cv-ffc:0"}));
}

// Without a controller the master's session pass sleeps once after the
// first failure, gives up at the second and goes back to watching its
// instances (started from the stored configuration) for the idle time.
TEST_F(master_fixture, UnreachableControllerStillLeavesTheInstancesWatched) {
  h.bring_up();
  expect_ok(h.request("master_config", master_config({{"sleeper", 1}})), "master_config");
  h.queue(answer::shutdown());
  ASSERT_EQ(h.master->wait_exit(60s), 0);
  h.ctl.stop();

  h.start_master();
  ASSERT_TRUE(h.wait_instances({"cv-sleeper:0"}));
  ASSERT_TRUE(h.wait_log("Change state CVC_FAILED->CVC_IDLE for master", 1, 20s));
  EXPECT_EQ(h.log_count("[STATE] CVC_FAILED"), 2u) << "one pause, then back to the slices";
  pid_t sleeper = h.instance_pid("cv-sleeper:0");
  kill(sleeper, SIGKILL);
  EXPECT_TRUE(h.wait_log("Program sleeper sleeper0 with pid " + std::to_string(sleeper)));
  EXPECT_TRUE(wait_until([&] { return alive(h.instance_pid("cv-sleeper:0")); }, 10s));
}

// The api key given to the master reaches its children through their
// environment only: not their command lines, not the master's log file and
// not the log records it ships.
TEST_F(master_fixture, ApiKeyStaysOutOfCommandLinesLogsAndRecords) {
  const std::string key = "K-SECRET-7f3a9c1e";
  h.extra_args = {"--key", key};
  h.bring_up();
  expect_ok(h.request("master_config", master_config({{"ffc", 1}, {"sleeper", 1}})),
            "master_config");
  ASSERT_TRUE(h.wait_instances({"cv-ffc:0", "cv-sleeper:0"}));
  ASSERT_TRUE(h.wait_collector("agent/ffc"));
  for (const instance_view &v : h.instances()) {
    for (const std::string &a : v.argv) {
      EXPECT_EQ(a.find(key), std::string::npos) << v.program;
      EXPECT_NE(a, "--key") << v.program;
    }
    std::string env = read_file("/proc/" + std::to_string(v.pid) + "/environ");
    EXPECT_NE(env.find(std::string("CVC_API_KEY=") + key + '\0'), std::string::npos)
        << v.program;
  }
  ASSERT_TRUE(h.wait_master(is_checkin).has_value());
  EXPECT_GE(h.log_count("Starting cmd_args"), 2u);
  EXPECT_EQ(h.log().find(key), std::string::npos);
  size_t record_sections = 0;
  for (const devctl::received &r : h.master_packets())
    for (const auto &sec : r.pkt().sections) {
      if (sec.name == "cvc_logs") ++record_sections;
      EXPECT_EQ(sec.data.find(key), std::string::npos) << sec.name;
    }
  EXPECT_GT(record_sections, 0u);
}

// A configured program name is a plain program name of the base directory
// and never the master or the updater; any other name refuses the whole
// configuration, and what runs keeps running.
TEST_F(master_fixture, ProgramNamesThatEscapeOrNameTheMasterAreRefused) {
  // Programs a path could reach outside the base directory.
  std::filesystem::create_directories(h.base + "/cv-x");
  std::filesystem::create_directories(h.root.path + "/outside");
  symlink(MASTER_TEST_CHILD, (h.root.path + "/outside/cv-sleeper-out").c_str());
  h.bring_up();
  expect_ok(h.request("master_config", master_config({{"sleeper", 1}}, "good")), "master_config");
  ASSERT_TRUE(h.wait_instances({"cv-sleeper:0"}));
  pid_t sleeper = h.instance_pid("cv-sleeper:0");
  const char *const names[] = {"master",       "Master",          "master-remote",
                               "updater",      "updater-remote",  "x/../../outside/cv-sleeper-out",
                               "x\\..\\..\\outside\\cv-sleeper-out", ".."};
  size_t refused = 0;
  for (const char *name : names) {
    auto r = h.request("master_config", master_config({{"sleeper", 1}, {name, 1}}, "bad"));
    expect_error(r, "master_config", "Unable to apply config");
    EXPECT_EQ(h.log_count("Program name not allowed"), ++refused) << name;
    EXPECT_EQ(h.instance_keys(), std::vector<std::string>{"cv-sleeper:0"}) << name;
  }
  EXPECT_EQ(h.instance_pid("cv-sleeper:0"), sleeper);
  auto checkin = h.wait_master(is_checkin);
  ASSERT_TRUE(checkin.has_value());
  cvc_control_proto::checkin_message m;
  ASSERT_TRUE(checkin->pkt().parse_body(m));
  EXPECT_EQ(m.app_config_version(), "good");
}

// Under a umask that lets everybody write, the machine's named objects
// (the global lock, the shutdown events) and the agent's log files are
// still owner-only.
TEST_F(master_fixture, ObjectsAndLogFilesAreOwnerOnlyUnderAnOpenUmask) {
  mode_t old = umask(0);
  h.bring_up();
  umask(old);
  expect_ok(h.request("master_config", master_config({{"ffc", 1}})), "master_config");
  ASSERT_TRUE(h.wait_collector("agent/ffc"));
  std::vector<std::string> files = {h.base + "/master.log", h.base + "/ffc.log"};
  std::string run = h.root.path + "/run";
  for (const auto &e : std::filesystem::directory_iterator(run)) files.push_back(e.path());
  EXPECT_GE(files.size(), 5u) << "log files, lock file, global lock and events";
  for (const std::string &f : files) {
    struct stat st {};
    ASSERT_EQ(stat(f.c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 077, 0u) << f;
  }
  struct stat st {};
  ASSERT_EQ(stat(run.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 022, 0u);
}

// A stored master configuration of a megabyte is read back at the next
// start.
TEST_F(master_fixture, StoredConfigurationOfAMegabyteIsApplied) {
  h.bring_up();
  h.queue(answer::shutdown());
  ASSERT_EQ(h.master->wait_exit(60s), 0);
  std::string raw = master_config({{"sleeper", 1}}, "big-master").SerializeAsString() +
                    cvtest::padding_field(1 << 20);
  plat_hkey key = nullptr;
  ASSERT_EQ(plat_reg_create_key(PLAT_HKEY_LOCAL_MACHINE, "SOFTWARE\\Corvane\\log-agent",
                                PLAT_KEY_ALL_ACCESS, &key, nullptr),
            0);
  ASSERT_EQ(plat_reg_set_value(key, "master.conf", PLAT_REG_BINARY, raw.data(),
                               static_cast<uint32_t>(raw.size())),
            0);
  plat_reg_close_key(key);
  h.start_master();
  EXPECT_TRUE(h.wait_instances({"cv-sleeper:0"}));
  auto checkin = h.wait_master(is_checkin);
  ASSERT_TRUE(checkin.has_value());
  cvc_control_proto::checkin_message m;
  ASSERT_TRUE(checkin->pkt().parse_body(m));
  EXPECT_EQ(m.app_config_version(), "big-master");
}

// An idle time beyond the signed range keeps the master idle (it is cut,
// not turned negative): no check-ins in a row, and the instances are
// still watched.
TEST_F(master_fixture, HugeIdleTimeKeepsTheMasterIdleAndWatching) {
  h.bring_up();
  expect_ok(h.request("master_config", master_config({{"sleeper", 1}})), "master_config");
  ASSERT_TRUE(h.wait_instances({"cv-sleeper:0"}));
  // Past the moment the response's answer is chosen: the idle time goes
  // to the next check-in.
  std::this_thread::sleep_for(2s);
  h.queue(answer::idle(4294967295u));
  ASSERT_TRUE(h.wait_master(is_checkin).has_value());
  EXPECT_FALSE(h.wait_master([](const devctl::received &) { return true; }, 7s).has_value())
      << "the master checked in again";
  pid_t sleeper = h.instance_pid("cv-sleeper:0");
  kill(sleeper, SIGKILL);
  EXPECT_TRUE(wait_until(
      [&] {
        pid_t p = h.instance_pid("cv-sleeper:0");
        return p != 0 && p != sleeper;
      },
      10s));
}

// Arguments with spaces, quotes and backslashes (and a base directory with
// a space) reach the relaunched staged master and every child exactly as
// the master got them.
TEST(master_arguments, ChildrenGetTheMastersArgumentsUnchanged) {
  master_harness h("my base");
  ASSERT_TRUE(h.started());
  h.extra_args = {"--cust-uuid", "a b\"c\\ d\\", "--base-reg-path",
                  "SOFTWARE\\Corvane\\log-agent"};
  copy_program(CV_MASTER_PATH, h.base + "/cv-master.updated");
  h.bring_up();
  const std::string current = h.base + "/cv-master.current";
  std::vector<pid_t> relaunched = children_of(
      h.master->pid, [&](const proc_info &p) { return !p.argv.empty() && p.argv[0] == current; });
  ASSERT_EQ(relaunched.size(), 1u);
  // The relaunched master is not in the launcher's job: it must not outlive
  // the test (its own job then takes its children).
  struct killer {
    pid_t pid;
    ~killer() {
      if (alive(pid)) kill(pid, SIGKILL);
    }
  } guard{relaunched[0]};
  std::vector<std::string> want = {current, "--self-update"};
  for (const std::string &a : h.master_args()) want.push_back(a);
  EXPECT_EQ(read_proc(relaunched[0]).argv, want);

  expect_ok(h.request("master_config", master_config({{"ffc", 1}, {"sleeper", 1}})),
            "master_config");
  ASSERT_TRUE(h.wait_instances({"cv-ffc:0", "cv-sleeper:0"}, 30s, relaunched[0]));
  EXPECT_TRUE(h.wait_collector("agent/ffc")) << "the collector found its base directory";
  for (const instance_view &v : h.instances(relaunched[0])) {
    want = {h.base + "/" + v.program, "-s", "-i", v.index};
    for (const std::string &a : h.master_args()) want.push_back(a);
    EXPECT_EQ(v.argv, want);
  }
  h.queue(answer::shutdown());
  EXPECT_EQ(h.master->wait_exit(60s), 0);
}

// A staged master that fails right after its start (twice in a row) is not
// started into for ever: the launching process, the installed program,
// becomes the master and reports it.
TEST_F(master_fixture, BrokenStagedMasterFallsBackToTheInstalledOne) {
  // The stand-in child ends at once with 64 under this name.
  copy_program(MASTER_TEST_CHILD, h.base + "/cv-master.updated");
  h.bring_up();
  EXPECT_GE(h.log_count("right after its start"), 2u);
  EXPECT_GE(h.log_count("failed to start 2 times, running"), 1u);
  bool reported = false;
  for (const devctl::received &r : h.master_packets())
    if (const devctl::section *s = r.find_section("cvc_health_update"))
      reported = reported || s->data.find("AMD00144") != std::string::npos;
  EXPECT_TRUE(reported) << "the fall-back travels as a health report";
  expect_ok(h.request("master_config", master_config({{"sleeper", 1}})), "master_config");
  EXPECT_TRUE(h.wait_instances({"cv-sleeper:0"})) << "the launching process is the master";
}

// A staged collector copy replaces the current one in one rename: when the
// rename fails, the current copy stays in service.
TEST_F(master_fixture, CurrentCopySurvivesAFailedPromotion) {
  copy_program(MASTER_TEST_CHILD, h.base + "/cv-sleeper.current");
  std::filesystem::create_directories(h.base + "/cv-sleeper.updated");  // cannot replace a file
  h.bring_up();
  expect_ok(h.request("master_config", master_config({{"sleeper", 1}})), "master_config");
  EXPECT_TRUE(h.wait_instances({"cv-sleeper.current:0"}));
  EXPECT_GE(h.log_count("Unable to rename"), 1u);
}

// The shipped unit file passes systemd's own check (with ExecStart pointing
// at the built program).
TEST(UnitFile, VerifiesWithSystemdAnalyze) {
  if (system("command -v systemd-analyze >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "systemd-analyze is not available";
  temp_dir dir;
  std::string unit = read_file(CV_UNIT_FILE);
  ASSERT_FALSE(unit.empty());
  size_t at = unit.find("ExecStart=");
  ASSERT_NE(at, std::string::npos);
  size_t end = unit.find(' ', at);
  unit.replace(at, end - at, std::string("ExecStart=") + CV_MASTER_PATH);
  std::string path = dir.path + "/cv_log_agent.service";
  std::ofstream(path) << unit;
  std::string cmd = "systemd-analyze verify " + path + " > " + dir.path + "/out.txt 2>&1";
  int rc = system(cmd.c_str());
  std::string out = read_file(dir.path + "/out.txt");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "") << "systemd-analyze has remarks (it reports some only as text)";
}

}  // namespace
