/*
 * Shared helpers for the cvsys commands: messages on stderr with a "cvsys: " prefix, checks and
 * creation of the machine root's folders, a yes/no prompt on stdin, texts for registry error
 * codes, ASCII case-insensitive comparison, and parsing of switches, numbers and hex bytes. The
 * root's location comes from plat_machine_root, and cvsys_require_root checks that it is a folder
 * holding registry.db before registry work starts. cvsys_fail always returns 1, so commands can
 * return its result directly as their exit status.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "cvsys.h"
#include "plat_root.h"

int cvsys_fail(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fputs("cvsys: ", stderr);
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
  va_end(ap);
  return 1;
}

void cvsys_warn(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fputs("cvsys: warning: ", stderr);
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
  va_end(ap);
}

std::string cvsys_root() { return plat_machine_root(); }

// Two checks with their own messages: the root must be a folder, and registry.db must exist inside
// it.
bool cvsys_require_root() {
  std::string root = cvsys_root();
  struct stat st;
  if (stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    cvsys_fail("machine root %s does not exist; run cvsys init", root.c_str());
    return false;
  }
  if (stat((root + "/registry.db").c_str(), &st) != 0) {
    cvsys_fail("machine root %s has no registry; run cvsys init", root.c_str());
    return false;
  }
  return true;
}

// Reads one line of at most 63 characters; yes only when the first character is y or Y, so "yes"
// and "Y" confirm while an empty line or end of input declines.
bool cvsys_confirm(const std::string &question) {
  printf("%s (Yes/No)? ", question.c_str());
  fflush(stdout);
  char answer[64];
  if (fgets(answer, sizeof(answer), stdin) == nullptr) {
    putchar('\n');
    return false;
  }
  return answer[0] == 'y' || answer[0] == 'Y';
}

// Creates the folder and any missing parents, like mkdir -p: "/a/b/c" makes /a, /a/b, then /a/b/c.
// An existing folder is success, an existing non-folder fails with ENOTDIR, and EEXIST from a
// concurrent creator counts as success when the path is now a folder.
bool cvsys_make_dirs(const std::string &dir, unsigned mode) {
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    errno = ENOTDIR;
    return false;
  }
  size_t slash = dir.find_last_of('/');
  // slash > 0 stops the recursion at the top level, so an absolute path never tries to create "/"
  // itself.
  if (slash != std::string::npos && slash > 0 && !cvsys_make_dirs(dir.substr(0, slash), mode))
    return false;
  if (mkdir(dir.c_str(), mode) == 0) return true;
  return errno == EEXIST && stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Known codes give the text with the number, e.g. "access denied (error N)"; any other code gives
// just "error N".
std::string cvsys_reg_error_text(long code) {
  const char *text = nullptr;
  switch (code) {
    case PLAT_REG_ERROR_FILE_NOT_FOUND: text = "the key or value does not exist"; break;
    case PLAT_REG_ERROR_ACCESS_DENIED: text = "access denied"; break;
    case PLAT_REG_ERROR_INVALID_HANDLE: text = "invalid handle"; break;
    case PLAT_REG_ERROR_INVALID_DATA: text = "invalid data"; break;
    case PLAT_REG_ERROR_WRITE_FAULT: text = "the file could not be written"; break;
    case PLAT_REG_ERROR_READ_FAULT: text = "the file could not be read"; break;
    case PLAT_REG_ERROR_BAD_NETPATH: text = "the host has no machine root"; break;
    case PLAT_REG_ERROR_INVALID_PARAMETER: text = "invalid name"; break;
    case PLAT_REG_ERROR_BUSY: text = "the registry stayed locked"; break;
    case PLAT_REG_ERROR_BADDB: text = "the registry file is not a registry"; break;
    case PLAT_REG_ERROR_BADKEY: text = "the registry store failed"; break;
    case PLAT_REG_ERROR_KEY_DELETED: text = "the key was deleted"; break;
    default: break;
  }
  char buf[160];
  if (text != nullptr)
    snprintf(buf, sizeof(buf), "%s (error %ld)", text, code);
  else
    snprintf(buf, sizeof(buf), "error %ld", code);
  return buf;
}

// Folds only A to Z, so other bytes must match exactly; the strings are equal only when both end
// at the same place.
bool cvsys_iequal(const std::string &a, const char *b) {
  size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return i == a.size() && b[i] == '\0';
}

std::string cvsys_upper(std::string s) {
  for (char &c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

// Each word from index from on that starts with "/", "-" or "--" is a switch, stored uppercase
// without its prefix; names listed in flags (uppercase) take no value, every other switch takes
// the next word even if it looks like a switch; all other words go to words in order.
bool cvsys_parse_switches(const cvsys_args &args, size_t from, const std::vector<std::string> &flags,
                          cvsys_switches *out) {
  for (size_t i = from; i < args.size(); ++i) {
    const std::string &a = args[i];
    if (a.size() > 1 && (a[0] == '/' || a[0] == '-')) {
      const std::string name = cvsys_upper(a.substr(a[1] == '-' ? 2 : 1));
      bool flag = false;
      for (const std::string &f : flags) flag = flag || f == name;
      if (flag) {
        out->values.emplace(name, "");
        continue;
      }
      if (i + 1 >= args.size()) {
        cvsys_fail("switch %s needs a value", a.c_str());
        return false;
      }
      out->values.emplace(name, args[++i]);
    } else {
      out->words.push_back(a);
    }
  }
  return true;
}

// Base 0 follows the prefix: "0x10" is 16, "010" is octal 8, "10" is 10. A leading '-' is rejected
// because strtoull would wrap it to a huge value; overflow, trailing text or a value above max
// also fail.
bool cvsys_parse_number(const std::string &s, uint64_t max, uint64_t *out) {
  if (s.empty() || s[0] == '-') return false;
  char *end = nullptr;
  errno = 0;
  const unsigned long long v = strtoull(s.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || v > max) return false;
  *out = v;
  return true;
}

// Whitespace and commas are dropped, then pairs of hex digits become bytes, e.g. "de ad,be" gives
// DE AD BE; an odd digit count fails. Bytes are appended to out, and a bad pair found later leaves
// the earlier ones there.
bool cvsys_parse_hex(const std::string &s, std::vector<uint8_t> *out) {
  std::string digits;
  for (char c : s)
    if (!isspace(static_cast<unsigned char>(c)) && c != ',') digits += c;
  if (digits.size() % 2 != 0) return false;
  for (size_t i = 0; i < digits.size(); i += 2) {
    if (!isxdigit(static_cast<unsigned char>(digits[i])) || !isxdigit(static_cast<unsigned char>(digits[i + 1])))
      return false;
    out->push_back(static_cast<uint8_t>(strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
  }
  return true;
}
