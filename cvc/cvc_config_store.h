// Registry values of the configuration (under HKEY_LOCAL_MACHINE) and the
// path helpers the configuration uses.
#pragma once

#include <string>

// Reads a value into text: false when the key or value is missing, empty,
// unreadable or larger than 8195 bytes. Strings lose their terminator.
bool cvc_store_read_string(const std::string &key, const std::string &name,
                           std::string *out);
bool cvc_store_read_binary(const std::string &key, const std::string &name,
                           std::string *out);
// Writes a value (creating the key when missing): REG_SZ with terminator,
// or REG_BINARY.
bool cvc_store_write_string(const std::string &key, const std::string &name,
                            const std::string &value);
bool cvc_store_write_binary(const std::string &key, const std::string &name,
                            const std::string &value);
// Deletes a value; a value that is already missing counts as deleted.
bool cvc_store_delete_value(const std::string &key, const std::string &name);

// Windows path to a path of this host.
std::string cvc_native_path(const std::string &path);
std::string cvc_expand_environment(const std::string &text);
