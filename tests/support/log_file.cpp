#include "log_file.h"

#include <fstream>

namespace cvtest {

std::streamoff log_file_end(const std::string &path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  return in ? static_cast<std::streamoff>(in.tellg()) : 0;
}

std::vector<std::string> log_file_lines_since(const std::string &path, std::streamoff mark) {
  std::vector<std::string> out;
  std::ifstream in(path, std::ios::binary);
  in.seekg(mark);
  std::string l;
  while (std::getline(in, l)) {
    size_t at = l.find("]: ");
    out.push_back(at == std::string::npos ? l : l.substr(at + 3));
  }
  return out;
}

}  // namespace cvtest
