// The library's session loop as a program for the session tests:
//   session_test_agent PAUSE_FD HANDLER ARGV0 [ARGS...]
// Pauses take no time; the length of each pause the loop starts is written
// to PAUSE_FD as one int64 of seconds. HANDLER "1" installs a product
// request handler ("test_echo" answers ok, "test_stop" stops the loop,
// "test_health" reports a health item, "test_unbuildable" reports one and
// answers with an output missing a required field, "test_unbuildable_error"
// likewise with an error, anything else gets 404); "0" none.
// Exits with the loop's result. Tests start it with spawn rather than
// forking themselves: a fork of the multi-threaded test process could
// leave the child a lock another thread held.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cvc_control_proto.piqi.pb.h"
#include "cvc_health.h"
#include "cvc_log.h"
#include "cvc_main.h"

namespace {

int g_pause_fd = -1;

void no_sleep(unsigned) {}

void report_pause(int64_t seconds) {
  if (write(g_pause_fd, &seconds, sizeof seconds) < 0) _exit(90);
}

int test_request_handler(const char *name, const uint8_t *, size_t) {
  if (std::strcmp(name, "test_echo") == 0) {
    send_empty_ok_response();
    return 0;
  }
  if (std::strcmp(name, "test_stop") == 0) return 1;
  if (std::strcmp(name, "test_health") == 0) {
    cvc_health_report("test_request_handler", CVC_LOG_ERROR, "TST00001",
                      CVC_ERR_KIND_WINDOWS, 5, "health probe");
    send_empty_ok_response();
    return 0;
  }
  if (std::strncmp(name, "test_unbuildable", 16) == 0) {
    cvc_health_report("test_request_handler", CVC_LOG_ERROR, "TST00002",
                      CVC_ERR_KIND_WINDOWS, 5, "health probe");
    // A version but no configuration: it has a size, yet cannot be sent.
    cvc_control_proto::config_input out;
    out.set_config_version("v-without-config");
    if (std::strcmp(name, "test_unbuildable_error") == 0)
      send_error_response(out);
    else
      send_ok_response(nullptr, &out);
    return 0;
  }
  send_protocol_error(404, "unknown test request name");
  return 0;
}

const cvc_context kPlainCtx = {"ffc", "test product", "1.0.30", "log", 1,
                               "gathernet", nullptr, nullptr, nullptr,
                               nullptr, nullptr};
const cvc_context kHandlerCtx = {"ffc", "test product", "1.0.30", "log", 1,
                                 "gathernet", test_request_handler, nullptr,
                                 nullptr, nullptr, nullptr};

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) return 92;
  g_pause_fd = std::atoi(argv[1]);
  bool with_handler = std::strcmp(argv[2], "1") == 0;
  if (!cvc_main_init(argc - 3, argv + 3, with_handler ? &kHandlerCtx : &kPlainCtx))
    return 91;
  cvc_main_set_sleep_hook(no_sleep);
  cvc_main_set_pause_observer(report_pause);
  return cvc_main_start_loop();
}
