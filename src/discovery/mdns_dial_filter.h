// Addresses a multicast DNS answer may name but the client never dials. An answer is the word of
// any host on the link; it must not point the client at this host's own services (loopback, the
// unspecified address, which Linux takes for this host) nor at many hosts at once (multicast,
// broadcast).
//
// All functions are pure and may run on any thread.
#pragma once

#include <cstdint>
#include <vector>

namespace kt {

// `address` in host byte order. Refused: 0.0.0.0/8, 127.0.0.0/8, 224.0.0.0/4, 255.255.255.255
// and every address in `linkBroadcasts` (host byte order: the broadcast addresses of the link the
// answer came from).
bool mdnsMayDialIpv4(uint32_t address, const std::vector<uint32_t>& linkBroadcasts);

// `address`: the 16 bytes of an IPv6 address. Refused: ::, ::1, ff00::/8, and an IPv4-mapped
// address (::ffff:a.b.c.d) whose IPv4 address is refused.
bool mdnsMayDialIpv6(const uint8_t* address, const std::vector<uint32_t>& linkBroadcasts);

}  // namespace kt
