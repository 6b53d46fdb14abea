// A connection over the real TCP transport, plain and TLS, against the independent Python fake
// server: login, hello, pings, time answers, a server that stops reading or vanishes, and an
// orderly close. The server's record is the oracle for what went over the wire.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>

#include "link/connection_messages.h"
#include "link/tcp_transport.h"
#include "support/connection_fake_server.h"
#include "support/connection_test_support.h"
#include "wx_test_environment.h"

namespace kt {
namespace {

using namespace std::chrono_literals;
using test::jsonField;
using test::pumpUntil;

constexpr uint16_t kId = 1;

class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        old_ = had_ ? old : "";
        ::setenv(name, value, 1);
    }
    ~ScopedEnv() {
        if (had_) {
            ::setenv(name_, old_.c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

  private:
    const char* name_;
    bool had_;
    std::string old_;
};

class ConnectionFakeServerTest : public ::testing::Test {
  protected:
    void SetUp() override { test::resetAssertionReports(); }

    Connection& connectTo(int port, bool tls = false) {
        auto transport = std::make_shared<TCPTransport>(-1, app, "127.0.0.1", port, tls);
        Connection& connection = manager.add(kId, transport, app);
        connection.startConnectThread();
        return connection;
    }

    int count(int type) const {
        int n = 0;
        for (int t : server.receivedTypes()) {
            n += t == type ? 1 : 0;
        }
        return n;
    }

    test::ConnTestApplication app{
        {{"/Transport/PingInterval", "1"}, {"/Transport/PingTimeout", "3"}}};
    test::LogCapture logs;
    test::TestManager manager;
    test::FakeServer server;
};

constexpr const char kTimeRequestScript[] =
    R"({"hello": {}, "answer_pings": true,
        "after_login": [{"sleep": 0.2}, {"send_message": "MSG_TIME_REQUEST"}]})";

// The round trip the client makes with every server, plain and over TLS with a client certificate.
void expectLoginHelloPingsTimeAndOrderlyClose(test::FakeServer& server, test::TestManager& manager,
                                              Connection& connection) {
    ASSERT_TRUE(pumpUntil([&] { return connection.state() == kStateLoggedIn; }, 15s))
        << server.log();
    const ServerFields fields = connection.fields();
    EXPECT_EQ(fields.serverName, "fake-server");
    EXPECT_EQ(fields.serverSerial, "00000000-0000-0000-0000-00000000fa4e");
    EXPECT_EQ(fields.hostname, "fakehost");
    EXPECT_EQ(fields.interfaceName, "lo");
    EXPECT_EQ(fields.serverMajor, 6);
    EXPECT_EQ(fields.serverMinor, 1);
    EXPECT_EQ(fields.connectionUUID[0], 0x00);
    EXPECT_EQ(fields.connectionUUID[1], 0x11);

    ASSERT_TRUE(server.waitFor(
        [&] {
            return !server.received(MSG_TIME_REPLY).empty() && server.receivedTypes().size() >= 5;
        },
        10s));
    const std::vector<int> types = server.receivedTypes();
    EXPECT_EQ(types.front(), MSG_LOGIN);
    const std::string login = server.received(MSG_LOGIN);
    EXPECT_EQ(jsonField(login, "payloadLength"), "128");
    EXPECT_EQ(jsonField(login, "userDescription"), "alice (alice)");
    EXPECT_EQ(jsonField(login, "hostName"), loginHostName().utf8_string());
    EXPECT_FALSE(server.received(MSG_CLIENT_READY).empty());
    EXPECT_EQ(jsonField(server.received(MSG_CLIENT_READY), "payloadLength"), "0");
    const std::string reply = server.received(MSG_TIME_REPLY);
    EXPECT_EQ(jsonField(reply, "payloadLength"), "4");
    EXPECT_NEAR(std::atof(jsonField(reply, "seconds").c_str()),
                static_cast<double>(std::time(nullptr)), 3);

    ASSERT_TRUE(manager.closeAndWait(kId, 15s));
    EXPECT_EQ(manager.countState(kId, kStateClosed), 1);
    EXPECT_TRUE(server.waitFor([&] { return server.hasEvent("peer-closed"); }, 5s));
    EXPECT_TRUE(test::assertionReports().empty());
}

TEST_F(ConnectionFakeServerTest, PlainLoginHelloPingsTimeAndOrderlyClose) {
    ScopedEnv sudo("SUDO_USER", "alice");
    const int port = server.start(kTimeRequestScript);
    ASSERT_NE(port, 0) << server.log();
    Connection& connection = connectTo(port);
    expectLoginHelloPingsTimeAndOrderlyClose(server, manager, connection);
    EXPECT_GE(count(MSG_PING), 1);
}

TEST_F(ConnectionFakeServerTest, TlsWithClientCertificateLoginHelloPingsTimeAndOrderlyClose) {
    ScopedEnv sudo("SUDO_USER", "alice");
    ASSERT_TRUE(server.makePki()) << test::slurp(server.dir() + "/pki.log");
    const std::string d = server.dir();
    const int port = server.start(kTimeRequestScript,
                                  {"--tls", "--cert", d + "/server.crt", "--key", d + "/server.key",
                                   "--ca", d + "/ca.crt", "--require-client-cert"});
    ASSERT_NE(port, 0) << server.log();
    app.set("/General/SSLCAFile", d + "/ca.crt");
    app.set("/General/SSLClientCert", d + "/client.pem");
    Connection& connection = connectTo(port, true);
    expectLoginHelloPingsTimeAndOrderlyClose(server, manager, connection);
    EXPECT_TRUE(server.hasEvent("tls-established"));
    EXPECT_TRUE(manager.events().front().secure);
}

TEST_F(ConnectionFakeServerTest, WrongVersionKeepsPingingAndAnsweringTime) {
    const int port = server.start(
        R"({"hello": {"protocolVersion": 7}, "after_login": [{"sleep": 0.3},
            {"send_message": "MSG_TIME_REQUEST"}]})");
    ASSERT_NE(port, 0) << server.log();
    Connection& connection = connectTo(port);
    ASSERT_TRUE(pumpUntil([&] { return connection.state() == kStateLoggedIn; }, 15s));
    ASSERT_TRUE(server.waitFor([&] { return count(MSG_PING) >= 3; }, 10s));
    EXPECT_FALSE(server.received(MSG_TIME_REPLY).empty());
    EXPECT_TRUE(server.received(MSG_CLIENT_READY).empty());
    EXPECT_EQ(logs.count("Protocol version 7 is not handled.", wxLOG_Error), 1);
    ASSERT_TRUE(manager.closeAndWait(kId, 15s));
}

TEST_F(ConnectionFakeServerTest, ServerThatStopsReadingDoesNotHoldUpTheClose) {
    app.set("/Transport/PingTimeout", "100");
    const int port = server.start(R"({"hello": {}, "after_login": [{"stop_reading": true}]})");
    ASSERT_NE(port, 0) << server.log();
    Connection& connection = connectTo(port);
    ASSERT_TRUE(pumpUntil([&] { return connection.state() == kStateLoggedIn; }, 15s));
    std::mt19937 random(3);
    for (int i = 0; i < 32; ++i) {
        Message bulk = Message::create(MSG_CUSTOM_EVENT, 256 * 1024);
        for (size_t at = 0; at < bulk.payloadLength(); ++at) {
            bulk.payload()[at] = static_cast<uint8_t>(random());
        }
        connection.sendMessage(std::move(bulk));
    }
    test::pumpFor(500ms);
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(manager.closeAndWait(kId, 10s));
    EXPECT_LE(std::chrono::steady_clock::now() - begin, 5s);
}

// A server that vanishes without a word (its host gone, the cable pulled) leaves the stream open:
// nothing but the ping timeout can notice, and it does.
TEST_F(ConnectionFakeServerTest, VanishedServerIsClosedByPingTimeout) {
    app.set("/Transport/PingTimeout", "2");
    const int port = server.start(
        R"({"hello": {}, "answer_pings": false, "after_login": [{"stop_reading": true}]})");
    ASSERT_NE(port, 0) << server.log();
    Connection& connection = connectTo(port);
    ASSERT_TRUE(pumpUntil([&] { return connection.state() == kStateLoggedIn; }, 15s));
    ASSERT_TRUE(pumpUntil([&] { return manager.deleted(kId); }, 10s));
    EXPECT_EQ(manager.closeRequests(), std::vector<int>{kId});
    EXPECT_EQ(logs.count("Server ping timeout, shutting down connection 1...", wxLOG_Message), 1);
}

// A server that closes its end is noticed by whichever comes first: a ping written into the
// closed stream fails (the sender then closes the connection), or the ping timeout. The pings go
// out every second and the timeout is checked in whole seconds, so which one wins depends on
// where the server's last message fell within its second; either way the connection closes once,
// within the timeout and a ping interval.
TEST_F(ConnectionFakeServerTest, ServerThatClosesItsEndIsClosedWithinThePingTimeout) {
    app.set("/Transport/PingTimeout", "2");
    const int port =
        server.start(R"({"hello": {}, "after_login": [{"sleep": 0.2}, {"close": true}]})");
    ASSERT_NE(port, 0) << server.log();
    Connection& connection = connectTo(port);
    ASSERT_TRUE(pumpUntil([&] { return connection.state() == kStateLoggedIn; }, 15s));
    ASSERT_TRUE(server.waitFor([&] { return server.hasEvent("closed"); }, 10s));
    const auto closed = std::chrono::steady_clock::now();
    ASSERT_TRUE(pumpUntil([&] { return manager.deleted(kId); }, 10s));
    EXPECT_LE(std::chrono::steady_clock::now() - closed, 5s);
    EXPECT_EQ(manager.closeRequests(), std::vector<int>{kId});
    // The receiver reads the orderly end; on a busy machine a ping written later may fail first
    // (the peer's reset), and then that failure is the one line on the stream's end.
    const int endLines =
        logs.count("Connection 1 remotely disconnected gracefully (rx)", wxLOG_Message) +
        logs.count("Connection 1 remotely disconnected abruptly", wxLOG_Message) +
        logs.count("Connection 1 sending msg didnt complete due to error", wxLOG_Message);
    EXPECT_EQ(endLines, 1) << logs.text();
    EXPECT_LE(logs.count("Server ping timeout, shutting down connection 1...", wxLOG_Message), 1);
}

// A TLS connect waits on the connect thread, holding the life-cycle mutex, for the main thread to
// answer the key-password request. Here nothing answers it: the close must still end the wait.
TEST_F(ConnectionFakeServerTest, CloseWhileConnectWaitsForKeyPassword) {
    ASSERT_TRUE(server.makePki()) << test::slurp(server.dir() + "/pki.log");
    const std::string d = server.dir();
    std::ofstream(d + "/client-locked.pem")
        << test::slurp(d + "/client.crt") << test::slurp(d + "/client-encrypted.key");
    app.set("/General/SSLCAFile", d + "/ca.crt");
    app.set("/General/SSLClientCert", d + "/client-locked.pem");
    struct Unanswered {
        int requests = 0;
        void on(wxThreadEvent&) { ++requests; }  // neither answers nor passes it on
    } unanswered;
    bindAppEvent(ID_GET_SSL_PASSWORD, &Unanswered::on, &unanswered);

    connectTo(1, true);
    const bool asked = pumpUntil([&] { return unanswered.requests > 0; }, 10s);
    const auto begin = std::chrono::steady_clock::now();
    const bool closed = manager.closeAndWait(kId, 10s);
    unbindAppEvent(ID_GET_SSL_PASSWORD, &Unanswered::on, &unanswered);
    ASSERT_TRUE(asked);
    ASSERT_TRUE(closed);
    EXPECT_LE(std::chrono::steady_clock::now() - begin, 5s);
    EXPECT_EQ(manager.countState(kId, kStateClosed), 1);
}

TEST_F(ConnectionFakeServerTest, RefusedConnectFailsAndClosesItself) {
    const int port = server.start(R"({"hello": {}})");
    ASSERT_NE(port, 0);
    server.stop();  // nothing listens on the port any more
    connectTo(port);
    ASSERT_TRUE(pumpUntil([&] { return manager.deleted(kId); }, 15s));
    EXPECT_EQ(manager.states(kId), (std::vector<int>{kStateConnecting, kStateClosed}));
    EXPECT_TRUE(manager.events().back().error);
    EXPECT_EQ(logs.count("Could not connect to 127.0.0.1:" + std::to_string(port), wxLOG_Message),
              1);
}

}  // namespace
}  // namespace kt
