// cv-elc: the event-log collector. Runs the controller session once.
#include <cstdio>
#include <cstring>

#include "cvc_log.h"
#include "cvc_main.h"

namespace {

int elc_request_handler(const char *name, const uint8_t *, size_t) {
  // The event-log requests are answered once the collector is built.
  (void)name;
  send_protocol_error(404, "unknown elc request name");
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 2 && std::strncmp(argv[1], "-v", 2) == 0) {
    std::printf("Radozev AvivoVuv Eradoduvu z2\n");
    std::printf("version %s\n", "1.0.30");
    return 0;
  }
  static const cvc_context ctx = {
      "elc",         "Dodiv Oza Videreved", "1.0.30", "log", 1, "gathernet",
      elc_request_handler, nullptr, nullptr, nullptr, nullptr};
  if (!cvc_main_init(argc, argv, &ctx)) {
    cvc_log(0, false, "main", CVC_LOG_ERROR, "ELC02804",
            "Unable to do cvc_main_init");
    return 1;
  }
  cvc_main_start_loop();
  return 0;
}
