// The application's share of the exit: one exit whatever the number of requests, the servers
// asked to release the devices in use before the driver stops, and the time bound that ends an
// exit that never finishes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log/file_custom_log.h"
#include "foundation/payloads/device_payloads.h"
#include "foundation/records/app_requests.h"
#include "handler_test_support.h"
#include "wx_test_environment.h"

namespace kt {
namespace {

using namespace std::chrono_literals;
using test::HandlerApplication;
using test::RecordedEvents;

TEST(ExitChain, ASecondRequestDuringTheExitChangesNothing) {
    HandlerApplication app;  // no connection manager, no driver: the teardown comes next
    // The teardown is recorded and stopped here: it would end this process.
    RecordedEvents posted({ID_APP_SHUTDOWN, ID_STOP_CONNECTION_MANAGER, ID_STOP_CLIENT_DRIVER},
                          false);
    postAppEvent(ID_APP_EXIT_REQUEST, AppExitRequestPayload{});
    postAppEvent(ID_APP_EXIT_REQUEST, AppExitRequestPayload{});
    test::drainEvents();
    postAppEvent(ID_APP_EXIT_REQUEST, AppExitRequestPayload{});
    test::drainEvents();
    EXPECT_EQ(posted.ids(), std::vector<int>{ID_APP_SHUTDOWN});
    EXPECT_TRUE(app.isShuttingDown());
}

DeviceEvent deviceOf(uint32_t address, uint8_t state, uint8_t boundBy) {
    DeviceEvent device;
    device.connectionId = 1;
    device.address = address;
    device.state = state;
    device.connectionUUID.fill(0x11);
    device.boundConnectionUUID.fill(boundBy);
    return device;
}

TEST(ExitChain, TheServersAreAskedToReleaseTheDevicesInUseBeforeTheDriverStops) {
    HandlerApplication app;
    app.createClientDriver();
    ASSERT_NE(app.clientDriver, nullptr);
    ConnectionEvent hub;
    hub.connectionId = 1;
    hub.state = 3;
    postAppEvent(ID_CONNECTION_STATE_CHANGED, hub);
    postAppEvent(ID_DEVICE_INFO, deviceOf(7, 3, 0x11));  // ours
    postAppEvent(ID_DEVICE_INFO, deviceOf(8, 1, 0x00));  // free
    postAppEvent(ID_DEVICE_INFO, deviceOf(9, 3, 0x22));  // another client's
    postAppEvent(ID_DEVICE_INFO, deviceOf(5, 3, 0x11));  // ours
    test::drainEvents();

    RecordedEvents posted({ID_PERFORM_STOP_USING_DEVICE, ID_STOP_CLIENT_DRIVER}, false);
    postAppEvent(ID_APP_EXIT_REQUEST, AppExitRequestPayload{});
    // Nothing is bound in this driver, so its stop is asked for at once after the releases.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (posted.of(ID_STOP_CLIENT_DRIVER).empty() &&
           std::chrono::steady_clock::now() < deadline) {
        test::drainEvents();
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(posted.ids(),
              (std::vector<int>{ID_PERFORM_STOP_USING_DEVICE, ID_PERFORM_STOP_USING_DEVICE,
                                ID_STOP_CLIENT_DRIVER}));
    std::vector<uint32_t> released;
    for (const wxThreadEvent& event : posted.of(ID_PERFORM_STOP_USING_DEVICE)) {
        QualifiedAddressPayload release;
        ASSERT_TRUE(readPayload(event, release));
        EXPECT_EQ(release.connectionId, 1);
        released.push_back(release.address);
    }
    EXPECT_EQ(released, (std::vector<uint32_t>{7, 5}));
}

class ExitChainDeathTest : public ::testing::Test {
  protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The main thread never gets to the teardown (a hook that does not return, say): the bound ends
// the process, with a code that is not the orderly 0.
TEST_F(ExitChainDeathTest, AnExitThatNeverFinishesIsEndedAtItsBound) {
    EXPECT_EXIT(
        {
            HandlerApplication app(300ms);
            RecordedEvents teardown({ID_APP_SHUTDOWN}, false);  // never reached
            postAppEvent(ID_APP_EXIT_REQUEST, AppExitRequestPayload{});
            test::drainEvents();
            std::this_thread::sleep_for(10s);
            std::_Exit(42);
        },
        ::testing::ExitedWithCode(LocalApplication::kStalledExitCode),
        "The exit did not finish within");
}

// The bound's last record goes straight to the log target, not through the framework's logging
// calls that stamp records: it must still carry the time it was written at.
TEST_F(ExitChainDeathTest, TheLastRecordOfAStalledExitCarriesTheRealTime) {
    // The death test's child runs this body again from the start: it finds the parent's folder
    // in its environment.
    const char* const kDirVariable = "KT_STALLED_EXIT_TEST_DIR";
    std::string dir;
    if (const char* inherited = std::getenv(kDirVariable); inherited != nullptr) {
        dir = inherited;
    } else {
        char pattern[] = "/tmp/kt-stalled-exit-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        ::setenv(kDirVariable, pattern, 1);
    }
    const std::string path = dir + "/k.log";
    const std::string before = formatLogTime(std::time(nullptr));
    EXPECT_EXIT(
        {
            HandlerApplication app(300ms);
            FileCustomLog log(path);
            app.activeLog = &log;
            RecordedEvents teardown({ID_APP_SHUTDOWN}, false);  // never reached
            postAppEvent(ID_APP_EXIT_REQUEST, AppExitRequestPayload{});
            test::drainEvents();
            std::this_thread::sleep_for(10s);
            std::_Exit(42);
        },
        ::testing::ExitedWithCode(LocalApplication::kStalledExitCode), "");
    const std::string after = formatLogTime(std::time(nullptr));
    std::ifstream file(path);
    std::string line;
    std::string last;
    while (std::getline(file, line)) {
        last = line;
    }
    std::system(("rm -rf '" + dir + "'").c_str());
    ::unsetenv(kDirVariable);
    const std::string ending =
        "ERROR :The exit did not finish within 0 seconds; ending the client now";
    ASSERT_GT(last.size(), ending.size()) << last;
    EXPECT_EQ(last.substr(20), ending);
    const std::string stamp = last.substr(0, 19);
    EXPECT_LE(before, stamp);
    EXPECT_GE(after, stamp);
}

}  // namespace
}  // namespace kt
