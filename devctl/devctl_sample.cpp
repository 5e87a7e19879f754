// The sample log directory (see devctl_sample.h).
#include "devctl_sample.h"

#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

namespace devctl {

namespace {

// "2024-05-01 08:MM:SS" for the n-th message (one every 37 seconds).
std::string stamp(int n) {
  const int secs = 8 * 3600 + n * 37;
  char buf[32];
  std::snprintf(buf, sizeof buf, "2024-05-01 %02d:%02d:%02d", secs / 3600, secs / 60 % 60, secs % 60);
  return buf;
}

std::string app_lines(int first, int last, const char *file) {
  static const char *const what[] = {"request served in 12 ms", "cache refreshed",
                                     "user logged in", "slow query (812 ms)",
                                     "configuration reloaded"};
  std::string out;
  for (int n = first; n <= last; ++n) {
    out += stamp(n) + (n % 4 == 3 ? " WARN " : " INFO ") + "app[" + std::to_string(1000 + n) +
           "]: " + what[n % 5] + " (message " + std::to_string(n) + ", " + file + ")\n";
  }
  return out;
}

bool write_plain(const std::string &path, std::string_view text, std::string *error) {
  std::FILE *f = std::fopen(path.c_str(), "wbe");
  if (f == nullptr) {
    if (error) *error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (std::fclose(f) != 0 || !ok) {
    if (error) *error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool write_gzip(const std::string &path, std::string_view text, std::string *error) {
  gzFile g = gzopen(path.c_str(), "wb9");
  if (g == nullptr) {
    if (error) *error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  const bool ok = gzwrite(g, text.data(), static_cast<unsigned>(text.size())) ==
                  static_cast<int>(text.size());
  if (gzclose(g) != Z_OK || !ok) {
    if (error) *error = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace

bool write_sample_logs(const std::string &dir, std::string *error) {
  const std::string worker =
      stamp(1) + " INFO worker: job 41 started\n" +
      stamp(2) + " ERROR worker: job 41 failed\n"
                 "    at parse_input (input.c:120)\n"
                 "    at run_job (worker.c:77)\n" +
      stamp(3) + " INFO worker: job 42 started\n" +
      stamp(4) + " INFO worker: job 42 finished\n";
  return write_gzip(dir + "/app.log.2.gz", app_lines(1, 6, "app.log.2.gz"), error) &&
         write_plain(dir + "/app.log.1", app_lines(7, 12, "app.log.1"), error) &&
         write_plain(dir + "/app.log", app_lines(13, 18, "app.log"), error) &&
         write_plain(dir + "/worker.log", worker, error);
}

}  // namespace devctl
