// The module of a test publisher of the newer event log: its levels,
// tasks, opcodes, keywords, a value map and two event definitions in a
// WEVT_TEMPLATE, and its messages in a message table (which may instead
// live in a language module of its own). Shared by the end-to-end tests of
// local and remote hosts.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "evtx/plat_wevt.h"
#include "pe_writer.h"
#include "wevt_writer.h"

namespace elc_publisher_fixture {

inline constexpr char kGuid[] = "{0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9}";

// The publisher's module: names of its levels, tasks, opcodes, keywords,
// two event definitions (one with a template whose second value has a bit
// map) and the messages, in a message table (which may instead live in a
// language module of its own).
enum module_kind { kComplete, kTemplateOnly, kMessagesOnly };
inline std::vector<uint8_t> publisher_module(const char *guid = kGuid, module_kind kind = kComplete) {
  wevt_fixture::provider p;
  EXPECT_TRUE(plat_wevt_parse_guid(guid, p.guid));
  p.levels = {{16, u"corvane:Notice", 0x50000010}};
  p.tasks = {{1, u"Connect", 0x70000001}};
  p.opcodes = {{(10u << 16) | 1u, u"Handshake", 0x30000001}, {11u << 16, u"Close", 0x30000002}};
  p.keywords = {{0x1, u"Network", 0x10000001}, {0x2, u"Disk", 0x10000002}};
  p.maps = {{true, {{1, 0x90000001}, {2, 0x90000002}, {4, 0x90000004}}}};
  // String, UInt32 with the bit map, UInt16 as a port, UInt32 as HexInt32.
  p.templates = {{{{1, 1, -1}, {8, 8, 0}, {6, 22, -1}, {8, 18, -1}}}};
  p.events = {{100, 0, 0, 0xB0000064, 0}, {101, 0, 0, 0xB0000065, -1}};
  const std::vector<uint8_t> wevt = wevt_fixture::write({p});
  const std::vector<uint8_t> table = pe_fixture::write_message_table({
      {7, {{1, u"Classic event %1 of %2"}}},
      {0x10000001, {{1, u"Network"}, {1, u"Disk\r\n"}}},
      {0x30000001, {{1, u"Handshake"}, {1, u"Close"}}},
      {0x50000010, {{1, u"Notice"}}},
      {0x70000001, {{1, u"Connect"}}},
      {0x90000001, {{1, u"Read"}, {1, u"Write"}}},
      {0x90000004, {{1, u"Execute"}}},
      {0xB0000064, {{1, u"User %1 got %2 on port %3, flags %4."}}},
  });
  pe_fixture::resource template_res{{0, u"WEVT_TEMPLATE"}, {1, {}}, 0, wevt};
  pe_fixture::resource table_res{{11, {}}, {1, {}}, 0x409, table};
  if (kind == kTemplateOnly) return pe_fixture::write_pe({template_res});
  if (kind == kMessagesOnly) return pe_fixture::write_pe({table_res});
  return pe_fixture::write_pe({template_res, table_res});
}

}  // namespace elc_publisher_fixture
