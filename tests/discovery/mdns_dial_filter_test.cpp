#include "discovery/mdns_dial_filter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <vector>

#include "case_name.h"

namespace kt {
namespace {

const std::vector<uint32_t> kLinkBroadcasts = {0x0AE707FF};  // 10.231.7.255

struct DialCase {
    const char* address;  // IPv4 or IPv6 text
    bool dialled;
};

class MdnsDialFilter : public ::testing::TestWithParam<DialCase> {};

TEST_P(MdnsDialFilter, NeverThisHostNorManyHosts) {
    const DialCase& c = GetParam();
    in_addr ipv4{};
    in6_addr ipv6{};
    if (inet_pton(AF_INET, c.address, &ipv4) == 1) {
        // Passes host byte order, matching the hex form of kLinkBroadcasts.
        EXPECT_EQ(mdnsMayDialIpv4(ntohl(ipv4.s_addr), kLinkBroadcasts), c.dialled);
    } else {
        ASSERT_EQ(inet_pton(AF_INET6, c.address, &ipv6), 1);
        EXPECT_EQ(mdnsMayDialIpv6(ipv6.s6_addr, kLinkBroadcasts), c.dialled);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, MdnsDialFilter,
    ::testing::Values(
        DialCase{"10.231.7.1", true}, DialCase{"192.0.2.7", true}, DialCase{"10.231.7.254", true},
        DialCase{"223.255.255.255", true}, DialCase{"1.0.0.0", true}, DialCase{"128.0.0.1", true},
        DialCase{"0.0.0.0", false}, DialCase{"0.1.2.3", false}, DialCase{"127.0.0.1", false},
        DialCase{"127.255.255.254", false}, DialCase{"224.0.0.1", false},
        DialCase{"224.0.0.251", false}, DialCase{"239.255.255.255", false},
        DialCase{"255.255.255.255", false},
        DialCase{"10.231.7.255", false},  // the link's broadcast
        DialCase{"fd00::9", true}, DialCase{"2001:db8::1", true}, DialCase{"fe80::1", true},
        DialCase{"::ffff:10.231.7.1", true}, DialCase{"::", false}, DialCase{"::1", false},
        DialCase{"ff02::1", false}, DialCase{"ff02::fb", false}, DialCase{"ff05::1:3", false},
        DialCase{"::ffff:0.0.0.0", false}, DialCase{"::ffff:127.0.0.1", false},
        DialCase{"::ffff:224.0.0.1", false}, DialCase{"::ffff:255.255.255.255", false},
        DialCase{"::ffff:10.231.7.255", false}),
    [](const ::testing::TestParamInfo<DialCase>& info) {
        // Names each case after its address, so a failure shows which address failed.
        return test::caseName(info.param.address);
    });

}  // namespace
}  // namespace kt
