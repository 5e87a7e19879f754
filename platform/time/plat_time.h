// Windows time records and time-zone conversion.
//
// The records keep the Windows layouts where bytes are stored or read raw:
// a system time is 16 bytes (eight 16-bit fields), the "TZI" value of a
// key under "SOFTWARE\Microsoft\Windows NT\CurrentVersion\Time Zones" is 44
// bytes (three signed 32-bit biases, then the standard and daylight dates).
// A file time counts 100-nanosecond units since 1601-01-01 00:00 UTC.
//
// Zone rules follow the Windows rule. UTC = local time + bias, where the
// bias is Bias + StandardBias in standard time and Bias + DaylightBias in
// daylight time (minutes). A zone has daylight time when the daylight date's
// month is not 0. Transition dates are, with year 0, "the Nth weekday of a
// month" (day 1 to 5, 5 being the last such weekday of the month,
// day_of_week 0 = Sunday) at the given time of day; with a year, a fixed
// month and day. The daylight date is a wall time in standard time, the
// standard date a wall time in daylight time. When the daylight date's
// month comes before the standard date's (northern hemisphere) daylight
// time runs between the two dates of one year; otherwise (southern) it
// runs from the daylight date across the year end to the standard date.
//
// The rules themselves come from the machine's IANA database through ICU:
// every Windows zone name ICU maps is given the zone's current annual rule
// (see plat_tz_rules_for_iana). Nothing here logs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "registry/plat_registry.h"

// SYSTEMTIME.
struct plat_systemtime {
  uint16_t year;          // 1601 to 30827
  uint16_t month;         // 1 to 12
  uint16_t day_of_week;   // 0 Sunday to 6 Saturday
  uint16_t day;           // 1 to 31 (a week number 1 to 5 in zone rules)
  uint16_t hour;          // 0 to 23
  uint16_t minute;
  uint16_t second;
  uint16_t milliseconds;
};
static_assert(sizeof(plat_systemtime) == 16);

// The "TZI" registry value (REG_TZI_FORMAT), little-endian.
struct plat_reg_tzi {
  int32_t bias;           // minutes, UTC = local + bias
  int32_t standard_bias;
  int32_t daylight_bias;
  plat_systemtime standard_date;
  plat_systemtime daylight_date;
};
static_assert(sizeof(plat_reg_tzi) == 44);

// TIME_ZONE_INFORMATION: the zone rules with their display names (UTF-16,
// terminated, at most 31 units).
struct plat_time_zone_information {
  int32_t bias;
  char16_t standard_name[32];
  plat_systemtime standard_date;
  int32_t standard_bias;
  char16_t daylight_name[32];
  plat_systemtime daylight_date;
  int32_t daylight_bias;
};

// Which part of a zone's rules applies.
inline constexpr uint32_t PLAT_TIME_ZONE_ID_UNKNOWN = 0;   // zone without DST
inline constexpr uint32_t PLAT_TIME_ZONE_ID_STANDARD = 1;
inline constexpr uint32_t PLAT_TIME_ZONE_ID_DAYLIGHT = 2;
inline constexpr uint32_t PLAT_TIME_ZONE_ID_INVALID = 0xFFFFFFFFu;

// File time of 1970-01-01 00:00 UTC.
inline constexpr uint64_t PLAT_FILETIME_UNIX_EPOCH = 116444736000000000ull;
inline constexpr uint64_t PLAT_FILETIME_PER_SECOND = 10000000ull;

// The registry path of the zone rules, below HKEY_LOCAL_MACHINE.
inline constexpr const char PLAT_TZ_REGISTRY_PATH[] =
    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Time Zones";
// The machine's own zone, below HKEY_LOCAL_MACHINE: values Bias,
// StandardBias, DaylightBias (REG_DWORD), StandardStart, DaylightStart
// (REG_BINARY, a system time each), StandardName, DaylightName and
// TimeZoneKeyName (REG_SZ).
inline constexpr const char PLAT_TZ_CURRENT_PATH[] =
    "SYSTEM\\CurrentControlSet\\Control\\TimeZoneInformation";

// --- Calendar ---------------------------------------------------------------

// FileTimeToSystemTime: false (nothing written) for file times of 2^63 and
// above. Fills day_of_week.
bool plat_file_time_to_system_time(uint64_t file_time, plat_systemtime *st);
// SystemTimeToFileTime: false for a field out of range (year 1601-30827,
// month 1-12, day valid for the month, hour 0-23, minute and second 0-59,
// milliseconds 0-999). day_of_week is ignored.
bool plat_system_time_to_file_time(const plat_systemtime *st, uint64_t *file_time);

// Current time: UTC as a file time and as a system time; local time in the
// machine's zone (plat_get_time_zone_information).
uint64_t plat_get_system_time_as_file_time();
void plat_get_system_time(plat_systemtime *st);
void plat_get_local_time(plat_systemtime *st);

// --- Conversions with zone rules -----------------------------------------------

// SystemTimeToTzSpecificLocalTime: UTC to local time of tz (null: the
// machine's zone). False for an invalid input time or invalid rules (a
// daylight date with a standard date of month 0, or a week-format date with
// day outside 1-5, month outside 1-12 or day of week above 6).
bool plat_system_time_to_tz_specific_local_time(const plat_time_zone_information *tz,
                                                const plat_systemtime *utc,
                                                plat_systemtime *local);
// TzSpecificLocalTimeToSystemTime: local time of tz (null: the machine's
// zone) to UTC. A local time is read as daylight time when it falls at or
// after the daylight date and before the standard date (wall times of that
// year), so a repeated hour counts as daylight time and a skipped hour is
// shifted as daylight time.
bool plat_tz_specific_local_time_to_system_time(const plat_time_zone_information *tz,
                                                const plat_systemtime *local,
                                                plat_systemtime *utc);
// Which rule applies at a UTC file time: PLAT_TIME_ZONE_ID_UNKNOWN (no
// daylight time), _STANDARD, _DAYLIGHT, or _INVALID (bad rules or time).
uint32_t plat_tz_zone_id_at(const plat_time_zone_information *tz, uint64_t utc_file_time);
// The bias in minutes (UTC = local + bias) at a UTC file time; false for
// bad rules or time.
bool plat_tz_bias_at(const plat_time_zone_information *tz, uint64_t utc_file_time,
                     int32_t *bias);

// The rules of a "TZI" value with the given names (UTF-8, cut to 31 units).
void plat_tz_from_reg_tzi(const plat_reg_tzi *tzi, const char *standard_name,
                          const char *daylight_name, plat_time_zone_information *out);

// --- The machine's zone ------------------------------------------------------

// GetTimeZoneInformation: the machine's zone and which rule applies now.
// The zone is read from PLAT_TZ_CURRENT_PATH of the local machine root;
// when that key or its Bias, StandardStart or DaylightStart value is
// missing, it is the host's own zone (TZ, /etc/localtime) through ICU. The
// result is kept per machine root for 60 seconds.
uint32_t plat_get_time_zone_information(plat_time_zone_information *out);
// Forgets the kept machine zone (after a change of the zone settings).
void plat_tz_refresh_current();

// --- Rules from the IANA database (ICU) -----------------------------------------

// The current annual rule of an IANA zone, as it stands at the given UTC
// second, in TZI form: raw offset as bias, DST savings as daylight bias,
// transitions as week-format dates with their wall times. A zone without
// ongoing DST has both dates zeroed (its bias includes a permanent DST
// offset). Rules that are not "Nth weekday" rules (e.g. "Sun>=2") are
// given as the closest week number. False for an unknown id.
bool plat_tz_rules_for_iana(const char *iana_id, int64_t at_unix_seconds, plat_reg_tzi *out);

// The IANA zone that stands for a Windows zone name ("001" territory), or
// for one of the older Windows names ICU no longer maps ("Mid-Atlantic
// Standard Time" and a few more). False for a name neither knows.
bool plat_tz_windows_to_iana(const char *windows_name, std::string *iana_id);

// Every Windows zone name written by plat_tz_write_registry, sorted.
std::vector<std::string> plat_tz_windows_zone_names();

// The "Std" and "Dlt" display names Windows gives a zone key: the key name
// ("Coordinated Universal Time" for "UTC") and the key name with
// "Standard" changed to "Daylight"; at most 31 characters.
std::string plat_tz_standard_name(const std::string &windows_name);
std::string plat_tz_daylight_name(const std::string &windows_name);

// The host's own zone (TZ, /etc/localtime) through ICU: its rules now, its
// Windows key name in *windows_name (the IANA id when Windows has none).
bool plat_tz_host_zone(plat_time_zone_information *out, std::string *windows_name);

// Writes PLAT_TZ_REGISTRY_PATH\<name> under hklm (a hive root) for every
// name of plat_tz_windows_zone_names: "TZI" (REG_BINARY, 44 bytes),
// "Std", "Dlt" and "Display" (REG_SZ), from the rules in force now. Keys
// and values already there are replaced; other keys stay. Returns the
// first registry error (0 on success).
long plat_tz_write_registry(plat_hkey hklm);
