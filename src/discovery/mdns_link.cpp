/*
 * Builds the per-interface address sets that each answer's source is compared against, and applies
 * the acceptance rules to one datagram.
 */
#include "discovery/mdns_link.h"

#include <algorithm>

namespace kt {

void MdnsLink::addAddress(uint32_t address, uint32_t mask) {
    subnets.push_back(MdnsSubnet{address, mask});
    // A /31 holds two hosts and no broadcast address (RFC 3021); a /32 holds one.
    if ((~mask) > 1) {
        addBroadcast((address & mask) | ~mask);
    }
}

void MdnsLink::addBroadcast(uint32_t address) {
    if (std::find(broadcasts.begin(), broadcasts.end(), address) == broadcasts.end()) {
        broadcasts.push_back(address);
    }
}

bool isMdnsAnswerFromLink(const MdnsLink& link, const sockaddr_in& source, unsigned arrivalIndex,
                          uint16_t queryPort) {
    if (source.sin_family != AF_INET || ntohs(source.sin_port) != queryPort) {
        return false;
    }
    const uint32_t from = ntohl(source.sin_addr.s_addr);
    for (const MdnsSubnet& subnet : link.subnets) {
        // This check comes before the interface test, because this host's own answer arrives on
        // loopback, not on the link's interface.
        if (from == subnet.address) {
            return true;  // this host's own responder
        }
    }
    if (link.interfaceIndex == 0 || arrivalIndex != link.interfaceIndex) {
        return false;
    }
    for (const MdnsSubnet& subnet : link.subnets) {
        if ((from & subnet.mask) == (subnet.address & subnet.mask)) {
            return true;
        }
    }
    return std::find(link.peers.begin(), link.peers.end(), from) != link.peers.end();
}

}  // namespace kt
