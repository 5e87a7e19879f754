// The EVT file format over a byte range: header, end-of-file record, the
// ring of records and their checks. No I/O: the reader maps the file and
// the fuzz target hands in bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

inline constexpr uint32_t EVT_HEADER_SIZE = 0x30;
inline constexpr uint32_t EVT_EOF_SIZE = 0x28;
inline constexpr uint32_t EVT_RECORD_FIXED = 56;
inline constexpr uint32_t EVT_SIGNATURE = 0x654C664C;  // "LfLe"

// Header flags.
inline constexpr uint32_t EVT_FLAG_DIRTY = 0x1;
inline constexpr uint32_t EVT_FLAG_WRAP = 0x2;
inline constexpr uint32_t EVT_FLAG_LOGFULL = 0x4;
inline constexpr uint32_t EVT_FLAG_ARCHIVE = 0x8;

// Where the log stands.
struct evt_state {
  uint32_t start = EVT_HEADER_SIZE;  // offset of the oldest record
  uint32_t end = EVT_HEADER_SIZE;    // offset of the end-of-file record
  uint32_t current = 1;              // number the next record gets
  uint32_t oldest = 0;               // number of the oldest record, 0: none
  uint32_t max_size = 0;
  uint32_t flags = 0;
  uint32_t retention = 0;
  uint32_t ring = 0;  // end of the ring: the file size
};

// Reads the state: the header, and the end-of-file record it names (or, when
// the header is dirty or does not match, the valid end-of-file record found
// in the file). 0 or 1500.
uint32_t evt_read_state(const uint8_t *data, size_t size, evt_state *out);

// Copies n bytes of the ring starting at offset (wrapping from the end of
// the file to the end of the header). False when out of range.
bool evt_ring_copy(const uint8_t *data, const evt_state &st, uint32_t offset, uint32_t n,
                   uint8_t *out);
// The offset n bytes after offset in the ring.
uint32_t evt_ring_advance(const evt_state &st, uint32_t offset, uint32_t n);
// The offset n bytes before offset in the ring.
uint32_t evt_ring_back(const evt_state &st, uint32_t offset, uint32_t n);

// Checks a whole record (copied out of the ring): lengths at both ends,
// signature, the names, strings, SID and data inside it. 0 or 1500.
uint32_t evt_check_record(const uint8_t *rec, uint32_t length);

// The record at offset: its length (from the ring) checked against the
// ring's space; the record copied into *out and checked. 0 or 1500.
uint32_t evt_record_at(const uint8_t *data, const evt_state &st, uint32_t offset,
                       std::vector<uint8_t> *out);

// Number of bytes the ring holds from start to end (the records).
uint32_t evt_used(const evt_state &st);

// Little-endian helpers.
inline uint32_t evt_u32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline uint16_t evt_u16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline void evt_put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void evt_put16(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// The 48-byte header and the 40-byte end-of-file record of a state.
void evt_make_header(const evt_state &st, uint8_t out[EVT_HEADER_SIZE]);
void evt_make_eof(const evt_state &st, uint8_t out[EVT_EOF_SIZE]);
