// Fixture files for the file access layer, made with the same libraries the
// layer reads with (zlib, libbz2, minizip's writer).
#pragma once

#include <string>
#include <vector>

// Log-like text of exactly `bytes` bytes: lines of varying length, so that
// no two regions of the content are alike.
std::string ffc_sample_log(size_t bytes);

// One gzip member holding content.
std::string ffc_gzip_bytes(const std::string &content);
// The same at a compression level (0: stored blocks, whose size depends on
// the content's size only); with `header_fields`, the header carries an
// extra field, a name, a comment and its own check.
std::string ffc_gzip_bytes(const std::string &content, int level, bool header_fields);
// One bzip2 stream holding content, with blocks of `level` x 100 kB.
std::string ffc_bzip2_bytes(const std::string &content, int level = 9);

struct ffc_zip_entry {
  std::string name;
  std::string data;
  bool stored = false;  // method 0 instead of deflate
};
// A zip archive with the entries in this order (none: an archive with no
// entries, which is its end record alone).
std::string ffc_zip_bytes(const std::vector<ffc_zip_entry> &entries);

void ffc_write_file(const std::string &path, const std::string &bytes);
std::string ffc_read_file(const std::string &path);

// A fresh empty directory under the system's temporary directory.
std::string ffc_temp_dir(const char *tag);
