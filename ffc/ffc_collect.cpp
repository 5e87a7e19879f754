// One collection request (ffc_collect: resume, cut messages, new state) and
// the start-of-history search (ffc_get_last_position).
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <new>

#include "cvc_log.h"
#include "ffc_collect.h"
#include "ffc_collect_internal.h"
#include "tmr_system.h"

// Runs one collection request: a fresh reader is wired to format each completed message into the
// batch, the stream is opened at the state's resume point, messages are cut, and the new resume
// point is written back only after an extraction that ended with 0 or 3.
ffc_status ffc_collect(const char *directory, const stream_entry *stream, stream_position *state,
                collect_batch *batch) {
  const char *func = "ffc_collect";
  print_md5_hash_sum("Initial state hash.", state->digest);
  cvc_logm(func, CVC_LOG_TRACE, "FFC00000", "Init stream");
  ffc_reader *r = new (std::nothrow) ffc_reader();
  if (r == nullptr) tmr_system_out_of_memory("malloc()");
  r->on_message = ffc_batch_format;
  r->batch = batch;
  stream_failures_begin(stream);
  ffc_status st = stream_init(r, directory, stream, state);
  // A 3 from stream_init means nothing was extracted, so the state is left as it came.
  if (st == FFC_STATUS_NO_MORE) {
    cvc_logm(func, CVC_LOG_TRACE, "FFC002940", "[COLLECT] No more data for collect");
  } else {
    cvc_logm(func, CVC_LOG_TRACE, "FFC00000", "Init stream status %d", st);
    if (st == FFC_STATUS_OK) {
      st = stream_extract_messages(r);
      cvc_logm(func, CVC_LOG_TRACE, "FFC00000", "Extract messages status %d.", st);
      if (st == FFC_STATUS_OK || st == FFC_STATUS_NO_MORE) {
        const ffc_status gs = stream_get_state(r, state);
        cvc_logm(func, CVC_LOG_TRACE, "FFC00000", "Get stream state  status %d", gs);
        // A failing stream_get_state replaces the extraction status, so the caller never sees
        // success with a state that was not produced.
        if (gs != FFC_STATUS_OK) st = gs;
      }
    }
  }
  // The reader is always freed, and failures_end always called, on every path, including when
  // stream_init failed; stream_free must run before the delete because it works on the reader's
  // fields.
  stream_free(r);
  delete r;
  stream_failures_end(stream);
  print_md5_hash_sum("Final state hash.", state->digest);
  return st;
}

// --- Start of history -------------------------------------------------------------------

int64_t get_file_last_pos(const char *path) {
  const char *func = "get_file_last_pos";
  const int64_t size = cvcfile_size(path);
  if (size < 0) {
    cvc_logm(func, CVC_LOG_CRITICAL, "FFC002973", "[COLLECT] can't get size of logfile '%s'",
             path);
    return -1;
  }
  // An empty file has no line to end at: 0, which the history search treats as no position.
  if (size == 0) return 0;
  cvcfile *f = cvcfile_open(path);
  if (f->fd <= 0) {
    cvc_logm(func, CVC_LOG_ERROR, "FFC002956", "[COLLECT] can't open logfile '%s' because '%s'",
             path, f->err_text != nullptr ? f->err_text : "");
    cvcfile_close(f);
    return -1;
  }
  // Only af_node files are searched for a line feed; any other type reports its whole size.
  if (f->type != af_node) {
    cvcfile_close(f);
    return size;
  }
  constexpr int64_t kBlock = 4096;
  uint8_t block[kBlock];
  int64_t result = -1;
  // Scans backwards in blocks of 4096 bytes; for a size of 10000 the blocks are [5904,10000),
  // [1808,5904) and [0,1808), the last one shorter.
  for (int64_t end = size; end > 0;) {
    const int64_t begin = std::max<int64_t>(end - kBlock, 0);
    if (cvcfile_seek_set(f, begin) != 0) {
      cvc_logm(func, CVC_LOG_ERROR, "FFC002957",
               "[COLLECT] can't open logfile '%s' because '%s'", path,
               f->err_text != nullptr ? f->err_text : "");
      break;
    }
    const int64_t want = end - begin;
    if (cvcfile_read(f, block, static_cast<size_t>(want)) != want) {
      cvc_logm(func, CVC_LOG_ERROR, "FFC002959", "[COLLECT] can't read logfile '%s'", path);
      break;
    }
    const void *lf = nullptr;
    // Searches the block from its end, so the first line feed found is the file's last one.
    for (int64_t i = want; i > 0; i--) {
      if (block[i - 1] == '\n') {
        lf = block + i - 1;
        break;
      }
    }
    if (lf != nullptr) {
      // Converts the block index back to a file offset just past the line feed: a feed at index 99
      // of the block starting at 5904 gives 6004. With no feed anywhere, or after a seek or read
      // failure, the result stays -1.
      result = begin + (static_cast<const uint8_t *>(lf) - block) + 1;
      break;
    }
    end = begin;
  }
  cvcfile_close(f);
  return result;
}

ffc_status file_calc_md5_hash_at(const char *path, int64_t offset, int64_t size, uint8_t digest[16]) {
  const char *func = "file_calc_md5_hash_at";
  cvcfile *f = cvcfile_open_at(path, offset);
  if (f->fd <= 0) {
    cvc_logm(func, CVC_LOG_CRITICAL, "FFC002941", "[COLLECT] can't open logfile %s because '%s'",
             path, f->err_text != nullptr ? f->err_text : "");
    cvcfile_close(f);
    return FFC_STATUS_CANT_OPEN;
  }
  // When the opened file does not stand at the requested offset, nothing is hashed and 3 is
  // returned.
  if (f->pos != offset) {
    cvcfile_close(f);
    return FFC_STATUS_NO_MORE;
  }
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) tmr_system_out_of_memory("malloc()");
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  uint8_t block[1024];
  ffc_status st = FFC_STATUS_OK;
  for (int64_t left = size; left > 0;) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(left, sizeof block));
    const int64_t n = cvcfile_read(f, block, want);
    if (n < 0) {
      cvc_logm(func, CVC_LOG_CRITICAL, "FFC002942",
               "[COLLECT] can't read logfile '%s' because %s", path,
               f->err_text != nullptr ? f->err_text : "");
      st = FFC_STATUS_INTERNAL;
      break;
    }
    // End of file before `size` bytes were hashed gives 3; the digest is still finalized over what
    // was read, so it is only meaningful when 0 is returned.
    if (n == 0) {
      st = FFC_STATUS_NO_MORE;
      break;
    }
    EVP_DigestUpdate(ctx, block, static_cast<size_t>(n));
    left -= n;
  }
  unsigned int len = 0;
  // Finalizing on every path also releases the context, whatever status the loop ended with.
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  cvcfile_close(f);
  return st;
}

ffc_status ffc_get_last_position(const char *directory, const stream_entry *stream,
                          stream_position *state) {
  const char *func = "ffc_get_last_position";
  ffc_names_list names{};
  ffc_status st = collect_names_checked(directory, stream, &names);
  if (st != FFC_STATUS_OK) {
    cvc_logm(func, CVC_LOG_CRITICAL, "FFC002950",
             "[COLLECT] can't find any files matching '%s' in '%s'", stream->pattern.c_str(),
             directory);
    ffc_names_free(&names);
    return st;
  }
  if (names.count == 0) {
    cvc_logm(func, CVC_LOG_ERROR, "FFC002947",
             "[COLLECT] The folder '%s' does not contain any logs. There are no files matching "
             "the pattern '%s'.",
             directory, stream->pattern.c_str());
    ffc_names_free(&names);
    return FFC_STATUS_NO_MORE;
  }
  // Stays 3 when no listed file yields a position.
  st = FFC_STATUS_NO_MORE;
  // Walks the names from the last to the first and stops at the first file that has a complete
  // line.
  for (size_t i = names.count; i > 0; i--) {
    const char *name = ffc_names_name(&names, i - 1);
    char path[FFC_NAME_SIZE];
    if (!ffc_join_path(directory, name, path)) {
      cvc_logm(func, CVC_LOG_CRITICAL, "FFC002948", "[COLLECT] file path '%s..' is too long",
               path);
      st = FFC_STATUS_INTERNAL;
      break;
    }
    const int64_t last = get_file_last_pos(path);
    // Files that are empty, have no line feed or cannot be read are skipped rather than failing
    // the search.
    if (last <= 0) continue;
    stream_position pos{};
    std::snprintf(pos.filename, sizeof pos.filename, "%s", name);
    pos.collect_offset = last;
    // The digest covers at most 1024 bytes ending at the position: a position of 5000 hashes
    // [3976,5000), one of 300 hashes [0,300).
    pos.hash_offset = last > static_cast<int64_t>(FFC_HASH_MAX) ? last - FFC_HASH_MAX : 0;
    pos.hash_size = static_cast<uint32_t>(last - pos.hash_offset);
    // Any status other than 0, including 3 for a file that shrank, ends the search with 9 and
    // leaves the state untouched.
    if (file_calc_md5_hash_at(path, pos.hash_offset, pos.hash_size, pos.digest) != FFC_STATUS_OK) {
      cvc_logm(func, CVC_LOG_ERROR, "FFC002949",
               "[COLLECT] can't calc md5 hash for the file '%s'", path);
      st = FFC_STATUS_INTERNAL;
      break;
    }
    *state = pos;
    st = FFC_STATUS_OK;
    break;
  }
  ffc_names_free(&names);
  return st;
}
