// The master's controller requests (see master_commands.h).
#include "master_commands.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cvc_config.h"
#include "cvc_config_store.h"
#include "cvc_health.h"
#include "cvc_log.h"
#include "cvc_main.h"
#include "master_instances.h"
#include "master_update.h"

namespace {

// Name of the structured entry that holds the last applied configuration, used both to store it
// and to load it.
constexpr const char *CONF_NAME = "master.conf";

// In-memory copy of the last configuration given to store or read by a successful load;
// master_commands_stored_config hands out a reference to it.
master_proto::config_input g_stored;
// Set only after a successful store or load; once true, master_commands_load_stored_config returns
// at once without reading the entry again.
bool g_stored_loaded = false;

// Wraps the reason text in an error_details message and sends it as the error response to the
// current request.
void send_error(const char *reason) {
  master_proto::error_details error;
  error.set_reason(reason);
  send_error_response(error);
}

// The configuration is applied before it is stored, so one that is refused, or whose apply reports
// a failed start, is neither stored nor acknowledged; instances that did start during that apply
// keep running.
void handle_config(const master_proto::config_input &in) {
  cvc_logm("handle_config", CVC_LOG_TRACE, "AMD00000", "Handle master config");
  if (!master_commands_apply_config(in)) {
    cvc_health_report("handle_config", CVC_LOG_CRITICAL, "AMD00002", CVC_ERR_KIND_WINDOWS, 0,
                      "Unable to apply config");
    send_error("Unable to apply config");
    return;
  }
  // Storing never fails the request: a write that fails is only reported, and the ok response
  // still follows.
  master_commands_store_config(in);
  cvc_logm("handle_config", CVC_LOG_TRACE, "AMD00001", "Make ok response");
  send_empty_ok_response();
}

void handle_restart(const master_proto::restart_client_input &in) {
  const char *f = "handle_restart";
  // The pointer points into the request message, which outlives this whole handler.
  const char *name = in.name().c_str();
  cvc_logm(f, CVC_LOG_TRACE, "AMD00005", "Handle restart request");
  cvc_logm(f, CVC_LOG_TRACE, "AMD00006", "Trying to restart %s", name);
  // find_instance compares against instance ids, so the request's name must be a full id (program
  // name followed by its index), not a bare program name.
  master_instance *e = find_instance(name);
  if (e == nullptr) {
    cvc_health_report("master_commands_restart_instance", CVC_LOG_CRITICAL, "AMD00114",
                      CVC_ERR_KIND_WINDOWS, 0, "Unable to restart instance %s, instance not found",
                      name);
    send_error("Unable to restart instance");
    return;
  }
  // A restart whose start fails leaves the entry in the list, with a retry scheduled for collector
  // instances, and the request still gets an error.
  if (master_commands_restart_instance_info(e, true))
    send_empty_ok_response();
  else
    send_error("Unable to restart instance");
}

void handle_restart_all() {
  // master_commands_restart_all goes on through the whole list after a failure, so one error
  // response can cover several instances that did not start.
  if (!master_commands_restart_all()) {
    cvc_health_report("master_commands_restart_all", CVC_LOG_CRITICAL, "AMD00008",
                      CVC_ERR_KIND_WINDOWS, 0, "Unable to restart all instances");
    send_error("Unable to restart all instances");
    return;
  }
  send_empty_ok_response();
}

void handle_start_updater() {
  cvc_logm("handle_start_updater", CVC_LOG_TRACE, "AMD0013", "Handle start_updater");
  if (!master_commands_start_updater()) {
    cvc_health_report("handle_start_updater", CVC_LOG_CRITICAL, "AMD00014", CVC_ERR_KIND_WINDOWS, 0,
                      "Unable to start updater");
    send_error("Unable to start updater");
    return;
  }
  cvc_logm("handle_start_updater", CVC_LOG_DEBUG, "AMD00000",
           "OK, Updater process started");
  send_empty_ok_response();
}

void handle_restart_clients_of_type(const master_proto::restart_clients_of_type_input &in) {
  const char *f = "handle_restart_clients_of_type";
  const char *name = in.name().c_str();
  cvc_logm(f, CVC_LOG_TRACE, "AMD00011", "Handle restart client");
  cvc_logm(f, CVC_LOG_TRACE, "AMD00012",
           "Trying to restart all instances with program name %s", name);
  // Matching is by name prefix; see master_commands_restart_program.
  if (master_commands_restart_program(name))
    send_empty_ok_response();
  else
    send_error("Unable to restart specified client");
}

// Never answers the request: every instance is stopped through its stop event first, then the
// process ends with CVC_EXIT_SELF_UPDATE.
[[noreturn]] void master_commands_master_update() {
  cvc_logm("master_commands_master_update", CVC_LOG_DEBUG, "00000",
           "00000 handle master upadate");
  master_commands_stop_all_instances();
  exit(CVC_EXIT_SELF_UPDATE);
}

// Request names mapped to their handlers; cvc_route is given the message type for the body, and
// cvc_route_no_input takes none.
const cvc_request_route k_requests[] = {
    {"master_config", cvc_route<master_proto::config_input, handle_config>},
    {"restart", cvc_route<master_proto::restart_client_input, handle_restart>},
    {"restart_all", cvc_route_no_input<handle_restart_all>},
    {"start_updater", cvc_route_no_input<handle_start_updater>},
    {"restart_clients_of_type",
     cvc_route<master_proto::restart_clients_of_type_input, handle_restart_clients_of_type>},
    {"master_update", cvc_route_no_input<master_commands_master_update>},
};

}  // namespace

int master_commands_dispatch(const char *name, const uint8_t *body, size_t size) {
  // Every request returns 0, known or not; an unknown name is answered with a 404 protocol error
  // instead.
  if (!cvc_dispatch(k_requests, name, body, size))
    send_protocol_error(404, "unknown unix master request name");
  return 0;
}

// Builds the diff from the live instance list. Example: a configured count of 3 with one running
// instance of that program gives delta 2, wanted 3. A running program absent from the
// configuration with two instances gives delta -2, wanted 0.
void find_diff(const master_proto::config_input &config, master_config_diff *diff) {
  const char *f = "find_diff";
  cvc_logm(f, CVC_LOG_DEBUG, "AMD00105", "Trying to find difference between master configs");
  const std::vector<master_instance> &list = master_instance_list();
  // Cleared first so entries from an earlier call never mix with this configuration.
  diff->clear();
  for (const master_proto::client_config &c : config.client()) {
    // A program listed twice in the configuration gets one map entry, taken from its later
    // listing.
    int64_t have = 0;
    for (const master_instance &e : list)
      if (c.name() == e.name) ++have;
    int64_t delta = static_cast<int64_t>(c.instance_count()) - have;
    cvc_logm(f, CVC_LOG_DEBUG, "AMD00106", "prog name = %s", c.name().c_str());
    cvc_logm(f, CVC_LOG_DEBUG, "AMD00107", "count %d", static_cast<int>(delta));
    (*diff)[c.name()] = {delta, c.instance_count()};
  }
  // Running programs that have no configuration entry, counted down once per instance; updater
  // instances are skipped, so they get no stop entry from this step.
  std::map<std::string, int64_t> missing;
  for (const master_instance &e : list) {
    if (diff->count(e.name) != 0 || e.kind == MASTER_KIND_UPDATER) continue;
    --missing[e.name];
  }
  for (const auto &m : missing) {
    cvc_logm(f, CVC_LOG_DEBUG, "AMD00133", "Add not presented program %s, count %d to diff",
             m.first.c_str(), static_cast<int>(m.second));
    (*diff)[m.first] = {m.second, 0};
  }
}

// Instances added for a positive delta get the top indices up to wanted-1. For a negative delta,
// instances with index wanted and above are found by id and stopped.
bool master_commands_apply_config(const master_proto::config_input &config) {
  const char *f = "master_commands_apply_config";
  cvc_logm(f, CVC_LOG_TRACE, "AMD00108", "Number of clients in master config: %d",
           config.client_size());
  // A program name becomes a file path: one that is not a plain program
  // name, or that names the master or the updater, refuses the whole
  // configuration before anything is started or stopped.
  for (const master_proto::client_config &c : config.client()) {
    if (master_program_name_allowed(c.name())) continue;
    cvc_health_report(f, CVC_LOG_CRITICAL, "AMD00141", CVC_ERR_KIND_WINDOWS, 0,
                      "Program name not allowed: %.255s", c.name().c_str());
    return false;
  }
  master_config_diff diff;
  find_diff(config, &diff);
  bool ok = true;
  std::vector<master_instance> &list = master_instance_list();
  for (const auto &d : diff) {
    int64_t delta = d.second.first;
    int64_t wanted = d.second.second;
    if (delta > 0) {
      // Example: wanted 3 with delta 2 gives indices 1 and 2, next to the existing index 0. Only
      // instances that start enter the list; a failed one is just reported.
      for (int64_t index = wanted - delta; index < wanted; ++index) {
        master_instance e{};
        // The name is cut to 255 bytes to fit the entry's field; it must be set before
        // create_process builds the instance id from it.
        snprintf(e.name, sizeof e.name, "%.255s", d.first.c_str());
        if (create_process(&e, static_cast<uint32_t>(index))) {
          list.push_back(e);
        } else {
          char id[256];
          master_format_instance_id(id, e.name, static_cast<uint32_t>(index));
          cvc_health_report(f, CVC_LOG_CRITICAL, "AMD00109", CVC_ERR_KIND_WINDOWS, 0,
                            "Unable to start instance %s ", id);
          ok = false;
        }
      }
    } else if (delta < 0) {
      char name[256];
      snprintf(name, sizeof name, "%.255s", d.first.c_str());
      // Example: wanted 1 with delta -2 stops indices 1 and 2; for a program no longer configured
      // wanted is 0, so every index from 0 up is stopped.
      for (int64_t index = wanted; index < wanted - delta; ++index) {
        char id[256];
        master_format_instance_id(id, name, static_cast<uint32_t>(index));
        cvc_logm(f, CVC_LOG_TRACE, "AMD00110", "Instance Id to stop: %s", id);
        // An id with no entry is reported and skipped, so the remaining stops still run.
        master_instance *e = find_instance(id);
        if (e == nullptr) {
          cvc_health_report(f, CVC_LOG_CRITICAL, "AMD00139", CVC_ERR_KIND_WINDOWS, 0,
                            "Unable to stop NULL instance");
          continue;
        }
        // Stopping only clears the pid and the handle; the entry itself is removed by
        // cleanup_stopped below.
        stop_instance(e, &e->process, true);
      }
    }
  }
  cvc_logm(f, CVC_LOG_TRACE, "AMD00111", "Trying to cleanup stopped instances");
  // Removes every entry with pid 0 and no pending restart, which includes the instances just
  // stopped; pointers into the list are not valid after this.
  cleanup_stopped();
  return ok;
}

// The in-memory copy always takes the configuration, even when writing the entry fails and
// g_stored_loaded stays unchanged.
void master_commands_store_config(const master_proto::config_input &config) {
  if (cvc_config_store_structured_entry(CONF_NAME, config))
    g_stored_loaded = true;
  else
    cvc_health_report("master_commands_store_config", CVC_LOG_ERROR, "AMD00118",
                      CVC_ERR_KIND_WINDOWS, 0, "Unable to store config %s", CONF_NAME);
  g_stored.CopyFrom(config);
}

// Returns true when a configuration is already held or when the stored entry loads into g_stored.
bool master_commands_load_stored_config() {
  if (g_stored_loaded) return true;
  const cvc_config_t *cfg = cvc_config_get();
  // An unregistered agent or remote install deletes the stored entry before the load is attempted.
  if ((cfg->mode == CVC_MODE_AGENT || cfg->mode == CVC_MODE_REMOTE) && !cvc_config_is_registered())
    cvc_store_delete_value(cfg->base_reg_path, CONF_NAME);
  if (cvc_config_load_structured_entry(CONF_NAME, &g_stored)) {
    g_stored_loaded = true;
    return true;
  }
  return false;
}

const master_proto::config_input &master_commands_stored_config() { return g_stored; }

bool master_commands_restart_all() {
  cvc_logm("master_commands_restart_all", CVC_LOG_TRACE, "AMD00007",
           "Handle restart_all request");
  bool ok = true;
  std::vector<master_instance> &list = master_instance_list();
  // Indexed loop over every entry, updater included; a failed start schedules a retry for
  // collectors and the loop continues.
  for (size_t i = 0; i < list.size(); ++i) {
    if (!master_commands_restart_instance_info(&list[i], true)) {
      cvc_health_report("master_commands_restart_all", CVC_LOG_CRITICAL, "AMD00113",
                        CVC_ERR_KIND_WINDOWS, 0, "Unable to restart instance %s",
                        list[i].instance_id);
      ok = false;
    }
  }
  return ok;
}

bool master_commands_restart_program(const char *name) {
  const char *f = "master_commands_restart_program";
  cvc_logm(f, CVC_LOG_TRACE, "AMD00120", "Trying to restart all programs with %s program name",
           name);
  // strncmp with the given length matches every instance whose name begins with name, so an empty
  // name matches all of them.
  size_t n = strlen(name);
  std::vector<master_instance> &list = master_instance_list();
  // All matching instances are stopped before any of them is started again.
  for (master_instance &e : list)
    if (strncmp(e.name, name, n) == 0) stop_instance(&e, &e.process, true);
  bool ok = true;
  for (master_instance &e : list) {
    if (strncmp(e.name, name, n) != 0) continue;
    cvc_logm(f, CVC_LOG_DEBUG, "AMD00317", "Trying to start instance %s", e.instance_id);
    if (start_instance(&e, &e.process) != 0) {
      cvc_health_report(f, CVC_LOG_CRITICAL, "AMD00103", CVC_ERR_KIND_WINDOWS, 0,
                        "Unable to start instance: %s", e.instance_id);
      // A failed start leaves the instance stopped with a backoff retry, which a later wait slice
      // picks up.
      master_schedule_restart(&e);
      ok = false;
    }
  }
  return ok;
}
