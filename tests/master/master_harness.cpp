/*
 * Runs the real master against an in-process development controller for tests. The constructor
 * builds a base directory of program links inside a temporary root and starts the controller. Its
 * handler records every packet under mu_, answers master packets from the answers_ queue, and
 * answers collector check-ins with a short idle or a one-shot shutdown. Tests fill the queue
 * through queue() or request(). start_master() moves the cursor to the end of the recorded
 * packets, so wait_master() scans only the new run's packets. Instance and log views read the
 * master's children and log file on demand, with polling through wait_until.
 */
#include "master_harness.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "cvc_control_proto.piqi.pb.h"

namespace mtest {

namespace {

// Splits at the last slash or backslash, so "/x/cv-ffc" gives "cv-ffc"; a path with neither is
// returned whole.
std::string base_name(const std::string &p) {
  size_t s = p.find_last_of("/\\");
  return s == std::string::npos ? p : p.substr(s + 1);
}

}  // namespace

// Adds one client entry per pair, in the order given; an empty version leaves the field unset
// rather than set to an empty string.
master_proto::config_input master_config(
    const std::vector<std::pair<std::string, uint32_t>> &clients, const std::string &version) {
  master_proto::config_input c;
  for (const auto &[name, count] : clients) {
    master_proto::client_config *cc = c.add_client();
    cc->set_name(name);
    cc->set_instance_count(count);
  }
  if (!version.empty()) c.set_config_version(version);
  return c;
}

master_harness::master_harness(const std::string &base_name) {
  base = root.path + "/" + base_name;
  std::filesystem::create_directories(base);
  // The test process itself reaches the machine's objects (events,
  // registry) through the same root.
  setenv("CVSYS_ROOT", root.path.c_str(), 1);
  // Several names share one target: the test child picks its role from the link name it runs
  // under, and cv-elc-remote is the same binary as cv-elc under another name.
  const std::pair<const char *, const char *> links[] = {
      {"cv-master", CV_MASTER_PATH},      {"cv-ffc", CV_FFC_PATH},
      {"cv-elc", CV_ELC_PATH},            {"cv-elc-remote", CV_ELC_PATH},
      {"cv-sleeper", MASTER_TEST_CHILD},  {"cv-flap", MASTER_TEST_CHILD},
      {"cv-updater", MASTER_TEST_CHILD},  {"cv-stubborn", MASTER_TEST_CHILD},
  };
  // symlink's result is ignored, so a link that already exists stays as it was.
  for (const auto &[name, target] : links) symlink(target, (base + "/" + name).c_str());
  std::string err;
  // The handler is set before start so that no packet can reach the controller without it; start's
  // error text is not checked.
  ctl.set_handler([this](const devctl::received &r) { return handle(r); });
  ctl.start({}, &err);
}

master_harness::~master_harness() {
  master.reset();
  ctl.stop();
}

// A path ending in "/master" marks the master's packets; any other path counts as a collector
// check-in.
devctl::answer master_harness::handle(const devctl::received &r) {
  std::unique_lock<std::mutex> g(mu_);
  const std::string suffix = "/master";
  if (r.path.size() >= suffix.size() &&
      r.path.compare(r.path.size() - suffix.size(), suffix.size(), suffix) == 0) {
    packets_.push_back(r);
    cv_.notify_all();
    // After a response the test usually has its next request ready in a
    // moment: give it that moment rather than a whole idle cycle.
    if (answers_.empty() && r.kind() == devctl::packet_kind::response)
      cv_.wait_for(g, 1500ms, [&] { return !answers_.empty(); });
    if (!answers_.empty()) {
      devctl::answer a = answers_.front();
      answers_.pop_front();
      return a;
    }
    // With nothing queued, the master is told to idle for master_idle seconds.
    return devctl::answer::idle(master_idle);
  }
  // Every collector path is kept, so wait_collector counts check-ins over the whole harness life
  // and not from a cursor.
  collector_paths_.push_back(r.path);
  cv_.notify_all();
  for (auto it = shutdown_.begin(); it != shutdown_.end(); ++it) {
    if (r.path.size() >= it->size() &&
        r.path.compare(r.path.size() - it->size(), it->size(), *it) == 0) {
      // The shutdown is one-shot. The suffix is erased and the function returns before the
      // invalidated iterator is touched, so the same collector's later check-ins get the 2-second
      // idle again.
      shutdown_.erase(it);
      return devctl::answer::shutdown();
    }
  }
  return devctl::answer::idle(2);
}

std::vector<std::string> master_harness::master_args() const {
  std::vector<std::string> a = {"-H",          "127.0.0.1", "-P", std::to_string(ctl.port()), "--no-https",
          "--root-dir",  base,        "-t", "standalone",              "-l",
          "d",           "--local-log-mb", "50"};
  a.insert(a.end(), extra_args.begin(), extra_args.end());
  return a;
}

void master_harness::start_master(const std::vector<std::string> &extra_env) {
  std::vector<std::string> env = {"CVSYS_ROOT=" + root.path};
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::vector<std::string> unset = {"INVOCATION_ID"};
  bool notify = false;
  // NOTIFY_SOCKET is passed through only when the caller supplies it, e.g. "NOTIFY_SOCKET=/s";
  // INVOCATION_ID is always removed.
  for (const std::string &e : extra_env) notify = notify || e.rfind("NOTIFY_SOCKET=", 0) == 0;
  if (!notify) unset.push_back("NOTIFY_SOCKET");
  {
    // A new run: its packets are the ones to look at.
    std::lock_guard<std::mutex> g(mu_);
    cursor_ = packets_.size();
  }
  master = std::make_unique<spawned>(base + "/cv-master", master_args(), unset, env);
}

void master_harness::queue(devctl::answer a) {
  std::lock_guard<std::mutex> g(mu_);
  answers_.push_back(std::move(a));
  cv_.notify_all();
}

// Each packet checked moves the cursor past it, matching or not, so a skipped packet is never
// offered to a later wait.
std::optional<devctl::received> master_harness::wait_master(
    const std::function<bool(const devctl::received &)> &pred, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    while (cursor_ < packets_.size()) {
      const devctl::received &r = packets_[cursor_++];
      if (pred(r)) return r;
    }
    // On timeout, nullopt is returned only if no packets remain unchecked; one that arrived at the
    // deadline is still checked on the next pass.
    if (cv_.wait_until(lk, deadline) == std::cv_status::timeout && cursor_ >= packets_.size())
      return std::nullopt;
  }
}

std::optional<devctl::received> master_harness::wait_response(const std::string &request,
                                                              std::chrono::milliseconds timeout) {
  return wait_master([&](const devctl::received &r) { return r.is_response(request); }, timeout);
}

std::optional<devctl::received> master_harness::request(
    const std::string &name, const google::protobuf::MessageLite &params) {
  queue(devctl::answer::request(name, params));
  return wait_response(name);
}

std::optional<devctl::received> master_harness::request(const std::string &name,
                                                        const std::string &raw) {
  queue(devctl::answer::request(name, raw));
  return wait_response(name);
}

void master_harness::bring_up(const std::vector<std::string> &extra_env) {
  cvc_control_proto::register_input reg;
  reg.set_host_uuid("HOST-MASTER-1");
  // The registration is queued before the master starts so that it answers the master's first
  // packet; the response wait's result is discarded.
  queue(devctl::answer::request("cvc_register", reg));
  start_master(extra_env);
  wait_response("cvc_register");
}

bool master_harness::wait_collector(const std::string &mode_instance, size_t count,
                                    std::chrono::milliseconds timeout) {
  std::string suffix = "/" + mode_instance;
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, timeout, [&] {
    size_t n = 0;
    for (const std::string &p : collector_paths_)
      if (p.size() >= suffix.size() &&
          p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0)
        ++n;
    return n >= count;
  });
}

void master_harness::shutdown_collector(const std::string &mode_instance) {
  std::lock_guard<std::mutex> g(mu_);
  shutdown_.insert("/" + mode_instance);
}

std::vector<instance_view> master_harness::instances(pid_t master_pid) const {
  // A pid of 0 means the current master; with no master, 0 is passed on to child_infos.
  if (master_pid == 0) master_pid = master ? master->pid : 0;
  std::vector<instance_view> out;
  for (const proc_info &p : child_infos(master_pid)) {
    // Only children with argv "prog -s -i N ..." are kept, which leaves out other children such as
    // the job keeper.
    if (p.argv.size() < 4 || p.argv[1] != "-s" || p.argv[2] != "-i") continue;
    instance_view v;
    v.pid = p.pid;
    v.program = base_name(p.argv[0]);
    v.index = p.argv[3];
    v.nice = p.nice;
    v.argv = p.argv;
    out.push_back(v);
  }
  return out;
}

std::vector<std::string> master_harness::instance_keys(pid_t master_pid) const {
  std::vector<std::string> keys;
  for (const instance_view &v : instances(master_pid)) keys.push_back(v.program + ":" + v.index);
  std::sort(keys.begin(), keys.end());
  return keys;
}

bool master_harness::wait_instances(const std::vector<std::string> &keys,
                                    std::chrono::milliseconds timeout, pid_t master_pid) const {
  std::vector<std::string> want = keys;
  std::sort(want.begin(), want.end());
  // Whole sorted lists are compared, so an extra or missing instance, or a duplicate key, keeps it
  // waiting.
  return wait_until([&] { return instance_keys(master_pid) == want; }, timeout);
}

pid_t master_harness::instance_pid(const std::string &key, pid_t master_pid) const {
  for (const instance_view &v : instances(master_pid))
    if (v.program + ":" + v.index == key) return v.pid;
  // 0 when no instance has that key.
  return 0;
}

std::vector<devctl::received> master_harness::master_packets() const {
  std::lock_guard<std::mutex> g(mu_);
  return packets_;
}

std::string master_harness::log() const { return read_file(base + "/master.log"); }

size_t master_harness::log_count(const std::string &needle) const {
  std::string text = log();
  size_t n = 0;
  // Restarting at at + 1 counts overlapping matches, e.g. "aa" in "aaa" counts 2.
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

bool master_harness::wait_log(const std::string &needle, size_t count,
                              std::chrono::milliseconds timeout) const {
  return wait_until([&] { return log_count(needle) >= count; }, timeout);
}

}  // namespace mtest
