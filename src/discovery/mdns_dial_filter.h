// Addresses a multicast DNS answer may name but the client never dials. An answer is the word of
// any host on the link; it must not point the client at this host's own services (loopback, the
// unspecified address, which Linux takes for this host) nor at many hosts at once (multicast,
// broadcast).
//
// All functions are pure and may run on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "discovery/mdns_packet.h"

namespace kt {

// `address` in host byte order. Refused: 0.0.0.0/8, 127.0.0.0/8, 224.0.0.0/4, 255.255.255.255
// and every address in `linkBroadcasts` (host byte order: the broadcast addresses of the link the
// answer came from).
bool mdnsMayDialIpv4(uint32_t address, const std::vector<uint32_t>& linkBroadcasts);

// `address`: the 16 bytes of an IPv6 address. Refused: ::, ::1, ff00::/8, and an IPv4-mapped
// address (::ffff:a.b.c.d) whose IPv4 address is refused.
bool mdnsMayDialIpv6(const uint8_t* address, const std::vector<uint32_t>& linkBroadcasts);

// The address to dial for a server the answer names (MdnsFoundServer::chooseAddress). An IPv6
// link-local address (fe80::/10) means something only on its link: it is dialled with the zone of
// the interface the answer counts for (`interfaceIndex`, "fe80::1%eth0"), and without one it is
// not dialled (the IPv4 address then, if any). Empty when there is nothing to dial.
std::string mdnsDialAddress(const MdnsFoundServer& found, bool preferIPv6, unsigned interfaceIndex);

}  // namespace kt
