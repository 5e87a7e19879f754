// Collected records: the "formatted_ts_logs" section of a collect response
// split into records, and the JSON lines cv-devctl writes for them.
//
// Section layout, record after record (integers little-endian): u32 length
// of the time text, the time text, u32 length L, L bytes of record text.
// The flat-file collector's record text is, after optional
// "[truncated@52810 nb="N"]" and "[multi-line@52810 lb="e1,e2" bc="..."]"
// elements, the application name, a TAB, the file name, a TAB and the
// message. The event-log collector's record text is an event line: fields
// joined by TAB, the first one starting with
// "[binary@52810 data="POSITION:LENGTH"]" when the event carries data;
// its fields are named by the layout of its field count.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace devctl {

// The names of the fields of an event line with `count` fields, in order.
// JSON lines carry one key per field under these names.
struct line_layout {
  const char *kind;  // what the line is, e.g. "classic"
  std::size_t count;
  const char *const *names;
};

// The layout of event lines with `field_count` fields, or null when no
// known line has that many.
const line_layout *event_line_layout(std::size_t field_count);

// What the records of a collect answer are.
enum class record_format {
  flat_file,   // application, file and message
  event_line,  // the named fields of an event line
};

struct collected_record {
  std::string timestamp;  // the time text as sent
  std::string text;       // the record text as sent

  // Parts of `text` (when it has the flat-file layout).
  bool has_fields = false;  // application, file and message were found
  std::string application, file, message;
  std::optional<std::uint64_t> truncated;  // nb of the truncated element
  std::vector<std::uint64_t> line_ends;    // lb of the multi-line element
  std::string line_end_text;               // bc of the multi-line element

  // Parts of an event line (record_format::event_line): one value per
  // field of `layout` (null when the line has no known layout), the first
  // without the binary marker, whose numbers are kept apart.
  const line_layout *layout = nullptr;
  std::vector<std::string> fields;
  std::optional<std::uint64_t> binary_position, binary_length;
};

// Splits section data into records. False with `error` at the first
// malformed record (lengths running past the data); the records before it
// are in `out`.
bool parse_formatted_ts_logs(std::string_view data, std::vector<collected_record> &out,
                             std::string &error,
                             record_format format = record_format::flat_file);

// Fills the parsed parts of a record from its text.
void split_record_text(collected_record &r);
// The same for an event line.
void split_event_line(collected_record &r);

// The value of the field called `name` of an event line, or null when the
// record has no such field.
const std::string *event_field(const collected_record &r, std::string_view name);

// What the controller prints for a record as it arrives: for a file
// record "FILE: MESSAGE"; for an event line of a known layout its level (or
// event type), source and message, without the message's trailing blanks;
// otherwise the text.
std::string record_display_text(const collected_record &r);

// Builds section data from records (tests, fuzz seeds).
std::string encode_formatted_ts_logs(const std::vector<collected_record> &records);

// "2024-05-01T10:00:00.123Z"
std::string utc_text(std::chrono::system_clock::time_point t);

// Where a record came from.
struct record_origin {
  std::string agent, source, stream;
  std::chrono::system_clock::time_point received;
};

// One JSON object on one line (no newline): received, agent, source,
// stream, timestamp, text, then application, file, message and the
// elements when present, or for an event line of a known layout "layout"
// and one key per field (field values as the text has them), with
// binary_position and binary_length when the line has a binary marker.
// Bytes that are not UTF-8 become U+FFFD.
std::string record_json_line(const collected_record &r, const record_origin &o);

// The JSON lines file, appended to (never truncated). Thread-safe.
class record_file {
 public:
  record_file() = default;
  ~record_file();
  record_file(const record_file &) = delete;
  record_file &operator=(const record_file &) = delete;

  bool open(const std::string &path, std::string *error);
  // Writes the lines and flushes them to the file; false on a write error.
  bool append(const std::vector<std::string> &lines, std::string *error);
  const std::string &path() const { return path_; }

 private:
  std::mutex mu_;
  std::FILE *f_ = nullptr;
  std::string path_;
};

}  // namespace devctl
