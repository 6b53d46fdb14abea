// Every server message the protocol handler reads, sent by the independent fake server over a real
// connection: well formed, short, with and without optional fields, and with hostile lengths. The
// cases run in lock step: after each case the server sends a marker text; when the marker reaches
// the main thread, everything the case caused (events, driver queue, logs) has happened, and the
// test asks the server for the next case. So one case's effects are never mistaken for another's.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "foundation/payloads/device_payloads.h"
#include "foundation/records/buffer_records.h"
#include "foundation/records/device_acks.h"
#include "foundation/records/device_event.h"
#include "foundation/records/message_box_event.h"
#include "foundation/records/server_records.h"
#include "link/protocol_handler.h"
#include "support/protocol_handler_support.h"
#include "wx_test_environment.h"

namespace kt {
namespace {

using namespace std::chrono_literals;
using test::DriverRecord;
using test::payloadOf;

// The only connection's id; every driver record and event these cases cause must carry it.
constexpr uint16_t kId = 1;
// Prefix of the marker text the server sends after each case, followed by the case index.
constexpr const char kMark[] = "@@mark ";
// The serial the fake server is expected to report, checked in device info and reverse client list
// events.
constexpr const char kSerial[] = "00000000-0000-0000-0000-00000000fa4e";

// What one case caused.
struct Segment {
    // Events tapped between the previous marker and this one, the marker itself left out; they are
    // owned here after being moved out of the tap.
    std::vector<std::unique_ptr<wxThreadEvent>> events;
    std::vector<DriverRecord> driver;
    std::vector<test::LogCapture::Record> logs;

    size_t count(AppEventId id) const {
        size_t n = 0;
        for (const auto& event : events) {
            n += event->GetId() == id ? 1 : 0;
        }
        return n;
    }
    // Returns the first event with this id. When there is none it records a failure and returns a
    // static empty event, so the check can go on without a null.
    const wxThreadEvent& only(AppEventId id) const {
        static const wxThreadEvent none;
        for (const auto& event : events) {
            if (event->GetId() == id) {
                return *event;
            }
        }
        ADD_FAILURE() << "no event " << id;
        return none;
    }
    // Counts log records containing text; the default negative level accepts any level.
    int logCount(const std::string& text, long level = -1) const {
        int n = 0;
        for (const auto& record : logs) {
            if (record.text.find(text) != std::string::npos &&
                (level < 0 || record.level == static_cast<wxLogLevel>(level))) {
                ++n;
            }
        }
        return n;
    }
};

// One case: the script actions the server runs, the check applied to the Segment they cause, and
// how many protocol errors they add to the count checked at the connection's end.
struct ServerMessageCase {
    std::string name;
    std::string actions;  // fake-server script actions, comma-separated
    std::function<void(const Segment&)> check;
    int protocolErrors = 0;  // the server's protocol errors it causes
};

// ---- script pieces ------------------------------------------------------------------------------

std::string sendMessage(const std::string& name, const std::string& args = "{}") {
    // A script action that asks the fake server to send a message by name, with args as its
    // arguments.
    return R"({"send_message": ")" + name + R"(", "args": )" + args + "}";
}

// A raw send: the type, the payload as hex, and optional header fields such as deviceAddress
// spliced in as JSON text.
std::string sendRaw(int type, const std::string& payloadHex, const std::string& header = "") {
    return R"({"send": {"type": )" + std::to_string(type) + R"(, "payload_hex": ")" + payloadHex +
           "\"" + (header.empty() ? "" : ", " + header) + "}}";
}

// Device info arguments with every field set; extra adds fields such as payloadLength, which cuts
// the message short to test its optional tail.
std::string deviceArgs(uint32_t address, int interfaceClass, int state,
                       const std::string& extra = "") {
    return R"({"idVendor": 4660, "idProduct": 22136, "vendor": "Acme", "product": "Stick",
               "address": )" +
           std::to_string(address) + R"(, "state": )" + std::to_string(state) +
           R"(, "boundConnectionUUID": "00112233445566778899aabbccddeeff",
               "boundConnectionIp": 16777343, "nickname": "nick", "numConfigurations": 1,
               "numInterfacesInFirstConfiguration": 2, "firstInterfaceClass": )" +
           std::to_string(interfaceClass) +
           R"(, "firstInterfaceSubClass": 6, "firstInterfaceProtocol": 80,
               "clientId": "client-7", "boundConnectionIp6": "fe800000000000000000000000000001",
               "deviceSerial": "SER-1", "boundClientHostname": "laptop", "hideClientInfo": 1)" +
           (extra.empty() ? "" : ", " + extra) + "}";
}

std::string repeat(char c, size_t n) {
    return std::string(n, c);
}

// The bytes of the boundConnectionUUID text that deviceArgs sends; the connection's own UUID is
// expected to equal them too.
const Bytes16 kUuid = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                       0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

// ---- expectations -------------------------------------------------------------------------------

void expectNothing(const Segment& s) {
    // gtest streams the id only when the check fails, and only then is events non-empty, so
    // front() is never reached on an empty vector.
    EXPECT_TRUE(s.events.empty()) << s.events.front()->GetId();
    EXPECT_TRUE(s.driver.empty());
}

// A protocol error of the connection: the connection's first is logged at once, the others are
// held for the line that counts them (see run()); nothing else is logged for it.
void expectProtocolError(const Segment& s, const std::string& text, long level) {
    // At most one line: either this is the connection's first protocol error and is logged at
    // once, or it is held. Any line present must be the expected text at the expected level.
    EXPECT_LE(s.logs.size(), 1u);
    EXPECT_EQ(s.logCount(text, level), static_cast<int>(s.logs.size()));
}

// A short message causes no event and no driver record, only the error; length is the payload
// length the line reports.
void expectDroppedAsShort(const Segment& s, int type, uint32_t length) {
    expectNothing(s);
    expectProtocolError(s,
                        "(VProtocolHandler) msg " + std::to_string(type) + " too short (" +
                            std::to_string(length) + " payload bytes), dropped",
                        wxLOG_Error);
}

// Exactly one event in the segment: a message box of this id, with this text and style.
void expectMessageBox(const Segment& s, AppEventId id, const std::string& text, int32_t style) {
    ASSERT_EQ(s.events.size(), 1u);
    ASSERT_EQ(s.count(id), 1u);
    const auto box = payloadOf<MessageBoxEvent>(s.only(id));
    EXPECT_EQ(box.text.utf8_string(), text);
    EXPECT_EQ(box.style, style);
}

// One driver record whose bytes at `offset` are `expected`.
void expectDriverBytes(const Segment& s, size_t offset, const std::vector<uint8_t>& expected) {
    // One record for this connection, long enough to hold expected at offset, which counts from
    // the record's first byte, header included.
    ASSERT_EQ(s.driver.size(), 1u);
    const DriverRecord& record = s.driver[0];
    EXPECT_EQ(record.connectionId, kId);
    ASSERT_GE(record.bytes.size(), offset + expected.size());
    EXPECT_EQ(std::vector<uint8_t>(record.bytes.begin() + offset,
                                   record.bytes.begin() + offset + expected.size()),
              expected);
}

// The error acknowledgement that replaces a packed isochronous result that does not add up.
std::function<void(const Segment&)> expectMalformedIso(uint32_t startFrame) {
    // The ack takes the place of the packed result: a 33-byte header and 12 payload bytes, 45 in
    // all, holding result, error count and start frame at 33, 37 and 41, with -71 as the result.
    return [startFrame](const Segment& s) {
        EXPECT_TRUE(s.events.empty());
        ASSERT_EQ(s.driver.size(), 1u);
        const DriverRecord& ack = s.driver[0];
        EXPECT_EQ(ack.type(), MSG_ISO_TRANSFER_ACK);
        EXPECT_EQ(ack.payloadLength(), 12u);
        EXPECT_EQ(ack.bytes.size(), 45u);
        EXPECT_EQ(static_cast<int32_t>(ack.u32(33)), -71);
        EXPECT_EQ(ack.u32(37), 0u);
        EXPECT_EQ(ack.u32(41), startFrame);
        EXPECT_EQ(ack.u32(17), 0x55u);  // the request tag survives: the driver finds its request
        // The malformed result is logged once, at error level.
        EXPECT_EQ(s.logCount("malformed packed isochronous result for device 5", wxLOG_Error), 1);
    };
}

// ---- the cases ----------------------------------------------------------------------------------

void addDeviceInfoCases(std::vector<ServerMessageCase>& cases) {
    // Device 5 with one configuration, class 8 and state 0x83: this case also makes device 5 a
    // UASP candidate for the later cases.
    cases.push_back({"device info with every field",
                     sendMessage("MSG_DEVICE_INFO", deviceArgs(5, 8, 0x83)), [](const Segment& s) {
                         ASSERT_EQ(s.count(ID_DEVICE_INFO), 1u);
                         EXPECT_EQ(s.events.size(), 1u);
                         const auto d = payloadOf<DeviceEvent>(s.only(ID_DEVICE_INFO));
                         EXPECT_EQ(d.idVendor, 0x1234);
                         EXPECT_EQ(d.idProduct, 0x5678);
                         EXPECT_EQ(d.vendor, "Acme");
                         EXPECT_EQ(d.product, "Stick");
                         EXPECT_EQ(d.address, 5u);
                         EXPECT_EQ(d.state, 3);  // 0x83 reduced to bits 0 and 1
                         EXPECT_EQ(d.boundConnectionUUID, kUuid);
                         EXPECT_EQ(d.boundConnectionIp, 16777343u);
                         EXPECT_EQ(d.nickname, "nick");
                         EXPECT_EQ(d.numConfigurations, 1);
                         EXPECT_EQ(d.numInterfacesInFirstConfiguration, 2);
                         EXPECT_EQ(d.firstInterfaceClass, 8);
                         EXPECT_EQ(d.firstInterfaceSubClass, 6);
                         EXPECT_EQ(d.firstInterfaceProtocol, 80);
                         EXPECT_EQ(d.clientId, "client-7");
                         Bytes16 ip6{};
                         ip6[0] = 0xfe;
                         ip6[1] = 0x80;
                         ip6[15] = 0x01;
                         EXPECT_EQ(d.boundConnectionIp6, ip6);
                         EXPECT_EQ(d.deviceSerial, "SER-1");
                         EXPECT_EQ(d.boundClientHostname, "laptop");
                         EXPECT_TRUE(d.hideClientInfo);
                         EXPECT_EQ(d.connectionId, kId);
                         EXPECT_EQ(d.serverSerial, kSerial);
                         EXPECT_EQ(d.serverName, "fake-server");
                         EXPECT_EQ(d.serverInterfaceName, "lo");
                         EXPECT_EQ(d.connectionUUID, kUuid);
                         EXPECT_TRUE(s.driver.empty());
                     }});

    // Optional trailing fields exactly at the lengths that reach them.
    struct Length {
        uint32_t payloadLength;
        bool clientId, ip6, serial, hostname, hide;
    };
    // Each optional field is read only when the payload holds all its bytes. The fixed part ends
    // at 226, the client id (64 bytes) at 290, the IPv6 address (16) at 306, the serial (128) at
    // 434, the host name (64) at 498 and the hide flag at 499, so 289, 305, 433 and 497 each stop
    // one byte short of the next field.
    for (const Length& l : std::vector<Length>{{226, false, false, false, false, false},
                                               {289, false, false, false, false, false},
                                               {290, true, false, false, false, false},
                                               {305, true, false, false, false, false},
                                               {306, true, true, false, false, false},
                                               {433, true, true, false, false, false},
                                               {434, true, true, true, false, false},
                                               {497, true, true, true, false, false},
                                               {498, true, true, true, true, false},
                                               {499, true, true, true, true, true}}) {
        cases.push_back(
            {"device info of " + std::to_string(l.payloadLength) + " payload bytes",
             sendMessage(
                 "MSG_DEVICE_INFO",
                 deviceArgs(40, 3, 1, "\"payloadLength\": " + std::to_string(l.payloadLength))),
             [l](const Segment& s) {
                 ASSERT_EQ(s.count(ID_DEVICE_INFO), 1u);
                 const auto d = payloadOf<DeviceEvent>(s.only(ID_DEVICE_INFO));
                 EXPECT_EQ(d.address, 40u);
                 EXPECT_EQ(d.nickname, "nick");
                 EXPECT_EQ(d.firstInterfaceProtocol, 80);
                 EXPECT_EQ(d.clientId, l.clientId ? "client-7" : "");
                 EXPECT_EQ(d.boundConnectionIp6[0], l.ip6 ? 0xfe : 0x00);
                 EXPECT_EQ(d.boundConnectionIp6[15], l.ip6 ? 0x01 : 0x00);
                 EXPECT_EQ(d.deviceSerial, l.serial ? "SER-1" : "");
                 EXPECT_EQ(d.boundClientHostname, l.hostname ? "laptop" : "");
                 EXPECT_EQ(d.hideClientInfo, l.hide);
             }});
    }
    // 225 bytes is one less than the fixed part, so the whole message is dropped and counts as a
    // protocol error.
    cases.push_back({"device info one byte short of its fixed part",
                     sendMessage("MSG_DEVICE_INFO", deviceArgs(41, 3, 1, "\"payloadLength\": 225")),
                     [](const Segment& s) { expectDroppedAsShort(s, MSG_DEVICE_INFO, 225); }, 1});
    // Each text fills its field with no NUL; it is read whole up to the field's end and not on
    // into the next field.
    cases.push_back(
        {"device texts that fill their fields without a NUL",
         sendMessage("MSG_DEVICE_INFO",
                     R"({"address": 42, "vendor": ")" + repeat('V', 64) + R"(", "product": ")" +
                         repeat('P', 64) + R"(", "nickname": ")" + repeat('N', 64) +
                         R"(", "clientId": ")" + repeat('C', 64) + R"(", "deviceSerial": ")" +
                         repeat('S', 128) + R"(", "boundClientHostname": ")" + repeat('H', 64) +
                         R"(", "include": "boundClientHostname"})"),
         [](const Segment& s) {
             ASSERT_EQ(s.count(ID_DEVICE_INFO), 1u);
             const auto d = payloadOf<DeviceEvent>(s.only(ID_DEVICE_INFO));
             EXPECT_EQ(d.vendor, repeat('V', 64));
             EXPECT_EQ(d.product, repeat('P', 64));
             EXPECT_EQ(d.nickname, repeat('N', 64));
             EXPECT_EQ(d.clientId, repeat('C', 64));
             EXPECT_EQ(d.deviceSerial, repeat('S', 128));
             EXPECT_EQ(d.boundClientHostname, repeat('H', 64));  // ends the payload: 498 bytes
             EXPECT_FALSE(d.hideClientInfo);
         }});
}

void addBindCases(std::vector<ServerMessageCase>& cases) {
    // Pairs of the status the server sends and the result the bind ack event must carry; statuses
    // 0, -4, -5 and 2 all give 4.
    for (const auto& [status, result] : std::vector<std::pair<int, int>>{
             {1, 0}, {-1, 1}, {-7, 6}, {-8, 7}, {0, 4}, {-4, 4}, {-5, 4}, {2, 4}}) {
        cases.push_back(
            {"bind status " + std::to_string(status),
             sendMessage("MSG_BIND_ACK", R"({"status": )" + std::to_string(status) +
                                             R"(, "include": "base", "deviceAddress": 12})"),
             [status = status, result = result](const Segment& s) {
                 ASSERT_EQ(s.events.size(), 1u);
                 const auto ack = payloadOf<BindAckEvent>(s.only(ID_BIND_ACK));
                 EXPECT_EQ(ack.address, 12u);
                 EXPECT_EQ(ack.connectionId, kId);
                 EXPECT_EQ(ack.result, result);
                 // Only a device bound to this client goes on to be attached.
                 EXPECT_EQ(s.driver.size(), status == 1 ? 1u : 0u);
             }});
    }
    // Status -6 raises a deferred event in place of a bind ack, and nothing goes to the driver.
    cases.push_back(
        {"bind status -6 is deferred",
         sendMessage("MSG_BIND_ACK", R"({"status": -6, "include": "base", "deviceAddress": 13})"),
         [](const Segment& s) {
             ASSERT_EQ(s.events.size(), 1u);
             const auto deferred = payloadOf<QualifiedAddressPayload>(s.only(ID_BIND_DEFERRED));
             EXPECT_EQ(deferred.address, 13u);
             EXPECT_EQ(deferred.connectionId, kId);
             EXPECT_TRUE(s.driver.empty());
         }});
    // Without the base form, the message reaches the driver whole: 65591 bytes come before the
    // device name's first byte and 6 bytes from there, and the payload length is the record's size
    // less the 33-byte header.
    cases.push_back({"bind acknowledgement with descriptors reaches the driver whole",
                     sendMessage("MSG_BIND_ACK", R"({"deviceAddress": 14, "deviceName": "Stick"})"),
                     [](const Segment& s) {
                         ASSERT_EQ(s.driver.size(), 1u);
                         EXPECT_EQ(s.driver[0].type(), MSG_BIND_ACK);
                         EXPECT_EQ(s.driver[0].payloadLength(), 65591u - 33u + 6u);
                         EXPECT_EQ(s.driver[0].bytes.size(), 65591u + 6u);
                         EXPECT_EQ(s.driver[0].bytes[65591], 'S');
                         EXPECT_EQ(s.driver[0].deviceAddress(), 14u);
                     }});
    // Three payload bytes cannot hold the 4-byte status.
    cases.push_back({"bind acknowledgement without a status",
                     sendMessage("MSG_BIND_ACK", R"({"include": "base", "payloadLength": 3})"),
                     [](const Segment& s) { expectDroppedAsShort(s, MSG_BIND_ACK, 3); }, 1});

    // Status 0 goes to the main thread as an event and also to the driver as the raw message.
    cases.push_back({"unbind status 0",
                     sendRaw(MSG_UNBIND_ACK, "00000000", R"("deviceAddress": 5)"),
                     [](const Segment& s) {
                         ASSERT_EQ(s.events.size(), 1u);
                         const auto ack = payloadOf<UnbindAckEvent>(s.only(ID_UNBIND_ACK));
                         EXPECT_EQ(ack.address, 5u);
                         EXPECT_EQ(ack.connectionId, kId);
                         EXPECT_EQ(ack.status, 0);
                         ASSERT_EQ(s.driver.size(), 1u);
                         EXPECT_EQ(s.driver[0].type(), MSG_UNBIND_ACK);
                         EXPECT_EQ(s.driver[0].deviceAddress(), 5u);
                     }});
    // Status -1 (ffffffff, little-endian) shows a box and sends nothing to the driver.
    cases.push_back({"unbind status -1 tells the user and stops there",
                     sendRaw(MSG_UNBIND_ACK, "ffffffff", R"("deviceAddress": 5)"),
                     [](const Segment& s) {
                         expectMessageBox(s, ID_DISPLAY_COALESCABLE_MESSAGE_BOX,
                                          "There was an error unsharing this device", 0x204);
                         EXPECT_TRUE(s.driver.empty());
                     }});
    cases.push_back({"unbind acknowledgement without a status", sendRaw(MSG_UNBIND_ACK, ""),
                     [](const Segment& s) { expectDroppedAsShort(s, MSG_UNBIND_ACK, 0); }, 1});
}

// port is taken by reference because run() sets it only after the cases are built; hostPort reads
// it when the check runs, once the connection exists.
void addTextCases(std::vector<ServerMessageCase>& cases, const int& port) {
    const auto hostPort = [&port] { return " (127.0.0.1:" + std::to_string(port) + ")"; };
    // A server message is a language-table key: a known key is shown as its text and an unknown
    // one as the key itself, each followed by the server's address and port.
    cases.push_back({"server message with a key the language table lacks",
                     sendMessage("MSG_SERVER_MESSAGE", R"({"key": "NO_SUCH_KEY"})"),
                     [hostPort](const Segment& s) {
                         expectMessageBox(s, ID_DISPLAY_COALESCABLE_MESSAGE_BOX,
                                          "NO_SUCH_KEY" + hostPort(), 0x804);
                     }});
    cases.push_back({"server message with a known key",
                     sendMessage("MSG_SERVER_MESSAGE", R"({"key": "SETTINGS_DIALOG_TITLE"})"),
                     [hostPort](const Segment& s) {
                         expectMessageBox(s, ID_DISPLAY_COALESCABLE_MESSAGE_BOX,
                                          "Settings" + hostPort(), 0x804);
                     }});
    // The key is shown as given; its percent directives are not expanded.
    cases.push_back(
        {"server message whose key holds format directives",
         sendMessage("MSG_SERVER_MESSAGE", R"({"key": "%s%n%d"})"), [hostPort](const Segment& s) {
             expectMessageBox(s, ID_DISPLAY_COALESCABLE_MESSAGE_BOX, "%s%n%d" + hostPort(), 0x804);
         }});
    // Without a NUL, the key runs to the end of the payload.
    cases.push_back({"server message key without a NUL",
                     sendRaw(MSG_SERVER_MESSAGE, test::toHex("ABC")), [hostPort](const Segment& s) {
                         expectMessageBox(s, ID_DISPLAY_COALESCABLE_MESSAGE_BOX, "ABC" + hostPort(),
                                          0x804);
                     }});
    cases.push_back({"server alert", sendMessage("MSG_SERVER_ALERT", R"({"text": "Disk full"})"),
                     [](const Segment& s) {
                         expectMessageBox(s, ID_DISPLAY_SINGLE_MESSAGE_BOX, "Disk full", 0x804);
                     }});
    // 64 hex digits make the 32 leading bytes, all 0xff here, that come before an alert's text;
    // the text has no NUL and runs to the payload's end.
    cases.push_back({"server alert text without a NUL",
                     sendRaw(MSG_SERVER_ALERT, std::string(64, 'f') + test::toHex("ABCDEFGH")),
                     [](const Segment& s) {
                         expectMessageBox(s, ID_DISPLAY_SINGLE_MESSAGE_BOX, "ABCDEFGH", 0x804);
                     }});
    // 62 hex digits are 31 bytes, one short of the leading 32, so the alert is dropped.
    cases.push_back({"server alert without its 32 leading bytes",
                     sendRaw(MSG_SERVER_ALERT, std::string(62, '0')),
                     [](const Segment& s) { expectDroppedAsShort(s, MSG_SERVER_ALERT, 31); }, 1});
    cases.push_back({"reverse client list",
                     sendMessage("MSG_LIST_REVERSE_CLIENTS_ACK", R"({"text": "a:1,b:2"})"),
                     [](const Segment& s) {
                         ASSERT_EQ(s.events.size(), 1u);
                         const auto list = payloadOf<ListReverseClientsAckPayload>(
                             s.only(ID_LIST_REVERSE_CLIENTS_ACK));
                         EXPECT_EQ(list.serverSerial, kSerial);
                         EXPECT_EQ(list.clients, "a:1,b:2");
                     }});
    cases.push_back(
        {"reverse client list without a NUL",
         sendRaw(MSG_LIST_REVERSE_CLIENTS_ACK, test::toHex("h:7")), [](const Segment& s) {
             EXPECT_EQ(payloadOf<ListReverseClientsAckPayload>(s.only(ID_LIST_REVERSE_CLIENTS_ACK))
                           .clients,
                       "h:7");
         }});
    // An empty payload gives an empty list, not an error.
    cases.push_back(
        {"empty reverse client list", sendRaw(MSG_LIST_REVERSE_CLIENTS_ACK, ""),
         [](const Segment& s) {
             EXPECT_EQ(payloadOf<ListReverseClientsAckPayload>(s.only(ID_LIST_REVERSE_CLIENTS_ACK))
                           .clients,
                       "");
         }});
    cases.push_back({"server text reply",
                     sendMessage("MSG_SERVER_TEXT_REPLY", R"({"text": "Grüße"})"),
                     [](const Segment& s) {
                         ASSERT_EQ(s.count(ID_SERVER_TEXT_REPLY), 1u);
                         EXPECT_EQ(s.only(ID_SERVER_TEXT_REPLY).GetString().utf8_string(), "Grüße");
                     }});
    cases.push_back(
        {"server text reply without a NUL", sendRaw(MSG_SERVER_TEXT_REPLY, test::toHex("abc")),
         [](const Segment& s) { EXPECT_EQ(s.only(ID_SERVER_TEXT_REPLY).GetString(), "abc"); }});
}

// A payload of `size` bytes holding the given bytes at their offsets (from the message's start).
std::string payloadHex(size_t size, std::initializer_list<std::pair<size_t, std::string>> fields) {
    // Offsets count from the message start, so the header size is taken off to place each field in
    // the payload; every other byte is zero.
    std::string bytes(size, '\0');
    for (const auto& [offset, text] : fields) {
        bytes.replace(offset - kMessageHeaderSize, text.size(), text);
    }
    return test::toHex(bytes);
}

// `text` is `count` times `c` followed by `tail` (said briefly when it is not: these are long).
void expectRunThen(const std::string& text, char c, size_t count, const std::string& tail) {
    // find_first_not_of gives npos when the whole text is c; min turns that into the text's
    // length.
    const size_t run = std::min(text.find_first_not_of(c), text.size());
    EXPECT_EQ(run, count);
    EXPECT_EQ(text.substr(run), tail);
}

// Texts are read strictly as UTF-8 (U+FFFD for what is not) and at most 64 KiB of each; a cut one
// is marked and logged once.
void addServerTextBoundCases(std::vector<ServerMessageCase>& cases) {
    const std::string notUtf8 = "\xF4\xAB\xAC\xAE";  // a lenient reader makes U+12BB2E of it
    const std::string fourReplacements = "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD";
    const std::string notice = " bytes are kept";
    // Fields at their message offsets in a 434-byte payload that just reaches the serial: vendor
    // at 37, product at 101, the address byte 0x2c (44) at 165, nickname at 190 and serial at 339.
    cases.push_back({"device texts with bytes that are not UTF-8",
                     sendRaw(MSG_DEVICE_INFO, payloadHex(434, {{37, "Acme" + notUtf8},
                                                               {101, "St\xFFick"},
                                                               {165, "\x2c"},
                                                               {190, "\xED\xA0\x80"},
                                                               {339, "SN" + notUtf8}})),
                     [=](const Segment& s) {
                         ASSERT_EQ(s.count(ID_DEVICE_INFO), 1u);
                         const auto d = payloadOf<DeviceEvent>(s.only(ID_DEVICE_INFO));
                         EXPECT_EQ(d.address, 44u);
                         EXPECT_EQ(d.vendor.utf8_string(), "Acme" + fourReplacements);
                         EXPECT_EQ(d.product.utf8_string(), "St\xEF\xBF\xBDick");
                         // An encoded surrogate is not valid UTF-8, so each of its three bytes
                         // becomes one U+FFFD.
                         EXPECT_EQ(d.nickname.utf8_string(),
                                   "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
                         EXPECT_EQ(d.deviceSerial.utf8_string(), "SN" + fourReplacements);
                     }});
    cases.push_back({"server text reply with bytes that are not UTF-8",
                     sendRaw(MSG_SERVER_TEXT_REPLY, test::toHex("ok" + notUtf8 + "!")),
                     [=](const Segment& s) {
                         EXPECT_EQ(s.only(ID_SERVER_TEXT_REPLY).GetString().utf8_string(),
                                   "ok" + fourReplacements + "!");
                     }});
    // The closing 00 is the alert's NUL and ends the text; the bytes before it are read as UTF-8
    // and not in the locale's encoding.
    cases.push_back(
        {"server alert with bytes that are not UTF-8 or the locale's",
         sendRaw(MSG_SERVER_ALERT, std::string(64, '0') + test::toHex("Disk " + notUtf8) + "00"),
         [=](const Segment& s) {
             expectMessageBox(s, ID_DISPLAY_SINGLE_MESSAGE_BOX, "Disk " + fourReplacements, 0x804);
         }});
    // 70000 text bytes with no NUL: the box shows the first 65536 followed by a note of the cut,
    // and the cut counts as one protocol error at warning level.
    cases.push_back(
        {"server alert far longer than any real one",
         sendRaw(MSG_SERVER_ALERT, std::string(64, '0') + test::toHex(std::string(70000, 'A'))),
         [=](const Segment& s) {
             ASSERT_EQ(s.events.size(), 1u);
             const auto box = payloadOf<MessageBoxEvent>(s.only(ID_DISPLAY_SINGLE_MESSAGE_BOX));
             expectRunThen(box.text.utf8_string(), 'A', 65536, " [cut after 65536 of 70000 bytes]");
             EXPECT_EQ(box.style, 0x804);
             expectProtocolError(s,
                                 "Server fake-server (connection 1) sent a text of 70000 bytes in "
                                 "MSG_SERVER_ALERT; only its first 65536" +
                                     notice,
                                 wxLOG_Warning);
         },
         1});
    // 65535 'h' are followed by a 2-byte character, so a cut at 65536 would split it and the text
    // is cut at 65535; the length reported is 65535 + 2 + 4 = 65541.
    cases.push_back(
        {"reverse client list cut before a character the bound would split",
         sendRaw(MSG_LIST_REVERSE_CLIENTS_ACK,
                 test::toHex(std::string(65535, 'h') + "\xC3\xA9" + "more") + "00"),
         [=](const Segment& s) {
             expectRunThen(
                 payloadOf<ListReverseClientsAckPayload>(s.only(ID_LIST_REVERSE_CLIENTS_ACK))
                     .clients.utf8_string(),
                 'h', 65535, " [cut after 65535 of 65541 bytes]");
             expectProtocolError(s,
                                 "sent a text of 65541 bytes in MSG_LIST_REVERSE_CLIENTS_ACK; "
                                 "only its first 65535" +
                                     notice,
                                 wxLOG_Warning);
         },
         1});
    // 65536 bytes is at the bound, not over it, so the key is shown whole and nothing is logged;
    // the address and port follow after a space, so the key is the part before it.
    cases.push_back({"server message key exactly as long as the bound",
                     sendRaw(MSG_SERVER_MESSAGE, test::toHex(std::string(65536, 'k'))),
                     [](const Segment& s) {
                         const auto box =
                             payloadOf<MessageBoxEvent>(s.only(ID_DISPLAY_COALESCABLE_MESSAGE_BOX));
                         const std::string text = box.text.utf8_string();
                         expectRunThen(text.substr(0, text.find(' ')), 'k', 65536, "");
                         EXPECT_TRUE(s.logs.empty());
                     }});
}

void addAnswerCases(std::vector<ServerMessageCase>& cases) {
    // fdffffff is -3 read as a little-endian signed 32-bit value; the result is only logged, at
    // info level.
    cases.push_back(
        {"port power result", sendRaw(MSG_POWER_PORT_ACK, "fdffffff"), [](const Segment& s) {
             expectNothing(s);
             EXPECT_EQ(s.logCount("Change port power returned -3", wxLOG_Info), 1);
         }});
    // Two bytes cannot hold the 4-byte result.
    cases.push_back({"port power result without a result", sendRaw(MSG_POWER_PORT_ACK, "0102"),
                     [](const Segment& s) { expectDroppedAsShort(s, MSG_POWER_PORT_ACK, 2); }, 1});
    // Every payload byte reaches the event, including 0xff and the trailing zero, along with the
    // connection and server name.
    cases.push_back({"server admin answer", sendRaw(MSG_START_SERVER_ADMIN_ACK, "0102ff00"),
                     [](const Segment& s) {
                         ASSERT_EQ(s.events.size(), 1u);
                         const auto answer =
                             payloadOf<StartServerAdminPayload>(s.only(ID_START_SERVER_ADMIN));
                         EXPECT_EQ(answer.data, (std::vector<uint8_t>{1, 2, 0xff, 0}));
                         EXPECT_EQ(answer.length(), 4u);
                         EXPECT_EQ(answer.connectionId, kId);
                         EXPECT_EQ(answer.serverName, "fake-server");
                     }});
    cases.push_back(
        {"remote exec answer", sendRaw(MSG_REMOTE_EXEC_RESPONSE, "00aa"), [](const Segment& s) {
             const auto answer = payloadOf<RemoteExecResponse>(s.only(ID_REMOTE_EXEC_RESPONSE));
             EXPECT_EQ(answer.data, (std::vector<uint8_t>{0, 0xaa}));
         }});
    cases.push_back(
        {"empty remote exec answer", sendRaw(MSG_REMOTE_EXEC_RESPONSE, ""), [](const Segment& s) {
             EXPECT_TRUE(
                 payloadOf<RemoteExecResponse>(s.only(ID_REMOTE_EXEC_RESPONSE)).data.empty());
         }});
    // The server's request becomes a use-device event for the address in its header, with no
    // payload.
    cases.push_back({"server asks the client to use a device",
                     sendRaw(MSG_USE_DEVICE_REQUEST, "", R"("deviceAddress": 9)"),
                     [](const Segment& s) {
                         ASSERT_EQ(s.events.size(), 1u);
                         const auto use = payloadOf<QualifiedAddressPayload>(s.only(ID_USE_DEVICE));
                         EXPECT_EQ(use.address, 9u);
                         EXPECT_EQ(use.connectionId, kId);
                     }});
    cases.push_back({"time in use",
                     sendMessage("MSG_GET_TIME_IN_USE_ACK",
                                 R"({"value1": -5, "value2": 77, "deviceAddress": 4})"),
                     [](const Segment& s) {
                         ASSERT_EQ(s.events.size(), 1u);
                         const auto t =
                             payloadOf<GetTimeInUseAckPayload>(s.only(ID_GET_TIME_IN_USE_ACK));
                         EXPECT_EQ(t.address, 4u);
                         EXPECT_EQ(t.connectionId, kId);
                         EXPECT_EQ(t.value1, -5);
                         EXPECT_EQ(t.value2, 77);
                     }});
    // Seven bytes: one 4-byte value and three bytes of the second.
    cases.push_back(
        {"time in use with one value", sendRaw(MSG_GET_TIME_IN_USE_ACK, "01000000020000"),
         [](const Segment& s) { expectDroppedAsShort(s, MSG_GET_TIME_IN_USE_ACK, 7); }, 1});
}

void addTransferCases(std::vector<ServerMessageCase>& cases) {
    // Every USB transfer result goes to the driver's queue unchanged, with its connection.
    std::string forward;
    // Each of these result types must reach the driver's queue exactly as it came, in the order
    // sent.
    const std::vector<int> types = {19, 21, 23, 27, 29, 31, 32, 34, 37, 60, 71, 73};
    for (int type : types) {
        // All types go in one case, so the check sees one driver record per type and no event.
        forward += (forward.empty() ? "" : ", ") +
                   sendRaw(type, "deadbeef",
                           R"("deviceAddress": 3, "requestTag": 1234605616436508552,
                              "driverContext": [7, 8, 9], "transferParam": 11)");
    }
    cases.push_back({"transfer results for the driver", forward, [types](const Segment& s) {
                         EXPECT_TRUE(s.events.empty());
                         ASSERT_EQ(s.driver.size(), types.size());
                         for (size_t i = 0; i < types.size(); ++i) {
                             const DriverRecord& r = s.driver[i];
                             EXPECT_EQ(r.connectionId, kId);
                             // The record layout expected here: type, transfer parameter in 4
                             // bytes, three 4-byte driver context words, the 8-byte request tag
                             // low byte first, device address, payload length, then the payload.
                             EXPECT_EQ(r.bytes,
                                       (std::vector<uint8_t>{static_cast<uint8_t>(types[i]),
                                                             11,
                                                             0,
                                                             0,
                                                             0,
                                                             7,
                                                             0,
                                                             0,
                                                             0,
                                                             8,
                                                             0,
                                                             0,
                                                             0,
                                                             9,
                                                             0,
                                                             0,
                                                             0,
                                                             0x88,
                                                             0x77,
                                                             0x66,
                                                             0x55,
                                                             0x44,
                                                             0x33,
                                                             0x22,
                                                             0x11,
                                                             3,
                                                             0,
                                                             0,
                                                             0,
                                                             4,
                                                             0,
                                                             0,
                                                             0,
                                                             0xde,
                                                             0xad,
                                                             0xbe,
                                                             0xef}));
                         }
                     }});

    // Device 5 and tag 85 match the request registered in SetUp; the start frame is copied into
    // the ack.
    const std::string isoHeader = R"("deviceAddress": 5, "requestTag": 85, "startFrame": 700)";
    // Each packet is slot length, actual length, status and data. Three 8-byte slots expand into
    // 12 payload bytes of fields, 3 × 12 of descriptors and 3 × 8 of data, 72 in all after the
    // 33-byte header.
    cases.push_back(
        {"packed isochronous result expanded into slots",
         sendMessage("MSG_ISO_TRANSFER_PACKED_ACK",
                     R"({"packets": [[8, 3, 0, "aabbcc"], [8, 0, -18, ""], [8, 5, 0, "0102030405"]],
                         "errorCount": 1, )" +
                         isoHeader + R"(, "driverContext": [4, 5, 6]})"),
         [](const Segment& s) {
             EXPECT_TRUE(s.events.empty());
             ASSERT_EQ(s.driver.size(), 1u);
             const DriverRecord& r = s.driver[0];
             EXPECT_EQ(r.type(), MSG_ISO_TRANSFER_ACK);
             EXPECT_EQ(r.payloadLength(), 12u + 36u + 24u);
             ASSERT_EQ(r.bytes.size(), 33u + 72u);
             EXPECT_EQ(r.u32(5), 4u);     // driver context kept
             EXPECT_EQ(r.u32(17), 85u);   // request tag kept
             EXPECT_EQ(r.u32(33), 8u);    // result
             EXPECT_EQ(r.u32(37), 1u);    // error count
             EXPECT_EQ(r.u32(41), 700u);  // start frame
             // The second descriptor starts 12 bytes past 45; its status, 8 bytes further on,
             // keeps -18.
             EXPECT_EQ(r.u32(45 + 12), 8u);
             EXPECT_EQ(static_cast<int32_t>(r.u32(45 + 12 + 8)), -18);
             // The data slots follow the descriptors at 45 + 36. The third packet's bytes sit in
             // slot 2, 16 bytes in, with the second packet's empty slot between.
             const size_t data = 45 + 36;
             EXPECT_EQ(std::vector<uint8_t>(r.bytes.begin() + data, r.bytes.begin() + data + 3),
                       (std::vector<uint8_t>{0xaa, 0xbb, 0xcc}));
             EXPECT_EQ(
                 std::vector<uint8_t>(r.bytes.begin() + data + 16, r.bytes.begin() + data + 21),
                 (std::vector<uint8_t>{1, 2, 3, 4, 5}));
             EXPECT_EQ(s.logCount("malformed"), 0);
         }});
    // Each of these becomes the same error ack. For example, two slots of 4294967295 bytes add up
    // to more than 32 bits can hold.
    const std::vector<std::pair<std::string, std::string>> malformed = {
        {"negative result", R"("packets": [[8, 1, 0, "aa"]], "result": -1)"},
        {"result beyond the payload", R"("packets": [[8, 1, 0, "aa"]], "result": 1000)"},
        {"descriptors not a whole number", R"("packets": [[8, 3, 0, "aabbcc"]], "result": 2)"},
        {"actual lengths not adding up", R"("packets": [[8, 2, 0, "aabb"], [8, 2, 0, "cc"]])"},
        {"actual length beyond its slot", R"("packets": [[2, 3, 0, "aabbcc"]])"},
        {"no packet", R"("packets": [])"},
        {"slots too large to expand",
         R"("packets": [[4294967295, 1, 0, "aa"], [4294967295, 0, 0, ""]])"},
    };
    for (const auto& [name, args] : malformed) {
        cases.push_back(
            {"packed isochronous result with " + name,
             sendMessage("MSG_ISO_TRANSFER_PACKED_ACK", "{" + args + ", " + isoHeader + "}"),
             expectMalformedIso(700)});
    }
    // Five payload bytes cannot hold the start frame, so the error ack carries 0 there.
    cases.push_back({"packed isochronous result without a start frame",
                     sendRaw(MSG_ISO_TRANSFER_PACKED_ACK, "0000000000",
                             R"("deviceAddress": 5, "requestTag": 85)"),
                     expectMalformedIso(0)});
}

// A configuration descriptor answer: configuration, UAS interface (8/0x62), endpoint, its Bulk-Only
// alternate (8/0x50), and a class-3 interface that happens to carry protocol 0x62.
const std::string kConfigData =
    "0902340002010080fa"
    "090400000208066200"
    "07058102000200"
    "090400010208065000"
    "090401000103006200";

// The control answer kConfigData belongs to; extra adds fields such as status or actualLength.
std::string configAnswer(uint32_t address, const std::string& data, const std::string& extra = "") {
    return sendMessage("MSG_CTRL_TRANSFER_ACK",
                       R"({"bmRequestType": 128, "bRequest": 6, "wValue": 512, "wLength": 255,
                           "deviceAddress": )" +
                           std::to_string(address) + R"(, "data": ")" + data + "\"" +
                           (extra.empty() ? "" : ", " + extra) + "}");
}

// Two hex digits per byte; an odd trailing digit is ignored.
std::vector<uint8_t> unhex(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// The descriptor data reaches the driver unchanged from byte 49, 16 bytes past the 33-byte header,
// and no UASP line is logged.
std::function<void(const Segment&)> expectData(const std::string& hex) {
    return [hex](const Segment& s) {
        EXPECT_TRUE(s.events.empty());
        expectDriverBytes(s, 49, unhex(hex));
        EXPECT_EQ(s.logCount("Skipping UASP"), 0);
    };
}

// Device 5 became a UASP candidate in the device-info case (one configuration, class 8, in use).
void addUaspCases(std::vector<ServerMessageCase>& cases) {
    // Skips the first descriptor's 9 bytes (18 hex digits) and 7 bytes of the next, and writes 50
    // over its 62, so the UAS protocol of the first interface becomes the Bulk-Only one.
    std::string rewritten = kConfigData;
    rewritten.replace(2 * 9 + 14, 2, "50");
    // The default hello claims no UASP support, so for candidate device 5 the UAS interface is
    // rewritten and the skip is logged once. The class-3 interface carrying 0x62 is left alone.
    cases.push_back({"UAS interface of a candidate on a server without UASP",
                     configAnswer(5, kConfigData), [rewritten](const Segment& s) {
                         expectDriverBytes(s, 49, unhex(rewritten));
                         EXPECT_EQ(s.logCount("Skipping UASP for device 5 because server doesnt "
                                              "support it",
                                              wxLOG_Info),
                                   1);
                     }});
    // Device 6 was never announced as a candidate, so its data is left alone.
    cases.push_back({"same answer for a device that is not a candidate",
                     configAnswer(6, kConfigData), expectData(kConfigData)});
    // A device descriptor answer (wValue 256 rather than 512) is not rewritten, even for device 5.
    cases.push_back({"device descriptor answer",
                     sendMessage("MSG_CTRL_TRANSFER_ACK",
                                 R"({"bmRequestType": 128, "bRequest": 6, "wValue": 256,
                                     "deviceAddress": 5, "data": ")" +
                                     kConfigData + "\"}"),
                     expectData(kConfigData)});
    // A failed status leaves the data as it came.
    cases.push_back({"failed configuration answer",
                     configAnswer(5, kConfigData, R"("status": -32)"), expectData(kConfigData)});
    const std::string zeroLength =
        "0902340002010080fa"
        "00"
        "090400000208066200";
    // A descriptor of length 0 ends the walk before the UAS interface that follows it, so nothing
    // is rewritten.
    cases.push_back({"descriptor of length 0 ends the walk", configAnswer(5, zeroLength),
                     expectData(zeroLength)});
    const std::string cut =
        "0902340002010080fa"
        "09040000020806";
    // actualLength is larger than the 16 bytes carried, so the walk stays within those bytes,
    // which hold no whole interface descriptor.
    cases.push_back({"actual length beyond the data carried",
                     configAnswer(5, cut, R"("actualLength": 4096)"), expectData(cut)});
    // actualLength 9 covers only the configuration descriptor, so the interface after it is not
    // rewritten.
    cases.push_back({"actual length shorter than the data",
                     configAnswer(5, kConfigData, R"("actualLength": 9)"),
                     expectData(kConfigData)});
    // Four payload bytes are fewer than the setup packet, yet the message still reaches the driver
    // unchanged from byte 33.
    cases.push_back({"control answer too short for its setup packet",
                     sendRaw(MSG_CTRL_TRANSFER_ACK, "80060002", R"("deviceAddress": 5)"),
                     [](const Segment& s) {
                         expectDriverBytes(s, 33, {0x80, 6, 0, 2});
                     }});
    // State 0 at the same address ends device 5's candidacy, so the next answer is not rewritten.
    cases.push_back({"device gone: no longer a candidate",
                     sendMessage("MSG_DEVICE_INFO", deviceArgs(5, 8, 0)),
                     [](const Segment& s) { EXPECT_EQ(s.count(ID_DEVICE_INFO), 1u); }});
    cases.push_back(
        {"answer after the device went", configAnswer(5, kConfigData), expectData(kConfigData)});
}

void addUnhandledCases(std::vector<ServerMessageCase>& cases) {
    // 99 has no handler. expectProtocolError accepts the line being held when an earlier protocol
    // error of this connection was already logged.
    cases.push_back({"type without a handler", sendRaw(99, "00"),
                     [](const Segment& s) {
                         expectNothing(s);
                         expectProtocolError(s, "(VProtocolHandler) no handler function for msg 99",
                                             wxLOG_Error);
                     },
                     1});
    // A server repeating a message it should not send cannot have it logged once per message.
    cases.push_back({"the same type without a handler again", sendRaw(99, "00"),
                     [](const Segment& s) {
                         expectNothing(s);
                         EXPECT_EQ(s.logCount("no handler function"), 0);
                     },
                     1});
    // A short message of a type already reported as short is not logged again either, but it still
    // counts toward the final line.
    cases.push_back({"the same too short type again", sendRaw(MSG_UNBIND_ACK, ""),
                     [](const Segment& s) {
                         expectNothing(s);
                         EXPECT_EQ(s.logCount("too short"), 0);
                     },
                     1});
    // A hello after login has no handler; type 1 is reported like any other.
    cases.push_back({"second hello", sendMessage("MSG_SERVER_HELLO"),
                     [](const Segment& s) {
                         expectNothing(s);
                         expectProtocolError(s, "(VProtocolHandler) no handler function for msg 1",
                                             wxLOG_Error);
                     },
                     1});
}

void addConfigCases(std::vector<ServerMessageCase>& cases) {
    // Every configuration field; the payloadLength below cuts the message to test which trailing
    // fields are read.
    const std::string all =
        R"("serverName": "Lab Hub", "serverSerial": "SER-2", "farReachAvailable": 1,
           "farReachEnabled": 1, "farReachId": "0102030405060708090a0b0c0d0e0f10",
           "farReachPin": 1234, "farReachAuthorized": 2)";
    struct Length {
        std::string payloadLength;
        bool farReach, pin;
    };
    // The full message reads everything. At 186 the far-reach fields are missing, from 187 they
    // are read, and the pin and authorization need 192, so 191 stops one short.
    for (const Length& l : std::vector<Length>{{"", true, true},
                                               {"186", false, false},
                                               {"187", true, false},
                                               {"191", true, false},
                                               {"192", true, true}}) {
        cases.push_back(
            {"server configuration" + (l.payloadLength.empty() ? "" : " of " + l.payloadLength),
             sendMessage(
                 "MSG_SERVER_CONFIG_CHANGED",
                 "{" + all +
                     (l.payloadLength.empty() ? "" : ", \"payloadLength\": " + l.payloadLength) +
                     "}"),
             [l](const Segment& s) {
                 ASSERT_EQ(s.events.size(), 1u);
                 const auto c =
                     payloadOf<ServerConfigChangedEvent>(s.only(ID_SERVER_CONFIG_CHANGED));
                 EXPECT_EQ(c.connectionId, kId);
                 EXPECT_EQ(c.serverName, "Lab Hub");
                 EXPECT_EQ(c.serverSerial, "SER-2");
                 EXPECT_EQ(c.farReachAvailable, l.farReach);
                 EXPECT_EQ(c.farReachEnabled, l.farReach);
                 EXPECT_EQ(c.farReachId[0], l.farReach ? 1 : 0);
                 EXPECT_EQ(c.farReachId[15], l.farReach ? 0x10 : 0);
                 EXPECT_EQ(c.farReachPin, l.pin ? 1234u : 0u);
                 EXPECT_EQ(c.farReachAuthorized, l.pin ? 2 : 0);
             }});
    }
    // 164 bytes do not reach the serial, so the change is dropped as short.
    cases.push_back(
        {"server configuration without its serial",
         sendMessage("MSG_SERVER_CONFIG_CHANGED", R"({"payloadLength": 164})"),
         [](const Segment& s) { expectDroppedAsShort(s, MSG_SERVER_CONFIG_CHANGED, 164); }, 1});
    // The event carries the empty name, while the connection keeps its previous one, which the
    // test checks after run().
    cases.push_back(
        {"server configuration with an empty name",
         sendMessage("MSG_SERVER_CONFIG_CHANGED", R"({"serverName": ""})"), [](const Segment& s) {
             const auto c = payloadOf<ServerConfigChangedEvent>(s.only(ID_SERVER_CONFIG_CHANGED));
             EXPECT_EQ(c.serverName, "");
         }});
}

// ---- the run ------------------------------------------------------------------------------------

class ProtocolHandlerServerMessagesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Clears reports from earlier tests so the check at the end of run() sees only this run's.
        test::resetAssertionReports();
        // The request the packed isochronous results answer: three packets of 8 bytes.
        driver.addWaitingIsoRequest(kId, 5, 85, IsoRequestShape{3, 24});
    }

    // Runs the cases against one connection to a fake server with `hello`, in lock step.
    void run(const std::vector<ServerMessageCase>& cases, const std::string& hello = "{}") {
        // Each case is followed by a marker text and a wait for the client's request, so the
        // server starts the next case only after the main thread has collected this one. The
        // closing sleep 0 is there because every element is followed by a comma.
        std::string script = R"({"hello": )" + hello + R"(, "after_login": [)";
        for (size_t i = 0; i < cases.size(); ++i) {
            script += cases[i].actions + ", " +
                      sendMessage("MSG_SERVER_TEXT_REPLY", R"({"text": ")" + std::string(kMark) +
                                                               std::to_string(i) + "\"}") +
                      R"(, {"wait_for": {"type": 78}, "timeout": 20}, )";
        }
        script += R"({"sleep": 0}]})";
        port = server.start(script);
        ASSERT_NE(port, 0) << server.log();

        // One Segment per marker, in case order.
        std::vector<Segment> segments;
        size_t eventsSeen = 0;
        size_t driverSeen = 0;
        size_t logsSeen = 0;
        test::EventTap* tap = nullptr;  // the callback below runs only once the tap exists
        test::EventTap recorder(
            {ID_DEVICE_INFO, ID_BIND_ACK, ID_BIND_DEFERRED, ID_UNBIND_ACK,
             ID_DISPLAY_COALESCABLE_MESSAGE_BOX, ID_DISPLAY_SINGLE_MESSAGE_BOX,
             ID_SERVER_CONFIG_CHANGED, ID_START_SERVER_ADMIN, ID_REMOTE_EXEC_RESPONSE,
             ID_LIST_REVERSE_CLIENTS_ACK, ID_USE_DEVICE, ID_SERVER_TEXT_REPLY,
             ID_GET_TIME_IN_USE_ACK},
            [&](const wxThreadEvent& event) {
                // Only marker replies close a segment; other text replies are ordinary events of
                // the case.
                if (event.GetId() != ID_SERVER_TEXT_REPLY || !event.GetString().StartsWith(kMark)) {
                    return;
                }
                auto& events = tap->events();
                Segment segment;
                // The marker is the last event tapped, so i + 1 leaves it out; events before
                // eventsSeen were handed to earlier segments.
                for (size_t i = eventsSeen; i + 1 < events.size(); ++i) {
                    segment.events.push_back(std::move(events[i]));
                }
                eventsSeen = events.size();
                // Only records after those already handed out belong to this case.
                const auto driverRecords = driver.records();
                segment.driver.assign(driverRecords.begin() + driverSeen, driverRecords.end());
                driverSeen = driverRecords.size();
                const auto logRecords = logs.records();
                segment.logs.assign(logRecords.begin() + logsSeen, logRecords.end());
                logsSeen = logRecords.size();
                segments.push_back(std::move(segment));
                // Asks the server for its next case; the script waits for this request.
                postAppEvent(ID_SERVER_TEXT_REQUEST, AddressConnIdStringPayload(0, kId, ""));
            });
        tap = &recorder;
        test::HandlerConnections connections(app, slot);
        // A server of the user's own list: its texts are shown up to the bound of every server's.
        connections.connect(kId, "127.0.0.1", port, QueueBudget::Kind::manual);
        // Waits until every marker has arrived; on timeout the segments collected so far are still
        // checked.
        const bool done = test::pumpUntil([&] { return segments.size() == cases.size(); }, 60s);
        EXPECT_TRUE(done) << segments.size() << " of " << cases.size() << " cases\n"
                          << server.log();
        for (size_t i = 0; i < segments.size(); ++i) {
            SCOPED_TRACE(cases[i].name);
            cases[i].check(segments[i]);
        }
        // The name is read before closing, so the test can see that the empty name of the last
        // case did not replace it.
        if (Connection* connection = connections.find(kId)) {
            lastServerName = connection->serverName();
        }
        EXPECT_TRUE(connections.closeAll());
        // Runs after closeAll, since held protocol errors are counted in a line at the
        // connection's end.
        expectProtocolErrorsCounted(cases);
        EXPECT_EQ(driver.emptyMessages(), 0);
        // No handler reported a payload it could not read during the run.
        EXPECT_TRUE(test::assertionReports().empty());
    }

    // The connection's protocol errors: the first was logged at once, the others are counted in
    // one line at its end (none reached their minute).
    void expectProtocolErrorsCounted(const std::vector<ServerMessageCase>& cases) {
        // For example, with 5 errors the first is logged at once and a single line reports "the
        // latest of 4 such lines".
        int errors = 0;
        for (const ServerMessageCase& c : cases) {
            errors += c.protocolErrors;
        }
        int counted = 0;
        for (const auto& record : logs.records()) {
            counted +=
                record.text.find(" such lines since the last one logged") != std::string::npos ? 1
                                                                                               : 0;
        }
        // One error or none gives no counting line.
        EXPECT_EQ(counted, errors > 1 ? 1 : 0);
        if (errors > 1) {
            EXPECT_EQ(logs.count("(the latest of " + std::to_string(errors - 1) + " such lines"),
                      1);
        }
    }

    test::ConnTestApplication app{{{"/Transport/PingInterval", "100"}}};
    test::LogCapture logs;
    test::FakeServer server;
    test::RecordingDriver driver;
    DriverSlot slot{&driver};
    int port = 0;
    wxString lastServerName;
};

// The cases share one connection, in this order. The UASP cases rely on the device-info case
// having run first, and the host-and-port texts rely on run() setting port.
TEST_F(ProtocolHandlerServerMessagesTest, EachServerMessageReachesTheMainThreadAsItsEvent) {
    std::vector<ServerMessageCase> cases;
    addDeviceInfoCases(cases);
    addBindCases(cases);
    addTextCases(cases, port);
    addServerTextBoundCases(cases);
    addAnswerCases(cases);
    addTransferCases(cases);
    addUaspCases(cases);
    addUnhandledCases(cases);
    addConfigCases(cases);
    run(cases);
    // The empty name of the last configuration change kept the one before it.
    EXPECT_EQ(lastServerName, "Lab Hub");
}

// With uaspSupported in the hello, a candidate's UAS interface reaches the driver as it came.
TEST_F(ProtocolHandlerServerMessagesTest, ServerWithUaspSupportKeepsUasInterfaces) {
    std::vector<ServerMessageCase> cases;
    cases.push_back({"mass-storage device", sendMessage("MSG_DEVICE_INFO", deviceArgs(5, 8, 1)),
                     [](const Segment& s) { EXPECT_EQ(s.count(ID_DEVICE_INFO), 1u); }});
    cases.push_back(
        {"configuration answer", configAnswer(5, kConfigData), expectData(kConfigData)});
    run(cases, R"({"uaspSupported": 1})");
}

}  // namespace
}  // namespace kt
