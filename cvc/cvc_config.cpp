/*
 * Builds the process-wide configuration record from the command line, the context's defaults, the
 * settings store and files under the base directory, and also runs the one-shot commands.
 * cvc_config_init is the entry point and must run before the other public functions, which all
 * read g_cfg. Within it, the command line is parsed first so that its values and "locked" flags
 * can win over stored and remotely sent settings. Stored registration ids are checked against a
 * SHA-1 of the host certificate. cvc_config_update later applies controller-sent settings under
 * the same lock rules, and the registration functions write ids and that hash back to the store.
 */
#include "cvc_config.h"

#include <openssl/sha.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cvc_config_store.h"
#include "cvc_log.h"
#include "cvc_main.h"
#include "tmr_system.h"

namespace {

// Owned here: each cvc_config_init deletes the previous record and allocates a fresh one, so
// pointers returned by an earlier init are left dangling.
cvc_config_t *g_cfg = nullptr;
const cvc_context *g_ctx = nullptr;
std::string g_program_name = "cv";

bool g_level_given = false;
// Set by --local-log-mb so that a nonzero "debug_log" value in the store is reported as overridden
// rather than applied.
bool g_log_mb_given = false;

const char kCorvaneKey[] = "SOFTWARE\\Corvane";

// The SHA-1 of zero-length input serves as the "no registration hash" marker. It is also the value
// compute_id_hash yields when there is no certificate to hash.
void empty_digest(uint8_t out[20]) {
  SHA1(reinterpret_cast<const unsigned char *>(""), 0, out);
}

// Reads a whole file into text; errno-style result (0 on success).
int read_whole_file(const std::string &path, std::string *out) {
  // Callers pass an already native path, because this function does no path conversion of its own.
  FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return errno;
  std::string data;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  // A read error reports EIO, and *out is left untouched, so a caller's earlier contents survive
  // any failure.
  int err = std::ferror(f) ? EIO : 0;
  std::fclose(f);
  if (err == 0) *out = std::move(data);
  return err;
}

bool file_exists(const std::string &path) {
  return access(cvc_native_path(path).c_str(), F_OK) == 0;
}

// SHA-1 of the host certificate file (empty-input digest without HTTPS, in
// local mode, or when the file cannot be read).
void compute_id_hash(uint8_t out[20]) {
  // The empty digest is written first, so every early return below still leaves a defined 20-byte
  // value in out.
  empty_digest(out);
  if (!g_cfg->use_https || g_cfg->mode == CVC_MODE_LOCAL) return;
  std::string data;
  if (read_whole_file(cvc_native_path(g_cfg->host_cert_path), &data) != 0) {
    cvc_logm("compute_id_hash", CVC_LOG_ERROR, "CVC00122",
             "Could not open \"%s\"", g_cfg->host_cert_path.c_str());
    return;
  }
  // The whole certificate file is hashed byte for byte, so replacing the certificate changes the
  // id even if the subject stays the same.
  SHA1(reinterpret_cast<const unsigned char *>(data.data()), data.size(), out);
}

// Exits with status 1 after the message and the short usage text, so option handlers never return
// to the parser on bad input.
[[noreturn]] __attribute__((format(printf, 1, 2))) void usage_error(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  cvc_config_print_usage(stderr, false);
  std::exit(1);
}

// Only the first character is checked, and a leading sign or space fails. For example "-5" is
// rejected here before strtol sees it, while "9" passes.
bool all_digits_start(const char *s) {
  return s != nullptr && std::isdigit(static_cast<unsigned char>(s[0]));
}

// Chosen by the first argument only. It stays CVC_CMD_NONE for a normal start, which is what
// is_real_start tests.
cvc_command g_command = CVC_CMD_NONE;

// The command named by the first argument: the one-shot commands and
// "--self-update". Commands that only print end the process here.
struct command_entry {
  // Unused slots are null, and is_named skips them.
  const char *names[3];
  void (*run)();
};

// Searched in order by find_command. "configure" also sets g_cfg->configure, and the print
// commands only record the command so that init can act on it after the configuration is loaded.
const command_entry k_commands[] = {
    {{"version", "-v"},
     [] {
       std::printf("%s\n", g_ctx->product_name);
       std::printf("version %s\n\n", g_ctx->app_version);
       std::exit(0);
     }},
    {{"help", "-h", "--help"},
     [] {
       cvc_config_print_usage(stdout, false);
       std::exit(0);
     }},
    {{"ext-help", "--ext-help"},
     [] {
       cvc_config_print_usage(stdout, true);
       std::exit(0);
     }},
    {{"configure"},
     [] {
       g_command = CVC_CMD_CONFIGURE;
       g_cfg->configure = true;
     }},
    {{"print-config", "-c"}, [] { g_command = CVC_CMD_PRINT_CONFIG; }},
    {{"print-metadata", "-m"}, [] { g_command = CVC_CMD_PRINT_METADATA; }},
    {{"--self-update"}, [] { g_cfg->self_update = true; }},
    {{"provision"}, [] { g_command = CVC_CMD_PROVISION; }},
};

// What the options collect besides the configuration record.
struct option_state {
  // Points at the log configuration, so -l and --local-log-mb change logging settings directly
  // instead of the record.
  cvc_log_config *lc;
  // The index is only collected while parsing; parse_command_line turns it into an instance id
  // after the loop.
  bool have_index;
  unsigned long index;
};

// One option: its short and long names (either may be null), whether it
// takes the next argument as its value ("" when there is none), and what
// it does with the value.
struct option_entry {
  const char *short_name;
  const char *long_name;
  bool takes_value;
  void (*apply)(option_state &st, const char *v);
};

// Looked up linearly by find_option against both names. An option may appear more than once, and
// the last occurrence wins because each apply simply overwrites.
const option_entry k_options[] = {
    {"-i", "--instance-index", true,
     [](option_state &st, const char *v) {
       // Not validated: strtoul yields 0 for non-numeric text, so "-i x" behaves like "-i 0".
       st.index = std::strtoul(v, nullptr, 10);
       st.have_index = true;
     }},
    {"-H", "--host", true, [](option_state &, const char *v) { g_cfg->controller_host = v; }},
    {"-P", "--port", true,
     [](option_state &, const char *v) {
       char *end = nullptr;
       // strtol stops at the first non-digit, so the range test applies to the leading number. For
       // example "-P 8443" stores 8443, while "0" or "70000" exit through usage_error.
       long port = std::strtol(v, &end, 10);
       if (!all_digits_start(v) || port < 1 || port > 65535)
         usage_error("Controller port must be between 1 and 65535 inclusive\n");
       g_cfg->controller_port = static_cast<uint16_t>(port);
     }},
    {nullptr, "--key", true,
     [](option_state &, const char *v) {
       // An empty value also arises when --key is the last argument, because the parser then
       // passes "".
       if (*v == '\0') usage_error("Provisioning key must not be blank\n");
       g_cfg->api_key = v;
       g_cfg->api_key_given = true;
     }},
    {nullptr, "--root-dir", true, [](option_state &, const char *v) { g_cfg->base_dir = v; }},
    {nullptr, "--share-dir", true,
     [](option_state &, const char *value) {
       std::string v = value;
       // Only the first comma splits. For example "D:\\data,SOFTWARE\\X" sets share_dir to
       // "D:\\data" and share_reg_path to "SOFTWARE\\X", and a value with no comma leaves
       // share_reg_path untouched.
       size_t comma = v.find(',');
       if (comma != std::string::npos) {
         g_cfg->share_reg_path = v.substr(comma + 1);
         v.resize(comma);
       }
       g_cfg->share_dir = v;
     }},
    {nullptr, "--comp", true,
     [](option_state &, const char *v) {
       // Locking the level makes cvc_config_update ignore any compression level sent by the
       // controller.
       long level = std::strtol(v, nullptr, 10);
       if (!all_digits_start(v) || level < 0 || level > 9)
         usage_error("Compression level must be between 0 and 9 inclusive\n");
       g_cfg->compression_level = static_cast<int>(level);
       g_cfg->compression_level_locked = true;
     }},
    {nullptr, "--no-https", false, [](option_state &, const char *) { g_cfg->use_https = false; }},
    {nullptr, "--no-https-verify-server", false,
     [](option_state &, const char *) { g_cfg->verify_server = false; }},
    {nullptr, "--proxy", true,
     [](option_state &, const char *v) {
       if (!all_digits_start(v)) usage_error("--proxy requires a numeric value\n");
       // Any nonzero number enables the proxy. For example "--proxy 2" is treated like 1.
       g_cfg->use_proxy = std::strtoul(v, nullptr, 10) != 0;
       g_cfg->use_proxy_locked = true;
     }},
    {"-s", "--slave-mode", false, [](option_state &, const char *) { g_cfg->slave_mode = true; }},
    {"-d", "--daemon-mode", false, [](option_state &, const char *) { g_cfg->daemon_mode = true; }},
    {"-t", "--host-type", true,
     [](option_state &, const char *v) {
       if (std::strcmp(v, "standalone") == 0)
         g_cfg->host_type = CVC_HOST_TYPE_STANDALONE;
       else if (std::strcmp(v, "amazon_ec2") == 0)
         g_cfg->host_type = CVC_HOST_TYPE_AMAZON_EC2;
       else if (std::strcmp(v, "cloudstack") == 0)
         g_cfg->host_type = CVC_HOST_TYPE_CLOUDSTACK;
       else
         usage_error("Unknown host type: %s\n", v);
       g_cfg->host_type_locked = true;
     }},
    {"-l", "--log-level", true,
     [](option_state &st, const char *v) {
       int level;
       // Only the first letter matters, so "t", "trace" and "tx" all give 5. Text starting with a
       // digit is taken as a number without a range check.
       switch (v[0]) {
         case 'c': level = 1; break;
         case 'e': level = 2; break;
         case 'w': level = 3; break;
         case 'i': level = 4; break;
         case 't': level = 5; break;
         case 'd': level = 6; break;
         default:
           if (!all_digits_start(v)) usage_error("Unknown log level: %s\n", v);
           level = static_cast<int>(std::strtol(v, nullptr, 10));
       }
       st.lc->level = level;
       st.lc->level_locked = true;
       g_level_given = true;
     }},
    {nullptr, "--debug-http", false, [](option_state &, const char *) { g_cfg->debug_http = true; }},
    {nullptr, "--inst-type", true,
     [](option_state &, const char *v) {
       if (std::strcmp(v, "host") == 0)
         g_cfg->inst_type = CVC_INST_TYPE_HOST;
       else if (std::strcmp(v, "role") == 0)
         g_cfg->inst_type = CVC_INST_TYPE_ROLE;
       else if (std::strcmp(v, "appliance") == 0)
         g_cfg->inst_type = CVC_INST_TYPE_APPLIANCE;
       else
         usage_error("Unknown instance type: %s\n", v);
     }},
    {nullptr, "--cust-uuid", true,
     [](option_state &, const char *v) {
       if (*v == '\0') usage_error("Customer UUID must not be empty\n");
       std::string u = v;
       // Stored in upper case, so a lower-case UUID on the command line matches the case used
       // everywhere else.
       for (char &ch : u) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
       g_cfg->cust_uuid = u;
     }},
    {nullptr, "--base-reg-path", true,
     [](option_state &, const char *v) { g_cfg->base_reg_path = v; }},
    {nullptr, "--local-log-mb", true,
     [](option_state &st, const char *v) {
       if (!all_digits_start(v)) usage_error("--local-log-mb requires a numeric value\n");
       // Marked locked, and init then skips the stored "debug_log" value.
       st.lc->log_file_mbytes = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
       st.lc->log_file_mbytes_locked = true;
       g_log_mb_given = true;
     }},
};

// A null name never matches, which lets the tables leave a short or long name out.
bool is_named(const char *arg, const char *name) {
  return name != nullptr && std::strcmp(arg, name) == 0;
}

// Returns the first entry whose name matches exactly. There is no prefix matching, so "ver" is not
// a command.
const command_entry *find_command(const char *arg) {
  for (const command_entry &c : k_commands)
    for (const char *name : c.names)
      if (is_named(arg, name)) return &c;
  return nullptr;
}

const option_entry *find_option(const char *arg) {
  for (const option_entry &o : k_options)
    if (is_named(arg, o.short_name) || is_named(arg, o.long_name)) return &o;
  return nullptr;
}

void parse_command_line(int argc, char **argv) {
  int i = 1;
  // A command is recognised only in the first position. The same word later on is not an option,
  // so it ends the process as an unknown parameter.
  const command_entry *command = argc > 1 ? find_command(argv[1]) : nullptr;
  if (command != nullptr) {
    command->run();
    i = 2;
  }
  // The index is remembered without being applied, so its position among the options does not
  // matter.
  option_state st{cvc_log_get_config(), false, 0};
  for (; i < argc; i++) {
    const option_entry *o = find_option(argv[i]);
    if (o == nullptr) usage_error("Unknown command-line parameter: %s\n", argv[i]);
    const char *v = nullptr;
    // A value-taking option consumes the next argument whatever it is. For example "-H --no-https"
    // sets the host to "--no-https". A missing final value becomes "".
    if (o->takes_value) v = i + 1 < argc ? argv[++i] : "";
    o->apply(st, v);
  }
  // A key handed down through the environment (the master passes its own
  // to its children this way, never on their command lines) counts as
  // given on the command line.
  if (!g_cfg->api_key_given) {
    const char *env_key = std::getenv(CVC_API_KEY_ENV);
    if (env_key != nullptr && *env_key != '\0') {
      g_cfg->api_key = env_key;
      g_cfg->api_key_given = true;
    }
  }
  // Agent mode ignores the index. In the other modes, a context default id of "abc" with "-i 2"
  // gives the instance id "abc2", and this happens before init falls back to the plain default id.
  if (st.have_index && g_cfg->mode != CVC_MODE_AGENT) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s%lu", g_ctx->default_instance_id, st.index);
    g_cfg->instance_id = buf;
  }
}

void load_deployment_json() {
  // Read only when base_dir is known, as init guards. The text is kept raw in deployment_json, and
  // deployment_loaded marks success.
  std::string path = g_cfg->base_dir + "\\deployment.json";
  int err = read_whole_file(cvc_native_path(path), &g_cfg->deployment_json);
  if (err != 0) {
    // A missing file is expected and logged only at trace level; every other error, including EIO,
    // is logged as an error.
    cvc_log(static_cast<uint32_t>(err), false, "load_deployment_json",
            err == ENOENT ? CVC_LOG_TRACE : CVC_LOG_ERROR, "CVC00088",
            "Failed to read data from config file %s", path.c_str());
    return;
  }
  g_cfg->deployment_loaded = true;
}

// Only a real start of the program acts on what it finds at start-up: the
// one-shot commands (print-config, print-metadata, configure, provision)
// run beside a running agent and must not take its registration away.
bool is_real_start() { return g_command == CVC_CMD_NONE; }

// The registration no longer holds (certificate replaced or missing). A
// real start deletes it from the registry; a command only forgets it for
// itself, so what it prints matches what a start would do.
void forget_registration() {
  if (is_real_start()) {
    cvc_config_unregister();
    return;
  }
  g_cfg->host_uuid.clear();
  g_cfg->role_instance_uuid.clear();
  empty_digest(g_cfg->reg_id_hash);
}

// Runs with the global lock held by init. A key from the command line or environment takes
// priority, and otherwise the key saved by "configure" under the shared path is used.
void load_host_ids() {
  if (!g_cfg->api_key_given) {
    std::string key;
    if (cvc_store_read_string(g_cfg->share_reg_path,
                              std::string(cvc_config_mode_name()) + "_api_key",
                              &key))
      g_cfg->api_key = key;
  }
  // Stored ids count only when HTTPS is off or both the certificate and the key file exist.
  // Without them the registration cannot be used, so it is forgotten.
  if (!g_cfg->use_https ||
      (file_exists(g_cfg->host_cert_path) && file_exists(g_cfg->host_key_path))) {
    std::string v;
    if (cvc_store_read_string(g_cfg->base_reg_path, "host_uuid", &v))
      g_cfg->host_uuid = v;
    if (cvc_store_read_string(g_cfg->base_reg_path, "role_instance_uuid", &v))
      g_cfg->role_instance_uuid = v;
    if (g_cfg->use_https) {
      std::string stored;
      // Reset first, so that a missing stored value compares as the empty digest.
      empty_digest(g_cfg->reg_id_hash);
      // A stored value shorter than 20 bytes overwrites only its own length. For example 8 stored
      // bytes replace the first 8 bytes of the empty digest and leave the other 12 as they were.
      if (cvc_store_read_binary(g_cfg->base_reg_path, "reg_id_hash", &stored)) {
        std::memcpy(g_cfg->reg_id_hash, stored.data(),
                    stored.size() < 20 ? stored.size() : 20);
      }
      uint8_t current[20];
      compute_id_hash(current);
      // A new certificate, a missing stored hash or a certificate that cannot be read all make the
      // hashes differ. In each case the registration made with the old identity is dropped.
      if (std::memcmp(current, g_cfg->reg_id_hash, 20) != 0) {
        // The message is logged only when there was a registration to drop and this is a real
        // start, because commands never delete anything.
        if (!g_cfg->host_uuid.empty() && is_real_start())
          cvc_logm("load_host_ids", CVC_LOG_INFO, "CVC00116",
                   "Connection id does not match registration id, "
                   "unregistering host");
        forget_registration();
      }
    }
  } else {
    forget_registration();
  }
}

void load_stored_config() {
  // The entry name is "<instance_id>.cvc.conf"; for instance id "i" it is "i.cvc.conf".
  std::string name = cvc_config_entry_name(".cvc");
  cvc_control_proto::config_input in;
  if (cvc_config_load_structured_entry(name.c_str(), &in)) {
    // This runs after load_host_ids on purpose, because settings saved for a registration that has
    // been dropped must not take effect.
    if ((g_cfg->mode == CVC_MODE_AGENT || g_cfg->mode == CVC_MODE_REMOTE) &&
        g_cfg->host_uuid.empty()) {
      cvc_logm("load_stored_config", CVC_LOG_INFO, "CVC00109",
               "Agent is not registered, ignoring stored CVC config");
      // A command leaves the stored entry in place, because a running agent may still use it.
      if (is_real_start()) cvc_store_delete_value(g_cfg->base_reg_path, name);
      return;
    }
    // Host metadata is stale at start-up anyway: no marking needed.
    cvc_config_update(in, false);
    // Remembered alongside the applied values, with stored_config_in_force telling later code that
    // a stored entry is active.
    g_cfg->stored_config = in;
    g_cfg->stored_config_in_force = true;
    return;
  }
  cvc_logm("load_stored_config", CVC_LOG_TRACE, "CVC00101",
           "Stored CVC library config is not available");
}

bool check_config() {
  const char *f = "check_config";
  // Only modes 1 to 3 are accepted; any other default_mode from the context fails here before a
  // command runs.
  if (g_cfg->mode < 1 || g_cfg->mode > 3) {
    cvc_logm(f, CVC_LOG_ERROR, "CVC00111", "Unknown collector mode %u",
             g_cfg->mode);
    return false;
  }
  if (g_cfg->product_code.empty()) {
    cvc_logm(f, CVC_LOG_ERROR, "CVC00113",
             "Product code not specified in context");
    return false;
  }
  if (g_cfg->instance_id.empty()) {
    cvc_logm(f, CVC_LOG_ERROR, "CVC00114",
             "Instance id not specified in context");
    return false;
  }
  // The path is empty only when the context gives no controller service, because
  // cvc_config_url_path returns "" for that case.
  if (g_cfg->controller_url_path.empty()) {
    cvc_logm(f, CVC_LOG_ERROR, "CVC00115",
             "Controller service not specified in context");
    return false;
  }
  if (g_cfg->base_dir.empty()) {
    cvc_logm(f, CVC_LOG_ERROR, "CVC00110",
             "Could not determine the base path; please install the package "
             "using the supplied installer or provide the base path explicitly "
             "with --root-dir");
    return false;
  }
  return true;
}

void note_override(const char *what) {
  cvc_logm("cvc_config_update", CVC_LOG_TRACE, "CVC00100",
           "Ignoring stored/remotely requested %s due to local override", what);
}

// Any mode other than syslog or embed is reported as "stderr" in the trace message.
const char *log_mode_name(int mode) {
  switch (mode) {
    case CVC_LOG_MODE_SYSLOG: return "syslog";
    case CVC_LOG_MODE_EMBED: return "embed";
    default: return "stderr";
  }
}

// The &= accumulation attempts every write even after one fails, and reports failure if any write
// failed.
bool run_configure() {
  bool ok = true;
  const std::string &base = g_cfg->base_reg_path;
  // By now init has filled controller_host from the command line, the store or the built-in
  // default, so the host is always written.
  if (!g_cfg->controller_host.empty())
    ok &= cvc_store_write_string(base, "controller_host", g_cfg->controller_host);
  if (g_cfg->controller_port != 0)
    ok &= cvc_store_write_string(base, "controller_port",
                                 std::to_string(g_cfg->controller_port));
  // The key goes to the shared path under "<mode>_api_key", which load_host_ids reads back. The
  // write is guarded by the process-wide lock.
  if (g_cfg->api_key_given) {
    cvc_global_lock();
    ok &= cvc_store_write_string(g_cfg->share_reg_path,
                                 std::string(cvc_config_mode_name()) + "_api_key",
                                 g_cfg->api_key);
    cvc_global_unlock();
  }
  // use_proxy and debug_log are always written, so a configure with no options still saves the
  // current values of both.
  ok &= cvc_store_write_string(base, "use_proxy",
                               std::to_string(g_cfg->use_proxy ? 1u : 0u));
  ok &= cvc_store_write_string(
      base, "debug_log", std::to_string(cvc_log_get_config()->log_file_mbytes));
  return ok;
}

void print_config() {
  // The context's handler prints its own section first, ahead of the shared cvc settings below.
  if (g_ctx->print_config_handler != nullptr) g_ctx->print_config_handler();
  const cvc_config_t &c = *g_cfg;
  auto tf = [](bool b) { return b ? "true" : "false"; };
  // Returns a pointer into the string argument, so the result is only valid while that string
  // lives, which holds for the printf calls here.
  auto orundef = [](const std::string &s) {
    return s.empty() ? "<undefined>" : s.c_str();
  };
  std::printf("\n*** cvc config ***\n\n");
  std::printf("product = %s\n", c.product_code.c_str());
  std::printf("mode = %s\n", cvc_config_mode_name());
  if (c.mode == CVC_MODE_AGENT || c.mode == CVC_MODE_REMOTE) {
    // the key is a secret: only say whether one is set
    std::printf("    api_key = %s\n", c.api_key.empty() ? "<undefined>" : "<set>");
    std::printf("    host_uuid = %s\n", orundef(c.host_uuid));
    std::printf("    role_inst_uuid = %s\n", orundef(c.role_instance_uuid));
    std::printf("    host_type = %s\n", cvc_config_host_type_name());
  }
  std::printf("instance_id = %s\n", c.instance_id.c_str());
  std::printf("log_level = %d\n", cvc_log_get_config()->level);
  std::printf("log_file_mbytes = %u\n", cvc_log_get_config()->log_file_mbytes);
  std::printf("controller_host = %s\n", c.controller_host.c_str());
  if (c.controller_port != 0)
    std::printf("controller_port = %hu\n", c.controller_port);
  else
    std::printf("controller_port = (protocol default)\n");
  std::printf("base directory = %s\n", c.base_dir.c_str());
  std::printf("shared directory = %s\n", c.share_dir.c_str());
  std::printf("base registry path = %s\n", c.base_reg_path.c_str());
  std::printf("shared registry path = %s\n", c.share_reg_path.c_str());
  std::printf("compression_level = %d\n", c.compression_level);
  std::printf("use_http = %s\n", tf(c.use_http));
  if (c.use_http) {
    std::printf("controller_url_path = %s\n", c.controller_url_path.c_str());
    std::printf("use_proxy = %u\n", c.use_proxy ? 1u : 0u);
    std::printf("reg_inst_type = %s\n", cvc_config_reg_inst_type_name());
    std::printf("use_https = %s\n", tf(c.use_https));
    if (c.use_https) {
      std::printf("    host_key_path = %s\n", c.host_key_path.c_str());
      std::printf("    host_cert_path = %s\n", c.host_cert_path.c_str());
      std::printf("    https_verify_server = %s\n", tf(c.verify_server));
      if (c.verify_server)
        std::printf("        ca_cert_path = %s\n", c.ca_cert_path.c_str());
    } else {
      std::printf("    cust_uuid = %s\n", c.cust_uuid.c_str());
    }
  }
  std::printf("\n");
}

}  // namespace

cvc_config_t *cvc_config_get() { return g_cfg; }

cvc_config_t *cvc_config_init(int argc, char **argv, const cvc_context *ctx) {
  g_ctx = ctx;
  // Repeated initialisation frees the old record and clears every flag that the last command line
  // set.
  delete g_cfg;
  g_cfg = new cvc_config_t();
  g_level_given = false;
  g_log_mb_given = false;
  g_command = CVC_CMD_NONE;
  {
    // a fresh start: nothing is locked by an earlier command line
    cvc_log_config *lc = cvc_log_get_config();
    // These locks live in the log configuration, which outlives g_cfg, so they must be cleared
    // here or a previous command line would still block remote updates.
    lc->level_locked = lc->mode_locked = lc->max_buffer_size_locked = false;
    lc->log_file_mbytes_locked = false;
    lc->log_file_mbytes = 0;
  }
  if (argc > 0 && argv[0] != nullptr) {
    const char *base = std::strrchr(argv[0], '/');
    const char *bs = std::strrchr(argv[0], '\\');
    // The later of the last '/' and the last '\\' wins. For example "C:\\x/y\\cv.exe" gives
    // "cv.exe".
    if (bs != nullptr && (base == nullptr || bs > base)) base = bs;
    g_program_name = base != nullptr ? base + 1 : argv[0];
  }
  // A null product code becomes empty, which check_config rejects.
  g_cfg->product_code = ctx->product_code ? ctx->product_code : "";
  g_cfg->mode = ctx->default_mode;
  // An executable name containing "-remote" switches to remote mode before parsing, so options
  // like -i already see the final mode.
  if (argc > 0 && argv[0] != nullptr && std::strstr(argv[0], "-remote") != nullptr)
    g_cfg->mode = CVC_MODE_REMOTE;
  g_cfg->use_http = true;
  g_cfg->use_https = true;
  g_cfg->verify_server = true;
  // no console: the process has no controlling terminal
  {
    // O_NOCTTY keeps the open from making /dev/tty the controlling terminal, and the descriptor is
    // closed at once. -d can still force daemon mode on, but nothing turns it off.
    int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    g_cfg->daemon_mode = tty < 0;
    if (tty >= 0) close(tty);
  }

  // Defaults that options may override are set before this call. Everything that fills empty
  // fields comes after it, so command-line values always take priority.
  parse_command_line(argc, argv);
  if (g_cfg->instance_id.empty() && ctx->default_instance_id != nullptr)
    g_cfg->instance_id = ctx->default_instance_id;
  if (g_cfg->cust_uuid.empty()) g_cfg->cust_uuid = CVC_ZERO_UUID;

  // Slave or daemon mode is passed as a flag, and the instance id must already be final here.
  init_log_config(argc > 0 ? argv[0] : nullptr,
                  g_cfg->slave_mode || g_cfg->daemon_mode,
                  g_cfg->instance_id.c_str());

  // Built after the instance id is settled because the path embeds it. For example service "svc",
  // product "p", agent mode and instance "i" give "/svc/p/agent/i".
  g_cfg->controller_url_path = cvc_config_url_path(
      ctx->controller_service ? ctx->controller_service : "", "", "");

  if (g_cfg->share_reg_path.empty()) g_cfg->share_reg_path = kCorvaneKey;
  // Derived from the mode name, so remote and agent runs of one product use separate stores, such
  // as "<shared key>\\p-agent" and "<shared key>\\p-remote".
  if (g_cfg->base_reg_path.empty())
    g_cfg->base_reg_path = std::string(kCorvaneKey) + "\\" +
                           g_cfg->product_code + "-" + cvc_config_mode_name();
  if (g_cfg->share_dir.empty())
    g_cfg->share_dir = cvc_expand_environment("%CommonProgramFiles%\\Corvane");
  // The installer's base directory is read from the shared path under "<product>_<mode>_base_dir".
  // If it is absent, the directory stays empty and check_config fails.
  if (g_cfg->base_dir.empty()) {
    std::string v;
    if (cvc_store_read_string(g_cfg->share_reg_path,
                              g_cfg->product_code + "_" + cvc_config_mode_name() +
                                  "_base_dir",
                              &v))
      g_cfg->base_dir = v;
  }

  {
    std::string v;
    if (cvc_store_read_string(g_cfg->base_reg_path, "debug_log", &v)) {
      unsigned long mb = std::strtoul(v.c_str(), nullptr, 10);
      // A stored zero changes nothing, and the log file size stays as the command line left it.
      if (mb != 0) {
        if (g_log_mb_given) {
          note_override("log_config.log_file_mbytes");
        } else {
          cvc_log_get_config()->log_file_mbytes = static_cast<unsigned>(mb);
        }
        // The log settings are re-applied even when the command line overrode the size.
        cvc_log_apply_config();
      }
    }
  }

  if (!g_cfg->base_dir.empty()) load_deployment_json();

  // Local mode uses the "remote_" file names too, since only agent mode picks the "host_" files.
  const char *crt = g_cfg->mode == CVC_MODE_AGENT ? "host_crt.pem" : "remote_crt.pem";
  const char *key = g_cfg->mode == CVC_MODE_AGENT ? "host_key.pem" : "remote_key.pem";
  g_cfg->host_cert_path = g_cfg->share_dir + "\\" + crt;
  g_cfg->host_key_path = g_cfg->share_dir + "\\" + key;
  g_cfg->ca_cert_path = g_cfg->base_dir + "\\ca_crt.pem";
  // Starts from the empty marker so that local mode, which skips load_host_ids, still has a
  // defined hash.
  empty_digest(g_cfg->reg_id_hash);

  if (g_cfg->mode == CVC_MODE_AGENT || g_cfg->mode == CVC_MODE_REMOTE) {
    cvc_global_lock();
    load_host_ids();
    cvc_global_unlock();
  }

  {
    std::string v;
    if (g_cfg->controller_host.empty() &&
        cvc_store_read_string(g_cfg->base_reg_path, "controller_host", &v))
      g_cfg->controller_host = v;
    // Only an unset port is read from the store. Stored values above 65535 are ignored, and 0
    // remains the protocol default.
    if (g_cfg->controller_port == 0 &&
        cvc_store_read_string(g_cfg->base_reg_path, "controller_port", &v)) {
      unsigned long p = std::strtoul(v.c_str(), nullptr, 10);
      if (p <= 65535) g_cfg->controller_port = static_cast<uint16_t>(p);
    }
    if (g_cfg->controller_host.empty())
      g_cfg->controller_host = CVC_DEFAULT_CONTROLLER_HOST;
    // The stored proxy choice is ignored when --proxy locked it, but the override is logged.
    if (cvc_store_read_string(g_cfg->base_reg_path, "use_proxy", &v)) {
      if (g_cfg->use_proxy_locked)
        note_override("use_proxy");
      else
        g_cfg->use_proxy = std::strtoul(v.c_str(), nullptr, 10) != 0;
    }
  }

  // Runs after the controller host is final, because applying a stored syslog mode copies that
  // host.
  load_stored_config();

  // Failure here returns null before any command runs, so configure and print-config never act on
  // an incomplete record.
  if (!check_config()) return nullptr;

  // Only configure and print-config are handled here, and both end the process. print-metadata and
  // provision return the record for the caller to run.
  switch (g_command) {
    case CVC_CMD_CONFIGURE:
      if (run_configure()) {
        std::printf("*** configuration settings saved ***\n");
        std::exit(0);
      }
      std::fprintf(stderr, "Error while saving configuration settings\n");
      std::exit(1);
    case CVC_CMD_PRINT_CONFIG:
      print_config();
      std::exit(0);
    case CVC_CMD_PRINT_METADATA:
    case CVC_CMD_PROVISION:  // run by the program start-up
    case CVC_CMD_NONE:
      break;
  }
  return g_cfg;
}

cvc_command cvc_config_command() { return g_command; }

// Each setting follows one rule: if the value differs from the current one, a lock from the
// command line only logs the override, and otherwise the new value is applied. Returns true only
// when the host type changed.
bool cvc_config_update(const cvc_control_proto::config_input &input, bool store) {
  const cvc_config::config &c = input.config();
  cvc_log_config *lc = cvc_log_get_config();
  const char *f = "cvc_config_update";
  bool log_changed = false;
  bool host_type_changed = false;
  // The log changes are collected in log_changed so that cvc_log_apply_config runs once for all of
  // them.
  if (static_cast<int>(c.log_level()) != lc->level) {
    if (lc->level_locked) {
      note_override("log_config.level");
    } else {
      lc->level = c.log_level();
      log_changed = true;
      cvc_logm(f, CVC_LOG_TRACE, "CVC00102", "Setting log level %d",
               lc->level);
    }
  }
  if (static_cast<int>(c.log_mode()) != lc->mode) {
    if (lc->mode_locked) {
      note_override("log_config.mode");
    } else {
      lc->mode = c.log_mode();
      log_changed = true;
      // Switching to syslog frees the previous host string and points it at the controller host on
      // the standard syslog port 514.
      if (lc->mode == CVC_LOG_MODE_SYSLOG) {
        std::free(lc->syslog_host);
        lc->syslog_host = strdup(g_cfg->controller_host.c_str());
        if (lc->syslog_host == nullptr) tmr_system_out_of_memory("strdup()");
        lc->syslog_port = 514;
      }
      cvc_logm(f, CVC_LOG_TRACE, "CVC00103",
               "Setting internal log mode to %s", log_mode_name(lc->mode));
    }
  }
  // The buffer size is compared only when the message carries one, so an absent field never resets
  // it.
  if (c.has_log_buf_size() && c.log_buf_size() != lc->max_buffer_size) {
    if (lc->max_buffer_size_locked) {
      note_override("log_config.max_buffer_size");
    } else {
      lc->max_buffer_size = c.log_buf_size();
      log_changed = true;
      cvc_logm(f, CVC_LOG_TRACE, "CVC00104",
               "Setting embedded log buffer size to %llu",
               static_cast<unsigned long long>(lc->max_buffer_size));
    }
  }
  // The compression and host type changes below do not touch logging, so the log is re-applied
  // before them.
  if (log_changed) cvc_log_apply_config();
  if (static_cast<int>(c.compress_level()) != g_cfg->compression_level) {
    if (g_cfg->compression_level_locked) {
      note_override("compression_level");
    } else {
      g_cfg->compression_level = c.compress_level();
      cvc_logm(f, CVC_LOG_TRACE, "CVC00105", "Setting compression level %d",
               g_cfg->compression_level);
    }
  }
  // A missing or zero host type is not applied, so the controller cannot clear a type set locally
  // or earlier.
  if (c.has_host_type() && c.host_type() != 0 &&
      static_cast<int>(c.host_type()) != g_cfg->host_type) {
    if (g_cfg->host_type_locked) {
      note_override("host_type");
    } else {
      g_cfg->host_type = c.host_type();
      cvc_logm(f, CVC_LOG_TRACE, "CVC00108", "Setting host type to %s",
               cvc_config_host_type_name());
      host_type_changed = true;
    }
  }
  // The whole message is saved, including fields that were overridden locally, so the stored entry
  // mirrors what the controller sent. Save failure only logs a warning and leaves the values
  // already applied.
  if (store) {
    if (cvc_config_store_structured_entry(cvc_config_entry_name(".cvc").c_str(),
                                          input)) {
      g_cfg->stored_config = input;
      g_cfg->stored_config_in_force = true;
    } else {
      cvc_logm(f, CVC_LOG_WARNING, "CVC00106",
               "Failed to save CVC library config");
    }
  }
  return host_type_changed;
}

// Takes the global lock for the whole sequence, so another process never reads the ids without
// their matching hash.
bool cvc_config_store_registration(const char *host_uuid,
                                   const char *role_instance_uuid) {
  cvc_global_lock();
  bool ok = true;
  const std::string &base = g_cfg->base_reg_path;
  std::string h = host_uuid ? host_uuid : "";
  std::string r = role_instance_uuid ? role_instance_uuid : "";
  // A null or empty id deletes its value instead of writing an empty string.
  ok = h.empty() ? cvc_store_delete_value(base, "host_uuid")
                 : cvc_store_write_string(base, "host_uuid", h);
  // Each step runs only if the previous one succeeded, and the first failure skips the rest.
  if (ok)
    ok = r.empty() ? cvc_store_delete_value(base, "role_instance_uuid")
                   : cvc_store_write_string(base, "role_instance_uuid", r);
  if (ok) {
    g_cfg->host_uuid = h;
    g_cfg->role_instance_uuid = r;
    // The hash is recomputed from the current certificate, which is what load_host_ids compares on
    // the next start.
    compute_id_hash(g_cfg->reg_id_hash);
    ok = cvc_store_write_binary(
        base, "reg_id_hash",
        std::string(reinterpret_cast<const char *>(g_cfg->reg_id_hash), 20));
  }
  // Any failure clears the in-memory ids and the stored values through cvc_config_unregister, so a
  // partial registration is not kept.
  if (!ok) cvc_config_unregister();
  cvc_global_unlock();
  return ok;
}

void cvc_config_unregister() {
  const std::string &base = g_cfg->base_reg_path;
  // Delete results are ignored, and the in-memory ids and hash are cleared regardless.
  cvc_store_delete_value(base, "reg_id_hash");
  cvc_store_delete_value(base, "role_instance_uuid");
  cvc_store_delete_value(base, "host_uuid");
  g_cfg->host_uuid.clear();
  g_cfg->role_instance_uuid.clear();
  empty_digest(g_cfg->reg_id_hash);
}

bool cvc_config_is_registered() {
  // Local mode needs no controller registration, so it always counts as registered.
  if (g_cfg->mode == CVC_MODE_LOCAL) return true;
  return !g_cfg->host_uuid.empty();
}

bool cvc_config_has_tls_credentials() {
  // This is the same test load_host_ids uses before trusting stored ids, with local mode added as
  // always true.
  return !g_cfg->use_https || g_cfg->mode == CVC_MODE_LOCAL ||
         (file_exists(g_cfg->host_cert_path) && file_exists(g_cfg->host_key_path));
}

const char *cvc_config_mode_name_of(unsigned mode) {
  switch (mode) {
    case CVC_MODE_AGENT: return "agent";
    case CVC_MODE_LOCAL: return "local";
    case CVC_MODE_REMOTE: return "remote";
    default: return "unknown";
  }
}

const char *cvc_config_mode_name() { return cvc_config_mode_name_of(g_cfg->mode); }

const char *cvc_config_reg_inst_type_name() {
  switch (g_cfg->inst_type) {
    case CVC_INST_TYPE_HOST: return "host";
    case CVC_INST_TYPE_ROLE: return "role";
    case CVC_INST_TYPE_APPLIANCE: return "appliance";
    default: break;
  }
  // Without an explicit --inst-type, non-agent modes report "appliance", and an agent reports
  // "role" once it holds a role instance id and "host" otherwise.
  if (g_cfg->mode != CVC_MODE_AGENT) return "appliance";
  return g_cfg->role_instance_uuid.empty() ? "host" : "role";
}

const char *cvc_config_host_type_name() {
  // A type from the command line or the controller wins over the detected one.
  int t = g_cfg->host_type != CVC_HOST_TYPE_UNSET ? g_cfg->host_type
                                                  : g_cfg->detected_host_type;
  switch (t) {
    case CVC_HOST_TYPE_STANDALONE: return "standalone";
    case CVC_HOST_TYPE_AMAZON_EC2: return "amazon_ec2";
    case CVC_HOST_TYPE_CLOUDSTACK: return "cloudstack";
    default: return "unknown";
  }
}

std::string cvc_config_product_conf_name() { return cvc_config_entry_name(""); }

std::string cvc_config_entry_name(const char *suffix) {
  // A null suffix counts as empty, so cvc_config_product_conf_name yields "<instance_id>.conf".
  return g_cfg->instance_id + (suffix != nullptr ? suffix : "") + ".conf";
}

bool cvc_config_load_structured_entry(const char *name,
                                      google::protobuf::MessageLite *msg) {
  std::string raw;
  // The message is cleared first, so every false return leaves it empty rather than holding stale
  // fields.
  msg->Clear();
  if (!cvc_store_read_binary(g_cfg->base_reg_path, name, &raw)) return false;
  if (!msg->ParseFromString(raw)) {
    cvc_logm("cvc_config_load_structured_entry", CVC_LOG_ERROR,
             "CVC00121", "Failed to parse structured config entry %s", name);
    msg->Clear();
    return false;
  }
  return true;
}

bool cvc_config_store_structured_entry(const char *name,
                                       const google::protobuf::MessageLite &msg) {
  std::string raw;
  if (!msg.SerializeToString(&raw)) return false;
  return cvc_store_write_binary(g_cfg->base_reg_path, name, raw);
}

std::string cvc_config_url_path(const char *service, const char *extra,
                                const char *sub) {
  // A null or empty service yields "", which check_config treats as a missing controller service.
  if (service == nullptr || *service == '\0') return "";
  std::string p = "/";
  p += service;
  p += "/" + g_cfg->product_code + "/" + cvc_config_mode_name() + "/" +
       g_cfg->instance_id;
  // The sub part comes before extra in the path, whatever the order of the parameters. For example
  // sub "a" and extra "b" end in "/a/b".
  if (sub != nullptr && *sub != '\0') p += std::string("/") + sub;
  if (extra != nullptr && *extra != '\0') p += std::string("/") + extra;
  return p;
}

void cvc_config_print_usage(FILE *out, bool extended) {
  const char *prog = g_program_name.c_str();
  const char *product = g_ctx != nullptr ? g_ctx->product_name : "";
  // This may run before the context or record exists, so a null context prints an empty product
  // name and a null record shows the agent-only text.
  bool agent = g_cfg == nullptr || g_cfg->mode == CVC_MODE_AGENT;
  std::fprintf(out, "Usage: %s [command] [options]\n\n", prog);
  std::fprintf(out, "Available commands and their options:\n\n");
  std::fprintf(out, "  configure\n");
  std::fprintf(out, "    Updates and persists the following configuration options and quits. Any\n");
  std::fprintf(out, "    omitted ones default to their currently configured values, or default\n");
  std::fprintf(out, "    values if there are none. Running %s service must be\n", product);
  std::fprintf(out, "    restarted for the new settings to take effect.\n");
  std::fprintf(out, "      --host, -H <name>   Controller host name (default is\n");
  std::fprintf(out, "                          %s).\n", CVC_DEFAULT_CONTROLLER_HOST);
  std::fprintf(out, "      --port, -P <number> Controller port number (0-65535) (default is 0 =\n");
  std::fprintf(out, "                          protocol default, normally 443).\n");
  std::fprintf(out, "      --proxy <0|1>       Forces the use or non-use of the default WinHTTP\n");
  std::fprintf(out, "                          proxy settings (default is 0 = direct connection).\n");
  std::fprintf(out, "      --key <key>         Specifies the new provisioning key, which is only\n");
  std::fprintf(out, "                          used during the provisioning stage (default is the\n");
  std::fprintf(out, "                          empty string).\n");
  std::fprintf(out, "      --local-log-mb <N>  Enables at most N MB of local debug logging to the\n");
  std::fprintf(out, "                          program directory (default is 0 = log only until the\n");
  std::fprintf(out, "                          first successful check-in).\n\n");
  std::fprintf(out, "  provision\n");
  std::fprintf(out, "    Performs only the provisioning phase of the client setup and quits without\n");
  std::fprintf(out, "    proceeding to register. Reprovisions the client (and any others sharing its\n");
  std::fprintf(out, "    identity) if already provisioned, making the client(s) forget the old\n");
  std::fprintf(out, "    identity.\n");
  if (agent) {
    std::fprintf(out, "      --inst-type <host|role>   Lets the host be provisioned as the specified\n");
    std::fprintf(out, "                                instance type: host = standalone, role =\n");
    std::fprintf(out, "                                auto-scaling (default = host). A role identity\n");
    std::fprintf(out, "                                can have multiple simultaneously running\n");
    std::fprintf(out, "                                instances, but must be manually copied to other\n");
    std::fprintf(out, "                                systems to set up other instances of the same\n");
    std::fprintf(out, "                                role. A host identity can have only one running\n");
    std::fprintf(out, "                                instance.\n");
  }
  std::fprintf(out, "      Any options for the \"configure\" command can be used, but their values\n");
  std::fprintf(out, "      are not locally persisted. Any unspecified options assume their\n");
  std::fprintf(out, "      configured values.\n\n");
  std::fprintf(out, "  version\n");
  std::fprintf(out, "    Prints the version and quits.\n\n");
  std::fprintf(out, "  help\n");
  std::fprintf(out, "    Outputs this help screen and quits.\n\n");
  std::fprintf(out, "  ext-help\n");
  std::fprintf(out, "    Outputs the help on extended commands and options and quits.\n\n");
  // The short screen ends here. Only ext-help and the extended flag print the remaining commands
  // and options.
  if (!extended) return;
  std::fprintf(out, "Other commands and options:\n");
  std::fprintf(out, "  print-config\n");
  std::fprintf(out, "    Prints configuration and quits.\n\n");
  std::fprintf(out, "  print-metadata\n");
  std::fprintf(out, "    Prints host metadata and quits.\n\n");
  std::fprintf(out, "  --log-level, -l <level>  Overrides internal log verbosity level\n");
  std::fprintf(out, "                           (d[ebug]|t[race]|i[nfo]|w[arning]|e[rror]).\n");
  std::fprintf(out, "  --instance-index, -i <N> Specifies the instance index.\n");
  std::fprintf(out, "  --host-type, -t <type>   Overrides the host VM environment type\n");
  std::fprintf(out, "                           (standalone|amazon_ec2|cloudstack).\n");
  std::fprintf(out, "  --slave-mode, -s         Runs in slave mode, as if controlled by master.\n");
  std::fprintf(out, "  --root-dir <path>        Specifies an alternative base data directory.\n");
  std::fprintf(out, "  --share-dir <path>       Specifies an alternative shared data directory.\n");
  std::fprintf(out, "  --base-reg-path <path>   Specifies and an alternative base registry path\n");
  std::fprintf(out, "                           (e.g. --base-reg-path SOFTWARE\\Corvane\\log1).\n");
  std::fprintf(out, "  --comp <N>               Overrides the compression level for RPC socket\n");
  std::fprintf(out, "                           payloads (0..9).\n");
  std::fprintf(out, "  --no-https               Uses HTTP instead of HTTPS.\n");
  std::fprintf(out, "  --no-https-verify-server Does not verify the server against CA certificate\n");
  std::fprintf(out, "                           (allows connection to an IP address or domain name\n");
  std::fprintf(out, "                           other than specified in the server's certificate).\n");
  std::fprintf(out, "  --debug-http             Outputs verbose info about HTTP(S) traffic.\n");
  std::fprintf(out, "  --cust-uuid <uuid>       Specifies the customer UUID to use; effective with\n");
  std::fprintf(out, "                           --no-https only.\n\n");
}
