// Time zone conversion for rendered events.
#include "elc_tz.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "cvc_hashtable.h"
#include "cvc_log.h"
#include "registry/plat_registry.h"

namespace {

// Maps one registry zone key name to the abbreviations printed with its times; a zone with no
// separate daylight abbreviation repeats its standard one in both fields.
struct abbreviation {
  const char *zone;
  const char *standard;
  const char *daylight;
};

// Keys are the registry key names passed in as key_name, which is the only key
// elc_time_fill_standard_daylight matches on.
const abbreviation kAbbreviations[] = {
    {"Cen. Australia Standard Time", "CST", "CST"},
    {"Venezuela Standard Time", "VET", "VET"},
    {"Central European Standard Time", "CET", "CEST"},
    {"Arabic Standard Time", "AST", "AST"},
    {"Singapore Standard Time", "SGT", "SGT"},
    {"Eastern Standard Time", "EST", "EDT"},
    {"Romance Standard Time", "CET", "CEST"},
    {"South Africa Standard Time", "SAST", "SAST"},
    {"Iran Standard Time", "IRST", "IRDT"},
    {"Pacific Standard Time", "PST", "PDT"},
    {"Central Europe Standard Time", "CET", "CEST"},
    {"China Standard Time", "CST", "CST"},
    {"Mountain Standard Time", "MST", "MDT"},
    {"UTC", "GMT", "GMT"},
    {"SE Asia Standard Time", "ICT", "ICT"},
    {"Ekaterinburg Standard Time", "YEKT", "YEKST"},
    {"Magadan Standard Time", "MAGT", "MAGST"},
    {"FLE Standard Time", "EET", "EEST"},
    {"Atlantic Standard Time", "AST", "ADT"},
    {"Cape Verde Standard Time", "CVT", "CVT"},
    {"India Standard Time", "IST", "IST"},
    {"Argentina Standard Time", "ART", "ART"},
    {"Korea Standard Time", "KST", "KST"},
    {"Dateline Standard Time", "GMT+12", "GMT+12"},
    {"W. Australia Standard Time", "WST", "WST"},
    {"GTB Standard Time", "EET", "EEST"},
    {"US Mountain Standard Time", "MST", "MST"},
    {"Israel Standard Time", "IDT", "IDT"},
    {"Kamchatka Standard Time", "PETT", "PETST"},
    {"Armenian Standard Time", "AMT", "AMST"},
    {"Syria Standard Time", "EET", "EEST"},
    {"North Asia East Standard Time", "IRKT", "IRKST"},
    {"Egypt Standard Time", "EET", "EEST"},
    {"Pakistan Standard Time", "PKT", "PKT"},
    {"Paraguay Standard Time", "PYT", "PYT"},
    {"Central Brazilian Standard Time", "AMT", "AMST"},
    {"Namibia Standard Time", "WAT", "WAT"},
    {"Central Pacific Standard Time", "SBT", "SBT"},
    {"Central Asia Standard Time", "ALMT", "ALMT"},
    {"Taipei Standard Time", "CST", "CST"},
    {"Russian Standard Time", "MSK", "MSD"},
    {"Samoa Standard Time", "WST", "WST"},
    {"Mid-Atlantic Standard Time", "GMT+2", "GMT+2"},
    {"Mauritius Standard Time", "MUT", "MUT"},
    {"West Pacific Standard Time", "PGT", "PGT"},
    {"Yakutsk Standard Time", "YAKT", "YAKST"},
    {"Mexico Standard Time 2", "MST", "MDT"},
    {"Alaskan Standard Time", "AKST", "AKDT"},
    {"Caucasus Standard Time", "AMT", "AMST"},
    {"W. Europe Standard Time", "CET", "CEST"},
    {"Greenland Standard Time", "WGT", "WGST"},
    {"Mexico Standard Time", "CST", "CDT"},
    {"Central America Standard Time", "CST", "CST"},
    {"Fiji Standard Time", "FJT", "FJT"},
    {"Tokyo Standard Time", "JST", "JST"},
    {"UTC-11", "GMT+11", "GMT+11"},
    {"SA Pacific Standard Time", "COT", "COT"},
    {"Tasmania Standard Time", "EST", "EST"},
    {"Afghanistan Standard Time", "AFT", "AFT"},
    {"Ulaanbaatar Standard Time", "ULAT", "ULAT"},
    {"AUS Central Standard Time", "CST", "CST"},
    {"Azerbaijan Standard Time", "AZT", "AZST"},
    {"Hawaiian Standard Time", "HST", "HST"},
    {"Greenwich Standard Time", "GMT", "GMT"},
    {"Pacific SA Standard Time", "CLT", "CLT"},
    {"Jordan Standard Time", "EET", "EEST"},
    {"E. Africa Standard Time", "EAT", "EAT"},
    {"Myanmar Standard Time", "MMT", "MMT"},
    {"New Zealand Standard Time", "NZST", "NZDT"},
    {"US Eastern Standard Time", "EST", "EDT"},
    {"N. Central Asia Standard Time", "NOVT", "NOVST"},
    {"Pacific Standard Time (Mexico)", "PST", "PDT"},
    {"AUS Eastern Standard Time", "EST", "EST"},
    {"SA Western Standard Time", "BOT", "BOT"},
    {"UTC-02", "GMT+2", "GMT+2"},
    {"E. Australia Standard Time", "EST", "EST"},
    {"Central Standard Time (Mexico)", "CST", "CDT"},
    {"Central Standard Time", "CST", "CDT"},
    {"West Asia Standard Time", "UZT", "UZT"},
    {"UTC+12", "GMT-12", "GMT-12"},
    {"Bangladesh Standard Time", "BDT", "BDT"},
    {"Montevideo Standard Time", "UYT", "UYST"},
    {"Tonga Standard Time", "TOT", "TOT"},
    {"Vladivostok Standard Time", "VLAT", "VLAST"},
    {"W. Central Africa Standard Time", "WAT", "WAT"},
    {"Georgian Standard Time", "GET", "GET"},
    {"Nepal Standard Time", "NPT", "NPT"},
    {"Middle East Standard Time", "EET", "EEST"},
    {"E. Europe Standard Time", "EET", "EEST"},
    {"Morocco Standard Time", "WET", "WET"},
    {"Arab Standard Time", "AST", "AST"},
    {"North Asia Standard Time", "KRAT", "KRAST"},
    {"Azores Standard Time", "AZOT", "AZOST"},
    {"E. South America Standard Time", "BRT", "BRST"},
    {"Sri Lanka Standard Time", "IST", "IST"},
    {"Arabian Standard Time", "GST", "GST"},
    {"SA Eastern Standard Time", "GFT", "GFT"},
    {"GMT Standard Time", "GMT", "BST"},
    {"Canada Central Standard Time", "CST", "CST"},
    {"Mountain Standard Time (Mexico)", "MST", "MDT"},
    {"Newfoundland Standard Time", "NST", "NDT"},
};
// Pins the entry count at 101, so adding or removing a zone means changing this count too.
static_assert(sizeof kAbbreviations / sizeof kAbbreviations[0] == 101);

// Builds the lookup map once, on the first call, and never frees it. The string_view keys point at
// the string literals, so they stay valid for the whole run. If a zone name appeared twice,
// emplace would keep its first entry.
const std::unordered_map<std::string_view, const abbreviation *> &abbreviations() {
  static const auto *table = [] {
    auto *t = new std::unordered_map<std::string_view, const abbreviation *>();
    for (const abbreviation &a : kAbbreviations) t->emplace(a.zone, &a);
    return t;
  }();
  return *table;
}

// Release callback for the zone cache: it deletes each cached elc_zone, which elc_time_convert
// allocates with new.
void release_zone(const void *, size_t, void *value) { delete static_cast<elc_zone *>(value); }

// Zones by key name: at most 25, never refreshed.
cvc_hashtable *zone_cache() {
  // Created once on first use as a function-local static; the arguments are passed to the
  // hashtable exactly as written.
  static cvc_hashtable *cache =
      cvc_hashtable_new(25, 1, 2147483647, CVC_HASHTABLE_KEY_COPY, release_zone);
  return cache;
}

// A string value of a zone key, cut to 31 bytes.
bool read_name(plat_hkey key, const char *value, std::string *out) {
  char buf[256];
  uint32_t type = 0, size = sizeof buf;
  // On return, size holds the byte count the registry reported for the value.
  if (plat_reg_query_value(key, value, &type, buf, &size) != PLAT_REG_OK) return false;
  // Only string-typed values count as names; any other type is treated like a missing value.
  if (type != PLAT_REG_SZ && type != PLAT_REG_EXPAND_SZ) return false;
  // The min keeps the copy inside buf even if the reported size exceeds the buffer.
  std::string s(buf, std::min<size_t>(size, sizeof buf));
  // Registry strings may carry their terminating NUL and anything after it, so the name is cut at
  // the first NUL.
  const size_t nul = s.find('\0');
  if (nul != std::string::npos) s.resize(nul);
  if (s.size() > 31) s.resize(31);
  *out = s;
  return true;
}

}  // namespace

// Exact, case-sensitive lookup; a name absent from kAbbreviations leaves both outputs untouched.
int elc_time_fill_standard_daylight(const std::string &key_name, std::string *standard,
                                    std::string *daylight) {
  const auto &t = abbreviations();
  auto it = t.find(key_name);
  if (it == t.end()) return -1;
  *standard = it->second->standard;
  *daylight = it->second->daylight;
  return 0;
}

int elc_time_read_zone(const std::string &key_name, elc_zone *out) {
  // Rejects key names that would make the full key path too long; sizeof counts the path
  // constant's terminator, and the +1 covers the backslash.
  if (key_name.size() + sizeof PLAT_TZ_REGISTRY_PATH + 1 > 260) return -1;
  const std::string path = std::string(PLAT_TZ_REGISTRY_PATH) + "\\" + key_name;
  plat_hkey key = nullptr;
  // A key that cannot be opened returns before anything else, so there is no key to close on this
  // path.
  if (plat_reg_open_key(PLAT_HKEY_LOCAL_MACHINE, path.c_str(), 0x20119, &key) != PLAT_REG_OK)
    return -1;
  // From here on, the key is closed on every path before the result code is returned.
  int rc = 0;
  plat_reg_tzi tzi{};
  uint32_t type = 0, size = sizeof tzi;
  std::string standard, daylight;
  // The TZI value must be exactly the size of plat_reg_tzi; a shorter or longer value gives -2.
  if (plat_reg_query_value(key, "TZI", &type, &tzi, &size) != PLAT_REG_OK || size != sizeof tzi) {
    rc = -2;
  } else if (elc_time_fill_standard_daylight(key_name, &standard, &daylight) != 0) {
    cvc_logm("elc_time_fill_standard_daylight", CVC_LOG_ERROR, "ELC02000",
             "Unable to find windows time zone [%s] in zone storage", key_name.c_str());
    if (!read_name(key, "Std", &standard)) rc = -3;
    else if (!read_name(key, "Dlt", &daylight)) rc = -4;
  }
  plat_reg_close_key(key);
  if (rc != 0) return rc;
  // out is written only on success, so a failed read leaves the caller's zone as it was.
  out->tzi = tzi;
  // Both names are capped at 31 characters, including names taken from the abbreviation table.
  out->standard_name = standard.substr(0, 31);
  out->daylight_name = daylight.substr(0, 31);
  return 0;
}

int64_t elc_time_convert(int64_t utc_seconds, const std::string &key_name, std::string *name) {
  // Zones are cached by key name, so the registry is read only the first time a name is converted.
  cvc_hashtable *cache = zone_cache();
  auto *zone =
      static_cast<elc_zone *>(cvc_hashtable_get(cache, key_name.data(), key_name.size(), nullptr));
  if (zone == nullptr) {
    zone = new elc_zone();
    // If the named zone cannot be read, the registry's UTC zone is tried. If that also fails, the
    // zone keeps zeroed rules and empty names. Either result is cached, so the failing read is not
    // retried on later calls.
    if (elc_time_read_zone(key_name, zone) != 0 && elc_time_read_zone("UTC", zone) != 0)
      *zone = elc_zone();
    cvc_hashtable_put(cache, key_name.data(), key_name.size(), zone);
  }
  const elc_zone &z = *zone;
  // Stays equal to the UTC time when the input is outside the range below or when any conversion
  // step fails.
  int64_t local_seconds = utc_seconds;
  // 100-nanosecond units since 1601 (times before 1601 stay as given).
  const int64_t min_seconds = -static_cast<int64_t>(PLAT_FILETIME_UNIX_EPOCH / PLAT_FILETIME_PER_SECOND);
  // Only instants at or after the file-time epoch and below 2^40 seconds are converted; all others
  // come back unchanged.
  if (utc_seconds >= min_seconds && utc_seconds < (int64_t{1} << 40)) {
    // The offset from the file-time epoch in seconds, times ticks per second, gives the tick count
    // the platform calls expect.
    const uint64_t ft = static_cast<uint64_t>(utc_seconds - min_seconds) * PLAT_FILETIME_PER_SECOND;
    plat_time_zone_information tz{};
    // Combines the cached rules with the zone's names into the structure the platform's local-time
    // conversion takes.
    plat_tz_from_reg_tzi(&z.tzi, z.standard_name.c_str(), z.daylight_name.c_str(), &tz);
    plat_systemtime st{}, local{};
    uint64_t local_ft = 0;
    // Converts ticks to a calendar time, shifts it into the zone, then converts back to ticks;
    // sub-second ticks are dropped when dividing back to seconds.
    if (plat_file_time_to_system_time(ft, &st) &&
        plat_system_time_to_tz_specific_local_time(&tz, &st, &local) &&
        plat_system_time_to_file_time(&local, &local_ft))
      local_seconds = static_cast<int64_t>(local_ft / PLAT_FILETIME_PER_SECOND) + min_seconds;
  }
  // Offset in minutes, taken as UTC minus local. For example, a zone one hour ahead of UTC yields
  // local = utc + 3600, so offset = -60.
  const int64_t offset = (utc_seconds - local_seconds) / 60;
  // Daylight time only for a zone that has a daylight date: a zone without
  // one and with a daylight bias of 0 would otherwise always be "daylight".
  const bool daylight = z.tzi.standard_date.month != 0 &&
                        offset == static_cast<int64_t>(z.tzi.bias) + z.tzi.daylight_bias;
  // name may be null when only the local time is wanted.
  if (name != nullptr) *name = daylight ? z.daylight_name : z.standard_name;
  return local_seconds;
}
