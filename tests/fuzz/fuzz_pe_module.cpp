// Fuzz target: message modules. The bytes are loaded as a module; its
// resource directory is listed level by level, every resource found is
// loaded, and the messages of its message table (the ids its blocks name,
// and ids around them) are read and formatted with and without inserts.
// The same bytes, as UTF-16, are also used as a format string with an
// argument array, so that inserts, !printf! forms and escapes meet the
// formatter's argument count check.
#include <cstdint>
#include <string>
#include <vector>

#include "pe/plat_module.h"

namespace {

void format_ids(plat_hmodule m, uint32_t id) {
  static const plat_format_arg kArgs[] = {plat_format_arg::str(u"one"), plat_format_arg::num(2),
                                          plat_format_arg::str8("three")};
  char16_t out[512];
  uint32_t len = 0;
  for (uint32_t d = 0; d < 3; ++d) {
    plat_format_message(PLAT_FORMAT_MESSAGE_FROM_HMODULE | PLAT_FORMAT_MESSAGE_IGNORE_INSERTS, m, id + d, 0, out,
                        512, nullptr, 0, &len);
    plat_format_message(PLAT_FORMAT_MESSAGE_FROM_HMODULE | PLAT_FORMAT_MESSAGE_ARGUMENT_ARRAY, m, id + d, 0x409,
                        out, 64, kArgs, 3, &len);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  plat_hmodule m = nullptr;
  if (plat_load_module_from_memory(data, size, &m) == 0) {
    std::vector<plat_res_id> types, names;
    std::vector<uint16_t> langs;
    plat_enum_resource_types(m, &types);
    for (size_t t = 0; t < types.size() && t < 16; ++t) {
      plat_enum_resource_names(m, types[t], &names);
      for (size_t n = 0; n < names.size() && n < 16; ++n) {
        plat_enum_resource_languages(m, types[t], names[n], &langs);
        plat_resource r;
        if (plat_find_resource(m, types[t], names[n], 0, &r) == 0 && r.size > 0) {
          volatile uint8_t sink = r.data[0] ^ r.data[r.size - 1];
          (void)sink;
        }
      }
    }
    plat_resource mt;
    if (plat_find_resource(m, plat_res_id::number(PLAT_RT_MESSAGETABLE), plat_res_id::number(1), 0, &mt) == 0 &&
        mt.size >= 16) {
      const uint32_t blocks = static_cast<uint32_t>(mt.data[0] | mt.data[1] << 8);
      for (uint32_t b = 0; b < blocks && b < 8 && 16 + 12 * b <= mt.size; ++b) {
        const uint8_t *p = mt.data + 4 + 12 * b;
        const uint32_t low = static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<uint32_t>(p[3]) << 24;
        format_ids(m, low == 0 ? 0 : low - 1);
      }
    }
    format_ids(m, 0);
    plat_free_library(m);
  }
  std::u16string text(size / 2, u'\0');
  for (size_t i = 0; i + 1 < size; i += 2) text[i / 2] = static_cast<char16_t>(data[i] | data[i + 1] << 8);
  const plat_format_arg args[] = {plat_format_arg::str(u"a"), plat_format_arg::num(0xFFFFFFFFFFull),
                                  plat_format_arg::str(nullptr), plat_format_arg::num(7)};
  char16_t out[256];
  uint32_t len = 0;
  plat_format_message(PLAT_FORMAT_MESSAGE_FROM_STRING | PLAT_FORMAT_MESSAGE_ARGUMENT_ARRAY, text.c_str(), 0, 0, out,
                      256, args, 4, &len);
  plat_format_message(PLAT_FORMAT_MESSAGE_FROM_STRING | PLAT_FORMAT_MESSAGE_IGNORE_INSERTS | 0x50, text.c_str(), 0,
                      0, out, 256, nullptr, 0, &len);
  return 0;
}
