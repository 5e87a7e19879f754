// Loopback ports for tests.
#pragma once

#include <cstdint>

namespace cvtest {

// A port on 127.0.0.1 where nothing listens (bound once, then released).
uint16_t closed_port();

}  // namespace cvtest
