// Shared between the process, job and wait-group modules.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>

#include "kobj/plat_kobj.h"

// What a process handle carries (plat_handle_data of a PLAT_HANDLE_PROCESS
// handle, whose descriptor is the pidfd).
struct plat_process_data {
  pid_t pid = 0;
  std::mutex m;            // guards the fields below
  bool reaped = false;     // the exit status was collected
  uint32_t exit_code = 0;  // valid once reaped
  bool terminated = false; // plat_terminate_process sent SIGKILL
  uint32_t terminate_code = 0;
};

// The process data of a handle, or null when it is not a process handle.
plat_process_data *plat_process_data_of(plat_handle h);
