// Support for the event-log program tests: machine roots administered with
// cvsys, and a base directory from which cv-master starts its programs.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "devctl_store.h"
#include "devctl_test_ca.h"
#include "program_support.h"

namespace devprog {

// The message table of the test source "Svc": message 2 with two inserts,
// category 7 "Disk".
inline constexpr char kSvcMessages[] =
    "MessageIdTypedef=DWORD\nLanguageNames=(English=0x409:MSG00409)\n"
    "MessageId=2\nLanguage=English\nService %1 entered the %2 state.\n.\n"
    "MessageId=7\nLanguage=English\nDisk\n.\n";

// Runs a shell command; its exit status, standard output and error in `out`.
inline int run(const std::string &cmd, std::string *out) {
  FILE *p = popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return -1;
  char buf[4096];
  std::size_t n;
  out->clear();
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
  const int st = pclose(p);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

struct machine {
  std::string root;

  std::string cvsys(const std::string &args) {
    std::string out;
    EXPECT_EQ(run("TZ=UTC '" CVSYS_PATH "' --root '" + root + "' " + args, &out), 0) << args << "\n" << out;
    return out;
  }

  // The text after "NAME  REG_SZ  " in reg query's answer; `key` may name
  // a host's registry ("\\ADDRESS\HKLM\...").
  std::string reg_value(const std::string &key, const std::string &name) {
    const std::string out = cvsys("reg query '" + key + "' /v " + name);
    const std::size_t at = out.find("REG_SZ");
    if (at == std::string::npos) return {};
    std::size_t b = out.find_first_not_of(' ', at + 6);
    return out.substr(b, out.find('\n', b) - b);
  }

  // The OS name as lines carry it: the product name without spaces, of
  // the machine (prefix "") or of a host (prefix "\\ADDRESS\").
  std::string os_name(const std::string &prefix = "") {
    std::string os;
    for (char c : reg_value(prefix + "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "ProductName"))
      if (c != ' ') os += c;
    return os;
  }
};

// The base directory `dir`/base of a master that provisions itself from
// the test CA made in `dir`/ca: links named as given to the built programs,
// the CA and provisioning files, an empty deployment file.
inline std::string make_base(const temp_dir &dir, const std::vector<std::pair<std::string, std::string>> &links) {
  const std::string base = dir.sub("base");
  devctl::test_ca ca;
  std::string err;
  EXPECT_TRUE(devctl::make_test_ca(dir.sub("ca"), ca, &err)) << err;
  for (const auto &[name, target] : links) std::filesystem::create_symlink(target, base + "/" + name);
  std::filesystem::copy_file(ca.ca_cert, base + "/ca_crt.pem");
  std::filesystem::copy_file(ca.client_cert, base + "/prov_crt.pem");
  std::filesystem::copy_file(ca.client_key, base + "/prov_key.pem");
  write(base + "/deployment.json", "{}");
  return base;
}

// cv-devctl on any free port with the shipped scenario `scenario` and the
// extra environment `env` (CV_DEMO_DIR is `dir`), and the master `program`
// of the base directory, standalone, on the machine root `root`; `error`
// says why they did not start.
struct programs {
  std::unique_ptr<process> ctl, master;
  std::string error;
};

inline programs start_programs(const temp_dir &dir, const std::string &scenario, std::vector<std::string> env,
                               const std::string &program, const std::string &root) {
  programs p;
  env.push_back("CV_DEMO_DIR=" + dir.path);
  p.ctl = std::make_unique<process>(
      std::vector<std::string>{CV_DEVCTL_PATH, "--scenario", std::string(CV_SCENARIO_DIR "/") + scenario,
                               "--port", "0", "--print", "events,health"},
      env, dir.path + "/devctl.out", dir.path + "/devctl.err");
  const std::string url = listening_url(dir.path + "/devctl.out");
  if (url.empty()) {
    p.error = "cv-devctl does not listen: " + read_file(dir.path + "/devctl.err");
    return p;
  }
  const std::string base = dir.path + "/base";
  p.master = std::make_unique<process>(
      std::vector<std::string>{base + "/" + program, "-H", "127.0.0.1", "-P", url.substr(url.rfind(':') + 1),
                               "--root-dir", base, "--share-dir", dir.sub("share"), "--key", "demo-api-key", "-t",
                               "standalone", "-d"},
      std::vector<std::string>{"CVSYS_ROOT=" + root, "CVC_METADATA_SERVER=127.0.0.1:9"},
      dir.path + "/master.out", dir.path + "/master.err");
  if (!p.master->started()) p.error = program + " does not start";
  return p;
}

// Ends the master, then the controller, and gives the (source, stream)
// pairs of `agent` that have a stored state.
inline std::set<std::pair<std::string, std::string>> stop_programs(programs &p, const temp_dir &dir,
                                                                   const std::string &agent) {
  std::set<std::pair<std::string, std::string>> out;
  p.master->kill_now();
  EXPECT_TRUE(p.ctl->signal(SIGTERM));
  EXPECT_EQ(p.ctl->wait_exit(std::chrono::seconds(10)), 0);
  devctl::store db;
  std::string err;
  EXPECT_TRUE(db.open(dir.path + "/devctl.db", &err)) << err;
  for (const devctl::state_row &s : db.states())
    if (s.agent == agent && !s.state.empty()) out.insert({s.source, s.stream});
  return out;
}

// Waits up to 90 seconds for `done`, while the controller runs.
inline bool wait_for(process &ctl, const std::function<bool()> &done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!done()) {
    if (!ctl.running() || std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return true;
}

// Waits (as wait_for) until the records file holds at least the given
// number of records for each value of `field` ("stream", "source").
inline bool wait_for_records(process &ctl, const std::string &records_file, const std::string &field,
                             const std::vector<std::pair<std::string, std::size_t>> &counts) {
  return wait_for(ctl, [&] {
    std::map<std::string, std::size_t> seen;
    for (const std::string &l : lines_of(read_file(records_file))) {
      const nlohmann::json j = nlohmann::json::parse(l, nullptr, false);
      if (!j.is_discarded() && j.contains(field) && j[field].is_string()) seen[j[field].get<std::string>()] += 1;
    }
    for (const auto &[value, n] : counts)
      if (seen[value] < n) return false;
    return true;
  });
}

// What to show when records are missing: the records file and the
// controller's output.
inline std::string records_and_controller(const temp_dir &dir) {
  return "records.jsonl:\n" + read_file(dir.path + "/records.jsonl") + "\ncontroller:\n" +
         read_file(dir.path + "/devctl.out");
}

}  // namespace devprog
