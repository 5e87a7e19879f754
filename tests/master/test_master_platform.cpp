// The platform layer under the supervisor: command-line splitting, real
// child processes (arguments, exit codes, termination, priority, signal
// state), process handles in the multi-handle wait and in wait groups, jobs
// that kill their members when their owner ends, and the service
// dispatcher with systemd's notification protocol.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kobj/plat_kobj.h"
#include "master_test_support.h"
#include "proc/plat_proc.h"
#include "service/plat_service.h"

using namespace mtest;
using namespace std::chrono_literals;

namespace {

const std::string kChild = MASTER_TEST_CHILD;

std::string quoted_child() { return "\"" + kChild + "\""; }

std::vector<std::string> read_lines(const std::string &path) {
  std::vector<std::string> out;
  std::ifstream f(path);
  for (std::string l; std::getline(f, l);) out.push_back(l);
  return out;
}

// Starts the child program with the command line's arguments.
plat_process_information start(const std::string &args, uint32_t flags = 0) {
  plat_process_information pi;
  std::string cmd = quoted_child() + " " + args;
  uint32_t err = plat_create_process(kChild.c_str(), cmd.c_str(), true, flags, &pi);
  EXPECT_EQ(err, 0u) << cmd;
  return pi;
}

uint32_t exit_code_after_end(plat_handle h) {
  EXPECT_EQ(plat_wait_single(h, 10000), PLAT_WAIT_OBJECT_0);
  uint32_t code = 12345;
  EXPECT_EQ(plat_get_exit_code_process(h, &code), 0u);
  return code;
}

struct split_case {
  const char *line;
  std::vector<std::string> words;
};

TEST(CommandLine, SplitsByTheWindowsRules) {
  const split_case cases[] = {
      // The master's own form: quoted program, arguments each followed by a
      // space, no space after the closing quote; "-i 0" is two words.
      {"\"C:\\agent\\cv-ffc.exe\"-s -i 0 --root-dir C:\\agent ",
       {"C:\\agent\\cv-ffc.exe", "-s", "-i", "0", "--root-dir", "C:\\agent"}},
      {"prog a\tb   c", {"prog", "a", "b", "c"}},
      {"\"C:\\Program Files\\x.exe\" \"a b\" c", {"C:\\Program Files\\x.exe", "a b", "c"}},
      // The program name has no escapes.
      {"\"C:\\dir\\\" x", {"C:\\dir\\", "x"}},
      // Backslashes: literal unless before a quote.
      {"p a\\\\b c\\", {"p", "a\\\\b", "c\\"}},
      {"p a\\\\\"b c\"", {"p", "a\\b c"}},
      {"p a\\\"b", {"p", "a\"b"}},
      {"p a\\\\\\\"b", {"p", "a\\\"b"}},
      // Quotes: "" is an empty word; a doubled quote inside quotes is a
      // literal one and closes the part; three in a row outside give one.
      {"p \"\" x", {"p", "", "x"}},
      {"p \"a\"\"b c\"", {"p", "a\"b", "c"}},
      {"p \"\"\"a\"\"\"", {"p", "\"a\""}},
      {"p ab\"c d\"e", {"p", "abc de"}},
      {" p", {"", "p"}},
      {"p", {"p"}},
      {"", {}},
  };
  for (const split_case &c : cases)
    EXPECT_EQ(plat_command_line_to_argv(c.line), c.words) << c.line;
}

struct proc_fixture : ::testing::Test {
  temp_dir dir;
};

TEST_F(proc_fixture, ChildGetsTheSplitArgumentsAndItsExitCode) {
  std::string out = dir.path + "/args.txt";
  plat_process_information pi = start("args " + out + " -i 0 \"two words\" ");
  ASSERT_NE(pi.process, nullptr);
  EXPECT_EQ(plat_get_process_id(pi.process), pi.process_id);
  EXPECT_EQ(exit_code_after_end(pi.process), 0u);
  EXPECT_EQ(read_lines(out),
            (std::vector<std::string>{kChild, "args", out, "-i", "0", "two words"}));
  plat_close_handle(pi.process);

  pi = start("exit 7");
  EXPECT_EQ(exit_code_after_end(pi.process), 7u);
  EXPECT_EQ(plat_terminate_process(pi.process, 1), 5u) << "an ended process cannot be ended";
  plat_close_handle(pi.process);
}

TEST_F(proc_fixture, RunningTerminatedAndKilledProcessesReportTheirCodes) {
  plat_process_information pi = start("sleep");
  uint32_t code = 0;
  ASSERT_EQ(plat_get_exit_code_process(pi.process, &code), 0u);
  EXPECT_EQ(code, PLAT_STILL_ACTIVE);
  EXPECT_EQ(plat_wait_single(pi.process, 50), PLAT_WAIT_TIMEOUT);
  ASSERT_EQ(plat_terminate_process(pi.process, 0xFFFFFFFFu), 0u);
  EXPECT_EQ(exit_code_after_end(pi.process), 0xFFFFFFFFu);
  plat_close_handle(pi.process);

  // Killed by somebody else: 128 + the signal.
  pi = start("sleep");
  kill(static_cast<pid_t>(pi.process_id), SIGSEGV);
  EXPECT_EQ(exit_code_after_end(pi.process), 128u + SIGSEGV);
  plat_close_handle(pi.process);
}

TEST_F(proc_fixture, CreationFailuresGiveWindowsErrors) {
  std::string text = dir.path + "/text.exe";
  std::ofstream(text) << "not a program\n";
  std::string script = dir.path + "/noexec.exe";
  std::ofstream(script) << "\x01\x02\x03 garbage\n";
  chmod(script.c_str(), 0755);
  struct failure {
    std::string app;
    uint32_t error;
  } cases[] = {
      {dir.path + "/missing.exe", 2},
      {dir.path + "/no/such/dir/x.exe", 3},
      {text, 5},
      {script, 193},
  };
  for (const failure &c : cases) {
    plat_process_information pi;
    std::string cmd = "\"" + c.app + "\" ";
    EXPECT_EQ(plat_create_process(c.app.c_str(), cmd.c_str(), true, 0, &pi), c.error) << c.app;
    EXPECT_EQ(pi.process, nullptr);
  }
  plat_process_information pi;
  EXPECT_EQ(plat_create_process(kChild.c_str(), "", true, 0, &pi), 87u);
}

TEST_F(proc_fixture, BelowNormalPriorityAndCleanSignalState) {
  std::string out = dir.path + "/nice.txt";
  plat_process_information pi = start("nice " + out, PLAT_BELOW_NORMAL_PRIORITY_CLASS);
  exit_code_after_end(pi.process);
  plat_close_handle(pi.process);
  EXPECT_EQ(read_lines(out), std::vector<std::string>{std::to_string(PLAT_BELOW_NORMAL_NICE)});

  errno = 0;
  int mine = getpriority(PRIO_PROCESS, 0);
  pi = start("nice " + out);
  exit_code_after_end(pi.process);
  plat_close_handle(pi.process);
  EXPECT_EQ(read_lines(out), std::vector<std::string>{std::to_string(mine)});

  // A parent that blocks SIGTERM and ignores SIGPIPE (as the master does)
  // still gives its children the default signal state.
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &old);
  struct sigaction ign {}, old_pipe {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old_pipe);
  out = dir.path + "/signals.txt";
  pi = start("signals " + out);
  exit_code_after_end(pi.process);
  plat_close_handle(pi.process);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  EXPECT_EQ(read_lines(out), std::vector<std::string>{"0 1"});
}

TEST_F(proc_fixture, ProcessHandlesJoinTheWaitWithEvents) {
  plat_handle ev = nullptr;
  ASSERT_EQ(plat_create_event(nullptr, false, &ev), 0u);
  plat_process_information a = start("sleep");
  plat_process_information b = start("exit 3");
  plat_handle hs[3] = {a.process, b.process, ev};
  EXPECT_EQ(plat_wait_multiple(3, hs, false, 10000), PLAT_WAIT_OBJECT_0 + 1);
  plat_handle two[2] = {a.process, ev};
  EXPECT_EQ(plat_wait_multiple(2, two, false, 100), PLAT_WAIT_TIMEOUT);
  plat_set_event(ev);
  EXPECT_EQ(plat_wait_multiple(2, two, false, 10000), PLAT_WAIT_OBJECT_0 + 1);
  plat_terminate_process(a.process, 9);
  EXPECT_EQ(plat_wait_multiple(2, two, true, 10000), PLAT_WAIT_OBJECT_0);
  for (plat_handle h : {a.process, b.process, ev}) plat_close_handle(h);
}

TEST_F(proc_fixture, WaitGroupStandsForManyProcesses) {
  constexpr int kCount = 100;
  std::vector<plat_process_information> ps;
  std::vector<plat_handle> hs;
  for (int i = 0; i < kCount; ++i) {
    ps.push_back(start("sleep"));
    hs.push_back(ps.back().process);
  }
  plat_handle group = nullptr;
  ASSERT_EQ(plat_create_wait_group(kCount, hs.data(), &group), 0u);
  EXPECT_EQ(plat_wait_group_signalled(group), -1);
  EXPECT_EQ(plat_wait_single(group, 50), PLAT_WAIT_TIMEOUT);
  kill(static_cast<pid_t>(ps[73].process_id), SIGKILL);
  EXPECT_EQ(plat_wait_single(group, 10000), PLAT_WAIT_OBJECT_0);
  EXPECT_EQ(plat_wait_group_signalled(group), 73);
  plat_close_handle(group);

  plat_handle twice[2] = {hs[0], hs[0]};
  EXPECT_EQ(plat_create_wait_group(2, twice, &group), 87u);
  for (plat_process_information &p : ps) {
    plat_terminate_process(p.process, 1);
    plat_wait_single(p.process, PLAT_INFINITE);
    plat_close_handle(p.process);
  }
}

TEST_F(proc_fixture, ClosingAJobKillsItsMembersOnlyWithTheLimit) {
  for (bool kill_on_close : {true, false}) {
    plat_handle job = nullptr;
    ASSERT_EQ(plat_create_job("WindowsMasterJob", &job), 0u);
    if (kill_on_close) {
      ASSERT_EQ(plat_set_job_limit_flags(job, PLAT_JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE), 0u);
    }
    EXPECT_EQ(plat_set_job_limit_flags(job, 0x4), 87u);
    plat_process_information member = start("sleep");
    plat_process_information outsider = start("sleep");
    ASSERT_EQ(plat_assign_process_to_job(job, member.process), 0u);
    plat_close_handle(job);
    if (kill_on_close) {
      EXPECT_EQ(exit_code_after_end(member.process), 128u + SIGKILL);
    } else {
      EXPECT_EQ(plat_wait_single(member.process, 200), PLAT_WAIT_TIMEOUT);
    }
    EXPECT_EQ(plat_wait_single(outsider.process, 0), PLAT_WAIT_TIMEOUT) << "not a member";
    for (plat_handle h : {member.process, outsider.process}) {
      plat_terminate_process(h, 1);
      plat_wait_single(h, PLAT_INFINITE);
      plat_close_handle(h);
    }
  }
}

// The owner of a job is killed with SIGKILL: no member survives it, and
// neither does the keeper.
TEST_F(proc_fixture, JobMembersDieWithTheirOwnerEvenBySigkill) {
  constexpr int kMembers = 5;
  spawned owner(kChild, {"job-owner", std::to_string(kMembers)});
  std::vector<pid_t> members;
  for (int i = 0; i < kMembers; ++i) {
    std::string line = owner.next_line(10s);
    ASSERT_FALSE(line.empty()) << "the owner did not start its members";
    members.push_back(static_cast<pid_t>(std::stol(line)));
  }
  std::vector<pid_t> keepers = children_of(owner.pid, [](const proc_info &p) {
    return p.comm == "cv-job-keeper";
  });
  ASSERT_EQ(keepers.size(), 1u);
  for (pid_t m : members) EXPECT_TRUE(alive(m));
  kill(owner.pid, SIGKILL);
  owner.reap();
  for (pid_t m : members) EXPECT_TRUE(wait_gone(m, 10s)) << "member " << m << " survived";
  EXPECT_TRUE(wait_gone(keepers[0], 10s)) << "the keeper stayed";
}

// The dispatcher outside systemd answers 1063; under a notification socket
// (as systemd gives a Type=notify unit) the service reports running, and
// SIGTERM reaches the control handler on the dispatcher's other thread.
TEST_F(proc_fixture, ServiceDispatcherFollowsTheServiceManager) {
  {
    spawned plain(kChild, {"service"}, {"NOTIFY_SOCKET", "INVOCATION_ID"});
    EXPECT_EQ(plain.next_line(10s), "1063");
    EXPECT_EQ(plain.wait_exit(10s), 0);
  }
  notify_socket sock(dir.path + "/notify");
  ASSERT_TRUE(sock.ok());
  spawned svc(kChild, {"service"}, {"INVOCATION_ID"}, {"NOTIFY_SOCKET=" + sock.path});
  std::string msg = sock.next(10s);
  EXPECT_NE(msg.find("STATUS=running"), std::string::npos) << msg;
  EXPECT_NE(msg.find("READY=1"), std::string::npos) << msg;
  EXPECT_NE(msg.find("MAINPID=" + std::to_string(svc.pid)), std::string::npos) << msg;
  kill(svc.pid, SIGTERM);
  msg = sock.next(10s);
  EXPECT_NE(msg.find("STATUS=stop pending"), std::string::npos) << msg;
  EXPECT_NE(msg.find("STOPPING=1"), std::string::npos) << msg;
  EXPECT_EQ(svc.wait_exit(10s), 0) << "the stop control ended the service, not the signal";
}

}  // namespace
