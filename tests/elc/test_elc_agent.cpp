// cv-elc end to end: the real program on a machine root made by cvsys,
// configured and driven by the development controller over loopback.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "elc_proto.piqi.pb.h"
#include "registry/plat_registry.h"

// The shared harness starts the program named by CV_FFC_PATH.
#define CV_FFC_PATH CV_ELC_PATH
#include "ffc_agent.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Runs a command line and returns its exit status and standard output.
int run(const std::string &cmd, std::string *out = nullptr) {
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  const int st = pclose(p);
  if (out != nullptr) *out = text;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

elc_config::source_config *add_source(elc_proto::config_input *in, const std::string &id,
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

const char kEventLogKey[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog";

// The channels registered under the EventLog key, in the registry's order.
std::vector<std::string> registered_logs() {
  std::vector<std::string> names;
  plat_hkey k = nullptr;
  if (plat_reg_open_key(PLAT_HKEY_LOCAL_MACHINE, kEventLogKey, PLAT_KEY_READ, &k) != 0) return names;
  for (uint32_t i = 0;; i++) {
    char name[1024];
    uint32_t size = sizeof name;
    if (plat_reg_enum_key(k, i, name, &size) != 0) break;
    names.emplace_back(name, size);
  }
  plat_reg_close_key(k);
  return names;
}

TEST(elc_program, VersionBanner) {
  std::string out;
  ASSERT_EQ(run(std::string("'") + CV_ELC_PATH + "' -v", &out), 0);
  EXPECT_EQ(out, "Radozev AvivoVuv Eradoduvu z2\nversion 1.0.30\n");
}

TEST_F(elc_e2e, RefusesUnknownAndUnparsableRequests) {
  init_machine("5.2");
  start();
  auto r = agent.raw_request("elc_unknown", "");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->pkt().header.response().error_code(), cvc_proto::not_found);
  EXPECT_EQ(r->pkt().header.response().error_text(), "unknown elc request name");
  for (const char *name : {"elc_config", "elc_discover"}) {
    SCOPED_TRACE(name);
    r = agent.raw_request(name, "\xff\x01");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->pkt().header.response().error_code(), cvc_proto::bad_request);
    EXPECT_EQ(r->pkt().header.response().error_text(), "failed to parse request parameters");
  }
}

// Discovery lists every subkey of the EventLog key, whatever its content,
// on a classic host; unknown sources and a host whose registry lacks its
// time zone name fail with the generic reason.
TEST_F(elc_e2e, DiscoversClassicLogs) {
  init_machine("5.2");
  set_value("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Custom Log\\Src", "EventMessageFile",
            "x.dll");
  const std::vector<std::string> expected = registered_logs();
  ASSERT_GE(expected.size(), 4u);
  EXPECT_NE(std::find(expected.begin(), expected.end(), "Custom Log"), expected.end());
  start();
  elc_proto::config_input cfg;
  add_source(&cfg, "local");
  add_source(&cfg, "twice", "127.0.0.1");
  add_source(&cfg, "twice", "127.0.0.9");  // the first definition stays
  auto r = configure(cfg);
  ASSERT_TRUE(r && r->is_response("elc_config", cvc_proto::status_ok)) << devctl::describe(r);

  for (const char *source : {"local", "twice"}) {
    SCOPED_TRACE(source);
    elc_proto::discover_output out;
    elc_proto::discover_error err;
    ASSERT_TRUE(discover(source, &out, &err)) << err.reason();
    EXPECT_EQ(out.source_id(), source);
    EXPECT_EQ(std::vector<std::string>(out.stream_id().begin(), out.stream_id().end()), expected);
  }

  elc_proto::discover_output out;
  elc_proto::discover_error err;
  EXPECT_FALSE(discover("nobody", &out, &err));
  EXPECT_EQ(err.reason(), "Unable to process discover");
  EXPECT_EQ(err.source_id(), "nobody");
  EXPECT_FALSE(err.host_wide_error());

  // An empty time zone name fails the bind; a new configuration rebuilds
  // the host, which reads its properties again.
  set_value("SYSTEM\\CurrentControlSet\\Control\\TimeZoneInformation", "StandardName", "");
  r = configure(cfg);
  ASSERT_TRUE(r && r->is_response("elc_config", cvc_proto::status_ok));
  EXPECT_FALSE(discover("local", &out, &err));
  EXPECT_EQ(err.reason(), "Unable to process discover");
  set_value("SYSTEM\\CurrentControlSet\\Control\\TimeZoneInformation", "StandardName", "UTC");
  out.Clear();
  EXPECT_TRUE(discover("local", &out, &err)) << err.reason();
  EXPECT_EQ(out.stream_id_size(), static_cast<int>(expected.size()));
}

// The stored configuration: kept across a restart, its version announced
// in the check-in, printed by print-config without the password.
TEST_F(elc_e2e, StoredConfiguration) {
  init_machine("5.2");
  start();
  cvc_control_proto::register_input reg;
  reg.set_host_uuid("HOST-ELC");
  auto r = agent.request("cvc_register", reg);
  ASSERT_TRUE(r && r->is_response("cvc_register", cvc_proto::status_ok));
  elc_proto::config_input cfg;
  add_source(&cfg, "s");
  elc_config::source_config *remote = add_source(&cfg, "r", "127.0.0.2");
  remote->mutable_source_credentials()->set_username("DOM\\collector");
  remote->mutable_source_credentials()->set_password("top-secret");
  cfg.set_config_version("v-7");
  r = configure(cfg);
  ASSERT_TRUE(r && r->is_response("elc_config", cvc_proto::status_ok));
  agent.ctl.answer(devctl::answer::idle(0));
  r = agent.ctl.next(20s);
  ASSERT_TRUE(r && r->is_message("cvc_hello")) << devctl::describe(r);
  cvc_control_proto::checkin_message hello;
  ASSERT_TRUE(r->pkt().parse_body(hello));
  EXPECT_EQ(hello.app_config_version(), "v-7");
  ASSERT_TRUE(agent.ctl.answer(devctl::answer::idle(3600)));

  // A new process serves the stored sources without a new configuration.
  agent.kill_agent();
  r = agent.start();
  ASSERT_TRUE(r.has_value());
  elc_proto::discover_output out;
  elc_proto::discover_error err;
  EXPECT_TRUE(discover("s", &out, &err)) << err.reason();
  EXPECT_GT(out.stream_id_size(), 0);
  agent.kill_agent();

  std::string text;
  ASSERT_EQ(run("CVSYS_ROOT='" + agent.root + "' '" + CV_ELC_PATH + "' print-config --root-dir '" +
                    agent.base + "'",
                &text),
            0);
  EXPECT_NE(text.find("\n*** elc.conf config ***\n\n"), std::string::npos) << text;
  EXPECT_NE(text.find("config_version: \"v-7\""), std::string::npos) << text;
  EXPECT_NE(text.find("username: \"DOM\\\\collector\""), std::string::npos) << text;
  EXPECT_NE(text.find("password: \"<set>\""), std::string::npos) << text;
  EXPECT_EQ(text.find("top-secret"), std::string::npos) << "passwords are not printed";
}

// Under a remote name the collector needs an address and credentials per
// source: the failing sources get one reason each, with the prefix given
// once, the others are usable, and nothing is stored.
TEST_F(elc_e2e, RemoteSourcesNeedAddressAndCredentials) {
  init_machine("5.2");
  const std::string remote = agent.root + "/cv-elc-remote";
  fs::create_symlink(CV_ELC_PATH, remote);
  std::vector<std::string> a = agent.args(remote), e = agent.env();
  auto av = ffctest::c_strings(a), ev = ffctest::c_strings(e);
  ASSERT_EQ(posix_spawn(&agent.pid, a[0].c_str(), nullptr, nullptr, av.data(), ev.data()), 0);
  ASSERT_TRUE(agent.ctl.next(20s).has_value());

  elc_proto::config_input cfg;
  add_source(&cfg, "no-ip")->mutable_source_credentials()->set_username("u");
  cfg.mutable_source_config_list()->mutable_elem(0)->mutable_source_credentials()->set_password("p");
  add_source(&cfg, "ok", "127.0.0.2")->mutable_source_credentials()->set_username("u");
  cfg.mutable_source_config_list()->mutable_elem(1)->mutable_source_credentials()->set_password("p");
  add_source(&cfg, "a-no-creds", "127.0.0.3");
  auto r = configure(cfg);
  ASSERT_TRUE(r && r->is_response("elc_config", cvc_proto::status_error)) << devctl::describe(r);
  elc_proto::config_error cerr;
  ASSERT_TRUE(r->pkt().parse_body(cerr));
  ASSERT_EQ(cerr.source_id_size(), 2);
  ASSERT_EQ(cerr.reason_size(), 2);
  EXPECT_EQ(cerr.source_id(0), "a-no-creds");
  EXPECT_EQ(cerr.reason(0), "Unable to initialize host: No credentials presented");
  EXPECT_EQ(cerr.source_id(1), "no-ip");
  EXPECT_EQ(cerr.reason(1), "Unable to initialize host: Host ip isn't presented");
  agent.kill_agent();
  std::string text;
  ASSERT_EQ(run("CVSYS_ROOT='" + agent.root + "' '" + remote + "' print-config --root-dir '" +
                    agent.base + "'",
                &text),
            0);
  EXPECT_EQ(text.find(".conf config ***"), std::string::npos) << "nothing is stored: " << text;
}

}  // namespace
