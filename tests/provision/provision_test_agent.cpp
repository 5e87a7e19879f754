// The library of cv-master as a program for the provisioning tests:
//   provision_test_agent init ARGV0 ARGS...   start-up only (a command such
//                                             as "provision" ends the
//                                             process itself; else 99)
//   provision_test_agent loop ARGV0 ARGS...   start-up, then one pass of the
//                                             master's session loop (pauses
//                                             take no time); exits with its
//                                             result (91: start-up failed)
// Tests start it with spawn rather than forking themselves: a fork of the
// multi-threaded test process could leave the child a lock another thread
// held.
#include <cstring>

#include "cvc_main.h"

namespace {

const cvc_context kCtx = {"ffc",   "test product", "1.0.30", "log",   1,      "gathernet",
                          nullptr, nullptr,        nullptr,  nullptr, nullptr};

void no_sleep(unsigned) {}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) return 92;
  bool loop = std::strcmp(argv[1], "loop") == 0;
  if (!cvc_main_init(argc - 2, argv + 2, &kCtx)) return 91;
  if (!loop) return 99;
  cvc_main_set_sleep_hook(no_sleep);
  return cvc_main_start_loop();
}
