// Event definitions of a publisher read from the "WEVT_TEMPLATE" resource
// of its message module (the binary instrumentation manifest, "CRIM").
//
// For the provider whose GUID matches the publisher, the decoder reads the
// event list ("EVNT"), the template of each event ("TEMP": the input and
// output type of every insertion value and an optional value map) and the
// maps ("MAPS" holding "VMAP" value maps and "BMAP" bit maps), and keeps per
// publisher what rendering needs: for every event its message id and
// parameter descriptions, and every map once. Events of the classic kind
// (keyword bit 55) are left out: their message id is built from their
// qualifiers and identifier.
//
// The resource is untrusted input: every count and offset is checked
// against the resource, and a malformed resource ends decoding with
// ELC_CRIMSON_BAD_DATA, never with a read outside its bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pe/plat_module.h"

struct cvc_hashtable;

// Results (the collector's negative codes).
enum : int {
  ELC_CRIMSON_BAD_DATA = -13,       // malformed resource (error 13 negated)
  ELC_CRIMSON_NO_DATA = -15002,     // no template data for this publisher (not fatal)
  ELC_CRIMSON_NOT_DEFINED = -1,     // look-up without template data
  ELC_CRIMSON_NO_EVENT = -2,        // look-up of an event that has no record
};

// Keys of the publisher template data (8 bytes).
inline constexpr uint32_t ELC_CRIMSON_EVENT_KEY_HIGH = 0xFD00;
inline constexpr uint32_t ELC_CRIMSON_MAP_KEY_HIGH = 0xFE00;

// The key of an event: low 32 bits qualifiers * 65536 + identifier, high
// 32 bits 0xFD00 + version. Events of the template resource have
// qualifiers 0.
inline uint64_t elc_crimson_event_key(uint32_t qualifiers, uint32_t event_id, uint32_t version) {
  uint32_t low = qualifiers * 65536u + event_id;
  return (static_cast<uint64_t>(ELC_CRIMSON_EVENT_KEY_HIGH + version) << 32) | low;
}
inline uint64_t elc_crimson_map_key(uint32_t map_offset) {
  return (static_cast<uint64_t>(ELC_CRIMSON_MAP_KEY_HIGH) << 32) | map_offset;
}

// ---- Decoding work area ---------------------------------------------------

struct elc_crimson_param {
  uint16_t io_type = 0;     // input type + 256 * output type
  uint32_t map_offset = 0;  // 0: no map
};

struct elc_crimson_event {
  uint16_t id = 0;
  uint8_t version = 0;
  uint32_t message_id = 0;
  uint32_t template_offset = 0;  // 0: no template
};

enum elc_crimson_map_kind : uint32_t { ELC_CRIMSON_VMAP = 1, ELC_CRIMSON_BMAP = 2 };

struct elc_crimson_map_entry {
  uint32_t value = 0;  // value (value map) or mask (bit map)
  uint32_t message_id = 0;
};

struct elc_crimson_map {
  uint32_t offset = 0;
  elc_crimson_map_kind kind = ELC_CRIMSON_VMAP;
  std::vector<elc_crimson_map_entry> entries;
};

struct elc_crimson_template {
  uint32_t offset = 0;
  std::vector<elc_crimson_param> params;
};

// What the decoder read from one provider block.
struct elc_crimson_work {
  struct pair {
    uint32_t first = 0, second = 0;
  };
  std::vector<pair> sections;  // the provider's pair list, zero pair included
  bool have_events = false;
  std::vector<elc_crimson_event> events;
  std::vector<elc_crimson_template> templates;  // in decoding order, each offset once
  std::vector<elc_crimson_map> maps;            // each offset once
};

// ---- Publisher template data ----------------------------------------------

// An 8-byte-key table into one data block. Event records: identifier,
// message id, parameter count, then per parameter its io type and map
// offset. Map records: kind, entry count, entries (value or mask, message
// id). A map used by several parameters or events is stored once.
struct elc_crimson_data {
  cvc_hashtable *index = nullptr;  // key -> record offset in block + 1
  uint8_t *block = nullptr;
  size_t used = 0;
  size_t capacity = 0;  // a multiple of 64
};

void elc_crimson_data_free(elc_crimson_data *data);

// ---- Decoding steps --------------------------------------------------------

// The whole resource: finds the provider whose GUID (registry form, any
// case) is guid_text and decodes it into *work. 0; ELC_CRIMSON_NO_DATA
// when no provider has that GUID or it has no event list;
// ELC_CRIMSON_BAD_DATA for a malformed resource. publisher names the
// publisher in reports.
int crack_crimson(const uint8_t *resource, size_t size, const char *guid_text, const char *publisher,
                  elc_crimson_work *work);
// One provider block (at offset in the resource).
int crack_publisher(const uint8_t *resource, size_t size, size_t offset, const char *publisher,
                    elc_crimson_work *work);
// The sections named by work->sections, then the templates of the events.
int crack_sections(const uint8_t *resource, size_t size, const char *publisher, elc_crimson_work *work);
int crack_events(const uint8_t *resource, size_t size, size_t offset, elc_crimson_work *work);
int crack_maps(const uint8_t *resource, size_t size, size_t offset, elc_crimson_work *work);
int crack_vmap(const uint8_t *resource, size_t size, size_t offset, elc_crimson_work *work);
int crack_bmap(const uint8_t *resource, size_t size, size_t offset, elc_crimson_work *work);
int crack_templates(const uint8_t *resource, size_t size, const char *publisher, elc_crimson_work *work);
int crack_template_section(const uint8_t *resource, size_t size, uint32_t offset, const char *publisher,
                           elc_crimson_work *work);
// Builds the publisher template data from a decoded work area (data is
// emptied first). 0 or ELC_CRIMSON_BAD_DATA (a parameter names a map that
// was not decoded, a template that is missing).
int elc_fill_event_params_data(const elc_crimson_work &work, elc_crimson_data *data);

// Steps 2 to 4 of loading a publisher's template data: the first of the
// modules (at most 20 are looked at) whose "WEVT_TEMPLATE" resource (name 1)
// holds the provider guid_text is decoded into *data. 0;
// ELC_CRIMSON_NO_DATA when no module has the provider (or it has no
// events); ELC_CRIMSON_BAD_DATA when its resource is malformed.
int elc_fill_crimson_data_from_modules(const plat_hmodule *modules, size_t count, const char *host,
                                       const char *guid_text, const char *publisher, elc_crimson_data *data);

// ---- Look-ups --------------------------------------------------------------

// The message id of the event with this key: 0 with *message_id,
// ELC_CRIMSON_NOT_DEFINED without template data, ELC_CRIMSON_NO_EVENT.
int elc_extract_event_msg_res(const elc_crimson_data *data, uint64_t key, uint32_t *message_id);
// Parameter index of the event with this key; also ELC_CRIMSON_NO_EVENT
// when the event has fewer parameters.
int elc_crimson_get_event_param(const elc_crimson_data *data, uint64_t key, uint32_t index,
                                elc_crimson_param *out);

// The most message ids a bit map yields for one value; further matches are
// dropped.
inline constexpr size_t ELC_CRIMSON_MAX_MAP_IDS = 64;
// The message ids the map at map_offset gives for value: a value map the id
// of its first entry equal to value, a bit map the id of every entry whose
// mask shares a bit with value, in entry order. 0 (ids may be empty),
// ELC_CRIMSON_NOT_DEFINED without template data, or -1 when there is no
// such map.
int elc_crimson_substitute_map_values(const elc_crimson_data *data, uint32_t map_offset, uint32_t value,
                                      std::vector<uint32_t> *ids);

// Formats one message id of a map (from the publisher's message modules,
// without inserts): 0 with *text, or a code.
typedef int (*elc_crimson_format_fn)(void *ctx, uint32_t message_id, std::u16string *text);
// Joins the texts of ids with "," into at most 32,000 characters. 0 when
// every id was formatted. Otherwise the code of the first id that could not
// be, with *out holding the texts before it, each followed by ",": the
// caller decides whether that code is fatal.
inline constexpr size_t ELC_CRIMSON_MAX_JOINED = 32000;
int elc_crimson_join_map_texts(const std::vector<uint32_t> &ids, elc_crimson_format_fn format, void *ctx,
                               std::u16string *out);
