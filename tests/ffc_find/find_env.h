// The environment of the discovery tests: a machine root ($CVSYS_ROOT) in a
// temporary folder with a drive C:, the host zone set to UTC (so that dates
// found in names convert to fixed seconds), the built-in date parsers
// ready, and the log written to a file that tests read back.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

class FindEnv : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;
};

// The temporary folder of the run and the machine root's drive C: folder.
const std::string &test_base();
std::string drive_c();

// A new empty folder below the base (native path).
std::string make_dir(const std::string &name);
// Writes a file (native path) with the content.
void put_file(const std::string &path, const std::string &content);
// A gzip file of the content.
void put_gzip(const std::string &path, const std::string &content);

// Log lines written since the last call of log_mark(), each from the
// message identifier on ("FFC00404C [ffc_find_first] system search error...").
void log_mark();
std::vector<std::string> log_since_mark();
// Whether a line since the mark starts with the text.
bool logged(const std::string &start);
