// cv-ffc: the flat-file collector. Runs the controller session for ever,
// pausing a minute whenever the session loop gives up.
#include <unistd.h>

#include <cstring>

#include "cvc_log.h"
#include "cvc_main.h"

namespace {

int ffc_request_handler(const char *name, const uint8_t *, size_t) {
  // The collection requests are answered once the collector is built.
  (void)name;
  send_protocol_error(404, "unknown request name");
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  static const cvc_context ctx = {
      "ffc",         "Dodo Zaru Vavevevor", "1.0.30", "log", 1, "gathernet",
      ffc_request_handler, nullptr, nullptr, nullptr, nullptr};
  if (!cvc_main_init(argc, argv, &ctx)) return 1;
  for (;;) {
    int rc = cvc_main_start_loop();
    cvc_log(0, false, "main", CVC_LOG_WARNING, "FFC00016",
            "cvc_main_start_loop exited with %d", rc);
    sleep(60);
  }
}
