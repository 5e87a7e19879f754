// Stream states to watermarks and back, around the readers.
#include "elc_collect.h"

#include <string>

#include "cvc_codec.h"
#include "cvc_host.h"
#include "cvc_health.h"
#include "cvc_log.h"
#include "cvc_main.h"
#include "elc_evt_reader.h"
#include "elc_evtx_reader.h"
#include "elc_handlers.h"
#include "elc_hosts.h"
#include "elc_legacy_state.h"
#include "elc_perf.h"
#include "elc_proto.piqi.pb.h"
#include "elc_remote.h"
#include "security/plat_security.h"

namespace {

struct collect_result {
  uint32_t count = 0;
  bool more = false;
  elc_proto::stream_state state;
};

int run_reader(host_entry *h, const std::string &channel, collect_result *res, bool skip_historical) {
  uint64_t watermark = res->state.event_id();
  uint64_t create = res->state.eventlog_create_timestamp();
  uint32_t flags = 0, count = 0;
  if (elc_remote_mode() && login_user(h) != 0) {
    cvc_logm("elc_collect", CVC_LOG_WARNING, "ELC00000", "Unable to login user host [%s]",
             h->host_name.c_str());
    cvc_health_report("elc_collect", CVC_LOG_CRITICAL, "ELC02500", CVC_ERR_KIND_WINDOWS, 1,
                      "Unable to do elc_loging before collect request");
    return -1;
  }
  if (h->collection_mode == ELC_MODE_V1) {
    cvc_logm("elc_collect", CVC_LOG_TRACE, "ELC02501", "Starting V1 collect of %s (watermark: %llu, timestamp: %llu)",
             channel.c_str(), static_cast<unsigned long long>(watermark),
             static_cast<unsigned long long>(create));
    int rc;
    {
      elc_perf_root timer(ELC_PERF_V1_COLLECT);
      rc = elc_collect_v1(h, channel, &watermark, &create, h->collection_batch_size, &flags, elc_batch(),
                          &count, skip_historical);
    }
    if (rc != 0) return rc;
    res->state.set_is_32_bit(true);
  } else if (h->collection_mode == ELC_MODE_V2_CRIMSON) {
    int rc;
    {
      elc_perf_root timer(ELC_PERF_V2_COLLECT);
      rc = elc_collect_v2(h, channel, &watermark, &create, res->state.is_32_bit(), h->collection_batch_size,
                          &flags, elc_batch(), &count, skip_historical);
    }
    if (rc != 0) return rc;
    res->state.set_is_32_bit(false);
  } else {
    cvc_logm("elc_collect", CVC_LOG_ERROR, "ELC02502", "Unknown mode %d for host [%s]",
             h->collection_mode, h->host_name.c_str());
    return 0;
  }
  res->state.set_event_id(watermark);
  res->state.set_eventlog_create_timestamp(create);
  res->count = count;
  res->more = (flags & ELC_MORE_EVENTS) != 0;
  return 0;
}

int do_collect(const std::string *state, const std::string &source_id, const std::string &stream_id,
               collect_result *res, bool *host_wide) {
  const char *func = "do_collect";
  host_entry *h = elc_find_host(source_id);
  if (h == nullptr) {
    cvc_logm(func, CVC_LOG_ERROR, "ELC02921", "Unable to find host %s in hosts table", source_id.c_str());
    return -1;
  }
  bool skip = false;
  res->state.Clear();
  if (state == nullptr || !res->state.ParseFromString(*state)) {
    res->state.Clear();
    bool restored = false;
    if (elc_remote_mode()) {
      // A host the earlier product collected continues where it stopped.
      cvc_logm(func, CVC_LOG_DEBUG, "ELC00000", "Trying to restore prevous state, host %s, stream %s",
               h->host_name.c_str(), stream_id.c_str());
      restored = elc_restore_tmr2_state(h->host_name, stream_id, &res->state);
      if (restored)
        cvc_logm(func, CVC_LOG_DEBUG, "ELC00000", "Elc state is successfully restored from tmr state");
      else
        cvc_logm(func, CVC_LOG_DEBUG, "ELC00000", "Unable to restore elc state from tmr state");
    }
    if (!restored) {
      res->state.Clear();
      res->state.set_event_id(0);
      res->state.set_is_32_bit(false);
      res->state.set_eventlog_create_timestamp(0);
      skip = h->skip_historical;
      cvc_logm(func, CVC_LOG_DEBUG, elc_remote_mode() ? "ELC02923" : "ELC02932",
               "State is undefined, skip historical %d", skip ? 1 : 0);
    }
  }
  if (do_bind(h, host_wide) != 0) {
    cvc_logm(func, CVC_LOG_ERROR, "ELC02922", "Unable to do bind");
    return -1;
  }
  const int rc = run_reader(h, stream_id, res, skip);
  if (elc_remote_mode()) {
    if (rc != 0) elc_check_requirements(h, host_wide);
    plat_revert_to_self();
  }
  return rc;
}

void fill_output(const common_proto::collect_input &in, const collect_result &res,
                 common_proto::collect_output *out) {
  out->set_source_id(in.source_id());
  if (in.has_stream_id()) out->set_stream_id(in.stream_id());
  out->set_new_stream_state(res.state.SerializeAsString());
  out->set_is_end_of_stream(!res.more);
  out->set_collected_events_count(res.count);
}

void append_sections(const host_metadata::metadata *md) {
  elc_batch_buffer *b = elc_batch();
  if (b->used == 0) return;
  if (md != nullptr) append_section_message(*md, "host_metadata");
  append_section(static_cast<int64_t>(b->used), "formatted_ts_logs",
                 reinterpret_cast<const uint8_t *>(b->data));
}

}  // namespace

void handle_collect(const common_proto::collect_input &in) {
  const char *func = "handle_collect";
  cvc_logm(func, CVC_LOG_DEBUG, "ELC02802", "Handle COLLECT");
  elc_batch()->used = 0;
  const host_metadata::metadata *md = elc_remote_mode() ? nullptr : cvc_host_get_metadata();
  elc_deadline_start();
  collect_result res;
  bool host_wide = false;
  const std::string *state = in.has_previous_stream_state() ? &in.previous_stream_state() : nullptr;
  common_proto::collect_error err;
  err.set_source_id(in.source_id());
  if (in.has_stream_id()) err.set_stream_id(in.stream_id());
  if (do_collect(state, in.source_id(), in.stream_id(), &res, &host_wide) != 0) {
    cvc_logm("elc_process_collect", CVC_LOG_DEBUG, "ELC02931", "Unable to do collect from source %s, log_name %s",
             in.source_id().c_str(), in.stream_id().c_str());
    err.set_reason("Unable to process collect");
    err.set_host_wide_error(host_wide);
    send_error_response(err);
    return;
  }
  if (!elc_remote_mode() && elc_batch()->used > 0 && md == nullptr) {
    cvc_logm(func, CVC_LOG_CRITICAL, "ELC02803", "can't transmit collected data: host metadata is empty");
    err.set_reason("host metadata is empty");
    send_error_response(err);
    return;
  }
  common_proto::collect_output out;
  fill_output(in, res, &out);
  send_ok_response(nullptr, &out);
  append_sections(md);
}

void handle_collect_list(const common_proto::collect_list_input &in) {
  const char *func = "elc_process_collect_list";
  cvc_logm("handle_collect_list", CVC_LOG_DEBUG, "ELC02806", "HANDLE collect list");
  elc_batch()->used = 0;
  const host_metadata::metadata *md = elc_remote_mode() ? nullptr : cvc_host_get_metadata();
  cvc_logm(func, CVC_LOG_DEBUG, "ELC02927", "Handle collect list list");
  elc_deadline_start();
  common_proto::collect_list_output out;
  for (int i = 0; i < in.sources_list_size(); i++) {
    const common_proto::collect_input &c = in.sources_list(i);
    cvc_logm(func, CVC_LOG_DEBUG, "ELC02928", "Stream entry: %s, index %d", c.stream_id().c_str(), i);
    collect_result res;
    bool host_wide = false;
    const std::string *state = c.has_previous_stream_state() ? &c.previous_stream_state() : nullptr;
    const int rc = do_collect(state, c.source_id(), c.stream_id(), &res, &host_wide);
    cvc_logm(func, CVC_LOG_DEBUG, "ELC02929", "Finish collect, res %d", rc);
    if (rc != 0) {
      cvc_logm(func, CVC_LOG_DEBUG, "ELC02930", "Error entry [%s, %s]", c.stream_id().c_str(),
               c.source_id().c_str());
      common_proto::collect_error *err = out.mutable_error_stream();
      err->set_reason("collect_list_error");
      err->set_source_id(c.source_id());
      if (c.has_stream_id()) err->set_stream_id(c.stream_id());
      err->set_host_wide_error(host_wide);
      break;
    }
    fill_output(c, res, out.add_collected_sources());
    if (res.count != 0) break;
    if (elc_deadline_passed()) {
      cvc_logm(func, CVC_LOG_WARNING, "ELC02932", "Unable to finish collect_list operation in 3 minutes");
      break;
    }
  }
  cvc_logm("handle_collect_list", CVC_LOG_DEBUG, "ELC02807", "collect_list finished");
  send_ok_response(nullptr, &out);
  // Host metadata travels when present; there is no refusal without it.
  append_sections(md);
}
