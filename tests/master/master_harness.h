// The real cv-master against the development controller: a temporary
// machine root whose base directory holds links to the built programs, a
// controller that answers the master from a queue the test fills (and with
// an idle message when the queue is empty) and every collector with a short
// idle, and views of the master's children and of its log file.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "devctl_controller.h"
#include "master_proto.piqi.pb.h"
#include "master_test_support.h"

namespace mtest {

// One child of the master that runs a program started with "-s -i N".
struct instance_view {
  pid_t pid = 0;
  std::string program;  // base name of argv[0], e.g. "cv-ffc", "cv-ffc.current"
  std::string index;    // the word after "-i"
  int nice = 0;
  std::vector<std::string> argv;
};

master_proto::config_input master_config(
    const std::vector<std::pair<std::string, uint32_t>> &clients, const std::string &version = {});

class master_harness {
 public:
  // base_name: the base directory's name inside the machine root.
  explicit master_harness(const std::string &base_name = "base");
  ~master_harness();

  temp_dir root;     // CVSYS_ROOT
  std::string base;  // root/base: programs, logs, staged copies
  devctl::controller ctl;
  std::unique_ptr<spawned> master;

  // Seconds of the idle message the master gets when nothing is queued.
  uint32_t master_idle = 3;
  // Appended to the master's command line.
  std::vector<std::string> extra_args;

  bool started() const { return ctl.running(); }

  // The master's command line after argv[0].
  std::vector<std::string> master_args() const;
  // Starts base/cv-master (extra arguments appended; extra environment).
  void start_master(const std::vector<std::string> &extra_env = {});

  // Answers the master's next packet with `a` (after those queued before).
  void queue(devctl::answer a);
  // The next master packet from the cursor on that satisfies `pred`; moves
  // the cursor past it.
  std::optional<devctl::received> wait_master(
      const std::function<bool(const devctl::received &)> &pred,
      std::chrono::milliseconds timeout = 40s);
  std::optional<devctl::received> wait_response(const std::string &request,
                                                std::chrono::milliseconds timeout = 40s);
  // Queues the request and waits for its response.
  std::optional<devctl::received> request(const std::string &name,
                                          const google::protobuf::MessageLite &params);
  std::optional<devctl::received> request(const std::string &name, const std::string &raw = {});
  // Starts the master after queueing its registration and waits for the
  // registration to be answered.
  void bring_up(const std::vector<std::string> &extra_env = {});

  // Makes the collector with this URL instance (e.g. "agent/elc") get
  // "cvc_shutdown" at its next check-in.
  void shutdown_collector(const std::string &mode_instance);

  // Waits until the collector with this URL instance (e.g. "agent/ffc")
  // has checked in `count` times in all: it is then past its start-up and
  // has its shutdown event.
  bool wait_collector(const std::string &mode_instance, size_t count = 1,
                      std::chrono::milliseconds timeout = 30s);

  // The master's children that run programs (the job keeper left out).
  std::vector<instance_view> instances(pid_t master_pid = 0) const;
  // "program:index" of every instance, sorted (e.g. "cv-ffc:0").
  std::vector<std::string> instance_keys(pid_t master_pid = 0) const;
  bool wait_instances(const std::vector<std::string> &keys,
                      std::chrono::milliseconds timeout = 30s, pid_t master_pid = 0) const;
  pid_t instance_pid(const std::string &key, pid_t master_pid = 0) const;

  // Every packet the master sent so far.
  std::vector<devctl::received> master_packets() const;

  std::string log() const;  // base/master.log
  size_t log_count(const std::string &needle) const;
  bool wait_log(const std::string &needle, size_t count = 1,
                std::chrono::milliseconds timeout = 30s) const;

 private:
  devctl::answer handle(const devctl::received &r);
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<devctl::answer> answers_;
  std::vector<devctl::received> packets_;
  size_t cursor_ = 0;
  std::set<std::string> shutdown_;
  std::vector<std::string> collector_paths_;
};

}  // namespace mtest
