// Endpoint mapper answers as a host sends them: any bytes must be refused or
// parsed into well-formed string bindings.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "net/plat_hostnet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string answer(reinterpret_cast<const char *>(data), size);
  std::vector<std::string> bindings;
  const uint32_t rc = plat_rpc_ep_parse_answer(answer, &bindings);
  if (rc == 0 && bindings.empty()) __builtin_trap();
  for (const std::string &b : bindings) {
    std::string protseq, address, endpoint;
    if (!plat_rpc_string_binding_parse(b, &protseq, &address, &endpoint)) __builtin_trap();
  }
  return 0;
}
