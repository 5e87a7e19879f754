// The batch formatter: one record per completed message, appended to the
// batch buffer that goes out as the section "formatted_ts_logs". Nothing in
// a record is escaped: line bytes are copied as they are.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "ffc_collect.h"
#include "tmr_system.h"

namespace {

const char kTruncated[] = "[truncated@52810 nb=\"";
const char kMultiLine[] = "[multi-line@52810 lb=\"";
const char kBc[] = "\" bc=\"";

void put_u32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

size_t decimal_length(uint64_t v) {
  size_t n = 1;
  while (v >= 10) {
    v /= 10;
    n++;
  }
  return n;
}

uint8_t *put_decimal(uint8_t *p, uint64_t v) {
  uint8_t tmp[20];
  size_t n = 0;
  do {
    tmp[n++] = static_cast<uint8_t>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (size_t i = 0; i < n; i++) p[i] = tmp[n - 1 - i];
  return p + n;
}

uint8_t *put_bytes(uint8_t *p, const void *data, size_t n) {
  if (n != 0) std::memcpy(p, data, n);
  return p + n;
}

// A kept line clamped to the message buffer.
void line_bounds(const ffc_message_line &l, uint32_t *start, uint32_t *length) {
  *start = std::min(l.start, FFC_WINDOW_SIZE);
  *length = std::min(l.length, FFC_WINDOW_SIZE - *start);
}

// Bytes past a record that the common record may write over (they belong
// to no record until the next one is written there).
constexpr size_t kSlack = 64;

// Room for a record of `record` bytes at the end of the batch, and the
// slack after it.
uint8_t *batch_room(ffc_batch_buffer *buf, size_t record) {
  if (buf->used + record + kSlack > buf->capacity) {
    const size_t need = buf->used + record + kSlack;
    uint8_t *grown = static_cast<uint8_t *>(std::realloc(buf->data, need));
    if (grown == nullptr) tmr_system_out_of_memory("realloc()");
    buf->data = grown;
    buf->capacity = need;
  }
  return buf->data + buf->used;
}

// Copies n bytes from a source that has at least kSlack readable bytes when
// n is that small: a copy of fixed size, which the compiler writes out in
// place of a call; the bytes past n land in the slack.
static_assert(sizeof(ffc_message::time_text) <= kSlack && FFC_NAME_SIZE >= kSlack);
inline uint8_t *put_short(uint8_t *p, const void *data, size_t n) {
  if (n <= kSlack) std::memcpy(p, data, kSlack);
  else std::memcpy(p, data, n);
  return p + n;
}

}  // namespace

bool ffc_batch_format(collect_batch *batch, const ffc_message *msg) {
  ffc_batch_buffer *buf = batch->buffer;
  const std::string &app = *msg->application_name;
  const size_t file_len = msg->file_name_length;
  const size_t kept = msg->lines.size();
  // What was not kept: line bytes, and the space that would have joined
  // each line not kept.
  const uint64_t lines_dropped = msg->lines_seen > kept ? msg->lines_seen - kept : 0;
  const uint64_t bytes_dropped =
      msg->total_length > msg->kept_length ? msg->total_length - msg->kept_length : 0;
  const bool truncated = msg->total_length >= FFC_MESSAGE_KEEP || lines_dropped > 0;
  const uint64_t dropped = truncated ? bytes_dropped + lines_dropped : 0;

  if (kept <= 1 && !truncated) {
    // The common record, one line and no elements, written directly.
    uint32_t s = 0, n = 0;
    if (kept == 1) line_bounds(msg->lines[0], &s, &n);
    const size_t rest = app.size() + 1 + file_len + 1 + n;
    const size_t record = 4 + msg->time_length + 4 + rest;
    uint8_t *p = batch_room(buf, record);
    put_u32(p, static_cast<uint32_t>(msg->time_length));
    std::memcpy(p + 4, msg->time_text, sizeof msg->time_text);  // into the record or the slack
    p += 4 + msg->time_length;
    put_u32(p, static_cast<uint32_t>(rest));
    p = put_bytes(p + 4, app.data(), app.size());
    *p++ = '\t';
    p = put_short(p, msg->file_name, file_len);
    *p++ = '\t';
    put_bytes(p, msg->data + s, n);
    buf->used += record;
    batch->count++;
    return batch->count >= batch->limit || buf->used >= batch->byte_limit;
  }

  // The size of the record, to grow the buffer once.
  size_t text = app.size() + 1 + file_len + 1;
  for (const ffc_message_line &l : msg->lines) {
    uint32_t s, n;
    line_bounds(l, &s, &n);
    text += n;
  }
  if (kept >= 2) text += kept - 1;
  size_t elements = 0;
  if (truncated) elements += sizeof kTruncated - 1 + decimal_length(dropped) + 2;
  if (kept >= 2) {
    elements += sizeof kMultiLine - 1 + sizeof kBc - 1 + std::strlen(msg->line_end) + 2;
    uint64_t e = app.size() + 1 + file_len + 1;
    for (size_t i = 0; i < kept; i++) {
      uint32_t s, n;
      line_bounds(msg->lines[i], &s, &n);
      e += (i == 0 ? 0 : 1) + n;
      elements += decimal_length(e) + (i == 0 ? 0 : 1);
    }
  }
  const size_t rest = elements + text;
  const size_t record = 4 + msg->time_length + 4 + rest;
  uint8_t *p = batch_room(buf, record);
  put_u32(p, static_cast<uint32_t>(msg->time_length));
  p = put_bytes(p + 4, msg->time_text, msg->time_length);
  put_u32(p, static_cast<uint32_t>(rest));
  p += 4;
  if (truncated) {
    p = put_bytes(p, kTruncated, sizeof kTruncated - 1);
    p = put_decimal(p, dropped);
    *p++ = '"';
    *p++ = ']';
  }
  if (kept >= 2) {
    p = put_bytes(p, kMultiLine, sizeof kMultiLine - 1);
    uint64_t e = app.size() + 1 + file_len + 1;
    for (size_t i = 0; i < kept; i++) {
      uint32_t s, n;
      line_bounds(msg->lines[i], &s, &n);
      e += (i == 0 ? 0 : 1) + n;
      if (i != 0) *p++ = ',';
      p = put_decimal(p, e);
    }
    p = put_bytes(p, kBc, sizeof kBc - 1);
    p = put_bytes(p, msg->line_end, std::strlen(msg->line_end));
    *p++ = '"';
    *p++ = ']';
  }
  p = put_bytes(p, app.data(), app.size());
  *p++ = '\t';
  p = put_bytes(p, msg->file_name, file_len);
  *p++ = '\t';
  for (size_t i = 0; i < kept; i++) {
    uint32_t s, n;
    line_bounds(msg->lines[i], &s, &n);
    if (i != 0) *p++ = ' ';
    p = put_bytes(p, msg->data + s, n);
  }
  buf->used += record;
  batch->count++;
  return batch->count >= batch->limit || buf->used >= batch->byte_limit;
}
