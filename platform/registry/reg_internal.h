// Internals of the registry shared by its source files: the SQLite store of
// one machine, its key and value primitives, and the handle table.
//
// Locking: every public function takes reg_lock() for its whole duration;
// everything declared here expects the caller to hold it.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "registry/plat_registry.h"

// Id of the hive's root key in every store.
inline constexpr int64_t REG_ROOT_ID = 1;
inline constexpr size_t REG_MAX_KEY_NAME = 255;
inline constexpr size_t REG_MAX_VALUE_NAME = 16383;

struct reg_store {
  std::string path;  // the registry.db file
  sqlite3 *db = nullptr;
  bool readonly = false;
  int refs = 0;
  int txn_depth = 0;
  int pid = 0;  // the process that opened it; a forked child opens its own
  std::unordered_map<const char *, sqlite3_stmt *> stmts;  // by SQL literal
};

std::mutex &reg_lock();

// Stores are shared by all handles on the same file and closed with the
// last one. dir is the machine root; create_dir makes it (0700) if missing.
long reg_store_acquire(const std::string &dir, bool create_dir,
                       reg_store **out);
void reg_store_release(reg_store *s);

long reg_map_sqlite(int rc);

// A transaction on a store. Write transactions take the database's write
// lock at once (BEGIN IMMEDIATE) so that concurrent writers queue instead of
// failing. Rolled back on destruction unless committed.
class reg_txn {
 public:
  explicit reg_txn(reg_store *s) : s_(s) {}
  reg_txn(const reg_txn &) = delete;
  reg_txn &operator=(const reg_txn &) = delete;
  ~reg_txn();
  long begin(bool write);
  long commit();

 private:
  reg_store *s_;
  bool active_ = false;
};

// ASCII case folding: the comparison form of a name.
std::string reg_fold(const std::string &name);

// Key primitives (inside a transaction where consistency matters).
long reg_key_exists(reg_store *s, int64_t id);  // 0, or 1018 when gone
long reg_key_child(reg_store *s, int64_t parent, const std::string &name,
                   int64_t *child);  // 0 or 2
long reg_key_add(reg_store *s, int64_t parent, const std::string &name,
                 int64_t *child);
long reg_key_count_children(reg_store *s, int64_t id, uint32_t *count);
long reg_key_remove(reg_store *s, int64_t id, bool keep_key);  // whole tree
long reg_key_parent_name(reg_store *s, int64_t id, int64_t *parent,
                         std::string *name);
long reg_key_enum(reg_store *s, int64_t id, uint32_t index, std::string *name);
long reg_key_info(reg_store *s, int64_t id, uint32_t *subkeys,
                  uint32_t *max_subkey_len, uint32_t *values,
                  uint32_t *max_value_name_len, uint32_t *max_value_len);

// Value primitives.
long reg_value_get(reg_store *s, int64_t key, const std::string &name,
                   uint32_t *type, std::vector<uint8_t> *data);  // 0 or 2
long reg_value_put(reg_store *s, int64_t key, const std::string &name,
                   uint32_t type, const void *data, uint32_t size);
long reg_value_remove(reg_store *s, int64_t key, const std::string &name);
long reg_value_enum(reg_store *s, int64_t key, uint32_t index,
                    std::string *name, uint32_t *type,
                    std::vector<uint8_t> *data);  // 0 or 259

// Path handling: splits "a\b\c" (one leading "\" ignored) into components;
// 87 for an empty component or one longer than REG_MAX_KEY_NAME.
long reg_split_path(const char *subkey, std::vector<std::string> *parts);
// Follows parts from a key; 2 when a level is missing.
long reg_walk(reg_store *s, int64_t from, const std::vector<std::string> &parts,
              int64_t *out);
// Follows parts from a key, creating missing levels; *created tells whether
// the last one was new.
long reg_walk_create(reg_store *s, int64_t from,
                     const std::vector<std::string> &parts, int64_t *out,
                     bool *created);
// The path of a key from its hive root ("" for the root), stored case.
long reg_key_path(reg_store *s, int64_t id, std::string *path);

// What a handle stands for. For the predefined hive the store is acquired
// for the call and released by the destructor.
struct reg_ref {
  reg_store *store = nullptr;
  int64_t id = 0;
  uint32_t access = 0;
  bool owned = false;
  reg_ref() = default;
  reg_ref(const reg_ref &) = delete;
  reg_ref &operator=(const reg_ref &) = delete;
  ~reg_ref();
};

// Resolves a handle: 6 when unknown or closed.
long reg_ref_get(plat_hkey h, reg_ref *ref);
// A new handle on a key of a store (takes a store reference).
plat_hkey reg_handle_new(reg_store *s, int64_t id, uint32_t access);
// Normalises requested rights (generic rights, view flags).
uint32_t reg_access_normalise(uint32_t access);
