// cvcfile: the collector's file access layer. Every log file is read through
// it, whatever its form: the first bytes of the file decide whether it is
// plain text, gzip, bzip2 or a zip archive (the name plays no part), and the
// same operations then work on the decompressed content. All positions are
// offsets in that content, so a file keeps its offsets when it is compressed
// after rotation. A zip archive reads as its entries concatenated in archive
// order.
//
// Compressed content cannot be positioned directly: moving backwards in a
// bzip2 or zip file further than the last 128 KiB read restarts
// decompression from the start, moving forwards decompresses and discards,
// and the size of a compressed file costs a full decompression. gzip
// content and the deflated entries of a zip archive keep checkpoints while
// they are decompressed (see cvcfile_index_limits): moving back into
// content decompressed before starts at the nearest checkpoint (in a zip
// archive: at the start of the entry holding the target, or a checkpoint
// in it).
//
// No operation is fatal (except running out of memory). Every failure sets
// the error kind, code and text in the file object; callers put the text
// into their own messages.
#pragma once

#include <cstddef>
#include <cstdint>

// File types, recognised by content.
enum cvcfile_type {
  af_node = 0,   // plain
  af_bzip2 = 1,  // "BZh" and a block size digit 1-9
  af_gzip = 2,   // 0x1F 0x8B
  af_zip = 3,    // "PK" 0x03 0x04
};

// Error kinds.
enum cvcfile_error_kind {
  CVCFILE_SUCCESS = 0,      // "[cvcfile] success"
  CVCFILE_UNSUPPORTED = 3,  // "[cvcfile] functionality is not supported"
  CVCFILE_OS_ERROR = 4,     // code: the runtime error number; its standard text
  CVCFILE_BZIP2_ERROR = 5,  // code and text of the bzip2 library
  CVCFILE_ZIP_ERROR = 6,    // code of the unzip library, "[Unzip] ..." texts
  CVCFILE_GZIP_ERROR = 7,   // code and text of the zlib gzip stream
};

struct cvcfile_impl;

// One open file. The fields up to err_text are the public face of the
// object; the rest belongs to the layer.
struct cvcfile {
  int type;              // cvcfile_type
  int fd;                // OS descriptor; 0 or less: the open failed
  int64_t pos;           // content bytes consumed so far
  int err_kind;          // cvcfile_error_kind of the last failure
  int err_code;          // its code (runtime error number, library code)
  const char *err_text;  // its text: fixed, or owned by the decompressor
  void *stream;          // FILE*, bzip2 stream, gzFile or unzFile
  cvcfile_impl *impl;    // per-type state of the layer
};

// Opens a file (Windows-style or native path) read-only, shared with other
// readers and writers, and recognises its type. Only regular files inside
// the directory of the path are opened (see cvcfile_check_entry). Always returns an object:
// when fd <= 0 the open failed, err_text says why, and the caller still
// closes the object.
cvcfile *cvcfile_open(const char *path);

// Opens a file and positions it at a content offset: plain files and gzip
// streams are positioned directly; bzip2 and zip content is skipped from the
// start, and a skip that meets the end of the content leaves the position
// where it ended. A positioning failure closes the stream (fd becomes -1)
// and leaves the error in the object.
cvcfile *cvcfile_open_at(const char *path, int64_t offset);

// Reads up to len content bytes; fewer only at the end of the content, 0 at
// the end, -1 on error (error set). A failure after some bytes were read
// returns those bytes, and the next read reports the failure.
int64_t cvcfile_read(cvcfile *f, void *buf, size_t len);

// Positions at an absolute content offset: 0, or -1 (error set when the
// layer or a library failed; a bzip2 or zip target past the end of the
// content also fails, with the position left at the end). Positions are
// 64-bit in every form.
int cvcfile_seek_set(cvcfile *f, int64_t offset);

// Advances by count content bytes from the current position: 0 or -1.
// Plain and gzip streams move directly (a plain or gzip position past the
// end is accepted and then reads nothing); bzip2 and zip skip by reading and
// fail when the content ends first. A negative count is not supported.
int cvcfile_seek_cur(cvcfile *f, int64_t count);

// Reads and discards up to count content bytes: the number skipped (less
// only at the end of the content), or -1 on a read error.
int64_t cvcfile_skip(cvcfile *f, int64_t count);

// Content size of a file: the file-system size of a plain file, the
// decompressed size of a compressed one (decompresses it all); -1 on
// failure.
int64_t cvcfile_size(const char *path);

// Logs the file's OS information (FFC00014, trace).
void cvcfile_printinfo(const char *path);

// Whether a directory entry may be read as a log: a regular file, or a
// symbolic link whose target is a regular file inside the directory that
// holds the link (a sibling or below). Links leading elsewhere are refused,
// so that whoever can write into a log directory cannot have the collector
// read any file it may read; FIFOs and devices are refused because reading
// them may never end. cvcfile_open applies the same rule to what it opened.
enum cvcfile_entry {
  CVCFILE_ENTRY_OK = 0,
  CVCFILE_ENTRY_NOT_REGULAR = 1,  // FIFO, device, socket, directory
  CVCFILE_ENTRY_OUTSIDE = 2,      // a link leading outside the directory
  CVCFILE_ENTRY_GONE = 3,         // missing, or a link without a target
};
int cvcfile_check_entry(const char *path);

// Closes the stream and the descriptor and frees the object (null is fine).
// A compressed file that was read is kept open instead (see below).
void cvcfile_close(cvcfile *f);

// Kept compressed streams. Every compressed object remembers the last
// 128 KiB of content it produced, so positions up to 128 KiB behind its
// read position cost no decompression. Closing a compressed object that
// read something keeps it (descriptor, decompressor, those 128 KiB), and
// opening the same file again returns the kept object: collecting a
// compressed file request by request then decompresses it about once
// instead of once per request. The same file means the same device, inode,
// size, modification and change times, first and last 64 bytes (the
// compressed formats end with checksums of their content) as the file the
// path opens now; anything else opens afresh. Kept objects whose files
// were deleted or changed, or that waited 10 minutes, are closed at the
// next open. At most `streams` objects are kept (4 by default, 8 at most,
// 0: none, which also closes those kept); each holds one descriptor, the
// 128 KiB and its decompressor (about 300 KiB for gzip and zip, up to
// 3.6 MiB for bzip2 with 900k blocks) and its checkpoints (see
// cvcfile_index_limits).
void cvcfile_keep_limit(size_t streams);
// Objects kept now, after closing those whose files are gone or changed.
size_t cvcfile_kept_count();
struct cvcfile_keep_stats {
  uint64_t kept;    // closes that kept the object
  uint64_t reused;  // opens that returned a kept object
  uint64_t resumed_at_checkpoint;  // moves that started at a checkpoint
};
cvcfile_keep_stats cvcfile_keep_counters();

// Checkpoints of deflate content. While a gzip file, or a deflated zip
// entry, is decompressed, its object records a checkpoint every `span`
// content bytes (1 MiB by default): the compressed position to the bit and
// the 32 KiB of content before it. A position before the decompressor's
// then costs at most about one span of decompression instead of everything
// before it. Each object holds at most `max_points` checkpoints (32 by
// default, 64 at most; 0: none, positions before the decompressor's
// decompress from the start of the file or entry): when full, every other
// one goes and the span doubles. That is at most 32 KiB per checkpoint,
// 1 MiB per object by default (a zip object keeps those of one entry, the
// last deflated one it opened, and where each entry's content starts: at
// most 16384 entries, 24 bytes each). The checkpoints live and die with
// the object, kept streams included, so they are only used for the file
// whose identity the object matched. Objects opened afterwards take the
// limits.
// bzip2 content gets checkpoints too, at block starts: the block's bit
// offset and the stream's check values so far, 24 bytes and no window
// (a block refers to nothing before it), so a bzip2 object holds up to
// 16 times `max_points` of them (512 by default, 12 KiB), a span apart.
// Moving back then decodes from the nearest block start before the
// target: at most about one span plus one block (up to 900 kB of
// compressed input).
void cvcfile_index_limits(size_t max_points, int64_t span);
struct cvcfile_index_stats {
  size_t points;        // checkpoints held (the start of the file is one)
  size_t window_bytes;  // bytes of their content windows
  uint64_t resumes;     // moves that started at a checkpoint past the start
  uint64_t inflated;    // content bytes the object decompressed in all
};
// The checkpoints of a gzip or bzip2 object, or of the last deflated entry
// a zip object opened (zeros for plain files, or once damage made the
// object read on with the library).
cvcfile_index_stats cvcfile_index_info(const cvcfile *f);
