// bzx: a bzip2 reader that remembers where it can start again. bzip2
// content is a row of blocks, each decoded on its own: a block starts
// with a 48-bit magic at any bit offset of the file and carries its own
// check value; a stream ends with another magic and the combined check of
// its blocks. While it decodes, the reader records checkpoints at block
// starts every `span` bytes of content: the block's bit offset, its
// content offset, the stream's block size digit and the combined check of
// the stream's blocks before it (no window: a block refers to nothing
// before it). A position before the reader's is then reached by decoding
// from the nearest block start before it, which costs at most about one
// span of decoding instead of the whole prefix.
//
// Decoding itself is the bzip2 library's: the reader feeds it a stream
// header and then the file's bits from a block start on, shifted to whole
// bytes. Block ends are found by looking for the magics and confirmed by
// the decoder: a block ends at a magic only when the decoder, fed exactly
// up to it, has finished the block's output (a magic inside compressed
// data is only a candidate). Every block check is the library's; the
// combined check of a stream is verified by the reader.
//
// As gzx does, the reader only handles what it is sure of: a decoding
// error, a file cut short, a read error, a wrong combined check or bytes
// after a stream that are neither a new stream nor plainly something else
// make the call fail with -1/false. Its caller then reads on with the
// library's own stream from the position bzx_tell reports, so errors and
// their texts are the library's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ffc_gzindex.h"

struct bzx_reader;

// A reader over the bzip2 file open on `fd` (read with pread, so the
// descriptor's offset is left alone); null when memory runs out. The
// checkpoints are bounded as gzx_index_limits says (when full, every other
// one is dropped and the span doubles).
bzx_reader *bzx_open(int fd, gzx_index_limits limits);
void bzx_close(bzx_reader *r);

// Up to len content bytes: the count, 0 at the end, -1 when the reader
// cannot go on. Bytes of a call that then fails are not to be used.
int64_t bzx_read(bzx_reader *r, char *buf, size_t len);

// Moves back to the nearest checkpoint at or before `target` (the file's
// start when there is none): *at is its content offset. False when the
// reader cannot go on.
bool bzx_resume_before(bzx_reader *r, int64_t target, int64_t *at);

// Moves forward to the nearest checkpoint at or before `target` when that
// lies past the reader's position (a jump over content that was decoded
// before); otherwise stays. *at is where the reader stands then. False
// when the reader cannot go on.
bool bzx_jump_ahead(bzx_reader *r, int64_t target, int64_t *at);

// Content offset of the next byte bzx_read hands out.
int64_t bzx_tell(const bzx_reader *r);

struct bzx_stats {
  size_t points;     // checkpoints held (the start of the file is one)
  uint64_t resumes;  // moves back that started at a checkpoint past the file start
  uint64_t decoded;  // content bytes decoded in all
};
bzx_stats bzx_reader_stats(const bzx_reader *r);
