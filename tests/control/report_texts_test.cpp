// The HELP, DEVICE INFO and SERVER INFO reports built from hand-made registries and settings,
// compared byte for byte.
#include "control/report_texts.h"

#include <gtest/gtest.h>

#include <wx/app.h>
#include "control_test_support.h"

#include <functional>
#include <map>

#include "memory_application.h"

namespace kt {
namespace {

using test::filled;
using test::hubConnection;

// Connection 3 has a peer address and a TLS peer text; every other id is gone from the
// connection manager.
class ReportApplication : public test::MemoryApplication {
  public:
    using MemoryApplication::MemoryApplication;
    // The value each HELP case sets as the auto-find default; the StoredAutoFindOffBeatsTheDefault
    // case shows that a stored /General/AutoFind setting wins over it.
    bool autoFindDefault() override { return autoFind; }
    // Only connection 3 has an address. A SERVER INFO for connection 9 therefore shows an empty
    // pair of parentheses where this text would go.
    wxString getConnectionIpAsString(uint16_t connectionId) override {
        return connectionId == 3 ? "192.168.0.20" : "";
    }
    // Read only for secure connections: the SecureShowsTheTlsPeer case puts this text in
    // parentheses right after the host, before the address text.
    wxString getSslPeerInfoString(uint16_t connectionId) override {
        return connectionId == 3 ? "CN=hub" : "";
    }
    // Public so each HELP case can set it on the application before the text is built.
    bool autoFind = true;
};

// --- HELP ---

const char kHelpHead[] =
    "\nOstravine (v5.4.9) API commands (<> = required, [] = optional, | = OR):\n\n"
    "List devices:\n    \"LIST\"\n"
    "Get the detailed full client state as an XML Document:\n    GET CLIENT STATE\n"
    "Use a device:\n    \"USE,<address>[,password]\"\n"
    "Stop using a device:\n    \"STOP USING,<address>\"\n"
    "Stop using all devices on all clients:\n"
    "    \"STOP USING ALL[,<address>[:port] | <FarReach address>]\"\n"
    "Stop using all devices just for this client:\n    \"STOP USING ALL LOCAL\"\n"
    "Device Information:\n    \"DEVICE INFO,<address>\"\n"
    "Server Information:\n    \"SERVER INFO,<server name>\"\n"
    "Set device nickname:\n    \"DEVICE RENAME,<address>,<nickname>\"\n"
    "Rename server:\n    \"SERVER RENAME,<hubaddress:port>,<new name>\"\n";

// Sits between the AUTO USE ALL line and the AUTOFIND line. The test builds both of those per case
// because their action word changes.
const char kHelpMiddle[] =
    "Turn Auto-use all devices on this hub on/off:\n    \"AUTO USE HUB,<server name>\"\n"
    "Turn Auto-use any device on this port on/off:\n    \"AUTO USE PORT,<address>\"\n"
    "Turn Auto-use this device on any port on/off:\n    \"AUTO USE DEVICE,<address>\"\n"
    "Turn Auto-use this device on this port on/off:\n    \"AUTO USE DEVICE PORT,<address>\"\n"
    "Clear all auto-use settings:\n    \"AUTO USE CLEAR ALL\"\n"
    "Specify server to connect to:\n"
    "    \"MANUAL HUB ADD,<address>[:port] | <FarReach address>\"\n"
    "Remove a manually specified hub:\n"
    "    \"MANUAL HUB REMOVE,<address>[:port] | <FarReach address>\"\n"
    "Remove all manually specified hubs:\n    \"MANUAL HUB REMOVE ALL\"\n"
    "List all reverse clients:\n    \"LIST REVERSE,<server serial>\"\n"
    "List manually specified hubs:\n    \"MANUAL HUB LIST\"\n"
    "Clear client log:\n    \"CLEAR LOG\"\n"
    "Set a custom device event:\n    \"CUSTOM EVENT,<address>,<event>\"\n";

// Ends without a newline, since the expected HELP text has none after the last example. The
// program path given to helpText appears in both examples.
const char kHelpTail[] =
    "Shutdown the client:\n    \"EXIT\"\n"
    "Help:\n    \"HELP\"\n"
    "\nE.g: To get a list of devices, /opt/kt/ktclient -t \"LIST\""
    "\nE.g: Use a device, /opt/kt/ktclient -t \"USE,nas.114\"";

// One HELP case: stored settings, the application's auto-find default, and the action word, "on"
// or "off", expected for each of the four switches. That word is the opposite of the switch's
// current state.
struct HelpCase {
    const char* name;
    std::map<wxString, wxString> settings;
    bool autoFindDefault;
    const char* autoUseAll;  // the action each switch command offers
    const char* autoFind;
    const char* reverse;
    const char* sslReverse;
};

class HelpText : public ::testing::TestWithParam<HelpCase> {};

TEST_P(HelpText, ListsEveryCommandAndOffersEachSwitchsNextAction) {
    const HelpCase& c = GetParam();
    ReportApplication app(c.settings);
    app.autoFind = c.autoFindDefault;
    // The four switch lines are spliced between the fixed blocks in this order: AUTO USE ALL after
    // the head, then AUTOFIND, REVERSE and SSLREVERSE after the middle block.
    const wxString expected = wxString(kHelpHead) + "Turn auto-use all devices " + c.autoUseAll +
                              ":\n    \"AUTO USE ALL\"\n" + kHelpMiddle + "Turn auto-find " +
                              c.autoFind + ":\n    \"AUTOFIND\"\n" + "Turn reverse lookup " +
                              c.reverse + ":\n    \"REVERSE\"\n" + "Turn reverse SSL lookup " +
                              c.sslReverse + ":\n    \"SSLREVERSE\"\n" + kHelpTail;
    EXPECT_EQ(helpText(app, "/opt/kt/ktclient"), expected);
}

// In the third case the default says auto-find is on, but the stored "0" turns it off. The text
// offers "on", just as in the first case where nothing is stored and the default is off.
const HelpCase kHelpCases[] = {
    {"NothingSetAutoFindOffByDefault", {}, false, "on", "on", "on", "on"},
    {"AutoFindFollowsItsDefault", {}, true, "on", "off", "on", "on"},
    {"StoredAutoFindOffBeatsTheDefault",
     {{"/General/AutoFind", "0"}},
     true,
     "on",
     "on",
     "on",
     "on"},
    {"EverySwitchOn",
     {{"/AutoShare/All", "1"},
      {"/General/AutoFind", "1"},
      {"/General/ReverseLookup", "1"},
      {"/General/SSLReverseLookup", "1"}},
     false,
     "off",
     "off",
     "off",
     "off"},
};

// Each case's name becomes the test name, so names must stay unique and made only of characters
// gtest accepts in a name.
INSTANTIATE_TEST_SUITE_P(ReportTexts, HelpText, ::testing::ValuesIn(kHelpCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReportTexts, ProgramPathIsTheFirstCommandLineWord) {
    // A wxApp must already exist with its command line; otherwise there is no argv[0] to compare
    // runningProgramPath against.
    ASSERT_NE(wxTheApp, nullptr);
    ASSERT_GT(wxTheApp->argc, 0);
    EXPECT_EQ(runningProgramPath(), wxTheApp->argv[0]);
}

// --- DEVICE INFO ---

// Vendor 0x1234, product 0x00ab at address 7 of connection 3: free unless the case changes it.
DeviceEvent widget() {
    // The two UUIDs differ (filled with 0xAA and 0xBB), so the device is not bound to this
    // connection. UsedByYou makes them equal to get the YOU line.
    DeviceEvent device;
    device.vendor = "Acme";
    device.product = "Widget";
    device.idVendor = 0x1234;
    device.idProduct = 0x00ab;
    device.address = 7;
    device.connectionId = 3;
    // Present without the in-use bit, which is what gives the IN USE BY: NO ONE ending.
    device.state = DeviceEvent::kStatePresent;
    device.connectionUUID = filled(0xAA);
    device.boundConnectionUUID = filled(0xBB);
    return device;
}

void usedBy(DeviceEvent& device, const char* clientId) {
    // Sets both state bits so the report treats the device as in use; clientId is the name the IN
    // USE BY line prints.
    device.state = DeviceEvent::kStatePresent | DeviceEvent::kStateInUse;
    device.clientId = clientId;
}

// The lines every case below shares; "%s" in an expected text stands for them.
const char kWidgetLines[] =
    "ADDRESS: hubhost.7\nVENDOR: Acme\nVENDOR ID: 0x1234\nPRODUCT: Widget\nPRODUCT ID: 0x00ab\n";

// change edits the widget() device before it is printed. hostname goes to the hub connection, and
// expected may begin with %s for kWidgetLines.
struct DeviceInfoCase {
    const char* name;
    const char* hostname;
    std::function<void(DeviceEvent&)> change;
    const char* expected;
};

class DeviceInfoText : public ::testing::TestWithParam<DeviceInfoCase> {};

TEST_P(DeviceInfoText, PrintsTheDeviceExactly) {
    const DeviceInfoCase& c = GetParam();
    DeviceEvent device = widget();
    c.change(device);
    wxString expected = wxString::FromUTF8(c.expected);
    // Replaces only the first %s; each case that uses it has exactly one, at the start.
    expected.Replace("%s", kWidgetLines, false);
    EXPECT_EQ(deviceInfoText(hubConnection(3, wxString::FromUTF8(c.hostname)), device), expected);
}

// With no host name, ADDRESS is the connection id placed above the 32 bits of the device address:
// 3 × 4294967296 + 7 = 12884901895.
const DeviceInfoCase kDeviceInfoCases[] = {
    {"FreeDevice", "hubhost", [](DeviceEvent&) {}, "%sIN USE BY: NO ONE\n"},
    {"NoHostnameGivesTheNumberForm", "", [](DeviceEvent&) {},
     "ADDRESS: 12884901895\nVENDOR: Acme\nVENDOR ID: 0x1234\nPRODUCT: Widget\n"
     "PRODUCT ID: 0x00ab\nIN USE BY: NO ONE\n"},
    {"NonAsciiHostnameAsUtf8", "B\xC3\xBCro", [](DeviceEvent&) {},
     "ADDRESS: B\xC3\xBCro.7\nVENDOR: Acme\nVENDOR ID: 0x1234\nPRODUCT: Widget\n"
     "PRODUCT ID: 0x00ab\nIN USE BY: NO ONE\n"},
    {"LowerCaseHexIds", "hubhost",
     [](DeviceEvent& d) {
         d.idVendor = 0xBEEF;
         // 0xF is padded to four digits as 0x000f, and 0xBEEF comes out in lower case as 0xbeef.
         d.idProduct = 0xF;
     },
     "ADDRESS: hubhost.7\nVENDOR: Acme\nVENDOR ID: 0xbeef\nPRODUCT: Widget\n"
     "PRODUCT ID: 0x000f\nIN USE BY: NO ONE\n"},
    {"SerialAndNicknameWhenKnown", "hubhost",
     [](DeviceEvent& d) {
         // Serial and nickname lines appear only when set, between PRODUCT ID and IN USE BY.
         d.deviceSerial = "SN-1";
         d.nickname = "Scanner";
     },
     "%sSERIAL: SN-1\nNICKNAME: Scanner\nIN USE BY: NO ONE\n"},
    {"UsedByYou", "hubhost",
     [](DeviceEvent& d) {
         usedBy(d, "me");
         // Binding to the same UUID as the connection is what makes the report say YOU instead of
         // the client id.
         d.boundConnectionUUID = d.connectionUUID;
     },
     "%sIN USE BY: YOU\n"},
    {"UsedBySomeoneHiddenHasNoLineEnd", "hubhost",
     [](DeviceEvent& d) {
         usedBy(d, "alice");
         // With client info hidden, neither the client id nor the host name shows. This ending
         // alone has no trailing newline.
         d.hideClientInfo = true;
         d.boundClientHostname = "desk";
     },
     "%sIN USE BY: SOMEONE"},
    {"UsedByClientAtIpv4WithItsHostname", "hubhost",
     [](DeviceEvent& d) {
         usedBy(d, "alice");
         // The address prints low byte first: 0xC0 = 192, 0xA8 = 168, 0x00 = 0, 0x0A = 10, giving
         // 192.168.0.10.
         d.boundConnectionIp = 0x0A00A8C0;  // as loaded from the wire bytes c0 a8 00 0a
         d.boundClientHostname = "desk";
     },
     "%sIN USE BY: alice AT 192.168.0.10 (desk)\n"},
    {"UsedByClientAtIpv6WithoutHostname", "hubhost",
     [](DeviceEvent& d) {
         usedBy(d, "alice");
         // With no IPv4 address and no host name, the IPv6 bytes print in compressed form and no
         // parenthesised name follows.
         d.boundConnectionIp6 = Bytes16{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
     },
     "%sIN USE BY: alice AT fe80::1\n"},
    // The server's texts show their control characters as escapes; a host name that holds one
    // gives the number form of the address, which parses back.
    {"ControlCharactersInServerTextsNeverSplitTheLines", "hub\nhost",
     [](DeviceEvent& d) {
         // Newline, carriage return and tab print as \n, \r and \t. Byte 0x1b prints as \x1B, with
         // upper-case hex digits.
         d.vendor = "Ac\nme";
         d.product = "Wid\x1bget";
         d.deviceSerial = "S\rN";
         d.nickname = "Sc\tanner";
         usedBy(d, "al\nice");
         d.boundConnectionIp = 0x0A00A8C0;
         d.boundClientHostname = "de\nsk";
     },
     "ADDRESS: 12884901895\nVENDOR: Ac\\nme\nVENDOR ID: 0x1234\nPRODUCT: Wid\\x1Bget\n"
     "PRODUCT ID: 0x00ab\nSERIAL: S\\rN\nNICKNAME: Sc\\tanner\n"
     "IN USE BY: al\\nice AT 192.168.0.10 (de\\nsk)\n"},
};

INSTANTIATE_TEST_SUITE_P(ReportTexts, DeviceInfoText, ::testing::ValuesIn(kDeviceInfoCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Connection 3 gets devices at addresses 7 and 9, and connection 4 gets none; lookups go by device
// address, then connection id.
TEST(ReportTexts, DeviceInfoFindsTheFirstDeviceAtTheAddressOfThatConnection) {
    ServerRegistry registry;
    ASSERT_TRUE(registry.applyConnectionEvent(hubConnection(3, "hubhost")));
    ASSERT_TRUE(registry.applyConnectionEvent(hubConnection(4, "other")));
    DeviceEvent device = widget();
    device.product = "First";
    ASSERT_NE(registry.applyDeviceEvent(device), nullptr);
    // The same event is reused, moved to address 9 and renamed, so a lookup at 9 can be told apart
    // by its PRODUCT line.
    device.address = 9;
    device.product = "Second";
    ASSERT_NE(registry.applyDeviceEvent(device), nullptr);

    EXPECT_TRUE(deviceInfoText(registry, 9, 3).StartsWith("ADDRESS: hubhost.9\n"));
    EXPECT_NE(deviceInfoText(registry, 9, 3).Find("PRODUCT: Second\n"), wxNOT_FOUND);
    // Every miss gives an empty text rather than an error message: an unknown address, a server
    // without devices, or an unknown connection.
    EXPECT_EQ(deviceInfoText(registry, 8, 3), "");  // no such device
    EXPECT_EQ(deviceInfoText(registry, 7, 4), "");  // the server has no devices
    EXPECT_EQ(deviceInfoText(registry, 7, 5), "");  // no such server
}

// --- SERVER INFO ---

ConnectionEvent server(uint16_t connectionId, const wxString& name) {
    // Starts from hubConnection and adds the fields SERVER INFO prints, with a fixed version,
    // serial and interface for every case.
    ConnectionEvent event = hubConnection(connectionId, "hubhost");
    event.serverName = name;
    event.interfaceName = "eth0";
    event.serverSerial = "S-42";
    event.serverMajor = 5;
    event.serverMinor = 10;
    event.serverRevision = 200;
    event.connectedTime = 1000;
    return event;
}

// Paired with connectedTime 1000 from server(): 1090 − 1000 = 90, hence CONNECTED FOR: 90 sec.
constexpr long kNow = 1090;

// change edits the event before the registry takes it; expected is compared whole, in UTF-8.
struct ServerInfoCase {
    const char* name;
    std::function<void(ConnectionEvent&)> change;
    const char* expected;
};

class ServerInfoText : public ::testing::TestWithParam<ServerInfoCase> {};

TEST_P(ServerInfoText, PrintsTheServerExactly) {
    const ServerInfoCase& c = GetParam();
    ReportApplication app;
    ServerRegistry registry;
    ConnectionEvent event = server(3, "Hub");
    c.change(event);
    ASSERT_TRUE(registry.applyConnectionEvent(event));
    // The lookup is by server name, so each case keeps the name "Hub" and only changes other
    // fields.
    EXPECT_EQ(serverInfoText(app, registry, "Hub", kNow), wxString::FromUTF8(c.expected));
}

const ServerInfoCase kServerInfoCases[] = {
    {"LoggedIn", [](ConnectionEvent&) {},
     "NAME: Hub\nVERSION: 5.10.200\nSTATE: Logged in\nADDRESS: 10.0.0.5 (192.168.0.20)\n"
     "PORT: 7575\nCONNECTED FOR: 90 sec\nCONNECTION ID: 3\nINTERFACE: eth0\n"
     "SERIAL NUMBER: S-42\n"},
    {"ConnectedWithError",
     [](ConnectionEvent& e) {
         // State 1 reads as Connected, and the error flag appends "(error)".
         e.state = 1;
         e.error = true;
     },
     "NAME: Hub\nVERSION: 5.10.200\nSTATE: Connected (error)\nADDRESS: 10.0.0.5 (192.168.0.20)\n"
     "PORT: 7575\nCONNECTED FOR: 90 sec\nCONNECTION ID: 3\nINTERFACE: eth0\n"
     "SERIAL NUMBER: S-42\n"},
    {"Connecting", [](ConnectionEvent& e) { e.state = 4; },
     "NAME: Hub\nVERSION: 5.10.200\nSTATE: Connecting\nADDRESS: 10.0.0.5 (192.168.0.20)\n"
     "PORT: 7575\nCONNECTED FOR: 90 sec\nCONNECTION ID: 3\nINTERFACE: eth0\n"
     "SERIAL NUMBER: S-42\n"},
    {"SecureShowsTheTlsPeer", [](ConnectionEvent& e) { e.secure = true; },
     "NAME: Hub\nVERSION: 5.10.200\nSTATE: Logged in\nADDRESS: 10.0.0.5 (CN=hub) (192.168.0.20)\n"
     "PORT: 7575\nCONNECTED FOR: 90 sec\nCONNECTION ID: 3\nINTERFACE: eth0\n"
     "SERIAL NUMBER: S-42\n"},
    {"NeverConnectedLeavesTimeAndSerialEmpty", [](ConnectionEvent& e) { e.connectedTime = 0; },
     "NAME: Hub\nVERSION: 5.10.200\nSTATE: Logged in\nADDRESS: 10.0.0.5 (192.168.0.20)\n"
     "PORT: 7575\nCONNECTED FOR: \nCONNECTION ID: 3\nINTERFACE: eth0\nSERIAL NUMBER: \n"},
    {"ControlCharactersInServerTextsNeverSplitTheLines",
     [](ConnectionEvent& e) {
         // The host's trailing newline becomes \n inside the ADDRESS line, ahead of the TLS peer
         // text. Byte 0x01 in the serial prints as \x01.
         e.secure = true;
         e.host = "10.0.0.5\n";
         e.interfaceName = "eth\r0";
         e.serverSerial = "S\x01-42";
     },
     "NAME: Hub\nVERSION: 5.10.200\nSTATE: Logged in\nADDRESS: 10.0.0.5\\n (CN=hub) "
     "(192.168.0.20)\n"
     "PORT: 7575\nCONNECTED FOR: 90 sec\nCONNECTION ID: 3\nINTERFACE: eth\\r0\n"
     "SERIAL NUMBER: S\\x01-42\n"},
};

INSTANTIATE_TEST_SUITE_P(ReportTexts, ServerInfoText, ::testing::ValuesIn(kServerInfoCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A secure connection the connection manager no longer has prints empty parentheses for both
// peer texts.
TEST(ReportTexts, ServerInfoForAConnectionGoneFromTheManager) {
    ReportApplication app;
    ServerRegistry registry;
    ConnectionEvent event = server(9, "Hub");
    // Secure, so the TLS peer text is asked for as well as the address; for id 9 both come back
    // empty.
    event.secure = true;
    ASSERT_TRUE(registry.applyConnectionEvent(event));
    EXPECT_EQ(serverInfoText(app, registry, "Hub", kNow),
              "NAME: Hub\nVERSION: 5.10.200\nSTATE: Logged in\nADDRESS: 10.0.0.5 () ()\n"
              "PORT: 7575\nCONNECTED FOR: 90 sec\nCONNECTION ID: 9\nINTERFACE: eth0\n"
              "SERIAL NUMBER: S-42\n");
}

TEST(ReportTexts, ServerInfoShowsControlCharactersInTheNameAsEscapes) {
    ReportApplication app;
    ServerRegistry registry;
    // Unescaped, the newline in this name would start a second report line beginning with the text
    // after it.
    ASSERT_TRUE(registry.applyConnectionEvent(server(3, "Hub\n2026-01-01 forged")));
    EXPECT_TRUE(serverInfoText(app, registry, "Hub\n2026-01-01 forged", kNow)
                    .StartsWith("NAME: Hub\\n2026-01-01 forged\nVERSION: "));
}

TEST(ReportTexts, ServerInfoMatchesTheWholeNameWithoutRegardToCase) {
    ReportApplication app;
    ServerRegistry registry;
    ASSERT_TRUE(registry.applyConnectionEvent(server(3, "Lab Hub")));
    // Case is ignored but the whole name must match. A prefix, a longer name, an empty query and
    // an empty registry all give an empty text.
    EXPECT_TRUE(serverInfoText(app, registry, "lab HUB", kNow).StartsWith("NAME: Lab Hub\n"));
    EXPECT_EQ(serverInfoText(app, registry, "Lab", kNow), "");
    EXPECT_EQ(serverInfoText(app, registry, "Lab Hub2", kNow), "");
    EXPECT_EQ(serverInfoText(app, registry, "", kNow), "");
    EXPECT_EQ(serverInfoText(app, ServerRegistry(), "Lab Hub", kNow), "");
}

}  // namespace
}  // namespace kt
