// Feeds arbitrary date patterns and texts through the flat-file
// collector's pattern compiler and search. Input: one byte choosing the
// zone and whether to set defaults, one byte n, n bytes of pattern, the
// rest is the text searched. Found dates must lie inside the text and have
// fields in their ranges; the message time text must fit its buffer.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "ffc_time.h"
#include "registry/plat_registry.h"
#include "time/plat_time.h"

static std::string g_root;

static void remove_root() {
  std::error_code ec;
  std::filesystem::remove_all(g_root, ec);
}

// A machine root with the Time Zones tree, so that zone names resolve;
// removed when the fuzzer exits.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  char tmpl[] = "/tmp/cvfuzz-time-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) abort();
  g_root = tmpl;
  atexit(remove_root);
  setenv("CVSYS_ROOT", (g_root + "/machine").c_str(), 1);
  if (plat_tz_write_registry(PLAT_HKEY_LOCAL_MACHINE) != PLAT_REG_OK) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  static const char *const kZones[] = {nullptr, "GMT", "US/Pacific", "Australia/Sydney",
                                       "Canada/Newfoundland", "Europe/Berlin"};
  const uint8_t mode = data[0];
  const size_t n = data[1];
  if (size - 2 < n) return 0;
  const std::string pattern(reinterpret_cast<const char *>(data + 2), n);
  const char *text = reinterpret_cast<const char *>(data + 2 + n);
  const size_t len = size - 2 - n;

  ffc_date_parser *p = ffc_date_parser_compile(pattern.c_str(), kZones[mode % 6]);
  if (p == nullptr) return 0;
  if (mode & 0x80) ffc_date_set_defaults(p, static_cast<int64_t>(mode) * 86400 * 97);

  ffc_parsed_date d{};
  size_t offset = 0;
  if (ffc_date_parse(text, len, p, &d, &offset) == FFC_DATE_OK) {
    if (offset >= len) abort();
    if (!p->empty && offset + d.match_length > len) abort();
    if (d.month < 1 || d.month > 12 || d.day < 1 || d.day > 31) abort();
    if (d.hour > 24 || d.minute > 60 || d.second > 60) abort();
    char out[32];
    const size_t k = ffc_date_format(&d, out);
    if (k > 31 || std::strlen(out) != k) abort();
    int64_t s = 0;
    ffc_date_to_utc_seconds(&d, &s);
  }
  ffc_date_parser_free(p);
  return 0;
}
