// The request dispatcher and the three request handlers of cv-ffc, the
// stored configuration and the batch buffer.
#include <google/protobuf/text_format.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common_proto.piqi.pb.h"
#include "cvc_codec.h"
#include "cvc_config.h"
#include "cvc_config_store.h"
#include "cvc_host.h"
#include "cvc_log.h"
#include "cvc_main.h"
#include "ffc_handlers.h"
#include "ffc_sources.h"
#include "tmr_system.h"

namespace {

// The stored configuration.
ffc_proto::config_input g_config_stored;
// Set only once a configuration has been stored or loaded. ffc_load_stored_config returns it when
// the entry cannot be read, so a configuration received earlier in this process still counts as
// loaded.
bool g_config_loaded = false;

// Zero-initialised, so data stays null until ffc_batch_init. Each collect refills it from the
// start, and its bytes go out borrowed after the reply.
ffc_batch_buffer g_batch{};

// Only the agent and remote modes persist the configuration. In other modes a config request only
// rebuilds the source table.
bool store_mode() {
  const unsigned mode = cvc_config_get()->mode;
  return mode == CVC_MODE_AGENT || mode == CVC_MODE_REMOTE;
}

// The entry is written before the in-memory copy changes, so g_config_stored never holds a
// configuration whose store failed.
bool ffc_store_config(const ffc_proto::config_input &in) {
  const std::string name = cvc_config_entry_name("");
  if (!cvc_config_store_structured_entry(name.c_str(), in)) {
    cvc_logm("ffc_store_config", CVC_LOG_ERROR, "FFC00009", "Unable to store config list");
    return false;
  }
  g_config_stored.CopyFrom(in);
  g_config_loaded = true;
  return true;
}

// When the configuration is accepted but cannot be stored, the failure is only logged and the
// reply is still an empty OK.
void handle_config(const ffc_proto::config_input &in) {
  const char *func = "handle_config";
  std::vector<ffc_config_error> errors;
  if (ffc_process_configs(in.source_config_list(), &errors)) {
    if (store_mode() && !ffc_store_config(in))
      cvc_logm(func, CVC_LOG_ERROR, "FFC00003", "Can't store config");
    send_empty_ok_response();
    return;
  }
  ffc_proto::config_error err;
  // Reasons and source ids are added in pairs, so index i of both lists describes the same
  // rejected source.
  for (const ffc_config_error &e : errors) {
    err.add_reason(e.reason);
    err.add_source_id(e.source_id);
  }
  cvc_logm(func, CVC_LOG_CRITICAL, "FFC00001", "Can't process config");
  send_error_response(err);
}

// Logs the reason under the given message id and replies with a collect_error that echoes the
// request's source and stream ids. Callers return its result to end the handler there.
void collect_failed(const common_proto::collect_input &in, const char *id,
                    const std::string &reason) {
  cvc_logm("handle_collect", CVC_LOG_CRITICAL, id, "%s", reason.c_str());
  common_proto::collect_error err;
  err.set_reason(reason);
  err.set_source_id(in.source_id());
  if (in.has_stream_id()) err.set_stream_id(in.stream_id());
  send_error_response(err);
}

void handle_collect(const common_proto::collect_input &in) {
  const char *func = "handle_collect";
  // Emptied first, so bytes left from an earlier request are never counted or sent with this one.
  g_batch.used = 0;
  ffc_source_table &sources = ffc_sources();
  auto src_it = sources.find(in.source_id());
  if (src_it == sources.end())
    return collect_failed(in, "FFC00010", "Host '" + in.source_id() + "' has no been registered");
  source_entry &src = src_it->second;
  // A request without a stream id looks up the stream stored under the empty string.
  const std::string stream_id = in.has_stream_id() ? in.stream_id() : std::string();
  auto stream_it = src.streams.find(stream_id);
  if (stream_it == src.streams.end())
    return collect_failed(in, "FFC00004", "Can't find stream '" + stream_id + "'");
  const stream_entry &stream = stream_it->second;
  stream_position state;
  const std::string &raw = in.previous_stream_state();
  // An absent state is passed with length 0. A state that get_state rejects ends the request with
  // FFC00006 before any impersonation.
  if (!get_state(raw.data(), in.has_previous_stream_state() ? raw.size() : 0, &state))
    return collect_failed(in, "FFC00006", "Unknown state value");
  // No path between here and the revert below returns early, so the thread is reverted before any
  // reply is sent.
  if (!impersonate(src.user_name, &src.token, src.host, src.password))
    return collect_failed(in, "FFC00007",
                          "Can't proceed impersonate to '" + src.user_name + "@" + src.host + "'");

  // The message limit is 0 when the request carries none. The byte limit and the shared buffer
  // bound what one reply can carry.
  collect_batch batch{0, in.has_limit() ? in.limit() : 0, FFC_BATCH_BYTE_LIMIT, &g_batch};
  ffc_status st;
  // Cleared so that an error text left by an earlier collect on this stream is not reported for
  // this one.
  stream.failure_reason.clear();
  // With skip_historical and no file in the state, nothing is collected. The state only moves to
  // the current last position, so the reply has zero events and the next collect starts there.
  if (src.skip_historical && state.filename[0] == '\0') {
    cvc_logm(func, CVC_LOG_TRACE, "FFC00016", "skipping all the history");
    st = ffc_get_last_position(src.directory.c_str(), &stream, &state);
    if (st == FFC_STATUS_OK)
      cvc_logm(func, CVC_LOG_TRACE, "FFC00019", "found file '%s' with len '%lld'",
               state.filename, static_cast<long long>(state.collect_offset));
  } else {
    cvc_logm(func, CVC_LOG_TRACE, "FFC00018",
             "starting collect from the file '%s' with offset '%lld'", state.filename,
             static_cast<long long>(state.collect_offset));
    st = ffc_collect(src.directory.c_str(), &stream, &state, &batch);
    if (st == FFC_STATUS_OK || st == FFC_STATUS_NO_MORE)
      cvc_logm(func, CVC_LOG_TRACE, "FFC00020",
               "collected '%d' messages, collect finished on the file '%s' on the position '%lld'",
               static_cast<int>(batch.count), state.filename,
               static_cast<long long>(state.collect_offset));
  }
  // Only a held token means the thread was impersonated. When no user is configured, impersonate
  // does nothing and there is nothing to revert.
  if (src.token != nullptr) ffc_revert_to_self();
  cvc_logm(func, CVC_LOG_TRACE, "FFC00000", "status: %d", st);
  // FFC_STATUS_NO_MORE is a success; it is reported as is_end_of_stream below.
  if (st != FFC_STATUS_OK && st != FFC_STATUS_NO_MORE)
    return collect_failed(in, "FFC00005",
                          stream.failure_reason.empty()
                              ? std::string("Collect error")
                              : "Collect error: " + stream.failure_reason);

  common_proto::collect_output out;
  out.set_new_stream_state(put_state(state));
  out.set_source_id(in.source_id());
  if (in.has_stream_id()) out.set_stream_id(in.stream_id());
  out.set_is_end_of_stream(st == FFC_STATUS_NO_MORE);
  out.set_collected_events_count(batch.count);

  // Metadata is required only in agent mode and only when events are sent. In other modes a
  // missing metadata section is simply left out.
  const host_metadata::metadata *md = cvc_host_get_metadata();
  if (batch.count > 0 && md == nullptr && cvc_config_get()->mode == CVC_MODE_AGENT)
    return collect_failed(in, "ELC00038", "can't transmit collected data: host metadata is empty");

  send_ok_response(nullptr, &out);
  if (batch.count > 0) {
    if (md != nullptr) append_section_message(*md, "host_metadata");
    // The batch buffer stays as it is until the packet has been sent.
    append_section_borrowed(static_cast<int64_t>(g_batch.used), "formatted_ts_logs",
                            g_batch.data);
  }
  cvc_logm(func, CVC_LOG_TRACE, "FFC00017", "collect completed");
}

// Lists the directory's files ("*", directories skipped): the last search
// status (3 at the normal end).
ffc_status format_files(const std::string &directory, ffc_proto::list_files_output *out) {
  const char *func = "format_files";
  // The access check comes before the search, so an unreachable directory fails with its status
  // and no search handle is opened.
  ffc_status st = ffc_check_directory_access(directory.c_str());
  if (st != FFC_STATUS_OK) return st;
  char name[FFC_NAME_SIZE];
  ffc_find_handle *h = nullptr;
  // The loop stops at the first status other than OK. That status is returned, so a normal end
  // reaches the caller as success and a search error as failure.
  st = ffc_find_first(directory.c_str(), "*", name, &h);
  while (st == FFC_STATUS_OK) {
    cvc_logm(func, CVC_LOG_TRACE, "FFC00014", "name found: '%s'", name);
    out->add_filename(name);
    cvcfile_printinfo((directory + "/" + name).c_str());
    st = ffc_find_next(h, name);
  }
  ffc_find_close(h);
  return st;
}

void handle_list_files(const ffc_proto::list_files_input &in) {
  const char *func = "handle_list_files";
  const std::string &source_id = in.source_id();
  ffc_proto::list_files_output out;
  std::string reason;
  const char *id = nullptr;
  ffc_source_table &sources = ffc_sources();
  auto it = sources.find(source_id);
  if (it == sources.end()) {
    id = "FFC00021";
    reason = "No any config found with id '" + source_id + "'";
  } else {
    source_entry &src = it->second;
    if (!impersonate(src.user_name, &src.token, src.host, src.password)) {
      id = "FFC00011";
      reason = "Can't proceed impersonate to '" + src.user_name + "@" + src.host + "'";
    } else {
      cvc_logm(func, CVC_LOG_TRACE, "FFC00013", "list files started");
      const ffc_status st = format_files(src.directory, &out);
      // Reverted right after listing, before either reply below is sent.
      if (src.token != nullptr) ffc_revert_to_self();
      if (st != FFC_STATUS_OK && st != FFC_STATUS_NO_MORE) {
        id = "FFC00012";
        reason = "Can't list files in directory '" + src.directory + "'";
      } else if (out.filename_size() == 0) {
        id = "FFC00023";
        reason = "list files error: directory '" + src.directory + "' is empty";
      }
    }
  }
  // One of the branches above set id only on failure, so exactly one reply is sent from here.
  if (id == nullptr) {
    out.set_source_id(source_id);
    send_ok_response(nullptr, &out);
  } else {
    cvc_logm(func, CVC_LOG_CRITICAL, id, "%s", reason.c_str());
    ffc_proto::list_files_error err;
    err.set_reason(reason);
    err.set_source_id(source_id);
    send_error_response(err);
  }
  cvc_logm(func, CVC_LOG_TRACE, "FFC00015", "list files completed");
}

// Each entry pairs a request name with the message type its body is parsed into and the handler
// that receives it.
const cvc_request_route k_requests[] = {
    {"ffc_collect", cvc_route<common_proto::collect_input, handle_collect>},
    {"ffc_config", cvc_route<ffc_proto::config_input, handle_config>},
    {"ffc_list_files", cvc_route<ffc_proto::list_files_input, handle_list_files>},
};

}  // namespace

int ffc_request_handler(const char *name, const uint8_t *body, size_t size) {
  // Any name not in k_requests gets a 404 reply. The return value is 0 in every case.
  if (!cvc_dispatch(k_requests, name, body, size))
    send_protocol_error(404, "unknown request name");
  return 0;
}

bool ffc_load_stored_config() {
  const std::string name = cvc_config_entry_name("");
  ffc_proto::config_input in;
  // When the entry cannot be read, the result is whatever was loaded before, so a configuration
  // already held stays in use.
  if (!cvc_config_load_structured_entry(name.c_str(), &in)) return g_config_loaded;
  std::vector<ffc_config_error> errors;
  // Errors are ignored here, so a stored configuration counts as loaded even when some of its
  // sources are rejected.
  ffc_process_configs(in.source_config_list(), &errors);
  g_config_stored.Swap(&in);
  g_config_loaded = true;
  return true;
}

void ffc_print_config() {
  if (!g_config_loaded) ffc_load_stored_config();
  if (!g_config_loaded) return;
  // Passwords are secrets: the listing only says that one is set.
  ffc_proto::config_input shown(g_config_stored);
  for (ffc_config::source_config &s : *shown.mutable_source_config_list()->mutable_elem())
    if (s.has_source_credentials()) s.mutable_source_credentials()->set_password("<set>");
  std::string text;
  google::protobuf::TextFormat::PrintToString(shown, &text);
  std::printf("\n*** %s config ***\n\n", cvc_config_entry_name("").c_str());
  std::fwrite(text.data(), 1, text.size(), stdout);
}

const char *ffc_app_config_version() {
  if (g_config_loaded && g_config_stored.has_config_version())
    return g_config_stored.config_version().c_str();
  return nullptr;
}

void ffc_load_local_settings() {
  const char *func = "ffc_load_local_settings";
  uint32_t seconds = 0;
  std::string v;
  if (cvc_store_read_string(cvc_config_get()->base_reg_path, "multiline_idle_seconds", &v)) {
    char *end = nullptr;
    const unsigned long n = std::strtoul(v.c_str(), &end, 10);
    // Rejects empty text, trailing characters and a leading '-', which strtoul would wrap into a
    // huge value. It also rejects values above 32 bits. "30" gives 30; "30s" stops at 's' and "-1"
    // starts with '-', so both are ignored.
    if (end == v.c_str() || *end != '\0' || v[0] == '-' || n > UINT32_MAX) {
      cvc_logm(func, CVC_LOG_WARNING, "FFC00027",
               "ignoring the setting multiline_idle_seconds '%s': not a number of seconds",
               v.c_str());
    } else {
      seconds = static_cast<uint32_t>(n);
    }
  }
  // Always called, so a missing or rejected setting sets the value back to 0.
  ffc_set_multiline_idle_seconds(seconds);
  if (seconds > 0)
    cvc_logm(func, CVC_LOG_INFO, "FFC00000",
             "the last message of a file unchanged for %u seconds is complete", seconds);
}

void ffc_batch_init() {
  // Allocates only once; later calls keep the existing buffer and its contents.
  if (g_batch.data != nullptr) return;
  g_batch.data = static_cast<uint8_t *>(std::malloc(FFC_BATCH_BUFFER_SIZE));
  if (g_batch.data == nullptr) tmr_system_out_of_memory("malloc()");
  g_batch.capacity = FFC_BATCH_BUFFER_SIZE;
  g_batch.used = 0;
}

ffc_batch_buffer *ffc_batch() { return &g_batch; }
