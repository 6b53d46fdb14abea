// The registry fed by a real connection: the independent fake server logs the client in over TCP
// and reports two devices, renames itself, reports one device gone; then the client disconnects.
// The application's registry must follow each step with the names, ids and states the server sent,
// and a rename request for that server must reach it byte for byte.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

// Spelled from the repository root up: the fake server finds its script from this path.
#include "../../tests/link/support/protocol_handler_support.h"
#include "app/local_application.h"
#include "foundation/payloads/device_payloads.h"
#include "foundation/payloads/server_payloads.h"
#include "wx_test_environment.h"

namespace kt {
namespace {

using namespace std::chrono_literals;

class BoundApplication : public LocalApplication {
  public:
    BoundApplication() { bindApplicationHandlers(); }
    ~BoundApplication() override { unbindApplicationHandlers(); }

    // True when `check` holds for the registry, looked at under the server-map mutex.
    template <class Check>
    bool registry(Check check) {
        std::lock_guard<std::mutex> lock(serverMapMutex);
        return check(servers);
    }
};

// The server goes on to its second step when the client sends MSG_USE_DEVICE (25), which the test
// makes it send once it has checked the registry.
constexpr const char kScript[] = R"({
  "hello": {"serverName": "Bench hub", "hostname": "benchhost"},
  "answer_pings": true,
  "after_login": [
    {"send_message": "MSG_DEVICE_INFO",
     "args": {"address": 7, "product": "Widget", "idVendor": 1, "idProduct": 42, "state": 1}},
    {"send_message": "MSG_DEVICE_INFO",
     "args": {"address": 9, "product": "Gadget", "idVendor": 2, "idProduct": 43, "state": 3}},
    {"wait_for": {"type": 25}, "timeout": 30},
    {"send_message": "MSG_SERVER_CONFIG_CHANGED", "args": {"serverName": "Renamed hub"}},
    {"send_message": "MSG_DEVICE_INFO",
     "args": {"address": 9, "product": "Gadget", "idVendor": 2, "idProduct": 43, "state": 0}},
    {"sleep": 60}
  ]})";

void askServerForNextStep(uint32_t address) {
    QualifiedAddressPayload use;
    use.address = address;
    use.connectionId = 1;
    ASSERT_TRUE(postAppEvent(ID_PERFORM_USE_DEVICE, use));
}

TEST(ServerRegistryLive, RegistryFollowsAFakeServerWithTwoDevices) {
    test::FakeServer server;
    const int port = server.start(kScript);
    ASSERT_NE(port, 0) << server.log();

    BoundApplication app;  // bound first, like the real application: its handlers run last
    test::ConnTestApplication settings;
    DriverSlot noDriver;
    test::HandlerConnections connections(settings, noDriver);
    connections.connect(1, "127.0.0.1", port);

    ASSERT_TRUE(test::pumpUntil(
        [&] {
            return app.registry([](const ServerRegistry& servers) {
                const auto* record = servers.find(1);
                return record != nullptr && record->devices.size() == 2;
            });
        },
        20s))
        << server.log();
    EXPECT_TRUE(app.registry([](const ServerRegistry& servers) {
        const auto* record = servers.find(1);
        EXPECT_EQ(servers.size(), 1u);
        EXPECT_EQ(record->connection.serverName, "Bench hub");
        EXPECT_EQ(record->connection.hostname, "benchhost");
        EXPECT_EQ(record->connection.state & 3, 3);  // logged in
        const DeviceEvent& widget = record->devices[0];
        const DeviceEvent& gadget = record->devices[1];
        EXPECT_EQ(widget.address, 7u);
        EXPECT_EQ(widget.connectionId, 1);
        EXPECT_EQ(widget.product, "Widget");
        EXPECT_EQ(widget.idVendor, 1);
        EXPECT_EQ(widget.idProduct, 42);
        EXPECT_EQ(widget.state, 1);
        EXPECT_EQ(gadget.address, 9u);
        EXPECT_EQ(gadget.product, "Gadget");
        EXPECT_EQ(gadget.idVendor, 2);
        EXPECT_EQ(gadget.idProduct, 43);
        EXPECT_EQ(gadget.state, 3);
        EXPECT_EQ(gadget.serverName, "Bench hub");
        return true;
    }));

    // A rename request naming this server's serial reaches it as MSG_RENAME_SERVER (40): the new
    // name in UTF-8, no NUL.
    RenameServerPayload rename;
    rename.serverSerial = "00000000-0000-0000-0000-00000000fa4e";
    rename.serverName = wxString::FromUTF8("B\xC3\xBCro hub");
    ASSERT_TRUE(postAppEvent(ID_RENAME_SERVER, rename));
    ASSERT_TRUE(test::pumpUntil([&] { return !server.received(40).empty(); }, 10s)) << server.log();
    const std::string renameRecord = server.received(40);
    EXPECT_EQ(test::jsonField(renameRecord, "payload"), "42c3bc726f20687562") << renameRecord;
    EXPECT_EQ(test::jsonField(renameRecord, "deviceAddress"), "0") << renameRecord;

    askServerForNextStep(7);
    ASSERT_TRUE(test::pumpUntil(
        [&] {
            return app.registry([](const ServerRegistry& servers) {
                const auto* record = servers.find(1);
                return record != nullptr && record->connection.serverName == "Renamed hub" &&
                       record->devices.size() == 1;
            });
        },
        20s))
        << server.log();
    EXPECT_TRUE(app.registry([](const ServerRegistry& servers) {
        return servers.find(1)->devices[0].product == "Widget";
    }));

    // The client disconnects: the record goes with its last device.
    ASSERT_TRUE(connections.closeAll());
    EXPECT_TRUE(app.registry([](const ServerRegistry& servers) { return servers.empty(); }));
    EXPECT_TRUE(test::assertionReports().empty());
}

}  // namespace
}  // namespace kt
