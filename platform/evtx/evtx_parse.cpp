// Reading EVTX: file header, chunks, records and their binary XML.
//
// Every offset and size read from the file is checked against the bounds
// of what contains it (the chunk, the record, the template definition, the
// substitution value) before it is used. Nesting (elements, template
// instances, embedded binary XML) and the total work per record are bounded
// so that crafted input cannot exhaust the stack or loop for long.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "evtx/evtx_internal.h"
#include "evtx/plat_evtx.h"

// Feeds zlib's crc32 in pieces of at most 2^30 bytes, because its length parameter is a uInt,
// which may be narrower than size_t. The running value c carries from piece to piece, so a 3 GiB
// buffer goes in as three pieces and gives the same result as one CRC over the whole range.
uint32_t plat_evtx_crc32(const uint8_t *data, size_t size) {
  uLong c = crc32(0L, Z_NULL, 0);
  while (size > 0) {
    uInt n = size > 0x40000000u ? 0x40000000u : static_cast<uInt>(size);
    c = crc32(c, data, n);
    data += n;
    size -= n;
  }
  return static_cast<uint32_t>(c);
}

namespace {

// Elements nested deeper than this fail the record instead of recursing further. parse_element
// checks elem_depth, and parse_content raises it by one for each open element.
constexpr int kMaxElementDepth = 128;     // nested elements
// The one counter instance_depth_ covers both template instances and embedded fragments, so eight
// levels of either kind, mixed together, is the cap.
constexpr int kMaxInstanceDepth = 8;      // template instances / embedded XML within one another
// Every token read in parse_content, and each attribute and attribute value in parse_element,
// increments tokens_. Past 2^20 (1,048,576) the record fails, which bounds the work even when a
// definition referenced by offset is expanded many times.
constexpr size_t kMaxTokensPerRecord = 1u << 20;

// The chunk being parsed plus a cache of names decoded from it, keyed by chunk offset. chunk_parse
// shares one view across all records of a chunk, so a name decoded for one record is reused by the
// next.
struct chunk_view {
  const uint8_t *base = nullptr;
  size_t size = 0;
  std::unordered_map<uint32_t, std::u16string> names;
};

// The values of one template instance, indexed by substitution identifier. It lives on
// parse_template_instance's stack while that instance's definition is parsed.
struct subst_list {
  std::vector<plat_evtx_value> values;
};

// Turns one record's binary XML into the event's node tree: elements, text and value nodes go into
// ev_.nodes, and top-level ones also into ev_.roots. One parser is built per record, so the error
// text, token count and nesting depth cover that record only.
class binxml_parser {
 public:
  binxml_parser(chunk_view &c, plat_evtx_event &ev) : c_(c), ev_(ev) {}

  // Parses a fragment sequence (fragment headers, elements, template
  // instances) up to an end-of-file token or the end of the range.
  bool parse_document(const uint8_t *p, const uint8_t *end) {
    // Starts at top level: there are no substitutions, parent -1 makes new nodes roots, depth is 0
    // and no element is open.
    return parse_content(p, end, nullptr, -1, 0, false, nullptr);
  }

  // Holds only the first failure message; failures reported while the recursion unwinds do not
  // overwrite it.
  const std::string &error() const { return err_; }

 private:
  chunk_view &c_;
  plat_evtx_event &ev_;
  std::string err_;
  // Tokens read so far in this record, compared against kMaxTokensPerRecord.
  size_t tokens_ = 0;
  // Current nesting of template instances and embedded fragments. It is raised before and lowered
  // after each nested parse_content.
  int instance_depth_ = 0;

  // Records only the first message, adding the chunk offset when at points inside the chunk. It
  // always returns false so that callers can write return fail(...).
  bool fail(const char *what, const uint8_t *at) {
    if (err_.empty()) {
      err_ = what;
      if (at != nullptr && at >= c_.base && at <= c_.base + c_.size) {
        err_ += " at chunk offset ";
        err_ += std::to_string(at - c_.base);
      }
    }
    return false;
  }

  // Offset of p from the chunk start. Callers compare it with stored offsets to tell whether a
  // name or definition is stored inline right here.
  uint32_t chunk_offset(const uint8_t *p) const { return static_cast<uint32_t>(p - c_.base); }

  // The name stored at a chunk offset.
  bool name_at(uint32_t off, const std::u16string **out) {
    auto it = c_.names.find(off);
    if (it != c_.names.end()) {
      *out = &it->second;
      return true;
    }
    // Written as size minus off so that the check cannot overflow.
    if (off > c_.size || c_.size - off < 8) return fail("name outside the chunk", nullptr);
    uint16_t n = evtx_rd16(c_.base + off + 6);
    size_t need = 8 + 2 * static_cast<size_t>(n) + 2;
    if (c_.size - off < need) return fail("name runs past the chunk", nullptr);
    const uint8_t *s = c_.base + off + 8;
    if (evtx_rd16(s + 2 * n) != 0) return fail("name without terminator", s + 2 * n);
    std::u16string name(n, u'\0');
    for (uint16_t i = 0; i < n; ++i) name[i] = static_cast<char16_t>(evtx_rd16(s + 2 * i));
    auto ins = c_.names.emplace(off, std::move(name));
    *out = &ins.first->second;
    return true;
  }

  // A name reference at p (4 bytes); an inline name right after it is
  // skipped.
  bool read_name_ref(const uint8_t *&p, const uint8_t *end, std::u16string *out) {
    if (end - p < 4) return fail("name reference runs past its data", p);
    uint32_t off = evtx_rd32(p);
    p += 4;
    const std::u16string *name = nullptr;
    if (!name_at(off, &name)) return false;
    // A reference pointing at the bytes right after itself means the name is stored inline here.
    // Its whole structure (8 header bytes, the characters and the terminator) is stepped over, so
    // a 3-character name moves p by 16 bytes.
    if (off == chunk_offset(p)) {
      size_t len = 8 + 2 * name->size() + 2;
      if (static_cast<size_t>(end - p) < len) return fail("inline name runs past its data", p);
      p += len;
    }
    *out = *name;
    return true;
  }

  // Appends a node and links it under parent, or as a root when parent is negative, and returns
  // its index. Nodes are referred to by index rather than pointer because push_back may reallocate
  // ev_.nodes.
  uint32_t add_node(int64_t parent, plat_evtx_node &&n) {
    uint32_t idx = static_cast<uint32_t>(ev_.nodes.size());
    ev_.nodes.push_back(std::move(n));
    if (parent < 0)
      ev_.roots.push_back(idx);
    else
      ev_.nodes[static_cast<size_t>(parent)].children.push_back(idx);
    return idx;
  }

  // Encodes the text as a string value of two bytes per UTF-16 unit, so literal text and
  // substituted strings end up in one representation.
  void add_text(int64_t parent, plat_evtx_attribute *attr, std::u16string text) {
    plat_evtx_value v;
    v.type = PLAT_EVTX_STRING;
    v.data.resize(text.size() * 2);
    for (size_t i = 0; i < text.size(); ++i) evtx_wr16(v.data.data() + 2 * i, text[i]);
    add_value(parent, attr, std::move(v));
  }

  // Inside an attribute, the value joins the attribute's parts in order. Otherwise it becomes a
  // non-element child node of parent, or a root when parent is negative.
  void add_value(int64_t parent, plat_evtx_attribute *attr, plat_evtx_value &&v) {
    if (attr != nullptr) {
      attr->parts.push_back(std::move(v));
      return;
    }
    plat_evtx_node n;
    n.value = std::move(v);
    add_node(parent, std::move(n));
  }

  // A counted UTF-16 string: 2-byte count, then count characters.
  bool read_counted(const uint8_t *&p, const uint8_t *end, std::u16string *out) {
    if (end - p < 2) return fail("string length runs past its data", p);
    size_t n = evtx_rd16(p);
    p += 2;
    // Checked before resizing, so a large count fails before any memory is sized for it.
    if (static_cast<size_t>(end - p) < 2 * n) return fail("string runs past its data", p);
    out->resize(n);
    for (size_t i = 0; i < n; ++i) (*out)[i] = static_cast<char16_t>(evtx_rd16(p + 2 * i));
    p += 2 * n;
    return true;
  }

  // Only these five entity names are recognised; any other name makes the caller fail with unknown
  // entity.
  static bool entity_char(const std::u16string &name, char16_t *out) {
    static const struct {
      const char16_t *name;
      char16_t ch;
    } kEntities[] = {{u"lt", u'<'}, {u"gt", u'>'}, {u"amp", u'&'}, {u"quot", u'"'}, {u"apos", u'\''}};
    for (const auto &e : kEntities)
      if (name == e.name) {
        *out = e.ch;
        return true;
      }
    return false;
  }

  // One value-like token (text, character or entity reference, CDATA,
  // substitution) into an element's content or an attribute.
  bool parse_value_token(const uint8_t *&p, const uint8_t *end, const subst_list *subs,
                         int64_t parent, int elem_depth, plat_evtx_attribute *attr) {
    // Masking with 0xbf clears bit 0x40, so a token matches its case whether or not that flag bit
    // is set.
    uint8_t tok = *p & 0xbf;
    const uint8_t *at = p;
    ++p;
    switch (tok) {
      case 0x05: {  // value text
        if (end - p < 1) return fail("value token runs past its data", at);
        uint8_t type = *p++;
        // Only string-typed value text is accepted here.
        if (type != PLAT_EVTX_STRING) return fail("value token that is not text", at);
        std::u16string s;
        if (!read_counted(p, end, &s)) return false;
        add_text(parent, attr, std::move(s));
        return true;
      }
      case 0x07: {  // CDATA
        std::u16string s;
        if (!read_counted(p, end, &s)) return false;
        add_text(parent, attr, std::move(s));
        return true;
      }
      case 0x08: {  // character reference
        if (end - p < 2) return fail("character reference runs past its data", at);
        char16_t ch = static_cast<char16_t>(evtx_rd16(p));
        p += 2;
        add_text(parent, attr, std::u16string(1, ch));
        return true;
      }
      case 0x09: {  // entity reference
        std::u16string name;
        if (!read_name_ref(p, end, &name)) return false;
        char16_t ch = 0;
        if (!entity_char(name, &ch)) return fail("unknown entity", at);
        add_text(parent, attr, std::u16string(1, ch));
        return true;
      }
      case 0x0d:
      case 0x0e: {  // normal / optional substitution
        // Three bytes follow the token: a 16-bit identifier and one type byte, which is skipped.
        if (end - p < 3) return fail("substitution runs past its data", at);
        uint16_t id = evtx_rd16(p);
        p += 3;  // identifier, expected value type (the instance's type rules)
        if (subs == nullptr) return fail("substitution outside a template", at);
        // The identifier indexes the instance's values, so with three values ids 0 to 2 are valid
        // and 3 fails.
        if (id >= subs->values.size()) return fail("substitution without a value", at);
        const plat_evtx_value &v = subs->values[id];
        // An optional substitution without a value removes its element.
        if (tok == 0x0e && attr == nullptr && parent >= 0 && (v.type == PLAT_EVTX_NULL || v.data.empty()))
          omitted_.push_back(parent);
        // A null value adds nothing. If it came from an optional substitution, the element has
        // already been marked for removal above.
        if (v.type == PLAT_EVTX_NULL) return true;
        // Embedded binary XML is parsed as a fragment whose nodes go under the current parent, at
        // the same element depth.
        if (v.type == PLAT_EVTX_BINXML) {
          if (attr != nullptr) return fail("embedded binary XML in an attribute", at);
          if (v.data.empty()) return true;
          return parse_embedded(v, parent, elem_depth);
        }
        // Arrays are split only for element content that has a parent. In an attribute or at top
        // level, the whole array stays one value.
        if ((v.type & PLAT_EVTX_ARRAY) != 0 && attr == nullptr && parent >= 0) {
          // An array fills one element per item: the first item goes into
          // this element, the others into copies of it that follow it.
          std::vector<plat_evtx_value> items = evtx_split_array(v);
          // An empty array adds nothing.
          if (items.empty()) return true;
          add_value(parent, nullptr, std::move(items[0]));
          // The remaining items wait in pending_ under this element's index until parse_element
          // finishes the element and clones it once per item. For a three-item array, the element
          // gets item 0 and two copies follow holding items 1 and 2.
          auto &more = pending_[parent];
          for (size_t i = 1; i < items.size(); ++i) more.push_back(std::move(items[i]));
          return true;
        }
        // Copied rather than moved, because the same identifier may be substituted again elsewhere
        // in the definition.
        plat_evtx_value copy = v;
        add_value(parent, attr, std::move(copy));
        return true;
      }
      default:
        return fail("unexpected token in content", at);
    }
  }

  // Embedded binary XML: the value's bytes are a fragment within the chunk.
  bool parse_embedded(const plat_evtx_value &v, int64_t parent, int elem_depth) {
    // The value lives in the substitution array, a copy of chunk bytes; find
    // it in the chunk so that name offsets resolve (values are copied from
    // the chunk, so the bytes are searched only through the recorded origin).
    auto it = origins_.find(&v);
    // Only values filled from the chunk in parse_template_instance have an origin. The lookup uses
    // the value's address, which stays fixed because subs.values is sized once before any origin
    // is stored.
    if (it == origins_.end()) return fail("embedded binary XML without origin", nullptr);
    // Shares the counter with template instances, so both kinds of nesting together are capped at
    // kMaxInstanceDepth.
    if (instance_depth_ >= kMaxInstanceDepth) return fail("binary XML nested too deep", nullptr);
    ++instance_depth_;
    const uint8_t *p = it->second;
    // Passing embedded as true makes parse_element try the element layout without the dependency
    // identifier first. No substitutions are passed, so any substitution token inside the fragment
    // fails.
    bool ok = parse_content(p, p + v.data.size(), nullptr, parent, elem_depth, false, nullptr, true);
    --instance_depth_;
    return ok;
  }

  // Elements to leave out (an optional substitution had no value).
  std::vector<int64_t> omitted_;

  // Array items waiting for the copies of their element.
  std::unordered_map<int64_t, std::vector<plat_evtx_value>> pending_;

  // Where the bytes of each substitution value lie in the chunk.
  std::unordered_map<const plat_evtx_value *, const uint8_t *> origins_;

  // The start of an element: two layouts exist (with a 2-byte dependency
  // identifier, and without it inside embedded binary XML). The preferred
  // one is tried first; the other when the first does not make sense.
  bool element_header(const uint8_t *p, const uint8_t *end, bool with_dep, uint32_t *data_size,
                      uint32_t *name_off, const uint8_t **after) {
    // Returns false without recording an error when a layout does not fit, so parse_element can
    // try the other one. With the dependency identifier the header is the token, 2 bytes, a 4-byte
    // size and a 4-byte name offset, 11 bytes in all; without it, 9. The size counts bytes from
    // the name offset field onward, so after points at that field and read_name_ref reads it next.
    size_t hdr = with_dep ? 11 : 9;
    if (static_cast<size_t>(end - p) < hdr) return false;
    const uint8_t *q = p + 1 + (with_dep ? 2 : 0);
    uint32_t size = evtx_rd32(q);
    uint32_t off = evtx_rd32(q + 4);
    // The declared size must fit between the name offset field and end.
    if (size > static_cast<size_t>(end - (q + 4))) return false;
    if (off > c_.size || c_.size - off < 8) return false;
    uint32_t here = chunk_offset(q + 8);
    if (off > here) return false;  // names are stored at or before their first use
    *data_size = size;
    *name_off = off;
    *after = q + 4;
    return true;
  }

  // Parses the start token, the name, an optional attribute list, then either an empty-element
  // close or content up to the end-element token, all bounded by elem_end. Afterwards it applies
  // two effects recorded while its content was parsed. An optional substitution without a value
  // removes the element. Otherwise any pending array items become sibling copies that carry the
  // same name and attributes.
  bool parse_element(const uint8_t *&p, const uint8_t *end, const subst_list *subs, int64_t parent,
                     int elem_depth, bool embedded) {
    const uint8_t *at = p;
    if (elem_depth >= kMaxElementDepth) return fail("elements nested too deep", at);
    // Bit 0x40 of the start token says an attribute list follows the name.
    bool has_attrs = (*p & 0x40) != 0;
    uint32_t data_size = 0, name_off = 0;
    const uint8_t *q = nullptr;
    // The layout expected in this context is tried first and the other one is the fallback.
    if (!element_header(p, end, !embedded, &data_size, &name_off, &q) &&
        !element_header(p, end, embedded, &data_size, &name_off, &q))
      return fail("element start runs past its data", at);
    const uint8_t *elem_end = q + data_size;
    if (elem_end > end) return fail("element runs past its data", at);
    plat_evtx_node node;
    node.is_element = true;
    if (!read_name_ref(q, elem_end, &node.name)) return false;
    // The node is linked before its attributes and content are read, so value tokens can name it
    // by index as their parent.
    uint32_t idx = add_node(parent, std::move(node));
    if (has_attrs) {
      if (elem_end - q < 4) return fail("attribute list runs past its element", q);
      uint32_t list_size = evtx_rd32(q);
      q += 4;
      if (list_size > static_cast<size_t>(elem_end - q)) return fail("attribute list runs past its element", q);
      const uint8_t *list_end = q + list_size;
      // Each attribute starts with its own token and name. Its value tokens run until the next
      // attribute token or the end of the list.
      while (q < list_end) {
        if (++tokens_ > kMaxTokensPerRecord) return fail("record expands too far", q);
        if ((*q & 0xbf) != 0x06) return fail("attribute list holds something else", q);
        ++q;
        plat_evtx_attribute attr;
        if (!read_name_ref(q, list_end, &attr.name)) return false;
        while (q < list_end) {
          uint8_t t = *q & 0xbf;
          if (t == 0x06) break;
          if (++tokens_ > kMaxTokensPerRecord) return fail("record expands too far", q);
          // Because attr is non-null, values join the attribute's parts, arrays stay whole, and an
          // empty optional substitution does not mark the element for removal.
          if (!parse_value_token(q, list_end, subs, idx, elem_depth, &attr)) return false;
        }
        // An attribute with no value tokens is still stored, with empty parts.
        ev_.nodes[idx].attributes.push_back(std::move(attr));
      }
    }
    if (q >= elem_end) return fail("element without its closing token", q);
    // 0x03 closes an empty element; 0x02 closes the start tag, and content follows.
    uint8_t t = *q++;
    if (t == 0x03) {
      p = q;
      return true;
    }
    if (t != 0x02) return fail("element start not closed", q - 1);
    bool closed = false;
    // Content is parsed one level deeper and must end with the end-element token, which sets
    // closed.
    if (!parse_content(q, elem_end, subs, idx, elem_depth + 1, true, &closed)) return false;
    if (!closed) return fail("element without its end token", q);
    p = q;
    // Removal marks are pushed for the element currently receiving content, so this element's
    // marks, if any, are at the back. All of them are popped before it is unlinked.
    if (!omitted_.empty() && omitted_.back() == idx) {
      while (!omitted_.empty() && omitted_.back() == idx) omitted_.pop_back();
      std::vector<uint32_t> &siblings = parent < 0 ? ev_.roots : ev_.nodes[static_cast<size_t>(parent)].children;
      // The element is unlinked from its parent's children or the roots only if it is still last
      // there. Its node stays in ev_.nodes but can no longer be reached.
      if (!siblings.empty() && siblings.back() == idx) siblings.pop_back();
      // Pending array items of a removed element are dropped as well.
      pending_.erase(idx);
      return true;
    }
    auto it = pending_.find(idx);
    if (it != pending_.end()) {
      // Each item becomes a new element after the original, with a copy of its name and attributes
      // and the item as its only content. Child elements of the original are not copied.
      std::vector<plat_evtx_value> items = std::move(it->second);
      pending_.erase(it);
      for (auto &item : items) {
        plat_evtx_node copy;
        copy.is_element = true;
        copy.name = ev_.nodes[idx].name;
        copy.attributes = ev_.nodes[idx].attributes;
        uint32_t c = add_node(parent, std::move(copy));
        add_value(c, nullptr, std::move(item));
      }
    }
    return true;
  }

  // Reads 10 header bytes with the definition's chunk offset at byte 6. If that offset equals the
  // position right after the header, the definition is stored inline and p skips past it;
  // otherwise the definition elsewhere in the chunk is used. Either way the definition's data size
  // sits at byte 20 of its 24-byte header. The substitution array follows, and the definition is
  // then parsed with those values bound.
  bool parse_template_instance(const uint8_t *&p, const uint8_t *end, int64_t parent, int elem_depth) {
    const uint8_t *at = p;
    if (end - p < 10) return fail("template instance runs past its data", at);
    uint32_t def_off = evtx_rd32(p + 6);
    p += 10;
    const uint8_t *def = nullptr;
    uint32_t def_size = 0;
    if (def_off == chunk_offset(p)) {  // the definition follows
      if (end - p < 24) return fail("template definition runs past its record", p);
      def_size = evtx_rd32(p + 20);
      // end - p is at least 24 here, so the subtraction cannot wrap.
      if (def_size > static_cast<size_t>(end - p) - 24)
        return fail("template definition runs past its record", p);
      def = p + 24;
      p = def + def_size;
    } else {
      if (def_off > c_.size || c_.size - def_off < 24)
        return fail("template definition outside the chunk", at);
      def_size = evtx_rd32(c_.base + def_off + 20);
      // c_.size - def_off is at least 24 after the check above, so this subtraction cannot wrap
      // either.
      if (def_size > c_.size - def_off - 24) return fail("template definition outside the chunk", at);
      def = c_.base + def_off + 24;
    }
    // The substitution values: a count, descriptors (size, type), the data.
    if (end - p < 4) return fail("substitution array runs past its record", p);
    uint32_t count = evtx_rd32(p);
    p += 4;
    // Comparing count with the bytes left divided by 4 bounds it before the vector is sized; 40
    // bytes left allow at most 10 descriptors.
    if (count > static_cast<size_t>(end - p) / 4) return fail("substitution array runs past its record", p);
    const uint8_t *desc = p;
    p += 4 * static_cast<size_t>(count);
    subst_list subs;
    // Sized once, so value addresses stay stable for origins_ until the function returns.
    subs.values.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
      uint16_t size = evtx_rd16(desc + 4 * i);
      uint8_t type = desc[4 * i + 2];
      // Each size is checked against what remains after the earlier values, so all the sizes
      // together must fit inside the record.
      if (size > static_cast<size_t>(end - p)) return fail("substitution sizes do not add up", p);
      plat_evtx_value &v = subs.values[i];
      v.type = type;
      v.data.assign(p, p + size);
      if (!check_value(v)) return fail("substitution value of the wrong size", p);
      // Remembers where the value's bytes sit in the chunk, so that name offsets in embedded
      // binary XML can be resolved.
      origins_[&v] = p;
      p += size;
    }
    if (instance_depth_ >= kMaxInstanceDepth) return fail("template instances nested too deep", at);
    ++instance_depth_;
    // A separate pointer walks the definition, so p stays after the substitution data and the
    // caller continues from there.
    const uint8_t *d = def;
    bool ok = parse_content(d, def + def_size, &subs, parent, elem_depth, false, nullptr);
    --instance_depth_;
    // Origins are removed before subs goes out of scope, so no entry keeps an address that a later
    // value could reuse and wrongly match.
    for (const auto &v : subs.values) origins_.erase(&v);
    return ok;
  }

  // Values whose type fixes their size must have it.
  static bool check_value(const plat_evtx_value &v) {
    size_t fixed = evtx_fixed_size(v.type & 0x7f);
    size_t n = v.data.size();
    if (v.type == PLAT_EVTX_NULL) return true;
    if (v.type & PLAT_EVTX_ARRAY) return fixed == 0 || n % fixed == 0;
    if (v.type == PLAT_EVTX_SIZET) return n == 4 || n == 8;
    if (v.type == PLAT_EVTX_STRING) return n % 2 == 0;
    if (v.type == PLAT_EVTX_SID) return n == 0 || evtx_sid_size(v.data.data(), n) == n;
    return fixed == 0 || n == fixed;
  }

  // Content tokens up to an end-element token (in_element) or an
  // end-of-file token / the end of the range.
  bool parse_content(const uint8_t *&p, const uint8_t *end, const subst_list *subs, int64_t parent,
                     int elem_depth, bool in_element, bool *closed, bool embedded = false) {
    // Each loop pass counts as one token. Nested elements and instances advance p through the
    // reference parameter, so the loop resumes right after them.
    while (p < end) {
      if (++tokens_ > kMaxTokensPerRecord) return fail("record expands too far", p);
      uint8_t tok = *p & 0xbf;
      switch (tok) {
        // An end-of-file token ends a top-level or fragment sequence; inside an element it is an
        // error.
        case 0x00:
          if (in_element) return fail("end of data inside an element", p);
          ++p;
          return true;
        // Fragment header: the token and the three bytes after it are skipped without inspection.
        case 0x0f:
          if (end - p < 4) return fail("fragment header runs past its data", p);
          p += 4;
          break;
        case 0x01:
          if (!parse_element(p, end, subs, parent, elem_depth, embedded)) return false;
          break;
        // Sets closed for the calling parse_element and returns to it. Only calls made with
        // in_element pass a closed pointer, and outside an element this token fails.
        case 0x04:
          if (!in_element) return fail("end of an element that is not open", p);
          ++p;
          *closed = true;
          return true;
        case 0x0a: {  // processing instruction: target, then its data
          ++p;
          std::u16string target;
          if (!read_name_ref(p, end, &target)) return false;
          break;
        }
        // Processing instruction data is read for bounds and discarded, like the target.
        case 0x0b: {
          ++p;
          std::u16string data;
          if (!read_counted(p, end, &data)) return false;
          break;
        }
        case 0x0c:
          if (!parse_template_instance(p, end, parent, elem_depth)) return false;
          break;
        case 0x05:
        case 0x07:
        case 0x08:
        case 0x09:
        case 0x0d:
        case 0x0e:
          // Text at top level fails, but substitutions pass; a substituted value there becomes a
          // root value node.
          if (parent < 0 && tok != 0x0d && tok != 0x0e) return fail("text outside any element", p);
          if (!parse_value_token(p, end, subs, parent, elem_depth, nullptr)) return false;
          break;
        default:
          return fail("unknown token", p);
      }
    }
    // Running out of range inside an element means its end-element token never came.
    if (in_element) return fail("element runs past its data", p);
    return true;
  }
};

}  // namespace

// Size in bytes of one item of a fixed-size base type. It returns 0 for strings, binary, SIDs,
// size_t and any other type, and callers treat 0 as having no size rule.
size_t evtx_fixed_size(uint8_t base_type) {
  switch (base_type) {
    case PLAT_EVTX_INT8:
    case PLAT_EVTX_UINT8:
      return 1;
    case PLAT_EVTX_INT16:
    case PLAT_EVTX_UINT16:
      return 2;
    case PLAT_EVTX_INT32:
    case PLAT_EVTX_UINT32:
    case PLAT_EVTX_REAL32:
    case PLAT_EVTX_BOOL:
    case PLAT_EVTX_HEXINT32:
      return 4;
    case PLAT_EVTX_INT64:
    case PLAT_EVTX_UINT64:
    case PLAT_EVTX_REAL64:
    case PLAT_EVTX_FILETIME:
    case PLAT_EVTX_HEXINT64:
      return 8;
    case PLAT_EVTX_GUID:
    case PLAT_EVTX_SYSTIME:
      return 16;
    default:
      return 0;
  }
}

// Byte 1 holds the sub-authority count, and the SID takes 8 bytes plus 4 per sub-authority, so a
// count of 2 needs 16. Returns 0 when fewer than 8 bytes, or fewer than needed, are present.
size_t evtx_sid_size(const uint8_t *p, size_t n) {
  if (n < 8) return 0;
  size_t need = 8 + 4 * static_cast<size_t>(p[1]);
  return need <= n ? need : 0;
}

// Requires at least 128 bytes and the signature. The checksum covers the first 120 bytes and is
// compared with the value stored at offset 124; a mismatch is reported through checksum_ok, not as
// failure.
bool plat_evtx_parse_header(const uint8_t *data, size_t size, plat_evtx_header *out) {
  if (size < 128 || memcmp(data, "ElfFile\0", 8) != 0) return false;
  out->first_chunk = evtx_rd64(data + 8);
  out->last_chunk = evtx_rd64(data + 16);
  out->next_record_id = evtx_rd64(data + 24);
  out->minor_version = evtx_rd16(data + 36);
  out->major_version = evtx_rd16(data + 38);
  out->chunk_count = evtx_rd16(data + 42);
  out->flags = evtx_rd32(data + 120);
  out->creation_time = evtx_rd64(data + 48);
  out->checksum_ok = plat_evtx_crc32(data, 120) == evtx_rd32(data + 124);
  return true;
}

namespace {

// Appends a damage entry only when a list was given; callers pass chunk -1 for file-level
// problems.
void damage(std::vector<plat_evtx_damage> *out, uint64_t offset, int64_t chunk, uint64_t record_id,
            std::string reason) {
  if (out == nullptr) return;
  plat_evtx_damage d;
  d.offset = offset;
  d.chunk = chunk;
  d.record_id = record_id;
  d.reason = std::move(reason);
  out->push_back(std::move(d));
}

// The header checksum covers bytes 0-119 and 128-511, leaving out bytes 120-127, which hold the
// stored checksum at 124.
uint32_t chunk_header_crc(const uint8_t *c) {
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, c, 120);
  crc = crc32(crc, c + 128, 384);
  return static_cast<uint32_t>(crc);
}

// Returns false when the chunk is unusable (too short, wrong signature or bad header checksum) and
// true otherwise, even if records were damaged. Records are read one after another from the end of
// the chunk header up to the free-space offset, and each valid one becomes an event. The first
// record with a wrong signature or size ends the walk, because the next record's position depends
// on its size.
bool chunk_parse(const uint8_t *data, size_t size, int64_t index, uint64_t base, bool check_crc,
                 std::vector<plat_evtx_event> *events, std::vector<plat_evtx_damage> *dmg) {
  if (size < PLAT_EVTX_CHUNK_HEADER_SIZE) {
    damage(dmg, base, index, 0, "truncated chunk");
    return false;
  }
  if (memcmp(data, "ElfChnk\0", 8) != 0) {
    bool blank = true;
    // An all-zero header is unused space and is not reported; only a non-zero header with a wrong
    // signature counts as damage.
    for (size_t i = 0; i < PLAT_EVTX_CHUNK_HEADER_SIZE && blank; ++i) blank = data[i] == 0;
    if (!blank) damage(dmg, base, index, 0, "bad chunk signature");
    return false;
  }
  if (check_crc && chunk_header_crc(data) != evtx_rd32(data + 124)) {
    damage(dmg, base, index, 0, "bad chunk header checksum");
    return false;
  }
  uint32_t free_off = evtx_rd32(data + 48);
  size_t limit = size;
  // A short chunk is reported but still parsed.
  if (size < PLAT_EVTX_CHUNK_SIZE) damage(dmg, base, index, 0, "truncated chunk");
  // The free-space offset limits the record walk only when it lies within the chunk; otherwise the
  // whole size is walked.
  if (free_off >= PLAT_EVTX_CHUNK_HEADER_SIZE && free_off <= size) limit = free_off;
  // A records checksum mismatch does not stop parsing; each record's own checks decide.
  if (check_crc && (free_off < PLAT_EVTX_CHUNK_HEADER_SIZE || free_off > size ||
                    plat_evtx_crc32(data + PLAT_EVTX_CHUNK_HEADER_SIZE,
                                    free_off - PLAT_EVTX_CHUNK_HEADER_SIZE) != evtx_rd32(data + 52)))
    damage(dmg, base, index, 0, "bad event records checksum: records are checked one by one");
  chunk_view view;
  view.base = data;
  // The view spans the whole chunk, not just up to limit, so name and template offsets may point
  // anywhere in it.
  view.size = size;
  size_t off = PLAT_EVTX_CHUNK_HEADER_SIZE;
  // Each record needs at least its 24-byte header before it.
  while (off + 24 <= limit) {
    const uint8_t *r = data + off;
    if (evtx_rd32(r) != 0x00002a2a) {
      if (evtx_rd32(r) != 0) damage(dmg, base + off, index, 0, "bad record signature; rest of chunk skipped");
      break;
    }
    uint32_t rsize = evtx_rd32(r + 4);
    uint64_t rid = evtx_rd64(r + 8);
    // The size must be at least 28 (header plus trailing size copy), fit below limit, and match
    // the copy in the record's last 4 bytes. For rsize 100 at off 512, the copy is read at chunk
    // offset 608.
    if (rsize < 28 || rsize > limit - off || evtx_rd32(r + rsize - 4) != rsize) {
      damage(dmg, base + off, index, rid, "bad record size; rest of chunk skipped");
      break;
    }
    plat_evtx_event ev;
    ev.record_id = rid;
    ev.written_time = evtx_rd64(r + 16);
    ev.record_size = rsize;
    binxml_parser parser(view, ev);
    // The binary XML lies between the 24-byte header and the 4-byte size copy. A record that
    // parses but yields no root node also counts as damaged.
    if (!parser.parse_document(r + 24, r + rsize - 4) || ev.roots.empty()) {
      damage(dmg, base + off, index, rid,
             parser.error().empty() ? std::string("record holds no XML") : parser.error());
    } else if (events != nullptr) {
      ev.event_record_id = rid;
      // The EventRecordID from the XML replaces the header's record id only when its text is 1 to
      // 20 decimal digits; otherwise the header id stays.
      int64_t n = plat_evtx_find(ev, "Event/System/EventRecordID");
      if (n >= 0) {
        plat_evtx_value v = plat_evtx_content(ev, static_cast<uint32_t>(n));
        std::string t = plat_evtx_value_text(v);
        if (!t.empty() && t.size() <= 20 && t.find_first_not_of("0123456789") == std::string::npos)
          ev.event_record_id = strtoull(t.c_str(), nullptr, 10);
      }
      events->push_back(std::move(ev));
    }
    off += rsize;
  }
  return true;
}

}  // namespace

// Clamps the data to one chunk and parses it with the header and records checksums checked.
bool plat_evtx_parse_chunk(const uint8_t *data, size_t size, int64_t chunk_index, uint64_t base_offset,
                           std::vector<plat_evtx_event> *events, std::vector<plat_evtx_damage> *dmg) {
  if (size > PLAT_EVTX_CHUNK_SIZE) size = PLAT_EVTX_CHUNK_SIZE;
  return chunk_parse(data, size, chunk_index, base_offset, true, events, dmg);
}

// Like plat_evtx_parse_chunk, but skips both checksum checks.
bool plat_evtx_parse_chunk_unchecked(const uint8_t *data, size_t size, int64_t chunk_index, uint64_t base_offset,
                                     std::vector<plat_evtx_event> *events, std::vector<plat_evtx_damage> *dmg) {
  if (size > PLAT_EVTX_CHUNK_SIZE) size = PLAT_EVTX_CHUNK_SIZE;
  return chunk_parse(data, size, chunk_index, base_offset, false, events, dmg);
}

// Parses the file header, then every chunk-sized slice after it, including a shorter last one.
// Events and damage from all chunks go into the same lists. Returns false only when the header
// check fails (under 128 bytes or no signature).
bool plat_evtx_parse_file(const uint8_t *data, size_t size, std::vector<plat_evtx_event> *events,
                          std::vector<plat_evtx_damage> *dmg) {
  plat_evtx_header h;
  if (!plat_evtx_parse_header(data, size, &h)) {
    damage(dmg, 0, -1, 0, "not an EVTX file (no ElfFile header)");
    return false;
  }
  // Files written without checksums say so in their header flags (0x4);
  // their checksum fields hold zero.
  bool check_crc = (h.flags & PLAT_EVTX_FLAG_NO_CHECKSUMS) == 0;
  if (check_crc && !h.checksum_ok) damage(dmg, 0, -1, 0, "bad file header checksum");
  if (size < PLAT_EVTX_HEADER_SIZE) {
    damage(dmg, 0, -1, 0, "truncated file header");
    return true;
  }
  // Rounds up, so a header followed by 2.5 chunks of data gives 3 slices.
  size_t nchunks = (size - PLAT_EVTX_HEADER_SIZE + PLAT_EVTX_CHUNK_SIZE - 1) / PLAT_EVTX_CHUNK_SIZE;
  for (size_t i = 0; i < nchunks; ++i) {
    size_t off = PLAT_EVTX_HEADER_SIZE + i * PLAT_EVTX_CHUNK_SIZE;
    size_t n = size - off < PLAT_EVTX_CHUNK_SIZE ? size - off : PLAT_EVTX_CHUNK_SIZE;
    bool used = chunk_parse(data + off, n, static_cast<int64_t>(i), off, check_crc, events, dmg);
    // A usable chunk past the header's chunk count is reported, unless the dirty flag is set.
    if (used && i >= h.chunk_count && (h.flags & PLAT_EVTX_FLAG_DIRTY) == 0)
      damage(dmg, off, static_cast<int64_t>(i), 0, "chunk beyond the header's chunk count");
  }
  return true;
}

// Returns false with errno from open or fstat when the file cannot be read, or with errno EINVAL
// when the data has no EVTX file header.
bool plat_evtx_read_file(const std::string &native_path, std::vector<plat_evtx_event> *events,
                         std::vector<plat_evtx_damage> *dmg) {
  std::vector<uint8_t> buf;
  if (!evtx_read_whole(native_path, &buf)) return false;
  if (!plat_evtx_parse_file(buf.data(), buf.size(), events, dmg)) {
    errno = EINVAL;
    return false;
  }
  return true;
}

// Reads the file into one buffer sized from fstat, retrying interrupted reads. A read error or an
// early end stops the loop, out is shrunk to the bytes read, and the call still returns true.
// errno from a failed fstat is kept across close.
bool evtx_read_whole(const std::string &path, std::vector<uint8_t> *out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return false;
  }
  out->resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < out->size()) {
    ssize_t n = read(fd, out->data() + got, out->size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out->resize(got);
  close(fd);
  return true;
}
