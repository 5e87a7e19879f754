// .reg text files: import (parse the whole file, then apply it in one
// transaction) and export of a key tree.
//
// Error messages never quote the content of a line: a .reg file may carry
// secrets such as the API key.
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "registry/reg_internal.h"

namespace {

const char kHeader4[] = "REGEDIT4";
const char kHeader5[] = "Windows Registry Editor Version 5.00";
const char kHive[] = "HKEY_LOCAL_MACHINE";

// ---- text conversions -------------------------------------------------

void put_utf8(uint32_t cp, std::string *out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// UTF-16LE bytes (an even count) to UTF-8; unpaired surrogates become U+FFFD.
std::string utf16le_to_utf8(const uint8_t *p, size_t n) {
  std::string out;
  out.reserve(n / 2);
  size_t units = n / 2;
  for (size_t i = 0; i < units; ++i) {
    uint32_t u = p[2 * i] | (p[2 * i + 1] << 8);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      uint32_t v = p[2 * i + 2] | (p[2 * i + 3] << 8);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        put_utf8(0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00), &out);
        ++i;
        continue;
      }
    }
    put_utf8(u >= 0xD800 && u <= 0xDFFF ? 0xFFFD : u, &out);
  }
  return out;
}

// Decodes one UTF-8 sequence at p[i]; false when malformed.
bool next_utf8(const uint8_t *p, size_t n, size_t *i, uint32_t *cp) {
  uint8_t c = p[*i];
  size_t len = 0;
  uint32_t v = 0;
  if (c < 0x80) {
    *cp = c;
    ++*i;
    return true;
  }
  if ((c & 0xE0) == 0xC0) { len = 2; v = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { len = 3; v = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { len = 4; v = c & 0x07; }
  else return false;
  if (*i + len > n) return false;
  for (size_t k = 1; k < len; ++k) {
    uint8_t d = p[*i + k];
    if ((d & 0xC0) != 0x80) return false;
    v = (v << 6) | (d & 0x3F);
  }
  static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < kMin[len] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
  *cp = v;
  *i += len;
  return true;
}

bool valid_utf8(const uint8_t *p, size_t n) {
  uint32_t cp;
  for (size_t i = 0; i < n;)
    if (!next_utf8(p, n, &i, &cp)) return false;
  return true;
}

// UTF-8 to UTF-16LE bytes; a malformed byte becomes U+FFFD.
std::vector<uint8_t> utf8_to_utf16le(const uint8_t *p, size_t n) {
  std::vector<uint8_t> out;
  out.reserve(2 * n);
  auto unit = [&out](uint32_t u) {
    out.push_back(static_cast<uint8_t>(u & 0xFF));
    out.push_back(static_cast<uint8_t>(u >> 8));
  };
  for (size_t i = 0; i < n;) {
    uint32_t cp;
    if (!next_utf8(p, n, &i, &cp)) {
      cp = 0xFFFD;
      ++i;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

bool string_type(uint32_t type) {
  return type == PLAT_REG_SZ || type == PLAT_REG_EXPAND_SZ || type == PLAT_REG_MULTI_SZ;
}

// ---- import: parsing ---------------------------------------------------

struct reg_op {
  enum kind_t { KEY, DELETE_KEY, SET_VALUE, DELETE_VALUE } kind;
  uint32_t line;
  std::vector<std::string> path;  // KEY, DELETE_KEY
  std::string name;               // values
  uint32_t type = 0;
  std::vector<uint8_t> data;
};

class parser {
 public:
  parser(std::vector<std::string> lines, plat_reg_file_error *err)
      : lines_(std::move(lines)), err_(err) {}

  // Fills ops; PLAT_REG_ERROR_INVALID_DATA with err set on a fault.
  long run(std::vector<reg_op> *ops);

 private:
  long fail(uint32_t line, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
  long section(uint32_t line, const std::string &text);
  long value(size_t *index);
  long hex_list(size_t *index, size_t pos, std::vector<uint8_t> *out);
  bool quoted(const std::string &s, size_t *pos, std::string *out);

  std::vector<std::string> lines_;
  plat_reg_file_error *err_;
  bool version5_ = false;
  enum { NONE, KEY, DELETED } state_ = NONE;
  std::vector<reg_op> *ops_ = nullptr;
};

long parser::fail(uint32_t line, const char *fmt, ...) {
  if (err_ != nullptr) {
    err_->line = line;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(err_->message, sizeof(err_->message), fmt, ap);
    va_end(ap);
  }
  return PLAT_REG_ERROR_INVALID_DATA;
}

bool is_space(char c) { return c == ' ' || c == '\t'; }

size_t skip_space(const std::string &s, size_t pos) {
  while (pos < s.size() && is_space(s[pos])) ++pos;
  return pos;
}

// Nothing but blanks or a comment from pos on.
bool rest_blank(const std::string &s, size_t pos) {
  pos = skip_space(s, pos);
  return pos == s.size() || s[pos] == ';';
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool starts_with_nocase(const std::string &s, size_t pos, const char *prefix) {
  size_t n = std::strlen(prefix);
  return s.size() - pos >= n && strncasecmp(s.c_str() + pos, prefix, n) == 0;
}

long parser::run(std::vector<reg_op> *ops) {
  ops_ = ops;
  std::string head = lines_.empty() ? std::string() : lines_[0];
  while (!head.empty() && (is_space(head.back()))) head.pop_back();
  if (head == kHeader5)
    version5_ = true;
  else if (head != kHeader4)
    return fail(1, "the first line is not a REGEDIT4 or version 5.00 header");
  for (size_t i = 1; i < lines_.size(); ++i) {
    const std::string &l = lines_[i];
    size_t pos = skip_space(l, 0);
    if (pos == l.size() || l[pos] == ';') continue;
    long rc;
    if (l[pos] == '[')
      rc = section(static_cast<uint32_t>(i + 1), l.substr(pos));
    else if (l[pos] == '"' || l[pos] == '@')
      rc = value(&i);
    else
      rc = fail(static_cast<uint32_t>(i + 1), "a line must be a [section], a value or a comment");
    if (rc != PLAT_REG_OK) return rc;
  }
  return PLAT_REG_OK;
}

long parser::section(uint32_t line, const std::string &text) {
  size_t close = text.rfind(']');
  if (close == std::string::npos) return fail(line, "section without closing ']'");
  if (!rest_blank(text, close + 1))
    return fail(line, "text after the section's closing ']'");
  std::string inner = text.substr(1, close - 1);
  reg_op op{};
  op.line = line;
  op.kind = reg_op::KEY;
  if (!inner.empty() && inner[0] == '-') {
    op.kind = reg_op::DELETE_KEY;
    inner.erase(0, 1);
  }
  size_t slash = inner.find('\\');
  std::string hive = inner.substr(0, slash);
  if (strcasecmp(hive.c_str(), kHive) != 0 && strcasecmp(hive.c_str(), "HKLM") != 0) {
    static const char *const kOther[] = {"HKEY_CURRENT_USER", "HKCU", "HKEY_USERS", "HKU",
                                         "HKEY_CLASSES_ROOT", "HKCR", "HKEY_CURRENT_CONFIG",
                                         "HKCC", "HKEY_PERFORMANCE_DATA", "HKEY_DYN_DATA"};
    for (const char *o : kOther)
      if (strcasecmp(hive.c_str(), o) == 0)
        return fail(line, "only HKEY_LOCAL_MACHINE is supported, not %s", o);
    return fail(line, "section does not start with HKEY_LOCAL_MACHINE");
  }
  if (slash != std::string::npos) {
    std::string rest = inner.substr(slash + 1);
    if (rest.empty() || reg_split_path(rest.c_str(), &op.path) != PLAT_REG_OK || rest[0] == '\\')
      return fail(line, "key path has an empty or over-long component");
  }
  state_ = op.kind == reg_op::KEY ? KEY : DELETED;
  ops_->push_back(std::move(op));
  return PLAT_REG_OK;
}

// A quoted string at s[*pos] == '"' with \\ and \" escapes; *pos ends after
// the closing quote.
bool parser::quoted(const std::string &s, size_t *pos, std::string *out) {
  out->clear();
  for (size_t i = *pos + 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      *pos = i + 1;
      return true;
    }
    if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '\\' || s[i + 1] == '"')) c = s[++i];
    out->push_back(c);
  }
  return false;
}

long parser::value(size_t *index) {
  const uint32_t line = static_cast<uint32_t>(*index + 1);
  const std::string &l = lines_[*index];
  if (state_ == NONE) return fail(line, "value before any [section]");
  reg_op op{};
  op.line = line;
  size_t pos = skip_space(l, 0);
  if (l[pos] == '@') {
    ++pos;
  } else if (!quoted(l, &pos, &op.name)) {
    return fail(line, "value name without closing quote");
  }
  if (op.name.size() > REG_MAX_VALUE_NAME) return fail(line, "value name too long");
  pos = skip_space(l, pos);
  if (pos == l.size() || l[pos] != '=') return fail(line, "'=' expected after the value name");
  pos = skip_space(l, pos + 1);

  if (pos < l.size() && l[pos] == '-') {
    op.kind = reg_op::DELETE_VALUE;
    if (!rest_blank(l, pos + 1)) return fail(line, "text after '-'");
  } else if (pos < l.size() && l[pos] == '"') {
    op.kind = reg_op::SET_VALUE;
    op.type = PLAT_REG_SZ;
    std::string text;
    if (!quoted(l, &pos, &text)) return fail(line, "string data without closing quote");
    if (!rest_blank(l, pos)) return fail(line, "text after the string data");
    op.data.assign(text.begin(), text.end());
    op.data.push_back(0);
  } else if (starts_with_nocase(l, pos, "dword:")) {
    op.kind = reg_op::SET_VALUE;
    op.type = PLAT_REG_DWORD;
    pos += 6;
    uint32_t v = 0;
    size_t digits = 0;
    for (; pos < l.size() && hex_digit(l[pos]) >= 0; ++pos, ++digits)
      v = (v << 4) | static_cast<uint32_t>(hex_digit(l[pos]));
    if (digits == 0 || digits > 8 || !rest_blank(l, pos))
      return fail(line, "dword data must be 1 to 8 hex digits");
    for (int k = 0; k < 4; ++k) op.data.push_back(static_cast<uint8_t>(v >> (8 * k)));
  } else if (starts_with_nocase(l, pos, "hex")) {
    op.kind = reg_op::SET_VALUE;
    pos += 3;
    op.type = PLAT_REG_BINARY;
    if (pos < l.size() && l[pos] == '(') {
      uint32_t t = 0;
      size_t digits = 0;
      for (++pos; pos < l.size() && hex_digit(l[pos]) >= 0; ++pos, ++digits)
        t = (t << 4) | static_cast<uint32_t>(hex_digit(l[pos]));
      if (digits == 0 || digits > 8 || pos >= l.size() || l[pos] != ')')
        return fail(line, "hex(N) type must be 1 to 8 hex digits");
      ++pos;
      op.type = t;
    }
    if (pos >= l.size() || l[pos] != ':') return fail(line, "':' expected after hex");
    long rc = hex_list(index, pos + 1, &op.data);
    if (rc != PLAT_REG_OK) return rc;
    if (version5_ && string_type(op.type)) {
      if (op.data.size() % 2 != 0) return fail(line, "UTF-16 string data has an odd byte count");
      std::string s = utf16le_to_utf8(op.data.data(), op.data.size());
      op.data.assign(s.begin(), s.end());
    }
  } else {
    return fail(line, "value data must be a string, -, dword: or hex");
  }
  if (state_ == KEY) ops_->push_back(std::move(op));  // ignored in [-...]
  return PLAT_REG_OK;
}

// Comma-separated hex bytes from lines_[*index] at pos; a line ending in
// "\" continues on the next one (*index advances).
long parser::hex_list(size_t *index, size_t pos, std::vector<uint8_t> *out) {
  for (;;) {
    const std::string &l = lines_[*index];
    const uint32_t line = static_cast<uint32_t>(*index + 1);
    pos = skip_space(l, pos);
    if (pos == l.size() || l[pos] == ';') return PLAT_REG_OK;
    if (l[pos] == '\\' && rest_blank(l, pos + 1)) {
      if (++*index >= lines_.size()) return fail(line, "continuation at the end of the file");
      pos = 0;
      continue;
    }
    int hi = hex_digit(l[pos]);
    if (hi < 0) return fail(line, "hex byte expected");
    int lo = pos + 1 < l.size() ? hex_digit(l[pos + 1]) : -1;
    uint8_t b = static_cast<uint8_t>(hi);
    pos += 1;
    if (lo >= 0) {
      b = static_cast<uint8_t>((hi << 4) | lo);
      pos += 1;
    }
    out->push_back(b);
    pos = skip_space(l, pos);
    if (pos == l.size() || l[pos] == ';') return PLAT_REG_OK;
    if (l[pos] == ',') {
      ++pos;
      continue;
    }
    if (l[pos] == '\\' && rest_blank(l, pos + 1)) continue;
    return fail(line, "',' expected between hex bytes");
  }
}

// Reads a file and turns it into UTF-8 lines.
long read_lines(const char *path, std::vector<std::string> *lines, plat_reg_file_error *err) {
  auto fail = [err](long rc, const char *msg) {
    if (err != nullptr) {
      err->line = 0;
      snprintf(err->message, sizeof(err->message), "%s", msg);
    }
    return rc;
  };
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR)
      return fail(PLAT_REG_ERROR_FILE_NOT_FOUND, "file not found");
    return fail(errno == EACCES ? PLAT_REG_ERROR_ACCESS_DENIED : PLAT_REG_ERROR_READ_FAULT,
                "cannot open the file");
  }
  std::string raw;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return fail(PLAT_REG_ERROR_READ_FAULT, "cannot read the file");
    }
    if (n == 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  close(fd);

  std::string text;
  const auto *u = reinterpret_cast<const uint8_t *>(raw.data());
  if (raw.size() >= 2 && u[0] == 0xFF && u[1] == 0xFE) {
    if (raw.size() % 2 != 0)
      return fail(PLAT_REG_ERROR_INVALID_DATA, "UTF-16 file with an odd byte count");
    text = utf16le_to_utf8(u + 2, raw.size() - 2);
  } else if (raw.size() >= 2 && u[0] == 0xFE && u[1] == 0xFF) {
    return fail(PLAT_REG_ERROR_INVALID_DATA, "UTF-16 big-endian files are not supported");
  } else if (raw.size() >= 3 && u[0] == 0xEF && u[1] == 0xBB && u[2] == 0xBF) {
    text = raw.substr(3);
  } else {
    text = std::move(raw);
  }
  lines->clear();
  std::string cur;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      lines->push_back(std::move(cur));
      cur.clear();
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) lines->push_back(std::move(cur));
  return PLAT_REG_OK;
}

// ---- export --------------------------------------------------------------

class writer {
 public:
  writer(reg_store *s, bool version5) : s_(s), version5_(version5) {}
  long key(int64_t id, const std::string &path);
  std::string out;

 private:
  void quoted(const std::string &t);
  void value(const std::string &name, uint32_t type, const std::vector<uint8_t> &d);
  reg_store *s_;
  bool version5_;
};

void writer::quoted(const std::string &t) {
  out.push_back('"');
  for (char c : t) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

void writer::value(const std::string &name, uint32_t type, const std::vector<uint8_t> &d) {
  size_t start = out.size();
  if (name.empty())
    out.push_back('@');
  else
    quoted(name);
  out.push_back('=');

  // A string goes out quoted only when reading it back gives the same
  // bytes: one terminating NUL, no other NUL, no line break.
  if (type == PLAT_REG_SZ && !d.empty() && d.back() == 0 &&
      std::memchr(d.data(), 0, d.size() - 1) == nullptr &&
      std::memchr(d.data(), '\n', d.size()) == nullptr &&
      std::memchr(d.data(), '\r', d.size()) == nullptr &&
      (!version5_ || valid_utf8(d.data(), d.size() - 1))) {
    quoted(std::string(d.begin(), d.end() - 1));
    out.append("\r\n");
    return;
  }
  if (type == PLAT_REG_DWORD && d.size() == 4) {
    char buf[16];
    uint32_t v = d[0] | (d[1] << 8) | (d[2] << 16) | (static_cast<uint32_t>(d[3]) << 24);
    snprintf(buf, sizeof(buf), "dword:%08x", v);
    out.append(buf);
    out.append("\r\n");
    return;
  }
  if (type == PLAT_REG_BINARY) {
    out.append("hex:");
  } else {
    char buf[24];
    snprintf(buf, sizeof(buf), "hex(%x):", type);
    out.append(buf);
  }
  std::vector<uint8_t> bytes = version5_ && string_type(type) ? utf8_to_utf16le(d.data(), d.size()) : d;
  // Lines wrap before 80 columns, continued with "\" and two spaces.
  size_t col = out.size() - start;
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < bytes.size(); ++i) {
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 15]);
    col += 2;
    if (i + 1 < bytes.size()) {
      out.push_back(',');
      ++col;
      if (col >= 76) {
        out.append("\\\r\n  ");
        col = 2;
      }
    }
  }
  out.append("\r\n");
}

long writer::key(int64_t id, const std::string &path) {
  out.push_back('[');
  out.append(kHive);
  if (!path.empty()) {
    out.push_back('\\');
    out.append(path);
  }
  out.append("]\r\n");
  std::string name;
  uint32_t type = 0;
  std::vector<uint8_t> data;
  long rc;
  for (uint32_t i = 0; (rc = reg_value_enum(s_, id, i, &name, &type, &data)) == PLAT_REG_OK; ++i)
    value(name, type, data);
  if (rc != PLAT_REG_ERROR_NO_MORE_ITEMS) return rc;
  out.append("\r\n");
  for (uint32_t i = 0; (rc = reg_key_enum(s_, id, i, &name)) == PLAT_REG_OK; ++i) {
    int64_t child = 0;
    rc = reg_key_child(s_, id, name, &child);
    if (rc == PLAT_REG_OK) rc = key(child, path.empty() ? name : path + "\\" + name);
    if (rc != PLAT_REG_OK) return rc;
  }
  return rc == PLAT_REG_ERROR_NO_MORE_ITEMS ? PLAT_REG_OK : rc;
}

long write_file(const char *path, const std::string &data) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return PLAT_REG_ERROR_FILE_NOT_FOUND;
    return errno == EACCES || errno == EPERM ? PLAT_REG_ERROR_ACCESS_DENIED
                                             : PLAT_REG_ERROR_WRITE_FAULT;
  }
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return PLAT_REG_ERROR_WRITE_FAULT;
    }
    done += static_cast<size_t>(n);
  }
  return close(fd) == 0 ? PLAT_REG_OK : PLAT_REG_ERROR_WRITE_FAULT;
}

}  // namespace

long plat_reg_import_file(const char *path, plat_hkey hive_root, plat_reg_file_error *err) {
  if (err != nullptr) {
    err->line = 0;
    err->message[0] = '\0';
  }
  if (path == nullptr) return PLAT_REG_ERROR_INVALID_PARAMETER;
  std::vector<std::string> lines;
  long rc = read_lines(path, &lines, err);
  if (rc != PLAT_REG_OK) return rc;
  std::vector<reg_op> ops;
  rc = parser(std::move(lines), err).run(&ops);
  if (rc != PLAT_REG_OK) return rc;

  std::lock_guard<std::mutex> g(reg_lock());
  reg_ref ref;
  rc = reg_ref_get(hive_root, &ref);
  if (rc == PLAT_REG_OK && (ref.access & PLAT_KEY_SET_VALUE) == 0)
    rc = PLAT_REG_ERROR_ACCESS_DENIED;
  reg_txn t(ref.store);
  if (rc == PLAT_REG_OK) rc = t.begin(true);
  if (rc == PLAT_REG_OK) rc = reg_key_exists(ref.store, ref.id);
  if (rc != PLAT_REG_OK) {
    if (err != nullptr) snprintf(err->message, sizeof(err->message), "cannot open the hive (error %ld)", rc);
    return rc;
  }
  int64_t cur = 0;
  for (const reg_op &op : ops) {
    switch (op.kind) {
      case reg_op::KEY: {
        bool created = false;
        rc = reg_walk_create(ref.store, ref.id, op.path, &cur, &created);
        break;
      }
      case reg_op::DELETE_KEY: {
        int64_t id = 0;
        rc = reg_walk(ref.store, ref.id, op.path, &id);
        if (rc == PLAT_REG_OK) rc = reg_key_remove(ref.store, id, id == ref.id);
        else if (rc == PLAT_REG_ERROR_FILE_NOT_FOUND) rc = PLAT_REG_OK;
        break;
      }
      case reg_op::SET_VALUE:
        rc = reg_value_put(ref.store, cur, op.name, op.type, op.data.data(),
                           static_cast<uint32_t>(op.data.size()));
        break;
      case reg_op::DELETE_VALUE:
        rc = reg_value_remove(ref.store, cur, op.name);
        if (rc == PLAT_REG_ERROR_FILE_NOT_FOUND) rc = PLAT_REG_OK;
        break;
    }
    if (rc != PLAT_REG_OK) {
      if (err != nullptr) {
        err->line = op.line;
        snprintf(err->message, sizeof(err->message), "cannot apply the line (error %ld)", rc);
      }
      return rc;
    }
  }
  return t.commit();
}

long plat_reg_export(plat_hkey key, const char *subkey, const char *path, bool version5) {
  if (path == nullptr) return PLAT_REG_ERROR_INVALID_PARAMETER;
  std::string text;
  {
    std::lock_guard<std::mutex> g(reg_lock());
    reg_ref ref;
    long rc = reg_ref_get(key, &ref);
    if (rc != PLAT_REG_OK) return rc;
    const uint32_t need = PLAT_KEY_QUERY_VALUE | PLAT_KEY_ENUMERATE_SUB_KEYS;
    if ((ref.access & need) != need) return PLAT_REG_ERROR_ACCESS_DENIED;
    std::vector<std::string> parts;
    rc = reg_split_path(subkey, &parts);
    if (rc != PLAT_REG_OK) return rc;
    reg_txn t(ref.store);  // one snapshot for the whole tree
    rc = t.begin(false);
    int64_t id = 0;
    std::string key_path;
    if (rc == PLAT_REG_OK) rc = reg_walk(ref.store, ref.id, parts, &id);
    if (rc == PLAT_REG_OK) rc = reg_key_path(ref.store, id, &key_path);
    writer w(ref.store, version5);
    w.out.append(version5 ? kHeader5 : kHeader4);
    w.out.append("\r\n\r\n");
    if (rc == PLAT_REG_OK) rc = w.key(id, key_path);
    if (rc == PLAT_REG_OK) rc = t.commit();
    if (rc != PLAT_REG_OK) return rc;
    text = std::move(w.out);
  }
  if (!version5) return write_file(path, text);
  std::vector<uint8_t> wide = utf8_to_utf16le(reinterpret_cast<const uint8_t *>(text.data()), text.size());
  std::string file("\xFF\xFE", 2);
  file.append(reinterpret_cast<const char *>(wide.data()), wide.size());
  return write_file(path, file);
}
