// Asking a server for its device list again: the rule (reports dropped, room come free, at most
// once an interval), and a logged-in connection whose server's reports found no room asking for
// them once another server's devices have gone.
#include "link/device_list_reask.h"

#include <gtest/gtest.h>

#include <set>

#include "foundation/records/device_event.h"
#include "link/device_report_budget.h"
#include "link/protocol_handler.h"
#include "support/connection_socket_peer.h"
#include "support/connection_test_support.h"
#include "support/protocol_handler_support.h"
#include "wx_test_environment.h"

namespace kt {
namespace {

using namespace std::chrono_literals;
using Clock = DeviceListReask::Clock;

constexpr auto kInterval = 5s;

// One step of a server's story: at `at` since the login's ask, whether a report is dropped first
// and there is room; then whether the list is asked for, whether room was looked for, and whether
// drops still wait.
struct Step {
    const char* what;
    Clock::duration at;
    bool drop;
    bool room;
    bool asked;
    bool roomLooked;
    bool pending;
};

TEST(DeviceListReask, AskedOnlyForDroppedReportsOnceRoomIsFreeAndAtMostOnceAnInterval) {
    const std::vector<Step> story = {
        {"dropped within the login's interval", 1s, true, true, false, false, true},
        {"the interval over, room", 6s, false, true, true, true, false},
        {"nothing dropped since: never asked, room or not", 20s, false, true, false, false, false},
        {"dropped again", 21s, true, false, false, true, true},
        {"still no room", 30s, false, false, false, true, true},
        {"room come free", 31s, false, true, true, true, false},
        {"dropped right after the ask", 32s, true, true, false, false, true},
        {"an interval after the last ask", 36s, false, true, true, true, false},
    };
    const Clock::time_point login{};
    DeviceListReask reask(kInterval, login);
    for (const Step& step : story) {
        if (step.drop) {
            reask.noteDropped();
        }
        bool looked = false;
        const bool asked = reask.askNow(login + step.at, [&] {
            looked = true;
            return step.room;
        });
        EXPECT_EQ(asked, step.asked) << step.what;
        EXPECT_EQ(looked, step.roomLooked) << step.what;
        EXPECT_EQ(reask.pending(), step.pending) << step.what;
    }
}

// A device report laid out by hand: the fixed 226-byte payload, its address at 165 and state at
// 169 (offsets from the start of the message).
std::vector<uint8_t> deviceReport(uint32_t address) {
    std::vector<uint8_t> m = test::rawMessage(MSG_DEVICE_INFO, 226);
    test::putLe32(m, 165, address);
    m[169] = 1;
    return m;
}

class DeviceListReaskConnectionTest : public ::testing::Test {
  protected:
    DeviceListReaskConnectionTest() {
        EXPECT_TRUE(pair.make());
        peer = std::make_unique<test::PeerSocket>(pair.peer);
        auto transport = std::make_shared<test::SocketPairTransport>(pair.client, app);
        connection = &manager.add(kId, transport, app);
    }

    // Reads the client's frames for `duration`, answering its pings; the MSG_CLIENT_READY count.
    int clientReadyWithin(std::chrono::milliseconds duration, int stopAt) {
        const auto deadline = Clock::now() + duration;
        int ready = 0;
        test::PeerFrame frame;
        while (ready < stopAt && Clock::now() < deadline) {
            test::pumpFor(20ms);  // the client's events: device reports, the handler's creation
            if (!peer->readFrame(frame, 100)) {
                continue;
            }
            if (frame.type == MSG_PING) {
                EXPECT_TRUE(peer->writeMessage(test::rawMessage(MSG_PONG, 0)));
            }
            ready += frame.type == MSG_CLIENT_READY ? 1 : 0;
        }
        return ready;
    }

    void report(uint32_t first, uint32_t last) {
        for (uint32_t address = first; address <= last; ++address) {
            ASSERT_TRUE(peer->writeMessage(deviceReport(address)));
        }
    }

    std::set<uint32_t> listed() {
        std::set<uint32_t> addresses;
        for (const auto& event : tap.events()) {
            addresses.insert(test::payloadOf<DeviceEvent>(*event).address);
        }
        return addresses;
    }

    static constexpr uint16_t kId = 9;
    test::ConnTestApplication app{
        {{"/Transport/PingInterval", "1"}, {"/Transport/PingTimeout", "60"}}};
    test::LogCapture logs;
    test::EventTap tap{{ID_DEVICE_INFO}};
    test::SocketPair pair;
    std::unique_ptr<test::PeerSocket> peer;
    test::TestManager manager;
    Connection* connection = nullptr;
};

TEST_F(DeviceListReaskConnectionTest, ReportsWithoutRoomAreAskedForOnceAnotherServersDevicesGo) {
    // Another found server lists all that found servers may take of the shared pool.
    DeviceReportBudget& budget = DeviceReportBudget::shared();
    QueueBudget::Account other;
    while (budget.takeNow(other, 1)) {
    }
    manager.startConnected(*connection);
    ASSERT_TRUE(peer->writeMessage(test::helloMessage(test::HelloSpec())));
    ASSERT_EQ(clientReadyWithin(30s, 1), 1);  // the login's

    const uint32_t own = DeviceReportBudget::kOwnDevices;
    report(1, own + 6);
    const std::string dropped =
        "Server peer-server (connection 9) reports more devices than there is room for (64 of "
        "its own, the rest shared by all servers); the others are ignored until room comes free, "
        "when the server is asked for them again";
    ASSERT_TRUE(test::pumpUntil(
        [&] { return logs.count(dropped, wxLOG_Error) == 1 && listed().size() == own; }, 30s));
    // No room: not asked, the interval long over, and nothing more listed.
    EXPECT_EQ(clientReadyWithin(ProtocolHandler::kDeviceListReaskInterval + 2s, 1), 0);
    EXPECT_EQ(listed().size(), own);

    budget.close(other);  // that server closed
    ASSERT_EQ(clientReadyWithin(60s, 1), 1);
    report(1, own + 6);  // the whole list again: the six find room now
    ASSERT_TRUE(test::pumpUntil([&] { return listed().size() == own + 6; }, 30s));
    EXPECT_EQ(*listed().rbegin(), own + 6);
    // Nothing was left out, so nothing is asked for again.
    EXPECT_EQ(clientReadyWithin(ProtocolHandler::kDeviceListReaskInterval + 2s, 1), 0);
    EXPECT_EQ(logs.count("reports more devices", wxLOG_Error), 1);
    ASSERT_TRUE(manager.closeAndWait(kId));
    EXPECT_EQ(budget.sharedInUse(), 0u);
}

}  // namespace
}  // namespace kt
