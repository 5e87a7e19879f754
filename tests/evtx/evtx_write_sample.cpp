// Writes an EVTX file through the platform layer's writer for the
// cross-checks: COUNT events of every value type, over several chunks,
// and with MAX_SIZE small enough the file wraps.
//
//   evtx_write_sample FILE COUNT [MAX_SIZE]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "evtx/plat_evtx.h"

namespace {

// Wraps plat_evtx_fixed_value. N is the width in bytes that each call below pairs with its type:
// 1, 2, 4 or 8 for the numbers, 16 for the GUID, and 0 for the SID, whose bytes are written into
// value.data afterwards.
plat_evtx_value fixed(uint8_t type, uint64_t v, size_t n) {
  return plat_evtx_fixed_value(type, v, n);
}

plat_evtx_value text(const std::string &s) { return plat_evtx_string_value(s); }

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: evtx_write_sample FILE COUNT [MAX_SIZE]\n");
    return 2;
  }
  std::string path = argv[1];
  // atol gives 0 for a COUNT that is not a number. Then the loop never runs, plat_evtx_append is
  // never called and the program still returns 0.
  long count = atol(argv[2]);
  plat_evtx_writer_options opt;
  // Without MAX_SIZE, opt keeps its default max_size. strtoull gives 0 for text that is not a
  // number.
  if (argc > 3) opt.max_size = strtoull(argv[3], nullptr, 10);
  std::vector<plat_evtx_new_event> batch;
  // Each field is derived from i modulo a small number, so the events mix the field combinations.
  // For example, i = 6 gives event_id 1006, qualifiers present (6 % 3 == 0), version 0, level 1,
  // task 2 and opcode 0.
  for (long i = 0; i < count; ++i) {
    plat_evtx_new_event e;
    e.provider_name = u"Corvane-Test-Provider";
    e.has_provider_guid = true;
    for (int k = 0; k < 16; ++k) e.provider_guid[k] = static_cast<uint8_t>(0x10 + k);
    e.event_id = static_cast<uint16_t>(1000 + i % 7);
    e.has_qualifiers = i % 3 == 0;
    e.qualifiers = 0x4000;
    e.version = static_cast<uint8_t>(i % 2);
    e.level = static_cast<uint8_t>(i % 5);
    e.task = static_cast<uint16_t>(i % 4);
    e.opcode = static_cast<uint8_t>(i % 3);
    e.keywords = 0x8000000000000000ull | static_cast<uint64_t>(i);
    // Creation times rise by 12345678 per event, so later events always carry later times.
    e.time_created = 132500000000000000ull + static_cast<uint64_t>(i) * 12345678ull;
    e.has_activity_id = i % 2 == 0;
    for (int k = 0; k < 16; ++k) e.activity_id[k] = static_cast<uint8_t>(i + k);
    e.process_id = 4000 + static_cast<uint32_t>(i);
    e.thread_id = 8000 + static_cast<uint32_t>(i);
    e.channel = u"Application";
    e.computer = u"host-ünïcode";
    if (i % 2 == 1) e.user_sid = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0};  // S-1-5-32-544
    e.data.push_back({u"Text", text("event " + std::to_string(i) + " <&> \"quoted\" €")});
    // The negative result is cast to uint64_t as its two's-complement bits, and the 1-byte width
    // keeps the low byte. For example, i = 3 gives -8.
    e.data.push_back({u"Int8", fixed(PLAT_EVTX_INT8, static_cast<uint64_t>(-5 - i % 100), 1)});
    e.data.push_back({u"UInt8", fixed(PLAT_EVTX_UINT8, 200, 1)});
    e.data.push_back({u"Int16", fixed(PLAT_EVTX_INT16, static_cast<uint64_t>(-30000), 2)});
    e.data.push_back({u"UInt16", fixed(PLAT_EVTX_UINT16, 60000, 2)});
    e.data.push_back({u"Int32", fixed(PLAT_EVTX_INT32, static_cast<uint64_t>(-2000000000 + i), 4)});
    e.data.push_back({u"UInt32", fixed(PLAT_EVTX_UINT32, 4000000000u, 4)});
    e.data.push_back({u"Int64", fixed(PLAT_EVTX_INT64, static_cast<uint64_t>(-9000000000000000000ll), 8)});
    e.data.push_back({u"UInt64", fixed(PLAT_EVTX_UINT64, 18000000000000000000ull + static_cast<uint64_t>(i), 8)});
    e.data.push_back({u"Bool", fixed(PLAT_EVTX_BOOL, static_cast<uint64_t>(i % 2), 4)});
    e.data.push_back({u"Guid", fixed(PLAT_EVTX_GUID, 0, 16)});
    // The GUID starts as 16 zero bytes. Only its first byte (i truncated to 8 bits) and its last
    // byte change per event.
    e.data.back().value.data[0] = static_cast<uint8_t>(i);
    e.data.back().value.data[15] = 0xab;
    e.data.push_back({u"FileTime", fixed(PLAT_EVTX_FILETIME, 130000000000000000ull + static_cast<uint64_t>(i), 8)});
    e.data.push_back({u"HexInt32", fixed(PLAT_EVTX_HEXINT32, 0xdeadbeefu, 4)});
    e.data.push_back({u"HexInt64", fixed(PLAT_EVTX_HEXINT64, 0x1234567890abcdefull, 8)});
    e.data.push_back({u"Sid", fixed(PLAT_EVTX_SID, 0, 0)});
    // The SID value is created empty (width 0), and its whole byte vector is assigned here.
    e.data.back().value.data = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};  // S-1-5-18
    e.data.push_back({u"Binary", fixed(PLAT_EVTX_BINARY, 0x0102030405ull, 5)});
    if (i % 5 == 0) e.binary = {0xde, 0xad, 0xbe, 0xef};
    batch.push_back(std::move(e));
    // Events are sent in batches of at most 1000, and the last batch is sent at i + 1 == count.
    // For example, COUNT 2500 gives appends of 1000, 1000 and 500 events.
    if (batch.size() == 1000 || i + 1 == count) {
      int rc = plat_evtx_append(path, batch, opt, nullptr);
      // The first nonzero code from plat_evtx_append ends the program with 1, and any remaining
      // events are not written.
      if (rc != 0) {
        fprintf(stderr, "evtx_write_sample: append failed with %d\n", rc);
        return 1;
      }
      batch.clear();
    }
  }
  return 0;
}
