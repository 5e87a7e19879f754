// cv-elc end to end: the program started against the in-process development
// controller on a machine root made by cvsys (the parsing of what it sends
// back is elc_e2e_support.h's).
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "elc_proto.piqi.pb.h"
#include "registry/plat_registry.h"

// The shared harness starts the program named by CV_FFC_PATH.
#define CV_FFC_PATH CV_ELC_PATH
#include "ffc_agent.h"
// After the harness: its collect helper uses the harness types.
#include "elc_e2e_support.h"

namespace elctest {

using namespace std::chrono_literals;
using elc_e2e_support::collected;
using elc_e2e_support::records;
using elc_e2e_support::run;

inline elc_config::source_config *add_source(elc_proto::config_input *in, const std::string &id,
                                      const std::string &host = "") {
  elc_config::source_config *s = in->mutable_source_config_list()->add_elem();
  s->set_source_id(id);
  if (!host.empty()) s->set_host_ip(host);
  return s;
}

struct elc_e2e : ::testing::Test {
  ffctest::ffc_agent agent;

  void SetUp() override {
    ASSERT_TRUE(agent.start_controller());
    setenv("CVSYS_ROOT", agent.root.c_str(), 1);
    unsetenv("CVSYS_HOSTS");
  }

  void init_machine(const char *version) {
    std::string out;
    ASSERT_EQ(run(std::string("'") + CVSYS_PATH + "' --root '" + agent.root +
                      "' init --windows-version " + version + " 2>&1",
                  &out),
              0)
        << out;
  }

  void start() {
    auto r = agent.start();
    ASSERT_TRUE(r.has_value()) << "no check-in from cv-elc";
  }

  std::optional<devctl::received> configure(const elc_proto::config_input &in) {
    return agent.request("elc_config", in);
  }

  // Discovery of one source: the channel names, or the error reply.
  bool discover(const std::string &source, elc_proto::discover_output *out,
                elc_proto::discover_error *err) {
    elc_proto::discover_input in;
    in.set_source_id(source);
    auto r = agent.request("elc_discover", in);
    EXPECT_TRUE(r.has_value());
    if (!r) return false;
    if (r->is_response("elc_discover", cvc_proto::status_ok)) {
      EXPECT_TRUE(r->pkt().parse_body(*out));
      return true;
    }
    EXPECT_TRUE(r->is_response("elc_discover", cvc_proto::status_error)) << devctl::describe(r);
    EXPECT_TRUE(r->pkt().parse_body(*err));
    return false;
  }

  void set_value(const char *key, const char *name, const std::string &text) {
    plat_hkey k = nullptr;
    ASSERT_EQ(plat_reg_create_key(PLAT_HKEY_LOCAL_MACHINE, key, PLAT_KEY_ALL_ACCESS, &k, nullptr),
              0);
    EXPECT_EQ(plat_reg_set_value(k, name, PLAT_REG_SZ, text.c_str(),
                                 static_cast<uint32_t>(text.size() + 1)),
              0);
    plat_reg_close_key(k);
  }
};

}  // namespace elctest
