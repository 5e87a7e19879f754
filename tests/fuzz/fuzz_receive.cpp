// Feeds arbitrary bytes through the agent's receive path: the packet
// prefix and header, the body bounds, and the parameter messages of the
// library's own requests and messages.
#include <cstddef>
#include <cstdint>

#include "cvc_codec.h"
#include "cvc_control_proto.piqi.pb.h"
#include "cvc_log.h"

// Logging off: every rejected packet would otherwise print a line.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  cvc_log_get_config()->level = 0;
  cvc_log_apply_config();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const uint8_t *body = cvc_proto_accept_packet(data, size);
  if (body == nullptr) return 0;
  const cvc_proto::header *h = cvc_proto_recv_header();
  uint32_t n = h->has_request() ? h->request().size()
               : h->has_message() ? h->message().size()
                                  : 0;
  if (static_cast<size_t>(cvc_proto_recv_end() - body) < n) return 0;
  cvc_control_proto::config_input config;
  cvc_control_proto::register_input reg;
  cvc_control_proto::idle_message idle;
  config.ParseFromArray(body, static_cast<int>(n));
  reg.ParseFromArray(body, static_cast<int>(n));
  idle.ParseFromArray(body, static_cast<int>(n));
  return 0;
}
