// Splitting "formatted_ts_logs" into records and writing them as JSON lines.
#define JSON_NOEXCEPTION 1  // a throw inside the library aborts instead
#include "devctl_records.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <iterator>
#include <nlohmann/json.hpp>

namespace devctl {

namespace {

bool read_u32le(std::string_view data, std::size_t at, std::uint32_t &v) {
  if (data.size() < 4 || at > data.size() - 4) return false;
  const auto *p = reinterpret_cast<const unsigned char *>(data.data() + at);
  v = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
      static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
  return true;
}

void put_u32le(std::string &out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Decimal digits at the start of `s` into `v`; the count read (0: none or
// too large).
std::size_t read_decimal(std::string_view s, std::uint64_t &v) {
  std::size_t i = 0;
  v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    const std::uint64_t d = static_cast<std::uint64_t>(s[i] - '0');
    if (v > (UINT64_MAX - d) / 10) return 0;
    v = v * 10 + d;
    ++i;
  }
  return i;
}

bool eat(std::string_view &s, std::string_view prefix) {
  if (s.substr(0, prefix.size()) != prefix) return false;
  s.remove_prefix(prefix.size());
  return true;
}

// [truncated@52810 nb="N"]
bool take_truncated(std::string_view &s, collected_record &r) {
  std::string_view t = s;
  std::uint64_t n = 0;
  if (!eat(t, "[truncated@52810 nb=\"")) return false;
  const std::size_t k = read_decimal(t, n);
  if (k == 0) return false;
  t.remove_prefix(k);
  if (!eat(t, "\"]")) return false;
  r.truncated = n;
  s = t;
  return true;
}

// [multi-line@52810 lb="e1,e2,..." bc="TEXT"]
bool take_multiline(std::string_view &s, collected_record &r) {
  std::string_view t = s;
  std::vector<std::uint64_t> ends;
  if (!eat(t, "[multi-line@52810 lb=\"")) return false;
  for (;;) {
    std::uint64_t n = 0;
    const std::size_t k = read_decimal(t, n);
    if (k == 0) return false;
    ends.push_back(n);
    t.remove_prefix(k);
    if (!eat(t, ",")) break;
  }
  if (!eat(t, "\" bc=\"")) return false;
  const std::size_t close = t.find("\"]");
  if (close == std::string_view::npos) return false;
  r.line_end_text = std::string(t.substr(0, close));
  t.remove_prefix(close + 2);
  r.line_ends = std::move(ends);
  s = t;
  return true;
}

// The classic event line.
constexpr const char *classic_fields[] = {
    "os_name",   "reserved", "log_name",   "sequence", "submit_time",
    "event_id",  "source_name", "account",    "sid_type", "event_type",
    "computer",  "category", "binary",     "message",  "record_number",
};

// The line of a channel event: the classic names where a field means the
// same (log_name is the channel, source_name the provider, record_number
// the EventRecordID), then level, task, opcode and keywords texts.
constexpr const char *channel_fields[] = {
    "os_name",  "reserved",    "log_name", "sequence", "submit_time", "event_id",
    "source_name", "account", "sid_type", "level",    "computer",    "task",
    "opcode",   "keywords",    "binary",   "message",  "record_number",
};

constexpr line_layout event_layouts[] = {
    {"classic", std::size(classic_fields), classic_fields},
    {"channel", std::size(channel_fields), channel_fields},
};

// [binary@52810 data="P:L"] at the start of `s`.
bool take_binary_marker(std::string_view &s, collected_record &r) {
  std::string_view t = s;
  std::uint64_t pos = 0, len = 0;
  if (!eat(t, "[binary@52810 data=\"")) return false;
  std::size_t k = read_decimal(t, pos);
  if (k == 0) return false;
  t.remove_prefix(k);
  if (!eat(t, ":")) return false;
  k = read_decimal(t, len);
  if (k == 0) return false;
  t.remove_prefix(k);
  if (!eat(t, "\"]")) return false;
  r.binary_position = pos;
  r.binary_length = len;
  s = t;
  return true;
}

}  // namespace

const line_layout *event_line_layout(std::size_t field_count) {
  for (const line_layout &l : event_layouts)
    if (l.count == field_count) return &l;
  return nullptr;
}

const std::string *event_field(const collected_record &r, std::string_view name) {
  if (r.layout == nullptr) return nullptr;
  for (std::size_t i = 0; i < r.layout->count && i < r.fields.size(); ++i)
    if (name == r.layout->names[i]) return &r.fields[i];
  return nullptr;
}

std::string record_display_text(const collected_record &r) {
  if (r.has_fields) return r.file + ": " + r.message;
  const std::string *message = event_field(r, "message");
  if (message == nullptr) return r.text;
  const std::string *level = event_field(r, "level");
  if (level == nullptr) level = event_field(r, "event_type");
  const std::string *source = event_field(r, "source_name");
  std::string text;
  if (level != nullptr) text += *level + " ";
  if (source != nullptr) text += *source + ": ";
  const std::size_t end = message->find_last_not_of(" \t");
  if (end != std::string::npos) text.append(*message, 0, end + 1);
  return text;
}

void split_event_line(collected_record &r) {
  r.layout = nullptr;
  r.fields.clear();
  r.binary_position.reset();
  r.binary_length.reset();
  std::string_view s = r.text;
  std::vector<std::string> fields;
  for (;;) {
    const std::size_t tab = s.find('\t');
    fields.emplace_back(s.substr(0, tab));
    if (tab == std::string_view::npos) break;
    s.remove_prefix(tab + 1);
  }
  const line_layout *layout = event_line_layout(fields.size());
  if (layout == nullptr) return;
  std::string_view first = fields[0];
  if (take_binary_marker(first, r)) fields[0] = std::string(first);
  r.layout = layout;
  r.fields = std::move(fields);
}

void split_record_text(collected_record &r) {
  std::string_view s = r.text;
  r.truncated.reset();
  r.line_ends.clear();
  r.line_end_text.clear();
  take_truncated(s, r);
  take_multiline(s, r);
  const std::size_t t1 = s.find('\t');
  const std::size_t t2 = t1 == std::string_view::npos ? t1 : s.find('\t', t1 + 1);
  r.has_fields = t2 != std::string_view::npos;
  if (r.has_fields) {
    r.application = std::string(s.substr(0, t1));
    r.file = std::string(s.substr(t1 + 1, t2 - t1 - 1));
    r.message = std::string(s.substr(t2 + 1));
  } else {
    r.application.clear();
    r.file.clear();
    r.message.clear();
  }
}

bool parse_formatted_ts_logs(std::string_view data, std::vector<collected_record> &out,
                             std::string &error, record_format format) {
  std::size_t at = 0;
  while (at < data.size()) {
    std::uint32_t tlen = 0, blen = 0;
    if (!read_u32le(data, at, tlen) || tlen > data.size() - at - 4) {
      error = "record " + std::to_string(out.size() + 1) + " at offset " + std::to_string(at) +
              ": time text length runs past the data (" + std::to_string(data.size()) + " bytes)";
      return false;
    }
    const std::size_t tstart = at + 4;
    if (!read_u32le(data, tstart + tlen, blen) || blen > data.size() - (tstart + tlen + 4)) {
      error = "record " + std::to_string(out.size() + 1) + " at offset " + std::to_string(at) +
              ": record length runs past the data (" + std::to_string(data.size()) + " bytes)";
      return false;
    }
    collected_record r;
    r.timestamp = std::string(data.substr(tstart, tlen));
    r.text = std::string(data.substr(tstart + tlen + 4, blen));
    if (format == record_format::event_line) split_event_line(r);
    else split_record_text(r);
    out.push_back(std::move(r));
    at = tstart + tlen + 4 + blen;
  }
  return true;
}

std::string encode_formatted_ts_logs(const std::vector<collected_record> &records) {
  std::string out;
  for (const collected_record &r : records) {
    put_u32le(out, static_cast<std::uint32_t>(r.timestamp.size()));
    out += r.timestamp;
    put_u32le(out, static_cast<std::uint32_t>(r.text.size()));
    out += r.text;
  }
  return out;
}

std::string utc_text(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms % 1000));
  return buf;
}

std::string record_json_line(const collected_record &r, const record_origin &o) {
  nlohmann::ordered_json j;
  j["received"] = utc_text(o.received);
  j["agent"] = o.agent;
  j["source"] = o.source;
  j["stream"] = o.stream;
  j["timestamp"] = r.timestamp;
  j["text"] = r.text;
  if (r.layout != nullptr) {
    j["layout"] = r.layout->kind;
    for (std::size_t i = 0; i < r.layout->count && i < r.fields.size(); ++i)
      j[r.layout->names[i]] = r.fields[i];
    if (r.binary_position) {
      j["binary_position"] = *r.binary_position;
      j["binary_length"] = *r.binary_length;
    }
  }
  if (r.has_fields) {
    j["application"] = r.application;
    j["file"] = r.file;
    j["message"] = r.message;
  }
  if (r.truncated) j["truncated"] = *r.truncated;
  if (!r.line_ends.empty()) {
    j["line_ends"] = r.line_ends;
    j["line_end_text"] = r.line_end_text;
  }
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

record_file::~record_file() {
  if (f_ != nullptr) std::fclose(f_);
}

bool record_file::open(const std::string &path, std::string *error) {
  std::lock_guard<std::mutex> lk(mu_);
  if (f_ != nullptr) std::fclose(f_);
  f_ = nullptr;
  // Created owner-only: it holds the collected log text.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    f_ = fdopen(fd, "a");
    if (f_ == nullptr) ::close(fd);
  }
  if (f_ == nullptr) {
    if (error) *error = "cannot open " + path + " for appending: " + std::strerror(errno);
    return false;
  }
  path_ = path;
  return true;
}

bool record_file::append(const std::vector<std::string> &lines, std::string *error) {
  std::lock_guard<std::mutex> lk(mu_);
  if (f_ == nullptr) {
    if (error) *error = "the records file is not open";
    return false;
  }
  for (const std::string &l : lines) {
    if (std::fwrite(l.data(), 1, l.size(), f_) != l.size() || std::fputc('\n', f_) == EOF) {
      if (error) *error = "cannot write to " + path_ + ": " + std::strerror(errno);
      std::clearerr(f_);
      return false;
    }
  }
  if (std::fflush(f_) != 0) {
    if (error) *error = "cannot write to " + path_ + ": " + std::strerror(errno);
    std::clearerr(f_);
    return false;
  }
  return true;
}

}  // namespace devctl
