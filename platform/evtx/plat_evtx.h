// EVTX files, the newer event-log file format, as Windows writes them.
//
// A file is a 4096-byte header ("ElfFile") followed by 64 KiB chunks
// ("ElfChnk"). A chunk has a 512-byte header (record numbers, the offset of
// its free space, a CRC32 of its header and one of its records) and event
// records ("**\0\0", size, EventRecordID, written time, binary XML, size
// again). Binary XML is a token stream; records normally hold one template
// instance: a reference to a template definition stored once per chunk and
// the typed substitution values that fill it. Names are stored once per
// chunk and referenced by offset. All integers are little-endian; text is
// UTF-16LE.
//
// The reader is tolerant, as a reader of real files must be: a dirty header
// or a header that lags behind its chunks is ignored (the chunks are what
// counts), a chunk whose header or records checksum is wrong or whose
// header does not parse is skipped, a record that does not parse is
// skipped; each skipped piece is reported with its place and the reason,
// and everything else is read.
//
// The writer makes files that other readers accept: new files, appended
// events built from templates with typed values, chunk roll-over, a maximum
// size at which the oldest chunk is overwritten, and clearing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Value types of binary XML (and of rendered values, which use the same
// numbers). PLAT_EVTX_ARRAY marks an array of the base type.
enum : uint8_t {
  PLAT_EVTX_NULL = 0x00,
  PLAT_EVTX_STRING = 0x01,       // UTF-16LE, no terminator
  PLAT_EVTX_ANSI_STRING = 0x02,  // 8-bit text, no terminator
  PLAT_EVTX_INT8 = 0x03,
  PLAT_EVTX_UINT8 = 0x04,
  PLAT_EVTX_INT16 = 0x05,
  PLAT_EVTX_UINT16 = 0x06,
  PLAT_EVTX_INT32 = 0x07,
  PLAT_EVTX_UINT32 = 0x08,
  PLAT_EVTX_INT64 = 0x09,
  PLAT_EVTX_UINT64 = 0x0a,
  PLAT_EVTX_REAL32 = 0x0b,
  PLAT_EVTX_REAL64 = 0x0c,
  PLAT_EVTX_BOOL = 0x0d,  // 32-bit, 0 or 1
  PLAT_EVTX_BINARY = 0x0e,
  PLAT_EVTX_GUID = 0x0f,     // 16 bytes, Windows GUID layout
  PLAT_EVTX_SIZET = 0x10,    // 4 or 8 bytes
  PLAT_EVTX_FILETIME = 0x11,
  PLAT_EVTX_SYSTIME = 0x12,  // 16 bytes, SYSTEMTIME
  PLAT_EVTX_SID = 0x13,
  PLAT_EVTX_HEXINT32 = 0x14,
  PLAT_EVTX_HEXINT64 = 0x15,
  PLAT_EVTX_BINXML = 0x21,  // embedded binary XML
  PLAT_EVTX_ARRAY = 0x80,
};

inline constexpr size_t PLAT_EVTX_HEADER_SIZE = 4096;
inline constexpr size_t PLAT_EVTX_CHUNK_SIZE = 65536;
inline constexpr size_t PLAT_EVTX_CHUNK_HEADER_SIZE = 512;

// One typed value: its type and its bytes exactly as stored (strings
// without terminator; arrays of strings with a terminator after each).
struct plat_evtx_value {
  uint8_t type = PLAT_EVTX_NULL;
  std::vector<uint8_t> data;
};

struct plat_evtx_attribute {
  std::u16string name;
  std::vector<plat_evtx_value> parts;  // text pieces and substitutions, in order
};

// A node of an event's XML tree: an element (name, attributes, children)
// or a piece of content (a value: literal text or a typed substitution).
struct plat_evtx_node {
  bool is_element = false;
  std::u16string name;                          // element
  std::vector<plat_evtx_attribute> attributes;  // element
  std::vector<uint32_t> children;               // element: indices of nodes
  plat_evtx_value value;                        // content
};

// One event record, its binary XML expanded into a tree.
struct plat_evtx_event {
  uint64_t record_id = 0;        // the record header's identifier
  uint64_t event_record_id = 0;  // the EventRecordID of the event's XML, else record_id
  uint64_t written_time = 0;  // FILETIME of the record header
  uint32_t record_size = 0;   // bytes of the record in its chunk
  std::vector<plat_evtx_node> nodes;
  std::vector<uint32_t> roots;  // top-level nodes (normally one element, "Event")
};

// A damaged piece of a file that the reader skipped.
struct plat_evtx_damage {
  uint64_t offset = 0;     // file offset of the chunk or record
  int64_t chunk = -1;      // chunk index, -1 for the file header
  uint64_t record_id = 0;  // the record's EventRecordID when known
  std::string reason;
};

// ---- Reading ---------------------------------------------------------

// The parsed file header.
struct plat_evtx_header {
  uint64_t first_chunk = 0;
  uint64_t last_chunk = 0;
  uint64_t next_record_id = 0;
  uint16_t minor_version = 0;
  uint16_t major_version = 0;
  uint16_t chunk_count = 0;
  uint32_t flags = 0;  // 1 dirty, 2 full
  bool checksum_ok = false;
  // When this layer made the file (a FILETIME it keeps in the header's
  // unused area at offset 48; 0 in files written elsewhere). The log's
  // creation time where the file system keeps no birth time.
  uint64_t creation_time = 0;
};
inline constexpr uint32_t PLAT_EVTX_FLAG_DIRTY = 1;
inline constexpr uint32_t PLAT_EVTX_FLAG_FULL = 2;

// Parses a file header (at least 128 bytes). False when the signature is
// not "ElfFile".
bool plat_evtx_parse_header(const uint8_t *data, size_t size, plat_evtx_header *out);

// Parses one 64 KiB chunk (size bytes, at most one chunk; a shorter one is
// truncated and gives damage). Good records are appended to events in the
// order they are stored; every problem is appended to damage with chunk
// index and file offset (base_offset is the chunk's offset in the file).
// Returns false when the whole chunk was skipped.
bool plat_evtx_parse_chunk(const uint8_t *data, size_t size, int64_t chunk_index,
                           uint64_t base_offset, std::vector<plat_evtx_event> *events,
                           std::vector<plat_evtx_damage> *damage);
// The same for a chunk of a file whose header says it keeps no checksums
// (file flag 0x4): the checksums are not verified.
bool plat_evtx_parse_chunk_unchecked(const uint8_t *data, size_t size, int64_t chunk_index,
                                     uint64_t base_offset, std::vector<plat_evtx_event> *events,
                                     std::vector<plat_evtx_damage> *damage);
inline constexpr uint32_t PLAT_EVTX_FLAG_NO_CHECKSUMS = 4;

// Parses a whole file image: the header (damage when it is missing, its
// checksum is wrong or it lags behind the chunks) and then every chunk in
// file order, wherever the header says the chunks end. Events come out in
// file order; callers that want EventRecordID order sort them.
bool plat_evtx_parse_file(const uint8_t *data, size_t size, std::vector<plat_evtx_event> *events,
                          std::vector<plat_evtx_damage> *damage);

// Reads and parses a file of this host (a native path). False (errno set)
// when it cannot be read, or when it is not an EVTX file.
bool plat_evtx_read_file(const std::string &native_path, std::vector<plat_evtx_event> *events,
                         std::vector<plat_evtx_damage> *damage);

// ---- Looking at events ----------------------------------------------

// The node of the element at a path of names below the root element
// ("Event/System/Provider": the root element must be "Event"), or -1.
int64_t plat_evtx_find(const plat_evtx_event &ev, const char *path);

// The value of an element's content or of one of its attributes (attribute
// null: the content). A single typed piece comes back as it is; several
// pieces are joined as text (PLAT_EVTX_STRING); no piece gives NULL.
plat_evtx_value plat_evtx_content(const plat_evtx_event &ev, uint32_t node);
plat_evtx_value plat_evtx_attribute_value(const plat_evtx_event &ev, uint32_t node,
                                          const char *attribute);

// A value as text, the way the event's XML shows it (UTF-8): integers in
// decimal, hexadecimal types as 0x..., GUIDs in registry form, times as
// ISO-8601 UTC with 100 ns digits, SIDs as S-1-..., binary as hex digits.
std::string plat_evtx_value_text(const plat_evtx_value &v);

// The event as XML text (UTF-8), one element per line.
std::string plat_evtx_event_xml(const plat_evtx_event &ev);

// UTF-16 <-> UTF-8 helpers of this layer (invalid sequences become U+FFFD).
std::string plat_evtx_utf8(const std::u16string &s);
std::u16string plat_evtx_utf16(const std::string &s);

// ---- Making values ---------------------------------------------------

// A fixed-size value: x as n little-endian bytes, the bytes past the
// eighth zero (integers, BOOL in 4 bytes, FILETIME, HEXINT, a zero GUID).
plat_evtx_value plat_evtx_fixed_value(uint8_t type, uint64_t x, size_t n);

// A PLAT_EVTX_STRING value of UTF-16 text, or of UTF-8 text.
plat_evtx_value plat_evtx_string_value(const std::u16string &text);
plat_evtx_value plat_evtx_string_value(const std::string &utf8);

// ---- Writing ---------------------------------------------------------

// One event to append: the system values and the event data values. The
// writer stores them as one template instance of a template that names the
// event data ("Data" elements with the given names, or without a name).
struct plat_evtx_event_data {
  std::u16string name;  // the Data element's Name attribute (may be empty)
  plat_evtx_value value;
};

struct plat_evtx_new_event {
  std::u16string provider_name;
  uint8_t provider_guid[16] = {};
  bool has_provider_guid = false;
  uint16_t event_id = 0;
  uint16_t qualifiers = 0;
  bool has_qualifiers = false;
  uint8_t version = 0;
  uint8_t level = 0;
  uint16_t task = 0;
  uint8_t opcode = 0;
  uint64_t keywords = 0;
  uint64_t time_created = 0;  // FILETIME; 0: now
  uint8_t activity_id[16] = {};
  bool has_activity_id = false;
  uint8_t related_activity_id[16] = {};
  bool has_related_activity_id = false;
  uint32_t process_id = 0;
  uint32_t thread_id = 0;
  std::u16string channel;
  std::u16string computer;
  std::vector<uint8_t> user_sid;  // empty: none
  std::vector<plat_evtx_event_data> data;
  std::vector<uint8_t> binary;  // the EventData's Binary element (empty: none)
};

struct plat_evtx_writer_options {
  uint64_t max_size = 20 * 1024 * 1024;  // whole file, rounded down to chunks
  bool overwrite = true;                  // when full: drop the oldest chunk
};

// Creates (or replaces) a file: a header and no chunk, a new file (so
// that its birth time is now), the creation time also kept in the header.
int plat_evtx_create(const std::string &native_path);

// Appends events to a file (created when missing), assigning EventRecordIDs
// from the header's next one; ids (may be null) receive them. 0, or a
// Windows error: 1500 when the file is not an EVTX file this writer can
// extend, 112 when it is full and overwriting is off, errno codes.
int plat_evtx_append(const std::string &native_path, const std::vector<plat_evtx_new_event> &events,
                     const plat_evtx_writer_options &options, std::vector<uint64_t> *ids);

// Empties the log: the file is replaced by a new one (a new file, so that
// its creation time changes) whose next EventRecordID is 1.
int plat_evtx_clear(const std::string &native_path);

// CRC32 (zlib's) of bytes.
uint32_t plat_evtx_crc32(const uint8_t *data, size_t size);
