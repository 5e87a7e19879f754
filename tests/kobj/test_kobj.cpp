// Kernel objects: events and mutexes shared between real processes of one
// machine root, and the wait over several handles.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "kobj/plat_kobj.h"
#include "spawned_process.h"
#include "kobj/plat_winerr.h"

namespace {

// Every test runs in a machine root of its own.
class Kobj : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kobj-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("CVSYS_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    for (plat_handle h : handles_) plat_close_handle(h);
    std::filesystem::remove_all(root_);
  }
  plat_handle keep(plat_handle h) {
    handles_.push_back(h);
    return h;
  }
  plat_handle event(const char *name, bool initial = false) {
    plat_handle h = nullptr;
    uint32_t r = plat_create_event(name, initial, &h);
    EXPECT_TRUE(r == 0 || r == PLAT_ERROR_ALREADY_EXISTS) << r;
    return keep(h);
  }
  plat_handle mutex(const char *name) {
    plat_handle h = nullptr;
    uint32_t r = plat_create_mutex(name, false, &h);
    EXPECT_TRUE(r == 0 || r == PLAT_ERROR_ALREADY_EXISTS) << r;
    return keep(h);
  }
  std::string root_;
  std::vector<plat_handle> handles_;
};

TEST_F(Kobj, EventSetInAnotherProcessWakesABlockedWaiter) {
  plat_handle ev = event("Global\\stop-1");
  plat_handle other = event("other");
  std::thread setter([] {
    // Give the main thread time to block first.
    usleep(200 * 1000);
    spawned h(KOBJ_HELPER, {"set-event", "GLOBAL\\STOP-1"});
    EXPECT_EQ(h.next(), 0);
  });
  plat_handle both[] = {other, ev};
  EXPECT_EQ(plat_wait_multiple(2, both, false, 20000), PLAT_WAIT_OBJECT_0 + 1);
  setter.join();
  // Manual reset: it stays signalled for every later wait until reset.
  EXPECT_EQ(plat_wait_single(ev, 0), PLAT_WAIT_OBJECT_0);
  EXPECT_EQ(plat_reset_event(ev), 0u);
  EXPECT_EQ(plat_wait_single(ev, 0), PLAT_WAIT_TIMEOUT);
}

TEST_F(Kobj, SecondCreatorGetsAlreadyExistsAndSharesTheEvent) {
  plat_handle ev = nullptr;
  ASSERT_EQ(plat_create_event("instance-7", false, &ev), 0u);
  keep(ev);
  spawned h(KOBJ_HELPER, {"create-event", "instance-7", "20000"});
  EXPECT_EQ(h.next(), PLAT_ERROR_ALREADY_EXISTS);
  // One set reaches both processes.
  ASSERT_EQ(plat_set_event(ev), 0u);
  EXPECT_EQ(h.next(), PLAT_WAIT_OBJECT_0);
  EXPECT_EQ(h.wait_exit(), 0);

  // Within one process as well, under another spelling of the name.
  plat_handle again = nullptr;
  EXPECT_EQ(plat_create_event("Local\\INSTANCE-7", false, &again), PLAT_ERROR_ALREADY_EXISTS);
  keep(again);
  EXPECT_EQ(plat_wait_single(again, 0), PLAT_WAIT_OBJECT_0);
}

TEST_F(Kobj, ObjectEndsWithItsLastHolder) {
  {
    // A process sets the event and ends: nobody holds it any more, so the
    // next creator gets a new, non-signalled event, not a stale one.
    spawned h(KOBJ_HELPER, {"create-event", "instance-3", "0"});
    EXPECT_EQ(h.next(), 0);
    EXPECT_EQ(h.next(), PLAT_WAIT_TIMEOUT);
    EXPECT_EQ(h.wait_exit(), 0);
  }
  plat_handle ev = nullptr;
  ASSERT_EQ(plat_create_event("instance-3", true, &ev), 0u);
  plat_close_handle(ev);
  plat_handle h = nullptr;
  EXPECT_EQ(plat_open_event("instance-3", &h), PLAT_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(h, nullptr);
  ASSERT_EQ(plat_create_event("instance-3", false, &ev), 0u);
  keep(ev);
  EXPECT_EQ(plat_wait_single(ev, 0), PLAT_WAIT_TIMEOUT);
  EXPECT_TRUE(std::filesystem::is_empty(root_ + "/run") == false);
}

TEST_F(Kobj, NamesAreScopedByMachineRootAndKind) {
  plat_handle m = mutex("Global\\cvc_lock");
  (void)m;
  plat_handle h = nullptr;
  // Events and mutexes share one namespace.
  EXPECT_EQ(plat_create_event("global\\CVC_LOCK", false, &h), PLAT_ERROR_INVALID_HANDLE);
  EXPECT_EQ(plat_open_event("cvc_lock", &h), PLAT_ERROR_INVALID_HANDLE);
  EXPECT_EQ(h, nullptr);
  // Another machine root is another machine.
  char tmpl[] = "/tmp/kobj-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  setenv("CVSYS_ROOT", tmpl, 1);
  EXPECT_EQ(plat_create_mutex("Global\\cvc_lock", false, &h), 0u);
  plat_close_handle(h);
  setenv("CVSYS_ROOT", root_.c_str(), 1);
  std::filesystem::remove_all(tmpl);
  // A machine root that does not exist has no objects.
  setenv("CVSYS_ROOT", "/nonexistent/kobj-root", 1);
  EXPECT_EQ(plat_create_event("x", false, &h), PLAT_ERROR_PATH_NOT_FOUND);
  setenv("CVSYS_ROOT", root_.c_str(), 1);
}

TEST_F(Kobj, WaitAnyWaitAllAndTimeout) {
  plat_handle ev[3] = {event("a"), event("b"), event("c")};
  struct {
    bool state[3];
    bool all;
    uint32_t expected;
  } cases[] = {
      {{false, false, false}, false, PLAT_WAIT_TIMEOUT},
      {{false, true, true}, false, PLAT_WAIT_OBJECT_0 + 1},  // lowest index wins
      {{false, false, true}, false, PLAT_WAIT_OBJECT_0 + 2},
      {{true, true, false}, true, PLAT_WAIT_TIMEOUT},
      {{true, true, true}, true, PLAT_WAIT_OBJECT_0},
  };
  for (const auto &c : cases) {
    for (int i = 0; i < 3; ++i)
      c.state[i] ? plat_set_event(ev[i]) : plat_reset_event(ev[i]);
    for (uint32_t timeout : {0u, 50u})
      EXPECT_EQ(plat_wait_multiple(3, ev, c.all, timeout), c.expected)
          << c.state[0] << c.state[1] << c.state[2] << " all=" << c.all << " t=" << timeout;
  }
  plat_handle dup[] = {ev[0], ev[0]};
  EXPECT_EQ(plat_wait_multiple(2, dup, true, 0), PLAT_WAIT_FAILED);
  EXPECT_EQ(plat_kobj_last_error(), PLAT_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(plat_wait_multiple(0, ev, false, 0), PLAT_WAIT_FAILED);
}

TEST_F(Kobj, WaitAllTakesNoMutexUnlessItTakesAll) {
  plat_handle free_m = mutex("free");
  plat_handle held_m = mutex("held");
  plat_handle ready = event("ready");
  spawned holder(KOBJ_HELPER, {"hold-mutex", "held", "ready"});
  EXPECT_EQ(holder.next(), PLAT_WAIT_OBJECT_0);
  ASSERT_EQ(plat_wait_single(ready, 20000), PLAT_WAIT_OBJECT_0);

  plat_handle both[] = {free_m, held_m};
  EXPECT_EQ(plat_wait_multiple(2, both, true, 100), PLAT_WAIT_TIMEOUT);
  {
    // The free mutex was left free for others.
    spawned probe(KOBJ_HELPER, {"try-mutex", "free"});
    EXPECT_EQ(probe.next(), PLAT_WAIT_OBJECT_0);
  }
  // Once the holder is gone, the wait-all takes both, the held one as
  // abandoned.
  std::thread killer([&] {
    usleep(200 * 1000);
    holder.kill_now();
  });
  EXPECT_EQ(plat_wait_multiple(2, both, true, 20000), PLAT_WAIT_ABANDONED_0 + 1);
  killer.join();
  {
    spawned probe(KOBJ_HELPER, {"try-mutex", "held"});
    EXPECT_EQ(probe.next(), PLAT_WAIT_TIMEOUT);
  }
  EXPECT_EQ(plat_release_mutex(held_m), 0u);
  EXPECT_EQ(plat_release_mutex(free_m), 0u);
}

TEST_F(Kobj, MutexOfAKilledOwnerIsAcquiredAsAbandoned) {
  plat_handle m = mutex("Global\\cvc_lock");
  plat_handle ready = event("ready");
  spawned holder(KOBJ_HELPER, {"hold-mutex", "Global\\cvc_lock", "ready"});
  EXPECT_EQ(holder.next(), PLAT_WAIT_OBJECT_0);
  ASSERT_EQ(plat_wait_single(ready, 20000), PLAT_WAIT_OBJECT_0);
  EXPECT_EQ(plat_wait_single(m, 0), PLAT_WAIT_TIMEOUT);
  std::thread killer([&] {
    usleep(200 * 1000);
    holder.kill_now();
  });
  // Blocked in the wait when the owner dies.
  EXPECT_EQ(plat_wait_single(m, 20000), PLAT_WAIT_ABANDONED_0);
  killer.join();
  // Abandoned once only: released normally, it is an ordinary mutex again.
  EXPECT_EQ(plat_release_mutex(m), 0u);
  EXPECT_EQ(plat_wait_single(m, 0), PLAT_WAIT_OBJECT_0);
  EXPECT_EQ(plat_release_mutex(m), 0u);

  // The same for an owner that exits normally without releasing.
  {
    spawned h(KOBJ_HELPER, {"exit-holding", "Global\\cvc_lock"});
    EXPECT_EQ(h.next(), PLAT_WAIT_OBJECT_0);
    EXPECT_EQ(h.wait_exit(), 0);
  }
  EXPECT_EQ(plat_wait_single(m, 0), PLAT_WAIT_ABANDONED_0);
  EXPECT_EQ(plat_release_mutex(m), 0u);
}

TEST_F(Kobj, MutexIsRecursiveForItsOwnerThreadOnly) {
  plat_handle m = mutex("recursive");
  plat_handle second = mutex("recursive");  // another handle, same mutex
  ASSERT_EQ(plat_wait_single(m, 0), PLAT_WAIT_OBJECT_0);
  ASSERT_EQ(plat_wait_single(second, 0), PLAT_WAIT_OBJECT_0);
  uint32_t other_release = 0, other_wait = 0, later_wait = 0;
  std::thread other([&] {
    other_release = plat_release_mutex(m);
    other_wait = plat_wait_single(m, 0);
    // Blocks until the owner thread has released both levels.
    later_wait = plat_wait_single(second, 20000);
    plat_release_mutex(second);
  });
  usleep(100 * 1000);
  EXPECT_EQ(plat_release_mutex(second), 0u);
  usleep(100 * 1000);
  EXPECT_EQ(plat_release_mutex(m), 0u);
  other.join();
  EXPECT_EQ(other_release, PLAT_ERROR_NOT_OWNER);
  EXPECT_EQ(other_wait, PLAT_WAIT_TIMEOUT);
  EXPECT_EQ(later_wait, PLAT_WAIT_OBJECT_0);
  EXPECT_EQ(plat_release_mutex(m), PLAT_ERROR_NOT_OWNER);
}

TEST_F(Kobj, UnnamedMutexAndEventJoinWaitAll) {
  plat_handle lib = nullptr, ev = nullptr;
  ASSERT_EQ(plat_create_mutex(nullptr, false, &lib), 0u);
  keep(lib);
  ASSERT_EQ(plat_create_event(nullptr, false, &ev), 0u);
  keep(ev);
  plat_handle both[] = {lib, ev};
  std::thread setter([&] {
    usleep(100 * 1000);
    plat_set_event(ev);
  });
  EXPECT_EQ(plat_wait_multiple(2, both, true, 20000), PLAT_WAIT_OBJECT_0);
  setter.join();
  EXPECT_EQ(plat_release_mutex(lib), 0u);
}

TEST_F(Kobj, ProcessDescriptorJoinsTheWait) {
  plat_handle ev = event("never");
  spawned child(KOBJ_HELPER, {"create-event", "short-lived", "100"});
  int pfd = static_cast<int>(syscall(SYS_pidfd_open, child.pid, 0));
  ASSERT_GE(pfd, 0);
  int destroyed = 0;
  plat_handle proc = plat_make_fd_handle(
      PLAT_HANDLE_PROCESS, pfd, &destroyed, [](void *d) { ++*static_cast<int *>(d); });
  ASSERT_NE(proc, nullptr);
  EXPECT_EQ(plat_handle_kind(proc), PLAT_HANDLE_PROCESS);
  EXPECT_EQ(plat_handle_fd(proc), pfd);
  plat_handle both[] = {ev, proc};
  EXPECT_EQ(plat_wait_multiple(2, both, false, 20000), PLAT_WAIT_OBJECT_0 + 1);
  plat_close_handle(proc);
  EXPECT_EQ(destroyed, 1);
}

}  // namespace
