// cv-ffc: the flat-file collector. Prepares its sources from the stored
// configuration and its batch buffer, then runs the controller session for
// ever, pausing a minute whenever the session loop gives up.
#include <unistd.h>

#include "cvc_heap.h"
#include "cvc_log.h"
#include "cvc_main.h"
#include "ffc_handlers.h"
#include "ffc_sources.h"
#include "ffc_time.h"

int main(int argc, char **argv) {
  static const cvc_context ctx = {
      "ffc",          "Dodo Zaru Vavevevor", "1.0.30", "log", 1, "gathernet",
      ffc_request_handler, nullptr, nullptr, ffc_print_config, ffc_app_config_version};
  cvc_heap_init();
  ffc_set_token_release(ffc_release_token);
  if (!cvc_main_init(argc, argv, &ctx)) return 1;
  ffc_load_local_settings();
  ffc_load_stored_config();
  ffc_batch_init();
  if (!ffc_date_builtin_init()) {
    cvc_logm("main", CVC_LOG_ERROR, "FFC00022",
             "Internal error: unable to initialize date parsers.");
    return 1;
  }
  for (;;) {
    const int rc = cvc_main_start_loop();
    cvc_logm("main", CVC_LOG_WARNING, "FFC00016", "cvc_main_start_loop exited with %d", rc);
    sleep(60);
  }
}
