// Decoding the events, templates and maps of a publisher's WEVT_TEMPLATE
// resource, and the per-publisher template data built from them.
#include "elc_template.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "cvc_hashtable.h"
#include "cvc_health.h"
#include "cvc_log.h"
#include "evtx/plat_evtx_le.h"
#include "evtx/plat_wevt.h"
#include "tmr_system.h"

namespace {

// Bit 55 of an event's 64-bit keyword mask. crack_events logs every event that has this bit set
// and then drops it, so such events never get a record in the publisher data.
constexpr uint64_t kClassicKeyword = 0x0080000000000000ull;
// The module loop stops after this many array entries even when count is larger. Null entries
// still count toward the limit.
constexpr size_t kMaxModules = 20;

// Checks that n bytes starting at `at` lie inside size bytes. It tests at <= size first and then
// subtracts, so no sum can wrap. Example: size 100, at 96, n 8 gives 4 < 8, so false. With n 0 it
// only checks at <= size, which is how it guards later subtractions.
bool has(size_t size, size_t at, size_t n) { return at <= size && size - at >= n; }
// Compares a four-byte ASCII signature. A bounds check runs first, so an offset read from the
// resource that points past its end yields false instead of a read outside the bytes.
bool sig_is(const uint8_t *res, size_t size, size_t at, const char *sig) {
  return has(size, at, 4) && memcmp(res + at, sig, 4) == 0;
}
// Used only for logging. Returns 0 when the resource is shorter than one word.
uint32_t first_word(const uint8_t *res, size_t size) { return size >= 4 ? evtx_rd32(res) : 0; }

// Files a health report of Windows kind with code 13, the same number that ELC_CRIMSON_BAD_DATA
// negates.
void report_bad(const char *id, const char *what, const char *publisher) {
  cvc_health_report(__func__, 2, id, CVC_ERR_KIND_WINDOWS, 13, "%s, publisher [%s]", what, publisher);
}

// ---- Data block -------------------------------------------------------------

void block_reserve(elc_crimson_data *d, size_t n) {
  // Growth takes the larger of double the capacity and the exact need, then rounds up to a
  // multiple of 64. Example: from capacity 0, a 20-byte record gives 64. With 60 bytes used, a
  // further 12 needs max(128, 72) = 128.
  if (d->capacity - d->used >= n) return;
  size_t want = std::max(d->capacity * 2, d->used + n);
  want = (want + 63) / 64 * 64;
  auto *p = static_cast<uint8_t *>(std::realloc(d->block, want));
  if (p == nullptr) tmr_system_out_of_memory("realloc()");
  d->block = p;
  d->capacity = want;
}
// Writes in host byte order with no bounds check. Callers reserve the whole record with
// block_reserve before the first put.
void block_put32(elc_crimson_data *d, uint32_t v) {
  memcpy(d->block + d->used, &v, 4);
  d->used += 4;
}
// memcpy lets the read work at any alignment. `at` must point inside the used part of the block.
uint32_t block_get32(const elc_crimson_data *d, size_t at) {
  uint32_t v;
  memcpy(&v, d->block + at, 4);
  return v;
}

// The record filed under key: its offset in the block, or false.
bool record_at(const elc_crimson_data *d, uint64_t key, size_t *at) {
  if (d == nullptr || d->index == nullptr) return false;
  // Offsets are filed plus one, so the record at offset 0 is not mistaken for the null that means
  // "no such key".
  void *v = cvc_hashtable_get(d->index, &key, 8, nullptr);
  if (v == nullptr) return false;
  *at = reinterpret_cast<uintptr_t>(v) - 1;
  return true;
}
void file_record(elc_crimson_data *d, uint64_t key, size_t at) {
  cvc_hashtable_put(d->index, &key, 8, reinterpret_cast<void *>(static_cast<uintptr_t>(at) + 1));
}

// Linear search by resource offset. Each offset is stored once, so the first match is the only
// one.
const elc_crimson_template *find_template(const elc_crimson_work &w, uint32_t offset) {
  for (const auto &t : w.templates)
    if (t.offset == offset) return &t;
  return nullptr;
}
const elc_crimson_map *find_map(const elc_crimson_work &w, uint32_t offset) {
  for (const auto &m : w.maps)
    if (m.offset == offset) return &m;
  return nullptr;
}

// Map layout: a 20-byte header whose word at +16 is the entry count, then count 8-byte entries
// (value or mask, message id). The count is checked by division, so count * 8 cannot overflow.
int crack_map(const uint8_t *res, size_t size, size_t offset, elc_crimson_map_kind kind, elc_crimson_work *work) {
  const char *name = kind == ELC_CRIMSON_VMAP ? "VMAP" : "BMAP";
  const char *id_head = kind == ELC_CRIMSON_VMAP ? "ELC01700" : "ELC01703";
  const char *id_entry = kind == ELC_CRIMSON_VMAP ? "ELC01701" : "ELC01704";
  const char *id_save = kind == ELC_CRIMSON_VMAP ? "ELC01702" : "ELC01705";
  if (find_map(*work, static_cast<uint32_t>(offset)) != nullptr) return 0;  // listed twice
  if (!has(size, offset, 20)) {
    cvc_logm(__func__, 2, id_head, "%s section runs past the resource, offset 0x%zx", name, offset);
    return ELC_CRIMSON_BAD_DATA;
  }
  uint32_t count = evtx_rd32(res + offset + 16);
  // Example: size 100, offset 40 leaves (100 - 40 - 20) / 8 = 5 entries of room, so a count of 6
  // is rejected.
  if (count > (size - offset - 20) / 8) {
    cvc_logm(__func__, 2, id_head, "%s entries run past the resource: count %u, offset 0x%zx", name, count,
             offset);
    return ELC_CRIMSON_BAD_DATA;
  }
  cvc_logm(__func__, 6, id_head, "Decoding %s section: count %d, offset 0x%x", name, static_cast<int>(count),
           static_cast<unsigned>(offset));
  elc_crimson_map m;
  m.offset = static_cast<uint32_t>(offset);
  m.kind = kind;
  m.entries.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    size_t e = offset + 20 + 8 * static_cast<size_t>(i);
    elc_crimson_map_entry en{evtx_rd32(res + e), evtx_rd32(res + e + 4)};
    cvc_logm(__func__, 6, id_entry, "%s value: %d address 0x%x", name, static_cast<int>(en.value),
             en.message_id);
    m.entries.push_back(en);
  }
  cvc_logm(__func__, 6, id_save, "Saving %s to crim->cache, key 0x%x, value 0x%x",
           kind == ELC_CRIMSON_VMAP ? "vmap" : "bmap", static_cast<unsigned>(offset),
           static_cast<unsigned>(work->maps.size()));
  work->maps.push_back(std::move(m));
  return 0;
}

}  // namespace

// Releases the table and the block, then resets every field, so a later fill starts from used 0
// and capacity 0.
void elc_crimson_data_free(elc_crimson_data *data) {
  if (data == nullptr) return;
  cvc_hashtable_free(data->index, false);
  std::free(data->block);
  *data = elc_crimson_data{};
}

// Resource layout: 16 bytes with the provider count at +12, then 20-byte entries holding a 16-byte
// GUID and, at +16, the offset of the provider block. Only the first provider whose GUID text
// matches (case-insensitively) is decoded. If none matches, the result is NO_DATA.
int crack_crimson(const uint8_t *res, size_t size, const char *guid_text, const char *publisher,
                  elc_crimson_work *work) {
  if (res == nullptr || size == 0) {
    cvc_health_report(__func__, 2, "ELC01728", CVC_ERR_KIND_WINDOWS, 13, "Global mem is zero, publisher [%s]",
                      publisher);
    return ELC_CRIMSON_BAD_DATA;
  }
  if (!sig_is(res, size, 0, "CRIM")) {
    cvc_logm(__func__, 2, "ELC01729", "First 4 bytes of global mem not CRIM, pbuf: 0x%08X",
             first_word(res, size));
    cvc_health_report(__func__, 2, "ELC01730", CVC_ERR_KIND_WINDOWS, 13, "First 4 bytes of global mem not CRIM");
    return ELC_CRIMSON_BAD_DATA;
  }
  // The 16-byte check comes first: it makes the read at +12 valid and keeps size - 16 from
  // wrapping. Example: size 56 allows (56 - 16) / 20 = 2 providers.
  if (!has(size, 0, 16) || evtx_rd32(res + 12) > (size - 16) / 20) {
    cvc_logm(__func__, 2, "ELC01729", "Provider list runs past the resource, size %zu", size);
    return ELC_CRIMSON_BAD_DATA;
  }
  uint32_t providers = evtx_rd32(res + 12);
  for (uint32_t i = 0; i < providers; ++i) {
    size_t e = 16 + 20 * static_cast<size_t>(i);
    std::string guid = plat_wevt_guid_text(res + e);
    cvc_logm(__func__, 6, "ELC01731", "Find publisher with guid [%s]", guid.c_str());
    if (strcasecmp(guid.c_str(), guid_text) != 0) continue;
    return crack_publisher(res, size, evtx_rd32(res + e + 16), publisher, work);
  }
  return ELC_CRIMSON_NO_DATA;
}

int crack_publisher(const uint8_t *res, size_t size, size_t offset, const char *publisher,
                    elc_crimson_work *work) {
  // A provider block is "WEVT" followed by a list of 8-byte pairs starting at +12. The first word
  // of a pair is a section offset, and the second is only logged.
  if (!sig_is(res, size, offset, "WEVT")) {
    cvc_logm(__func__, 2, "ELC01725", "Not a WEVT section, buf: 0x%08X",
             has(size, offset, 4) ? evtx_rd32(res + offset) : 0u);
    cvc_health_report(__func__, 2, "ELC01726", CVC_ERR_KIND_WINDOWS, 13, "Not a WEVT section");
    return ELC_CRIMSON_BAD_DATA;
  }
  // The pair list ends with a pair of zero words; a list that reaches the
  // end of the resource first ends there.
  *work = elc_crimson_work{};
  // The pair list is rebuilt from a cleared work area. The zero pair is stored before the loop
  // stops. When reached through crack_crimson, offset 0 holds "CRIM", so the zero pair later
  // matches neither EVNT nor MAPS.
  for (size_t at = offset + 12; has(size, at, 8); at += 8) {
    elc_crimson_work::pair p{evtx_rd32(res + at), evtx_rd32(res + at + 4)};
    cvc_logm(__func__, 6, "ELC01727", "Find new section: value:0x%x, address 0x%x", p.second, p.first);
    work->sections.push_back(p);
    if (p.first == 0 && p.second == 0) break;
  }
  return crack_sections(res, size, publisher, work);
}

// Sections whose signature is neither EVNT nor MAPS are skipped without a message. The first
// failing section stops decoding before templates. Templates are decoded last because
// crack_templates walks the event list filled here.
int crack_sections(const uint8_t *res, size_t size, const char *publisher, elc_crimson_work *work) {
  std::vector<uint32_t> done;  // a section named twice is decoded once
  for (const auto &p : work->sections) {
    cvc_logm(__func__, 6, "ELC01722", "Handling section: address 0x%x", p.first);
    if (std::find(done.begin(), done.end(), p.first) != done.end()) continue;
    int rc = 0;
    if (sig_is(res, size, p.first, "EVNT")) {
      rc = crack_events(res, size, p.first, work);
      done.push_back(p.first);
    } else if (sig_is(res, size, p.first, "MAPS")) {
      rc = crack_maps(res, size, p.first, work);
      done.push_back(p.first);
    }
    if (rc != 0) return rc;
  }
  int rc = crack_templates(res, size, publisher, work);
  if (rc != 0) {
    cvc_logm(__func__, 2, "ELC01723", "Crack Sections: crack templates return status: %d, publisher [%s]", rc,
             publisher);
    // NO_DATA only means no event section was seen. It is logged but not filed as a health report.
    if (rc != ELC_CRIMSON_NO_DATA)
      cvc_health_report(__func__, 2, "ELC01724", CVC_ERR_KIND_WINDOWS, 13,
                        "Crack Sections: crack templates error, publisher [%s]", publisher);
  }
  return rc;
}

// Layout: 16-byte header with the count at +8, then 48-byte records: identifier (16 bits) at 0,
// version byte at 2, keywords at 8, message id at 16, template offset at 20. Example: size 0x200,
// offset 0x100 allows 240 / 48 = 5 events.
int crack_events(const uint8_t *res, size_t size, size_t offset, elc_crimson_work *work) {
  if (!has(size, offset, 16) || evtx_rd32(res + offset + 8) > (size - offset - 16) / 48) {
    cvc_logm(__func__, 2, "ELC01706", "EVNT section runs past the resource, offset 0x%zx", offset);
    return ELC_CRIMSON_BAD_DATA;
  }
  uint32_t count = evtx_rd32(res + offset + 8);
  cvc_logm(__func__, 6, "ELC01706", "Decoding EVNT section: count %d address 0x%x", static_cast<int>(count),
           static_cast<unsigned>(offset));
  // Set even when the count is 0 or every event is classic. crack_templates then returns 0 with
  // nothing to do rather than NO_DATA.
  work->have_events = true;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t *d = res + offset + 16 + 48 * static_cast<size_t>(i);
    elc_crimson_event ev;
    ev.id = evtx_rd16(d);
    ev.version = d[2];
    uint64_t keywords = evtx_rd64(d + 8);
    ev.message_id = evtx_rd32(d + 16);
    ev.template_offset = evtx_rd32(d + 20);
    cvc_logm(__func__, 6, "ELC01707", "EventId - 0x%x, msg_res = 0x%x, template offset - 0x%x, version %d, qualifiers 0x%x",
             ev.id, ev.message_id, ev.template_offset, ev.version, 0u);
    // A classic event is logged but not kept, so its template is never decoded.
    if ((keywords & kClassicKeyword) != 0) continue;
    work->events.push_back(ev);
  }
  return 0;
}

// Layout: 12-byte header with the count at +8, then count 4-byte map offsets. An offset inside the
// resource with an unknown signature is skipped. One whose four bytes would run past the end fails
// the whole decode.
int crack_maps(const uint8_t *res, size_t size, size_t offset, elc_crimson_work *work) {
  if (!has(size, offset, 12) || evtx_rd32(res + offset + 8) > (size - offset - 12) / 4) {
    cvc_logm(__func__, 2, "ELC01700", "MAPS section runs past the resource, offset 0x%zx", offset);
    return ELC_CRIMSON_BAD_DATA;
  }
  uint32_t count = evtx_rd32(res + offset + 8);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t at = evtx_rd32(res + offset + 12 + 4 * static_cast<size_t>(i));
    int rc = 0;
    if (sig_is(res, size, at, "VMAP")) {
      rc = crack_vmap(res, size, at, work);
    } else if (sig_is(res, size, at, "BMAP")) {
      rc = crack_bmap(res, size, at, work);
    } else if (!has(size, at, 4)) {
      cvc_logm(__func__, 2, "ELC01700", "Map offset 0x%x outside the resource", at);
      rc = ELC_CRIMSON_BAD_DATA;
    }
    if (rc != 0) return rc;
  }
  return 0;
}

// Thin wrapper: picks the map kind and its log ids for crack_map.
int crack_vmap(const uint8_t *res, size_t size, size_t offset, elc_crimson_work *work) {
  return crack_map(res, size, offset, ELC_CRIMSON_VMAP, work);
}

int crack_bmap(const uint8_t *res, size_t size, size_t offset, elc_crimson_work *work) {
  return crack_map(res, size, offset, ELC_CRIMSON_BMAP, work);
}

// Decodes the template of every kept event, in event order. Events that share a template offset
// decode it once, because crack_template_section finds it in work->templates. The first failure is
// reported and returned.
int crack_templates(const uint8_t *res, size_t size, const char *publisher, elc_crimson_work *work) {
  if (!work->have_events) {
    cvc_logm(__func__, 3, "ELC01716", "No event section defined");
    return ELC_CRIMSON_NO_DATA;
  }
  for (const auto &ev : work->events) {
    cvc_logm(__func__, 6, "ELC01718", "Extract event id: %d, template offset 0x%x", ev.id, ev.template_offset);
    int rc = crack_template_section(res, size, ev.template_offset, publisher, work);
    if (rc != 0) {
      cvc_logm(__func__, 2, "ELC01719", "Crack Templates: crack_template_section return: %d, publisher [%s]", rc,
               publisher);
      cvc_health_report(__func__, 2, "ELC01720", CVC_ERR_KIND_WINDOWS, 13,
                        "Crack Templates: crack_template_section error, publisher [%s]", publisher);
      return rc;
    }
  }
  return 0;
}

int crack_template_section(const uint8_t *res, size_t size, uint32_t offset, const char *publisher,
                           elc_crimson_work *work) {
  cvc_logm(__func__, 6, "ELC01708", "Looking up for template section 0x%x", offset);
  // Offset 0 means the event has no template. It is not an error.
  if (offset == 0) {
    cvc_logm(__func__, 6, "ELC01709", "Skip zero offset 0x%x", offset);
    return 0;
  }
  if (find_template(*work, offset) != nullptr) {
    cvc_logm(__func__, 6, "ELC01710", "Have already handle section 0x%x", offset);
    return 0;
  }
  cvc_logm(__func__, 6, "ELC01711", "Can't find in cache section 0x%x", offset);
  // The signature check runs first and needs 4 bytes. The 20-byte check then covers the count at
  // +8 and the parameter array offset at +16.
  if (!sig_is(res, size, offset, "TEMP") || !has(size, offset, 20)) {
    report_bad("ELC01715", "Not A Template section", publisher);
    return ELC_CRIMSON_BAD_DATA;
  }
  uint32_t count = evtx_rd32(res + offset + 8);
  uint32_t first = evtx_rd32(res + offset + 16);
  // has(size, first, 0) means first <= size, so size - first cannot wrap. The parameter array
  // starts at an offset into the resource, not after the header. Example: first = size - 40 allows
  // 2 parameters.
  if (!has(size, first, 0) || count > (size - first) / 20) {
    cvc_logm(__func__, 2, "ELC01712", "Template parameters run past the resource, offset 0x%x, param_count %u",
             offset, count);
    return ELC_CRIMSON_BAD_DATA;
  }
  cvc_logm(__func__, 6, "ELC01712", "Decoding template section, offset 0x%x, param_count %d", offset,
           static_cast<int>(count));
  elc_crimson_template t;
  t.offset = offset;
  t.params.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t *d = res + first + 20 * static_cast<size_t>(i);
    elc_crimson_param p;
    // The input type byte goes in the low half and the output type in the high half. Example:
    // bytes 0x01 and 0x02 give 0x0201.
    p.io_type = static_cast<uint16_t>(d[4] + 256 * d[5]);
    p.map_offset = evtx_rd32(d + 8);
    cvc_logm(__func__, 6, "ELC01713", "template: io_type 0x%x, map_offset 0x%x", p.io_type, p.map_offset);
    t.params.push_back(p);
  }
  cvc_logm(__func__, 6, "ELC01714", "Saving template section, offset 0x%x, param_count %d, index 0x%x", offset,
           static_cast<int>(count), static_cast<unsigned>(work->templates.size()));
  work->templates.push_back(std::move(t));
  return 0;
}

// Each event record is 12 + 8n bytes (identifier, message id, n, then n pairs of io type and map
// offset). It is followed by any of its maps not yet stored. On a failure, the records written so
// far stay in data.
int elc_fill_event_params_data(const elc_crimson_work &work, elc_crimson_data *data) {
  elc_crimson_data_free(data);
  uint64_t records = work.events.size() + work.maps.size();
  // Room for every record: the table never evicts one of them.
  data->index = cvc_hashtable_new(records + 2, records, UINT64_MAX, CVC_HASHTABLE_KEY_U64, nullptr);
  for (const auto &ev : work.events) {
    cvc_logm(__func__, 6, "ELC01733", "Handling event_id %d", ev.id);
    const std::vector<elc_crimson_param> none;
    // An event without a template points at the empty list, so it still gets a record with a
    // parameter count of 0.
    const std::vector<elc_crimson_param> *params = &none;
    if (ev.template_offset != 0) {
      const elc_crimson_template *t = find_template(work, ev.template_offset);
      // After crack_templates succeeds, every nonzero template offset of an event is in
      // work.templates.
      if (t == nullptr) {
        cvc_health_report(__func__, 2, "ELC01734", CVC_ERR_KIND_WINDOWS, 13, "Template_section points to wrong data");
        return ELC_CRIMSON_BAD_DATA;
      }
      params = &t->params;
    }
    cvc_logm(__func__, 6, "ELC01735", "Success, there are %d parameters in template", static_cast<int>(params->size()));
    // The start offset is taken before reserving. realloc may move the block, so the index keeps
    // offsets, not pointers.
    size_t at = data->used;
    // Reserving the whole record at once covers every block_put32 that follows.
    block_reserve(data, 12 + 8 * params->size());
    block_put32(data, ev.id);
    block_put32(data, ev.message_id);
    block_put32(data, static_cast<uint32_t>(params->size()));
    for (size_t i = 0; i < params->size(); ++i) {
      const elc_crimson_param &p = (*params)[i];
      cvc_logm(__func__, 6, "ELC01736", "Param %d: io_type 0x%x, map_offset 0x%x", static_cast<int>(i), p.io_type,
               p.map_offset);
      block_put32(data, p.io_type);
      block_put32(data, p.map_offset);
    }
    // Example: identifier 5, version 1 gives key 0x0000FD0100000005. The version is one byte, so
    // event keys reach at most 0xFDFF in the high word and never meet map keys at 0xFE00.
    file_record(data, elc_crimson_event_key(0, ev.id, ev.version), at);
    cvc_logm(__func__, 6, "ELC01737", "save event [%u], qualifiers [%u], version [%u]", ev.id, 0u, ev.version);
    for (const auto &p : *params) {
      size_t existing;
      // A map offset of 0 means no map. A map already filed, whether by this event or an earlier
      // one, is stored only once.
      if (p.map_offset == 0 || record_at(data, elc_crimson_map_key(p.map_offset), &existing)) continue;
      const elc_crimson_map *m = find_map(work, p.map_offset);
      if (m == nullptr) {
        cvc_logm(__func__, 2, "ELC01739", "Can't find map with offset 0x%x", p.map_offset);
        cvc_health_report(__func__, 2, "ELC01738", CVC_ERR_KIND_WINDOWS, 13, "Unable to find specified map offset");
        return ELC_CRIMSON_BAD_DATA;
      }
      // A map record is kind, entry count, then the entry pairs: 8 + 8 * entries bytes.
      size_t mat = data->used;
      block_reserve(data, 8 + 8 * m->entries.size());
      block_put32(data, m->kind);
      block_put32(data, static_cast<uint32_t>(m->entries.size()));
      for (const auto &e : m->entries) {
        block_put32(data, e.value);
        block_put32(data, e.message_id);
      }
      file_record(data, elc_crimson_map_key(p.map_offset), mat);
    }
  }
  return 0;
}

// Modules are tried in array order. Null ones and those without resource WEVT_TEMPLATE, name 1,
// are passed over. The first module whose decode gives anything other than NO_DATA decides the
// result, and later modules are not looked at.
int elc_fill_crimson_data_from_modules(const plat_hmodule *modules, size_t count, const char *host,
                                       const char *guid_text, const char *publisher, elc_crimson_data *data) {
  for (size_t i = 0; i < count && i < kMaxModules; ++i) {
    plat_resource r;
    if (modules[i] == nullptr ||
        plat_find_resource(modules[i], plat_res_id::text(u"WEVT_TEMPLATE"), plat_res_id::number(1),
                           PLAT_LANG_NEUTRAL, &r) != 0)
      continue;
    elc_crimson_work work;
    int rc = crack_crimson(r.data, r.size, guid_text, publisher, &work);
    // crack_crimson also returns NO_DATA for a matching provider without an event section, so such
    // a module is passed over as well.
    if (rc == ELC_CRIMSON_NO_DATA) continue;  // not this module's provider
    if (rc != 0) {
      cvc_logm(__func__, 2, "ELC01744", "crack_wevt_template return status: %d, pub_name [%s]", rc, publisher);
      cvc_health_report(__func__, 2, "ELC01745", CVC_ERR_KIND_WINDOWS, 13,
                        "crack_wevt_template return status: %d, pub_name [%s]", rc, publisher);
      return rc;
    }
    rc = elc_fill_event_params_data(work, data);
    if (rc != 0) {
      // After a failed fill, the partly built records are freed, so data is left empty.
      elc_crimson_data_free(data);
      cvc_health_report(__func__, 2, "ELC01747", CVC_ERR_KIND_WINDOWS, 13,
                        "Unable to fill event params data, pub_name [%s]", publisher);
    }
    return rc;
  }
  cvc_logm(__func__, 2, "ELC01746", "Can't find dlls with WEVT_TEMPLATE section for guid [%s], host [%s]",
           guid_text, host);
  return ELC_CRIMSON_NO_DATA;
}

namespace {

// The event record filed under key, logging a miss under the caller's ids.
int find_event(const char *func, const elc_crimson_data *data, uint64_t key, const char *id_no_data,
               const char *id_no_event, size_t *at) {
  // Logs misses under the caller's name and ids, so each look-up keeps its own messages.
  if (data == nullptr || data->index == nullptr) {
    cvc_logm(func, 3, id_no_data, "No crimson section defined");
    return ELC_CRIMSON_NOT_DEFINED;
  }
  if (!record_at(data, key, at)) {
    cvc_logm(func, 2, id_no_event, "Can't find event %llu in crimson cache", static_cast<unsigned long long>(key));
    return ELC_CRIMSON_NO_EVENT;
  }
  return 0;
}

}  // namespace

// The message id is the second word of the event record, right after the identifier.
int elc_extract_event_msg_res(const elc_crimson_data *data, uint64_t key, uint32_t *message_id) {
  size_t at;
  if (int rc = find_event(__func__, data, key, "ELC01751", "ELC01752", &at); rc != 0) return rc;
  *message_id = block_get32(data, at + 4);
  cvc_logm(__func__, 6, "ELC01753", "Success, event id %llu, res_id 0x%x", static_cast<unsigned long long>(key),
           *message_id);
  return 0;
}

int elc_crimson_get_event_param(const elc_crimson_data *data, uint64_t key, uint32_t index,
                                elc_crimson_param *out) {
  size_t at;
  if (int rc = find_event(__func__, data, key, "ELC01748", "ELC01749", &at); rc != 0) return rc;
  // The third word of the record is the parameter count. An index at or past it is answered like a
  // missing event.
  if (index >= block_get32(data, at + 8)) return ELC_CRIMSON_NO_EVENT;
  size_t p = at + 12 + 8 * static_cast<size_t>(index);
  out->io_type = static_cast<uint16_t>(block_get32(data, p));
  out->map_offset = block_get32(data, p + 4);
  return 0;
}

// ids is cleared first, so on every return it holds only this call's results.
int elc_crimson_substitute_map_values(const elc_crimson_data *data, uint32_t map_offset, uint32_t value,
                                      std::vector<uint32_t> *ids) {
  ids->clear();
  size_t at;
  if (!record_at(data, elc_crimson_map_key(map_offset), &at)) {
    cvc_logm(__func__, 2, "ELC01750", "Can't find map offset int data->cache, offset 0x%x", map_offset);
    return -1;
  }
  uint32_t kind = block_get32(data, at);
  uint32_t count = block_get32(data, at + 4);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t v = block_get32(data, at + 8 + 8 * static_cast<size_t>(i));
    uint32_t msg = block_get32(data, at + 12 + 8 * static_cast<size_t>(i));
    // A value map stops at its first equal entry. A bit map collects every entry whose mask shares
    // a bit with value, up to the cap. Example: masks 0x1, 0x2, 0x4 with value 0x5 give the first
    // and third ids.
    if (kind == ELC_CRIMSON_VMAP) {
      if (v == value) {
        ids->push_back(msg);
        break;
      }
    } else if ((v & value) != 0) {
      ids->push_back(msg);
      if (ids->size() == ELC_CRIMSON_MAX_MAP_IDS) break;
    }
  }
  return 0;
}

// Each formatted text is appended with a trailing comma, and the last comma is removed at the end.
// Example: texts "A" and "B" give "A,B". The length is checked after each append, so one text may
// overshoot and be cut afterwards.
int elc_crimson_join_map_texts(const std::vector<uint32_t> &ids, elc_crimson_format_fn format, void *ctx,
                               std::u16string *out) {
  out->clear();
  std::u16string text;
  for (uint32_t id : ids) {
    int rc = format(ctx, id, &text);
    if (rc != 0) {
      cvc_logm(__func__, 3, "ELC01470", "Unable to format res_id 0x%x with crimson", id);
      // The partial result is cut to the same limit on failure.
      if (out->size() > ELC_CRIMSON_MAX_JOINED) out->resize(ELC_CRIMSON_MAX_JOINED);
      return rc;  // *out: the texts before, each followed by ","
    }
    out->append(text);
    out->push_back(u',');
    if (out->size() >= ELC_CRIMSON_MAX_JOINED) break;
  }
  if (!out->empty()) out->pop_back();
  // Example: at 31,990 characters, a 20-character text gives 32,011 with its comma. The loop
  // stops, the comma is dropped, and 32,010 is cut to 32,000.
  if (out->size() > ELC_CRIMSON_MAX_JOINED) out->resize(ELC_CRIMSON_MAX_JOINED);
  return 0;
}
