// The link a multicast DNS query left by, and whether a received datagram answers from it.
//
// A search is a one-shot querier: it asks from an ephemeral port, so responders answer it by
// unicast from their port 5353, as to a conventional DNS resolver. Such an answer counts only
// when it comes from the link the query left by, since an answer from beyond it could come from
// anywhere: the source address must lie in a subnet of an address that the receiving interface
// holds, and that interface must be the one the query left by. A source that is one of the
// link's own addresses is this host's own responder, whose answer arrives by the loopback
// interface; the kernel accepts no such source from outside. The answer must come from the port
// the query went to (5353): a responder sends every answer from there, and a conventional
// resolver, which a one-shot querier is, takes answers only from the port it asked.
//
// All functions are pure and may run on any thread.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <vector>

namespace kt {

// One IPv4 address of an interface and its mask, both in host byte order.
struct MdnsSubnet {
    uint32_t address;
    uint32_t mask;
};

struct MdnsLink {
    unsigned interfaceIndex = 0;       // the interface the query leaves by; 0 when unknown
    std::vector<MdnsSubnet> subnets;   // every IPv4 address of that interface
    std::vector<uint32_t> peers;       // the far ends of point-to-point addresses (host order)
    std::vector<uint32_t> broadcasts;  // the interface's broadcast addresses (host order)

    // Adds one address of the interface with its mask, and the subnet's broadcast address
    // unless the subnet has none (/31 and /32).
    void addAddress(uint32_t address, uint32_t mask);
    // Adds a broadcast address the interface was configured with, once.
    void addBroadcast(uint32_t address);
};

// True when a datagram from `source` that arrived on interface `arrivalIndex` answers a query
// sent on `link` to port `queryPort` (host byte order), by the rules above.
bool isMdnsAnswerFromLink(const MdnsLink& link, const sockaddr_in& source, unsigned arrivalIndex,
                          uint16_t queryPort);

}  // namespace kt
