// Key handles and the key and value functions of the registry API.
#include <unistd.h>

#include <cstring>
#include <unordered_set>

#include "plat_root.h"
#include "registry/reg_internal.h"

struct plat_hkey_s {
  reg_store *store;
  int64_t id;
  uint32_t access;
};

namespace {

constexpr uint32_t kGenericRead = 0x80000000u;
constexpr uint32_t kGenericWrite = 0x40000000u;
constexpr uint32_t kGenericAll = 0x10000000u;
constexpr uint32_t kMaximumAllowed = 0x02000000u;
constexpr uint32_t kDelete = 0x00010000u;
constexpr uint32_t kWriteRights = PLAT_KEY_SET_VALUE | PLAT_KEY_CREATE_SUB_KEY;

std::unordered_set<plat_hkey> &handle_table() {
  static std::unordered_set<plat_hkey> t;
  return t;
}

std::string name_of(const char *name) { return name != nullptr ? std::string(name) : std::string(); }

// Copies a name into a caller's buffer with the enumeration size rules.
long copy_name(const std::string &n, char *buf, uint32_t *size) {
  if (buf == nullptr || size == nullptr) return PLAT_REG_ERROR_INVALID_PARAMETER;
  if (n.size() + 1 > *size) {
    *size = static_cast<uint32_t>(n.size() + 1);
    return PLAT_REG_ERROR_MORE_DATA;
  }
  std::memcpy(buf, n.data(), n.size());
  buf[n.size()] = '\0';
  *size = static_cast<uint32_t>(n.size());
  return PLAT_REG_OK;
}

// Copies value data with the query rules: null data asks for the size.
long copy_data(const std::vector<uint8_t> &d, void *data, uint32_t *size) {
  if (data == nullptr) {
    if (size != nullptr) *size = static_cast<uint32_t>(d.size());
    return PLAT_REG_OK;
  }
  if (size == nullptr) return PLAT_REG_ERROR_INVALID_PARAMETER;
  if (d.size() > *size) {
    *size = static_cast<uint32_t>(d.size());
    return PLAT_REG_ERROR_MORE_DATA;
  }
  if (!d.empty()) std::memcpy(data, d.data(), d.size());
  *size = static_cast<uint32_t>(d.size());
  return PLAT_REG_OK;
}

// Opens or creates parent\subkey and returns a new handle on it.
long open_or_create(plat_hkey parent, const char *subkey, uint32_t access, plat_hkey *out,
                    uint32_t *disposition, bool create) {
  if (out == nullptr) return PLAT_REG_ERROR_INVALID_PARAMETER;
  *out = nullptr;
  std::lock_guard<std::mutex> g(reg_lock());
  reg_ref ref;
  long rc = reg_ref_get(parent, &ref);
  if (rc != PLAT_REG_OK) return rc;
  std::vector<std::string> parts;
  rc = reg_split_path(subkey, &parts);
  if (rc != PLAT_REG_OK) return rc;
  access = reg_access_normalise(access);
  if ((access & kWriteRights) != 0 && ref.store->readonly) return PLAT_REG_ERROR_ACCESS_DENIED;

  int64_t id = 0;
  bool created = false;
  if (!create) {
    rc = reg_walk(ref.store, ref.id, parts, &id);
  } else {
    // Look first without the write lock: most creates find the key.
    rc = reg_walk(ref.store, ref.id, parts, &id);
    if (rc == PLAT_REG_ERROR_FILE_NOT_FOUND) {
      if ((ref.access & PLAT_KEY_CREATE_SUB_KEY) == 0) return PLAT_REG_ERROR_ACCESS_DENIED;
      reg_txn t(ref.store);
      rc = t.begin(true);
      if (rc == PLAT_REG_OK) rc = reg_walk_create(ref.store, ref.id, parts, &id, &created);
      if (rc == PLAT_REG_OK) rc = t.commit();
    }
  }
  if (rc != PLAT_REG_OK) return rc;
  if (disposition != nullptr)
    *disposition = created ? PLAT_REG_CREATED_NEW_KEY : PLAT_REG_OPENED_EXISTING_KEY;
  *out = reg_handle_new(ref.store, id, access);
  return PLAT_REG_OK;
}

// Resolves a handle and checks that it has one of the rights in need.
long ref_with(plat_hkey h, uint32_t need, reg_ref *ref) {
  long rc = reg_ref_get(h, ref);
  if (rc != PLAT_REG_OK) return rc;
  if ((ref->access & need) == 0) return PLAT_REG_ERROR_ACCESS_DENIED;
  return PLAT_REG_OK;
}

}  // namespace

reg_ref::~reg_ref() {
  if (owned) reg_store_release(store);
}

uint32_t reg_access_normalise(uint32_t access) {
  if (access & (kGenericAll | kMaximumAllowed)) access |= PLAT_KEY_ALL_ACCESS;
  if (access & kGenericRead) access |= PLAT_KEY_READ;
  if (access & kGenericWrite) access |= PLAT_KEY_WRITE;
  return access & ~(kGenericRead | kGenericWrite | kGenericAll | kMaximumAllowed |
                    PLAT_KEY_WOW64_64KEY | PLAT_KEY_WOW64_32KEY);
}

long reg_ref_get(plat_hkey h, reg_ref *ref) {
  if (h == PLAT_HKEY_LOCAL_MACHINE) {
    long rc = reg_store_acquire(plat_machine_root(), true, &ref->store);
    if (rc != PLAT_REG_OK) return rc;
    ref->owned = true;
    ref->id = REG_ROOT_ID;
    ref->access = ref->store->readonly ? PLAT_KEY_READ : PLAT_KEY_ALL_ACCESS;
    return PLAT_REG_OK;
  }
  if (h == nullptr || handle_table().count(h) == 0 || h->store->pid != getpid())
    return PLAT_REG_ERROR_INVALID_HANDLE;
  ref->store = h->store;
  ref->id = h->id;
  ref->access = h->access;
  return PLAT_REG_OK;
}

plat_hkey reg_handle_new(reg_store *s, int64_t id, uint32_t access) {
  auto *h = new plat_hkey_s{s, id, access};
  ++s->refs;
  handle_table().insert(h);
  return h;
}

long plat_reg_open_key(plat_hkey parent, const char *subkey, uint32_t access, plat_hkey *out) {
  return open_or_create(parent, subkey, access, out, nullptr, false);
}

long plat_reg_create_key(plat_hkey parent, const char *subkey, uint32_t access, plat_hkey *out,
                         uint32_t *disposition) {
  return open_or_create(parent, subkey, access, out, disposition, true);
}

long plat_reg_close_key(plat_hkey key) {
  if (key == PLAT_HKEY_LOCAL_MACHINE) return PLAT_REG_OK;
  std::lock_guard<std::mutex> g(reg_lock());
  auto &t = handle_table();
  auto it = t.find(key);
  if (it == t.end()) return PLAT_REG_ERROR_INVALID_HANDLE;
  t.erase(it);
  reg_store_release(key->store);
  delete key;
  return PLAT_REG_OK;
}

long plat_reg_query_value(plat_hkey key, const char *name, uint32_t *type, void *data,
                          uint32_t *size) {
  if (data != nullptr && size == nullptr) return PLAT_REG_ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> g(reg_lock());
  reg_ref ref;
  long rc = ref_with(key, PLAT_KEY_QUERY_VALUE, &ref);
  if (rc != PLAT_REG_OK) return rc;
  uint32_t t = 0;
  std::vector<uint8_t> d;
  rc = reg_value_get(ref.store, ref.id, name_of(name), &t, &d);
  if (rc == PLAT_REG_ERROR_FILE_NOT_FOUND) {
    long k = reg_key_exists(ref.store, ref.id);
    if (k != PLAT_REG_OK) rc = k;
  }
  if (rc != PLAT_REG_OK) return rc;
  if (type != nullptr) *type = t;
  return copy_data(d, data, size);
}

long plat_reg_set_value(plat_hkey key, const char *name, uint32_t type, const void *data,
                        uint32_t size) {
  if (data == nullptr && size != 0) return PLAT_REG_ERROR_INVALID_PARAMETER;
  std::string n = name_of(name);
  if (n.size() > REG_MAX_VALUE_NAME) return PLAT_REG_ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> g(reg_lock());
  reg_ref ref;
  long rc = ref_with(key, PLAT_KEY_SET_VALUE, &ref);
  if (rc != PLAT_REG_OK) return rc;
  reg_txn t(ref.store);
  rc = t.begin(true);
  if (rc == PLAT_REG_OK) rc = reg_key_exists(ref.store, ref.id);
  if (rc == PLAT_REG_OK) rc = reg_value_put(ref.store, ref.id, n, type, data, size);
  if (rc == PLAT_REG_OK) rc = t.commit();
  return rc;
}

long plat_reg_delete_value(plat_hkey key, const char *name) {
  std::lock_guard<std::mutex> g(reg_lock());
  reg_ref ref;
  long rc = ref_with(key, PLAT_KEY_SET_VALUE, &ref);
  if (rc != PLAT_REG_OK) return rc;
  reg_txn t(ref.store);
  rc = t.begin(true);
  if (rc == PLAT_REG_OK) rc = reg_key_exists(ref.store, ref.id);
  if (rc == PLAT_REG_OK) rc = reg_value_remove(ref.store, ref.id, name_of(name));
  if (rc == PLAT_REG_OK) rc = t.commit();
  return rc;
}

namespace {

long delete_key(plat_hkey parent, const char *subkey, bool tree) {
  std::lock_guard<std::mutex> g(reg_lock());
  reg_ref ref;
  long rc = ref_with(parent, kWriteRights | kDelete, &ref);
  if (rc != PLAT_REG_OK) return rc;
  std::vector<std::string> parts;
  rc = reg_split_path(subkey, &parts);
  if (rc != PLAT_REG_OK) return rc;
  if (parts.empty() && !tree) return PLAT_REG_ERROR_INVALID_PARAMETER;
  reg_txn t(ref.store);
  rc = t.begin(true);
  int64_t id = 0;
  if (rc == PLAT_REG_OK) rc = reg_walk(ref.store, ref.id, parts, &id);
  if (rc != PLAT_REG_OK) return rc;
  if (!tree) {
    if (id == REG_ROOT_ID) return PLAT_REG_ERROR_ACCESS_DENIED;
    uint32_t children = 0;
    rc = reg_key_count_children(ref.store, id, &children);
    if (rc != PLAT_REG_OK) return rc;
    if (children > 0) return PLAT_REG_ERROR_ACCESS_DENIED;
  }
  // The root of the hive, and the handle's own key when no subkey is
  // named, are emptied but kept.
  rc = reg_key_remove(ref.store, id, parts.empty() || id == REG_ROOT_ID);
  if (rc == PLAT_REG_OK) rc = t.commit();
  return rc;
}

}  // namespace

long plat_reg_delete_key(plat_hkey parent, const char *subkey) {
  return delete_key(parent, subkey, false);
}

long plat_reg_delete_tree(plat_hkey parent, const char *subkey) {
  return delete_key(parent, subkey, true);
}

long plat_reg_enum_key(plat_hkey key, uint32_t index, char *name, uint32_t *name_size) {
  if (name == nullptr || name_size == nullptr) return PLAT_REG_ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> g(reg_lock());
  reg_ref ref;
  long rc = ref_with(key, PLAT_KEY_ENUMERATE_SUB_KEYS, &ref);
  if (rc != PLAT_REG_OK) return rc;
  std::string n;
  rc = reg_key_exists(ref.store, ref.id);
  if (rc == PLAT_REG_OK) rc = reg_key_enum(ref.store, ref.id, index, &n);
  if (rc != PLAT_REG_OK) return rc;
  return copy_name(n, name, name_size);
}

long plat_reg_enum_value(plat_hkey key, uint32_t index, char *name, uint32_t *name_size,
                         uint32_t *type, void *data, uint32_t *data_size) {
  if (name == nullptr || name_size == nullptr) return PLAT_REG_ERROR_INVALID_PARAMETER;
  if (data != nullptr && data_size == nullptr) return PLAT_REG_ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> g(reg_lock());
  reg_ref ref;
  long rc = ref_with(key, PLAT_KEY_QUERY_VALUE, &ref);
  if (rc != PLAT_REG_OK) return rc;
  std::string n;
  uint32_t t = 0;
  std::vector<uint8_t> d;
  rc = reg_key_exists(ref.store, ref.id);
  if (rc == PLAT_REG_OK) rc = reg_value_enum(ref.store, ref.id, index, &n, &t, &d);
  if (rc != PLAT_REG_OK) return rc;
  if (type != nullptr) *type = t;
  long name_rc = copy_name(n, name, name_size);
  long data_rc = copy_data(d, data, data_size);
  return name_rc != PLAT_REG_OK ? name_rc : data_rc;
}

long plat_reg_query_info_key(plat_hkey key, uint32_t *subkeys, uint32_t *max_subkey_len,
                             uint32_t *values, uint32_t *max_value_name_len,
                             uint32_t *max_value_len) {
  std::lock_guard<std::mutex> g(reg_lock());
  reg_ref ref;
  long rc = ref_with(key, PLAT_KEY_QUERY_VALUE, &ref);
  if (rc != PLAT_REG_OK) return rc;
  uint32_t a = 0, b = 0, c = 0, d = 0, e = 0;
  reg_txn t(ref.store);
  rc = t.begin(false);
  if (rc == PLAT_REG_OK) rc = reg_key_exists(ref.store, ref.id);
  if (rc == PLAT_REG_OK) rc = reg_key_info(ref.store, ref.id, &a, &b, &c, &d, &e);
  if (rc == PLAT_REG_OK) rc = t.commit();
  if (rc != PLAT_REG_OK) return rc;
  if (subkeys != nullptr) *subkeys = a;
  if (max_subkey_len != nullptr) *max_subkey_len = b;
  if (values != nullptr) *values = c;
  if (max_value_name_len != nullptr) *max_value_name_len = d;
  if (max_value_len != nullptr) *max_value_len = e;
  return PLAT_REG_OK;
}
