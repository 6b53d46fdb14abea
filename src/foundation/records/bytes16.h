// A fixed 16-byte value (connection UUIDs, transport and relay ids, IPv6 addresses), copied byte
// for byte and all zero by default.
#pragma once

#include <array>
#include <cstdint>

namespace kt {

using Bytes16 = std::array<uint8_t, 16>;

}  // namespace kt
