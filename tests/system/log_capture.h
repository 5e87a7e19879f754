// Reads back what the module logged: the logging module writes every level
// to a log file, and the tests look at the lines written since the last
// mark.
#pragma once

#include <string>
#include <vector>

// Logs every level to the file at path (standard error stays quiet).
void log_capture_start(const std::string &path);
// Forgets the lines written so far.
void log_capture_mark();
// Lines since the mark, each from the message identifier on:
// "TMR00206D [tmr_system_shutdown_init] Creating shutdown event x".
std::vector<std::string> log_capture_lines();
// The first line since the mark that starts with prefix (identifier and
// level letter, e.g. "TMR00207E"), or "" when there is none.
std::string log_capture_find(const std::string &prefix);
