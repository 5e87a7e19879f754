#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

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

bool cvsys_make_dirs(const std::string &dir, unsigned mode) {
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    errno = ENOTDIR;
    return false;
  }
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !cvsys_make_dirs(dir.substr(0, slash), mode))
    return false;
  if (mkdir(dir.c_str(), mode) == 0) return true;
  return errno == EEXIST && stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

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
