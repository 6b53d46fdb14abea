// HELP, DEVICE INFO and SERVER INFO run through the interpreter the way the IPC server runs them,
// over an application whose registry the test builds.
#include <gtest/gtest.h>
#include <wx/app.h>

#include "control/command_families.h"
#include "control/command_interpreter.h"
#include "control/report_texts.h"
#include "control_test_support.h"
#include "memory_application.h"

namespace kt {
namespace {

using test::BareIPCServer;

// Hands out its registry like the real application; a nested read (which would deadlock on the
// real server-map mutex) fails the test instead.
class ReportApplication : public test::RegistryApplication {
  public:
    wxString getConnectionIpAsString(uint16_t connectionId) override {
        return connectionId == 3 ? "192.168.0.20" : "";
    }
};

class ReportCommandsTest : public ::testing::Test {
  protected:
    // Registers one connection with id 3, then one device on that connection at address 114, so
    // the device is named by the hub's hostname as HubHost.114. Both applies must succeed, or
    // every report below would be empty.
    ReportCommandsTest() {
        ConnectionEvent connection;
        connection.serverName = "Lab Hub";
        connection.hostname = "HubHost";
        connection.host = "10.0.0.5";
        connection.port = 7575;
        connection.connectionId = 3;
        connection.state = 3;
        EXPECT_TRUE(app_.registry.applyConnectionEvent(connection));
        DeviceEvent device;
        device.vendor = "Acme";
        device.product = "Widget";
        device.idVendor = 0x1234;
        device.idProduct = 0xabcd;
        device.address = 114;
        device.connectionId = 3;
        device.state = DeviceEvent::kStatePresent;
        EXPECT_NE(app_.registry.applyDeviceEvent(device), nullptr);
    }

    // Runs a line the way the server does and checks that report commands never ask to listen for
    // anything, returning the reply text alone.
    wxString run(const wxString& line) {
        const IPCReply reply = interpretCommand(server_, line);
        EXPECT_EQ(reply.listenFor, nullptr);
        return reply.reply;
    }

    ReportApplication app_;
    BareIPCServer server_{&app_, false, interpretCommand};
};

// The expected report for the single registered device. Nothing has claimed it, hence NO ONE.
const char kWidgetInfo[] =
    "ADDRESS: HubHost.114\nVENDOR: Acme\nVENDOR ID: 0x1234\nPRODUCT: Widget\n"
    "PRODUCT ID: 0xabcd\nIN USE BY: NO ONE\n";

// The numeric form carries the connection id in the high 32 bits: 3 * 4294967296 + 114 =
// 12884902002, which names the same device as HubHost.114.
TEST_F(ReportCommandsTest, DeviceInfoAnswersForEitherAddressForm) {
    EXPECT_EQ(run("DEVICE INFO,HubHost.114"), kWidgetInfo);
    EXPECT_EQ(run("device info,hubhost.114\n"), kWidgetInfo);
    // Blanks after the address end the line, not the address.
    EXPECT_EQ(run("DEVICE INFO,HubHost.114 "), kWidgetInfo);
    EXPECT_EQ(run("DEVICE INFO,HubHost.114\t"), kWidgetInfo);
    EXPECT_EQ(run("DEVICE INFO,12884902002 \r\n"), kWidgetInfo);
    EXPECT_EQ(run("DEVICE INFO,12884902002"), kWidgetInfo);  // 3 * 2^32 + 114
}

// 9999 is below 2^32, so it decodes to connection 0, device 9999.
TEST_F(ReportCommandsTest, DeviceInfoForANameThatParsesButNamesNoDeviceIsEmpty) {
    EXPECT_EQ(run("DEVICE INFO,hubhost.115"), "");
    EXPECT_EQ(run("DEVICE INFO,9999"), "");  // connection 0 has no record
}

// A blank before the address makes it unparseable, unlike blanks after it, which only end the
// line.
TEST_F(ReportCommandsTest, DeviceInfoRefusesAnAddressThatDoesNotParse) {
    for (const char* line : {"DEVICE INFO,nosuch.114", "DEVICE INFO,hubhost.x", "DEVICE INFO,",
                             "DEVICE INFO", "DEVICE INFO, hubhost.114"}) {
        EXPECT_EQ(run(line), "ERROR: invalid address") << line;
    }
}

// The server name is trimmed on both sides and matched without regard to case; an unknown or
// missing name gives an empty reply, not an error.
TEST_F(ReportCommandsTest, ServerInfoTrimsTheNameAndIgnoresCase) {
    const wxString expected =
        "NAME: Lab Hub\nVERSION: 0.0.0\nSTATE: Logged in\nADDRESS: 10.0.0.5 (192.168.0.20)\n"
        "PORT: 7575\nCONNECTED FOR: \nCONNECTION ID: 3\nINTERFACE: \nSERIAL NUMBER: \n";
    EXPECT_EQ(run("SERVER INFO, lab hub \t"), expected);
    EXPECT_EQ(run("server info,LAB HUB"), expected);
    EXPECT_EQ(run("SERVER INFO,nosuch"), "");
    EXPECT_EQ(run("SERVER INFO"), "");
}

TEST_F(ReportCommandsTest, ServerInfoCountsConnectedTimeOnTheLocalClock) {
    ServerRegistry::ConnectionState* record = app_.registry.find(3);
    ASSERT_NE(record, nullptr);
    // Backdating the start by 100 seconds of local time lets the expected duration be checked.
    record->connection.connectedTime = static_cast<uint32_t>(wxGetLocalTime() - 100);
    const wxString text = run("SERVER INFO,Lab Hub");
    // The clock may tick between setting and reading.
    EXPECT_TRUE(text.Contains("\nCONNECTED FOR: 100 sec\n") ||
                text.Contains("\nCONNECTED FOR: 101 sec\n"))
        << text;
}

TEST_F(ReportCommandsTest, HelpNamesTheRunningProgram) {
    // The help text is built from argv[0], so the example line names whatever binary runs the
    // tests.
    const wxString program = wxTheApp->argv[0];
    const wxString text = run("  help\n");
    EXPECT_EQ(text, helpText(app_, program));
    EXPECT_TRUE(text.EndsWith("\nE.g: Use a device, " + program + " -t \"USE,nas.114\"")) << text;
}

// With no application, interpretReportCommand declines each of the three tokens and leaves them to
// the unknown-command answer.
TEST(ReportCommands, WithoutAnApplicationTheyAreLeftToTheUnknownAnswer) {
    BareIPCServer server(nullptr, false, interpretCommand);
    for (const char* token : {"HELP", "DEVICE INFO", "SERVER INFO"}) {
        CommandLine command;
        command.token = token;
        IPCReply reply;
        EXPECT_FALSE(interpretReportCommand(server, command, reply)) << token;
    }
}

}  // namespace
}  // namespace kt
