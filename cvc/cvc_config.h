// The process-wide configuration record: who the program is and where it
// talks to. Built once from the context, the command line, the registry
// and the deployment file; later changed only by controller settings,
// registration and host detection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "cvc_control_proto.piqi.pb.h"
#include "cvc_log.h"

struct cvc_context;

enum { CVC_MODE_AGENT = 1, CVC_MODE_LOCAL = 2, CVC_MODE_REMOTE = 3 };
enum {
  CVC_INST_TYPE_UNSET = 0,
  CVC_INST_TYPE_HOST = 1,
  CVC_INST_TYPE_ROLE = 2,
  CVC_INST_TYPE_APPLIANCE = 3,
};
enum {
  CVC_HOST_TYPE_UNSET = 0,
  CVC_HOST_TYPE_STANDALONE = 1,
  CVC_HOST_TYPE_AMAZON_EC2 = 2,
  CVC_HOST_TYPE_CLOUDSTACK = 5,
};

// Controller host used when neither the command line nor the registry
// names one.
#define CVC_DEFAULT_CONTROLLER_HOST "controller.corvane.net"
#define CVC_ZERO_UUID "00000000-0000-0000-0000-000000000000"
// Environment variable that carries the api key to a program when no
// "--key" is given (the master's children get it this way).
#define CVC_API_KEY_ENV "CVC_API_KEY"

struct cvc_config_t {
  std::string product_code;
  unsigned mode = CVC_MODE_AGENT;
  std::string base_dir;
  std::string share_dir;
  std::string base_reg_path;
  std::string share_reg_path;
  std::string instance_id;
  // the log configuration lives in the logging module: cvc_log_get_config()
  std::string api_key;
  bool api_key_given = false;
  std::string host_uuid;
  std::string role_instance_uuid;
  uint8_t reg_id_hash[20] = {};
  int inst_type = CVC_INST_TYPE_UNSET;
  std::string cust_uuid;
  int host_type = CVC_HOST_TYPE_UNSET;
  bool host_type_locked = false;
  int detected_host_type = CVC_HOST_TYPE_UNSET;
  int compression_level = 0;
  bool compression_level_locked = false;
  bool use_http = true;
  bool use_proxy = false;
  bool use_proxy_locked = false;
  bool use_https = true;
  bool verify_server = true;
  std::string controller_host;
  uint16_t controller_port = 0;
  std::string controller_url_path;
  std::string host_cert_path;
  std::string host_key_path;
  std::string ca_cert_path;
  bool self_update = false;
  bool slave_mode = false;
  bool daemon_mode = false;
  bool debug_http = false;
  bool configure = false;

  // raw text of deployment.json when it was read
  bool deployment_loaded = false;
  std::string deployment_json;
  // the library configuration in force (stored or received)
  bool stored_config_in_force = false;
  cvc_control_proto::config_input stored_config;
};

// The one-shot command named first on the command line. "configure" and
// "print-config" concern only the configuration and end the process inside
// cvc_config_init; "print-metadata" and "provision" are run by the program
// start-up (cvc_main_init) once the configuration is built.
enum cvc_command {
  CVC_CMD_NONE,
  CVC_CMD_CONFIGURE,
  CVC_CMD_PRINT_CONFIG,
  CVC_CMD_PRINT_METADATA,
  CVC_CMD_PROVISION,
};

// Builds the record (see the module comment); "configure" and
// "print-config" end the process here. Returns null when the configuration
// is unusable.
cvc_config_t *cvc_config_init(int argc, char **argv, const cvc_context *ctx);
cvc_config_t *cvc_config_get();
cvc_command cvc_config_command();

// Applies a library configuration from the controller or the store. True
// when it changed the host type, which makes the host metadata stale (the
// caller marks it).
bool cvc_config_update(const cvc_control_proto::config_input &input,
                       bool store);
// Stores the registered identity (under both locks); unregisters on failure.
bool cvc_config_store_registration(const char *host_uuid,
                                   const char *role_instance_uuid);
void cvc_config_unregister();

bool cvc_config_is_registered();
bool cvc_config_has_tls_credentials();

const char *cvc_config_mode_name();
const char *cvc_config_mode_name_of(unsigned mode);
const char *cvc_config_reg_inst_type_name();
const char *cvc_config_host_type_name();
// "<instance id>.conf": name of the product's stored configuration value.
std::string cvc_config_product_conf_name();
// "/service/product/mode/instance[/sub][/extra]", or "" without a service.
std::string cvc_config_url_path(const char *service, const char *extra,
                                const char *sub);
// Name of a stored configuration value: the instance id followed by the
// suffix and ".conf" (suffix "" for the product's, ".cvc" for the library's).
std::string cvc_config_entry_name(const char *suffix);
// Reads the binary value `name` under the base registry path and parses it
// into msg (previous contents cleared). False when absent; a value that
// does not parse logs CVC00121 and gives false.
bool cvc_config_load_structured_entry(const char *name,
                                      google::protobuf::MessageLite *msg);
// Serialises msg into the binary value `name` (key created when missing).
bool cvc_config_store_structured_entry(const char *name,
                                       const google::protobuf::MessageLite &msg);
// The program's version banner and usage screens.
void cvc_config_print_usage(FILE *out, bool extended);
