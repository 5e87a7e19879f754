// A ring of the last bytes that went through a stream: `cap` bytes at
// `buf`, `head` the index of the next byte to write, `fill` how many are
// held (at most cap).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>

struct ffc_byte_ring {
  unsigned char *buf;
  size_t cap;
  size_t head;
  size_t fill;
};

inline void ffc_ring_clear(ffc_byte_ring *r) {
  r->head = 0;
  r->fill = 0;
}

inline void ffc_ring_append(ffc_byte_ring *r, const void *data, size_t n) {
  const auto *p = static_cast<const unsigned char *>(data);
  if (n >= r->cap) {
    memcpy(r->buf, p + n - r->cap, r->cap);
    r->head = 0;
    r->fill = r->cap;
    return;
  }
  const size_t first = std::min(n, r->cap - r->head);
  memcpy(r->buf + r->head, p, first);
  memcpy(r->buf, p + first, n - first);
  r->head = (r->head + n) % r->cap;
  r->fill = std::min(r->cap, r->fill + n);
}

// Copies n bytes that start `behind` bytes before the head (n <= behind
// <= fill).
inline void ffc_ring_copy(const ffc_byte_ring *r, size_t behind, void *out, size_t n) {
  auto *o = static_cast<unsigned char *>(out);
  const size_t at = (r->head + r->cap - behind) % r->cap;
  const size_t first = std::min(n, r->cap - at);
  memcpy(o, r->buf + at, first);
  memcpy(o + first, r->buf, n - first);
}
