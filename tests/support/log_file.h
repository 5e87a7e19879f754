// Reading back what the library wrote to its local log file.
#pragma once

#include <ios>
#include <string>
#include <vector>

namespace cvtest {

// The current end of the file (0 when it does not exist).
std::streamoff log_file_end(const std::string &path);

// The lines written after `mark`, each without its time and program
// prefix (the text after the first "]: ").
std::vector<std::string> log_file_lines_since(const std::string &path, std::streamoff mark);

}  // namespace cvtest
