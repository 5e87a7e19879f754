// The real cv-ffc against the development controller: a temporary machine
// root, the program started as a child process, and one request/response
// round trip at a time through the controller's queue.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common_proto.piqi.pb.h"
#include "cvc_control_proto.piqi.pb.h"
#include "devctl_controller.h"
#include "devctl_packet.h"
#include "ffc_proto.piqi.pb.h"

extern char **environ;

namespace ffctest {

using namespace std::chrono_literals;

inline std::vector<char *> c_strings(std::vector<std::string> &v) {
  std::vector<char *> out;
  for (auto &s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// cv-ffc in its own machine root, talking to an in-process controller.
struct ffc_agent {
  std::string root;  // $CVSYS_ROOT of the program
  std::string base;  // --root-dir
  devctl::controller ctl;
  pid_t pid = -1;
  std::vector<std::string> extra_env;
  std::vector<std::string> extra_args;

  ffc_agent() {
    char tmpl[] = "/tmp/cv-ffc-e2e-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) root = tmpl;
    base = root + "/base";
    std::filesystem::create_directories(base);
  }
  ~ffc_agent() {
    kill_agent();
    ctl.stop();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  bool start_controller() {
    std::string err;
    devctl::options o;
    o.answer_timeout = 60000ms;
    return ctl.start(o, &err);
  }

  std::vector<std::string> args(const std::string &program) const {
    std::vector<std::string> a = {program, "-H", "127.0.0.1", "-P", std::to_string(ctl.port()),
                                  "--no-https", "--root-dir", base, "-s", "-t", "standalone"};
    a.insert(a.end(), extra_args.begin(), extra_args.end());
    return a;
  }

  std::vector<std::string> env() const {
    std::vector<std::string> e;
    for (char **p = environ; *p != nullptr; p++)
      if (std::strncmp(*p, "CVSYS_ROOT=", 11) != 0) e.push_back(*p);
    e.push_back("CVSYS_ROOT=" + root);
    e.insert(e.end(), extra_env.begin(), extra_env.end());
    return e;
  }

  // Starts the program (the harness's own, or another file of it such as a
  // link under another name) and returns its first packet (the check-in).
  std::optional<devctl::received> start(const std::string &program = CV_FFC_PATH) {
    std::vector<std::string> a = args(program), e = env();
    auto av = c_strings(a), ev = c_strings(e);
    if (run_as_uid != 0) {
      // The machine root becomes the account's, as an installation run
      // under it has it.
      std::error_code ec;
      for (auto &entry : std::filesystem::recursive_directory_iterator(root, ec))
        if (lchown(entry.path().c_str(), run_as_uid, run_as_gid) != 0) return std::nullopt;
      if (lchown(root.c_str(), run_as_uid, run_as_gid) != 0) return std::nullopt;
      const uid_t uid = run_as_uid;
      const gid_t gid = run_as_gid;
      pid = fork();
      if (pid == 0) {
        if (setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0)
          execve(a[0].c_str(), av.data(), ev.data());
        _exit(127);
      }
    } else if (posix_spawn(&pid, a[0].c_str(), nullptr, nullptr, av.data(), ev.data()) != 0) {
      pid = -1;
    }
    return ctl.next(20s);
  }

  // When the test runs as root, the program runs as the unprivileged
  // account "nobody", so that file permissions apply to it as they do to a
  // collector's service account (root reads a file of mode 000).
  void run_unprivileged() {
    if (geteuid() != 0) return;
    run_as_uid = 65534;
    run_as_gid = 65534;
  }
  uid_t run_as_uid = 0;
  gid_t run_as_gid = 0;

  void kill_agent() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }

  // Answers the agent's pending packet with a request and returns the
  // agent's reply.
  std::optional<devctl::received> request(std::string_view name,
                                          const google::protobuf::MessageLite &params) {
    if (!ctl.answer(devctl::answer::request(name, params))) return std::nullopt;
    return ctl.next(20s);
  }
  std::optional<devctl::received> raw_request(std::string_view name, std::string_view raw) {
    if (!ctl.answer(devctl::answer::request(name, raw))) return std::nullopt;
    return ctl.next(20s);
  }
};

// The reply to one "ffc_collect".
struct collect_reply {
  bool ok = false;
  common_proto::collect_output out;
  common_proto::collect_error err;
  std::string logs;  // "formatted_ts_logs"
  bool has_logs = false;
  bool has_metadata = false;
  std::optional<devctl::received> packet;
};

inline collect_reply collect_once(ffc_agent &agent, const common_proto::collect_input &in) {
  collect_reply c;
  auto r = agent.request("ffc_collect", in);
  EXPECT_TRUE(r.has_value()) << "no reply";
  if (!r) return c;
  if (r->is_response("ffc_collect", cvc_proto::status_ok)) {
    c.ok = true;
    EXPECT_TRUE(r->pkt().parse_body(c.out));
  } else {
    EXPECT_TRUE(r->is_response("ffc_collect", cvc_proto::status_error)) << devctl::describe(r);
    EXPECT_TRUE(r->pkt().parse_body(c.err));
  }
  if (const devctl::section *s = r->find_section("formatted_ts_logs")) {
    c.has_logs = true;
    c.logs = s->data;
  }
  if (const devctl::section *s = r->find_section("host_metadata")) {
    host_metadata::metadata md;
    c.has_metadata = s->parse(md);
  }
  c.packet = std::move(r);
  return c;
}

// A source reading one local directory with single-line streams.
inline ffc_config::source_config *add_source(ffc_proto::config_input *in, const std::string &id,
                                             const std::string &directory,
                                             const std::vector<std::string> &masks,
                                             bool skip_historical = false) {
  ffc_config::source_config *s = in->mutable_source_config_list()->add_elem();
  s->set_source_id(id);
  s->set_skip_historical(skip_historical);
  ffc_config::ffc_source_config *f = s->mutable_ffc_config();
  f->set_directory_path(directory);
  f->set_application_name("app");
  for (const std::string &m : masks) {
    ffc_config::stream_config *st = f->add_stream();
    st->set_filename_pattern(m);
    st->mutable_message_split_spec()->set_single_line(true);
  }
  return s;
}

inline common_proto::collect_input collect_request(const std::string &source,
                                                   const std::string &stream,
                                                   const std::string &state,
                                                   std::optional<uint32_t> limit) {
  common_proto::collect_input in;
  in.set_source_id(source);
  in.set_stream_id(stream);
  in.set_previous_stream_state(state);
  if (limit) in.set_limit(*limit);
  return in;
}

}  // namespace ffctest
