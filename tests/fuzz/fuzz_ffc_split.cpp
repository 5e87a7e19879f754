// Fuzz target: log content cut into messages. The first bytes choose the
// split rule and the batch limit, the rest is the content of the stream's
// only file, optionally repeated past the read window so that over-long
// lines and messages meet the dropping of window pieces. The stream is
// collected request by request from the beginning: every request that
// fills its batch must move the state on (a request that returns the same
// state again would repeat for ever), and every batch must split into
// records whose lengths add up exactly.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "cvc_log.h"
#include "ffc_collect.h"
#include "ffc_collect_internal.h"

namespace {

std::string g_dir;
ffc_batch_buffer g_buffer;

void setup() {
  char tmpl[] = "/tmp/fuzz-ffc-split-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) abort();
  g_dir = tmpl;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
  });
  cvc_log_get_config()->level = CVC_LOG_DISABLED;
  g_buffer.data = static_cast<uint8_t *>(malloc(1 << 20));
  g_buffer.capacity = 1 << 20;
}

// Every record: u32 time length, time, u32 length, body; exactly `count`.
void check_records(const ffc_batch_buffer &b, uint32_t count) {
  size_t i = 0;
  uint32_t n = 0;
  auto u32 = [&](uint32_t *v) {
    if (b.used - i < 4) abort();
    *v = b.data[i] | b.data[i + 1] << 8 | b.data[i + 2] << 16 |
         static_cast<uint32_t>(b.data[i + 3]) << 24;
    i += 4;
  };
  while (i < b.used) {
    uint32_t len = 0;
    u32(&len);
    if (b.used - i < len) abort();
    i += len;
    u32(&len);
    if (b.used - i < len) abort();
    i += len;
    n++;
  }
  if (n != count) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (g_dir.empty()) setup();
  if (size < 3) return 0;
  const uint8_t rule = data[0], limit = data[1], repeat = data[2];
  data += 3;
  size -= 3;
  stream_entry s;
  s.pattern = "app.log";
  s.application_name = "fuzz";
  switch (rule % 6) {
    case 0: s.split_kind = FFC_SPLIT_SINGLE_LINE; break;
    case 1:
      s.split_kind = FFC_SPLIT_FIXED_LINES;
      s.split_count = rule / 6;
      break;
    default:
      // The pattern: the content's first line, at most 16 bytes.
      s.split_kind = FFC_SPLIT_PATTERN;
      s.pattern_type = rule % 6 == 5 ? FFC_PATTERN_REGEX : FFC_PATTERN_STR;
      s.match_mode = 1 + (rule / 6) % 3;
      for (size_t i = 0; i < size && i < 16 && data[i] != '\n'; i++)
        s.split_pattern.push_back(static_cast<char>(data[i]));
      break;
  }
  // Up to about 1 MiB of content: the input repeated.
  const size_t copies = size == 0 ? 1 : 1 + (repeat % 16) * ((64u << 10) / size + 1);
  std::string content;
  for (size_t k = 0; k < copies && content.size() < (1u << 20); k++)
    content.append(reinterpret_cast<const char *>(data), size);
  FILE *f = std::fopen((g_dir + "/app.log").c_str(), "wb");
  if (f == nullptr) abort();
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);

  stream_position state{};
  for (int request = 0; request < 64; request++) {
    g_buffer.used = 0;
    collect_batch batch{0, 1u + limit % 8, FFC_BATCH_BYTE_LIMIT, &g_buffer};
    stream_position before = state;
    const int st = ffc_collect(g_dir.c_str(), &s, &state, &batch);
    if (st != FFC_STATUS_OK && st != FFC_STATUS_NO_MORE) break;
    check_records(g_buffer, batch.count);
    if (st == FFC_STATUS_NO_MORE) break;
    if (batch.count == 0 || std::memcmp(&before, &state, sizeof state) == 0) abort();
  }
  return 0;
}
