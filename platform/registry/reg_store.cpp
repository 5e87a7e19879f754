// The SQLite store of one machine's registry: opening and creating the
// database, transactions, and the key and value primitives.
//
// Layout: reg_key(id, parent, name, fold) is the key tree, the root being
// id 1 with parent 0; reg_value(id, key, name, fold, type, data) holds the
// values, id giving their creation order. fold is the ASCII lower-case form
// of name and carries the uniqueness. Key ids are never reused, so a handle
// on a deleted key stays deleted even when a key of the same name returns.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "registry/reg_internal.h"

namespace {

constexpr int kSchemaVersion = 1;
// Used both as SQLite's busy timeout and as exec_retry's deadline, so a caller waits at most about
// this long on a lock from either source.
constexpr int kBusyTimeoutMs = 30000;

// Every statement is idempotent (IF NOT EXISTS, INSERT OR IGNORE), so running kSchema on a file a
// racing process has already initialised, or on one left partly created, does not fail. INSERT OR
// IGNORE keeps the root row from tripping its own primary key on a second run.
const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS reg_key("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " parent INTEGER NOT NULL,"
    " name TEXT NOT NULL,"
    " fold TEXT NOT NULL,"
    " UNIQUE(parent, fold));"
    "CREATE TABLE IF NOT EXISTS reg_value("
    " id INTEGER PRIMARY KEY,"
    " key INTEGER NOT NULL,"
    " name TEXT NOT NULL,"
    " fold TEXT NOT NULL,"
    " type INTEGER NOT NULL,"
    " data BLOB NOT NULL,"
    " UNIQUE(key, fold));"
    "INSERT OR IGNORE INTO reg_key(id, parent, name, fold) VALUES(1, 0, '', '');"
    "PRAGMA user_version = 1;";

// Process-wide map from database path to its open store, so every acquire of one path shares a
// single connection and reference count. Being a function-local static, it is built on first use.
std::unordered_map<std::string, reg_store *> &store_table() {
  static std::unordered_map<std::string, reg_store *> t;
  return t;
}

// Runs a statement that needs no parameters. The busy handler waits for
// most locks; a few (changing the journal mode while another process opens
// the file) fail at once, so those are retried until the same time limit.
int exec_retry(sqlite3 *db, const char *sql) {
  // The deadline is fixed once before the loop, so repeated BUSY results cannot extend the total
  // wait past kBusyTimeoutMs.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    // Any code other than BUSY or LOCKED, success included, returns at once. After the deadline
    // the last BUSY or LOCKED code is returned, and reg_map_sqlite turns it into
    // PLAT_REG_ERROR_BUSY.
    if ((rc != SQLITE_BUSY && rc != SQLITE_LOCKED) || std::chrono::steady_clock::now() >= deadline)
      return rc;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Creates parents before children by recursing on the prefix up to the last slash. For "/a/b/c"
// with only "/a" present, it recurses to "/a" (exists, OK), makes "/a/b", then "/a/b/c". The slash
// > 0 test stops at the first component of an absolute path. A non-directory anywhere on the path
// gives BADKEY.
long make_dirs(const std::string &dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) == 0)
    return S_ISDIR(st.st_mode) ? PLAT_REG_OK : PLAT_REG_ERROR_BADKEY;
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    long rc = make_dirs(dir.substr(0, slash));
    if (rc != PLAT_REG_OK) return rc;
  }
  // EEXIST is accepted because another process may create the same directory between the stat and
  // the mkdir.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return errno == EACCES ? PLAT_REG_ERROR_ACCESS_DENIED : PLAT_REG_ERROR_BADKEY;
  return PLAT_REG_OK;
}

// Creates the database file owner-only before SQLite sees it, so that it
// (and the -wal and -shm files SQLite derives from it) is never readable by
// others, whatever the umask.
long create_db_file(const std::string &path) {
  // O_EXCL lets an existing file stand with its permissions untouched. Only a file this call
  // creates gets mode 0600, and EEXIST counts as success.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return PLAT_REG_OK;
    return errno == EACCES ? PLAT_REG_ERROR_ACCESS_DENIED : PLAT_REG_ERROR_BADKEY;
  }
  // The mode given to open is reduced by the umask, so fchmod sets 0600 explicitly.
  int rc = fchmod(fd, 0600);
  close(fd);
  return rc == 0 ? PLAT_REG_OK : PLAT_REG_ERROR_BADKEY;
}

long open_db(reg_store *s) {
  long rc = create_db_file(s->path);
  if (rc != PLAT_REG_OK) return rc;
  int src = sqlite3_open_v2(s->path.c_str(), &s->db,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (src != SQLITE_OK) return reg_map_sqlite(src);
  // SQLite opens read-only when the file cannot be written despite SQLITE_OPEN_READWRITE, and the
  // flag records that case.
  s->readonly = sqlite3_db_readonly(s->db, "main") == 1;
  sqlite3_busy_timeout(s->db, kBusyTimeoutMs);
  // Results stay primary codes, which is what the comparisons below and in exec_retry test
  // against.
  sqlite3_extended_result_codes(s->db, 0);

  sqlite3_stmt *st = nullptr;
  src = sqlite3_prepare_v2(s->db, "PRAGMA user_version", -1, &st, nullptr);
  if (src != SQLITE_OK) return reg_map_sqlite(src);
  src = sqlite3_step(st);
  // -1 stands in only when no row came back; that case returns the mapped error on the next test
  // anyway.
  int version = src == SQLITE_ROW ? sqlite3_column_int(st, 0) : -1;
  sqlite3_finalize(st);
  if (src != SQLITE_ROW) return reg_map_sqlite(src);
  if (version > kSchemaVersion) return PLAT_REG_ERROR_BADDB;

  if (!s->readonly) {
    src = exec_retry(s->db, "PRAGMA journal_mode=WAL");
    if (src != SQLITE_OK) return reg_map_sqlite(src);
    src = exec_retry(s->db, "PRAGMA synchronous=NORMAL");
    if (src != SQLITE_OK) return reg_map_sqlite(src);
    // Deleted values (an account's former clear password among them) are
    // overwritten in the file rather than left in free pages.
    src = exec_retry(s->db, "PRAGMA secure_delete=ON");
    if (src != SQLITE_OK) return reg_map_sqlite(src);
  }
  // A read-only connection cannot create the schema on an older file, for example an empty new
  // one, so the file is unusable and reported as BADDB.
  if (version == kSchemaVersion) return PLAT_REG_OK;
  if (s->readonly) return PLAT_REG_ERROR_BADDB;
  // BEGIN IMMEDIATE takes the write lock before kSchema runs, so two processes creating the same
  // file take turns. The second one's idempotent schema changes nothing.
  src = exec_retry(s->db, "BEGIN IMMEDIATE");
  if (src != SQLITE_OK) return reg_map_sqlite(src);
  src = sqlite3_exec(s->db, kSchema, nullptr, nullptr, nullptr);
  if (src == SQLITE_OK) src = sqlite3_exec(s->db, "COMMIT", nullptr, nullptr, nullptr);
  if (src != SQLITE_OK) {
    sqlite3_exec(s->db, "ROLLBACK", nullptr, nullptr, nullptr);
    return reg_map_sqlite(src);
  }
  return PLAT_REG_OK;
}

// Cached statements are finalized before the connection is closed. A store whose open failed early
// is handled too, since db may be null.
void close_db(reg_store *s) {
  for (auto &e : s->stmts) sqlite3_finalize(e.second);
  s->stmts.clear();
  if (s->db != nullptr) sqlite3_close_v2(s->db);
  s->db = nullptr;
}

// A cached prepared statement, reset and unbound for a new use.
class stmt {
 public:
  // On a cache hit the prepared statement is reused. On a failed prepare st_ stays null and rc_
  // keeps the code, and nothing is cached, so the next use tries to prepare again.
  stmt(reg_store *s, const char *sql) {
    auto it = s->stmts.find(sql);
    if (it != s->stmts.end()) {
      st_ = it->second;
    } else {
      rc_ = sqlite3_prepare_v3(s->db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st_, nullptr);
      if (rc_ != SQLITE_OK) {
        st_ = nullptr;
        return;
      }
      s->stmts.emplace(sql, st_);
    }
  }
  stmt(const stmt &) = delete;
  stmt &operator=(const stmt &) = delete;
  // Resetting returns the shared cached statement to its start and ends an unfinished read, and
  // clearing the bindings keeps old values from leaking into the next use.
  ~stmt() {
    if (st_ != nullptr) {
      sqlite3_reset(st_);
      sqlite3_clear_bindings(st_);
    }
  }
  bool ok() const { return st_ != nullptr; }
  int prepare_rc() const { return rc_; }
  void bind(int i, int64_t v) { sqlite3_bind_int64(st_, i, v); }
  void bind(int i, const std::string &v) {
    // SQLITE_TRANSIENT makes SQLite copy the text, which is required because callers bind
    // temporaries such as reg_fold(name) that die right after the call.
    sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  void bind_blob(int i, const void *p, uint32_t n) {
    // A null pointer would bind SQL NULL; an empty value is an empty blob.
    static const char empty = 0;
    sqlite3_bind_blob(st_, i, p != nullptr ? p : &empty, static_cast<int>(n),
                      SQLITE_TRANSIENT);
  }
  int step() { return sqlite3_step(st_); }
  int64_t col_int(int i) { return sqlite3_column_int64(st_, i); }
  std::string col_text(int i) {
    const unsigned char *p = sqlite3_column_text(st_, i);
    int n = sqlite3_column_bytes(st_, i);
    // A NULL column gives an empty string.
    return p != nullptr ? std::string(reinterpret_cast<const char *>(p), n) : std::string();
  }
  void col_blob(int i, std::vector<uint8_t> *out) {
    const uint8_t *p = static_cast<const uint8_t *>(sqlite3_column_blob(st_, i));
    int n = sqlite3_column_bytes(st_, i);
    // Both NULL and a zero-length blob leave out empty.
    if (p != nullptr && n > 0)
      out->assign(p, p + n);
    else
      out->clear();
  }

 private:
  sqlite3_stmt *st_ = nullptr;
  int rc_ = SQLITE_OK;
};

// Runs a statement that returns no rows.
long run(stmt &q) {
  int rc = q.step();
  // SQLITE_ROW is also success; only the first step is taken, and the stmt destructor resets the
  // rest.
  return rc == SQLITE_DONE || rc == SQLITE_ROW ? PLAT_REG_OK : reg_map_sqlite(rc);
}

}  // namespace

// One process-wide mutex, built on first use.
std::mutex &reg_lock() {
  static std::mutex m;
  return m;
}

long reg_map_sqlite(int rc) {
  // Extended codes keep the primary code in their low 8 bits, so masking with 0xff maps every
  // extended variant like its primary code.
  switch (rc & 0xff) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW:
      return PLAT_REG_OK;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return PLAT_REG_ERROR_BUSY;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return PLAT_REG_ERROR_ACCESS_DENIED;
    case SQLITE_CANTOPEN:
      // Relies on the errno left by the failed open to tell a permission problem from any other
      // failure.
      return errno == EACCES ? PLAT_REG_ERROR_ACCESS_DENIED : PLAT_REG_ERROR_BADKEY;
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
      return PLAT_REG_ERROR_BADDB;
    default:
      // Everything else, including constraint, I/O and disk-full errors, becomes BADKEY. A
      // duplicate insert in reg_key_add therefore reports BADKEY.
      return PLAT_REG_ERROR_BADKEY;
  }
}

// Returns the one shared store for dir/registry.db, adding a reference, or opens a new one. *out
// is null on every failure.
long reg_store_acquire(const std::string &dir, bool create_dir, reg_store **out) {
  *out = nullptr;
  std::string path = dir + "/registry.db";
  auto &table = store_table();
  auto it = table.find(path);
  if (it != table.end()) {
    // A store whose pid differs from this process was created before a fork.
    if (it->second->pid == getpid()) {
      ++it->second->refs;
      *out = it->second;
      return PLAT_REG_OK;
    }
    // Inherited through fork(): SQLite connections must not cross into the
    // child, so it is left alone (not even closed) and replaced.
    table.erase(it);
  }
  if (create_dir) {
    long rc = make_dirs(dir);
    if (rc != PLAT_REG_OK) return rc;
  }
  auto *s = new reg_store;
  s->path = path;
  s->pid = getpid();
  long rc = open_db(s);
  // close_db copes with a half-opened store, so every failure of open_db ends here with nothing
  // kept.
  if (rc != PLAT_REG_OK) {
    close_db(s);
    delete s;
    return rc;
  }
  // The reference count starts only once the open has succeeded, so the table never holds a store
  // that failed to open.
  s->refs = 1;
  table.emplace(path, s);
  *out = s;
  return PLAT_REG_OK;
}

void reg_store_release(reg_store *s) {
  // A release from a child process on its parent's store does nothing, which matches acquire
  // leaving such stores untouched. The last release in the owning process removes, closes and
  // frees the store.
  if (s == nullptr || s->pid != getpid() || --s->refs > 0) return;
  store_table().erase(s->path);
  close_db(s);
  delete s;
}

// An uncommitted transaction is rolled back when the object leaves scope, so an early error return
// writes nothing. txn_depth is lowered so the store can begin again.
reg_txn::~reg_txn() {
  if (active_) {
    sqlite3_exec(s_->db, "ROLLBACK", nullptr, nullptr, nullptr);
    --s_->txn_depth;
  }
}

long reg_txn::begin(bool write) {
  // txn_depth belongs to the store, so at most one reg_txn on a store is active at a time,
  // whichever object began it.
  if (s_->txn_depth > 0) return PLAT_REG_ERROR_BADKEY;  // not nested
  if (write && s_->readonly) return PLAT_REG_ERROR_ACCESS_DENIED;
  // BEGIN IMMEDIATE takes the write lock up front, so contention shows up here, under the retry
  // loop, rather than at the first write mid-transaction. A plain BEGIN takes its locks at the
  // first read.
  int rc = exec_retry(s_->db, write ? "BEGIN IMMEDIATE" : "BEGIN");
  if (rc != SQLITE_OK) return reg_map_sqlite(rc);
  active_ = true;
  ++s_->txn_depth;
  return PLAT_REG_OK;
}

long reg_txn::commit() {
  // A failed COMMIT leaves active_ set, so the destructor still rolls the transaction back.
  int rc = exec_retry(s_->db, "COMMIT");
  if (rc != SQLITE_OK) return reg_map_sqlite(rc);
  active_ = false;
  --s_->txn_depth;
  return PLAT_REG_OK;
}

// Only ASCII A to Z are lowered; other bytes, UTF-8 included, pass through unchanged. For example
// "Software" becomes "software", but "É" and "é" stay distinct.
std::string reg_fold(const std::string &name) {
  std::string f(name);
  for (char &c : f)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return f;
}

// Declares a stmt named q bound to the store s in scope, and returns the mapped prepare error from
// the enclosing long-returning function.
#define PREPARE(q, sql)                                   \
  stmt q(s, sql);                                         \
  if (!q.ok()) return reg_map_sqlite(q.prepare_rc())

// Ids are never reused, so a missing row means the key was removed: KEY_DELETED rather than not
// found.
long reg_key_exists(reg_store *s, int64_t id) {
  PREPARE(q, "SELECT 1 FROM reg_key WHERE id = ?1");
  q.bind(1, id);
  int rc = q.step();
  if (rc == SQLITE_ROW) return PLAT_REG_OK;
  return rc == SQLITE_DONE ? PLAT_REG_ERROR_KEY_DELETED : reg_map_sqlite(rc);
}

// The lookup goes by folded name, so "Foo" finds a child stored as "foo". The child id is written
// only on a match.
long reg_key_child(reg_store *s, int64_t parent, const std::string &name, int64_t *child) {
  PREPARE(q, "SELECT id FROM reg_key WHERE parent = ?1 AND fold = ?2");
  q.bind(1, parent);
  q.bind(2, reg_fold(name));
  int rc = q.step();
  if (rc == SQLITE_ROW) {
    *child = q.col_int(0);
    return PLAT_REG_OK;
  }
  // A missing child is FILE_NOT_FOUND, unlike the KEY_DELETED of a missing id, which lets
  // reg_walk_create tell "create it" from a stale handle.
  return rc == SQLITE_DONE ? PLAT_REG_ERROR_FILE_NOT_FOUND : reg_map_sqlite(rc);
}

long reg_key_add(reg_store *s, int64_t parent, const std::string &name, int64_t *child) {
  // A child whose folded name already exists violates UNIQUE(parent, fold) and comes back as
  // BADKEY, so callers look it up first.
  PREPARE(q, "INSERT INTO reg_key(parent, name, fold) VALUES(?1, ?2, ?3)");
  q.bind(1, parent);
  q.bind(2, name);
  q.bind(3, reg_fold(name));
  long rc = run(q);
  // The new key's id is the last rowid inserted on this connection.
  if (rc == PLAT_REG_OK) *child = sqlite3_last_insert_rowid(s->db);
  return rc;
}

long reg_key_count_children(reg_store *s, int64_t id, uint32_t *count) {
  // Counts direct children only.
  PREPARE(q, "SELECT count(*) FROM reg_key WHERE parent = ?1");
  q.bind(1, id);
  int rc = q.step();
  if (rc != SQLITE_ROW) return reg_map_sqlite(rc);
  *count = static_cast<uint32_t>(q.col_int(0));
  return PLAT_REG_OK;
}

long reg_key_remove(reg_store *s, int64_t id, bool keep_key) {
  {
    // The set t holds id and all its descendants. Values go first, because the second statement
    // deletes the key rows this recursion walks to find descendants.
    PREPARE(q,
            "WITH RECURSIVE t(id) AS (SELECT ?1 UNION ALL "
            "SELECT k.id FROM reg_key k JOIN t ON k.parent = t.id) "
            "DELETE FROM reg_value WHERE key IN t");
    q.bind(1, id);
    long rc = run(q);
    if (rc != PLAT_REG_OK) return rc;
  }
  // With keep_key, ?2 is id itself, so the key survives with all its values and subkeys gone.
  // Otherwise ?2 is 0, which no key has, so the whole subtree goes.
  PREPARE(q,
          "WITH RECURSIVE t(id) AS (SELECT ?1 UNION ALL "
          "SELECT k.id FROM reg_key k JOIN t ON k.parent = t.id) "
          "DELETE FROM reg_key WHERE id IN t AND id <> ?2");
  q.bind(1, id);
  q.bind(2, keep_key ? id : int64_t{0});
  return run(q);
}

long reg_key_parent_name(reg_store *s, int64_t id, int64_t *parent, std::string *name) {
  // The name comes back in its stored case, not folded.
  PREPARE(q, "SELECT parent, name FROM reg_key WHERE id = ?1");
  q.bind(1, id);
  int rc = q.step();
  if (rc == SQLITE_ROW) {
    *parent = q.col_int(0);
    *name = q.col_text(1);
    return PLAT_REG_OK;
  }
  return rc == SQLITE_DONE ? PLAT_REG_ERROR_KEY_DELETED : reg_map_sqlite(rc);
}

long reg_key_enum(reg_store *s, int64_t id, uint32_t index, std::string *name) {
  // Children are ordered by folded name, giving a case-insensitive alphabetical order. Each index
  // reruns the query, so adding or removing a child between calls shifts later indices.
  PREPARE(q, "SELECT name FROM reg_key WHERE parent = ?1 ORDER BY fold LIMIT 1 OFFSET ?2");
  q.bind(1, id);
  q.bind(2, static_cast<int64_t>(index));
  int rc = q.step();
  if (rc == SQLITE_ROW) {
    *name = q.col_text(0);
    return PLAT_REG_OK;
  }
  return rc == SQLITE_DONE ? PLAT_REG_ERROR_NO_MORE_ITEMS : reg_map_sqlite(rc);
}

// Two aggregate queries each always return one row. On a key with no children or values, count is
// 0 and coalesce turns the NULL max into 0. data is a blob, so length(data) already counts bytes.
long reg_key_info(reg_store *s, int64_t id, uint32_t *subkeys, uint32_t *max_subkey_len,
                  uint32_t *values, uint32_t *max_value_name_len, uint32_t *max_value_len) {
  {
    // Lengths in bytes: length() of text would count characters.
    PREPARE(q,
            "SELECT count(*), coalesce(max(length(CAST(name AS BLOB))), 0) "
            "FROM reg_key WHERE parent = ?1");
    q.bind(1, id);
    int rc = q.step();
    if (rc != SQLITE_ROW) return reg_map_sqlite(rc);
    *subkeys = static_cast<uint32_t>(q.col_int(0));
    *max_subkey_len = static_cast<uint32_t>(q.col_int(1));
  }
  PREPARE(q,
          "SELECT count(*), coalesce(max(length(CAST(name AS BLOB))), 0), "
          "coalesce(max(length(data)), 0) FROM reg_value WHERE key = ?1");
  q.bind(1, id);
  int rc = q.step();
  if (rc != SQLITE_ROW) return reg_map_sqlite(rc);
  *values = static_cast<uint32_t>(q.col_int(0));
  *max_value_name_len = static_cast<uint32_t>(q.col_int(1));
  *max_value_len = static_cast<uint32_t>(q.col_int(2));
  return PLAT_REG_OK;
}

long reg_value_get(reg_store *s, int64_t key, const std::string &name, uint32_t *type,
                   std::vector<uint8_t> *data) {
  // The match is case-insensitive through fold. data is cleared for an empty value.
  PREPARE(q, "SELECT type, data FROM reg_value WHERE key = ?1 AND fold = ?2");
  q.bind(1, key);
  q.bind(2, reg_fold(name));
  int rc = q.step();
  if (rc == SQLITE_ROW) {
    *type = static_cast<uint32_t>(q.col_int(0));
    q.col_blob(1, data);
    return PLAT_REG_OK;
  }
  return rc == SQLITE_DONE ? PLAT_REG_ERROR_FILE_NOT_FOUND : reg_map_sqlite(rc);
}

long reg_value_put(reg_store *s, int64_t key, const std::string &name, uint32_t type,
                   const void *data, uint32_t size) {
  // An existing value with the same folded name gets new type and data but keeps its name and id.
  // Putting "PATH" after "Path" leaves the name "Path" and its place in the id-ordered
  // enumeration.
  PREPARE(q,
          "INSERT INTO reg_value(key, name, fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
          "ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data");
  q.bind(1, key);
  q.bind(2, name);
  q.bind(3, reg_fold(name));
  q.bind(4, static_cast<int64_t>(type));
  q.bind_blob(5, data, size);
  return run(q);
}

long reg_value_remove(reg_store *s, int64_t key, const std::string &name) {
  PREPARE(q, "DELETE FROM reg_value WHERE key = ?1 AND fold = ?2");
  q.bind(1, key);
  q.bind(2, reg_fold(name));
  long rc = run(q);
  if (rc != PLAT_REG_OK) return rc;
  // A DELETE matching nothing still succeeds, so the row count of this connection's last statement
  // decides FILE_NOT_FOUND.
  return sqlite3_changes(s->db) > 0 ? PLAT_REG_OK : PLAT_REG_ERROR_FILE_NOT_FOUND;
}

long reg_value_enum(reg_store *s, int64_t key, uint32_t index, std::string *name,
                    uint32_t *type, std::vector<uint8_t> *data) {
  // Values are enumerated in creation order by id, and, as for keys, the query reruns for each
  // index.
  PREPARE(q, "SELECT name, type, data FROM reg_value WHERE key = ?1 ORDER BY id LIMIT 1 OFFSET ?2");
  q.bind(1, key);
  q.bind(2, static_cast<int64_t>(index));
  int rc = q.step();
  if (rc == SQLITE_ROW) {
    *name = q.col_text(0);
    *type = static_cast<uint32_t>(q.col_int(1));
    q.col_blob(2, data);
    return PLAT_REG_OK;
  }
  return rc == SQLITE_DONE ? PLAT_REG_ERROR_NO_MORE_ITEMS : reg_map_sqlite(rc);
}

// Splits on backslashes after skipping one leading backslash. Null, "" and "\" give no parts,
// meaning the start key itself. "\a\b" gives {"a","b"}, while "a\\b", "a\" or a part longer than
// REG_MAX_KEY_NAME bytes gives INVALID_PARAMETER, possibly with some parts already pushed.
long reg_split_path(const char *subkey, std::vector<std::string> *parts) {
  parts->clear();
  if (subkey == nullptr) return PLAT_REG_OK;
  const char *p = subkey;
  if (*p == '\\') ++p;
  if (*p == '\0') return PLAT_REG_OK;
  for (;;) {
    const char *e = p;
    while (*e != '\0' && *e != '\\') ++e;
    size_t n = static_cast<size_t>(e - p);
    if (n == 0 || n > REG_MAX_KEY_NAME) return PLAT_REG_ERROR_INVALID_PARAMETER;
    parts->emplace_back(p, n);
    if (*e == '\0') return PLAT_REG_OK;
    p = e + 1;
  }
}

long reg_walk(reg_store *s, int64_t from, const std::vector<std::string> &parts, int64_t *out) {
  // The start key is checked first, so a handle on a deleted key reports KEY_DELETED rather than
  // FILE_NOT_FOUND for its first child.
  long rc = reg_key_exists(s, from);
  if (rc != PLAT_REG_OK) return rc;
  int64_t id = from;
  for (const auto &part : parts) {
    // Passing &id as both parent and output works because the parent is bound before the child id
    // is written. The walk stops at the first missing part.
    rc = reg_key_child(s, id, part, &id);
    if (rc != PLAT_REG_OK) return rc;
  }
  *out = id;
  return PLAT_REG_OK;
}

// Creates each missing part under the previous one. *created describes only the last part: for
// "a\b" with "a" new and "b" then added it is true, and with both existing it is false.
long reg_walk_create(reg_store *s, int64_t from, const std::vector<std::string> &parts,
                     int64_t *out, bool *created) {
  long rc = reg_key_exists(s, from);
  if (rc != PLAT_REG_OK) return rc;
  int64_t id = from;
  *created = false;
  for (const auto &part : parts) {
    int64_t next = 0;
    rc = reg_key_child(s, id, part, &next);
    if (rc == PLAT_REG_ERROR_FILE_NOT_FOUND) {
      rc = reg_key_add(s, id, part, &next);
      *created = true;
    } else {
      *created = false;
    }
    if (rc != PLAT_REG_OK) return rc;
    id = next;
  }
  *out = id;
  return PLAT_REG_OK;
}

// Climbs parent links to the root collecting names, then joins them in reverse with backslashes.
// The root gives an empty path. For a key Software\Foo the names {"Foo","Software"} become
// "Software\Foo". A deleted key anywhere in the chain gives KEY_DELETED.
long reg_key_path(reg_store *s, int64_t id, std::string *path) {
  path->clear();
  std::vector<std::string> names;
  while (id != REG_ROOT_ID) {
    int64_t parent = 0;
    std::string name;
    long rc = reg_key_parent_name(s, id, &parent, &name);
    if (rc != PLAT_REG_OK) return rc;
    names.push_back(std::move(name));
    id = parent;
  }
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!path->empty()) path->push_back('\\');
    path->append(*it);
  }
  return PLAT_REG_OK;
}
