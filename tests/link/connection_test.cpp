// A connection over a socket pair whose far end plays the server: login, hello, pings, time
// answers, configuration changes, and closing in every order the threads allow.
#include <gtest/gtest.h>
#include <wx/utils.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <vector>

#include "foundation/records/app_requests.h"
#include "foundation/records/server_records.h"
#include "link/connection_messages.h"
#include "link/protocol_handler.h"
#include "support/connection_socket_peer.h"
#include "support/connection_test_support.h"
#include "wx_test_environment.h"

namespace kt {
namespace {

using namespace std::chrono_literals;
using test::helloMessage;
using test::HelloSpec;
using test::PeerFrame;
using test::pumpFor;
using test::pumpUntil;
using test::rawMessage;

constexpr uint16_t kId = 7;

class ConnectionTest : public ::testing::Test {
  protected:
    void SetUp() override { test::resetAssertionReports(); }
    void TearDown() override {
        EXPECT_TRUE(test::assertionReports().empty()) << test::assertionReports().front();
    }

    // A connection over a fresh socket pair; `connected` false leaves it for the connect thread.
    Connection& open(uint16_t id = kId, bool connected = true) {
        test::SocketPair pair;
        EXPECT_TRUE(pair.make());
        // An earlier connection keeps its server: a peer closed under it would end it on its own.
        if (peer) {
            earlierPeers.push_back(std::move(peer));
        }
        peer = std::make_unique<test::PeerSocket>(pair.peer);
        transport = std::make_shared<test::SocketPairTransport>(pair.client, app, connected);
        return manager.add(id, transport, app);
    }

    Connection& openStarted(uint16_t id = kId) {
        Connection& connection = open(id);
        manager.startConnected(connection);
        PeerFrame login;
        EXPECT_TRUE(peer->readFrame(login));
        EXPECT_EQ(login.type, MSG_LOGIN);
        return connection;
    }

    // Sends the hello and waits until the connection is logged in.
    void logIn(Connection& connection, const HelloSpec& spec = HelloSpec()) {
        ASSERT_TRUE(peer->writeMessage(helloMessage(spec)));
        ASSERT_TRUE(pumpUntil([&] { return connection.state() == kStateLoggedIn; }));
    }

    // Waits, without dispatching anything, until an event is queued.
    static bool waitForQueuedEvent(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!wxTheApp->HasPendingEvents()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    static wxThreadEvent closeEvent(int target) {
        wxThreadEvent event(wxEVT_THREAD, ID_CLOSE_CONNECTION);
        event.SetInt(target);
        return event;
    }

    test::ConnTestApplication app{
        {{"/Transport/PingInterval", "1"}, {"/Transport/PingTimeout", "3"}}};
    test::LogCapture logs;
    test::TestManager manager;
    std::unique_ptr<test::PeerSocket> peer;
    std::vector<std::unique_ptr<test::PeerSocket>> earlierPeers;
    std::shared_ptr<test::SocketPairTransport> transport;
};

TEST_F(ConnectionTest, LogsInTakesHelloCreatesHandlerAndClosesInOrder) {
    Connection& connection = open();
    EXPECT_EQ(connection.state(), kStateCreated);
    manager.startConnected(connection);

    PeerFrame login;
    ASSERT_TRUE(peer->readFrame(login));
    EXPECT_EQ(login.type, MSG_LOGIN);  // the first frame, before any ping
    EXPECT_EQ(login.bytes.size(), 161u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&login.bytes[33])),
              loginUserDescription().utf8_string());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&login.bytes[97])),
              wxGetHostName().utf8_string());

    logIn(connection);
    PeerFrame ready;
    ASSERT_TRUE(peer->readUntilType(MSG_CLIENT_READY, ready));
    EXPECT_EQ(ready.bytes.size(), 33u);
    for (uint8_t skipped : peer->skipped()) {
        EXPECT_EQ(skipped, MSG_PING);
    }
    ProtocolHandler* handler = connection.protocolHandler();
    ASSERT_NE(handler, nullptr);
    EXPECT_TRUE(handler->requestHandlersBound());

    ASSERT_TRUE(pumpUntil([&] { return manager.states(kId).size() >= 2; }));
    EXPECT_EQ(manager.states(kId), (std::vector<int>{kStateConnected, kStateLoggedIn}));
    const ConnectionEvent& in = manager.events().back();
    EXPECT_EQ(in.serverName, "peer-server");
    EXPECT_EQ(in.serverSerial, "SERIAL-0001");
    EXPECT_EQ(in.hostname, "peerhost");
    EXPECT_EQ(in.interfaceName, "eth7");
    EXPECT_EQ(in.uuid[3], 0xA5);
    EXPECT_EQ(in.serverMajor, 6);
    EXPECT_EQ(in.serverMinor, 1);
    EXPECT_EQ(in.serverRevision, 2);
    EXPECT_TRUE(in.remoteAdmin);
    EXPECT_TRUE(in.farReachAvailable);
    EXPECT_EQ(in.farReachPin, 0x01020304u);
    EXPECT_EQ(in.farReachAuthorized, 9);
    EXPECT_EQ(in.host, "127.0.0.1");
    EXPECT_EQ(in.port, 17600);
    EXPECT_FALSE(in.secure);
    EXPECT_FALSE(in.error);
    EXPECT_NEAR(static_cast<double>(in.connectedTime), static_cast<double>(wxGetLocalTime()), 5);
    EXPECT_TRUE(connection.uaspSupported());

    // A second hello goes to the handler, which has no function for it.
    ASSERT_TRUE(peer->writeMessage(helloMessage(HelloSpec())));
    ASSERT_TRUE(
        pumpUntil([&] { return logs.count("(VProtocolHandler) no handler function for msg 1"); }));

    ASSERT_TRUE(manager.closeAndWait(kId));
    EXPECT_EQ(manager.states(kId).back(), kStateClosed);
    EXPECT_EQ(manager.countState(kId, kStateClosed), 1);
    EXPECT_TRUE(peer->seesEndOfStream(2000));
    EXPECT_EQ(transport->freeSslCalls(), 1);
}

TEST_F(ConnectionTest, WrongProtocolVersionStaysOpenWithoutHandler) {
    Connection& connection = openStarted();
    HelloSpec v7;
    v7.version = 7;
    logIn(connection, v7);
    EXPECT_EQ(logs.count("Protocol version 7 is not handled. You need to upgrade your client AND "
                         "server. Please visit ",
                         wxLOG_Error),
              1);
    EXPECT_EQ(connection.protocolHandler(), nullptr);
    EXPECT_TRUE(connection.serverName().empty());  // nothing of the hello is taken
    EXPECT_EQ(connection.serverSerial(), "server-key");

    // Time requests are still answered, pings still sent, and a later hello is ignored.
    ASSERT_TRUE(peer->writeMessage(rawMessage(MSG_TIME_REQUEST, 0)));
    ASSERT_TRUE(peer->writeMessage(helloMessage(HelloSpec())));
    PeerFrame reply;
    ASSERT_TRUE(peer->readUntilType(MSG_TIME_REPLY, reply));
    PeerFrame ping;
    ASSERT_TRUE(peer->readUntilType(MSG_PING, ping, 3000));
    pumpFor(300ms);
    EXPECT_EQ(connection.protocolHandler(), nullptr);
    for (uint8_t type : peer->skipped()) {
        EXPECT_NE(type, MSG_CLIENT_READY);
    }
    EXPECT_EQ(manager.countState(kId, kStateLoggedIn), 1);
    ASSERT_TRUE(manager.closeAndWait(kId));
}

TEST_F(ConnectionTest, TimeRequestAnsweredBeforeHelloWithCurrentTime) {
    openStarted();
    ASSERT_TRUE(peer->writeMessage(rawMessage(MSG_TIME_REQUEST, 0)));
    PeerFrame reply;
    ASSERT_TRUE(peer->readUntilType(MSG_TIME_REPLY, reply));
    ASSERT_EQ(reply.bytes.size(), 37u);
    EXPECT_EQ(reply.payloadLength, 4u);
    EXPECT_NEAR(static_cast<double>(test::le32(&reply.bytes[33])),
                static_cast<double>(std::time(nullptr)), 2);
    ASSERT_TRUE(manager.closeAndWait(kId));
}

TEST_F(ConnectionTest, ShortHelloIsIgnoredAndALaterHelloLogsIn) {
    Connection& connection = openStarted();
    HelloSpec shortHello;
    shortHello.payloadLength = 186;
    ASSERT_TRUE(peer->writeMessage(helloMessage(shortHello)));
    pumpFor(300ms);
    EXPECT_EQ(connection.state(), kStateConnected);
    logIn(connection);
    EXPECT_NE(connection.protocolHandler(), nullptr);
    ASSERT_TRUE(manager.closeAndWait(kId));
}

TEST_F(ConnectionTest, HelloWithoutOptionalFieldsAndEmptyNameKeepsOldValues) {
    Connection& connection = openStarted();
    HelloSpec bare;
    bare.serverName = "";
    bare.payloadLength = 187;
    logIn(connection, bare);
    const ServerFields fields = connection.fields();
    EXPECT_TRUE(fields.serverName.empty());
    EXPECT_EQ(fields.serverSerial, "SERIAL-0001");
    EXPECT_FALSE(fields.remoteAdmin);
    EXPECT_TRUE(fields.hostname.empty());
    EXPECT_FALSE(fields.farReachAvailable);
    EXPECT_FALSE(fields.uaspSupported);
    ASSERT_TRUE(manager.closeAndWait(kId));
}

// The ping interval is the whole configured value and at least one second.
TEST_F(ConnectionTest, PingIntervalIsWholeValueAtLeastOneSecond) {
    const struct {
        const char* configured;
        int seconds;
    } cases[] = {{nullptr, 3}, {"0", 1}, {"-4", 1}, {"2", 2}, {"256", 256}, {"512", 512}};
    for (const auto& c : cases) {
        test::ConnTestApplication settings;
        if (c.configured != nullptr) {
            settings.set("/Transport/PingInterval", c.configured);
        }
        test::SocketPair pair;
        ASSERT_TRUE(pair.make());
        test::PeerSocket far(pair.peer);
        DriverSlot driver;
        Connection connection(9, std::make_shared<test::SocketPairTransport>(pair.client, settings),
                              "k", settings, driver);
        EXPECT_EQ(connection.pingIntervalSeconds(), c.seconds) << c.configured;
        EXPECT_EQ(connection.pingTimeoutSeconds(), 10);
    }
}

TEST_F(ConnectionTest, IntervalZeroDoesNotFloodTheServer) {
    app.set("/Transport/PingInterval", "0");
    app.set("/Transport/PingTimeout", "100");
    openStarted();
    int pings = 0;
    const auto end = std::chrono::steady_clock::now() + 2500ms;
    PeerFrame frame;
    while (std::chrono::steady_clock::now() < end && peer->readFrame(frame, 1500)) {
        pings += frame.type == MSG_PING ? 1 : 0;
    }
    EXPECT_GE(pings, 2);
    EXPECT_LE(pings, 4);
    ASSERT_TRUE(manager.closeAndWait(kId));
}

TEST_F(ConnectionTest, SilentServerIsClosedByPingTimeout) {
    app.set("/Transport/PingTimeout", "2");
    Connection& connection = openStarted();
    logIn(connection);
    const auto lastMessage = std::chrono::steady_clock::now();
    ASSERT_TRUE(pumpUntil([&] { return manager.deleted(kId); }, 10s));
    const auto elapsed = std::chrono::steady_clock::now() - lastMessage;
    EXPECT_GE(elapsed, 1s);  // whole clock seconds, compared once per interval
    EXPECT_LE(elapsed, 5s);
    EXPECT_EQ(manager.closeRequests(), std::vector<int>{kId});
    EXPECT_EQ(logs.count("Server ping timeout, shutting down connection 7...", wxLOG_Message), 1);
    EXPECT_TRUE(peer->seesEndOfStream(2000));
}

// A server found by a lookup has a short while to log in: one that says nothing is closed at its
// deadline, with one line, long before any ping timeout; one that logs in in time stays, and so
// does a silent server without a deadline (the user's own).
TEST_F(ConnectionTest, ServerThatDoesNotLogInWithinItsDeadlineIsClosed) {
    app.set("/Transport/PingInterval", "60");
    app.set("/Transport/PingTimeout", "120");
    Connection& silent = open(1);
    silent.setLoginDeadline(400ms);
    const auto started = std::chrono::steady_clock::now();
    manager.startConnected(silent);
    PeerFrame login;
    ASSERT_TRUE(peer->readFrame(login));
    test::PeerSocket& silentPeer = *peer;

    // The test's own steps to this one's login take milliseconds, far more on a busy machine:
    // its deadline leaves them room, and the test waits past it.
    Connection& prompt = open(2);
    prompt.setLoginDeadline(2s);
    const auto promptBy = std::chrono::steady_clock::now() + 2s;
    manager.startConnected(prompt);
    ASSERT_TRUE(peer->readFrame(login));
    logIn(prompt);

    Connection& own = open(3);
    manager.startConnected(own);

    ASSERT_TRUE(pumpUntil([&] { return manager.deleted(1); }, 10s));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms);
    EXPECT_TRUE(silentPeer.seesEndOfStream(2000));
    ASSERT_TRUE(
        pumpUntil([&] { return std::chrono::steady_clock::now() > promptBy + 600ms; }, 10s));
    EXPECT_EQ(manager.closeRequests(), std::vector<int>{1});
    EXPECT_FALSE(manager.deleted(2));
    EXPECT_FALSE(manager.deleted(3));
    EXPECT_EQ(logs.count("Server at 127.0.0.1:17600 did not log in within 400 ms, shutting down "
                         "connection 1...",
                         wxLOG_Message),
              1);
    ASSERT_TRUE(manager.closeAndWait(2));
    ASSERT_TRUE(manager.closeAndWait(3));
}

TEST_F(ConnectionTest, VanishedServerIsClosedByPingTimeout) {
    app.set("/Transport/PingTimeout", "2");
    Connection& connection = openStarted();
    logIn(connection);
    peer->closeNow();
    ASSERT_TRUE(pumpUntil([&] { return manager.deleted(kId); }, 10s));
    EXPECT_EQ(manager.countState(kId, kStateClosed), 1);
}

TEST_F(ConnectionTest, ServerThatStopsReadingStillClosesPromptly) {
    app.set("/Transport/PingTimeout", "100");
    Connection& connection = openStarted();
    std::mt19937 random(42);
    for (int i = 0; i < 16; ++i) {
        Message bulk = Message::create(MSG_CUSTOM_EVENT, 256 * 1024);
        for (size_t at = 0; at < bulk.payloadLength(); ++at) {
            bulk.payload()[at] = static_cast<uint8_t>(random());  // LZ4 cannot shrink it
        }
        connection.sendMessage(std::move(bulk));
    }
    pumpFor(300ms);  // the sender is now blocked in a write nobody reads
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(manager.closeAndWait(kId, 5s));
    EXPECT_LE(std::chrono::steady_clock::now() - begin, 3s);
}

// Senders write what the socket takes at once and leave the rest to the sender thread: no caller
// waits for a server that stops reading, and every frame arrives whole and in order, however
// the writes were cut.
TEST_F(ConnectionTest, SendingNeverWaitsForTheServerAndKeepsFramesWholeAndInOrder) {
    app.set("/Transport/PingTimeout", "100");
    Connection& connection = openStarted();
    std::mt19937 random(7);
    std::vector<std::vector<uint8_t>> sent;
    std::vector<Message> messages;
    for (uint32_t i = 0; i < 24; ++i) {
        // Big ones overflow the socket; small ones come between them.
        const size_t size = i % 3 == 2 ? 40 : 96 * 1024 + i;
        Message message = Message::create(MSG_CUSTOM_EVENT, static_cast<uint32_t>(size));
        message.setDeviceAddress(i);
        for (size_t at = 0; at < size; ++at) {
            message.payload()[at] = static_cast<uint8_t>(random());  // LZ4 cannot shrink it
        }
        sent.emplace_back(message.data(), message.data() + message.size());
        messages.push_back(std::move(message));
    }
    // The server reads nothing until every message is handed over: a caller that waited for it
    // would wait for ever. The bound is a hang guard.
    const auto begin = std::chrono::steady_clock::now();
    for (Message& message : messages) {
        connection.sendMessage(std::move(message));
    }
    EXPECT_LE(std::chrono::steady_clock::now() - begin, 20s);
    for (uint32_t i = 0; i < sent.size(); ++i) {
        PeerFrame frame;
        ASSERT_TRUE(peer->readUntilType(MSG_CUSTOM_EVENT, frame)) << "message " << i;
        EXPECT_EQ(frame.deviceAddress, i);
        EXPECT_TRUE(frame.bytes == sent[i]) << "message " << i;
    }
}

// The receiver holds the life-cycle mutex while it waits for the main thread to create the
// handler; a close that comes first must end that wait, and the late creation request must
// create nothing.
TEST_F(ConnectionTest, CloseWhileHelloWaitsForMainThread) {
    Connection& connection = openStarted();
    pumpFor(50ms);
    ASSERT_TRUE(peer->writeMessage(helloMessage(HelloSpec())));
    ASSERT_TRUE(waitForQueuedEvent(5s));  // the creation request, not yet dispatched
    std::this_thread::sleep_for(100ms);

    wxThreadEvent close = closeEvent(kId);
    const auto begin = std::chrono::steady_clock::now();
    connection.handleClose(close);  // before the creation request is dispatched
    ASSERT_TRUE(pumpUntil([&] { return manager.deleted(kId); }, 5s));
    EXPECT_LE(std::chrono::steady_clock::now() - begin, 3s);
    EXPECT_EQ(manager.countState(kId, kStateLoggedIn), 0);
    EXPECT_EQ(manager.countState(kId, kStateClosed), 1);
    PeerFrame frame;
    while (peer->readFrame(frame, 500)) {
        EXPECT_NE(frame.type, MSG_CLIENT_READY);
    }
}

// Ping timeout, delayed close and close-all can coincide: one shutdown, one Closed event.
TEST_F(ConnectionTest, SeveralCloseEventsShutDownOnce) {
    Connection& connection = openStarted();
    logIn(connection);
    Connection& other = open(8);
    manager.startConnected(other);
    postAppEventInt(ID_CLOSE_CONNECTION, -1);
    postAppEventInt(ID_CLOSE_CONNECTION, kId);
    postAppEventInt(ID_CLOSE_CONNECTION, kId);
    ASSERT_TRUE(pumpUntil([&] { return manager.deleted(kId) && manager.deleted(8); }));
    pumpFor(200ms);
    EXPECT_EQ(manager.countState(kId, kStateClosed), 1);
    EXPECT_EQ(manager.countState(8, kStateClosed), 1);
    EXPECT_EQ(manager.closeRequests(), (std::vector<int>{-1, kId, kId}));
}

TEST_F(ConnectionTest, CloseForAnotherConnectionIsPassedOnAndIgnored) {
    Connection& connection = openStarted();
    wxThreadEvent close = closeEvent(kId + 1);
    connection.handleClose(close);
    EXPECT_TRUE(close.GetSkipped());
    pumpFor(200ms);
    EXPECT_EQ(manager.countState(kId, kStateClosed), 0);
    // Not closing either: a closing connection posts nothing for a configuration change.
    const size_t before = manager.events().size();
    ServerConfigChangedEvent change;
    change.connectionId = kId;
    postAppEvent(ID_SERVER_CONFIG_CHANGED, change);
    EXPECT_TRUE(pumpUntil([&] { return manager.events().size() == before + 1; }));
    ASSERT_TRUE(manager.closeAndWait(kId));
}

TEST_F(ConnectionTest, CloseDuringConnectNeitherHangsNorStarts) {
    for (int delayMs : {0, 5, 30, 300}) {
        Connection& connection = open(kId, false);
        transport->setConnectBehaviour(std::chrono::milliseconds(delayMs), wxString());
        connection.startConnectThread();
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs / 2));
        wxThreadEvent close = closeEvent(kId);
        connection.handleClose(close);
        ASSERT_TRUE(pumpUntil([&] { return manager.deleted(kId); }, 5s)) << delayMs;
        // When the connect won the race the connection started before the close and may have
        // sent its login and a ping; nothing else ever goes out, and nothing after the shutdown.
        PeerFrame frame;
        while (peer->readFrame(frame, 300)) {
            EXPECT_TRUE(frame.type == MSG_LOGIN || frame.type == MSG_PING)
                << delayMs << ": type " << static_cast<int>(frame.type);
        }
        EXPECT_LE(transport->connectCalls(), 1);
    }
}

TEST_F(ConnectionTest, ConnectErrorSetsFailedAndClosesAfterThreeSeconds) {
    Connection& connection = open(kId, false);
    transport->setConnectBehaviour(0ms, "Could not connect to 127.0.0.1:17600");
    const auto begin = std::chrono::steady_clock::now();
    connection.startConnectThread();
    ASSERT_TRUE(pumpUntil([&] { return manager.deleted(kId); }, 10s));
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(elapsed, 2500ms);
    EXPECT_LE(elapsed, 6s);
    EXPECT_EQ(manager.states(kId), (std::vector<int>{kStateConnecting, kStateClosed}));
    EXPECT_TRUE(manager.events().back().error);
    EXPECT_EQ(manager.closeRequests(), std::vector<int>{kId});
    EXPECT_EQ(logs.count("Could not connect to 127.0.0.1:17600", wxLOG_Message), 1);
}

TEST_F(ConnectionTest, ConnectThreadLogsInAfterConnecting) {
    Connection& connection = open(kId, false);
    connection.startConnectThread();
    PeerFrame login;
    ASSERT_TRUE(peer->readFrame(login));
    EXPECT_EQ(login.type, MSG_LOGIN);
    logIn(connection);
    // The connection's state changes before the manager hears of it.
    ASSERT_TRUE(pumpUntil([&] { return manager.states(kId).size() >= 3; }));
    EXPECT_EQ(manager.states(kId),
              (std::vector<int>{kStateConnecting, kStateConnected, kStateLoggedIn}));
    ASSERT_TRUE(manager.closeAndWait(kId));
}

TEST_F(ConnectionTest, ConfigurationChangeUpdatesFieldsAndKeepsNameWhenEmpty) {
    Connection& connection = openStarted();
    logIn(connection);
    const size_t before = manager.events().size();

    // Readers on other threads while the main thread changes the fields (TSan watches).
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop.load()) {
            (void)connection.serverName().length();
            (void)connection.fields().farReachPin;
            (void)connection.makeConnectionEvent().serverName.length();
        }
    });

    ServerConfigChangedEvent change;
    change.connectionId = kId;
    change.serverName = "renamed";
    change.serverSerial = "ignored-serial";
    change.farReachAvailable = false;
    change.farReachEnabled = true;
    change.farReachId.fill(0x11);
    change.farReachPin = 4242;
    change.farReachAuthorized = 2;
    postAppEvent(ID_SERVER_CONFIG_CHANGED, change);
    change.serverName = "";
    change.farReachPin = 77;
    postAppEvent(ID_SERVER_CONFIG_CHANGED, change);
    change.connectionId = kId + 1;
    change.serverName = "not mine";
    postAppEvent(ID_SERVER_CONFIG_CHANGED, change);
    ASSERT_TRUE(pumpUntil([&] { return manager.events().size() >= before + 2; }));
    pumpFor(100ms);
    stop = true;
    reader.join();

    ASSERT_EQ(manager.events().size(), before + 2);
    EXPECT_EQ(manager.events()[before].serverName, "renamed");
    EXPECT_EQ(manager.events()[before].farReachPin, 4242u);
    EXPECT_EQ(manager.events()[before].serverSerial, "SERIAL-0001");
    EXPECT_EQ(manager.events()[before + 1].serverName, "renamed");
    EXPECT_EQ(manager.events()[before + 1].farReachPin, 77u);
    EXPECT_FALSE(connection.fields().farReachAvailable);
    EXPECT_TRUE(connection.fields().farReachEnabled);
    EXPECT_EQ(connection.fields().farReachId[0], 0x11);
    ASSERT_TRUE(manager.closeAndWait(kId));
}

// A configuration change handled after the close began must post nothing: the record would race
// the shutdown's Closed record and could land after it, bringing the dead server back.
TEST_F(ConnectionTest, ConfigurationChangeWhileClosingPostsNothing) {
    Connection& connection = openStarted();
    logIn(connection);
    const size_t before = manager.events().size();

    wxThreadEvent close = closeEvent(kId);
    connection.handleClose(close);  // the shutdown thread runs from here on
    ServerConfigChangedEvent change;
    change.connectionId = kId;
    change.serverName = "renamed while closing";
    wxThreadEvent changed(wxEVT_THREAD, ID_SERVER_CONFIG_CHANGED);
    changed.SetPayload(change);
    connection.handleServerConfigChanged(changed);
    EXPECT_TRUE(changed.GetSkipped());  // still passed on

    ASSERT_TRUE(pumpUntil([&] { return manager.deleted(kId); }));
    pumpFor(100ms);
    ASSERT_EQ(manager.events().size(), before + 1);
    EXPECT_EQ(manager.events().back().state, kStateClosed);
}

// Messages of random bytes (LZ4 cannot shrink them) that together overfill the socket pair, so
// that the sender is left blocked in a write the server does not read.
void blockTheSender(Connection& connection, std::mt19937& random) {
    for (int i = 0; i < 4; ++i) {
        Message bulk = Message::create(MSG_CUSTOM_EVENT, 512 * 1024);
        for (size_t at = 0; at < bulk.payloadLength(); ++at) {
            bulk.payload()[at] = static_cast<uint8_t>(random());
        }
        connection.sendMessage(std::move(bulk));
    }
}

// What waits for a server that does not read is bounded in bytes: the message that would pass the
// bound closes the connection, once and with one logged reason, and later ones are dropped.
TEST_F(ConnectionTest, SendQueuePastItsBoundClosesTheConnectionOnce) {
    app.set("/Transport/PingTimeout", "100");
    openStarted();
    std::mt19937 random(3);
    std::vector<uint8_t> bytes(1 << 20);
    for (uint8_t& byte : bytes) {
        byte = static_cast<uint8_t>(random());
    }
    // Twice the bound is offered; the sockets hold a few hundred KiB of it at most.
    const int offered = static_cast<int>(2 * Connection::kSendQueueLimitBytes / bytes.size());
    for (int i = 0; i < offered; ++i) {
        Message message = Message::create(MSG_CUSTOM_EVENT, static_cast<uint32_t>(bytes.size()));
        std::memcpy(message.payload(), bytes.data(), bytes.size());
        manager.find(kId)->sendMessage(std::move(message));
    }
    ASSERT_TRUE(pumpUntil([&] { return manager.deleted(kId); }, 10s));
    EXPECT_EQ(manager.closeRequests(), std::vector<int>{kId});
    EXPECT_EQ(logs.count("bytes wait for a server that does not take them, shutting down the "
                         "connection",
                         wxLOG_Error),
              1);
    // What waited when the bound was reached: within one message of the bound.
    unsigned long long waited = 0;
    for (const auto& record : logs.records()) {
        std::sscanf(record.text.c_str(), "Connection 7: %llu bytes wait", &waited);
    }
    EXPECT_LE(waited, Connection::kSendQueueLimitBytes);
    EXPECT_GT(waited + bytes.size() + kMessageHeaderSize, Connection::kSendQueueLimitBytes);
}

// A server asking the time faster than it reads gets one reply waiting, carrying the newest time.
TEST_F(ConnectionTest, TimeRequestsWhileTheSenderWaitsLeaveOneReplyWithTheNewestTime) {
    app.set("/Transport/PingTimeout", "100");
    Connection& connection = openStarted();
    std::mt19937 random(5);
    blockTheSender(connection, random);
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(peer->writeMessage(rawMessage(MSG_TIME_REQUEST, 0)));
    }
    std::this_thread::sleep_for(1100ms);
    const auto later = static_cast<uint32_t>(std::time(nullptr));
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(peer->writeMessage(rawMessage(MSG_TIME_REQUEST, 0)));
    }
    // The hello comes after every request: once it is taken, all of them have been answered.
    logIn(connection);
    std::vector<uint32_t> replies;
    PeerFrame frame;
    while (peer->readFrame(frame, 5000) && frame.type != MSG_CLIENT_READY) {
        if (frame.type == MSG_TIME_REPLY) {
            replies.push_back(test::le32(&frame.bytes[33]));
        }
    }
    ASSERT_EQ(frame.type, MSG_CLIENT_READY);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_GE(replies[0], later);
    ASSERT_TRUE(manager.closeAndWait(kId));
}

// The ping timeout measures whether the server is alive both ways: one that floods requests
// but never reads times out like one that says nothing, however much it sends.
TEST_F(ConnectionTest, ServerThatFloodsButNeverReadsIsClosedByPingTimeout) {
    app.set("/Transport/PingTimeout", "2");
    Connection& connection = openStarted();
    logIn(connection);
    std::mt19937 random(9);
    blockTheSender(connection, random);
    std::atomic<bool> flooding{true};
    std::thread server([&] {
        for (int i = 0; i < 3000 && flooding.load(); ++i) {
            peer->writeMessage(rawMessage(MSG_TIME_REQUEST, 0));
            std::this_thread::sleep_for(3ms);
        }
    });
    const auto begin = std::chrono::steady_clock::now();
    const bool closed = pumpUntil([&] { return manager.deleted(kId); }, 8s);
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    flooding = false;
    server.join();
    ASSERT_TRUE(closed);
    EXPECT_LE(elapsed, 5s);  // the timeout, rounded to whole seconds, plus one interval
    EXPECT_EQ(manager.closeRequests(), std::vector<int>{kId});
    EXPECT_EQ(logs.count("Server ping timeout, shutting down connection 7...", wxLOG_Message), 1);
}

// A sender whose write failed ends the connection even while the server keeps talking (which
// keeps the ping timeout from firing); nothing piles up in its queue meanwhile.
TEST_F(ConnectionTest, FailedSendClosesTheConnectionWhileTheServerKeepsTalking) {
    test::SocketPair pair;
    ASSERT_TRUE(pair.make());
    peer = std::make_unique<test::PeerSocket>(pair.peer);
    transport = std::make_shared<test::SocketPairTransport>(pair.client, app);
    Connection& connection = manager.add(kId, transport, app);
    manager.startConnected(connection);
    PeerFrame login;
    ASSERT_TRUE(peer->readFrame(login));
    logIn(connection);

    ASSERT_EQ(::shutdown(pair.client, SHUT_WR), 0);  // every later send of the client fails
    std::atomic<bool> talking{true};
    std::thread server([&] {
        for (int i = 0; i < 200 && talking.load(); ++i) {
            peer->writeMessage(rawMessage(MSG_TIME_REQUEST, 0));
            std::this_thread::sleep_for(25ms);
        }
    });
    const bool closed = pumpUntil([&] { return manager.deleted(kId); }, 4s);
    talking = false;
    server.join();
    ASSERT_TRUE(closed);
    EXPECT_EQ(manager.closeRequests(), std::vector<int>{kId});
    EXPECT_EQ(manager.states(kId).back(), kStateClosed);
}

TEST_F(ConnectionTest, ServerDebugLevelIsSentAndNotPassedOn) {
    openStarted();
    int seenByOlderHandler = 0;
    struct Older {
        int* seen;
        void on(wxThreadEvent& event) {
            ++*seen;
            event.Skip();
        }
    };
    // Bound before a second connection, so it runs after that connection's handler.
    Older older{&seenByOlderHandler};
    bindAppEvent(ID_SET_SERVER_DEBUG_LEVEL, &Older::on, &older);
    test::SocketPair pair;
    ASSERT_TRUE(pair.make());
    test::PeerSocket otherPeer(pair.peer);
    Connection& other =
        manager.add(8, std::make_shared<test::SocketPairTransport>(pair.client, app), app);
    manager.startConnected(other);

    SetDebugLevelPayload level;
    level.level = 1;
    level.marker = "marker-text";
    postAppEvent(ID_SET_SERVER_DEBUG_LEVEL, level);
    pumpFor(100ms);
    unbindAppEvent(ID_SET_SERVER_DEBUG_LEVEL, &Older::on, &older);
    EXPECT_EQ(seenByOlderHandler, 0);

    PeerFrame frame;  // only the newest connection sends it
    ASSERT_TRUE(otherPeer.readUntilType(MSG_SET_DEBUG_LEVEL, frame));
    EXPECT_EQ(frame.bytes.size(), 66u);
    EXPECT_EQ(frame.bytes[33], 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&frame.bytes[34])), "marker-text");
    ASSERT_TRUE(manager.closeAndWait(8));
    ASSERT_TRUE(manager.closeAndWait(kId));
}

TEST_F(ConnectionTest, CreationRequestForAnotherIdOrWithoutWaiterCreatesNothing) {
    Connection& connection = openStarted();
    wxThreadEvent other(wxEVT_THREAD, ID_CREATE_PROTOCOL_HANDLER);
    other.SetInt(kId + 1);
    connection.handleCreateProtocolHandler(other);
    EXPECT_TRUE(other.GetSkipped());

    wxThreadEvent mine(wxEVT_THREAD, ID_CREATE_PROTOCOL_HANDLER);
    mine.SetInt(kId);
    connection.handleCreateProtocolHandler(mine);  // no receiver waits: a stale request
    EXPECT_FALSE(mine.GetSkipped());
    EXPECT_EQ(connection.protocolHandler(), nullptr);
    ASSERT_TRUE(manager.closeAndWait(kId));
}

// The owner going away deletes a connection that was never closed, even one whose receiver waits
// for the main thread: the destructor must not hang.
TEST_F(ConnectionTest, DeletingAnOpenConnectionEndsEveryThread) {
    openStarted();
    pumpFor(50ms);
    ASSERT_TRUE(peer->writeMessage(helloMessage(HelloSpec())));
    ASSERT_TRUE(waitForQueuedEvent(5s));
    std::this_thread::sleep_for(100ms);
    const auto begin = std::chrono::steady_clock::now();
    manager.destroy(kId);
    EXPECT_LE(std::chrono::steady_clock::now() - begin, 3s);
    pumpFor(100ms);  // the late creation request finds no connection
    EXPECT_TRUE(peer->seesEndOfStream(2000));
}

// Close at every moment of the start-up and hello, many times over (run under TSan and ASan).
TEST_F(ConnectionTest, CloseAtRandomMomentsNeverHangsOrLeaks) {
    std::mt19937 random(7);
    for (int round = 0; round < 40; ++round) {
        const bool viaConnectThread = round % 2 == 0;
        Connection& connection = open(kId, !viaConnectThread);
        if (viaConnectThread) {
            connection.startConnectThread();
        } else {
            manager.startConnected(connection);
        }
        std::thread server([&, helloDelay = random() % 20] {
            std::this_thread::sleep_for(std::chrono::milliseconds(helloDelay));
            peer->writeMessage(helloMessage(HelloSpec()));
        });
        pumpFor(std::chrono::milliseconds(random() % 25));
        postAppEventInt(ID_CLOSE_CONNECTION, round % 3 == 0 ? -1 : kId);
        const bool closed = pumpUntil([&] { return manager.deleted(kId); }, 10s);
        server.join();
        ASSERT_TRUE(closed) << "round " << round;
        EXPECT_EQ(manager.countState(kId, kStateClosed), round + 1);
    }
}

}  // namespace
}  // namespace kt
