// Splitting a Windows command line into arguments (see plat_proc.h).
#include <cstring>

#include "plat_proc.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::vector<std::string> plat_command_line_to_argv(const char *line) {
  std::vector<std::string> out;
  if (line == nullptr || *line == '\0') return out;
  const char *s = line;

  // The program: no escapes, quotes only delimit.
  std::string first;
  if (*s == '"') {
    ++s;
    while (*s != '\0' && *s != '"') first += *s++;
    if (*s == '"') ++s;
  } else {
    while (*s != '\0' && !is_blank(*s)) first += *s++;
  }
  out.push_back(first);

  // The arguments. `quotes` counts the quote characters of the current run
  // modulo 3: 1 means inside a quoted part; a third quote in a row is a
  // literal one; a run that leaves 2 has closed the part.
  for (;;) {
    while (is_blank(*s)) ++s;
    if (*s == '\0') break;
    std::string word;
    int quotes = 0;
    while (*s != '\0' && !(is_blank(*s) && quotes == 0)) {
      if (*s == '\\') {
        size_t n = 0;
        while (s[n] == '\\') ++n;
        if (s[n] != '"') {
          word.append(n, '\\');
          s += n;
          continue;
        }
        word.append(n / 2, '\\');
        s += n;
        if (n % 2 == 1) {
          word += '"';
          ++s;
          continue;
        }
        // An even run: the quote below is a delimiter.
      }
      if (*s == '"') {
        ++quotes;
        ++s;
        while (*s == '"') {
          if (++quotes == 3) {
            word += '"';
            quotes = 0;
          }
          ++s;
        }
        if (quotes == 2) quotes = 0;
        continue;
      }
      word += *s++;
    }
    out.push_back(word);
  }
  return out;
}
