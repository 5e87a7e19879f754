// cv-elc: the event-log collector. Prepares its hosts from the stored
// configuration and its batch buffer, then runs the controller session
// once.
#include <cstdio>
#include <cstring>

#include "cvc_log.h"
#include "cvc_main.h"
#include "elc_handlers.h"

int main(int argc, char **argv) {
  const char *func = "main";
  if (argc == 2 && std::strncmp(argv[1], "-v", 2) == 0) {
    std::printf("Radozev AvivoVuv Eradoduvu z2\n");
    std::printf("version %s\n", "1.0.30");
    return 0;
  }
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  static const cvc_context ctx = {
      "elc",          "Dodiv Oza Videreved", "1.0.30", "log", 1, "gathernet",
      elc_request_handler, nullptr, nullptr, elc_print_config, elc_app_config_version};
  if (!cvc_main_init(argc, argv, &ctx)) {
    cvc_logm(func, CVC_LOG_ERROR, "ELC02804", "Unable to do cvc_main_init");
    return 1;
  }
  if (!elc_process_init()) {
    cvc_logm(func, CVC_LOG_ERROR, "ELC02805", "Unable to do elc_process_init");
    return -1;
  }
  elc_batch_init();
  cvc_main_start_loop();
  return 0;
}
