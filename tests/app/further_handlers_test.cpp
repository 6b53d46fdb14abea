// The application's further handlers: the lookup switches, the trace commands, the requests about
// one device passed on to its server, the Debug Mode gate without a connection, the question the
// console answers itself and the exit before a service installation.
#include <gtest/gtest.h>
#include <wx/log.h>

#include <string>
#include <vector>

#include "foundation/payloads/device_payloads.h"
#include "foundation/payloads/server_payloads.h"
#include "foundation/records/app_requests.h"
#include "foundation/records/lookup_records.h"
#include "foundation/records/message_box_event.h"
#include "handler_test_support.h"
#include "wx_test_environment.h"

namespace kt {
namespace {

using test::HandlerApplication;
using test::RecordedEvents;

// Short names for the two operations lookupControls tells apart; any other op value is written as
// other.
constexpr int32_t kStart = LookupStateControlEvent::kStart;
constexpr int32_t kStop = LookupStateControlEvent::kStop;

// Turns each recorded lookup-control event into its name and operation, in posting order, so one
// vector comparison checks which lookups were touched and how. A payload that fails to read is
// flagged but still appended as a default-constructed control.
std::vector<std::string> lookupControls(const RecordedEvents& posted) {
    std::vector<std::string> out;
    for (const wxThreadEvent& event : posted.of(ID_LOOKUP_STATE_CONTROL)) {
        LookupStateControlEvent control;
        EXPECT_TRUE(readPayload(event, control));
        out.push_back(control.name.utf8_string() + (control.op == kStart  ? " start"
                                                    : control.op == kStop ? " stop"
                                                                          : " other"));
    }
    return out;
}

// Each case runs on a fresh application, and a null stored value leaves the key unwritten. A
// missing auto-find key follows autoFindDefault: default on toggles to "0" and stops both Bonjour
// lookups, default off toggles to "1" and starts them. ID_AUTO_FIND_OFF writes "0" and posts the
// stops even when the setting is already off.
TEST(LookupSwitches, FlipTheSettingAndStartOrStopTheirLookups) {
    struct Case {
        const char* name;
        AppEventId id;
        const char* key;
        const char* stored;  // nullptr: missing
        bool autoFindDefault;
        const char* after;
        std::vector<std::string> controls;
    };
    const std::vector<std::string> bonjourStart = {"Bonjour start", "Bonjour SSL start"};
    const std::vector<std::string> bonjourStop = {"Bonjour stop", "Bonjour SSL stop"};
    const Case cases[] = {
        {"auto-find missing, default on", ID_TOGGLE_AUTO_FIND, "/General/AutoFind", nullptr, true,
         "0", bonjourStop},
        {"auto-find missing, started with -e", ID_TOGGLE_AUTO_FIND, "/General/AutoFind", nullptr,
         false, "1", bonjourStart},
        {"auto-find on", ID_TOGGLE_AUTO_FIND, "/General/AutoFind", "1", false, "0", bonjourStop},
        {"auto-find off", ID_TOGGLE_AUTO_FIND, "/General/AutoFind", "0", true, "1", bonjourStart},
        {"auto-find off request while on", ID_AUTO_FIND_OFF, "/General/AutoFind", "1", true, "0",
         bonjourStop},
        {"auto-find off request while off", ID_AUTO_FIND_OFF, "/General/AutoFind", "0", true, "0",
         bonjourStop},
        {"reverse missing",
         ID_TOGGLE_REVERSE_LOOKUP,
         "/General/ReverseLookup",
         nullptr,
         true,
         "1",
         {"Reverse start"}},
        {"reverse on",
         ID_TOGGLE_REVERSE_LOOKUP,
         "/General/ReverseLookup",
         "1",
         true,
         "0",
         {"Reverse stop"}},
        {"TLS reverse missing",
         ID_TOGGLE_SSL_REVERSE_LOOKUP,
         "/General/SSLReverseLookup",
         nullptr,
         true,
         "1",
         {"SSLReverse start"}},
        {"TLS reverse on",
         ID_TOGGLE_SSL_REVERSE_LOOKUP,
         "/General/SSLReverseLookup",
         "1",
         true,
         "0",
         {"SSLReverse stop"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HandlerApplication app;
        app.setAutoFindDefault(c.autoFindDefault);
        if (c.stored != nullptr) {
            app.configWriteString(c.key, c.stored);
        }
        RecordedEvents posted({ID_LOOKUP_STATE_CONTROL});
        postAppEvent(c.id);
        test::drainEvents();
        // setting() returns "<missing>" for an absent key, so every case, including those that
        // began with none, must leave the key written.
        EXPECT_EQ(app.setting(c.key), c.after);
        EXPECT_EQ(lookupControls(posted), c.controls);
    }
}

// The prefix is matched in any case and must be followed at once by a comma; the rest goes to the
// driver or user command unchanged, commas included. An empty rest, a longer word such as DRIVERS,
// a leading space or no comma at all posts neither.
TEST(TraceCommands, PrefixInAnyCaseTheRestAsWritten) {
    struct Case {
        const char* text;
        const char* driverCommand;  // ID_DRIVER_DEBUG_COMMAND's string; nullptr: none
        const char* userCommand;    // ID_USER_DEBUG_COMMAND's string; nullptr: none
    };
    const Case cases[] = {
        {"DRIVER,Dump Queue", "Dump Queue", nullptr},
        {"driver,x,y", "x,y", nullptr},
        {"DRIVER,", nullptr, nullptr},
        {"DRIVERS,x", nullptr, nullptr},
        {"USER,traceMsgs=on", nullptr, "traceMsgs=on"},
        {"uSeR,Mixed Case", nullptr, "Mixed Case"},
        {"USER,", nullptr, nullptr},
        {" USER,x", nullptr, nullptr},
        {"TRACE", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        HandlerApplication app;
        // Made first, so that the recorder bound after it sees its command before it does.
        app.createClientDriver();
        RecordedEvents posted({ID_DRIVER_DEBUG_COMMAND, ID_USER_DEBUG_COMMAND}, false);
        StringPayload command;
        command.string = c.text;
        postAppEvent(ID_DEBUG_COMMAND, command);
        test::drainEvents();
        const auto driver = posted.of(ID_DRIVER_DEBUG_COMMAND);
        const auto user = posted.of(ID_USER_DEBUG_COMMAND);
        ASSERT_EQ(driver.size(), c.driverCommand != nullptr ? 1u : 0u);
        ASSERT_EQ(user.size(), c.userCommand != nullptr ? 1u : 0u);
        if (c.driverCommand != nullptr) {
            EXPECT_EQ(driver[0].GetString(), c.driverCommand);
        }
        if (c.userCommand != nullptr) {
            EXPECT_EQ(user[0].GetString(), c.userCommand);
        }
    }
}

// Of these three texts only "DRIVER,x" leaves a driver behind: a driver command with an empty rest
// creates none, nor does a user command.
TEST(TraceCommands, ADriverCommandCreatesTheDriverAnEmptyOneDoesNot) {
    for (const char* text : {"DRIVER,", "USER,x", "DRIVER,x"}) {
        SCOPED_TRACE(text);
        HandlerApplication app;
        StringPayload command;
        command.string = text;
        postAppEvent(ID_DEBUG_COMMAND, command);
        test::drainEvents();
        EXPECT_EQ(app.clientDriver != nullptr, std::string(text) == "DRIVER,x");
    }
}

// One application over all steps, so each step starts from the state the previous one left. Only
// "traceMsgs=on" and "traceMsgs=off" exactly change it: the all-caps text, the trailing space, the
// lower-case "tracemsgs=off" and "traceMsgs=onx" leave it as it was.
TEST(TraceCommands, OnlyTheExactTextsSwitchMessageTracing) {
    HandlerApplication app;
    struct Step {
        const char* text;
        bool after;
    };
    for (const Step& step : {Step{"TRACEMSGS=ON", false}, Step{"traceMsgs=on", true},
                             Step{"traceMsgs=off ", true}, Step{"tracemsgs=off", true},
                             Step{"traceMsgs=off", false}, Step{"traceMsgs=onx", false}}) {
        SCOPED_TRACE(step.text);
        postAppEventString(ID_USER_DEBUG_COMMAND, step.text);
        test::drainEvents();
        EXPECT_EQ(app.traceMessages(), step.after);
    }
}

// Before each test the application learns connection 1, named Hub, and the device at address 7 on
// it with its vendor, product and serial; the app member is built, and so bound, before SetUp
// posts these.
class DeviceRequests : public ::testing::Test {
  protected:
    void SetUp() override {
        ConnectionEvent hub;
        hub.connectionId = 1;
        hub.state = 3;
        hub.serverName = "Hub";
        postAppEvent(ID_CONNECTION_STATE_CHANGED, hub);
        DeviceEvent device;
        device.connectionId = 1;
        device.address = 7;
        device.state = 1;
        device.idVendor = 0x0403;
        device.idProduct = 0x6001;
        device.deviceSerial = "FT12345";
        postAppEvent(ID_DEVICE_INFO, device);
        test::drainEvents();
    }

    HandlerApplication app;
};

// The cases share the fixture's application, so a setting written in one case stays for the next;
// "plain" comes first, while the key is still unwritten, and sends an empty serial. A request for
// an address or connection the application does not know sends nothing.
TEST_F(DeviceRequests, ANicknameReachesTheServerWithTheSerialOnlyWhenAsked) {
    struct Case {
        const char* name;
        uint32_t address;
        uint16_t connectionId;
        const char* qualifyBySerial;  // nullptr: missing
        bool sent;
        const char* serial;
    };
    const Case cases[] = {
        {"plain", 7, 1, nullptr, true, ""},
        {"qualified by serial", 7, 1, "1", true, "FT12345"},
        {"setting off", 7, 1, "0", true, ""},
        {"unknown address", 8, 1, "1", false, ""},
        {"unknown connection", 7, 2, "1", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.qualifyBySerial != nullptr) {
            app.configWriteString("/General/QualifyNicknameBySerial", c.qualifyBySerial);
        }
        RecordedEvents posted({ID_PERFORM_SET_DEVICE_NICKNAME});
        postAppEvent(ID_RENAME_DEVICE,
                     AddressConnIdStringPayload(c.address, c.connectionId, "Label, printer"));
        test::drainEvents();
        ASSERT_EQ(posted.events.size(), c.sent ? 1u : 0u);
        if (!c.sent) {
            continue;
        }
        SetDeviceNicknamePayload nickname;
        ASSERT_TRUE(readPayload(posted.events[0], nickname));
        // Vendor, product and serial come from the device the fixture reported; the request
        // carries only address, connection and nickname.
        EXPECT_EQ(nickname.address, 7u);
        EXPECT_EQ(nickname.connectionId, 1);
        EXPECT_EQ(nickname.idVendor, 0x0403);
        EXPECT_EQ(nickname.idProduct, 0x6001);
        EXPECT_EQ(nickname.deviceSerial, c.serial);
        EXPECT_EQ(nickname.nickname, "Label, printer");
    }
}

// The payload is compared by serializing both sides with the same argument, so every field must
// come back as it was sent.
TEST_F(DeviceRequests, AnIgnoreRequestIsPassedOnAsItCame) {
    RecordedEvents posted({ID_PERFORM_IGNORE_DEVICE});
    IgnoreDevicePayload ignore;
    ignore.idVendor = 0x0403;
    ignore.idProduct = 0x6001;
    ignore.connectionId = 9;  // no such connection: passed on all the same
    ignore.deviceSerial = "FT12345";
    ignore.qualifyBySerial = true;
    postAppEvent(ID_IGNORE_DEVICE, ignore);
    test::drainEvents();
    ASSERT_EQ(posted.events.size(), 1u);
    IgnoreDevicePayload sent;
    ASSERT_TRUE(readPayload(posted.events[0], sent));
    EXPECT_EQ(sent.serialize(74), ignore.serialize(74));
}

// Writes each box as its style in hexadecimal, with the 0x prefix that %#x adds, followed by its
// text, so style and text are checked as one string.
std::vector<std::string> messageBoxes(const RecordedEvents& posted) {
    std::vector<std::string> out;
    for (const wxThreadEvent& event : posted.of(ID_DISPLAY_SINGLE_MESSAGE_BOX)) {
        MessageBoxEvent box;
        EXPECT_TRUE(readPayload(event, box));
        out.push_back(wxString::Format("%#x ", box.style).utf8_string() + box.text.utf8_string());
    }
    return out;
}

// Two toggles without a connection each post the same box; since ids() lists every recorded id,
// its holding only the two boxes shows that no debug level was set and no log collected.
TEST(DebugMode, WithoutAConnectionItAsksForOneAndStaysOff) {
    HandlerApplication app;
    RecordedEvents posted(
        {ID_DISPLAY_SINGLE_MESSAGE_BOX, ID_SET_DRIVER_DEBUG_LEVEL, ID_COLLECT_DEBUG_LOG});
    postAppEvent(ID_TOGGLE_DEBUG_MODE);
    postAppEvent(ID_TOGGLE_DEBUG_MODE);
    test::drainEvents();
    const std::string box = "0x204 Please connect to a server before using Debug Mode";
    EXPECT_EQ(messageBoxes(posted), (std::vector<std::string>{box, box}));
    EXPECT_EQ(posted.ids(),
              (std::vector<int>{ID_DISPLAY_SINGLE_MESSAGE_BOX, ID_DISPLAY_SINGLE_MESSAGE_BOX}));
    EXPECT_EQ(app.clientDriver, nullptr);
}

// Keeps what reaches the active log target while it is installed.
class CapturedLog : public wxLog {
  public:
    // Takes over as the active log target when built and puts the previous target back when
    // destroyed, so instances must be destroyed in the reverse order of their making.
    CapturedLog() : previous_(wxLog::SetActiveTarget(this)) {}
    ~CapturedLog() override { wxLog::SetActiveTarget(previous_); }
    std::vector<std::pair<wxLogLevel, std::string>> records;

  protected:
    // Keeps each record's level and UTF-8 text and nothing else; records are not passed on to the
    // previous target.
    void DoLogRecord(wxLogLevel level, const wxString& message, const wxLogRecordInfo&) override {
        records.emplace_back(level, message.utf8_string());
    }

  private:
    wxLog* previous_;
};

// The log is made before the application so it captures for the application's whole life. The
// text, with its blank line and percent sign, comes back unchanged with " -> defaulting to YES"
// appended, as one message-level record.
TEST(AskQuestion, TheConsoleLogsTheQuestionAndAnswersYes) {
    CapturedLog log;
    HandlerApplication app;
    EXPECT_TRUE(app.askQuestion("Proceed?\n\nReally, 100%?"));
    ASSERT_EQ(log.records.size(), 1u);
    EXPECT_EQ(log.records[0].first, wxLOG_Message);
    EXPECT_EQ(log.records[0].second, "Proceed?\n\nReally, 100%? -> defaulting to YES");
}

// With no driver, and with a driver that has nothing bound, the request to quit for a service
// installation posts a single exit request that does not ask about devices in use, and no message
// box.
TEST(ServiceInstallExit, WithoutDevicesInUseTheClientExits) {
    for (bool withDriver : {false, true}) {
        SCOPED_TRACE(withDriver ? "a driver with nothing bound" : "no driver");
        HandlerApplication app;
        if (withDriver) {
            app.createClientDriver();
            ASSERT_NE(app.clientDriver, nullptr);
        }
        // The exit request is recorded and stopped here: the chain would end this process.
        RecordedEvents posted({ID_APP_EXIT_REQUEST, ID_DISPLAY_SINGLE_MESSAGE_BOX}, false);
        postAppEvent(ID_QUIT_FOR_SERVICE_INSTALL);
        test::drainEvents();
        ASSERT_EQ(posted.ids(), std::vector<int>{ID_APP_EXIT_REQUEST});
        AppExitRequestPayload request;
        ASSERT_TRUE(readPayload(posted.events[0], request));
        EXPECT_FALSE(request.askIfDevicesInUse);
    }
}

}  // namespace
}  // namespace kt
