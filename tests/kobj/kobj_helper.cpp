// The other process of the kernel-object tests. One command per run; it
// prints the results of its calls on standard output, one per line, and
// runs in the machine root named by CVSYS_ROOT like any agent process.
//
//   set-event NAME              open NAME and set it
//   create-event NAME MS        create NAME, print the result, wait up to MS
//                               for it and print the wait result
//   hold-mutex NAME READY       create NAME, take it, set event READY, then
//                               wait for ever (the test kills it)
//   exit-holding NAME           take mutex NAME and exit without releasing
//   try-mutex NAME              print the result of a wait of 0 ms on NAME
//                               (and release the mutex when taken)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kobj/plat_kobj.h"

int main(int argc, char **argv) {
  if (argc < 3) return 64;
  const char *cmd = argv[1];
  const char *name = argv[2];
  plat_handle h = nullptr;
  setvbuf(stdout, nullptr, _IONBF, 0);
  if (strcmp(cmd, "set-event") == 0) {
    uint32_t r = plat_open_event(name, &h);
    if (r == 0) r = plat_set_event(h);
    printf("%u\n", r);
    plat_close_handle(h);
    return 0;
  }
  if (strcmp(cmd, "create-event") == 0 && argc == 4) {
    printf("%u\n", plat_create_event(name, false, &h));
    printf("%u\n", plat_wait_single(h, static_cast<uint32_t>(atoi(argv[3]))));
    plat_close_handle(h);
    return 0;
  }
  if (strcmp(cmd, "hold-mutex") == 0 && argc == 4) {
    plat_handle ready = nullptr;
    plat_create_mutex(name, false, &h);
    printf("%u\n", plat_wait_single(h, PLAT_INFINITE));
    plat_create_event(argv[3], false, &ready);
    plat_set_event(ready);
    for (;;) pause();
  }
  if (strcmp(cmd, "exit-holding") == 0) {
    plat_create_mutex(name, false, &h);
    printf("%u\n", plat_wait_single(h, PLAT_INFINITE));
    _exit(0);
  }
  if (strcmp(cmd, "try-mutex") == 0) {
    plat_create_mutex(name, false, &h);
    uint32_t r = plat_wait_single(h, 0);
    if (r == PLAT_WAIT_OBJECT_0 || r == PLAT_WAIT_ABANDONED_0) plat_release_mutex(h);
    printf("%u\n", r);
    plat_close_handle(h);
    return 0;
  }
  return 64;
}
