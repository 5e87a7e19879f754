// Text of the typed insertion values of newer-API events.
//
// A value is rendered by the input and output type its event's template
// gives it (io_type = input + 256 * output) when a row of the template
// table matches those types and the value's own type; otherwise by the
// value's type alone. An array renders each element the same way and
// concatenates the texts without a separator. The text holds at most
// 32,000 characters.
//
// What needs the host (account names of SIDs, the texts of system error
// and NT status codes) comes through elc_render_services; without them a
// SID is written in its S-1-... form and a code as "0x%x".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "evtx/plat_evt.h"

inline constexpr size_t ELC_RENDER_VALUE_MAX = 32000;

struct elc_render_services {
  void *ctx = nullptr;
  // The account name of a SID (its bytes); false leaves the S-1-... form.
  bool (*account_name)(void *ctx, const uint8_t *sid, size_t size, std::u16string *out) = nullptr;
  // The system's text for an error code / an NT status: 0, or a code.
  int (*error_text)(void *ctx, uint32_t code, std::u16string *out) = nullptr;
  int (*ntstatus_text)(void *ctx, uint32_t code, std::u16string *out) = nullptr;
  const char *host = "";  // for log lines
};

// By the template's types; false (and *out empty) when no row of the
// template table matches, the caller then renders by type.
bool elc_render_value_by_template(const plat_evt_variant &value, uint16_t io_type,
                                  const elc_render_services *services, std::u16string *out);
// By the value's type alone; an unknown type gives an empty text.
void elc_render_value_by_type(const plat_evt_variant &value, const elc_render_services *services,
                              std::u16string *out);
// The template's types when have_template and a row matches, else the
// value's type.
void elc_render_value(const plat_evt_variant &value, bool have_template, uint16_t io_type,
                      const elc_render_services *services, std::u16string *out);

// "%04u-%02u-%02uT%02u:%02u:%02u.%09luZ" of a UTC file time, the fraction
// truncated to milliseconds; false for a file time beyond the calendar.
bool elc_utc_time_text(uint64_t file_time, std::u16string *out);
