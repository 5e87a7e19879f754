// A sample log directory for demonstrations and end-to-end tests: one
// rotated family (app.log.2.gz compressed with gzip, app.log.1, app.log)
// of single-line messages and one file (worker.log) of multi-line messages
// whose continuation lines are indented. Every message starts with a time
// "YYYY-MM-DD hh:mm:ss" (UTC).
#pragma once

#include <string>

namespace devctl {

// Writes the files into `dir` (which must exist), replacing files of the
// same names. False with `error` on failure.
bool write_sample_logs(const std::string &dir, std::string *error);

}  // namespace devctl
