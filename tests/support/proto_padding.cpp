#include "proto_padding.h"

namespace cvtest {

std::string padding_field(size_t size) {
  std::string out = "\xc2\x3e";  // key of field 1000, wire type 2
  for (size_t v = size;; v >>= 7) {
    unsigned char b = static_cast<unsigned char>(v & 0x7f);
    if (v >= 0x80) b |= 0x80;
    out += static_cast<char>(b);
    if (v < 0x80) break;
  }
  out.append(size, 'p');
  return out;
}

}  // namespace cvtest
