// Processes and job objects with Windows semantics.
//
// A process is started from one Windows-style command line, which is split
// into the program's arguments by the Windows rules (plat_command_line_to_argv),
// so that "-i 0" written as one argument arrives as the two words "-i" and
// "0". The process handle is a handle of the kernel-object layer
// (plat_kobj.h) over a pidfd: it joins plat_wait_multiple with events and
// mutexes and is signalled once the process has ended. Its exit code reads
// PLAT_STILL_ACTIVE (259) while it runs; after a termination with a given
// code it reads that code.
//
// Exit codes of this host: a process that exits with a status reports that
// status (0..255); one killed by a signal reports 128 + the signal number,
// except after plat_terminate_process, which reports the code it was given.
//
// A job groups processes so that they can be ended together. With the
// kill-on-job-close limit, every member is killed when the last handle to
// the job is closed, which includes the end of the process holding it,
// however that process ends (SIGKILL included): a small keeper process,
// forked when the job is created, holds a socket to its owner and a pidfd of
// every member, and kills the members when the owner's end of the socket
// closes. Jobs are private to the process that creates them (the name is
// kept, not shared). A process belongs to a job only once it is assigned:
// jobs are never inherited, so PLAT_CREATE_BREAKAWAY_FROM_JOB is accepted
// and changes nothing. The keeper can only reach members while it lives: a
// keeper killed on its own leaves the members running.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kobj/plat_kobj.h"

enum : uint32_t {
  PLAT_STILL_ACTIVE = 259,
  // Creation flags.
  PLAT_BELOW_NORMAL_PRIORITY_CLASS = 0x00004000,
  PLAT_CREATE_BREAKAWAY_FROM_JOB = 0x01000000,
  // Job limit flags.
  PLAT_JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE = 0x00002000,
  // Errors of this module besides those of plat_winerr.h.
  PLAT_ERROR_BAD_EXE_FORMAT = 193,
};

// Handle kinds of this module (see plat_make_fd_handle).
enum {
  PLAT_HANDLE_JOB = 0x100,
  PLAT_HANDLE_WAIT_GROUP = 0x101,
};

// The nice value of a process created with PLAT_BELOW_NORMAL_PRIORITY_CLASS.
constexpr int PLAT_BELOW_NORMAL_NICE = 10;

// Splits a command line by the rules Windows programs use for their
// arguments:
// - the first word (the program) runs to the next space or tab, or, when it
//   starts with a double quote, to the next double quote, with no escapes;
//   a line starting with a blank has an empty first word;
// - the other words are separated by spaces and tabs outside double quotes;
// - 2n backslashes before a double quote give n backslashes and the quote
//   opens or closes a quoted part; 2n+1 give n backslashes and a literal
//   quote; backslashes before anything else are literal;
// - inside a quoted part a doubled quote gives one literal quote and ends the
//   quoted part; "" alone is an empty word.
// An empty line gives no words.
std::vector<std::string> plat_command_line_to_argv(const char *command_line);

struct plat_process_information {
  plat_handle process = nullptr;
  uint32_t process_id = 0;
};

// Creates a process running `application` (a Windows or native path of the
// program file, used as it is: no search and no extension added) with the
// arguments split from `command_line` (its first word becomes argv[0]). The
// child inherits the environment, the working directory and the standard
// descriptors, starts with every signal at its default action and none
// blocked, and with PLAT_BELOW_NORMAL_PRIORITY_CLASS at nice
// PLAT_BELOW_NORMAL_NICE. inherit_handles is accepted for the Windows shape:
// the layer's own descriptors are never inherited.
// Returns 0 and fills *out, or a Windows error: 2 / 3 when the file or its
// folder is missing, 5 when it cannot be executed, 193 when it is not a
// program, 87 for an empty command line, 8 out of resources.
uint32_t plat_create_process(const char *application, const char *command_line,
                             bool inherit_handles, uint32_t creation_flags,
                             plat_process_information *out);

// The exit code (PLAT_STILL_ACTIVE while the process runs): 0, or 6 when the
// handle is not a process handle.
uint32_t plat_get_exit_code_process(plat_handle process, uint32_t *exit_code);

// Ends the process at once (SIGKILL); its exit code becomes exit_code.
// 0, 5 when it has already ended, 6 for a handle that is not a process.
uint32_t plat_terminate_process(plat_handle process, uint32_t exit_code);

// The process id behind a process handle, 0 for anything else.
uint32_t plat_get_process_id(plat_handle process);

// Creates a job (name kept for diagnostics; null or empty allowed): 0 and
// *out, or a Windows error.
uint32_t plat_create_job(const char *name, plat_handle *out);
// Sets the job's basic limit flags (only
// PLAT_JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE has an effect): 0, 87 for other
// flags, 6 for a handle that is not a job.
uint32_t plat_set_job_limit_flags(plat_handle job, uint32_t limit_flags);
// Makes the process a member of the job: 0, 5 when it has already ended,
// 6 for a wrong handle, or the error of the hand-over to the keeper.
uint32_t plat_assign_process_to_job(plat_handle job, plat_handle process);

// A wait group stands for many process handles in one slot of
// plat_wait_multiple: it is signalled while any member is. It watches the
// members it was built with (at most PLAT_WAIT_GROUP_MAX, process handles
// only); the members stay owned by the caller and must outlive the group.
constexpr uint32_t PLAT_WAIT_GROUP_MAX = 4096;
uint32_t plat_create_wait_group(uint32_t count, const plat_handle *members, plat_handle *out);
// Index of the first signalled member, or -1 when none is (or not a group).
int plat_wait_group_signalled(plat_handle group);
