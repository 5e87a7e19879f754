// Program entry points of the library and the controller session loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <google/protobuf/message_lite.h>

// Product callbacks. body points at the size bytes of serialised
// parameters inside the receive buffer (valid until the next packet); it is
// null when the header's size runs past the received data, which the
// handler treats as parameters that do not parse.
typedef int (*cvc_request_handler)(const char *name, const uint8_t *body,
                                   size_t size);
typedef int (*cvc_message_handler)(const char *name, const uint8_t *body,
                                   size_t size);
typedef void (*cvc_shutdown_handler)();
typedef void (*cvc_print_config_handler)();
// Returns the product configuration version text, or null.
typedef const char *(*cvc_app_config_version_handler)();

struct cvc_context {
  const char *default_instance_id;
  const char *product_name;
  const char *app_version;
  const char *product_code;
  unsigned default_mode;
  const char *controller_service;
  cvc_request_handler request_handler;
  cvc_message_handler message_handler;
  cvc_shutdown_handler shutdown_handler;
  cvc_print_config_handler print_config_handler;
  cvc_app_config_version_handler app_config_version_handler;
};

#define CVC_LIBRARY_VERSION "0.7.0-25-gf5a7db1-rel-v1.0.30"

// Exit and return codes.
enum {
  CVC_EXIT_OK = 0,
  CVC_EXIT_STARTUP = 1,
  CVC_LOOP_GAVE_UP = 10,
  CVC_LOOP_STOPPED = 100,
  CVC_EXIT_SELF_UPDATE = 55,
};

// Message handler results.
enum { CVC_MSG_IDLE = 0, CVC_MSG_SEND = 1, CVC_MSG_SHUTDOWN = 3 };

bool cvc_main_init(int argc, char **argv, const cvc_context *ctx);
int cvc_main_start_loop();
const cvc_context *cvc_main_context();

// Request dispatch. Each dispatcher (the library's built-in requests and
// every program's request callback) is a table of routes: the request name
// and a function that decodes the parameters and calls the handler with
// them. A handler's signature says what it works on:
//
//   void handle_collect(const common_proto::collect_input &in);
//   const cvc_request_route k_routes[] = {
//       {"ffc_collect", cvc_route<common_proto::collect_input, handle_collect>},
//       {"restart_all", cvc_route_no_input<handle_restart_all>}};
//
// body/size are the request parameters as given to the request callback.
typedef void (*cvc_route_fn)(const char *name, const uint8_t *body, size_t size);
struct cvc_request_route {
  const char *name;
  cvc_route_fn run;
};

// Clears msg and parses the parameters into it. On failure (a null body,
// bytes that do not parse, a required field missing) logs CVC00065 and
// answers with protocol error 400 (cvc_bad_request).
bool cvc_parse_request(google::protobuf::MessageLite &msg, const char *name, const uint8_t *body,
                       size_t size);
void cvc_bad_request(const char *name);

template <typename Msg, void (*Handle)(const Msg &)>
void cvc_route(const char *name, const uint8_t *body, size_t size) {
  Msg in;
  if (cvc_parse_request(in, name, body, size)) Handle(in);
}

template <void (*Handle)()>
void cvc_route_no_input(const char *, const uint8_t *, size_t) {
  Handle();
}

// Runs the route whose name equals name exactly; false when there is none.
template <size_t N>
bool cvc_dispatch(const cvc_request_route (&routes)[N], const char *name, const uint8_t *body,
                  size_t size) {
  for (const cvc_request_route &r : routes) {
    if (std::strcmp(r.name, name) != 0) continue;
    r.run(name, body, size);
    return true;
  }
  return false;
}

// Response helpers for request handlers: each builds one response packet.
bool send_ok_response(const char *name,
                      const google::protobuf::MessageLite *output);
bool send_empty_ok_response();
bool send_error_response(const google::protobuf::MessageLite &error);
bool send_protocol_error(int code, const char *text);
bool make_simple_response(const char *name);
bool make_simple_message(const char *name);
bool make_complex_message(const char *name);
// Adds health and log sections to the packet being built, then sends it.
bool send_packet();

// The pause primitive of the interruptible sleep: sleeps ms milliseconds.
// Tests replace it to observe pauses without waiting them out.
typedef void (*cvc_sleep_fn)(unsigned ms);
void cvc_main_set_sleep_hook(cvc_sleep_fn fn);
// Called with the length in seconds at the start of every interruptible
// pause (retry back-off, idle), before its first step.
typedef void (*cvc_pause_observer)(int64_t seconds);
void cvc_main_set_pause_observer(cvc_pause_observer fn);
// Seconds of the next idle pause (set by "cvc_idle").
uint32_t cvc_main_idle_timeout();
