// Test CA: runs the openssl command-line tool (no shell; arguments passed
// as they are) with an OpenSSL configuration file of its own, so that the
// system's openssl.cnf does not change the certificates.
#include "devctl_test_ca.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

extern char **environ;

namespace devctl {

namespace {

const char *const ca_config = R"(# cv-devctl test CA
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused

[v3_ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash

[v3_server]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1,IP:::1,DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid

[v3_client]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
)";

std::string read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs openssl with `args`; its output goes to `log`. False with the
// command line and output in `error`.
bool run_openssl(const std::vector<std::string> &args, const std::string &log,
                 std::string *error) {
  std::vector<char *> argv;
  std::string prog = "openssl";
  argv.push_back(prog.data());
  std::vector<std::string> copy = args;
  for (std::string &a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid;
  int rc = posix_spawnp(&pid, "openssl", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  std::string cmd = "openssl";
  for (const std::string &a : args) cmd += " " + a;
  if (rc != 0) {
    if (error) *error = "cannot run " + cmd + ": error " + std::to_string(rc);
    return false;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      if (error) *error = cmd + ": waitpid failed";
      return false;
    }
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    if (error) *error = cmd + " failed: " + read_file(log);
    return false;
  }
  return true;
}

// A serial number that differs between certificates made in one run.
std::string next_serial() {
  static std::atomic<unsigned> counter{0};
  auto now = std::chrono::system_clock::now().time_since_epoch();
  unsigned long long v =
      static_cast<unsigned long long>(
          std::chrono::duration_cast<std::chrono::microseconds>(now).count()) *
          16 +
      (counter++ % 16);
  char buf[40];
  std::snprintf(buf, sizeof buf, "0x%llx%04x", v, static_cast<unsigned>(getpid()) & 0xffff);
  return buf;
}

bool make_key(const std::string &path, const std::string &log,
              std::string *error) {
  return run_openssl({"genpkey", "-algorithm", "EC", "-pkeyopt",
                      "ec_paramgen_curve:P-256", "-out", path},
                     log, error);
}

// Key, request and certificate signed by the CA, with the given extension
// section of the configuration file.
bool issue(const test_ca &ca, const std::string &config, const std::string &dir,
           const std::string &name, std::string_view subject,
           const std::string &extensions, std::string &cert, std::string &key,
           std::string *error) {
  const std::string log = dir + "/" + name + "_openssl.log";
  const std::string csr = dir + "/" + name + ".csr";
  cert = dir + "/" + name + "_crt.pem";
  key = dir + "/" + name + "_key.pem";
  if (!make_key(key, log, error)) return false;
  if (!run_openssl({"req", "-new", "-config", config, "-key", key, "-subj",
                    std::string(subject), "-out", csr},
                   log, error))
    return false;
  if (!run_openssl({"x509", "-req", "-in", csr, "-CA", ca.ca_cert, "-CAkey",
                    ca.ca_key, "-set_serial", next_serial(), "-days", "3650",
                    "-sha256", "-extfile", config, "-extensions", extensions,
                    "-out", cert},
                   log, error))
    return false;
  unlink(csr.c_str());
  unlink(log.c_str());
  return true;
}

std::string write_config(const std::string &dir, std::string *error) {
  const std::string path = dir + "/devctl_ca.cnf";
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << ca_config;
  f.close();
  if (!f) {
    if (error) *error = "cannot write " + path;
    return {};
  }
  return path;
}

}  // namespace

bool make_test_ca(const std::string &dir, test_ca &out, std::string *error,
                  std::string_view client_subject) {
  out = test_ca{};
  out.dir = dir;
  const std::string config = write_config(dir, error);
  if (config.empty()) return false;
  const std::string log = dir + "/ca_openssl.log";
  out.ca_key = dir + "/ca_key.pem";
  out.ca_cert = dir + "/ca_crt.pem";
  if (!make_key(out.ca_key, log, error)) return false;
  if (!run_openssl({"req", "-new", "-x509", "-config", config, "-extensions",
                    "v3_ca", "-key", out.ca_key, "-subj",
                    "/O=cv-devctl/CN=cv-devctl test CA " + next_serial(),
                    "-days", "3650", "-sha256", "-set_serial", next_serial(),
                    "-out", out.ca_cert},
                   log, error))
    return false;
  unlink(log.c_str());
  if (!issue(out, config, dir, "server", "/CN=127.0.0.1", "v3_server",
             out.server_cert, out.server_key, error))
    return false;
  return issue(out, config, dir, "client", client_subject, "v3_client",
               out.client_cert, out.client_key, error);
}

bool issue_client_cert(const test_ca &ca, const std::string &dir,
                       const std::string &name, std::string_view subject,
                       std::string &cert_path, std::string &key_path,
                       std::string *error) {
  const std::string config = write_config(dir, error);
  if (config.empty()) return false;
  return issue(ca, config, dir, name, subject, "v3_client", cert_path, key_path,
               error);
}

}  // namespace devctl
