// The newer event-log handle API over EVTX channels: channel configuration
// from the registry, logs, queries read chunk by chunk in EventRecordID
// order, render contexts.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "evtx/evtx_internal.h"
#include "evtx/plat_evt.h"
#include "evtx/plat_wevt.h"
#include "pe/plat_module.h"
#include "fs/plat_file.h"
#include "fs/plat_path.h"
#include "plat_root.h"
#include "kobj/plat_winerr.h"
#include "net/plat_hostnet.h"
#include "registry/plat_registry.h"
#include "security/plat_security.h"

namespace {

// The kind each handle was made as. get() refuses a handle of any other kind, so passing a query
// handle where a log handle is expected gives the invalid-handle error, just as a closed handle
// does.
enum object_kind {
  K_LOG, K_QUERY, K_EVENT, K_CONTEXT, K_CHANNEL_ENUM, K_CHANNEL_CONFIG, K_SESSION, K_PUBLISHER_ENUM,
  K_PUBLISHER, K_ARRAY
};

// The cursor of one query. The chunk plan is built on the first next call, the events of the
// current chunk wait in pending, and last_id remembers the final id handed out. cancelled is
// atomic so that plat_evt_cancel can set it from another thread while a next call is polling for
// the file lock.
struct query_state {
  std::string file;
  // Only events whose EventRecordID is strictly greater than this are returned. "*" sets it to 0,
  // and "EventRecordID>42" sets it to 42.
  uint64_t after = 0;  // EventRecordID>N
  bool reverse = false;
  std::vector<uint32_t> chunk_order;  // chunk indices in record order (reversed for reverse queries)
  size_t chunk_pos = 0;
  // Cleared when the file header carries the no-checksums flag. It selects which chunk parser
  // load_next_chunk uses, and it is part of the chunk-summary match.
  bool check_checksums = true;
  std::vector<std::shared_ptr<plat_evtx_event>> pending;  // of the current chunk, in query order
  size_t pending_pos = 0;
  // Set once the chunk plan exists. Chunks added to the file after this point are not planned, so
  // this query does not read them.
  bool started = false;
  // last_id and have_last let a reread chunk drop records at or before (forwards) or at or after
  // (backwards) the last one returned.
  uint64_t last_id = 0;
  bool have_last = false;
  std::atomic<bool> cancelled{false};
};

// One struct serves every handle kind; only the fields of its kind are filled. Handles hold
// shared_ptrs, so an object a call has fetched stays alive even if plat_evt_close removes its
// handle during the call.
struct object {
  object_kind kind;
  // K_LOG
  std::string file;
  // K_QUERY
  std::unique_ptr<query_state> query;
  // K_EVENT
  std::shared_ptr<plat_evtx_event> event;
  // K_CONTEXT
  uint32_t context_flags = 0;
  // For a values render context, the paths given at creation, in order. Empty for system and user
  // contexts.
  std::vector<std::string> paths;
  // K_CHANNEL_ENUM
  std::vector<std::string> names;
  // Index of the next name to hand out. It advances only after a name is copied, so a call with a
  // short buffer can be retried with a bigger one.
  size_t next = 0;
  // K_CHANNEL_CONFIG
  std::string channel;
  // Defaults for a channel key without the value: enabled, type 0, no retention. max_size is set
  // by channel_config to 20 MiB when MaxSize is missing or 0.
  bool enabled = true;
  uint32_t type = 0;
  bool retention = false;
  uint64_t max_size = 0;
  // The configured path, unexpanded and in Windows form, as the file-path property returns it. The
  // expanded native path goes in file.
  std::string file_path;  // as configured (Windows form)
  // K_PUBLISHER
  plat_wevt_provider provider;
  std::string message_file, parameter_file, resource_file;
  // K_SESSION: the host (an address), the byte limit of one next call, and
  // whether calls reach the host's event-log service (not an
  // administrator's session of the machine root)
  std::string host;
  // Zero means no limit, which is what admin sessions get. plat_evt_next checks the limit only
  // when it is nonzero.
  uint64_t max_bytes = 0;
  // True only for sessions from plat_evt_open_session. Those sessions probe the host's event-log
  // service on every call that goes through them.
  bool rpc = false;
  // K_QUERY: the session's limit
  uint64_t query_max_bytes = 0;
  // K_ARRAY: which list (the publisher property of the array) and its items
  uint32_t array_property = 0;
  // A copy of the provider's list, so the array handle does not depend on the publisher handle
  // staying open.
  std::vector<plat_wevt_item> items;
};

// Guards g_objects and g_next. Object contents are not covered by this lock.
std::mutex g_lock;
std::map<uintptr_t, std::shared_ptr<object>> g_objects;
// Handle values come from this counter stepped by 8 before each use, so the first handle is
// 0x1008. Because the counter only grows, a closed handle's value is not handed out again.
uintptr_t g_next = 0x1000;

plat_evt_handle add(std::shared_ptr<object> o) {
  std::lock_guard<std::mutex> l(g_lock);
  g_next += 8;
  g_objects[g_next] = std::move(o);
  return reinterpret_cast<plat_evt_handle>(g_next);
}

// Null for an unknown or closed handle and for one of another kind. Every caller maps null to
// PLAT_ERROR_INVALID_HANDLE.
std::shared_ptr<object> get(plat_evt_handle h, object_kind kind) {
  std::lock_guard<std::mutex> l(g_lock);
  auto it = g_objects.find(reinterpret_cast<uintptr_t>(h));
  if (it == g_objects.end() || it->second->kind != kind) return nullptr;
  return it->second;
}

// A null pointer gives an empty string, which the later checks reject as an empty path or channel
// name.
std::string narrow(const char16_t *s) { return s == nullptr ? std::string() : plat_evtx_utf8(s); }

// Returns 2 when the value is missing, not a DWORD, or not 4 bytes. In those cases *out is left
// untouched, so a caller's preset default survives.
uint32_t read_dword(plat_hkey key, const char *name, uint32_t *out) {
  uint32_t type = 0, size = 4, v = 0;
  long rc = plat_reg_query_value(key, name, &type, &v, &size);
  if (rc != PLAT_REG_OK || type != PLAT_REG_DWORD || size != 4) return 2;
  *out = v;
  return 0;
}

// Queries twice, first for the size and then for the data. The result is cut at the first NUL,
// since the reported size counts the terminator (and any extra NULs).
bool read_string(plat_hkey key, const char *name, std::string *out) {
  uint32_t type = 0, size = 0;
  if (plat_reg_query_value(key, name, &type, nullptr, &size) != PLAT_REG_OK) return false;
  if (type != PLAT_REG_SZ && type != PLAT_REG_EXPAND_SZ) return false;
  std::string buf(size, '\0');
  if (plat_reg_query_value(key, name, &type, buf.data(), &size) != PLAT_REG_OK) return false;
  buf.resize(strnlen(buf.data(), size));
  *out = buf;
  return true;
}

// Whether the host's event-log service answers: its endpoint (the host's
// event-log RPC port) accepts a connection. 1722 when it does not, as for
// a host that is down or whose service is stopped.
uint32_t eventlog_service(const std::string &host) {
  // A failure to read the host's settings counts as unavailable, too. The single probe of the
  // event-log port waits up to 5000 ms, and any result other than 1 gives 1722.
  plat_host_settings settings;
  if (plat_host_settings_read(host, &settings) != 0) return PLAT_RPC_S_SERVER_UNAVAILABLE;
  std::vector<plat_port_probe> probe(1);
  probe[0].port = settings.eventlog_rpc_port;
  if (plat_probe_ports(plat_host_address(host), &probe, true, 5000) != 1) return PLAT_RPC_S_SERVER_UNAVAILABLE;
  return 0;
}

// The machine a session reaches: "" for the local machine (no session).
// Every call through a session of a remote host goes to the host's
// event-log service, which must be running.
uint32_t session_host(plat_evt_handle session, std::string *host, uint64_t *max_bytes) {
  // Outputs are reset first, so every error path leaves the caller with "" and a limit of 0.
  host->clear();
  if (max_bytes != nullptr) *max_bytes = 0;
  // A null session means the local machine, with no checks at all.
  if (session == nullptr) return 0;
  auto o = get(session, K_SESSION);
  if (o == nullptr) return PLAT_ERROR_INVALID_HANDLE;
  // The probe runs on every call, so a service stopped after the session opened fails later calls
  // with 1722. Admin sessions skip it.
  if (o->rpc) {
    const uint32_t rc = eventlog_service(o->host);
    if (rc != 0) return rc;
  }
  *host = o->host;
  if (max_bytes != nullptr) *max_bytes = o->max_bytes;
  return 0;
}

// The registry of a machine, as the layer reads it for an opened session
// (the session's credentials were checked when it was opened).
struct hive_ref {
  // owned is set only for a remote machine's hive. The local HKEY_LOCAL_MACHINE root is borrowed
  // and never closed here.
  plat_hkey h = nullptr;
  bool owned = false;
  ~hive_ref() {
    if (owned && h != nullptr) plat_reg_close_key(h);
  }
};

uint32_t open_hive(const std::string &host, hive_ref *out) {
  if (host.empty()) {
    out->h = PLAT_HKEY_LOCAL_MACHINE;
    return 0;
  }
  // A failed open returns the registry error code as is.
  long rc = plat_reg_open_machine_hive(host.c_str(), &out->h);
  if (rc != PLAT_REG_OK) return static_cast<uint32_t>(rc);
  out->owned = true;
  return 0;
}

// The registry of the machine a session reaches (host: "" for the local one).
uint32_t session_hive(plat_evt_handle session, std::string *host, hive_ref *hive) {
  // Checks the session (and probes the service for RPC sessions) before touching the registry.
  const uint32_t rc = session_host(session, host, nullptr);
  return rc != 0 ? rc : open_hive(*host, hive);
}

// Calls fn with the name of each subkey of an open key, in order, until fn
// returns false.
template <typename Fn>
void for_each_subkey(plat_hkey key, Fn fn) {
  // n is reset every round because the enumeration overwrites it with the name's length. The loop
  // ends at the first error, whether that is the end of the subkeys or a real failure.
  char buf[512];
  for (uint32_t i = 0;; ++i) {
    uint32_t n = sizeof buf;
    if (plat_reg_enum_key(key, i, buf, &n) != PLAT_REG_OK || !fn(std::string(buf, n))) break;
  }
}

// The name of the publisher whose key ({GUID}) is a subkey of root: the
// key's default value, empty when it has none.
std::string publisher_name(plat_hkey root, const std::string &key) {
  std::string name;
  plat_hkey k = nullptr;
  // A publisher key that cannot be opened, or has no string default value, yields an empty name.
  if (plat_reg_open_key(root, key.c_str(), PLAT_KEY_READ, &k) == PLAT_REG_OK) {
    read_string(k, "", &name);
    plat_reg_close_key(k);
  }
  return name;
}

// An enumeration (of kind) over the subkeys of key_path in the registry of
// the machine a session reaches, each named by its key name or, with
// publisher_names, by the publisher's name where it has one. A missing key
// enumerates nothing.
uint32_t open_subkey_enum(plat_evt_handle session, uint32_t flags, object_kind kind, const char *key_path,
                          bool publisher_names, plat_evt_handle *out) {
  // flags must be 0.
  if (out == nullptr || flags != 0) return PLAT_ERROR_INVALID_PARAMETER;
  *out = nullptr;
  std::string host;
  hive_ref hive;
  uint32_t hrc = session_hive(session, &host, &hive);
  if (hrc != 0) return hrc;
  auto o = std::make_shared<object>();
  o->kind = kind;
  plat_hkey root = nullptr;
  // A missing key gives an empty enumeration. Any other open error is returned before a handle is
  // made.
  const long rc = plat_reg_open_key(hive.h, key_path, PLAT_KEY_READ, &root);
  if (rc == PLAT_REG_OK) {
    for_each_subkey(root, [&](const std::string &key) {
      // With publisher_names, a key without a name is listed under its {GUID} key name instead.
      const std::string name = publisher_names ? publisher_name(root, key) : std::string();
      o->names.push_back(name.empty() ? key : name);
      return true;
    });
    plat_reg_close_key(root);
  } else if (rc != PLAT_REG_ERROR_FILE_NOT_FOUND) {
    return static_cast<uint32_t>(rc);
  }
  *out = add(o);
  return 0;
}

// A Windows path of a machine as a path of this host: environment names
// expanded; on a remote machine, its drive reached through its
// administrative share.
std::string machine_path(const std::string &host, const std::string &windows_path) {
  std::string p = plat_expand_environment(windows_path);
  if (!host.empty() && p.size() >= 2 && p[1] == ':') p = "\\\\" + host + "\\" + p[0] + "$" + p.substr(2);
  return plat_path_to_native(p);
}

// A channel's configuration (session null: the local machine).
uint32_t channel_config(plat_evt_handle session, const std::string &channel, object *cfg) {
  std::string host;
  uint32_t hrc = session_host(session, &host, nullptr);
  if (hrc != 0) return hrc;
  // The session is checked before the name. An empty name, or one with a backslash (which would
  // reach another key), is reported as channel not found.
  if (channel.empty() || channel.find('\\') != std::string::npos) return PLAT_EVT_ERROR_CHANNEL_NOT_FOUND;
  hive_ref hive;
  hrc = open_hive(host, &hive);
  if (hrc != 0) return hrc;
  plat_hkey key = nullptr;
  std::string sub = std::string(PLAT_EVT_CHANNELS_KEY) + "\\" + channel;
  long rc = plat_reg_open_key(hive.h, sub.c_str(), PLAT_KEY_READ, &key);
  if (rc == PLAT_REG_ERROR_FILE_NOT_FOUND) return PLAT_EVT_ERROR_CHANNEL_NOT_FOUND;
  if (rc != PLAT_REG_OK) return static_cast<uint32_t>(rc);
  cfg->channel = channel;
  uint32_t v = 1;
  // A channel stays enabled unless an Enabled DWORD exists and is 0. v starts at 1, so a missing
  // value does not read as 0.
  cfg->enabled = read_dword(key, "Enabled", &v) != 0 || v != 0;
  cfg->type = read_dword(key, "Type", &v) == 0 ? v : 0;
  cfg->retention = read_dword(key, "Retention", &v) == 0 && v != 0;
  // A missing or zero MaxSize falls back to 20 MiB, which is 20971520 bytes.
  cfg->max_size = read_dword(key, "MaxSize", &v) == 0 && v != 0 ? v : 20u * 1024 * 1024;
  if (!read_string(key, "File", &cfg->file_path)) {
    std::string file = channel;
    // With no File value, each '/' in the channel name becomes "%4". For example, "A/Operational"
    // maps to "...\winevt\Logs\A%4Operational.evtx". The search resumes at the inserted '%', which
    // is not a slash.
    for (size_t i = 0; (i = file.find('/', i)) != std::string::npos;) file.replace(i, 1, "%4");
    cfg->file_path = "%SystemRoot%\\System32\\winevt\\Logs\\" + file + ".evtx";
  }
  plat_reg_close_key(key);
  cfg->file = machine_path(host, cfg->file_path);
  return 0;
}

// The log file a path names (a channel, or a file of this machine).
uint32_t resolve(plat_evt_handle session, const char16_t *path, uint32_t flags, std::string *file) {
  // File paths take precedence when both flags are set. A file path must exist (stat succeeds),
  // while a channel's file may be missing and then reads as empty.
  if (path == nullptr || *path == 0) return PLAT_ERROR_INVALID_PARAMETER;
  if ((flags & PLAT_EVT_FILE_PATH) != 0) {
    std::string host;
    uint32_t hrc = session_host(session, &host, nullptr);
    if (hrc != 0) return hrc;
    *file = host.empty() ? plat_path_to_native(narrow(path)) : machine_path(host, narrow(path));
    struct stat st {};
    if (stat(file->c_str(), &st) != 0) return plat_errno_to_winerr(errno);
    return 0;
  }
  // Neither path flag was given.
  if ((flags & PLAT_EVT_CHANNEL_PATH) == 0) return PLAT_ERROR_INVALID_PARAMETER;
  object cfg{K_CHANNEL_CONFIG};
  uint32_t rc = channel_config(session, narrow(path), &cfg);
  if (rc != 0) return rc;
  *file = cfg.file;
  return 0;
}

// Takes the log's shared lock within the time limit, or gives up on a
// cancel. Writers hold it exclusively while they change the file.
uint32_t lock_shared(int fd, uint32_t timeout_ms, const std::atomic<bool> *cancelled) {
  // Polls a non-blocking flock every 5 ms instead of blocking, so a cancel is noticed between
  // attempts. A timeout of 0xFFFFFFFF waits forever, and a timeout of 0 tries once and then
  // reports a timeout.
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (cancelled != nullptr && cancelled->load()) return PLAT_EVT_ERROR_CANCELLED;
    if (flock(fd, LOCK_SH | LOCK_NB) == 0) return 0;
    // EINTR is retried like contention. Any other flock error is mapped to a Windows code.
    if (errno != EWOULDBLOCK && errno != EINTR) return plat_errno_to_winerr(errno);
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (timeout_ms != 0xffffffffu && waited.count() >= timeout_ms) return PLAT_EVT_ERROR_TIMEOUT;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A negative fd is ignored, so the guard can wrap an open that failed.
struct fd_guard {
  int fd;
  ~fd_guard() {
    if (fd >= 0) close(fd);
  }
};

// Plans the chunks of a query: every chunk that may hold a record it
// wants, ordered by the chunk's first EventRecordID.
void plan_chunks(int fd, query_state *q) {
  struct stat st {};
  // A file shorter than the header gets no chunks, so the query finds nothing.
  if (fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) < PLAT_EVTX_HEADER_SIZE) return;
  // Integer division drops a trailing partial chunk.
  size_t n = (static_cast<size_t>(st.st_size) - PLAT_EVTX_HEADER_SIZE) / PLAT_EVTX_CHUNK_SIZE;
  std::vector<std::pair<uint64_t, uint32_t>> order;
  uint8_t h[128];
  plat_evtx_header fh;
  // If the header cannot be read or parsed, checksums stay on.
  if (plat_pread_all(fd, h, sizeof h, 0) && plat_evtx_parse_header(h, sizeof h, &fh))
    q->check_checksums = (fh.flags & PLAT_EVTX_FLAG_NO_CHECKSUMS) == 0;
  for (size_t i = 0; i < n; ++i) {
    // A short read ends planning. A slot without the "ElfChnk" signature is skipped and the next
    // slot is tried.
    if (!plat_pread_all(fd, h, 48, static_cast<off_t>(PLAT_EVTX_HEADER_SIZE + i * PLAT_EVTX_CHUNK_SIZE))) break;
    if (memcmp(h, "ElfChnk\0", 8) != 0) continue;
    // The chunk header's range orders the chunks; the events themselves
    // are filtered by their EventRecordID when the chunk is read.
    order.emplace_back(evtx_rd64(h + 24), static_cast<uint32_t>(i));
  }
  // Pairs sort by the chunk's first record id, then by chunk index. Reverse queries walk the plan
  // from the highest first id down.
  std::sort(order.begin(), order.end());
  if (q->reverse) std::reverse(order.begin(), order.end());
  for (const auto &o : order) q->chunk_order.push_back(o.second);
}

// What earlier queries learnt of a chunk: a fingerprint of its bytes and
// the largest EventRecordID parsed from it (0 when it gave no event). A
// query that wants only larger ids and finds the same bytes skips the
// chunk without parsing it, so reading a large log from a record id no
// longer parses every chunk before it. The chunk header's own record-id
// range cannot stand in for this: a query filters on the EventRecordID of
// each event's XML, which a damaged or foreign file may set apart from
// the record headers. Any change to a chunk's bytes parses it again.
struct chunk_summary {
  // known is false for chunks never summarised. checked records which parser produced max_id.
  bool known = false;
  bool checked = false;  // parsed with its checksums checked
  uint64_t fingerprint = 0;
  uint64_t max_id = 0;
};

struct file_summaries {
  std::vector<chunk_summary> chunks;  // by chunk index
  // A tick of g_summary_clock, bumped on every lookup or update of this file.
  uint64_t used = 0;                  // for dropping the least recently used file
};

// The 65th distinct file evicts the file used least recently.
constexpr size_t MAX_SUMMARY_FILES = 64;
std::mutex g_summary_lock;
// Keyed by the native path string, so two spellings of the same file keep separate summaries.
std::map<std::string, file_summaries> g_summaries;
uint64_t g_summary_clock = 0;

// A std::hash of the whole chunk. Equal fingerprints are taken to mean equal bytes.
uint64_t chunk_fingerprint(const std::vector<uint8_t> &c) {
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char *>(c.data()), c.size()));
}

// True when the chunk's bytes are those summarised and none of its events
// has an EventRecordID above after.
bool chunk_holds_nothing_after(const std::string &file, uint32_t idx, uint64_t fp, bool checked, uint64_t after) {
  // A lookup also refreshes the file's use tick. Example: a summary with max_id 500 skips the
  // chunk for after 500, but after 499 parses it again.
  std::lock_guard<std::mutex> l(g_summary_lock);
  auto it = g_summaries.find(file);
  if (it == g_summaries.end() || idx >= it->second.chunks.size()) return false;
  it->second.used = ++g_summary_clock;
  const chunk_summary &s = it->second.chunks[idx];
  // The checksum mode must match too, because a checked parse and an unchecked one may yield
  // different events from the same bytes.
  return s.known && s.checked == checked && s.fingerprint == fp && s.max_id <= after;
}

// The maximum runs over every parsed event, including those the query then filters out. A chunk
// that yielded no event gets 0 and is skipped by any later query with the same bytes.
void remember_chunk(const std::string &file, uint32_t idx, uint64_t fp, bool checked,
                    const std::vector<plat_evtx_event> &evs) {
  uint64_t max_id = 0;
  for (const auto &e : evs) max_id = std::max(max_id, e.event_record_id);
  std::lock_guard<std::mutex> l(g_summary_lock);
  // Eviction happens only when a new file is added. Updating a known file never drops another.
  if (g_summaries.find(file) == g_summaries.end() && g_summaries.size() >= MAX_SUMMARY_FILES) {
    auto oldest = g_summaries.begin();
    for (auto it = g_summaries.begin(); it != g_summaries.end(); ++it)
      if (it->second.used < oldest->second.used) oldest = it;
    g_summaries.erase(oldest);
  }
  file_summaries &f = g_summaries[file];
  f.used = ++g_summary_clock;
  // The vector grows to the index, leaving unknown entries for chunks not yet seen.
  if (idx >= f.chunks.size()) f.chunks.resize(static_cast<size_t>(idx) + 1);
  f.chunks[idx] = chunk_summary{true, checked, fp, max_id};
}

// Loads the next planned chunk's wanted events into pending.
bool load_next_chunk(int fd, query_state *q) {
  // chunk_pos moves on even for chunks that are unreadable, skipped, or without wanted events.
  // Returns true at the first chunk that leaves something in pending, and false once the plan is
  // used up.
  while (q->chunk_pos < q->chunk_order.size()) {
    uint32_t idx = q->chunk_order[q->chunk_pos++];
    std::vector<uint8_t> c(PLAT_EVTX_CHUNK_SIZE);
    off_t at = static_cast<off_t>(PLAT_EVTX_HEADER_SIZE + static_cast<size_t>(idx) * PLAT_EVTX_CHUNK_SIZE);
    // A chunk that cannot be read in full is passed over.
    if (!plat_pread_all(fd, c.data(), c.size(), at)) continue;
    uint64_t fp = chunk_fingerprint(c);
    if (chunk_holds_nothing_after(q->file, idx, fp, q->check_checksums, q->after)) continue;
    std::vector<plat_evtx_event> evs;
    // The parser's result is not checked. Whatever events it produced are used and summarised.
    if (q->check_checksums)
      plat_evtx_parse_chunk(c.data(), c.size(), idx, static_cast<uint64_t>(at), &evs, nullptr);
    else
      plat_evtx_parse_chunk_unchecked(c.data(), c.size(), idx, static_cast<uint64_t>(at), &evs, nullptr);
    remember_chunk(q->file, idx, fp, q->check_checksums, evs);
    q->pending.clear();
    q->pending_pos = 0;
    for (auto &e : evs) {
      uint64_t id = e.event_record_id;
      if (id <= q->after) continue;
      // A chunk rewritten since the query began may repeat or reorder
      // records: keep only those beyond the last one handed out.
      if (q->have_last && (q->reverse ? id >= q->last_id : id <= q->last_id)) continue;
      q->pending.push_back(std::make_shared<plat_evtx_event>(std::move(e)));
    }
    auto by_id = [](const auto &a, const auto &b) { return a->event_record_id < b->event_record_id; };
    // Events come back in id order within the chunk, descending for reverse queries.
    std::sort(q->pending.begin(), q->pending.end(), by_id);
    if (q->reverse) std::reverse(q->pending.begin(), q->pending.end());
    if (!q->pending.empty()) return true;
  }
  return false;
}

// Accepts only "*" or "Event/System[EventRecordID>N]" once spaces and tabs are removed. So
// "Event/System[EventRecordID > 42]" sets after to 42.
bool parse_query(const std::u16string &text, uint64_t *after) {
  std::string s;
  for (char16_t c : plat_evtx_utf8(text))
    if (c != ' ' && c != '\t') s += static_cast<char>(c);
  if (s == "*") {
    *after = 0;
    return true;
  }
  const char prefix[] = "Event/System[EventRecordID>";
  if (s.compare(0, sizeof prefix - 1, prefix) != 0 || s.back() != ']') return false;
  // sizeof prefix counts the NUL, so the length s.size() - 28 skips the 27-character prefix and
  // the closing ']'.
  std::string num = s.substr(sizeof prefix - 1, s.size() - sizeof prefix);
  // Up to 20 digits pass this check, but strtoull flags values above 2^64-1 (for example twenty
  // 9s) with ERANGE, and the next lines reject them.
  if (num.empty() || num.size() > 20 || num.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  unsigned long long v = strtoull(num.c_str(), nullptr, 10);
  if (errno != 0) return false;
  *after = v;
  return true;
}

// Packs a single value. *used gets the size needed even when the buffer is too small, so a caller
// can size its buffer and call again.
uint32_t put_variant(const plat_evtx_value &v, uint32_t size, plat_evt_variant *out, uint32_t *used) {
  uint32_t count = 0, need = 0;
  uint32_t rc = plat_evt_pack_values({v}, size, out, &need, &count);
  if (used != nullptr) *used = need;
  return rc;
}

// A fixed-size value (plat_evtx_fixed_value) into the caller's variant.
uint32_t put_fixed(uint8_t type, uint64_t x, size_t n, uint32_t size, plat_evt_variant *out, uint32_t *used) {
  return put_variant(plat_evtx_fixed_value(type, x, n), size, out, used);
}

// Unix seconds and nanoseconds become 100 ns ticks since 1601, the Windows FILETIME epoch. For
// example, sec 0 gives 116444736000000000.
uint64_t to_filetime(int64_t sec, int64_t nsec) {
  return static_cast<uint64_t>(sec + 11644473600LL) * 10000000u + static_cast<uint64_t>(nsec) / 100u;
}

// The next name of a channel or publisher enumeration, as UTF-16 with its
// terminator; used_chars tells the size needed when the buffer is short.
uint32_t next_enum_name(plat_evt_handle h, object_kind kind, uint32_t size_chars, char16_t *buffer,
                        uint32_t *used_chars) {
  // *used_chars is set before the size check. For example, "Application" needs 12 characters, and
  // a null or short buffer returns the insufficient-buffer error without advancing.
  auto o = get(h, kind);
  if (o == nullptr) return PLAT_ERROR_INVALID_HANDLE;
  if (o->next >= o->names.size()) return PLAT_ERROR_NO_MORE_ITEMS;
  std::u16string w = plat_evtx_utf16(o->names[o->next]);
  if (used_chars != nullptr) *used_chars = static_cast<uint32_t>(w.size() + 1);
  if (buffer == nullptr || size_chars < w.size() + 1) return PLAT_ERROR_INSUFFICIENT_BUFFER;
  memcpy(buffer, w.data(), 2 * w.size());
  buffer[w.size()] = 0;
  ++o->next;
  return 0;
}

}  // namespace

// The channel's native file plus writer options. Retention turns overwriting off, and MaxSize
// becomes the writer's size limit.
uint32_t plat_evt_channel_file(plat_evt_handle session, const std::string &channel, std::string *native_path,
                               plat_evtx_writer_options *options) {
  object cfg{K_CHANNEL_CONFIG};
  uint32_t rc = channel_config(session, channel, &cfg);
  if (rc != 0) return rc;
  if (native_path != nullptr) *native_path = cfg.file;
  if (options != nullptr) {
    options->max_size = cfg.max_size;
    options->overwrite = !cfg.retention;
  }
  return 0;
}

uint32_t plat_evt_write_channel(plat_evt_handle session, const std::string &channel,
                                const std::vector<plat_evtx_new_event> &events, std::vector<uint64_t> *ids) {
  std::string file;
  plat_evtx_writer_options opt;
  uint32_t rc = plat_evt_channel_file(session, channel, &file, &opt);
  if (rc != 0) return rc;
  // The writer's result is cast to the returned code as is.
  return static_cast<uint32_t>(plat_evtx_append(file, events, opt, ids));
}

uint32_t plat_evt_clear_channel(plat_evt_handle session, const std::string &channel) {
  std::string file;
  uint32_t rc = plat_evt_channel_file(session, channel, &file, nullptr);
  if (rc != 0) return rc;
  return static_cast<uint32_t>(plat_evtx_clear(file));
}

// Only resolves the path; no file is opened here. Each info call then reads the current file.
uint32_t plat_evt_open_log(plat_evt_handle session, const char16_t *path, uint32_t flags, plat_evt_handle *out) {
  if (out == nullptr) return PLAT_ERROR_INVALID_PARAMETER;
  *out = nullptr;
  auto o = std::make_shared<object>();
  o->kind = K_LOG;
  uint32_t rc = resolve(session, path, flags, &o->file);
  if (rc != 0) return rc;
  *out = add(o);
  return 0;
}

uint32_t plat_evt_get_log_info(plat_evt_handle log, uint32_t property, uint32_t size, plat_evt_variant *value,
                               uint32_t *used) {
  auto o = get(log, K_LOG);
  if (o == nullptr) return PLAT_ERROR_INVALID_HANDLE;
  struct statx stx {};
  // statx is asked for the birth time as well. A file that cannot be opened, or whose header does
  // not parse, is treated as absent, and every property then reads as 0.
  bool exists = statx(AT_FDCWD, o->file.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &stx) == 0;
  plat_evtx_header h;
  uint8_t hb[128] = {};
  if (exists) {
    int fd = open(o->file.c_str(), O_RDONLY | O_CLOEXEC);
    fd_guard g{fd};
    if (fd < 0 || !plat_pread_all(fd, hb, sizeof hb, 0) || !plat_evtx_parse_header(hb, sizeof hb, &h)) exists = false;
  }
  switch (property) {
    case PLAT_EVT_LOG_CREATION_TIME: {
      if (!exists) return put_fixed(PLAT_EVTX_FILETIME, 0, 8, size, value, used);
      // The filesystem birth time wins when the filesystem reports one. Otherwise the header's
      // creation time is used.
      uint64_t ft = (stx.stx_mask & STATX_BTIME) != 0 ? to_filetime(stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec)
                                                      : h.creation_time;
      return put_fixed(PLAT_EVTX_FILETIME, ft, 8, size, value, used);
    }
    case PLAT_EVT_LOG_FILE_SIZE:
      return put_fixed(PLAT_EVTX_UINT64, exists ? stx.stx_size : 0, 8, size, value, used);
    case PLAT_EVT_LOG_FULL:
      return put_fixed(PLAT_EVTX_BOOL, exists && (h.flags & PLAT_EVTX_FLAG_FULL) != 0, 4, size, value, used);
    case PLAT_EVT_LOG_RECORD_COUNT:
    // Both properties parse the whole file on every call, ignoring parse errors. oldest is the
    // smallest record_id, or 0 for an empty log.
    case PLAT_EVT_LOG_OLDEST_RECORD: {
      uint64_t count = 0, oldest = 0;
      if (exists) {
        std::vector<plat_evtx_event> evs;
        plat_evtx_read_file(o->file, &evs, nullptr);
        count = evs.size();
        for (const auto &e : evs)
          if (oldest == 0 || e.record_id < oldest) oldest = e.record_id;
      }
      return put_fixed(PLAT_EVTX_UINT64, property == PLAT_EVT_LOG_RECORD_COUNT ? count : oldest, 8, size, value, used);
    }
    default:
      return PLAT_ERROR_INVALID_PARAMETER;
  }
}

uint32_t plat_evt_open_channel_enum(plat_evt_handle session, uint32_t flags, plat_evt_handle *out) {
  return open_subkey_enum(session, flags, K_CHANNEL_ENUM, PLAT_EVT_CHANNELS_KEY, false, out);
}

uint32_t plat_evt_next_channel_path(plat_evt_handle channel_enum, uint32_t size_chars, char16_t *buffer,
                                    uint32_t *used_chars) {
  return next_enum_name(channel_enum, K_CHANNEL_ENUM, size_chars, buffer, used_chars);
}

uint32_t plat_evt_open_channel_config(plat_evt_handle session, const char16_t *channel, uint32_t flags,
                                      plat_evt_handle *out) {
  // flags must be 0. The configuration is read once here, so later registry changes do not reach
  // this handle.
  if (out == nullptr || flags != 0) return PLAT_ERROR_INVALID_PARAMETER;
  *out = nullptr;
  auto o = std::make_shared<object>();
  o->kind = K_CHANNEL_CONFIG;
  uint32_t rc = channel_config(session, narrow(channel), o.get());
  if (rc != 0) return rc;
  *out = add(o);
  return 0;
}

uint32_t plat_evt_get_channel_config_property(plat_evt_handle config, uint32_t property, uint32_t flags,
                                              uint32_t size, plat_evt_variant *value, uint32_t *used) {
  auto o = get(config, K_CHANNEL_CONFIG);
  if (o == nullptr) return PLAT_ERROR_INVALID_HANDLE;
  if (flags != 0) return PLAT_ERROR_INVALID_PARAMETER;
  // Every property comes from the snapshot taken when the handle was opened.
  switch (property) {
    case PLAT_EVT_CHANNEL_ENABLED:
      return put_fixed(PLAT_EVTX_BOOL, o->enabled, 4, size, value, used);
    case PLAT_EVT_CHANNEL_TYPE:
      return put_fixed(PLAT_EVTX_UINT32, o->type, 4, size, value, used);
    case PLAT_EVT_CHANNEL_RETENTION:
      return put_fixed(PLAT_EVTX_BOOL, o->retention, 4, size, value, used);
    case PLAT_EVT_CHANNEL_MAX_SIZE:
      return put_fixed(PLAT_EVTX_UINT64, o->max_size, 8, size, value, used);
    case PLAT_EVT_CHANNEL_FILE_PATH:
      return put_variant(plat_evtx_string_value(o->file_path), size, value, used);
    default:
      return PLAT_ERROR_INVALID_PARAMETER;
  }
}

uint32_t plat_evt_query(plat_evt_handle session, const char16_t *path, const char16_t *query, uint32_t flags,
                        plat_evt_handle *out) {
  if (out == nullptr || query == nullptr) return PLAT_ERROR_INVALID_PARAMETER;
  *out = nullptr;
  // The query text is parsed before the path is resolved. So an invalid query is reported even for
  // a missing channel.
  if ((flags & PLAT_EVT_FORWARD) != 0 && (flags & PLAT_EVT_REVERSE) != 0) return PLAT_ERROR_INVALID_PARAMETER;
  auto q = std::make_unique<query_state>();
  if (!parse_query(query, &q->after)) return PLAT_EVT_ERROR_INVALID_QUERY;
  q->reverse = (flags & PLAT_EVT_REVERSE) != 0;
  uint32_t rc = resolve(session, path, flags, &q->file);
  if (rc != 0) return rc;
  auto o = std::make_shared<object>();
  o->kind = K_QUERY;
  std::string host;
  // resolve has already checked the session, so this call only picks up the session's byte limit
  // for later next calls.
  session_host(session, &host, &o->query_max_bytes);
  o->query = std::move(q);
  *out = add(o);
  return 0;
}

uint32_t plat_evt_next(plat_evt_handle query, uint32_t count, plat_evt_handle *events, uint32_t timeout_ms,
                       uint32_t flags, uint32_t *returned) {
  // *returned is zeroed before validation, so every failure reports 0 events.
  if (returned != nullptr) *returned = 0;
  auto o = get(query, K_QUERY);
  if (o == nullptr) return PLAT_ERROR_INVALID_HANDLE;
  if (events == nullptr || returned == nullptr || flags != 0) return PLAT_ERROR_INVALID_PARAMETER;
  if (count == 0) return PLAT_ERROR_INVALID_PARAMETER;
  query_state *q = o->query.get();
  if (q->cancelled.load()) return PLAT_EVT_ERROR_CANCELLED;
  // The file is reopened on every call, so a replaced file is read as it now stands. A missing
  // file ends the query with no-more-items.
  int fd = open(q->file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return PLAT_ERROR_NO_MORE_ITEMS;  // a channel without a file is empty
    return plat_errno_to_winerr(errno);
  }
  fd_guard guard{fd};
  uint32_t rc = lock_shared(fd, timeout_ms, &q->cancelled);
  if (rc != 0) return rc;
  // Planning happens on the first call that gets the lock, and only then.
  if (!q->started) {
    plan_chunks(fd, q);
    q->started = true;
  }
  // A session limits the bytes one call returns: a block above it is
  // refused whole (nothing consumed), as the remote call would fail.
  size_t saved_chunk = q->chunk_pos, saved_pos = q->pending_pos;
  std::vector<std::shared_ptr<plat_evtx_event>> saved_pending;
  // Pending is saved only when a limit is set, since only then can the call be rolled back.
  if (o->query_max_bytes != 0) saved_pending = q->pending;
  std::vector<std::shared_ptr<plat_evtx_event>> got;
  uint64_t bytes = 0;
  bool too_much = false;
  while (got.size() < count) {
    if (q->pending_pos >= q->pending.size() && !load_next_chunk(fd, q)) break;
    got.push_back(q->pending[q->pending_pos++]);
    bytes += got.back()->record_size;
    // Example: with a 4 MiB limit and three 2 MiB records, the third pushes the total to 6 MiB, so
    // none is returned. The state is restored and a retry with count 2 succeeds.
    if (o->query_max_bytes != 0 && bytes > o->query_max_bytes) {
      too_much = true;
      break;
    }
  }
  // The lock is dropped before handles are created, and the guard closes the fd on every return.
  flock(fd, LOCK_UN);
  if (too_much) {
    q->chunk_pos = saved_chunk;
    q->pending_pos = saved_pos;
    q->pending = std::move(saved_pending);
    return PLAT_EVT_ERROR_TOO_MUCH_DATA;
  }
  if (got.empty()) return PLAT_ERROR_NO_MORE_ITEMS;
  // last_id is updated only when events are handed out, and it is the final event in query order.
  q->last_id = got.back()->event_record_id;
  q->have_last = true;
  for (size_t i = 0; i < got.size(); ++i) {
    auto e = std::make_shared<object>();
    e->kind = K_EVENT;
    e->event = got[i];
    // Each event gets its own handle, which the caller must close. The parsed event is shared with
    // pending.
    events[i] = add(e);
  }
  *returned = static_cast<uint32_t>(got.size());
  return 0;
}

uint32_t plat_evt_cancel(plat_evt_handle query) {
  auto o = get(query, K_QUERY);
  if (o == nullptr) return PLAT_ERROR_INVALID_HANDLE;
  // The cancel sticks: this and every later next call on the query return the cancelled error.
  o->query->cancelled.store(true);
  return 0;
}

uint32_t plat_evt_create_render_context(uint32_t path_count, const char16_t *const *paths, uint32_t flags,
                                        plat_evt_handle *out) {
  // Flags above the user context are rejected. A values context needs at least one path, and the
  // system and user contexts take none.
  if (out == nullptr || flags > PLAT_EVT_CONTEXT_USER) return PLAT_ERROR_INVALID_PARAMETER;
  *out = nullptr;
  if (flags == PLAT_EVT_CONTEXT_VALUES && (path_count == 0 || paths == nullptr)) return PLAT_ERROR_INVALID_PARAMETER;
  if (flags != PLAT_EVT_CONTEXT_VALUES && path_count != 0) return PLAT_ERROR_INVALID_PARAMETER;
  auto o = std::make_shared<object>();
  o->kind = K_CONTEXT;
  o->context_flags = flags;
  for (uint32_t i = 0; i < path_count; ++i) o->paths.push_back(narrow(paths[i]));
  *out = add(o);
  return 0;
}

uint32_t plat_evt_render(plat_evt_handle context, plat_evt_handle event, uint32_t flags, uint32_t size,
                         void *buffer, uint32_t *used, uint32_t *count) {
  auto e = get(event, K_EVENT);
  if (e == nullptr) return PLAT_ERROR_INVALID_HANDLE;
  // XML rendering ignores the context handle. need counts the terminator, so 10 UTF-16 characters
  // require 22 bytes.
  if (flags == PLAT_EVT_RENDER_XML) {
    std::u16string xml = plat_evtx_utf16(plat_evtx_event_xml(*e->event));
    uint32_t need = static_cast<uint32_t>(2 * (xml.size() + 1));
    if (used != nullptr) *used = need;
    if (count != nullptr) *count = 0;
    if (buffer == nullptr || size < need) return PLAT_ERROR_INSUFFICIENT_BUFFER;
    memcpy(buffer, xml.c_str(), need);
    return 0;
  }
  if (flags != PLAT_EVT_RENDER_VALUES) return PLAT_ERROR_INVALID_PARAMETER;
  // The context is checked only for values rendering.
  auto c = get(context, K_CONTEXT);
  if (c == nullptr) return PLAT_ERROR_INVALID_HANDLE;
  std::vector<plat_evtx_value> values;
  if (c->context_flags == PLAT_EVT_CONTEXT_SYSTEM)
    values = plat_evt_system_values(*e->event);
  else if (c->context_flags == PLAT_EVT_CONTEXT_USER)
    values = plat_evt_user_values(*e->event);
  else
    values = plat_evt_path_values(*e->event, c->paths);
  return plat_evt_pack_values(values, size, buffer, used, count);
}

// Closes a handle of any kind. Objects already fetched by a running call live on until that call
// returns.
uint32_t plat_evt_close(plat_evt_handle h) {
  std::lock_guard<std::mutex> l(g_lock);
  auto it = g_objects.find(reinterpret_cast<uintptr_t>(h));
  if (it == g_objects.end()) return PLAT_ERROR_INVALID_HANDLE;
  g_objects.erase(it);
  return 0;
}

// ---- Publishers -------------------------------------------------------

namespace {

// ASCII case folding, byte by byte.
bool iequal(const std::string &a, const std::string &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The key name ({GUID}) of a publisher given by name or GUID.
uint32_t find_publisher(plat_hkey hive, const std::string &wanted, std::string *key_name, std::string *name) {
  plat_hkey root = nullptr;
  long rc = plat_reg_open_key(hive, PLAT_EVT_PUBLISHERS_KEY, PLAT_KEY_READ, &root);
  if (rc == PLAT_REG_ERROR_FILE_NOT_FOUND) return PLAT_EVT_ERROR_PUBLISHER_NOT_FOUND;
  if (rc != PLAT_REG_OK) return static_cast<uint32_t>(rc);
  uint32_t result = PLAT_EVT_ERROR_PUBLISHER_NOT_FOUND;
  for_each_subkey(root, [&](const std::string &key) {
    const std::string pub_name = publisher_name(root, key);
    if (!iequal(key, wanted) && (pub_name.empty() || !iequal(pub_name, wanted))) return true;
    *key_name = key;
    *name = pub_name.empty() ? key : pub_name;
    result = 0;
    return false;
  });
  plat_reg_close_key(root);
  return result;
}

uint32_t item_property(const object &arr, uint32_t property, uint32_t index, plat_evtx_value *out) {
  // The index is checked before the property, so an index out of range is reported even for an
  // unknown property.
  if (index >= arr.items.size()) return PLAT_ERROR_INVALID_PARAMETER;
  const plat_wevt_item &it = arr.items[index];
  uint32_t kind = arr.array_property;
  auto u32v = [](uint64_t x) { return plat_evtx_fixed_value(PLAT_EVTX_UINT32, x, 4); };
  switch (kind) {
    // Channel items: the index property is the position in the array, and the flags property is
    // always 0.
    case PLAT_EVT_PUB_CHANNELS:
      if (property == PLAT_EVT_PUB_CHANNEL_PATH) *out = plat_evtx_string_value(it.name);
      else if (property == PLAT_EVT_PUB_CHANNEL_INDEX) *out = u32v(index);
      else if (property == PLAT_EVT_PUB_CHANNEL_ID) *out = u32v(it.value);
      else if (property == PLAT_EVT_PUB_CHANNEL_FLAGS) *out = u32v(0);
      else if (property == PLAT_EVT_PUB_CHANNEL_MESSAGE_ID) *out = u32v(it.message_id);
      else return PLAT_ERROR_INVALID_PARAMETER;
      return 0;
    case PLAT_EVT_PUB_LEVELS:
    case PLAT_EVT_PUB_TASKS:
    case PLAT_EVT_PUB_OPCODES:
    case PLAT_EVT_PUB_KEYWORDS: {
      // The name, value and message id properties follow the array's own
      // id (tasks have the event GUID between name and value).
      uint32_t name_id = kind + 1;
      uint32_t value_id = kind == PLAT_EVT_PUB_TASKS ? kind + 3 : kind + 2;
      uint32_t message_id = value_id + 1;
      if (property == name_id) *out = plat_evtx_string_value(it.name);
      else if (property == value_id)
        *out = kind == PLAT_EVT_PUB_KEYWORDS ? plat_evtx_fixed_value(PLAT_EVTX_UINT64, it.value, 8) : u32v(it.value);
      else if (property == message_id) *out = u32v(it.message_id);
      else if (kind == PLAT_EVT_PUB_TASKS && property == PLAT_EVT_PUB_TASK_EVENT_GUID)
        *out = plat_evtx_fixed_value(PLAT_EVTX_GUID, 0, 16);
      else return PLAT_ERROR_INVALID_PARAMETER;
      return 0;
    }
    default:
      return PLAT_ERROR_INVALID_PARAMETER;
  }
}

}  // namespace

uint32_t plat_evt_open_publisher_enum(plat_evt_handle session, uint32_t flags, plat_evt_handle *out) {
  return open_subkey_enum(session, flags, K_PUBLISHER_ENUM, PLAT_EVT_PUBLISHERS_KEY, true, out);
}

uint32_t plat_evt_next_publisher_id(plat_evt_handle publisher_enum, uint32_t size_chars, char16_t *buffer,
                                    uint32_t *used_chars) {
  return next_enum_name(publisher_enum, K_PUBLISHER_ENUM, size_chars, buffer, used_chars);
}

uint32_t plat_evt_open_publisher_metadata(plat_evt_handle session, const char16_t *publisher,
                                          const char16_t *log_file_path, uint32_t locale, uint32_t flags,
                                          plat_evt_handle *out) {
  (void)locale;  // one language of names: the manifest's
  // Only a registered publisher can be opened; a log file path is refused. flags must be 0.
  if (out == nullptr || publisher == nullptr || flags != 0 || log_file_path != nullptr)
    return PLAT_ERROR_INVALID_PARAMETER;
  *out = nullptr;
  std::string host;
  hive_ref hive;
  uint32_t rc = session_hive(session, &host, &hive);
  if (rc != 0) return rc;
  std::string key, name;
  rc = find_publisher(hive.h, narrow(publisher), &key, &name);
  if (rc != 0) return rc;
  auto o = std::make_shared<object>();
  o->kind = K_PUBLISHER;
  // The channel field holds the publisher's name as found.
  o->channel = name;
  // A matching key whose name is not a GUID counts as not found.
  if (!plat_wevt_parse_guid(key, o->provider.guid)) return PLAT_EVT_ERROR_PUBLISHER_NOT_FOUND;
  plat_hkey k = nullptr;
  std::string sub = std::string(PLAT_EVT_PUBLISHERS_KEY) + "\\" + key;
  if (plat_reg_open_key(hive.h, sub.c_str(), PLAT_KEY_READ, &k) != PLAT_REG_OK)
    return PLAT_EVT_ERROR_PUBLISHER_NOT_FOUND;
  read_string(k, "MessageFileName", &o->message_file);
  read_string(k, "ParameterFileName", &o->parameter_file);
  // Without ResourceFileName, the message file serves as the resource file.
  if (!read_string(k, "ResourceFileName", &o->resource_file)) o->resource_file = o->message_file;
  plat_reg_close_key(k);
  for (std::string *f : {&o->message_file, &o->parameter_file, &o->resource_file})
    if (!f->empty()) *f = plat_expand_environment(*f);
  // Neither file name is set, so there is no manifest to load.
  if (o->resource_file.empty()) return PLAT_ERROR_FILE_NOT_FOUND;
  plat_hmodule mod = nullptr;
  std::u16string wpath = plat_evtx_utf16(machine_path(host, o->resource_file));
  // The resource file is loaded as a data file from the session's machine, through its drive share
  // for a remote host.
  rc = plat_load_library_ex(wpath.c_str(), PLAT_LOAD_LIBRARY_AS_DATAFILE | PLAT_DONT_RESOLVE_DLL_REFERENCES, &mod);
  if (rc != 0) return rc;
  plat_resource res;
  rc = plat_find_resource(mod, plat_res_id::text(u"WEVT_TEMPLATE"), plat_res_id::number(1), PLAT_LANG_NEUTRAL,
                          &res);
  if (rc == 0) {
    std::vector<plat_wevt_provider> providers;
    rc = plat_wevt_decode(res.data, res.size, &providers, nullptr);
    if (rc == 0) {
      // The manifest decoded but holds no provider with this key's GUID.
      rc = PLAT_ERROR_INVALID_DATA;
      for (auto &p : providers)
        if (memcmp(p.guid, o->provider.guid, 16) == 0) {
          o->provider = std::move(p);
          rc = 0;
          break;
        }
    }
  }
  // The module is freed on every path after a successful load, before any error is returned.
  plat_free_library(mod);
  if (rc != 0) return rc;
  *out = add(o);
  return 0;
}

uint32_t plat_evt_get_publisher_metadata_property(plat_evt_handle publisher, uint32_t property, uint32_t flags,
                                                  uint32_t size, plat_evt_variant *value, uint32_t *used) {
  auto o = get(publisher, K_PUBLISHER);
  if (o == nullptr) return PLAT_ERROR_INVALID_HANDLE;
  if (flags != 0) return PLAT_ERROR_INVALID_PARAMETER;
  plat_evtx_value v;
  const std::vector<plat_wevt_item> *list = nullptr;
  switch (property) {
    case PLAT_EVT_PUB_GUID:
      v.type = PLAT_EVTX_GUID;
      v.data.assign(o->provider.guid, o->provider.guid + 16);
      break;
    case PLAT_EVT_PUB_RESOURCE_FILE_PATH: v = plat_evtx_string_value(o->resource_file); break;
    case PLAT_EVT_PUB_PARAMETER_FILE_PATH:
      // An empty parameter file leaves v default-constructed.
      if (!o->parameter_file.empty()) v = plat_evtx_string_value(o->parameter_file);
      break;
    case PLAT_EVT_PUB_MESSAGE_FILE_PATH: v = plat_evtx_string_value(o->message_file); break;
    case PLAT_EVT_PUB_MESSAGE_ID: v = plat_evtx_fixed_value(PLAT_EVTX_UINT32, o->provider.message_id, 4); break;
    case PLAT_EVT_PUB_CHANNELS: list = &o->provider.channels; break;
    case PLAT_EVT_PUB_LEVELS: list = &o->provider.levels; break;
    case PLAT_EVT_PUB_TASKS: list = &o->provider.tasks; break;
    case PLAT_EVT_PUB_OPCODES: list = &o->provider.opcodes; break;
    case PLAT_EVT_PUB_KEYWORDS: list = &o->provider.keywords; break;
    default: return PLAT_ERROR_INVALID_PARAMETER;
  }
  // A list property yields a new array handle that the caller must close. *used is the size of one
  // variant.
  if (list != nullptr) {
    if (used != nullptr) *used = sizeof(plat_evt_variant);
    if (value == nullptr || size < sizeof(plat_evt_variant)) return PLAT_ERROR_INSUFFICIENT_BUFFER;
    auto a = std::make_shared<object>();
    a->kind = K_ARRAY;
    a->array_property = property;
    a->items = *list;
    // The variant is zeroed so that only the handle and its type are set.
    memset(value, 0, sizeof *value);
    value->handle_val = add(a);
    value->type = PLAT_EVT_VAR_HANDLE;
    return 0;
  }
  return put_variant(v, size, value, used);
}

uint32_t plat_evt_get_object_array_size(plat_evt_handle array, uint32_t *size) {
  auto o = get(array, K_ARRAY);
  if (o == nullptr) return PLAT_ERROR_INVALID_HANDLE;
  if (size == nullptr) return PLAT_ERROR_INVALID_PARAMETER;
  *size = static_cast<uint32_t>(o->items.size());
  return 0;
}

uint32_t plat_evt_get_object_array_property(plat_evt_handle array, uint32_t property, uint32_t index,
                                            uint32_t flags, uint32_t size, plat_evt_variant *value,
                                            uint32_t *used) {
  auto o = get(array, K_ARRAY);
  if (o == nullptr) return PLAT_ERROR_INVALID_HANDLE;
  if (flags != 0) return PLAT_ERROR_INVALID_PARAMETER;
  plat_evtx_value v;
  uint32_t rc = item_property(*o, property, index, &v);
  if (rc != 0) return rc;
  return put_variant(v, size, value, used);
}

// ---- Sessions to remote hosts --------------------------------------------

namespace {

// The host setting that limits the bytes one next call may return.
constexpr char kSessionLimitKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WINEVT";
// Read from the host's own registry when a session opens.
constexpr char kSessionLimitValue[] = "SessionMaxBytesPerCall";
// 4 MiB, which is 4194304 bytes.
constexpr uint64_t kDefaultSessionLimit = 4u << 20;

}  // namespace

uint32_t plat_evt_open_session(uint32_t login_class, const plat_evt_rpc_login *login, uint32_t timeout,
                               uint32_t flags, plat_evt_handle *out) {
  (void)timeout;
  if (out == nullptr) return PLAT_ERROR_INVALID_PARAMETER;
  *out = nullptr;
  // Only the RPC login class is accepted, with a server name. timeout is not used.
  if (login_class != PLAT_EVT_RPC_LOGIN || login == nullptr || flags != 0 || login->server == nullptr)
    return PLAT_ERROR_INVALID_PARAMETER;
  // An empty server name, after normalisation, is rejected.
  std::string host = plat_host_name(narrow(login->server));
  if (host.empty()) return PLAT_ERROR_INVALID_PARAMETER;
  std::string user = narrow(login->user), domain = narrow(login->domain), password = narrow(login->password);
  // A host that keeps no accounts admits everyone; one that does wants
  // credentials (5 without, 1326 for wrong ones); 53 when there is no host.
  std::vector<plat_account_info> accounts;
  // Checks run in order: the account list (its errors pass through), then the host root (53), then
  // the service probe (1722), and only then the credentials. So a stopped service reports 1722
  // even for bad credentials.
  uint32_t rc = plat_account_list(host.c_str(), &accounts);
  if (rc != 0) return rc;
  if (plat_find_host_root(host).empty()) return PLAT_ERROR_BAD_NETPATH;
  // The credentials are checked by the host's event-log service.
  rc = eventlog_service(host);
  if (rc != 0) return rc;
  if (!accounts.empty()) {
    // Hosts with accounts need a user name; none gives access denied (5).
    if (user.empty()) return PLAT_ERROR_ACCESS_DENIED;
    rc = plat_account_check(host.c_str(), user.c_str(), domain.c_str(), password.c_str());
    if (rc != 0) return rc;
  }
  auto o = std::make_shared<object>();
  o->kind = K_SESSION;
  o->host = host;
  o->max_bytes = kDefaultSessionLimit;
  o->rpc = true;
  hive_ref hive;
  if (open_hive(host, &hive) == 0) {
    plat_hkey k = nullptr;
    if (plat_reg_open_key(hive.h, kSessionLimitKey, PLAT_KEY_READ, &k) == PLAT_REG_OK) {
      uint32_t v = 0;
      // A SessionMaxBytesPerCall value that is present overrides the default. A value of 0 removes
      // the limit, since next checks it only when it is nonzero.
      if (read_dword(k, kSessionLimitValue, &v) == 0) o->max_bytes = v;
      plat_reg_close_key(k);
    }
  }
  *out = add(o);
  return 0;
}

// No credentials, no service probe and no byte limit. rpc stays false, so later calls skip the
// probe.
uint32_t plat_evt_open_admin_session(const char *host, plat_evt_handle *out) {
  if (out == nullptr || host == nullptr) return PLAT_ERROR_INVALID_PARAMETER;
  *out = nullptr;
  std::string h = plat_host_name(host);
  if (plat_find_host_root(h).empty()) return PLAT_ERROR_BAD_NETPATH;
  auto o = std::make_shared<object>();
  o->kind = K_SESSION;
  o->host = h;
  o->max_bytes = 0;
  *out = add(o);
  return 0;
}
