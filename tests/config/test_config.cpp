// Configuration and command line, through the real cv-ffc program: option
// errors, the configure and print-config commands, modes and instance ids,
// stored settings, registration and the stored library configuration.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cvc_config.h"
#include "proto_padding.h"
#include "cvc_control_proto.piqi.pb.h"
#include "cvc_main.h"
#include "tmr_system.h"
#include "registry/plat_registry.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;

struct run_result {
  int exit_code = -1;
  std::string out, err;
};

std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct config_test : ::testing::Test {
  std::string root, base, share;

  void SetUp() override {
    char tmpl[] = "/tmp/cv-config-XXXXXX";
    root = mkdtemp(tmpl);
    base = root + "/base";
    share = root + "/share";
    fs::create_directories(base);
    fs::create_directories(share);
    setenv("CVSYS_ROOT", root.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(root); }

  // Runs a program with the machine root of this test; the arguments
  // follow argv[0].
  run_result run(const std::vector<std::string> &args,
                 const std::string &program = CV_FFC_PATH) {
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string out = root + "/stdout", err = root + "/stderr";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    run_result r;
    if (posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ) == 0) {
      int status = 0;
      waitpid(pid, &status, 0);
      r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }

  run_result print_config(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"print-config", "--root-dir", base,
                                     "--share-dir", share};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args);
  }

  // The start-up of a program without a command (what cv-ffc does before
  // its session loop), in a child process; its exit code (0: started).
  int real_start(const std::vector<std::string> &args) {
    static const cvc_context ctx = {"ffc", "test product", "1.0.30", "log", 1,
                                    "gathernet", nullptr, nullptr, nullptr,
                                    nullptr, nullptr};
    pid_t pid = fork();
    if (pid == 0) {
      // argv[0] in this test's root: the log file (ffc.log) goes there
      std::vector<std::string> all = {root + "/cv-ffc"};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char *> argv;
      for (auto &a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      _exit(cvc_config_init(static_cast<int>(all.size()), argv.data(), &ctx) != nullptr ? 0 : 2);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void write_file(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  void set_value(const char *key, const char *name, uint32_t type,
                 const std::string &data) {
    plat_hkey h = nullptr;
    ASSERT_EQ(plat_reg_create_key(PLAT_HKEY_LOCAL_MACHINE, key, PLAT_KEY_ALL_ACCESS,
                                  &h, nullptr), 0);
    ASSERT_EQ(plat_reg_set_value(h, name, type, data.data(),
                                 static_cast<uint32_t>(data.size())), 0);
    plat_reg_close_key(h);
  }

  bool has_value(const char *key, const char *name) {
    plat_hkey h = nullptr;
    if (plat_reg_open_key(PLAT_HKEY_LOCAL_MACHINE, key, PLAT_KEY_READ, &h) != 0)
      return false;
    uint32_t size = 0;
    long rc = plat_reg_query_value(h, name, nullptr, nullptr, &size);
    plat_reg_close_key(h);
    return rc == 0;
  }
};

bool has_line(const std::string &text, const std::string &line) {
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l))
    if (l == line) return true;
  return false;
}

TEST_F(config_test, CommandLineErrorsPrintMessageAndUsage) {
  struct {
    std::vector<std::string> args;
    const char *message;
  } cases[] = {
      {{"-P", "0"}, "Controller port must be between 1 and 65535 inclusive"},
      {{"-P", "65536"}, "Controller port must be between 1 and 65535 inclusive"},
      {{"-P", "abc"}, "Controller port must be between 1 and 65535 inclusive"},
      {{"--key", ""}, "Provisioning key must not be blank"},
      {{"--key"}, "Provisioning key must not be blank"},
      {{"--comp", "10"}, "Compression level must be between 0 and 9 inclusive"},
      {{"--proxy", "yes"}, "--proxy requires a numeric value"},
      {{"-t", "azure"}, "Unknown host type: azure"},
      {{"-l", "x"}, "Unknown log level: x"},
      {{"--inst-type", "vm"}, "Unknown instance type: vm"},
      {{"--cust-uuid"}, "Customer UUID must not be empty"},
      {{"--local-log-mb", "many"}, "--local-log-mb requires a numeric value"},
      {{"--Host", "x"}, "Unknown command-line parameter: --Host"},
      {{"configure", "--bogus"}, "Unknown command-line parameter: --bogus"},
  };
  for (auto &c : cases) {
    run_result r = run(c.args);
    SCOPED_TRACE(c.message);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.message);
    EXPECT_NE(r.err.find("Usage: cv-ffc [command] [options]"), std::string::npos);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(config_test, HelpVersionAndExtendedHelp) {
  run_result v = run({"version"});
  EXPECT_EQ(v.exit_code, 0);
  EXPECT_EQ(v.out, "Dodo Zaru Vavevevor\nversion 1.0.30\n\n");
  run_result h = run({"--help"});
  EXPECT_EQ(h.exit_code, 0);
  EXPECT_NE(h.out.find("  configure\n"), std::string::npos);
  EXPECT_NE(h.out.find("--inst-type <host|role>"), std::string::npos);
  EXPECT_EQ(h.out.find("Other commands and options:"), std::string::npos);
  run_result e = run({"ext-help"});
  EXPECT_EQ(e.exit_code, 0);
  EXPECT_EQ(e.out.substr(0, h.out.size()), h.out);
  EXPECT_NE(e.out.find("Other commands and options:"), std::string::npos);
}

TEST_F(config_test, LogLevelValues) {
  struct {
    const char *value;
    const char *line;
  } cases[] = {{"warning", "log_level = 3"}, {"w", "log_level = 3"},
               {"3", "log_level = 3"},       {"9", "log_level = 9"},
               {"debug", "log_level = 6"},   {"e", "log_level = 2"}};
  for (auto &c : cases) {
    run_result r = print_config({"--no-https", "-l", c.value});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(has_line(r.out, c.line)) << c.value << "\n" << r.out;
  }
}

TEST_F(config_test, ModesInstanceIdsAndPaths) {
  // agent mode: the instance index leaves the id alone
  run_result agent = print_config({"-i", "3"});
  EXPECT_TRUE(has_line(agent.out, "mode = agent")) << agent.out;
  EXPECT_TRUE(has_line(agent.out, "instance_id = ffc"));
  EXPECT_TRUE(has_line(agent.out, "base registry path = SOFTWARE\\Corvane\\log-agent"));
  EXPECT_TRUE(has_line(agent.out, "    host_key_path = " + share + "\\host_key.pem"));
  EXPECT_TRUE(has_line(agent.out, "controller_url_path = /gathernet/log/agent/ffc"));

  // a program file whose name contains "-remote" runs in remote mode
  std::string remote = root + "/cv-ffc-remote";
  fs::copy_file(CV_FFC_PATH, remote);
  run_result r = run({"print-config", "--root-dir", base, "--share-dir", share,
                      "-i", "3"},
                     remote);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(has_line(r.out, "mode = remote")) << r.out;
  EXPECT_TRUE(has_line(r.out, "instance_id = ffc3"));
  EXPECT_TRUE(has_line(r.out, "base registry path = SOFTWARE\\Corvane\\log-remote"));
  EXPECT_TRUE(has_line(r.out, "    host_key_path = " + share + "\\remote_key.pem"));
  EXPECT_TRUE(has_line(r.out, "    host_cert_path = " + share + "\\remote_crt.pem"));
  EXPECT_TRUE(has_line(r.out, "reg_inst_type = appliance"));
  EXPECT_TRUE(has_line(r.out, "controller_url_path = /gathernet/log/remote/ffc3"));

  // shared directory with a registry path after the comma
  run_result s = run({"print-config", "--root-dir", base, "--share-dir",
                      share + ",SOFTWARE\\Other"});
  EXPECT_TRUE(has_line(s.out, "shared directory = " + share)) << s.out;
  EXPECT_TRUE(has_line(s.out, "shared registry path = SOFTWARE\\Other"));
  run_result d = run({"print-config", "--root-dir", base, "--share-dir", share});
  EXPECT_TRUE(has_line(d.out, "shared registry path = SOFTWARE\\Corvane"));
}

TEST_F(config_test, MissingBaseDirectoryFailsStartup) {
  run_result r = run({"print-config", "--no-https"});
  EXPECT_EQ(r.exit_code, 1);
}

TEST_F(config_test, ConfigureStoresSettingsForLaterStarts) {
  run_result c = run({"configure", "-H", "ctl.test", "-P", "8443",
                      "--local-log-mb", "4", "--key", "SECRET-KEY-123",
                      "--proxy", "1", "--root-dir", base});
  EXPECT_EQ(c.exit_code, 0) << c.err;
  EXPECT_EQ(c.out, "*** configuration settings saved ***\n");
  run_result p = print_config();
  EXPECT_EQ(p.exit_code, 0) << p.err;
  EXPECT_TRUE(has_line(p.out, "controller_host = ctl.test")) << p.out;
  EXPECT_TRUE(has_line(p.out, "controller_port = 8443"));
  EXPECT_TRUE(has_line(p.out, "log_file_mbytes = 4"));
  EXPECT_TRUE(has_line(p.out, "use_proxy = 1"));
  // the key is stored but never shown
  EXPECT_TRUE(has_line(p.out, "    api_key = <set>"));
  EXPECT_EQ(p.out.find("SECRET-KEY-123"), std::string::npos);
  // command-line values win over stored ones
  run_result o = print_config({"-H", "other.test", "--proxy", "0"});
  EXPECT_TRUE(has_line(o.out, "controller_host = other.test")) << o.out;
  EXPECT_TRUE(has_line(o.out, "use_proxy = 0"));
  // the registry file holds secrets: owner-only
  struct stat st {};
  ASSERT_EQ(stat((root + "/registry.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST_F(config_test, ReplacedCertificateForgetsTheRegistration) {
  const char *key = "SOFTWARE\\Corvane\\log-agent";
  write_file(share + "/host_crt.pem", "certificate one");
  write_file(share + "/host_key.pem", "key");
  unsigned char digest[20];
  SHA1(reinterpret_cast<const unsigned char *>("certificate one"), 15, digest);
  std::string uuid = "HOST-UUID-1";
  set_value(key, "host_uuid", PLAT_REG_SZ, uuid + '\0');
  set_value(key, "reg_id_hash", PLAT_REG_BINARY,
            std::string(reinterpret_cast<char *>(digest), 20));
  run_result p = print_config();
  EXPECT_TRUE(has_line(p.out, "    host_uuid = HOST-UUID-1")) << p.out << p.err;

  // print-config shows the registration as a start would see it, and
  // leaves it in place
  write_file(share + "/host_crt.pem", "certificate two");
  p = print_config();
  EXPECT_TRUE(has_line(p.out, "    host_uuid = <undefined>")) << p.out;
  EXPECT_TRUE(has_value(key, "host_uuid"));

  // the real start forgets it, and says so in its log
  EXPECT_EQ(real_start({"--root-dir", base, "--share-dir", share, "-l", "i"}), 0);
  EXPECT_NE(slurp(root + "/ffc.log").find("CVC00116I [load_host_ids]"),
            std::string::npos)
      << slurp(root + "/ffc.log");
  EXPECT_FALSE(has_value(key, "host_uuid"));
  EXPECT_FALSE(has_value(key, "reg_id_hash"));
}

// The printing commands run beside a running agent: whatever they find
// (certificate present, missing or replaced; stored configurations of an
// agent that is not registered), the registry stays byte for byte as it
// was. Only a real start forgets a registration that no longer holds.
TEST_F(config_test, PrintingCommandsLeaveTheRegistryAlone) {
  const char *key = "SOFTWARE\\Corvane\\log-agent";
  setenv("CVC_METADATA_SERVER", "127.0.0.1:9", 1);
  unsigned char digest[20];
  SHA1(reinterpret_cast<const unsigned char *>("certificate one"), 15, digest);
  cvc_control_proto::config_input lib;
  lib.mutable_config()->set_log_level(cvc_config::error);
  lib.mutable_config()->set_log_mode(cvc_config::log_mode_embed);
  lib.mutable_config()->set_compress_level(cvc_config::compress_level_fast);
  auto registered = [&] {
    set_value(key, "host_uuid", PLAT_REG_SZ, std::string("HOST-UUID-1\0", 12));
    set_value(key, "reg_id_hash", PLAT_REG_BINARY,
              std::string(reinterpret_cast<char *>(digest), 20));
    set_value(key, "ffc.cvc.conf", PLAT_REG_BINARY, lib.SerializeAsString());
    set_value(key, "ffc.conf", PLAT_REG_BINARY, "stored ffc configuration");
    set_value(key, "master.conf", PLAT_REG_BINARY, "stored master configuration");
  };
  auto export_registry = [&] {
    std::string file = root + "/export.reg";
    EXPECT_EQ(run({"--root", root, "reg", "export", "HKLM\\SOFTWARE\\Corvane", file, "/reg4"}, CVSYS_PATH)
                  .exit_code,
              0);
    return slurp(file);
  };
  struct {
    const char *name;
    const char *certificate;  // null: no certificate files
  } cases[] = {
      {"certificate matches", "certificate one"},
      {"no certificate", nullptr},
      {"certificate replaced", "certificate two"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(share + "/host_crt.pem");
    fs::remove(share + "/host_key.pem");
    if (c.certificate != nullptr) {
      write_file(share + "/host_crt.pem", c.certificate);
      write_file(share + "/host_key.pem", "key");
    }
    registered();
    const std::string before = export_registry();
    ASSERT_NE(before.find("HOST-UUID-1"), std::string::npos) << before;
    for (const char *program : {CV_FFC_PATH, CV_MASTER_PATH}) {
      for (const char *command : {"print-config", "print-metadata"}) {
        SCOPED_TRACE(std::string(program) + " " + command);
        run_result r = run({command, "--root-dir", base, "--share-dir", share, "-t", "standalone"},
                           program);
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        const bool holds = c.certificate != nullptr && std::string(c.certificate) == "certificate one";
        if (std::string(command) == "print-config") {
          EXPECT_TRUE(has_line(r.out, holds ? "    host_uuid = HOST-UUID-1"
                                            : "    host_uuid = <undefined>"))
              << r.out;
        }
        EXPECT_EQ(export_registry(), before);
      }
    }
  }
}

// A real start (no command) with a certificate that is missing forgets the
// registration and the stored library configuration that went with it.
TEST_F(config_test, RealStartForgetsARegistrationWithoutCertificate) {
  const char *key = "SOFTWARE\\Corvane\\log-agent";
  set_value(key, "host_uuid", PLAT_REG_SZ, std::string("HOST-UUID-1\0", 12));
  set_value(key, "reg_id_hash", PLAT_REG_BINARY, std::string(20, 'x'));
  cvc_control_proto::config_input lib;
  lib.mutable_config()->set_log_level(cvc_config::error);
  lib.mutable_config()->set_log_mode(cvc_config::log_mode_embed);
  lib.mutable_config()->set_compress_level(cvc_config::compress_level_fast);
  set_value(key, "ffc.cvc.conf", PLAT_REG_BINARY, lib.SerializeAsString());
  EXPECT_EQ(real_start({"--root-dir", base, "--share-dir", share, "-s"}), 0);
  EXPECT_FALSE(has_value(key, "host_uuid"));
  EXPECT_FALSE(has_value(key, "reg_id_hash"));
  EXPECT_FALSE(has_value(key, "ffc.cvc.conf"));
}

TEST_F(config_test, StoredLibraryConfiguration) {
  const char *key = "SOFTWARE\\Corvane\\log-agent";
  cvc_control_proto::config_input in;
  in.mutable_config()->set_log_level(cvc_config::error);
  in.mutable_config()->set_log_mode(cvc_config::log_mode_embed);
  in.mutable_config()->set_compress_level(cvc_config::compress_level_fast);
  std::string raw = in.SerializeAsString();

  // not registered: print-config leaves the stored value, the real start
  // deletes it
  set_value(key, "ffc.cvc.conf", PLAT_REG_BINARY, raw);
  print_config({"--no-https"});
  EXPECT_TRUE(has_value(key, "ffc.cvc.conf"));
  EXPECT_EQ(real_start({"--root-dir", base, "--no-https", "-s"}), 0);
  EXPECT_FALSE(has_value(key, "ffc.cvc.conf"));

  // registered: it applies, except where the command line locked a value
  set_value(key, "host_uuid", PLAT_REG_SZ, std::string("H\0", 2));
  set_value(key, "ffc.cvc.conf", PLAT_REG_BINARY, raw);
  run_result p = print_config({"--no-https"});
  EXPECT_TRUE(has_line(p.out, "log_level = 2")) << p.out;
  EXPECT_TRUE(has_line(p.out, "compression_level = 1"));
  p = print_config({"--no-https", "-l", "d", "--comp", "9"});
  EXPECT_TRUE(has_line(p.out, "log_level = 6")) << p.out;
  EXPECT_TRUE(has_line(p.out, "compression_level = 9"));
  EXPECT_TRUE(has_value(key, "ffc.cvc.conf"));

  // a value that does not parse is ignored, not fatal
  set_value(key, "ffc.cvc.conf", PLAT_REG_BINARY, "\xff\xff\xff");
  p = print_config({"--no-https"});
  EXPECT_EQ(p.exit_code, 0);
  EXPECT_TRUE(has_line(p.out, "compression_level = 0")) << p.out;
}

// Two processes storing registrations at once: each store runs under the
// machine-wide lock, so the values left are one writer's complete pair.
TEST_F(config_test, ConcurrentRegistrationsStayWhole) {
  static const cvc_context ctx = {"ffc", "test product", "1.0.30", "log", 1,
                                  "gathernet", nullptr, nullptr, nullptr,
                                  nullptr, nullptr};
  std::vector<pid_t> kids;
  for (const char *who : {"A", "B"}) {
    pid_t pid = fork();
    if (pid == 0) {
      std::vector<std::string> args = {"cv-ffc", "--root-dir", base, "--no-https", "-s"};
      std::vector<char *> argv;
      for (auto &a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      if (cvc_config_init(static_cast<int>(args.size()), argv.data(), &ctx) == nullptr)
        _exit(2);
      for (int i = 0; i < 150; i++) {
        std::string host = std::string(who) + "-" + std::to_string(i);
        std::string role = host + "-role";
        if (!cvc_config_store_registration(host.c_str(), role.c_str())) _exit(3);
      }
      _exit(0);
    }
    kids.push_back(pid);
  }
  // While they run, every look under the lock sees a whole pair.
  auto read_text = [](plat_hkey h, const char *name) {
    char buf[128] = {};
    uint32_t size = sizeof buf - 1;
    if (plat_reg_query_value(h, name, nullptr, buf, &size) != 0) return std::string();
    return std::string(buf);
  };
  int looks = 0, running = 2;
  while (running > 0) {
    cvc_global_lock();
    plat_hkey h = nullptr;
    if (plat_reg_open_key(PLAT_HKEY_LOCAL_MACHINE, "SOFTWARE\\Corvane\\log-agent",
                          PLAT_KEY_READ, &h) == 0) {
      std::string host = read_text(h, "host_uuid"), role = read_text(h, "role_instance_uuid");
      plat_reg_close_key(h);
      if (!host.empty()) {
        EXPECT_EQ(role, host + "-role");
        looks++;
      }
    }
    cvc_global_unlock();
    running = 0;
    for (pid_t &k : kids) {
      if (k <= 0) continue;
      int status = 0;
      if (waitpid(k, &status, WNOHANG) == k) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        k = -1;
      } else {
        running++;
      }
    }
  }
  EXPECT_GT(looks, 0);
  run_result p = print_config({"--no-https"});
  std::string host, role;
  std::istringstream in(p.out);
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("    host_uuid = ", 0) == 0) host = l.substr(16);
    if (l.rfind("    role_inst_uuid = ", 0) == 0) role = l.substr(21);
  }
  EXPECT_EQ(host.substr(0, 2) == "A-" || host.substr(0, 2) == "B-", true) << p.out;
  EXPECT_EQ(role, host + "-role");
}

// Stored configurations far larger than the usual value buffer are read
// back whole: the program's own (ffc.conf) and the library's.
TEST_F(config_test, StoredConfigurationsOfAMegabyteAreRead) {
  const char *key = "SOFTWARE\\Corvane\\log-agent";
  set_value(key, "host_uuid", PLAT_REG_SZ, std::string("H\0", 2));
  // ffc_proto.config_input: an empty source list and a version.
  std::string product = std::string("\x0a\x00\x12\x07", 4) + "big-ffc" + cvtest::padding_field(1 << 20);
  cvc_control_proto::config_input lib;
  lib.mutable_config()->set_log_level(cvc_config::error);
  lib.mutable_config()->set_log_mode(cvc_config::log_mode_embed);
  lib.mutable_config()->set_compress_level(cvc_config::compress_level_fast);
  std::string library = lib.SerializeAsString() + cvtest::padding_field(1 << 20);
  set_value(key, "ffc.conf", PLAT_REG_BINARY, product);
  set_value(key, "ffc.cvc.conf", PLAT_REG_BINARY, library);
  run_result p = print_config({"--no-https"});
  EXPECT_EQ(p.exit_code, 0);
  EXPECT_NE(p.out.find("*** ffc.conf config ***"), std::string::npos) << p.out.substr(0, 400);
  EXPECT_TRUE(has_line(p.out, "config_version: \"big-ffc\"")) << p.out.substr(0, 400);
  EXPECT_TRUE(has_line(p.out, "log_level = 2"));
}

}  // namespace
