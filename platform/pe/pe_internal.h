// Internals of the module family shared by its source files.
#pragma once

#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "pe/plat_module.h"

// Bounds-checked little-endian reads from a byte range.
struct pe_bytes {
  const uint8_t *p;
  size_t n;
  bool u16(size_t at, uint16_t *v) const {
    if (at > n || n - at < 2) return false;
    *v = static_cast<uint16_t>(p[at] | p[at + 1] << 8);
    return true;
  }
  bool u32(size_t at, uint32_t *v) const {
    if (at > n || n - at < 4) return false;
    *v = static_cast<uint32_t>(p[at]) | static_cast<uint32_t>(p[at + 1]) << 8 |
         static_cast<uint32_t>(p[at + 2]) << 16 | static_cast<uint32_t>(p[at + 3]) << 24;
    return true;
  }
};

struct pe_section {
  uint32_t vsize, va, raw_size, raw_offset;
};

struct pe_dir_entry {
  plat_res_id id;
  bool is_dir = false;
  uint32_t offset = 0;  // relative to the resource directory
};

// A message table, checked once and indexed.
struct pe_message_block {
  uint32_t low = 0, high = 0;
  std::vector<uint32_t> entries;  // offset of each entry within the resource
};
struct pe_message_table {
  uint32_t status = 0;  // 0, or why it cannot be used
  const uint8_t *data = nullptr;
  uint32_t size = 0;
  std::vector<pe_message_block> blocks;  // by low id
};

struct plat_module {
  std::vector<uint8_t> bytes;
  bool pe32_plus = false;
  uint32_t res_rva = 0, res_size = 0;
  std::vector<pe_section> sections;
  std::mutex lock;
  uint16_t user_language = 0x409;  // the machine's language when loaded
  std::map<const uint8_t *, pe_message_table> tables;  // by resource data
  // The file it was loaded from (counted as mapped until it is freed).
  bool from_file = false;
  uint64_t device = 0, inode = 0;
};

// File offset of size bytes at rva, inside the file data of one section.
bool pe_rva_range(const plat_module *m, uint32_t rva, uint32_t size, size_t *offset);

// The languages tried for a language asked, in order.
std::vector<uint16_t> pe_language_order(uint16_t language, uint16_t machine);
