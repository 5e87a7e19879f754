// Feeds arbitrary bytes to the development controller's packet decoder (as
// raw and as deflated input) and checks that whatever decodes survives a
// rebuild unchanged; "cvc_logs" sections go through the log-record parser.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "devctl_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const bool deflated = (data[0] & 1) != 0;
  std::string_view in(reinterpret_cast<const char *>(data) + 1, size - 1);
  devctl::decode_result r = devctl::decode_packet(in, deflated, 1u << 20);
  if (!r.ok) {
    if (r.error.empty()) __builtin_trap();
    return 0;
  }
  for (const devctl::section &s : r.pkt.sections) {
    if (s.name != "cvc_logs") continue;
    std::vector<devctl::log_record> recs;
    std::string err;
    if (!devctl::parse_log_records(s.data, recs, err) && err.empty()) __builtin_trap();
  }
  const std::string again = devctl::encode_packet(r.pkt.header, r.pkt.body, r.pkt.sections);
  devctl::decode_result r2 = devctl::decode_packet(again, false);
  if (!r2.ok || r2.pkt.body != r.pkt.body || r2.pkt.sections.size() != r.pkt.sections.size())
    __builtin_trap();
  for (std::size_t i = 0; i < r.pkt.sections.size(); ++i) {
    if (r2.pkt.sections[i].name != r.pkt.sections[i].name ||
        r2.pkt.sections[i].data != r.pkt.sections[i].data)
      __builtin_trap();
  }
  return 0;
}
