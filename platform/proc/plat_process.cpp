// Process creation, exit codes and termination on POSIX (see plat_proc.h).
//
// A process is created with fork and exec; between the two the child only
// makes async-signal-safe calls (signal mask and actions, priority, exec).
// Exec failures travel back to the parent over a close-on-exec pipe, so
// that creation fails with the reason instead of leaving a child that
// exits at once. The handle is a pidfd opened right after the fork, while
// the child cannot yet have been reaped, so it can never name another
// process.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <new>

#include "fs/plat_path.h"
#include "kobj/plat_winerr.h"
#include "plat_proc.h"
#include "plat_proc_internal.h"

extern char **environ;

namespace {

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

int open_pidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

uint32_t errno_to_create_error(int err) {
  if (err == ENOEXEC) return PLAT_ERROR_BAD_EXE_FORMAT;
  if (err == EPERM) return PLAT_ERROR_ACCESS_DENIED;
  if (err == EAGAIN) return PLAT_ERROR_NOT_ENOUGH_MEMORY;
  return plat_errno_to_winerr(err);
}

void destroy_process_data(void *p) {
  auto *d = static_cast<plat_process_data *>(p);
  // Collect a child that has already ended, so that it leaves no zombie;
  // one still running is left alone, as closing a handle never ends a
  // process.
  if (!d->reaped && d->pid > 0) {
    siginfo_t si{};
    waitid(P_PID, static_cast<id_t>(d->pid), &si, WEXITED | WNOHANG);
  }
  delete d;
}

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void exec_child(const char *path, char *const *argv, uint32_t flags, int err_fd) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    sigaction(sig, &dfl, nullptr);
  }
  if ((flags & PLAT_BELOW_NORMAL_PRIORITY_CLASS) != 0)
    setpriority(PRIO_PROCESS, 0, PLAT_BELOW_NORMAL_NICE);
  // Nothing of the parent's but the standard descriptors passes the exec.
  syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
  execve(path, argv, environ);
  int e = errno;
  ssize_t w;
  do {
    w = write(err_fd, &e, sizeof e);
  } while (w < 0 && errno == EINTR);
  _exit(127);
}

}  // namespace

plat_process_data *plat_process_data_of(plat_handle h) {
  if (h == nullptr || plat_handle_kind(h) != PLAT_HANDLE_PROCESS) return nullptr;
  return static_cast<plat_process_data *>(plat_handle_data(h));
}

uint32_t plat_create_process(const char *application, const char *command_line,
                             bool inherit_handles, uint32_t creation_flags,
                             plat_process_information *out) {
  (void)inherit_handles;
  if (out == nullptr || application == nullptr || *application == '\0')
    return PLAT_ERROR_INVALID_PARAMETER;
  *out = {};
  std::vector<std::string> words = plat_command_line_to_argv(command_line);
  if (words.empty()) return PLAT_ERROR_INVALID_PARAMETER;
  std::string path = plat_path_to_native(application);
  std::vector<char *> argv;
  argv.reserve(words.size() + 1);
  for (std::string &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  auto *data = new (std::nothrow) plat_process_data();
  if (data == nullptr) return PLAT_ERROR_NOT_ENOUGH_MEMORY;
  int errpipe[2];
  if (pipe2(errpipe, O_CLOEXEC) != 0) {
    int e = errno;
    delete data;
    return errno_to_create_error(e);
  }
  pid_t pid = fork();
  if (pid == 0) exec_child(path.c_str(), argv.data(), creation_flags, errpipe[1]);
  int fork_errno = errno;
  close(errpipe[1]);
  if (pid < 0) {
    close(errpipe[0]);
    delete data;
    return errno_to_create_error(fork_errno);
  }
  int child_errno = 0;
  ssize_t r;
  do {
    r = read(errpipe[0], &child_errno, sizeof child_errno);
  } while (r < 0 && errno == EINTR);
  close(errpipe[0]);
  if (r == static_cast<ssize_t>(sizeof child_errno)) {
    waitpid(pid, nullptr, 0);
    delete data;
    // A missing file in a missing folder is a missing path, as on Windows.
    if (child_errno == ENOENT) {
      size_t slash = path.rfind('/');
      struct stat st;
      if (slash != std::string::npos && slash > 0 &&
          stat(path.substr(0, slash).c_str(), &st) != 0)
        return PLAT_ERROR_PATH_NOT_FOUND;
    }
    return errno_to_create_error(child_errno);
  }
  int pidfd = open_pidfd(pid);
  if (pidfd < 0) {
    int e = errno;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    delete data;
    return errno_to_create_error(e);
  }
  data->pid = pid;
  plat_handle h = plat_make_fd_handle(PLAT_HANDLE_PROCESS, pidfd, data, destroy_process_data);
  if (h == nullptr) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(pidfd);
    delete data;
    return PLAT_ERROR_NOT_ENOUGH_MEMORY;
  }
  out->process = h;
  out->process_id = static_cast<uint32_t>(pid);
  return 0;
}

uint32_t plat_get_exit_code_process(plat_handle process, uint32_t *exit_code) {
  plat_process_data *d = plat_process_data_of(process);
  if (d == nullptr || exit_code == nullptr) return PLAT_ERROR_INVALID_HANDLE;
  std::lock_guard<std::mutex> g(d->m);
  if (!d->reaped) {
    siginfo_t si{};
    int r;
    do {
      r = waitid(P_PIDFD, static_cast<id_t>(plat_handle_fd(process)), &si, WEXITED | WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return plat_errno_to_winerr(errno);
    if (si.si_pid == 0) {
      *exit_code = PLAT_STILL_ACTIVE;
      return 0;
    }
    d->reaped = true;
    if (si.si_code == CLD_EXITED)
      d->exit_code = static_cast<uint32_t>(si.si_status);
    else if (d->terminated && si.si_status == SIGKILL)
      d->exit_code = d->terminate_code;
    else
      d->exit_code = 128u + static_cast<uint32_t>(si.si_status);
  }
  *exit_code = d->exit_code;
  return 0;
}

uint32_t plat_terminate_process(plat_handle process, uint32_t exit_code) {
  plat_process_data *d = plat_process_data_of(process);
  if (d == nullptr) return PLAT_ERROR_INVALID_HANDLE;
  std::lock_guard<std::mutex> g(d->m);
  if (d->reaped) return PLAT_ERROR_ACCESS_DENIED;
  siginfo_t si{};
  if (waitid(P_PIDFD, static_cast<id_t>(plat_handle_fd(process)), &si,
             WEXITED | WNOHANG | WNOWAIT) == 0 &&
      si.si_pid != 0)
    return PLAT_ERROR_ACCESS_DENIED;  // already ended
  d->terminated = true;
  d->terminate_code = exit_code;
  if (syscall(SYS_pidfd_send_signal, plat_handle_fd(process), SIGKILL, nullptr, 0) != 0) {
    int e = errno;
    d->terminated = false;
    return e == ESRCH ? PLAT_ERROR_ACCESS_DENIED : plat_errno_to_winerr(e);
  }
  return 0;
}

uint32_t plat_get_process_id(plat_handle process) {
  plat_process_data *d = plat_process_data_of(process);
  return d == nullptr ? 0 : static_cast<uint32_t>(d->pid);
}
