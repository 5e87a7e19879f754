// The service dispatcher on systemd (see plat_service.h).
#include "plat_service.h"

#include <pthread.h>
#include <signal.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kobj/plat_winerr.h"

struct plat_service_status_record {
  const char *name;
};

namespace {

const plat_service_table_entry *g_table = nullptr;
std::atomic<plat_service_handler_fn> g_handler{nullptr};
plat_service_status_record g_record{nullptr};

bool env_set(const char *name) {
  const char *v = getenv(name);
  return v != nullptr && *v != '\0';
}

void *control_thread(void *arg) {
  const sigset_t *set = static_cast<const sigset_t *>(arg);
  for (;;) {
    int sig = 0;
    if (sigwait(set, &sig) != 0) continue;
    if (sig != SIGTERM) continue;
    plat_service_handler_fn h = g_handler.load();
    if (h != nullptr) h(PLAT_SERVICE_CONTROL_STOP);
  }
  return nullptr;
}

const char *state_text(uint32_t state) {
  switch (state) {
    case PLAT_SERVICE_STOPPED: return "stopped";
    case PLAT_SERVICE_START_PENDING: return "start pending";
    case PLAT_SERVICE_STOP_PENDING: return "stop pending";
    case PLAT_SERVICE_RUNNING: return "running";
    default: return "unknown";
  }
}

}  // namespace

bool plat_service_started_by_manager() {
  return env_set("NOTIFY_SOCKET") || env_set("INVOCATION_ID");
}

uint32_t plat_start_service_ctrl_dispatcher(const plat_service_table_entry *table) {
  if (table == nullptr || table[0].name == nullptr || table[0].main == nullptr)
    return PLAT_ERROR_INVALID_PARAMETER;
  if (!plat_service_started_by_manager()) return PLAT_ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
  g_table = table;
  g_record.name = table[0].name;

  // SIGTERM blocked here is blocked in every thread started from now on;
  // only the control thread takes it.
  static sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  int e = pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (e != 0) return plat_errno_to_winerr(e);
  pthread_t tid;
  e = pthread_create(&tid, nullptr, control_thread, &set);
  if (e != 0) {
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return plat_errno_to_winerr(e);
  }
  pthread_detach(tid);

  char *argv[2] = {const_cast<char *>(table[0].name), nullptr};
  table[0].main(1, argv);
  return 0;
}

plat_service_status_handle plat_register_service_ctrl_handler(const char *name,
                                                               plat_service_handler_fn handler,
                                                               uint32_t *error) {
  uint32_t dummy = 0;
  if (error == nullptr) error = &dummy;
  if (g_table == nullptr) {
    *error = PLAT_ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
    return nullptr;
  }
  if (name == nullptr || strcmp(name, g_table[0].name) != 0) {
    *error = PLAT_ERROR_SERVICE_DOES_NOT_EXIST;
    return nullptr;
  }
  g_handler.store(handler);
  *error = 0;
  return &g_record;
}

uint32_t plat_set_service_status(plat_service_status_handle handle,
                                 const plat_service_status *status) {
  if (handle == nullptr || status == nullptr) return PLAT_ERROR_INVALID_HANDLE;
  std::string msg = "STATUS=";
  msg += state_text(status->current_state);
  char buf[64];
  switch (status->current_state) {
    case PLAT_SERVICE_START_PENDING:
    case PLAT_SERVICE_STOP_PENDING:
      if (status->current_state == PLAT_SERVICE_STOP_PENDING) msg += "\nSTOPPING=1";
      if (status->wait_hint > 0) {
        snprintf(buf, sizeof buf, "\nEXTEND_TIMEOUT_USEC=%llu",
                 static_cast<unsigned long long>(status->wait_hint) * 1000ull);
        msg += buf;
      }
      break;
    case PLAT_SERVICE_RUNNING:
      snprintf(buf, sizeof buf, "\nREADY=1\nMAINPID=%ld", static_cast<long>(getpid()));
      msg += buf;
      break;
    case PLAT_SERVICE_STOPPED:
      msg += "\nSTOPPING=1";
      break;
    default:
      break;
  }
  int r = sd_notify(0, msg.c_str());
  if (r < 0) return plat_errno_to_winerr(-r);
  return 0;
}
