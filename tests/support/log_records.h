// The log records the library holds for its next packet, read back in
// tests that run the library in-process (embed mode).
#pragma once

#include <string>
#include <vector>

#include "cvc_log.h"

namespace cvtest {

// Takes every pending record (after ending a collapsed run of repeats) as
// shipping does, drops them from the ring and starts a fresh ring, so that
// a line seen again later is not taken for a repetition. Returns the lines.
std::vector<std::string> take_logs();

// True when a line holds "<id_level> " and the text (e.g. "CVC00703T").
bool has_log(const std::vector<std::string> &lines, const std::string &id_level,
             const std::string &text = "");

// Records the library's log lines of `level` and above for take_logs()
// while it lives (embed mode, pending lines dropped at the start); the
// previous mode and level come back when it ends.
class log_capture {
 public:
  explicit log_capture(int level);
  ~log_capture();
  log_capture(const log_capture &) = delete;
  log_capture &operator=(const log_capture &) = delete;

 private:
  int mode_, level_;
};

}  // namespace cvtest
