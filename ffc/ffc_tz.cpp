// Zone names of the flat-file collector: the fixed table of Olson-style
// names and their Windows zones, resolution to zone rules read from the
// registry, the cache of resolved zones, and conversion of an instant to a
// zone's local fields.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>
#include <string_view>

#include "cvc_hashtable.h"
#include "ffc_time.h"

namespace {

constexpr uint32_t hash_of(std::string_view s) {
  uint32_t h = 0;
  for (char c : s) h = std::rotl(h, 3) + static_cast<unsigned char>(c);
  return h;
}

constexpr bool row_less(const ffc_tz_row &a, const ffc_tz_row &b) {
  if (a.hash != b.hash) return a.hash < b.hash;
  return std::string_view(a.name) < std::string_view(b.name);
}

constexpr size_t kRows = 75;

constexpr std::array<ffc_tz_row, kRows> make_table() {
  std::array<ffc_tz_row, kRows> t = {{
      {0, "US/Hawaii", "Hawaiian Standard Time"},
      {0, "US/Alaska", "Alaskan Standard Time"},
      {0, "US/Pacific", "Pacific Standard Time"},
      {0, "US/Eastern", "Eastern Standard Time"},
      {0, "US/East-Indiana", "US Eastern Standard Time"},
      {0, "US/Mountain", "Mountain Standard Time"},
      {0, "US/Central", "Central Standard Time"},
      {0, "America/Phoenix", "US Mountain Standard Time"},
      {0, "America/Chihuahua", "Mountain Standard Time (Mexico)"},
      {0, "America/Panama", "Central America Standard Time"},
      {0, "America/Lima", "SA Pacific Standard Time"},
      {0, "America/Caracas", "Venezuela Standard Time"},
      {0, "America/Santiago", "Pacific SA Standard Time"},
      {0, "America/Sao_Paulo", "E. South America Standard Time"},
      {0, "America/Buenos_Aires", "Argentina Standard Time"},
      {0, "America/Mexico_City", "Central Standard Time (Mexico)"},
      {0, "Canada/Central", "Canada Central Standard Time"},
      {0, "Canada/Atlantic", "Atlantic Standard Time"},
      {0, "Canada/Newfoundland", "Newfoundland Standard Time"},
      {0, "Atlantic/Azores", "Azores Standard Time"},
      {0, "Atlantic/Cape_Verde", "Cape Verde Standard Time"},
      {0, "Africa/Kinshasa", "W. Central Africa Standard Time"},
      {0, "Africa/Cairo", "Egypt Standard Time"},
      {0, "Africa/Nairobi", "E. Africa Standard Time"},
      {0, "Africa/Harare", "South Africa Standard Time"},
      {0, "Africa/Casablanca", "Morocco Standard Time"},
      {0, "Asia/Tel_Aviv", "Israel Standard Time"},
      {0, "Asia/Baghdad", "Arabic Standard Time"},
      {0, "Asia/Riyadh", "Arab Standard Time"},
      {0, "Asia/Tehran", "Iran Standard Time"},
      {0, "Asia/Muscat", "Arabian Standard Time"},
      {0, "Asia/Baku", "Azerbaijan Standard Time"},
      {0, "Asia/Kabul", "Afghanistan Standard Time"},
      {0, "Asia/Yekaterinburg", "Ekaterinburg Standard Time"},
      {0, "Europe/Moscow", "Russian Standard Time"},
      {0, "GMT", "UTC"},
      {0, "Pacific/Midway", "Samoa Standard Time"},
      {0, "Pacific/Tongatapu", "Tonga Standard Time"},
      {0, "Asia/Karachi", "Pakistan Standard Time"},
      {0, "Asia/Calcutta", "India Standard Time"},
      {0, "Asia/Katmandu", "Nepal Standard Time"},
      {0, "Asia/Almaty", "Central Asia Standard Time"},
      {0, "Asia/Dhaka", "Bangladesh Standard Time"},
      {0, "Asia/Rangoon", "Myanmar Standard Time"},
      {0, "Asia/Bangkok", "SE Asia Standard Time"},
      {0, "Asia/Krasnoyarsk", "North Asia Standard Time"},
      {0, "Asia/Hong_Kong", "China Standard Time"},
      {0, "Asia/Irkutsk", "North Asia East Standard Time"},
      {0, "Asia/Singapore", "Singapore Standard Time"},
      {0, "Asia/Vladivostok", "Vladivostok Standard Time"},
      {0, "Asia/Magadan", "Magadan Standard Time"},
      {0, "Asia/Taipei", "Taipei Standard Time"},
      {0, "Asia/Tokyo", "Tokyo Standard Time"},
      {0, "Asia/Seoul", "Korea Standard Time"},
      {0, "Asia/Yakutsk", "Yakutsk Standard Time"},
      {0, "Australia/Perth", "W. Australia Standard Time"},
      {0, "Australia/Adelaide", "Cen. Australia Standard Time"},
      {0, "Australia/Darwin", "AUS Central Standard Time"},
      {0, "Australia/Brisbane", "E. Australia Standard Time"},
      {0, "Australia/Sydney", "AUS Eastern Standard Time"},
      {0, "Australia/Hobart", "Tasmania Standard Time"},
      {0, "Etc/UTC+6", "Sri Lanka Standard Time"},
      {0, "Etc/UTC-12", "Dateline Standard Time"},
      {0, "Etc/UTC-3", "Greenland Standard Time"},
      {0, "Etc/UTC-2", "Mid-Atlantic Standard Time"},
      {0, "Europe/Rome", "W. Europe Standard Time"},
      {0, "Europe/Prague", "Central Europe Standard Time"},
      {0, "Europe/Madrid", "Romance Standard Time"},
      {0, "Europe/Warsaw", "Central European Standard Time"},
      {0, "Europe/Athens", "GTB Standard Time"},
      {0, "Europe/Bucharest", "GTB Standard Time"},
      {0, "Europe/Helsinki", "FLE Standard Time"},
      {0, "Pacific/Guam", "West Pacific Standard Time"},
      {0, "Pacific/Auckland", "New Zealand Standard Time"},
      {0, "Pacific/Fiji", "Fiji Standard Time"},
  }};
  for (auto &r : t) r.hash = hash_of(r.name);
  std::sort(t.begin(), t.end(), row_less);
  return t;
}

// Sorted by (hash, name) when the program is built.
constexpr std::array<ffc_tz_row, kRows> kTable = make_table();

constexpr bool table_sorted_and_unique() {
  for (size_t i = 1; i < kRows; ++i)
    if (!row_less(kTable[i - 1], kTable[i])) return false;
  return true;
}
static_assert(table_sorted_and_unique(), "zone table names must be unique");

// Zone names resolved so far: name -> rules, for the process's life. Only
// table names are stored, so the table never reaches its maximum; the keys
// are the table's own names (referenced) and the rules sit in one slot per
// row.
cvc_hashtable *zone_cache() {
  static cvc_hashtable *cache =
      cvc_hashtable_new(1024, 101, 2147483647, CVC_HASHTABLE_KEY_REF, nullptr);
  return cache;
}

plat_time_zone_information g_rules[kRows];

const ffc_tz_row *find_row(const char *name) {
  const ffc_tz_row key{hash_of(name), name, nullptr};
  auto it = std::lower_bound(kTable.begin(), kTable.end(), key, row_less);
  if (it == kTable.end() || it->hash != key.hash || std::strcmp(it->name, name) != 0)
    return nullptr;
  return &*it;
}

// Std and Dlt hold at most 32 characters.
bool read_name(plat_hkey k, const char *value, std::string *out) {
  uint32_t size = 0;
  if (plat_reg_query_value(k, value, nullptr, nullptr, &size) != PLAT_REG_OK) return false;
  std::string s(size, '\0');
  if (size > 0 && plat_reg_query_value(k, value, nullptr, s.data(), &size) != PLAT_REG_OK)
    return false;
  s.resize(size);
  while (!s.empty() && s.back() == '\0') s.pop_back();
  size_t chars = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++chars;
  if (chars > 32) return false;
  *out = s;
  return true;
}

// The rules of a Windows zone from
// HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion\Time Zones\<windows>.
bool read_zone(const char *windows, plat_time_zone_information *out) {
  std::string path = std::string(PLAT_TZ_REGISTRY_PATH) + "\\" + windows;
  plat_hkey k = nullptr;
  if (plat_reg_open_key(PLAT_HKEY_LOCAL_MACHINE, path.c_str(),
                        PLAT_KEY_READ | PLAT_KEY_WOW64_64KEY, &k) != PLAT_REG_OK)
    return false;
  plat_reg_tzi tzi;
  uint32_t size = sizeof(tzi);
  std::string std_name, dlt_name;
  bool ok = plat_reg_query_value(k, "TZI", nullptr, &tzi, &size) == PLAT_REG_OK &&
            size == sizeof(tzi) && read_name(k, "Std", &std_name) &&
            read_name(k, "Dlt", &dlt_name);
  plat_reg_close_key(k);
  if (!ok) return false;
  plat_tz_from_reg_tzi(&tzi, std_name.c_str(), dlt_name.c_str(), out);
  return true;
}

}  // namespace

uint32_t ffc_tz_hash(const char *name) { return name != nullptr ? hash_of(name) : 0; }

const ffc_tz_row *ffc_tz_table(size_t *count) {
  if (count != nullptr) *count = kRows;
  return kTable.data();
}

const char *ffc_tz_windows_name(const char *name) {
  if (name == nullptr) return nullptr;
  const ffc_tz_row *row = find_row(name);
  return row != nullptr ? row->windows : nullptr;
}

bool ffc_tz_resolve(const char *name, const plat_time_zone_information **rules) {
  *rules = nullptr;
  if (name == nullptr || *name == '\0' || std::strcmp(name, "localtime") == 0) return true;
  const size_t len = std::strlen(name);
  cvc_hashtable *cache = zone_cache();
  if (void *hit = cvc_hashtable_get(cache, name, len, nullptr)) {
    *rules = static_cast<const plat_time_zone_information *>(hit);
    return true;
  }
  const ffc_tz_row *row = find_row(name);
  if (row == nullptr) return false;
  plat_time_zone_information *kept = &g_rules[row - kTable.data()];
  if (!read_zone(row->windows, kept)) return false;
  cvc_hashtable_put(cache, row->name, len, kept);
  *rules = kept;
  return true;
}

bool ffc_tz_utc_to_local(const plat_time_zone_information *rules, int64_t utc_seconds,
                         ffc_parsed_date *out) {
  // File time = seconds x 10,000,000 + 116,444,736,000,000,000.
  constexpr int64_t kMaxSeconds =
      static_cast<int64_t>((0x7FFFFFFFFFFFFFFFull - PLAT_FILETIME_UNIX_EPOCH) /
                           PLAT_FILETIME_PER_SECOND);
  constexpr int64_t kMinSeconds = -static_cast<int64_t>(PLAT_FILETIME_UNIX_EPOCH /
                                                        PLAT_FILETIME_PER_SECOND);
  if (utc_seconds > kMaxSeconds || utc_seconds < kMinSeconds) return false;
  const uint64_t utc_ft = static_cast<uint64_t>(utc_seconds * static_cast<int64_t>(PLAT_FILETIME_PER_SECOND) +
                                                static_cast<int64_t>(PLAT_FILETIME_UNIX_EPOCH));
  plat_systemtime utc, local;
  if (!plat_file_time_to_system_time(utc_ft, &utc)) return false;
  if (!plat_system_time_to_tz_specific_local_time(rules, &utc, &local)) return false;
  uint64_t local_ft;
  if (!plat_system_time_to_file_time(&local, &local_ft)) return false;
  out->year = local.year;
  out->month = static_cast<uint8_t>(local.month);
  out->day = static_cast<uint8_t>(local.day);
  out->hour = static_cast<uint8_t>(local.hour);
  out->minute = static_cast<uint8_t>(local.minute);
  out->second = static_cast<uint8_t>(local.second);
  out->utc_offset = static_cast<int32_t>(
      (static_cast<int64_t>(local_ft) - static_cast<int64_t>(utc_ft)) / 600000000);
  out->match_length = 0;
  return true;
}
