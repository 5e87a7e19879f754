// Decoding the binary instrumentation manifest of a WEVT_TEMPLATE resource.
#include <cstdio>
#include <cstring>

#include "evtx/evtx_internal.h"
#include "evtx/plat_wevt.h"
#include "kobj/plat_winerr.h"

namespace {

// Decodes a CRIM resource into one plat_wevt_provider per provider descriptor, plus converting
// GUIDs to and from registry text. plat_wevt_decode reads the CRIM header and its 20-byte
// descriptors (GUID, then the offset of the provider's WEVT block). provider walks that block's
// element offsets and hands each level, task, opcode, keyword or channel list to items, which
// decodes entries through a per-signature layout table. Every check goes through fail, which
// records only the first message in err and returns false so that each caller can stop at once.
struct reader {
  const uint8_t *data;
  size_t size;
  std::string err;

  bool fail(const char *what, size_t at) {
    if (err.empty()) {
      char buf[160];
      snprintf(buf, sizeof buf, "%s at offset %zu", what, at);
      err = buf;
    }
    return false;
  }
  // Tests at <= size before subtracting, so at + n is never computed and cannot wrap: with size
  // 100, at 98 and n 4, 2 >= 4 fails.
  bool has(size_t at, size_t n) const { return at <= size && size - at >= n; }
  uint32_t u32(size_t at) const { return evtx_rd32(data + at); }

  // A counted name: size (with itself) then UTF-16 with a terminator.
  bool name(size_t at, std::u16string *out) {
    // Offset 0 means no name: out is left as it is, which is empty for a fresh item.
    if (at == 0) return true;  // no name
    if (!has(at, 4)) return fail("name outside the resource", at);
    uint32_t n = u32(at);
    // The size counts its own 4 bytes, so n below 4 would make the character count underflow.
    if (n < 4 || !has(at, n)) return fail("name runs past the resource", at);
    // An odd trailing byte is ignored: n 12 gives 4 characters.
    size_t chars = (n - 4) / 2;
    out->clear();
    bool terminated = false;
    for (size_t i = 0; i < chars; ++i) {
      char16_t c = static_cast<char16_t>(evtx_rd16(data + at + 4 + 2 * i));
      if (c == 0) {
        terminated = true;
        break;
      }
      out->push_back(c);
    }
    // The terminator must fall inside the counted size.
    if (!terminated) return fail("name without terminator", at);
    return true;
  }

  // The header of an element list: signature, size, count; the entries of
  // entry_size bytes must lie in the resource.
  bool list(size_t at, const char *sig, size_t entry_size, uint32_t *count) {
    if (!has(at, 12) || memcmp(data + at, sig, 4) != 0) return fail("element header outside the resource", at);
    *count = u32(at + 8);
    // Cannot underflow, since has(at, 12) passed; dividing instead of multiplying avoids overflow.
    // With size 100, at 40 and entry_size 12, at most 4 entries fit.
    if (*count > (size - at - 12) / entry_size) return fail("element count runs past the resource", at);
    return true;
  }

  // Where the fields of one entry of an item list are (offsets in the entry).
  struct item_layout {
    char sig[5];
    size_t entry_size, value_at, message_at, name_at;
    bool value64;
  };

  bool items(size_t at, const char *sig, std::vector<plat_wevt_item> *out) {
    // Offsets of value, message id and name within each entry; only keywords have a 64-bit value.
    static constexpr item_layout kLayouts[] = {
        {"LEVL", 12, 0, 4, 8, false},  {"OPCO", 12, 0, 4, 8, false}, {"TASK", 28, 0, 4, 24, false},
        {"KEYW", 16, 0, 8, 12, true},  {"CHAN", 16, 0, 12, 4, false},
    };
    // A signature missing from the table reads nothing and still succeeds.
    for (const item_layout &l : kLayouts) {
      if (memcmp(sig, l.sig, 4) != 0) continue;
      uint32_t count = 0;
      if (!list(at, sig, l.entry_size, &count)) return false;
      for (uint32_t i = 0; i < count; ++i) {
        // Entries follow the 12-byte list header; the count check keeps every entry inside the
        // resource.
        const size_t e = at + 12 + l.entry_size * static_cast<size_t>(i);
        plat_wevt_item it;
        it.value = l.value64 ? evtx_rd64(data + e + l.value_at) : u32(e + l.value_at);
        it.message_id = u32(e + l.message_at);
        if (!name(u32(e + l.name_at), &it.name)) return false;
        out->push_back(std::move(it));
      }
    }
    return true;
  }

  bool provider(size_t at, plat_wevt_provider *p) {
    // The WEVT header is 20 bytes, message id at 8 and element count at 12; 8-byte element
    // descriptors follow, of which only the first 4 bytes, an absolute offset, are used.
    if (!has(at, 20) || memcmp(data + at, "WEVT", 4) != 0) return fail("provider block is not WEVT", at);
    p->message_id = u32(at + 8);
    uint32_t n = u32(at + 12);
    if (n > (size - at - 20) / 8) return fail("provider element count runs past the resource", at);
    for (uint32_t i = 0; i < n; ++i) {
      size_t eo = u32(at + 20 + 8 * static_cast<size_t>(i));
      if (!has(eo, 4)) return fail("provider element outside the resource", at + 20 + 8 * i);
      const uint8_t *sig = data + eo;
      if (memcmp(sig, "LEVL", 4) == 0) {
        // A second list of the same kind appends to the first.
        if (!items(eo, "LEVL", &p->levels)) return false;
      } else if (memcmp(sig, "TASK", 4) == 0) {
        if (!items(eo, "TASK", &p->tasks)) return false;
      } else if (memcmp(sig, "OPCO", 4) == 0) {
        if (!items(eo, "OPCO", &p->opcodes)) return false;
      } else if (memcmp(sig, "KEYW", 4) == 0) {
        if (!items(eo, "KEYW", &p->keywords)) return false;
      } else if (memcmp(sig, "CHAN", 4) == 0) {
        if (!items(eo, "CHAN", &p->channels)) return false;
      } else if (memcmp(sig, "EVNT", 4) == 0) {
        // The EVNT header is 16 bytes and its entries 48 bytes each; only the count is kept, and a
        // later EVNT list replaces it.
        if (!has(eo, 16)) return fail("event list outside the resource", eo);
        uint32_t count = u32(eo + 8);
        if (count > (size - eo - 16) / 48) return fail("event count runs past the resource", eo);
        p->event_count = count;
      }
      // Maps, templates and other elements are not needed here.
    }
    return true;
  }
};

}  // namespace

uint32_t plat_wevt_decode(const uint8_t *data, size_t size, std::vector<plat_wevt_provider> *out,
                          std::string *error) {
  reader r{data, size, {}};
  // error is written only on failure.
  auto done = [&](bool ok) -> uint32_t {
    if (!ok && error != nullptr) *error = r.err;
    return ok ? 0u : static_cast<uint32_t>(PLAT_ERROR_INVALID_DATA);
  };
  if (data == nullptr || !r.has(0, 16) || memcmp(data, "CRIM", 4) != 0)
    return done(r.fail("not a CRIM resource", 0));
  uint32_t n = r.u32(12);
  // Safe after has(0, 16) passed; each descriptor holds the GUID, then the WEVT offset at 16.
  if (n > (size - 16) / 20) return done(r.fail("provider count runs past the resource", 12));
  for (uint32_t i = 0; i < n; ++i) {
    size_t d = 16 + 20 * static_cast<size_t>(i);
    plat_wevt_provider p;
    memcpy(p.guid, data + d, 16);
    // On failure, providers already pushed remain in out.
    if (!r.provider(r.u32(d + 16), &p)) return done(false);
    out->push_back(std::move(p));
  }
  return done(true);
}

std::string plat_wevt_guid_text(const uint8_t g[16]) {
  char buf[40];
  // The first three fields are read little-endian and the last eight bytes printed as stored; 38
  // characters plus the terminator fit in buf.
  snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", evtx_rd32(g), evtx_rd16(g + 4),
           evtx_rd16(g + 6), g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
  return buf;
}

bool plat_wevt_parse_guid(const std::string &t, uint8_t g[16]) {
  if (t.size() != 38 || t[0] != '{' || t[37] != '}') return false;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  uint8_t raw[16];
  size_t k = 0;
  for (size_t i = 1; i < 37; ++i) {
    // The dashes sit at positions 9, 14, 19 and 24.
    if (i == 9 || i == 14 || i == 19 || i == 24) {
      if (t[i] != '-') return false;
      continue;
    }
    int a = hex(t[i]), b = hex(t[i + 1]);
    if (a < 0 || b < 0) return false;
    raw[k++] = static_cast<uint8_t>(a * 16 + b);
    ++i;
  }
  // Reverses the bytes of the first three fields so that the result matches the layout
  // plat_wevt_guid_text reads: "{00112233-" gives g[0] 0x33.
  const uint8_t order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (int i = 0; i < 16; ++i) g[i] = raw[order[i]];
  return true;
}
