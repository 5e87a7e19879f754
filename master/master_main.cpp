// cv-master: the supervising service. Until the instance supervisor is
// built it runs the master's session cycle alone: one pass of the session
// loop (which returns at its idle state), then the idle pause, and again.
#include <unistd.h>

#include "cvc_log.h"
#include "cvc_main.h"
#include "tmr_system.h"

namespace {

int master_request_handler(const char *name, const uint8_t *, size_t) {
  (void)name;
  send_protocol_error(404, "unknown unix master request name");
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  static const cvc_context ctx = {
      "master",      "Zoviriv Urevav", "1.0.30", "log", 1, "gathernet",
      master_request_handler, nullptr, nullptr, nullptr, nullptr};
  if (!cvc_main_init(argc, argv, &ctx)) {
    cvc_log(0, false, "main", CVC_LOG_ERROR, "AMD00010",
            "Unable to do cvc_main_init");
    return 1;
  }
  for (;;) {
    int rc = cvc_main_start_loop();
    if (rc != 0) return rc;
    for (uint32_t s = cvc_main_idle_timeout(); s > 0; s--) {
      sleep(1);
      if (tmr_system_shutdown_signalled()) return 0;
    }
  }
}
