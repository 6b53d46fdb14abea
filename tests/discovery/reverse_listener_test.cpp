// The plain reverse listener ("Reverse"): ports, keys, hand-over of accepted sockets, stop and
// restart, set-up failures and accept errors it must survive.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <map>
#include <string>
#include <vector>

#include "discovery/reverse_lookup_service.h"
#include "link/message.h"
#include "memory_application.h"
#include "support/reverse_test_support.h"

namespace kt {
namespace {

using test::Clock;
using test::milliseconds;

// Logged once when a listener that was listening stops; the tests count it to show that a repeated
// stop, or a stop after a failed set-up, logs nothing.
const char* const kStopped = "I: ReverseLookupService stopped";
const char* const kInitFailed = "E: Failed to initialize the ReverseLookupService: ";

// With an empty suffix the line keeps its trailing space: port 5000 gives "I: ReverseLookupService
// listening on port 5000 ", while a dual-stack socket ends in "(IPv6 dual-stack)".
std::string listeningLine(int port, const char* suffix) {
    return "I: ReverseLookupService listening on port " + std::to_string(port) + " " + suffix;
}

// The log outlives the service (worker records are flushed late); found transports go before the
// application they refer to.
struct PlainListener {
    // The port is a string so that tests can store values the resolver refuses, such as "70000";
    // it goes into /General/ReverseLookupPort before the service is built, since members are built
    // in declaration order.
    explicit PlainListener(const wxString& port, ReverseLookupOptions options = {})
        : app({{"/General/ReverseLookupPort", port}}), service(&app, options) {}
    // The body runs before any member is destroyed, so the service is stopped while the log still
    // captures; afterwards members go in reverse order: found, service, app, log.
    ~PlainListener() {
        service.stop();
        service.unbindEvents();
        wxLog::FlushActive();  // the worker's last records belong to this test
    }
    // Declared first so it is destroyed last and still receives records flushed after the service
    // is gone.
    test::ReverseLogCapture log;
    test::MemoryApplication app;
    ReverseLookupService service;
    // Declared last so its transports are released before the service and the application.
    test::FoundServers found;
};

// A key is the host upper-cased, with a leading "::ffff:" dropped; the last case keeps an embedded
// mapped form untouched.
TEST(ReversePeerKey, UpperCaseWithoutTheMappedIPv4Prefix) {
    const std::vector<std::pair<const char*, const char*>> cases{
        {"::ffff:127.0.0.1", "127.0.0.1"},
        {"1.2.3.4", "1.2.3.4"},
        {"::1", "::1"},
        {"fe80::a%eth0", "FE80::A%ETH0"},
        {"2001:db8::ffff:1.2.3.4", "2001:DB8::FFFF:1.2.3.4"},  // only a leading prefix counts
    };
    // Streaming the host names the failing input in the message.
    for (const auto& [host, key] : cases) {
        EXPECT_EQ(reversePeerKey(host), key) << host;
    }
}

// Construction alone never starts a listener; the TLS variant reads /General/SSLReverseLookup, and
// setting it leaves the plain one disabled.
TEST(ReverseListener, IdentityAndDefaults) {
    test::MemoryApplication app;
    ReverseLookupService plain(&app);
    SSLReverseLookupService tls(&app);
    EXPECT_EQ(plain.getName(), "Reverse");
    EXPECT_EQ(tls.getName(), "SSLReverse");
    EXPECT_TRUE(plain.isStopped());  // never started by construction
    EXPECT_FALSE(plain.enabledInConfiguration());
    app.configWriteBool("/General/SSLReverseLookup", true);
    EXPECT_TRUE(tls.enabledInConfiguration());
    EXPECT_FALSE(plain.enabledInConfiguration());
    plain.unbindEvents();
    tls.unbindEvents();
}

// One row: test name suffix, socket family choice, address the client connects from, expected tail
// of the listening line, and expected key, which is also the transport's host.
struct AddressCase {
    const char* name;
    bool preferIPv6;
    const char* peer;
    const char* listeningSuffix;
    const char* key;
};

class ReverseListenerAddresses : public ::testing::TestWithParam<AddressCase> {};

// The accepted socket itself is handed over: the transport talks to the very peer.
TEST_P(ReverseListenerAddresses, HandsTheAcceptedSocketOverKeyedByPeerAddress) {
    const AddressCase& c = GetParam();
    const int port = test::freeTcpPort();
    ReverseLookupOptions options;
    options.preferIPv6 = c.preferIPv6;
    PlainListener l(wxString::Format("%d", port), options);
    l.service.start();
    // Waiting for the listening line first keeps the connect from racing the bind.
    ASSERT_TRUE(l.log.waitFor(listeningLine(port, c.listeningSuffix), milliseconds(3000)));
    // find returns the first line with this prefix, so exactly one listening line with the
    // expected suffix is checked.
    ASSERT_EQ(l.log.find("I: ReverseLookupService listening"),
              listeningLine(port, c.listeningSuffix));

    UniqueFd peer = test::connectTo(c.peer, port);
    ASSERT_TRUE(peer.valid());
    ASSERT_TRUE(l.found.waitForCount(1, milliseconds(3000)));
    const auto& entry = l.found.entries[0];
    EXPECT_EQ(entry.key, c.key);
    EXPECT_EQ(entry.service, &l.service);
    EXPECT_EQ(entry.transport->getHost().utf8_string(), c.key);
    // The transport's port is the client's own local port, which holds only if it wraps the
    // accepted socket rather than a new connection.
    EXPECT_EQ(entry.transport->getPort(), test::localPort(peer.get()));
    EXPECT_FALSE(entry.transport->useSSL());
    EXPECT_FALSE(entry.transport->isClosed());

    // Data going both ways over the raw client socket shows the transport talks to that very peer;
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
    ASSERT_EQ(entry.transport->send("to-peer", 7), 7);
    bool timedOut = false;
    EXPECT_EQ(test::receiveSome(peer.get(), milliseconds(2000), timedOut), "to-peer");
    ASSERT_EQ(::send(peer.get(), "back", 4, MSG_NOSIGNAL), 4);
    char buffer[4] = {};
    ASSERT_EQ(entry.transport->recv(buffer, sizeof buffer), 4);
    EXPECT_EQ(std::string(buffer, 4), "back");
}

// The lambda names each instance after AddressCase::name, e.g. ".../DualStackIpv6Peer".
INSTANTIATE_TEST_SUITE_P(
    Table, ReverseListenerAddresses,
    ::testing::Values(AddressCase{"Ipv4Socket", false, "127.0.0.1", "", "127.0.0.1"},
                      AddressCase{"DualStackIpv4Peer", true, "127.0.0.1", "(IPv6 dual-stack)",
                                  "127.0.0.1"},
                      AddressCase{"DualStackIpv6Peer", true, "::1", "(IPv6 dual-stack)", "::1"}),
    [](const ::testing::TestParamInfo<AddressCase>& info) { return info.param.name; });

// The fake server connecting back: the transport carries frames both ways.
TEST(ReverseListener, FakeServerConnectingBackIsServed) {
    const int port = test::freeTcpPort();
    PlainListener l(wxString::Format("%d", port));
    l.service.start();
    ASSERT_TRUE(l.log.waitFor(listeningLine(port, ""), milliseconds(3000)));

    test::TempDir dir;
    const std::string record = dir.path("record.jsonl");
    auto server = test::startFakeServer(port, record, {});
    ASSERT_TRUE(server->started());
    // Ten seconds rather than three, since a separate fake server process has to start and
    // connect.
    ASSERT_TRUE(l.found.waitForCount(1, milliseconds(10000)));
    Transport& transport = *l.found.entries[0].transport;
    EXPECT_EQ(l.found.entries[0].key, "127.0.0.1");

    // A header-only ping must come back as a pong, and the record must show a received frame.
    Message ping = Message::headerOnly(MSG_PING);
    GrowableBuffer frame;
    ASSERT_TRUE(transport.sendMsg(ping, frame));
    Message answer = transport.readMsg();  // bounded by the fake server's --max-seconds
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(answer.type(), MSG_PONG);
    EXPECT_TRUE(test::recordContains(record, "\"dir\": \"rx\"", milliseconds(2000)));
    // Closing our side lets the fake server finish; its exit status 0 is expected.
    transport.close();
    EXPECT_EQ(server->wait(milliseconds(10000)), 0);
}

TEST(ReverseListener, StopEndsTheWaitAtOnceAndStartListensAgain) {
    const int port = test::freeTcpPort();
    PlainListener l(wxString::Format("%d", port));
    l.service.start();
    // The second start is ignored: only one listening line is counted below.
    l.service.start();  // already running: nothing more
    ASSERT_TRUE(l.log.waitFor(listeningLine(port, ""), milliseconds(3000)));

    const auto start = Clock::now();
    l.service.stop();
    // Under 500 ms shows stop wakes the worker instead of letting its one-second wait run out.
    EXPECT_LT(test::msSince(start), 500);  // woken, not left to its one-second wait
    EXPECT_TRUE(l.service.isStopped());
    EXPECT_EQ(l.log.count(kStopped), 1);
    EXPECT_EQ(l.log.count(listeningLine(port, "")), 1);
    // A refused connect proves the listening socket was closed, not just idle.
    EXPECT_FALSE(test::connectTo("127.0.0.1", port).valid());  // the socket is gone
    l.service.stop();                                          // stopped: nothing
    EXPECT_EQ(l.log.count(kStopped), 1);

    l.service.start();
    ASSERT_TRUE(l.log.waitFor(listeningLine(port, ""), milliseconds(3000)));
    // waitFor may already match the first listening line, so the count must reach 2 to prove a
    // second listen.
    ASSERT_TRUE(test::pumpUntil([&] { return l.log.count(listeningLine(port, "")) == 2; },
                                milliseconds(3000)));
    UniqueFd peer = test::connectTo("127.0.0.1", port);
    ASSERT_TRUE(peer.valid());
    EXPECT_TRUE(l.found.waitForCount(1, milliseconds(3000)));
}

// A port the resolver must refuse (or would cut to 16 bits): the listener ends by itself and
// still counts as running.
TEST(ReverseListener, UnusablePortFailsAtResolution) {
    // Each value fails in getaddrinfo, giving exactly two log lines and no listening.
    for (const char* port : {"0", "70000", "-1"}) {
        SCOPED_TRACE(port);
        PlainListener l(port);
        l.service.start();
        ASSERT_TRUE(l.log.waitFor(kInitFailed, milliseconds(3000)));
        const std::vector<std::string> lines = l.log.lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0],
                  "I: Error 'Name or service not known' trying to getaddrinfo for "
                  "reverse socket server");
        EXPECT_EQ(lines[1], std::string(kInitFailed) + "no address to listen on for port " + port);
        // The failed listener still counts as running, so a later start is ignored until stop.
        EXPECT_FALSE(l.service.isStopped());
    }
}

TEST(ReverseListener, PortInUseFailsUntilStoppedAndStartedAgain) {
    const int port = test::freeTcpPort();
    // IPV6_V6ONLY off makes this socket hold the port for IPv4 and IPv6 alike, so the listener's
    // bind fails with error 98.
    UniqueFd other(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    any.sin6_port = htons(static_cast<uint16_t>(port));
    const int zero = 0;
    ::setsockopt(other.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    ASSERT_EQ(::bind(other.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(::listen(other.get(), 1), 0);

    PlainListener l(wxString::Format("%d", port));
    l.service.start();
    ASSERT_TRUE(l.log.waitFor(kInitFailed, milliseconds(3000)));
    // The port and the cause are named.
    EXPECT_EQ(l.log.find(kInitFailed), std::string(kInitFailed) + "it cannot listen on port " +
                                           std::to_string(port) +
                                           ", error 98 (Address already in use)");
    EXPECT_TRUE(l.log.find("I: ReverseLookupService listening").empty());

    // Freeing the port does not help by itself: start is ignored because the service still counts
    // as running.
    other.reset();
    l.service.start();  // still counts as running: nothing happens
    EXPECT_FALSE(test::pumpUntil([&] { return l.log.lines().size() > 1; }, milliseconds(300)));

    l.service.stop();
    // No stopped line, since the listener never reached listening.
    EXPECT_EQ(l.log.count(kStopped), 0);  // the listener never served
    l.service.start();
    EXPECT_TRUE(l.log.waitFor(listeningLine(port, ""), milliseconds(3000)));
}

// Lowers the descriptor limit so that every descriptor is taken, and restores it.
class DescriptorExhaustion {
  public:
    // The soft limit is lowered to at most 1024, then /dev/null is opened until open fails;
    // exhausted is set only when that failure is EMFILE, so 1024 successful opens leave it false.
    DescriptorExhaustion() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lower = saved_;
        // min keeps the soft limit from being raised when it is already below 1024.
        lower.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 1024);
        ::setrlimit(RLIMIT_NOFILE, &lower);
        for (int i = 0; i < 1024; ++i) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                exhausted_ = errno == EMFILE;
                break;
            }
            taken_.push_back(fd);
        }
    }
    ~DescriptorExhaustion() { release(); }
    bool exhausted() const { return exhausted_; }
    // Safe to run twice, explicitly and from the destructor: taken_ is emptied and the saved limit
    // is set again.
    void release() {
        for (int fd : taken_) {
            ::close(fd);
        }
        taken_.clear();
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

  private:
    rlimit saved_{};
    std::vector<int> taken_;
    bool exhausted_ = false;
};

// Running out of descriptors is passing: the listener logs it, waits and accepts afterwards.
TEST(ReverseListener, SurvivesRunningOutOfDescriptors) {
    const int port = test::freeTcpPort();
    PlainListener l(wxString::Format("%d", port));
    l.service.start();
    ASSERT_TRUE(l.log.waitFor(listeningLine(port, ""), milliseconds(3000)));

    // The client socket is made before exhaustion so that connect needs no new descriptor.
    UniqueFd first(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    {
        DescriptorExhaustion exhaustion;
        ASSERT_TRUE(exhaustion.exhausted());
        // The kernel completes the handshake into the backlog, so connect succeeds while the
        // listener's accept fails with error 24.
        ASSERT_EQ(::connect(first.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        const bool logged =
            l.log.waitFor("E: Error 24 for reverse socket accept", milliseconds(3000));
        // Released right after the wait, whatever its outcome, so that the listener's next accept
        // can take the pending connection.
        exhaustion.release();
        ASSERT_TRUE(logged);
    }
    // The queued connection is accepted later, matched by the client's local port.
    ASSERT_TRUE(l.found.waitForCount(1, milliseconds(3000)));
    EXPECT_EQ(l.found.entries[0].transport->getPort(), test::localPort(first.get()));

    // A second connection is served too, and no stop was logged, so the accept error did not end
    // the listener.
    UniqueFd second = test::connectTo("127.0.0.1", port);
    ASSERT_TRUE(second.valid());
    EXPECT_TRUE(l.found.waitForCount(2, milliseconds(3000)));
    EXPECT_EQ(l.log.count(kStopped), 0);
    EXPECT_FALSE(l.service.isStopped());
}

}  // namespace
}  // namespace kt
