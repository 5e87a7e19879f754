// cv-master: the supervising service. Its main hands the library its
// context, keeps the parameters it passes on to its children, relaunches a
// staged copy of itself when there is one, and then becomes the service
// "cv_log_agent" (or runs the same work standalone from a console).
#include <cstdio>

#include "cvc_config.h"
#include "cvc_log.h"
#include "cvc_main.h"
#include "master_commands.h"
#include "master_instances.h"
#include "master_service.h"
#include "master_update.h"

namespace {

// Stops every instance, then reports the service stopped.
void master_shutdown_handler() {
  master_commands_stop_all_instances();
  master_service_report_stopped();
}

void master_print_config_handler() {
  // A stored configuration of an agent that is not registered is not in
  // force; only the service's real start removes it, printing leaves it.
  const cvc_config_t *cfg = cvc_config_get();
  if ((cfg->mode == CVC_MODE_AGENT || cfg->mode == CVC_MODE_REMOTE) && !cvc_config_is_registered())
    return;
  if (!master_commands_load_stored_config()) return;
  std::printf("\n*** %s config ***\n\n", "master.conf");
  std::printf("%s", master_commands_stored_config().DebugString().c_str());
}

const char *master_config_version_handler() {
  if (!master_commands_load_stored_config()) return nullptr;
  const master_proto::config_input &c = master_commands_stored_config();
  return c.has_config_version() ? c.config_version().c_str() : nullptr;
}

}  // namespace

int main(int argc, char **argv) {
  static const cvc_context ctx = {"master",
                                  "Zoviriv Urevav",
                                  "1.0.30",
                                  "log",
                                  1,
                                  "gathernet",
                                  master_commands_dispatch,
                                  nullptr,
                                  master_shutdown_handler,
                                  master_print_config_handler,
                                  master_config_version_handler};
  if (!cvc_main_init(argc, argv, &ctx)) {
    cvc_logm("main", CVC_LOG_ERROR, "AMD00010", "Unable to do cvc_main_init");
    return 1;
  }
  master_set_stored_params(argc, argv);
  master_set_base_directory();
  start_updated_version(argc > 0 ? argv[0] : "");
  windows_master_start();
  return 0;
}
