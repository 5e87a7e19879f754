// Scenario files of cv-devctl: what the development controller listens on,
// which configuration it pushes to which program, which streams it
// collects and how often, where it stores what it receives.
//
// A scenario is JSON (comments allowed). Program configurations mirror the
// fields of their protobuf messages, so "ffc_config" is written exactly as
// an ffc_proto.config_input with field names as keys:
//
//   {
//     "listen": {"address": "127.0.0.1", "port": 8443},
//     "tls": {"cert": "server_crt.pem", "key": "server_key.pem",
//             "client_ca": "ca_crt.pem"},
//     "idle_timeout": 60,
//     "register": {"host_uuid": "3F2504E0-4F89-11D3-9A0C-0305E82C3301"},
//     "store": {"database": "devctl.db", "records": "records.jsonl"},
//     "agents": {
//       "master": {"master_config": {"client": [{"name": "ffc",
//                                                 "instance_count": 1}]}},
//       "ffc": {
//         "ffc_config": {"source_config_list": {"elem": [...]}},
//         "collect": {"interval": 5, "limit": 200}
//       },
//       "elc": {
//         "elc_config": {"source_config_list": {"elem": [...]}},
//         "collect": {"request": "elc_collect_list", "interval": 5}
//       }
//     }
//   }
//
// "collect.request" is the collection request sent: "ffc_collect" (the
// default for an agent with "ffc_config" or none), "elc_collect" (the
// default with "elc_config": one request per stream) or "elc_collect_list"
// (all of the agent's streams in one request). Without "streams" the agent
// collects every stream its configuration names: the file patterns of an
// "ffc_config", the event logs of an "elc_config".
//
// String values may use ${NAME} or ${NAME:-default} to take text from the
// environment. Relative file names (TLS material, CA, store) are relative
// to the scenario file's folder.
//
// Errors name the file, the line and the key ("demo.json:12: unknown key
// \"colect\" in agents.ffc (known keys: ...)"); unknown keys, wrong types
// and missing required keys are all errors.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devctl_controller.h"

namespace google::protobuf {
class Message;
}

namespace devctl {

// One configuration request pushed to a program at check-in.
struct scenario_config {
  std::string request;   // "cvc_config", "master_config", "ffc_config", "elc_config"
  std::string version;   // config_version sent (given, or derived from the content)
  std::shared_ptr<const google::protobuf::Message> params;  // the request's parameters
  // True when the version belongs to the library configuration (compared
  // with the check-in's cvc_config_version), false for a product one
  // (compared with app_config_version).
  bool library = false;
};

struct scenario_stream {
  std::string source_id;
  std::string stream_id;
};

// What the controller does with one program, known by its instance id.
struct scenario_agent {
  std::string instance;
  std::optional<std::uint32_t> idle_timeout;  // overrides the scenario's
  std::vector<scenario_config> configs;       // cvc_config first, then the product's
  bool collect = false;
  std::string collect_request = "ffc_collect";  // or "elc_collect", "elc_collect_list"
  std::uint32_t interval = 10;                // seconds between collection rounds
  std::optional<std::uint32_t> limit;         // messages per batch
  std::uint32_t max_batches = 100;            // per stream and round
  std::vector<scenario_stream> streams;

  // True when one request collects all streams ("elc_collect_list").
  bool collect_list() const { return collect_request == "elc_collect_list"; }
  // True when the answers' records are event lines (the event-log
  // collector's requests), false for flat-file records.
  bool event_lines() const { return collect_request.rfind("elc_", 0) == 0; }
};

struct scenario_provisioning {
  std::string ca_cert, ca_key;  // the issuing CA
  std::string api_key;          // empty: any non-empty key
  std::optional<std::string> auth_token;
};

struct scenario {
  std::string file;  // as loaded ("<text>" for parse_scenario without a name)
  options server;    // address, port, TLS
  std::uint32_t idle_timeout = 60;
  std::optional<std::string> host_uuid;  // "register": answer "cvc_unregistered"
  std::optional<std::string> role_instance_uuid;
  std::optional<scenario_provisioning> provisioning;
  std::string database = "devctl.db";
  std::string records = "records.jsonl";
  std::vector<scenario_agent> agents;

  const scenario_agent *find_agent(std::string_view instance) const;
};

// Reads and checks a scenario file. False with `error` set (one line per
// fault, each "FILE:LINE: text") when it cannot be read or is not valid.
bool load_scenario(const std::string &path, scenario &out, std::string *error);

// The same from text; `name` is used in messages and `base_dir` resolves
// relative file names.
bool parse_scenario(std::string_view text, const std::string &name,
                    const std::string &base_dir, scenario &out, std::string *error);

}  // namespace devctl
