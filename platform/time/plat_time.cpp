// Calendar records, conversions with Windows zone rules, and the machine's
// own zone.
#include "time/plat_time.h"

#include <chrono>
#include <cstring>
#include <mutex>

#include "plat_root.h"

namespace {

constexpr int64_t kMsPerDay = 86400000;
constexpr int64_t kMsPerMinute = 60000;
// Days from 1601-01-01 to 1970-01-01.
constexpr int64_t kDays1601To1970 = 134774;
// File times of 2^63 and above are not times.
constexpr uint64_t kMaxFileTime = 0x7FFFFFFFFFFFFFFFull;

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12; any day,
// counted on from the first of the month).
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;                                  // [0, 399]
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // [0, 365]
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;          // [0, 146096]
  return era * 146097 + doe - 719468;
}

void civil_from_days(int64_t z, int64_t *y, int *m, int *d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = yoe + era * 400 + (*m <= 2 ? 1 : 0);
}

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int64_t y, int m) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Milliseconds since 1601-01-01 of a date and time of day.
int64_t ms_from_fields(int64_t y, int m, int d, int64_t ms_in_day) {
  return (days_from_civil(y, m, d) + kDays1601To1970) * kMsPerDay + ms_in_day;
}

int64_t year_of_ms(int64_t ms) {
  int64_t y;
  int m, d;
  civil_from_days(ms / kMsPerDay - kDays1601To1970, &y, &m, &d);
  return y;
}

bool rule_date_valid(const plat_systemtime &r) {
  if (r.month < 1 || r.month > 12) return false;
  if (r.year == 0 && (r.day < 1 || r.day > 5 || r.day_of_week > 6)) return false;
  if (r.year != 0 && (r.day < 1 || r.day > 31)) return false;
  return true;
}

// The wall time (ms since 1601) of a transition rule in a year.
int64_t transition_in_year(const plat_systemtime &r, int64_t year) {
  const int64_t time_of_day = r.hour * 3600000ll + r.minute * kMsPerMinute + r.second * 1000ll +
                              r.milliseconds;
  const int dim = days_in_month(year, r.month);
  int day;
  if (r.year != 0) {
    // Fixed month and day, every year.
    day = r.day > dim ? dim : r.day;
  } else {
    const int64_t first = days_from_civil(year, r.month, 1) + kDays1601To1970;
    const int first_dow = static_cast<int>((first + 1) % 7);  // 1601-01-01 was a Monday
    day = 1 + (r.day_of_week - first_dow + 7) % 7 + 7 * (r.day - 1);
    while (day > dim) day -= 7;
  }
  return ms_from_fields(year, r.month, day, time_of_day);
}

// 0: rules without daylight time; 1 / 2: standard / daylight; -1 invalid.
int rules_state(const plat_time_zone_information &tz) {
  if (tz.daylight_date.month == 0) return 0;
  if (tz.standard_date.month == 0) return -1;
  if (!rule_date_valid(tz.daylight_date) || !rule_date_valid(tz.standard_date)) return -1;
  return 1;
}

bool northern(const plat_time_zone_information &tz) {
  return tz.daylight_date.month < tz.standard_date.month;
}

// Whether a wall time (ms since 1601) of the reference year is at or after
// a transition; a wall time in another year is after every transition of
// an earlier reference year and before every one of a later year.
bool at_or_after(int64_t wall, int64_t ref_year, const plat_systemtime &rule) {
  const int64_t y = year_of_ms(wall);
  if (y != ref_year) return y > ref_year;
  return wall >= transition_in_year(rule, ref_year);
}

// Which rule applies at a UTC instant (ms since 1601).
uint32_t zone_id_at_ms(const plat_time_zone_information &tz, int64_t utc_ms) {
  const int st = rules_state(tz);
  if (st < 0) return PLAT_TIME_ZONE_ID_INVALID;
  if (st == 0) return PLAT_TIME_ZONE_ID_UNKNOWN;
  // The year of the instant on the zone's base clock decides which year's
  // transitions count. The daylight date is a standard wall time, the
  // standard date a daylight wall time: each is compared with the clock
  // that shows it.
  const int64_t ref_year = year_of_ms(utc_ms - static_cast<int64_t>(tz.bias) * kMsPerMinute);
  const int64_t std_wall = utc_ms - static_cast<int64_t>(tz.bias + tz.standard_bias) * kMsPerMinute;
  const int64_t dst_wall = utc_ms - static_cast<int64_t>(tz.bias + tz.daylight_bias) * kMsPerMinute;
  const bool after_daylight_start = at_or_after(std_wall, ref_year, tz.daylight_date);
  const bool before_standard_start = !at_or_after(dst_wall, ref_year, tz.standard_date);
  const bool daylight = northern(tz) ? (after_daylight_start && before_standard_start)
                                     : (after_daylight_start || before_standard_start);
  return daylight ? PLAT_TIME_ZONE_ID_DAYLIGHT : PLAT_TIME_ZONE_ID_STANDARD;
}

int32_t bias_for(const plat_time_zone_information &tz, uint32_t id) {
  if (id == PLAT_TIME_ZONE_ID_DAYLIGHT) return tz.bias + tz.daylight_bias;
  if (id == PLAT_TIME_ZONE_ID_STANDARD) return tz.bias + tz.standard_bias;
  return tz.bias;
}

bool st_to_ms(const plat_systemtime *st, int64_t *ms) {
  uint64_t ft;
  if (!plat_system_time_to_file_time(st, &ft)) return false;
  *ms = static_cast<int64_t>(ft / 10000);
  return true;
}

bool ms_to_st(int64_t ms, plat_systemtime *out) {
  if (ms < 0) return false;
  return plat_file_time_to_system_time(static_cast<uint64_t>(ms) * 10000, out);
}

void utf8_to_name(const char *s, char16_t out[32]) {
  std::memset(out, 0, 32 * sizeof(char16_t));
  if (s == nullptr) return;
  size_t n = 0;
  const auto *p = reinterpret_cast<const unsigned char *>(s);
  while (*p != 0 && n < 31) {
    uint32_t c = *p;
    int extra = 0;
    if (c >= 0xF0) { c &= 0x07; extra = 3; }
    else if (c >= 0xE0) { c &= 0x0F; extra = 2; }
    else if (c >= 0xC0) { c &= 0x1F; extra = 1; }
    else if (c >= 0x80) { c = 0xFFFD; }
    ++p;
    for (int i = 0; i < extra; ++i) {
      if ((*p & 0xC0) != 0x80) { c = 0xFFFD; break; }
      c = (c << 6) | (*p & 0x3F);
      ++p;
    }
    if (c >= 0x10000) {
      if (n + 2 > 31) break;
      c -= 0x10000;
      out[n++] = static_cast<char16_t>(0xD800 + (c >> 10));
      out[n++] = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out[n++] = static_cast<char16_t>(c);
    }
  }
}

// --- The machine's zone, kept per machine root ---

struct current_zone {
  std::string root;
  std::chrono::steady_clock::time_point read_at;
  bool valid = false;
  plat_time_zone_information tz{};
};

std::mutex &current_lock() {
  static std::mutex m;
  return m;
}

current_zone &current() {
  static current_zone c;
  return c;
}

long read_dword(plat_hkey k, const char *name, int32_t *out) {
  uint32_t type = 0, v = 0, size = sizeof(v);
  long rc = plat_reg_query_value(k, name, &type, &v, &size);
  if (rc != PLAT_REG_OK) return rc;
  if (type != PLAT_REG_DWORD || size != sizeof(v)) return PLAT_REG_ERROR_INVALID_PARAMETER;
  *out = static_cast<int32_t>(v);
  return PLAT_REG_OK;
}

long read_st(plat_hkey k, const char *name, plat_systemtime *out) {
  uint32_t size = sizeof(*out);
  long rc = plat_reg_query_value(k, name, nullptr, out, &size);
  if (rc != PLAT_REG_OK) return rc;
  return size == sizeof(*out) ? PLAT_REG_OK : PLAT_REG_ERROR_INVALID_PARAMETER;
}

void read_name(plat_hkey k, const char *name, char16_t out[32]) {
  char buf[256];
  uint32_t size = sizeof(buf) - 1;
  if (plat_reg_query_value(k, name, nullptr, buf, &size) != PLAT_REG_OK) size = 0;
  buf[size] = '\0';
  utf8_to_name(buf, out);
}

// The zone settings of the local machine root; false when they are absent.
bool read_machine_zone(plat_time_zone_information *tz) {
  plat_hkey k = nullptr;
  if (plat_reg_open_key(PLAT_HKEY_LOCAL_MACHINE, PLAT_TZ_CURRENT_PATH,
                        PLAT_KEY_READ | PLAT_KEY_WOW64_64KEY, &k) != PLAT_REG_OK)
    return false;
  plat_time_zone_information t{};
  bool ok = read_dword(k, "Bias", &t.bias) == PLAT_REG_OK &&
            read_st(k, "StandardStart", &t.standard_date) == PLAT_REG_OK &&
            read_st(k, "DaylightStart", &t.daylight_date) == PLAT_REG_OK;
  if (ok) {
    // Missing biases count as 0, as on Windows.
    if (read_dword(k, "StandardBias", &t.standard_bias) != PLAT_REG_OK) t.standard_bias = 0;
    if (read_dword(k, "DaylightBias", &t.daylight_bias) != PLAT_REG_OK) t.daylight_bias = 0;
    read_name(k, "StandardName", t.standard_name);
    read_name(k, "DaylightName", t.daylight_name);
    *tz = t;
  }
  plat_reg_close_key(k);
  return ok;
}

plat_time_zone_information machine_zone() {
  std::lock_guard<std::mutex> g(current_lock());
  current_zone &c = current();
  const std::string root = plat_machine_root();
  const auto now = std::chrono::steady_clock::now();
  if (c.valid && c.root == root && now - c.read_at < std::chrono::seconds(60)) return c.tz;
  plat_time_zone_information tz{};
  if (!read_machine_zone(&tz)) {
    std::string name;
    if (!plat_tz_host_zone(&tz, &name)) tz = plat_time_zone_information{};  // UTC
  }
  c.root = root;
  c.read_at = now;
  c.valid = true;
  c.tz = tz;
  return tz;
}

}  // namespace

bool plat_file_time_to_system_time(uint64_t file_time, plat_systemtime *st) {
  if (st == nullptr || file_time > kMaxFileTime) return false;
  const int64_t ms = static_cast<int64_t>(file_time / 10000);
  const int64_t days = ms / kMsPerDay;
  int64_t rest = ms % kMsPerDay;
  int64_t y;
  int m, d;
  civil_from_days(days - kDays1601To1970, &y, &m, &d);
  st->year = static_cast<uint16_t>(y);
  st->month = static_cast<uint16_t>(m);
  st->day = static_cast<uint16_t>(d);
  st->day_of_week = static_cast<uint16_t>((days + 1) % 7);
  st->hour = static_cast<uint16_t>(rest / 3600000);
  rest %= 3600000;
  st->minute = static_cast<uint16_t>(rest / kMsPerMinute);
  rest %= kMsPerMinute;
  st->second = static_cast<uint16_t>(rest / 1000);
  st->milliseconds = static_cast<uint16_t>(rest % 1000);
  return true;
}

bool plat_system_time_to_file_time(const plat_systemtime *st, uint64_t *file_time) {
  if (st == nullptr || file_time == nullptr) return false;
  if (st->year < 1601 || st->year > 30827 || st->month < 1 || st->month > 12) return false;
  if (st->day < 1 || st->day > days_in_month(st->year, st->month)) return false;
  if (st->hour > 23 || st->minute > 59 || st->second > 59 || st->milliseconds > 999) return false;
  const int64_t ms = ms_from_fields(st->year, st->month, st->day,
                                    st->hour * 3600000ll + st->minute * kMsPerMinute +
                                        st->second * 1000ll + st->milliseconds);
  *file_time = static_cast<uint64_t>(ms) * 10000;
  return true;
}

uint64_t plat_get_system_time_as_file_time() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const int64_t units = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100;
  return PLAT_FILETIME_UNIX_EPOCH + static_cast<uint64_t>(units);
}

void plat_get_system_time(plat_systemtime *st) {
  plat_file_time_to_system_time(plat_get_system_time_as_file_time(), st);
}

void plat_get_local_time(plat_systemtime *st) {
  plat_systemtime utc;
  plat_get_system_time(&utc);
  if (!plat_system_time_to_tz_specific_local_time(nullptr, &utc, st)) *st = utc;
}

bool plat_system_time_to_tz_specific_local_time(const plat_time_zone_information *tz,
                                                const plat_systemtime *utc,
                                                plat_systemtime *local) {
  if (utc == nullptr || local == nullptr) return false;
  const plat_time_zone_information zone = tz != nullptr ? *tz : machine_zone();
  int64_t ms;
  if (!st_to_ms(utc, &ms)) return false;
  const uint32_t id = zone_id_at_ms(zone, ms);
  if (id == PLAT_TIME_ZONE_ID_INVALID) return false;
  return ms_to_st(ms - static_cast<int64_t>(bias_for(zone, id)) * kMsPerMinute, local);
}

bool plat_tz_specific_local_time_to_system_time(const plat_time_zone_information *tz,
                                                const plat_systemtime *local,
                                                plat_systemtime *utc) {
  if (utc == nullptr || local == nullptr) return false;
  const plat_time_zone_information zone = tz != nullptr ? *tz : machine_zone();
  int64_t ms;
  if (!st_to_ms(local, &ms)) return false;
  const int st = rules_state(zone);
  if (st < 0) return false;
  uint32_t id = PLAT_TIME_ZONE_ID_UNKNOWN;
  if (st > 0) {
    const int64_t year = local->year;
    const bool after_daylight_start = ms >= transition_in_year(zone.daylight_date, year);
    const bool before_standard_start = ms < transition_in_year(zone.standard_date, year);
    const bool daylight = northern(zone) ? (after_daylight_start && before_standard_start)
                                         : (after_daylight_start || before_standard_start);
    id = daylight ? PLAT_TIME_ZONE_ID_DAYLIGHT : PLAT_TIME_ZONE_ID_STANDARD;
  }
  return ms_to_st(ms + static_cast<int64_t>(bias_for(zone, id)) * kMsPerMinute, utc);
}

uint32_t plat_tz_zone_id_at(const plat_time_zone_information *tz, uint64_t utc_file_time) {
  if (utc_file_time > kMaxFileTime) return PLAT_TIME_ZONE_ID_INVALID;
  const plat_time_zone_information zone = tz != nullptr ? *tz : machine_zone();
  return zone_id_at_ms(zone, static_cast<int64_t>(utc_file_time / 10000));
}

bool plat_tz_bias_at(const plat_time_zone_information *tz, uint64_t utc_file_time,
                     int32_t *bias) {
  if (bias == nullptr || utc_file_time > kMaxFileTime) return false;
  const plat_time_zone_information zone = tz != nullptr ? *tz : machine_zone();
  const uint32_t id = zone_id_at_ms(zone, static_cast<int64_t>(utc_file_time / 10000));
  if (id == PLAT_TIME_ZONE_ID_INVALID) return false;
  *bias = bias_for(zone, id);
  return true;
}

void plat_tz_from_reg_tzi(const plat_reg_tzi *tzi, const char *standard_name,
                          const char *daylight_name, plat_time_zone_information *out) {
  *out = plat_time_zone_information{};
  out->bias = tzi->bias;
  out->standard_bias = tzi->standard_bias;
  out->daylight_bias = tzi->daylight_bias;
  out->standard_date = tzi->standard_date;
  out->daylight_date = tzi->daylight_date;
  utf8_to_name(standard_name, out->standard_name);
  utf8_to_name(daylight_name, out->daylight_name);
}

uint32_t plat_get_time_zone_information(plat_time_zone_information *out) {
  const plat_time_zone_information zone = machine_zone();
  if (out != nullptr) *out = zone;
  return zone_id_at_ms(zone, static_cast<int64_t>(plat_get_system_time_as_file_time() / 10000));
}

void plat_tz_refresh_current() {
  std::lock_guard<std::mutex> g(current_lock());
  current().valid = false;
}
