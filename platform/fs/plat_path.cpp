#include "plat_path.h"

#include <cctype>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "plat_root.h"

namespace {

bool is_sep(char c) { return c == '\\' || c == '/'; }

bool is_letter(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

std::string slashes(std::string s) {
  for (char &c : s)
    if (c == '\\') c = '/';
  return s;
}

// The components of the part of a Windows path below its base, normalised
// the way Windows normalises a full path: either separator, no empty or "."
// components, ".." removes the previous component and stops at the base.
std::vector<std::string> components(std::string_view rest) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= rest.size()) {
    size_t j = i;
    while (j < rest.size() && !is_sep(rest[j])) ++j;
    std::string_view c = rest.substr(i, j - i);
    if (c == "..") {
      if (!out.empty()) out.pop_back();
    } else if (!c.empty() && c != ".") {
      out.emplace_back(c);
    }
    i = j + 1;
  }
  return out;
}

// base followed by the components, each one taking the case of the entry
// that exists (exact name first), the asked case from the first missing one.
std::string resolve(const std::string &base, const std::vector<std::string> &parts) {
  std::string cur = base;
  bool exists = true;
  for (const std::string &part : parts) {
    std::string name = part;
    if (exists) {
      std::string found = plat_find_name_nocase(cur, part, false);
      if (found.empty()) {
        exists = false;
      } else {
        name = found;
      }
    }
    if (cur != "/") cur += '/';
    cur += name;
  }
  return cur;
}

// Translates "\\host\share\rest" given the part after the leading "\\".
bool translate_unc(std::string_view unc, plat_path_target *t) {
  size_t host_end = 0;
  while (host_end < unc.size() && !is_sep(unc[host_end])) ++host_end;
  std::string address = plat_host_address(unc.substr(0, host_end));
  if (address.empty()) return false;
  std::string root = plat_host_root(address);
  t->host = address;
  t->host_root = root;
  std::string_view after = host_end < unc.size() ? unc.substr(host_end + 1) : std::string_view();
  size_t share_end = 0;
  while (share_end < after.size() && !is_sep(after[share_end])) ++share_end;
  std::string_view share = after.substr(0, share_end);
  std::string_view rest = share_end < after.size() ? after.substr(share_end) : std::string_view();
  if (share.empty()) {
    t->kind = PLAT_PATH_HOST;
    t->native = root;
  } else if (share.size() == 2 && is_letter(share[0]) && share[1] == '$') {
    t->kind = PLAT_PATH_HOST_DRIVE;
    t->native = resolve(root + "/" + std::string(1, ascii_lower(share[0])), components(rest));
  } else if (iequal(share, "IPC$")) {
    t->kind = PLAT_PATH_HOST_IPC;
    t->native = resolve(root + "/ipc", components(rest));
  } else {
    t->kind = PLAT_PATH_HOST_SHARE;
    std::vector<std::string> parts = components(rest);
    parts.insert(parts.begin(), std::string(share));
    t->native = resolve(root + "/shares", parts);
  }
  return true;
}

bool is_drive_path(std::string_view p) {
  return p.size() >= 2 && is_letter(p[0]) && p[1] == ':';
}

void translate_drive(std::string_view p, plat_path_target *t) {
  t->kind = PLAT_PATH_DRIVE;
  t->native = resolve(plat_machine_root() + "/" + std::string(1, ascii_lower(p[0])),
                      components(p.substr(2)));
}

}  // namespace

plat_path_target plat_path_translate(const std::string &path) {
  plat_path_target t;
  std::string_view p(path);
  if (iequal(p, "NUL") || iequal(p, "\\\\.\\NUL")) {
    t.kind = PLAT_PATH_NULL_DEVICE;
    t.native = "/dev/null";
    return t;
  }
  if (p.size() >= 4 && p.substr(0, 4) == "\\\\?\\") {
    // Extended-length forms: \\?\X:\... and \\?\UNC\host\share\...
    std::string_view inner = p.substr(4);
    if (is_drive_path(inner)) {
      translate_drive(inner, &t);
      return t;
    }
    if (inner.size() >= 4 && iequal(inner.substr(0, 3), "UNC") && is_sep(inner[3]) &&
        translate_unc(inner.substr(4), &t))
      return t;
    t = plat_path_target();
    t.native = slashes(std::string(inner));
    return t;
  }
  if (is_drive_path(p)) {
    translate_drive(p, &t);
    return t;
  }
  if (p.size() > 2 && p[0] == '\\' && p[1] == '\\' && translate_unc(p.substr(2), &t)) return t;
  t = plat_path_target();
  t.native = slashes(path);
  return t;
}

std::string plat_path_to_native(const std::string &path) {
  return plat_path_translate(path).native;
}

std::string plat_expand_environment(const std::string &text) {
  static const struct {
    const char *name;
    const char *value;
  } kFolders[] = {
      {"CommonProgramFiles", "C:\\Program Files\\Common Files"},
      {"CommonProgramFiles(x86)", "C:\\Program Files (x86)\\Common Files"},
      {"CommonProgramW6432", "C:\\Program Files\\Common Files"},
      {"ProgramFiles", "C:\\Program Files"},
      {"ProgramFiles(x86)", "C:\\Program Files (x86)"},
      {"ProgramW6432", "C:\\Program Files"},
      {"SystemRoot", "C:\\Windows"},
      {"windir", "C:\\Windows"},
      {"SystemDrive", "C:"},
      {"ProgramData", "C:\\ProgramData"},
      {"ALLUSERSPROFILE", "C:\\ProgramData"},
  };
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t start = text.find('%', i);
    if (start == std::string::npos) break;
    size_t end = text.find('%', start + 1);
    if (end == std::string::npos) break;
    out.append(text, i, start - i);
    std::string name = text.substr(start + 1, end - start - 1);
    const char *value = nullptr;
    for (const auto &f : kFolders)
      if (iequal(f.name, name)) value = f.value;
    if (value == nullptr && !name.empty()) value = std::getenv(name.c_str());
    if (value != nullptr) {
      out += value;
    } else {
      out.append(text, start, end - start + 1);
    }
    i = end + 1;
  }
  out.append(text, i, std::string::npos);
  return out;
}
