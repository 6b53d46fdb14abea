// Peers grouped by address prefix, and the places of peers that have not yet shown what they are:
// a newcomer beyond a bound takes the place of an unsettled holder within that bound, of the
// prefix and then the address holding the most places there (the oldest among equals, the
// newcomer's own first), never of a prefix or address holding fewer than the newcomer's own; it is
// refused only when none may give way.
#include "foundation/peer_slots.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "case_name.h"
#include "foundation/address_prefix.h"

namespace kt {
namespace {

// Each row pairs a raw address with the key addressPrefix must return. IPv4 keeps its first three
// octets as a /24, and an IPv4-mapped IPv6 address is reduced to that IPv4 /24. IPv6 keeps its
// first three groups as a lower-case, compressed /48, with any zone suffix such as %eth0 dropped.
// A hostname is only lower-cased, and an empty string stays empty.
TEST(AddressPrefix, GroupsIpv4By24AndIpv6By48) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"10.1.2.3", "10.1.2.0/24"},
        {"10.1.2.254", "10.1.2.0/24"},
        {"10.1.3.3", "10.1.3.0/24"},
        {"::FFFF:10.1.2.9", "10.1.2.0/24"},  // a dual-stack socket's IPv4 peer
        {"FD00:1:2:3:4:5:6:7", "fd00:1:2::/48"},
        {"fd00:1:2:3::99", "fd00:1:2::/48"},
        {"fd00:1:2:ffff::1", "fd00:1:2::/48"},
        {"fd00:1:3:4::1", "fd00:1:3::/48"},
        {"2001:db8:abcd:12::1", "2001:db8:abcd::/48"},
        {"fe80::1%eth0", "fe80::/48"},
        {"Server.Example", "server.example"},
        {"", ""},
    };
    for (const auto& c : cases) {
        // Streaming the input names the failing row, since the loop otherwise reports only the two
        // prefixes.
        EXPECT_EQ(addressPrefix(c.first), c.second) << c.first;
    }
}

// As the table below reads them, Limits holds the bound in all, then per prefix, then per address,
// and kNone leaves a bound off.
constexpr size_t kNone = PeerSlots::kNoBound;
using Bound = PeerSlots::Bound;

// One existing holder, added before the decision and passed to settle only when settled is set.
struct Holder {
    uint64_t id;
    const char* address;
    bool settled;
};

// One row of the table: the holders to replay, the newcomer's address, and the decision decide
// must return for it.
struct SlotCase {
    const char* title;
    PeerSlots::Limits limits;
    std::vector<Holder> holders;  // oldest first
    const char* newcomer;
    std::optional<uint64_t> end;  // admitted after ending it; nullopt with `admit`: no one ended
    bool admit;
    Bound reached;
};

class WhoGivesWay : public ::testing::TestWithParam<SlotCase> {};

// Holders are added in table order, so that order is the age order decide breaks ties by, and each
// settled holder is settled right after its own add.
TEST_P(WhoGivesWay, TheBusiestPrefixThenAddressWithinTheReachedBound) {
    const SlotCase& c = GetParam();
    PeerSlots slots(c.limits);
    for (const Holder& holder : c.holders) {
        slots.add(holder.id, holder.address);
        if (holder.settled) {
            slots.settle(holder.id);
        }
    }
    const PeerSlots::Decision decision = slots.decide(c.newcomer);
    EXPECT_EQ(decision.admit, c.admit) << c.title;
    EXPECT_EQ(decision.end, c.end) << c.title;
    EXPECT_EQ(decision.reached, c.reached) << c.title;
}

// Named flags so each table row reads as words: kIn and kOut fill admit, kSettled and kLoggingIn
// fill settled.
constexpr bool kIn = true;
constexpr bool kOut = false;
constexpr bool kSettled = true;
constexpr bool kLoggingIn = false;

// Worked case, "the busiest address" {16, 8, 4}: all eight holders share 10.0.0/24, so the
// newcomer makes nine and passes the prefix bound of 8. Address .2 holds 4 and address .3 holds 3,
// but the newcomer's own .3 also counts 4 with it. That tie goes to the newcomer's own address,
// and its oldest holder is id 2. The per-address bound of 4 is not passed, since .3 reaches only
// 4.
INSTANTIATE_TEST_SUITE_P(
    Table, WhoGivesWay,
    ::testing::Values(
        SlotCase{"room in every bound",
                 {3, 2, 1},
                 {{1, "10.0.0.1", kLoggingIn}, {2, "10.0.1.1", kLoggingIn}},
                 "10.0.2.1",
                 std::nullopt,
                 kIn,
                 Bound::none},
        SlotCase{
            "in all: the oldest of the busiest prefix, not the oldest of all",
            {3, kNone, kNone},
            {{1, "10.0.0.1", kLoggingIn}, {2, "10.0.1.1", kLoggingIn}, {3, "10.0.1.2", kLoggingIn}},
            "10.0.2.1",
            2,
            kIn,
            Bound::inAll},
        // A crowd reconnecting at once makes a lone real peer the oldest before it can answer.
        SlotCase{
            "in all: a crowd's newcomer ends one of its own, never the lone older one",
            {3, kNone, kNone},
            {{1, "10.0.0.1", kLoggingIn}, {2, "10.0.1.1", kLoggingIn}, {3, "10.0.1.2", kLoggingIn}},
            "10.0.1.3",
            2,
            kIn,
            Bound::inAll},
        SlotCase{"in all: every prefix holds one, the oldest gives way",
                 {2, kNone, kNone},
                 {{1, "10.0.0.1", kLoggingIn}, {2, "10.0.1.1", kLoggingIn}},
                 "10.0.2.1",
                 1,
                 kIn,
                 Bound::inAll},
        SlotCase{"in all: among prefixes holding as many, the newcomer's own gives way",
                 {4, kNone, kNone},
                 {{1, "10.0.0.1", kLoggingIn},
                  {2, "10.0.0.2", kLoggingIn},
                  {3, "10.0.1.1", kLoggingIn},
                  {4, "10.0.2.1", kLoggingIn}},
                 "10.0.1.2",
                 3,
                 kIn,
                 Bound::inAll},
        SlotCase{
            "settled holders do not count in all",
            {2, kNone, kNone},
            {{1, "10.0.0.1", kSettled}, {2, "10.0.1.1", kSettled}, {3, "10.0.2.1", kLoggingIn}},
            "10.0.3.1",
            std::nullopt,
            kIn,
            Bound::none},
        SlotCase{"per prefix: settled holders count and never end, the oldest unsettled goes",
                 {10, 3, kNone},
                 {{1, "10.0.9.1", kLoggingIn},
                  {2, "10.0.0.1", kSettled},
                  {3, "10.0.0.2", kLoggingIn},
                  {4, "10.0.0.3", kLoggingIn}},
                 "10.0.0.200",
                 3,
                 kIn,
                 Bound::perPrefix},
        SlotCase{
            "per prefix: every holder there settled, refused",
            {10, 2, kNone},
            {{1, "10.0.9.1", kLoggingIn}, {2, "10.0.0.1", kSettled}, {3, "10.0.0.2", kSettled}},
            "10.0.0.3",
            std::nullopt,
            kOut,
            Bound::perPrefix},
        SlotCase{
            "per prefix: never an address holding fewer than the newcomer's own",
            {10, 3, kNone},
            {{1, "10.0.0.1", kLoggingIn}, {2, "10.0.0.2", kSettled}, {3, "10.0.0.2", kSettled}},
            "10.0.0.2",
            std::nullopt,
            kOut,
            Bound::perPrefix},
        SlotCase{"per prefix: the busiest address, the newcomer's own first among equals",
                 {16, 8, 4},
                 {{1, "10.0.0.1", kLoggingIn},
                  {2, "10.0.0.3", kLoggingIn},
                  {3, "10.0.0.2", kLoggingIn},
                  {4, "10.0.0.2", kLoggingIn},
                  {5, "10.0.0.3", kLoggingIn},
                  {6, "10.0.0.2", kLoggingIn},
                  {7, "10.0.0.3", kLoggingIn},
                  {8, "10.0.0.2", kLoggingIn}},
                 "10.0.0.3",
                 2,
                 kIn,
                 Bound::perPrefix},
        SlotCase{"per prefix: settled holders count for their address",
                 {10, 4, kNone},
                 {{1, "10.0.0.1", kLoggingIn},
                  {2, "10.0.0.2", kSettled},
                  {3, "10.0.0.2", kSettled},
                  {4, "10.0.0.2", kLoggingIn}},
                 "10.0.0.3",
                 4,
                 kIn,
                 Bound::perPrefix},
        SlotCase{
            "per address before per prefix and in all",
            {3, 3, 2},
            {{1, "10.0.0.1", kLoggingIn}, {2, "10.0.0.2", kLoggingIn}, {3, "10.0.0.2", kLoggingIn}},
            "10.0.0.2",
            2,
            kIn,
            Bound::perAddress},
        SlotCase{"per prefix: the /64s of one IPv6 /48 are one prefix",
                 {10, 2, kNone},
                 {{1, "fd00:1:2:1::1", kLoggingIn}, {2, "fd00:1:2:2::1", kLoggingIn}},
                 "fd00:1:2:3::1",
                 1,
                 kIn,
                 Bound::perPrefix},
        SlotCase{"per prefix: another IPv6 /48 is another prefix",
                 {10, 2, kNone},
                 {{1, "fd00:1:2:1::1", kLoggingIn}, {2, "fd00:1:2:2::1", kLoggingIn}},
                 "fd00:1:3:1::1",
                 std::nullopt,
                 kIn,
                 Bound::none}),
    [](const ::testing::TestParamInfo<SlotCase>& info) {
        // gtest needs every parameter name to be unique, so two rows must never share a title.
        return test::caseName(info.param.title);
    });

// The counts and membership that add, settle and remove keep, apart from any decision.
TEST(PeerSlots, SettlingAndRemovingChangeTheCounts) {
    PeerSlots slots({2, kNone, kNone});
    slots.add(7, "10.0.0.1");
    slots.add(8, "10.0.0.2");
    EXPECT_EQ(slots.unsettledCount(), 2u);
    // Ids come back in the order they were added.
    EXPECT_EQ(slots.ids(), (std::vector<uint64_t>{7, 8}));
    slots.settle(7);
    EXPECT_TRUE(slots.isSettled(7));
    // Settling moves a holder from the unsettled count to the settled count; the holder keeps its
    // place.
    EXPECT_EQ(slots.settledCount(), 1u);
    EXPECT_EQ(slots.unsettledCount(), 1u);
    slots.remove(8);
    // An id that was never added changes nothing and raises nothing.
    slots.remove(99);  // unknown: ignored
    EXPECT_FALSE(slots.contains(8));
    EXPECT_TRUE(slots.contains(7));
    // Only the settled holder 7 is left, and settled holders do not count toward the bound in all
    // of 2, so nothing is reached.
    EXPECT_EQ(slots.decide("10.0.0.3").reached, Bound::none);
}

}  // namespace
}  // namespace kt
