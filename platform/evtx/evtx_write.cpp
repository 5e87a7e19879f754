// Writing EVTX files: a header, 64 KiB chunks filled with records, one
// template per event shape and chunk (defined in the first record that
// uses it, referenced by the later ones), names and templates entered in
// the chunk's hash tables as Windows does, checksums kept current. When the
// file reaches its maximum size the oldest chunk is overwritten.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <map>

#include "evtx/evtx_internal.h"
#include "evtx/plat_evtx.h"
#include "fs/plat_file.h"
#include "kobj/plat_winerr.h"

namespace {

// Returned by plat_evtx_append when every chunk slot up to the capacity is in use and
// options.overwrite is false. The header's full flag is set at the same moment.
constexpr uint32_t kErrorLogFull = 1502;  // the event log file is full
constexpr uint16_t kMinorVersion = 1;
constexpr uint16_t kMajorVersion = 3;

// Scales the clock to 100 ns units and adds a fixed epoch offset. For example, tv_sec 2 and
// tv_nsec 350 give 20000003 units before the offset, because nanoseconds below 100 are dropped.
uint64_t filetime_now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 10000000u + static_cast<uint64_t>(ts.tv_nsec) / 100u +
         116444736000000000ull;
}

// The hash of a name in the chunk's string table.
uint16_t name_hash(const std::u16string &s) {
  // Multiply-add over the UTF-16 units in 32 bits, keeping the low 16 bits. Worked example: u"AB"
  // gives 65 * 65599 + 66 = 4264001, whose low 16 bits are 4161, so name() puts it in bucket 4161
  // % 64 = 1.
  uint32_t h = 0;
  for (char16_t c : s) h = h * 65599u + c;
  return static_cast<uint16_t>(h);
}

// FNV-1a with the seed XORed into the offset basis, so seed 0 gives the plain FNV-1a hash.
// add_record calls it with two seeds to get two independent 64-bit hashes of one shape string.
uint64_t fnv64(const std::string &s, uint64_t seed) {
  uint64_t h = 1469598103934665603ull ^ seed;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// A chunk being filled.
struct chunk_state {
  std::vector<uint8_t> data = std::vector<uint8_t>(PLAT_EVTX_CHUNK_SIZE, 0);
  // Records are appended at this chunk offset. The chunk is full when a record would pass
  // PLAT_EVTX_CHUNK_SIZE.
  uint32_t free_off = PLAT_EVTX_CHUNK_HEADER_SIZE;
  uint32_t last_record_off = 0;
  uint64_t first_id = 0, last_id = 0;
  // True until the first record lands. add_record uses it to set first_id, and plat_evtx_append
  // uses it to tell an oversized event from a full chunk.
  bool empty = true;
  // Filled from the template table by load_chunk and by add_record, so each shape is defined at
  // most once per chunk by this writer.
  std::map<uint64_t, uint32_t> templates;  // shape hash -> definition offset
};

// Resets everything, including the template map and all 64 KiB of data, so no table entry survives
// from a previous chunk. The id and offset fields are written later by seal_chunk.
void init_chunk(chunk_state *c) {
  *c = chunk_state();
  memcpy(c->data.data(), "ElfChnk\0", 8);
  evtx_wr32(c->data.data() + 40, 128);
}

// Reloads a chunk written before: its fill level and the templates it
// defines (found through the template table; the writer's templates carry
// their shape's hash in their identifier).
bool load_chunk(const uint8_t *p, chunk_state *c) {
  if (memcmp(p, "ElfChnk\0", 8) != 0) return false;
  c->data.assign(p, p + PLAT_EVTX_CHUNK_SIZE);
  c->first_id = evtx_rd64(p + 24);
  c->last_id = evtx_rd64(p + 32);
  c->last_record_off = evtx_rd32(p + 44);
  c->free_off = evtx_rd32(p + 48);
  // The fill level must lie between the header's end and the chunk's end. Otherwise the chunk is
  // rejected and the caller reports the file as corrupt.
  if (c->free_off < PLAT_EVTX_CHUNK_HEADER_SIZE || c->free_off > PLAT_EVTX_CHUNK_SIZE) return false;
  c->empty = c->free_off == PLAT_EVTX_CHUNK_HEADER_SIZE;
  // Walks each of the 32 template-table buckets at offset 384. Every definition's first 4 bytes
  // link to the next one in its bucket. The 8 bytes at offset+4 are the template id followed by
  // the high half of the shape hash, which together rebuild the full shape hash. The guard stops a
  // cyclic chain.
  for (int b = 0; b < 32; ++b) {
    uint32_t off = evtx_rd32(p + 384 + 4 * b);
    int guard = 0;
    while (off != 0 && off + 24 <= PLAT_EVTX_CHUNK_SIZE && ++guard < 4096) {
      uint64_t shape = evtx_rd64(p + off + 4);
      c->templates[shape] = off;
      off = evtx_rd32(p + off);
    }
  }
  return true;
}

// Stores the record checksum at offset 52 before computing the header checksum, because offset 52
// lies inside the range the header checksum covers. For the same reason, bucket updates from
// add_record must already be in place.
void seal_chunk(chunk_state *c) {
  uint8_t *p = c->data.data();
  evtx_wr64(p + 8, c->first_id);
  evtx_wr64(p + 16, c->last_id);
  evtx_wr64(p + 24, c->first_id);
  evtx_wr64(p + 32, c->last_id);
  evtx_wr32(p + 44, c->last_record_off);
  evtx_wr32(p + 48, c->free_off);
  evtx_wr32(p + 52, plat_evtx_crc32(p + PLAT_EVTX_CHUNK_HEADER_SIZE, c->free_off - PLAT_EVTX_CHUNK_HEADER_SIZE));
  // The header checksum covers bytes 0-119 and 128-511.
  std::vector<uint8_t> tmp(p, p + 120);
  tmp.insert(tmp.end(), p + 128, p + 512);
  evtx_wr32(p + 124, plat_evtx_crc32(tmp.data(), tmp.size()));
}

// Binary XML being built for one record, at a known chunk offset.
class binxml_writer {
 public:
  // base is the chunk offset where out[0] will be copied. This lets here() produce absolute chunk
  // offsets for names and definitions before the bytes exist in the chunk.
  binxml_writer(chunk_state *c, uint32_t base) : c_(c), base_(base) {}
  std::vector<uint8_t> out;

  uint32_t here() const { return base_ + static_cast<uint32_t>(out.size()); }
  void u8(uint32_t v) { out.push_back(static_cast<uint8_t>(v)); }
  // Multi-byte values are emitted little-endian, low byte first.
  void u16(uint32_t v) {
    u8(v);
    u8(v >> 8);
  }
  void u32(uint32_t v) {
    u16(v);
    u16(v >> 16);
  }
  // at is an index into out, not a chunk offset.
  void patch32(size_t at, uint32_t v) { evtx_wr32(out.data() + at, v); }

  // A name: inline at first use within this template, entered in the
  // chunk's string table.
  void name(const std::u16string &n) {
    // Every call writes the name inline. The 4-byte reference points just past itself, then come
    // the bucket link, hash, length in units, units and a terminator. For example, u"Event" takes
    // 4+4+2+2+10+2 = 24 bytes.
    uint32_t off = here() + 4;
    u32(off);
    u32(0);  // next name in the same hash bucket (set below)
    uint16_t h = name_hash(n);
    u16(h);
    u16(static_cast<uint32_t>(n.size()));
    for (char16_t ch : n) u16(ch);
    u16(0);
    uint8_t *table = c_->data.data() + 128 + 4 * (h % 64);
    // The new name's link takes the bucket's current head, while the table itself is left alone
    // until commit_names.
    evtx_wr32(out.data() + (off - base_), evtx_rd32(table));
    pending_names_.push_back({h % 64u, off});
  }
  // Enters the names in the table once the record is known to fit.
  void commit_names() {
    // Called only after add_record has copied the record into the chunk. A record that does not
    // fit therefore leaves no table entry pointing into unused space.
    for (auto &pn : pending_names_) evtx_wr32(c_->data.data() + 128 + 4 * pn.first, pn.second);
  }

  // Returns the position of the size placeholder for close_empty or end_element. attr_list_at_ is
  // a single slot, so end_attrs must run before the next element with attributes opens.
  size_t open_element(const std::u16string &n, bool attrs) {
    u8(attrs ? 0x41 : 0x01);
    u16(0xffff);
    size_t size_at = out.size();
    u32(0);
    name(n);
    if (attrs) {
      attr_list_at_ = out.size();
      u32(0);
    }
    return size_at;
  }
  // The attribute-list size counts the bytes after its own 4-byte field.
  void end_attrs() { patch32(attr_list_at_, static_cast<uint32_t>(out.size() - attr_list_at_ - 4)); }
  void attribute(const std::u16string &n, bool more) {
    // The token carries 0x40 when another attribute follows, and attribute_element clears it only
    // for the last one.
    u8(more ? 0x46 : 0x06);
    name(n);
  }
  // The text is emitted as a length in UTF-16 units followed by the units, with no terminator.
  void text(const std::u16string &t) {
    u8(0x05);
    u8(PLAT_EVTX_STRING);
    u16(static_cast<uint32_t>(t.size()));
    for (char16_t ch : t) u16(ch);
  }
  void subst(uint16_t id, uint8_t type, bool optional) {
    // Optional substitutions use a different token from required ones. The slot id indexes the
    // value array built by values_of.
    u8(optional ? 0x0e : 0x0d);
    u16(id);
    u8(type);
  }
  void close_start() { u8(0x02); }
  void close_empty(size_t size_at) {
    u8(0x03);
    // The element size runs from after its size field through the closing token. For example, 10
    // bytes after the field plus this token gives 11.
    patch32(size_at, static_cast<uint32_t>(out.size() - size_at - 4));
  }
  void end_element(size_t size_at) {
    u8(0x04);
    patch32(size_at, static_cast<uint32_t>(out.size() - size_at - 4));
  }

 private:
  chunk_state *c_;
  uint32_t base_;
  size_t attr_list_at_ = 0;
  std::vector<std::pair<uint32_t, uint32_t>> pending_names_;
};

// Substitution slots of the writer's template.
enum {
  S_PROVIDER_NAME, S_PROVIDER_GUID, S_QUALIFIERS, S_EVENT_ID, S_VERSION, S_LEVEL, S_TASK,
  S_OPCODE, S_KEYWORDS, S_TIME_CREATED, S_RECORD_ID, S_ACTIVITY_ID, S_RELATED_ACTIVITY_ID,
  // The order here is the order of the values vector. S_FIRST_DATA is both the number of fixed
  // slots and the id of the first EventData value.
  S_PROCESS_ID, S_THREAD_ID, S_CHANNEL, S_COMPUTER, S_USER_ID, S_FIRST_DATA
};

// Builds the key that decides template sharing: each Data name and value type in order, plus
// whether binary data is present. For example, one Data named User with no binary gives "v1|User:"
// followed by its type number and "|-". Names and types enter the key because they are baked into
// the template.
std::string shape_of(const plat_evtx_new_event &e) {
  std::string s = "v1";
  for (const auto &d : e.data) {
    s += '|';
    s += plat_evtx_utf8(d.name);
    s += ':';
    s += std::to_string(d.value.type);
  }
  s += e.binary.empty() ? "|-" : "|B";
  return s;
}

void system_element(binxml_writer &w, const char16_t *name, uint16_t id, uint8_t type) {
  size_t at = w.open_element(name, false);
  w.close_start();
  w.subst(id, type, false);
  w.end_element(at);
}

// One attribute of an element, filled by a substitution.
struct subst_attribute {
  const char16_t *name;
  uint16_t id;
  uint8_t type;
  bool optional;
};

// An empty element whose attributes are all substitutions
// (<TimeCreated SystemTime="..."/>).
void attribute_element(binxml_writer &w, const char16_t *name, std::initializer_list<subst_attribute> attrs) {
  const size_t at = w.open_element(name, true);
  // left counts down, so with two attributes the first gets more=true and the second gets
  // more=false.
  size_t left = attrs.size();
  for (const subst_attribute &a : attrs) {
    w.attribute(a.name, --left != 0);
    w.subst(a.id, a.type, a.optional);
  }
  w.end_attrs();
  w.close_empty(at);
}

// The template definition body (fragment header to end-of-file token).
void template_body(binxml_writer &w, const plat_evtx_new_event &e) {
  // The same four fragment-header bytes open the record body in add_record.
  w.u8(0x0f);
  w.u8(1);
  w.u8(1);
  w.u8(0);
  size_t ev = w.open_element(u"Event", true);
  w.attribute(u"xmlns", false);
  w.text(u"http://schemas.microsoft.com/win/2004/08/events/event");
  w.end_attrs();
  w.close_start();
  size_t sys = w.open_element(u"System", false);
  w.close_start();
  attribute_element(w, u"Provider",
                    {{u"Name", S_PROVIDER_NAME, PLAT_EVTX_STRING, false},
                     {u"Guid", S_PROVIDER_GUID, PLAT_EVTX_GUID, true}});
  size_t at = w.open_element(u"EventID", true);
  w.attribute(u"Qualifiers", false);
  w.subst(S_QUALIFIERS, PLAT_EVTX_UINT16, true);
  w.end_attrs();
  w.close_start();
  w.subst(S_EVENT_ID, PLAT_EVTX_UINT16, false);
  w.end_element(at);
  system_element(w, u"Version", S_VERSION, PLAT_EVTX_UINT8);
  system_element(w, u"Level", S_LEVEL, PLAT_EVTX_UINT8);
  system_element(w, u"Task", S_TASK, PLAT_EVTX_UINT16);
  system_element(w, u"Opcode", S_OPCODE, PLAT_EVTX_UINT8);
  system_element(w, u"Keywords", S_KEYWORDS, PLAT_EVTX_HEXINT64);
  attribute_element(w, u"TimeCreated", {{u"SystemTime", S_TIME_CREATED, PLAT_EVTX_FILETIME, false}});
  system_element(w, u"EventRecordID", S_RECORD_ID, PLAT_EVTX_UINT64);
  attribute_element(w, u"Correlation",
                    {{u"ActivityID", S_ACTIVITY_ID, PLAT_EVTX_GUID, true},
                     {u"RelatedActivityID", S_RELATED_ACTIVITY_ID, PLAT_EVTX_GUID, true}});
  attribute_element(w, u"Execution",
                    {{u"ProcessID", S_PROCESS_ID, PLAT_EVTX_UINT32, false},
                     {u"ThreadID", S_THREAD_ID, PLAT_EVTX_UINT32, false}});
  system_element(w, u"Channel", S_CHANNEL, PLAT_EVTX_STRING);
  system_element(w, u"Computer", S_COMPUTER, PLAT_EVTX_STRING);
  attribute_element(w, u"Security", {{u"UserID", S_USER_ID, PLAT_EVTX_SID, true}});
  w.end_element(sys);
  size_t data = w.open_element(u"EventData", false);
  w.close_start();
  // Data items take consecutive slot ids after the fixed slots, and the binary takes the next one.
  // For example, two items use 18 and 19 and the binary uses 20, matching the push order in
  // values_of.
  uint16_t id = S_FIRST_DATA;
  for (const auto &d : e.data) {
    bool named = !d.name.empty();
    at = w.open_element(u"Data", named);
    // A name is written as literal text in the template, not substituted. Two events whose Data
    // names differ therefore need different templates.
    if (named) {
      w.attribute(u"Name", false);
      w.text(d.name);
      w.end_attrs();
    }
    w.close_start();
    w.subst(id++, d.value.type, false);
    w.end_element(at);
  }
  if (!e.binary.empty()) {
    at = w.open_element(u"Binary", false);
    w.close_start();
    w.subst(id, PLAT_EVTX_BINARY, true);
    w.end_element(at);
  }
  w.end_element(data);
  w.end_element(ev);
  w.u8(0x00);
}

plat_evtx_value bytes(uint8_t type, const uint8_t *p, size_t n) {
  plat_evtx_value v;
  v.type = type;
  v.data.assign(p, p + n);
  return v;
}

// Optional properties that are absent keep a default-constructed value. A TimeCreated of 0 is
// replaced by the batch time.
std::vector<plat_evtx_value> values_of(const plat_evtx_new_event &e, uint64_t record_id, uint64_t now) {
  std::vector<plat_evtx_value> v(S_FIRST_DATA);
  v[S_PROVIDER_NAME] = plat_evtx_string_value(e.provider_name);
  if (e.has_provider_guid) v[S_PROVIDER_GUID] = bytes(PLAT_EVTX_GUID, e.provider_guid, 16);
  if (e.has_qualifiers) v[S_QUALIFIERS] = plat_evtx_fixed_value(PLAT_EVTX_UINT16, e.qualifiers, 2);
  v[S_EVENT_ID] = plat_evtx_fixed_value(PLAT_EVTX_UINT16, e.event_id, 2);
  v[S_VERSION] = plat_evtx_fixed_value(PLAT_EVTX_UINT8, e.version, 1);
  v[S_LEVEL] = plat_evtx_fixed_value(PLAT_EVTX_UINT8, e.level, 1);
  v[S_TASK] = plat_evtx_fixed_value(PLAT_EVTX_UINT16, e.task, 2);
  v[S_OPCODE] = plat_evtx_fixed_value(PLAT_EVTX_UINT8, e.opcode, 1);
  v[S_KEYWORDS] = plat_evtx_fixed_value(PLAT_EVTX_HEXINT64, e.keywords, 8);
  v[S_TIME_CREATED] = plat_evtx_fixed_value(PLAT_EVTX_FILETIME, e.time_created != 0 ? e.time_created : now, 8);
  v[S_RECORD_ID] = plat_evtx_fixed_value(PLAT_EVTX_UINT64, record_id, 8);
  if (e.has_activity_id) v[S_ACTIVITY_ID] = bytes(PLAT_EVTX_GUID, e.activity_id, 16);
  if (e.has_related_activity_id) v[S_RELATED_ACTIVITY_ID] = bytes(PLAT_EVTX_GUID, e.related_activity_id, 16);
  v[S_PROCESS_ID] = plat_evtx_fixed_value(PLAT_EVTX_UINT32, e.process_id, 4);
  v[S_THREAD_ID] = plat_evtx_fixed_value(PLAT_EVTX_UINT32, e.thread_id, 4);
  v[S_CHANNEL] = plat_evtx_string_value(e.channel);
  v[S_COMPUTER] = plat_evtx_string_value(e.computer);
  if (!e.user_sid.empty()) v[S_USER_ID] = bytes(PLAT_EVTX_SID, e.user_sid.data(), e.user_sid.size());
  for (const auto &d : e.data) v.push_back(d.value);
  if (!e.binary.empty()) v.push_back(bytes(PLAT_EVTX_BINARY, e.binary.data(), e.binary.size()));
  return v;
}

// Builds the record of one event for the chunk; false when it does not fit.
bool add_record(chunk_state *c, const plat_evtx_new_event &e, uint64_t record_id, uint64_t now) {
  std::string shape = shape_of(e);
  uint64_t shape_hash = fnv64(shape, 0);
  // The record header takes 24 bytes (magic, size, id, time), so the binary XML starts at rec_off
  // + 24.
  uint32_t rec_off = c->free_off;
  binxml_writer w(c, rec_off + 24);
  w.u8(0x0f);
  w.u8(1);
  w.u8(1);
  w.u8(0);
  w.u8(0x0c);
  w.u8(0x01);
  auto known = c->templates.find(shape_hash);
  // The low 32 bits of the shape hash serve as the template id, and load_chunk recovers the full
  // hash from the id plus the high half written below.
  uint32_t template_id = static_cast<uint32_t>(shape_hash);
  w.u32(template_id);
  bool define = known == c->templates.end();
  // A new definition starts right after this offset field, so its chunk offset is here() + 4.
  // Otherwise the record refers to the earlier definition's offset.
  uint32_t def_off = define ? w.here() + 4 : known->second;
  w.u32(def_off);
  if (define) {
    // Definition layout from def_off: link (0), id and high half (4), second hash (12), body size
    // (20), body (24). This matches load_chunk's off + 24 bound.
    w.u32(0);  // next template in the same table bucket (set below)
    w.u32(template_id);
    w.u32(static_cast<uint32_t>(shape_hash >> 32));
    uint64_t second = fnv64(shape, 0x9e3779b97f4a7c15ull);
    w.u32(static_cast<uint32_t>(second));
    w.u32(static_cast<uint32_t>(second >> 32));
    size_t size_at = w.out.size();
    w.u32(0);
    template_body(w, e);
    w.patch32(size_at, static_cast<uint32_t>(w.out.size() - size_at - 4));
  }
  std::vector<plat_evtx_value> vals = values_of(e, record_id, now);
  // Writes the value count, then one 4-byte descriptor (size, type, 0) per value, then all the
  // value bytes in the same order.
  w.u32(static_cast<uint32_t>(vals.size()));
  for (const auto &v : vals) {
    // A size must fit the 16-bit descriptor. Returning here leaves the chunk untouched.
    if (v.data.size() > 0xffff) return false;
    w.u16(static_cast<uint32_t>(v.data.size()));
    w.u8(v.type);
    w.u8(0);
  }
  for (const auto &v : vals) w.out.insert(w.out.end(), v.data.begin(), v.data.end());
  w.u8(0x00);
  while ((w.out.size() + 28) % 8 != 0) w.u8(0);
  size_t rsize = w.out.size() + 28;
  // Nothing has been written into the chunk yet, so a false result lets the caller roll over and
  // retry the same event in a fresh chunk.
  if (rsize > PLAT_EVTX_CHUNK_SIZE - c->free_off) return false;
  uint8_t *r = c->data.data() + rec_off;
  evtx_wr32(r, 0x00002a2a);
  evtx_wr32(r + 4, static_cast<uint32_t>(rsize));
  evtx_wr64(r + 8, record_id);
  // The record header gets the batch time even when the event carries its own TimeCreated.
  evtx_wr64(r + 16, now);
  memcpy(r + 24, w.out.data(), w.out.size());
  evtx_wr32(r + rsize - 4, static_cast<uint32_t>(rsize));
  w.commit_names();
  if (define) {
    // The new definition is pushed to the head of its bucket chain (template_id % 32), and the map
    // is updated so later records in this chunk reference it.
    uint8_t *bucket = c->data.data() + 384 + 4 * (template_id % 32);
    evtx_wr32(c->data.data() + def_off, evtx_rd32(bucket));
    evtx_wr32(bucket, def_off);
    c->templates[shape_hash] = def_off;
  }
  if (c->empty) c->first_id = record_id;
  c->empty = false;
  c->last_id = record_id;
  c->last_record_off = rec_off;
  c->free_off += static_cast<uint32_t>(rsize);
  return true;
}

struct file_header {
  uint64_t first_chunk = 0, last_chunk = 0, next_id = 1;
  uint64_t created = 0;
  uint16_t chunk_count = 0;
  uint32_t flags = 0;
};

// The checksum covers only the first 120 bytes, so the flags at offset 120 lie outside it. Unset
// bytes stay zero.
std::vector<uint8_t> header_bytes(const file_header &h) {
  std::vector<uint8_t> b(PLAT_EVTX_HEADER_SIZE, 0);
  memcpy(b.data(), "ElfFile\0", 8);
  evtx_wr64(b.data() + 8, h.first_chunk);
  evtx_wr64(b.data() + 16, h.last_chunk);
  evtx_wr64(b.data() + 24, h.next_id);
  evtx_wr32(b.data() + 32, 128);
  evtx_wr16(b.data() + 36, kMinorVersion);
  evtx_wr16(b.data() + 38, kMajorVersion);
  evtx_wr16(b.data() + 40, PLAT_EVTX_HEADER_SIZE);
  evtx_wr16(b.data() + 42, h.chunk_count);
  evtx_wr64(b.data() + 48, h.created);
  evtx_wr32(b.data() + 120, h.flags);
  evtx_wr32(b.data() + 124, plat_evtx_crc32(b.data(), 120));
  return b;
}

// Writes a header-only file with zero chunks to a side file, syncs it, then renames it over path,
// so path holds either the old file or the complete new header. errno is saved before close can
// change it. If the rename fails, its own errno is reported and the side file is removed.
int write_new(const std::string &path) {
  std::string tmp = path + ".new";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return static_cast<int>(plat_errno_to_winerr(errno));
  file_header fh;
  fh.created = filetime_now();
  std::vector<uint8_t> h = header_bytes(fh);
  bool ok = plat_pwrite_all(fd, h.data(), h.size(), 0) && fsync(fd) == 0;
  int e = errno;
  close(fd);
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    if (ok) e = errno;
    unlink(tmp.c_str());
    return static_cast<int>(plat_errno_to_winerr(e));
  }
  return 0;
}

}  // namespace

int plat_evtx_create(const std::string &native_path) { return write_new(native_path); }

// Clearing is identical to creating: the file is replaced, and the creation time becomes now.
int plat_evtx_clear(const std::string &native_path) { return write_new(native_path); }

int plat_evtx_append(const std::string &native_path, const std::vector<plat_evtx_new_event> &events,
                     const plat_evtx_writer_options &options, std::vector<uint64_t> *ids) {
  struct stat st {};
  // A missing file is created first, and any other stat failure is returned as a Windows error.
  if (stat(native_path.c_str(), &st) != 0) {
    if (errno != ENOENT) return static_cast<int>(plat_errno_to_winerr(errno));
    int rc = write_new(native_path);
    if (rc != 0) return rc;
  }
  int fd = open(native_path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return static_cast<int>(plat_errno_to_winerr(errno));
  // Closes the descriptor on every return path, which also drops the flock.
  struct closer {
    int fd;
    ~closer() { close(fd); }
  } guard{fd};
  // Readers take the shared lock: they never see a half-written chunk.
  while (flock(fd, LOCK_EX) != 0)
    if (errno != EINTR) return static_cast<int>(plat_errno_to_winerr(errno));
  std::vector<uint8_t> hb(PLAT_EVTX_HEADER_SIZE);
  plat_evtx_header ph;
  if (!plat_pread_all(fd, hb.data(), hb.size(), 0) || !plat_evtx_parse_header(hb.data(), hb.size(), &ph) ||
      !ph.checksum_ok)
    return PLAT_ERROR_EVENTLOG_FILE_CORRUPT;
  file_header h;
  h.first_chunk = ph.first_chunk;
  h.last_chunk = ph.last_chunk;
  // A stored next id of 0 is treated as 1, so ids start at 1.
  h.next_id = ph.next_record_id == 0 ? 1 : ph.next_record_id;
  h.chunk_count = ph.chunk_count;
  h.created = ph.creation_time;
  h.flags = ph.flags & PLAT_EVTX_FLAG_FULL;
  // Capacity is the number of whole chunks that fit after the header. For example, max_size equal
  // to the header plus 3.5 chunks gives 3. It is clamped to 1..0xffff (the header count is 16-bit)
  // and never drops below the chunks already present.
  uint64_t capacity = options.max_size > PLAT_EVTX_HEADER_SIZE
                          ? (options.max_size - PLAT_EVTX_HEADER_SIZE) / PLAT_EVTX_CHUNK_SIZE
                          : 0;
  if (capacity < 1) capacity = 1;
  if (capacity > 0xffff) capacity = 0xffff;
  if (capacity < h.chunk_count) capacity = h.chunk_count;
  if (h.last_chunk >= h.chunk_count && h.chunk_count != 0) return PLAT_ERROR_EVENTLOG_FILE_CORRUPT;

  chunk_state c;
  uint64_t index = 0;
  // An empty file starts chunk 0. Otherwise the last chunk is reloaded and filling continues where
  // it stopped.
  if (h.chunk_count == 0) {
    init_chunk(&c);
    index = 0;
    h.chunk_count = 1;
    h.first_chunk = h.last_chunk = 0;
  } else {
    std::vector<uint8_t> cb(PLAT_EVTX_CHUNK_SIZE);
    index = h.last_chunk;
    const off_t at = static_cast<off_t>(PLAT_EVTX_HEADER_SIZE + index * PLAT_EVTX_CHUNK_SIZE);
    if (!plat_pread_all(fd, cb.data(), cb.size(), at) ||
        !load_chunk(cb.data(), &c))
      return PLAT_ERROR_EVENTLOG_FILE_CORRUPT;
  }
  // Captures index by reference, so it writes whichever slot is current when called.
  auto flush_chunk = [&]() {
    seal_chunk(&c);
    return plat_pwrite_all(fd, c.data.data(), c.data.size(),
                      static_cast<off_t>(PLAT_EVTX_HEADER_SIZE + index * PLAT_EVTX_CHUNK_SIZE));
  };
  int rc = 0;
  uint64_t now = filetime_now();
  for (const auto &e : events) {
    uint64_t id = h.next_id;
    if (add_record(&c, e, id, now)) {
      ++h.next_id;
      if (ids != nullptr) ids->push_back(id);
      continue;
    }
    // An event that fails in an empty chunk can never fit. Earlier events of the batch stay
    // appended and are flushed below.
    if (c.empty) {  // an event that does not fit an empty chunk
      rc = PLAT_ERROR_INVALID_PARAMETER;
      break;
    }
    // Roll over to the next chunk: a new one at the end of the file while
    // there is room, else the oldest one (when overwriting is allowed).
    if (!flush_chunk()) {
      rc = static_cast<int>(plat_errno_to_winerr(errno));
      break;
    }
    if (h.chunk_count < capacity) {
      index = h.chunk_count;
      ++h.chunk_count;
    } else if (options.overwrite) {
      // Wrapping writes over the slot after the current one, and first_chunk moves to the slot
      // after that, which is now the oldest. For example, with capacity 3 and index 2, index
      // becomes 0 and first_chunk becomes 1.
      index = (index + 1) % capacity;
      h.first_chunk = (index + 1) % capacity;
    } else {
      h.flags |= PLAT_EVTX_FLAG_FULL;
      rc = kErrorLogFull;
      break;
    }
    h.last_chunk = index;
    init_chunk(&c);
    // The same id is retried because next_id was not advanced by the failed attempt.
    if (!add_record(&c, e, id, now)) {
      rc = PLAT_ERROR_INVALID_PARAMETER;
      break;
    }
    ++h.next_id;
    if (ids != nullptr) ids->push_back(id);
  }
  // The last chunk is written only if it holds records. A file that had no chunks and gained none
  // keeps a zero count.
  if (!c.empty) {
    if (!flush_chunk() && rc == 0) rc = static_cast<int>(plat_errno_to_winerr(errno));
  } else if (ph.chunk_count == 0) {
    h.chunk_count = 0;  // nothing was written
  }
  // The header is written last, after the chunks, even on error. rc keeps the first failure.
  std::vector<uint8_t> nh = header_bytes(h);
  if (!plat_pwrite_all(fd, nh.data(), nh.size(), 0) && rc == 0) rc = static_cast<int>(plat_errno_to_winerr(errno));
  return rc;
}

plat_evtx_value plat_evtx_fixed_value(uint8_t type, uint64_t x, size_t n) {
  plat_evtx_value out;
  out.type = type;
  out.data.resize(n);
  // Stores the low n bytes of x little-endian, with bytes past the eighth set to zero. For
  // example, 0x1234 with n=2 gives 34 12.
  for (size_t i = 0; i < n; ++i) out.data[i] = i < 8 ? static_cast<uint8_t>(x >> (8 * i)) : 0;
  return out;
}

plat_evtx_value plat_evtx_string_value(const std::u16string &text) {
  plat_evtx_value v;
  v.type = PLAT_EVTX_STRING;
  v.data.resize(2 * text.size());
  // Stores UTF-16LE units without a terminator, so an empty string yields empty data.
  for (size_t i = 0; i < text.size(); ++i) evtx_wr16(v.data.data() + 2 * i, text[i]);
  return v;
}

plat_evtx_value plat_evtx_string_value(const std::string &utf8) {
  return plat_evtx_string_value(plat_evtx_utf16(utf8));
}
