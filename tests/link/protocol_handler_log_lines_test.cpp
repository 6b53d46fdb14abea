// What a server's messages make the client log: protocol errors through a limiter of the
// connection's, alerts and messages of servers found by lookups shown cut short, and every such
// line through the connection's share of what all servers may log.
#include <gtest/gtest.h>
#include <wx/log.h>

#include <string>
#include <vector>

#include "foundation/log/server_log_budget.h"
#include "foundation/records/message_box_event.h"
#include "link/protocol_handler.h"
#include "support/connection_socket_peer.h"
#include "support/protocol_handler_support.h"
#include "wx_test_environment.h"

namespace kt {
namespace {

constexpr uint16_t kId = 3;

// A handler on a connection that never starts: its messages are fed by the test.
class ProtocolHandlerLogLinesTest : public ::testing::Test {
  protected:
    ProtocolHandlerLogLinesTest() {
        EXPECT_TRUE(pair.make());
        peer = std::make_unique<test::PeerSocket>(pair.peer);
        connection = std::make_unique<Connection>(
            kId, std::make_shared<test::SocketPairTransport>(pair.client, app), "k", app, slot);
    }
    ~ProtocolHandlerLogLinesTest() override { test::drainEvents(); }

    static Message message(uint8_t type, const std::string& payload) {
        Message m = Message::create(type, static_cast<uint32_t>(payload.size()));
        std::copy(payload.begin(), payload.end(), m.payload());
        return m;
    }
    static Message alert(const std::string& text) {
        return message(MSG_SERVER_ALERT, std::string(32, '\0') + text);
    }

    test::ConnTestApplication app;
    test::SocketPair pair;
    std::unique_ptr<test::PeerSocket> peer;
    DriverSlot slot;
    std::unique_ptr<Connection> connection;
};

std::vector<std::string> shownTexts(test::EventTap& tap) {
    std::vector<std::string> shown;
    for (const auto& event : tap.events()) {
        shown.push_back(test::payloadOf<MessageBoxEvent>(*event).text.utf8_string());
    }
    return shown;
}

// A server repeating protocol errors of every kind (types without a handler, messages too short,
// texts longer than any server may send): the first is logged at once, the others are counted in
// one line, due a minute later or, as here, at the connection's end.
TEST_F(ProtocolHandlerLogLinesTest, ProtocolErrorsFirstAtOnceThenCountedInOneLine) {
    test::LogCapture logs;
    // Text replies are read only while something on the main thread takes them.
    test::EventTap replies({ID_SERVER_TEXT_REPLY});
    ProtocolHandler handler(slot, *connection);
    ASSERT_TRUE(handler.startDispatch());
    for (int round = 0; round < 20; ++round) {
        ASSERT_TRUE(handler.queueMessage(message(static_cast<uint8_t>(200 + round), "")));
        ASSERT_TRUE(handler.queueMessage(message(MSG_UNBIND_ACK, "")));
        ASSERT_TRUE(handler.queueMessage(message(MSG_SERVER_TEXT_REPLY, std::string(70000, 't'))));
    }
    ASSERT_TRUE(test::pumpUntil([&] { return handler.queuedBytes() == 0; }));
    handler.stop();
    test::drainEvents();
    std::vector<std::string> lines;
    for (const auto& record : logs.records()) {
        lines.push_back(std::to_string(record.level) + " " + record.text);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "1 (VProtocolHandler) no handler function for msg 200",
                         "2 Server  (connection 3) sent a text of 70000 bytes in "
                         "MSG_SERVER_TEXT_REPLY; only its first 65536 bytes are kept (the latest "
                         "of 59 such lines since the last one logged; they are logged at most "
                         "once a minute)",
                     }));
}

// The alerts and messages of a server found by a lookup are shown (and so logged) with the first
// bytes of their texts only, marked as cut; the user's own servers' are shown whole. A text no
// longer than any server may send is no protocol error.
TEST_F(ProtocolHandlerLogLinesTest, FoundServersAlertsAndMessagesAreShownCutShort) {
    struct Case {
        QueueBudget::Kind kind;
        std::string alert;
        std::string message;
    };
    const std::string text(2000, 'a');
    const std::string key(2000, 'k');
    const std::string cut = " [cut after 512 of 2000 bytes]";
    const std::string hostPort = " (127.0.0.1:17600)";
    for (const Case& c : {Case{QueueBudget::Kind::found, text.substr(0, 512) + cut,
                               key.substr(0, 512) + cut + hostPort},
                          Case{QueueBudget::Kind::manual, text, key + hostPort}}) {
        SCOPED_TRACE(c.kind == QueueBudget::Kind::found ? "found" : "manual");
        test::LogCapture logs;
        test::EventTap tap({ID_DISPLAY_SINGLE_MESSAGE_BOX, ID_DISPLAY_COALESCABLE_MESSAGE_BOX});
        connection->setServerKind(c.kind);
        {
            ProtocolHandler handler(slot, *connection);
            handler.dispatchMessage(alert(text));
            handler.dispatchMessage(message(MSG_SERVER_MESSAGE, key));
            test::drainEvents();
        }
        EXPECT_EQ(shownTexts(tap), (std::vector<std::string>{c.alert, c.message}));
        EXPECT_TRUE(logs.records().empty()) << logs.records().front().text;
    }
}

// Past the connection's share of what all servers may log in a minute, its alerts are not shown
// and its other lines not logged; they are counted in one line, the first at once, the others
// when the last connection goes.
TEST_F(ProtocolHandlerLogLinesTest, LinesBeyondTheConnectionsShareAreCountedNotLogged) {
    test::LogCapture logs;
    test::EventTap tap({ID_DISPLAY_SINGLE_MESSAGE_BOX});
    ServerLogBudget budget({{3, 3, 0, 0}, {size_t{1} << 20, size_t{1} << 20, 0, 0}});
    {
        ProtocolHandler handler(slot, *connection, DeviceReportBudget::shared(),
                                AppEventQuota::sharedBudget(), budget);
        for (int number = 1; number <= 5; ++number) {
            handler.dispatchMessage(alert("Alert " + std::to_string(number)));
        }
        handler.dispatchMessage(message(MSG_POWER_PORT_ACK, std::string(4, '\0')));
        test::drainEvents();
    }
    EXPECT_EQ(shownTexts(tap), (std::vector<std::string>{"Alert 1", "Alert 2", "Alert 3"}));
    const std::string report = "Servers sent more than the log takes from them: ";
    std::vector<std::string> lines;
    for (const auto& record : logs.records()) {
        lines.push_back(record.text);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{
                         report + "1 line(s) not logged since the last report, the latest of "
                                  "connection 3",
                         report + "2 line(s) not logged since the last report, the latest of "
                                  "connection 3",
                     }));
}

}  // namespace
}  // namespace kt
