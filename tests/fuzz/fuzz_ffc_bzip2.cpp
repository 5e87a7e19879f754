// Damages a valid bzip2 file of several blocks and two streams (the input
// says where: a length to cut it to, then byte positions and masks to flip)
// and reads it through the file access layer, whose bzip2 reader looks for
// block magics at every bit offset and records checkpoints at block
// starts. The content read in one pass must come back the same when the
// layer moves back to a checkpoint, or forward over one, and reads on;
// every call must end.
#include <bzlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <string>

#include "cvc_log.h"
#include "ffc_file.h"

namespace {

std::string g_path;
std::string g_base;

std::string compress(const std::string &content, int level) {
  std::string out(content.size() + content.size() / 100 + 1024, '\0');
  unsigned len = static_cast<unsigned>(out.size());
  if (BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char *>(content.data()),
                               static_cast<unsigned>(content.size()), level, 0, 0) != BZ_OK)
    abort();
  out.resize(len);
  return out;
}

// Reads from the position to the end of the content or the first failure.
std::string read_rest(cvcfile *f) {
  std::string out;
  char buf[16384];
  for (;;) {
    const int64_t n = cvcfile_read(f, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  cvc_log_get_config()->level = 0;
  cvc_log_apply_config();
  // A checkpoint at every block start.
  cvcfile_index_limits(8, 4096);
  // Lines that differ, so that blocks compress to different bits: about
  // 260 kB in 100 kB blocks, then a short second stream.
  std::string text;
  uint32_t x = 12345;
  while (text.size() < 260000) {
    x = x * 1103515245u + 12345u;
    text += "line " + std::to_string(x % 1000003) + " value " + std::to_string(x >> 7) + "\n";
  }
  g_base = compress(text, 1) + compress("second stream\n", 9);
  char tmpl[] = "/tmp/fuzz_ffc_bzip2.XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd < 0) abort();
  close(fd);
  g_path = tmpl;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  std::string bytes = g_base;
  const size_t cut = (static_cast<size_t>(data[0]) << 16 | static_cast<size_t>(data[1]) << 8 |
                      data[2]) % (bytes.size() + 1);
  if (cut >= 4) bytes.resize(cut);
  for (size_t i = 3; i + 3 < size; i += 4) {
    const size_t at = (static_cast<size_t>(data[i]) << 16 | static_cast<size_t>(data[i + 1]) << 8 |
                       data[i + 2]) % bytes.size();
    bytes[at] = static_cast<char>(bytes[at] ^ data[i + 3]);
  }
  int fd = open(g_path.c_str(), O_WRONLY | O_TRUNC);
  if (fd < 0) abort();
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) abort();
    done += static_cast<size_t>(n);
  }
  close(fd);

  cvcfile *f = cvcfile_open(g_path.c_str());
  if (f->fd > 0) {
    const std::string all = read_rest(f);
    const int64_t n = static_cast<int64_t>(all.size());
    // Back to positions before the replayed 128 KiB, and forward again.
    for (int64_t at : {n / 5, n - 1, n / 2, int64_t{1}, n * 4 / 5}) {
      if (at < 0 || at > n || cvcfile_seek_set(f, at) != 0) break;
      const std::string rest = read_rest(f);
      // The same bytes as the first pass, as far as both went (a failing
      // read loses its request's bytes, and the requests differ now).
      const size_t common = std::min(rest.size(), all.size() - static_cast<size_t>(at));
      if (all.compare(static_cast<size_t>(at), common, rest, 0, common) != 0) abort();
    }
  }
  cvcfile_close(f);
  return 0;
}
