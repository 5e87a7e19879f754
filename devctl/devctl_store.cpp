// The controller's SQLite store (see devctl_store.h).
#include "devctl_store.h"

#include <sqlite3.h>
#include <fcntl.h>
#include <unistd.h>

#include "devctl_records.h"
#include "ffc_proto.piqi.pb.h"

namespace devctl {

namespace {

// Each open runs the whole script: WAL journal mode is set again, and tables are created only when
// missing, so reopening an existing database keeps its rows. The stream_state primary key (agent,
// source, stream) allows one row per stream, which the upsert in put_state relies on. The file and
// offset columns are the only nullable ones.
const char schema[] =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE IF NOT EXISTS stream_state("
    "  agent TEXT NOT NULL, source TEXT NOT NULL, stream TEXT NOT NULL,"
    "  state BLOB NOT NULL, file TEXT, offset INTEGER, updated TEXT NOT NULL,"
    "  PRIMARY KEY(agent, source, stream));"
    "CREATE TABLE IF NOT EXISTS health_update("
    "  id INTEGER PRIMARY KEY, agent TEXT NOT NULL, received TEXT NOT NULL,"
    "  status INTEGER NOT NULL, agent_time INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS health_item("
    "  update_id INTEGER NOT NULL REFERENCES health_update(id),"
    "  type INTEGER NOT NULL, details TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS agent_log("
    "  id INTEGER PRIMARY KEY, agent TEXT NOT NULL, received TEXT NOT NULL,"
    "  time INTEGER NOT NULL, text TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS event("
    "  id INTEGER PRIMARY KEY, agent TEXT NOT NULL, received TEXT NOT NULL,"
    "  level TEXT NOT NULL, text TEXT NOT NULL);";

// A prepared statement, finalised when it goes out of scope.
class stmt {
 public:
  // When preparing fails, s_ stays null and ok() is false; every caller checks ok() before binding
  // or stepping.
  stmt(sqlite3 *db, const char *sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) != SQLITE_OK) s_ = nullptr;
  }
  // sqlite3_finalize on a null statement does nothing, so a failed prepare needs no separate path.
  ~stmt() { sqlite3_finalize(s_); }
  stmt(const stmt &) = delete;
  stmt &operator=(const stmt &) = delete;
  bool ok() const { return s_ != nullptr; }
  // The length is passed explicitly, so views need not be NUL-terminated. SQLITE_TRANSIENT makes
  // SQLite copy the bytes, so the view only has to live through this call.
  stmt &text(int i, std::string_view v) {
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  stmt &blob(int i, std::string_view v) {
    sqlite3_bind_blob(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  stmt &i64(int i, std::int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  stmt &null(int i) {
    sqlite3_bind_null(s_, i);
    return *this;
  }
  int step() { return sqlite3_step(s_); }
  // Reads through sqlite3_column_blob, so bytes come back as stored, including embedded NULs, with
  // no text conversion. A NULL or zero-length column yields a null pointer and therefore an empty
  // string.
  std::string col_text(int i) const {
    const auto *p = sqlite3_column_blob(s_, i);
    const int n = sqlite3_column_bytes(s_, i);
    return p != nullptr ? std::string(static_cast<const char *>(p), static_cast<std::size_t>(n))
                        : std::string();
  }
  // Tells a NULL apart from an empty value, which col_text cannot do.
  bool col_null(int i) const { return sqlite3_column_type(s_, i) == SQLITE_NULL; }
  std::int64_t col_i64(int i) const { return sqlite3_column_int64(s_, i); }

 private:
  sqlite3_stmt *s_ = nullptr;
};

}  // namespace

store::~store() { close(); }

// Resets db_ after closing, so repeated calls and a later open are harmless.
void store::close() {
  std::lock_guard<std::mutex> lk(mu_);
  if (db_ != nullptr) sqlite3_close(db_);
  db_ = nullptr;
}

// Does not lock; it is called from methods that already hold mu_.
std::string store::errmsg() const {
  return db_ != nullptr ? sqlite3_errmsg(db_) : "database not open";
}

// Takes no lock either and relies on the caller holding mu_. The message is prefixed with the
// database path, and SQLite's buffer is freed on every failure path.
bool store::exec(const char *sql, std::string *error) {
  char *msg = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    if (error) *error = path_ + ": " + (msg != nullptr ? msg : "SQLite error");
    sqlite3_free(msg);
    return false;
  }
  return true;
}

// close() takes and releases mu_ itself, so it must run before this method's lock_guard;
// std::mutex is not recursive.
bool store::open(const std::string &path, std::string *error) {
  close();
  std::lock_guard<std::mutex> lk(mu_);
  path_ = path;
  // Created owner-only: it holds what agents sent (SQLite gives its
  // journal files the database file's permissions).
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // The descriptor only creates a missing file with mode 0600 and is closed at once. An existing
  // file keeps its mode, and an open failure is left for sqlite3_open_v2 to report.
  if (fd >= 0) ::close(fd);
  const int rc = sqlite3_open_v2(path.c_str(), &db_,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                                 nullptr);
  // The handle may be set even on failure, so the message is read from it first, then it is closed
  // and nulled.
  if (rc != SQLITE_OK) {
    if (error) *error = "cannot open database " + path + ": " + errmsg();
    sqlite3_close(db_);
    db_ = nullptr;
    return false;
  }
  // Waits up to 5000 ms on another connection's lock before a statement fails as busy.
  sqlite3_busy_timeout(db_, 5000);
  // After a schema failure db_ is null again, so db_ is either null or a fully set-up connection.
  if (!exec(schema, error)) {
    sqlite3_close(db_);
    db_ = nullptr;
    return false;
  }
  return true;
}

// Returns 1 with state filled, 0 when there is no row (state left unchanged), or -1 with error
// set.
int store::get_state(std::string_view agent, std::string_view source, std::string_view stream,
                     std::string &state, std::string *error) {
  std::lock_guard<std::mutex> lk(mu_);
  stmt s(db_, "SELECT state FROM stream_state WHERE agent=?1 AND source=?2 AND stream=?3");
  if (!s.ok()) {
    if (error) *error = errmsg();
    return -1;
  }
  s.text(1, agent).text(2, source).text(3, stream);
  const int rc = s.step();
  if (rc == SQLITE_ROW) {
    state = s.col_text(0);
    return 1;
  }
  if (rc == SQLITE_DONE) return 0;
  if (error) *error = errmsg();
  return -1;
}

bool store::put_state(std::string_view agent, std::string_view source, std::string_view stream,
                      std::string_view state, std::chrono::system_clock::time_point when,
                      std::string *error) {
  // A flat-file state also goes in readable columns. Other collectors'
  // states are stored as they are: parsed partially and checked quietly, so
  // they do not make the protobuf library print missing-field errors.
  ffc_proto::stream_state st;
  // The parse runs before taking the lock because it does not touch the database.
  const bool readable =
      st.ParsePartialFromArray(state.data(), static_cast<int>(state.size())) &&
      st.IsInitialized();
  std::lock_guard<std::mutex> lk(mu_);
  // Inserts a new row or overwrites every non-key column of the existing one for the same stream.
  stmt s(db_,
         "INSERT INTO stream_state(agent, source, stream, state, file, offset, updated)"
         " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)"
         " ON CONFLICT(agent, source, stream) DO UPDATE SET state=excluded.state,"
         " file=excluded.file, offset=excluded.offset, updated=excluded.updated");
  if (!s.ok()) {
    if (error) *error = errmsg();
    return false;
  }
  s.text(1, agent).text(2, source).text(3, stream).blob(4, state).text(7, utc_text(when));
  // An unreadable state leaves file and offset NULL, so states() leaves those fields unset for
  // that row. The offset is cast back to unsigned in states().
  if (readable) s.text(5, st.filename()).i64(6, static_cast<std::int64_t>(st.offset()));
  else s.null(5).null(6);
  if (s.step() != SQLITE_DONE) {
    if (error) *error = errmsg();
    return false;
  }
  return true;
}

// Stores the update row and one health_item row per item in one transaction, so a failure leaves
// none of them.
bool store::add_health(std::string_view agent, std::chrono::system_clock::time_point received,
                       const cvc_health::status_update &u, std::string *error) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!exec("BEGIN", error)) return false;
  bool ok = false;
  {
    stmt s(db_, "INSERT INTO health_update(agent, received, status, agent_time) VALUES(?1,?2,?3,?4)");
    if (s.ok()) {
      s.text(1, agent).text(2, utc_text(received)).i64(3, u.status());
      s.i64(4, static_cast<std::int64_t>(u.timestamp()));
      ok = s.step() == SQLITE_DONE;
    }
    // Read before the item inserts, which would change the last rowid. If the update insert
    // failed, ok is false and the loop stops before this id is used.
    const std::int64_t id = sqlite3_last_insert_rowid(db_);
    for (const cvc_health::status_update_item &it : u.item()) {
      if (!ok) break;
      stmt i(db_, "INSERT INTO health_item(update_id, type, details) VALUES(?1,?2,?3)");
      ok = i.ok();
      if (ok) {
        i.i64(1, id).i64(2, it.type()).text(3, it.details());
        ok = i.step() == SQLITE_DONE;
      }
    }
  }
  // The error is read before ROLLBACK, so it describes the failing statement; a failing ROLLBACK
  // is not reported.
  if (!ok) {
    if (error) *error = errmsg();
    exec("ROLLBACK", nullptr);
    return false;
  }
  return exec("COMMIT", error);
}

// All rows go in one transaction and share one received time, formatted once. An empty vector
// commits an empty transaction and returns true.
bool store::add_logs(std::string_view agent, std::chrono::system_clock::time_point received,
                     const std::vector<log_record> &logs, std::string *error) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!exec("BEGIN", error)) return false;
  bool ok = true;
  const std::string when = utc_text(received);
  for (const log_record &l : logs) {
    stmt s(db_, "INSERT INTO agent_log(agent, received, time, text) VALUES(?1,?2,?3,?4)");
    ok = s.ok();
    if (!ok) break;
    s.text(1, agent).text(2, when).i64(3, l.time).text(4, l.text);
    ok = s.step() == SQLITE_DONE;
    if (!ok) break;
  }
  if (!ok) {
    if (error) *error = errmsg();
    exec("ROLLBACK", nullptr);
    return false;
  }
  return exec("COMMIT", error);
}

// A single insert without an explicit transaction.
bool store::add_event(std::string_view agent, std::chrono::system_clock::time_point received,
                      std::string_view level, std::string_view text, std::string *error) {
  std::lock_guard<std::mutex> lk(mu_);
  stmt s(db_, "INSERT INTO event(agent, received, level, text) VALUES(?1,?2,?3,?4)");
  if (!s.ok()) {
    if (error) *error = errmsg();
    return false;
  }
  s.text(1, agent).text(2, utc_text(received)).text(3, level).text(4, text);
  if (s.step() != SQLITE_DONE) {
    if (error) *error = errmsg();
    return false;
  }
  return true;
}

// A failed prepare or step ends the loop, so an error returns the rows read so far, possibly none,
// just like an empty table.
std::vector<state_row> store::states() {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<state_row> out;
  stmt s(db_,
         "SELECT agent, source, stream, state, file, offset, updated FROM stream_state"
         " ORDER BY agent, source, stream");
  while (s.ok() && s.step() == SQLITE_ROW) {
    state_row r;
    r.agent = s.col_text(0);
    r.source = s.col_text(1);
    r.stream = s.col_text(2);
    r.state = s.col_text(3);
    if (!s.col_null(4)) r.file = s.col_text(4);
    if (!s.col_null(5)) r.offset = static_cast<std::uint64_t>(s.col_i64(5));
    r.updated = s.col_text(6);
    out.push_back(std::move(r));
  }
  return out;
}

// Two passes: all updates are read first, then each update's items with a separate query. Items
// come back in insertion order; a failed item prepare leaves that update with no items.
std::vector<health_row> store::health() {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<health_row> out;
  stmt s(db_, "SELECT id, agent, received, status, agent_time FROM health_update ORDER BY id");
  while (s.ok() && s.step() == SQLITE_ROW) {
    health_row r;
    r.id = s.col_i64(0);
    r.agent = s.col_text(1);
    r.received = s.col_text(2);
    r.status = static_cast<int>(s.col_i64(3));
    r.agent_time = static_cast<std::uint64_t>(s.col_i64(4));
    out.push_back(std::move(r));
  }
  for (health_row &r : out) {
    stmt i(db_, "SELECT type, details FROM health_item WHERE update_id=?1 ORDER BY rowid");
    if (!i.ok()) continue;
    i.i64(1, r.id);
    while (i.step() == SQLITE_ROW)
      r.items.emplace_back(static_cast<int>(i.col_i64(0)), i.col_text(1));
  }
  return out;
}

// Rows come back in insertion order; time is narrowed to 32 bits as it is read.
std::vector<log_row> store::logs() {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<log_row> out;
  stmt s(db_, "SELECT agent, received, time, text FROM agent_log ORDER BY id");
  while (s.ok() && s.step() == SQLITE_ROW)
    out.push_back({s.col_text(0), s.col_text(1), static_cast<std::uint32_t>(s.col_i64(2)),
                   s.col_text(3)});
  return out;
}

// Rows come back in insertion order, and errors end the list early as in states().
std::vector<event_row> store::events() {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<event_row> out;
  stmt s(db_, "SELECT agent, received, level, text FROM event ORDER BY id");
  while (s.ok() && s.step() == SQLITE_ROW)
    out.push_back({s.col_text(0), s.col_text(1), s.col_text(2), s.col_text(3)});
  return out;
}

}  // namespace devctl
