#include "log_records.h"

#include <cstdint>

#include "cvc_log.h"

namespace cvtest {

std::vector<std::string> take_logs() {
  cvc_log_flush_repeated();
  const uint8_t *p1, *p2;
  size_t n1, n2;
  std::string bytes;
  if (cvc_log_take_records(&p1, &n1, &p2, &n2)) {
    bytes.assign(reinterpret_cast<const char *>(p1), n1);
    if (n2 != 0) bytes.append(reinterpret_cast<const char *>(p2), n2);
  }
  cvc_log_sections_built();
  cvc_log_commit_records();
  cvc_log_config *c = cvc_log_get_config();
  c->mode = CVC_LOG_MODE_STDERR;
  cvc_log_apply_config();
  c->mode = CVC_LOG_MODE_EMBED;
  cvc_log_apply_config();
  std::vector<std::string> lines;
  for (size_t off = 0; off + 8 <= bytes.size();) {
    auto *b = reinterpret_cast<const unsigned char *>(bytes.data() + off);
    uint32_t len = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) |
                   (uint32_t{b[2]} << 8) | b[3];
    if (len < 8 || off + len > bytes.size()) break;
    lines.emplace_back(bytes.c_str() + off + 8);
    off += len;
  }
  return lines;
}

bool has_log(const std::vector<std::string> &lines, const std::string &id_level,
             const std::string &text) {
  for (const std::string &l : lines)
    if (l.find(id_level + " ") != std::string::npos && l.find(text) != std::string::npos)
      return true;
  return false;
}

log_capture::log_capture(int level) {
  cvc_log_config *c = cvc_log_get_config();
  mode_ = c->mode;
  level_ = c->level;
  c->mode = CVC_LOG_MODE_EMBED;
  c->level = level;
  take_logs();
}

log_capture::~log_capture() {
  take_logs();
  cvc_log_config *c = cvc_log_get_config();
  c->mode = mode_;
  c->level = level_;
}

}  // namespace cvtest
