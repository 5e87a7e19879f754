// Padding for stored protobuf messages.
#pragma once

#include <cstddef>
#include <string>

namespace cvtest {

// An unknown length-delimited field (number 1000) of `size` bytes: appended
// to a serialised message it makes the message larger without changing
// what it means to a reader.
std::string padding_field(size_t size);

}  // namespace cvtest
