// Support for the collection-core tests: a temporary machine root with a
// log directory, streams built the way the source configuration builds
// them, collection requests run in process, and the batch records read
// back with every length checked.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ffc_collect.h"
#include "ffc_collect_internal.h"
#include "ffc_sources.h"
#include "registry/plat_registry.h"
#include "time/plat_time.h"

namespace ffctest {

// One record of "formatted_ts_logs".
struct record {
  std::string time;
  std::string body;  // everything after the second length
};

// Splits a batch into records; fails the test on a length that runs past
// the data.
inline std::vector<record> parse_records(const uint8_t *p, size_t n) {
  std::vector<record> out;
  size_t i = 0;
  auto u32 = [&](uint32_t *v) {
    if (n - i < 4) return false;
    *v = p[i] | p[i + 1] << 8 | p[i + 2] << 16 | static_cast<uint32_t>(p[i + 3]) << 24;
    i += 4;
    return true;
  };
  while (i < n) {
    uint32_t tl = 0, bl = 0;
    record r;
    if (!u32(&tl) || n - i < tl) {
      ADD_FAILURE() << "time length runs past the batch at " << i;
      return out;
    }
    r.time.assign(reinterpret_cast<const char *>(p + i), tl);
    i += tl;
    if (!u32(&bl) || n - i < bl) {
      ADD_FAILURE() << "record length runs past the batch at " << i;
      return out;
    }
    r.body.assign(reinterpret_cast<const char *>(p + i), bl);
    i += bl;
    out.push_back(r);
  }
  return out;
}

inline std::vector<record> parse_records(const std::string &s) {
  return parse_records(reinterpret_cast<const uint8_t *>(s.data()), s.size());
}

inline void write_file(const std::string &path, const std::string &data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline void append_file(const std::string &path, const std::string &data) {
  std::ofstream f(path, std::ios::binary | std::ios::app);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::string read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void write_gzip(const std::string &path, const std::string &data) {
  gzFile g = gzopen(path.c_str(), "wb");
  ASSERT_NE(g, nullptr);
  ASSERT_EQ(gzwrite(g, data.data(), static_cast<unsigned>(data.size())),
            static_cast<int>(data.size()));
  gzclose(g);
}

// A stream as the source configuration makes it.
inline stream_entry make_stream(const std::string &mask, int split_kind = FFC_SPLIT_SINGLE_LINE,
                                const std::string &pattern = "", int type = FFC_PATTERN_STR,
                                int mode = FFC_MATCH_BEGINS, uint32_t count = 0) {
  stream_entry s;
  s.pattern = mask;
  s.split_kind = split_kind;
  s.split_pattern = pattern;
  s.pattern_type = type;
  s.match_mode = mode;
  s.split_count = count;
  s.application_name = "app";
  return s;
}

// Adds the Windows zone "UTC" (the table's "GMT") to the machine root's
// registry, as a Windows installation has it.
inline void install_utc_zone() {
  plat_reg_tzi tzi{};
  ASSERT_TRUE(plat_tz_rules_for_iana("Etc/UTC", 1400000000, &tzi));
  plat_hkey k = nullptr;
  ASSERT_EQ(plat_reg_create_key(PLAT_HKEY_LOCAL_MACHINE,
                                "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Time Zones\\UTC",
                                PLAT_KEY_ALL_ACCESS, &k, nullptr),
            0);
  plat_reg_set_value(k, "TZI", PLAT_REG_BINARY, &tzi, sizeof tzi);
  const char name[] = "Coordinated Universal Time";
  plat_reg_set_value(k, "Std", PLAT_REG_SZ, name, sizeof name);
  plat_reg_set_value(k, "Dlt", PLAT_REG_SZ, name, sizeof name);
  plat_reg_close_key(k);
}

// A temporary machine root ($CVSYS_ROOT) with a log directory.
struct collect_fixture : ::testing::Test {
  std::string root;
  std::string dir;
  ffc_batch_buffer buffer{};
  std::string batch;       // the last batch's bytes
  uint32_t count = 0;      // the last batch's message count

  void SetUp() override {
    char tmpl[] = "/tmp/cv-ffc-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    setenv("CVSYS_ROOT", root.c_str(), 1);
    dir = root + "/logs";
    std::filesystem::create_directories(dir);
    buffer.data = static_cast<uint8_t *>(malloc(1 << 20));
    buffer.capacity = 1 << 20;
  }
  void TearDown() override {
    free(buffer.data);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  std::string path(const std::string &name) const { return dir + "/" + name; }

  // One collection request from the state; the state is updated as the
  // controller would keep it (only on 0 and 3).
  int collect(const stream_entry &s, stream_position *state, uint32_t limit,
              size_t byte_limit = FFC_BATCH_BYTE_LIMIT) {
    buffer.used = 0;
    collect_batch b{0, limit, byte_limit, &buffer};
    stream_position work = *state;
    const int st = ffc_collect(dir.c_str(), &s, &work, &b);
    batch.assign(reinterpret_cast<const char *>(buffer.data), buffer.used);
    count = b.count;
    if (st == FFC_STATUS_OK || st == FFC_STATUS_NO_MORE) *state = work;
    return st;
  }

  // The bodies of all records of one request.
  std::vector<std::string> bodies() const {
    std::vector<std::string> out;
    for (const record &r : parse_records(batch)) out.push_back(r.body);
    return out;
  }

  // Collects until the end of the stream with the given limit: every
  // record body in order.
  std::vector<std::string> collect_all(const stream_entry &s, stream_position *state,
                                       uint32_t limit, int *last_status = nullptr) {
    std::vector<std::string> out;
    for (int i = 0; i < 100000; i++) {
      const int st = collect(s, state, limit);
      if (last_status != nullptr) *last_status = st;
      for (const std::string &b : bodies()) out.push_back(b);
      if (st != FFC_STATUS_OK) break;
    }
    return out;
  }
};

// "app\t<file>\t<text>": the body of a one-line record.
inline std::string body(const std::string &file, const std::string &text) {
  return "app\t" + file + "\t" + text;
}

}  // namespace ffctest
