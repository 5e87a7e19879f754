// The master as the service "cv_log_agent": the service record, the
// dispatcher (or standalone mode when the service manager did not start
// the process), the service main with its status reports, the control
// handler, and the init and main callbacks.
#pragma once

#include "kobj/plat_kobj.h"
#include "service/plat_service.h"

struct master_service {
  const char *service_name;
  int (*init)(master_service *);
  void (*main)(master_service *);
  plat_handle stop_event;                   // null in standalone mode
  plat_service_status_handle status_handle; // null in standalone mode
  plat_service_status status;
};

// Allocates the record and runs windows_service_start.
void windows_master_start();
void windows_service_start(master_service *service);

int windows_master_commands_init_service(master_service *service);
[[noreturn]] void windows_master_commands_main_service(master_service *service);

// Reports the service stopped (no effect without a status handle).
void master_service_report_stopped();
