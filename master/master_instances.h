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
// started again at once.
//
// Beyond the 64 handles one wait accepts, the process handles from the
// 63rd on are watched through one wait group (plat_create_wait_group) that
// takes a single slot of the wait, so that any number of instances is
// watched by one wait. An entry without a process (its restart failed) is
// left out of the wait; it stays in the list, stopped, until a
// configuration change removes it or a restart request starts it again.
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
};

// The instance list, in the order the entries were added.
std::vector<master_instance> &master_instance_list();

// Keeps argv[1..] without "-d" and "--self-update" as the stored parameters
// passed on to every child, and argv[0] as the master's start path.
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

// The supervision cycle: session loop, then watch slices for the idle
// timeout, for ever. stop_event is the service's stop event or null.
[[noreturn]] void master_supervise(plat_handle stop_event);
