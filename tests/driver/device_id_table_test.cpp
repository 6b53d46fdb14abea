// Device-id compression: lowest free id from 4 to 254, a pair keeps its id until its device goes
// or its connection closes, each connection's share of the ids with room kept for the servers of
// the user's own list, and a full table says 0.
#include <gtest/gtest.h>

#include "driver/device_id_table.h"
#include "kernel_fakes.h"

namespace kt {
namespace {

TEST(DeviceIdTable, CompressAddressTable) {
    DeviceIdTable table;
    struct Step {
        const char* name;
        uint32_t address;
        uint16_t connection;
        uint8_t expected;
    };
    const Step steps[] = {
        {"first pair ever", 0x20, 3, 4},       {"same pair again", 0x20, 3, 4},
        {"new pair: lowest free", 0x21, 3, 5}, {"same address on another connection", 0x20, 7, 6},
        {"first pair once more", 0x20, 3, 4},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(table.compressAddress(s.address, s.connection), s.expected) << s.name;
    }
}

TEST(DeviceIdTable, APairStoredAboveAFreeSlotKeepsItsId) {
    DeviceIdTable table;
    for (uint32_t address = 1; address <= 7; ++address) {
        table.compressAddress(address, address <= 1 ? 9 : 3);  // ids 4..10; id 4 on connection 9
    }
    table.freeConnection(9);  // id 4 free again
    EXPECT_EQ(table.compressAddress(7, 3), 10);
    EXPECT_EQ(table.compressAddress(50, 3), 4);
}

TEST(DeviceIdTable, ClosingAConnectionFreesExactlyItsIds) {
    DeviceIdTable table;
    table.compressAddress(1, 3);  // 4
    table.compressAddress(2, 5);  // 5
    table.compressAddress(3, 3);  // 6
    table.compressAddress(4, 5);  // 7
    table.freeConnection(3);
    DeviceIdTable::Slot slot;
    EXPECT_FALSE(table.lookup(4, slot));
    EXPECT_FALSE(table.lookup(6, slot));
    ASSERT_TRUE(table.lookup(5, slot));
    EXPECT_EQ(slot.address, 2u);
    EXPECT_EQ(slot.connectionId, 5);
    EXPECT_EQ(table.compressAddress(9, 8), 4);  // reused lowest first
    EXPECT_EQ(table.compressAddress(10, 8), 6);
    EXPECT_EQ(table.compressAddress(4, 5), 7);  // the other connection keeps its ids
}

TEST(DeviceIdTable, FullTableGivesZeroAndLogsAnError) {
    test::LogCapture log;
    DeviceIdTable table;
    // Servers of the user's own list may fill the table, each up to its share.
    for (uint32_t n = 0; n < 251; ++n) {
        const uint8_t id = table.compressAddress(n + 100, static_cast<uint16_t>(1 + n / 64),
                                                 QueueBudget::Kind::manual);
        ASSERT_GE(id, 4);
        ASSERT_LE(id, 254);
    }
    EXPECT_EQ(table.compressAddress(9999, 4, QueueBudget::Kind::manual), 0);
    EXPECT_EQ(log.errors, std::vector<std::string>{"Internal error, out of addresses!"});
    EXPECT_EQ(table.compressAddress(100, 1, QueueBudget::Kind::manual), 4);  // a stored pair
}

// A device that goes gives its id back at once, and only its own: a server that binds and
// releases new devices over and over never runs the table out.
TEST(DeviceIdTable, ReleaseGivesBackExactlyThePairsId) {
    DeviceIdTable table;
    for (uint32_t address = 1; address <= 1000; ++address) {
        const uint8_t id = table.compressAddress(address, 3);
        ASSERT_EQ(id, 4) << address;
        table.release(id, address, 3);
    }
    EXPECT_EQ(table.heldBy(3), 0u);
    EXPECT_EQ(table.compressAddress(1, 3), 4);
    EXPECT_EQ(table.compressAddress(2, 5), 5);
    table.release(4, 1, 5);  // another pair's id: kept
    table.release(5, 2, 5);
    DeviceIdTable::Slot slot;
    ASSERT_TRUE(table.lookup(4, slot));
    EXPECT_EQ(slot.connectionId, 3);
    EXPECT_FALSE(table.lookup(5, slot));
    EXPECT_EQ(table.heldBy(3), 1u);
    EXPECT_EQ(table.heldBy(5), 0u);
}

// One connection holds at most its share, the servers found by lookups together leave the
// manual servers' room, and a refusal says which bound it met.
TEST(DeviceIdTable, EachConnectionHasItsShareAndTheManualServersTheirRoom) {
    using Kind = QueueBudget::Kind;
    test::LogCapture log;
    DeviceIdTable table;
    uint32_t address = 1;
    const auto take = [&](uint16_t connection, Kind kind) {
        return table.compressAddress(address++, connection, kind);
    };
    for (size_t n = 0; n < DeviceIdTable::kIdsPerConnection; ++n) {
        ASSERT_NE(take(1, Kind::found), 0);
    }
    EXPECT_EQ(take(1, Kind::found), 0);
    // Found servers up to their part of the table: 251 - 64 = 187 ids.
    for (size_t n = DeviceIdTable::kIdsPerConnection; n < 187; ++n) {
        ASSERT_NE(take(static_cast<uint16_t>(2 + n / 64), Kind::found), 0) << n;
    }
    EXPECT_EQ(take(9, Kind::found), 0);
    // The room kept for the user's own servers is theirs.
    for (size_t n = 0; n < DeviceIdTable::kManualRoom; ++n) {
        ASSERT_NE(take(20, Kind::manual), 0) << n;
    }
    EXPECT_EQ(take(21, Kind::manual), 0);
    EXPECT_EQ(table.heldBy(1), 64u);
    EXPECT_EQ(table.heldBy(9), 0u);
    EXPECT_EQ(table.heldBy(20), 64u);
    EXPECT_EQ(log.errors,
              (std::vector<std::string>{
                  "Connection 1 holds 64 device ids, the most one server may hold; device 65 is "
                  "not attached",
                  "Servers found by lookups hold 187 of the 251 device ids, the most they may hold "
                  "together (64 are kept for the servers of the manual list); device 189 of "
                  "connection 9 is not attached",
                  "Internal error, out of addresses!"}));
    // A found server's id that comes back is free for anyone again.
    table.freeConnection(1);
    EXPECT_EQ(table.heldBy(1), 0u);
    EXPECT_NE(take(9, Kind::found), 0);
}

TEST(DeviceIdTable, LookupRefusesIdsOutsideTheRange) {
    DeviceIdTable table;
    table.compressAddress(1, 1);
    DeviceIdTable::Slot slot;
    for (uint32_t id : {0u, 1u, 3u, 255u, 256u, 0x104u}) {
        EXPECT_FALSE(table.lookup(id, slot)) << id;
    }
    EXPECT_TRUE(table.lookup(4, slot));
}

}  // namespace
}  // namespace kt
