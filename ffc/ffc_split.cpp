// Message splitting: lines are found in the read window, the stream's rule
// groups them into messages, and each completed message gets its state, its
// time and its record in the batch. A message keeps at most 32,768 bytes of
// line data; a message larger than the read window has 32,768-byte pieces
// dropped from the window so that reading can go on, and is sent with the
// data kept before the first drop.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "cvc_health.h"
#include "cvc_log.h"
#include "ffc_collect.h"
#include "ffc_collect_internal.h"
#include "tmr_system.h"

namespace {

const char kLf[] = "0x0A";
const char kCrLf[] = "0x0D0x0A";

// Keeps a slice of a line while the message's limits allow: 32,768 bytes
// of line data (the slice that crosses the limit is cut) and 32,768 lines.
inline void keep_slice(ffc_message *m, uint32_t start, uint64_t length) {
  if (m->kept_length >= FFC_MESSAGE_KEEP || m->lines.size() >= FFC_MESSAGE_KEEP_LINES) return;
  const uint64_t room = FFC_MESSAGE_KEEP - m->kept_length;
  const uint32_t kept = static_cast<uint32_t>(std::min(length, room));
  m->lines.push_back(ffc_message_line{start, kept});
  m->kept_length += kept;
}

// Counts a complete line of `length` bytes (line end excluded). Its slice
// (start, window_length) is kept unless the message was saved: the kept
// text of a saved message is fixed, only the counts change.
inline void add_line(ffc_message *m, uint32_t start, uint32_t window_length, uint64_t length) {
  m->lines_seen++;
  m->total_length += length;
  if (!m->saved) keep_slice(m, start, window_length);
}

// Records the file holding the message's first byte (the window position);
// the name is copied only when the file changes.
void stream_message_file(ffc_reader *r) {
  size_t index = 0;
  int64_t start = 0;
  if (stream_window_file_fast(r, r->files.window_pos, &index, &start)) {
    if (r->msg.file_index != static_cast<int64_t>(index) || r->msg.file_name[0] == '\0') {
      const int n = std::snprintf(r->msg.file_name, sizeof r->msg.file_name, "%s",
                                  ffc_names_name(&r->files.names, index));
      r->msg.file_name_length = std::min(static_cast<size_t>(std::max(n, 0)),
                                         sizeof r->msg.file_name - 1);
      r->msg.file_index = static_cast<int64_t>(index);
    }
  } else {
    r->msg.file_name[0] = '\0';
    r->msg.file_name_length = 0;
    r->msg.file_index = -1;
  }
}

// Copies the message's bytes (window position + [0, length)) into the
// message buffer, for a message that is about to lose its beginning from
// the window, and records its file.
void stream_save_message_data(ffc_reader *r, uint32_t length) {
  std::memcpy(r->msg_buf, r->files.window + r->files.window_pos, length);
  r->msg.data = r->msg_buf;
  stream_message_file(r);
}

// The current local time as message time text. Local time and its UTC
// offset change only from one second to the next, so the text is made once
// per second.
void current_time_text(ffc_message *m) {
  static int64_t cached_second = -1;
  static char cached[32];
  static size_t cached_length = 0;
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  if (now != cached_second) {
    ffc_parsed_date date{};
    ffc_date_now(&date);
    cached_length = ffc_date_format(&date, cached);
    cached_second = now;
  }
  std::memcpy(m->time_text, cached, sizeof cached);
  m->time_length = cached_length;
}

// Messages of a file whose first lines must all miss the message date
// pattern before it is reported as never matching.
constexpr uint32_t kDateMissesReported = 20;

// Follows the message date pattern's misses in the file of the message: a
// pattern that matches none of the first messages of a file is reported
// once per stream, since every record then carries the collection time.
void note_date_match(ffc_reader *r, bool found) {
  const stream_entry *s = r->files.stream;
  if (s->date_miss_reported) return;
  if (s->date_miss_file != r->msg.file_name) {
    s->date_miss_file = r->msg.file_name;
    s->date_misses = 0;
    s->date_matched = false;
  }
  if (found) s->date_matched = true;
  if (s->date_matched || ++s->date_misses < kDateMissesReported) return;
  s->date_miss_reported = true;
  cvc_health_report("stream_complete_message", CVC_LOG_ERROR, "FFC00026", CVC_ERR_KIND_ERRNO, 0,
                    "[COLLECT] the message date pattern '%s' of stream '%s' matches none of the "
                    "first %u messages of logfile '%s' in '%s'; they carry the collection time",
                    s->message_date_parser->pattern, s->pattern.c_str(), kDateMissesReported,
                    r->msg.file_name, r->files.directory);
}

// The message time: from the stream's message date pattern found in the
// first kept line, else the machine's current local time. Fields the
// pattern lacks come from the date of the file holding the message when
// its name carries one (a time-only pattern takes the file's date);
// otherwise the year is the current year in the pattern's zone, taken now,
// and a year-less time that would lie more than a day ahead of the
// reference (now, or the file's date) belongs to the year before, as a
// year-less syslog line of December 31 read on January 1 does. The shared
// parser itself is never changed.
void stream_complete_message(ffc_reader *r) {
  ffc_parsed_date date{};
  bool found = false;
  const ffc_date_parser *parser = r->files.stream->message_date_parser.get();
  if (parser != nullptr && !r->msg.lines.empty()) {
    const ffc_names_list &names = r->files.names;
    ffc_date_defaults def = ffc_date_parser_defaults(parser);
    int64_t reference = static_cast<int64_t>(std::time(nullptr));
    bool from_file = false;
    if (r->msg.file_index >= 0 && static_cast<size_t>(r->msg.file_index) < names.count) {
      const ffc_name_entry &e = names.entries[r->msg.file_index];
      if (e.rotation_kind == FFC_ROTATION_DATE && ffc_date_defaults_at(parser, e.date_key, &def)) {
        reference = e.date_key;
        from_file = true;
      }
    }
    if (!from_file) {
      ffc_date_defaults today;
      if (ffc_date_defaults_at(parser, reference, &today)) def.year = today.year;
    }
    const ffc_message_line &l = r->msg.lines[0];
    const uint32_t start = std::min(l.start, FFC_WINDOW_SIZE);
    const uint32_t len = std::min(l.length, FFC_WINDOW_SIZE - start);
    const char *text = reinterpret_cast<const char *>(r->msg.data) + start;
    size_t offset = 0;
    found = ffc_date_parse_with(text, len, parser, def, &date, &offset) == FFC_DATE_OK;
    int64_t at = 0;
    if (found && !parser->year.present && !parser->empty &&
        ffc_date_to_utc_seconds(&date, &at) && at > reference + 86400) {
      def.year -= 1;
      ffc_parsed_date earlier{};
      if (ffc_date_parse_with(text, len, parser, def, &earlier, &offset) == FFC_DATE_OK)
        date = earlier;
    }
    note_date_match(r, found);
  }
  if (!found) {
    current_time_text(&r->msg);
    return;
  }
  r->msg.time_length = ffc_date_format(&date, r->msg.time_text);
}

// Completes the message that ends at offset x from the window position:
// state, time, record; then the window position moves to the message's
// end. True when the batch is full.
bool complete_message(ffc_reader *r, uint32_t x) {
  ffc_message &m = r->msg;
  if (!m.saved) {
    if (cvc_log_enabled(CVC_LOG_DEBUG))
      cvc_logm("stream_process_line", CVC_LOG_DEBUG, "FFC00000",
               "[COLLECT] COMPLETED MESSAGE DATA");
    // Still whole in the window: formatted from there.
    m.data = r->files.window + r->files.window_pos;
    stream_message_file(r);
  }
  if (stream_calc_state(r, static_cast<int64_t>(r->files.window_pos) + x) != FFC_STATUS_OK) {
    cvc_logm("stream_process_line", CVC_LOG_WARNING, "FFC002991",
             "Unable to calculate state for message");
    m.time_text[0] = '\0';
    m.time_length = 0;
  } else {
    stream_complete_message(r);
  }
  const bool full = r->on_message(r->batch, &m);
  m.lines.clear();
  m.kept_length = 0;
  m.lines_seen = 0;
  m.total_length = 0;
  m.line_end = kLf;
  m.time_text[0] = '\0';
  m.time_length = 0;
  m.saved = false;
  r->files.window_pos += x;
  r->line_start -= x;
  r->cursor -= x;
  return full;
}

// The seconds after which the last message of an unchanged file is
// complete (0: it waits for its successor).
uint32_t g_multiline_idle_seconds = 0;

// The pending message at the end of the data is complete when the file
// being read (the newest) has not changed for the set time and no
// unterminated line follows the message.
bool idle_message_complete(const ffc_reader *r) {
  if (g_multiline_idle_seconds == 0 || r->msg.lines_seen == 0 || r->files.file == nullptr)
    return false;
  if (r->line_start != r->files.window_fill - r->files.window_pos) return false;
  struct stat st {};
  if (fstat(r->files.file->fd, &st) != 0) return false;
  const int64_t idle = static_cast<int64_t>(std::time(nullptr)) - static_cast<int64_t>(st.st_mtime);
  return idle >= static_cast<int64_t>(g_multiline_idle_seconds);
}

}  // namespace

void ffc_set_multiline_idle_seconds(uint32_t seconds) { g_multiline_idle_seconds = seconds; }

uint32_t ffc_multiline_idle_seconds() { return g_multiline_idle_seconds; }

bool stream_complete_pending(ffc_reader *r) {
  if (r->msg.lines_seen == 0 || r->line_dropped > 0 || r->line_partial_kept) return false;
  r->parser.counter = 0;
  return complete_message(r, r->line_start);
}

void stream_drop_pending(ffc_reader *r) {
  ffc_message &m = r->msg;
  m.lines.clear();
  m.kept_length = 0;
  m.lines_seen = 0;
  m.total_length = 0;
  m.line_end = kLf;
  m.saved = false;
  m.time_text[0] = '\0';
  m.time_length = 0;
  r->line_start = 0;
  r->cursor = 0;
  r->line_dropped = 0;
  r->line_partial_kept = false;
  r->line_answer = -1;
  r->parser.counter = 0;
}

ffc_status init_line_parser(ffc_reader *r) {
  const char *func = "init_line_parser";
  const stream_entry *s = r->files.stream;
  ffc_line_parser &p = r->parser;
  p.kind = s->split_kind;
  p.counter = 0;
  switch (s->split_kind) {
    case FFC_SPLIT_SINGLE_LINE:
      cvc_logm(func, CVC_LOG_TRACE, "FFC00000", "line parser - plain text");
      return FFC_STATUS_OK;
    case FFC_SPLIT_FIXED_LINES:
      p.count = s->split_count;
      cvc_logm(func, CVC_LOG_TRACE, "FFC00000", "line parser - fixed lines : %d",
               static_cast<int>(p.count));
      return FFC_STATUS_OK;
    case FFC_SPLIT_PATTERN:
      break;
    default:
      cvc_logm(func, CVC_LOG_ERROR, "FFC002928", "[COLLECT] unknown internal error");
      return FFC_STATUS_BAD_ARGUMENT;
  }
  p.pattern = &s->split_pattern;
  p.type = s->pattern_type;
  p.mode = s->match_mode;
  if (p.mode != FFC_MATCH_BEGINS && p.mode != FFC_MATCH_CONTAINS && p.mode != FFC_MATCH_ENDS) {
    cvc_logm(func, CVC_LOG_ERROR, "FFC002927", "[COLLECT] unknown internal error");
    return FFC_STATUS_BAD_ARGUMENT;
  }
  if (p.type == FFC_PATTERN_STR) {
    cvc_logm(func, CVC_LOG_TRACE, "FFC00000", "multiline: Pattern str '%s'",
             p.pattern->c_str());
    return FFC_STATUS_OK;
  }
  if (p.type != FFC_PATTERN_REGEX) {
    cvc_logm(func, CVC_LOG_ERROR, "FFC002927", "[COLLECT] unknown internal error");
    return FFC_STATUS_BAD_ARGUMENT;
  }
  cvc_logm(func, CVC_LOG_TRACE, "FFC00000", "multiline: Pattern regex '%s'",
           p.pattern->c_str());
  int err = 0;
  PCRE2_SIZE err_offset = 0;
  p.re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(p.pattern->data()), p.pattern->size(), 0, &err,
                       &err_offset, nullptr);
  if (p.re == nullptr) {
    PCRE2_UCHAR text[256];
    if (pcre2_get_error_message(err, text, sizeof text) < 0) text[0] = 0;
    cvc_logm(func, CVC_LOG_CRITICAL, "FFC002926",
             "[COLLECT] can't compile message multiline regular expression '%s' because '%s'",
             p.pattern->c_str(), reinterpret_cast<const char *>(text));
    return FFC_STATUS_BAD_ARGUMENT;
  }
  // The JIT only speeds matching up; the interpreter is used without it.
  pcre2_jit_compile(p.re, PCRE2_JIT_COMPLETE);
  p.match = pcre2_match_data_create(10, nullptr);
  if (p.match == nullptr) tmr_system_out_of_memory("malloc()");
  // A pattern that backtracks without bound ("(a+)+$") must not stall the
  // collector on every request while its message stays open.
  p.limits = pcre2_match_context_create(nullptr);
  if (p.limits == nullptr) tmr_system_out_of_memory("malloc()");
  pcre2_set_match_limit(p.limits, FFC_REGEX_MATCH_LIMIT);
  pcre2_set_depth_limit(p.limits, FFC_REGEX_DEPTH_LIMIT);
  return FFC_STATUS_OK;
}

void free_line_parser(ffc_reader *r) {
  pcre2_match_data_free(r->parser.match);
  pcre2_match_context_free(r->parser.limits);
  pcre2_code_free(r->parser.re);
  r->parser.limits = nullptr;
  r->parser.match = nullptr;
  r->parser.re = nullptr;
}

int line_parser_answer(ffc_reader *r, const uint8_t *line, size_t length) {
  ffc_line_parser &p = r->parser;
  switch (p.kind) {
    case FFC_SPLIT_SINGLE_LINE:
      return 2;
    case FFC_SPLIT_FIXED_LINES:
      if (++p.counter < p.count) return 1;
      p.counter = 0;
      return 2;
    case FFC_SPLIT_PATTERN:
      break;
    default:
      return -1;
  }
  bool hit;
  if (p.type == FFC_PATTERN_STR) {
    const size_t n = p.pattern->size();
    hit = length >= n && std::memcmp(line, p.pattern->data(), n) == 0;
  } else {
    const int rc = pcre2_match(p.re, line, length, 0, 0, p.match, p.limits);
    hit = rc >= 0;
    if ((rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT ||
         rc == PCRE2_ERROR_HEAPLIMIT) &&
        !r->files.stream->regex_limit_reported) {
      r->files.stream->regex_limit_reported = true;
      cvc_logm("line_parser_answer", CVC_LOG_WARNING, "FFC002939",
               "[COLLECT] the multiline regular expression '%s' is too costly for some lines of "
               "'%s'; such lines count as not matching",
               p.pattern->c_str(), r->files.stream->pattern.c_str());
    }
  }
  switch (p.mode) {
    case FFC_MATCH_BEGINS: return hit ? 0 : 1;
    case FFC_MATCH_CONTAINS: return hit ? 1 : 2;
    case FFC_MATCH_ENDS: return hit ? 2 : 1;
    default: return -1;
  }
}

ffc_status stream_extract_messages(ffc_reader *r) {
  cvc_logm("stream_extract_messages", CVC_LOG_TRACE, "FFC00000",
           "[COLLECT] Extracting messages. Buffer pos: %lld, Fill: %lld",
           static_cast<long long>(r->files.window_pos), static_cast<long long>(r->files.window_fill));
  ffc_status st;
  do {
    st = stream_read_line(r);
    if (st != FFC_STATUS_OK) break;
    st = stream_process_line(r);
  } while (st == FFC_STATUS_OK);
  if (st == FFC_STATUS_NO_MORE && idle_message_complete(r)) {
    cvc_logm("stream_extract_messages", CVC_LOG_TRACE, "FFC00000",
             "[COLLECT] the last message of '%s' is complete: the file has not changed for %u "
             "seconds",
             ffc_names_name(&r->files.names, r->files.current), g_multiline_idle_seconds);
    stream_complete_pending(r);
  }
  return st == FFC_STATUS_BATCH_FULL ? FFC_STATUS_OK : st;
}

ffc_status stream_read_line(ffc_reader *r) {
  const char *func = "stream_read_line";
  for (;;) {
    const uint8_t *base = r->files.window + r->files.window_pos;
    const uint32_t avail = r->files.window_fill - r->files.window_pos;
    if (r->cursor < avail) {
      const void *lf = std::memchr(base + r->cursor, '\n', avail - r->cursor);
      if (lf != nullptr) {
        r->cursor = static_cast<uint32_t>(static_cast<const uint8_t *>(lf) - base);
        return FFC_STATUS_OK;
      }
    }
    r->cursor = avail;
    ffc_status st;
    if (r->files.window_fill >= FFC_WINDOW_SIZE && r->files.window_pos <= FFC_WINDOW_KEEP) {
      st = stream_overwrite_overlong(r);
      if (st != FFC_STATUS_OK) return st;
      continue;
    }
    st = stream_read(r);
    if (st == FFC_STATUS_NO_MORE) {
      cvc_logm(func, CVC_LOG_TRACE, "FFC002933",
               "[COLLECT] Can't extract messages: no more data.");
      return st;
    }
    // 1: the request ends before a failing file with what it collected.
    if (st != FFC_STATUS_OK && st != FFC_STATUS_BATCH_FULL) {
      cvc_logm(func, CVC_LOG_ERROR, "FFC002934",
               "[COLLECT] Can't extract message: unable to read from stream");
    }
    if (st != FFC_STATUS_OK) return st;
  }
}

ffc_status stream_process_line(ffc_reader *r) {
  const char *func = "stream_process_line";
  const uint8_t *base = r->files.window + r->files.window_pos;
  const uint32_t lf = r->cursor;
  const uint32_t ls = r->line_start;
  uint32_t length = lf - ls;
  const char *line_end = kLf;
  if (length > 0 && base[lf - 1] == '\r') {
    length--;
    line_end = kCrLf;
  }
  // An over-long line: its beginning has left the window.
  const uint64_t full_length = r->line_dropped + length;
  const bool cut = r->line_dropped > 0;
  const bool partial_kept = r->line_partial_kept;
  int answer = r->line_answer >= 0 ? r->line_answer : line_parser_answer(r, base + ls, length);
  r->line_dropped = 0;
  r->line_partial_kept = false;
  r->line_answer = -1;
  r->cursor = lf + 1;
  // A line whose beginning was dropped cannot end a message before itself
  // (that end is gone from the window); stream_overwrite_overlong has
  // completed that message before the drop when the line starts a new one.
  if (answer == 0 && cut && r->msg.lines_seen > 0) answer = 1;
  ffc_message &m = r->msg;
  switch (answer) {
    case 0:
      if (m.lines_seen > 0) {
        // The first part of this line was kept with the saved message it
        // no longer belongs to.
        if (partial_kept && !m.lines.empty()) {
          m.kept_length -= m.lines.back().length;
          m.lines.pop_back();
        }
        if (complete_message(r, ls)) return FFC_STATUS_BATCH_FULL;
      }
      add_line(&m, r->line_start, length, full_length);
      m.line_end = line_end;
      r->line_start = r->cursor;
      return FFC_STATUS_OK;
    case 1:
      add_line(&m, ls, length, full_length);
      m.line_end = line_end;
      r->line_start = r->cursor;
      return FFC_STATUS_OK;
    case 2:
      if (cvc_log_enabled(CVC_LOG_DEBUG))
        cvc_logm(func, CVC_LOG_DEBUG, "FFC00000",
                 "[COLLECT] message data line start %llu, line size %llu",
                 static_cast<unsigned long long>(ls),
                 static_cast<unsigned long long>(full_length));
      add_line(&m, ls, length, full_length);
      r->line_start = r->cursor;
      if (complete_message(r, r->cursor)) return FFC_STATUS_BATCH_FULL;
      return FFC_STATUS_OK;
    default:
      cvc_logm(func, CVC_LOG_ERROR, "FFC002929", "[COLLECT] unknown internal error");
      return FFC_STATUS_PARSER_ERROR;
  }
}

ffc_status stream_overwrite_overlong(ffc_reader *r) {
  const char *func = "stream_overwrite_overlong";
  stream_reader &f = r->files;
  ffc_message &m = r->msg;
  uint32_t data = f.window_fill - f.window_pos;
  if (r->line_start < FFC_MESSAGE_KEEP && r->line_answer < 0) {
    // The current line is about to lose its beginning: its place is
    // decided now, by its beginning. A line that starts a new message
    // completes the current one first, at the line's start, while that
    // start is still in the window.
    const uint8_t *line = f.window + f.window_pos + r->line_start;
    r->line_answer = line_parser_answer(r, line, data - r->line_start);
    if (r->line_answer == 0 && m.lines_seen > 0) {
      if (r->line_partial_kept && !m.lines.empty()) {
        m.kept_length -= m.lines.back().length;
        m.lines.pop_back();
      }
      r->line_partial_kept = false;
      if (complete_message(r, r->line_start)) return FFC_STATUS_BATCH_FULL;
      // The window position moved to the line: reading goes on normally.
      return FFC_STATUS_OK;
    }
    data = f.window_fill - f.window_pos;
  }
  if (!m.saved) {
    stream_save_message_data(r, data);
    m.saved = true;
    // The current line's first part is kept now; the line is counted, with
    // its full length, when its end is found.
    const size_t kept_before = m.lines.size();
    keep_slice(&m, r->line_start, data - r->line_start);
    r->line_partial_kept = m.lines.size() > kept_before;
    cvc_logm(func, CVC_LOG_DEBUG, "FFC00000", "[COLLECT] SAVED OVERLONG MESSAGE DATA");
  }
  if (data < FFC_MESSAGE_KEEP) {
    cvc_logm(func, CVC_LOG_ERROR, "FFC002934",
             "[COLLECT] Can't extract message: unable to read from stream");
    return FFC_STATUS_CANT_EXTRACT;
  }
  stream_keep_state_bytes(r);
  uint8_t *start = f.window + f.window_pos;
  std::memmove(start, start + FFC_MESSAGE_KEEP, data - FFC_MESSAGE_KEEP);
  f.window_fill -= FFC_MESSAGE_KEEP;
  r->cursor -= FFC_MESSAGE_KEEP;
  if (r->line_start < FFC_MESSAGE_KEEP) {
    r->line_dropped += FFC_MESSAGE_KEEP - r->line_start;
    r->line_start = 0;
    cvc_logm(func, CVC_LOG_TRACE, "FFC002938",
             "[COLLECT] Too long line found. Overwriting overlong data.");
  } else {
    r->line_start -= FFC_MESSAGE_KEEP;
    cvc_logm(func, CVC_LOG_TRACE, "FFC002937",
             "[COLLECT] Too many lines in message. Overwriting overlong data.");
  }
  const ffc_status st = stream_read(r);
  if (st == FFC_STATUS_NO_MORE) {
    cvc_logm(func, CVC_LOG_TRACE, "FFC002933",
             "[COLLECT] Can't extract messages: no more data.");
    return st;
  }
  if (st != FFC_STATUS_OK) {
    cvc_logm(func, CVC_LOG_ERROR, "FFC002934",
             "[COLLECT] Can't extract message: unable to read from stream");
    return st;
  }
  return FFC_STATUS_OK;
}
