// The other process of the supervisor tests.
//
// Started by the master under a program name (a link "cv-<name>" in the
// base directory), it plays a child by that name:
//   cv-sleeper*   runs until killed
//   cv-flap       ends at once with exit code 0
//   cv-stubborn   creates its shutdown event "stubborn", writes
//                 "stubborn.<pid>" next to itself to say the event exists,
//                 and never looks at the event again
//   cv-updater    writes "updater.<pid>" (its arguments, one a line) next to
//                 itself, then ends when a file "updater.exit" appears there,
//                 with the code written in it
// Started directly (argv[1] names the part), it serves the platform tests:
//   args FILE           writes its arguments, one a line, then exits 0
//   exit CODE           exits with CODE
//   sleep               runs until killed
//   nice FILE           writes its nice value, then exits 0
//   signals FILE        writes "<SIGTERM blocked> <SIGPIPE default>", exits 0
//   job-owner N         creates a job with kill-on-close, starts N sleeping
//                       copies of itself in it, prints their pids one a line
//                       and runs until killed
//   service             runs the service dispatcher: the service reports
//                       running, a stop control reports stop pending and
//                       ends the process with 0; prints "1063" when not
//                       started by the service manager
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "kobj/plat_kobj.h"
#include "proc/plat_proc.h"
#include "service/plat_service.h"

namespace {

std::string g_self;

std::string dir_of(const std::string &p) {
  size_t s = p.rfind('/');
  return s == std::string::npos ? "." : p.substr(0, s);
}

std::string base_of(const std::string &p) {
  size_t s = p.find_last_of("/\\");
  return s == std::string::npos ? p : p.substr(s + 1);
}

[[noreturn]] void sleep_forever() {
  for (;;) pause();
}

void write_args(const std::string &file, int argc, char **argv) {
  std::ofstream f(file);
  for (int i = 0; i < argc; ++i) f << argv[i] << "\n";
}

[[noreturn]] void updater(int argc, char **argv) {
  std::string dir = dir_of(argv[0]);
  write_args(dir + "/updater." + std::to_string(getpid()), argc, argv);
  std::string exit_file = dir + "/updater.exit";
  for (;;) {
    std::ifstream f(exit_file);
    int code = 0;
    if (f && (f >> code)) {
      f.close();
      unlink(exit_file.c_str());
      exit(code);
    }
    usleep(20000);
  }
}

plat_service_status_handle g_status = nullptr;

void report(uint32_t state) {
  plat_service_status st;
  st.service_type = PLAT_SERVICE_WIN32_OWN_PROCESS;
  st.current_state = state;
  st.controls_accepted = PLAT_SERVICE_ACCEPT_STOP;
  plat_set_service_status(g_status, &st);
}

void on_control(uint32_t control) {
  if (control != PLAT_SERVICE_CONTROL_STOP) return;
  report(PLAT_SERVICE_STOP_PENDING);
  _exit(0);
}

void service_main(int, char **) {
  uint32_t err = 0;
  g_status = plat_register_service_ctrl_handler("cv_test_service", on_control, &err);
  if (g_status == nullptr) exit(3);
  report(PLAT_SERVICE_RUNNING);
  sleep_forever();
}

int job_owner(int n) {
  plat_handle job = nullptr;
  if (plat_create_job("test job", &job) != 0) return 2;
  if (plat_set_job_limit_flags(job, PLAT_JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) != 0) return 2;
  std::string cmd = "\"" + g_self + "\" sleep";
  for (int i = 0; i < n; ++i) {
    plat_process_information pi;
    if (plat_create_process(g_self.c_str(), cmd.c_str(), true, 0, &pi) != 0) return 2;
    if (plat_assign_process_to_job(job, pi.process) != 0) return 2;
    printf("%u\n", pi.process_id);
  }
  fflush(stdout);
  sleep_forever();
}

}  // namespace

int main(int argc, char **argv) {
  g_self = argv[0];
  std::string name = base_of(argv[0]);
  if (name.rfind("cv-sleeper", 0) == 0) sleep_forever();
  if (name.rfind("cv-flap", 0) == 0) return 0;
  if (name.rfind("cv-updater", 0) == 0) updater(argc, argv);
  if (name.rfind("cv-stubborn", 0) == 0) {
    plat_handle ev = nullptr;
    plat_create_event("stubborn", false, &ev);
    if (ev == nullptr) return 2;
    std::ofstream(dir_of(argv[0]) + "/stubborn." + std::to_string(getpid())) << "ready\n";
    sleep_forever();
  }
  if (argc < 2) return 64;
  std::string part = argv[1];
  if (part == "args" && argc >= 3) {
    write_args(argv[2], argc, argv);
    return 0;
  }
  if (part == "exit" && argc >= 3) return atoi(argv[2]);
  if (part == "sleep") sleep_forever();
  if (part == "nice" && argc >= 3) {
    errno = 0;
    int v = getpriority(PRIO_PROCESS, 0);
    std::ofstream(argv[2]) << v << "\n";
    return 0;
  }
  if (part == "signals" && argc >= 3) {
    sigset_t cur;
    sigprocmask(SIG_SETMASK, nullptr, &cur);
    struct sigaction sa {};
    sigaction(SIGPIPE, nullptr, &sa);
    std::ofstream(argv[2]) << sigismember(&cur, SIGTERM) << " " << (sa.sa_handler == SIG_DFL)
                           << "\n";
    return 0;
  }
  if (part == "job-owner" && argc >= 3) return job_owner(atoi(argv[2]));
  if (part == "service") {
    static const plat_service_table_entry table[] = {{"cv_test_service", service_main},
                                                     {nullptr, nullptr}};
    uint32_t err = plat_start_service_ctrl_dispatcher(table);
    printf("%u\n", err);
    fflush(stdout);
    return 0;
  }
  return 64;
}
