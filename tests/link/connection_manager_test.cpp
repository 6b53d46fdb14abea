#include "link/connection_manager.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "foundation/app_events.h"
#include "foundation/log/repeat_log_limiter.h"
#include "foundation/payloads/server_payloads.h"
#include "foundation/records/lookup_records.h"
#include "memory_application.h"
#include "scoped_thread_limit.h"
#include "support/connection_socket_peer.h"
#include "support/connection_test_support.h"
#include "wx_test_environment.h"

namespace kt {
namespace {

// A connected stream that swallows what is sent and delivers nothing until it is closed.
class QuietTransport : public Transport {
  public:
    QuietTransport(Application& app, const wxString& host, int port, bool connected)
        : Transport(app, host, port, false), connected_(connected) {}
    bool isClosed() override { return !connected_; }
    wxString connect() override { return wxString(); }
    void close() override {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        closedCondition_.notify_all();
    }
    wxString getSSLPeerInfo() override { return wxString(); }
    void freeSSL() override {}
    int getLastError() override { return 0; }
    int recv(void*, size_t) override {
        std::unique_lock<std::mutex> lock(mutex_);
        closedCondition_.wait_for(lock, std::chrono::seconds(20), [this] { return closed_; });
        return 0;
    }
    int sslRecv(void* buffer, size_t length) override { return recv(buffer, length); }
    int send(const void*, size_t length) override {
        std::lock_guard<std::mutex> lock(mutex_);
        return closed_ ? -1 : static_cast<int>(length);
    }
    int sslSend(const void* buffer, size_t length) override { return send(buffer, length); }
    int getPeerName(sockaddr*, socklen_t*) override { return -1; }

  private:
    bool connected_;
    std::mutex mutex_;
    std::condition_variable closedCondition_;
    bool closed_ = false;
};

// A socket-pair transport whose peer is at an IPv4 address, as a real socket would say.
class PeerAtTransport : public test::SocketPairTransport {
  public:
    PeerAtTransport(int fd, Application& app, bool connected, const wxString& host, int port,
                    const char* peer)
        : SocketPairTransport(fd, app, connected, host, port), peer_(peer) {}
    int getPeerName(sockaddr* address, socklen_t* length) override {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        if (*length < sizeof in || ::inet_pton(AF_INET, peer_, &in.sin_addr) != 1) {
            return -1;
        }
        std::memcpy(address, &in, sizeof in);
        *length = sizeof in;
        return 0;
    }

  private:
    const char* peer_;
};

// Says whether an orderly exit has begun, as the application does.
class ExitAwareApplication : public test::MemoryApplication {
  public:
    using MemoryApplication::MemoryApplication;
    bool isShuttingDown() const override { return exiting.load(); }
    std::atomic<bool> exiting{false};
};

bool pumpUntil(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::milliseconds(8000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        test::drainEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class ManagerTest : public ::testing::Test {
  protected:
    ManagerTest()
        : app(std::map<wxString, wxString>{{"/Transport/PingInterval", "60"},
                                           {"/Transport/PingTimeout", "120"}}),
          manager(std::make_unique<ConnectionManager>(app, driver, nullptr)) {}

    ~ManagerTest() override {
        if (manager) {
            postAppEventInt(ID_CLOSE_CONNECTION, -1);
            pumpUntil([this] { return manager->connectionIds().empty(); });
            manager.reset();
        }
        test::drainEvents();
    }

    void report(const wxString& key, const wxString& host, int port, bool connected = true) {
        LookupStateChangePayload found;
        found.transport = std::make_shared<QuietTransport>(app, host, port, connected);
        found.key = key;
        postAppEvent(ID_SERVER_FOUND, found);
        test::drainEvents();
    }

    void closeAndForget(uint16_t id) {
        postAppEventInt(ID_CLOSE_CONNECTION, id);
        ASSERT_TRUE(pumpUntil([&] {
            const auto ids = manager->connectionIds();
            return std::find(ids.begin(), ids.end(), id) == ids.end();
        }));
    }

    std::vector<uint16_t> ids() { return manager->connectionIds(); }

    bool has(uint16_t id) {
        const auto now = ids();
        return std::find(now.begin(), now.end(), id) != now.end();
    }

    // A manager made anew with these bounds (and lines limited per `interval`).
    void remake(const ConnectionManager::FoundServerBounds& bounds,
                std::chrono::milliseconds interval = std::chrono::minutes(1)) {
        manager.reset();
        manager = std::make_unique<ConnectionManager>(app, driver, nullptr, beforeLoginLog(),
                                                      interval, bounds);
    }

    // Reports a server whose transport is one end of a socket pair; the other end, in `peers`,
    // plays the server. The new connection's id, 0 when none was made.
    // With `peerAddress`, the transport says its peer is at that address.
    uint16_t reportPeer(const wxString& key, const wxString& host, int port, bool connected = true,
                        const char* peerAddress = nullptr) {
        test::SocketPair pair;
        EXPECT_TRUE(pair.make());
        peers.push_back(std::make_unique<test::PeerSocket>(pair.peer));
        const auto before = ids();
        LookupStateChangePayload found;
        if (peerAddress != nullptr) {
            found.transport = std::make_shared<PeerAtTransport>(pair.client, app, connected, host,
                                                                port, peerAddress);
        } else {
            found.transport = std::make_shared<test::SocketPairTransport>(pair.client, app,
                                                                          connected, host, port);
        }
        found.key = key;
        postAppEvent(ID_SERVER_FOUND, found);
        test::drainEvents();
        for (const uint16_t id : ids()) {
            if (std::find(before.begin(), before.end(), id) == before.end()) {
                return id;
            }
        }
        return 0;
    }

    int stateOf(uint16_t id) {
        int state = 0;
        manager->withConnection(id, [&](Connection& c) { state = c.state(); });
        return state;
    }

    // The server of the last reportPeer sends its hello with `serial`; true once it is logged in
    // and the manager has seen it.
    bool logInLast(uint16_t id, const std::string& serial = "SERIAL-0001") {
        test::HelloSpec hello;
        hello.serial = serial;
        return peers.back()->writeMessage(test::helloMessage(hello)) &&
               pumpUntil([&] { return stateOf(id) == kStateLoggedIn; });
    }

    // The server of the last reportPeer sends a message that is not its hello, and sees it
    // answered.
    bool talkLast() {
        if (!peers.back()->writeMessage(test::rawMessage(MSG_TIME_REQUEST, 0))) {
            return false;
        }
        for (int frames = 0; frames < 10; ++frames) {
            test::PeerFrame frame;
            if (!peers.back()->readFrame(frame, 30000)) {
                return false;
            }
            if (frame.type == MSG_TIME_REPLY) {
                return true;
            }
        }
        return false;
    }

    ExitAwareApplication app;
    DriverSlot driver;
    std::unique_ptr<ConnectionManager> manager;
    std::vector<std::unique_ptr<test::PeerSocket>> peers;
};

TEST_F(ManagerTest, NumbersConnectionsFromOneWithoutReusingIds) {
    report("a", "host-a", 1);
    report("b", "host-b", 2);
    report("c", "host-c", 3);
    EXPECT_EQ(ids(), (std::vector<uint16_t>{1, 2, 3}));
    closeAndForget(2);
    report("d", "host-d", 4);
    EXPECT_EQ(ids(), (std::vector<uint16_t>{1, 3, 4}));
}

struct DuplicateCase {
    const char* title;
    const char* key;
    const char* host;
    int port;
    bool connects;
};

class DuplicateRule : public ManagerTest, public ::testing::WithParamInterface<DuplicateCase> {};

TEST_P(DuplicateRule, OneConnectionPerServer) {
    report("serial-1", "Server.Example", 17602);
    ASSERT_EQ(ids().size(), 1u);
    const DuplicateCase& c = GetParam();
    report(c.key, c.host, c.port);
    EXPECT_EQ(ids().size(), c.connects ? 2u : 1u) << c.title;
}

INSTANTIATE_TEST_SUITE_P(
    Table, DuplicateRule,
    ::testing::Values(
        DuplicateCase{"same key", "serial-1", "elsewhere", 1, false},
        DuplicateCase{"same host and port", "other", "Server.Example", 17602, false},
        DuplicateCase{"host in another case", "other", "server.example", 17602, false},
        DuplicateCase{"same host, other port", "other", "Server.Example", 17603, true},
        DuplicateCase{"other server", "other", "another", 17602, true}));

TEST_F(ManagerTest, EmptyKeyMatchesAConnectionWithoutSerialYet) {
    // Multicast DNS answers without a TXT string, dialled by the client.
    report("", "first", 1, false);
    report("", "second", 2, false);
    EXPECT_EQ(ids().size(), 1u);
}

TEST_F(ManagerTest, IgnoredServersAreDroppedUntilAcceptedAgain) {
    postAppEvent(ID_IGNORE_NEW_SERVERS);
    report("a", "host-a", 1);
    EXPECT_TRUE(ids().empty());
    postAppEvent(ID_ACCEPT_NEW_SERVERS);
    report("a", "host-a", 1);
    EXPECT_EQ(ids().size(), 1u);
}

TEST_F(ManagerTest, RemovingAManualHubClosesExactlyThatHostAndPort) {
    report("a", "Nas", 17602);
    report("b", "nas", 17603);
    HostPortPayload removed;
    removed.host = "NAS";
    removed.port = 17602;
    postAppEvent(ID_MANUAL_HUB_REMOVE, removed);
    ASSERT_TRUE(pumpUntil([this] { return ids().size() == 1; }));
    EXPECT_EQ(ids(), (std::vector<uint16_t>{2}));
}

TEST_F(ManagerTest, SendToConnectionKeepsTheMessageWhenNoConnectionHasTheId) {
    Message message = Message::headerOnly(MSG_PING);
    EXPECT_FALSE(manager->sendToConnection(7, message));
    EXPECT_FALSE(message.empty());
    report("a", "host-a", 1);
    EXPECT_TRUE(manager->sendToConnection(1, message));
    EXPECT_TRUE(message.empty());
}

// Counts ID_APP_SHUTDOWN while it lives.
struct ShutdownProbe {
    ShutdownProbe() { bindAppEvent(ID_APP_SHUTDOWN, &ShutdownProbe::handle, this); }
    ~ShutdownProbe() { unbindAppEvent(ID_APP_SHUTDOWN, &ShutdownProbe::handle, this); }
    void handle(wxThreadEvent&) { ++shutdowns; }
    int shutdowns = 0;
};

TEST_F(ManagerTest, ShutdownClosesEverythingAndEndsWithTheApplicationShutdown) {
    report("a", "host-a", 1);
    report("b", "host-b", 2, false);
    ShutdownProbe probe;
    app.exiting = true;
    postAppEvent(ID_STOP_CONNECTION_MANAGER);
    postAppEvent(ID_STOP_CONNECTION_MANAGER);  // a second request changes nothing
    EXPECT_TRUE(pumpUntil([&] { return probe.shutdowns == 1; }));
    EXPECT_TRUE(ids().empty());
    // After the teardown a found server is not taken any more.
    report("c", "host-c", 3);
    EXPECT_TRUE(ids().empty());
    EXPECT_EQ(probe.shutdowns, 1);
}

// The stop (32) and teardown (33) steps of the exit chain, posted outside an exit (as "EVT" can),
// change nothing: the manager keeps taking servers and a later exit still runs to its end.
TEST_F(ManagerTest, ExitStepsOutsideAnOrderlyExitAreIgnored) {
    report("a", "host-a", 1);
    ShutdownProbe probe;
    for (AppEventId step : {ID_STOP_CONNECTION_MANAGER, ID_CONNECTIONS_CLOSED}) {
        postAppEvent(step);
        test::drainEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(400));  // a shutdown would poll
        test::drainEvents();
    }
    report("b", "host-b", 2);
    EXPECT_EQ(ids().size(), 2u);  // still bound, taking servers, nothing closed
    EXPECT_EQ(probe.shutdowns, 0);

    app.exiting = true;
    postAppEvent(ID_STOP_CONNECTION_MANAGER);
    EXPECT_TRUE(pumpUntil([&] { return probe.shutdowns == 1; }));
    EXPECT_TRUE(ids().empty());
}

// A found server takes one of the logged-in places once it has logged in: servers still logging
// in hold none; one that logs in after the last place was taken is closed then, and a server
// found while all are taken is refused at once, with one line for the minute.
TEST_F(ManagerTest, FoundServersCountAgainstTheCapOnceLoggedIn) {
    test::LogCapture logs;
    ConnectionManager::FoundServerBounds bounds;
    bounds.loggedIn = 2;
    remake(bounds);
    const uint16_t a = reportPeer("10.0.1.1", "10.0.1.1", 1);
    const uint16_t b = reportPeer("10.0.2.1", "10.0.2.1", 2);
    const uint16_t c = reportPeer("10.0.3.1", "10.0.3.1", 3);
    ASSERT_TRUE(a != 0 && b != 0 && c != 0);
    EXPECT_EQ(manager->foundServerCount(), 0u);
    EXPECT_EQ(manager->foundLoginCount(), 3u);

    ASSERT_TRUE(peers[0]->writeMessage(test::helloMessage(test::HelloSpec())));
    ASSERT_TRUE(peers[1]->writeMessage(test::helloMessage(test::HelloSpec())));
    ASSERT_TRUE(pumpUntil([&] { return manager->foundServerCount() == 2; }));
    ASSERT_TRUE(peers[2]->writeMessage(test::helloMessage(test::HelloSpec())));
    ASSERT_TRUE(pumpUntil([&] { return !has(c); }));
    EXPECT_TRUE(peers[2]->seesEndOfStream(2000));
    EXPECT_EQ(logs.count("Refused 1 server(s) found by lookups since the last report, the latest "
                         "10.0.3.1:3: 2 such servers are connected, the most allowed at once",
                         wxLOG_Error),
              1);

    EXPECT_EQ(reportPeer("10.0.4.1", "10.0.4.1", 4), 0);
    EXPECT_EQ(reportPeer("10.0.4.2", "10.0.4.2", 5, false), 0);
    EXPECT_EQ(logs.count("Refused", -1), 1);  // the rest wait for the next line, a minute on
    EXPECT_EQ(manager->foundServerCount(), 2u);

    // The cap is on servers at once: a closed one makes room.
    closeAndForget(a);
    EXPECT_NE(reportPeer("10.0.5.1", "10.0.5.1", 6), 0);
}

// The user's own list is taken whatever the bounds and is not counted, and a lookup cannot pass
// another server off as one of it.
TEST_F(ManagerTest, TheManualListIsNeitherCountedNorRefused) {
    test::LogCapture logs;
    ConnectionManager::FoundServerBounds bounds;
    bounds.loggedIn = 1;
    bounds.loggingIn = 1;
    bounds.perPrefix = 1;
    remake(bounds);
    app.set("/Settings/ManualHubs", "Hub-A:17602,[fe80::1]:17603,hub-c:17604");
    const uint16_t found = reportPeer("10.0.0.1", "10.0.0.1", 1);
    ASSERT_TRUE(logInLast(found));
    ASSERT_TRUE(pumpUntil([&] { return manager->foundServerCount() == 1; }));

    report("hub-a:17602", "Hub-A", 17602, false);
    report("[FE80::1]:17603", "fe80::1", 17603, false);
    EXPECT_EQ(ids().size(), 3u);
    report("hub-c:17604", "elsewhere", 17604, false);  // the entry's key, another server
    report("hub-c:17604", "hub-c", 17604, true);       // the right address, but it called us
    EXPECT_EQ(ids().size(), 3u);
    EXPECT_EQ(manager->foundServerCount(), 1u);
    EXPECT_EQ(manager->foundLoginCount(), 0u);

    // Bounds shared by all servers keep room for the user's own: each connection knows which it is.
    for (const uint16_t id : ids()) {
        QueueBudget::Kind kind = QueueBudget::Kind::found;
        ASSERT_TRUE(manager->withConnection(id, [&](Connection& c) { kind = c.serverKind(); }));
        EXPECT_EQ(kind == QueueBudget::Kind::manual, id != found) << "connection " << id;
    }
}

// Refusals held back are not lost when the flood stops: the periodic refresh logs their count.
TEST_F(ManagerTest, RefusalsHeldBackAreCountedOnceTheFloodHasStopped) {
    using namespace std::chrono_literals;
    test::LogCapture logs;
    app.set("/General/AutoRefreshLookupPeriod", "1");
    ConnectionManager::FoundServerBounds bounds;
    bounds.loggedIn = 1;
    remake(bounds, 1s);
    ASSERT_TRUE(logInLast(reportPeer("10.0.0.1", "10.0.0.1", 1)));
    ASSERT_TRUE(pumpUntil([&] { return manager->foundServerCount() == 1; }));
    for (int i = 2; i <= 4; ++i) {
        report(wxString::Format("10.0.0.%d", i), wxString::Format("10.0.0.%d", i), i);
    }
    EXPECT_EQ(logs.count("Refused", -1), 1);
    EXPECT_TRUE(pumpUntil(
        [&] {
            return logs.count(
                       "Refused 2 more server(s) found by lookups since the last report: "
                       "the most allowed at once were connected",
                       wxLOG_Error) == 1;
        },
        5s));
    EXPECT_EQ(logs.count("Refused", -1), 2);
}

// Beyond the bound of logins at once, or of one address prefix, a found server takes the place of
// one still logging in within that bound, whether it has talked or not: of the prefix, then the
// address, holding the most there, the oldest among equals. A server alone on its prefix is not
// pushed out by a busier prefix's newcomer; only when none may give way is the newcomer refused.
TEST_F(ManagerTest, ServersLoggingInGiveWayByPrefixThenAddressAtTheBounds) {
    test::LogCapture logs;
    ConnectionManager::FoundServerBounds bounds;
    bounds.loggingIn = 3;
    bounds.perPrefix = 2;
    remake(bounds, std::chrono::milliseconds(0));  // every line, to see each
    const std::string prefixFull =
        "2 servers found by lookups at addresses in 10.0.0.0/24 are connected or logging in, the "
        "most allowed for one address prefix";
    const std::string loginsFull =
        "3 servers found by lookups are logging in, the most allowed at once (each has 5000 ms to "
        "log in)";

    const uint16_t settled = reportPeer("10.0.0.1", "10.0.0.1", 1);
    ASSERT_TRUE(logInLast(settled));
    const uint16_t talking = reportPeer("10.0.0.2", "10.0.0.2", 2);
    ASSERT_TRUE(talkLast());  // a byte proves nothing: it still gives way
    const uint16_t third = reportPeer("10.0.0.3", "10.0.0.3", 3);
    ASSERT_NE(third, 0);
    ASSERT_TRUE(pumpUntil([&] { return !has(talking); }));
    EXPECT_EQ(logs.count(wxString::Format("Disconnected the server at 10.0.0.2:2 (connection %u), "
                                          "not logged in yet, for the server found at "
                                          "10.0.0.3:3: ",
                                          talking)
                                 .utf8_string() +
                             prefixFull,
                         wxLOG_Message),
              1);
    ASSERT_TRUE(logInLast(third));
    EXPECT_EQ(reportPeer("10.0.0.4", "10.0.0.4", 4), 0);
    EXPECT_EQ(logs.count("Refused the server found at 10.0.0.4:4: " + prefixFull, wxLOG_Error), 1);

    // Logins at once, over all prefixes: the oldest of the busiest prefix gives way, the
    // newcomer's counted, never the older one alone on its prefix.
    const uint16_t lone = reportPeer("10.0.1.1", "10.0.1.1", 5);
    const uint16_t crowdFirst = reportPeer("10.0.2.1", "10.0.2.1", 6);
    const uint16_t otherFirst = reportPeer("10.0.3.1", "10.0.3.1", 7);
    ASSERT_TRUE(lone != 0 && crowdFirst != 0 && otherFirst != 0);
    const uint16_t crowdSecond = reportPeer("10.0.2.2", "10.0.2.2", 8);
    ASSERT_NE(crowdSecond, 0);
    ASSERT_TRUE(pumpUntil([&] { return !has(crowdFirst); }));
    EXPECT_EQ(logs.count("for the server found at 10.0.2.2:8: " + loginsFull, wxLOG_Message), 1);
    const uint16_t otherSecond = reportPeer("10.0.3.2", "10.0.3.2", 9);
    ASSERT_NE(otherSecond, 0);
    ASSERT_TRUE(pumpUntil([&] { return !has(otherFirst); }));
    EXPECT_TRUE(has(lone) && has(crowdSecond) && has(settled) && has(third));
}

// A found server whose stream has ended holds no place from then on, though its connection is
// closed only at its next ping: a newcomer logs in beside it. Connections on their way out are at
// most as many as may log in at once; past that the one whose stream ended first is closed at once.
TEST_F(ManagerTest, AServerWhoseStreamEndedGivesItsPlaceBackAtOnce) {
    test::LogCapture logs;
    app.set("/Transport/PingInterval", "60");  // no ping closes anything during the test
    ConnectionManager::FoundServerBounds bounds;
    bounds.loggedIn = 1;
    bounds.loggingIn = 2;
    remake(bounds);
    // The server of the last reportPeer logs in and leaves; true once its stream has ended.
    auto logInAndLeave = [&](uint16_t id) {
        if (!logInLast(id) ||
            !pumpUntil([&] { return manager->foundServerCount() == 1 || !has(id); })) {
            return false;
        }
        peers.back()->closeNow();
        return pumpUntil([&] {
            bool ended = false;
            manager->withConnection(id, [&](Connection& c) { ended = c.streamEnded(); });
            return ended;
        });
    };

    const uint16_t first = reportPeer("10.0.1.1", "10.0.1.1", 1);
    ASSERT_TRUE(logInAndLeave(first));
    const uint16_t second = reportPeer("10.0.2.1", "10.0.2.1", 2);
    ASSERT_NE(second, 0);
    ASSERT_TRUE(logInAndLeave(second));
    const uint16_t third = reportPeer("10.0.3.1", "10.0.3.1", 3);
    ASSERT_NE(third, 0);
    ASSERT_TRUE(logInLast(third));
    ASSERT_TRUE(pumpUntil([&] { return manager->foundServerCount() == 1; }));
    pumpUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_TRUE(has(first) && has(second) && has(third));  // the gone ones wait for their ping
    EXPECT_EQ(logs.count("Refused", -1), 0);

    // A third whose stream ended: the first to have gone is closed now.
    peers.back()->closeNow();
    ASSERT_TRUE(pumpUntil([&] {
        bool ended = false;
        manager->withConnection(third, [&](Connection& c) { ended = c.streamEnded(); });
        return ended;
    }));
    EXPECT_NE(reportPeer("10.0.4.1", "10.0.4.1", 4), 0);
    EXPECT_TRUE(pumpUntil([&] { return !has(first); }));
    EXPECT_TRUE(has(second) && has(third));
}

// A found server that has not logged in within its deadline is disconnected; the user's own
// servers have none.
TEST_F(ManagerTest, FoundServersHaveALoginDeadlineAndTheManualListNone) {
    using namespace std::chrono_literals;
    ConnectionManager::FoundServerBounds bounds;
    bounds.loginDeadline = 300ms;
    remake(bounds);
    app.set("/Settings/ManualHubs", "host-m:4000");
    const uint16_t manual = reportPeer("host-m:4000", "host-m", 4000, false);
    const uint16_t found = reportPeer("10.0.0.1", "10.0.0.1", 1);
    ASSERT_TRUE(manual != 0 && found != 0);
    ASSERT_TRUE(pumpUntil([&] { return !has(found); }, 5s));
    pumpUntil([] { return false; }, 300ms);
    EXPECT_TRUE(has(manual));
    EXPECT_EQ(manager->foundLoginCount(), 0u);
}

// Keys are compared like with like: servers that gave other servers' keys as their serials keep
// none of them out, except a multicast DNS answer's, which is then dropped with a line that
// shows both addresses.
TEST_F(ManagerTest, ImpostorSerialsKeepNoServerOutAndADuplicateElsewhereIsLogged) {
    test::LogCapture logs;
    app.set("/Settings/ManualHubs", "127.0.0.1:17602");
    const uint16_t claimsAddress = reportPeer("127.0.9.7", "127.0.9.7", 40007);
    ASSERT_TRUE(logInLast(claimsAddress, "127.0.5.1"));
    const uint16_t claimsEntry = reportPeer("127.0.9.8", "127.0.9.8", 40008);
    ASSERT_TRUE(logInLast(claimsEntry, "127.0.0.1:17602"));
    const uint16_t claimsSerial = reportPeer("127.0.9.9", "127.0.9.9", 40009);
    ASSERT_TRUE(logInLast(claimsSerial, "SER-1"));

    EXPECT_NE(reportPeer("127.0.5.1", "127.0.5.1", 40100), 0);
    EXPECT_NE(reportPeer("127.0.0.1:17602", "127.0.0.1", 17602, false), 0);
    EXPECT_EQ(reportPeer("SER-1", "10.0.0.1", 17602, false), 0);
    EXPECT_EQ(reportPeer("SER-1", "10.0.0.1", 17602, false), 0);
    const std::string dropped = wxString::Format(
                                    "Dropped the server found at 10.0.0.1:17602 with the serial "
                                    "\"SER-1\": the server at 127.0.9.9:40009 (connection %u) "
                                    "is known by that serial",
                                    claimsSerial)
                                    .utf8_string();
    EXPECT_EQ(logs.count(dropped, wxLOG_Warning), 1);
    EXPECT_EQ(logs.count("Dropped", -1), 1);  // the next one waits for the minute
    EXPECT_EQ(ids().size(), 5u);
}

// Servers found by lookups that fail before they log in, many at once, cost one line and then one
// line with their count, however many they are. A found server that logged in, and a server from
// the user's own list, have their lines logged as they come.
TEST_F(ManagerTest, LinesOfFoundServersThatFailBeforeLoginAreLimited) {
    using namespace std::chrono_literals;
    test::LogCapture logs;
    app.set("/General/AutoRefreshLookupPeriod", "1");  // the refresh logs what was held back
    app.set("/Settings/ManualHubs", "host-m:4000");
    LimitedLogLine beforeLogin(2s);
    manager.reset();
    manager = std::make_unique<ConnectionManager>(app, driver, nullptr, beforeLogin);
    auto reportPair = [&](const wxString& key, const wxString& host, int port, bool connected) {
        return reportPeer(key, host, port, connected);
    };
    auto exactLines = [&](const std::string& text) {
        int n = 0;
        for (const auto& record : logs.records()) {
            n += record.text == text;
        }
        return n;
    };
    auto startsWith = [&](const std::string& prefix) {
        return pumpUntil([&] { return logs.count(prefix) > 0; }, 3s);
    };

    const uint16_t loggedIn = reportPair("a", "host-a", 1, true);
    test::PeerSocket& serverA = *peers.back();
    ASSERT_TRUE(serverA.writeMessage(test::helloMessage(test::HelloSpec())));
    ASSERT_TRUE(pumpUntil([&] {
        int state = 0;
        manager->withConnection(loggedIn, [&](Connection& c) { state = c.state(); });
        return state == kStateLoggedIn;
    }));

    // Ten found servers send what cannot be a frame: one line each before.
    const std::string corrupt =
        "Data stream corruption, compressedSize=0, uncompressedSize=52428801";
    for (int i = 0; i < 10; ++i) {
        reportPair(wxString::Format("flood-%d", i), wxString::Format("host-%d", i), 100 + i, true);
        ASSERT_TRUE(peers.back()->writeRaw({0, 0, 0, 0, 0x01, 0x00, 0x20, 0x03}));
    }
    ASSERT_TRUE(pumpUntil([&] { return exactLines(corrupt) == 1; }, 3s));
    pumpUntil([] { return false; }, 300ms);
    EXPECT_EQ(exactLines(corrupt), 1);

    // Meanwhile the server that logged in, and one from the manual list, are heard at once.
    serverA.closeNow();
    EXPECT_TRUE(startsWith(wxString::Format("Connection %u ", loggedIn).utf8_string()));
    const uint16_t manual = reportPair("host-m:4000", "host-m", 4000, false);
    uint8_t loginFrame[8];
    ASSERT_TRUE(peers.back()->readExact(loginFrame, sizeof loginFrame, 3000));  // it is up
    peers.back()->closeNow();
    EXPECT_TRUE(startsWith(wxString::Format("Connection %u ", manual).utf8_string()));
    EXPECT_EQ(exactLines(corrupt), 1);

    // The periodic refresh logs the nine held back, once the interval has passed.
    const std::string held = corrupt +
                             " (the latest of 9 such lines since the last one logged; they are "
                             "logged at most once a minute)";
    EXPECT_TRUE(pumpUntil([&] { return exactLines(held) == 1; }, 5s));
    EXPECT_EQ(exactLines(corrupt), 1);
}

// Out of threads (a task limit): each connection whose threads cannot start fails and closes
// (here, with no thread for its shutdown either, on the main thread), the manager goes on, and
// once threads can be had again the next server is served as usual.
TEST_F(ManagerTest, AThreadThatCannotStartFailsItsConnectionOnly) {
    test::LogCapture logs;
    {
        test::ScopedThreadLimit limit;
        if (!limit.available()) {
            GTEST_SKIP() << "no pids cgroup to limit this thread's tasks";
        }
        report("a", "host-a", 1);         // connected: start() runs here
        report("b", "host-b", 2, false);  // to be dialled: the connect thread
        EXPECT_TRUE(pumpUntil([this] { return ids().empty(); }));
    }
    EXPECT_EQ(logs.count("Connection 1: its sender thread could not be started", wxLOG_Error), 1);
    EXPECT_EQ(logs.count("Connection 2: its connect thread could not be started", wxLOG_Error), 1);
    EXPECT_EQ(manager->foundServerCount(), 0u);
    report("c", "host-c", 3);
    ASSERT_EQ(ids().size(), 1u);
    EXPECT_TRUE(manager->withConnection(ids()[0], [](Connection& c) {
        EXPECT_EQ(c.state(), kStateConnected);
        EXPECT_FALSE(c.failed());
    }));
}

// One server found by two lookups is connected once, and when the answer names the address the
// connection leads to, under whatever name, no line is logged.
TEST_F(ManagerTest, TheSameServerFoundByTwoLookupsIsConnectedOnceWithoutALine) {
    test::LogCapture logs;
    app.set("/Settings/ManualHubs", "nas:17602");
    const uint16_t manual = reportPeer("nas:17602", "nas", 17602, false, "10.0.0.5");
    ASSERT_TRUE(logInLast(manual, "SER-5"));
    EXPECT_EQ(reportPeer("SER-5", "10.0.0.5", 17602, false), 0);
    EXPECT_EQ(reportPeer("SER-5", "10.0.0.5", 17603, false), 0);
    EXPECT_EQ(logs.count("Dropped", -1), 0);
    EXPECT_EQ(ids(), std::vector<uint16_t>{manual});
}

TEST(ConnectionIds, ChooseSkipsTakenIdsAndWrapsPastZero) {
    const std::set<uint16_t> taken = {1, 2, 3, 65535};
    auto isTaken = [&taken](uint16_t id) { return taken.count(id) != 0; };
    EXPECT_EQ(ConnectionManager::chooseId(1, isTaken), 4);
    EXPECT_EQ(ConnectionManager::chooseId(0, isTaken), 4);
    EXPECT_EQ(ConnectionManager::chooseId(65535, isTaken), 4);
    EXPECT_EQ(ConnectionManager::chooseId(7, isTaken), 7);
}

}  // namespace
}  // namespace kt
