// Little-endian integers as the event-log formats store them (EVTX files,
// binary XML, WEVT_TEMPLATE resources): readers and writers over raw bytes.
// The caller checks that the bytes are there.
#pragma once

#include <cstdint>

inline uint16_t evtx_rd16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t evtx_rd32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t evtx_rd64(const uint8_t *p) {
  return static_cast<uint64_t>(evtx_rd32(p)) | (static_cast<uint64_t>(evtx_rd32(p + 4)) << 32);
}
inline void evtx_wr16(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void evtx_wr32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void evtx_wr64(uint8_t *p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
