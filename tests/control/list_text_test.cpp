// The LIST report built from hand-made registries and settings, compared byte for byte.
#include "control/list_text.h"

#include <gtest/gtest.h>

#include "control_test_support.h"

#include <functional>
#include <map>

#include "memory_application.h"

namespace kt {
namespace {

using test::filled;
using test::hubConnection;

// Answers the Auto-Find default from the field autoFind and adds "|eth0" to each server name,
// which is why every /AutoShare key in the cases below reads "Hub|eth0".
class ListApplication : public test::MemoryApplication {
  public:
    using MemoryApplication::MemoryApplication;
    bool autoFindDefault() override { return autoFind; }
    wxString qualifiedServerName(const ServerRegistry::ConnectionState& record) const override {
        return record.connection.serverName + "|eth0";
    }
    // The closing-line cases copy their autoFindDefault into this field after construction, before
    // listText is called.
    bool autoFind = true;
};

// Product 42, vendor 1 at address 7: a free device unless the case changes it.
DeviceEvent widget(uint16_t connectionId) {
    DeviceEvent device;
    device.product = "Widget";
    device.idVendor = 1;
    device.idProduct = 42;
    device.address = 7;
    device.connectionId = connectionId;
    device.state = DeviceEvent::kStatePresent;
    device.connectionUUID = filled(0xAA);
    // The two UUIDs differ, so the device is never in use by this client until a case copies
    // connectionUUID over boundConnectionUUID.
    device.boundConnectionUUID = filled(0xBB);
    return device;
}

struct TreeCase {
    const char* name;
    std::map<wxString, wxString> settings;
    const char* hostname;
    std::function<void(DeviceEvent&)> change;  // null: the server has no device
    const char* comPort;                       // null: none
    const char* expected;
};

class DeviceTree : public ::testing::TestWithParam<TreeCase> {};

TEST_P(DeviceTree, PrintsTheServerAndDeviceLinesExactly) {
    const TreeCase& c = GetParam();
    ListApplication app(c.settings);
    ServerRegistry registry;
    // Connection id 3 ties the server to the devices made by widget(3); the hostname bytes are
    // read as UTF-8, so the non-ASCII case can compare against UTF-8 expected text.
    ASSERT_TRUE(registry.applyConnectionEvent(hubConnection(3, wxString::FromUTF8(c.hostname))));
    if (c.change) {
        DeviceEvent device = widget(3);
        c.change(device);
        ASSERT_NE(registry.applyDeviceEvent(device), nullptr);
        // The COM port is set only when the case has a device, and is keyed by connection 3 and
        // address 7, the values widget(3) gives.
        if (c.comPort != nullptr) {
            ASSERT_TRUE(registry.setComPortName(3, 7, c.comPort));
        }
    }
    // The expected texts show the layout: the server line ends in a space, then "*" when the
    // server itself is marked; each device line starts "   --> ", or "  *--> " when an
    // automatic-use key applies to it.
    EXPECT_EQ(listDevicesText(app, registry), wxString::FromUTF8(c.expected));
}

// Sets both state bits and a client id; with the bits but no id no user is printed, as
// NoClientIdIsNoUser shows.
void inUse(DeviceEvent& device) {
    device.state = DeviceEvent::kStatePresent | DeviceEvent::kStateInUse;
    device.clientId = "alice";
}

// In the number form, 12884901895 is 3 * 2^32 + 7: the connection id above the device address. The
// cases expect this form when there is no usable hostname.
const TreeCase kTreeCases[] = {
    {"ServerWithoutDevices", {}, "hubhost", nullptr, nullptr, "Hub (hubhost:7575) \n"},
    {"HostnameAddressForm",
     {},
     "hubhost",
     [](DeviceEvent&) {},
     nullptr,
     "Hub (hubhost:7575) \n   --> Widget (hubhost.7) \n"},
    {"NoHostnameGivesHostAndTheNumberForm",
     {},
     "",
     [](DeviceEvent&) {},
     nullptr,
     "Hub (10.0.0.5:7575) \n   --> Widget (12884901895) \n"},
    {"NicknameBeforeProduct",
     {},
     "hubhost",
     [](DeviceEvent& d) { d.nickname = "Scanner"; },
     nullptr,
     "Hub (hubhost:7575) \n   --> Scanner (hubhost.7) \n"},
    {"ComPortPrefix",
     {},
     "hubhost",
     [](DeviceEvent& d) {
         inUse(d);
         // Equal UUIDs make the device this client's own, so "(In-use by you)" follows the COM
         // port prefix and the name.
         d.boundConnectionUUID = d.connectionUUID;
     },
     "ttyUSB0",
     "Hub (hubhost:7575) \n   --> (ttyUSB0) Widget (hubhost.7) (In-use by you)\n"},
    {"NonAsciiHostnameAsUtf8",
     {},
     "B\xC3\xBCro",
     [](DeviceEvent&) {},
     nullptr,
     "Hub (B\xC3\xBCro:7575) \n   --> Widget (B\xC3\xBCro.7) \n"},
    // Automatic-use marks: product before vendor, decimal, and only the exact text "1" counts.
    {"MarkByDeviceAndPort",
     {{"/AutoShare/Hub|eth0.42.1.7", "1"}},
     "h",
     [](DeviceEvent&) {},
     nullptr,
     "Hub (h:7575) \n  *--> Widget (h.7) \n"},
    {"MarkByDevice",
     {{"/AutoShare/Hub|eth0.42.1", "1"}},
     "h",
     [](DeviceEvent&) {},
     nullptr,
     "Hub (h:7575) \n  *--> Widget (h.7) \n"},
    {"MarkByPort",
     {{"/AutoShare/Hub|eth0.7", "1"}},
     "h",
     [](DeviceEvent&) {},
     nullptr,
     "Hub (h:7575) \n  *--> Widget (h.7) \n"},
    {"MarkByServerMarksItsLineToo",
     {{"/AutoShare/Hub|eth0", "1"}},
     "h",
     [](DeviceEvent&) {},
     nullptr,
     "Hub (h:7575) *\n  *--> Widget (h.7) \n"},
    {"MarkByAll",
     {{"/AutoShare/All", "1"}},
     "h",
     [](DeviceEvent&) {},
     nullptr,
     "Hub (h:7575) \n  *--> Widget (h.7) \n"},
    {"VendorBeforeProductIsNoMark",
     {{"/AutoShare/Hub|eth0.1.42.7", "1"}, {"/AutoShare/Hub|eth0.1.42", "1"}},
     "h",
     [](DeviceEvent&) {},
     nullptr,
     "Hub (h:7575) \n   --> Widget (h.7) \n"},
    {"TrueIsNoMark",
     {{"/AutoShare/Hub|eth0", "true"}, {"/AutoShare/All", "TRUE"}, {"/AutoShare/Hub|eth0.7", "01"}},
     "h",
     [](DeviceEvent&) {},
     nullptr,
     "Hub (h:7575) \n   --> Widget (h.7) \n"},
    // Users of a device.
    {"InUseByYou",
     {},
     "h",
     [](DeviceEvent& d) {
         inUse(d);
         d.boundConnectionUUID = d.connectionUUID;
     },
     nullptr,
     "Hub (h:7575) \n   --> Widget (h.7) (In-use by you)\n"},
    {"InUseBySomeone",
     {},
     "h",
     [](DeviceEvent& d) {
         inUse(d);
         d.hideClientInfo = true;
         // A known IPv4 address is set, yet with hideClientInfo neither the client id nor the
         // address is printed.
         d.boundConnectionIp = 0x0A00A8C0;
     },
     nullptr,
     "Hub (h:7575) \n   --> Widget (h.7) (In-use by someone)\n"},
    {"InUseByClientAtIpv4",
     {},
     "h",
     [](DeviceEvent& d) {
         inUse(d);
         d.boundConnectionIp = 0x0A00A8C0;  // as loaded from the wire bytes c0 a8 00 0a
         // Both addresses are set and the expected text shows only the IPv4 one.
         d.boundConnectionIp6 = filled(0x11);
     },
     nullptr,
     "Hub (h:7575) \n   --> Widget (h.7) (In-use by:alice at 192.168.0.10)\n"},
    {"InUseByClientAtIpv6",
     {},
     "h",
     [](DeviceEvent& d) {
         inUse(d);
         // Only the IPv6 address is set here; the expected text shows it compressed as fe80::1.
         d.boundConnectionIp6 = Bytes16{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
     },
     nullptr,
     "Hub (h:7575) \n   --> Widget (h.7) (In-use by:alice at fe80::1)\n"},
    {"NoClientIdIsNoUser",
     {},
     "h",
     [](DeviceEvent& d) { d.state = DeviceEvent::kStatePresent | DeviceEvent::kStateInUse; },
     nullptr,
     "Hub (h:7575) \n   --> Widget (h.7) \n"},
};

// Each case's name becomes the test name, so names must stay unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(ListText, DeviceTree, ::testing::ValuesIn(kTreeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ListText, DevicesFollowTheirServerInListOrder) {
    ListApplication app;
    ServerRegistry registry;
    ASSERT_TRUE(registry.applyConnectionEvent(hubConnection(1, "a")));
    // Addresses are added out of numeric order and are expected back in the order they were added,
    // not sorted by address.
    for (uint32_t address : {9u, 2u, 5u}) {
        DeviceEvent device = widget(1);
        device.address = address;
        ASSERT_NE(registry.applyDeviceEvent(device), nullptr);
    }
    EXPECT_EQ(listDevicesText(app, registry),
              "Hub (a:7575) \n   --> Widget (a.9) \n   --> Widget (a.2) \n   --> Widget (a.5) \n");
}

// A host name longer than 255 UTF-8 bytes is cut before the character that would cross the
// limit, so the printed address stays valid UTF-8.
// Texts from the server and the kernel show their control characters as escapes, so none can
// split LIST's lines; a host name that holds one gives the number form, which parses back.
TEST(ListText, ControlCharactersInServerTextsNeverSplitTheLines) {
    ListApplication app;
    ServerRegistry registry;
    ConnectionEvent connection = hubConnection(3, "h\x1bx");
    connection.serverName = "Evil\nHub";
    ASSERT_TRUE(registry.applyConnectionEvent(connection));
    DeviceEvent device = widget(3);
    inUse(device);
    device.clientId = "al\tice";
    device.boundConnectionIp = 0x0A00A8C0;
    // The expected text shows \r, \n and \t as two-character escapes, and the 0x7F byte in the
    // port name below as \x7F with uppercase hex.
    device.product = "Wid\r\nget";
    ASSERT_NE(registry.applyDeviceEvent(device), nullptr);
    ASSERT_TRUE(registry.setComPortName(3, 7, "tty\x7f"));
    EXPECT_EQ(
        listDevicesText(app, registry),
        "Evil\\nHub (h\\x1Bx:7575) \n"
        "   --> (tty\\x7F) Wid\\r\\nget (12884901895) (In-use by:al\\tice at 192.168.0.10)\n");
}

TEST(ListText, LongHostnameIsCutAtACharacterBoundary) {
    wxString hostname;
    for (int i = 0; i < 200; ++i) {
        hostname += wxUniChar(0xE9);  // two bytes each
    }
    // 200 two-byte characters make 400 bytes; 127 of them make 254, and the 128th would bring the
    // total to 256, past 255, so 127 are kept.
    const wxString text = deviceAddressText(hostname, 1, 7);
    EXPECT_EQ(text, hostname.Left(127) + ".7");
    // With one-byte characters the cut falls at exactly 255 bytes.
    EXPECT_EQ(deviceAddressText(wxString('x', 300), 1, 7), wxString('x', 255) + ".7");
    // With no hostname the number form is 0xFFFF * 2^32 + 0xFFFFFFFF = 2^48 - 1 = 281474976710655,
    // so every bit of both fields reaches the text.
    EXPECT_EQ(deviceAddressText("", 0xFFFF, 0xFFFFFFFF), "281474976710655");
}

struct ClosingCase {
    const char* name;
    std::map<wxString, wxString> settings;
    bool autoFindDefault;
    bool runningAsService;
    const char* expectedTail;
};

class ClosingLines : public ::testing::TestWithParam<ClosingCase> {};

TEST_P(ClosingLines, ShowEachSwitchAndTheServiceState) {
    const ClosingCase& c = GetParam();
    ListApplication app(c.settings);
    app.autoFind = c.autoFindDefault;
    // An empty registry adds no lines between the header's blank line and the tail, so the
    // expected text is the header followed directly by the switch lines.
    const ServerRegistry none;
    EXPECT_EQ(listText(app, none, c.runningAsService),
              wxString("Ostravine IPC, below are the available devices:\n"
                       "(Value in brackets = address, * = Auto-Use)\n\n") +
                  c.expectedTail);
}

// Auto-Find follows autoFindDefault only when no value is stored; a stored "0" turns it off even
// when the default is on. The last line depends only on runningAsService, and each other switch is
// on only when it is stored as "1".
const ClosingCase kClosingCases[] = {
    {"AllOffNotService",
     {},
     false,
     false,
     "\nAuto-Find currently off\nAuto-Use All currently off\nReverse Lookup currently off\n"
     "Reverse SSL Lookup currently off\nOstravine not running as a service"},
    {"AutoFindFollowsItsDefault",
     {},
     true,
     true,
     "\nAuto-Find currently on\nAuto-Use All currently off\nReverse Lookup currently off\n"
     "Reverse SSL Lookup currently off\nOstravine is running as a service"},
    {"EachSwitchOn",
     {{"/General/AutoFind", "1"},
      {"/AutoShare/All", "1"},
      {"/General/ReverseLookup", "1"},
      {"/General/SSLReverseLookup", "1"}},
     false,
     false,
     "\nAuto-Find currently on\nAuto-Use All currently on\nReverse Lookup currently on\n"
     "Reverse SSL Lookup currently on\nOstravine not running as a service"},
    {"StoredOffBeatsTheDefault",
     {{"/General/AutoFind", "0"}, {"/General/ReverseLookup", "1"}},
     true,
     false,
     "\nAuto-Find currently off\nAuto-Use All currently off\nReverse Lookup currently on\n"
     "Reverse SSL Lookup currently off\nOstravine not running as a service"},
};

INSTANTIATE_TEST_SUITE_P(ListText, ClosingLines, ::testing::ValuesIn(kClosingCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kt
