// The EVT format over bytes: state, ring arithmetic and record checks.
#include "eventlog/evt_file.h"

#include <cstring>

#include "kobj/plat_winerr.h"

namespace {

constexpr uint32_t kEof1 = 0x11111111, kEof2 = 0x22222222, kEof3 = 0x33333333,
                   kEof4 = 0x44444444;

// Bytes available to records: the file size minus the 48-byte header, e.g. a 0x100-byte file gives
// 0xD0.
uint32_t ring_size(const evt_state &st) { return st.ring - EVT_HEADER_SIZE; }

bool in_ring(const evt_state &st, uint32_t off) { return off >= EVT_HEADER_SIZE && off < st.ring; }

// An end-of-file record at offset; true when its signature and sizes hold.
bool eof_at(const uint8_t *data, const evt_state &ring, uint32_t off, uint8_t eof[EVT_EOF_SIZE]) {
  // The copy goes through the ring, so an end-of-file record split by the wrap is reassembled
  // before its fields are read.
  if (!in_ring(ring, off) || !evt_ring_copy(data, ring, off, EVT_EOF_SIZE, eof)) return false;
  // Only the lengths at both ends and the four marker words are checked here; the start, end,
  // current and oldest fields at bytes 20 to 35 are left to the caller.
  return evt_u32(eof) == EVT_EOF_SIZE && evt_u32(eof + 4) == kEof1 && evt_u32(eof + 8) == kEof2 &&
         evt_u32(eof + 12) == kEof3 && evt_u32(eof + 16) == kEof4 && evt_u32(eof + 36) == EVT_EOF_SIZE;
}

// Whether a UTF-16 text starting at *at ends inside [.., limit); moves *at
// past its terminator.
bool text_end(const uint8_t *rec, uint32_t *at, uint32_t limit) {
  // Steps two bytes at a time from *at; p + 1 < limit keeps both bytes of a candidate terminator
  // below limit.
  for (uint32_t p = *at; p + 1 < limit; p += 2)
    if (rec[p] == 0 && rec[p + 1] == 0) {
      *at = p + 2;
      return true;
    }
  return false;
}

}  // namespace

uint32_t evt_ring_advance(const evt_state &st, uint32_t offset, uint32_t n) {
  const uint64_t r = ring_size(st);
  if (r == 0) return offset;
  // Works relative to the header end in 64 bits, so offset + n cannot overflow. With r = 0xD0,
  // offset 0xF0 and n 0x20, (0xC0 + 0x20) % 0xD0 = 0x10, which gives 0x40.
  return static_cast<uint32_t>((uint64_t{offset} - EVT_HEADER_SIZE + n) % r + EVT_HEADER_SIZE);
}

uint32_t evt_ring_back(const evt_state &st, uint32_t offset, uint32_t n) {
  const uint64_t r = ring_size(st);
  if (r == 0) return offset;
  // Reducing n % r first keeps r - n % r non-negative. With offset 0x40 and n 0x20, (0x10 + 0xD0 -
  // 0x20) % 0xD0 = 0xC0, which gives 0xF0.
  return static_cast<uint32_t>((uint64_t{offset} - EVT_HEADER_SIZE + r - n % r) % r + EVT_HEADER_SIZE);
}

uint32_t evt_used(const evt_state &st) {
  const uint64_t r = ring_size(st);
  if (r == 0) return 0;
  // Equal start and end give 0.
  return static_cast<uint32_t>((uint64_t{st.end} + r - st.start) % r);
}

bool evt_ring_copy(const uint8_t *data, const evt_state &st, uint32_t offset, uint32_t n, uint8_t *out) {
  if (!in_ring(st, offset) || n > ring_size(st)) return false;
  // The first piece runs at most to the file end; because n is at most r, the remainder taken from
  // the header end fits in the ring.
  const uint32_t first = st.ring - offset < n ? st.ring - offset : n;
  std::memcpy(out, data + offset, first);
  if (first < n) std::memcpy(out + first, data + EVT_HEADER_SIZE, n - first);
  return true;
}

uint32_t evt_read_state(const uint8_t *data, size_t size, evt_state *out) {
  // The upper bound lets the size be stored in the 32-bit ring field.
  if (data == nullptr || size < EVT_HEADER_SIZE + EVT_EOF_SIZE || size > 0xFFFFFFFFu)
    return PLAT_ERROR_EVENTLOG_FILE_CORRUPT;
  if (evt_u32(data) != EVT_HEADER_SIZE || evt_u32(data + 4) != EVT_SIGNATURE ||
      evt_u32(data + 8) != 1 || evt_u32(data + 44) != EVT_HEADER_SIZE)
    return PLAT_ERROR_EVENTLOG_FILE_CORRUPT;
  evt_state st;
  st.ring = static_cast<uint32_t>(size);
  st.start = evt_u32(data + 16);
  st.end = evt_u32(data + 20);
  st.current = evt_u32(data + 24);
  st.oldest = evt_u32(data + 28);
  st.max_size = evt_u32(data + 32);
  st.flags = evt_u32(data + 36);
  st.retention = evt_u32(data + 40);
  uint8_t eof[EVT_EOF_SIZE];
  // Fast path: a header that is not dirty is accepted only when an end-of-file record sits at its
  // end offset and repeats its start and end.
  const bool clean = !(st.flags & EVT_FLAG_DIRTY);
  if (clean && in_ring(st, st.start) && eof_at(data, st, st.end, eof) && evt_u32(eof + 20) == st.start &&
      evt_u32(eof + 24) == st.end) {
    *out = st;
    return 0;
  }
  // Dirty or inconsistent: the end-of-file record that names itself is the
  // truth (the newest one when the file holds old copies).
  bool found = false;
  // Keeps the header's max_size, flags, retention and ring; only start, end, current and oldest
  // come from the chosen record.
  evt_state best = st;
  // Each 4-byte-aligned offset whose word equals the record length is a candidate.
  for (uint32_t off = EVT_HEADER_SIZE; off + 4 <= st.ring; off += 4) {
    if (evt_u32(data + off) != EVT_EOF_SIZE) continue;
    // A candidate must name its own offset as end and a start inside the ring.
    if (!eof_at(data, st, off, eof) || evt_u32(eof + 24) != off || !in_ring(st, evt_u32(eof + 20)))
      continue;
    const uint32_t current = evt_u32(eof + 28);
    // Serial comparison that survives counter wraparound. If best.current is 5 and current is 3, 3
    // - 5 is 0xFFFFFFFE, so the candidate is skipped; an equal value replaces best.
    if (found && current - best.current > 0x7FFFFFFFu) continue;  // older copy
    found = true;
    best.start = evt_u32(eof + 20);
    best.end = off;
    best.current = current;
    best.oldest = evt_u32(eof + 32);
  }
  if (!found) return PLAT_ERROR_EVENTLOG_FILE_CORRUPT;
  *out = best;
  return 0;
}

uint32_t evt_check_record(const uint8_t *rec, uint32_t len) {
  const uint32_t kCorrupt = PLAT_ERROR_EVENTLOG_FILE_CORRUPT;
  if (len < EVT_RECORD_FIXED + 4 || evt_u32(rec) != len || evt_u32(rec + 4) != EVT_SIGNATURE ||
      evt_u32(rec + len - 4) != len)
    return kCorrupt;
  // Texts and blobs must stop before the trailing length copy.
  const uint32_t limit = len - 4;
  uint32_t at = EVT_RECORD_FIXED;
  // The source and computer names follow the fixed part back to back.
  if (!text_end(rec, &at, limit) || !text_end(rec, &at, limit)) return kCorrupt;  // source, computer
  const uint16_t nstrings = evt_u16(rec + 26);
  const uint32_t str_off = evt_u32(rec + 36), sid_len = evt_u32(rec + 40), sid_off = evt_u32(rec + 44),
                 data_len = evt_u32(rec + 48), data_off = evt_u32(rec + 52);
  if (str_off < EVT_RECORD_FIXED || str_off > limit) return kCorrupt;
  uint32_t s = str_off;
  for (uint16_t i = 0; i < nstrings; ++i)
    if (!text_end(rec, &s, limit)) return kCorrupt;
  // The SID range is checked only when its length is nonzero; writing limit - sid_off avoids
  // overflow.
  if (sid_len != 0 && (sid_off < EVT_RECORD_FIXED || sid_off > limit || sid_len > limit - sid_off))
    return kCorrupt;
  // The data offset is checked even when data_len is 0.
  if (data_off < EVT_RECORD_FIXED || data_off > limit || data_len > limit - data_off) return kCorrupt;
  return 0;
}

uint32_t evt_record_at(const uint8_t *data, const evt_state &st, uint32_t offset,
                       std::vector<uint8_t> *out) {
  uint8_t lb[4];
  if (!evt_ring_copy(data, st, offset, 4, lb)) return PLAT_ERROR_EVENTLOG_FILE_CORRUPT;
  const uint32_t len = evt_u32(lb);
  // The record must end before the end-of-file record.
  const uint64_t r = ring_size(st);
  // Distance forward from offset to the end-of-file record. With r = 0xD0, end 0x40 and offset
  // 0xF0, room is 0x20, too small for any record; offset equal to end gives 0.
  const uint32_t room = static_cast<uint32_t>((uint64_t{st.end} + r - offset) % r);
  if (len < EVT_RECORD_FIXED + 4 || len > room) return PLAT_ERROR_EVENTLOG_FILE_CORRUPT;
  out->resize(len);
  if (!evt_ring_copy(data, st, offset, len, out->data())) return PLAT_ERROR_EVENTLOG_FILE_CORRUPT;
  return evt_check_record(out->data(), len);
}

void evt_make_header(const evt_state &st, uint8_t out[EVT_HEADER_SIZE]) {
  // The word at byte 12 is written as 1, though evt_read_state does not check it.
  const uint32_t v[12] = {EVT_HEADER_SIZE, EVT_SIGNATURE, 1, 1, st.start, st.end,
                          st.current, st.oldest, st.max_size, st.flags, st.retention,
                          EVT_HEADER_SIZE};
  for (int i = 0; i < 12; ++i) evt_put32(out + 4 * i, v[i]);
}

void evt_make_eof(const evt_state &st, uint8_t out[EVT_EOF_SIZE]) {
  // The layout matches what eof_at checks and evt_read_state reads back.
  const uint32_t v[10] = {EVT_EOF_SIZE, kEof1, kEof2, kEof3, kEof4, st.start, st.end,
                          st.current, st.oldest, EVT_EOF_SIZE};
  for (int i = 0; i < 10; ++i) evt_put32(out + 4 * i, v[i]);
}
