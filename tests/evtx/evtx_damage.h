// Helpers of the EVTX tests that change bytes of a written file: little-
// endian fields, and chunk checksums made right again after a change, so
// that the change itself is what the reader meets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "evtx/plat_evtx.h"

inline void put32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t get32(const std::vector<uint8_t> &b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
inline void put64(std::vector<uint8_t> &b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint64_t get64(const std::vector<uint8_t> &b, size_t at) {
  return get32(b, at) | (static_cast<uint64_t>(get32(b, at + 4)) << 32);
}

inline void reseal_chunk_header(std::vector<uint8_t> &img, size_t chunk) {
  size_t c = PLAT_EVTX_HEADER_SIZE + chunk * PLAT_EVTX_CHUNK_SIZE;
  std::vector<uint8_t> h(img.begin() + static_cast<long>(c), img.begin() + static_cast<long>(c) + 120);
  h.insert(h.end(), img.begin() + static_cast<long>(c) + 128, img.begin() + static_cast<long>(c) + 512);
  put32(img, c + 124, plat_evtx_crc32(h.data(), h.size()));
}

inline void reseal_chunk(std::vector<uint8_t> &img, size_t chunk) {
  size_t c = PLAT_EVTX_HEADER_SIZE + chunk * PLAT_EVTX_CHUNK_SIZE;
  uint32_t free_off = get32(img, c + 48);
  put32(img, c + 52, plat_evtx_crc32(img.data() + c + 512, free_off - 512));
  reseal_chunk_header(img, chunk);
}
