// The shares of the devices servers may have the client list: each connection's own, the pool
// shared by all, and the room in it kept for the servers of the user's own list.
#include "link/device_report_budget.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace kt {
namespace {

using Account = QueueBudget::Account;
using Kind = QueueBudget::Kind;

constexpr size_t kOwn = DeviceReportBudget::kOwnDevices;
constexpr size_t kPool = DeviceReportBudget::kSharedDevices;
constexpr size_t kRoom = DeviceReportBudget::kManualRoom;
constexpr size_t kPerServer = ServerRegistry::kMaxDevicesPerServer;
constexpr size_t kFoundAtOnce = 64;  // ConnectionManager::kMaxFoundServers

// Devices one server lists when it reports as many as it may: until the budget refuses.
size_t listAll(QueueBudget& budget, Account& account) {
    size_t listed = 0;
    while (listed <= kPerServer && budget.takeNow(account, 1)) {
        ++listed;
    }
    return listed;
}

// Servers, in the order they report, each with as many devices as one server may list; what each
// lists, as the process's bounds give it.
struct Row {
    const char* what;
    std::vector<Kind> servers;
    std::vector<size_t> listed;
};

std::vector<Row> rows() {
    const Kind f = Kind::found;
    const Kind m = Kind::manual;
    // A found server alone: its own 64 and the 3072 of the pool that found servers may take.
    std::vector<Row> table = {
        {"a found server alone", {f}, {3136}},
        {"a manual server alone: as many as one server may list", {m}, {4096}},
        {"two found servers, then a manual one: its own and the room", {f, f, m}, {3136, 64, 1088}},
        {"a manual server first: found ones get their own and what is left",
         {m, f, f},
         {4096, 128, 64}},
        {"two manual servers after a found one", {f, m, m}, {3136, 1088, 64}},
    };
    Row crowd{"64 found servers, then two manual ones", {}, {}};
    for (size_t i = 0; i < kFoundAtOnce; ++i) {
        crowd.servers.push_back(f);
        crowd.listed.push_back(i == 0 ? 3136 : 64);
    }
    crowd.servers.insert(crowd.servers.end(), {m, m});
    crowd.listed.insert(crowd.listed.end(), {1088, 64});
    table.push_back(crowd);
    return table;
}

TEST(DeviceReportBudget, EachServerListsItsOwnShareAndTheManualRoomIsKept) {
    for (const Row& row : rows()) {
        DeviceReportBudget budget(DeviceReportBudget::kDefaultLimits);
        std::vector<std::unique_ptr<Account>> accounts;
        std::vector<size_t> listed;
        for (const Kind kind : row.servers) {
            accounts.push_back(std::make_unique<Account>(kind));
            listed.push_back(listAll(budget, *accounts.back()));
        }
        EXPECT_EQ(listed, row.listed) << row.what;
        for (auto& account : accounts) {
            budget.close(*account);
        }
        EXPECT_EQ(budget.sharedInUse(), 0u) << row.what;
    }
}

// What all servers together may list: with the found servers that may be connected at once,
// 8192 (7168 of them for the found servers), plus each manual server's own.
TEST(DeviceReportBudget, AllServersTogetherListAtMostTheStatedTotal) {
    DeviceReportBudget budget(DeviceReportBudget::kDefaultLimits);
    std::vector<std::unique_ptr<Account>> accounts;
    size_t found = 0;
    for (size_t i = 0; i < kFoundAtOnce; ++i) {
        accounts.push_back(std::make_unique<Account>());
        found += listAll(budget, *accounts.back());
    }
    EXPECT_EQ(found, 7168u);
    EXPECT_EQ(found, kFoundAtOnce * kOwn + kPool - kRoom);
    size_t manual = 0;
    for (int i = 0; i < 3; ++i) {
        accounts.push_back(std::make_unique<Account>(Kind::manual));
        manual += listAll(budget, *accounts.back());
    }
    EXPECT_EQ(found + manual, 8192u + 3 * kOwn);
    EXPECT_EQ(budget.sharedInUse(), kPool);
    for (auto& account : accounts) {
        budget.close(*account);
    }
}

// Room, as the re-ask looks for it: a found server sees none while only the manual room is left;
// a device gone anywhere in the pool makes some for it.
TEST(DeviceReportBudget, RoomIsSeenAsTheServersKindMayTakeIt) {
    DeviceReportBudget budget(DeviceReportBudget::kDefaultLimits);
    Account first;
    Account waiting;
    Account manual(Kind::manual);
    listAll(budget, first);
    listAll(budget, waiting);
    EXPECT_FALSE(budget.hasRoom(waiting, 1));
    EXPECT_TRUE(budget.hasRoom(manual, 1));
    budget.giveBack(first, 1);
    EXPECT_TRUE(budget.hasRoom(waiting, 1));
    EXPECT_TRUE(budget.takeNow(waiting, 1));
    EXPECT_FALSE(budget.hasRoom(waiting, 1));
    budget.close(first);
    EXPECT_TRUE(budget.hasRoom(waiting, 1));
    budget.close(waiting);
    budget.close(manual);
}

}  // namespace
}  // namespace kt
