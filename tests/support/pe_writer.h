// Test fixtures for modules: a small PE32/PE32+ writer with a resource
// section (for malformed variants, whose offsets it reports), a message
// table writer, and the MinGW tools that build real resource-only DLLs from
// .mc/.rc sources. Header-only.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace pe_fixture {

inline void put16(std::vector<uint8_t> &b, size_t at, uint32_t v) {
  if (b.size() < at + 2) b.resize(at + 2);
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void put32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
  if (b.size() < at + 4) b.resize(at + 4);
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A resource type or name: a number, or a name when text is not empty.
struct res_key {
  uint16_t id = 0;
  std::u16string text;
  bool operator<(const res_key &o) const {
    if (text.empty() != o.text.empty()) return !text.empty();  // names first
    return text.empty() ? id < o.id : text < o.text;
  }
};

struct resource {
  res_key type, name;
  uint16_t language;
  std::vector<uint8_t> data;
};

// Where the writer put things (file offsets).
struct layout {
  size_t rsrc = 0;                   // start of the resource section
  size_t root = 0;                   // root directory
  std::vector<size_t> type_dirs;     // one per type, in order
  std::vector<size_t> lang_dirs;     // one per (type, name), in order
  std::vector<size_t> data_entries;  // one per resource, in order
  std::vector<size_t> data;          // one per resource, in order
  size_t e_lfanew_at = 0x3C;
  size_t resource_dir_entry = 0;     // the optional header's resource directory entry
};

constexpr uint32_t kRsrcVa = 0x1000;
constexpr uint32_t kRsrcFile = 0x200;

// A PE32 (or PE32+) image with one section, .rsrc, holding the resources.
inline std::vector<uint8_t> write_pe(std::vector<resource> res, bool pe32_plus = false,
                                     layout *out = nullptr) {
  layout l;
  std::map<res_key, std::map<res_key, std::map<uint16_t, size_t>>> tree;
  for (size_t i = 0; i < res.size(); ++i) tree[res[i].type][res[i].name][res[i].language] = i;
  // Section contents, offsets relative to the section.
  std::vector<uint8_t> s;
  std::vector<std::pair<size_t, std::u16string>> name_fixups;  // entry -> name
  std::vector<std::pair<size_t, size_t>> data_fixups;         // data entry -> resource
  auto dir = [&](size_t at, const std::vector<res_key> &keys) {
    size_t named = 0;
    for (const res_key &k : keys) named += !k.text.empty();
    put16(s, at + 12, static_cast<uint32_t>(named));
    put16(s, at + 14, static_cast<uint32_t>(keys.size() - named));
    s.resize(at + 16 + 8 * keys.size());
  };
  size_t at = 0;
  std::vector<res_key> types;
  for (auto &t : tree) types.push_back(t.first);
  dir(0, types);
  at = s.size();
  size_t ti = 0;
  std::vector<size_t> order;
  for (auto &t : tree) {
    const size_t tdir = at;
    std::vector<res_key> names;
    for (auto &n : t.second) names.push_back(n.first);
    dir(tdir, names);
    put32(s, 16 + 8 * ti + 4, 0x80000000u | static_cast<uint32_t>(tdir));
    if (!t.first.text.empty()) name_fixups.push_back({16 + 8 * ti, t.first.text});
    else put32(s, 16 + 8 * ti, t.first.id);
    l.type_dirs.push_back(tdir);
    at = s.size();
    size_t ni = 0;
    for (auto &n : t.second) {
      const size_t ldir = at;
      std::vector<res_key> langs;
      for (auto &g : n.second) langs.push_back(res_key{g.first, {}});
      dir(ldir, langs);
      put32(s, tdir + 16 + 8 * ni + 4, 0x80000000u | static_cast<uint32_t>(ldir));
      if (!n.first.text.empty()) name_fixups.push_back({tdir + 16 + 8 * ni, n.first.text});
      else put32(s, tdir + 16 + 8 * ni, n.first.id);
      l.lang_dirs.push_back(ldir);
      at = s.size();
      size_t li = 0;
      for (auto &g : n.second) {
        put32(s, ldir + 16 + 8 * li, g.first);
        data_fixups.push_back({ldir + 16 + 8 * li + 4, g.second});
        order.push_back(g.second);
        ++li;
      }
      ++ni;
    }
    ++ti;
  }
  for (auto &f : name_fixups) {
    const size_t pos = s.size();
    put32(s, f.first, 0x80000000u | static_cast<uint32_t>(pos));
    put16(s, pos, static_cast<uint32_t>(f.second.size()));
    for (size_t k = 0; k < f.second.size(); ++k) put16(s, pos + 2 + 2 * k, f.second[k]);
    s.resize((s.size() + 3) & ~size_t{3});
  }
  std::vector<size_t> entry_of(res.size()), data_of(res.size());
  for (auto &f : data_fixups) {
    const size_t e = s.size();
    put32(s, f.first, static_cast<uint32_t>(e));
    s.resize(e + 16);
    entry_of[f.second] = e;
  }
  for (size_t i = 0; i < res.size(); ++i) {
    const size_t d = s.size();
    s.insert(s.end(), res[i].data.begin(), res[i].data.end());
    s.resize((s.size() + 7) & ~size_t{7});
    put32(s, entry_of[i], kRsrcVa + static_cast<uint32_t>(d));
    put32(s, entry_of[i] + 4, static_cast<uint32_t>(res[i].data.size()));
    data_of[i] = d;
  }
  for (size_t i : order) {
    l.data_entries.push_back(kRsrcFile + entry_of[i]);
    l.data.push_back(kRsrcFile + data_of[i]);
  }
  s.resize((s.size() + 0x1FF) & ~size_t{0x1FF});
  // Headers.
  std::vector<uint8_t> b(kRsrcFile, 0);
  b[0] = 'M';
  b[1] = 'Z';
  put32(b, 0x3C, 0x40);
  put32(b, 0x40, 0x00004550);
  const size_t coff = 0x44;
  const uint32_t opt_size = pe32_plus ? 240 : 224;
  put16(b, coff, pe32_plus ? 0x8664 : 0x14c);
  put16(b, coff + 2, 1);
  put16(b, coff + 16, opt_size);
  put16(b, coff + 18, 0x2102);
  const size_t opt = coff + 20;
  put16(b, opt, pe32_plus ? 0x20b : 0x10b);
  const size_t dirs = opt + (pe32_plus ? 112 : 96);
  put32(b, opt + (pe32_plus ? 108 : 92), 16);
  put32(b, dirs + 16, kRsrcVa);
  put32(b, dirs + 20, static_cast<uint32_t>(s.size()));
  l.resource_dir_entry = dirs + 16;
  const size_t sec = opt + opt_size;
  std::memcpy(&b[sec], ".rsrc", 5);
  put32(b, sec + 8, static_cast<uint32_t>(s.size()));
  put32(b, sec + 12, kRsrcVa);
  put32(b, sec + 16, static_cast<uint32_t>(s.size()));
  put32(b, sec + 20, kRsrcFile);
  b.resize(kRsrcFile);
  b.insert(b.end(), s.begin(), s.end());
  l.rsrc = kRsrcFile;
  l.root = kRsrcFile;
  for (size_t &t : l.type_dirs) t += kRsrcFile;
  for (size_t &t : l.lang_dirs) t += kRsrcFile;
  if (out != nullptr) *out = l;
  return b;
}

// One message: ANSI (flags 0) or UTF-16 (flags 1) text with terminator.
struct message {
  uint16_t flags;
  std::u16string text;
};
struct message_block {
  uint32_t low;
  std::vector<message> messages;
};

// A MESSAGE_RESOURCE_DATA; block_at receives each block's entries offset.
inline std::vector<uint8_t> write_message_table(const std::vector<message_block> &blocks,
                                                std::vector<size_t> *block_at = nullptr) {
  std::vector<uint8_t> b;
  put32(b, 0, static_cast<uint32_t>(blocks.size()));
  size_t at = 4 + 12 * blocks.size();
  b.resize(at);
  for (size_t i = 0; i < blocks.size(); ++i) {
    put32(b, 4 + 12 * i, blocks[i].low);
    put32(b, 8 + 12 * i, blocks[i].low + static_cast<uint32_t>(blocks[i].messages.size()) - 1);
    put32(b, 12 + 12 * i, static_cast<uint32_t>(at));
    if (block_at != nullptr) block_at->push_back(at);
    for (const message &m : blocks[i].messages) {
      std::vector<uint8_t> text;
      if (m.flags == 1) {
        for (char16_t c : m.text) {
          text.push_back(static_cast<uint8_t>(c));
          text.push_back(static_cast<uint8_t>(c >> 8));
        }
        text.push_back(0);
        text.push_back(0);
      } else {
        for (char16_t c : m.text) text.push_back(static_cast<uint8_t>(c));
        text.push_back(0);
      }
      while ((text.size() + 4) % 4) text.push_back(0);
      put16(b, at, static_cast<uint32_t>(text.size() + 4));
      put16(b, at + 2, m.flags);
      b.insert(b.end(), text.begin(), text.end());
      at = b.size();
    }
  }
  return b;
}

inline void write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

// --- MinGW ---------------------------------------------------------------------

inline bool have_mingw() {
  return access("/usr/bin/i686-w64-mingw32-windmc", X_OK) == 0 &&
         access("/usr/bin/x86_64-w64-mingw32-ld", X_OK) == 0;
}

inline int run_in(const std::string &dir, const std::vector<std::string> &argv) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    if (freopen("/dev/null", "w", stdout) == nullptr) _exit(126);
    std::vector<char *> a;
    for (const std::string &s : argv) a.push_back(const_cast<char *>(s.c_str()));
    a.push_back(nullptr);
    execv(a[0], a.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Builds dir/<name>.dll from the .mc text: windmc (-U: UTF-16 entries, -A:
// ANSI entries), windres, ld --dll. arch "i686" (PE32) or "x86_64" (PE32+).
// Empty on failure.
inline std::string build_message_dll(const std::string &dir, const std::string &name,
                                     const std::string &mc_text, bool unicode,
                                     const std::string &arch = "i686") {
  std::ofstream(dir + "/" + name + ".mc", std::ios::binary) << mc_text;
  const std::string p = "/usr/bin/" + arch + "-w64-mingw32-";
  if (run_in(dir, {p + "windmc", unicode ? "-U" : "-A", "-C", "65001", "-h", ".", "-r", ".", name + ".mc"}) != 0 ||
      run_in(dir, {p + "windres", "--preprocessor=cpp", name + ".rc", "-O", "coff", "-o",
                   name + ".res.o"}) != 0 ||
      run_in(dir, {p + "ld", "--dll", "-e", "0", "-o", name + ".dll", name + ".res.o"}) != 0)
    return std::string();
  return dir + "/" + name + ".dll";
}

}  // namespace pe_fixture
