// The registry alone: what connection and device reports leave in it, and the qualified server
// name that stands for a server inside configuration keys.
#include "foundation/server_registry.h"

#include <gtest/gtest.h>
#include <wx/log.h>

#include <string>
#include <vector>

#include "foundation/payloads/device_payloads.h"

namespace kt {
namespace {

constexpr int32_t kConnecting = 4, kConnected = 1, kLoggedIn = 3, kClosed = 8;

ConnectionEvent connectionOf(uint16_t id, int32_t state, const wxString& name = "Hub") {
    ConnectionEvent event;
    event.connectionId = id;
    event.state = state;
    event.serverName = name;
    event.serverSerial = "SER123";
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
    return device;
}

// "address:state:product" per device, in list order.
std::vector<std::string> listing(const ServerRegistry& registry, uint16_t connectionId) {
    std::vector<std::string> out;
    const ServerRegistry::ConnectionState* record = registry.find(connectionId);
    if (record == nullptr) {
        return out;
    }
    for (const DeviceEvent& device : record->devices) {
        out.push_back(std::to_string(device.address) + ":" + std::to_string(device.state) + ":" +
                      device.product.utf8_string());
    }
    return out;
}

TEST(ServerRegistry, RecordFollowsTheConnectionUntilNeitherConnectedNorConnecting) {
    struct Case {
        int32_t state;
        bool keeps;
    };
    // Bits, not values: Connected or Connecting keeps the record, anything else ends it.
    const Case cases[] = {{kConnecting, true}, {kConnected, true}, {kLoggedIn, true}, {5, true},
                          {kClosed, false},    {2, false},         {0, false}};
    for (const Case& c : cases) {
        ServerRegistry registry;
        registry.applyConnectionEvent(connectionOf(1, kLoggedIn));
        registry.applyDeviceEvent(deviceOf(1, 7, 1));
        EXPECT_EQ(registry.applyConnectionEvent(connectionOf(1, c.state, "Renamed")), c.keeps)
            << c.state;
        if (c.keeps) {
            ASSERT_NE(registry.find(1), nullptr);
            EXPECT_EQ(registry.find(1)->connection.serverName, "Renamed");
            EXPECT_EQ(registry.find(1)->connection.state, c.state);
            EXPECT_EQ(listing(registry, 1), std::vector<std::string>{"7:1:Widget"}) << c.state;
        } else {
            EXPECT_EQ(registry.find(1), nullptr) << c.state;
        }
    }
    // A state without either bit creates nothing.
    ServerRegistry registry;
    EXPECT_FALSE(registry.applyConnectionEvent(connectionOf(2, kClosed)));
    EXPECT_TRUE(registry.empty());
}

TEST(ServerRegistry, DeviceReportsAppendReplaceInPlaceAndRemove) {
    ServerRegistry registry;
    registry.applyConnectionEvent(connectionOf(1, kConnecting));

    EXPECT_NE(registry.applyDeviceEvent(deviceOf(1, 7, 1)), nullptr);
    EXPECT_NE(registry.applyDeviceEvent(deviceOf(1, 9, 3, "Gadget")), nullptr);
    EXPECT_NE(registry.applyDeviceEvent(deviceOf(1, 4, 2, "Dongle")), nullptr);  // kept too
    EXPECT_EQ(listing(registry, 1),
              (std::vector<std::string>{"7:1:Widget", "9:3:Gadget", "4:2:Dongle"}));

    // An update keeps the place of the first report.
    registry.applyDeviceEvent(deviceOf(1, 7, 3, "Widget Pro"));
    EXPECT_EQ(listing(registry, 1),
              (std::vector<std::string>{"7:3:Widget Pro", "9:3:Gadget", "4:2:Dongle"}));

    EXPECT_EQ(registry.applyDeviceEvent(deviceOf(1, 9, 0)), nullptr);
    EXPECT_EQ(registry.applyDeviceEvent(deviceOf(1, 99, 0)), nullptr);  // never listed
    EXPECT_EQ(listing(registry, 1), (std::vector<std::string>{"7:3:Widget Pro", "4:2:Dongle"}));

    // Reported again after it was gone: a new entry at the end.
    registry.applyDeviceEvent(deviceOf(1, 9, 1));
    EXPECT_EQ(listing(registry, 1),
              (std::vector<std::string>{"7:3:Widget Pro", "4:2:Dongle", "9:1:Widget"}));
}

TEST(ServerRegistry, DeviceReportForAnUnknownConnectionIsDropped) {
    ServerRegistry registry;
    EXPECT_EQ(registry.applyDeviceEvent(deviceOf(5, 7, 1)), nullptr);
    EXPECT_TRUE(registry.empty());
    EXPECT_FALSE(registry.setComPortName(5, 7, "ttyUSB0"));
    EXPECT_TRUE(registry.empty());
}

TEST(ServerRegistry, TwoConnectionsToOneServerAreTwoRecords) {
    ServerRegistry registry;
    registry.applyConnectionEvent(connectionOf(1, kLoggedIn, "Hub"));
    registry.applyConnectionEvent(connectionOf(2, kLoggedIn, "Hub"));
    registry.applyDeviceEvent(deviceOf(1, 7, 1, "On one"));
    registry.applyDeviceEvent(deviceOf(2, 7, 3, "On two"));
    EXPECT_EQ(registry.size(), 2u);
    ASSERT_NE(registry.findDevice(7, 1), nullptr);
    ASSERT_NE(registry.findDevice(7, 2), nullptr);
    EXPECT_EQ(registry.findDevice(7, 1)->product, "On one");
    EXPECT_EQ(registry.findDevice(7, 2)->product, "On two");

    registry.applyDeviceEvent(deviceOf(2, 7, 0));
    EXPECT_EQ(registry.findDevice(7, 2), nullptr);
    EXPECT_NE(registry.findDevice(7, 1), nullptr);
    EXPECT_EQ(registry.find(2)->findDeviceByAddress(7), nullptr);

    registry.applyConnectionEvent(connectionOf(1, kClosed));
    EXPECT_EQ(registry.find(1), nullptr);
    EXPECT_NE(registry.find(2), nullptr);
}

TEST(ServerRegistry, SerialPortNameLivesUntilTheDeviceIsFreeOrGone) {
    ServerRegistry registry;
    registry.applyConnectionEvent(connectionOf(1, kLoggedIn));
    auto portOf = [&registry](uint32_t address) -> std::string {
        const auto& names = registry.find(1)->comPortNames;
        const auto found = names.find(address);
        return found == names.end() ? "-" : found->second.utf8_string();
    };

    // The driver may name the port before the device is listed.
    EXPECT_TRUE(registry.setComPortName(1, 7, "ttyUSB0"));
    EXPECT_TRUE(registry.setComPortName(1, 7, "ttyUSB1"));  // replaces
    EXPECT_EQ(portOf(7), "ttyUSB1");

    registry.applyDeviceEvent(deviceOf(1, 7, 0));  // gone but never listed: nothing changes
    EXPECT_EQ(portOf(7), "ttyUSB1");
    registry.applyDeviceEvent(deviceOf(1, 7, 3));  // in use keeps it
    EXPECT_EQ(portOf(7), "ttyUSB1");
    registry.applyDeviceEvent(deviceOf(1, 7, 2));  // in use, not present: kept
    EXPECT_EQ(portOf(7), "ttyUSB1");
    registry.applyDeviceEvent(deviceOf(1, 7, 1));  // free: the kernel no longer has it
    EXPECT_EQ(portOf(7), "-");

    registry.applyDeviceEvent(deviceOf(1, 7, 3));
    registry.setComPortName(1, 7, "ttyACM0");
    registry.applyDeviceEvent(deviceOf(1, 7, 0));  // listed and gone
    EXPECT_EQ(portOf(7), "-");
}

// Collects the error records logged while it lives.
class ErrorRecords : public wxLog {
  public:
    ErrorRecords() : previous_(wxLog::SetActiveTarget(this)) {}
    ~ErrorRecords() override { wxLog::SetActiveTarget(previous_); }
    std::vector<std::string> texts;

  protected:
    void DoLogRecord(wxLogLevel level, const wxString& text, const wxLogRecordInfo&) override {
        if (level == wxLOG_Error) {
            texts.push_back(text.utf8_string());
        }
    }

  private:
    wxLog* previous_;
};

// A server that reports devices without end keeps kMaxDevicesPerServer of them: the rest are
// dropped with one error per connection, and the devices kept still update and leave.
TEST(ServerRegistry, DevicesOfOneServerAreCappedWithOneErrorPerConnection) {
    constexpr uint32_t kCap = ServerRegistry::kMaxDevicesPerServer;
    ErrorRecords errors;
    ServerRegistry registry;
    registry.applyConnectionEvent(connectionOf(1, kLoggedIn, "Flood"));
    registry.applyConnectionEvent(connectionOf(2, kLoggedIn, "Calm"));
    for (uint32_t address = 1; address <= kCap + 500; ++address) {
        const bool kept = registry.applyDeviceEvent(deviceOf(1, address, 1)) != nullptr;
        ASSERT_EQ(kept, address <= kCap) << address;
    }
    EXPECT_EQ(registry.find(1)->devices.size(), kCap);
    EXPECT_EQ(registry.find(1)->droppedDeviceReports, 500u);
    ASSERT_EQ(errors.texts.size(), 1u);
    EXPECT_EQ(errors.texts[0],
              "Server Flood (connection 1) reports more than 4096 devices; the others are ignored");
    EXPECT_EQ(registry.findDevice(kCap + 1, 1), nullptr);

    // At the cap a listed device still updates; one that leaves makes room for a new one.
    EXPECT_NE(registry.applyDeviceEvent(deviceOf(1, 5, 3, "Updated")), nullptr);
    EXPECT_EQ(registry.findDevice(5, 1)->product, "Updated");
    EXPECT_EQ(registry.applyDeviceEvent(deviceOf(1, 6, 0)), nullptr);
    EXPECT_NE(registry.applyDeviceEvent(deviceOf(1, kCap + 7, 1)), nullptr);
    EXPECT_EQ(registry.applyDeviceEvent(deviceOf(1, kCap + 8, 1)), nullptr);
    EXPECT_EQ(registry.find(1)->devices.size(), kCap);
    EXPECT_EQ(errors.texts.size(), 1u);

    // Another connection has a cap and an error of its own.
    registry.applyDeviceEvent(deviceOf(2, 1, 1));
    EXPECT_EQ(registry.find(2)->devices.size(), 1u);
    registry.applyConnectionEvent(connectionOf(1, kClosed));
    registry.applyConnectionEvent(connectionOf(3, kLoggedIn, "Flood"));
    for (uint32_t address = 1; address <= kCap + 1; ++address) {
        registry.applyDeviceEvent(deviceOf(3, address, 1));
    }
    EXPECT_EQ(errors.texts.size(), 2u);
}

// Look-ups by address stay right through every kind of change, checked against a plain search
// of the listed order.
TEST(ServerRegistry, DeviceLookupsMatchTheListThroughAddsUpdatesAndRemovals) {
    ServerRegistry registry;
    registry.applyConnectionEvent(connectionOf(1, kLoggedIn));
    uint32_t seed = 12345;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
    for (int step = 0; step < 5000; ++step) {
        const uint32_t address = (next() >> 8) % 300;
        const uint8_t state = static_cast<uint8_t>((next() >> 8) % 4);
        registry.applyDeviceEvent(deviceOf(1, address, state, wxString::Format("p%d", step)));
        const ServerRegistry::ConnectionState* record = registry.find(1);
        for (uint32_t probe = 0; probe < 300; probe += 7) {
            const DeviceEvent* linear = nullptr;
            for (const DeviceEvent& device : record->devices) {
                if (device.address == probe) {
                    linear = &device;
                }
            }
            ASSERT_EQ(record->findDevice(probe, 1), linear) << step << " " << probe;
            ASSERT_EQ(registry.findDevice(probe, 2), nullptr);
        }
    }
}

TEST(ServerRegistry, DeviceListHelpersMatchAddressAndConnection) {
    std::vector<QualifiedAddressPayload> list;
    auto add = [&list](uint32_t address, uint16_t connectionId) {
        QualifiedAddressPayload entry;
        entry.address = address;
        entry.connectionId = connectionId;
        list.push_back(entry);
    };
    add(7, 1);
    add(7, 2);
    add(7, 1);
    add(9, 1);
    EXPECT_TRUE(eraseFirstDeviceEntry(list, 7, 1));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].connectionId, 2);  // only the first of the two (7, 1) went
    EXPECT_FALSE(eraseFirstDeviceEntry(list, 8, 1));
    eraseConnectionEntries(list, 1);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].connectionId, 2);
}

TEST(QualifiedServerName, ByNameOrSerialWithOptionalInterface) {
    struct Case {
        bool byName;
        bool byInterface;
        const char* interfaceName;
        const char* expected;
    };
    const Case cases[] = {
        {true, false, "", "Hub"},
        {false, false, "", "SER123"},
        {true, true, "eth0", "Hub|eth0"},
        {true, true, "", "Hub"},
        {false, true, "wlan0", "SER123|wlan0"},
        {true, false, "eth0", "Hub"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(
            makeQualifiedServerName("Hub", "SER123", c.interfaceName, c.byName, c.byInterface),
            c.expected)
            << c.byName << c.byInterface << c.interfaceName;
    }
}

// Server-supplied text cannot open groups, name "." or "..", break the file's lines, or end the
// name of a "NAME=VALUE" entry.
TEST(QualifiedServerName, ServerSuppliedTextIsEscapedForKeys) {
    struct Case {
        wxString name;
        wxString interfaceName;
        const char* expected;
    };
    const Case cases[] = {
        {"../Settings/ManualHubs", "", "%2E.%2FSettings%2FManualHubs"},
        {"..", "", "%2E."},
        {".hidden", "", "%2Ehidden"},
        {"a/b", "", "a%2Fb"},
        {"/General/SSLCAFile", "", "%2FGeneral%2FSSLCAFile"},
        {"x\n[Settings]\r\nManualHubs=evil", "", "x%0A[Settings]%0D%0AManualHubs%3Devil"},
        {"a=b", "", "a%3Db"},
        {wxString("tab\there\x7f"), "", "tab%09here%7F"},
        {"Hub", "../eth0", "Hub|..%2Feth0"},  // not a leading ".": "Hub|" comes first
        // Ordinary names keep the keys they always had.
        {"Hub.lab-2 (west)", "eth0", "Hub.lab-2 (west)|eth0"},
        {"x,y", "", "x,y"},
        {wxString::FromUTF8("K\xC3\xBC"
                            "che"),
         "",
         "K\xC3\xBC"
         "che"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(makeQualifiedServerName(c.name, "", c.interfaceName, true, true),
                  wxString::FromUTF8(c.expected))
            << c.name;
    }
}

}  // namespace
}  // namespace kt
