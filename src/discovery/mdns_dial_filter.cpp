/*
 * Decides which addresses named in multicast DNS records may be dialled, and turns the chosen one
 * into text to dial. The IPv4 and IPv6 checks run on each A and AAAA record as it is parsed.
 * mdnsDialAddress runs on the finished record and adds an interface zone to a link-local IPv6
 * address.
 */
#include "discovery/mdns_dial_filter.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace kt {

namespace {

bool inBlock(uint32_t address, uint32_t block, int prefixLength) {
    const uint32_t mask = prefixLength == 0 ? 0 : ~uint32_t{0} << (32 - prefixLength);
    return (address & mask) == block;
}

bool isIpv6LinkLocal(const std::string& text) {
    in6_addr address{};
    return ::inet_pton(AF_INET6, text.c_str(), &address) == 1 && IN6_IS_ADDR_LINKLOCAL(&address);
}

}  // namespace

bool mdnsMayDialIpv4(uint32_t address, const std::vector<uint32_t>& linkBroadcasts) {
    if (inBlock(address, 0x00000000, 8) ||  // "this network"; 0.0.0.0 reaches this host
        inBlock(address, 0x7F000000, 8) ||  // loopback
        inBlock(address, 0xE0000000, 4) ||  // multicast
        address == 0xFFFFFFFF) {            // limited broadcast
        return false;
    }
    return std::find(linkBroadcasts.begin(), linkBroadcasts.end(), address) == linkBroadcasts.end();
}

bool mdnsMayDialIpv6(const uint8_t* address, const std::vector<uint32_t>& linkBroadcasts) {
    static const uint8_t kUnspecified[16] = {};
    static const uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(address, kUnspecified, 16) == 0 || std::memcmp(address, kLoopback, 16) == 0 ||
        address[0] == 0xFF) {
        return false;
    }
    if (std::memcmp(address, kMappedPrefix, sizeof kMappedPrefix) == 0) {
        // A dual-stack socket reaches the IPv4 address itself.
        const uint32_t ipv4 = (uint32_t{address[12]} << 24) | (uint32_t{address[13]} << 16) |
                              (uint32_t{address[14]} << 8) | address[15];
        return mdnsMayDialIpv4(ipv4, linkBroadcasts);
    }
    return true;
}

std::string mdnsDialAddress(const MdnsFoundServer& found, bool preferIPv6,
                            unsigned interfaceIndex) {
    const std::string chosen = found.chooseAddress(preferIPv6);
    // IPv4 text fails the IPv6 parse and is returned unchanged, and so is an empty choice.
    if (!isIpv6LinkLocal(chosen)) {
        return chosen;
    }
    char name[IF_NAMESIZE] = {};
    if (interfaceIndex != 0 && ::if_indextoname(interfaceIndex, name) != nullptr) {
        return chosen + "%" + name;
    }
    // Without a zone the IPv4 text is used instead; it is empty when the answer had no IPv4
    // address, which leaves nothing to dial.
    return found.ipv4Text;
}

}  // namespace kt
