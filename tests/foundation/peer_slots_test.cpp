// Peers grouped by address prefix, and the places of peers that have not yet shown what they are:
// a newcomer beyond a bound takes the place of a silent holder within that bound (the oldest, or
// the oldest of the address holding the most places there), and is refused only when none there
// is silent.
#include "foundation/peer_slots.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "case_name.h"
#include "foundation/address_prefix.h"

namespace kt {
namespace {

TEST(AddressPrefix, GroupsIpv4By24AndIpv6By64) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"10.1.2.3", "10.1.2.0/24"},
        {"10.1.2.254", "10.1.2.0/24"},
        {"10.1.3.3", "10.1.3.0/24"},
        {"::FFFF:10.1.2.9", "10.1.2.0/24"},  // a dual-stack socket's IPv4 peer
        {"FD00:1:2:3:4:5:6:7", "fd00:1:2:3::/64"},
        {"fd00:1:2:3::99", "fd00:1:2:3::/64"},
        {"fd00:1:2:4::1", "fd00:1:2:4::/64"},
        {"fe80::1%eth0", "fe80::/64"},
        {"Server.Example", "server.example"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(addressPrefix(c.first), c.second) << c.first;
    }
}

constexpr size_t kNone = PeerSlots::kNoBound;
using Bound = PeerSlots::Bound;

struct Holder {
    uint64_t id;
    const char* address;
    bool settled;
    bool silent;
};

struct SlotCase {
    const char* title;
    PeerSlots::Limits limits;
    std::vector<Holder> holders;  // oldest first
    const char* newcomer;
    bool admit;
    std::optional<uint64_t> end;
    Bound reached;
    PeerSlots::Choice choice = PeerSlots::Choice::oldestSilent;
};

constexpr auto kBusiest = PeerSlots::Choice::busiestAddressFirst;

class PeerSlotsChoice : public ::testing::TestWithParam<SlotCase> {};

TEST_P(PeerSlotsChoice, EndsTheChosenSilentHolderWithinTheReachedBound) {
    const SlotCase& c = GetParam();
    PeerSlots slots(c.limits, c.choice);
    std::set<uint64_t> silent;
    for (const Holder& holder : c.holders) {
        slots.add(holder.id, holder.address);
        if (holder.settled) {
            slots.settle(holder.id);
        }
        if (holder.silent) {
            silent.insert(holder.id);
        }
    }
    std::vector<uint64_t> asked;
    const PeerSlots::Decision decision = slots.decide(c.newcomer, [&](uint64_t id) {
        asked.push_back(id);
        return silent.count(id) != 0;
    });
    EXPECT_EQ(decision.admit, c.admit) << c.title;
    EXPECT_EQ(decision.end, c.end) << c.title;
    EXPECT_EQ(decision.reached, c.reached) << c.title;
    // Only holders that could be ended are asked, and none after the first silent one.
    for (uint64_t id : asked) {
        EXPECT_FALSE(slots.isSettled(id)) << c.title;
    }
    if (decision.end) {
        EXPECT_EQ(asked.back(), *decision.end) << c.title;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, PeerSlotsChoice,
    ::testing::Values(
        SlotCase{"room in every bound",
                 {3, 2, 1},
                 {{1, "10.0.0.1", false, true}, {2, "10.0.1.1", false, true}},
                 "10.0.2.1",
                 true,
                 std::nullopt,
                 Bound::none},
        SlotCase{"in all: the oldest silent, whatever its address",
                 {3, kNone, kNone},
                 {{1, "10.0.0.1", false, false},
                  {2, "10.0.1.1", false, true},
                  {3, "10.0.2.1", false, true}},
                 "10.0.3.1",
                 true,
                 2,
                 Bound::inAll},
        SlotCase{"in all: none silent, the newcomer is refused",
                 {2, kNone, kNone},
                 {{1, "10.0.0.1", false, false}, {2, "10.0.1.1", false, false}},
                 "10.0.3.1",
                 false,
                 std::nullopt,
                 Bound::inAll},
        SlotCase{"settled holders do not count in all",
                 {2, kNone, kNone},
                 {{1, "10.0.0.1", true, false},
                  {2, "10.0.1.1", true, false},
                  {3, "10.0.2.1", false, true}},
                 "10.0.3.1",
                 true,
                 std::nullopt,
                 Bound::none},
        SlotCase{"per prefix: only a silent holder of that prefix, settled ones counted",
                 {10, 3, kNone},
                 {{1, "10.0.9.1", false, true},
                  {2, "10.0.0.1", true, false},
                  {3, "10.0.0.2", false, false},
                  {4, "10.0.0.3", false, true}},
                 "10.0.0.200",
                 true,
                 4,
                 Bound::perPrefix},
        SlotCase{"per prefix: the prefix's holders settled or talking, refused",
                 {10, 2, kNone},
                 {{1, "10.0.9.1", false, true},
                  {2, "10.0.0.1", true, false},
                  {3, "10.0.0.2", false, false}},
                 "10.0.0.3",
                 false,
                 std::nullopt,
                 Bound::perPrefix},
        SlotCase{"per address before per prefix and in all",
                 {3, 3, 2},
                 {{1, "10.0.0.1", false, true},
                  {2, "10.0.0.2", false, true},
                  {3, "10.0.0.2", false, true}},
                 "10.0.0.2",
                 true,
                 2,
                 Bound::perAddress},
        SlotCase{"per prefix: an IPv6 /64 is one prefix",
                 {10, 2, kNone},
                 {{1, "fd00:0:0:1::1", false, false}, {2, "fd00:0:0:1::2", false, true}},
                 "fd00:0:0:1::99",
                 true,
                 2,
                 Bound::perPrefix},
        // A crowd reconnecting at once makes a lone real peer the oldest before it can answer.
        SlotCase{"busiest first: a crowd's newcomer ends one of the crowd, not the lone older one",
                 {16, 8, 4},
                 {{1, "10.0.0.1", false, true},
                  {2, "10.0.0.3", false, true},
                  {3, "10.0.0.2", false, true},
                  {4, "10.0.0.2", false, true},
                  {5, "10.0.0.3", false, true},
                  {6, "10.0.0.2", false, true},
                  {7, "10.0.0.3", false, true},
                  {8, "10.0.0.2", false, true}},
                 "10.0.0.3",
                 true,
                 2,
                 Bound::perPrefix,
                 kBusiest},
        SlotCase{"busiest first: the newcomer counted, its own address is the busiest",
                 {10, 4, kNone},
                 {{1, "10.0.0.1", false, true},
                  {2, "10.0.0.2", false, true},
                  {3, "10.0.0.3", false, true},
                  {4, "10.0.0.3", false, true}},
                 "10.0.0.3",
                 true,
                 3,
                 Bound::perPrefix,
                 kBusiest},
        SlotCase{"busiest first: every address holds one, the oldest silent gives way",
                 {10, 3, kNone},
                 {{1, "10.0.0.1", false, false},
                  {2, "10.0.0.2", false, true},
                  {3, "10.0.0.3", false, true}},
                 "10.0.0.4",
                 true,
                 2,
                 Bound::perPrefix,
                 kBusiest},
        SlotCase{"busiest first: the busiest address talking, the next busiest gives way",
                 {10, 6, kNone},
                 {{1, "10.0.0.1", false, true},
                  {2, "10.0.0.2", false, false},
                  {3, "10.0.0.2", false, false},
                  {4, "10.0.0.3", false, true},
                  {5, "10.0.0.3", false, true},
                  {6, "10.0.0.2", false, false}},
                 "10.0.0.9",
                 true,
                 4,
                 Bound::perPrefix,
                 kBusiest},
        SlotCase{"busiest first: settled holders count for their address, never end",
                 {10, 4, kNone},
                 {{1, "10.0.0.1", false, true},
                  {2, "10.0.0.2", true, false},
                  {3, "10.0.0.2", true, false},
                  {4, "10.0.0.2", false, true}},
                 "10.0.0.3",
                 true,
                 4,
                 Bound::perPrefix,
                 kBusiest},
        SlotCase{"busiest first: none silent, the newcomer is refused",
                 {10, 3, kNone},
                 {{1, "10.0.0.1", false, false},
                  {2, "10.0.0.2", false, false},
                  {3, "10.0.0.2", false, false}},
                 "10.0.0.2",
                 false,
                 std::nullopt,
                 Bound::perPrefix,
                 kBusiest},
        SlotCase{"busiest first, in all: across prefixes",
                 {3, kNone, kNone},
                 {{1, "10.0.0.1", false, true},
                  {2, "10.0.1.1", false, true},
                  {3, "10.0.1.1", false, true}},
                 "10.0.2.1",
                 true,
                 2,
                 Bound::inAll,
                 kBusiest},
        SlotCase{"busiest first, per address: the address's oldest silent",
                 {10, 10, 2},
                 {{1, "10.0.0.2", false, false},
                  {2, "10.0.0.1", false, true},
                  {3, "10.0.0.2", false, true}},
                 "10.0.0.2",
                 true,
                 3,
                 Bound::perAddress,
                 kBusiest}),
    [](const ::testing::TestParamInfo<SlotCase>& info) {
        return test::caseName(info.param.title);
    });

TEST(PeerSlots, SettlingAndRemovingChangeTheCounts) {
    PeerSlots slots({2, kNone, kNone});
    slots.add(7, "10.0.0.1");
    slots.add(8, "10.0.0.2");
    EXPECT_EQ(slots.unsettledCount(), 2u);
    slots.settle(7);
    EXPECT_TRUE(slots.isSettled(7));
    EXPECT_EQ(slots.settledCount(), 1u);
    EXPECT_EQ(slots.unsettledCount(), 1u);
    slots.remove(8);
    slots.remove(99);  // unknown: ignored
    EXPECT_FALSE(slots.contains(8));
    EXPECT_TRUE(slots.contains(7));
    EXPECT_TRUE(slots.decide("10.0.0.3", [](uint64_t) { return false; }).admit);
}

}  // namespace
}  // namespace kt
