#include "ffc_fixtures.h"

#include <bzlib.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

std::string ffc_sample_log(size_t bytes) {
  std::string out;
  out.reserve(bytes + 256);
  uint32_t x = 12345;
  for (unsigned n = 0; out.size() < bytes; ++n) {
    x = x * 1103515245u + 12345u;
    char line[256];
    int len = snprintf(line, sizeof line,
                       "Jan %02u %02u:%02u:%02u host%u app[%u]: message %u value=%08x ",
                       n % 28 + 1, n / 3600 % 24, n / 60 % 60, n % 60, x % 7, x % 30000, n, x);
    out.append(line, static_cast<size_t>(len));
    out.append(x % 61, static_cast<char>('a' + x % 26));
    out.push_back('\n');
  }
  out.resize(bytes);
  return out;
}

std::string ffc_gzip_bytes(const std::string &content) {
  return ffc_gzip_bytes(content, 6, false);
}

std::string ffc_gzip_bytes(const std::string &content, int level, bool header_fields) {
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  static unsigned char extra[] = "AB\x04\0xyzw";
  static char name[] = "app.log.1", comment[] = "rotated";
  gz_header head{};
  if (header_fields) {
    head.extra = extra;
    head.extra_len = 8;
    head.name = reinterpret_cast<Bytef *>(name);
    head.comment = reinterpret_cast<Bytef *>(comment);
    head.hcrc = 1;
    if (deflateSetHeader(&zs, &head) != Z_OK) throw std::runtime_error("deflateSetHeader");
  }
  std::string out(deflateBound(&zs, content.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(content.data()));
  zs.avail_in = static_cast<uInt>(content.size());
  zs.next_out = reinterpret_cast<Bytef *>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string ffc_bzip2_bytes(const std::string &content, int level) {
  std::string out(content.size() + content.size() / 100 + 1024, '\0');
  unsigned len = static_cast<unsigned>(out.size());
  if (BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char *>(content.data()),
                               static_cast<unsigned>(content.size()), level, 0, 0) != BZ_OK)
    throw std::runtime_error("BZ2_bzBuffToBuffCompress");
  out.resize(len);
  return out;
}

std::string ffc_zip_bytes(const std::vector<ffc_zip_entry> &entries) {
  std::string dir = ffc_temp_dir("zipw");
  std::string path = dir + "/a.zip";
  zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  if (zf == nullptr) throw std::runtime_error("zipOpen64");
  for (const ffc_zip_entry &e : entries) {
    zip_fileinfo zi{};
    zi.tmz_date = {0, 0, 12, 1, 0, 2014};
    if (zipOpenNewFileInZip(zf, e.name.c_str(), &zi, nullptr, 0, nullptr, 0, nullptr,
                            e.stored ? 0 : Z_DEFLATED, e.stored ? 0 : 6) != ZIP_OK ||
        (!e.data.empty() &&
         zipWriteInFileInZip(zf, e.data.data(), static_cast<unsigned>(e.data.size())) !=
             ZIP_OK) ||
        zipCloseFileInZip(zf) != ZIP_OK)
      throw std::runtime_error("zip entry");
  }
  if (zipClose(zf, nullptr) != ZIP_OK) throw std::runtime_error("zipClose");
  std::string bytes = ffc_read_file(path);
  std::filesystem::remove_all(dir);
  return bytes;
}

void ffc_write_file(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("write " + path);
}

std::string ffc_read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string ffc_temp_dir(const char *tag) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "ffc_").string() + tag + "_XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
  return tmpl;
}
