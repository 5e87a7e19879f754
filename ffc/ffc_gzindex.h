// gzx: a deflate reader that remembers where it can start again. It reads
// gzip members (its own header and trailer checks around raw deflate), or
// one raw deflate stream of known extent, size and CRC-32 (a zip entry),
// and while it decompresses it records a checkpoint every `span` bytes of
// content: the compressed position to the bit, the member's check values
// so far and the last 32 KiB the member produced (what deflate may refer
// back to). A position before the reader's is then reached by starting at
// the nearest checkpoint before it, which costs at most about one span of
// decompression instead of the whole prefix. A member start is a
// checkpoint too (nothing to remember but its offset).
//
// The reader only handles what it is sure of: every header field, flag,
// check value and length is verified, and anything unusual (a damaged
// stream, a file cut short, a read error, a header larger than the input
// buffer) makes the call fail with -1/false without delivering bytes from
// the piece in which it happened. Its caller then reads on with the
// library (zlib's gzip stream, the unzip library) from the position
// gzx_tell reports, so the errors and their texts are the library's.
//
// Output is handed out from a 128 KiB buffer that is filled a piece at a
// time, as zlib's gzip stream does: a piece that fails is not handed out.
#pragma once

#include <cstddef>
#include <cstdint>

struct gzx_reader;

// The bound on the checkpoints of one reader: at most `max_points` (when
// full, every other one is dropped and the span doubles), at first `span`
// content bytes apart. Readers take the values when they are opened.
struct gzx_index_limits {
  size_t max_points;  // 0: no checkpoints but the start of the file
  int64_t span;
};

// A reader over the gzip file open on `fd` (read with pread, so the
// descriptor's offset is left alone); null when memory runs out.
gzx_reader *gzx_open(int fd, gzx_index_limits limits);
void gzx_close(gzx_reader *r);

// A reader of one raw deflate stream instead (a zip entry): its compressed
// bytes lie at [offset, offset + compressed_size) of the file, and its
// content must end with exactly `size` bytes of CRC-32 `crc` where the
// compressed bytes end; anything else stops the reader like damage does.
// Null when memory runs out or the range is impossible.
struct gzx_deflate_entry {
  int64_t offset;
  int64_t compressed_size;
  uint32_t crc;
  int64_t size;
};
gzx_reader *gzx_open_deflate(int fd, const gzx_deflate_entry &entry, gzx_index_limits limits);

// Up to len content bytes: the count, 0 at the end, -1 when the reader
// cannot go on (see above).
int64_t gzx_read(gzx_reader *r, char *buf, size_t len);

// Moves to a content offset (>= 0), from the nearest checkpoint or by
// reading on; a target past the end leaves the reader at the end. False
// when the reader cannot go on.
bool gzx_seek(gzx_reader *r, int64_t target);

// Content offset of the next byte gzx_read hands out.
int64_t gzx_tell(const gzx_reader *r);

struct gzx_stats {
  size_t points;        // checkpoints held
  size_t window_bytes;  // bytes of their windows
  uint64_t resumes;     // seeks that started at a checkpoint past the file start
  uint64_t inflated;    // content bytes decompressed in all
};
gzx_stats gzx_reader_stats(const gzx_reader *r);
