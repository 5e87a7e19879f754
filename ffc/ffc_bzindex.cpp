// bzx: bzip2 reading with checkpoints (see ffc_bzindex.h). The layout used
// here is the bzip2 file format: a stream is "BZh" and a block size digit,
// then blocks, each starting with the 48-bit magic 0x314159265359 and its
// 32-bit check, then the end magic 0x177245385090 and the stream's
// combined check (each block's check folded in: rotate left by one, xor),
// padded to a whole byte. Bits are read most significant first. A file
// may hold several streams one after another.
#include "ffc_bzindex.h"

#include <bzlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {

constexpr uint64_t kBlockMagic = 0x314159265359ULL;
constexpr uint64_t kEndMagic = 0x177245385090ULL;
constexpr size_t kIn = 64 * 1024;    // file bytes buffered
constexpr size_t kFeed = 64 * 1024;  // bytes handed to the decoder at a time
// A magic is looked at only with its check behind it: 80 bits from a bit
// offset within the first byte reach 10 bytes further.
constexpr int64_t kMagicReach = 11;
constexpr int64_t kMaxSpan = INT64_MAX / 8;

enum class magic { none, block, end };
enum class state { fresh, run, ended, stopped };
enum class fed { some, at_candidate, none };

struct point {
  int64_t bit;   // file bit offset of the block's magic
  int64_t out;   // content offset of the block's first byte
  uint32_t crc;  // combined check of the stream's blocks before it
  char level;    // the stream's block size digit
};

// For each byte value, the bit offsets s (0-7) within the byte before it
// at which a magic starting there would put this value in the byte: only
// those offsets need a full comparison.
struct start_table {
  uint8_t shifts[256];
};

constexpr start_table make_start_table() {
  start_table t{};
  for (uint64_t m : {kBlockMagic, kEndMagic})
    for (int s = 0; s < 8; s++) {
      const uint64_t placed = m << (16 - s);
      t.shifts[(placed >> 48) & 0xFF] = static_cast<uint8_t>(t.shifts[(placed >> 48) & 0xFF] | (1u << s));
    }
  return t;
}

constexpr start_table kStarts = make_start_table();

uint32_t fold(uint32_t combined, uint32_t block) { return ((combined << 1) | (combined >> 31)) ^ block; }

}  // namespace

struct bzx_reader {
  int fd = -1;
  // File bytes [in_off, in_off + in_len).
  unsigned char *in = nullptr;
  int64_t in_off = 0;
  size_t in_len = 0;
  bool eof = false;
  unsigned char *feed = nullptr;
  bz_stream zs{};
  bool zs_live = false;
  state st = state::fresh;
  // The decoder's input: a stream header, then the file's bits from src
  // on, whole bytes at a time (src is where the next fed byte starts).
  unsigned char pre[4] = {'B', 'Z', 'h', '9'};
  size_t pre_next = 4;
  int64_t src = 0;
  // Magics were looked for at every bit offset before scan; cand is the
  // next one found and not yet decided (-1: none).
  int64_t scan = 0;
  int64_t cand = -1;
  magic cand_kind = magic::none;
  // The block being decoded: where its content starts and its check.
  bool block_open = false;
  int64_t block_out = 0;
  uint32_t block_crc = 0;
  // Combined checks of the blocks before the current one: of the stream
  // (what its end must carry) and of the blocks this decoder saw.
  uint32_t stream_crc = 0;
  uint32_t seg_crc = 0;
  char level = '9';
  // The stream's end was fed; the next stream starts at this file byte.
  bool tail = false;
  int64_t next_stream = 0;
  int64_t out = 0;  // content offset of the next byte handed out
  std::vector<point> points;
  size_t max_points = 0;
  int64_t span = 0;
  uint64_t resumes = 0;
  uint64_t decoded = 0;
};

namespace {

void stop(bzx_reader *r) { r->st = state::stopped; }

// Drops the buffered bytes and starts buffering at file byte `at`.
void input_at(bzx_reader *r, int64_t at) {
  r->in_off = at;
  r->in_len = 0;
  r->eof = false;
}

// Buffers the file up to byte `to` (exclusive) where the file has it,
// dropping bytes before both the feed and the look-up positions. False
// when the file ends first or a read fails (st stopped for the latter).
bool have(bzx_reader *r, int64_t to) {
  if (to <= r->in_off + static_cast<int64_t>(r->in_len)) return true;
  const int64_t keep = std::min(r->src, r->scan) / 8;
  if (keep > r->in_off) {
    const size_t drop = static_cast<size_t>(std::min<int64_t>(keep - r->in_off, static_cast<int64_t>(r->in_len)));
    memmove(r->in, r->in + drop, r->in_len - drop);
    r->in_len -= drop;
    r->in_off += static_cast<int64_t>(drop);
  }
  while (!r->eof && r->in_len < kIn && r->in_off + static_cast<int64_t>(r->in_len) < to) {
    const ssize_t n = pread(r->fd, r->in + r->in_len, kIn - r->in_len,
                            static_cast<off_t>(r->in_off + static_cast<int64_t>(r->in_len)));
    if (n < 0) {
      if (errno == EINTR) continue;
      stop(r);
      return false;
    }
    if (n == 0) r->eof = true;
    r->in_len += static_cast<size_t>(n);
  }
  return to <= r->in_off + static_cast<int64_t>(r->in_len);
}

// `n` (<= 32, or 48) bits at file bit `bit`, which are buffered.
uint64_t bits_at(const bzx_reader *r, int64_t bit, int n) {
  const unsigned char *p = r->in + (bit / 8 - r->in_off);
  const int skip = static_cast<int>(bit % 8);
  const int bytes = (skip + n + 7) / 8;
  uint64_t v = 0;
  for (int i = 0; i < bytes; i++) v = (v << 8) | p[i];
  v >>= bytes * 8 - skip - n;
  return v & ((uint64_t{1} << n) - 1);
}

magic magic_at(const bzx_reader *r, int64_t bit) {
  const uint64_t v = bits_at(r, bit, 48);
  return v == kBlockMagic ? magic::block : v == kEndMagic ? magic::end : magic::none;
}

// Looks for the next magic at or after scan among the buffered bytes: sets
// cand, or moves scan as far as the buffer allows.
void look(bzx_reader *r) {
  const int64_t end = r->in_off + static_cast<int64_t>(r->in_len);
  int64_t i = std::max(r->scan / 8, r->in_off);
  for (; i + kMagicReach <= end; i++) {
    const unsigned shifts = kStarts.shifts[r->in[i + 1 - r->in_off]];
    if (shifts == 0) continue;
    for (int s = 0; s < 8; s++) {
      if ((shifts & (1u << s)) == 0) continue;
      const int64_t at = 8 * i + s;
      if (at < r->scan) continue;
      const magic m = magic_at(r, at);
      if (m == magic::none) continue;
      r->cand = at;
      r->cand_kind = m;
      r->scan = at + 1;
      return;
    }
  }
  r->scan = std::max(r->scan, 8 * i);
}

void give(bzx_reader *r, size_t n) {
  r->zs.next_in = reinterpret_cast<char *>(r->feed);
  r->zs.avail_in = static_cast<unsigned>(n);
}

// Hands the decoder its next bytes: the stream header, then the file's
// bits up to the next magic (to the byte that holds its first bit) or as
// far as magics were looked for.
fed refill(bzx_reader *r) {
  if (r->pre_next < sizeof r->pre) {
    const size_t n = sizeof r->pre - r->pre_next;
    memcpy(r->feed, r->pre + r->pre_next, n);
    r->pre_next = sizeof r->pre;
    give(r, n);
    return fed::some;
  }
  for (;;) {
    if (r->cand < 0 && !r->tail) look(r);
    int64_t bytes;
    if (r->cand >= 0) {
      if (r->src >= r->cand) return fed::at_candidate;
      bytes = (r->cand - r->src + 7) / 8;
    } else {
      bytes = r->scan > r->src ? (r->scan - r->src) / 8 : 0;
    }
    if (bytes > 0) {
      const size_t n = static_cast<size_t>(std::min<int64_t>(bytes, static_cast<int64_t>(kFeed)));
      const unsigned char *p = r->in + (r->src / 8 - r->in_off);
      const int s = static_cast<int>(r->src % 8);
      if (s == 0) {
        memcpy(r->feed, p, n);
      } else {
        for (size_t j = 0; j < n; j++)
          r->feed[j] = static_cast<unsigned char>((p[j] << s) | (p[j + 1] >> (8 - s)));
      }
      r->src += static_cast<int64_t>(8 * n);
      give(r, n);
      return fed::some;
    }
    if (r->tail || r->eof) return fed::none;
    const int64_t end = r->in_off + static_cast<int64_t>(r->in_len);
    have(r, end + 1);
    if (r->st == state::stopped) return fed::none;
    // Nothing more could be buffered: the buffer is full of bytes still
    // needed (not expected: feeding keeps up with the look-up).
    if (!r->eof && r->in_off + static_cast<int64_t>(r->in_len) == end) {
      stop(r);
      return fed::none;
    }
  }
}

// Records a checkpoint at the block starting at file bit `bit`, when it
// lies a span past the last one (thinning the index when it is full).
void add_point(bzx_reader *r, int64_t bit) {
  if (r->max_points == 0) return;
  const int64_t last = r->points.empty() ? 0 : r->points.back().out;
  if (r->block_out <= last || r->block_out - last < r->span) return;
  if (r->points.size() >= r->max_points) {
    size_t kept = 0;
    for (size_t i = 0; i < r->points.size(); i += 2) r->points[kept++] = r->points[i];
    r->points.resize(kept);
    r->span = std::min(r->span * 2, kMaxSpan);
    if (r->block_out - r->points.back().out < r->span) return;
  }
  r->points.push_back(point{bit, r->block_out, r->stream_crc, r->level});
}

// Starts decoding at the magic at file bit `bit` of a stream with block
// size digit `level`, whose blocks before it have the combined check
// `crc`; the content there is at offset `out`.
void start_at(bzx_reader *r, int64_t bit, char level, uint32_t crc, int64_t out) {
  if (r->zs_live) BZ2_bzDecompressEnd(&r->zs);
  r->zs = bz_stream{};
  r->zs_live = BZ2_bzDecompressInit(&r->zs, 0, 0) == BZ_OK;
  if (!r->zs_live) {
    stop(r);
    return;
  }
  r->st = state::run;
  r->pre[3] = static_cast<unsigned char>(level);
  r->pre_next = 0;
  r->level = level;
  r->src = bit;
  r->scan = bit;
  r->cand = -1;
  r->tail = false;
  r->stream_crc = crc;
  r->seg_crc = 0;
  r->out = out;
  r->block_open = false;
  const int64_t byte = bit / 8;
  if (byte < r->in_off || byte > r->in_off + static_cast<int64_t>(r->in_len)) input_at(r, byte);
  if (!have(r, (bit + 80 + 7) / 8)) {
    stop(r);
    return;
  }
  switch (magic_at(r, bit)) {
    case magic::block:
      r->block_open = true;
      r->block_out = out;
      r->block_crc = static_cast<uint32_t>(bits_at(r, bit + 48, 32));
      r->scan = bit + 1;
      add_point(r, bit);
      break;
    case magic::end:  // a stream without blocks
      r->cand = bit;
      r->cand_kind = magic::end;
      break;
    case magic::none:
      stop(r);
      break;
  }
}

// Starts at the first stream of the file.
void start_file(bzx_reader *r) {
  input_at(r, 0);
  r->src = 0;
  r->scan = 0;
  if (!have(r, 4) || memcmp(r->in, "BZh", 3) != 0 || r->in[3] < '1' || r->in[3] > '9') {
    stop(r);
    return;
  }
  start_at(r, 32, static_cast<char>(r->in[3]), 0, 0);
}

// The decoder, fed up to the candidate magic, wants more: the magic ends
// the current block when the block's content came out (the decoder only
// gives content once it decoded the whole block); otherwise it lies
// inside the block's data.
void decide(bzx_reader *r) {
  const int64_t c = r->cand;
  r->cand = -1;
  if (r->block_open && r->out == r->block_out) {
    r->scan = c + 1;
    return;
  }
  if (r->block_open) {
    r->stream_crc = fold(r->stream_crc, r->block_crc);
    r->seg_crc = fold(r->seg_crc, r->block_crc);
  }
  if (r->cand_kind == magic::block) {
    r->block_open = true;
    r->block_out = r->out;
    r->block_crc = static_cast<uint32_t>(bits_at(r, c + 48, 32));
    r->scan = c + 1;
    add_point(r, c);
    return;
  }
  // The stream's end: its combined check must be the blocks' own. The
  // decoder, which saw only the blocks since it started, is given the
  // check of those instead.
  if (bits_at(r, c + 48, 32) != r->stream_crc) {
    stop(r);
    return;
  }
  r->block_open = false;
  const uint64_t crc = r->seg_crc;
  size_t n = 0;
  unsigned acc = 0;
  int have_bits = 0;
  for (int64_t i = r->src - c; i < 80; i++) {
    const unsigned bit = i < 48 ? static_cast<unsigned>((kEndMagic >> (47 - i)) & 1)
                                : static_cast<unsigned>((crc >> (79 - i)) & 1);
    acc = (acc << 1) | bit;
    if (++have_bits == 8) {
      r->feed[n++] = static_cast<unsigned char>(acc);
      acc = 0;
      have_bits = 0;
    }
  }
  if (have_bits > 0) r->feed[n++] = static_cast<unsigned char>(acc << (8 - have_bits));
  give(r, n);
  r->tail = true;
  r->next_stream = (c + 80 + 7) / 8;
}

// The decoder ended a stream: the next one follows, or the content ends.
// As the bzip2 tools do, bytes after a stream that plainly are no stream
// header end the content quietly; a file ending within such a header is
// left to the library.
void stream_end(bzx_reader *r) {
  if (!r->tail) {
    stop(r);
    return;
  }
  BZ2_bzDecompressEnd(&r->zs);
  r->zs_live = false;
  const int64_t at = r->next_stream;
  r->src = 8 * at;
  r->scan = 8 * at;
  if (at < r->in_off || at > r->in_off + static_cast<int64_t>(r->in_len)) input_at(r, at);
  have(r, at + 4);
  if (r->st == state::stopped) return;
  const int64_t avail = r->in_off + static_cast<int64_t>(r->in_len) - at;
  const unsigned char *p = r->in + (at - r->in_off);
  for (int i = 0; i < 4; i++) {
    if (i >= avail) {
      r->st = i == 0 ? state::ended : state::stopped;
      return;
    }
    const bool ok = i < 3 ? p[i] == "BZh"[i] : p[i] >= '1' && p[i] <= '9';
    if (!ok) {
      r->st = state::ended;
      return;
    }
  }
  start_at(r, 8 * (at + 4), static_cast<char>(p[3]), 0, r->out);
}

}  // namespace

bzx_reader *bzx_open(int fd, gzx_index_limits limits) {
  auto *r = new (std::nothrow) bzx_reader();
  if (r == nullptr) return nullptr;
  r->fd = fd;
  r->in = static_cast<unsigned char *>(malloc(kIn));
  r->feed = static_cast<unsigned char *>(malloc(kFeed));
  if (r->in == nullptr || r->feed == nullptr) {
    bzx_close(r);
    return nullptr;
  }
  r->max_points = limits.max_points;
  r->span = std::clamp<int64_t>(limits.span, 1, kMaxSpan);
  return r;
}

void bzx_close(bzx_reader *r) {
  if (r == nullptr) return;
  if (r->zs_live) BZ2_bzDecompressEnd(&r->zs);
  free(r->in);
  free(r->feed);
  delete r;
}

int64_t bzx_read(bzx_reader *r, char *buf, size_t len) {
  if (r->st == state::fresh) start_file(r);
  size_t done = 0;
  while (done < len && r->st == state::run) {
    const unsigned room = static_cast<unsigned>(std::min<size_t>(len - done, UINT_MAX));
    r->zs.next_out = buf + done;
    r->zs.avail_out = room;
    const int rc = BZ2_bzDecompress(&r->zs);
    const size_t got = room - r->zs.avail_out;
    done += got;
    r->out += static_cast<int64_t>(got);
    r->decoded += got;
    if (rc == BZ_STREAM_END) {
      stream_end(r);
      continue;
    }
    if (rc != BZ_OK || (r->zs.avail_out > 0 && r->zs.avail_in > 0)) {
      stop(r);
      break;
    }
    if (r->zs.avail_out == 0) continue;
    switch (refill(r)) {
      case fed::some: break;
      case fed::at_candidate: decide(r); break;
      case fed::none: stop(r); break;
    }
  }
  if (r->st == state::stopped) return -1;
  return static_cast<int64_t>(done);
}

namespace {

// The last checkpoint at or before a content offset, or null.
const point *point_before(const bzx_reader *r, int64_t target) {
  const auto it = std::upper_bound(r->points.begin(), r->points.end(), target,
                                   [](int64_t t, const point &q) { return t < q.out; });
  return it == r->points.begin() ? nullptr : &*(it - 1);
}

}  // namespace

bool bzx_jump_ahead(bzx_reader *r, int64_t target, int64_t *at) {
  if (r->st == state::stopped) return false;
  const point *p = point_before(r, target);
  if (p != nullptr && p->out > r->out) {
    const point q = *p;
    start_at(r, q.bit, q.level, q.crc, q.out);
    r->resumes++;
  }
  *at = r->out;
  return r->st != state::stopped;
}

bool bzx_resume_before(bzx_reader *r, int64_t target, int64_t *at) {
  if (r->st == state::stopped) return false;
  const point *p = point_before(r, target);
  if (p != nullptr) {
    const point q = *p;
    start_at(r, q.bit, q.level, q.crc, q.out);
    r->resumes++;
  } else {
    start_file(r);
  }
  *at = r->out;
  return r->st != state::stopped;
}

int64_t bzx_tell(const bzx_reader *r) { return r->out; }

bzx_stats bzx_reader_stats(const bzx_reader *r) {
  return bzx_stats{r->points.size() + 1, r->resumes, r->decoded};
}
