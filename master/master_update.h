// Self-update: staged ".updated" copies of the programs are put into
// service by renaming them to ".current" whenever a program is started; the
// master relaunches itself from its own ".current" copy at start; and the
// updater program runs as a child on request. (Which file a program runs:
// master_commands_agent_path, master_instances.h.)
#pragma once

// The master's own start: promotes a staged master and relaunches the
// ".current" copy, waiting for it and ending with its exit code; returns
// when no relaunch happened (this process is then the master).
void start_updated_version(const char *start_path);

// The master's ".current" file name (no directory), in a static buffer.
const char *current_filename();

// Moves a staged master over its ".current" copy: true when one was moved.
bool master_commands_check_updated_exists();

// Relaunches base directory + file_name with the extra argument (or none)
// and the stored parameters, and ends this process with the copy's exit
// code. Returns when the copy could not be started, or when it ended with
// a code other than 0 or 55 within a minute of its start twice in a row
// (reported): this process then goes on as the master.
void start_master_common(const char *extra_arg, const char *file_name);

// Runs the program and ends this process with its exit code; returns false
// when it could not be created.
bool windows_start_master(const char *path, const char *const *args, int count);

// Starts the updater unless one runs: true when one runs afterwards.
bool master_commands_start_updater();
