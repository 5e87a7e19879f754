// Collected records: the "formatted_ts_logs" section of a collect response
// split into records, and the JSON lines cv-devctl writes for them.
//
// Section layout, record after record (integers little-endian): u32 length
// of the time text, the time text, u32 length L, L bytes of record text.
// The flat-file collector's record text is, after optional
// "[truncated@52810 nb="N"]" and "[multi-line@52810 lb="e1,e2" bc="..."]"
// elements, the application name, a TAB, the file name, a TAB and the
// message.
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

struct collected_record {
  std::string timestamp;  // the time text as sent
  std::string text;       // the record text as sent

  // Parts of `text` (when it has the flat-file layout).
  bool has_fields = false;  // application, file and message were found
  std::string application, file, message;
  std::optional<std::uint64_t> truncated;  // nb of the truncated element
  std::vector<std::uint64_t> line_ends;    // lb of the multi-line element
  std::string line_end_text;               // bc of the multi-line element
};

// Splits section data into records. False with `error` at the first
// malformed record (lengths running past the data); the records before it
// are in `out`.
bool parse_formatted_ts_logs(std::string_view data, std::vector<collected_record> &out,
                             std::string &error);

// Fills the parsed parts of a record from its text.
void split_record_text(collected_record &r);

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
// elements when present. Bytes that are not UTF-8 become U+FFFD.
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
