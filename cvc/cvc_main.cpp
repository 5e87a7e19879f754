/*
 * Runs a client's session with a controller as a state machine in cvc_main_start_loop. The loop
 * connects, sends a check-in, reads packets, dispatches requests and messages, sends replies,
 * idles, and backs off after failures. Shared session data lives in g_s: handlers read the
 * received body from it and write the idle timeout and the hello and reconnect flags there.
 * Requests go to a built-in route table first and then to the callbacks in the cvc_context given
 * to cvc_main_init, which also initialises the configuration and protocol library the loop uses.
 * Builders fill the shared send header and start a packet; send_packet adds health and log
 * sections, sends, and then commits or releases the log records.
 */
#include "cvc_main.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "cvc_codec.h"
#include "cvc_config.h"
#include "cvc_control_proto.piqi.pb.h"
#include "cvc_health.h"
#include "cvc_host.h"
#include "cvc_log.h"
#include "cvc_provision.h"
#include "cvc_socket.h"
#include "tmr_system.h"

#ifndef CVC_MASTER_VARIANT
// Zero builds the non-master behaviour; nonzero lets the disconnected state provision the host,
// turns a second failure into idle, and makes idle end the loop instead of sleeping.
#define CVC_MASTER_VARIANT 0
#endif

namespace {

// The order of the states is the index into k_states; the static_assert below ties the table's
// length to CVC_LOOP_END.
enum cvc_state {
  CVC_DISCONNECTED,
  CVC_SELF_UPDATE,
  CVC_SEND_FIRST_MESSAGE,
  CVC_CONNECTED,
  CVC_RECEIVE_PACKET,
  CVC_PROCESS_PACKET,
  CVC_SEND_RESPONSE,
  CVC_SEND_MESSAGE,
  CVC_IDLE,
  CVC_FAILED,
  CVC_SHUTDOWN,
  CVC_LOOP_END,  // not a state: the loop returns session_run::result
};

// Idle seconds used until a cvc_idle message sets another value; state_failed restores this value
// on every failure.
constexpr uint32_t kDefaultIdle = 300;

struct session_state {
  const cvc_context *ctx = nullptr;
  // Null while disconnected; state_failed closes and clears it, and an idle keeps it open so the
  // next check-in reuses it.
  cvc_connection *conn = nullptr;
  uint32_t idle_timeout = kDefaultIdle;
  // Stays true until a registered check-in is sent as cvc_hello; build_checkin sets it again
  // whenever the host is unregistered, so a later registration brings a new hello.
  bool hello_pending = true;
  // Set by each failure and cleared after the next first message, so the cvc_ready after a
  // reconnection carries the host metadata.
  bool reconnected = false;
  bool first_send_done = false;
  // Time of the last daily end of a collapsed log run; send_packet seeds it on its first call.
  time_t last_flush = 0;
  // Start of the received body, or null when the announced size runs past the received data.
  const uint8_t *body = nullptr;
  size_t body_size = 0;
};

// One session per process; every state function and handler works on this record.
session_state g_s;

void real_sleep(unsigned ms) { usleep(static_cast<useconds_t>(ms) * 1000); }
// Replaced through cvc_main_set_sleep_hook; interruptible_sleep waits only through this pointer.
cvc_sleep_fn g_sleep = real_sleep;
cvc_pause_observer g_pause_observer = nullptr;


// Every state trace is logged under the function name "start_loop", whichever state is entered.
void trace_state(const char *id, const char *text) {
  cvc_logm("start_loop", CVC_LOG_TRACE, id, "%s", text);
}

// Sleeps n seconds in one-second steps, stopping early on shutdown.
void interruptible_sleep(int64_t n) {
  // The observer is told the whole pause once. Shutdown is then checked after each second, so a
  // 300 s idle makes up to 300 one-second sleeps but ends within about a second of a shutdown.
  if (n > 0 && g_pause_observer != nullptr) g_pause_observer(n);
  while (n > 0) {
    g_sleep(1000);
    if (tmr_system_shutdown_signalled()) return;
    if (tmr_system_shutdown_flag()) return;
    n--;
  }
}

// Gives the name from the last received header, or an empty string when that header holds no
// request (a message or a bad packet); the pointer is valid only while that header is unchanged.
const char *current_request_name() {
  cvc_proto::header *h = cvc_proto_recv_header();
  return h->has_request() ? h->request().name().c_str() : "";
}

// Clears the send header and fills a response with the identity fields.
cvc_proto::response *start_response(const char *request_name) {
  cvc_proto::header *h = cvc_proto_send_header();
  // The send header is shared by every builder, so whatever the previous packet left in it is
  // cleared first.
  h->Clear();
  cvc_proto::response *r = h->mutable_response();
  const char *id = cvc_proto_identity();
  if (id[0] != '\0') r->set_instance_id(id);
  r->set_request_name(request_name);
  return r;
}

// Tells whether the next check-in will be a cvc_hello; state_send_first_message reads it before
// build_checkin, because a hello's follow-up work depends on it.
bool registered_and_hello() {
  return cvc_config_is_registered() && g_s.hello_pending;
}

void append_metadata_section() {
  const host_metadata::metadata *md = cvc_host_get_metadata();
  if (md != nullptr) append_section_message(*md, "host_metadata");
}

// A registered host with hello pending sends cvc_hello plus metadata. Otherwise a registered host
// sends cvc_ready, with metadata only after a reconnection or when a refresh is due. An
// unregistered host sends cvc_unregistered plus metadata and any loaded deployment JSON.
bool build_checkin() {
  cvc_config_t *cfg = cvc_config_get();
  if (cvc_config_is_registered()) {
    if (g_s.hello_pending) {
      if (!make_complex_message("cvc_hello")) return false;
      append_metadata_section();
    } else {
      if (!make_complex_message("cvc_ready")) return false;
      if (g_s.reconnected || cvc_host_metadata_refresh_due())
        append_metadata_section();
    }
    return true;
  }
  g_s.hello_pending = true;
  if (!make_simple_message("cvc_unregistered")) return false;
  append_metadata_section();
  if (cfg->deployment_loaded) {
    if (!append_section(static_cast<int64_t>(cfg->deployment_json.size()),
                        "deployment_json", cfg->deployment_json.data()))
      return false;
  }
  return true;
}

// True for the agent and remote modes; passed to cvc_config_update as its store flag.
bool store_mode() {
  const unsigned mode = cvc_config_get()->mode;
  return mode == CVC_MODE_AGENT || mode == CVC_MODE_REMOTE;
}

void handle_config_request(const cvc_control_proto::config_input &in) {
  cvc_logm("handle_config_request", CVC_LOG_TRACE, "CVC00084", "CVC config request");
  // Metadata is marked stale only when the update returns true; the empty ok response is sent
  // either way.
  if (cvc_config_update(in, store_mode())) cvc_host_metadata_mark_stale();
  send_empty_ok_response();
}

void handle_register_request(const cvc_control_proto::register_input &in) {
  cvc_logm("handle_register_request", CVC_LOG_TRACE, "CVC00081",
           "CVC register request, host uuid: %s, role instance %s",
           in.has_host_uuid() ? in.host_uuid().c_str() : "(none)",
           in.has_role_instance_uuid() ? in.role_instance_uuid().c_str() : "(none)");
  const char *reason = nullptr;
  // A registration is accepted with a host uuid, or in local mode even without one; it is stored
  // under the global lock.
  if (!in.host_uuid().empty() || cvc_config_get()->mode == CVC_MODE_LOCAL) {
    cvc_global_lock();
    bool ok = cvc_config_store_registration(in.host_uuid().c_str(),
                                            in.role_instance_uuid().c_str());
    cvc_global_unlock();
    if (ok) {
      send_empty_ok_response();
      cvc_host_metadata_mark_stale();
      return;
    }
    reason = "failed to store registration info";
  } else {
    reason = "no host uuid for agent registration";
  }
  // Both failure paths answer with a register_error holding the same reason that is logged.
  cvc_control_proto::register_error err;
  err.set_reason(reason);
  cvc_logm("handle_register_request", CVC_LOG_ERROR, "CVC00082", "%s", reason);
  send_error_response(err);
}

void handle_initialize_request() { send_empty_ok_response(); }

// Answers with a copy of the cached host metadata, or with an error response when none can be
// fetched.
void handle_host_metadata_request() {
  cvc_logm("handle_host_metadata_request", CVC_LOG_TRACE, "CVC00091",
           "CVC host_metadata request");
  const host_metadata::metadata *md = cvc_host_get_metadata();
  if (md != nullptr) {
    cvc_control_proto::get_host_metadata_output out;
    *out.mutable_metadata() = *md;
    send_ok_response(nullptr, &out);
  } else {
    cvc_control_proto::get_host_metadata_error err;
    err.set_reason("failed to fetch host metadata");
    send_error_response(err);
  }
}

// The library's own requests; every other name goes to the program's
// request callback.
const cvc_request_route k_builtin_requests[] = {
    {"cvc_config", cvc_route<cvc_control_proto::config_input, handle_config_request>},
    {"cvc_register", cvc_route<cvc_control_proto::register_input, handle_register_request>},
    {"cvc_initialize", cvc_route_no_input<handle_initialize_request>},
    {"cvc_get_host_metadata", cvc_route_no_input<handle_host_metadata_request>},
};

// Built-in and unknown requests return 0; a nonzero value from the program's handler makes
// state_process_packet stop the loop. An unknown name still gets a not_found protocol error, so
// the controller always receives a reply.
int handle_request(const cvc_proto::request &req) {
  const char *name = req.name().c_str();
  cvc_logm("handle_request", CVC_LOG_TRACE, "CVC00067", "Receive request: %s", name);
  if (cvc_dispatch(k_builtin_requests, name, g_s.body, g_s.body_size)) return 0;
  if (g_s.ctx != nullptr && g_s.ctx->request_handler != nullptr)
    return g_s.ctx->request_handler(name, g_s.body, g_s.body_size);
  cvc_logm("handle_request", CVC_LOG_ERROR, "CVC00078", "received unknown request: %s",
           name);
  send_protocol_error(cvc_proto::not_found, "no request handler is registered");
  return 0;
}

// "cvc_idle": a message whose parameters do not parse leaves the timeout
// unchanged.
int handle_idle_message(const char *name, const uint8_t *body, size_t size) {
  cvc_control_proto::idle_message in;
  // ParseFromArray takes an int, so sizes above INT_MAX are refused before the cast; a null body
  // means the announced size overran the packet.
  if (body == nullptr || size > INT_MAX || !in.ParseFromArray(body, static_cast<int>(size))) {
    cvc_logm("cvc_bad_message", CVC_LOG_ERROR, "CVC00066",
             "[PROTO] failed to parse message %s", name);
    return CVC_MSG_IDLE;
  }
  // The sleeps take a signed count of seconds: larger values are cut to the
  // largest one rather than turning negative.
  g_s.idle_timeout = in.timeout() > static_cast<uint32_t>(INT32_MAX)
                         ? static_cast<uint32_t>(INT32_MAX)
                         : in.timeout();
  cvc_logm("handle_idle_message", CVC_LOG_TRACE, "CVC00092",
           "CVC idle message, timeout %d", static_cast<int>(g_s.idle_timeout));
  return CVC_MSG_IDLE;
}

// The returned code makes state_process_packet enter CVC_SHUTDOWN, where do_shutdown ends the
// process.
int handle_shutdown_message(const char *, const uint8_t *, size_t) {
  cvc_logm("handle_message", CVC_LOG_INFO, "CVC00079",
           "received shutdown request, exiting");
  return CVC_MSG_SHUTDOWN;
}

// Maps a built-in message name to its handler, which returns a CVC_MSG_* code choosing the next
// state.
struct message_route {
  const char *name;
  int (*run)(const char *name, const uint8_t *body, size_t size);
};

const message_route k_builtin_messages[] = {
    {"cvc_idle", handle_idle_message},
    {"cvc_shutdown", handle_shutdown_message},
};

// Built-in names are matched first, so a program's handler never sees cvc_idle or cvc_shutdown. An
// unknown message is logged and leads to idle, with no reply.
int handle_message(const cvc_proto::message &msg) {
  const char *name = msg.name().c_str();
  cvc_logm("handle_message", CVC_LOG_TRACE, "CVC00079", "Receive message: %s", name);
  for (const message_route &r : k_builtin_messages)
    if (std::strcmp(r.name, name) == 0) return r.run(name, g_s.body, g_s.body_size);
  if (g_s.ctx != nullptr && g_s.ctx->message_handler != nullptr)
    return g_s.ctx->message_handler(name, g_s.body, g_s.body_size);
  cvc_logm("handle_message", CVC_LOG_ERROR, "CVC00079", "received unknown message: %s",
           name);
  return CVC_MSG_IDLE;
}

// Runs the program's shutdown handler first, then ends any collapsed log run so its count is
// written before exit(0).
[[noreturn]] void do_shutdown() {
  if (g_s.ctx != nullptr && g_s.ctx->shutdown_handler != nullptr)
    g_s.ctx->shutdown_handler();
  cvc_log_flush_repeated();
  std::exit(0);
}

// The one-shot commands that need more than the configuration; both end
// the process.
void run_command(cvc_command command) {
  // Both commands exit the process; any other command returns, and cvc_main_init goes on.
  if (command == CVC_CMD_PRINT_METADATA) {
    const host_metadata::metadata *md = cvc_host_get_metadata();
    if (md == nullptr) {
      std::fprintf(stderr, "Failed to read host metadata\n");
      std::exit(1);
    }
    std::printf("\n*** host metadata ***\n\n%s", md->DebugString().c_str());
    std::exit(0);
  }
  if (command == CVC_CMD_PROVISION) {
    cvc_global_lock();
    bool provisioned = cvc_config_provision_host();
    cvc_global_unlock();
    if (provisioned) std::exit(0);
    cvc_logm("run_command", CVC_LOG_ERROR, "CVC00079", "Could not provision the host");
    std::exit(1);
  }
}

}  // namespace

// Unbuffered stdout and stderr make each line appear at once. The order matters: configuration
// needs the system module, the commands need the configuration, and the protocol and shutdown
// setup need the configured instance id. Returns false on failure; a one-shot command never
// returns.
bool cvc_main_init(int argc, char **argv, const cvc_context *ctx) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  setvbuf(stderr, nullptr, _IONBF, 0);
  tmr_system_init(argc > 0 ? argv[0] : nullptr);
  g_s.ctx = ctx;
  if (cvc_config_init(argc, argv, ctx) == nullptr) {
    cvc_logm("cvc_main_init", CVC_LOG_CRITICAL, "CVC00011",
             "Initialization failed");
    return false;
  }
  run_command(cvc_config_command());
  if (!cvc_proto_init(cvc_config_get()->instance_id.c_str())) {
    cvc_logm("cvc_main_init", CVC_LOG_CRITICAL, "CVC00001",
             "Failed to initizlie protocol library");
    return false;
  }
  tmr_system_shutdown_init(cvc_config_get()->instance_id.c_str());
  return true;
}

const cvc_context *cvc_main_context() { return g_s.ctx; }

void cvc_main_set_sleep_hook(cvc_sleep_fn fn) {
  // Null restores the real one-second sleep.
  g_sleep = fn != nullptr ? fn : real_sleep;
}

void cvc_main_set_pause_observer(cvc_pause_observer fn) {
  g_pause_observer = fn;
}

uint32_t cvc_main_idle_timeout() { return g_s.idle_timeout; }

namespace {

// A body missing a required field cannot be serialised; a response that
// announced it would make the controller read what follows as the body.
// The controller gets a protocol error instead.
bool body_unbuildable(const google::protobuf::MessageLite *body) {
  // A null body counts as buildable, since it adds no bytes; a rejected body is replaced by an
  // internal_error protocol error so the caller needs no reply of its own.
  if (body == nullptr || body->IsInitialized()) return false;
  cvc_logm("send_response", CVC_LOG_ERROR, "CVC00093",
           "[PROTO] failed to build response to %s: %s missing %s", current_request_name(),
           body->GetTypeName().c_str(), body->InitializationErrorString().c_str());
  send_protocol_error(cvc_proto::internal_error, "failed to build response");
  return true;
}

}  // namespace

// A null name answers the request just received. The size is written before the body so the
// controller knows how many bytes follow the header.
bool send_ok_response(const char *name,
                      const google::protobuf::MessageLite *output) {
  if (body_unbuildable(output)) return false;
  cvc_proto::response *r =
      start_response(name != nullptr ? name : current_request_name());
  r->set_status(cvc_proto::status_ok);
  r->set_size(output != nullptr ? static_cast<uint32_t>(output->ByteSizeLong())
                                : 0);
  return cvc_proto_start_packet(output);
}

bool send_empty_ok_response() { return send_ok_response(nullptr, nullptr); }

// Answers the current request with an error status; the error message is the body, and its size
// goes in the header.
bool send_error_response(const google::protobuf::MessageLite &error) {
  if (body_unbuildable(&error)) return false;
  cvc_proto::response *r = start_response(current_request_name());
  r->set_status(cvc_proto::status_error);
  r->set_size(static_cast<uint32_t>(error.ByteSizeLong()));
  return cvc_proto_start_packet(&error);
}

void cvc_bad_request(const char *name) {
  cvc_logm("cvc_bad_request", CVC_LOG_ERROR, "CVC00065",
           "[PROTO] failed to parse request %s", name);
  send_protocol_error(cvc_proto::bad_request, "failed to parse request parameters");
}

// Clear comes first so a failed parse leaves no fields from earlier contents. On failure a
// bad_request protocol error has already been started, so the caller only has to return.
bool cvc_parse_request(google::protobuf::MessageLite &msg, const char *name, const uint8_t *body,
                       size_t size) {
  msg.Clear();
  if (body != nullptr && size <= INT_MAX && msg.ParseFromArray(body, static_cast<int>(size)))
    return true;
  cvc_bad_request(name);
  return false;
}

// A code outside the protocol enum leaves error_code unset; the text is always set and the body is
// empty.
bool send_protocol_error(int code, const char *text) {
  cvc_proto::response *r = start_response(current_request_name());
  r->set_status(cvc_proto::status_protocol_error);
  r->set_size(0);
  if (cvc_proto::protocol_error_code_IsValid(code))
    r->set_error_code(static_cast<cvc_proto::protocol_error_code>(code));
  r->set_error_text(text);
  return cvc_proto_start_packet(nullptr);
}

// A response with ok status and no body, under the given name rather than the received request's
// name.
bool make_simple_response(const char *name) {
  cvc_proto::response *r = start_response(name);
  r->set_status(cvc_proto::status_ok);
  r->set_size(0);
  if (!cvc_proto_start_packet(nullptr)) {
    cvc_logm("make_simple_response", CVC_LOG_ERROR, "CVC00085",
             "[PROTO] failed to make %s response", name);
    return false;
  }
  return true;
}

// A message with no body; the identity is set even when empty, unlike in start_response.
bool make_simple_message(const char *name) {
  cvc_proto::header *h = cvc_proto_send_header();
  h->Clear();
  cvc_proto::message *m = h->mutable_message();
  m->set_name(name);
  m->set_size(0);
  m->set_instance_id(cvc_proto_identity());
  if (!cvc_proto_start_packet(nullptr)) {
    cvc_logm("make_simple_message", CVC_LOG_ERROR, "CVC00063",
             "[PROTO] failed to make \"%s\" message", name);
    return false;
  }
  return true;
}

// The check-in body is a static reused by every call, so Clear drops the previous check-in's
// fields. The app config version is sent only when the callback returns non-null.
bool make_complex_message(const char *name) {
  static cvc_control_proto::checkin_message checkin;
  checkin.Clear();
  if (g_s.ctx != nullptr && g_s.ctx->app_version != nullptr)
    checkin.set_app_version(g_s.ctx->app_version);
  checkin.set_cvc_version(CVC_LIBRARY_VERSION);
  cvc_config_t *cfg = cvc_config_get();
  if (cfg != nullptr && cfg->stored_config_in_force &&
      cfg->stored_config.has_config_version())
    checkin.set_cvc_config_version(cfg->stored_config.config_version());
  if (g_s.ctx != nullptr && g_s.ctx->app_config_version_handler != nullptr) {
    const char *v = g_s.ctx->app_config_version_handler();
    if (v != nullptr) checkin.set_app_config_version(v);
  }
  cvc_proto::header *h = cvc_proto_send_header();
  h->Clear();
  cvc_proto::message *m = h->mutable_message();
  m->set_name(name);
  m->set_size(static_cast<uint32_t>(checkin.ByteSizeLong()));
  m->set_instance_id(cvc_proto_identity());
  if (!cvc_proto_start_packet(&checkin)) {
    cvc_logm("make_complex_message", CVC_LOG_ERROR, "CVC00063",
             "[PROTO] failed to make \"%s\" message", name);
    return false;
  }
  return true;
}

// Sends the started packet with a pending health update and pending log records added. Health is
// marked delivered and log records dropped only after a successful send; after a failure the
// records stay for the next packet.
bool send_packet() {
  time_t now = std::time(nullptr);
  if (!g_s.first_send_done) {
    g_s.first_send_done = true;
    g_s.last_flush = now;
  }
  bool ok = true;
  bool with_health = cvc_health_pending();
  if (with_health) {
    cvc_health::status_update *u = cvc_health_update();
    u->set_timestamp(static_cast<uint64_t>(now));
    ok = append_section_message(*u, "cvc_health_update");
  }
  // More than 86400 s (one day) since the last flush ends the collapsed run, so a long repeat
  // still reaches the controller.
  if (now - g_s.last_flush > 86400) {
    g_s.last_flush = now;
    cvc_log_flush_repeated();
  }
  const uint8_t *p1 = nullptr, *p2 = nullptr;
  size_t n1 = 0, n2 = 0;
  // The take is always followed by cvc_log_sections_built, even when the health section failed and
  // no log section is added; in that case the records are released below.
  bool with_logs = cvc_log_take_records(&p1, &n1, &p2, &n2);
  if (with_logs && ok) {
    ok = append_section(static_cast<int64_t>(n1), "cvc_logs", p1);
    // Records that wrap the ring arrive as two ranges, for example n1 bytes from the ring's end
    // and then n2 from its start, sent as two cvc_logs sections in that order.
    if (ok && n2 > 0)
      ok = append_section(static_cast<int64_t>(n2), "cvc_logs", p2);
  }
  cvc_log_sections_built();
  if (ok) ok = cvc_proto_send_packet(g_s.conn);
  if (ok) {
    if (with_health) cvc_health_delivered();
    if (with_logs) cvc_log_commit_records();
  } else if (with_logs) {
    cvc_log_release_records();
  }
  return ok;
}

namespace {

// The session loop: one function per state, each returning the next state.
// The loop traces every state as it is entered (the only place a state
// change is logged), so a state function only decides where to go.

// Retry counters of the failed-connection back-off and the loop's result.
struct session_run {
  int counter = 0;
  int base = 5;
  int result = 0;
};

cvc_state state_disconnected(session_run &) {
  // A connection is made only when none is open; after an idle the open connection is reused for a
  // new check-in.
  if (g_s.conn == nullptr) {
    cvc_global_lock();
    bool creds = cvc_config_has_tls_credentials();
#if CVC_MASTER_VARIANT
    if (!creds) creds = cvc_config_provision_host();
#endif
    if (creds) {
      g_s.conn = cvc_socket_connect();
      if (g_s.conn == nullptr)
        cvc_logm("start_loop", CVC_LOG_ERROR, "CVC00051",
                 "[COMM] cvc_socket_connect() failed");
    } else {
      cvc_logm("start_loop", CVC_LOG_ERROR, "CVC00070",
               "No SSL credentials to connect yet");
    }
    cvc_global_unlock();
  }
  if (g_s.conn == nullptr) return CVC_FAILED;
  // A pending self-update is answered before any check-in.
  if (cvc_config_get()->self_update) return CVC_SELF_UPDATE;
  return CVC_SEND_FIRST_MESSAGE;
}

// Sends a master_update response unprompted; a failure goes to the failure path and leaves the
// flag set for the next connection.
cvc_state state_self_update(session_run &) {
  if (!make_simple_response("master_update") || !send_packet()) {
    cvc_logm("start_loop", CVC_LOG_ERROR, "CVC00059", "[COMM] CVC_SELF_UPDATE");
    return CVC_FAILED;
  }
  // The controller's answer to this response is its next packet, read like
  // any other; the check-in follows the next idle.
  cvc_config_get()->self_update = false;
  return CVC_RECEIVE_PACKET;
}

cvc_state state_send_first_message(session_run &) {
  bool hello = registered_and_hello();
  if (!build_checkin() || !send_packet()) {
    cvc_logm("start_loop", CVC_LOG_ERROR, "CVC00064",
             "[COMM] failed to send the first message");
    return CVC_FAILED;
  }
  // After a successful hello, the host type is forgotten and the metadata marked stale, so both
  // are read fresh.
  if (hello) {
    g_s.hello_pending = false;
    cvc_host_forget_type();
    cvc_host_metadata_mark_stale();
  }
  g_s.reconnected = false;
  return CVC_CONNECTED;
}

cvc_state state_connected(session_run &) { return CVC_RECEIVE_PACKET; }

// Any received packet resets the back-off to fast retries and ends the one-contact local log file;
// the body size is filled in by state_process_packet.
cvc_state state_receive_packet(session_run &run) {
  const uint8_t *pos = cvc_proto_receive_packet(g_s.conn);
  if (pos == nullptr) {
    cvc_logm("start_loop", CVC_LOG_ERROR, "CVC00059",
             "[COMM] cvc_proto_receive_packet() failed");
    return CVC_FAILED;
  }
  run.counter = 0;
  run.base = 5;
  cvc_log_close_after_first_contact();
  g_s.body = pos;
  g_s.body_size = 0;
  return CVC_PROCESS_PACKET;
}

cvc_state state_process_packet(session_run &run) {
  const cvc_proto::header *h = cvc_proto_recv_header();
  // The body is the size bytes after the header; a size running past the
  // received data leaves no body, which no handler parses.
  uint32_t size = h->has_request()   ? h->request().size()
                  : h->has_message() ? h->message().size()
                                     : 0;
  g_s.body_size = size;
  // For example, a header announcing 100 bytes with 40 left after the body start nulls the body
  // while body_size stays 100.
  if (static_cast<size_t>(cvc_proto_recv_end() - g_s.body) < size) g_s.body = nullptr;
  if (h->has_request()) {
    // A nonzero result from the program's request handler ends the loop with CVC_LOOP_STOPPED and
    // sends no reply.
    if (handle_request(h->request()) != 0) {
      run.result = CVC_LOOP_STOPPED;
      return CVC_LOOP_END;
    }
    return CVC_SEND_RESPONSE;
  }
  if (h->has_message()) {
    switch (handle_message(h->message())) {
      case CVC_MSG_IDLE: return CVC_IDLE;
      case CVC_MSG_SEND: return CVC_SEND_MESSAGE;
      case CVC_MSG_SHUTDOWN: return CVC_SHUTDOWN;
      // An unrecognised code from the program's message handler also stops the loop.
      default:
        run.result = CVC_LOOP_STOPPED;
        return CVC_LOOP_END;
    }
  }
  // A packet with neither a request nor a message still gets a reply, sent through
  // CVC_SEND_RESPONSE.
  send_protocol_error(cvc_proto::bad_request, "bad packet: request or message expected");
  return CVC_SEND_RESPONSE;
}

// Sends the packet a handler built (a response, or a message of the
// program's own), then reads the controller's next packet.
cvc_state send_built_packet(const char *fail_id, const char *fail_text) {
  if (send_packet()) return CVC_RECEIVE_PACKET;
  cvc_logm("start_loop", CVC_LOG_ERROR, fail_id, "%s", fail_text);
  return CVC_FAILED;
}

cvc_state state_send_response(session_run &) {
  return send_built_packet("CVC00061", "[COMM] failed to send response packet");
}

cvc_state state_send_message(session_run &) {
  return send_built_packet("CVC00062", "[COMM] failed to send message packet");
}

// Non-master builds sleep the idle timeout and go back to the disconnected state, which keeps the
// open connection and sends a new check-in.
cvc_state state_idle(session_run &run) {
#if CVC_MASTER_VARIANT
  // The master's loop returns to its service loop, which calls it again.
  run.result = 0;
  return CVC_LOOP_END;
#else
  (void)run;
  // timeouts beyond the signed range mean no sleep
  if (g_s.idle_timeout <= static_cast<uint32_t>(INT32_MAX)) interruptible_sleep(g_s.idle_timeout);
  return CVC_DISCONNECTED;
#endif
}

// Fast phase: failures 1 and 2 sleep rand()%5+3, so 3 to 7 s. The third switches to slow, resets
// the counter and sleeps rand()%60+31, so 31 to 90 s. The 50th slow failure ends the loop with
// CVC_LOOP_GAVE_UP, without sleeping.
cvc_state state_failed(session_run &run) {
  run.counter++;
  g_s.reconnected = true;
  if (g_s.conn != nullptr) {
    cvc_socket_close(g_s.conn);
    g_s.conn = nullptr;
  }
  // The default idle timeout is restored so a value set in the lost session does not carry over.
  g_s.idle_timeout = kDefaultIdle;
#if CVC_MASTER_VARIANT
  // In the master variant the second straight failure goes to idle, which ends the loop; the
  // back-off starts anew on the next call because run is local to it.
  if (run.counter > 1) {
    cvc_logm("start_loop", CVC_LOG_TRACE, "CVC00080",
             "Change state CVC_FAILED->CVC_IDLE for master");
    return CVC_IDLE;
  }
#endif
  if (run.base == 5 && run.counter == 3) {
    cvc_logm("start_loop", CVC_LOG_WARNING, "CVC00014",
             "Reached maximum FAST retries on failed controller connection, switching to slow");
    run.base = 60;
    run.counter = 0;
  } else if (run.base == 60 && run.counter == 50) {
    cvc_logm("start_loop", CVC_LOG_CRITICAL, "CVC00013",
             "Reached maximum SLOW retries on failed controller connection, exiting");
    run.result = CVC_LOOP_GAVE_UP;
    return CVC_LOOP_END;
  }
  interruptible_sleep(std::rand() % run.base + run.base / 2 + 1);
  return CVC_DISCONNECTED;
}

// do_shutdown never returns, so no next state is needed.
cvc_state state_shutdown(session_run &) { do_shutdown(); }

// Indexed by cvc_state: the trace line logged on entering the state and
// the state's function.
struct state_entry {
  const char *trace_id;
  const char *trace_text;
  cvc_state (*run)(session_run &run);
};

const state_entry k_states[] = {
    {"CVC00050", "[STATE] CVC_DISCONNECTED", state_disconnected},
    {"CVC00058", "[COMM] CVC_SELF_UPDATE", state_self_update},
    {"CVC00068", "[COMM] CVC_SEND_FIRST_MESSAGE", state_send_first_message},
    {"CVC00052", "[STATE] CVC_CONNECTED", state_connected},
    {"CVC00053", "[STATE] CVC_RECEIVE_PACKET", state_receive_packet},
    {"CVC00054", "[STATE] CVC_PROCESS_PACKET", state_process_packet},
    {"CVC00055", "[STATE] CVC_SEND_RESPONSE", state_send_response},
    {"CVC00056", "[STATE] CVC_SEND_MESSAGE", state_send_message},
    {"CVC00064", "[STATE] CVC_IDLE", state_idle},
    {"CVC00057", "[STATE] CVC_FAILED", state_failed},
    {"CVC00000", "CVC_SHUTDOWN", state_shutdown},
};
// A state added without a table entry fails to compile here instead of indexing past the table.
static_assert(sizeof k_states / sizeof k_states[0] == CVC_LOOP_END);

}  // namespace

// Shutdown is checked before each state, so any state, even mid back-off, turns into CVC_SHUTDOWN,
// which ends the process. The loop returns run.result only at CVC_LOOP_END, and each call starts
// with fresh retry counters.
int cvc_main_start_loop() {
  session_run run;
  cvc_state state = CVC_DISCONNECTED;
  for (;;) {
    if (tmr_system_shutdown_flag() || tmr_system_shutdown_signalled()) state = CVC_SHUTDOWN;
    const state_entry &e = k_states[state];
    trace_state(e.trace_id, e.trace_text);
    state = e.run(run);
    if (state == CVC_LOOP_END) return run.result;
  }
}
