// What the real host says about itself, in the form a Windows installation
// keeps it: product name, time zone.
#pragma once

#include <string>

// PRETTY_NAME of /etc/os-release (else /usr/lib/os-release); "Linux" when
// neither has one.
std::string cvsys_host_product_name();

// The IANA id of the host's time zone, as the C library chooses it: $TZ
// when it names a zone ("Europe/Berlin", ":Europe/Berlin", or a path into
// a zoneinfo folder), else the zone /etc/localtime links to, else the
// content of /etc/timezone, else "Etc/UTC".
std::string cvsys_host_zone();

// The Windows zone name of an IANA zone id ("America/Los_Angeles" gives
// "Pacific Standard Time"), from ICU's mapping; empty when there is none.
std::string cvsys_windows_zone(const std::string &iana);
