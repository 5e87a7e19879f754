// The request dispatcher, "elc_config" and "elc_discover", and the stored
// configuration.
#include "elc_handlers.h"

#include <google/protobuf/text_format.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cvc_config.h"
#include "cvc_health.h"
#include "cvc_heap.h"
#include "cvc_log.h"
#include "cvc_main.h"
#include "elc_collect.h"
#include "elc_evt_reader.h"
#include "elc_hosts.h"
#include "elc_perf.h"
#include "elc_proto.piqi.pb.h"
#include "elc_remote.h"
#include "elc_repo.h"
#include "security/plat_security.h"
#include "tmr_system.h"

namespace {

// The last configuration received, kept for print-config and the
// configuration version.
elc_proto::config_input g_config_stored;
// Set once a configuration was received or loaded from the store; elc_app_config_version reads
// g_config_stored only after that.
bool g_config_present = false;

// The single batch buffer, allocated by elc_batch_init and handed out by elc_batch.
elc_batch_buffer g_batch;

// Only agent and remote modes write the configuration to the store.
bool store_mode() {
  const unsigned mode = cvc_config_get()->mode;
  return mode == CVC_MODE_AGENT || mode == CVC_MODE_REMOTE;
}

// Keeps the configuration; writes it to the store only when it was
// processed without error.
bool elc_store_config(const elc_proto::config_input &in, bool no_error) {
  // The in-memory copy takes every configuration, failed or not, so the reported configuration
  // version follows the last one received. The store keeps only the last one processed without
  // error.
  g_config_stored.CopyFrom(in);
  g_config_present = true;
  // A configuration with errors is not stored but still counts as success, so the caller logs no
  // store failure for it.
  if (!no_error) return true;
  const std::string name = cvc_config_entry_name("");
  if (!cvc_config_store_structured_entry(name.c_str(), in)) {
    cvc_logm("elc_store_config", CVC_LOG_ERROR, "ELC02925", "Unable to store config");
    return false;
  }
  return true;
}

void handle_config(const elc_proto::config_input &in) {
  const char *func = "handle_config";
  cvc_logm(func, CVC_LOG_DEBUG, "ELC02800", "Handle config");
  std::map<std::string, std::string> errors;
  // errors maps source id to reason and is filled only for sources that failed.
  const bool ok = elc_process_sources(in.source_config_list(), &errors);
  if (ok) {
    send_empty_ok_response();
  } else {
    elc_proto::config_error err;
    // Map order is sorted by source id, so entry i of source_id and entry i of reason always
    // belong together.
    for (const auto &[source_id, reason] : errors) {
      err.add_source_id(source_id);
      err.add_reason(reason);
    }
    cvc_health_report(func, CVC_LOG_CRITICAL, "ELC02808", CVC_ERR_KIND_WINDOWS, 0,
                      "Unable to process config");
    send_error_response(err);
  }
  // Storing happens after the response is sent, with the processing result passed as no_error.
  if (store_mode() && !elc_store_config(in, ok))
    cvc_logm(func, CVC_LOG_ERROR, "ELC02925", "Unable to store config");
}

// Finds the host, binds and lists its channels.
bool elc_process_discover(const std::string &source_id, elc_proto::discover_output *out,
                          bool *host_wide) {
  const char *func = "elc_process_discover";
  host_entry *h = elc_find_host(source_id);
  if (h == nullptr) {
    cvc_logm(func, CVC_LOG_ERROR, "ELC02919", "Unable to find stored host %s", source_id.c_str());
    return false;
  }
  // do_bind may set *host_wide, which handle_discovery copies into the error reply.
  if (do_bind(h, host_wide) != 0) {
    cvc_logm(func, CVC_LOG_ERROR, "ELC02920", "Unable to do bind");
    return false;
  }
  std::vector<std::string> names;
  if (elc_discover(h, &names) < 0) {
    // In remote mode, every path after a successful bind ends with plat_revert_to_self. On
    // failure, elc_check_requirements runs first and may also set *host_wide.
    if (elc_remote_mode()) {
      elc_check_requirements(h, host_wide);
      plat_revert_to_self();
    }
    // A failed discovery drops the host's connections; a successful one keeps them.
    elc_drop_host_connections(h);
    return false;
  }
  if (elc_remote_mode()) plat_revert_to_self();
  for (std::string &n : names) out->add_stream_id(std::move(n));
  out->set_source_id(source_id);
  return true;
}

void handle_discovery(const elc_proto::discover_input &in) {
  cvc_logm("handle_discovery", CVC_LOG_DEBUG, "ELC02801", "Handle DISCOVER");
  elc_proto::discover_output out;
  bool host_wide = false;
  if (elc_process_discover(in.source_id(), &out, &host_wide)) {
    send_ok_response(nullptr, &out);
    return;
  }
  elc_proto::discover_error err;
  err.set_reason("Unable to process discover");
  err.set_source_id(in.source_id());
  err.set_host_wide_error(host_wide);
  send_error_response(err);
}

// Parses the parameters into a fresh message and calls the handler; a
// parse failure is answered with protocol error 400.
template <typename Msg, void (*Handler)(const Msg &)>
void dispatch(const char *name, const uint8_t *body, size_t size) {
  Msg msg;
  // A null body is accepted only with size 0, which parses as an empty message. Sizes above
  // INT_MAX are refused because ParseFromArray takes an int length.
  if ((body == nullptr && size != 0) || size > static_cast<size_t>(INT_MAX) ||
      !msg.ParseFromArray(body, static_cast<int>(size))) {
    cvc_logm("cvc_bad_request", CVC_LOG_ERROR, "CVC00065",
             "[PROTO] failed to parse request %s", name);
    send_protocol_error(400, "failed to parse request parameters");
    return;
  }
  Handler(msg);
}

struct request_entry {
  const char *name;
  void (*call)(const char *name, const uint8_t *body, size_t size);
};

// Request names are matched in this order by exact strcmp against the incoming name.
const request_entry kRequests[] = {
    {"elc_config", dispatch<elc_proto::config_input, handle_config>},
    {"elc_discover", dispatch<elc_proto::discover_input, handle_discovery>},
    {"elc_collect", dispatch<common_proto::collect_input, handle_collect>},
    {"elc_collect_list", dispatch<common_proto::collect_list_input, handle_collect_list>},
};

}  // namespace

int elc_request_handler(const char *name, const uint8_t *body, size_t size) {
  for (const request_entry &r : kRequests) {
    if (std::strcmp(name, r.name) == 0) {
      r.call(name, body, size);
      return 0;
    }
  }
  // Both known and unknown names return 0; failures reach the caller only through the protocol
  // response.
  send_protocol_error(404, "unknown elc request name");
  return 0;
}

bool elc_process_init() {
  const char *func = "elc_process_init";
  cvc_heap_init();
  elc_perf_init();
  elc_hosts_init();
  // A repository failure stops initialisation before the stored configuration is loaded.
  if (elc_repo_init() != 0) return false;
  // A shorter collection deadline, for tests that reach it with a huge log.
  if (const char *limit = std::getenv("CV_ELC_COLLECT_DEADLINE_SECONDS"))
    elc_deadline_set_limit(std::atof(limit));
  const std::string name = cvc_config_entry_name("");
  elc_proto::config_input in;
  if (cvc_config_load_structured_entry(name.c_str(), &in)) {
    cvc_logm(func, CVC_LOG_INFO, "ELC02933", "Loading stored config");
    std::map<std::string, std::string> errors;
    // Errors from the stored configuration are collected but ignored at startup. Swap moves the
    // message into g_config_stored instead of copying it.
    elc_process_sources(in.source_config_list(), &errors);
    g_config_stored.Swap(&in);
    g_config_present = true;
  } else {
    cvc_logm(func, CVC_LOG_INFO, "ELC02924", "Stored ELC config is not available");
  }
  return true;
}

void elc_print_config() {
  const std::string name = cvc_config_entry_name("");
  elc_proto::config_input shown;
  // With no stored entry, nothing is printed.
  if (!cvc_config_load_structured_entry(name.c_str(), &shown)) return;
  // Passwords are secrets: the listing only says that one is set.
  for (elc_config::source_config &s : *shown.mutable_source_config_list()->mutable_elem())
    if (s.has_source_credentials()) s.mutable_source_credentials()->set_password("<set>");
  std::string text;
  google::protobuf::TextFormat::PrintToString(shown, &text);
  std::printf("\n*** %s config ***\n\n", name.c_str());
  std::fwrite(text.data(), 1, text.size(), stdout);
}

const char *elc_app_config_version() {
  // The returned pointer refers to g_config_stored's string, so it stays valid only until the next
  // configuration replaces it.
  if (g_config_present && g_config_stored.has_config_version())
    return g_config_stored.config_version().c_str();
  return nullptr;
}

void elc_batch_init() {
  // A repeated call keeps the existing buffer and its used count.
  if (g_batch.data != nullptr) return;
  g_batch.data = static_cast<char *>(std::malloc(ELC_BATCH_BUFFER_SIZE));
  if (g_batch.data == nullptr) tmr_system_out_of_memory("malloc()");
  g_batch.capacity = ELC_BATCH_BUFFER_SIZE;
  g_batch.used = 0;
}

// Every caller gets the same buffer, so its used count is shared state.
elc_batch_buffer *elc_batch() { return &g_batch; }
