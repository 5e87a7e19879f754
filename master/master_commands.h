// The master's controller requests and its stored configuration
// ("master.conf"): how many instances of which program run, restarts, the
// updater and self-update.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "master_proto.piqi.pb.h"

// The request dispatcher (the library context's request handler).
int master_commands_dispatch(const char *name, const uint8_t *body, size_t size);

// Program name -> (delta, wanted): delta > 0 starts that many instances,
// delta < 0 stops that many; wanted is the configured count (0 for a
// program no longer configured).
typedef std::map<std::string, std::pair<int64_t, uint32_t>> master_config_diff;
void find_diff(const master_proto::config_input &config, master_config_diff *diff);

// Starts and stops instances to match the configuration: true when every
// start succeeded.
bool master_commands_apply_config(const master_proto::config_input &config);
void master_commands_store_config(const master_proto::config_input &config);
bool master_commands_load_stored_config();
// The stored configuration in memory (valid after a successful load).
const master_proto::config_input &master_commands_stored_config();
bool master_commands_restart_all();
bool master_commands_restart_program(const char *name);
