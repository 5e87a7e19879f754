// Local times of the hosts' zones. A host is known only by its Windows
// time-zone key name; the zone's rules come from the "Time Zones" tree of
// the registry of the machine the collector runs on, and the abbreviation
// printed with a time from a fixed table of zone names (the zone's own
// display names for a zone the table lacks).
#pragma once

#include <cstdint>
#include <string>

#include "time/plat_time.h"

struct elc_zone {
  plat_reg_tzi tzi{};
  std::string standard_name;  // at most 31 characters
  std::string daylight_name;
};

// Reads the zone's rules: 0; -1 its key cannot be opened, -2 its "TZI"
// value cannot be read, -3 / -4 its "Std" / "Dlt" value (needed only when
// the name is not in the abbreviation table).
int elc_time_read_zone(const std::string &key_name, elc_zone *out);

// The abbreviations of a zone from the fixed table: 0, or -1 when the name
// is not in it.
int elc_time_fill_standard_daylight(const std::string &key_name, std::string *standard,
                                    std::string *daylight);

// The local time (seconds since 1970) of a UTC time in the named zone, with
// the abbreviation that applies at that instant. A zone unknown to this
// machine is UTC ("GMT").
int64_t elc_time_convert(int64_t utc_seconds, const std::string &key_name, std::string *name);
