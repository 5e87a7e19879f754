// Feeds arbitrary bytes to the file access layer as the content of a log
// file: type recognition, the gzip, bzip2 and zip decoders behind it, reads
// to the end, positioning backwards and forwards (from checkpoints),
// opening at an offset.
// Whatever the bytes, every call must end (with data or an error).
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cvc_log.h"
#include "ffc_file.h"

namespace {

std::string g_path;

// Small inputs can decompress to a lot; reading stops here.
constexpr int64_t kMaxContent = 8 << 20;

int64_t read_some(cvcfile *f, int64_t limit) {
  char buf[4096];
  int64_t total = 0;
  while (total < limit) {
    int64_t n = cvcfile_read(f, buf, sizeof buf);
    if (n <= 0) break;
    total += n;
  }
  return total;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  cvc_log_get_config()->level = 0;
  cvc_log_apply_config();
  // gzip and bzip2 checkpoints every 4 KiB, so that moving back resumes
  // from one (and the index thins out) on small inputs too.
  cvcfile_index_limits(8, 4096);
  char tmpl[] = "/tmp/fuzz_ffc_file.XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd < 0) abort();
  close(fd);
  g_path = tmpl;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  int fd = open(g_path.c_str(), O_WRONLY | O_TRUNC);
  if (fd < 0) abort();
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) abort();
    done += static_cast<size_t>(n);
  }
  close(fd);

  cvcfile *f = cvcfile_open(g_path.c_str());
  if (f->fd > 0) {
    int64_t total = read_some(f, kMaxContent);
    cvcfile_seek_set(f, total / 2);
    read_some(f, 8192);
    cvcfile_seek_set(f, 1);
    cvcfile_skip(f, 5000);
    cvcfile_seek_cur(f, 3);
    read_some(f, 4096);
  }
  cvcfile_close(f);

  cvcfile *at = cvcfile_open_at(g_path.c_str(), static_cast<int64_t>(size % 7000));
  if (at->fd > 0) read_some(at, 4096);
  cvcfile_close(at);
  return 0;
}
