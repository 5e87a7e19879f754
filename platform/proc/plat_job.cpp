// Job objects on POSIX (see plat_proc.h).
//
// A job is a keeper process forked from its owner and connected to it by a
// sequenced-packet socket pair. The owner sends the keeper its limit flags
// and, for every member, a pidfd (SCM_RIGHTS); the keeper answers each
// message with one byte. When the owner's end closes — the job handle was
// closed or the owner ended in any way, SIGKILL included, since the kernel
// closes its descriptors — the keeper reads what is still queued, kills
// every member that is still alive (through its pidfd, so a reused process
// id is never hit) when the kill-on-close limit is set, and exits.
//
// The keeper runs in the forked copy of a possibly multi-threaded owner, so
// it only makes system calls and uses no allocator. It closes every
// descriptor but its socket (so it holds nothing of the owner's: locks on
// open file descriptions stay the owner's alone), ignores the console and
// termination signals, and forgets members that have ended.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "kobj/plat_winerr.h"
#include "plat_proc.h"
#include "plat_proc_internal.h"

namespace {

constexpr int MAX_MEMBERS = 4096;
constexpr char MSG_LIMITS = 'L';
constexpr char MSG_ASSIGN = 'A';

struct job_data {
  int sock = -1;
  int keeper_pidfd = -1;  // also the handle's descriptor
  std::mutex m;           // one request/answer exchange at a time
};

int open_pidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// --- the keeper (forked child: system calls only) ----------------------------

int g_members[MAX_MEMBERS];
struct pollfd g_fds[1 + MAX_MEMBERS];

void keeper_reply(int sock, char ok) {
  ssize_t r;
  do {
    r = send(sock, &ok, 1, MSG_NOSIGNAL);
  } while (r < 0 && errno == EINTR);
}

[[noreturn]] void keeper_main(int sock) {
  // Out of the way of the standard descriptors it is about to replace.
  if (sock <= 2) {
    int moved = fcntl(sock, F_DUPFD, 3);
    if (moved < 0) _exit(1);
    sock = moved;
  }
  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull >= 0) {
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
  }
  if (sock > 3) syscall(SYS_close_range, 3u, static_cast<unsigned>(sock - 1), 0u);
  syscall(SYS_close_range, static_cast<unsigned>(sock + 1), ~0u, 0u);
  prctl(PR_SET_NAME, "cv-job-keeper", 0, 0, 0);
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  const int ignored[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2};
  for (int sig : ignored) sigaction(sig, &ign, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  int count = 0;
  uint32_t limits = 0;
  for (;;) {
    g_fds[0].fd = sock;
    g_fds[0].events = POLLIN;
    g_fds[0].revents = 0;
    for (int i = 0; i < count; ++i) {
      g_fds[1 + i].fd = g_members[i];
      g_fds[1 + i].events = POLLIN;
      g_fds[1 + i].revents = 0;
    }
    if (poll(g_fds, static_cast<nfds_t>(1 + count), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Members that ended are forgotten (last first, so that moving the
    // last entry into a freed slot never skips one still to look at).
    for (int i = count - 1; i >= 0; --i) {
      if (g_fds[1 + i].revents == 0) continue;
      close(g_members[i]);
      g_members[i] = g_members[--count];
    }
    if (g_fds[0].revents == 0) continue;
    bool closed = false;
    for (;;) {
      char buf[8];
      alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
      struct iovec iov {
        buf, sizeof buf
      };
      struct msghdr mh {};
      mh.msg_iov = &iov;
      mh.msg_iovlen = 1;
      mh.msg_control = control;
      mh.msg_controllen = sizeof control;
      ssize_t r = recvmsg(sock, &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (r <= 0) {
        closed = true;
        break;
      }
      int fd = -1;
      for (struct cmsghdr *c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
          memcpy(&fd, CMSG_DATA(c), sizeof fd);
      }
      if (buf[0] == MSG_LIMITS && r >= 5) {
        memcpy(&limits, buf + 1, sizeof limits);
        keeper_reply(sock, 1);
      } else if (buf[0] == MSG_ASSIGN && fd >= 0 && count < MAX_MEMBERS) {
        g_members[count++] = fd;
        keeper_reply(sock, 1);
      } else {
        if (fd >= 0) close(fd);
        keeper_reply(sock, 0);
      }
    }
    if (closed) break;
  }
  if ((limits & PLAT_JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) != 0) {
    for (int i = 0; i < count; ++i)
      syscall(SYS_pidfd_send_signal, g_members[i], SIGKILL, nullptr, 0u);
  }
  _exit(0);
}

// --- the owner's side ------------------------------------------------------------

void destroy_job(void *p) {
  auto *d = static_cast<job_data *>(p);
  // Closing the socket is the job's end: the keeper applies the limit and
  // exits; collect it so that it leaves no zombie.
  if (d->sock >= 0) close(d->sock);
  if (d->keeper_pidfd >= 0) {
    siginfo_t si{};
    int r;
    do {
      r = waitid(P_PIDFD, static_cast<id_t>(d->keeper_pidfd), &si, WEXITED);
    } while (r < 0 && errno == EINTR);
  }
  delete d;
}

job_data *job_of(plat_handle h) {
  if (h == nullptr || plat_handle_kind(h) != PLAT_HANDLE_JOB) return nullptr;
  return static_cast<job_data *>(plat_handle_data(h));
}

// One message to the keeper and its one-byte answer.
uint32_t keeper_request(job_data *d, const char *msg, size_t len, int pass_fd) {
  std::lock_guard<std::mutex> g(d->m);
  struct iovec iov {
    const_cast<char *>(msg), len
  };
  struct msghdr mh {};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  if (pass_fd >= 0) {
    memset(control, 0, sizeof control);
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    struct cmsghdr *c = CMSG_FIRSTHDR(&mh);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &pass_fd, sizeof pass_fd);
  }
  ssize_t r;
  do {
    r = sendmsg(d->sock, &mh, MSG_NOSIGNAL);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return plat_errno_to_winerr(errno);
  char ok = 0;
  do {
    r = recv(d->sock, &ok, 1, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return plat_errno_to_winerr(errno);
  if (r == 0) return PLAT_ERROR_INVALID_HANDLE;  // the keeper is gone
  return ok == 1 ? 0u : static_cast<uint32_t>(PLAT_ERROR_NOT_ENOUGH_MEMORY);
}

}  // namespace

uint32_t plat_create_job(const char *name, plat_handle *out) {
  (void)name;
  if (out == nullptr) return PLAT_ERROR_INVALID_PARAMETER;
  *out = nullptr;
  auto *d = new (std::nothrow) job_data();
  if (d == nullptr) return PLAT_ERROR_NOT_ENOUGH_MEMORY;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
    int e = errno;
    delete d;
    return plat_errno_to_winerr(e);
  }
  pid_t pid = fork();
  if (pid == 0) {
    close(sv[0]);
    keeper_main(sv[1]);
  }
  int e = errno;
  close(sv[1]);
  if (pid < 0) {
    close(sv[0]);
    delete d;
    return plat_errno_to_winerr(e);
  }
  int pidfd = open_pidfd(pid);
  if (pidfd < 0) {
    e = errno;
    close(sv[0]);  // the keeper sees the end and exits
    waitpid(pid, nullptr, 0);
    delete d;
    return plat_errno_to_winerr(e);
  }
  d->sock = sv[0];
  d->keeper_pidfd = pidfd;
  plat_handle h = plat_make_fd_handle(PLAT_HANDLE_JOB, pidfd, d, destroy_job);
  if (h == nullptr) {
    close(sv[0]);
    waitpid(pid, nullptr, 0);
    close(pidfd);
    delete d;
    return PLAT_ERROR_NOT_ENOUGH_MEMORY;
  }
  *out = h;
  return 0;
}

uint32_t plat_set_job_limit_flags(plat_handle job, uint32_t limit_flags) {
  job_data *d = job_of(job);
  if (d == nullptr) return PLAT_ERROR_INVALID_HANDLE;
  if ((limit_flags & ~PLAT_JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) != 0)
    return PLAT_ERROR_INVALID_PARAMETER;
  char msg[5];
  msg[0] = MSG_LIMITS;
  memcpy(msg + 1, &limit_flags, sizeof limit_flags);
  return keeper_request(d, msg, sizeof msg, -1);
}

uint32_t plat_assign_process_to_job(plat_handle job, plat_handle process) {
  job_data *d = job_of(job);
  plat_process_data *p = plat_process_data_of(process);
  if (d == nullptr || p == nullptr) return PLAT_ERROR_INVALID_HANDLE;
  {
    std::lock_guard<std::mutex> g(p->m);
    if (p->reaped) return PLAT_ERROR_ACCESS_DENIED;
  }
  const char msg[1] = {MSG_ASSIGN};
  return keeper_request(d, msg, sizeof msg, plat_handle_fd(process));
}
