// Device-id compression: lowest free id from 4 to 254, a pair keeps its id, ids come back only
// when their connection closes, and a full table says 0.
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
    for (uint32_t address = 0; address < 251; ++address) {
        const uint8_t id = table.compressAddress(address + 100, 1);
        ASSERT_GE(id, 4);
        ASSERT_LE(id, 254);
    }
    EXPECT_EQ(table.compressAddress(9999, 1), 0);
    EXPECT_EQ(log.errors, std::vector<std::string>{"Internal error, out of addresses!"});
    EXPECT_EQ(table.compressAddress(100, 1), 4);  // a stored pair still finds its id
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
