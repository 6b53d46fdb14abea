/*
 * Tests MdnsLink, which holds a link's interface index, the broadcast addresses derived from its
 * subnets and its point-to-point peers. It also tests isMdnsAnswerFromLink, which decides whether
 * an answer's source belongs to the link the query went out on. ethernet() and pointToPoint()
 * build the two kinds of link. The table varies the source address, source port and arrival
 * interface against mDNS port 5353.
 */
#include "discovery/mdns_link.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace kt {
namespace {

constexpr unsigned kLinkIndex = 3;
constexpr unsigned kOtherIndex = 4;

// Returns host byte order, as addAddress and the broadcasts list use it.
uint32_t ip(const char* text) {
    in_addr address{};
    inet_pton(AF_INET, text, &address);
    return ntohl(address.s_addr);
}

sockaddr_in from(const char* address, uint16_t port) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_port = htons(port);
    inet_pton(AF_INET, address, &source.sin_addr);
    return source;
}

// eth-like: 10.231.7.2/24 and 192.168.5.9/16 on interface 3; ppp-like: 10.9.0.1 peer 10.9.0.2.
MdnsLink ethernet() {
    MdnsLink link;
    link.interfaceIndex = kLinkIndex;
    // Masks are in host order as well: 0xFFFFFF00 is /24.
    link.addAddress(ip("10.231.7.2"), 0xFFFFFF00);
    link.addAddress(ip("192.168.5.9"), 0xFFFF0000);
    return link;
}
MdnsLink pointToPoint() {
    MdnsLink link;
    link.interfaceIndex = kLinkIndex;
    link.addAddress(ip("10.9.0.1"), 0xFFFFFFFF);
    link.peers.push_back(ip("10.9.0.2"));
    return link;
}

TEST(MdnsLink, SubnetsBringTheirBroadcastAddressesOnce) {
    MdnsLink link = ethernet();
    link.addBroadcast(ip("10.231.7.255"));        // as configured: already known
    link.addAddress(ip("10.1.1.1"), 0xFFFFFFFE);  // /31: no broadcast address
    link.addAddress(ip("10.1.2.1"), 0xFFFFFFFF);  // /32: none either
    link.addAddress(ip("10.1.3.1"), 0xFFFFFFFC);  // /30
    EXPECT_EQ(link.broadcasts,
              (std::vector<uint32_t>{ip("10.231.7.255"), ip("192.168.255.255"), ip("10.1.3.3")}));
}

struct SourceCase {
    const char* name;
    std::function<MdnsLink()> link;
    const char* source;
    uint16_t port;
    unsigned arrival;
    bool accepted;
};

class MdnsAnswerSource : public ::testing::TestWithParam<SourceCase> {};

TEST_P(MdnsAnswerSource, OnlyTheQueryLinkAndPortCount) {
    const SourceCase& c = GetParam();
    // Answers count only when they come from port 5353.
    EXPECT_EQ(isMdnsAnswerFromLink(c.link(), from(c.source, c.port), c.arrival, 5353), c.accepted);
}

// The source must use port 5353, arrive on the link's interface, and lie in one of its subnets or
// be a listed peer. An arrival index of 0 is refused. The host's own address is accepted only when
// it arrives on interface 1, the loopback case.
INSTANTIATE_TEST_SUITE_P(
    Table, MdnsAnswerSource,
    ::testing::Values(
        SourceCase{"neighbour", ethernet, "10.231.7.1", 5353, kLinkIndex, true},
        SourceCase{"neighbour_in_the_second_subnet", ethernet, "192.168.200.1", 5353, kLinkIndex,
                   true},
        SourceCase{"neighbour_from_another_port", ethernet, "10.231.7.1", 40000, kLinkIndex, false},
        SourceCase{"off_the_link", ethernet, "10.99.0.1", 5353, kLinkIndex, false},
        SourceCase{"neighbour_address_on_another_interface", ethernet, "10.231.7.1", 5353,
                   kOtherIndex, false},
        SourceCase{"arrival_unknown", ethernet, "10.231.7.1", 5353, 0, false},
        SourceCase{"own_responder_by_loopback", ethernet, "10.231.7.2", 5353, 1, true},
        SourceCase{"own_responder_from_another_port", ethernet, "10.231.7.2", 40000, 1, false},
        SourceCase{"point_to_point_peer", pointToPoint, "10.9.0.2", 5353, kLinkIndex, true},
        SourceCase{"point_to_point_stranger", pointToPoint, "10.9.0.3", 5353, kLinkIndex, false},
        SourceCase{"interface_index_unknown",
                   [] {
                       MdnsLink link = ethernet();
                       // A link index of 0 is refused even though the arrival index is 0 too, so
                       // two unknown indexes never count as a match.
                       link.interfaceIndex = 0;
                       return link;
                   },
                   "10.231.7.1", 5353, 0, false}),
    [](const ::testing::TestParamInfo<SourceCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kt
