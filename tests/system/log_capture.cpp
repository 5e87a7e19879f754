#include "log_capture.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "cvc_log.h"

namespace {

std::string g_path;
std::streamoff g_mark = 0;

}  // namespace

void log_capture_start(const std::string &path) {
  g_path = path;
  cvc_log_config *c = cvc_log_get_config();
  c->level = CVC_LOG_DEBUG;
  c->mode = CVC_LOG_MODE_STDERR;
  c->echo = false;
  c->log_file_mbytes = 64;
  free(c->log_file_path);
  c->log_file_path = strdup(path.c_str());
  cvc_log_apply_config();
  log_capture_mark();
}

void log_capture_mark() {
  struct stat st {};
  g_mark = stat(g_path.c_str(), &st) == 0 ? st.st_size : 0;
}

std::vector<std::string> log_capture_lines() {
  std::vector<std::string> out;
  std::ifstream in(g_path);
  in.seekg(g_mark);
  std::string line;
  while (std::getline(in, line)) {
    // "<time> program[pid]: ID..." -> "ID..."
    size_t at = line.find("]: ");
    if (at != std::string::npos) out.push_back(line.substr(at + 3));
  }
  return out;
}

std::string log_capture_find(const std::string &prefix) {
  for (const std::string &l : log_capture_lines())
    if (l.compare(0, prefix.size(), prefix) == 0) return l;
  return "";
}
