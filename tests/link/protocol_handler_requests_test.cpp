// Every request event of the main thread, turned into the exact message at the fake server of the
// connection it names, and at no other. Two connections run side by side: one to a server that
// reports a host name and is version 2.4.3, one to a server that reports none and is 2.4.2. After
// each case a fence (a custom event with its own text) goes to both connections; since a
// connection sends in order, whatever arrived at a server before the fence is that case's.
#include <gtest/gtest.h>

#include "foundation/payloads/device_payloads.h"
#include "foundation/payloads/server_payloads.h"
#include "foundation/records/buffer_records.h"
#include "foundation/records/device_acks.h"
#include "foundation/records/device_event.h"
#include "foundation/records/message_box_event.h"
#include "foundation/records/server_records.h"
#include "link/protocol_handler.h"
#include "link/protocol_handler_request_messages.h"
#include "support/protocol_handler_support.h"
#include "wx_test_environment.h"

namespace kt {
namespace {

using namespace std::chrono_literals;
using test::ServerFrame;
using test::toHex;

// Connection ids of the two fake servers' connections; the cases use 99 as an id no connection
// has, so those requests must reach neither server.
constexpr uint16_t kOne = 1;
constexpr uint16_t kTwo = 2;
// Prefix of each fence text, followed by the case index, so the fence after case i reads "fence i"
// and caseFrames can tell the fence before a case from the one after it.
constexpr const char kFence[] = "fence ";

// Two bytes, low byte first: le16(0x1234) gives 0x34 then 0x12, the order the expected payloads
// below are written in.
std::string le16(uint16_t v) {
    return std::string{static_cast<char>(v & 0xff), static_cast<char>(v >> 8)};
}
// Four bytes, low half first through le16, so le32(7) gives 07 00 00 00.
std::string le32(uint32_t v) {
    return le16(static_cast<uint16_t>(v)) + le16(static_cast<uint16_t>(v >> 16));
}
std::string zeros(size_t n) {
    return std::string(n, '\0');
}

QualifiedAddressPayload qualified(uint32_t address, uint16_t connectionId) {
    QualifiedAddressPayload p;
    p.address = address;
    p.connectionId = connectionId;
    return p;
}

RenameServerPayload renameBySerial(const wxString& serial, const wxString& name) {
    RenameServerPayload p;
    p.serverSerial = serial;
    p.serverName = name;
    return p;
}

RenameServerByHostnamePortEvent renameAt(const wxString& host, int port, const wxString& name) {
    RenameServerByHostnamePortEvent p;
    p.host = host;
    p.port = port;
    p.newName = name;
    return p;
}

SetDeviceNicknamePayload nickname(uint16_t connectionId, const wxString& name,
                                  const wxString& serial) {
    SetDeviceNicknamePayload p;
    p.address = 7;
    p.connectionId = connectionId;
    p.idVendor = 0x1234;
    p.idProduct = 0xabcd;
    p.nickname = name;
    p.deviceSerial = serial;
    return p;
}

PortPowerControlPayload power(uint32_t address, uint16_t connectionId, bool on) {
    PortPowerControlPayload p;
    p.address = address;
    p.connectionId = connectionId;
    p.on = on;
    return p;
}

EncryptedRequest opaque(int32_t connectionId, std::vector<uint8_t> data) {
    EncryptedRequest p;
    p.connectionId = connectionId;
    p.data = std::move(data);
    return p;
}

IgnoreDevicePayload ignore(uint16_t connectionId, bool qualify, const wxString& serial) {
    IgnoreDevicePayload p;
    p.idVendor = 0x1111;
    p.idProduct = 0x2222;
    p.connectionId = connectionId;
    p.qualifyBySerial = qualify;
    p.deviceSerial = serial;
    return p;
}

ReversePayload reverse(const wxString& serial, const wxString& host, int port) {
    ReversePayload p;
    p.serverSerial = serial;
    p.clientHost = host;
    p.clientPort = port;
    return p;
}

StringPayload text(const wxString& s) {
    StringPayload p;
    p.string = s;
    return p;
}

ToggleFarReachPayload farReach(const wxString& serial, bool on) {
    ToggleFarReachPayload p;
    p.serverSerial = serial;
    p.on = on;
    return p;
}

DeviceEvent device(uint16_t connectionId) {
    DeviceEvent d;
    d.connectionId = connectionId;
    d.address = 5;
    d.numConfigurations = 1;
    d.firstInterfaceClass = 8;
    d.state = 1;
    return d;
}

// Wraps the posting of a request in a function so each case can be built in the table and posted
// only when its turn comes; the lambda captures the payload by value.
template <class T>
std::function<void()> post(AppEventId id, T payload) {
    return [id, payload] { postAppEvent(id, payload); };
}

std::function<void()> postInt(AppEventId id, int value) {
    return [id, value] { postAppEventInt(id, value); };
}

// One request and what it must cause: at most one frame, at server 1 or 2, with this type, device
// address and raw payload, and whether the event also goes on to the tap.
struct RequestCase {
    std::string name;
    AppEventId id;
    std::function<void()> post;
    int server;  // 0: no server receives anything
    int type;
    uint32_t deviceAddress;
    // In the password cases the bytes are a fixed hex text followed by the user: "alice\secret",
    // "secret" and "\secret" give the same 32-digit text, so it depends only on what follows the
    // first backslash, and the part before it is appended when there is one ("bob\pa\ss" appends
    // bob).
    std::string payload;  // raw bytes
    // False only where a handler sends the request and keeps the event; a request naming no
    // connection still goes on to the tap.
    bool passedOn;
};

class ProtocolHandlerRequestsTest : public ::testing::Test {
  protected:
    // Clears the reports a handler makes for a payload it cannot read, so each test counts only
    // its own.
    void SetUp() override { test::resetAssertionReports(); }

    // Fences are custom events too, so they must be told from the custom-event case; otherwise
    // each fence would count as that id passed on.
    static bool isFence(const wxThreadEvent& event) {
        return event.GetId() == ID_PERFORM_CUSTOM_EVENT &&
               hasPayload<AddressConnIdStringPayload>(event) &&
               test::payloadOf<AddressConnIdStringPayload>(event).string.StartsWith(kFence);
    }

    // The frames `server` received between the fences of case `index` - 1 and `index`; false when
    // the fence has not arrived.
    static bool caseFrames(const test::FakeServer& server, size_t index,
                           std::vector<ServerFrame>& out) {
        out.clear();
        const std::string previous = kFence + std::to_string(index - 1);
        const std::string current = kFence + std::to_string(index);
        // Case 0 has no fence before it, so its frames are collected from the start; login, ready
        // and ping frames are skipped at every index because no case causes them.
        bool open = index == 0;
        for (const ServerFrame& frame : test::receivedFrames(server)) {
            const std::string fence =
                frame.type == MSG_CUSTOM_EVENT ? test::jsonField(frame.line, "text") : "";
            // This case's fence closes the case: each connection sends in order, so nothing after
            // it belongs to this case.
            if (fence == current) {
                return true;
            }
            // Frames before the previous fence belong to earlier cases and are not collected.
            if (fence == previous) {
                open = true;
            } else if (open && frame.type != MSG_LOGIN && frame.type != MSG_CLIENT_READY &&
                       frame.type != MSG_PING) {
                out.push_back(frame);
            }
        }
        return false;
    }

    // With the ping interval set to 100, ping frames show up between a case's frames; caseFrames
    // drops them.
    test::ConnTestApplication app{{{"/Transport/PingInterval", "100"}}};
    test::LogCapture logs;
    test::FakeServer serverOne;
    test::FakeServer serverTwo;
    test::RecordingDriver driver;
    // The slot hands the recording driver to the handlers, which is where the stop request of
    // "stop using on two" is seen through driver.stops().
    DriverSlot slot{&driver};
};

TEST_F(ProtocolHandlerRequestsTest, EachRequestIsSentExactlyToTheConnectionItNames) {
    const int portOne = serverOne.start(
        R"({"hello": {"serverSerial": "SERIAL-ONE", "hostname": "hubone",
                      "serverVersion": [2, 4, 3]}})");
    const int portTwo = serverTwo.start(
        R"({"hello": {"serverSerial": "SERIAL-TWO", "serverVersion": [2, 4, 2],
                      "include": "remoteAdmin"}})");
    ASSERT_NE(portOne, 0) << serverOne.log();
    ASSERT_NE(portTwo, 0) << serverTwo.log();

    // An 80-byte nickname and a 200-byte serial overflow their fields, so the expected payloads
    // show them cut to 63 and 127 bytes, each followed by a NUL.
    const std::string nick80(80, 'n');
    const std::string serial200(200, 'z');
    // Each case names the server that must receive one frame, 0 for none. For example, the 80-byte
    // nickname expects 2 + 2 + 4 bytes of vendor, product and address, then a 64-byte nickname
    // field of 63 'n' and a NUL, then a 128-byte serial field of "SER" and 125 NULs. "Büro" takes
    // 5 UTF-8 bytes and 59 NULs.
    const std::vector<RequestCase> cases = {
        {"use on one", ID_PERFORM_USE_DEVICE, post(ID_PERFORM_USE_DEVICE, qualified(5, kOne)), 1,
         MSG_USE_DEVICE, 5, "", true},
        {"use on two", ID_PERFORM_USE_DEVICE, post(ID_PERFORM_USE_DEVICE, qualified(6, kTwo)), 2,
         MSG_USE_DEVICE, 6, "", true},
        {"use on no connection", ID_PERFORM_USE_DEVICE,
         post(ID_PERFORM_USE_DEVICE, qualified(5, 99)), 0, 0, 0, "", true},
        {"stop using on two", ID_PERFORM_STOP_USING_DEVICE,
         post(ID_PERFORM_STOP_USING_DEVICE, qualified(7, kTwo)), 2, MSG_STOP_USING_DEVICE, 7, "",
         true},
        {"rename by serial", ID_RENAME_SERVER,
         post(ID_RENAME_SERVER, renameBySerial("SERIAL-TWO", "Lab Hub")), 2, MSG_RENAME_SERVER, 0,
         "Lab Hub", true},
        {"rename by a serial differing in case", ID_RENAME_SERVER,
         post(ID_RENAME_SERVER, renameBySerial("serial-two", "X")), 0, 0, 0, "", true},
        {"rename by reported host name", ID_RENAME_SERVER_BY_HOST_PORT,
         post(ID_RENAME_SERVER_BY_HOST_PORT, renameAt("hubone", portOne, "A")), 1,
         MSG_RENAME_SERVER, 0, "A", true},
        {"rename by peer address of a server with a host name", ID_RENAME_SERVER_BY_HOST_PORT,
         post(ID_RENAME_SERVER_BY_HOST_PORT, renameAt("127.0.0.1", portOne, "B")), 1,
         MSG_RENAME_SERVER, 0, "B", true},
        {"rename by another name of a server with a host name", ID_RENAME_SERVER_BY_HOST_PORT,
         post(ID_RENAME_SERVER_BY_HOST_PORT, renameAt("localhost", portOne, "C")), 0, 0, 0, "",
         true},
        {"rename by host name with another server's port", ID_RENAME_SERVER_BY_HOST_PORT,
         post(ID_RENAME_SERVER_BY_HOST_PORT, renameAt("hubone", portTwo, "D")), 0, 0, 0, "", true},
        {"rename by the name connected to", ID_RENAME_SERVER_BY_HOST_PORT,
         post(ID_RENAME_SERVER_BY_HOST_PORT, renameAt("localhost", portTwo, "E")), 2,
         MSG_RENAME_SERVER, 0, "E", true},
        {"rename by peer address of a server without a host name", ID_RENAME_SERVER_BY_HOST_PORT,
         post(ID_RENAME_SERVER_BY_HOST_PORT, renameAt("127.0.0.1", portTwo, "F")), 0, 0, 0, "",
         true},
        {"nickname of 80 bytes", ID_PERFORM_SET_DEVICE_NICKNAME,
         post(ID_PERFORM_SET_DEVICE_NICKNAME, nickname(kOne, nick80, "SER")), 1,
         MSG_SET_DEVICE_NICKNAME, 0,
         le16(0x1234) + le16(0xabcd) + le32(7) + nick80.substr(0, 63) + zeros(1) + "SER" +
             zeros(125),
         true},
        {"nickname without serial", ID_PERFORM_SET_DEVICE_NICKNAME,
         post(ID_PERFORM_SET_DEVICE_NICKNAME, nickname(kTwo, wxString::FromUTF8("Büro"), "")), 2,
         MSG_SET_DEVICE_NICKNAME, 0,
         le16(0x1234) + le16(0xabcd) + le32(7) + "B\xc3\xbcro" + zeros(59) + zeros(128), true},
        {"custom event with non-ASCII text", ID_PERFORM_CUSTOM_EVENT,
         post(ID_PERFORM_CUSTOM_EVENT,
              AddressConnIdStringPayload(5, kOne, wxString::FromUTF8("Grüße"))),
         1, MSG_CUSTOM_EVENT, 0,
         "Gr\xc3\xbc\xc3\x9f"
         "e" +
             zeros(1),
         true},
        {"power on", ID_PORT_POWER_CONTROL, post(ID_PORT_POWER_CONTROL, power(5, kOne, true)), 1,
         MSG_POWER_PORT, 5, le32(1), true},
        {"power off", ID_PORT_POWER_CONTROL, post(ID_PORT_POWER_CONTROL, power(3, kTwo, false)), 2,
         MSG_POWER_PORT, 3, le32(0), true},
        {"server admin", ID_REQUEST_SERVER_ADMIN, postInt(ID_REQUEST_SERVER_ADMIN, kTwo), 2,
         MSG_START_SERVER_ADMIN, 0, "", true},
        {"server admin for no connection", ID_REQUEST_SERVER_ADMIN,
         postInt(ID_REQUEST_SERVER_ADMIN, 99), 0, 0, 0, "", true},
        {"remote exec", ID_REMOTE_EXEC_REQUEST,
         post(ID_REMOTE_EXEC_REQUEST, opaque(kOne, {1, 2, 3, 0, 255})), 1, MSG_REMOTE_EXEC_REQUEST,
         0, std::string("\x01\x02\x03\x00\xff", 5), true},
        {"encrypted request", ID_ENCRYPTED_REQUEST,
         post(ID_ENCRYPTED_REQUEST, opaque(kTwo, {9, 0})), 2, MSG_ENCRYPTED_REQUEST, 0,
         std::string("\x09\x00", 2), true},
        {"encrypted request for no connection", ID_ENCRYPTED_REQUEST,
         post(ID_ENCRYPTED_REQUEST, opaque(99, {9})), 0, 0, 0, "", true},
        {"ignore by a serial of 200 bytes", ID_PERFORM_IGNORE_DEVICE,
         post(ID_PERFORM_IGNORE_DEVICE, ignore(kOne, true, serial200)), 1, MSG_IGNORE_DEVICE, 0,
         le16(0x1111) + le16(0x2222) + "\x01" + serial200.substr(0, 127) + zeros(1), true},
        {"ignore every serial", ID_PERFORM_IGNORE_DEVICE,
         post(ID_PERFORM_IGNORE_DEVICE, ignore(kOne, false, "X")), 1, MSG_IGNORE_DEVICE, 0,
         le16(0x1111) + le16(0x2222) + zeros(1) + zeros(128), true},
        {"ignore on a 2.4.2 server", ID_PERFORM_IGNORE_DEVICE,
         post(ID_PERFORM_IGNORE_DEVICE, ignore(kTwo, true, "X")), 0, 0, 0, "", true},
        {"add reverse client", ID_ADD_REVERSE_CLIENT,
         post(ID_ADD_REVERSE_CLIENT, reverse("SERIAL-ONE", "abcdef", 7575)), 1,
         MSG_ADD_REVERSE_CLIENT, 0, "abcdef:7575" + zeros(1), true},
        {"remove reverse client", ID_REMOVE_REVERSE_CLIENT,
         post(ID_REMOVE_REVERSE_CLIENT, reverse("SERIAL-TWO", "h", 1)), 2,
         MSG_REMOVE_REVERSE_CLIENT, 0, "h:1" + zeros(1), true},
        {"text to one", ID_SEND_SERVER_TEXT,
         post(ID_SEND_SERVER_TEXT, AddressConnIdStringPayload(0, kOne, "hi")), 1, MSG_SEND_TEXT, 0,
         "hi" + zeros(1), false},
        {"text to two", ID_SEND_SERVER_TEXT,
         post(ID_SEND_SERVER_TEXT, AddressConnIdStringPayload(0, kTwo, "yo")), 2, MSG_SEND_TEXT, 0,
         "yo" + zeros(1), false},
        {"text to no connection", ID_SEND_SERVER_TEXT,
         post(ID_SEND_SERVER_TEXT, AddressConnIdStringPayload(0, 99, "x")), 0, 0, 0, "", true},
        {"list reverse clients", ID_LIST_REVERSE_CLIENTS,
         post(ID_LIST_REVERSE_CLIENTS, text("SERIAL-TWO")), 2, MSG_LIST_REVERSE_CLIENTS, 0, "",
         false},
        {"list reverse clients of no server", ID_LIST_REVERSE_CLIENTS,
         post(ID_LIST_REVERSE_CLIENTS, text("nope")), 0, 0, 0, "", true},
        {"server text request", ID_SERVER_TEXT_REQUEST,
         post(ID_SERVER_TEXT_REQUEST, AddressConnIdStringPayload(4, kOne, "unused")), 1,
         MSG_SERVER_TEXT_REQUEST, 0, "", false},
        {"time in use", ID_GET_TIME_IN_USE,
         post(ID_GET_TIME_IN_USE, AddressConnIdStringPayload(9, kTwo, "")), 2, MSG_GET_TIME_IN_USE,
         9, "", false},
        {"password with a user", ID_USE_DEVICE_WITH_PASSWORD,
         post(ID_USE_DEVICE_WITH_PASSWORD, AddressConnIdStringPayload(5, kOne, "alice\\secret")), 1,
         MSG_DEVICE_PASSWORD, 5, "5eug3136snm4e4z87mwx4596u2f7ws12fiimm", false},
        {"password with a second backslash", ID_USE_DEVICE_WITH_PASSWORD,
         post(ID_USE_DEVICE_WITH_PASSWORD, AddressConnIdStringPayload(5, kOne, "bob\\pa\\ss")), 1,
         MSG_DEVICE_PASSWORD, 5, "404kkkx6a4rn4m86ki3s5kt02a8n5fkrkfh", false},
        {"password without a user", ID_USE_DEVICE_WITH_PASSWORD,
         post(ID_USE_DEVICE_WITH_PASSWORD, AddressConnIdStringPayload(6, kTwo, "secret")), 2,
         MSG_DEVICE_PASSWORD, 6, "5eb65d433a752f20d1da4eb86c784c8a", false},
        {"password after a leading backslash", ID_USE_DEVICE_WITH_PASSWORD,
         post(ID_USE_DEVICE_WITH_PASSWORD, AddressConnIdStringPayload(6, kTwo, "\\secret")), 2,
         MSG_DEVICE_PASSWORD, 6, "5eb65d433a752f20d1da4eb86c784c8a", false},
        {"relay lookup on", ID_TOGGLE_FARREACH,
         post(ID_TOGGLE_FARREACH, farReach("SERIAL-ONE", true)), 1, MSG_TOGGLE_FARREACH, 0, "\x01",
         true},
        {"relay lookup off", ID_TOGGLE_FARREACH,
         post(ID_TOGGLE_FARREACH, farReach("SERIAL-TWO", false)), 2, MSG_TOGGLE_FARREACH, 0,
         zeros(1), true},
        {"device information sends nothing", ID_DEVICE_INFO, post(ID_DEVICE_INFO, device(kOne)), 0,
         0, 0, "", true},
        {"claim port", ID_CLAIM_PORT, post(ID_CLAIM_PORT, qualified(3, kTwo)), 2, MSG_CLAIM_PORT, 3,
         "", true},
        {"release port", ID_RELEASE_PORT, post(ID_RELEASE_PORT, qualified(4, kOne)), 1,
         MSG_RELEASE_PORT, 4, "", true},
        {"payload of another class", ID_PERFORM_USE_DEVICE, post(ID_PERFORM_USE_DEVICE, text("5")),
         0, 0, 0, "", true},
    };

    // The coalescable message box id is tapped along with every case's id, so a refusal shown to
    // the user is caught by the same tap.
    std::vector<AppEventId> ids{ID_DISPLAY_COALESCABLE_MESSAGE_BOX};
    for (const RequestCase& c : cases) {
        ids.push_back(c.id);
    }
    test::EventTap tap(ids);  // bound first: sees only what the handlers pass on
    // Both connections share the slot, and so the driver; closeAll ends them at the end of the
    // test.
    test::HandlerConnections connections(app, slot);
    // One after the other: two logins built at once race in the account lookup they share
    // (getpwuid behind wxGetUserId), which is the connection's concern, not this test's.
    connections.connect(kOne, "127.0.0.1", portOne);
    ASSERT_TRUE(test::pumpUntil([&] { return connections.loggedIn(kOne); }, 15s))
        << serverOne.log();
    connections.connect(kTwo, "localhost", portTwo);
    ASSERT_TRUE(test::pumpUntil([&] { return connections.loggedIn(kTwo); }, 15s))
        << serverTwo.log();

    // For each case: post the request, then a fence to each connection, and wait until both
    // servers hold their fence, by which time every frame of the case has arrived.
    for (size_t i = 0; i < cases.size(); ++i) {
        const RequestCase& c = cases[i];
        SCOPED_TRACE(c.name);
        // Events tapped before this case are skipped when the tap is read below.
        const size_t tapped = tap.events().size();
        // Cleared per case so that the count checked at the end is this case's alone.
        test::resetAssertionReports();
        c.post();
        for (uint16_t id : {kOne, kTwo}) {
            postAppEvent(ID_PERFORM_CUSTOM_EVENT,
                         AddressConnIdStringPayload(0, id, kFence + std::to_string(i)));
        }
        std::vector<ServerFrame> one;
        std::vector<ServerFrame> two;
        ASSERT_TRUE(test::pumpUntil(
            [&] { return caseFrames(serverOne, i, one) && caseFrames(serverTwo, i, two); }, 10s));
        // Lets every event the handlers pass on reach the tap before the tap is read.
        test::drainEvents();

        // Exactly one frame at the named server and none at the other; server 0 expects none at
        // either.
        EXPECT_EQ(one.size(), c.server == 1 ? 1u : 0u);
        EXPECT_EQ(two.size(), c.server == 2 ? 1u : 0u);
        // When no server is named this picks server two, but the check below runs only when
        // c.server is not 0.
        const std::vector<ServerFrame>& named = c.server == 1 ? one : two;
        if (c.server != 0 && named.size() == 1) {
            const ServerFrame& frame = named[0];
            EXPECT_EQ(frame.type, c.type);
            EXPECT_EQ(frame.deviceAddress, c.deviceAddress);
            EXPECT_EQ(frame.payloadLength, c.payload.size());
            EXPECT_EQ(frame.payloadHex, toHex(c.payload));
            EXPECT_TRUE(frame.otherHeaderFieldsZero()) << frame.line;
        }

        bool passedOn = false;
        std::vector<MessageBoxEvent> boxes;
        for (size_t at = tapped; at < tap.events().size(); ++at) {
            const wxThreadEvent& event = *tap.events()[at];
            if (event.GetId() == ID_DISPLAY_COALESCABLE_MESSAGE_BOX) {
                boxes.push_back(test::payloadOf<MessageBoxEvent>(event));
            } else if (event.GetId() == c.id && !isFence(event)) {
                passedOn = true;
            }
        }
        EXPECT_EQ(passedOn, c.passedOn);

        // Server two is 2.4.2, below the 2.4.3 that ignore requests need, so nothing is sent and
        // the user gets one box.
        if (c.name == "ignore on a 2.4.2 server") {
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_EQ(boxes[0].text,
                      "Only supported with server version 2.4.3 or later.\n\nThis server is "
                      "version 2.4.2");
            EXPECT_EQ(boxes[0].style, 0x204);
        } else {
            EXPECT_TRUE(boxes.empty());
        }
        // Stopping use of a device also reaches the driver, as address and connection.
        if (c.name == "stop using on two") {
            EXPECT_EQ(driver.stops(), (std::vector<std::pair<uint32_t, uint16_t>>{{7, kTwo}}));
        }
        // Every handler of both connections reports the payload it cannot read, and ignores it.
        EXPECT_EQ(test::assertionReports().size(), c.name == "payload of another class" ? 2u : 0u);
    }
    // Cleared so reports from the last case do not carry over.
    test::resetAssertionReports();
    // Across all cases, only the one stop request reached the driver.
    EXPECT_EQ(driver.stops().size(), 1u);
    // No protocol handler error was logged in the whole run.
    EXPECT_EQ(logs.count("(VProtocolHandler)"), 0);
    EXPECT_TRUE(connections.closeAll());
}

// The server version gate of ignore requests, compared byte by byte.
TEST(ProtocolHandlerRequestMessagesTest, IgnoreDeviceNeedsServerVersion243) {
    struct Version {
        uint8_t major, minor, revision;
        bool supported;
    };
    // Versions compare by major, then minor, then revision: 2.3.255 stays below 2.4.3, and 2.5.0
    // passes even though its revision is lower.
    for (const Version& v : std::vector<Version>{{2, 4, 2, false},
                                                 {2, 4, 3, true},
                                                 {2, 5, 0, true},
                                                 {3, 0, 0, true},
                                                 {1, 9, 9, false},
                                                 {2, 3, 255, false},
                                                 {0, 255, 255, false}}) {
        EXPECT_EQ(serverSupportsIgnoreDevice(v.major, v.minor, v.revision), v.supported)
            << int(v.major) << "." << int(v.minor) << "." << int(v.revision);
    }
}

// A request too large for one message is refused whole rather than cut.
TEST(ProtocolHandlerRequestMessagesTest, OversizedOpaqueRequestIsNotBuilt) {
    // One byte more than a message can carry after its header.
    const std::vector<uint8_t> data(MAX_MESSAGE_SIZE - kMessageHeaderSize + 1, 0x5a);
    EXPECT_FALSE(buildOpaqueRequest(MSG_ENCRYPTED_REQUEST, data));
    const Message fits = buildOpaqueRequest(MSG_ENCRYPTED_REQUEST, {1, 2});
    ASSERT_TRUE(fits);
    // A built request is its header plus the data, here 2 bytes.
    EXPECT_EQ(fits.size(), kMessageHeaderSize + 2);
}

}  // namespace
}  // namespace kt
