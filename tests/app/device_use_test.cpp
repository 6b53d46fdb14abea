// Using and releasing devices: what a use and a release ask of the server link, the client
// driver a use creates, the release rules and STOP USING ALL's matching, the hooks around them.
#include <gtest/gtest.h>

#include "device_policy_fixture.h"
#include "unreadable_kernel.h"

namespace kt {
namespace {

using test::kFree;
using test::kInUse;

using Lines = std::vector<std::string>;
using DeviceUseTest = test::DevicePolicyTest;

TEST_F(DeviceUseTest, AUseCreatesTheDriverRunsTheHooksAndAsksTheServer) {
    const std::string trace = dir_ + "/trace";
    // One hook is keyed by vendor and product in four hex digits each (0001.002a, the widget's
    // ids); the other is keyed by server name. The trace shows that both ran, the vendor key
    // first.
    writeConfig("[Events]\nonClientBeforeBind.0001.002a=echo vendor >> " + trace +
                "\nonClientBeforeBind.Hub=echo server >> " + trace + "\n");
    post(test::hubConnection(1));
    post(test::widget(1, 7, kInUse, /*byUs=*/false));  // someone else's: asked for all the same
    EXPECT_FALSE(app().hasClientDriver());
    post(ID_USE_DEVICE, at(7, 1));
    EXPECT_TRUE(app().hasClientDriver());
    // The recorder sees each use the test posts, so every post adds a line with the first id. Only
    // a use that goes ahead adds the second line.
    EXPECT_EQ(posted_->lines, (Lines{"58 7/1", "16 7/1"}));
    std::ifstream in(trace);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "vendor\nserver\n");
    EXPECT_TRUE(log_.has("M Executed /Events/onClientBeforeBind.0001.002a \"echo vendor >> " +
                         trace + "\" returned 0"));
}

TEST_F(DeviceUseTest, ADriverThatFailedToStartIsStartedAgainAtTheNextUse) {
    post(test::hubConnection(1));
    post(test::widget(1, 7, kFree));
    test::UnreadableKernel kernel;
    app().driverPlatform_ = &kernel.platform;
    ::testing::internal::CaptureStdout();
    // The driver's failure text goes to standard output, so it is captured and compared there.
    post(ID_USE_DEVICE, at(7, 1));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "The Ostravine drivers could not be loaded.\n\nTry rebooting your machine and "
              "running Ostravine again.\n");
    EXPECT_TRUE(log_.has("E Error 1 calling uname, Operation not permitted"));
    EXPECT_FALSE(app().hasClientDriver());
    EXPECT_EQ(posted_->lines, Lines{"58 7/1"});  // the server is not asked
    app().driverPlatform_ = &KernelPlatform::system();
    post(ID_USE_DEVICE, at(7, 1));
    EXPECT_TRUE(app().hasClientDriver());
    // One line with the first id for each of the two posts. Only the second use, made after the
    // system platform was restored, creates the driver and adds the second line.
    EXPECT_EQ(posted_->lines, (Lines{"58 7/1", "58 7/1", "16 7/1"}));
}

TEST_F(DeviceUseTest, AUseOfAnUnknownDeviceOrAfterTheExitBeganSendsNothing) {
    post(test::hubConnection(1));
    post(test::widget(1, 7, kFree));
    // Address 8 is unknown on connection 1, and address 7 is unknown on connection 2. After
    // beginExit even the known 7/1 sends nothing, so each post leaves only its own line.
    post(ID_USE_DEVICE, at(8, 1));
    post(ID_USE_DEVICE, at(7, 2));
    app().beginExit();
    post(ID_USE_DEVICE, at(7, 1));
    EXPECT_EQ(posted_->lines, (Lines{"58 8/1", "58 7/2", "58 7/1"}));
}

TEST_F(DeviceUseTest, AUseWithAPasswordIsReadiedLikeAUseFirst) {
    const std::string trace = dir_ + "/trace";
    writeConfig("[Events]\nonClientBeforeBind.Hub=echo before >> " + trace + "\n");
    post(test::hubConnection(1));
    post(test::widget(1, 7, kFree));
    // The C++ literal "user\\pw" holds a single backslash, and the recorded line carries the
    // string unchanged.
    EXPECT_TRUE(app().useDeviceWithPassword(7, 1, "user\\pw"));
    test::drainEvents();
    EXPECT_TRUE(app().hasClientDriver()) << "the bind acknowledgement must find a driver";
    EXPECT_EQ(posted_->lines, Lines{"81 7/1 user\\pw"});
    std::ifstream in(trace);
    std::string line;
    EXPECT_TRUE(std::getline(in, line) && line == "before");
    // An unknown device: nothing goes out, but the request was handled here.
    posted_->clear();
    EXPECT_TRUE(app().useDeviceWithPassword(9, 1, "pw"));
    test::drainEvents();
    EXPECT_TRUE(posted_->lines.empty());
}

struct StopRow {
    const char* name;
    bool adminMode;
    uint8_t state;
    bool byUs;
    // Only address 7 is made known to the application; 9 is not.
    uint32_t address;  // 7 is listed
    Lines posted;
    const char* hookRan;  // the before-unbind hook's trace, or ""
};

// Without admin mode only a device in use by this client is released. In admin mode someone else's
// device is released, and so is an unknown address (9). The hook runs only for a known device,
// which is why the unknown_admin row sends a release but leaves the trace empty.
const StopRow kStopRows[] = {
    {"ours", false, kInUse, true, 7, {"17 7/1"}, "unbind\n"},
    {"someone_elses", false, kInUse, false, 7, {}, ""},
    {"free", false, kFree, true, 7, {}, ""},
    {"unknown", false, kFree, true, 9, {}, ""},
    {"someone_elses_admin", true, kInUse, false, 7, {"17 7/1"}, "unbind\n"},
    {"unknown_admin", true, kFree, true, 9, {"17 9/1"}, ""},
};

class StopUsing : public test::DevicePolicyTest, public ::testing::WithParamInterface<StopRow> {};

TEST_P(StopUsing, ReleasesOnlyWhatTheRulesAllow) {
    const StopRow& row = GetParam();
    const std::string trace = dir_ + "/trace";
    writeConfig("[Events]\nonClientBeforeUnbind.Hub=echo unbind >> " + trace + "\n");
    // Creates the application with the row's mode before any post, because post() would otherwise
    // create it without admin mode.
    app(row.adminMode);
    post(test::hubConnection(1));
    post(test::widget(1, 7, row.state, row.byUs));
    posted_->clear();
    post(ID_STOP_USING_DEVICE, at(row.address, 1));
    EXPECT_EQ(posted_->lines, row.posted);
    std::ifstream in(trace);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), row.hookRan);
}

INSTANTIATE_TEST_SUITE_P(Table, StopUsing, ::testing::ValuesIn(kStopRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceUseTest, StoppingADeviceSwitchesOffEveryKeyThatBroughtItIn) {
    // Only keys whose value is exactly "1" are switched to "0". Hub.7=true stays as it is, and so
    // does Other, which belongs to another server name.
    writeConfig("[AutoShare]\nAll=1\nHub=1\nHub.42.1=1\nHub.7=true\nOther=1\n");
    post(test::hubConnection(1));
    post(test::widget(1, 7, kInUse, true));
    post(ID_STOP_USING_DEVICE, at(7, 1));
    const std::string text = configText();
    EXPECT_NE(text.find("All=0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Hub=0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Hub.42.1=0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Hub.7=true\n"), std::string::npos) << "only keys that were \"1\"";
    EXPECT_NE(text.find("Other=1\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Hub.42.1.7"), std::string::npos) << "a missing key stays missing";
}

struct StopAllRow {
    const char* server;
    Lines posted;
};

TEST_F(DeviceUseTest, StopUsingAllMatchesTheHostAndPortExactly) {
    // An empty server matches every connection. The host alone, or host:port exactly, matches one
    // connection. A wrong or empty port, extra characters, a prefix, a different spelling or a
    // relay address matches none. Device 9 has only the in-use bit and never appears in any row.
    post(test::hubConnection(1));  // 127.0.0.1:17602
    ConnectionEvent other = test::hubConnection(2, "Other", "SER2");
    other.host = "10.0.0.2";
    other.port = 7575;
    post(other);
    post(test::widget(1, 7, kInUse, true));
    post(test::widget(1, 8, kInUse, false));
    post(test::widget(1, 9, DeviceEvent::kStateInUse, false));  // not present
    post(test::widget(2, 7, kFree));
    const StopAllRow rows[] = {
        {"", {"17 7/1", "17 8/1", "17 7/2"}},
        {"127.0.0.1", {"17 7/1", "17 8/1"}},
        {"127.0.0.1:17602", {"17 7/1", "17 8/1"}},
        {"127.0.0.1:1", {}},
        {"127.0.0.1:17602x", {}},
        {"127.0.0.1:", {}},
        {"LOCALHOST", {}},
        {"127.0.0.", {}},
        {"10.0.0.2:7575", {"17 7/2"}},
        {"ABCDEFGHIJ-KLMNOPQRSTUVWXYZ", {}},  // a relay address
    };
    for (const StopAllRow& row : rows) {
        posted_->clear();
        StringPayload server;
        server.string = row.server;
        post(ID_STOP_USING_ALL, server);
        Lines sent = posted_->lines;
        // Both lists are sorted first, so the order in which devices are released is not checked.
        std::sort(sent.begin(), sent.end());
        Lines expected = row.posted;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(sent, expected) << row.server;
    }
    posted_->clear();
    post(ID_STOP_USING_ALL_LOCAL);
    // The local variant releases only 7/1, the one device in use by this client.
    EXPECT_EQ(posted_->lines, Lines{"17 7/1"});
}

TEST_F(DeviceUseTest, AnUnbindTellsWhenAnotherClientTookTheDeviceAndRunsTheHook) {
    const std::string trace = dir_ + "/trace";
    writeConfig("[Events]\nonClientAfterUnbind.0001.002a=echo after >> " + trace +
                "\nonClientAfterUnbind.Hub=echo server >> " + trace + "\n");
    post(test::hubConnection(1));
    post(test::widget(1, 7, kInUse, true));
    post(test::widget(1, 8, kInUse, false));
    post(ID_UNBIND_ACK, unbindAck(7, 1, 2));
    // Status 2 here is the same as for address 7, so the only difference is who held the device.
    post(ID_UNBIND_ACK, unbindAck(8, 1, 2));  // someone else's device: no note
    post(ID_UNBIND_ACK, unbindAck(9, 1, 2));  // unknown: nothing at all
    EXPECT_TRUE(log_.has("M You were just kicked off 'Widget'"));
    ASSERT_EQ(app().kickedOffDevices.size(), 1u);
    EXPECT_EQ(app().kickedOffDevices[0].address, 7u);
    std::ifstream in(trace);
    std::stringstream text;
    text << in.rdbuf();
    // The after-unbind hook ran for the two known devices, 7 and 8, but not for unknown 9. Each
    // time only the vendor key ran, never the server-name key.
    EXPECT_EQ(text.str(), "after\nafter\n") << "the first key only, for each known device";
}

}  // namespace
}  // namespace kt
