// The collection core of the flat-file collector: the resume state of a
// stream, the reader that walks a stream's files through one sliding read
// window, and the cutting of the window's lines into messages that are
// formatted into the batch buffer.
//
// The collector keeps nothing between requests. Every collection starts
// from the state the controller sends back: the name of the file that held
// the end of the last collected message, the offset just after it, and the
// MD5 digest of up to 1024 bytes before that offset. The digest finds the
// resume point again after the logging application has rotated, renamed or
// compressed its files (offsets are offsets in the decompressed content).
//
// Reading goes through one 64 KiB window. When the window slides, only the
// 512 bytes before the start of the current message are kept, so a message
// may span two files; window offsets are mapped back to files through the
// lengths of the files already read (walking back from the current file,
// whose read position corresponds to the end of the window data).
//
// Every step returns an ffc_status (ffc_status.h); 0 and 3 are success for
// the caller. Nothing here is fatal except running
// out of memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ffc_find.h"

inline constexpr uint32_t FFC_WINDOW_SIZE = 65536;     // read window and message buffer
inline constexpr uint32_t FFC_WINDOW_KEEP = 512;       // kept before the message on a slide
inline constexpr uint32_t FFC_HASH_MAX = 1024;         // bytes a new digest covers at most
inline constexpr uint32_t FFC_MESSAGE_KEEP = 32768;    // line data kept per message
inline constexpr uint32_t FFC_MESSAGE_KEEP_LINES = 32768;  // lines kept per message
// Cost limits of a multi-line regular expression per line: a line that
// reaches them counts as not matching.
inline constexpr uint32_t FFC_REGEX_MATCH_LIMIT = 1000000;
inline constexpr uint32_t FFC_REGEX_DEPTH_LIMIT = 10000;
inline constexpr size_t FFC_BATCH_BUFFER_SIZE = 0x1000000;  // 16 MiB
inline constexpr size_t FFC_BATCH_BYTE_LIMIT = 0xE66666;    // nine tenths of it

// --- Resume state ----------------------------------------------------------------

// In-memory form of ffc_proto.stream_state. All zero (empty file name) is
// the empty state: collect from the beginning (or skip the history).
struct stream_position {
  uint32_t hash_size;         // bytes covered by the digest
  int64_t hash_offset;        // file offset of the first digested byte
  uint8_t digest[16];         // MD5
  int64_t collect_offset;     // file offset just after the last collected message
  char filename[FFC_NAME_SIZE];  // the file's name as found in the directory
};

// Decodes the controller's bytes: empty bytes give the empty state; false
// when they do not parse as stream_state, the name has 260 bytes or more,
// or the checksum is longer than 16 bytes (a shorter one is padded with 0).
bool get_state(const void *data, size_t size, stream_position *out);
// The wire form, all five fields written.
std::string put_state(const stream_position &pos);

// --- Batch ---------------------------------------------------------------------------

// The batch buffer: allocated once, grown to exactly the size needed when
// an append does not fit.
struct ffc_batch_buffer {
  uint8_t *data;
  size_t used;
  size_t capacity;
};

// One collection: stops when `count` reaches `limit` (so a limit of 0 or 1
// takes one message) or the buffer's used bytes reach `byte_limit`.
struct collect_batch {
  uint32_t count;
  uint32_t limit;
  size_t byte_limit;
  ffc_batch_buffer *buffer;
};

// One kept line of a message: offset in the message buffer and length.
struct ffc_message_line {
  uint32_t start;
  uint32_t length;
};

// A completed message as handed to the message-complete callback.
struct ffc_message {
  std::vector<ffc_message_line> lines;  // kept lines (at most 32,768)
  uint64_t kept_length;                 // their length (at most 32,768)
  uint64_t lines_seen;                  // lines counted, kept or not
  uint64_t total_length;                // their length, line ends excluded
  const char *line_end;                 // "0x0A" or "0x0D0x0A"
  bool saved;                           // data copied to the message buffer
  char file_name[FFC_NAME_SIZE];        // file holding the message's first byte
  size_t file_name_length;              // its length
  int64_t file_index;                   // its index in the names list, or -1
  char time_text[32];                   // YYYY-MM-DDThh:mm:ss+hh:mm, or empty
  size_t time_length;
  const std::string *application_name;
  const uint8_t *data;                  // the message buffer
};

// Appends the message's record to the batch buffer; true when the batch is
// now full. The record (integers little-endian): u32 length and the time
// text; u32 length of the rest; the truncation element when the message
// had 32,768 bytes of line data or more, or more lines than were kept (its
// number: the line bytes not kept plus one joining space per line not
// kept); the multi-line element with the
// line end offsets when two or more lines were kept; then the application
// name, TAB, the file name, TAB, and the kept lines joined by spaces.
typedef bool (*ffc_message_complete_fn)(collect_batch *batch, const ffc_message *msg);
bool ffc_batch_format(collect_batch *batch, const ffc_message *msg);

// Collects the next messages of a stream into the batch, starting from the
// state, which receives the new resume point on 0 (batch full) or 3 (no
// more data); when the resume point was lost and no message completed, the
// state stays as it came. Any other status leaves the state as it was.
ffc_status ffc_collect(const char *directory, const stream_entry *stream, stream_position *state,
                collect_batch *batch);

// The local setting "multiline_idle_seconds": after this many seconds
// without a change of the newest file, the message still open at its end
// (made of complete lines) is delivered as complete instead of waiting for
// the next message to begin. 0 (the default) waits.
void ffc_set_multiline_idle_seconds(uint32_t seconds);
uint32_t ffc_multiline_idle_seconds();

// Positions the state at the end of the newest file that has a complete
// line, without collecting: 0, 3 (no such file), 8, 9, or a search status.
ffc_status ffc_get_last_position(const char *directory, const stream_entry *stream,
                          stream_position *state);

// Access to a stream's directory under the thread's current identity (a
// remote share checks the impersonated credentials against the host's
// accounts): 0, or 5 after logging the failure as the directory search
// would ("system search error", FFC00404).
ffc_status ffc_check_directory_access(const char *directory);
