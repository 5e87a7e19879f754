// Reading channels through the newer event-log interface, event by event:
// positions, blocks of event handles, system and user values, publisher
// names and templates, messages.
#include "elc_evtx_reader.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "cvc_hashtable.h"
#include "cvc_health.h"
#include "cvc_log.h"
#include "elc_evt_reader.h"
#include "elc_hosts.h"
#include "elc_msgfile.h"
#include "elc_perf.h"
#include "elc_render.h"
#include "elc_render_values.h"
#include "elc_template.h"
#include "evtx/plat_evt.h"
#include "evtx/plat_wevt.h"
#include "security/plat_sid.h"
#include "text/plat_utf16.h"

namespace {

constexpr uint64_t kClassicKeyword = 0x0080000000000000ull;
constexpr uint64_t kFileTime1970 = 116444736000000000ull;
constexpr size_t kMaxValues = 99;
constexpr size_t kValueBuffer = 8096;

// The publisher of events as the host describes it: whether its metadata
// opened, the names of its levels, tasks, opcodes and keywords by meta key,
// its template data and the event-message modules the template data came
// from (kept loaded for map texts).
struct publisher_entry {
  bool opened = false;
  // Keyed by meta_key(value, section high) for levels, tasks and opcodes, and by the raw keyword
  // mask for keywords; each text is the formatted message with trailing whitespace removed.
  std::unordered_map<uint64_t, std::string> meta;
  // Set by fill_publishers_metadata even when every section failed; while false, meta_name answers
  // nothing and the builtin or "(n)" names are used instead.
  bool have_meta = false;
  elc_crimson_data crimson;
  // Null unless fill_crimson_data ran, which needs v2 mode and a GUID; format_map_text then
  // reports ELC_ERR_MSG_NOT_FOUND for any map text.
  std::shared_ptr<elc_module_set> modules;
  // Runs when the last publisher_ref goes, which may be a reader's share after the cache has
  // dropped its own.
  ~publisher_entry() { elc_crimson_data_free(&crimson); }
};
using publisher_ref = std::shared_ptr<publisher_entry>;

// The high half names the section and the low half holds the item value: meta_key(4, 0xFA00) is
// 0x0000FA0000000004.
uint64_t meta_key(uint32_t low, uint32_t high) { return static_cast<uint64_t>(high) << 32 | low; }

// The cast keeps bytes of multi-byte UTF-8 characters out of the negative range that isspace must
// not be given; the string is taken by value and trimmed in place.
std::string rtrim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

std::u16string wide(const std::string &s) { return plat_utf8_to_utf16(s); }

// A handle closed when it goes out of scope.
struct evt_handle {
  plat_evt_handle h = nullptr;
  evt_handle() = default;
  evt_handle(const evt_handle &) = delete;
  evt_handle &operator=(const evt_handle &) = delete;
  ~evt_handle() { reset(); }
  // Nulling after the close makes a second reset, such as the destructor after an explicit early
  // reset, do nothing instead of closing twice.
  void reset() {
    if (h != nullptr) plat_evt_close(h);
    h = nullptr;
  }
};

// Renders an event with a context into buf (grown when needed): 0 or the
// error; *count values.
uint32_t render(plat_evt_handle context, plat_evt_handle event, std::vector<uint64_t> *buf, uint32_t *count) {
  // A vector of 64-bit elements keeps the variant array 8-byte aligned; sizes passed to the render
  // call are in bytes, so the element count is multiplied by 8.
  if (buf->size() * 8 < kValueBuffer) buf->resize((kValueBuffer + 7) / 8);
  uint32_t used = 0;
  uint32_t rc = plat_evt_render(context, event, PLAT_EVT_RENDER_VALUES, static_cast<uint32_t>(buf->size() * 8),
                                buf->data(), &used, count);
  // On code 122 the buffer is regrown to the byte count the first call wrote into used, rounded up
  // to whole elements, and the render is tried once more; any error of that second try is returned
  // as is.
  if (rc == 122) {
    buf->resize((used + 7) / 8);
    rc = plat_evt_render(context, event, PLAT_EVT_RENDER_VALUES, static_cast<uint32_t>(buf->size() * 8),
                         buf->data(), &used, count);
  }
  return rc;
}

// The EventRecordID of the first event of a query in one direction: 0
// when the channel has none; or the error.
uint32_t render_value(host_entry *h, plat_evt_handle session, const std::string &channel, uint32_t direction,
                      uint64_t *record_id) {
  const char *func = "render_value";
  *record_id = 0;
  // All three handles close through their destructors on every return below, the early error
  // returns included.
  evt_handle q, ev, ctx;
  // The "*" query matches every event; ORing in the direction makes the first event returned the
  // oldest one (forward) or the newest one (reverse).
  uint32_t rc = plat_evt_query(session, wide(channel).c_str(), u"*", PLAT_EVT_CHANNEL_PATH | direction, &q.h);
  if (rc != 0) {
    cvc_health_report(func, CVC_LOG_CRITICAL, "ELC01202", CVC_ERR_KIND_WINDOWS, rc, "Unable to query eventlog %s\\%s",
                      h->host_name.c_str(), channel.c_str());
    return rc;
  }
  uint32_t n = 0;
  // A bounded wait: a channel held by a writer (or a shutdown) cannot keep
  // the collector here.
  rc = plat_evt_next(q.h, 1, &ev.h, ELC_V2_POSITION_WAIT_MS, 0, &n);
  // Code 259, or a successful call that returned no event, means the channel is empty, which is
  // reported as success with record id 0 rather than as an error.
  if (rc == 259 || (rc == 0 && n == 0)) {
    cvc_logm(func, CVC_LOG_TRACE, "ELC01204", "No records in %s\\%s", h->host_name.c_str(), channel.c_str());
    return 0;
  }
  if (rc != 0) {
    cvc_health_report(func, CVC_LOG_CRITICAL, "ELC01203", CVC_ERR_KIND_WINDOWS, rc,
                      "Unable to get next event in %s\\%s", h->host_name.c_str(), channel.c_str());
    return rc;
  }
  // A system context renders the fixed system properties, so the record id sits at the fixed index
  // PLAT_EVT_SYSTEM_EVENT_RECORD_ID of the value array.
  rc = plat_evt_create_render_context(0, nullptr, PLAT_EVT_CONTEXT_SYSTEM, &ctx.h);
  std::vector<uint64_t> buf;
  uint32_t count = 0;
  if (rc == 0) rc = render(ctx.h, ev.h, &buf, &count);
  if (rc != 0) {
    cvc_health_report(func, CVC_LOG_CRITICAL, "ELC01205", CVC_ERR_KIND_WINDOWS, rc,
                      "Unable to render event values for %s\\%s", h->host_name.c_str(), channel.c_str());
    return rc;
  }
  // render filled the buffer with an array of count variants starting at its first byte.
  const auto *v = reinterpret_cast<const plat_evt_variant *>(buf.data());
  // The record id is the tenth value: it must be there.
  if (count <= PLAT_EVT_SYSTEM_EVENT_RECORD_ID || v[PLAT_EVT_SYSTEM_EVENT_RECORD_ID].type != PLAT_EVTX_UINT64) {
    cvc_logm(func, CVC_LOG_ERROR, "ELC01206", "Event params did not return record ID");
    return 13;
  }
  *record_id = v[PLAT_EVT_SYSTEM_EVENT_RECORD_ID].uint64_val;
  return 0;
}

// Opens (or tests) the channel's handle: 0, or the Windows error.
uint32_t update_log_handle(host_entry *h, plat_evt_handle session, const std::string &channel, elc_log_entry *e) {
  const char *func = "update_log_handle";
  cvc_logm(func, CVC_LOG_DEBUG, "ELC01411", "Updating log handle, log [%s], host [%s]", channel.c_str(),
           h->host_name.c_str());
  // An existing handle is probed with a log-info query; only when that fails is it closed and the
  // channel opened again, so a handle that went bad between collections is replaced.
  if (e->channel != nullptr) {
    plat_evt_variant v;
    uint32_t used = 0;
    const uint32_t rc = plat_evt_get_log_info(e->channel, PLAT_EVT_LOG_FULL, sizeof v, &v, &used);
    if (rc == 0) return 0;
    cvc_log(rc, true, func, CVC_LOG_DEBUG, "ELC01412", "Unable to update log handle, log [%s], host [%s], err_code %d",
            channel.c_str(), h->host_name.c_str(), static_cast<int>(rc));
    plat_evt_close(e->channel);
    e->channel = nullptr;
  }
  cvc_logm(func, CVC_LOG_DEBUG, "ELC01413", "Doing EvtOpenLog, host [%s], log_name [%s]", h->host_name.c_str(),
           channel.c_str());
  const uint32_t rc = plat_evt_open_log(session, wide(channel).c_str(), PLAT_EVT_CHANNEL_PATH, &e->channel);
  if (rc != 0) {
    e->channel = nullptr;
    // A missing channel is not logged as an error here because elc_collect_v2_session reports it
    // as a warning and returns success.
    if (rc != PLAT_EVT_ERROR_CHANNEL_NOT_FOUND)
      cvc_log(rc, true, func, CVC_LOG_ERROR, "ELC01414", "Unable to update log handle [%s], host [%s], err_code %d",
              channel.c_str(), h->host_name.c_str(), static_cast<int>(rc));
  }
  return rc;
}

// The channel's creation time in seconds since 1970; 0 when unknown.
uint64_t log_create_time(host_entry *h, const std::string &channel, plat_evt_handle log) {
  const char *func = "elc_host_get_v2_log_create_time";
  plat_evt_variant v;
  uint32_t used = 0;
  const uint32_t rc = plat_evt_get_log_info(log, PLAT_EVT_LOG_CREATION_TIME, sizeof v, &v, &used);
  if (rc != 0) {
    cvc_logm(func, CVC_LOG_WARNING, "ELC01207", "Unable to get event log creation time for %s/%s, err_code %u",
             h->host_name.c_str(), channel.c_str(), rc);
    return 0;
  }
  if (v.type != PLAT_EVTX_FILETIME) {
    cvc_logm(func, CVC_LOG_WARNING, "ELC01208",
             "Unable to get event log creation time for %s/%s, variant incorrect type (%d, expected %d)",
             h->host_name.c_str(), channel.c_str(), static_cast<int>(v.type), PLAT_EVTX_FILETIME);
    return 0;
  }
  // Example: a creation FILETIME of kFileTime1970 + 36,000,000,000 gives 36,000,000,000 /
  // 10,000,000 = 3600 seconds; a time not above kFileTime1970 gives 0, the same as unknown.
  return v.filetime_val > kFileTime1970 ? (v.filetime_val - kFileTime1970) / 10000000ull : 0;
}

// ---- Publishers -------------------------------------------------------------

struct section {
  const char *name;
  uint32_t array, value, message, high;  // high 0: 64-bit mask keys
};
// One row per metadata section: the array property, the per-item value and message-id properties,
// and the high half of the cache key; keywords use 0 so their keys are the bare masks that
// extract_provider_props probes bit by bit.
constexpr section kSections[] = {
    {"Levels", PLAT_EVT_PUB_LEVELS, PLAT_EVT_PUB_LEVEL_VALUE, PLAT_EVT_PUB_LEVEL_MESSAGE_ID, 0xFA00},
    {"Tasks", PLAT_EVT_PUB_TASKS, PLAT_EVT_PUB_TASK_VALUE, PLAT_EVT_PUB_TASK_MESSAGE_ID, 0xFB00},
    {"Opcodes", PLAT_EVT_PUB_OPCODES, PLAT_EVT_PUB_OPCODE_VALUE, PLAT_EVT_PUB_OPCODE_MESSAGE_ID, 0xFC00},
    {"Keywords", PLAT_EVT_PUB_KEYWORDS, PLAT_EVT_PUB_KEYWORD_VALUE, PLAT_EVT_PUB_KEYWORD_MESSAGE_ID, 0},
};

// Reads one property of an array item into an unsigned number.
uint32_t item_number(plat_evt_handle array, uint32_t property, uint32_t index, uint64_t *out) {
  plat_evt_variant v;
  uint32_t used = 0;
  // The buffer given is one variant, so a property is read only when it fits in one.
  const uint32_t rc = plat_evt_get_object_array_property(array, property, index, 0, sizeof v, &v, &used);
  if (rc != 0) return rc;
  switch (v.type) {
    case PLAT_EVTX_UINT8: *out = v.byte_val; break;
    case PLAT_EVTX_UINT16: *out = v.uint16_val; break;
    case PLAT_EVTX_UINT32:
    case PLAT_EVTX_HEXINT32: *out = v.uint32_val; break;
    case PLAT_EVTX_UINT64:
    case PLAT_EVTX_HEXINT64: *out = v.uint64_val; break;
    // Only unsigned integer variants, plain or hex, are widened to 64 bits; any other type yields
    // 13 and the caller skips that item.
    default: return 13;
  }
  return 0;
}

// The names of the publisher's levels, tasks, opcodes and keywords, each
// formatted from its message files (lookup). An item whose value or text
// cannot be had is left out; the others still serve.
void fill_publishers_metadata(host_entry *h, plat_evt_handle pm, const std::string &provider,
                              const std::string &lookup, publisher_entry *pub) {
  const char *func = "elc_fill_publishers_metadata";
  uint32_t total = 0;
  // Each section stands alone: a failure in one logs and moves on to the next, so a publisher
  // without tasks still gets its levels, opcodes and keywords.
  for (const section &s : kSections) {
    plat_evt_variant av;
    uint32_t used = 0, size = 0;
    uint32_t rc = plat_evt_get_publisher_metadata_property(pm, s.array, 0, sizeof av, &av, &used);
    // The array property must come back as a handle; any other variant type is treated like a
    // failed call with code 13.
    if (rc == 0 && av.type != PLAT_EVT_VAR_HANDLE) rc = 13;
    if (rc != 0) {
      // Codes 5 and 15100 are logged as warnings and all others as errors; either way the section
      // is skipped.
      cvc_log(rc, true, func, rc == 5 || rc == 15100 ? CVC_LOG_WARNING : CVC_LOG_ERROR, "ELC01602",
              "Unable to get publisher metadata property [%d], host [%s], publisher_name [%s], err_code %d",
              static_cast<int>(s.array), h->host_name.c_str(), provider.c_str(), static_cast<int>(rc));
      continue;
    }
    evt_handle array;
    // Owning the array handle in an evt_handle closes it at the end of each pass, the continue
    // paths included.
    array.h = av.handle_val;
    rc = plat_evt_get_object_array_size(array.h, &size);
    if (rc != 0) {
      cvc_log(rc, true, func, CVC_LOG_ERROR, "ELC01603",
              "Unable to get publisher metadata property [%d], host [%s], publisher_name [%s], err_code %d",
              static_cast<int>(s.array), h->host_name.c_str(), provider.c_str(), static_cast<int>(rc));
      continue;
    }
    // total counts the items the publisher offers, not the items saved, so the logged count can
    // exceed meta.size().
    total += size;
    for (uint32_t i = 0; i < size; i++) {
      cvc_logm(func, CVC_LOG_DEBUG, "ELC01605", "Trying to save resource [%s] to cache, host [%s], pub_name [%s]",
               s.name, h->host_name.c_str(), provider.c_str());
      uint64_t value = 0, msg = 0;
      rc = item_number(array.h, s.value, i, &value);
      if (rc != 0) {
        cvc_log(rc, true, "save_property_to_binary_blob", CVC_LOG_WARNING, "ELC01609",
                "Unable to get object array property[value_id] %d, index %d, err_code %d", static_cast<int>(s.value),
                static_cast<int>(i), static_cast<int>(rc));
        continue;
      }
      rc = item_number(array.h, s.message, i, &msg);
      if (rc != 0) {
        cvc_log(rc, true, "save_property_to_binary_blob", CVC_LOG_WARNING, "ELC01610",
                "Unable to get object array property[msg_res_id] %d, index %d, err_code %d",
                static_cast<int>(s.message), static_cast<int>(i), static_cast<int>(rc));
        continue;
      }
      std::string text;
      // The text comes from the message files found under lookup (the event path that
      // create_publisher passes), with no inserts and at most 4096 bytes; a failure drops this
      // item only.
      const int frc = elc_format(ELC_FILE_MESSAGE, h, lookup, static_cast<uint32_t>(msg), nullptr, 4096, &text);
      if (frc != 0) {
        cvc_logm("get_message", CVC_LOG_WARNING, "ELC01611", "Unable to get message [%d], value %llu , msg_res 0x%x",
                 frc, static_cast<unsigned long long>(value), static_cast<unsigned>(msg));
        continue;
      }
      text = rtrim(text);
      cvc_logm("get_message", CVC_LOG_DEBUG, "ELC01615", "Success to get resource 0x%x, [%s]",
               static_cast<unsigned>(msg), text.c_str());
      // Example: task value 3 in section Tasks gets key 0x0000FB0000000003, while a keyword value
      // 0x10 keeps key 0x10.
      const uint64_t key = s.high != 0 ? meta_key(static_cast<uint32_t>(value), s.high) : value;
      if (pub->meta.count(key) != 0)
        cvc_logm(func, CVC_LOG_DEBUG, "ELC01613", "During saving key 0x%llx, value %p, we remove %p",
                 static_cast<unsigned long long>(key), static_cast<const void *>(text.c_str()),
                 static_cast<const void *>(pub->meta[key].c_str()));
      // A duplicate key is overwritten, so the last item read for it wins.
      pub->meta[key] = text;
    }
  }
  cvc_logm(func, CVC_LOG_DEBUG, "ELC01604", "All items count [%d], host [%s], publisher_name [%s]",
           static_cast<int>(total), h->host_name.c_str(), provider.c_str());
  // Set after the loops whatever they found, so later lookups consult meta and fall back per item
  // when a key is absent.
  pub->have_meta = true;
}

// The template data of a publisher with a GUID: from the first of its
// event-message modules that holds its WEVT_TEMPLATE. 0 or a code
// (ELC_CRIMSON_NO_DATA is not fatal).
int fill_crimson_data(host_entry *h, const std::string &guid, const std::string &provider, publisher_entry *pub) {
  // The module set is stored in the entry before template data is read from it, so format_map_text
  // can use it whatever the parse returns.
  int rc = elc_get_module_set(h, ELC_FILE_MESSAGE, guid, &pub->modules);
  if (rc != 0) {
    cvc_logm("elc_fill_crimson_data", CVC_LOG_ERROR, "ELC01743",
             "Unable to get dlls, host [%s], guid [%s], pub_name [%s], status %d", h->host_name.c_str(), guid.c_str(),
             provider.c_str(), rc);
    return rc;
  }
  return elc_fill_crimson_data_from_modules(pub->modules->modules.data(), pub->modules->modules.size(),
                                            h->host_name.c_str(), guid.c_str(), provider.c_str(), &pub->crimson);
}

// Message ids of the two ways to find a publisher: the agent's (the host's
// publisher cache) and the remote one's (the global publisher cache).
struct publisher_ids {
  // Log function names and message ids for one mode, plus the text logged when access is denied;
  // find_publisher picks the set by elc_remote_mode.
  const char *func, *lookup, *found, *stale, *allocating, *open_failed, *denied, *denied_text, *fill_failed,
      *crimson_failed, *non_fatal, *fatal;
};
const publisher_ids kAgentIds = {"do_agent_find_publisher_create_new", "ELC01415", "ELC01416", "ELC01417", "ELC01418",
                                 "ELC01419", "ELC01491",
                                 "Ignore access denied error in open_publisher_metadata in agent_mode mode", "ELC01420",
                                 "ELC01421", "ELC01422", "ELC01423"};
const publisher_ids kRemoteIds = {"do_elc_find_publisher_create_new", "ELC01424", "ELC01426", "ELC01427", "ELC01428",
                                  "ELC01429", "ELC01492",
                                  "Ignore access denied error in open_publisher_metadata in remote mode", "ELC01430",
                                  "ELC01431", "ELC01432", "ELC01433"};

// Remote mode: publisher entries shared by every host whose files of the
// publisher are the same, under the publisher key.
cvc_hashtable *g_publishers = nullptr;

// Built on first use and kept for the process; its release callback deletes the heap publisher_ref
// each entry holds, so an evicted entry frees the publisher only once no reader holds a share.
cvc_hashtable *global_publishers() {
  if (g_publishers == nullptr)
    g_publishers = cvc_hashtable_new(1000, 100, 172800, CVC_HASHTABLE_KEY_COPY, elc_publisher_entry_release);
  return g_publishers;
}

// A new entry for the publisher: its names from its metadata (opened on the
// session of the host) and its template data from its event-message
// modules. 0 with *out, or a fatal code.
int create_publisher(host_entry *h, plat_evt_handle session, const publisher_ids &ids, const std::string &channel,
                     const std::string &provider, const std::string &guid, const std::string &event_path,
                     publisher_ref *out) {
  const char *func = ids.func;
  cvc_logm(func, CVC_LOG_DEBUG, ids.allocating,
           "Allocating new publisher_meta structure, pub_name [%s], log [%s], host [%s]", provider.c_str(),
           channel.c_str(), h->host_name.c_str());
  auto pub = std::make_shared<publisher_entry>();
  cvc_logm("elc_open_publisher_metadata", CVC_LOG_DEBUG, "ELC01600",
           "Opening publisher metadata, host [%s], publisher_name [%s]", h->host_name.c_str(), provider.c_str());
  evt_handle pm;
  // The session is null in agent mode, as elc_collect_v2 passes it; the entry is built whether or
  // not this open succeeds.
  const uint32_t orc = plat_evt_open_publisher_metadata(session, wide(provider).c_str(), nullptr, 0x400, 0, &pm.h);
  int rc = 0;
  // Template data is read only for hosts in ELC_MODE_V2_CRIMSON mode and publishers that report a
  // GUID; all others keep an empty crimson and have their values rendered by type.
  const bool v2 = h->collection_mode == ELC_MODE_V2_CRIMSON && !guid.empty();
  if (orc != 0) {
    cvc_log(orc, true, "elc_open_publisher_metadata", CVC_LOG_WARNING, "ELC01601",
            "Unable to open publisher metadata, host [%s], publisher_name [%s], err_code %d", h->host_name.c_str(),
            provider.c_str(), static_cast<int>(orc));
    cvc_logm(func, CVC_LOG_WARNING, ids.open_failed, "Unable to open publisher metadata, publisher_name [%s]",
             provider.c_str());
    // Windows errors are carried as negative codes, apart from the ELC codes that the template
    // path returns.
    rc = -static_cast<int>(orc);
    // Code 5, logged as access denied, still lets template data be read, since fill_crimson_data
    // works from the host's modules by GUID and not from the metadata handle.
    if (orc == 5) {
      cvc_logm(func, CVC_LOG_WARNING, ids.denied, "%s", ids.denied_text);
      rc = v2 ? fill_crimson_data(h, guid, provider, pub.get()) : 0;
    }
  } else {
    pub->opened = true;
    fill_publishers_metadata(h, pm.h, provider, event_path, pub.get());
    if (v2) {
      rc = fill_crimson_data(h, guid, provider, pub.get());
      if (rc != 0)
        cvc_logm(func, CVC_LOG_WARNING, ids.crimson_failed, "Unable to fill crimson data, pub_name [%s], host [%s]",
                 provider.c_str(), h->host_name.c_str());
    }
  }
  // Metadata or template data that cannot be read (a malformed resource, a
  // module that is not one) leave the publisher without names or template
  // data: its events still render, by value types and with the joined
  // values as message, instead of failing the channel at every request.
  if (rc == ELC_CRIMSON_BAD_DATA || (orc != 0 && orc != 5)) rc = 0;
  // What can still be fatal is a template or module error that elc_error_is_non_fatal rejects; the
  // channel's read then stops with that code and nothing is cached.
  if (rc != 0 && !elc_error_is_non_fatal(rc)) {
    cvc_logm(func, CVC_LOG_ERROR, ids.fatal, "Fatal error for log [%s], host [%s], stop collection", channel.c_str(),
             h->host_name.c_str());
    return rc;
  }
  // A non-fatal code still yields an entry that find_publisher caches; only this debug line
  // records it.
  if (rc != 0)
    cvc_logm(func, CVC_LOG_DEBUG, ids.non_fatal,
             "Catch ELC_FILE_NOT_FOUND_ERROR for log [%s], host [%s], status was %d, proceed collection, ",
             channel.c_str(), h->host_name.c_str(), rc);
  *out = std::move(pub);
  return 0;
}

// The publisher of an event: 0 with *out, or a fatal code. Agent mode keeps
// entries in the host's publisher cache by provider name; remote mode in
// the global publisher cache by the publisher key of the event path, so
// hosts whose files of the publisher are the same share one entry.
int find_publisher(host_entry *h, plat_evt_handle session, const std::string &channel, const std::string &provider,
                   const std::string &guid, const std::string &event_path, publisher_ref *out) {
  const bool remote = elc_remote_mode();
  const publisher_ids &ids = remote ? kRemoteIds : kAgentIds;
  const char *func = ids.func;
  cvc_logm(func, CVC_LOG_TRACE, ids.lookup, "Trying to lookup publsiher [%s] in pub_cache, host [%s], log_name [%s]",
           provider.c_str(), h->host_name.c_str(), channel.c_str());
  // Agent mode keeps entries per host; the remote branch swaps in the process-wide table.
  cvc_hashtable *cache = h->publisher_cache;
  std::string key;
  if (remote) {
    cache = global_publishers();
    const int krc = elc_remote_publisher_key(h, event_path, &key);
    if (krc != 0) {
      cvc_logm(func, CVC_LOG_ERROR, "ELC01425", "Unable to get publisher [%s] from global cache", provider.c_str());
      return krc;
    }
  } else {
    const std::u16string name = wide(provider);
    // The agent key is the provider name's UTF-16 code units taken as raw bytes, two per unit, so
    // equal names always give equal keys.
    key.assign(reinterpret_cast<const char *>(name.data()), name.size() * 2);
  }
  bool expired = false;
  // Entries are heap publisher_ref objects put below; a hit copies the shared pointer so the
  // caller holds its own share.
  auto *held = static_cast<publisher_ref *>(cvc_hashtable_get(cache, key.data(), key.size(), &expired));
  if (held != nullptr && !expired) {
    cvc_logm(func, CVC_LOG_TRACE, ids.found, "Success, publisher [%s] found for host [%s], log_name [%s]",
             provider.c_str(), h->host_name.c_str(), channel.c_str());
    *out = *held;
    return 0;
  }
  // An expired entry is taken out and a fresh entry built in its place; the old one is not
  // returned.
  if (held != nullptr) {
    cvc_logm(func, CVC_LOG_TRACE, ids.stale,
             "Success, publisher [%s] found for host [%s], log_name [%s], but it became stale, try to reuse it",
             provider.c_str(), h->host_name.c_str(), channel.c_str());
    cvc_hashtable_remove(cache, key.data(), key.size());
    delete held;  // a render context still using it keeps its own share
  }
  publisher_ref pub;
  // A fatal code leaves nothing in the cache, so the next event with this path tries the lookup
  // again.
  const int rc = create_publisher(h, session, ids, channel, provider, guid, event_path, &pub);
  if (rc != 0) return rc;
  // The cache gets its own heap copy of the shared pointer, later freed by
  // elc_publisher_entry_release.
  cvc_hashtable_put(cache, key.data(), key.size(), new publisher_ref(pub));
  *out = std::move(pub);
  return 0;
}

// ---- Events ----------------------------------------------------------------

struct event_props {
  elc_v2_event ev;
  std::string guid;        // registry form, empty without one
  std::string event_path;  // the GUID, or channel\provider
  // Raw system values; any that render with another variant type stay 0.
  uint32_t qualifiers = 0, version = 0, level = 0, task = 0, opcode = 0;
  uint64_t keywords = 0;
  // Taken from kClassicKeyword in keywords; it chooses both where the message id comes from and
  // how user values are rendered.
  bool classic = false;
  // Built from qualifiers, event id and version; selects the event's parameters and message id in
  // the publisher's template data.
  uint64_t template_key = 0;
};

// A variant that is not a non-null string gives an empty string, so an absent provider or computer
// name becomes "".
std::string var_string(const plat_evt_variant &v) {
  if (v.type == PLAT_EVTX_STRING && v.string_val != nullptr) return plat_utf16_to_utf8(v.string_val);
  return std::string();
}

// The system values of an event into its properties: 0 or the error.
uint32_t extract_system_props(host_entry *h, const std::string &channel, plat_evt_handle ctx, plat_evt_handle event,
                              std::vector<uint64_t> *buf, event_props *p) {
  uint32_t count = 0;
  const uint32_t rc = render(ctx, event, buf, &count);
  if (rc != 0) return rc;
  // Having at least PLAT_EVT_SYSTEM_PROPERTY_COUNT values is what keeps every fixed index read
  // below inside the array.
  if (count < PLAT_EVT_SYSTEM_PROPERTY_COUNT) return 13;
  const auto *v = reinterpret_cast<const plat_evt_variant *>(buf->data());
  // One past the rendered bytes: the SID pointer must fall before it, and the room left bounds the
  // SID length.
  const uint8_t *end = reinterpret_cast<const uint8_t *>(buf->data()) + buf->size() * 8;
  elc_v2_event &ev = p->ev;
  ev.provider = var_string(v[PLAT_EVT_SYSTEM_PROVIDER_NAME]);
  p->guid.clear();
  if (v[PLAT_EVT_SYSTEM_PROVIDER_GUID].type == PLAT_EVTX_GUID)
    p->guid = plat_wevt_guid_text(v[PLAT_EVT_SYSTEM_PROVIDER_GUID].guid_val);
  // Each property is taken only when its variant type matches; a null or differently typed value
  // leaves 0, so an event lacking a field still renders.
  ev.event_id = v[PLAT_EVT_SYSTEM_EVENT_ID].type == PLAT_EVTX_UINT16 ? v[PLAT_EVT_SYSTEM_EVENT_ID].uint16_val : 0;
  p->qualifiers =
      v[PLAT_EVT_SYSTEM_QUALIFIERS].type == PLAT_EVTX_UINT16 ? v[PLAT_EVT_SYSTEM_QUALIFIERS].uint16_val : 0;
  p->level = v[PLAT_EVT_SYSTEM_LEVEL].type == PLAT_EVTX_UINT8 ? v[PLAT_EVT_SYSTEM_LEVEL].byte_val : 0;
  p->task = v[PLAT_EVT_SYSTEM_TASK].type == PLAT_EVTX_UINT16 ? v[PLAT_EVT_SYSTEM_TASK].uint16_val : 0;
  p->opcode = v[PLAT_EVT_SYSTEM_OPCODE].type == PLAT_EVTX_UINT8 ? v[PLAT_EVT_SYSTEM_OPCODE].byte_val : 0;
  p->keywords = v[PLAT_EVT_SYSTEM_KEYWORDS].type == PLAT_EVTX_HEXINT64 ? v[PLAT_EVT_SYSTEM_KEYWORDS].uint64_val : 0;
  const uint64_t ft =
      v[PLAT_EVT_SYSTEM_TIME_CREATED].type == PLAT_EVTX_FILETIME ? v[PLAT_EVT_SYSTEM_TIME_CREATED].filetime_val : 0;
  // Example: a FILETIME of kFileTime1970 + 10,000,000 gives time_created 1.
  ev.time_created = ft > kFileTime1970 ? static_cast<int64_t>((ft - kFileTime1970) / 10000000ull) : 0;
  ev.record_id = v[PLAT_EVT_SYSTEM_EVENT_RECORD_ID].type == PLAT_EVTX_UINT64
                     ? v[PLAT_EVT_SYSTEM_EVENT_RECORD_ID].uint64_val
                     : 0;
  ev.computer = var_string(v[PLAT_EVT_SYSTEM_COMPUTER]);
  p->version = v[PLAT_EVT_SYSTEM_VERSION].type == PLAT_EVTX_UINT8 ? v[PLAT_EVT_SYSTEM_VERSION].byte_val : 0;
  ev.submit_time = elc_format_submit_time(h->time_zone_name, ev.time_created);
  p->classic = (p->keywords & kClassicKeyword) != 0;
  // Events with a GUID share one path per provider across channels; without one the path is
  // channel\provider, for instance "System\P" for provider P in channel System.
  p->event_path = !p->guid.empty() ? p->guid : channel + "\\" + ev.provider;
  cvc_logm("extract_system_props", CVC_LOG_DEBUG, "ELC01467", "event [%u], qualifiers [%u], version [%u], classic [%u]",
           ev.event_id, p->qualifiers, p->version, p->classic ? 1u : 0u);
  p->template_key = elc_crimson_event_key(p->qualifiers, ev.event_id, p->version);
  // These defaults stay when the event carries no user SID or its length cannot be read.
  ev.account = "Unknown";
  ev.sid_type = "Unknown";
  const plat_evt_variant &sid = v[PLAT_EVT_SYSTEM_USER_ID];
  // The SID must start inside the render buffer; plat_get_length_sid is given only the bytes left,
  // and a length of 0 skips the name lookup.
  if (sid.type == PLAT_EVTX_SID && sid.sid_val != nullptr && sid.sid_val < end) {
    const size_t room = static_cast<size_t>(end - sid.sid_val);
    const uint32_t len = plat_get_length_sid(sid.sid_val, room);
    if (len != 0) elc_extract_user_name(h, sid.sid_val, len, &ev.account, &ev.sid_type);
  }
  cvc_logm("extract_system_props", CVC_LOG_DEBUG, "ELC01468", "EventID: %d, record_num %llu, computer [%s], username [%s]",
           static_cast<int>(ev.event_id), static_cast<unsigned long long>(ev.record_id), ev.computer.c_str(),
           ev.account.c_str());
  return 0;
}

// Used where no builtin or publisher name exists: level 20 becomes "(20)".
std::string number_name(uint32_t n) { return "(" + std::to_string(n) + ")"; }

// Returns a pointer into pub->meta that stays valid while the entry lives; the reader's
// publisher_ref keeps it alive during the event.
const std::string *meta_name(const publisher_entry *pub, uint64_t key) {
  if (pub == nullptr || !pub->have_meta) return nullptr;
  auto it = pub->meta.find(key);
  return it == pub->meta.end() ? nullptr : &it->second;
}

void extract_provider_props(host_entry *h, event_props *p, const publisher_entry *pub) {
  const char *func = "extract_provider_props";
  elc_v2_event &ev = p->ev;
  const bool no_meta = pub == nullptr || !pub->have_meta;
  // Levels 0 to 15 always take the builtin table, so publisher names are consulted only for levels
  // 16 and up.
  if (const char *n = elc_builtin_level_name(p->level)) {
    ev.level_text = n;
  } else if (const std::string *m = meta_name(pub, meta_key(p->level, 0xFA00))) {
    ev.level_text = *m;
  } else {
    if (no_meta) cvc_logm(func, CVC_LOG_DEBUG, "ELC01456", "No meta cache section or publisher_data, level %d", p->level);
    else cvc_logm(func, CVC_LOG_DEBUG, "ELC01459", "Can't find level %d in publisher_meta_cache", p->level);
    cvc_logm(func, CVC_LOG_DEBUG, "ELC01463", "Unable to extract level %d, provider_name [%s], event_id %u, host [%s]",
             p->level, ev.provider.c_str(), ev.event_id, h->host_name.c_str());
    ev.level_text = number_name(p->level);
  }
  if (const char *n = elc_builtin_opcode_name(p->opcode)) {
    ev.opcode_text = n;
  } else if (const std::string *m = meta_name(pub, meta_key(p->opcode * 65536u + p->task, 0xFC00))) {
    ev.opcode_text = *m;
  } else if (const std::string *m2 = meta_name(pub, meta_key(p->opcode * 65536u, 0xFC00))) {
    ev.opcode_text = *m2;
  } else {
    if (no_meta) cvc_logm(func, CVC_LOG_DEBUG, "ELC01460", "No meta cache section or publisher_data, opcode %d", p->opcode);
    cvc_logm(func, CVC_LOG_DEBUG, "ELC01464", "Unable to extract opcode %d, provider_name [%s], event_id %u, host [%s]",
             p->opcode, ev.provider.c_str(), ev.event_id, h->host_name.c_str());
    ev.opcode_text = number_name(p->opcode);
  }
  // Task 0 is named "None" without any lookup.
  if (p->task == 0) {
    ev.task_text = "None";
  } else if (const std::string *m = meta_name(pub, meta_key(p->task, 0xFB00))) {
    ev.task_text = *m;
  } else {
    if (no_meta) cvc_logm(func, CVC_LOG_DEBUG, "ELC01461", "No meta cache section or publisher_data, task %d", p->task);
    else cvc_logm(func, CVC_LOG_DEBUG, "ELC01462", "Can't find task %d in publishers cache", p->task);
    cvc_logm(func, CVC_LOG_DEBUG, "ELC01465", "Unable to extract task %d, provider_name [%s], event_id %u, host [%s]",
             p->task, ev.provider.c_str(), ev.event_id, h->host_name.c_str());
    ev.task_text = number_name(p->task);
  }
  std::vector<std::pair<uint64_t, std::string>> names;
  // Only single-bit keyword keys are read back, one per bit from bit 0 upward; stored keyword
  // items whose mask has several bits are not named here.
  if (pub != nullptr && pub->have_meta)
    for (int b = 0; b < 64; b++)
      if (const std::string *m = meta_name(pub, 1ull << b)) names.emplace_back(1ull << b, *m);
  ev.keywords_text = elc_keywords_text(p->keywords, names);
}

// Host services for value rendering: accounts and system texts.
struct services_ctx {
  host_entry *h;
};

// Always reports success; an account that cannot be resolved yields whatever text
// elc_extract_user_name left in account.
bool account_name(void *ctx, const uint8_t *sid, size_t size, std::u16string *out) {
  host_entry *h = static_cast<services_ctx *>(ctx)->h;
  std::string account, type;
  elc_extract_user_name(h, sid, size, &account, &type);
  *out = wide(account);
  return true;
}

int system_text(void *ctx, int type, uint32_t code, std::u16string *out) {
  host_entry *h = static_cast<services_ctx *>(ctx)->h;
  std::string text;
  // Error codes are looked up under the "__Kernel__" source and NTSTATUS codes under "__ntdll__",
  // at most 32000 bytes; out is set only on success.
  const int rc = elc_format(type, h, type == ELC_FILE_KERNEL ? "__Kernel__" : "__ntdll__", code, nullptr, 32000, &text);
  if (rc == 0) *out = wide(rtrim(text));
  return rc;
}
int error_text(void *ctx, uint32_t code, std::u16string *out) { return system_text(ctx, ELC_FILE_KERNEL, code, out); }
int ntstatus_text(void *ctx, uint32_t code, std::u16string *out) { return system_text(ctx, ELC_FILE_NTDLL, code, out); }

struct map_ctx {
  const elc_module_set *modules;
};
// Map texts are formatted from the publisher's own module set, with no inserts, at most
// ELC_CRIMSON_MAX_JOINED bytes and trailing whitespace trimmed.
int format_map_text(void *ctx, uint32_t message_id, std::u16string *text) {
  const auto *m = static_cast<map_ctx *>(ctx);
  if (m->modules == nullptr) return ELC_ERR_MSG_NOT_FOUND;
  std::string s;
  const int rc = elc_format_from_set(*m->modules, message_id, nullptr, ELC_CRIMSON_MAX_JOINED, &s);
  if (rc == 0) *text = wide(rtrim(s));
  return rc;
}

// Only these unsigned widths are looked up in value maps; other types go straight to
// elc_render_value.
bool mappable(uint32_t type) {
  return type == PLAT_EVTX_UINT8 || type == PLAT_EVTX_UINT16 || type == PLAT_EVTX_UINT32;
}

// The text of one user value: 0, or a fatal code of a map text.
int value_text(host_entry *h, const event_props &p, const publisher_entry *pub, uint32_t index,
               const plat_evt_variant &v, std::string *out) {
  // The services point at data on this function's stack and live only for this call.
  services_ctx sctx{h};
  elc_render_services services;
  services.ctx = &sctx;
  services.account_name = account_name;
  services.error_text = error_text;
  services.ntstatus_text = ntstatus_text;
  services.host = h->host_name.c_str();
  std::u16string text;
  // Classic events and events with no publisher entry skip template data and are rendered from the
  // variant type alone.
  if (p.classic || pub == nullptr) {
    elc_render_value_by_type(v, &services, &text);
    *out = plat_utf16_to_utf8(text);
    return 0;
  }
  // Strings are copied unchanged, with no map or template formatting.
  if (v.type == PLAT_EVTX_STRING) {
    *out = var_string(v);
    return 0;
  }
  elc_crimson_param param;
  // The parameter at this template key and value index says whether a value map applies and which
  // output type to render with; have records whether it was found.
  const bool have = elc_crimson_get_event_param(&pub->crimson, p.template_key, index, &param) == 0;
  if (have && param.map_offset != 0 && mappable(v.type)) {
    // The value is widened from its rendered width to 32 bits for the map lookup.
    const uint32_t value = v.type == PLAT_EVTX_UINT8 ? v.byte_val : v.type == PLAT_EVTX_UINT16 ? v.uint16_val : v.uint32_val;
    std::vector<uint32_t> ids;
    // A value map turns the value into message ids whose texts are formatted and joined; an empty
    // id list goes on to the plain render.
    if (elc_crimson_substitute_map_values(&pub->crimson, param.map_offset, value, &ids) == 0 && !ids.empty()) {
      map_ctx mctx{pub->modules.get()};
      const int rc = elc_crimson_join_map_texts(ids, format_map_text, &mctx, &text);
      // Non-fatal errors fall through, so whatever text was joined is still used.
      if (rc != 0 && !elc_error_is_non_fatal(rc)) return rc;
      // A map whose first text is missing leaves the value to the tables.
      if (!text.empty()) {
        *out = plat_utf16_to_utf8(text);
        return 0;
      }
    }
  }
  // have tells elc_render_value whether io_type came from the template.
  elc_render_value(v, have, param.io_type, &services, &text);
  *out = plat_utf16_to_utf8(text);
  return 0;
}

// User values, binary data and message of an event: 0 or a code.
int extract_event(host_entry *h, const std::string &channel, event_props *p, const publisher_entry *pub,
                  plat_evt_handle user_ctx, plat_evt_handle binary_ctx, plat_evt_handle event,
                  std::vector<uint64_t> *buf) {
  const char *func = "extract_event";
  elc_v2_event &ev = p->ev;
  uint32_t count = 0;
  // This render reuses the buffer of the system render; extract_system_props has already copied
  // everything it needs out of it.
  uint32_t rc = render(user_ctx, event, buf, &count);
  if (rc != 0) {
    cvc_health_report("extract_user_params", CVC_LOG_CRITICAL, "ELC01473", CVC_ERR_KIND_WINDOWS, rc,
                      "Unable to extract user params, log [%s], provider_name [%s], host [%s]", channel.c_str(),
                      ev.provider.c_str(), h->host_name.c_str());
    // Windows codes are returned negated, as read_events hands them up.
    return -static_cast<int>(rc);
  }
  std::vector<std::string> strings;
  const auto *v = reinterpret_cast<const plat_evt_variant *>(buf->data());
  // Example: an event with 120 user values yields 99 strings.
  for (uint32_t i = 0; i < count && i < kMaxValues; i++) {
    std::string s;
    const int vrc = value_text(h, *p, pub, i, v[i], &s);
    if (vrc != 0) {
      cvc_logm(func, CVC_LOG_ERROR, "ELC01475", "Error during extracting crimson params");
      return vrc;
    }
    strings.push_back(std::move(s));
  }
  std::vector<uint64_t> bbuf;
  uint32_t bcount = 0;
  rc = render(binary_ctx, event, &bbuf, &bcount);
  if (rc != 0) {
    cvc_health_report("render_binary", CVC_LOG_CRITICAL, "ELC01474", CVC_ERR_KIND_WINDOWS, rc,
                      "Unable to render binary log [%s], provider [%s], host [%s]", channel.c_str(),
                      ev.provider.c_str(), h->host_name.c_str());
    return -static_cast<int>(rc);
  }
  ev.binary_text.clear();
  const auto *b = reinterpret_cast<const plat_evt_variant *>(bbuf.data());
  // Only a non-empty binary first value of the binary context adds binary text; otherwise
  // binary_text stays empty.
  if (bcount >= 1 && b[0].type == PLAT_EVTX_BINARY && b[0].binary_val != nullptr && b[0].count != 0)
    ev.binary_text = elc_build_binary_data(ELC_LINE_MAX_BYTES, b[0].binary_val, b[0].count);

  // The message: from the classic id or the template's message id.
  uint32_t message_id = 0;
  int mrc = 0;
  if (p->classic) {
    // Classic message id: qualifiers in the high 16 bits and event id in the low, so qualifiers 1
    // with event id 7 gives 65543.
    message_id = p->qualifiers * 65536u + ev.event_id;
  } else {
    mrc = elc_extract_event_msg_res(pub != nullptr ? &pub->crimson : nullptr, p->template_key, &message_id);
    if (mrc != 0)
      cvc_logm("extract_crimson_msg", CVC_LOG_WARNING, "ELC01471",
               "Unable to extract event_msg_res, host [%s], log_name [%s], publisher_name [%s], event_id %d",
               h->host_name.c_str(), channel.c_str(), ev.provider.c_str(), static_cast<int>(ev.event_id));
  }
  std::string text;
  // Formatting runs only when a message id was found; it uses the message files under the event
  // path and inserts the value strings, with a byte limit of 64000 without inserts or 63999 with
  // them.
  if (mrc == 0)
    mrc = elc_format(ELC_FILE_MESSAGE, h, p->event_path, message_id, strings.empty() ? nullptr : &strings,
                     strings.empty() ? 64000 : 63999, &text);
  if (mrc == 0) {
    std::string expanded;
    // Parameter references left in the formatted text are expanded against the same strings; an
    // expansion error aborts this event and the read.
    const int erc = elc_expand_param(text, strings, h, p->event_path, &expanded);
    if (erc != 0) return erc;
    ev.message = std::move(expanded);
    return 0;
  }
  // Only non-fatal codes and the two crimson codes for an event without definition or message fall
  // back to joined values; any other code is returned and stops the read.
  if (!elc_error_is_non_fatal(mrc) && mrc != ELC_CRIMSON_NOT_DEFINED && mrc != ELC_CRIMSON_NO_EVENT) return mrc;
  cvc_logm("extract_crimson_msg", CVC_LOG_WARNING, "ELC01476",
           "Unable to format message, join parameter strings to build message, log [%s], provider [%s], event_id [%u], "
           "host [%s], status %d",
           channel.c_str(), ev.provider.c_str(), ev.event_id, h->host_name.c_str(), mrc);
  ev.message.clear();
  // Example: strings "a", "b" and "" join to "a b  ", which trims to "a b".
  for (const std::string &s : strings) {
    ev.message += s;
    ev.message += ' ';
  }
  ev.message = rtrim(std::move(ev.message));
  if (ev.message.size() > ELC_LINE_MAX_BYTES) {
    // Cut on a whole UTF-8 character.
    size_t cut = ELC_LINE_MAX_BYTES;
    while (cut > 0 && (static_cast<unsigned char>(ev.message[cut]) & 0xC0) == 0x80) cut--;
    ev.message.resize(cut);
  }
  return 0;
}

// The per-read state: the three render contexts, and the render context
// of the host (the event path being rendered and the publisher it uses,
// held so that cache eviction cannot free it under the reader).
struct read_state {
  // Created once per read, shared by all its events and closed when read_events returns.
  evt_handle system, user, binary;
  std::string path;
  publisher_ref pub;
  // One buffer for every system and user render of the read, so its grown size carries over from
  // event to event.
  std::vector<uint64_t> buf;
};

// Forgets the current path and publisher so the next event looks its publisher up again; dropping
// pub releases only the reader's share, not the cache's.
void clear_render_context(read_state *st) {
  if (!st->path.empty())
    cvc_logm("clear_render_context", CVC_LOG_DEBUG, "ELC01230", "Clear host render context, previous log [%s]",
             st->path.c_str());
  st->path.clear();
  st->pub.reset();
}

uint32_t open_query(plat_evt_handle session, const std::string &channel, uint64_t p, evt_handle *q) {
  q->reset();
  // Example: p = 41 gives "Event/System[EventRecordID>41]", so reading starts after the watermark,
  // and p = 0 reads from the oldest event.
  const std::string text = "Event/System[EventRecordID>" + std::to_string(p) + "]";
  return plat_evt_query(session, wide(channel).c_str(), wide(text).c_str(), PLAT_EVT_CHANNEL_PATH | PLAT_EVT_FORWARD,
                        &q->h);
}

// Reads events after position *p up to newest: 0 or a negative code.
int read_events(host_entry *h, plat_evt_handle session, const std::string &channel, uint64_t *p, uint64_t newest,
                uint32_t limit, uint32_t *flags, elc_batch_buffer *batch, uint32_t *count) {
  const char *func = "read_events";
  elc_perf_op timer(ELC_PERF_V2_READ_EVENTS);
  evt_handle query;
  uint32_t rc = open_query(session, channel, *p, &query);
  if (rc != 0) {
    cvc_health_report("initialize_query", CVC_LOG_CRITICAL, "ELC01478", CVC_ERR_KIND_WINDOWS, rc,
                      "Unable to query events log [%s], host [%s]", channel.c_str(), h->host_name.c_str());
    return -static_cast<int>(rc);
  }
  // asked never exceeds ELC_V2_BLOCK, the size of the handle array below.
  uint32_t asked = elc_v2_block_size(h->log_api_request_size);
  cvc_logm(func, CVC_LOG_TRACE, "ELC01437", "Trying to read %d events from log [%s], host [%s], read_pos %llu",
           static_cast<int>(asked), channel.c_str(), h->host_name.c_str(), static_cast<unsigned long long>(*p));
  read_state st;
  const char16_t *binary_path = u"Event/EventData/Binary";
  rc = plat_evt_create_render_context(0, nullptr, PLAT_EVT_CONTEXT_SYSTEM, &st.system.h);
  if (rc == 0) rc = plat_evt_create_render_context(0, nullptr, PLAT_EVT_CONTEXT_USER, &st.user.h);
  if (rc == 0) rc = plat_evt_create_render_context(1, &binary_path, PLAT_EVT_CONTEXT_VALUES, &st.binary.h);
  // A context that cannot be made ends the read before any event; the ones made so far close with
  // read_state.
  if (rc != 0) return -static_cast<int>(rc);
  std::vector<plat_evt_handle> handles(ELC_V2_BLOCK, nullptr);
  int result = 0;
  bool done = false;
  event_props props;
  // Reading stops at the first of: an error, the newest record id known when collection began, or
  // limit events written; events added during the read wait for the next collection.
  while (!done && *p < newest && *count < limit) {
    uint32_t n = 0;
    {
      elc_perf_op next(ELC_PERF_V2_READ_EVENT_TO_BUFF);
      rc = plat_evt_next(query.h, asked, handles.data(), ELC_V2_READ_WAIT_MS, 0, &n);
    }
    // When a block is too large for one call, it is halved and the query reopened at the current
    // position so no event is skipped; once the block is 1 the same error ends the read.
    if (rc == PLAT_EVT_ERROR_TOO_MUCH_DATA && asked > 1) {
      asked /= 2;
      cvc_logm("read_event_to_buff", CVC_LOG_WARNING, "ELC01447", "Catch error code 1734, try to read %u events", asked);
      rc = open_query(session, channel, *p, &query);
      if (rc == 0) continue;
    }
    // Code 259 ends the read normally with result 0.
    if (rc == 259) break;
    if (rc != 0) {
      cvc_logm("read_event_to_buff", CVC_LOG_ERROR, "ELC01448", "Error while reading events to buffer");
      cvc_health_report(func, CVC_LOG_CRITICAL, "ELC01438", CVC_ERR_KIND_WINDOWS, rc, "Unable to read events to buf");
      result = -static_cast<int>(rc);
      break;
    }
    // A successful call that returned no events also ends the read.
    if (n == 0) break;
    cvc_logm(func, CVC_LOG_TRACE, "ELC01439", "Read %d event from log [%s], host [%s]", static_cast<int>(n),
             channel.c_str(), h->host_name.c_str());
    uint32_t i = 0;
    for (; i < n && !done; i++) {
      evt_handle event;
      // The handle moves into event so every exit from this pass, the breaks included, closes it
      // exactly once.
      event.h = handles[i];
      handles[i] = nullptr;
      // Checked per event as well, since one block may hold more events than the limit or the
      // newest position allows.
      if (*count >= limit || *p >= newest) {
        done = true;
        break;
      }
      // Fresh properties per event so no field carries over from the previous one.
      props = event_props();
      {
        elc_perf_op op(ELC_PERF_V2_EXTRACT_PARAMS);
        rc = extract_system_props(h, channel, st.system.h, event.h, &st.buf, &props);
      }
      if (rc != 0) {
        cvc_health_report("extract_system_props", CVC_LOG_CRITICAL, "ELC01440", CVC_ERR_KIND_WINDOWS, rc,
                          "Unable to extract system event params, log [%s], host [%s]", channel.c_str(),
                          h->host_name.c_str());
        result = -static_cast<int>(rc);
        done = true;
        break;
      }
      // Consecutive events of one event path share the publisher found for the first; a change of
      // path drops it and looks up the next, and a fatal lookup stops the whole read.
      if (props.event_path.empty() || props.event_path != st.path) {
        clear_render_context(&st);
        st.path = props.event_path;
        int frc = 0;
        {
          elc_perf_op op(ELC_PERF_V2_FIND_PUBLISHER);
          frc = find_publisher(h, session, channel, props.ev.provider, props.guid, props.event_path, &st.pub);
        }
        if (frc != 0) {
          cvc_health_report(func, CVC_LOG_CRITICAL, "ELC01441", CVC_ERR_KIND_WINDOWS, static_cast<uint32_t>(-frc),
                            "Unable to find publisher: host [%s], log_name [%s], publisher_name [%s]",
                            h->host_name.c_str(), channel.c_str(), props.ev.provider.c_str());
          result = frc;
          done = true;
          break;
        }
      }
      int erc = 0;
      {
        elc_perf_op op(ELC_PERF_V2_EXTRACT_EVENT);
        erc = extract_event(h, channel, &props, st.pub.get(), st.user.h, st.binary.h, event.h, &st.buf);
      }
      if (erc != 0) {
        cvc_logm(func, CVC_LOG_ERROR, "ELC01442", "Unable to extract event, host [%s], log_name [%s], event_id [%d]",
                 h->host_name.c_str(), channel.c_str(), static_cast<int>(props.ev.event_id));
        result = erc;
        done = true;
        break;
      }
      {
        elc_perf_op op(ELC_PERF_V2_EXTRACT_PROVIDER_PROPS);
        extract_provider_props(h, &props, st.pub.get());
      }
      // The event handle is closed as soon as all its values are out, before the write.
      event.reset();
      int wrc = 0;
      {
        elc_perf_op op(ELC_PERF_V2_DECODE_TO_SYSLOG);
        wrc = elc_write_v2_event(batch, h, channel, props.ev);
      }
      // A write failure leaves this event uncounted and the position before it, and flags more
      // events so it is read again next time; result stays 0.
      if (wrc != 0) {
        cvc_logm(func, CVC_LOG_ERROR, "ELC01444", "Unable to decode message and send it to buf, status %d", -3);
        *flags |= ELC_MORE_EVENTS;
        done = true;
        break;
      }
      *p = props.ev.record_id > *p ? props.ev.record_id : *p + 1;
      (*count)++;
      // The deadline is checked after the position moved, so the stored watermark covers this
      // event.
      if (elc_deadline_passed()) {
        cvc_logm(func, CVC_LOG_WARNING, "ELC01482",
                 "Unable to finish collection in 3 minutes, stopping here, host [%s], log [%s], position %llu, count %u",
                 h->host_name.c_str(), channel.c_str(), static_cast<unsigned long long>(*p), *count);
        *flags |= ELC_MORE_EVENTS;
        done = true;
        break;
      }
    }
    // Handles the loop did not take, after a break, are closed here; i stops at the broken pass,
    // whose handle event already owns.
    for (; i < n; i++)
      if (handles[i] != nullptr) {
        plat_evt_close(handles[i]);
        handles[i] = nullptr;
      }
  }
  // Exactly limit events without error means more may be waiting, so the flag is set for the
  // caller.
  if (result == 0 && *count == limit && limit != 0) *flags |= ELC_MORE_EVENTS;
  clear_render_context(&st);
  cvc_logm(func, CVC_LOG_DEBUG, "ELC01231", "invoke agent clear repo");
  // In agent mode the host's module cache is emptied after each read.
  if (!elc_remote_mode() && h->dll_cache != nullptr) cvc_hashtable_clear(h->dll_cache);
  return result;
}

}  // namespace

// A request of 0 means the full ELC_V2_BLOCK; a larger request is capped at it, so a block always
// fits the handle array of read_events.
uint32_t elc_v2_block_size(uint32_t log_api_request_size) {
  return log_api_request_size == 0 ? ELC_V2_BLOCK : std::min(log_api_request_size, ELC_V2_BLOCK);
}

// A 32-bit watermark gets the high half of the newest record id, or one less when its low half is
// above the newest's, placing it in the previous 2^32 window. Example: newest 0x200000010 with
// watermark 0xFFFFFFF0 gives 0x1FFFFFFF0; watermark 0x8 gives 0x200000008.
uint64_t elc_upgrade_watermark(uint64_t watermark, uint64_t newest) {
  const uint64_t low = watermark & 0xFFFFFFFFull;
  uint64_t high = newest >> 32;
  if (low > (newest & 0xFFFFFFFFull) && high > 0) high--;
  return high << 32 | low;
}

// Returns the position to read after: the watermark when it lies between oldest - 1 and newest,
// else 0 to read from the oldest. Example with oldest 500 and newest 900: 499 or 700 is kept, 300
// reports 301-499 lost and gives 0, 950 gives 0. An empty channel has oldest 0, which skips the
// loss check.
uint64_t elc_fix_log_positions_v2(uint64_t oldest, uint64_t newest, uint64_t watermark, const std::string &channel,
                                  const std::string &host) {
  const char *func = "fix_log_positions";
  if (watermark == 0) return 0;
  // The event after the watermark is the oldest one: nothing was lost.
  if (oldest != 0 && watermark < oldest - 1) {
    cvc_health_report(func, CVC_LOG_ERROR, "ELC01480", CVC_ERR_KIND_WINDOWS, 0,
                      "We are losing events, events in range [%llu-%llu] are lost, log %s, host %s",
                      static_cast<unsigned long long>(watermark + 1), static_cast<unsigned long long>(oldest - 1),
                      channel.c_str(), host.c_str());
    return 0;
  }
  if (watermark > newest) {
    cvc_health_report(func, CVC_LOG_ERROR, "ELC01481", CVC_ERR_KIND_WINDOWS, 0,
                      "Can't find previous collection position. starting from the beginning (requested = %llu, "
                      "newest = %llu, oldest = %llu, log %s, host %s)",
                      static_cast<unsigned long long>(watermark), static_cast<unsigned long long>(newest),
                      static_cast<unsigned long long>(oldest), channel.c_str(), host.c_str());
    return 0;
  }
  return watermark;
}

// The level value indexes the table; anything from 16 up gets nullptr so the caller falls back to
// publisher names.
const char *elc_builtin_level_name(uint32_t level) {
  static const char *const kLevels[] = {"Information",     "Critical",        "Error",           "Warning",
                                        "Information",     "Verbose",         "ReservedLevel6",  "ReservedLevel7",
                                        "ReservedLevel8",  "ReservedLevel9",  "ReservedLevel10", "ReservedLevel11",
                                        "ReservedLevel12", "ReservedLevel13", "ReservedLevel14", "ReservedLevel15"};
  return level < 16 ? kLevels[level] : nullptr;
}

// Opcodes 0 to 9 have fixed names; any other value returns nullptr.
const char *elc_builtin_opcode_name(uint32_t opcode) {
  static const char *const kOpcodes[] = {"Info",      "Start",  "Stop",   "DC_Start", "DC_Stop",
                                         "Extension", "Reply",  "Resume", "Suspend",  "Send"};
  return opcode < 10 ? kOpcodes[opcode] : nullptr;
}

// Standard names come first in table order, then publisher names for each set bit from bit 0
// upward, joined with ", ". Example: keywords 0x0080000000000001 with names {0x1: "A"} give
// "Classic, A". A bit named both in the table and by the publisher is listed twice.
std::string elc_keywords_text(uint64_t keywords, const std::vector<std::pair<uint64_t, std::string>> &names) {
  static const struct {
    uint64_t mask;
    const char *name;
  } kStandard[] = {{0x0080000000000000ull, "Classic"},       {0x0001000000000000ull, "Response Time"},
                   {0x0002000000000000ull, "WDI Context"},   {0x0004000000000000ull, "WDI Diag"},
                   {0x0008000000000000ull, "SQM"},           {0x0010000000000000ull, "Audit Failure"},
                   {0x0020000000000000ull, "Audit Success"}, {0x0040000000000000ull, "Correlation Hint"}};
  std::string out;
  auto add = [&out](const std::string &s) {
    if (!out.empty()) out += ", ";
    out += s;
  };
  for (const auto &k : kStandard)
    if ((keywords & k.mask) != 0) add(k.name);
  for (int b = 0; b < 64; b++) {
    const uint64_t bit = 1ull << b;
    if ((keywords & bit) == 0) continue;
    for (const auto &n : names)
      if (n.first == bit) {
        add(n.second);
        break;
      }
  }
  // The joined text is cut at 4095 bytes.
  if (out.size() > 4095) out.resize(4095);
  return out;
}

// Release callback of the global publisher cache: it deletes only the cache's shared pointer, so
// the entry lives on while any reader holds a share.
void elc_publisher_entry_release(const void *, size_t, void *value) { delete static_cast<publisher_ref *>(value); }

// Fails with -1 only when the remote session cannot be opened; all other work and results come
// from elc_collect_v2_session.
int elc_collect_v2(host_entry *h, const std::string &channel, uint64_t *watermark, uint64_t *create_time,
                   bool is_32_bit, uint32_t limit, uint32_t *flags, elc_batch_buffer *batch, uint32_t *count,
                   bool skip_historical) {
  // Agent mode reads the local machine (no session); remote mode reads
  // the host through its event-log session.
  plat_evt_handle session = nullptr;
  if (elc_remote_mode() && elc_host_eventlog_session(h, &session) != 0) {
    cvc_health_report("elc_collect_v2", CVC_LOG_CRITICAL, "ELC01401", CVC_ERR_KIND_WINDOWS, 0,
                      "Unable to open eventlog session, host [%s], log_name [%s]", h->host_name.c_str(),
                      channel.c_str());
    return -1;
  }
  return elc_collect_v2_session(h, session, channel, watermark, create_time, is_32_bit, limit, flags, batch, count,
                                skip_historical);
}

// Remote mode opens at most one session per host and keeps it on the host for reuse; agent mode
// always returns 0 with a null session.
int elc_host_eventlog_session(host_entry *h, plat_evt_handle *out) {
  const char *func = "do_elc_host_open_eventlog_session";
  *out = nullptr;
  if (!elc_remote_mode()) return 0;
  if (h->evt_session != nullptr) {
    cvc_logm(func, CVC_LOG_TRACE, "ELC01200", "Re-using existing eventlog session");
    *out = h->evt_session;
    return 0;
  }
  // The server name is the host's IPv6 or IPv4 name according to its ipv6 flag.
  const std::u16string server = wide(h->ipv6 ? h->ipv6_name : h->ipv4_name), user = wide(h->user_name),
                       domain = wide(h->domain), password = wide(h->password);
  plat_evt_rpc_login login{server.c_str(), user.c_str(), domain.c_str(), password.c_str(), 1};
  const uint32_t rc = plat_evt_open_session(PLAT_EVT_RPC_LOGIN, &login, 0, 0, &h->evt_session);
  if (rc != 0) {
    // A failed open leaves no session stored, so the next call tries again.
    h->evt_session = nullptr;
    cvc_health_report(func, CVC_LOG_CRITICAL, "ELC01201", CVC_ERR_KIND_WINDOWS, rc,
                      "Unable to open eventlog session to host %s", h->host_name.c_str());
    return -static_cast<int>(rc);
  }
  *out = h->evt_session;
  return 0;
}

// Order per call: make sure the log cache holds a channel entry, open or probe its handle, read
// oldest and newest record ids, settle the start position from watermark and creation time, read
// events, then store the new position in *watermark. On any error *watermark keeps its old value.
int elc_collect_v2_session(host_entry *h, plat_evt_handle session, const std::string &channel, uint64_t *watermark,
                           uint64_t *create_time, bool is_32_bit, uint32_t limit, uint32_t *flags,
                           elc_batch_buffer *batch, uint32_t *count, bool skip_historical) {
  const char *func = "elc_collect_v2";
  *count = 0;
  cvc_logm(func, CVC_LOG_TRACE, "ELC01400", "Collecting v2 log [%s], host [%s], watermark %llu limit %d",
           channel.c_str(), h->host_name.c_str(), static_cast<unsigned long long>(*watermark), static_cast<int>(limit));
  if (h->log_cache == nullptr) return -1;
  auto *e = static_cast<elc_log_entry *>(cvc_hashtable_get(h->log_cache, channel.data(), channel.size(), nullptr));
  // An entry of another kind under this channel name is released and replaced by a channel entry.
  if (e != nullptr && e->tag != ELC_LOG_CHANNEL) {
    cvc_hashtable_remove(h->log_cache, channel.data(), channel.size());
    elc_log_entry_release(nullptr, 0, e);
    e = nullptr;
  }
  if (e == nullptr) {
    e = new elc_log_entry();
    e->tag = ELC_LOG_CHANNEL;
    cvc_hashtable_put(h->log_cache, channel.data(), channel.size(), e);
  }
  uint32_t rc = update_log_handle(h, session, channel, e);
  // A missing channel returns 0 with no events and an untouched watermark, so the caller is not
  // told of an error.
  if (rc == PLAT_EVT_ERROR_CHANNEL_NOT_FOUND) {
    cvc_logm(func, CVC_LOG_WARNING, "ELC01414", "Log channel [%s] does not exist, host [%s]", channel.c_str(),
             h->host_name.c_str());
    return 0;
  }
  if (rc != 0) {
    cvc_health_report(func, CVC_LOG_CRITICAL, "ELC01402", CVC_ERR_KIND_WINDOWS, rc,
                      "Unable to update log handle, log [%s], host [%s]", channel.c_str(), h->host_name.c_str());
    return -static_cast<int>(rc);
  }
  uint64_t oldest = 0, newest = 0;
  cvc_logm("elc_host_get_v2_log_positions", CVC_LOG_DEBUG, "ELC01232", "Trying to get oldest record number - log [%s]",
           channel.c_str());
  // Oldest is the first event reading forward, newest the first reading backward; an empty channel
  // gives 0 for both.
  rc = render_value(h, session, channel, PLAT_EVT_FORWARD, &oldest);
  if (rc == 0) {
    cvc_logm("elc_host_get_v2_log_positions", CVC_LOG_DEBUG, "ELC01233",
             "Oldest record id is %llu, Trying to get newest record", static_cast<unsigned long long>(oldest));
    rc = render_value(h, session, channel, PLAT_EVT_REVERSE, &newest);
  }
  if (rc != 0) {
    cvc_health_report("log_update_positions", CVC_LOG_CRITICAL, "ELC01434", CVC_ERR_KIND_WINDOWS, rc,
                      "Unable to update log poistions, log_name [%s], host [%s]", channel.c_str(), h->host_name.c_str());
    cvc_health_report(func, CVC_LOG_CRITICAL, "ELC01403", CVC_ERR_KIND_WINDOWS, rc,
                      "Unable to update log positions, log [%s], host [%s]", channel.c_str(), h->host_name.c_str());
    return -static_cast<int>(rc);
  }
  cvc_logm("elc_host_get_v2_log_positions", CVC_LOG_DEBUG, "ELC01234", "Newest record id is %llu",
           static_cast<unsigned long long>(newest));
  cvc_logm(func, CVC_LOG_TRACE, "ELC01435", "Newest record for host [%s], log_name [%s] is %llu, oldest is %llu",
           h->host_name.c_str(), channel.c_str(), static_cast<unsigned long long>(newest),
           static_cast<unsigned long long>(oldest));
  uint64_t w = *watermark;
  // A stored 32-bit watermark is widened against the newest id before use; 0 stays 0.
  if (is_32_bit && w != 0) {
    cvc_logm(func, CVC_LOG_TRACE, "ELC01404", "Upgrading watermark %llu to 64 bits", static_cast<unsigned long long>(w));
    w = elc_upgrade_watermark(w, newest);
    cvc_logm(func, CVC_LOG_TRACE, "ELC01405", "Upgraded watermark 64 bits: %llu", static_cast<unsigned long long>(w));
  }
  uint64_t p = elc_fix_log_positions_v2(oldest, newest, w, channel, h->host_name);
  const uint64_t t0 = log_create_time(h, channel, e->channel);
  if (t0 == 0) {
    cvc_logm("log_update_create_time", CVC_LOG_WARNING, "ELC01436", "Unable to update log create time, log [%s], host [%s], ",
             channel.c_str(), h->host_name.c_str());
    cvc_logm(func, CVC_LOG_ERROR, "ELC01406", "Unable to update create time, log [%s], host [%s]", channel.c_str(),
             h->host_name.c_str());
  } else {
    // The first known creation time is stored; a different one later restarts reading from the
    // oldest event and replaces the stored time.
    if (*create_time == 0) *create_time = t0;
    if (t0 != *create_time) {
      cvc_logm(func, CVC_LOG_WARNING, "ELC01407",
               "Create time for log_name [%s], host [%s] changed since last collection, read log from the begining",
               channel.c_str(), h->host_name.c_str());
      p = 0;
      *create_time = t0;
    }
  }
  int result = 0;
  // Skipping history moves the position to the newest record without reading, so only events
  // written afterwards are collected.
  if (skip_historical) {
    p = newest;
    cvc_logm(func, CVC_LOG_DEBUG, "ELC01408", "SKIP HISTORICAL FEATURE ENABLED, read position %llu",
             static_cast<unsigned long long>(p));
  } else if (limit != 0) {
    result = read_events(h, session, channel, &p, newest, limit, flags, batch, count);
  }
  if (result != 0) {
    cvc_health_report(func, CVC_LOG_CRITICAL, "ELC01409", CVC_ERR_KIND_WINDOWS,
                      static_cast<uint32_t>(result < 0 ? -result : result),
                      "Error while reading events, log [%s], host [%s]", channel.c_str(), h->host_name.c_str());
    return result;
  }
  *watermark = p;
  cvc_logm(func, CVC_LOG_TRACE, "ELC01410", "Finish collecting log [%s], host [%s], read_pos %llu, count %d, attributes 0x%X",
           channel.c_str(), h->host_name.c_str(), static_cast<unsigned long long>(p), static_cast<int>(*count), *flags);
  return 0;
}

// Returns the number of channels added to names, or a negative code; names is appended to and
// never cleared.
int elc_discover_v2(host_entry *h, std::vector<std::string> *names) {
  const char *func = "elc_discover_v2";
  plat_evt_handle session = nullptr;
  const int src = elc_host_eventlog_session(h, &session);
  if (src != 0) return src;
  evt_handle en;
  uint32_t rc = plat_evt_open_channel_enum(session, 0, &en.h);
  if (rc != 0) {
    cvc_health_report(func, CVC_LOG_CRITICAL, "ELC00814", CVC_ERR_KIND_WINDOWS, rc,
                      "Unable to enumerate event log channels on host %s", h->host_name.c_str());
    return -static_cast<int>(rc);
  }
  // The path buffer is sized once and reused for every channel.
  std::vector<char16_t> path(0x20000);
  int count = 0;
  for (;;) {
    elc_perf_op step(ELC_PERF_V2_DISCOVER_ONE_LOG);
    uint32_t used = 0;
    rc = plat_evt_next_channel_path(en.h, static_cast<uint32_t>(path.size()), path.data(), &used);
    if (rc == 259) {
      cvc_logm(func, CVC_LOG_DEBUG, "ELC00815", "Finished enumeration of event channels");
      return count;
    }
    if (rc != 0) {
      cvc_health_report(func, CVC_LOG_CRITICAL, "ELC00816", CVC_ERR_KIND_WINDOWS, rc,
                        "Unable to get next channel path on host %s", h->host_name.c_str());
      return -1;
    }
    const std::string name = plat_utf16_to_utf8(path.data());
    const char *host = h->host_name.c_str();
    evt_handle log, config;
    plat_evt_variant enabled{}, type{};
    uint32_t u = 0;
    bool listed = true;  // a channel whose state cannot be read is listed
    // Each failure to open the channel or read its config logs a warning and leaves the channel
    // listed.
    if ((rc = plat_evt_open_log(session, path.data(), PLAT_EVT_CHANNEL_PATH, &log.h)) != 0) {
      cvc_logm(func, CVC_LOG_WARNING, "ELC00817", "Cannot open event log %s on host %s", name.c_str(), host);
    } else if ((rc = plat_evt_open_channel_config(session, path.data(), 0, &config.h)) != 0) {
      cvc_logm(func, CVC_LOG_WARNING, "ELC00818", "Cannot open channel config for %s on host %s", name.c_str(), host);
    } else if ((rc = plat_evt_get_channel_config_property(config.h, PLAT_EVT_CHANNEL_ENABLED, 0, sizeof enabled,
                                                          &enabled, &u)) != 0) {
      cvc_logm(func, CVC_LOG_WARNING, "ELC00819", "Cannot get channel config enabled for %s on host %s", name.c_str(),
               host);
    } else if ((rc = plat_evt_get_channel_config_property(config.h, PLAT_EVT_CHANNEL_TYPE, 0, sizeof type, &type,
                                                          &u)) != 0) {
      cvc_logm(func, CVC_LOG_WARNING, "ELC00820", "Unable to get channel config type for %s on host %s", name.c_str(),
               host);
    } else if (enabled.type == PLAT_EVTX_BOOL && enabled.boolean_val != 0) {
      cvc_logm(func, CVC_LOG_TRACE, "ELC00821", "Eventlog %s enabled on host %s", name.c_str(), host);
      // Enabled channels of types 2 and 3 are still dropped; the log calls them debug and
      // analytic.
      if (type.uint32_val == 2 || type.uint32_val == 3) {
        cvc_logm(func, CVC_LOG_TRACE, "ELC00823", "Ignore debug/analytic log [%s] on host [%s]", name.c_str(), host);
        listed = false;
      }
    } else {
      cvc_logm(func, CVC_LOG_TRACE, "ELC00822", "Eventlog %s disabled on host %s", name.c_str(), host);
      // Disabled channels, and ones whose enabled value is not a boolean, are not listed.
      listed = false;
    }
    if (!listed) continue;
    names->push_back(name);
    count++;
  }
}
