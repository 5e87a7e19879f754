// Reads a file through the collector's file access layer and writes the
// content to standard output: the layer's counterpart of cat, zcat and
// bzcat in bench/ffc_file/compare.sh.
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "ffc_file.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ffc_cat FILE\n");
    return 2;
  }
  cvcfile *f = cvcfile_open(argv[1]);
  if (f == nullptr || f->fd <= 0) {
    std::fprintf(stderr, "ffc_cat: cannot open %s\n", argv[1]);
    if (f != nullptr) cvcfile_close(f);
    return 1;
  }
  std::vector<char> buf(1 << 16);
  int64_t n;
  while ((n = cvcfile_read(f, buf.data(), buf.size())) > 0) {
    for (int64_t off = 0; off < n;) {
      ssize_t w = write(1, buf.data() + off, static_cast<size_t>(n - off));
      if (w <= 0) return 1;
      off += w;
    }
  }
  int rc = n < 0 ? 1 : 0;
  cvcfile_close(f);
  return rc;
}
