// The instance supervisor: the list of child processes the master owns,
// the job they run in, starting and stopping them, and the supervision
// cycle that interleaves the controller session with watching them.
//
// Contract with a collector instance: it is the program file of its name
// in the base directory (or its staged ".current" copy), started with "-s",
// "-i <index>" and the master's stored parameters, inside the job, at
// below-normal priority in agent mode. It names its shutdown event by its
// instance id; to stop it the master sets that event (named by the entry's
// name in agent mode, by its instance id otherwise), waits 10 seconds and
// then terminates it with exit code 0xFFFFFFFF. Whenever it ends it is
// started again: at once the first time, after a growing pause when it
// keeps ending soon after its start.
//
// Beyond the 64 handles one wait accepts, the process handles from the
// 63rd on are watched through one wait group (plat_create_wait_group) that
// takes a single slot of the wait, so that any number of instances is
// watched by one wait. An entry without a process (its restart failed, or
// its restart waits for its pause) is left out of the wait; the slices
// start it again when its pause is over.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kobj/plat_kobj.h"
#include "proc/plat_proc.h"

enum { MASTER_KIND_UPDATER = 1, MASTER_KIND_COLLECTOR = 2 };

// Exit code given to a process the master ends by force.
constexpr uint32_t MASTER_TERMINATE_CODE = 0xFFFFFFFFu;

struct master_instance {
  char name[256];         // program name, e.g. "ffc", "elc-remote", "updater"
  char instance_id[256];  // name without "-remote", then the index
  uint32_t index;
  uint32_t kind;          // MASTER_KIND_*
  uint32_t pid;           // 0 when not running
  plat_handle process;    // null when not running
  // Restart pacing: an instance that ends soon after its start is started
  // again after a growing pause (see master_handle_child_exit).
  uint64_t started_ms;     // monotonic time of the last start
  uint64_t restart_at_ms;  // when a pending restart is due; 0 when none
  uint32_t backoff_ms;     // pause before the next restart; 0 = at once
  uint32_t logged_backoff_ms;
};

// Restart pacing: the first restart is immediate; every further one while
// the instance keeps ending within a minute of its start waits twice as
// long as the one before, from 1 second up to 60 seconds.
constexpr uint32_t MASTER_BACKOFF_FIRST_MS = 1000;
constexpr uint32_t MASTER_BACKOFF_MAX_MS = 60000;
constexpr uint32_t MASTER_BACKOFF_RESET_MS = 60000;

// The instance list, in the order the entries were added.
std::vector<master_instance> &master_instance_list();

// Keeps argv[1..] without "-d", "--self-update" and "--key" with its value
// as the stored parameters passed on to every child, and argv[0] as the
// master's start path. The api key reaches the children through their
// environment (CVC_API_KEY_ENV), never through a command line.
void master_set_stored_params(int argc, char **argv);
const std::vector<std::string> &master_stored_params();
const char *master_start_path();

// The base directory: ".\" when the program file is named "cv-master.exe",
// else the configured base path followed by a backslash.
void master_set_base_directory();
const char *master_base_directory();

// The file of this host standing for a program path of the form
// "...\cv-<name>.exe" (260 bytes): the translated path when that file
// exists, else the same without the ".exe" ending (see the README).
std::string master_program_file(const std::string &windows_path);

// "<name without -remote><index>" into a 256-byte buffer.
void master_format_instance_id(char *out, const char *name, uint32_t index);

int init_job();
bool create_process(master_instance *entry, uint32_t index);
uint32_t start_instance(master_instance *entry, plat_handle *process);
uint32_t start_program_with_specified_params(const char *path, const char *const *args,
                                             int count, plat_process_information *out);
int stop_instance(master_instance *entry, plat_handle *process, bool use_event);
bool master_commands_restart_instance_info(master_instance *entry, bool use_event);
void master_commands_stop_all_instances();
master_instance *find_instance(const char *instance_id);
void cleanup_stopped();
int initialize_process_handle_list();
void print_list();
bool windows_program_exited_correctly(master_instance *entry);
int master_handle_child_exit(master_instance *entry);
int wait_for_events(int process_count, int total_count);
// Starts the entries whose pending restart is due; true when any was
// started (the wait handle list is then out of date).
bool master_restart_due();
// Schedules the next restart of a collector entry after its current pause
// (1 second when none yet) and doubles the pause, up to 60 seconds.
void master_schedule_restart(master_instance *entry);
// A command line argument as the Windows rules quote it, so that the child
// splits the command line back into the same arguments.
std::string master_quote_argument(const std::string &arg);
// A program name a configuration may name: a plain file name part (letters,
// digits, '-', '_', '.', no "..") that is not the master or the updater.
bool master_program_name_allowed(const std::string &name);

// The supervision cycle: session loop, then watch slices for the idle
// timeout, for ever. stop_event is the service's stop event or null.
[[noreturn]] void master_supervise(plat_handle stop_event);

// The file to execute for an installed program path: its ".current" copy
// (after promoting a staged ".updated" one) when there is one, else the
// installed path. The result lives in a static buffer until the next call.
const char *master_commands_agent_path(const char *installed_path);
