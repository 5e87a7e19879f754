// "cvsys eventlog": writing, clearing and listing the event logs of a
// machine root (the local one, or a host with /S ADDRESS).
//
//   eventlog write /L LOG /SO SOURCE /T TYPE /ID ID [/D TEXT] [/STR TEXT]...
//                  [/CAT N] [/DATA HEX] [/SID SID] [/TIME SECONDS] [/S ADDRESS]
//   eventlog clear LOG [/BACKUP FILE] [/S ADDRESS]
//   eventlog query LOG [/C COUNT] [/RD] [/S ADDRESS]
//
// Each subcommand looks at the log's kind first; today every log is a
// classic one (an .Evt file named by the EventLog service key), which the
// *_classic functions handle.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>

#include "cvsys.h"
#include "eventlog/plat_eventlog.h"
#include "kobj/plat_winerr.h"
#include "security/plat_sid.h"
#include "text/plat_utf16.h"

namespace {


bool parse_type(const std::string &s, uint16_t *out) {
  static const struct {
    const char *name;
    uint16_t type;
  } kTypes[] = {
      {"SUCCESS", PLAT_EVENTLOG_SUCCESS},          {"ERROR", PLAT_EVENTLOG_ERROR_TYPE},
      {"WARNING", PLAT_EVENTLOG_WARNING_TYPE},     {"INFORMATION", PLAT_EVENTLOG_INFORMATION_TYPE},
      {"AUDITSUCCESS", PLAT_EVENTLOG_AUDIT_SUCCESS}, {"AUDITFAILURE", PLAT_EVENTLOG_AUDIT_FAILURE},
  };
  for (const auto &t : kTypes)
    if (cvsys_upper(s) == t.name) {
      *out = t.type;
      return true;
    }
  uint64_t v = 0;
  if (!cvsys_parse_number(s, 0xFFFF, &v)) return false;
  *out = static_cast<uint16_t>(v);
  return true;
}

const char *type_name(uint16_t t) {
  switch (t) {
    case PLAT_EVENTLOG_SUCCESS: return "Success";
    case PLAT_EVENTLOG_ERROR_TYPE: return "Error";
    case PLAT_EVENTLOG_WARNING_TYPE: return "Warning";
    case PLAT_EVENTLOG_INFORMATION_TYPE: return "Information";
    case PLAT_EVENTLOG_AUDIT_SUCCESS: return "Audit Success";
    case PLAT_EVENTLOG_AUDIT_FAILURE: return "Audit Failure";
    default: return "Unknown";
  }
}

// The log as the administrator of the machine root opens it.
bool open_log(const cvsys_switches &o, const std::string &log, const std::string &source, plat_heventlog *h) {
  const std::string host = o.get("S");
  if (host.empty() && !cvsys_require_root()) return false;
  const uint32_t rc = plat_event_log_open_admin(host.empty() ? nullptr : host.c_str(), log.c_str(),
                                                source.c_str(), h);
  if (rc != 0) {
    cvsys_fail("cannot open event log %s: %s (%u)", log.c_str(),
               plat_system_message(rc) != nullptr ? plat_system_message(rc) : "error", rc);
    return false;
  }
  return true;
}

int eventlog_write_classic(const cvsys_switches &o) {
  const char kUsage[] = "cvsys eventlog write /L LOG /SO SOURCE /T TYPE /ID ID [/D TEXT] [/STR TEXT]... "
                        "[/CAT N] [/DATA HEX] [/SID SID] [/TIME SECONDS] [/S ADDRESS]";
  if (!o.has("L") || !o.has("SO") || !o.has("T") || !o.has("ID"))
    return cvsys_fail("/L, /SO, /T and /ID are required (usage: %s)", kUsage);
  plat_event_report ev;
  uint64_t v = 0;
  if (!parse_type(o.get("T"), &ev.type)) return cvsys_fail("unknown event type '%s'", o.get("T").c_str());
  if (!cvsys_parse_number(o.get("ID"), 0xFFFFFFFFu, &v)) return cvsys_fail("bad event id '%s'", o.get("ID").c_str());
  ev.event_id = static_cast<uint32_t>(v);
  if (o.has("CAT")) {
    if (!cvsys_parse_number(o.get("CAT"), 0xFFFF, &v)) return cvsys_fail("bad category '%s'", o.get("CAT").c_str());
    ev.category = static_cast<uint16_t>(v);
  }
  if (o.has("TIME")) {
    if (!cvsys_parse_number(o.get("TIME"), 0xFFFFFFFFu, &v) || v == 0)
      return cvsys_fail("bad time '%s' (seconds since 1970)", o.get("TIME").c_str());
    ev.time_generated = static_cast<uint32_t>(v);
  }
  if (o.has("D")) ev.strings.push_back(plat_utf8_to_utf16(o.get("D")));
  auto range = o.values.equal_range("STR");
  for (auto it = range.first; it != range.second; ++it) ev.strings.push_back(plat_utf8_to_utf16(it->second));
  if (o.has("DATA") && !cvsys_parse_hex(o.get("DATA"), &ev.data))
    return cvsys_fail("bad data '%s' (hexadecimal bytes)", o.get("DATA").c_str());
  if (o.has("SID") && plat_convert_string_sid_to_sid(plat_utf8_to_utf16(o.get("SID")).c_str(), &ev.sid) != 0)
    return cvsys_fail("bad SID '%s'", o.get("SID").c_str());
  plat_heventlog h = nullptr;
  if (!open_log(o, o.get("L"), o.get("SO"), &h)) return 1;
  uint32_t number = 0;
  const uint32_t rc = plat_report_event(h, ev, &number);
  plat_close_event_log(h);
  if (rc != 0) return cvsys_fail("cannot write the event: %s (%u)", plat_system_message(rc) ? plat_system_message(rc) : "error", rc);
  printf("SUCCESS: event %u written to the %s log as record %u.\n", ev.event_id, o.get("L").c_str(), number);
  return 0;
}

int eventlog_clear_classic(const cvsys_switches &o) {
  if (o.words.size() != 1) return cvsys_fail("usage: cvsys eventlog clear LOG [/BACKUP FILE] [/S ADDRESS]");
  plat_heventlog h = nullptr;
  if (!open_log(o, o.words[0], "", &h)) return 1;
  const std::u16string backup = plat_utf8_to_utf16(o.get("BACKUP"));
  const uint32_t rc = plat_clear_event_log(h, backup.empty() ? nullptr : backup.c_str());
  plat_close_event_log(h);
  if (rc != 0) return cvsys_fail("cannot clear %s: %s (%u)", o.words[0].c_str(), plat_system_message(rc) ? plat_system_message(rc) : "error", rc);
  printf("Event log %s cleared.\n", o.words[0].c_str());
  return 0;
}

std::string utf16_at(const uint8_t *rec, uint32_t limit, uint32_t *at) {
  std::u16string s;
  while (*at + 1 < limit) {
    const char16_t c = static_cast<char16_t>(rec[*at] | rec[*at + 1] << 8);
    *at += 2;
    if (c == u'\0') break;
    s.push_back(c);
  }
  return plat_utf16_to_utf8(s);
}

void print_record(const uint8_t *rec) {
  plat_eventlogrecord r;
  memcpy(&r, rec, sizeof r);
  char when[32];
  const time_t t = r.TimeGenerated;
  struct tm tm;
  gmtime_r(&t, &tm);
  strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
  uint32_t at = sizeof r;
  const std::string source = utf16_at(rec, r.Length - 4, &at);
  const std::string computer = utf16_at(rec, r.Length - 4, &at);
  printf("Record %u  %s  %s  Source: %s  Event ID: %u  Category: %u\n", r.RecordNumber, when,
         type_name(r.EventType), source.c_str(), r.EventID & 0xFFFF, r.EventCategory);
  std::u16string sid;
  const bool has_sid =
      r.UserSidLength != 0 && plat_convert_sid_to_string_sid(rec + r.UserSidOffset, r.UserSidLength, &sid) == 0;
  printf("  Computer: %s  User: %s  Full ID: 0x%08X\n", computer.c_str(),
         has_sid ? plat_utf16_to_utf8(sid).c_str() : "-", r.EventID);
  at = r.StringOffset;
  for (uint16_t i = 0; i < r.NumStrings; ++i)
    printf("  String %u: %s\n", i + 1, utf16_at(rec, r.Length - 4, &at).c_str());
  if (r.DataLength != 0) {
    printf("  Data:");
    for (uint32_t i = 0; i < r.DataLength; ++i) printf(" %02X", rec[r.DataOffset + i]);
    printf("\n");
  }
}

int eventlog_query_classic(const cvsys_switches &o) {
  if (o.words.size() != 1) return cvsys_fail("usage: cvsys eventlog query LOG [/C COUNT] [/RD] [/S ADDRESS]");
  uint64_t limit = UINT64_MAX;
  if (o.has("C") && !cvsys_parse_number(o.get("C"), UINT32_MAX, &limit))
    return cvsys_fail("bad count '%s'", o.get("C").c_str());
  plat_heventlog h = nullptr;
  if (!open_log(o, o.words[0], "", &h)) return 1;
  const uint32_t flags = PLAT_EVENTLOG_SEQUENTIAL_READ |
                         (o.has("RD") ? PLAT_EVENTLOG_BACKWARDS_READ : PLAT_EVENTLOG_FORWARDS_READ);
  std::vector<uint8_t> buf(0x10000);
  uint64_t shown = 0;
  uint32_t rc = 0;
  while (shown < limit) {
    uint32_t got = 0, needed = 0;
    rc = plat_read_event_log(h, flags, 0, buf.data(), static_cast<uint32_t>(buf.size()), &got, &needed);
    if (rc == PLAT_ERROR_INSUFFICIENT_BUFFER) {
      buf.resize(needed);
      continue;
    }
    if (rc != 0) break;
    for (uint32_t at = 0; at < got && shown < limit; at += reinterpret_cast<plat_eventlogrecord *>(&buf[at])->Length) {
      print_record(&buf[at]);
      ++shown;
    }
  }
  plat_close_event_log(h);
  if (rc != 0 && rc != PLAT_ERROR_HANDLE_EOF)
    return cvsys_fail("cannot read %s: %s (%u)", o.words[0].c_str(), plat_system_message(rc) ? plat_system_message(rc) : "error", rc);
  return 0;
}

const struct {
  const char *name;
  int (*run)(const cvsys_switches &o);
  std::vector<std::string> flags;
} kSubcommands[] = {
    {"write", eventlog_write_classic, {}},
    {"clear", eventlog_clear_classic, {}},
    {"query", eventlog_query_classic, {"RD"}},
};

}  // namespace

int cvsys_cmd_eventlog(const cvsys_args &args) {
  const char kUsage[] = "cvsys eventlog write|clear|query ... (see cvsys help)";
  if (args.empty()) return cvsys_fail("missing eventlog command (usage: %s)", kUsage);
  if (args[0] == "import") return cvsys_eventlog_import(args);
  for (const auto &c : kSubcommands) {
    if (args[0] != c.name) continue;
    cvsys_switches o;
    if (!cvsys_parse_switches(args, 1, c.flags, &o)) return 1;
    // A log that is a channel of the newer interface has its own forms.
    const std::string log = args[0] == "write" ? o.get("L") : (o.words.empty() ? "" : o.words[0]);
    if (!log.empty() && cvsys_is_channel(o.get("S"), log)) return cvsys_eventlog_channel(args);
    return c.run(o);
  }
  return cvsys_fail("unknown eventlog command '%s' (usage: %s)", args[0].c_str(), kUsage);
}
