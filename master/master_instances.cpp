// The instance supervisor (see master_instances.h).
#include "master_instances.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cvc_config.h"
#include "cvc_health.h"
#include "cvc_log.h"
#include "cvc_main.h"
#include "fs/plat_path.h"
#include "kobj/plat_winerr.h"
#include "tmr_system.h"

namespace {

// Buffer size for paths; paths built here are cut to 259 bytes plus the terminator.
constexpr size_t PATH_SIZE = 260;
// Size of the command-line buffer, terminator included.
constexpr size_t CMDLINE_SIZE = 32768;
// Cap on the argument vector that start_instance builds, counting -s, -i and the index ahead of
// the stored parameters.
constexpr int MAX_CHILD_ARGS = 254;
// Upper bound that start_program_with_specified_params puts on the argument count it is given.
constexpr int MAX_CREATE_ARGS = 253;
// Grace period after an instance's stop event is set, before the instance is terminated.
constexpr uint32_t STOP_WAIT_MS = 10000;
// Length of one wait slice in wait_for_events; master_supervise steps its idle count by
// SLICE_MS/1000 per slice.
constexpr uint32_t SLICE_MS = 3000;
// A slice with this little time left, or less, is treated as finished instead of waiting again.
constexpr uint32_t SLICE_TOLERANCE_MS = 40;
// Pause after a failed wait, so that a wait which keeps failing does not spin.
constexpr uint32_t FAILED_WAIT_PAUSE_MS = 5000;
// Process handles waited on directly when a wait group takes the rest.
constexpr uint32_t DIRECT_HANDLES = PLAT_MAXIMUM_WAIT_OBJECTS - 2;

// Supervised instances. Handle-list indices, pointers from find_instance and g_handle_entry values
// all go stale when an entry is erased.
std::vector<master_instance> g_list;
// Command-line arguments passed on to every child, minus the ones master_set_stored_params drops.
std::vector<std::string> g_stored_params;
std::string g_start_path;
// Base directory with a trailing backslash, set by master_set_base_directory and used to build
// program paths.
char g_base_dir[PATH_SIZE];
// Job object that every started instance is assigned to.
plat_handle g_job = nullptr;
// Stop event passed to master_supervise; when set, it is the last handle waited on, and its signal
// ends supervision.
plat_handle g_stop_event = nullptr;

// The wait handle list: process handles in list order, and for each the
// index of its entry.
std::vector<plat_handle> g_handles;
// Parallel to g_handles: g_handle_entry[k] is the g_list index of handle k.
// initialize_process_handle_list rebuilds it after any change to the list.
std::vector<size_t> g_handle_entry;

bool agent_mode() { return cvc_config_get()->mode == CVC_MODE_AGENT; }

// Monotonic milliseconds, so restart times and slice lengths do not jump when the wall clock
// changes.
uint64_t tick_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void sleep_ms(uint32_t ms) {
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  // When interrupted, nanosleep writes the time still left into ts, so the loop resumes with only
  // the remainder.
  while (nanosleep(&ts, &ts) != 0) {
  }
}

bool file_exists(const std::string &native) {
  struct stat st;
  return stat(native.c_str(), &st) == 0;
}

// Clears both the caller's handle and the entry's, and zeroes the pid; pid 0 is what marks an
// entry as stopped for cleanup_stopped.
void close_process(master_instance *e, plat_handle *process) {
  plat_close_handle(*process);
  *process = nullptr;
  e->process = nullptr;
  e->pid = 0;
}

bool readable(const char *path) {
  return access(plat_path_to_native(path).c_str(), R_OK) == 0;
}

}  // namespace

// Returns a static buffer that the next call overwrites. Example: for installed "cv-foo", a
// readable "cv-foo.updated" is renamed to "cv-foo.current"; the result is "cv-foo.current" when
// that file is readable, otherwise "cv-foo".
const char *master_commands_agent_path(const char *installed) {
  static char result[PATH_SIZE];
  char updated[PATH_SIZE];
  char current[PATH_SIZE];
  snprintf(updated, sizeof updated, "%s.updated", installed);
  snprintf(current, sizeof current, "%s.current", installed);
  if (readable(updated)) {
    cvc_logm("master_commands_agent_path", CVC_LOG_DEBUG, "AMD00122", "File %s exists",
             updated);
    // One rename replaces the previous copy: should it fail, that copy
    // stays in service.
    std::string native_current = plat_path_to_native(current);
    if (rename(plat_path_to_native(updated).c_str(), native_current.c_str()) != 0)
      cvc_log(plat_errno_to_winerr(errno), true, "master_commands_agent_path", CVC_LOG_ERROR,
              "AMD00124", "Unable to rename %s to %s", updated, current);
  } else {
    cvc_logm("master_commands_agent_path", CVC_LOG_DEBUG, "AMD00125",
             "File %s doesn't exist", updated);
  }
  if (readable(current)) {
    cvc_logm("master_commands_agent_path", CVC_LOG_DEBUG, "AMD00126", "Agent path %s",
             current);
    snprintf(result, sizeof result, "%s", current);
  } else {
    cvc_logm("master_commands_agent_path", CVC_LOG_DEBUG, "AMD00127",
             "File %s doesn't exist", current);
    cvc_logm("master_commands_agent_path", CVC_LOG_DEBUG, "AMD00128", "Agent path %s",
             installed);
    snprintf(result, sizeof result, "%s", installed);
  }
  return result;
}

std::vector<master_instance> &master_instance_list() { return g_list; }

// argv[0] becomes the start path. -d and --self-update are dropped, and --key is dropped together
// with the argument after it, so the key never appears on a child's command line.
void master_set_stored_params(int argc, char **argv) {
  g_start_path = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  g_stored_params.clear();
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "-d") == 0 || strcmp(argv[i], "--self-update") == 0) continue;
    if (strcmp(argv[i], "--key") == 0) {
      // When --key is the last argument, the skipped index lies past argc and the loop ends.
      ++i;  // and its value
      continue;
    }
    g_stored_params.emplace_back(argv[i]);
  }
  // The key goes to the children (and a relaunched master) through the
  // environment they inherit, which other local users cannot read.
  const cvc_config_t *cfg = cvc_config_get();
  // setenv with overwrite 1 replaces any value already in the environment.
  if (cfg != nullptr && cfg->api_key_given) setenv(CVC_API_KEY_ENV, cfg->api_key.c_str(), 1);
}

std::string master_quote_argument(const std::string &arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string out = "\"";
  for (size_t i = 0;; ++i) {
    size_t slashes = 0;
    // Backslashes are counted first because their meaning depends on what follows them: they are
    // doubled before a quote and kept as they are before any other character.
    while (i < arg.size() && arg[i] == '\\') {
      ++slashes;
      ++i;
    }
    if (i == arg.size()) {
      // Backslashes before the closing quote are doubled.
      out.append(slashes * 2, '\\');
      break;
    }
    if (arg[i] == '"') {
      // Example: a"b becomes "a\"b"; a backslash already before the quote is doubled, and one more
      // escapes the quote.
      out.append(slashes * 2 + 1, '\\');
      out += '"';
    } else {
      out.append(slashes, '\\');
      out += arg[i];
    }
  }
  out += '"';
  return out;
}

// Accepts 1 to 200 characters from letters, digits, '-', '_' and '.', with no "..". Example:
// "cv_stats-2" passes, while "a/b" and "a..b" fail.
bool master_program_name_allowed(const std::string &name) {
  if (name.empty() || name.size() > 200 || name.find("..") != std::string::npos) return false;
  for (char c : name) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '_' || c == '.';
    if (!plain) return false;
  }
  // Program files are found case-insensitively: "Master" is the master.
  std::string lower;
  for (char c : name) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  // Refused after lowering the case: exactly master or updater, either one with "-remote", or
  // either one followed by a dot and anything; "masterx" is still allowed.
  for (const char *own : {"master", "updater"}) {
    std::string o = own;
    if (lower == o || lower == o + "-remote" || lower.rfind(o + ".", 0) == 0) return false;
  }
  return true;
}

const std::vector<std::string> &master_stored_params() { return g_stored_params; }
const char *master_start_path() { return g_start_path.c_str(); }

// When the running program is cv-master.exe the base is the current directory; otherwise it is the
// configured base_dir. Both get a trailing backslash.
void master_set_base_directory() {
  if (strcmp(tmr_system_program_name(), "cv-master.exe") == 0)
    snprintf(g_base_dir, sizeof g_base_dir, ".\\");
  else
    snprintf(g_base_dir, sizeof g_base_dir, "%s\\", cvc_config_get()->base_dir.c_str());
}

const char *master_base_directory() { return g_base_dir; }

// Example: a native path "/opt/cv//cv-foo.exe" becomes "/opt/cv/cv-foo.exe"; if no file exists
// there, the trailing ".exe" (in any case) is removed, giving "/opt/cv/cv-foo".
std::string master_program_file(const std::string &windows_path) {
  std::string native = plat_path_to_native(windows_path);
  // One separator where the base directory's own ended the path already.
  std::string tidy;
  for (char c : native)
    if (!(c == '/' && !tidy.empty() && tidy.back() == '/')) tidy += c;
  // Cut to 259 bytes so the result fits the PATH_SIZE buffers it is later copied into.
  if (tidy.size() >= PATH_SIZE) tidy.resize(PATH_SIZE - 1);
  if (file_exists(tidy)) return tidy;
  size_t n = tidy.size();
  // The n > 4 test leaves a name that is only ".exe" untouched.
  if (n > 4 && strcasecmp(tidy.c_str() + n - 4, ".exe") == 0) tidy.resize(n - 4);
  return tidy;
}

// out must hold 256 bytes. A trailing "-remote" is left out of the id: "foo-remote" with index 2
// gives "foo2", the same id as "foo" with index 2.
void master_format_instance_id(char *out, const char *name, uint32_t index) {
  int len = static_cast<int>(strlen(name));
  if (len >= 7 && strcmp(name + len - 7, "-remote") == 0) len -= 7;
  snprintf(out, 256, "%.*s%u", len, name, index);
}

// Returns 0 on success and -1 when the job cannot be created or limited; on the second failure the
// job handle is closed and g_job reset.
int init_job() {
  uint32_t err = plat_create_job("WindowsMasterJob", &g_job);
  if (err != 0) {
    cvc_log(err, true, "init_job", CVC_LOG_ERROR, "AMD00300", "Unable to create job %s",
            "WindowsMasterJob");
    return -1;
  }
  // With the kill-on-job-close limit, assigned processes are ended when the last handle to the job
  // is closed.
  err = plat_set_job_limit_flags(g_job, PLAT_JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE);
  if (err != 0) {
    cvc_log(err, true, "init_job", CVC_LOG_ERROR, "AMD00301", "Unable to set job information %s",
            "WindowsMasterJob");
    plat_close_handle(g_job);
    g_job = nullptr;
    return -1;
  }
  return 0;
}

// Returns 0 or the error from plat_create_process.
uint32_t start_program_with_specified_params(const char *path, const char *const *args,
                                             int count, plat_process_information *out) {
  if (count > MAX_CREATE_ARGS) count = MAX_CREATE_ARGS;
  if (count < 0) count = 0;
  cvc_logm("start_program_with_specified_params", CVC_LOG_DEBUG, "00",
           "params_size %d", count + 1);
  // Every argument quoted by the Windows rules, so that the child's
  // arguments equal the ones given here; an argument that no longer fits
  // the command line is left out with all that follow, never cut.
  static char cmd[CMDLINE_SIZE];
  // The path is quoted and limited to PATH_SIZE bytes; snprintf returns the length it wanted, so
  // used is clamped to what was actually written.
  int n = snprintf(cmd, PATH_SIZE, "\"%s\"", path);
  size_t used = n < 0 ? 0 : (static_cast<size_t>(n) < PATH_SIZE ? static_cast<size_t>(n) : PATH_SIZE - 1);
  for (int i = 0; i < count && args[i] != nullptr; ++i) {
    std::string word = master_quote_argument(args[i]);
    // Stops when the next word, its space and the terminator would not all fit in cmd.
    if (used + 1 + word.size() >= sizeof cmd) break;
    cmd[used++] = ' ';
    memcpy(cmd + used, word.data(), word.size());
    used += word.size();
    cmd[used] = '\0';
  }
  cvc_logm("start_program_with_specified_params", CVC_LOG_TRACE, "AMD00303",
           "Starting cmd_args: [%s], exe-path [%s]", cmd, path);
  // The child is created with breakaway from any job the master belongs to; start_instance then
  // assigns it to g_job.
  uint32_t flags = PLAT_CREATE_BREAKAWAY_FROM_JOB;
  // In agent mode, children run below normal priority.
  if (agent_mode()) flags |= PLAT_BELOW_NORMAL_PRIORITY_CLASS;
  uint32_t err = plat_create_process(path, cmd, true, flags, out);
  if (err != 0) {
    cvc_health_report("start_program_with_specified_params", CVC_LOG_CRITICAL, "AMD00304",
                      CVC_ERR_KIND_WINDOWS, err, "Unable to create process %s", path);
    return err;
  }
  return 0;
}

// Starts e from "<base>\cv-<name>.exe", resolved through master_program_file and
// master_commands_agent_path. On success the entry gets its pid, handle and start time and loses
// any pending restart; on failure those fields stay untouched and the error is returned.
uint32_t start_instance(master_instance *e, plat_handle *process) {
  char installed[PATH_SIZE];
  // Longer paths are cut at 260 bytes, as the buffer is.
  if (snprintf(installed, sizeof installed, "%s\\cv-%s.exe", g_base_dir, e->name) < 0)
    installed[0] = '\0';
  std::string program = master_program_file(installed);
  std::string path = master_commands_agent_path(program.c_str());

  // The index option and its value as two arguments, as the child reads them.
  char index_arg[32];
  // The index travels as "-i" plus a separate argument: index 3 gives -s -i 3 ahead of the stored
  // parameters.
  snprintf(index_arg, sizeof index_arg, "%u", e->index);
  std::vector<const char *> args;
  args.push_back("-s");
  args.push_back("-i");
  args.push_back(index_arg);
  for (const std::string &p : g_stored_params) {
    if (static_cast<int>(args.size()) >= MAX_CHILD_ARGS) break;
    args.push_back(p.c_str());
  }
  // The terminating nullptr is not counted, since size minus one is passed as the argument count.
  args.push_back(nullptr);

  cvc_logm("start_instance", CVC_LOG_DEBUG, "AMD00302", "Starting %s", path.c_str());
  plat_process_information pi;
  uint32_t err = start_program_with_specified_params(path.c_str(), args.data(),
                                                     static_cast<int>(args.size() - 1), &pi);
  if (err != 0) {
    cvc_health_report("start_instance", CVC_LOG_CRITICAL, "AMD00304", CVC_ERR_KIND_WINDOWS, err,
                      "Unable to create process");
    return err;
  }
  // A process that cannot join the job is terminated and waited for, so no started child is left
  // running outside the job.
  err = plat_assign_process_to_job(g_job, pi.process);
  if (err != 0) {
    cvc_health_report("start_instance", CVC_LOG_CRITICAL, "AMD00305", CVC_ERR_KIND_WINDOWS, err,
                      "Unable to assign process to job");
    plat_terminate_process(pi.process, MASTER_TERMINATE_CODE);
    plat_wait_single(pi.process, PLAT_INFINITE);
    plat_close_handle(pi.process);
    return err;
  }
  e->pid = pi.process_id;
  e->process = pi.process;
  // master_handle_child_exit compares started_ms against MASTER_BACKOFF_RESET_MS.
  e->started_ms = tick_ms();
  e->restart_at_ms = 0;
  *process = pi.process;
  cvc_logm("start_instance", CVC_LOG_TRACE, "AMD00306", "Instance %s started with pid %d",
           e->instance_id, static_cast<int>(e->pid));
  return 0;
}

// e->name must already be set; the entry becomes a collector with the given index, and its id is
// derived from the name and the index.
bool create_process(master_instance *e, uint32_t index) {
  e->index = index;
  e->kind = MASTER_KIND_COLLECTOR;
  master_format_instance_id(e->instance_id, e->name, index);
  cvc_logm("create_process", CVC_LOG_DEBUG, "00000", "instnce_id %s", e->instance_id);
  cvc_logm("create_process", CVC_LOG_DEBUG, "AMD00317", "Trying to start instance %s",
           e->instance_id);
  return start_instance(e, &e->process) == 0;
}

// With use_event, the instance's named event is set and the instance gets STOP_WAIT_MS to exit. A
// timeout, an abandoned or failed wait, or an event that cannot be opened falls through to
// termination. Always returns 0.
int stop_instance(master_instance *e, plat_handle *process, bool use_event) {
  cvc_logm("stop_instance", CVC_LOG_INFO, "AMD00316", "Stop instance: %s", e->instance_id);
  e->restart_at_ms = 0;  // a stop also cancels a pending restart
  if (use_event) {
    // In agent mode the event is named after the program; otherwise it is named after the instance
    // id.
    const char *event_name = agent_mode() ? e->name : e->instance_id;
    plat_handle ev = nullptr;
    uint32_t err = plat_open_event(event_name, &ev);
    if (err != 0) {
      cvc_log(err, true, "stop_instance", CVC_LOG_ERROR, "AMD00334", "Unable to open event %s",
              event_name);
    } else {
      err = plat_set_event(ev);
      if (err != 0)
        cvc_log(err, true, "stop_instance", CVC_LOG_ERROR, "AMD00335", "Unable to SET EVENT %s",
                event_name);
      // The wait runs even when setting the event failed.
      uint32_t r = plat_wait_single(*process, STOP_WAIT_MS);
      if (r == PLAT_WAIT_OBJECT_0)
        cvc_logm("stop_instance", CVC_LOG_DEBUG, "AMD00337", "Wait Object 0");
      else if (r == PLAT_WAIT_ABANDONED_0)
        cvc_logm("stop_instance", CVC_LOG_DEBUG, "AMD00336", "Wait Abandoned");
      else if (r == PLAT_WAIT_TIMEOUT)
        cvc_logm("stop_instance", CVC_LOG_DEBUG, "AMD00338", "Wait Timeout");
      else if (r == PLAT_WAIT_FAILED)
        cvc_logm("stop_instance", CVC_LOG_DEBUG, "AMD00339", "Wait Failed");
      plat_close_handle(ev);
      if (r != PLAT_WAIT_ABANDONED_0 && r != PLAT_WAIT_TIMEOUT && r != PLAT_WAIT_FAILED) {
        close_process(e, process);
        return 0;
      }
    }
  }
  cvc_logm("stop_instance", CVC_LOG_TRACE, "AMD00340", "TERMINATING %s", e->instance_id);
  // A null handle skips termination and only clears the fields.
  if (*process != nullptr) {
    plat_terminate_process(*process, MASTER_TERMINATE_CODE);
    plat_wait_single(*process, PLAT_INFINITE);
  }
  close_process(e, process);
  return 0;
}

// Stops and then starts the same entry, keeping its index and id; use_event chooses between the
// event-based stop and direct termination.
bool master_commands_restart_instance_info(master_instance *e, bool use_event) {
  cvc_logm("master_commands_restart_instance_info", CVC_LOG_TRACE, "AMD00100",
           "Restarting instance %s", e->instance_id);
  stop_instance(e, &e->process, use_event);
  cvc_logm("master_commands_restart_instance_info", CVC_LOG_DEBUG, "AMD00317",
           "Trying to start instance %s", e->instance_id);
  if (start_instance(e, &e->process) != 0) {
    cvc_health_report("master_commands_restart_instance_info", CVC_LOG_CRITICAL, "AMD00103",
                      CVC_ERR_KIND_WINDOWS, 0, "Unable to start instance: %s", e->instance_id);
    master_schedule_restart(e);
    return false;
  }
  return true;
}

// Only collector entries are rescheduled. backoff_ms holds the next delay, so delays run FIRST,
// 2×FIRST, 4×FIRST and so on, up to MASTER_BACKOFF_MAX_MS.
void master_schedule_restart(master_instance *e) {
  if (e->kind != MASTER_KIND_COLLECTOR) return;
  uint32_t delay = e->backoff_ms == 0 ? MASTER_BACKOFF_FIRST_MS : e->backoff_ms;
  e->backoff_ms = delay * 2 > MASTER_BACKOFF_MAX_MS ? MASTER_BACKOFF_MAX_MS : delay * 2;
  e->restart_at_ms = tick_ms() + delay;
  // A warning is logged only when the delay differs from the last one logged, so repeated retries
  // at the cap log once.
  if (delay != e->logged_backoff_ms) {
    cvc_logm("master_schedule_restart", CVC_LOG_WARNING, "AMD00142",
             "Instance %s is restarted in %u seconds", e->instance_id, delay / 1000);
    e->logged_backoff_ms = delay;
  }
}

// Returns true when at least one instance was started, telling the caller to rebuild the handle
// list.
bool master_restart_due() {
  uint64_t now = tick_ms();
  bool started = false;
  for (master_instance &e : g_list) {
    if (e.restart_at_ms == 0 || e.restart_at_ms > now) continue;
    // Cleared before the start so that a failed start can schedule a fresh time.
    e.restart_at_ms = 0;
    cvc_logm("master_restart_due", CVC_LOG_DEBUG, "AMD00317", "Trying to start instance %s",
             e.instance_id);
    if (start_instance(&e, &e.process) == 0) {
      started = true;
    } else {
      cvc_health_report("master_restart_due", CVC_LOG_CRITICAL, "AMD00103", CVC_ERR_KIND_WINDOWS,
                        0, "Unable to start instance: %s", e.instance_id);
      master_schedule_restart(&e);
    }
  }
  return started;
}

void master_commands_stop_all_instances() {
  for (size_t i = 0; i < g_list.size(); ++i) stop_instance(&g_list[i], &g_list[i].process, true);
}

master_instance *find_instance(const char *instance_id) {
  for (master_instance &e : g_list)
    if (strcmp(e.instance_id, instance_id) == 0) return &e;
  return nullptr;
}

// Erases in place, advancing i only past kept entries, which are those with a running process or a
// pending restart.
void cleanup_stopped() {
  for (size_t i = 0; i < g_list.size();) {
    if (g_list[i].pid != 0 || g_list[i].restart_at_ms != 0) {
      ++i;
      continue;
    }
    cvc_logm("cleanup_stopped", CVC_LOG_DEBUG, "AMD00104", "Cleaning stopped instance %s",
             g_list[i].name);
    g_list.erase(g_list.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

// Only entries with a handle are waited on; an entry waiting for a restart has none and is left
// out. Returns the number of handles.
int initialize_process_handle_list() {
  cvc_logm("initialize_process_handle_list", CVC_LOG_DEBUG, "AMD00309",
           "Initialize process handle list");
  g_handles.clear();
  g_handle_entry.clear();
  for (size_t i = 0; i < g_list.size(); ++i) {
    if (g_list[i].process == nullptr) continue;  // its restart failed
    g_handles.push_back(g_list[i].process);
    g_handle_entry.push_back(i);
    cvc_logm("initialize_process_handle_list", CVC_LOG_DEBUG, "AMD00310", "Instance %s %s",
             g_list[i].name, g_list[i].instance_id);
  }
  int n = static_cast<int>(g_handles.size());
  cvc_logm("initialize_process_handle_list", CVC_LOG_DEBUG, "AMD00311",
           "Final process size %d", n);
  return n;
}

void print_list() {
  for (const master_instance &e : g_list)
    cvc_logm("print_list", CVC_LOG_DEBUG, "00000",
             "Instance name %s, id %s, index %u, kind %u, pid %u", e.name, e.instance_id, e.index,
             e.kind, e.pid);
}

// An exit code that cannot be read counts as a crash.
bool windows_program_exited_correctly(master_instance *e) {
  uint32_t code = 0;
  uint32_t err = plat_get_exit_code_process(e->process, &code);
  if (err != 0) {
    cvc_log(err, true, "windows_program_exited_correctly", CVC_LOG_ERROR, "AMD00340",
            "Unable to get exit status of program %s, pid %u", e->name, e->pid);
    return false;
  }
  cvc_logm("windows_program_exited_correctly", CVC_LOG_TRACE, "AMD00341",
           "Progam %s %s pid: %u exit with code %u", e->name, e->instance_id, e->pid, code);
  return code == 0;
}

// Returns 1 for the updater, which the caller then stops and erases; a collector is restarted or
// scheduled, and 2 is returned.
int master_handle_child_exit(master_instance *e) {
  cvc_logm("master_handle_child_exit", CVC_LOG_DEBUG, "AMD00134", "Pid %d changed state",
           static_cast<int>(e->pid));
  bool clean = windows_program_exited_correctly(e);
  if (e->kind == MASTER_KIND_UPDATER) {
    if (clean)
      cvc_logm("master_handle_child_exit", CVC_LOG_DEBUG, "AMD00135",
               "Updater process exited correctly");
    else
      cvc_health_report("master_handle_child_exit", CVC_LOG_CRITICAL, "AMD00136",
                        CVC_ERR_KIND_WINDOWS, 0, "Updater process crashed");
    return 1;
  }
  if (clean)
    cvc_logm("master_handle_child_exit", CVC_LOG_TRACE, "AMD00137",
             "Program %s %s with pid %u exited correctly, probably nimbrel or gathernet is down",
             e->name, e->instance_id, e->pid);
  else
    cvc_health_report("master_handle_child_exit", CVC_LOG_CRITICAL, "AMD00138",
                      CVC_ERR_KIND_WINDOWS, 0, "Program %s %s with pid %u crashed, try to restart it",
                      e->name, e->instance_id, e->pid);
  // An instance that ran for a while starts again at once; one that keeps
  // ending soon after its start waits a growing pause (the wait slices
  // start it when the pause is over).
  if (tick_ms() - e->started_ms >= MASTER_BACKOFF_RESET_MS) {
    e->backoff_ms = 0;
    e->logged_backoff_ms = 0;
  }
  // Trace: after a long run backoff is 0, so it is set to FIRST and the restart happens at once.
  // An exit soon after that finds FIRST and schedules a restart with that delay; the next exit
  // uses twice that.
  if (e->backoff_ms == 0) {
    e->backoff_ms = MASTER_BACKOFF_FIRST_MS;
    master_commands_restart_instance_info(e, false);
  } else {
    // The stop must come before scheduling, because stop_instance clears restart_at_ms; the
    // pending time set next keeps cleanup_stopped from removing the entry.
    stop_instance(e, &e->process, false);
    master_schedule_restart(e);
  }
  return 2;
}

namespace {

// One wait over the handle list and the stop event. Returns the wait's
// outcome; for a signalled handle *index is its place in the handle list,
// or process_count for the stop event (and anything beyond the processes).
uint32_t wait_any(int process_count, uint32_t timeout, int *index) {
  // With M as PLAT_MAXIMUM_WAIT_OBJECTS: when the handles plus the stop event exceed M, the first
  // M-2 process handles are waited on directly, the rest through one wait group, and the stop
  // event comes last, so the slots never exceed M.
  std::vector<plat_handle> slots;
  plat_handle group = nullptr;
  uint32_t direct = static_cast<uint32_t>(process_count);
  uint32_t extra = g_stop_event != nullptr ? 1 : 0;
  if (direct + extra > PLAT_MAXIMUM_WAIT_OBJECTS) {
    direct = DIRECT_HANDLES;
    uint32_t err = plat_create_wait_group(static_cast<uint32_t>(process_count) - direct,
                                          g_handles.data() + direct, &group);
    if (err != 0) return PLAT_WAIT_FAILED;
  }
  slots.assign(g_handles.begin(), g_handles.begin() + direct);
  if (group != nullptr) slots.push_back(group);
  if (g_stop_event != nullptr) slots.push_back(g_stop_event);
  uint32_t r = plat_wait_multiple(static_cast<uint32_t>(slots.size()), slots.data(), false, timeout);
  // Maps the slot back to a handle-list index: a direct slot is the index itself, the group slot
  // becomes direct plus the member found, and the stop event gives process_count.
  if (r < slots.size()) {
    if (r < direct) {
      *index = static_cast<int>(r);
    } else if (group != nullptr && r == direct) {
      // A member's end stays visible, so one is found; should none be,
      // the slice goes on as after a time-out.
      int j = plat_wait_group_signalled(group);
      if (j >= 0)
        *index = static_cast<int>(direct) + j;
      else
        r = PLAT_WAIT_TIMEOUT;
    } else {
      *index = process_count;
    }
  } else if (r != PLAT_WAIT_TIMEOUT && r != PLAT_WAIT_FAILED) {
    *index = process_count;
    // Any other outcome, such as an abandoned wait, is returned as a signal of the stop event.
    r = PLAT_WAIT_OBJECT_0;
  }
  // The group is created on each call and closed here.
  plat_close_handle(group);
  return r;
}

}  // namespace

// Runs one slice of up to SLICE_MS, possibly as several waits, each handling one event. Returns 0
// when the slice is used up or the stop event fires.
int wait_for_events(int process_count, int total_count) {
  uint32_t timeout = SLICE_MS;
  cvc_logm("wait_for_events", CVC_LOG_DEBUG, "AMD00321", "Want to go in for sleep for %d",
           static_cast<int>(timeout));
  for (;;) {
    uint64_t start = tick_ms();
    // Due restarts are started first so that their new handles are part of this wait.
    if (master_restart_due()) {
      process_count = initialize_process_handle_list();
      total_count = process_count + (g_stop_event != nullptr ? 1 : 0);
    }
    // The wait ends early when a pending restart falls due within it.
    uint32_t wait_ms = timeout;
    for (const master_instance &e : g_list)
      if (e.restart_at_ms != 0) {
        uint64_t due = e.restart_at_ms > start ? e.restart_at_ms - start : 0;
        // Example: a restart due in 800 ms with 3000 ms of slice left makes this wait 800 ms long;
        // the next iteration then starts that instance.
        if (due < wait_ms) wait_ms = static_cast<uint32_t>(due);
      }
    uint32_t r;
    int k = 0;
    // With nothing to wait on, the thread just sleeps for the wait time.
    if (total_count >= 1) {
      r = wait_any(process_count, wait_ms, &k);
    } else {
      sleep_ms(wait_ms);
      r = PLAT_WAIT_TIMEOUT;
    }
    cvc_logm("wait_for_events", CVC_LOG_TRACE, "AMD00322", "proc size: %d, total_size :%d",
             process_count, total_count);
    if (r == PLAT_WAIT_FAILED) {
      uint32_t err = plat_kobj_last_error();
      cvc_logm("wait_for_events", CVC_LOG_ERROR, "AMD00323",
               "WaitForMultipleObjects FAILED, error %u", err);
      print_list();
      sleep_ms(FAILED_WAIT_PAUSE_MS);
    } else if (r == PLAT_WAIT_TIMEOUT) {
      cvc_logm("wait_for_events", CVC_LOG_DEBUG, "AMD00324",
               "WaitForMultipleObjects - Timeout");
    } else {
      cvc_logm("wait_for_events", CVC_LOG_DEBUG, "AMD00325", "In default branch");
      cvc_logm("wait_for_events", CVC_LOG_DEBUG, "AMD00326", "Handle index %d", k);
      print_list();
      // An index of process_count or above is the stop event: the shutdown flag is set and the
      // slice ends.
      if (k >= process_count) {
        cvc_logm("wait_for_events", CVC_LOG_TRACE, "AMD00327",
                 "HANDLE service stop signal %d, index %d", k, k);
        tmr_system_set_shutdown_flag();
        return 0;
      }
      // The handle index becomes a list index through g_handle_entry, which must match the handle
      // list this wait used.
      size_t at = g_handle_entry[static_cast<size_t>(k)];
      if (master_handle_child_exit(&g_list[at]) == 1) {
        stop_instance(&g_list[at], &g_list[at].process, false);
        // Only the updater's entry is erased here; the handle list is rebuilt right after, which
        // refreshes the indices.
        g_list.erase(g_list.begin() + static_cast<std::ptrdiff_t>(at));
      }
      process_count = initialize_process_handle_list();
      total_count = process_count + (g_stop_event != nullptr ? 1 : 0);
    }
    uint64_t elapsed = tick_ms() - start;
    cvc_logm("wait_for_events", CVC_LOG_DEBUG, "AMD00329", "Has slept for %d seconds",
             static_cast<int>(elapsed / 1000));
    // Example: in a 3000 ms slice, a child exit after 1200 ms leaves 1800 ms for the next wait,
    // while 2970 ms elapsed falls within the 40 ms tolerance and ends the slice.
    uint64_t diff = elapsed > timeout ? elapsed - timeout : timeout - elapsed;
    uint32_t next = (elapsed > timeout || diff < SLICE_TOLERANCE_MS)
                        ? 0
                        : timeout - static_cast<uint32_t>(elapsed);
    cvc_logm("wait_for_events", CVC_LOG_DEBUG, "AMD00330", "Next sleep timeout %d",
             static_cast<int>(next));
    if (next == 0) return 0;
    timeout = next;
  }
}

// Never returns. Each round runs cvc_main_start_loop, then spends the idle timeout in wait slices;
// a timeout that is not positive starts the next round at once.
void master_supervise(plat_handle stop_event) {
  cvc_logm("tmr_service", CVC_LOG_TRACE, "AMD00312", "Starting tmr_service: stop event %p",
           static_cast<void *>(stop_event));
  g_stop_event = stop_event;
  for (;;) {
    cvc_main_start_loop();
    // Read as a signed 32-bit value, so a value with the top bit set is negative and skips the
    // slices.
    int64_t idle = static_cast<int32_t>(cvc_main_idle_timeout());
    if (idle <= 0) continue;
    // The count steps by 3 per slice: an idle value of 10 gives slices at 0, 3, 6 and 9, four in
    // all.
    for (int64_t s = 0; s < idle; s += SLICE_MS / 1000) {
      int p = initialize_process_handle_list();
      wait_for_events(p, p + (g_stop_event != nullptr ? 1 : 0));
      // A signalled shutdown also sets the flag; in either case the remaining slices are skipped
      // and the next round begins.
      if (tmr_system_shutdown_signalled()) {
        tmr_system_set_shutdown_flag();
        break;
      }
      if (tmr_system_shutdown_flag()) break;
    }
  }
}
