// Self-update (see master_update.h).
#include "master_update.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cvc_config.h"
#include "cvc_health.h"
#include "cvc_log.h"
#include "cvc_main.h"
#include "fs/plat_path.h"
#include "kobj/plat_winerr.h"
#include "master_instances.h"

namespace {

constexpr size_t PATH_SIZE = 260;
constexpr int MAX_RELAUNCH_ARGS = 254;
// A relaunched copy that ends with a code other than 0 or the self-update
// code within this time failed to start; after this many such ends in a
// row the launching process runs as the master itself.
constexpr uint64_t RELAUNCH_GRACE_MS = 60000;
constexpr int RELAUNCH_ATTEMPTS = 2;

uint64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Starts the copy and waits for it; false when it could not be started.
bool run_relaunched(const char *path, const char *const *args, int count, uint32_t *code) {
  plat_process_information pi;
  uint32_t err = start_program_with_specified_params(path, args, count, &pi);
  if (err != 0 || pi.process == nullptr) {
    cvc_logm("windows_start_master", CVC_LOG_DEBUG, "00000", "GetLastError() %d",
             static_cast<int>(err));
    return false;
  }
  cvc_logm("windows_start_master", CVC_LOG_DEBUG, "00000", "Ok handle is valid");
  plat_wait_single(pi.process, PLAT_INFINITE);
  *code = 0;
  plat_get_exit_code_process(pi.process, code);
  plat_close_handle(pi.process);
  return true;
}

bool exists(const std::string &path) {
  struct stat st;
  return stat(plat_path_to_native(path).c_str(), &st) == 0;
}

}  // namespace

const char *current_filename() {
  static char name[PATH_SIZE];
  const char *start = master_start_path();
  const char *base = start;
  for (const char *p = start; *p != '\0'; ++p)
    if (*p == '\\' || *p == '/') base = p + 1;
  if (strstr(base, ".current") != nullptr)
    snprintf(name, sizeof name, "%s", base);
  else
    snprintf(name, sizeof name, "%s.current", base);
  cvc_logm("current_filename", CVC_LOG_DEBUG, "00000", "Current filename %s", name);
  return name;
}

bool master_commands_check_updated_exists() {
  const char *f = "master_commands_check_updated_exists";
  const char *staged_name = cvc_config_get()->mode == CVC_MODE_AGENT
                                ? "cv-master.exe.updated"
                                : "cv-master-remote.exe.updated";
  char staged[PATH_SIZE];
  snprintf(staged, sizeof staged, "%s%s", master_base_directory(), staged_name);
  // On this host the staged copy may also be named without ".exe".
  if (!exists(staged)) {
    std::string plain = staged;
    size_t at = plain.rfind(".exe.updated");
    if (at != std::string::npos) {
      plain.erase(at, 4);
      if (exists(plain)) snprintf(staged, sizeof staged, "%s", plain.c_str());
    }
  }
  char target[PATH_SIZE];
  snprintf(target, sizeof target, "%s%s", master_base_directory(), current_filename());
  cvc_logm(f, CVC_LOG_DEBUG, "00000", "Updater path: %s", staged);
  cvc_logm(f, CVC_LOG_TRACE, "00000", "Checking whether updated version %s exists",
           staged);
  if (!exists(staged)) {
    cvc_logm(f, CVC_LOG_TRACE, "00000", "Updated version doesn't exist");
    return false;
  }
  cvc_logm(f, CVC_LOG_TRACE, "00000", "Moving %s to %s", staged, target);
  if (rename(plat_path_to_native(staged).c_str(), plat_path_to_native(target).c_str()) != 0) {
    cvc_log(plat_errno_to_winerr(errno), true, "windows_move_updated", CVC_LOG_ERROR, "ELC00344",
            "Unable to move file %s to %s", staged, target);
    return false;
  }
  return true;
}

void start_updated_version(const char *start_path) {
  const char *f = "start_updated_version";
  cvc_logm(f, CVC_LOG_TRACE, "00000", "Checking whether current version is started %s",
           start_path);
  if (strstr(start_path, ".current") != nullptr) {
    cvc_logm(f, CVC_LOG_TRACE, "00000", "Current version has been already started");
    return;
  }
  bool renamed = master_commands_check_updated_exists();
  cvc_logm(f, CVC_LOG_TRACE, "00000", "Updated renamed %d", renamed ? 1 : 0);
  start_master_common(renamed ? "--self-update" : nullptr, current_filename());
}

void start_master_common(const char *extra_arg, const char *file_name) {
  const char *f = "start_master_common";
  char path[PATH_SIZE];
  // The file of this host, so that the relaunched program sees a path of
  // this host as its argv[0].
  snprintf(path, sizeof path, "%s",
           master_program_file(std::string(master_base_directory()) + file_name).c_str());
  if (!exists(path)) {
    cvc_logm(f, CVC_LOG_TRACE, "AMD00000", "File %s is not available", path);
    return;
  }
  std::vector<const char *> args;
  if (extra_arg != nullptr) {
    cvc_logm(f, CVC_LOG_TRACE, "00000", "Additional parameters: %s", extra_arg);
    args.push_back(extra_arg);
  }
  for (const std::string &p : master_stored_params()) {
    if (static_cast<int>(args.size()) >= MAX_RELAUNCH_ARGS) break;
    cvc_logm(f, CVC_LOG_TRACE, "00000", "Command line params: %s", p.c_str());
    args.push_back(p.c_str());
  }
  cvc_logm(f, CVC_LOG_TRACE, "00000", "Starting master %s", path);
  cvc_logm(f, CVC_LOG_TRACE, "00000", "with parameters");
  for (size_t i = 0; i < args.size(); ++i)
    cvc_logm(f, CVC_LOG_TRACE, "00000", "Param: %d - %s", static_cast<int>(i), args[i]);
  args.push_back(nullptr);
  // A copy that keeps failing right after its start would otherwise be
  // started into for ever by whatever restarts the master: after two such
  // failures in a row this process, the installed program, is the master.
  int count = static_cast<int>(args.size() - 1);
  for (int attempt = 1;; ++attempt) {
    uint64_t started = now_ms();
    uint32_t code = 0;
    if (!run_relaunched(path, args.data(), count, &code)) return;
    bool failed_start = code != 0 && code != static_cast<uint32_t>(CVC_EXIT_SELF_UPDATE) &&
                        now_ms() - started < RELAUNCH_GRACE_MS;
    if (!failed_start) exit(static_cast<int>(code));
    cvc_logm(f, CVC_LOG_WARNING, "AMD00143",
             "Relaunched master %s ended with code %u right after its start", path, code);
    if (attempt >= RELAUNCH_ATTEMPTS) {
      cvc_health_report(f, CVC_LOG_CRITICAL, "AMD00144", CVC_ERR_KIND_WINDOWS, 0,
                        "Updated master %s failed to start %d times, running %s instead", path,
                        attempt, master_start_path());
      return;
    }
  }
}

bool windows_start_master(const char *path, const char *const *args, int count) {
  uint32_t code = 0;
  if (!run_relaunched(path, args, count, &code)) return false;
  exit(static_cast<int>(code));
}

bool master_commands_start_updater() {
  const char *f = "master_commands_start_updater";
  cvc_logm(f, CVC_LOG_TRACE, "AMD00121", "Trying to start updater");
  std::vector<master_instance> &list = master_instance_list();
  for (size_t i = 0; i < list.size();) {
    master_instance &e = list[i];
    if (e.kind != MASTER_KIND_UPDATER) {
      ++i;
      continue;
    }
    uint32_t code = 0;
    if (e.pid != 0 && plat_get_exit_code_process(e.process, &code) == 0 &&
        code == PLAT_STILL_ACTIVE) {
      cvc_logm(f, CVC_LOG_TRACE, "AMD00130", "Updater process is alive");
      return true;
    }
    cvc_logm(f, CVC_LOG_INFO, "AMD00316", "Stop instance: %s", e.instance_id);
    cvc_logm(f, CVC_LOG_TRACE, "AMD00340", "TERMINATING %s", e.instance_id);
    if (e.process != nullptr) {
      plat_terminate_process(e.process, MASTER_TERMINATE_CODE);
      plat_wait_single(e.process, PLAT_INFINITE);
      plat_close_handle(e.process);
    }
    e.process = nullptr;
    e.pid = 0;
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
  }
  master_instance e{};
  snprintf(e.name, sizeof e.name, "updater%s",
           cvc_config_get()->mode == CVC_MODE_AGENT ? "" : "-remote");
  e.index = 0;
  e.kind = MASTER_KIND_UPDATER;
  master_format_instance_id(e.instance_id, e.name, 0);
  cvc_logm(f, CVC_LOG_TRACE, "AMD00132", "Starting new updater process");
  cvc_logm(f, CVC_LOG_DEBUG, "AMD00317", "Trying to start instance %s", e.instance_id);
  if (start_instance(&e, &e.process) != 0) return false;
  list.push_back(e);
  return true;
}
