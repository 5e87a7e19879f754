// Registry values as the reg command shows and takes them: type names,
// data given on the command line, data shown by a query.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "registry/plat_registry.h"

struct cvsys_value {
  uint32_t type = PLAT_REG_NONE;
  std::vector<uint8_t> data;
};

// Strings are stored as the 8-bit registry functions store them: UTF-8 with
// a terminating NUL.
cvsys_value cvsys_value_string(uint32_t type, const std::string &text);
cvsys_value cvsys_value_dword(uint32_t n);

// The types a value can be given: REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ,
// REG_BINARY, REG_DWORD, REG_QWORD, REG_NONE (any case). False otherwise.
bool cvsys_type_from_name(const std::string &name, uint32_t *type);
// The name of a type ("REG_SZ"); types without a name show as "0x%X".
std::string cvsys_type_name(uint32_t type);

// Data text to value bytes:
//   REG_SZ, REG_EXPAND_SZ   the text
//   REG_MULTI_SZ            strings separated by the two characters "\0", or
//                           by separator when it is not 0; one trailing
//                           separator is allowed, an empty string in the
//                           list is not
//   REG_DWORD, REG_QWORD    decimal, or hexadecimal after "0x"
//   REG_BINARY, REG_NONE    hexadecimal digits, two per byte
// False with *error set when the text is not data of that type.
bool cvsys_value_parse(uint32_t type, const std::string &text, char separator,
                       cvsys_value *out, std::string *error);

// Data as a query shows it: strings up to their NUL, string lists joined
// with "\0", numbers as 0x followed by lower-case hex, anything else (and a
// number of the wrong size) as upper-case hex digits.
std::string cvsys_value_format(const cvsys_value &v);
