// The request dispatcher and the three request handlers of cv-ffc, the
// stored configuration and the batch buffer.
#include <google/protobuf/text_format.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common_proto.piqi.pb.h"
#include "cvc_codec.h"
#include "cvc_config.h"
#include "cvc_host.h"
#include "cvc_log.h"
#include "cvc_main.h"
#include "ffc_handlers.h"
#include "ffc_sources.h"
#include "tmr_system.h"

namespace {

// The configuration of the request being handled and the stored one.
ffc_proto::config_input g_config_request;
ffc_proto::config_input g_config_stored;
bool g_config_loaded = false;

ffc_batch_buffer g_batch{};

common_proto::collect_input g_collect_input;
ffc_proto::list_files_input g_list_input;
ffc_proto::list_files_output g_list_output;

template <typename Msg>
bool parse_params(Msg &msg, const uint8_t *body, size_t size) {
  msg.Clear();
  if (body == nullptr && size != 0) return false;
  if (size > static_cast<size_t>(INT_MAX)) return false;
  return msg.ParseFromArray(body, static_cast<int>(size));
}

void bad_request(const char *name) {
  cvc_log(0, false, "cvc_bad_request", CVC_LOG_ERROR, "CVC00065",
          "[PROTO] failed to parse request %s", name);
  send_protocol_error(400, "failed to parse request parameters");
}

bool store_mode() {
  const unsigned mode = cvc_config_get()->mode;
  return mode == CVC_MODE_AGENT || mode == CVC_MODE_REMOTE;
}

bool ffc_store_config(const ffc_proto::config_input &in) {
  const std::string name = cvc_config_entry_name("");
  if (!cvc_config_store_structured_entry(name.c_str(), in)) {
    cvc_log(0, false, "ffc_store_config", CVC_LOG_ERROR, "FFC00009", "Unable to store config list");
    return false;
  }
  g_config_stored.CopyFrom(in);
  g_config_loaded = true;
  return true;
}

void handle_config() {
  const char *func = "handle_config";
  std::vector<ffc_config_error> errors;
  if (ffc_process_configs(g_config_request.source_config_list(), &errors)) {
    if (store_mode() && !ffc_store_config(g_config_request))
      cvc_log(0, false, func, CVC_LOG_ERROR, "FFC00003", "Can't store config");
    send_empty_ok_response();
    return;
  }
  ffc_proto::config_error err;
  for (const ffc_config_error &e : errors) {
    err.add_reason(e.reason);
    err.add_source_id(e.source_id);
  }
  cvc_log(0, false, func, CVC_LOG_CRITICAL, "FFC00001", "Can't process config");
  send_error_response(err);
}

void collect_failed(const char *id, const std::string &reason) {
  cvc_log(0, false, "handle_collect", CVC_LOG_CRITICAL, id, "%s", reason.c_str());
  common_proto::collect_error err;
  err.set_reason(reason);
  err.set_source_id(g_collect_input.source_id());
  if (g_collect_input.has_stream_id()) err.set_stream_id(g_collect_input.stream_id());
  send_error_response(err);
}

void handle_collect() {
  const char *func = "handle_collect";
  const common_proto::collect_input &in = g_collect_input;
  g_batch.used = 0;
  ffc_source_table &sources = ffc_sources();
  auto src_it = sources.find(in.source_id());
  if (src_it == sources.end())
    return collect_failed("FFC00010", "Host '" + in.source_id() + "' has no been registered");
  source_entry &src = src_it->second;
  const std::string stream_id = in.has_stream_id() ? in.stream_id() : std::string();
  auto stream_it = src.streams.find(stream_id);
  if (stream_it == src.streams.end())
    return collect_failed("FFC00004", "Can't find stream '" + stream_id + "'");
  const stream_entry &stream = stream_it->second;
  stream_position state;
  const std::string &raw = in.previous_stream_state();
  if (!get_state(raw.data(), in.has_previous_stream_state() ? raw.size() : 0, &state))
    return collect_failed("FFC00006", "Unknown state value");
  if (!impersonate(src.user_name, &src.token, src.host, src.password))
    return collect_failed("FFC00007",
                          "Can't proceed impersonate to '" + src.user_name + "@" + src.host + "'");

  collect_batch batch{0, in.has_limit() ? in.limit() : 0, FFC_BATCH_BYTE_LIMIT, &g_batch};
  int st;
  if (src.skip_historical && state.filename[0] == '\0') {
    cvc_log(0, false, func, CVC_LOG_TRACE, "FFC00016", "skipping all the history");
    st = ffc_get_last_position(src.directory.c_str(), &stream, &state);
    if (st == FFC_STATUS_OK)
      cvc_log(0, false, func, CVC_LOG_TRACE, "FFC00019", "found file '%s' with len '%lld'",
              state.filename, static_cast<long long>(state.collect_offset));
  } else {
    cvc_log(0, false, func, CVC_LOG_TRACE, "FFC00018",
            "starting collect from the file '%s' with offset '%lld'", state.filename,
            static_cast<long long>(state.collect_offset));
    st = ffc_collect(src.directory.c_str(), &stream, &state, &batch);
    if (st == FFC_STATUS_OK || st == FFC_STATUS_NO_MORE)
      cvc_log(0, false, func, CVC_LOG_TRACE, "FFC00020",
              "collected '%d' messages, collect finished on the file '%s' on the position '%lld'",
              static_cast<int>(batch.count), state.filename,
              static_cast<long long>(state.collect_offset));
  }
  if (src.token != nullptr) ffc_revert_to_self();
  cvc_log(0, false, func, CVC_LOG_TRACE, "FFC00000", "status: %d", st);
  if (st != FFC_STATUS_OK && st != FFC_STATUS_NO_MORE)
    return collect_failed("FFC00005", "Collect error");

  common_proto::collect_output out;
  out.set_new_stream_state(put_state(state));
  out.set_source_id(in.source_id());
  if (in.has_stream_id()) out.set_stream_id(in.stream_id());
  out.set_is_end_of_stream(st == FFC_STATUS_NO_MORE);
  out.set_collected_events_count(batch.count);

  const host_metadata::metadata *md = cvc_host_get_metadata();
  if (batch.count > 0 && md == nullptr && cvc_config_get()->mode == CVC_MODE_AGENT)
    return collect_failed("ELC00038", "can't transmit collected data: host metadata is empty");

  send_ok_response(nullptr, &out);
  if (batch.count > 0) {
    if (md != nullptr) append_section_message(*md, "host_metadata");
    append_section(static_cast<int64_t>(g_batch.used), "formatted_ts_logs", g_batch.data);
  }
  cvc_log(0, false, func, CVC_LOG_TRACE, "FFC00017", "collect completed");
}

// Lists the directory's files ("*", directories skipped): the last search
// status (3 at the normal end).
int format_files(const std::string &directory) {
  const char *func = "format_files";
  int st = ffc_check_directory_access(directory.c_str());
  if (st != FFC_STATUS_OK) return st;
  char name[FFC_NAME_SIZE];
  ffc_find_handle *h = nullptr;
  st = ffc_find_first(directory.c_str(), "*", name, &h);
  while (st == FFC_STATUS_OK) {
    cvc_log(0, false, func, CVC_LOG_TRACE, "FFC00014", "name found: '%s'", name);
    g_list_output.add_filename(name);
    cvcfile_printinfo((directory + "/" + name).c_str());
    st = ffc_find_next(h, name);
  }
  ffc_find_close(h);
  return st;
}

void handle_list_files() {
  const char *func = "handle_list_files";
  const std::string &source_id = g_list_input.source_id();
  g_list_output.Clear();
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
      cvc_log(0, false, func, CVC_LOG_TRACE, "FFC00013", "list files started");
      const int st = format_files(src.directory);
      if (src.token != nullptr) ffc_revert_to_self();
      if (st != FFC_STATUS_OK && st != FFC_STATUS_NO_MORE) {
        id = "FFC00012";
        reason = "Can't list files in directory '" + src.directory + "'";
      } else if (g_list_output.filename_size() == 0) {
        id = "FFC00023";
        reason = "list files error: directory '" + src.directory + "' is empty";
      }
    }
  }
  if (id == nullptr) {
    g_list_output.set_source_id(source_id);
    send_ok_response(nullptr, &g_list_output);
  } else {
    cvc_log(0, false, func, CVC_LOG_CRITICAL, id, "%s", reason.c_str());
    ffc_proto::list_files_error err;
    err.set_reason(reason);
    err.set_source_id(source_id);
    send_error_response(err);
  }
  cvc_log(0, false, func, CVC_LOG_TRACE, "FFC00015", "list files completed");
}

}  // namespace

int ffc_request_handler(const char *name, const uint8_t *body, size_t size) {
  if (std::strcmp(name, "ffc_collect") == 0) {
    if (!parse_params(g_collect_input, body, size)) bad_request(name);
    else handle_collect();
  } else if (std::strcmp(name, "ffc_config") == 0) {
    if (!parse_params(g_config_request, body, size)) bad_request(name);
    else handle_config();
  } else if (std::strcmp(name, "ffc_list_files") == 0) {
    if (!parse_params(g_list_input, body, size)) bad_request(name);
    else handle_list_files();
  } else {
    send_protocol_error(404, "unknown request name");
  }
  return 0;
}

bool ffc_load_stored_config() {
  const std::string name = cvc_config_entry_name("");
  ffc_proto::config_input in;
  if (!cvc_config_load_structured_entry(name.c_str(), &in)) return g_config_loaded;
  std::vector<ffc_config_error> errors;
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

void ffc_batch_init() {
  if (g_batch.data != nullptr) return;
  g_batch.data = static_cast<uint8_t *>(std::malloc(FFC_BATCH_BUFFER_SIZE));
  if (g_batch.data == nullptr) tmr_system_out_of_memory("malloc()");
  g_batch.capacity = FFC_BATCH_BUFFER_SIZE;
  g_batch.used = 0;
}

ffc_batch_buffer *ffc_batch() { return &g_batch; }
