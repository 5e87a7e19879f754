#include "cvc_config_store.h"

#include <vector>

#include "fs/plat_path.h"
#include "registry/plat_registry.h"

namespace {

constexpr uint32_t kMaxValue = 8195;

bool read_value(const std::string &key, const std::string &name, bool text,
                std::string *out) {
  plat_hkey h = nullptr;
  if (plat_reg_open_key(PLAT_HKEY_LOCAL_MACHINE, key.c_str(), PLAT_KEY_READ,
                        &h) != PLAT_REG_OK)
    return false;
  // Values of any size: a first read into the usual buffer, and when the
  // value is larger, another into a buffer of the size reported.
  std::vector<char> buf(kMaxValue);
  uint32_t size = kMaxValue;
  uint32_t type = 0;
  long rc = plat_reg_query_value(h, name.c_str(), &type, buf.data(), &size);
  for (int tries = 0; rc == PLAT_REG_ERROR_MORE_DATA && tries < 4; ++tries) {
    buf.resize(size);
    rc = plat_reg_query_value(h, name.c_str(), &type, buf.data(), &size);
  }
  plat_reg_close_key(h);
  if (rc != PLAT_REG_OK || size == 0) return false;
  std::string v(buf.data(), size);
  if (text) {
    // stored text carries its terminator; cut at the first NUL
    size_t nul = v.find('\0');
    if (nul != std::string::npos) v.resize(nul);
    if (v.empty()) return false;
  }
  *out = std::move(v);
  return true;
}

bool write_value(const std::string &key, const std::string &name,
                 uint32_t type, const void *data, uint32_t size) {
  plat_hkey h = nullptr;
  if (plat_reg_create_key(PLAT_HKEY_LOCAL_MACHINE, key.c_str(), PLAT_KEY_WRITE,
                          &h, nullptr) != PLAT_REG_OK)
    return false;
  long rc = plat_reg_set_value(h, name.c_str(), type, data, size);
  plat_reg_close_key(h);
  return rc == PLAT_REG_OK;
}

}  // namespace

bool cvc_store_read_string(const std::string &key, const std::string &name,
                           std::string *out) {
  return read_value(key, name, true, out);
}

bool cvc_store_read_binary(const std::string &key, const std::string &name,
                           std::string *out) {
  return read_value(key, name, false, out);
}

bool cvc_store_write_string(const std::string &key, const std::string &name,
                            const std::string &value) {
  return write_value(key, name, PLAT_REG_SZ, value.c_str(),
                     static_cast<uint32_t>(value.size() + 1));
}

bool cvc_store_write_binary(const std::string &key, const std::string &name,
                            const std::string &value) {
  return write_value(key, name, PLAT_REG_BINARY, value.data(),
                     static_cast<uint32_t>(value.size()));
}

bool cvc_store_delete_value(const std::string &key, const std::string &name) {
  plat_hkey h = nullptr;
  long rc = plat_reg_open_key(PLAT_HKEY_LOCAL_MACHINE, key.c_str(),
                              PLAT_KEY_READ | PLAT_KEY_WRITE, &h);
  if (rc == PLAT_REG_ERROR_FILE_NOT_FOUND) return true;
  if (rc != PLAT_REG_OK) return false;
  rc = plat_reg_delete_value(h, name.c_str());
  plat_reg_close_key(h);
  return rc == PLAT_REG_OK || rc == PLAT_REG_ERROR_FILE_NOT_FOUND;
}

std::string cvc_native_path(const std::string &path) {
  return plat_path_to_native(path);
}

std::string cvc_expand_environment(const std::string &text) {
  return plat_expand_environment(text);
}
