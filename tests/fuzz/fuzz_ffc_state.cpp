// Fuzz target: stream states from the controller. The bytes are decoded as
// a stream state and, when they decode, used to resume a collection in a
// fixed directory (a plain file larger than the read window and a gzip
// rotation), so that every offset, size and digest of the state meets the
// resume search and the read window.
#include <stdlib.h>
#include <zlib.h>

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
stream_entry *g_stream;
ffc_batch_buffer g_buffer;

void setup() {
  char tmpl[] = "/tmp/fuzz-ffc-state-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) abort();
  g_dir = tmpl;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
  });
  cvc_log_get_config()->level = CVC_LOG_DISABLED;
  std::string text;
  for (int i = 0; text.size() < 100000; i++) text += "line " + std::to_string(i) + "\n";
  FILE *f = std::fopen((g_dir + "/app.log").c_str(), "wb");
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  gzFile g = gzopen((g_dir + "/app.log.1.gz").c_str(), "wb");
  gzwrite(g, text.data(), 5000);
  gzclose(g);
  g_stream = new stream_entry();
  g_stream->pattern = "app.log*";
  g_stream->application_name = "fuzz";
  g_buffer.data = static_cast<uint8_t *>(malloc(1 << 20));
  g_buffer.capacity = 1 << 20;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (g_stream == nullptr) setup();
  stream_position pos;
  if (!get_state(data, size, &pos)) return 0;
  // Whatever decodes encodes again and decodes to the same position (the
  // name as the C text the collector uses).
  const std::string again = put_state(pos);
  stream_position round;
  if (!get_state(again.data(), again.size(), &round) ||
      std::strcmp(round.filename, pos.filename) != 0 || round.hash_size != pos.hash_size ||
      round.hash_offset != pos.hash_offset || round.collect_offset != pos.collect_offset ||
      std::memcmp(round.digest, pos.digest, sizeof pos.digest) != 0)
    abort();
  g_buffer.used = 0;
  collect_batch batch{0, 3, FFC_BATCH_BYTE_LIMIT, &g_buffer};
  ffc_collect(g_dir.c_str(), g_stream, &pos, &batch);
  return 0;
}
