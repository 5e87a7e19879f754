#include "cvc_provision.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cvc_config.h"
#include "cvc_config_store.h"
#include "cvc_log.h"
#include "cvc_socket.h"
#include "tmr_system.h"

namespace {

const char kFunc[] = "cvc_config_provision_host";
constexpr size_t kHeaderMax = 256;  // 255 characters and a terminator
constexpr size_t kReadStep = 128;

const char kRsaKeyMarker[] = "-----BEGIN RSA PRIVATE KEY-----";
const char kKeyMarker[] = "-----BEGIN PRIVATE KEY-----";

// The agent uuid from the registry, upper-cased; empty unless the stored
// value is exactly 36 characters long.
std::string read_agent_uuid() {
  std::string v;
  if (!cvc_store_read_string(CVC_PROVISION_REG_KEY, CVC_PROVISION_AGENT_UUID_VALUE, &v) ||
      v.size() != 36)
    return "";
  for (char &c : v) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return v;
}

bool is_token_form(const std::string &t) {
  if (t.size() != 50) return false;
  for (char c : t)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The stored authentication token, or the built-in one.
std::string auth_token() {
  std::string v;
  if (!cvc_store_read_string(CVC_PROVISION_REG_KEY, CVC_PROVISION_AUTH_TOKEN_VALUE, &v))
    return CVC_PROVISION_DEFAULT_AUTH_TOKEN;
  if (!is_token_form(v)) {
    cvc_logm(kFunc, CVC_LOG_WARNING, "CVC00069",
             "Ignoring stored provisioning authentication token: not 50 lower-case "
             "hexadecimal characters");
    return CVC_PROVISION_DEFAULT_AUTH_TOKEN;
  }
  return v;
}

// One header line of at most 255 characters; false when it would not fit.
bool header_line(std::vector<std::string> &out, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
bool header_line(std::vector<std::string> &out, const char *fmt, ...) {
  char line[kHeaderMax];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  if (n < 0 || static_cast<size_t>(n) >= sizeof line) return false;
  out.emplace_back(line, static_cast<size_t>(n));
  return true;
}

// Creates the key file empty and owner-only before anything is written to
// it, so that the key is never readable by others, not even briefly. A
// failure here is left to the write that follows.
void precreate_owner_only(const std::string &native) {
  int fd = ::open(native.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::close(fd);
  tmr_system_restrict_access(native.c_str());
}

void wipe(std::vector<char> &buf) {
  if (!buf.empty()) explicit_bzero(buf.data(), buf.size());
}

// What provisioning needs, for messages: the API key and the client
// certificate and key the provisioning service asks for.
std::string needs_text(const std::string &prov_cert, const std::string &prov_key) {
  return "provisioning needs the API key (--key, or stored with the configure command) and, "
         "over HTTPS, the provisioning client certificate " + prov_cert + " and its key " + prov_key;
}

// Provisioning runs unattended (in the master, often without a console
// log); the first failure of each kind is also written to standard error,
// whatever the log settings, so that whoever started the program learns
// what it needs without reading its log file.
enum console_reason { kNoKey, kNoClientFiles, kRequestFailed, kReasons };
void tell_console(console_reason reason, const std::string &text) {
  static bool told[kReasons];
  if (told[reason]) return;
  told[reason] = true;
  const char *log = cvc_log_get_config()->log_file_path;
  std::fprintf(stderr, "%s: %s%s%s\n", tmr_system_program_name(), text.c_str(),
               log != nullptr ? "; details in " : "", log != nullptr ? log : "");
}

bool readable(const std::string &native) { return ::access(native.c_str(), R_OK) == 0; }

}  // namespace

bool cvc_config_provision_host() {
  cvc_config_t *cfg = cvc_config_get();
  cvc_logm(kFunc, CVC_LOG_TRACE, "CVC00068", "Trying to provision the host");
  if (cfg->use_https && cvc_config_has_tls_credentials()) {
    cvc_logm(kFunc, CVC_LOG_ERROR, "CVC00118",
             "Cannot automatically provision an already provisioned host");
    return false;
  }
  // The provisioning client files are named by Windows paths.
  const std::string prov_cert = cvc_native_path(cfg->base_dir + "\\" + CVC_PROVISION_CERT_FILE);
  const std::string prov_key = cvc_native_path(cfg->base_dir + "\\" + CVC_PROVISION_KEY_FILE);
  if (cfg->api_key.empty()) {
    cvc_logm(kFunc, CVC_LOG_ERROR, "CVC00070",
             "No API key configured, cannot automatically provision the host");
    tell_console(kNoKey, "cannot fetch a host certificate: no API key; " + needs_text(prov_cert, prov_key));
    return false;
  }
  if (cfg->use_https && (!readable(prov_cert) || !readable(prov_key))) {
    cvc_logm(kFunc, CVC_LOG_ERROR, "CVC00083",
             "Provisioning client certificate \"%s\" or key \"%s\" cannot be read",
             prov_cert.c_str(), prov_key.c_str());
    tell_console(kNoClientFiles, "cannot fetch a host certificate: " +
                                     std::string(readable(prov_cert) ? prov_key : prov_cert) +
                                     " cannot be read; " + needs_text(prov_cert, prov_key));
  }
  const std::string agent_uuid = read_agent_uuid();

  const std::string cert_native = cvc_native_path(cfg->host_cert_path);
  const std::string key_native = cvc_native_path(cfg->host_key_path);
  cvc_connection *conn = nullptr;
  std::vector<char> answer;
  bool ok = false;

  do {
    std::vector<std::string> headers;
    if (!header_line(headers, "X-Corvane-API-Key: %s", cfg->api_key.c_str())) {
      cvc_logm(kFunc, CVC_LOG_ERROR, "CVC00071", "API key is too long");
      break;
    }
    if (!header_line(headers, "X-Corvane-Inst-Type: %s", cvc_config_reg_inst_type_name())) {
      cvc_logm(kFunc, CVC_LOG_ERROR, "CVC00081", "Instance type is too long");
      break;
    }
    if (!agent_uuid.empty() &&
        !header_line(headers, "X-Corvane-Auth-Token: %s", auth_token().c_str())) {
      cvc_logm(kFunc, CVC_LOG_ERROR, "CVC00072",
               "Provisioning UUID header is too long");
      break;
    }
    if (!cfg->use_https &&
        !header_line(headers,
                     "X-SSL-Certificate-Subject: /C=US/ST=TEXAS/O=Corvane, inc./OU=%s/OU=%s/CN=%s",
                     cfg->cust_uuid.c_str(), cvc_config_reg_inst_type_name(), CVC_ZERO_UUID)) {
      cvc_logm(kFunc, CVC_LOG_ERROR, "CVC00072",
               "Provisioning UUID header is too long");
      break;
    }
    std::vector<const char *> header_ptrs;
    for (const std::string &h : headers) header_ptrs.push_back(h.c_str());

    const std::string url_path =
        cvc_config_url_path("quill", "new", agent_uuid.empty() ? nullptr : agent_uuid.c_str());
    const std::string ca_native = cvc_native_path(cfg->ca_cert_path);

    cvc_socket_params p;
    p.host = cfg->controller_host.c_str();
    p.port = cfg->controller_port;
    p.url_path = url_path.c_str();
    p.header_count = static_cast<int>(header_ptrs.size());
    p.headers = header_ptrs.data();
    p.use_proxy = cfg->use_proxy;
    if (cfg->use_https) {
      p.https = true;
      p.client_cert = true;
      p.verify_server = cfg->verify_server;
      p.ca_file = ca_native.c_str();
      p.cert_file = prov_cert.c_str();
      p.key_file = prov_key.c_str();
    }
    conn = cvc_socket_connect_ex(&p, false, false, cfg->debug_http);
    if (conn == nullptr) {
      cvc_logm(kFunc, CVC_LOG_ERROR, "CVC00073",
               "Cound not initialize provisioning request");
      break;
    }
    if (cvc_socket_request_data(conn, url_path.c_str()) != 0) {
      cvc_logm(kFunc, CVC_LOG_ERROR, "CVC00074",
               "Could not issue provisioning request");
      break;
    }

    // The whole answer, in small steps, terminated.
    for (;;) {
      size_t used = answer.size();
      answer.resize(used + kReadStep);
      int64_t n = cvc_socket_recv_data(kReadStep, conn, answer.data() + used);
      answer.resize(used + (n > 0 ? static_cast<size_t>(n) : 0));
      if (n <= 0) break;
    }
    answer.push_back('\0');

    const char *text = answer.data();
    const char *marker = std::strstr(text, kRsaKeyMarker);
    if (marker == nullptr) marker = std::strstr(text, kKeyMarker);
    if (marker == nullptr) {
      cvc_logm(kFunc, CVC_LOG_ERROR, "CVC00076",
               "No private key eyecatcher in the provisioning response");
      break;
    }
    size_t cert_len = static_cast<size_t>(marker - text);
    size_t key_len = std::strlen(marker);

    int err = cvc_write_file(cert_native.c_str(), text, cert_len);
    if (err != 0) {
      cvc_log(static_cast<uint32_t>(err), false, kFunc, CVC_LOG_ERROR, "CVC00077",
              "Could not save \"%s\"", cfg->host_cert_path.c_str());
      break;
    }
    precreate_owner_only(key_native);
    err = cvc_write_file(key_native.c_str(), marker, key_len);
    if (err != 0) {
      cvc_log(static_cast<uint32_t>(err), false, kFunc, CVC_LOG_ERROR, "CVC00078",
              "Could not save \"%s\"", cfg->host_key_path.c_str());
      break;
    }
    tmr_system_restrict_access(key_native.c_str());
    cvc_logm(kFunc, CVC_LOG_INFO, "CVC00080", "Fetched host certificate \"%s\", \"%s\"",
             cfg->host_cert_path.c_str(), cfg->host_key_path.c_str());
    ok = true;
  } while (false);

  wipe(answer);
  cvc_socket_close(conn);
  if (!ok) {
    tell_console(kRequestFailed, "could not fetch a host certificate from " + cfg->controller_host +
                                     (cfg->controller_port != 0
                                          ? ":" + std::to_string(cfg->controller_port)
                                          : std::string()) +
                                     "; " + needs_text(prov_cert, prov_key));
    // no half-written pair may stay behind
    ::unlink(key_native.c_str());
    ::unlink(cert_native.c_str());
  }
  return ok;
}
