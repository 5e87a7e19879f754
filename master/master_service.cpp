// The master's service entry (see master_service.h).
#include "master_service.h"

#include <cerrno>
#include <cstdlib>

#include "cvc_log.h"
#include "kobj/plat_winerr.h"
#include "master_commands.h"
#include "master_instances.h"
#include "tmr_system.h"

namespace {

constexpr const char *SERVICE_NAME = "cv_log_agent";

master_service *g_service = nullptr;

void report(master_service *s) {
  if (s->status_handle != nullptr) plat_set_service_status(s->status_handle, &s->status);
}

void report_stopped(master_service *s) {
  s->status.win32_exit_code = 0;
  s->status.wait_hint = 0;
  s->status.check_point = 0;
  s->status.current_state = PLAT_SERVICE_STOPPED;
  s->status.controls_accepted = PLAT_SERVICE_ACCEPT_STOP;
  report(s);
}

// Runs on the dispatcher's control thread.
void control_handler(uint32_t control) {
  master_service *s = g_service;
  if (control != PLAT_SERVICE_CONTROL_STOP || s == nullptr) return;
  s->status.check_point++;
  s->status.win32_exit_code = 0;
  s->status.wait_hint = 0;
  s->status.controls_accepted = PLAT_SERVICE_ACCEPT_STOP;
  s->status.current_state = PLAT_SERVICE_STOP_PENDING;
  report(s);
  plat_set_event(s->stop_event);
}

void service_main(int, char **) {
  master_service *s = g_service;
  uint32_t err = 0;
  s->status_handle = plat_register_service_ctrl_handler(SERVICE_NAME, control_handler, &err);
  if (s->status_handle == nullptr) {
    tmr_system_report_error(2, "RegisterServiceCtrlHandler: %s", tmr_system_error_text(err));
    return;
  }
  s->status.service_type = PLAT_SERVICE_WIN32_OWN_PROCESS;
  s->status.current_state = PLAT_SERVICE_START_PENDING;
  s->status.controls_accepted = 0;
  s->status.win32_exit_code = 0;
  s->status.service_specific_exit_code = 0;
  s->status.check_point++;
  s->status.wait_hint = 3000;
  report(s);
  if (plat_create_event(nullptr, false, &s->stop_event) != 0) {
    s->stop_event = nullptr;
    report_stopped(s);
    return;
  }
  int r = s->init(s);
  s->status.win32_exit_code = 0;
  s->status.wait_hint = 0;
  s->status.check_point = 0;
  if (r < 0) {
    report_stopped(s);
    return;
  }
  s->status.current_state = PLAT_SERVICE_RUNNING;
  s->status.controls_accepted = PLAT_SERVICE_ACCEPT_STOP;
  report(s);
  s->main(s);
}

}  // namespace

void windows_master_start() {
  g_service = static_cast<master_service *>(calloc(1, sizeof(master_service)));
  if (g_service == nullptr) {
    cvc_logm("windows_master_start", CVC_LOG_ERROR, "AMD00332",
             "Unable to create service: %d", static_cast<int>(plat_errno_to_winerr(errno)));
    return;
  }
  g_service->service_name = SERVICE_NAME;
  g_service->init = windows_master_commands_init_service;
  g_service->main = windows_master_commands_main_service;
  cvc_logm("windows_master_start", CVC_LOG_TRACE, "AMD00333", "Start windows service");
  windows_service_start(g_service);
}

void windows_service_start(master_service *s) {
  cvc_logm("windows_service_start", CVC_LOG_TRACE, "AMD00500", "Windows service start");
  static const plat_service_table_entry table[] = {{SERVICE_NAME, service_main}, {nullptr, nullptr}};
  uint32_t err = plat_start_service_ctrl_dispatcher(table);
  if (err == 0) return;
  cvc_logm("windows_service_start", CVC_LOG_ERROR, "AMD00501",
           "Unable to start service ctrl %d, standalone %d", static_cast<int>(err), 1);
  if (err == PLAT_ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
    if (s->init(s) != 0) return;
    s->main(s);
    return;
  }
  cvc_logm("windows_service_start", CVC_LOG_ERROR, "AMD00502", "SECOND FAIL");
  tmr_system_report_error(3, "StartServiceCtrlDispatcher: %s", tmr_system_error_text(err));
}

int windows_master_commands_init_service(master_service *) {
  if (init_job() != 0) {
    cvc_logm("windows_master_commands_init_service", CVC_LOG_ERROR, "AMD00307",
             "can't initialize master");
    return -1;
  }
  cvc_logm("windows_master_commands_init_service", CVC_LOG_INFO, "AMD00308",
           "master init ok");
  if (master_commands_load_stored_config())
    master_commands_apply_config(master_commands_stored_config());
  else
    cvc_logm("windows_master_commands_init_service", CVC_LOG_INFO, "AMD00112",
             "Stored MASTER config is not available");
  return 0;
}

void windows_master_commands_main_service(master_service *s) { master_supervise(s->stop_event); }

void master_service_report_stopped() {
  if (g_service != nullptr) report_stopped(g_service);
}
