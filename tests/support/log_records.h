// The log records the library holds for its next packet, read back in
// tests that run the library in-process (embed mode).
#pragma once

#include <string>
#include <vector>

namespace cvtest {

// Takes every pending record (after ending a collapsed run of repeats) as
// shipping does, drops them from the ring and starts a fresh ring, so that
// a line seen again later is not taken for a repetition. Returns the lines.
std::vector<std::string> take_logs();

// True when a line holds "<id_level> " and the text (e.g. "CVC00703T").
bool has_log(const std::vector<std::string> &lines, const std::string &id_level,
             const std::string &text = "");

}  // namespace cvtest
