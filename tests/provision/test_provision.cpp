// Provisioning against the development controller on loopback: the request
// (path, headers, client certificate), the stored pair (certificate and an
// owner-only key that the CA's chain accepts), the settings that shape the
// request (agent uuid, authentication token, HTTPS off), refusals, bad
// answers and HTTP failures (nothing kept), the "provision" command and the
// master's session loop provisioning itself.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net_ports.h"
#include "cvc_config.h"
#include "cvc_config_store.h"
#include "cvc_main.h"
#include "cvc_provision.h"
#include "devctl_controller.h"
#include "devctl_provision.h"
#include "devctl_test_ca.h"
#include "tmr_system.h"

extern char **environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using devctl::answer;

namespace {

const char kApiKey[] = "K-0123456789";
const char kProvSubject[] = "/CN=provisioning client";
const char kUuid[] = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";  // 36 characters

std::string read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void write_file(const std::string &path, const std::string &text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

using cvtest::closed_port;

// One machine root and one test CA for the whole program; the CA also
// issues the installation's provisioning client certificate.
struct provision_env : ::testing::Environment {
  static inline std::string root;
  static inline devctl::test_ca ca;
  static inline std::string prov_cert, prov_key;

  void SetUp() override {
    char tmpl[] = "/tmp/cv-provision-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    setenv("CVSYS_ROOT", root.c_str(), 1);
    ASSERT_TRUE(tmr_system_init((root + "/cv-test").c_str()));
    fs::create_directories(root + "/ca");
    std::string err;
    ASSERT_TRUE(devctl::make_test_ca(root + "/ca", ca, &err)) << err;
    ASSERT_TRUE(devctl::issue_client_cert(ca, root + "/ca", "prov", kProvSubject, prov_cert,
                                          prov_key, &err))
        << err;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};
const auto *g_env = ::testing::AddGlobalTestEnvironment(new provision_env);

const cvc_context kCtx = {"ffc",   "test product", "1.0.30", "log",   1,      "gathernet",
                          nullptr, nullptr,        nullptr,  nullptr, nullptr};

class provision_test : public ::testing::Test {
 protected:
  std::string dir, base, share, reg, cert_path, key_path;
  devctl::controller ctl;

  void SetUp() override {
    static int counter = 0;
    ++counter;
    dir = provision_env::root + "/t" + std::to_string(counter);
    base = dir + "/base";
    share = dir + "/share";
    fs::create_directories(base);
    fs::create_directories(share);
    // the installation's files
    fs::copy_file(provision_env::ca.ca_cert, base + "/ca_crt.pem");
    fs::copy_file(provision_env::prov_cert, base + "/" CVC_PROVISION_CERT_FILE);
    fs::copy_file(provision_env::prov_key, base + "/" CVC_PROVISION_KEY_FILE);
    reg = "SOFTWARE\\Corvane\\T" + std::to_string(counter);
    cert_path = share + "/host_crt.pem";
    key_path = share + "/host_key.pem";
    cvc_store_delete_value(CVC_PROVISION_REG_KEY, CVC_PROVISION_AGENT_UUID_VALUE);
    cvc_store_delete_value(CVC_PROVISION_REG_KEY, CVC_PROVISION_AUTH_TOKEN_VALUE);
  }
  void TearDown() override {
    cvc_store_delete_value(CVC_PROVISION_REG_KEY, CVC_PROVISION_AGENT_UUID_VALUE);
    cvc_store_delete_value(CVC_PROVISION_REG_KEY, CVC_PROVISION_AUTH_TOKEN_VALUE);
  }

  void start(bool https, devctl::handler_fn handler) {
    devctl::options o;
    if (https)
      o.tls = devctl::tls_options{provision_env::ca.server_cert, provision_env::ca.server_key,
                                  provision_env::ca.ca_cert};
    std::string err;
    ASSERT_TRUE(ctl.start(o, &err)) << err;
    ctl.set_handler(std::move(handler));
  }

  devctl::provisioning_options service() {
    devctl::provisioning_options po;
    po.ca = provision_env::ca;
    po.api_key = kApiKey;
    return po;
  }

  // The command line of an agent of this test; extra arguments follow.
  std::vector<std::string> args(bool https, std::vector<std::string> extra = {},
                                uint16_t port = 0) {
    std::vector<std::string> a = {dir + "/cv-ffc", "-H", "127.0.0.1", "-P",
                                  std::to_string(port != 0 ? port : ctl.port()),
                                  "--root-dir", base, "--share-dir", share + "," + reg,
                                  "--base-reg-path", reg + "\\log-agent", "-s", "-l", "t",
                                  // no cloud probes from tests
                                  "-t", "standalone"};
    if (!https) a.push_back("--no-https");
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  // Builds the configuration in this process, then provisions.
  bool provision(const std::vector<std::string> &a) {
    std::vector<char *> argv;
    for (const std::string &s : a) argv.push_back(const_cast<char *>(s.c_str()));
    argv.push_back(nullptr);
    if (cvc_config_init(static_cast<int>(a.size()), argv.data(), &kCtx) == nullptr) {
      ADD_FAILURE() << "configuration failed";
      return false;
    }
    cvc_global_lock();
    bool ok = cvc_config_provision_host();
    cvc_global_unlock();
    return ok;
  }

  // The agent's log file (next to its program file, named by instance).
  std::string log() { return read_file(dir + "/ffc.log"); }

  // GET requests received, after the first `skip` requests (the history
  // outlives a restart of the controller).
  std::vector<devctl::received> gets(size_t skip = 0) {
    std::vector<devctl::received> out;
    auto h = ctl.history();
    for (size_t i = skip; i < h.size(); i++)
      if (h[i].method == "GET") out.push_back(h[i]);
    return out;
  }

  void plant_old_credentials() {
    write_file(cert_path, "old certificate\n");
    write_file(key_path, "old key\n");
  }
};

// The stored pair is a certificate the CA issued for client use and the
// private key that belongs to it.
void expect_valid_pair(const std::string &cert_file, const std::string &key_file,
                       const std::string &subject_prefix) {
  FILE *f = fopen(cert_file.c_str(), "r");
  ASSERT_NE(f, nullptr);
  X509 *cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  fclose(f);
  f = fopen(key_file.c_str(), "r");
  ASSERT_NE(f, nullptr);
  EVP_PKEY *key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  fclose(f);
  f = fopen(provision_env::ca.ca_cert.c_str(), "r");
  X509 *ca = PEM_read_X509(f, nullptr, nullptr, nullptr);
  fclose(f);
  ASSERT_NE(cert, nullptr);
  ASSERT_NE(key, nullptr);
  ASSERT_NE(ca, nullptr);
  EXPECT_EQ(X509_check_private_key(cert, key), 1);
  EVP_PKEY *ca_pub = X509_get0_pubkey(ca);
  EXPECT_EQ(X509_verify(cert, ca_pub), 1) << "signed by the test CA";
  EXPECT_NE(X509_get_extended_key_usage(cert) & XKU_SSL_CLIENT, 0u);
  char name[512];
  X509_NAME_oneline(X509_get_subject_name(cert), name, sizeof name);
  EXPECT_EQ(std::string(name).rfind(subject_prefix, 0), 0u) << name;
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
}

TEST(provision_constants, AgentAndServiceShareTheBuiltInToken) {
  EXPECT_EQ(devctl::default_provisioning_auth_token, CVC_PROVISION_DEFAULT_AUTH_TOKEN);
}

TEST(provision_constants, ServiceRecognisesProvisioningPaths) {
  const struct {
    const char *path;
    bool ok;
    const char *uuid;
  } cases[] = {
      {"/quill/log/agent/elc/new", true, ""},
      {"/quill/log/remote/elc2/ABC/new", true, "ABC"},
      {"/quill/log/agent/elc", false, ""},
      {"/quill/log/agent/elc/old", false, ""},
      {"/quill/log//elc/new", false, ""},
      {"/gathernet/log/agent/elc/new", false, ""},
      {"/quill/a/b/c/d/e/new", false, ""},
  };
  for (const auto &c : cases) {
    devctl::provisioning_request req;
    EXPECT_EQ(devctl::parse_provisioning_path(c.path, req), c.ok) << c.path;
    if (c.ok) {
      EXPECT_EQ(req.agent_uuid, c.uuid) << c.path;
    }
  }
}

TEST_F(provision_test, HttpsProvisioningStoresCertificateAndOwnerOnlyKey) {
  std::string served;
  auto po = service();
  start(true, [&served, po](const devctl::received &r) {
    answer a = devctl::provisioning_answer(po, r);
    served = a.body;
    return a;
  });
  ASSERT_TRUE(provision(args(true, {"--key", kApiKey}))) << log();

  auto g = gets();
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].path, "/quill/log/agent/ffc/new");
  EXPECT_EQ(g[0].peer_subject, kProvSubject) << "the provisioning client certificate";
  ASSERT_NE(g[0].header("X-Corvane-API-Key"), nullptr);
  EXPECT_EQ(*g[0].header("X-Corvane-API-Key"), kApiKey);
  ASSERT_NE(g[0].header("X-Corvane-Inst-Type"), nullptr);
  EXPECT_EQ(*g[0].header("X-Corvane-Inst-Type"), "host");
  EXPECT_EQ(g[0].header("X-Corvane-Auth-Token"), nullptr) << "no agent uuid, no token";
  EXPECT_EQ(g[0].header("X-SSL-Certificate-Subject"), nullptr);

  // The bundle is split at the key marker, nothing lost or added.
  std::string cert = read_file(cert_path), key = read_file(key_path);
  EXPECT_EQ(cert + key, served);
  EXPECT_EQ(cert.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  EXPECT_EQ(cert.find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(key.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
  struct stat st;
  ASSERT_EQ(stat(key_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the key is owner-only";
  expect_valid_pair(cert_path, key_path, "/O=Corvane, inc./OU=host/CN=");
  std::string l = log();
  EXPECT_NE(l.find("CVC00068T [cvc_config_provision_host] Trying to provision the host"),
            std::string::npos);
  EXPECT_NE(l.find("CVC00080I [cvc_config_provision_host] Fetched host certificate \"" + share +
                   "\\host_crt.pem\", \"" + share + "\\host_key.pem\""),
            std::string::npos)
      << l;
  EXPECT_TRUE(cvc_config_has_tls_credentials());
}

TEST_F(provision_test, RsaKeyOfTheTraditionalFormIsRecognised) {
  auto po = service();
  po.key_form = devctl::provisioning_key_form::rsa_traditional;
  start(true, devctl::provisioning_handler(po));
  ASSERT_TRUE(provision(args(true, {"--key", kApiKey}))) << log();
  EXPECT_EQ(read_file(key_path).rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
  expect_valid_pair(cert_path, key_path, "/O=Corvane, inc./OU=host/CN=");
}

// The agent uuid (used only at exactly 36 characters, upper-cased) adds a
// path segment and the authentication token: the built-in one, or a valid
// stored one.
TEST_F(provision_test, AgentUuidAndAuthenticationTokenSetting) {
  const std::string stored_token(50, 'a');
  const struct {
    const char *name;
    std::string uuid;           // stored AgentUUID ("" = none)
    std::string stored_token;   // stored AuthToken ("" = none)
    std::string service_token;  // what the service expects
    bool uuid_used;
    std::string sent_token;     // expected header ("" = none)
    bool warns;
  } cases[] = {
      {"uuid, built-in token", kUuid, "", std::string(devctl::default_provisioning_auth_token),
       true, CVC_PROVISION_DEFAULT_AUTH_TOKEN, false},
      {"uuid, stored token", kUuid, stored_token, stored_token, true, stored_token, false},
      {"stored token of another form", kUuid, std::string(50, 'A'),
       std::string(devctl::default_provisioning_auth_token), true,
       CVC_PROVISION_DEFAULT_AUTH_TOKEN, true},
      {"35 characters", std::string(kUuid).substr(1), "", "", false, "", false},
      {"37 characters", std::string(kUuid) + "0", "", "", false, "", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ctl.stop();
    auto po = service();
    if (!c.service_token.empty()) po.auth_token = c.service_token;
    start(false, devctl::provisioning_handler(po));
    if (!c.uuid.empty()) {
      ASSERT_TRUE(cvc_store_write_string(CVC_PROVISION_REG_KEY, CVC_PROVISION_AGENT_UUID_VALUE,
                                         c.uuid));
    }
    if (!c.stored_token.empty()) {
      ASSERT_TRUE(cvc_store_write_string(CVC_PROVISION_REG_KEY, CVC_PROVISION_AUTH_TOKEN_VALUE,
                                         c.stored_token));
    }
    size_t log_before = log().size();
    size_t seen = ctl.history().size();
    ASSERT_TRUE(provision(args(false, {"--key", kApiKey}))) << log();
    auto g = gets(seen);
    ASSERT_EQ(g.size(), 1u);
    std::string upper = kUuid;
    for (char &ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(g[0].path, c.uuid_used ? "/quill/log/agent/ffc/" + upper + "/new"
                                     : std::string("/quill/log/agent/ffc/new"));
    const std::string *tok = g[0].header("X-Corvane-Auth-Token");
    if (c.sent_token.empty()) {
      EXPECT_EQ(tok, nullptr);
    } else {
      ASSERT_NE(tok, nullptr);
      EXPECT_EQ(*tok, c.sent_token);
    }
    if (c.uuid_used) {
      expect_valid_pair(cert_path, key_path, "/O=Corvane, inc./OU=host/CN=" + upper);
    }
    EXPECT_EQ(log().find("CVC00069W", log_before) != std::string::npos, c.warns);
    cvc_store_delete_value(CVC_PROVISION_REG_KEY, CVC_PROVISION_AGENT_UUID_VALUE);
    cvc_store_delete_value(CVC_PROVISION_REG_KEY, CVC_PROVISION_AUTH_TOKEN_VALUE);
  }
}

TEST_F(provision_test, HttpsOffProvisionsOverExistingFilesWithSubjectHeader) {
  start(false, devctl::provisioning_handler(service()));
  plant_old_credentials();
  ASSERT_TRUE(provision(
      args(false, {"--key", kApiKey, "--cust-uuid", "cafe-0001", "--inst-type", "role"})))
      << log();
  auto g = gets();
  ASSERT_EQ(g.size(), 1u);
  const std::string *subject = g[0].header("X-SSL-Certificate-Subject");
  ASSERT_NE(subject, nullptr);
  EXPECT_EQ(*subject,
            "/C=US/ST=TEXAS/O=Corvane, inc./OU=CAFE-0001/OU=role/"
            "CN=00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(*g[0].header("X-Corvane-Inst-Type"), "role");
  expect_valid_pair(cert_path, key_path, "/O=Corvane, inc./OU=role/CN=");
}

TEST_F(provision_test, RefusedBeforeAnyRequest) {
  start(true, devctl::provisioning_handler(service()));
  // HTTPS with both files present: already provisioned.
  plant_old_credentials();
  EXPECT_FALSE(provision(args(true, {"--key", kApiKey})));
  EXPECT_NE(log().find("CVC00118E [cvc_config_provision_host] Cannot automatically provision "
                       "an already provisioned host"),
            std::string::npos);
  EXPECT_EQ(read_file(cert_path), "old certificate\n");
  EXPECT_EQ(read_file(key_path), "old key\n");

  // No API key (neither given nor stored): one leftover file stays.
  fs::remove(key_path);
  EXPECT_FALSE(provision(args(true)));
  EXPECT_NE(log().find("CVC00070E [cvc_config_provision_host] No API key configured, cannot "
                       "automatically provision the host"),
            std::string::npos);
  EXPECT_TRUE(exists(cert_path));
  EXPECT_EQ(ctl.received_count(), 0u);
}

// Answers and failures that leave nothing behind: both files are removed,
// including the ones that were there before.
TEST_F(provision_test, FailuresKeepNothing) {
  std::string bundle_cert, bundle_key, err;
  ASSERT_TRUE(devctl::issue_host_credentials(provision_env::ca, "/CN=x",
                                             devctl::provisioning_key_form::pkcs8_ec,
                                             bundle_cert, bundle_key, &err))
      << err;
  auto po = service();
  const struct {
    const char *name;
    std::function<answer(const devctl::received &)> handler;
    std::vector<std::string> extra;  // arguments after the defaults
    bool closed_port;
    const char *id;                  // the failure logged
  } cases[] = {
      {"answer without a key marker",
       [&](const devctl::received &) { return answer::with_status(200, bundle_cert); }, {},
       false, "CVC00076E [cvc_config_provision_host] No private key eyecatcher in the "
              "provisioning response"},
      {"key marker of another kind",
       [&](const devctl::received &) {
         return answer::with_status(200, bundle_cert + "-----BEGIN EC PRIVATE KEY-----\nAA\n");
       },
       {}, false, "CVC00076E"},
      {"service refuses the key",
       [po](const devctl::received &r) { return devctl::provisioning_answer(po, r); },
       {"--key", "K-wrong"}, false,
       "CVC00074E [cvc_config_provision_host] Could not issue provisioning request"},
      {"server error",
       [&](const devctl::received &) { return answer::with_status(500, bundle_cert + bundle_key); },
       {}, false, "CVC00074E"},
      {"not found", [](const devctl::received &) { return answer::not_found(); }, {}, false,
       "CVC00074E"},
      {"connection closed", [](const devctl::received &) { return answer::close_without_answer(); },
       {}, false, "CVC00074E"},
      {"answer shorter than announced",
       [&](const devctl::received &) {
         return answer::lying_length(bundle_cert + bundle_key, bundle_cert.size() + bundle_key.size() + 50);
       },
       {}, false, "CVC00074E"},
      {"nothing listening", {}, {}, true, "CVC00074E"},
      {"API key header too long", {}, {"--key", std::string(240, 'k')}, false,
       "CVC00071E [cvc_config_provision_host] API key is too long"},
      {"subject header too long", {}, {"--cust-uuid", std::string(200, 'c')}, false,
       "CVC00072E [cvc_config_provision_host] Provisioning UUID header is too long"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ctl.stop();
    start(false, c.handler ? c.handler : devctl::provisioning_handler(po));
    plant_old_credentials();
    std::vector<std::string> extra = {"--key", kApiKey};
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    size_t log_before = log().size();
    EXPECT_FALSE(provision(args(false, extra, c.closed_port ? closed_port() : 0)));
    EXPECT_NE(log().find(c.id, log_before), std::string::npos) << log().substr(log_before);
    EXPECT_FALSE(exists(cert_path));
    EXPECT_FALSE(exists(key_path));
  }
}

// Where the key starts decides the split; the RSA form is looked for first.
TEST_F(provision_test, BundleIsSplitAtTheKeyMarker) {
  const std::string rsa = "-----BEGIN RSA PRIVATE KEY-----\nRRRR\n-----END RSA PRIVATE KEY-----\n";
  const std::string p8 = "-----BEGIN PRIVATE KEY-----\nPPPP\n-----END PRIVATE KEY-----\n";
  const std::string crt = "-----BEGIN CERTIFICATE-----\nCCCC\n-----END CERTIFICATE-----\n";
  const struct {
    const char *name;
    std::string body, cert, key;
  } cases[] = {
      {"certificate then key", crt + p8, crt, p8},
      {"key only: empty certificate file", p8, "", p8},
      {"RSA form wins over an earlier generic one", crt + p8 + rsa, crt + p8, rsa},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ctl.stop();
    const std::string body = c.body;
    start(false, [body](const devctl::received &) { return answer::with_status(200, body); });
    ASSERT_TRUE(provision(args(false, {"--key", kApiKey}))) << log();
    EXPECT_TRUE(exists(cert_path));
    EXPECT_EQ(read_file(cert_path), c.cert);
    EXPECT_EQ(read_file(key_path), c.key);
  }
}

// A file that cannot be saved: the certificate's directory is a regular
// file, or the key's name is taken by a directory. A certificate already
// written goes again.
TEST_F(provision_test, FilesThatCannotBeSaved) {
  start(false, devctl::provisioning_handler(service()));
  write_file(dir + "/not-a-dir", "x");
  std::vector<std::string> a = args(false, {"--key", kApiKey});
  for (size_t i = 0; i < a.size(); i++)
    if (a[i] == "--share-dir") a[i + 1] = dir + "/not-a-dir/share," + reg;
  EXPECT_FALSE(provision(a));
  EXPECT_NE(log().find("CVC00077E [cvc_config_provision_host] Could not save \"" + dir +
                       "/not-a-dir/share\\host_crt.pem\": (20) Not a directory"),
            std::string::npos)
      << log();

  fs::create_directories(key_path);
  size_t log_before = log().size();
  EXPECT_FALSE(provision(args(false, {"--key", kApiKey})));
  EXPECT_NE(log().find("CVC00078E [cvc_config_provision_host] Could not save \"" + share +
                           "\\host_key.pem\": (21) Is a directory",
                       log_before),
            std::string::npos)
      << log().substr(log_before);
  EXPECT_FALSE(exists(cert_path)) << "no certificate without its key";
  EXPECT_EQ(gets().size(), 2u);
}

TEST_F(provision_test, HttpsFailuresKeepNothing) {
  start(true, devctl::provisioning_handler(service()));
  // Without the provisioning client certificate the server refuses the
  // handshake.
  fs::remove(base + "/" CVC_PROVISION_CERT_FILE);
  fs::remove(base + "/" CVC_PROVISION_KEY_FILE);
  write_file(cert_path, "old certificate\n");  // half a pair: provisioning runs
  // Standard error says what is missing and what provisioning needs,
  // whatever the log settings (the master often runs without a console
  // log); the log says it too.
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(provision(args(true, {"--key", kApiKey})));
  const std::string console = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(console.find(base + "/" CVC_PROVISION_CERT_FILE " cannot be read"), std::string::npos)
      << console;
  EXPECT_NE(console.find("provisioning needs the API key"), std::string::npos) << console;
  EXPECT_NE(console.find(CVC_PROVISION_KEY_FILE), std::string::npos) << console;
  EXPECT_NE(log().find("CVC00083E [cvc_config_provision_host] Provisioning client certificate"),
            std::string::npos)
      << log();
  EXPECT_NE(log().find("CVC00074E"), std::string::npos);
  EXPECT_FALSE(exists(cert_path));
  EXPECT_FALSE(exists(key_path));
  EXPECT_EQ(gets().size(), 0u);
}

// --- the programs: the "provision" command and the master's loop ----------

// Runs the test agent program (provision_test_agent.cpp) in `mode` with
// the arguments and waits for its exit code (-1 after a minute). `env`
// entries ("NAME=value") are added to the environment; standard error goes
// to `err_file` when one is named.
int run_agent(const char *mode, std::vector<std::string> a, std::vector<std::string> env = {},
              const std::string &err_file = {}) {
  a.insert(a.begin(), mode);
  a.insert(a.begin(), CV_PROVISION_AGENT_PATH);
  std::vector<char *> argv;
  for (std::string &s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (char **e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  std::vector<char *> envp;
  for (std::string &e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!err_file.empty())
    posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, a[0].c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (spawned != 0) return -1;
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(10ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(provision_test, ProvisionCommandExitsWithItsOutcome) {
  start(true, devctl::provisioning_handler(service()));
  auto run_command = [&](std::vector<std::string> a) {
    a.insert(a.begin() + 1, "provision");
    return run_agent("init", a);  // 99 would mean the command did not end it
  };
  EXPECT_EQ(run_command(args(true, {"--key", kApiKey})), 0);
  expect_valid_pair(cert_path, key_path, "/O=Corvane, inc./OU=host/CN=");

  // Already provisioned over HTTPS: refused, the files stay.
  std::string cert = read_file(cert_path);
  EXPECT_EQ(run_command(args(true, {"--key", kApiKey})), 1);
  EXPECT_NE(log().find("CVC00079E [run_command] Could not provision the host"),
            std::string::npos);
  EXPECT_EQ(read_file(cert_path), cert);
}

TEST_F(provision_test, MasterLoopProvisionsWhenCredentialsAreMissing) {
  auto po = service();
  start(true, devctl::provisioning_handler(po, [](const devctl::received &) {
          return answer::idle(0);  // the check-in: the master's loop returns
        }));
  std::vector<std::string> a = args(true, {"--key", kApiKey});
  int rc = run_agent("loop", a);
  EXPECT_EQ(rc, 0) << log();
  auto h = ctl.history();
  ASSERT_GE(h.size(), 2u) << log();
  EXPECT_EQ(h[0].method, "GET");
  EXPECT_EQ(h[0].path, "/quill/log/agent/ffc/new");
  EXPECT_EQ(h[0].peer_subject, kProvSubject);
  // The check-in goes out with the certificate just provisioned.
  EXPECT_EQ(h[1].method, "POST");
  EXPECT_TRUE(h[1].is_message("cvc_unregistered")) << devctl::describe(h[1]);
  EXPECT_EQ(h[1].peer_subject.rfind("/O=Corvane, inc./OU=host/CN=", 0), 0u) << h[1].peer_subject;
  EXPECT_EQ(log().find("CVC00070"), std::string::npos) << "no complaint about credentials";
}

// A key from the environment serves as one given with "--key", and the
// transfer trace ("--debug-http") shows that the key header is set, never
// the key.
TEST_F(provision_test, KeyFromTheEnvironmentNeverShownInTheTransferTrace) {
  start(true, devctl::provisioning_handler(service()));
  std::vector<std::string> a = args(true, {"--debug-http"});
  a.insert(a.begin() + 1, "provision");
  std::string trace_file = dir + "/trace.txt";
  EXPECT_EQ(run_agent("init", a, {std::string("CVC_API_KEY=") + kApiKey}, trace_file), 0);
  expect_valid_pair(cert_path, key_path, "/O=Corvane, inc./OU=host/CN=");
  std::string trace = read_file(trace_file);
  EXPECT_NE(trace.find("> GET /quill/log/agent/ffc/new"), std::string::npos) << trace;
  EXPECT_NE(trace.find("X-Corvane-API-Key: <set>"), std::string::npos) << trace;
  EXPECT_NE(trace.find("X-Corvane-Inst-Type: host"), std::string::npos) << trace;
  EXPECT_EQ(trace.find(kApiKey), std::string::npos) << trace;
  EXPECT_EQ(log().find(kApiKey), std::string::npos);
}

}  // namespace
