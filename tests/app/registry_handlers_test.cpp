// The application's registry as the server link feeds it: connection and device events posted
// through the event queue to the bound application handlers, in the order a connection posts
// them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/local_application.h"
#include "control/list_text.h"
#include "foundation/app_events.h"
#include "wx_test_environment.h"

namespace kt {
namespace {

constexpr int32_t kConnecting = 4, kConnected = 1, kLoggedIn = 3, kClosed = 8;

ConnectionEvent connectionOf(uint16_t id, int32_t state, const wxString& name = "Hub") {
    ConnectionEvent event;
    event.connectionId = id;
    event.state = state;
    event.serverName = name;
    event.serverSerial = "SER123";
    event.hostname = "hub.local";
    event.host = "127.0.0.1";
    event.port = 17602;
    return event;
}

DeviceEvent deviceOf(uint16_t connectionId, uint32_t address, uint8_t state,
                     const wxString& product = "Widget") {
    DeviceEvent device;
    device.connectionId = connectionId;
    device.address = address;
    device.state = state;
    device.product = product;
    device.idVendor = 0x0001;
    device.idProduct = 0x002a;
    return device;
}

template <class Entry>
Entry entryOf(uint32_t address, uint16_t connectionId) {
    Entry entry;
    entry.address = address;
    entry.connectionId = connectionId;
    return entry;
}

// Binds on the application object before the application does, so that it runs after the
// application's handlers: it sees 14 and 15 only when they were passed on. It also records the
// use requests the application posts.
class Observer {
  public:
    Observer() {
        bindAppEvent(ID_CONNECTION_STATE_CHANGED, &Observer::onPassedOn, this);
        bindAppEvent(ID_DEVICE_INFO, &Observer::onPassedOn, this);
    }
    ~Observer() {
        unbindAppEvent(ID_CONNECTION_STATE_CHANGED, &Observer::onPassedOn, this);
        unbindAppEvent(ID_DEVICE_INFO, &Observer::onPassedOn, this);
        unbindAppEvent(ID_USE_DEVICE, &Observer::onUse, this);
    }
    // After the application bound its handlers: runs before its own handler of 58.
    void watchUses() { bindAppEvent(ID_USE_DEVICE, &Observer::onUse, this); }

    int passedOn = 0;
    std::vector<std::pair<uint32_t, uint16_t>> uses;

  private:
    void onPassedOn(wxThreadEvent&) { ++passedOn; }
    void onUse(wxThreadEvent& event) {
        event.Skip();
        QualifiedAddressPayload use;
        if (readPayload(event, use)) {
            uses.emplace_back(use.address, use.connectionId);
        }
    }
};

class RegistryApplication : public LocalApplication {
  public:
    RegistryApplication() { bindApplicationHandlers(); }
    ~RegistryApplication() override { unbindApplicationHandlers(); }

    using LocalApplication::kickedOffDevices;
    using LocalApplication::pendingPasswords;
    using LocalApplication::pendingUseDevices;
    using LocalApplication::qualifyByInterface;
    using LocalApplication::qualifyByName;
    using LocalApplication::serverMapMutex;
    using LocalApplication::servers;

    // The automatic-use decision: records what it was offered and whether it ran under the lock.
    bool decideAutomaticUse(const ConnectionState& record, const DeviceEvent& device) override {
        offered.push_back(device.address);
        offeredUnderLock = offeredUnderLock && mutexHeld();
        offeredName = qualifiedServerName(record);
        return autoUseApplies;
    }
    // Asked from another thread: try_lock on a mutex the caller holds is undefined.
    bool mutexHeld() {
        return std::async(std::launch::async,
                          [this] {
                              if (!serverMapMutex.try_lock()) {
                                  return true;
                              }
                              serverMapMutex.unlock();
                              return false;
                          })
            .get();
    }

    bool autoUseApplies = false;
    std::vector<uint32_t> offered;
    bool offeredUnderLock = true;
    wxString offeredName;
};

class RegistryHandlersTest : public ::testing::Test {
  protected:
    void SetUp() override {
        test::drainEvents();
        test::resetAssertionReports();
        observer.watchUses();
    }
    void post(const ConnectionEvent& event) {
        ASSERT_TRUE(postAppEvent(ID_CONNECTION_STATE_CHANGED, event));
    }
    void post(const DeviceEvent& event) { ASSERT_TRUE(postAppEvent(ID_DEVICE_INFO, event)); }

    // For tests that change the registry only from this thread, between drains.
    const ServerRegistry::ConnectionState* record(uint16_t id) {
        std::lock_guard<std::mutex> lock(app.serverMapMutex);
        return app.servers.find(id);
    }

    Observer observer;  // bound first: runs after the application
    RegistryApplication app;
};

// Done-when in process: a server with two devices as the link reports it, then a rename of the
// server and of one device, a device leaving and the disconnect.
TEST_F(RegistryHandlersTest, RegistryAfterConnectsDeviceReportsRenamesAndDisconnects) {
    post(connectionOf(1, kConnecting, ""));
    post(connectionOf(1, kConnected, ""));
    post(connectionOf(1, kLoggedIn, "Hub"));
    post(deviceOf(1, 7, 1, "Widget"));
    post(deviceOf(1, 9, 3, "Gadget"));
    test::drainEvents();
    EXPECT_EQ(observer.passedOn, 5);

    {
        std::lock_guard<std::mutex> lock(app.serverMapMutex);
        ASSERT_EQ(app.servers.size(), 1u);
        const auto* hub = app.servers.find(1);
        ASSERT_NE(hub, nullptr);
        EXPECT_EQ(hub->connection.serverName, "Hub");
        EXPECT_EQ(hub->connection.state, kLoggedIn);
        ASSERT_EQ(hub->devices.size(), 2u);
        EXPECT_EQ(hub->devices[0].address, 7u);
        EXPECT_EQ(hub->devices[0].product, "Widget");
        EXPECT_EQ(hub->devices[0].state, 1);
        EXPECT_EQ(hub->devices[1].address, 9u);
        EXPECT_EQ(hub->devices[1].product, "Gadget");
        EXPECT_EQ(hub->devices[1].state, 3);
    }

    post(connectionOf(1, kLoggedIn, "Renamed hub"));  // the server's configuration changed
    post(deviceOf(1, 7, 1, "Widget Pro"));
    test::drainEvents();
    {
        std::lock_guard<std::mutex> lock(app.serverMapMutex);
        const auto* hub = app.servers.find(1);
        ASSERT_NE(hub, nullptr);
        EXPECT_EQ(hub->connection.serverName, "Renamed hub");
        ASSERT_EQ(hub->devices.size(), 2u);
        EXPECT_EQ(hub->devices[0].product, "Widget Pro");  // in place
        EXPECT_EQ(hub->devices[1].product, "Gadget");
    }

    post(deviceOf(1, 9, 0));
    test::drainEvents();
    ASSERT_NE(record(1), nullptr);
    EXPECT_EQ(record(1)->devices.size(), 1u);

    post(connectionOf(1, kClosed, "Renamed hub"));
    post(deviceOf(1, 7, 1));  // late report after the close: no record comes back
    test::drainEvents();
    EXPECT_EQ(record(1), nullptr);
    EXPECT_EQ(observer.passedOn, 10);
    EXPECT_TRUE(test::assertionReports().empty());
}

// What a device report starts besides the registry, by the state it reports.
TEST_F(RegistryHandlersTest, DeviceStatesDriveAutomaticUseAndDeferredUses) {
    struct Case {
        const char* what;
        uint8_t state;
        bool autoUseApplies;
        bool offered;                // the automatic-use decision ran
        std::vector<uint32_t> uses;  // ID_USE_DEVICE posted for these addresses
        size_t pendingLeft;          // of the two (7, 1) entries
    };
    const Case cases[] = {
        {"free, no auto-use key: deferred use asked again", 1, false, true, {7}, 1},
        {"free, auto-use takes it: deferral kept", 1, true, true, {}, 2},
        {"in use: first deferral dropped", 3, false, false, {}, 1},
        {"in-use bit without present bit: stored, nothing else", 2, false, false, {}, 2},
        {"gone", 0, false, false, {}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        post(connectionOf(1, kLoggedIn));
        test::drainEvents();
        app.autoUseApplies = c.autoUseApplies;
        app.offered.clear();
        observer.uses.clear();
        app.pendingUseDevices = {entryOf<QualifiedAddressPayload>(7, 1),
                                 entryOf<QualifiedAddressPayload>(7, 2),
                                 entryOf<QualifiedAddressPayload>(7, 1)};
        post(deviceOf(1, 7, c.state));
        test::drainEvents();
        EXPECT_EQ(app.offered.size(), c.offered ? 1u : 0u);
        EXPECT_TRUE(app.offeredUnderLock);
        std::vector<uint32_t> uses;
        for (const auto& use : observer.uses) {
            EXPECT_EQ(use.second, 1);
            uses.push_back(use.first);
        }
        EXPECT_EQ(uses, c.uses);
        size_t pending = 0;
        for (const auto& entry : app.pendingUseDevices) {
            pending += entry.address == 7 && entry.connectionId == 1 ? 1 : 0;
        }
        EXPECT_EQ(pending, c.pendingLeft);
        EXPECT_EQ(app.pendingUseDevices.size() - pending, 1u);  // other connection untouched
        post(connectionOf(1, kClosed));
        test::drainEvents();
    }
}

TEST_F(RegistryHandlersTest, DeviceGoingFromInUseToFreeLosesPortNameAndIsOffered) {
    app.qualifyByInterface = true;
    ConnectionEvent hub = connectionOf(1, kLoggedIn, "../Hub");
    hub.interfaceName = "eth0";
    post(hub);
    post(deviceOf(1, 7, 3));
    test::drainEvents();
    {
        std::lock_guard<std::mutex> lock(app.serverMapMutex);
        app.servers.setComPortName(1, 7, "ttyUSB0");
    }
    EXPECT_TRUE(app.offered.empty());
    post(deviceOf(1, 7, 1));
    test::drainEvents();
    EXPECT_EQ(app.offered, std::vector<uint32_t>{7});
    EXPECT_TRUE(app.offeredUnderLock);
    EXPECT_EQ(app.offeredName, "%2E.%2FHub|eth0");
    ASSERT_NE(record(1), nullptr);
    EXPECT_EQ(record(1)->comPortNames.count(7), 0u);
}

// The client driver reports the serial port the kernel made for a bound device; LIST shows it
// in front of the device's name until the device is free again.
TEST_F(RegistryHandlersTest, SerialPortNameReachesTheRegistryAndList) {
    const auto portAdded = [](uint32_t address, uint16_t connectionId, const char* name) {
        ASSERT_TRUE(postAppEvent(ID_SET_DEVICE_COM_PORT,
                                 AddressConnIdStringPayload(address, connectionId, name)));
    };
    const auto portOf = [this](uint16_t connectionId, uint32_t address) -> std::string {
        std::lock_guard<std::mutex> lock(app.serverMapMutex);
        const auto* hub = app.servers.find(connectionId);
        if (hub == nullptr || hub->comPortNames.count(address) == 0) {
            return "none";
        }
        return hub->comPortNames.at(address).utf8_string();
    };
    post(connectionOf(1, kLoggedIn));
    post(deviceOf(1, 7, 3));
    portAdded(7, 1, "ttyUSB0");
    portAdded(9, 1, "ttyACM0");  // not listed yet: kept for when it is
    portAdded(7, 2, "ttyUSB5");  // no record for connection 2: dropped
    test::drainEvents();
    EXPECT_EQ(portOf(1, 7), "ttyUSB0");
    EXPECT_EQ(portOf(1, 9), "ttyACM0");
    EXPECT_EQ(record(2), nullptr);

    wxString listed;
    app.readServers(
        [&](const ServerRegistry& registry) { listed = listDevicesText(app, registry); });
    EXPECT_EQ(listed, "Hub (hub.local:17602) \n   --> (ttyUSB0) Widget (hub.local.7) \n");

    portAdded(7, 1, "ttyUSB1");  // a new name replaces the old one
    test::drainEvents();
    EXPECT_EQ(portOf(1, 7), "ttyUSB1");

    ASSERT_TRUE(postAppEvent(ID_SET_DEVICE_COM_PORT, deviceOf(1, 7, 3)));  // another payload
    test::drainEvents();
    EXPECT_EQ(portOf(1, 7), "ttyUSB1");
    EXPECT_EQ(test::assertionReports().size(), 1u);

    post(deviceOf(1, 7, 1));  // free again: the name goes
    test::drainEvents();
    EXPECT_EQ(portOf(1, 7), "none");
    EXPECT_EQ(portOf(1, 9), "ttyACM0");
}

TEST_F(RegistryHandlersTest, ClosedConnectionEmptiesItsEntriesFromTheDeviceListsEvenWithoutRecord) {
    for (const bool hadRecord : {true, false}) {
        SCOPED_TRACE(hadRecord ? "with record" : "without record");
        if (hadRecord) {
            post(connectionOf(3, kLoggedIn));
            test::drainEvents();
        }
        app.pendingUseDevices = {entryOf<QualifiedAddressPayload>(7, 3),
                                 entryOf<QualifiedAddressPayload>(7, 4)};
        app.kickedOffDevices = {entryOf<QualifiedAddressPayload>(8, 3),
                                entryOf<QualifiedAddressPayload>(9, 3)};
        app.pendingPasswords = {AddressConnIdStringPayload(7, 4, "secret"),
                                AddressConnIdStringPayload(7, 3, "other")};
        post(connectionOf(3, kClosed));
        test::drainEvents();
        EXPECT_EQ(record(3), nullptr);
        ASSERT_EQ(app.pendingUseDevices.size(), 1u);
        EXPECT_EQ(app.pendingUseDevices[0].connectionId, 4);
        EXPECT_TRUE(app.kickedOffDevices.empty());
        ASSERT_EQ(app.pendingPasswords.size(), 1u);
        EXPECT_EQ(app.pendingPasswords[0].string, "secret");
    }
    // A connection that is still up keeps its entries.
    app.pendingUseDevices = {entryOf<QualifiedAddressPayload>(7, 3)};
    post(connectionOf(3, kConnecting));
    test::drainEvents();
    EXPECT_EQ(app.pendingUseDevices.size(), 1u);
}

TEST_F(RegistryHandlersTest, EventWithAnotherPayloadIsIgnoredButPassedOn) {
    ASSERT_TRUE(postAppEvent(ID_CONNECTION_STATE_CHANGED, deviceOf(1, 7, 1)));
    ASSERT_TRUE(postAppEvent(ID_DEVICE_INFO, connectionOf(1, kLoggedIn)));
    ASSERT_TRUE(postAppEvent(ID_DEVICE_INFO));
    test::drainEvents();
    EXPECT_EQ(observer.passedOn, 3);
    EXPECT_EQ(test::assertionReports().size(), 3u);
    std::lock_guard<std::mutex> lock(app.serverMapMutex);
    EXPECT_TRUE(app.servers.empty());
}

// Other threads read the registry under the mutex while the main thread changes it.
TEST_F(RegistryHandlersTest, ReadersUnderTheMutexSeeWholeRecords) {
    std::atomic<bool> stop{false};
    std::atomic<int> walks{0};
    std::thread reader([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!stop && std::chrono::steady_clock::now() < deadline) {
            std::lock_guard<std::mutex> lock(app.serverMapMutex);
            for (const auto& [id, state] : app.servers) {
                EXPECT_EQ(state.connection.connectionId, id);
                for (const DeviceEvent& device : state.devices) {
                    EXPECT_EQ(device.connectionId, id);
                    EXPECT_EQ(device.product, "Widget");
                }
            }
            ++walks;
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int round = 0; (round < 200 || walks < 100) && std::chrono::steady_clock::now() < deadline;
         ++round) {
        const uint16_t id = static_cast<uint16_t>(1 + round % 3);
        post(connectionOf(id, kLoggedIn));
        post(deviceOf(id, static_cast<uint32_t>(round), 1));
        post(deviceOf(id, static_cast<uint32_t>(round), 3));
        if (round % 7 == 0) {
            post(connectionOf(id, kClosed));
        }
        test::drainEvents();
    }
    stop = true;
    reader.join();
    EXPECT_GT(walks.load(), 0);
}

}  // namespace
}  // namespace kt
