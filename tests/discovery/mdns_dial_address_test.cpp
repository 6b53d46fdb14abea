// What a search learns of its links from the interface list, and the address it dials for an
// answer: an address added without a broadcast address is not its own broadcast, and an IPv6
// link-local address is dialled only with the zone of the answer's link.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <cstring>
#include <string>

#include "discovery/mdns_dial_filter.h"
#include "discovery/mdns_network.h"

namespace kt {
namespace {

sockaddr_in ipv4(const char* text) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, text, &address.sin_addr);
    return address;
}

uint32_t hostOrder(const char* text) {
    return ntohl(ipv4(text).sin_addr.s_addr);
}

// One entry of a getifaddrs list on the loopback interface (whose index always exists).
struct InterfaceEntry {
    InterfaceEntry(const char* address, const char* mask, const char* broadcast)
        : addr(ipv4(address)), netmask(ipv4(mask)), broad(ipv4(broadcast)) {
        entry.ifa_name = const_cast<char*>("lo");
        entry.ifa_flags = IFF_UP | IFF_BROADCAST;
        entry.ifa_addr = reinterpret_cast<sockaddr*>(&addr);
        entry.ifa_netmask = reinterpret_cast<sockaddr*>(&netmask);
        entry.ifa_broadaddr = reinterpret_cast<sockaddr*>(&broad);
    }
    sockaddr_in addr, netmask, broad;
    ifaddrs entry{};
};

TEST(MdnsLinksOf, AnAddressAddedWithoutBroadcastIsNotItsOwnBroadcast) {
    // "ip addr add 10.231.7.2/24": the C library reports the address itself as the broadcast.
    InterfaceEntry without("10.231.7.2", "255.255.255.0", "10.231.7.2");
    InterfaceEntry with("192.168.5.9", "255.255.0.0", "192.168.5.200");
    without.entry.ifa_next = &with.entry;
    const auto links = mdnsLinksOf(&without.entry);
    const unsigned index = if_nametoindex("lo");
    ASSERT_EQ(links.count(index), 1u);
    const MdnsLink& link = links.at(index);
    EXPECT_EQ(link.broadcasts,
              (std::vector<uint32_t>{hostOrder("10.231.7.255"), hostOrder("192.168.255.255"),
                                     hostOrder("192.168.5.200")}));
    // So the host's own address may be dialled, its subnet's broadcast still not.
    EXPECT_TRUE(mdnsMayDialIpv4(hostOrder("10.231.7.2"), link.broadcasts));
    EXPECT_FALSE(mdnsMayDialIpv4(hostOrder("10.231.7.255"), link.broadcasts));
}

MdnsFoundServer server(const char* v4, const char* v6) {
    MdnsFoundServer found;
    found.clear();
    std::strcpy(found.ipv4Text, v4);
    std::strcpy(found.ipv6Text, v6);
    found.port = 17602;
    return found;
}

TEST(MdnsDialAddress, LinkLocalOnlyWithTheZoneOfTheAnswersLink) {
    const unsigned lo = if_nametoindex("lo");
    const struct {
        const char* v4;
        const char* v6;
        bool preferIPv6;
        unsigned index;
        std::string dialled;
    } cases[] = {
        {"10.231.7.2", "fe80::1", false, lo, "10.231.7.2"},
        {"10.231.7.2", "fe80::1", true, lo, "fe80::1%lo"},
        {"", "fe80::1", false, lo, "fe80::1%lo"},
        {"", "FE90::1", false, lo, "FE90::1%lo"},  // fe80::/10
        {"", "fe80::1", false, 0, ""},             // no link to give it
        {"10.231.7.2", "fe80::1", true, 0, "10.231.7.2"},
        {"", "fd00::1", false, 0, "fd00::1"},  // needs no zone
        {"", "fec0::1", false, 0, "fec0::1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mdnsDialAddress(server(c.v4, c.v6), c.preferIPv6, c.index), c.dialled)
            << c.v4 << " " << c.v6 << " " << c.preferIPv6 << " " << c.index;
    }
}

}  // namespace
}  // namespace kt
