// The other agent process of the system-services tests. It runs in the
// machine root named by CVSYS_ROOT and prints its results on standard
// output, one number per line.
//
//   hold-global READY      take the global lock, set event READY, wait for
//                          ever (the test kills it)
//   try-global             try the global lock without waiting: prints the
//                          wait result (and releases it when taken)
//   shutdown-init ID MS    create the shutdown event for instance ID: prints
//                          the result (1/0) and the Windows error logged with
//                          TMR00207 (0 when none); then watches the event up
//                          to MS milliseconds: prints 1 when it was
//                          signalled and the shutdown flag is set, else 0
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kobj/plat_kobj.h"
#include "log_capture.h"
#include "tmr_system.h"

int main(int argc, char **argv) {
  if (argc < 2) return 64;
  setvbuf(stdout, nullptr, _IONBF, 0);
  tmr_system_init(argv[0]);
  const char *cmd = argv[1];
  if (strcmp(cmd, "hold-global") == 0 && argc == 3) {
    cvc_global_lock();
    plat_handle ready = nullptr;
    plat_create_event(argv[2], false, &ready);
    plat_set_event(ready);
    for (;;) pause();
  }
  if (strcmp(cmd, "try-global") == 0) {
    plat_handle m = nullptr;
    plat_open_mutex("Global\\cvc_lock", &m);
    uint32_t r = plat_wait_single(m, 0);
    if (r == PLAT_WAIT_OBJECT_0 || r == PLAT_WAIT_ABANDONED_0) plat_release_mutex(m);
    printf("%u\n", r);
    plat_close_handle(m);
    return 0;
  }
  if (strcmp(cmd, "shutdown-init") == 0 && argc == 4) {
    log_capture_start(std::string(getenv("CVSYS_ROOT")) + "/helper-" + std::to_string(getpid()) + ".log");
    printf("%d\n", tmr_system_shutdown_init(argv[2]) ? 1 : 0);
    std::string line = log_capture_find("TMR00207E [tmr_system_shutdown_init] ");
    unsigned err = 0;
    size_t at = line.find(": (");
    if (at != std::string::npos) err = static_cast<unsigned>(atoi(line.c_str() + at + 3));
    printf("%u\n", err);
    for (int waited = 0; waited <= atoi(argv[3]); waited += 10) {
      if (tmr_system_shutdown_signalled()) {
        printf("%d\n", tmr_system_shutdown_flag() ? 1 : 0);
        return 0;
      }
      usleep(10 * 1000);
    }
    printf("0\n");
    return 0;
  }
  return 64;
}
