// The service control manager of this host: systemd.
//
// A process counts as started by the service manager when systemd's
// environment is present: NOTIFY_SOCKET (a Type=notify unit) or
// INVOCATION_ID (any unit). Started any other way, the dispatcher fails with
// PLAT_ERROR_FAILED_SERVICE_CONTROLLER_CONNECT (1063), as on Windows for a
// program started from a console, and the program carries on by itself.
//
// Under systemd the dispatcher runs the first service of its table on the
// calling thread and delivers the controls on a second thread, which is
// where the registered control handler runs: SIGTERM (how systemd stops a
// unit) is blocked in every thread and taken there with sigwait, as the stop
// control. Status reports go to systemd with sd_notify: a STATUS= text for
// every state, EXTEND_TIMEOUT_USEC= from the wait hint while start or stop
// is pending, READY=1 with MAINPID= when running, STOPPING=1 when stopping
// or stopped.
#pragma once

#include <cstdint>

enum : uint32_t {
  PLAT_SERVICE_WIN32_OWN_PROCESS = 0x10,
  // States.
  PLAT_SERVICE_STOPPED = 1,
  PLAT_SERVICE_START_PENDING = 2,
  PLAT_SERVICE_STOP_PENDING = 3,
  PLAT_SERVICE_RUNNING = 4,
  // Accepted controls and control codes.
  PLAT_SERVICE_ACCEPT_STOP = 1,
  PLAT_SERVICE_CONTROL_STOP = 1,
  // Errors of this module besides those of plat_winerr.h.
  PLAT_ERROR_SERVICE_DOES_NOT_EXIST = 1060,
};

struct plat_service_status {
  uint32_t service_type = 0;
  uint32_t current_state = 0;
  uint32_t controls_accepted = 0;
  uint32_t win32_exit_code = 0;
  uint32_t service_specific_exit_code = 0;
  uint32_t check_point = 0;
  uint32_t wait_hint = 0;
};

typedef void (*plat_service_main_fn)(int argc, char **argv);
typedef void (*plat_service_handler_fn)(uint32_t control);

struct plat_service_table_entry {
  const char *name;
  plat_service_main_fn main;
};

struct plat_service_status_record;
typedef plat_service_status_record *plat_service_status_handle;

// True when systemd started this process (see above).
bool plat_service_started_by_manager();

// Runs the service: returns 0 once its main function has returned, or 1063
// at once when the process was not started by the service manager (87 for
// an empty table). The table must stay valid while the service runs.
uint32_t plat_start_service_ctrl_dispatcher(const plat_service_table_entry *table);

// Registers the control handler of the running service. Null with *error
// set on failure: 1063 outside a dispatcher, 1060 for another name.
plat_service_status_handle plat_register_service_ctrl_handler(const char *name,
                                                               plat_service_handler_fn handler,
                                                               uint32_t *error);

// Reports the status to the service manager: 0, 6 for a null handle, or the
// error of the notification.
uint32_t plat_set_service_status(plat_service_status_handle handle,
                                 const plat_service_status *status);
