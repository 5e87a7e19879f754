// Windows zone rules from the machine's IANA database, through ICU.
//
// ICU knows which IANA zone stands for each Windows zone name and can give
// the simple annual rule a zone follows around a date: raw offset, DST
// savings, and the two transitions as "Nth (or last) weekday of a month at
// a time of day" in wall, standard or UTC time. That is the TZI form once
// the times are turned into the wall clock each TZI date is read on.
#include <unicode/basictz.h>
#include <unicode/dtrule.h>
#include <unicode/locid.h>
#include <unicode/strenum.h>
#include <unicode/timezone.h>
#include <unicode/tzrule.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include "time/plat_time.h"

namespace {

constexpr int32_t kMsPerDay = 86400000;
constexpr int32_t kMsPerMinute = 60000;

// Older Windows zone names that ICU's mapping no longer carries, with the
// IANA zone that keeps their offsets.
struct legacy_zone {
  const char *windows;
  const char *iana;
};
constexpr legacy_zone kLegacyZones[] = {
    {"Armenian Standard Time", "Asia/Yerevan"},
    {"Kamchatka Standard Time", "Asia/Kamchatka"},
    {"Mexico Standard Time", "America/Mexico_City"},
    {"Mexico Standard Time 2", "America/Chihuahua"},
    {"Mid-Atlantic Standard Time", "Etc/GMT+2"},
};

std::string to_utf8(const icu::UnicodeString &s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

int64_t now_unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A zone by IANA id; null when ICU does not know the id.
std::unique_ptr<icu::TimeZone> open_zone(const icu::UnicodeString &id) {
  std::unique_ptr<icu::TimeZone> tz(icu::TimeZone::createTimeZone(id));
  if (tz == nullptr) return nullptr;
  icu::UnicodeString got;
  tz->getID(got);
  if (got == icu::UnicodeString(u"Etc/Unknown")) return nullptr;
  return tz;
}

int days_in_month_common(int month0) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return kDays[month0];
}

int clamp_week(int n) { return n < 1 ? 1 : (n > 5 ? 5 : n); }

// One ICU transition rule as a TZI date. savings_before: the DST offset in
// force before the transition (what the wall clock shows then).
plat_systemtime tzi_date(const icu::DateTimeRule &r, int32_t raw, int32_t savings_before,
                         int year_now) {
  int64_t wall = r.getRuleMillisInDay();
  switch (r.getTimeRuleType()) {
    case icu::DateTimeRule::WALL_TIME:
      break;
    case icu::DateTimeRule::STANDARD_TIME:
      wall += savings_before;
      break;
    case icu::DateTimeRule::UTC_TIME:
      wall += raw + savings_before;
      break;
  }
  // Times past midnight (24:00, or a UTC time on the previous or next local
  // day) move the rule by whole days.
  int shift = 0;
  while (wall >= kMsPerDay) { wall -= kMsPerDay; ++shift; }
  while (wall < 0) { wall += kMsPerDay; --shift; }

  const int month0 = r.getRuleMonth();
  int dom = r.getRuleDayOfMonth() + shift;
  int dow = ((r.getRuleDayOfWeek() - 1 + shift) % 7 + 7) % 7;  // ICU: 1 = Sunday
  const int dim = days_in_month_common(month0);
  auto rule_type = r.getDateRuleType();
  if (rule_type == icu::DateTimeRule::DOW_LEQ_DOM && dom < dim && dom > 7) {
    // "weekday on or before dom" is "weekday on or after dom - 6".
    rule_type = icu::DateTimeRule::DOW_GEQ_DOM;
    dom -= 6;
  }
  if (rule_type == icu::DateTimeRule::DOW_GEQ_DOM && (dom - 1) % 7 == 1 && wall == 0) {
    // "Sun>=2 00:00" is "Sat>=1 24:00": the first Saturday at 23:59:59.999,
    // as Windows writes such rules.
    dom -= 1;
    dow = (dow + 6) % 7;
    wall = kMsPerDay - 1;
  }

  plat_systemtime d{};
  d.month = static_cast<uint16_t>(month0 + 1);
  switch (rule_type) {
    case icu::DateTimeRule::DOW: {
      const int w = r.getRuleWeekInMonth();
      d.day = static_cast<uint16_t>(w < 0 ? 5 : clamp_week(w));
      d.day_of_week = static_cast<uint16_t>(dow);
      break;
    }
    case icu::DateTimeRule::DOW_GEQ_DOM:
      // The weekday on or after dom: exact when dom starts a week (1, 8,
      // 15, 22) or the month's last week; otherwise the week that overlaps
      // dom..dom+6 most.
      d.day = static_cast<uint16_t>(dom + 6 >= dim ? 5 : clamp_week((dom + 6 + 3) / 7));
      d.day_of_week = static_cast<uint16_t>(dow);
      break;
    case icu::DateTimeRule::DOW_LEQ_DOM:
      d.day = static_cast<uint16_t>(dom >= dim ? 5 : clamp_week((dom + 3) / 7));
      d.day_of_week = static_cast<uint16_t>(dow);
      break;
    case icu::DateTimeRule::DOM:
    default:
      // A fixed date: the absolute form.
      d.year = static_cast<uint16_t>(year_now);
      d.day = static_cast<uint16_t>(dom < 1 ? 1 : dom);
      break;
  }
  d.hour = static_cast<uint16_t>(wall / 3600000);
  d.minute = static_cast<uint16_t>(wall % 3600000 / kMsPerMinute);
  d.second = static_cast<uint16_t>(wall % kMsPerMinute / 1000);
  d.milliseconds = static_cast<uint16_t>(wall % 1000);
  return d;
}

bool rules_of(const icu::TimeZone &zone, int64_t at_unix_seconds, plat_reg_tzi *out) {
  const auto *btz = dynamic_cast<const icu::BasicTimeZone *>(&zone);
  if (btz == nullptr) return false;
  UErrorCode ec = U_ZERO_ERROR;
  icu::InitialTimeZoneRule *initial = nullptr;
  icu::AnnualTimeZoneRule *std_rule = nullptr;
  icu::AnnualTimeZoneRule *dst_rule = nullptr;
  btz->getSimpleRulesNear(static_cast<UDate>(at_unix_seconds) * 1000.0, initial, std_rule,
                          dst_rule, ec);
  std::unique_ptr<icu::InitialTimeZoneRule> own_initial(initial);
  std::unique_ptr<icu::AnnualTimeZoneRule> own_std(std_rule);
  std::unique_ptr<icu::AnnualTimeZoneRule> own_dst(dst_rule);
  if (U_FAILURE(ec) || initial == nullptr) return false;

  *out = plat_reg_tzi{};
  if (std_rule == nullptr || dst_rule == nullptr || dst_rule->getDSTSavings() == 0) {
    out->bias = -(initial->getRawOffset() + initial->getDSTSavings()) / kMsPerMinute;
    return true;
  }
  const int32_t raw = std_rule->getRawOffset();
  const int32_t savings = dst_rule->getDSTSavings();
  const int year_now = static_cast<int>(1970 + at_unix_seconds / 31556952);
  out->bias = -raw / kMsPerMinute;
  out->standard_bias = 0;
  out->daylight_bias = -savings / kMsPerMinute;
  // Daylight starts on the standard clock; standard time starts on the
  // daylight clock.
  out->daylight_date = tzi_date(*dst_rule->getRule(), raw, 0, year_now);
  out->standard_date = tzi_date(*std_rule->getRule(), raw, savings, year_now);
  return true;
}

std::string cut31(std::string s) {
  if (s.size() > 31) s.resize(31);
  return s;
}

void set_sz(plat_hkey k, const char *name, const std::string &v, long *first_error) {
  long rc = plat_reg_set_value(k, name, PLAT_REG_SZ, v.c_str(), static_cast<uint32_t>(v.size() + 1));
  if (rc != PLAT_REG_OK && *first_error == PLAT_REG_OK) *first_error = rc;
}

// "(UTC-08:00) Pacific Time" from the bias and ICU's generic zone name.
std::string display_of(const icu::TimeZone &zone, int32_t bias) {
  icu::UnicodeString generic;
  zone.getDisplayName(false, icu::TimeZone::LONG_GENERIC, icu::Locale::getUS(), generic);
  char head[24];
  const int32_t off = -bias;
  if (off == 0) {
    std::snprintf(head, sizeof(head), "(UTC) ");
  } else {
    const int32_t a = off < 0 ? -off : off;
    std::snprintf(head, sizeof(head), "(UTC%c%02d:%02d) ", off < 0 ? '-' : '+',
                  static_cast<int>(a / 60), static_cast<int>(a % 60));
  }
  return head + to_utf8(generic);
}

}  // namespace

bool plat_tz_rules_for_iana(const char *iana_id, int64_t at_unix_seconds, plat_reg_tzi *out) {
  if (iana_id == nullptr || out == nullptr) return false;
  auto zone = open_zone(icu::UnicodeString::fromUTF8(iana_id));
  if (zone == nullptr) return false;
  return rules_of(*zone, at_unix_seconds, out);
}

bool plat_tz_windows_to_iana(const char *windows_name, std::string *iana_id) {
  if (windows_name == nullptr) return false;
  for (const auto &l : kLegacyZones) {
    if (std::strcmp(l.windows, windows_name) == 0) {
      if (iana_id != nullptr) *iana_id = l.iana;
      return true;
    }
  }
  UErrorCode ec = U_ZERO_ERROR;
  icu::UnicodeString id;
  icu::TimeZone::getIDForWindowsID(icu::UnicodeString::fromUTF8(windows_name), "001", id, ec);
  if (U_FAILURE(ec) || id.isEmpty()) return false;
  if (iana_id != nullptr) *iana_id = to_utf8(id);
  return true;
}

std::vector<std::string> plat_tz_windows_zone_names() {
  static std::once_flag once;
  static std::vector<std::string> names;
  std::call_once(once, [] {
    std::set<std::string> set;
    UErrorCode ec = U_ZERO_ERROR;
    std::unique_ptr<icu::StringEnumeration> ids(icu::TimeZone::createEnumeration(ec));
    if (U_SUCCESS(ec) && ids != nullptr) {
      const icu::UnicodeString *id;
      while ((id = ids->snext(ec)) != nullptr && U_SUCCESS(ec)) {
        UErrorCode wec = U_ZERO_ERROR;
        icu::UnicodeString win;
        icu::TimeZone::getWindowsID(*id, win, wec);
        if (U_SUCCESS(wec) && !win.isEmpty()) set.insert(to_utf8(win));
      }
    }
    for (const auto &l : kLegacyZones) set.insert(l.windows);
    names.assign(set.begin(), set.end());
  });
  return names;
}

std::string plat_tz_standard_name(const std::string &windows_name) {
  if (windows_name == "UTC") return "Coordinated Universal Time";
  const std::string russia = "Russia Time Zone ";
  if (windows_name.rfind(russia, 0) == 0)
    return cut31("Russia TZ " + windows_name.substr(russia.size()) + " Standard Time");
  return cut31(windows_name);
}

std::string plat_tz_daylight_name(const std::string &windows_name) {
  std::string s = plat_tz_standard_name(windows_name);
  const size_t p = s.find("Standard");
  if (p != std::string::npos && windows_name != "UTC") s.replace(p, 8, "Daylight");
  return cut31(s);
}

bool plat_tz_host_zone(plat_time_zone_information *out, std::string *windows_name) {
  std::unique_ptr<icu::TimeZone> host(icu::TimeZone::detectHostTimeZone());
  if (host == nullptr) return false;
  icu::UnicodeString id;
  host->getID(id);
  auto zone = open_zone(id);
  if (zone == nullptr) return false;
  plat_reg_tzi tzi;
  if (!rules_of(*zone, now_unix_seconds(), &tzi)) return false;
  UErrorCode ec = U_ZERO_ERROR;
  icu::UnicodeString win;
  icu::TimeZone::getWindowsID(id, win, ec);
  std::string name = U_SUCCESS(ec) && !win.isEmpty() ? to_utf8(win) : to_utf8(id);
  plat_tz_from_reg_tzi(&tzi, plat_tz_standard_name(name).c_str(),
                       plat_tz_daylight_name(name).c_str(), out);
  if (windows_name != nullptr) *windows_name = name;
  return true;
}

long plat_tz_write_registry(plat_hkey hklm) {
  plat_hkey root = nullptr;
  long rc = plat_reg_create_key(hklm, PLAT_TZ_REGISTRY_PATH, PLAT_KEY_ALL_ACCESS, &root, nullptr);
  if (rc != PLAT_REG_OK) return rc;
  const int64_t now = now_unix_seconds();
  long first_error = PLAT_REG_OK;
  for (const std::string &name : plat_tz_windows_zone_names()) {
    std::string iana;
    if (!plat_tz_windows_to_iana(name.c_str(), &iana)) continue;
    auto zone = open_zone(icu::UnicodeString::fromUTF8(iana));
    plat_reg_tzi tzi;
    if (zone == nullptr || !rules_of(*zone, now, &tzi)) continue;
    plat_hkey k = nullptr;
    rc = plat_reg_create_key(root, name.c_str(), PLAT_KEY_ALL_ACCESS, &k, nullptr);
    if (rc != PLAT_REG_OK) {
      if (first_error == PLAT_REG_OK) first_error = rc;
      continue;
    }
    rc = plat_reg_set_value(k, "TZI", PLAT_REG_BINARY, &tzi, sizeof(tzi));
    if (rc != PLAT_REG_OK && first_error == PLAT_REG_OK) first_error = rc;
    set_sz(k, "Std", plat_tz_standard_name(name), &first_error);
    set_sz(k, "Dlt", plat_tz_daylight_name(name), &first_error);
    set_sz(k, "Display", display_of(*zone, tzi.bias), &first_error);
    plat_reg_close_key(k);
  }
  plat_reg_close_key(root);
  return first_error;
}
