// The file access layer: one object per open log file, with the same
// operations for plain, gzip, bzip2 and zip content. Each format is a
// backend (k_backends: attach, read, position, ...); the public functions
// hold what the formats share.
#include "ffc_file.h"

#include <bzlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <unzip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "cvc_log.h"
#include "ffc_bzindex.h"
#include "ffc_gzindex.h"
#include "ffc_ring.h"
#include "fs/plat_path.h"
#include "tmr_system.h"

// Where a zip entry's content starts and where the archive lists it.
struct zip_mark {
  int64_t start;
  unz64_file_pos pos;
};

struct cvcfile_impl {
  // bzip2: the buffered stream under the decompressor, and the bytes the
  // decompressor had read past the end of one bzip2 stream (they start the
  // next stream of a multi-stream file).
  FILE *bz_fp = nullptr;
  bool bz_later_stream = false;
  char bz_unused[BZ_MAX_UNUSED];
  // bzip2: the checkpointing reader while it can go on; after it stopped
  // the library's stream takes over (see bzip2_take_over).
  bzx_reader *bzx = nullptr;
  // zip: the descriptor the archive reads through and the reader's offset.
  int zip_fd = -1;
  uint64_t zip_off = 0;
  int zip_errno = 0;
  bool entry_open = false;
  // zip: the checkpointing reader of the last deflated entry opened, where
  // its content starts and whether it reads the entry open now; and the
  // entries opened so far (until a damaged entry was passed over: from
  // there on, offsets depend on how the damaged entry was read).
  gzx_reader *zx = nullptr;
  int64_t zx_start = 0;
  unz64_file_pos zx_pos{};
  bool zx_current = false;
  std::vector<zip_mark> marks;
  bool marks_closed = false;
  // bzip2 and zip: end of the content seen; a decoding failure is kept
  // until the stream is restarted.
  bool ended = false;
  bool failed = false;
  // gzip: the checkpointing reader while it can go on; after it stopped
  // (damage, a file cut short) the library's gzip stream takes over.
  gzx_reader *gzx = nullptr;
  // Copy of the last gzip error text (the stream's own text goes away when
  // the stream is closed).
  char text[256];
  // Compressed content: the decompressor's own position (the object's pos
  // may lie behind it while bytes are replayed) and the last bytes it
  // produced, [stream_pos - hist_fill, stream_pos), in a ring, so that a
  // position shortly before the decompressor's is reached without
  // decompressing from the start.
  int64_t stream_pos = 0;
  ffc_byte_ring hist{nullptr, 0, 0, 0};
  // The file's identity when it was opened (compressed content only):
  // what a kept stream must match to be used again.
  bool has_identity = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {};
  struct timespec ctime {};
  unsigned char head[64];
  size_t head_len = 0;
  unsigned char tail[64];  // the last bytes: the compressed formats end
  size_t tail_len = 0;     // with checksums of their content
  ~cvcfile_impl() {
    free(hist.buf);
    gzx_close(gzx);
    gzx_close(zx);
    bzx_close(bzx);
  }
};

namespace {

const char kSuccess[] = "[cvcfile] success";
const char kUnsupported[] = "[cvcfile] functionality is not supported";
const char kNotRegular[] = "[cvcfile] not a regular file";
const char kOutside[] = "[cvcfile] symbolic link leads outside the directory";
constexpr size_t kSkipPiece = 4096;

const char *native_path(const char *path, std::string *out) {
  *out = plat_path_to_native(path != nullptr ? path : "");
  return out->c_str();
}

void set_error(cvcfile *f, int kind, int code, const char *text) {
  f->err_kind = kind;
  f->err_code = code;
  f->err_text = text;
}

void set_os_error(cvcfile *f, int err) {
  set_error(f, CVCFILE_OS_ERROR, err, strerror(err));
}

// Texts of the unzip library's result codes.
const char *zip_text(const cvcfile_impl *im, int code) {
  switch (code) {
    case UNZ_OK: return "[Unzip] success";
    case UNZ_END_OF_LIST_OF_FILE: return "[Unzip] no more files in archive";
    case UNZ_PARAMERROR: return "[Unzip] parameter error";
    case UNZ_BADZIPFILE: return "[Unzip] zip file corrupted";
    case UNZ_INTERNALERROR: return "[Unzip] unknown internal error";
    case UNZ_CRCERROR: return "[Unzip] check sum error";
    case UNZ_ERRNO: return strerror(im != nullptr && im->zip_errno != 0 ? im->zip_errno : errno);
    default: return "[Unzip] unknown error";
  }
}

void set_zip_error(cvcfile *f, int code) {
  set_error(f, CVCFILE_ZIP_ERROR, code, zip_text(f->impl, code));
}

// The bzip2 library's texts by code, for the one failure that leaves no
// stream to ask (opening the decompressor).
const char *bz_code_text(int code) {
  static const char *const kTexts[] = {
      "OK",       "SEQUENCE_ERROR", "PARAM_ERROR",    "MEM_ERROR",    "DATA_ERROR",
      "DATA_ERROR_MAGIC", "IO_ERROR", "UNEXPECTED_EOF", "OUTBUFF_FULL", "CONFIG_ERROR"};
  int i = -code;
  if (i < 0 || i >= static_cast<int>(sizeof kTexts / sizeof kTexts[0])) return "???";
  return kTexts[i];
}

void set_bz_error(cvcfile *f, int code) {
  const char *text = nullptr;
  if (f->stream != nullptr) {
    int errnum = 0;
    text = BZ2_bzerror(f->stream, &errnum);
  }
  set_error(f, CVCFILE_BZIP2_ERROR, code, text != nullptr ? text : bz_code_text(code));
}

// The zlib text of the stream's error, without the "<fd:N>: " that zlib
// puts before the message of a stream opened on a descriptor.
void set_gz_error(cvcfile *f) {
  int code = Z_OK;
  const char *text = gzerror(static_cast<gzFile>(f->stream), &code);
  if (code == Z_OK || text == nullptr || *text == '\0') {
    code = code == Z_OK ? Z_STREAM_ERROR : code;
    text = zError(code);
  }
  if (strncmp(text, "<fd:", 4) == 0) {
    const char *sep = strstr(text, ">: ");
    if (sep != nullptr) text = sep + 3;
  }
  snprintf(f->impl->text, sizeof f->impl->text, "%s", text);
  set_error(f, CVCFILE_GZIP_ERROR, code, f->impl->text);
}

void set_gz_range_error(cvcfile *f) {
  set_error(f, CVCFILE_GZIP_ERROR, Z_STREAM_ERROR, zError(Z_STREAM_ERROR));
}

int recognise(const unsigned char *b, ssize_t n) {
  if (n < 4) return af_node;
  // "BZh" and the block size digit: a plain text beginning with "BZ" stays
  // plain.
  if (b[0] == 'B' && b[1] == 'Z' && b[2] == 'h' && b[3] >= '1' && b[3] <= '9') return af_bzip2;
  if (b[0] == 0x1F && b[1] == 0x8B) return af_gzip;
  if (b[0] == 0x50 && b[1] == 0x4B && b[2] == 0x03 && b[3] == 0x04) return af_zip;
  return af_node;
}

ssize_t pread_full(int fd, void *buf, size_t len, off_t off) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = pread(fd, static_cast<char *>(buf) + done, len - done,
                      off + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// ---------------------------------------------------------------------------
// The archive's file functions: reads through the object's descriptor at the
// reader's own offset; closing the archive leaves the descriptor open.

voidpf zio_open(voidpf opaque, const void *, int) { return opaque; }

uLong zio_read(voidpf, voidpf stream, void *buf, uLong size) {
  auto *im = static_cast<cvcfile_impl *>(stream);
  ssize_t n = pread_full(im->zip_fd, buf, size, static_cast<off_t>(im->zip_off));
  if (n < 0) {
    im->zip_errno = errno;
    return 0;
  }
  im->zip_off += static_cast<uint64_t>(n);
  return static_cast<uLong>(n);
}

uLong zio_write(voidpf, voidpf, const void *, uLong) { return 0; }

ZPOS64_T zio_tell(voidpf, voidpf stream) {
  return static_cast<cvcfile_impl *>(stream)->zip_off;
}

long zio_seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto *im = static_cast<cvcfile_impl *>(stream);
  uint64_t base = 0;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET: break;
    case ZLIB_FILEFUNC_SEEK_CUR: base = im->zip_off; break;
    case ZLIB_FILEFUNC_SEEK_END: {
      struct stat st {};
      if (fstat(im->zip_fd, &st) != 0) {
        im->zip_errno = errno;
        return -1;
      }
      base = static_cast<uint64_t>(st.st_size);
      break;
    }
    default: return -1;
  }
  uint64_t target = base + offset;
  if (target > static_cast<uint64_t>(INT64_MAX)) return -1;
  im->zip_off = target;
  return 0;
}

int zio_close(voidpf, voidpf) { return 0; }

int zio_error(voidpf, voidpf stream) {
  return static_cast<cvcfile_impl *>(stream)->zip_errno;
}

// ---------------------------------------------------------------------------
// Streams per type.

void plain_detach(cvcfile *f) {
  if (f->stream != nullptr) fclose(static_cast<FILE *>(f->stream));
  else if (f->fd > 0) close(f->fd);
}

void gzip_detach(cvcfile *f) {
  if (f->stream != nullptr) gzclose_r(static_cast<gzFile>(f->stream));
  else if (f->fd > 0) close(f->fd);
}

void bzip2_detach(cvcfile *f) {
  cvcfile_impl *im = f->impl;
  if (f->stream != nullptr) {
    int e = BZ_OK;
    BZ2_bzReadClose(&e, f->stream);
  }
  if (im->bz_fp != nullptr) fclose(im->bz_fp);
  else if (f->fd > 0) close(f->fd);
  im->bz_fp = nullptr;
}

void zip_detach(cvcfile *f) {
  cvcfile_impl *im = f->impl;
  if (f->stream != nullptr) {
    unzFile uf = static_cast<unzFile>(f->stream);
    if (im->entry_open) unzCloseCurrentFile(uf);
    unzClose(uf);
  }
  if (f->fd > 0) close(f->fd);
  im->entry_open = false;
}

bool attach_plain(cvcfile *f) {
  FILE *fp = fdopen(f->fd, "rb");
  if (fp == nullptr) {
    set_os_error(f, errno);
    return false;
  }
  f->stream = fp;
  return true;
}

gzx_index_limits g_index_limits{32, 1 << 20};
cvcfile_keep_stats g_keep_stats{};

// A gzip file is read by the checkpointing reader; the library's gzip
// stream is opened when that reader cannot go on (see gzip_take_over).
bool attach_gzip(cvcfile *f) {
  f->impl->gzx = gzx_open(f->fd, g_index_limits);
  if (f->impl->gzx == nullptr) {
    set_error(f, CVCFILE_GZIP_ERROR, Z_MEM_ERROR, zError(Z_MEM_ERROR));
    return false;
  }
  return true;
}

// The checkpointing reader stopped at content offset `at` (damage, a file
// cut short, a read failure): the library's gzip stream goes on from
// there, so that the failure, its code and its text are the library's,
// as they are for a stream that was read with it from the start.
bool gzip_take_over(cvcfile *f, int64_t at) {
  cvcfile_impl *im = f->impl;
  cvc_logm("cvcfile_read", CVC_LOG_DEBUG, "FFC00000",
           "gzip read by the library stream from content offset %lld",
           static_cast<long long>(at));
  gzx_close(im->gzx);
  im->gzx = nullptr;
  gzFile gz = lseek(f->fd, 0, SEEK_SET) == 0 ? gzdopen(f->fd, "rb") : nullptr;
  if (gz == nullptr) {
    set_error(f, CVCFILE_GZIP_ERROR, Z_MEM_ERROR, zError(Z_MEM_ERROR));
    return false;
  }
  gzbuffer(gz, 65536);
  f->stream = gz;
  if (at > 0 && gzseek(gz, static_cast<z_off_t>(at), SEEK_SET) < 0) {
    set_gz_error(f);
    return false;
  }
  return true;
}

// Starts a bzip2 stream at the buffered stream's position, fed first with
// `unused` bytes already read from the file.
bool bz_open_stream(cvcfile *f, int n_unused) {
  int e = BZ_OK;
  f->stream = BZ2_bzReadOpen(&e, f->impl->bz_fp, 0, 0,
                             n_unused > 0 ? f->impl->bz_unused : nullptr, n_unused);
  if (f->stream == nullptr) {
    set_bz_error(f, e);
    return false;
  }
  return true;
}

// Checkpoints of bzip2 blocks hold no window (24 bytes each): a reader
// keeps this many times the checkpoints a deflate reader keeps.
constexpr size_t kBlockPointsFactor = 16;

// A bzip2 file is read by the checkpointing reader; the library's stream
// is opened when that reader cannot go on (see bzip2_take_over).
bool attach_bzip2(cvcfile *f) {
  cvcfile_impl *im = f->impl;
  im->bz_fp = fdopen(f->fd, "rb");
  if (im->bz_fp == nullptr) {
    set_os_error(f, errno);
    return false;
  }
  im->bzx = bzx_open(f->fd, gzx_index_limits{g_index_limits.max_points * kBlockPointsFactor,
                                             g_index_limits.span});
  if (im->bzx == nullptr) {
    set_bz_error(f, BZ_MEM_ERROR);
    return false;
  }
  return true;
}

constexpr size_t kZipMarksMax = 16384;

// A zip entry was opened (nothing read from it yet), its content starting
// at `start`: it is marked, and a deflated entry is read by a
// checkpointing reader (the one it had, or a new one in place of the
// previous entry's).
void zip_entry_opened(cvcfile *f, int64_t start) {
  cvcfile_impl *im = f->impl;
  unzFile uf = static_cast<unzFile>(f->stream);
  im->zx_current = false;
  unz64_file_pos pos{};
  if (unzGetFilePos64(uf, &pos) != UNZ_OK) return;
  if (!im->marks_closed && im->marks.size() < kZipMarksMax &&
      (im->marks.empty() || pos.num_of_file > im->marks.back().pos.num_of_file))
    im->marks.push_back(zip_mark{start, pos});
  if (im->zx != nullptr && im->zx_pos.num_of_file == pos.num_of_file &&
      im->zx_pos.pos_in_zip_directory == pos.pos_in_zip_directory) {
    if (gzx_seek(im->zx, 0)) {
      im->zx_current = true;
      im->zx_start = start;
    } else {
      gzx_close(im->zx);
      im->zx = nullptr;
    }
    return;
  }
  unz_file_info64 info{};
  if (unzGetCurrentFileInfo64(uf, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) return;
  if (info.compression_method != Z_DEFLATED || (info.flag & 1) != 0) return;
  const ZPOS64_T data = unzGetCurrentFileZStreamPos64(uf);
  if (data == 0 || info.compressed_size > static_cast<ZPOS64_T>(INT64_MAX) ||
      info.uncompressed_size > static_cast<ZPOS64_T>(INT64_MAX) ||
      data > static_cast<ZPOS64_T>(INT64_MAX))
    return;
  const gzx_deflate_entry entry{static_cast<int64_t>(data),
                                static_cast<int64_t>(info.compressed_size),
                                static_cast<uint32_t>(info.crc),
                                static_cast<int64_t>(info.uncompressed_size)};
  gzx_reader *r = gzx_open_deflate(f->fd, entry, g_index_limits);
  if (r == nullptr) return;
  gzx_close(im->zx);
  im->zx = r;
  im->zx_start = start;
  im->zx_pos = pos;
  im->zx_current = true;
}

// The checkpointing reader stopped in the open entry (damage, a file cut
// short): the library reads the entry from here on.
void zip_take_over(cvcfile *f) {
  cvcfile_impl *im = f->impl;
  cvc_logm("cvcfile_read", CVC_LOG_DEBUG, "FFC00000",
           "zip entry read by the library from its start");
  gzx_close(im->zx);
  im->zx = nullptr;
  im->zx_current = false;
}

// Opens the entry again in the library, reads `start` bytes of it into p
// (want bytes at a time) and then one request of `want` bytes: *n is the
// library's result. False when the entry cannot be opened again.
bool zip_entry_skip(cvcfile *f, int64_t start, char *p, size_t want, int *n) {
  cvcfile_impl *im = f->impl;
  unzFile uf = static_cast<unzFile>(f->stream);
  unzCloseCurrentFile(uf);
  const int rc = unzOpenCurrentFile(uf);
  if (rc != UNZ_OK) {
    im->entry_open = false;
    set_zip_error(f, rc);
    im->failed = true;
    return false;
  }
  for (int64_t left = start; left > 0;) {
    const unsigned piece = static_cast<unsigned>(std::min<int64_t>(left, static_cast<int64_t>(want)));
    const int got = unzReadCurrentFile(uf, p, piece);
    if (got <= 0) {
      *n = got;
      return true;
    }
    left -= got;
  }
  *n = unzReadCurrentFile(uf, p, static_cast<unsigned>(want));
  return true;
}

bool attach_zip(cvcfile *f) {
  cvcfile_impl *im = f->impl;
  im->zip_fd = f->fd;
  im->zip_off = 0;
  zlib_filefunc64_def funcs{};
  funcs.zopen64_file = zio_open;
  funcs.zread_file = zio_read;
  funcs.zwrite_file = zio_write;
  funcs.ztell64_file = zio_tell;
  funcs.zseek64_file = zio_seek;
  funcs.zclose_file = zio_close;
  funcs.zerror_file = zio_error;
  funcs.opaque = im;
  unzFile uf = unzOpen2_64("", &funcs);
  if (uf == nullptr) {
    // The library gives no code for an archive it cannot open: either the
    // descriptor failed or the archive's directory is not there.
    set_zip_error(f, im->zip_errno != 0 ? UNZ_ERRNO : UNZ_BADZIPFILE);
    return false;
  }
  f->stream = uf;
  int rc = unzGoToFirstFile(uf);
  if (rc == UNZ_OK) rc = unzOpenCurrentFile(uf);
  if (rc != UNZ_OK) {
    set_zip_error(f, rc);
    return false;
  }
  im->entry_open = true;
  zip_entry_opened(f, 0);
  return true;
}

// ---------------------------------------------------------------------------
// One read of at most `want` bytes (want fits an int): bytes, 0 at the end
// of the content, -1 with the error set.

int64_t plain_read(cvcfile *f, char *p, size_t want) {
  FILE *fp = static_cast<FILE *>(f->stream);
  size_t n = fread(p, 1, want, fp);
  if (n == 0 && ferror(fp)) {
    set_os_error(f, errno != 0 ? errno : EIO);
    return -1;
  }
  return static_cast<int64_t>(n);
}

// One request from a checkpointing reader, like one read of the library's
// stream: the whole request, or what is left before the end; -1 when the
// reader stopped. The library's stream then does the whole request again
// from where it began, so a request that meets damage gives what the
// library's stream gives.
template <typename Reader>
int64_t read_request(Reader *r, int64_t (*read)(Reader *, char *, size_t), char *p,
                     size_t want) {
  size_t done = 0;
  while (done < want) {
    const int64_t n = read(r, p + done, want - done);
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

int64_t gzip_read(cvcfile *f, char *p, size_t want) {
  cvcfile_impl *im = f->impl;
  if (im->gzx != nullptr) {
    const int64_t start = gzx_tell(im->gzx);
    const int64_t n = read_request(im->gzx, gzx_read, p, want);
    if (n >= 0) return n;
    if (!gzip_take_over(f, start)) return -1;
  }
  gzFile gz = static_cast<gzFile>(f->stream);
  int n = gzread(gz, p, static_cast<unsigned>(want));
  if (n < 0) {
    set_gz_error(f);
    return -1;
  }
  if (n == 0) {
    // zlib ends a stream cut short quietly (for files still being
    // written); a cut stream is an error here, not the end of the content.
    int code = Z_OK;
    gzerror(gz, &code);
    if (code == Z_BUF_ERROR) {
      set_gz_error(f);
      return -1;
    }
  }
  return n;
}

// At the end of one bzip2 stream: a multi-stream file (parallel compressors
// write one) goes on with the next stream; non-bzip2 bytes after a stream
// are ignored, as the bzip2 tools do.
bool bz_next_stream(cvcfile *f) {
  cvcfile_impl *im = f->impl;
  void *unused = nullptr;
  int n_unused = 0;
  int e = BZ_OK;
  BZ2_bzReadGetUnused(&e, f->stream, &unused, &n_unused);
  if (e != BZ_OK) n_unused = 0;
  if (n_unused > 0) memcpy(im->bz_unused, unused, static_cast<size_t>(n_unused));
  BZ2_bzReadClose(&e, f->stream);
  f->stream = nullptr;
  if (n_unused == 0) {
    int c = fgetc(im->bz_fp);
    if (c == EOF) {
      if (ferror(im->bz_fp)) {
        set_bz_error(f, BZ_IO_ERROR);
        return false;
      }
      im->ended = true;
      return true;
    }
    ungetc(c, im->bz_fp);
  }
  if (!bz_open_stream(f, n_unused)) return false;
  im->bz_later_stream = true;
  return true;
}

// One read of the library's bzip2 stream.
int64_t bzip2_library_read(cvcfile *f, char *p, size_t want) {
  cvcfile_impl *im = f->impl;
  for (;;) {
    if (im->failed) return -1;
    if (im->ended || f->stream == nullptr) return 0;
    int e = BZ_OK;
    int n = BZ2_bzRead(&e, f->stream, p, static_cast<int>(want));
    if (e == BZ_OK) return n;
    if (e == BZ_STREAM_END) {
      if (!bz_next_stream(f)) {
        im->failed = true;
        return -1;
      }
      if (n > 0) return n;
      continue;
    }
    if (e == BZ_DATA_ERROR_MAGIC && im->bz_later_stream) {
      im->ended = true;
      return 0;
    }
    set_bz_error(f, e);
    im->failed = true;
    return -1;
  }
}

bool bzip2_take_over(cvcfile *f, int64_t at);

int64_t bzip2_read(cvcfile *f, char *p, size_t want) {
  cvcfile_impl *im = f->impl;
  if (im->bzx != nullptr) {
    const int64_t start = bzx_tell(im->bzx);
    const int64_t n = read_request(im->bzx, bzx_read, p, want);
    if (n >= 0) return n;
    if (!bzip2_take_over(f, start)) return -1;
  }
  return bzip2_library_read(f, p, want);
}

// Reads the current entry; an exhausted entry gives way to the next one. A
// damaged entry is passed over as if it had ended, so one bad entry does not
// hide the rest of the archive.
int64_t zip_read(cvcfile *f, char *p, size_t want) {
  cvcfile_impl *im = f->impl;
  unzFile uf = static_cast<unzFile>(f->stream);
  for (;;) {
    if (im->failed) return -1;
    if (im->ended) return 0;
    if (!im->entry_open) {
      int rc = unzOpenCurrentFile(uf);
      if (rc != UNZ_OK) {
        set_zip_error(f, rc);
        im->failed = true;
        return -1;
      }
      im->entry_open = true;
      zip_entry_opened(f, im->stream_pos);
    }
    int n = 0;
    bool read = false;
    if (im->zx_current) {
      // The whole request, or what is left of the entry. When the reader
      // stops, the library reads the entry again up to where the request
      // began and does it.
      const int64_t start = gzx_tell(im->zx);
      const int64_t got = read_request(im->zx, gzx_read, p, want);
      if (got >= 0) {
        if (got > 0) return got;
        read = true;
      } else {
        zip_take_over(f);
        if (!zip_entry_skip(f, start, p, want, &n)) return -1;
        read = true;
      }
    }
    if (!read) n = unzReadCurrentFile(uf, p, static_cast<unsigned>(want));
    if (n > 0) return n;
    int rc = unzCloseCurrentFile(uf);
    im->entry_open = false;
    im->zx_current = false;
    if (n < 0 || rc == UNZ_CRCERROR) {
      cvc_logm("cvcfile_read", CVC_LOG_WARNING, "FFC00000",
               "damaged zip entry passed over: %s", zip_text(im, n < 0 ? n : rc));
      im->marks_closed = true;
    }
    rc = unzGoToNextFile(uf);
    if (rc == UNZ_END_OF_LIST_OF_FILE) {
      im->ended = true;
      return 0;
    }
    if (rc != UNZ_OK) {
      set_zip_error(f, rc);
      im->failed = true;
      return -1;
    }
  }
}

// ---------------------------------------------------------------------------
// Positioning helpers.

bool plain_seek(cvcfile *f, int64_t offset, int whence) {
  FILE *fp = static_cast<FILE *>(f->stream);
  clearerr(fp);
  if (fseeko(fp, static_cast<off_t>(offset), whence) != 0) {
    set_os_error(f, errno);
    return false;
  }
  return true;
}

static_assert(sizeof(z_off_t) >= 8, "gzip positions need 64 bits");

// Positions the gzip stream (whence SEEK_SET or SEEK_CUR); a target before
// the start or beyond the 64-bit range fails.
bool gzip_seek(cvcfile *f, int64_t offset, int whence) {
  const bool in_range = whence == SEEK_SET ? offset >= 0 : offset <= INT64_MAX - f->pos;
  if (!in_range) {
    set_gz_range_error(f);
    return false;
  }
  cvcfile_impl *im = f->impl;
  if (im->gzx != nullptr) {
    const int64_t target = whence == SEEK_SET ? offset : f->pos + offset;
    const uint64_t resumes = gzx_reader_stats(im->gzx).resumes;
    if (!gzx_seek(im->gzx, target)) return gzip_take_over(f, target);
    g_keep_stats.resumed_at_checkpoint += gzx_reader_stats(im->gzx).resumes - resumes;
    return true;
  }
  if (gzseek(static_cast<gzFile>(f->stream), static_cast<z_off_t>(offset), whence) < 0) {
    set_gz_error(f);
    return false;
  }
  return true;
}

// Starts the library's bzip2 stream again at the first byte of the file.
bool bzip2_library_start(cvcfile *f) {
  cvcfile_impl *im = f->impl;
  if (f->stream != nullptr) {
    int e = BZ_OK;
    BZ2_bzReadClose(&e, f->stream);
    f->stream = nullptr;
  }
  im->ended = false;
  im->failed = false;
  im->bz_later_stream = false;
  clearerr(im->bz_fp);
  if (fseeko(im->bz_fp, 0, SEEK_SET) != 0) {
    set_os_error(f, errno);
    im->failed = true;
    return false;
  }
  if (!bz_open_stream(f, 0)) {
    im->failed = true;
    return false;
  }
  return true;
}

// The checkpointing reader stopped at content offset `at` (damage, a file
// cut short, a read failure): the library's stream decodes the file again
// up to there and goes on, so that the failure, its code and its text are
// the library's, as they are for a stream read with it from the start.
bool bzip2_take_over(cvcfile *f, int64_t at) {
  cvcfile_impl *im = f->impl;
  cvc_logm("cvcfile_read", CVC_LOG_DEBUG, "FFC00000",
           "bzip2 read by the library stream from content offset %lld",
           static_cast<long long>(at));
  bzx_close(im->bzx);
  im->bzx = nullptr;
  if (!bzip2_library_start(f)) return false;
  char buf[kSkipPiece];
  for (int64_t left = at; left > 0;) {
    const int64_t n =
        bzip2_library_read(f, buf, static_cast<size_t>(std::min<int64_t>(left, kSkipPiece)));
    if (n < 0) return false;
    if (n == 0) break;
    left -= n;
  }
  return true;
}

// Starts the bzip2 content again from the first byte of the file.
bool bzip2_restart(cvcfile *f) {
  cvcfile_impl *im = f->impl;
  int64_t at = 0;
  if (im->bzx != nullptr && bzx_resume_before(im->bzx, 0, &at)) {
    f->pos = 0;
    return true;
  }
  bzx_close(im->bzx);
  im->bzx = nullptr;
  if (!bzip2_library_start(f)) return false;
  f->pos = 0;
  return true;
}

// Moves the bzip2 content back to the nearest block start the reader
// recorded at or before `target`: *at is where it stands then.
bool bzip2_resume_before(cvcfile *f, int64_t target, int64_t *at) {
  cvcfile_impl *im = f->impl;
  if (im->bzx != nullptr) {
    const uint64_t resumes = bzx_reader_stats(im->bzx).resumes;
    if (bzx_resume_before(im->bzx, target, at)) {
      g_keep_stats.resumed_at_checkpoint += bzx_reader_stats(im->bzx).resumes - resumes;
      return true;
    }
  }
  *at = 0;
  return bzip2_restart(f);
}

// Moves the bzip2 content forward to the nearest block start the reader
// recorded at or before `target`, when that lies past the position.
bool bzip2_jump_ahead(cvcfile *f, int64_t target, int64_t *at) {
  cvcfile_impl *im = f->impl;
  *at = f->pos;
  if (im->bzx == nullptr) return true;
  const uint64_t resumes = bzx_reader_stats(im->bzx).resumes;
  if (bzx_jump_ahead(im->bzx, target, at)) {
    g_keep_stats.resumed_at_checkpoint += bzx_reader_stats(im->bzx).resumes - resumes;
    return true;
  }
  // The library's stream goes on from where the content stood.
  *at = f->pos;
  return bzip2_take_over(f, f->pos);
}

// Starts the zip content again at the first entry.
bool zip_restart(cvcfile *f) {
  cvcfile_impl *im = f->impl;
  unzFile uf = static_cast<unzFile>(f->stream);
  if (im->entry_open) unzCloseCurrentFile(uf);
  im->entry_open = false;
  im->ended = false;
  im->failed = false;
  int rc = unzGoToFirstFile(uf);
  if (rc != UNZ_OK) {
    cvc_logm("cvcfile_seek_set", CVC_LOG_ERROR, "FFC00000",
             "Err gotofirstfile code: %d", rc);
    set_zip_error(f, rc);
    im->failed = true;
    return false;
  }
  rc = unzOpenCurrentFile(uf);
  if (rc != UNZ_OK) {
    cvc_logm("cvcfile_seek_set", CVC_LOG_ERROR, "FFC00000",
             "Err opencurrentfile code: %d", rc);
    set_zip_error(f, rc);
    im->failed = true;
    return false;
  }
  im->entry_open = true;
  zip_entry_opened(f, 0);
  f->pos = 0;
  return true;
}

// Moves the zip content back to the start of the entry holding `target`,
// or to a checkpoint in it: *at is where it stands then.
bool zip_resume_before(cvcfile *f, int64_t target, int64_t *at) {
  cvcfile_impl *im = f->impl;
  unzFile uf = static_cast<unzFile>(f->stream);
  // Once a damaged entry was passed over, where the content after it
  // lies depends on how it was read: from the first entry, as always.
  const zip_mark *m = nullptr;
  for (const zip_mark &k : im->marks) {
    if (im->marks_closed) break;
    if (k.start > target) break;
    m = &k;
  }
  if (m == nullptr) {
    *at = 0;
    return zip_restart(f);
  }
  const zip_mark mark = *m;
  if (im->entry_open) unzCloseCurrentFile(uf);
  im->entry_open = false;
  im->zx_current = false;
  im->ended = false;
  im->failed = false;
  int rc = unzGoToFilePos64(uf, &mark.pos);
  if (rc == UNZ_OK) rc = unzOpenCurrentFile(uf);
  if (rc != UNZ_OK) {
    set_zip_error(f, rc);
    im->failed = true;
    return false;
  }
  im->entry_open = true;
  zip_entry_opened(f, mark.start);
  *at = mark.start;
  if (im->zx_current) {
    const uint64_t resumes = gzx_reader_stats(im->zx).resumes;
    if (gzx_seek(im->zx, target - mark.start)) {
      *at = mark.start + gzx_tell(im->zx);
      g_keep_stats.resumed_at_checkpoint += gzx_reader_stats(im->zx).resumes - resumes;
    } else {
      // The library reads the entry from its start instead.
      zip_take_over(f);
      rc = unzCloseCurrentFile(uf);
      if (rc == UNZ_OK || rc == UNZ_CRCERROR) rc = unzOpenCurrentFile(uf);
      if (rc != UNZ_OK) {
        im->entry_open = false;
        set_zip_error(f, rc);
        im->failed = true;
        return false;
      }
    }
  }
  return true;
}

bool plain_advance(cvcfile *f, int64_t count) { return plain_seek(f, count, SEEK_CUR); }

bool plain_position(cvcfile *f, int64_t offset) { return plain_seek(f, offset, SEEK_SET); }

bool gzip_position(cvcfile *f, int64_t offset) { return gzip_seek(f, offset, SEEK_SET); }

bool gzip_advance(cvcfile *f, int64_t count) { return gzip_seek(f, count, SEEK_CUR); }

// A read starts with the stream's error indicator cleared; a failure
// after some bytes were read stays set for the next read to report.
void plain_read_begin(cvcfile *f) { clearerr(static_cast<FILE *>(f->stream)); }

int64_t plain_size(cvcfile *f) {
  struct stat st {};
  return fstat(f->fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// ---------------------------------------------------------------------------
// The operations of one format. Optional operations are null: without
// `position` and `advance` the content is positioned by reading (after a
// `restart` to go backwards), without `size` it is measured by reading it
// all.
struct cvcfile_backend {
  bool (*attach)(cvcfile *f);  // sets up the stream on f->fd
  void (*detach)(cvcfile *f);  // closes the stream and the descriptor
  // One read of at most `want` bytes (want fits an int): bytes, 0 at the
  // end of the content, -1 with the error set.
  int64_t (*read)(cvcfile *f, char *p, size_t want);
  void (*read_begin)(cvcfile *f);
  bool (*position)(cvcfile *f, int64_t offset);  // to an absolute offset
  bool (*advance)(cvcfile *f, int64_t count);    // forwards from the position
  bool (*restart)(cvcfile *f);                   // back to the first byte
  int64_t (*size)(cvcfile *f);
  const char *seek_trace;  // debug line of cvcfile_seek_set, or null
  // Back to a point at or before an offset the format remembers (*at),
  // instead of the first byte; null: restart.
  bool (*resume_before)(cvcfile *f, int64_t target, int64_t *at);
  // Forward to such a point when one lies past the position (*at, which
  // stays the position otherwise); null: forward moves read on.
  bool (*jump_ahead)(cvcfile *f, int64_t target, int64_t *at);
};

// Indexed by cvcfile_type.
const cvcfile_backend k_backends[] = {
    {attach_plain, plain_detach, plain_read, plain_read_begin, plain_position, plain_advance,
     nullptr, plain_size, "File type: af_node", nullptr, nullptr},
    {attach_bzip2, bzip2_detach, bzip2_read, nullptr, nullptr, nullptr, bzip2_restart, nullptr,
     nullptr, bzip2_resume_before, bzip2_jump_ahead},
    {attach_gzip, gzip_detach, gzip_read, nullptr, gzip_position, gzip_advance, nullptr, nullptr,
     "File type: af_gzip", nullptr, nullptr},
    {attach_zip, zip_detach, zip_read, nullptr, nullptr, nullptr, zip_restart, nullptr,
     "File type: af_zip", zip_resume_before, nullptr},
};
static_assert(af_node == 0 && af_bzip2 == 1 && af_gzip == 2 && af_zip == 3);

const cvcfile_backend &ops(const cvcfile *f) { return k_backends[f->type]; }

// Closes the format's stream and the descriptor; the object stays, with its
// error, and reads nothing more.
void detach(cvcfile *f) {
  ops(f).detach(f);
  f->stream = nullptr;
  f->fd = -1;
}

// The canonical form of a path's parent directory.
bool real_parent(const std::string &native, std::string *out) {
  const size_t slash = native.rfind('/');
  const std::string parent =
      slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : native.substr(0, slash);
  char *real = realpath(parent.c_str(), nullptr);
  if (real == nullptr) return false;
  *out = real;
  free(real);
  return true;
}

// Whether a canonical path lies inside a canonical directory.
bool inside(const std::string &path, const std::string &dir) {
  if (dir == "/") return path.size() > 1 && path[0] == '/';
  return path.size() > dir.size() + 1 && path.compare(0, dir.size(), dir) == 0 &&
         path[dir.size()] == '/';
}

// The file an open descriptor refers to is a regular file within the
// directory that holds `native` (a symbolic link may lead to a sibling or
// below, never out). Checked on the descriptor, so a link swapped between
// a check and the open is still caught: CVCFILE_ENTRY_OK or the reason.
int check_open_fd(int fd, const std::string &native) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return CVCFILE_ENTRY_NOT_REGULAR;
  std::string dir;
  if (!real_parent(native, &dir)) return CVCFILE_ENTRY_GONE;
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX + 1];
  ssize_t n = readlink(link, target, PATH_MAX);
  std::string real;
  if (n > 0) {
    real.assign(target, static_cast<size_t>(n));
  } else {
    // No descriptor table to ask: the path as it resolves now.
    char *r = realpath(native.c_str(), nullptr);
    if (r == nullptr) return CVCFILE_ENTRY_GONE;
    real = r;
    free(r);
  }
  return inside(real, dir) ? CVCFILE_ENTRY_OK : CVCFILE_ENTRY_OUTSIDE;
}

// Skips exactly count bytes by reading; false when the content ends first
// or a read fails.
bool skip_exactly(cvcfile *f, int64_t count) {
  return cvcfile_skip(f, count) == count;
}

// ---------------------------------------------------------------------------
// Replay of recent compressed content. Every decompressed byte also goes
// into the object's ring; a position inside the ring is reached by copying,
// without touching the decompressor. A position before the ring is reached
// by decompressing again from the start.

constexpr size_t kHistory = 128 * 1024;

bool compressed(const cvcfile *f) { return f->type != af_node; }

int64_t hist_start(const cvcfile_impl *im) {
  return im->stream_pos - static_cast<int64_t>(im->hist.fill);
}

bool in_history(const cvcfile *f, int64_t offset) {
  return offset >= hist_start(f->impl) && offset <= f->impl->stream_pos;
}

void hist_clear(cvcfile_impl *im) { ffc_ring_clear(&im->hist); }

void hist_append(cvcfile_impl *im, const char *p, size_t n) { ffc_ring_append(&im->hist, p, n); }

// Copies up to len ring bytes from the object's position, which lies in
// [hist_start, stream_pos).
size_t hist_replay(cvcfile *f, char *p, size_t len) {
  const cvcfile_impl *im = f->impl;
  const size_t behind = static_cast<size_t>(im->stream_pos - f->pos);
  const size_t n = std::min(len, behind);
  ffc_ring_copy(&im->hist, behind, p, n);
  return n;
}

// The decompressor was moved to `offset` without reading: the ring no
// longer joins it.
void moved_to(cvcfile *f, int64_t offset) {
  f->pos = offset;
  if (!compressed(f)) return;
  f->impl->stream_pos = offset;
  hist_clear(f->impl);
}

bool restart(cvcfile *f) {
  if (!ops(f).restart(f)) return false;
  moved_to(f, 0);
  return true;
}

// Moves the decompressor back to a point at or before `target`: the
// nearest one the format remembers, or the start.
bool rewind_before(cvcfile *f, int64_t target) {
  const cvcfile_backend &b = ops(f);
  if (b.resume_before == nullptr) return restart(f);
  int64_t at = 0;
  if (!b.resume_before(f, target, &at)) return false;
  moved_to(f, at);
  return true;
}

// Moves the decompressor toward a target past its position: to the
// nearest point the format remembers on the way, when it has one (the
// caller reads on from there).
bool jump_ahead(cvcfile *f, int64_t target) {
  const cvcfile_backend &b = ops(f);
  if (b.jump_ahead == nullptr || target <= f->pos) return true;
  int64_t at = f->pos;
  if (!b.jump_ahead(f, target, &at)) return false;
  if (at != f->pos) moved_to(f, at);
  return true;
}

// Brings the decompressor to the object's position when that position lies
// before the ring (a kept stream handed out again at position 0).
bool settle(cvcfile *f) {
  cvcfile_impl *im = f->impl;
  if (f->pos >= hist_start(im)) return true;
  const int64_t target = f->pos;
  const cvcfile_backend &b = ops(f);
  if (b.position != nullptr) {
    f->pos = im->stream_pos;
    if (!b.position(f, target)) return false;
    moved_to(f, target);
    return true;
  }
  f->pos = im->stream_pos;
  return rewind_before(f, target) && skip_exactly(f, target - f->pos);
}

// ---------------------------------------------------------------------------
// Compressed streams kept between opens. Closing a compressed file that was
// read keeps its stream (descriptor, decompressor and ring); opening the
// same file again takes it back, so that collecting a compressed file
// request by request decompresses it about once. A kept stream is found by
// the file's identity: device, inode, size, modification and change times
// and its first 64 bytes, compared with the file the path opens now; any
// difference leaves it unused. Streams whose files were deleted or changed,
// or that were not used for kKeptAge, are closed at the next open.

constexpr size_t kKeptMax = 8;
constexpr int64_t kKeptAge = 600;  // seconds

struct kept_stream {
  cvcfile *f;
  int64_t used;  // monotonic seconds
};

kept_stream g_kept[kKeptMax];
size_t g_kept_count = 0;
size_t g_kept_limit = 4;

int64_t monotonic_seconds() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec);
}

bool same_time(const struct timespec &a, const struct timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool stat_matches(const cvcfile_impl *im, const struct stat &st) {
  return im->dev == st.st_dev && im->ino == st.st_ino && im->size == st.st_size &&
         same_time(im->mtime, st.st_mtim) && same_time(im->ctime, st.st_ctim);
}

bool set_identity(cvcfile_impl *im, int fd, const struct stat &st, const unsigned char *head,
                  size_t n) {
  const off_t tail_at = std::max<off_t>(st.st_size - static_cast<off_t>(sizeof im->tail), 0);
  const ssize_t t = pread_full(fd, im->tail, sizeof im->tail, tail_at);
  if (t < 0) return false;
  im->tail_len = static_cast<size_t>(t);
  im->has_identity = true;
  im->dev = st.st_dev;
  im->ino = st.st_ino;
  im->size = st.st_size;
  im->mtime = st.st_mtim;
  im->ctime = st.st_ctim;
  im->head_len = std::min(n, sizeof im->head);
  memcpy(im->head, head, im->head_len);
  return true;
}

bool same_identity(const cvcfile_impl *a, const cvcfile_impl *b) {
  return a->dev == b->dev && a->ino == b->ino && a->size == b->size &&
         same_time(a->mtime, b->mtime) && same_time(a->ctime, b->ctime) &&
         a->head_len == b->head_len && memcmp(a->head, b->head, a->head_len) == 0 &&
         a->tail_len == b->tail_len && memcmp(a->tail, b->tail, a->tail_len) == 0;
}

void free_file(cvcfile *f) {
  detach(f);
  delete f->impl;
  free(f);
}

void kept_remove(size_t i) {
  g_kept[i] = g_kept[g_kept_count - 1];
  g_kept_count--;
}

// Closes kept streams whose file is gone or changed, or that waited too
// long.
void kept_sweep() {
  const int64_t now = monotonic_seconds();
  for (size_t i = g_kept_count; i > 0; i--) {
    cvcfile *f = g_kept[i - 1].f;
    struct stat st {};
    if (fstat(f->fd, &st) == 0 && st.st_nlink > 0 && stat_matches(f->impl, st) &&
        now - g_kept[i - 1].used < kKeptAge)
      continue;
    free_file(f);
    kept_remove(i - 1);
  }
}

// The kept stream of the file `probe` describes, taken out of the table,
// or null.
cvcfile *kept_take(const cvcfile_impl *probe) {
  for (size_t i = 0; i < g_kept_count; i++) {
    cvcfile *f = g_kept[i].f;
    if (!same_identity(f->impl, probe)) continue;
    kept_remove(i);
    g_keep_stats.reused++;
    return f;
  }
  return nullptr;
}

// Keeps a healthy compressed stream that has read something; false when
// the object is to be closed.
bool kept_put(cvcfile *f) {
  cvcfile_impl *im = f->impl;
  // A bzip2 stream that reached the end has closed its decompressor; its
  // ring still serves positions near the end.
  const bool has_stream = f->stream != nullptr || (f->type == af_bzip2 && im->ended) ||
                          im->gzx != nullptr || im->bzx != nullptr;
  if (g_kept_limit == 0 || !compressed(f) || f->fd <= 0 || !has_stream || !im->has_identity ||
      im->failed || im->stream_pos <= 0)
    return false;
  if (f->type == af_gzip && f->stream != nullptr) {
    int code = Z_OK;
    gzerror(static_cast<gzFile>(f->stream), &code);
    if (code != Z_OK) return false;
  }
  struct stat st {};
  if (fstat(f->fd, &st) != 0 || st.st_nlink == 0 || !stat_matches(im, st)) return false;
  for (size_t i = 0; i < g_kept_count; i++) {
    if (!same_identity(g_kept[i].f->impl, im)) continue;
    free_file(g_kept[i].f);
    kept_remove(i);
    break;
  }
  if (g_kept_count >= g_kept_limit) {
    size_t oldest = 0;
    for (size_t i = 1; i < g_kept_count; i++)
      if (g_kept[i].used < g_kept[oldest].used) oldest = i;
    free_file(g_kept[oldest].f);
    kept_remove(oldest);
  }
  g_kept[g_kept_count++] = kept_stream{f, monotonic_seconds()};
  g_keep_stats.kept++;
  return true;
}

}  // namespace

cvcfile *cvcfile_open(const char *path) {
  auto *f = static_cast<cvcfile *>(calloc(1, sizeof(cvcfile)));
  if (f == nullptr) tmr_system_out_of_memory("calloc()");
  f->impl = new (std::nothrow) cvcfile_impl();
  if (f->impl == nullptr) tmr_system_out_of_memory("calloc()");
  f->type = af_node;
  f->fd = -1;
  set_error(f, CVCFILE_SUCCESS, 0, kSuccess);

  std::string native;
  // Non-blocking, so that a FIFO or a device cannot stop the collector in
  // the open; such files are refused below.
  int fd = open(native_path(path, &native), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    set_os_error(f, errno);
    return f;
  }
  const int usable = check_open_fd(fd, native);
  if (usable != CVCFILE_ENTRY_OK) {
    close(fd);
    if (usable == CVCFILE_ENTRY_OUTSIDE) set_error(f, CVCFILE_OS_ERROR, EACCES, kOutside);
    else if (usable == CVCFILE_ENTRY_NOT_REGULAR) set_error(f, CVCFILE_OS_ERROR, ENODEV, kNotRegular);
    else set_os_error(f, ENOENT);
    return f;
  }
  if (fd == 0) {
    // Descriptor 0 would read as a failed open; move it up.
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
    int err = errno;
    close(fd);
    if (moved < 0) {
      set_os_error(f, err);
      return f;
    }
    fd = moved;
  }
  unsigned char magic[sizeof f->impl->head];
  ssize_t n = pread_full(fd, magic, sizeof magic, 0);
  if (n < 0) {
    set_os_error(f, errno);
    close(fd);
    return f;
  }
  f->type = recognise(magic, n);
  kept_sweep();
  if (compressed(f)) {
    struct stat st {};
    if (fstat(fd, &st) == 0) set_identity(f->impl, fd, st, magic, static_cast<size_t>(n));
    cvcfile *kept = f->impl->has_identity ? kept_take(f->impl) : nullptr;
    if (kept != nullptr) {
      // The kept stream reads the same file: it starts again at 0 (its
      // ring, or decompressing anew, provides the bytes).
      close(fd);
      delete f->impl;
      free(f);
      kept->pos = 0;
      set_error(kept, CVCFILE_SUCCESS, 0, kSuccess);
      return kept;
    }
    f->impl->hist.buf = static_cast<unsigned char *>(malloc(kHistory));
    if (f->impl->hist.buf == nullptr) tmr_system_out_of_memory("malloc()");
    f->impl->hist.cap = kHistory;
  }
  f->fd = fd;
  if (!ops(f).attach(f)) detach(f);
  return f;
}

cvcfile *cvcfile_open_at(const char *path, int64_t offset) {
  cvcfile *f = cvcfile_open(path);
  if (f->fd <= 0) return f;
  if (offset < 0) {
    set_os_error(f, EINVAL);
    detach(f);
    return f;
  }
  const cvcfile_backend &b = ops(f);
  if (compressed(f)) {
    if (in_history(f, offset)) {
      f->pos = offset;
      return f;
    }
    // From the decompressor's own position (a kept stream's lies ahead).
    f->pos = f->impl->stream_pos;
  }
  bool ok;
  if (b.position != nullptr) {
    ok = b.position(f, offset);
    if (ok) moved_to(f, offset);
  } else {
    ok = (offset >= f->pos ? jump_ahead(f, offset) : rewind_before(f, offset)) &&
         cvcfile_skip(f, offset - f->pos) >= 0;
  }
  if (!ok) detach(f);
  return f;
}

int64_t cvcfile_read(cvcfile *f, void *buf, size_t len) {
  if (f == nullptr || f->fd <= 0) return -1;
  const cvcfile_backend &b = ops(f);
  cvcfile_impl *im = f->impl;
  const bool packed = compressed(f);
  if (packed && !settle(f)) return -1;
  if (b.read_begin != nullptr) b.read_begin(f);
  char *p = static_cast<char *>(buf);
  size_t done = 0;
  if (packed && f->pos < im->stream_pos) {
    done = hist_replay(f, p, len);
    f->pos += static_cast<int64_t>(done);
  }
  while (done < len) {
    size_t want = std::min(len - done, static_cast<size_t>(INT_MAX));
    int64_t n = b.read(f, p + done, want);
    // Bytes already read are delivered; the failure, which the streams
    // keep, is reported by the next read.
    if (n < 0) return done > 0 ? static_cast<int64_t>(done) : -1;
    if (n == 0) break;
    if (packed) {
      hist_append(im, p + done, static_cast<size_t>(n));
      im->stream_pos += n;
    }
    done += static_cast<size_t>(n);
    f->pos += n;
  }
  return static_cast<int64_t>(done);
}

int cvcfile_seek_set(cvcfile *f, int64_t offset) {
  static const char kFunc[] = "cvcfile_seek_set";
  if (f == nullptr) return -1;
  cvc_logm(kFunc, CVC_LOG_DEBUG, "FFC00000", "file pos:%lld, offset %lld",
           static_cast<long long>(f->pos), static_cast<long long>(offset));
  if (offset < 0) {
    cvc_logm(kFunc, CVC_LOG_TRACE, "FFC00000", "Offset is less then 0");
    return -1;
  }
  if (f->fd <= 0) return -1;
  const cvcfile_backend &b = ops(f);
  if (b.seek_trace != nullptr) cvc_logm(kFunc, CVC_LOG_DEBUG, "FFC00000", "%s", b.seek_trace);
  if (compressed(f)) {
    if (in_history(f, offset)) {
      f->pos = offset;
      return 0;
    }
    f->pos = f->impl->stream_pos;
  }
  if (b.position != nullptr) {
    if (!b.position(f, offset)) return -1;
    moved_to(f, offset);
  } else {
    if (!(offset >= f->pos ? jump_ahead(f, offset) : rewind_before(f, offset))) return -1;
    if (!skip_exactly(f, offset - f->pos)) return -1;
  }
  f->pos = offset;
  return 0;
}

int cvcfile_seek_cur(cvcfile *f, int64_t count) {
  if (f == nullptr || f->fd <= 0) return -1;
  if (count < 0) {
    set_error(f, CVCFILE_UNSUPPORTED, 0, kUnsupported);
    return -1;
  }
  const cvcfile_backend &b = ops(f);
  if (compressed(f)) {
    if (!settle(f)) return -1;
    // Bytes still in the ring are passed over first.
    const int64_t ahead = f->impl->stream_pos - f->pos;
    if (count <= ahead) {
      f->pos += count;
      return 0;
    }
    f->pos += ahead;
    count -= ahead;
  }
  if (b.advance == nullptr) {
    if (count > INT64_MAX - f->pos) return skip_exactly(f, count) ? 0 : -1;
    const int64_t target = f->pos + count;
    if (!jump_ahead(f, target)) return -1;
    return skip_exactly(f, target - f->pos) ? 0 : -1;
  }
  if (!b.advance(f, count)) return -1;
  moved_to(f, f->pos + count);
  return 0;
}

int64_t cvcfile_skip(cvcfile *f, int64_t count) {
  char buf[kSkipPiece];
  int64_t skipped = 0;
  while (skipped < count) {
    size_t piece = static_cast<size_t>(std::min<int64_t>(count - skipped, kSkipPiece));
    int64_t n = cvcfile_read(f, buf, piece);
    if (n < 0) return -1;
    if (n == 0) break;
    skipped += n;
  }
  return skipped;
}

int64_t cvcfile_size(const char *path) {
  cvcfile *f = cvcfile_open(path);
  int64_t size = -1;
  if (f->fd > 0) {
    const cvcfile_backend &b = ops(f);
    if (b.size != nullptr) size = b.size(f);
    else if (cvcfile_skip(f, INT64_MAX) >= 0) size = f->pos;
  }
  cvcfile_close(f);
  return size;
}

void cvcfile_printinfo(const char *path) {
  static const char kFunc[] = "cvcfile_printinfo";
  std::string native;
  struct stat st {};
  if (stat(native_path(path, &native), &st) != 0) {
    int err = errno;
    cvc_logm(kFunc, CVC_LOG_TRACE, "FFC00014", "can't query stat on '%s' because '%d'",
             path != nullptr ? path : "", err);
    return;
  }
  cvc_logm(kFunc, CVC_LOG_TRACE, "FFC00014",
           "path '%s', mode %lld, size %lld, rdev %lld, uid %lld, st_gid %lld",
           path != nullptr ? path : "", static_cast<long long>(st.st_mode),
           static_cast<long long>(st.st_size), static_cast<long long>(st.st_rdev),
           static_cast<long long>(st.st_uid), static_cast<long long>(st.st_gid));
}

void cvcfile_close(cvcfile *f) {
  if (f == nullptr || kept_put(f)) return;
  free_file(f);
}

void cvcfile_keep_limit(size_t streams) {
  g_kept_limit = std::min(streams, kKeptMax);
  while (g_kept_count > g_kept_limit) {
    free_file(g_kept[g_kept_count - 1].f);
    g_kept_count--;
  }
}

size_t cvcfile_kept_count() {
  kept_sweep();
  return g_kept_count;
}

cvcfile_keep_stats cvcfile_keep_counters() { return g_keep_stats; }

int cvcfile_check_entry(const char *path) {
  std::string native;
  native_path(path, &native);
  struct stat st {};
  if (lstat(native.c_str(), &st) != 0) return CVCFILE_ENTRY_GONE;
  if (S_ISREG(st.st_mode)) return CVCFILE_ENTRY_OK;
  if (!S_ISLNK(st.st_mode)) return CVCFILE_ENTRY_NOT_REGULAR;
  char *real = realpath(native.c_str(), nullptr);
  if (real == nullptr) return CVCFILE_ENTRY_GONE;
  const std::string target = real;
  free(real);
  std::string dir;
  if (!real_parent(native, &dir)) return CVCFILE_ENTRY_GONE;
  if (!inside(target, dir)) return CVCFILE_ENTRY_OUTSIDE;
  if (stat(target.c_str(), &st) != 0) return CVCFILE_ENTRY_GONE;
  return S_ISREG(st.st_mode) ? CVCFILE_ENTRY_OK : CVCFILE_ENTRY_NOT_REGULAR;
}

void cvcfile_index_limits(size_t max_points, int64_t span) {
  g_index_limits.max_points = std::min<size_t>(max_points, 64);
  g_index_limits.span = std::max<int64_t>(span, 1);
}

cvcfile_index_stats cvcfile_index_info(const cvcfile *f) {
  cvcfile_index_stats out{};
  if (f == nullptr || f->impl == nullptr) return out;
  if (f->impl->bzx != nullptr) {
    const bzx_stats s = bzx_reader_stats(f->impl->bzx);
    out.points = s.points;
    out.resumes = s.resumes;
    out.inflated = s.decoded;
    return out;
  }
  const gzx_reader *r = f->impl->gzx != nullptr ? f->impl->gzx : f->impl->zx;
  if (r == nullptr) return out;
  const gzx_stats s = gzx_reader_stats(r);
  out.points = s.points;
  out.window_bytes = s.window_bytes;
  out.resumes = s.resumes;
  out.inflated = s.inflated;
  return out;
}
