// PE32 / PE32+ files as data: headers, sections and the resource directory,
// every offset checked.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "fs/plat_file.h"
#include "kobj/plat_winerr.h"
#include "pe/pe_internal.h"
#include "registry/plat_registry.h"
#include "text/plat_utf16.h"

namespace {

constexpr size_t kMaxModuleSize = size_t{256} << 20;

// Parses the headers; false when the file is not a PE image we can read.
bool parse_headers(plat_module *m) {
  const pe_bytes b{m->bytes.data(), m->bytes.size()};
  uint16_t mz = 0;
  uint32_t lfanew = 0, sig = 0;
  if (!b.u16(0, &mz) || mz != 0x5A4D || !b.u32(0x3C, &lfanew) || !b.u32(lfanew, &sig) ||
      sig != 0x00004550)
    return false;
  const size_t coff = size_t{lfanew} + 4;
  uint16_t nsections = 0, opt_size = 0, magic = 0;
  if (!b.u16(coff + 2, &nsections) || !b.u16(coff + 16, &opt_size)) return false;
  const size_t opt = coff + 20;
  if (!b.u16(opt, &magic)) return false;
  size_t dirs_at = 0, count_at = 0;
  if (magic == 0x10b) {
    dirs_at = 96;
    count_at = 92;
  } else if (magic == 0x20b) {
    dirs_at = 112;
    count_at = 108;
    m->pe32_plus = true;
  } else {
    return false;
  }
  uint32_t ndirs = 0;
  if (opt_size < dirs_at || !b.u32(opt + count_at, &ndirs)) return false;
  if (ndirs > 2 && opt_size >= dirs_at + 3 * 8) {
    if (!b.u32(opt + dirs_at + 16, &m->res_rva) || !b.u32(opt + dirs_at + 20, &m->res_size))
      return false;
  }
  const size_t sections_at = opt + opt_size;
  if (nsections > 96) return false;
  for (uint16_t i = 0; i < nsections; ++i) {
    const size_t s = sections_at + size_t{i} * 40;
    pe_section sec{};
    if (!b.u32(s + 8, &sec.vsize) || !b.u32(s + 12, &sec.va) || !b.u32(s + 16, &sec.raw_size) ||
        !b.u32(s + 20, &sec.raw_offset))
      return false;
    m->sections.push_back(sec);
  }
  return true;
}

}  // namespace

bool pe_rva_range(const plat_module *m, uint32_t rva, uint32_t size, size_t *offset) {
  for (const pe_section &s : m->sections) {
    if (rva < s.va) continue;
    const uint64_t rel = uint64_t{rva} - s.va;
    // Only the bytes the file holds for the section can be read.
    if (rel + size > s.raw_size) continue;
    const uint64_t off = uint64_t{s.raw_offset} + rel;
    if (off + size > m->bytes.size()) return false;
    *offset = static_cast<size_t>(off);
    return true;
  }
  return false;
}

uint32_t plat_load_module_from_memory(const void *data, size_t size, plat_hmodule *out) {
  if (out == nullptr || (data == nullptr && size != 0)) return PLAT_ERROR_INVALID_PARAMETER;
  *out = nullptr;
  if (size > kMaxModuleSize) return PLAT_ERROR_BAD_EXE_FORMAT;
  auto *m = new (std::nothrow) plat_module();
  if (m == nullptr) return PLAT_ERROR_NOT_ENOUGH_MEMORY;
  const auto *p = static_cast<const uint8_t *>(data);
  m->bytes.assign(p, p + size);
  if (!parse_headers(m)) {
    delete m;
    return PLAT_ERROR_BAD_EXE_FORMAT;
  }
  m->user_language = plat_machine_language();
  *out = m;
  return 0;
}

uint32_t plat_load_library_ex(const char16_t *path, uint32_t flags, plat_hmodule *out) {
  (void)flags;
  if (path == nullptr || out == nullptr) return PLAT_ERROR_INVALID_PARAMETER;
  *out = nullptr;
  int fd = -1;
  const std::string p = plat_utf16_to_utf8(std::u16string_view(path, plat_wcslen(path)));
  uint32_t rc = plat_file_open(p, O_RDONLY, 0, &fd);
  if (rc != 0) return rc;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return PLAT_ERROR_ACCESS_DENIED;
  }
  if (static_cast<uint64_t>(st.st_size) > kMaxModuleSize) {
    close(fd);
    return PLAT_ERROR_BAD_EXE_FORMAT;
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  bytes.resize(got);
  rc = plat_load_module_from_memory(bytes.data(), bytes.size(), out);
  if (rc != 0) return rc;
  // As an image section would, the module keeps its file from being
  // deleted until it is freed.
  (*out)->from_file = true;
  (*out)->device = st.st_dev;
  (*out)->inode = st.st_ino;
  plat_file_mapped_add(st.st_dev, st.st_ino, 1);
  return 0;
}

void plat_free_library(plat_hmodule module) {
  if (module != nullptr && module->from_file) plat_file_mapped_add(module->device, module->inode, -1);
  delete module;
}

bool plat_module_is_pe32_plus(plat_hmodule module) { return module != nullptr && module->pe32_plus; }

uint16_t plat_machine_language() {
  plat_hkey k = nullptr;
  uint16_t lang = PLAT_LANG_EN_US;
  if (plat_reg_open_key(PLAT_HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Nls\\Language",
                        PLAT_KEY_READ, &k) == PLAT_REG_OK) {
    char buf[16] = {};
    uint32_t type = 0, size = sizeof buf - 1;
    if (plat_reg_query_value(k, "Default", &type, buf, &size) == PLAT_REG_OK && type == PLAT_REG_SZ) {
      buf[size < sizeof buf ? size : sizeof buf - 1] = '\0';
      char *end = nullptr;
      const unsigned long v = strtoul(buf, &end, 16);
      if (end != buf && v > 0 && v <= 0xFFFF) lang = static_cast<uint16_t>(v);
    }
    plat_reg_close_key(k);
  }
  return lang;
}

// --- The resource directory ---------------------------------------------------

namespace {

// One directory's entries. offset: relative to the resource section.
uint32_t read_directory(const plat_module *m, uint32_t offset, std::vector<pe_dir_entry> *out) {
  out->clear();
  size_t at = 0;
  if (!pe_rva_range(m, m->res_rva + offset, 16, &at)) return PLAT_ERROR_RESOURCE_DATA_NOT_FOUND;
  const pe_bytes b{m->bytes.data(), m->bytes.size()};
  uint16_t named = 0, ids = 0;
  b.u16(at + 12, &named);
  b.u16(at + 14, &ids);
  const uint32_t count = uint32_t{named} + ids;
  size_t entries = 0;
  if (!pe_rva_range(m, m->res_rva + offset + 16, count * 8, &entries))
    return PLAT_ERROR_RESOURCE_DATA_NOT_FOUND;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t name = 0, target = 0;
    b.u32(entries + size_t{i} * 8, &name);
    b.u32(entries + size_t{i} * 8 + 4, &target);
    pe_dir_entry e;
    if (name & 0x80000000u) {
      size_t s = 0;
      uint16_t len = 0;
      const uint32_t noff = name & 0x7FFFFFFFu;
      if (!pe_rva_range(m, m->res_rva + noff, 2, &s) || !b.u16(s, &len) ||
          !pe_rva_range(m, m->res_rva + noff + 2, uint32_t{len} * 2, &s))
        return PLAT_ERROR_RESOURCE_DATA_NOT_FOUND;
      e.id.is_name = true;
      e.id.name.resize(len);
      for (uint16_t k = 0; k < len; ++k) {
        uint16_t c = 0;
        b.u16(s + size_t{k} * 2, &c);
        e.id.name[k] = static_cast<char16_t>(c);
      }
    } else {
      e.id.id = static_cast<uint16_t>(name);
    }
    e.is_dir = (target & 0x80000000u) != 0;
    e.offset = target & 0x7FFFFFFFu;
    out->push_back(std::move(e));
  }
  return 0;
}

char16_t fold(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

bool same_id(const plat_res_id &a, const plat_res_id &b) {
  if (a.is_name != b.is_name) return false;
  if (!a.is_name) return a.id == b.id;
  if (a.name.size() != b.name.size()) return false;
  for (size_t i = 0; i < a.name.size(); ++i)
    if (fold(a.name[i]) != fold(b.name[i])) return false;
  return true;
}

// The subdirectory of an entry that matches id; 0 with *dir, or the "not
// found" code given. Subdirectories must lie after the root (no loops:
// every level's offset differs from the ones above it).
uint32_t descend(const plat_module *m, uint32_t dir, const plat_res_id &id, uint32_t not_found,
                 const std::vector<uint32_t> &above, uint32_t *sub) {
  std::vector<pe_dir_entry> entries;
  uint32_t rc = read_directory(m, dir, &entries);
  if (rc != 0) return rc;
  for (const pe_dir_entry &e : entries) {
    if (!same_id(e.id, id)) continue;
    if (!e.is_dir) return PLAT_ERROR_RESOURCE_DATA_NOT_FOUND;
    for (uint32_t a : above)
      if (a == e.offset) return PLAT_ERROR_RESOURCE_DATA_NOT_FOUND;
    if (e.offset == dir) return PLAT_ERROR_RESOURCE_DATA_NOT_FOUND;
    *sub = e.offset;
    return 0;
  }
  return not_found;
}

uint32_t read_data_entry(const plat_module *m, uint32_t offset, uint16_t lang, plat_resource *out) {
  size_t at = 0;
  if (!pe_rva_range(m, m->res_rva + offset, 16, &at)) return PLAT_ERROR_RESOURCE_DATA_NOT_FOUND;
  const pe_bytes b{m->bytes.data(), m->bytes.size()};
  uint32_t rva = 0, size = 0, cp = 0;
  b.u32(at, &rva);
  b.u32(at + 4, &size);
  b.u32(at + 8, &cp);
  size_t data = 0;
  if (!pe_rva_range(m, rva, size, &data)) return PLAT_ERROR_RESOURCE_DATA_NOT_FOUND;
  out->data = m->bytes.data() + data;
  out->size = size;
  out->language = lang;
  out->code_page = cp;
  return 0;
}

uint32_t name_directory(const plat_module *m, const plat_res_id &type, const plat_res_id &name,
                        uint32_t *dir) {
  if (m == nullptr) return PLAT_ERROR_INVALID_HANDLE;
  if (m->res_rva == 0) return PLAT_ERROR_RESOURCE_DATA_NOT_FOUND;
  uint32_t type_dir = 0;
  uint32_t rc = descend(m, 0, type, PLAT_ERROR_RESOURCE_TYPE_NOT_FOUND, {}, &type_dir);
  if (rc != 0) return rc;
  return descend(m, type_dir, name, PLAT_ERROR_RESOURCE_NAME_NOT_FOUND, {0}, dir);
}

// The entries of the directory of one resource (type and name): one per
// language.
uint32_t language_entries(const plat_module *m, const plat_res_id &type, const plat_res_id &name,
                          std::vector<pe_dir_entry> *out) {
  uint32_t dir = 0;
  const uint32_t rc = name_directory(m, type, name, &dir);
  return rc != 0 ? rc : read_directory(m, dir, out);
}

}  // namespace

std::vector<uint16_t> pe_language_order(uint16_t language, uint16_t machine) {
  if (language != PLAT_LANG_NEUTRAL && language != PLAT_LANG_USER_DEFAULT &&
      language != PLAT_LANG_SYSTEM_DEFAULT)
    return {language};
  return {machine, static_cast<uint16_t>(machine & 0x3FF), PLAT_LANG_NEUTRAL,
          PLAT_LANG_USER_DEFAULT, PLAT_LANG_SYSTEM_DEFAULT, PLAT_LANG_EN_US, 0x09};
}

uint32_t plat_find_resource(plat_hmodule m, const plat_res_id &type, const plat_res_id &name,
                            uint16_t language, plat_resource *out) {
  if (out == nullptr) return PLAT_ERROR_INVALID_PARAMETER;
  std::vector<pe_dir_entry> langs;
  const uint32_t rc = language_entries(m, type, name, &langs);
  if (rc != 0) return rc;
  const std::vector<uint16_t> order = pe_language_order(language, m->user_language);
  const bool fallback = order.size() > 1;
  for (size_t step = 0; step < order.size(); ++step) {
    const uint16_t want = order[step];
    for (const pe_dir_entry &e : langs) {
      if (e.id.is_name || e.is_dir) continue;
      // A primary language alone (sublanguage 0) matches any of its
      // sublanguages in the fallback order.
      const bool match = e.id.id == want ||
                         (fallback && (want & 0xFC00) == 0 && want != 0 && (e.id.id & 0x3FF) == want);
      if (match) return read_data_entry(m, e.offset, e.id.id, out);
    }
  }
  if (fallback) {
    for (const pe_dir_entry &e : langs)
      if (!e.id.is_name && !e.is_dir) return read_data_entry(m, e.offset, e.id.id, out);
  }
  return PLAT_ERROR_RESOURCE_LANG_NOT_FOUND;
}

uint32_t plat_enum_resource_types(plat_hmodule m, std::vector<plat_res_id> *out) {
  if (m == nullptr) return PLAT_ERROR_INVALID_HANDLE;
  if (out == nullptr) return PLAT_ERROR_INVALID_PARAMETER;
  out->clear();
  if (m->res_rva == 0) return PLAT_ERROR_RESOURCE_DATA_NOT_FOUND;
  std::vector<pe_dir_entry> entries;
  const uint32_t rc = read_directory(m, 0, &entries);
  if (rc != 0) return rc;
  for (pe_dir_entry &e : entries) out->push_back(std::move(e.id));
  return 0;
}

uint32_t plat_enum_resource_names(plat_hmodule m, const plat_res_id &type,
                                  std::vector<plat_res_id> *out) {
  if (m == nullptr) return PLAT_ERROR_INVALID_HANDLE;
  if (out == nullptr) return PLAT_ERROR_INVALID_PARAMETER;
  out->clear();
  if (m->res_rva == 0) return PLAT_ERROR_RESOURCE_DATA_NOT_FOUND;
  uint32_t dir = 0;
  uint32_t rc = descend(m, 0, type, PLAT_ERROR_RESOURCE_TYPE_NOT_FOUND, {}, &dir);
  if (rc != 0) return rc;
  std::vector<pe_dir_entry> entries;
  rc = read_directory(m, dir, &entries);
  if (rc != 0) return rc;
  for (pe_dir_entry &e : entries) out->push_back(std::move(e.id));
  return 0;
}

uint32_t plat_enum_resource_languages(plat_hmodule m, const plat_res_id &type,
                                      const plat_res_id &name, std::vector<uint16_t> *out) {
  if (out == nullptr) return PLAT_ERROR_INVALID_PARAMETER;
  out->clear();
  std::vector<pe_dir_entry> entries;
  const uint32_t rc = language_entries(m, type, name, &entries);
  if (rc != 0) return rc;
  for (const pe_dir_entry &e : entries)
    if (!e.id.is_name) out->push_back(e.id.id);
  return 0;
}
