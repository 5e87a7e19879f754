// State files of the earlier collector product.
#include "elc_legacy_state.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

#include "cvc_config.h"
#include "cvc_health.h"
#include "cvc_log.h"
#include "elc_repo.h"
#include "fs/plat_file.h"

namespace {

using entries = std::map<std::string, elc_legacy_entry>;

// Parsed state files by host, each a map from stream name to its entry. A host's file is read once
// and kept until elc_legacy_state_reset.
std::map<std::string, entries> g_loaded;
// Hosts whose file could not be opened. They are not tried again until the next reset.
std::set<std::string> g_failed;

// Field markers of a state line, in this order:
// stream=<name>,timestamp=<n>,watermark=<n>,is_32bits=<n>.
const char kStream[] = "stream=";
const char kTimestamp[] = ",timestamp=";
const char kWatermark[] = ",watermark=";
const char kBits[] = ",is_32bits=";

// Longest line and largest file read: a state file holds one short line per
// event log.
constexpr size_t kMaxLine = 4096;
// 16 MiB; characters past this are never read.
constexpr long kMaxFile = 16L << 20;

void report(const char *id, const char *fmt, const std::string &a, const std::string &b) {
  cvc_health_report("parse_line", CVC_LOG_CRITICAL, id, CVC_ERR_KIND_WINDOWS, 0, fmt, a.c_str(),
                    b.c_str());
}

// A decimal number, read as the earlier product did up to the first
// non-digit, but never a negative one or one beyond 64 bits: such values
// are no position in any log.
bool number(const std::string &text, int64_t *out) {
  // Requires a leading digit, so signs, blanks and empty text fail; strtoll then stops at the
  // first non-digit. Example: "42abc" gives 42, while a run of twenty 9s fails with ERANGE.
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  errno = 0;
  char *end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno == ERANGE || v < 0) return false;
  *out = v;
  return true;
}

// Reads <base_dir>\states\<host> line by line into out, with later lines replacing earlier ones
// for the same stream. Returns false only when the file can't be opened: a path of 260 characters
// or more, a failed resolve or a failed open. Bad lines are reported and skipped, and the result
// is still true.
bool load_file(const std::string &host, entries *out) {
  const char *func = "load_file";
  const cvc_config_t *c = cvc_config_get();
  const std::string base = c != nullptr ? c->base_dir : std::string(".");
  const std::string path = base + "\\states\\" + elc_safe_component(host);
  std::string native;
  FILE *f = nullptr;
  if (path.size() < 260 && plat_file_resolve(path, false, &native) == 0)
    f = std::fopen(native.c_str(), "rbe");
  if (f == nullptr) {
    cvc_logm(func, CVC_LOG_TRACE, "ELC00000", "Unable to open file %s", path.c_str());
    return false;
  }
  std::string line;
  long total = 0;
  bool too_long = false;
  for (;;) {
    const int ch = std::fgetc(f);
    // Once the byte count passes kMaxFile, the loop stops without parsing the line in progress.
    if (ch != EOF && ++total > kMaxFile) break;
    if (ch != EOF && ch != '\n') {
      // Characters beyond kMaxLine are dropped, and the line is reported instead of parsed.
      if (line.size() < kMaxLine) line.push_back(static_cast<char>(ch));
      else too_long = true;
      continue;
    }
    // Strips the CR of CRLF line endings.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    cvc_logm(func, CVC_LOG_DEBUG, "ELC00000", "Read line [%s]", line.c_str());
    elc_legacy_entry e;
    std::string stream;
    if (too_long) {
      cvc_health_report(func, CVC_LOG_CRITICAL, "ELC02704", CVC_ERR_KIND_WINDOWS, 0,
                        "Unable to parse line [%.64s...]", line.c_str());
    } else if (elc_legacy_parse_line(line, &e, &stream)) {
      (*out)[stream] = e;
    } else if (!line.empty()) {
      // Empty lines, such as the one after a final newline, are not reported a second time here.
      cvc_health_report(func, CVC_LOG_CRITICAL, "ELC02704", CVC_ERR_KIND_WINDOWS, 0,
                        "Unable to parse line [%s]", line.c_str());
    }
    line.clear();
    too_long = false;
    // A last line without a trailing newline is still parsed before EOF ends the loop.
    if (ch == EOF) break;
  }
  if (std::ferror(f))
    cvc_health_report(func, CVC_LOG_CRITICAL, "ELC02705", CVC_ERR_KIND_WINDOWS, 0,
                      "Unable to read line from file %s", path.c_str());
  std::fclose(f);
  return true;
}

// Copies the stored watermark into event_id and the timestamp into eventlog_create_timestamp. If
// the stream has no line, it returns false and leaves state untouched.
bool initialize_state(const std::string &stream, const entries &e, elc_proto::stream_state *state) {
  const char *func = "initialize_state";
  const auto it = e.find(stream);
  if (it == e.end()) {
    cvc_logm(func, CVC_LOG_TRACE, "ELC00000", "stored state for log %s was not found", stream.c_str());
    return false;
  }
  cvc_logm(func, CVC_LOG_TRACE, "ELC00000", "Found stored state for log %s", stream.c_str());
  state->set_event_id(static_cast<uint64_t>(it->second.watermark));
  state->set_eventlog_create_timestamp(static_cast<uint64_t>(it->second.timestamp));
  state->set_is_32_bit(it->second.is_32bit);
  cvc_logm(func, CVC_LOG_DEBUG, "ELC00000", "event_id %lld", static_cast<long long>(it->second.watermark));
  cvc_logm(func, CVC_LOG_DEBUG, "ELC00000", "timestamp %lld", static_cast<long long>(it->second.timestamp));
  cvc_logm(func, CVC_LOG_DEBUG, "ELC00000", "is_32bits %d", it->second.is_32bit ? 1 : 0);
  return true;
}

}  // namespace

// Example: "stream=Application,timestamp=1600,watermark=42,is_32bits=1" gives stream
// "Application", timestamp 1600, watermark 42 and is_32bit true. The stream name runs up to the
// first ",timestamp=", so it may contain commas. Each later marker is searched from the position
// of the one before it.
bool elc_legacy_parse_line(const std::string &line, elc_legacy_entry *entry, std::string *stream) {
  const char *func = "parse_line";
  // sizeof minus one leaves out the array's terminator, here and in each offset below.
  const int res = line.compare(0, sizeof kStream - 1, kStream);
  cvc_logm(func, CVC_LOG_DEBUG, "ELC00000", "Res :%d", res);
  if (res != 0) {
    report("ELC02700", "wrong format: line %s doesn't have stream_pattern %s at the begining", line,
           kStream);
    return false;
  }
  const size_t ts = line.find(kTimestamp);
  if (ts == std::string::npos) {
    report("ELC02701", "wrong format: no timestamp pattern %s in line %s", kTimestamp, line);
    return false;
  }
  *stream = line.substr(sizeof kStream - 1, ts - (sizeof kStream - 1));
  cvc_logm(func, CVC_LOG_DEBUG, "ELC00000", "stream parsed: %s", stream->c_str());
  const size_t wm = line.find(kWatermark, ts);
  if (wm == std::string::npos) {
    report("ELC02702", "wrong format: no watermark pattern %s in line %s", kWatermark, line);
    return false;
  }
  const std::string t = line.substr(ts + sizeof kTimestamp - 1, wm - ts - (sizeof kTimestamp - 1));
  cvc_logm(func, CVC_LOG_DEBUG, "ELC00000", "parsed timestamp: %s", t.c_str());
  const size_t bits = line.find(kBits, wm);
  if (bits == std::string::npos) {
    report("ELC02703", "wrong format: no BITS_PATTERN %s in line %s", kBits, line);
    return false;
  }
  const std::string w = line.substr(wm + sizeof kWatermark - 1, bits - wm - (sizeof kWatermark - 1));
  cvc_logm(func, CVC_LOG_DEBUG, "ELC00000", "parsed watermark: %s", w.c_str());
  const std::string b = line.substr(bits + sizeof kBits - 1);
  cvc_logm(func, CVC_LOG_DEBUG, "ELC00000", "is_32bits: %s", b.c_str());
  elc_legacy_entry e;
  int64_t flag = 0;
  // An empty stream or a bad timestamp or watermark fails without a report of its own; *stream may
  // already have been set.
  if (stream->empty() || !number(t, &e.timestamp) || !number(w, &e.watermark)) return false;
  cvc_logm(func, CVC_LOG_DEBUG, "ELC00000", "watermark: %llu", static_cast<unsigned long long>(e.watermark));
  // A missing, non-numeric or zero is_32bits value reads as false instead of failing the line.
  e.is_32bit = number(b, &flag) && flag != 0;
  *entry = e;
  return true;
}

// Loads the host's file on first use, then answers from g_loaded. A host in g_failed returns false
// without touching the file system.
bool elc_restore_tmr2_state(const std::string &host, const std::string &stream,
                            elc_proto::stream_state *state) {
  const char *func = "elc_restore_tmr2_state";
  cvc_logm(func, CVC_LOG_DEBUG, "ELC00000", "Trying to find state for host %s, log %s", host.c_str(),
           stream.c_str());
  if (g_failed.count(host) != 0) {
    cvc_logm(func, CVC_LOG_DEBUG, "ELC00000", "Have already tried to load file %s but failed, exiting",
             host.c_str());
    return false;
  }
  auto it = g_loaded.find(host);
  if (it == g_loaded.end()) {
    entries e;
    if (!load_file(host, &e)) {
      cvc_logm(func, CVC_LOG_TRACE, "ELC02706", "Unable to load file %s", host.c_str());
      g_failed.insert(host);
      return false;
    }
    it = g_loaded.emplace(host, std::move(e)).first;
  }
  return initialize_state(stream, it->second, state);
}

// Forgets loaded files and failures, so the next restore reads each host's file again.
void elc_legacy_state_reset() {
  g_loaded.clear();
  g_failed.clear();
}
