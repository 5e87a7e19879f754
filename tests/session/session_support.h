// Support for the session tests: temporary machine roots, the agent run in
// a child process (in-process library or the real program), and log
// records read back from the packets the controller receives.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "devctl_controller.h"

namespace cvtest {

using namespace std::chrono_literals;

// A temporary directory removed at the end of the test.
struct temp_dir {
  std::string path;
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir &) = delete;
  temp_dir &operator=(const temp_dir &) = delete;
  std::string sub(const std::string &name) const;  // creates it
};

void write_text(const std::string &path, const std::string &text);

// Every log line carried in the packet's "cvc_logs" sections.
std::vector<std::string> log_lines(const devctl::received &r);
bool has_log(const devctl::received &r, const std::string &needle);

// A running agent process; killed when destroyed if still running.
struct agent_process {
  pid_t pid = -1;
  // read end of the pause pipe (in-process agents only): each pause the
  // loop starts is written as one int64 of seconds
  int pause_fd = -1;
  ~agent_process();
  // Kills the process if it still runs.
  void stop();
  // Waits for the exit; returns the exit code, or -1 on time-out/signal.
  int wait_exit(std::chrono::milliseconds timeout);
  // Next pause length the loop announced, or none within the time-out.
  std::optional<int64_t> next_pause(std::chrono::milliseconds timeout);
};

// Runs cvc_main_init + cvc_main_start_loop in a process of its own
// (session_test_agent) with the given arguments (argv[0] included). Pauses
// take no time; their lengths are reported through pause_fd. The process
// exits with the loop's result. with_handler: install the test product
// request handler (see session_test_agent.cpp).
void start_library_agent(agent_process &p, const std::string &root,
                         const std::vector<std::string> &args,
                         bool with_handler);

// Starts a real program file with the arguments (argv[0] = path).
void start_program(agent_process &p, const std::string &root,
                   const std::vector<std::string> &args);

}  // namespace cvtest
