// Internals of the collection core shared by its files (ffc_state.cpp,
// ffc_split.cpp, ffc_collect.cpp) and used by their tests: the reader of one
// request, its line parser and the steps of a collection.
#pragma once

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "ffc_collect.h"

// --- Reader ----------------------------------------------------------------------------

// The line parser of one request: the stream's split rule.
struct ffc_line_parser {
  int32_t kind;            // ffc_split_kind
  uint32_t count;          // fixed lines
  uint32_t counter;
  const std::string *pattern;
  int32_t type;            // ffc_pattern_type
  int32_t mode;            // ffc_match_mode
  pcre2_code *re;
  pcre2_match_data *match;
  pcre2_match_context *limits;
};

// One collection request's reader.
struct ffc_reader {
  stream_reader files;     // stream, consumed lengths, names, file, window
  // The state after the last completed message (or the one found).
  uint8_t state_bytes[FFC_HASH_MAX];
  // The state's bytes are copied from the window only when the window is
  // about to move or the state is taken (-1: copied); the name only when
  // its file changes (its names-list index, or SIZE_MAX).
  int64_t state_bytes_at;
  size_t state_name_index;
  char state_name[FFC_NAME_SIZE];
  uint32_t state_hash_size;
  int64_t state_hash_offset;
  int64_t state_collect_offset;
  // Line parser, message being built, scan offsets from the window
  // position (the message start).
  ffc_line_parser parser;
  ffc_message msg;
  uint8_t *msg_buf;
  uint32_t line_start;
  uint32_t cursor;
  // The current line: bytes of its beginning dropped from the window (an
  // over-long line), and whether its first part was kept when the message
  // was saved.
  uint64_t line_dropped;
  bool line_partial_kept;
  // The line parser's answer for the current line, asked before the line
  // lost its beginning (-1: not asked yet).
  int line_answer;
  ffc_message_complete_fn on_message;
  collect_batch *batch;
  // A file that failed to open or read after bytes before it were read:
  // acted upon once those bytes are cut into messages (index -1: none).
  int64_t failed_index = -1;
  bool failed_reading = false;
  ffc_status failed_status = FFC_STATUS_OK;
  std::string failed_why;
};

// --- Internal steps (exposed for tests) -----------------------------------------

ffc_status init_line_parser(ffc_reader *r);
void free_line_parser(ffc_reader *r);
// 0 line starts a new message, 1 continues it, 2 completes it.
int line_parser_answer(ffc_reader *r, const uint8_t *line, size_t length);

ffc_status stream_init(ffc_reader *r, const char *directory, const stream_entry *stream,
                stream_position *state);
void stream_free(ffc_reader *r);
ffc_status stream_read(ffc_reader *r);
ffc_status stream_extract_messages(ffc_reader *r);
ffc_status stream_read_line(ffc_reader *r);
ffc_status stream_process_line(ffc_reader *r);
ffc_status stream_overwrite_overlong(ffc_reader *r);
// X: window offset just after a completed message.
ffc_status stream_calc_state(ffc_reader *r, int64_t x);
ffc_status stream_get_state(ffc_reader *r, stream_position *state);
// Copies the state's bytes out of the window before the window moves.
void stream_keep_state_bytes(ffc_reader *r);
// The names-list index and window start of the file holding the byte at
// window offset b (the start may lie before the window); false when the
// byte is not in any file still mapped.
bool stream_window_file(const ffc_reader *r, int64_t b, size_t *index, int64_t *start);
// The same, with the common case (a byte of the current file) inline.
inline bool stream_window_file_fast(const ffc_reader *r, int64_t b, size_t *index,
                                    int64_t *start) {
  if (r->files.file != nullptr) {
    const int64_t s = static_cast<int64_t>(r->files.window_fill) - r->files.file->pos;
    if (b >= s) {
      *index = r->files.current;
      *start = s;
      return true;
    }
  }
  return stream_window_file(r, b, index, start);
}

// --- Files that fail (ffc_failing_files.cpp: the rule) -----------------------------

// Mark the start and end of a request for the stream's failing files.
void stream_failures_begin(const stream_entry *s);
void stream_failures_end(const stream_entry *s);
// Drops the window and the message being built and opens file `index` as
// the current file, at its start; a file that cannot be opened goes
// through the rule. 0, 3 (no later file), 8, or 1 (end the request with
// the messages it completed).
ffc_status stream_open_from(ffc_reader *r, size_t index);
// File `index` cannot be opened or read (`why`). The failure is noted and
// acted upon by the next stream_read that adds no bytes before it, that is
// once the bytes read before the failure are cut into messages.
void stream_file_failed(ffc_reader *r, size_t index, bool reading, const char *why,
                        ffc_status status);
// Acts upon the noted failure by the rule: its status to fail the request,
// 1 to end it with the messages it completed, or the result of going on
// with the next file (0, or 3 when there is none).
ffc_status stream_failure_now(ffc_reader *r);
// The file after the current one could not be opened (stream_next_file
// gave 8): tries it once more (0), else notes the failure (8).
ffc_status stream_next_file_failed(ffc_reader *r);

// The message built so far from complete lines, when nothing follows them,
// completed as it is: true when the batch is full.
bool stream_complete_pending(ffc_reader *r);
// Forgets the message built so far and the scan offsets.
void stream_drop_pending(ffc_reader *r);

// Offset just after the last line feed of a plain file, the content size
// of a compressed one, 0 for an empty file, -1 on failure or when a plain
// file has no line feed.
int64_t get_file_last_pos(const char *path);
// MD5 of [offset, offset + size) of a file, read in blocks of 1024 bytes:
// 0, 8 (open), 9 (read), 3 (fewer bytes than asked).
ffc_status file_calc_md5_hash_at(const char *path, int64_t offset, int64_t size, uint8_t digest[16]);
void ffc_md5(const void *data, size_t size, uint8_t digest[16]);

// Logs the digest in hex at trace ("%s [%s]" with the label).
void print_md5_hash_sum(const char *what, const uint8_t d[16]);
// Lists the stream's files after checking access to the directory.
ffc_status collect_names_checked(const char *directory, const stream_entry *stream,
                          ffc_names_list *names);
