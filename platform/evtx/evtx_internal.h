// Helpers shared by the EVTX sources of the platform layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "evtx/plat_evtx_le.h"

// The size of one element of a fixed-size value type (0 for variable ones).
size_t evtx_fixed_size(uint8_t base_type);
// The size of the SID at p (8 + 4 per sub-authority), 0 when n is too short.
size_t evtx_sid_size(const uint8_t *p, size_t n);
// Reads a whole file of this host.
bool evtx_read_whole(const std::string &path, std::vector<uint8_t> *out);
// A FILETIME as ISO-8601 UTC text with 100 ns digits ("...T16:22:39.973500000Z").
std::string evtx_filetime_text(uint64_t ft);
// A SID as "S-1-5-...", empty when it does not parse.
std::string evtx_sid_text(const uint8_t *p, size_t n);
struct plat_evtx_value;
// The items of an array value, each as a value of the base type.
std::vector<plat_evtx_value> evtx_split_array(const plat_evtx_value &v);
