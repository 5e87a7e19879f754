// Stream state and resume: the wire form of the state, finding the resume
// point again (in the named file, or by content in an older one after a
// rotation), the sliding read window and the state after each message.
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "cvc_log.h"
#include "ffc_collect.h"
#include "ffc_collect_internal.h"
#include "ffc_proto.piqi.pb.h"
#include "tmr_system.h"

namespace {

// True when the configured log level is at least `level`; print_md5_hash_sum uses it to skip the
// hex formatting when trace output would be dropped anyway.
bool log_enabled(int level) { return cvc_log_get_config()->level >= level; }

// Each byte becomes two lowercase hex digits, high nibble first (a byte 0x3f gives "3f"), so `out`
// gets 32 digits plus the terminator.
void hex_digest(const uint8_t d[16], char out[33]) {
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; i++) {
    out[2 * i] = kHex[d[i] >> 4];
    out[2 * i + 1] = kHex[d[i] & 15];
  }
  out[32] = '\0';
}

// Any allocation failure is passed to tmr_system_out_of_memory. stream_init uses it for the read
// window and the message buffer, both FFC_WINDOW_SIZE bytes.
void *xmalloc(size_t n) {
  void *p = std::malloc(n);
  if (p == nullptr) tmr_system_out_of_memory("malloc()");
  return p;
}

// Reads exactly `size` bytes at `offset` of the file into the window start
// and digests them. False (logged at trace) when positioning or reading
// falls short, or when the bytes would not fit the window.
bool stream_read_hash(ffc_reader *r, cvcfile *f, const char *name, int64_t offset, int64_t size,
                      uint8_t digest[16]) {
  const char *func = "stream_read_hash";
  // The digested bytes are read into the window itself, so a size that is larger than the window
  // is refused, and so is a negative size from a damaged state.
  if (size < 0 || size > static_cast<int64_t>(FFC_WINDOW_SIZE)) {
    cvc_logm(func, CVC_LOG_TRACE, "FFC002967",
             "hash size '%lld' of file '%s' exceeds the read window",
             static_cast<long long>(size), name);
    return false;
  }
  if (cvcfile_seek_set(f, offset) != 0) {
    cvc_logm(func, CVC_LOG_TRACE, "FFC002966",
             "couldn't seek on position '%lld' for file '%s'", static_cast<long long>(offset),
             name);
    return false;
  }
  // A zero size skips the read and digests an empty run of bytes.
  int64_t got = size > 0 ? cvcfile_read(f, r->files.window, static_cast<size_t>(size)) : 0;
  if (got != size) {
    cvc_logm(func, CVC_LOG_TRACE, "FFC002967",
             "couldn't read '%lld' bytes from file '%s' with offset '%lld'",
             static_cast<long long>(size), name, static_cast<long long>(offset));
    return false;
  }
  ffc_md5(r->files.window, static_cast<size_t>(size), digest);
  // Fill and position both end after the digested bytes, so they count as already consumed. The
  // next stream_read appends after them, and they stay in the window behind the read position.
  r->files.window_fill = static_cast<uint32_t>(size);
  r->files.window_pos = static_cast<uint32_t>(size);
  return true;
}

// Whether the file holds the state's resume point (see the module notes).
// On success the reader's computed state is the state, named after this
// file, and the window holds the digested bytes.
bool does_file_satisfy(ffc_reader *r, cvcfile *f, const char *name, stream_position *state) {
  const char *func = "does_file_satisfy";
  cvc_logm(func, CVC_LOG_TRACE, "FFC002966",
           "File hash check. Offset: %llu, Collect offset: %llu, File: %s, Hash size: %llu",
           static_cast<unsigned long long>(state->hash_offset),
           static_cast<unsigned long long>(state->collect_offset), name,
           static_cast<unsigned long long>(state->hash_size));
  uint8_t digest[16];
  // The resume point is first checked where the state says its hash bytes lie.
  if (!stream_read_hash(r, f, name, state->hash_offset, state->hash_size, digest)) return false;
  if (std::memcmp(digest, state->digest, 16) != 0) {
    cvc_logm(func, CVC_LOG_TRACE, "FFC002968",
             "checksum for file '%s' differs from state->checksum", name);
    print_md5_hash_sum("State hash.", state->digest);
    print_md5_hash_sum("File hash.", digest);
    return false;
  }
  // The layout is consistent when the hash bytes end exactly at the collect offset and the sum
  // does not overflow: hash offset 100 with size 50 ends at 150, which must equal a collect offset
  // of 150.
  int64_t end = 0;
  const bool consistent =
      !__builtin_add_overflow(state->hash_offset, static_cast<int64_t>(state->hash_size), &end) &&
      end == state->collect_offset;
  // The digest matched, but the recorded layout is too large or does not line up. The state is
  // rebuilt from the collect offset: at most FFC_HASH_MAX bytes ending there are digested again
  // and written back into `state`.
  if (!(state->hash_size <= FFC_HASH_MAX && consistent)) {
    cvc_logm(func, CVC_LOG_WARNING, "FFC002992",
             "Overlong hash buffer size: %lld;hash offset: %lld; collect offset: %lld; "
             "filename: %s; Recalculating state.",
             static_cast<long long>(state->hash_size), static_cast<long long>(state->hash_offset),
             static_cast<long long>(state->collect_offset), state->filename);
    const int64_t co = state->collect_offset;
    if (co < 0) return false;
    // When the collect offset exceeds FFC_HASH_MAX, the hash bytes start FFC_HASH_MAX before it;
    // otherwise they start at byte 0 and cover the whole file prefix.
    const int64_t ho = co > static_cast<int64_t>(FFC_HASH_MAX) ? co - FFC_HASH_MAX : 0;
    if (!stream_read_hash(r, f, name, ho, co - ho, digest)) return false;
    // `state` is updated in place, so the offset check in set_stream_position holds for the
    // rebuilt layout.
    std::memcpy(state->digest, digest, 16);
    state->hash_offset = ho;
    state->hash_size = static_cast<uint32_t>(co - ho);
  }
  // The hash bytes are copied out of the window now, so a state can be returned even if no message
  // completes before the window slides.
  std::memcpy(r->state_bytes, r->files.window, state->hash_size);
  // -1 means that state_bytes already holds the bytes and nothing is waiting in the window.
  r->state_bytes_at = -1;
  std::snprintf(r->state_name, sizeof r->state_name, "%s", name);
  // SIZE_MAX matches no file index, so the first stream_calc_state copies its file's name again.
  r->state_name_index = SIZE_MAX;
  r->state_hash_size = state->hash_size;
  r->state_hash_offset = state->hash_offset;
  r->state_collect_offset = state->collect_offset;
  return true;
}

// Makes a file that satisfied the state the current file: it has been read
// up to the end of the digested bytes, which is the collect offset, and the
// window holds those bytes.
ffc_status set_stream_position(ffc_reader *r, cvcfile *f, size_t index) {
  // This repeats the layout rule of does_file_satisfy. It is checked before the current file is
  // replaced, so a failure leaves the reader as it was.
  if (r->state_hash_offset + r->state_hash_size != r->state_collect_offset) {
    cvc_logm("set_stream_position", CVC_LOG_ERROR, "FFC002970", "state is incorrect");
    return FFC_STATUS_INTERNAL;
  }
  cvcfile_close(r->files.file);
  r->files.file = f;
  r->files.current = index;
  // The window now holds only bytes of this file, so no earlier file lengths stay mapped.
  r->files.consumed_lengths.clear();
  return FFC_STATUS_OK;
}

// The file named in the state is tried first. After that, older files are probed from newest to
// oldest, starting just before the named file, or from the newest file when the name is no longer
// listed.
ffc_status stream_search_state(ffc_reader *r, stream_position *state) {
  const char *func = "stream_search_state";
  ffc_names_list &names = r->files.names;
  // With no stored file name there is no resume point, and collection starts with the file at
  // index 0.
  if (state->filename[0] == '\0') {
    cvc_logm(func, CVC_LOG_TRACE, "FFC002915",
             "[COLLECT] empty state is received. starting collect from the beginning.");
    return stream_open_from(r, 0);
  }
  // By default the probe covers every listed file.
  int64_t probe_from = static_cast<int64_t>(names.count) - 1;
  size_t found = names.count;
  for (size_t i = 0; i < names.count; i++) {
    if (std::strcmp(ffc_names_name(&names, i), state->filename) == 0) {
      found = i;
      break;
    }
  }
  char path[FFC_NAME_SIZE];
  if (found == names.count) {
    cvc_logm(func, CVC_LOG_WARNING, "FFC002915", "[COLLECT] can't find logfile '%s'",
             state->filename);
  } else if (!ffc_join_path(r->files.directory, state->filename, path)) {
    cvc_logm(func, CVC_LOG_WARNING, "FFC002916", "[COLLECT] file path '%s..' is too long",
             path);
  } else {
    cvcfile *f = cvcfile_open(path);
    // An fd of zero or below counts as a failed open.
    if (f->fd <= 0) {
      cvc_logm(func, CVC_LOG_CRITICAL, "FFC002941",
               "[COLLECT] can't open logfile %s because '%s'", path,
               f->err_text != nullptr ? f->err_text : "");
      cvcfile_close(f);
      // The resume point lies in this file: it is reported, or passed
      // over when it was reported before.
      return stream_open_from(r, found);
    }
    if (does_file_satisfy(r, f, ffc_names_name(&names, found), state)) {
      if (set_stream_position(r, f, found) != FFC_STATUS_OK) {
        cvcfile_close(f);
        return FFC_STATUS_CANT_OPEN;
      }
      return FFC_STATUS_OK;
    }
    cvcfile_close(f);
    // After a mismatch in the named file, only the files before it in the list are probed.
    probe_from = static_cast<int64_t>(found) - 1;
  }

  cvc_logm(func, CVC_LOG_WARNING, "FFC002915", "[COLLECT] can't find previous logfile.");
  // The newest file that could not be opened: when no file holds the
  // resume point, it most likely lies in that one.
  int64_t unopened = -1;
  for (int64_t i = probe_from; i >= 0; i--) {
    const char *name = ffc_names_name(&names, static_cast<size_t>(i));
    // A name whose joined path does not fit is passed over without a message.
    if (!ffc_join_path(r->files.directory, name, path)) continue;
    cvcfile *f = cvcfile_open(path);
    if (f->fd <= 0) {
      cvc_logm(func, CVC_LOG_ERROR, "FFC002965",
               "[COLLECT] can't open logfile '%s' because '%s'", path,
               f->err_text != nullptr ? f->err_text : "");
      cvcfile_close(f);
      // Only the first unopened file met, which is the newest one, is remembered.
      if (unopened < 0) unopened = i;
      continue;
    }
    cvc_logm(func, CVC_LOG_TRACE, "FFC00000", "Trying to probe previous logfile: %s",
             name);
    if (does_file_satisfy(r, f, name, state)) {
      if (set_stream_position(r, f, static_cast<size_t>(i)) != FFC_STATUS_OK) {
        cvcfile_close(f);
        return FFC_STATUS_CANT_OPEN;
      }
      return FFC_STATUS_OK;
    }
    cvcfile_close(f);
  }
  cvc_logm(func, CVC_LOG_ERROR, "FFC002923",
           "[COLLECT] can't find previous collection position. starting from the beginning. "
           "Offset %lld, Size %lld, Collect offset %lld, File: %s",
           static_cast<long long>(state->hash_offset), static_cast<long long>(state->hash_size),
           static_cast<long long>(state->collect_offset), state->filename);
  // Not from the beginning when a file could not be probed: the files
  // before it were collected, so reading goes on with it (reported, or
  // passed over when it was reported before).
  if (unopened >= 0) return stream_open_from(r, static_cast<size_t>(unopened));
  // RESTARTED tells the caller that the position was lost and reading began again at index 0;
  // stream_init accepts it like success.
  const ffc_status st = stream_open_from(r, 0);
  return st != FFC_STATUS_OK ? st : FFC_STATUS_RESTARTED;
}

}  // namespace

// The digest is logged at trace level only, as hex text with a caption.
void print_md5_hash_sum(const char *what, const uint8_t d[16]) {
  if (!log_enabled(CVC_LOG_TRACE)) return;
  char hex[33];
  hex_digest(d, hex);
  cvc_logm("print_md5_hash_sum", CVC_LOG_TRACE, "FFC0000", "%s [%s]", what, hex);
}

// Lists the stream's files after checking access to the directory.
ffc_status collect_names_checked(const char *directory, const stream_entry *stream,
                          ffc_names_list *names) {
  // When the directory is not accessible, the list is initialised as empty so the caller gets a
  // defined list together with the error.
  const ffc_status st = ffc_check_directory_access(directory);
  if (st != FFC_STATUS_OK) {
    cvc_logm("collect_names", CVC_LOG_CRITICAL, "FFC002953",
             "Can't list files in directory '%s'. Is specified path correct?", directory);
    ffc_names_init(names);
    return st;
  }
  return collect_names(directory, stream, names);
}

// --- Wire form ------------------------------------------------------------------------

bool get_state(const void *data, size_t size, stream_position *out) {
  // `out` is zeroed first, so an empty input yields a state with an empty file name, which
  // stream_search_state reads as "start from the beginning".
  std::memset(out, 0, sizeof *out);
  if (size == 0) return true;
  // INT_MAX is the limit because ParseFromArray takes its size as an int.
  if (data == nullptr || size > static_cast<size_t>(INT_MAX)) return false;
  ffc_proto::stream_state s;
  if (!s.ParseFromArray(data, static_cast<int>(size))) return false;
  // The name must leave room for its terminator. A checksum shorter than 16 bytes leaves the rest
  // of the digest zero from the memset.
  if (s.filename().size() >= FFC_NAME_SIZE || s.checksum().size() > 16) return false;
  std::memcpy(out->filename, s.filename().data(), s.filename().size());
  out->filename[s.filename().size()] = '\0';
  out->collect_offset = static_cast<int64_t>(s.offset());
  out->hash_size = s.checksum_buffer_size();
  out->hash_offset = static_cast<int64_t>(s.checksum_offset());
  std::memcpy(out->digest, s.checksum().data(), s.checksum().size());
  return true;
}

// put_state writes the same fields that get_state reads, and the checksum is always written as 16
// bytes.
std::string put_state(const stream_position &pos) {
  ffc_proto::stream_state s;
  s.set_filename(pos.filename);
  s.set_offset(static_cast<uint64_t>(pos.collect_offset));
  s.set_checksum_buffer_size(pos.hash_size);
  s.set_checksum_offset(static_cast<uint64_t>(pos.hash_offset));
  s.set_checksum(pos.digest, sizeof pos.digest);
  return s.SerializeAsString();
}

// When the digest call fails or yields a length other than 16, the digest is zeroed.
void ffc_md5(const void *data, size_t size, uint8_t digest[16]) {
  unsigned int len = 0;
  if (EVP_Digest(data, size, digest, &len, EVP_md5(), nullptr) != 1 || len != 16)
    std::memset(digest, 0, 16);
}

// --- The reader -----------------------------------------------------------------------

ffc_status stream_init(ffc_reader *r, const char *directory, const stream_entry *stream,
                stream_position *state) {
  // The steps run in this order: reset the reader, set up the line parser, allocate the buffers,
  // copy the directory, list the files, find the resume point, then do a first read into the
  // window.
  const char *func = "stream_init";
  r->files.stream = stream;
  r->files.current = 0;
  r->files.file = nullptr;
  r->files.window_fill = 0;
  r->files.window_pos = 0;
  r->files.directory[0] = '\0';
  std::memset(&r->files.names, 0, sizeof r->files.names);
  r->state_name[0] = '\0';
  r->state_bytes_at = -1;
  r->state_name_index = SIZE_MAX;
  r->state_hash_size = 0;
  r->state_hash_offset = 0;
  r->state_collect_offset = 0;
  r->msg.lines.clear();
  r->msg.lines.reserve(16);
  r->msg.kept_length = 0;
  r->msg.lines_seen = 0;
  r->msg.total_length = 0;
  r->msg.line_end = "0x0A";
  r->msg.saved = false;
  r->msg.file_name[0] = '\0';
  r->msg.file_name_length = 0;
  r->msg.file_index = -1;
  r->msg.time_text[0] = '\0';
  r->msg.time_length = 0;
  r->msg.application_name = &stream->application_name;
  r->line_start = 0;
  r->cursor = 0;
  r->line_dropped = 0;
  r->line_partial_kept = false;
  r->line_answer = -1;
  r->failed_index = -1;
  // The parser is zeroed before it is set up, so the regex pointers are null for split kinds that
  // never compile one, which free_line_parser relies on.
  std::memset(&r->parser, 0, sizeof r->parser);
  const ffc_status pst = init_line_parser(r);
  if (pst != FFC_STATUS_OK) return pst;
  // Both buffers are allocated only when missing, so a reader set up again keeps them; stream_free
  // releases them.
  if (r->files.window == nullptr) r->files.window = static_cast<uint8_t *>(xmalloc(FFC_WINDOW_SIZE));
  if (r->msg_buf == nullptr) r->msg_buf = static_cast<uint8_t *>(xmalloc(FFC_WINDOW_SIZE));
  r->msg.data = r->msg_buf;
  cvc_logm(func, CVC_LOG_TRACE, "FFC00000", "Initialize stream path %s, pattern %s",
           directory, stream->pattern.c_str());
  const size_t dlen = std::strlen(directory);
  // The directory plus its terminator must fit in FFC_NAME_SIZE.
  if (dlen >= FFC_NAME_SIZE) {
    cvc_logm(func, CVC_LOG_CRITICAL, "FFC002944", "[COLLECT] file path '%.259s..' is too long",
             directory);
    return FFC_STATUS_INTERNAL;
  }
  std::memcpy(r->files.directory, directory, dlen + 1);

  ffc_status st = collect_names_checked(directory, stream, &r->files.names);
  if (st != FFC_STATUS_OK) {
    cvc_logm(func, CVC_LOG_CRITICAL, "FFC002954",
             "[COLLECT] Can't detect rotation scheme. Try to change file pattern.");
    return st;
  }
  if (r->files.names.count == 0) {
    if (stream->filename_date_parser != nullptr) {
      cvc_logm(func, CVC_LOG_ERROR, "FFC002930",
               "[COLLECT] The folder '%s' doesn't contain any files that match the mask '%s' and "
               "date pattern '%s'. Are entered mask and pattern correct? Do names contain "
               "separated (by symbols: space . , _ - etc.) date matching the date pattern?",
               directory, stream->pattern.c_str(), stream->filename_date_parser->pattern);
    } else {
      cvc_logm(func, CVC_LOG_ERROR, "FFC002930",
               "[COLLECT] The folder '%s' doesn't contain any files that match the mask '%s'. Is "
               "entered pattern correct?",
               directory, stream->pattern.c_str());
    }
    return FFC_STATUS_NO_FILES;
  }
  st = stream_search_state(r, state);
  cvc_logm(func, CVC_LOG_TRACE, "FFC00000", "stream search status %d", st);
  // A lost resume point restarts at the oldest file. The caller's state
  // stays as it was until a message completes: returned unchanged, it
  // restarts the next request the same way, whereas an empty state would
  // mean "skip the history" to a source that does so.
  if (st != FFC_STATUS_OK && st != FFC_STATUS_RESTARTED) return st;
  // The first read fills the window after the resume point, or from the start of the chosen file.
  return stream_read(r);
}

// After the release the pointers are nulled, so a later stream_init allocates new buffers.
void stream_free(ffc_reader *r) {
  free_line_parser(r);
  cvcfile_close(r->files.file);
  r->files.file = nullptr;
  ffc_names_free(&r->files.names);
  std::free(r->files.window);
  r->files.window = nullptr;
  std::free(r->msg_buf);
  r->msg_buf = nullptr;
  r->msg.data = nullptr;
  r->files.consumed_lengths.clear();
  r->files.consumed_lengths.shrink_to_fit();
}

// Maps window offset `b` to the file that holds it. `start` is the window offset of that file's
// byte 0. s = window_fill - file pos: with fill 1000 and pos 5000, the current file starts at
// -4000, so any `b` at or above -4000 belongs to it. Earlier files are found by stepping back by
// their consumed lengths, newest last. The result is false when no file is open or `b` lies before
// every mapped file.
bool stream_window_file(const ffc_reader *r, int64_t b, size_t *index, int64_t *start) {
  if (r->files.file == nullptr) return false;
  int64_t s = static_cast<int64_t>(r->files.window_fill) - r->files.file->pos;
  size_t idx = r->files.current;
  if (b >= s) {
    *index = idx;
    *start = s;
    return true;
  }
  const std::vector<uint64_t> &lens = r->files.consumed_lengths;
  for (size_t k = lens.size(); k > 0 && idx > 0; k--) {
    s -= static_cast<int64_t>(lens[k - 1]);
    idx--;
    if (b >= s) {
      *index = idx;
      *start = s;
      return true;
    }
  }
  return false;
}

// The state's hash bytes are copied from their window offset before the window is shifted or
// overwritten. A negative offset means nothing is pending.
void stream_keep_state_bytes(ffc_reader *r) {
  if (r->state_bytes_at < 0) return;
  std::memcpy(r->state_bytes, r->files.window + r->state_bytes_at, r->state_hash_size);
  r->state_bytes_at = -1;
}

ffc_status stream_read(ffc_reader *r) {
  stream_reader &f = r->files;
  // The window keeps FFC_WINDOW_KEEP bytes before the read position: with the position 100 bytes
  // past that mark, 100 bytes are shifted out. Pending state bytes are saved first, because their
  // offset would no longer be valid after the shift.
  if (f.window_pos > FFC_WINDOW_KEEP) {
    stream_keep_state_bytes(r);
    const uint32_t shift = f.window_pos - FFC_WINDOW_KEEP;
    std::memmove(f.window, f.window + shift, f.window_fill - shift);
    f.window_fill -= shift;
    f.window_pos = FFC_WINDOW_KEEP;
    // Files whose bytes have all left the window are no longer mapped.
    if (f.file != nullptr && !f.consumed_lengths.empty()) {
      // Walking back from the current file's start, `s` becomes each earlier file's start, and s +
      // length is that file's end. The first file found to end at or before window offset 0 is
      // erased together with every older entry.
      int64_t s = static_cast<int64_t>(f.window_fill) - f.file->pos;
      size_t k = f.consumed_lengths.size();
      while (k > 0) {
        s -= static_cast<int64_t>(f.consumed_lengths[k - 1]);
        if (s + static_cast<int64_t>(f.consumed_lengths[k - 1]) <= 0) break;
        k--;
      }
      if (k > 0) f.consumed_lengths.erase(f.consumed_lengths.begin(), f.consumed_lengths.begin() + k);
    }
  }
  if (f.window_fill >= FFC_WINDOW_SIZE) return FFC_STATUS_OK;
  bool added = false;
  while (f.window_fill < FFC_WINDOW_SIZE) {
    // Bytes added in this call are handed back to be cut into messages before the failing file is
    // dealt with.
    if (r->failed_index >= 0) {
      // A failing file: the bytes before it are cut into messages first.
      if (added) return FFC_STATUS_OK;
      const ffc_status ps = stream_failure_now(r);
      if (ps != FFC_STATUS_OK) return ps;
      continue;
    }
    if (f.file == nullptr) return FFC_STATUS_NO_MORE;  // every later file passed over
    const int64_t n = cvcfile_read(f.file, f.window + f.window_fill, FFC_WINDOW_SIZE - f.window_fill);
    // A read error marks the current file as failed, and the loop goes round so the failure branch
    // above handles it.
    if (n < 0) {
      cvc_logm("stream_read", CVC_LOG_CRITICAL, "FFC002925",
               "[COLLECT] can't read logfile '%s' in '%s' because %s",
               ffc_names_name(&f.names, f.current), f.directory,
               f.file->err_text != nullptr ? f.file->err_text : "");
      const std::string why = f.file->err_text != nullptr ? f.file->err_text : "unknown error";
      stream_file_failed(r, f.current, true, why.c_str(), FFC_STATUS_INTERNAL);
      continue;
    }
    // The end of the current file: reading moves to the next listed file. NO_MORE is turned into
    // OK when this call added bytes.
    if (n == 0) {
      ffc_status st = stream_next_file(&f);
      if (st == FFC_STATUS_NO_MORE) return added ? FFC_STATUS_OK : FFC_STATUS_NO_MORE;
      if (st != FFC_STATUS_OK && stream_next_file_failed(r) != FFC_STATUS_OK &&
          r->failed_index < 0)
        return FFC_STATUS_CANT_OPEN;
      continue;
    }
    f.window_fill += static_cast<uint32_t>(n);
    added = true;
  }
  return FFC_STATUS_OK;
}

// `x` is the window offset just past a completed message. Its last byte x-1 picks the file, so a
// message ending exactly at a file's end is credited to that file. For a file start s0=100 and
// x=400, with FFC_HASH_MAX at least 300: p=100, the collect offset is 300, the hash offset 0 and
// the hash size 300.
ffc_status stream_calc_state(ffc_reader *r, int64_t x) {
  const char *func = "stream_calc_state";
  size_t index = 0;
  int64_t s0 = 0;
  if (x <= 0 || !stream_window_file_fast(r, x - 1, &index, &s0)) {
    cvc_logm(func, CVC_LOG_ERROR, "FFC002943",
             "[COLLECT] can't find current stream position");
    return FFC_STATUS_INTERNAL;
  }
  const int64_t p = std::max(std::max<int64_t>(x - FFC_HASH_MAX, 0), s0);
  // The name is copied only when the message's file differs from the last one named.
  if (index != r->state_name_index) {
    const char *name = ffc_names_name(&r->files.names, index);
    const size_t nlen = std::strlen(name);
    if (nlen >= FFC_NAME_SIZE) {
      cvc_logm(func, CVC_LOG_CRITICAL, "FFC002944", "[COLLECT] file path '%.259s..' is too long",
               name);
      return FFC_STATUS_INTERNAL;
    }
    std::memcpy(r->state_name, name, nlen + 1);
    r->state_name_index = index;
  }
  r->state_collect_offset = x - s0;
  r->state_hash_offset = p - s0;
  r->state_hash_size = static_cast<uint32_t>(x - p);
  // The hash bytes stay in the window for now; stream_keep_state_bytes copies them before they
  // move or when the state is taken.
  r->state_bytes_at = p;
  if (!cvc_log_enabled(CVC_LOG_TRACE)) return FFC_STATUS_OK;
  cvc_logm(func, CVC_LOG_TRACE, "000000",
           "Filename: %s, Collect offset %lld, hash offset  %lld, size %lld", r->state_name,
           static_cast<long long>(r->state_collect_offset),
           static_cast<long long>(r->state_hash_offset),
           static_cast<long long>(r->state_hash_size));
  return FFC_STATUS_OK;
}

// The digest is computed here, once per state request, not once for each completed message.
ffc_status stream_get_state(ffc_reader *r, stream_position *state) {
  // No position found and no message completed: the state stays.
  if (r->state_name[0] == '\0') return FFC_STATUS_OK;
  // Bytes still pending in the window are copied first, so the digest covers the bytes of the
  // latest completed message.
  stream_keep_state_bytes(r);
  std::memcpy(state->filename, r->state_name, sizeof state->filename);
  state->collect_offset = r->state_collect_offset;
  state->hash_offset = r->state_hash_offset;
  state->hash_size = r->state_hash_size;
  ffc_md5(r->state_bytes, r->state_hash_size, state->digest);
  cvc_logm("stream_get_state", CVC_LOG_TRACE, "FFC002946",
           "[COLLECT] Saving state. Filename: %s Collect offset: %lld Hash offset: %lld Hash "
           "size: %lld",
           state->filename, static_cast<long long>(state->collect_offset),
           static_cast<long long>(state->hash_offset), static_cast<long long>(state->hash_size));
  return FFC_STATUS_OK;
}
