// gzx: gzip reading with checkpoints (see ffc_gzindex.h). The member
// layout read here is the gzip file format: a 10-byte header (magic 1F 8B,
// method 8, flags, time, extra flags, system), optional extra field, name,
// comment and header check, then raw deflate data and an 8-byte trailer
// (CRC-32 and length modulo 2^32 of the member's content).
#include "ffc_gzindex.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "ffc_ring.h"

namespace {

constexpr size_t kIn = 64 * 1024;    // compressed input buffer
constexpr size_t kOut = 128 * 1024;  // content handed out a piece at a time
constexpr size_t kWindow = 32 * 1024;
constexpr int64_t kMaxSpan = INT64_MAX / 8;

enum class mode { look, data, end };

struct checkpoint {
  int64_t out;        // content offset
  int64_t in;         // file offset: a member header, or the next whole byte
  int bits;           // bits of the byte before `in` still to be inflated
  bool member_start;  // `in` is a member header; nothing else is used
  int64_t member_out;  // content offset of the member's start
  uLong crc;           // the member's check values up to here
  uint32_t len;
  std::vector<unsigned char> window;  // the member's last bytes, up to 32 KiB
};

}  // namespace

struct gzx_reader {
  int fd = -1;
  z_stream zs{};
  bool zs_ready = false;
  unsigned char *in = nullptr;
  int64_t in_end = 0;  // file offset just past the buffered input
  // A single raw deflate stream (a zip entry) instead of gzip members: its
  // compressed bytes end at in_limit, and its content has these values.
  bool raw = false;
  int64_t in_start = 0;
  int64_t in_limit = INT64_MAX;
  uint32_t raw_crc = 0;
  int64_t raw_size = 0;
  bool eof = false;
  unsigned char *out = nullptr;
  size_t out_next = 0;
  size_t out_have = 0;
  int64_t produced = 0;  // content offset just past the decompressed bytes
  int64_t member_out = 0;  // content offset of the member's start
  mode m = mode::look;
  uLong crc = 0;
  uint32_t len = 0;
  // The member's last bytes, for the windows of checkpoints.
  ffc_byte_ring win{nullptr, 0, 0, 0};
  std::vector<checkpoint> points;
  size_t max_points = 0;
  int64_t span = 0;
  uint64_t resumes = 0;
  uint64_t inflated = 0;
};

namespace {

// Reads more input after what is buffered; false on a read error.
bool fill(gzx_reader *r) {
  z_stream &zs = r->zs;
  if (zs.avail_in > 0 && zs.next_in != r->in) memmove(r->in, zs.next_in, zs.avail_in);
  zs.next_in = r->in;
  while (!r->eof && zs.avail_in < kIn) {
    const size_t room = static_cast<size_t>(
        std::min<int64_t>(static_cast<int64_t>(kIn - zs.avail_in), r->in_limit - r->in_end));
    if (room == 0) {
      r->eof = true;
      break;
    }
    ssize_t n = pread(r->fd, r->in + zs.avail_in, room, static_cast<off_t>(r->in_end));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      r->eof = true;
      break;
    }
    zs.avail_in += static_cast<uInt>(n);
    r->in_end += n;
    // One read per call is enough unless nothing at all arrived.
    break;
  }
  return true;
}

// Makes at least `need` bytes available when the file has them.
bool have_input(gzx_reader *r, size_t need) {
  while (r->zs.avail_in < need && !r->eof)
    if (!fill(r)) return false;
  return true;
}

int64_t in_offset(const gzx_reader *r) { return r->in_end - r->zs.avail_in; }

void win_reset(gzx_reader *r) { ffc_ring_clear(&r->win); }

void win_add(gzx_reader *r, const unsigned char *p, size_t n) { ffc_ring_append(&r->win, p, n); }

// Adds a checkpoint when the content has moved a span past the last one;
// a full index keeps every other checkpoint and doubles the span.
void maybe_add_point(gzx_reader *r, bool member_start, int bits) {
  const checkpoint &last = r->points.back();
  if (r->produced < last.out + r->span) return;
  if (r->points.size() >= r->max_points) {
    if (r->max_points < 2) return;
    size_t kept = 1;  // the first one stays where it is
    for (size_t i = 2; i < r->points.size(); i += 2) r->points[kept++] = std::move(r->points[i]);
    r->points.resize(kept);
    r->span = std::min(r->span * 2, kMaxSpan);
    if (r->produced < r->points.back().out + r->span) return;
  }
  checkpoint cp;
  cp.out = r->produced;
  cp.in = in_offset(r);
  cp.bits = bits;
  cp.member_start = member_start;
  cp.member_out = r->member_out;
  cp.crc = r->crc;
  cp.len = r->len;
  if (!member_start) {
    cp.window.resize(r->win.fill);
    ffc_ring_copy(&r->win, r->win.fill, cp.window.data(), r->win.fill);
  }
  r->points.push_back(std::move(cp));
}

uint32_t get32(const unsigned char *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Parses the member header at the input; false for anything the library
// would refuse or that does not fit the input buffer.
bool read_header(gzx_reader *r) {
  if (!have_input(r, kIn)) return false;
  const unsigned char *p = r->zs.next_in;
  const size_t n = r->zs.avail_in;
  if (n < 10 || p[0] != 0x1F || p[1] != 0x8B || p[2] != 8 || (p[3] & 0xE0) != 0) return false;
  const unsigned flags = p[3];
  size_t at = 10;
  if (flags & 4) {
    if (n - at < 2) return false;
    const size_t xlen = p[at] | static_cast<size_t>(p[at + 1]) << 8;
    at += 2;
    if (n - at < xlen) return false;
    at += xlen;
  }
  for (unsigned bit : {8u, 16u}) {
    if (!(flags & bit)) continue;
    const void *zero = memchr(p + at, 0, n - at);
    if (zero == nullptr) return false;
    at = static_cast<size_t>(static_cast<const unsigned char *>(zero) - p) + 1;
  }
  if (flags & 2) {
    if (n - at < 2) return false;
    const uLong check = crc32(0L, p, static_cast<uInt>(at)) & 0xFFFF;
    if (check != (p[at] | static_cast<uLong>(p[at + 1]) << 8)) return false;
    at += 2;
  }
  r->zs.next_in += at;
  r->zs.avail_in -= static_cast<uInt>(at);
  if (inflateReset(&r->zs) != Z_OK) return false;
  r->crc = crc32(0L, Z_NULL, 0);
  r->len = 0;
  r->member_out = r->produced;
  win_reset(r);
  r->m = mode::data;
  return true;
}

// The member's trailer after its deflate data.
bool read_trailer(gzx_reader *r) {
  if (!have_input(r, 8) || r->zs.avail_in < 8) return false;
  const unsigned char *p = r->zs.next_in;
  if (get32(p) != static_cast<uint32_t>(r->crc) || get32(p + 4) != r->len) return false;
  r->zs.next_in += 8;
  r->zs.avail_in -= 8;
  r->m = mode::look;
  return true;
}

// The end of a zip entry's deflate stream: its check value, content size
// and compressed size must be the ones its archive states.
bool raw_end(gzx_reader *r) {
  if (static_cast<uint32_t>(r->crc) != r->raw_crc || r->produced != r->raw_size ||
      in_offset(r) != r->in_limit)
    return false;
  r->m = mode::end;
  return true;
}

// Whether another member follows; bytes that are no member end the
// content, as with the library's stream.
bool look(gzx_reader *r) {
  if (r->zs.avail_in < 2 && !have_input(r, 2)) return false;
  const unsigned char *p = r->zs.next_in;
  if (r->zs.avail_in >= 2 && p[0] == 0x1F && p[1] == 0x8B) {
    maybe_add_point(r, true, 0);
    return read_header(r);
  }
  r->m = mode::end;
  return true;
}

// Decompresses into the output buffer until it is full or the member ends
// (the trailer is checked before the piece is handed out). Pieces lie at
// multiples of the buffer size from the member's start, also after a
// resume, so that a failure cuts the content where the library's stream
// cuts it.
bool inflate_piece(gzx_reader *r) {
  z_stream &zs = r->zs;
  zs.next_out = r->out;
  zs.avail_out = static_cast<uInt>(kOut - static_cast<size_t>((r->produced - r->member_out) %
                                                              static_cast<int64_t>(kOut)));
  while (zs.avail_out > 0) {
    // Without input inflate may still end the stream (a zip entry's data
    // ends with the stream's last bits); it fails below when it cannot.
    if (zs.avail_in == 0 && !r->eof && !fill(r)) return false;
    unsigned char *start = zs.next_out;
    const int ret = inflate(&zs, Z_BLOCK);
    const size_t n = static_cast<size_t>(zs.next_out - start);
    if (n > 0) {
      r->crc = crc32(r->crc, start, static_cast<uInt>(n));
      r->len += static_cast<uint32_t>(n);
      win_add(r, start, n);
      r->out_have += n;
      r->produced += static_cast<int64_t>(n);
      r->inflated += n;
    }
    if (ret == Z_STREAM_END) return r->raw ? raw_end(r) : read_trailer(r);
    if (ret != Z_OK && ret != Z_BUF_ERROR) return false;
    if (ret == Z_BUF_ERROR && n == 0 && (zs.avail_in > 0 || r->eof)) return false;
    // At the end of a block that is not the last one.
    if ((zs.data_type & 128) && !(zs.data_type & 64)) maybe_add_point(r, false, zs.data_type & 7);
  }
  return true;
}

// Fills the output buffer with the next piece; false when the reader
// cannot go on (the piece is dropped). At the end of the content the
// buffer stays empty.
bool fetch(gzx_reader *r) {
  r->out_next = 0;
  r->out_have = 0;
  while (r->out_have == 0 && r->m != mode::end) {
    if (r->m == mode::look) {
      if (!look(r)) return false;
      continue;
    }
    const int64_t before = r->produced;
    if (!inflate_piece(r)) {
      r->produced = before;
      r->out_have = 0;
      return false;
    }
  }
  return true;
}

// Starts decompressing again at a checkpoint.
bool resume(gzx_reader *r, const checkpoint &cp) {
  r->out_next = 0;
  r->out_have = 0;
  r->zs.next_in = r->in;
  r->zs.avail_in = 0;
  r->in_end = cp.in;
  r->eof = false;
  r->produced = cp.out;
  if (cp.member_start) {
    r->m = mode::look;
    return true;
  }
  if (inflateReset(&r->zs) != Z_OK) return false;
  if (cp.bits > 0) {
    unsigned char byte = 0;
    ssize_t n;
    do n = pread(r->fd, &byte, 1, static_cast<off_t>(cp.in - 1));
    while (n < 0 && errno == EINTR);
    if (n != 1) return false;
    if (inflatePrime(&r->zs, cp.bits, byte >> (8 - cp.bits)) != Z_OK) return false;
  }
  if (!cp.window.empty() &&
      inflateSetDictionary(&r->zs, cp.window.data(), static_cast<uInt>(cp.window.size())) != Z_OK)
    return false;
  r->crc = cp.crc;
  r->len = cp.len;
  r->member_out = cp.member_out;
  win_reset(r);
  if (!cp.window.empty()) win_add(r, cp.window.data(), cp.window.size());
  r->m = mode::data;
  return true;
}

}  // namespace

gzx_reader *gzx_open_deflate(int fd, const gzx_deflate_entry &entry, gzx_index_limits limits) {
  if (entry.offset < 0 || entry.compressed_size < 0 || entry.size < 0 ||
      entry.compressed_size > INT64_MAX - entry.offset)
    return nullptr;
  gzx_reader *r = gzx_open(fd, limits);
  if (r == nullptr) return nullptr;
  r->raw = true;
  r->in_start = entry.offset;
  r->in_limit = entry.offset + entry.compressed_size;
  r->raw_crc = entry.crc;
  r->raw_size = entry.size;
  // The stream's start: a checkpoint without a window.
  checkpoint &first = r->points.front();
  first.member_start = false;
  first.in = entry.offset;
  first.crc = crc32(0L, Z_NULL, 0);
  if (!resume(r, first)) {
    gzx_close(r);
    return nullptr;
  }
  return r;
}

gzx_reader *gzx_open(int fd, gzx_index_limits limits) {
  auto *r = new (std::nothrow) gzx_reader();
  if (r == nullptr) return nullptr;
  r->fd = fd;
  r->in = static_cast<unsigned char *>(malloc(kIn));
  r->out = static_cast<unsigned char *>(malloc(kOut));
  r->win.buf = static_cast<unsigned char *>(malloc(kWindow));
  r->win.cap = kWindow;
  r->zs_ready = r->in != nullptr && inflateInit2(&r->zs, -15) == Z_OK;
  if (!r->zs_ready || r->out == nullptr || r->win.buf == nullptr) {
    gzx_close(r);
    return nullptr;
  }
  r->zs.next_in = r->in;
  r->max_points = std::max<size_t>(limits.max_points, 1);
  r->span = limits.max_points == 0 ? kMaxSpan : std::clamp<int64_t>(limits.span, 1, kMaxSpan);
  checkpoint first{};
  first.member_start = true;
  r->points.push_back(std::move(first));
  return r;
}

void gzx_close(gzx_reader *r) {
  if (r == nullptr) return;
  if (r->zs_ready) inflateEnd(&r->zs);
  free(r->in);
  free(r->out);
  free(r->win.buf);
  delete r;
}

int64_t gzx_read(gzx_reader *r, char *buf, size_t len) {
  if (r->out_have == 0) {
    if (r->m == mode::end) return 0;
    if (!fetch(r)) return -1;
    if (r->out_have == 0) return 0;
  }
  const size_t n = std::min(len, r->out_have);
  memcpy(buf, r->out + r->out_next, n);
  r->out_next += n;
  r->out_have -= n;
  return static_cast<int64_t>(n);
}

int64_t gzx_tell(const gzx_reader *r) {
  return r->produced - static_cast<int64_t>(r->out_have);
}

bool gzx_seek(gzx_reader *r, int64_t target) {
  if (target < 0) return false;
  // The last checkpoint at or before the target.
  auto it = std::upper_bound(r->points.begin(), r->points.end(), target,
                             [](int64_t t, const checkpoint &cp) { return t < cp.out; });
  const checkpoint &cp = *(it - 1);
  const int64_t at = gzx_tell(r);
  if (target < at || cp.out > at) {
    if (!resume(r, cp)) return false;
    if (cp.out > 0) r->resumes++;
  }
  while (gzx_tell(r) < target) {
    if (r->out_have == 0) {
      if (r->m == mode::end) return true;
      if (!fetch(r)) return false;
      continue;
    }
    const size_t n = static_cast<size_t>(std::min<int64_t>(target - gzx_tell(r),
                                                           static_cast<int64_t>(r->out_have)));
    r->out_next += n;
    r->out_have -= n;
  }
  return true;
}

gzx_stats gzx_reader_stats(const gzx_reader *r) {
  gzx_stats s{};
  s.points = r->points.size();
  for (const checkpoint &cp : r->points) s.window_bytes += cp.window.size();
  s.resumes = r->resumes;
  s.inflated = r->inflated;
  return s;
}
