// The TLS reverse listener ("SSLReverse"): only peers whose TLS set-up succeeded become
// connections; a set-up that fails, stalls or outlasts a stop never holds the listener.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "discovery/reverse_lookup_service.h"
#include "foundation/records/waiting_requests.h"
#include "link/message.h"
#include "memory_application.h"
#include "support/reverse_test_support.h"

namespace kt {
namespace {

using test::Clock;
using test::milliseconds;

const char* const kStopped = "I: SSLReverseLookupService stopped";

std::string listeningLine(int port) {
    return "I: SSLReverseLookupService listening on port " + std::to_string(port) + " ";
}

class TlsListenerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new test::TempDir;
        pkiReady_ = test::makeTestPki(*dir_);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(pkiReady_) << "the test PKI could not be made"; }
    void TearDown() override {
        if (service_) {
            service_->stop();
            service_->unbindEvents();
            wxLog::FlushActive();  // the worker's last records belong to this test
        }
        found_.reset();
        service_.reset();
    }

    static std::string pki(const std::string& name) { return dir_->path("pki/" + name); }

    // Starts the listener on a free port with the given settings added; returns the port.
    int startListener(std::map<wxString, wxString> settings, ReverseLookupOptions options = {}) {
        port_ = test::freeTcpPort();
        settings["/General/SSLReverseLookupPort"] = wxString::Format("%d", port_);
        app_ = std::make_unique<test::MemoryApplication>(settings);
        service_ = std::make_unique<SSLReverseLookupService>(app_.get(), options);
        found_ = std::make_unique<test::FoundServers>();
        service_->start();
        EXPECT_TRUE(log_.waitFor(listeningLine(port_), milliseconds(3000)));
        return port_;
    }

    std::unique_ptr<test::Child> fakeServer(const std::string& record) {
        return test::startFakeServer(
            port_, record, {"--tls", "--cert", pki("server.crt"), "--key", pki("server.key")});
    }

    // A peer that connects and never answers: returns once the client's first handshake bytes
    // arrived, i.e. the set-up is under way.
    UniqueFd silentPeer(const std::string& source = "127.0.0.1") {
        UniqueFd peer = test::connectFrom(source, port_);
        bool timedOut = false;
        EXPECT_FALSE(test::receiveSome(peer.get(), milliseconds(3000), timedOut).empty())
            << "no handshake began for a peer from " << source;
        return peer;
    }

    // A peer the listener closed at once: it ends before any handshake byte arrives.
    void expectClosedAtOnce(const std::string& source) {
        UniqueFd peer = test::connectFrom(source, port_);
        ASSERT_TRUE(peer.valid());
        bool timedOut = false;
        EXPECT_EQ(test::receiveSome(peer.get(), milliseconds(1000), timedOut), "")
            << "a peer from " << source << " beyond the bounds got a handshake";
        EXPECT_FALSE(timedOut) << "a peer from " << source << " beyond the bounds was kept";
    }

    // No report arrives within a short while.
    void expectNothingFound() {
        test::pumpUntil([] { return false; }, milliseconds(300));
        EXPECT_TRUE(found_->entries.empty());
    }

    static test::TempDir* dir_;
    static bool pkiReady_;
    test::ReverseLogCapture log_;
    test::TempDir work_;
    int port_ = 0;
    std::unique_ptr<test::MemoryApplication> app_;
    std::unique_ptr<SSLReverseLookupService> service_;
    std::unique_ptr<test::FoundServers> found_;
};

test::TempDir* TlsListenerTest::dir_ = nullptr;
bool TlsListenerTest::pkiReady_ = false;

TEST_F(TlsListenerTest, VerifiedServerBecomesATlsTransport) {
    startListener({{"/General/SSLCAFile", pki("ca.crt")}});
    const std::string record = work_.path("record.jsonl");
    auto server = fakeServer(record);
    ASSERT_TRUE(found_->waitForCount(1, milliseconds(10000)));
    const auto& entry = found_->entries[0];
    EXPECT_EQ(entry.key, "127.0.0.1");
    EXPECT_EQ(entry.transport->getHost(), "127.0.0.1");
    EXPECT_TRUE(entry.transport->useSSL());
    EXPECT_NE(entry.transport->getSSLPeerInfo().Find("127.0.0.1"), wxNOT_FOUND);
    EXPECT_TRUE(test::recordContains(record, "tls-established", milliseconds(3000)));

    Message ping = Message::headerOnly(MSG_PING);
    GrowableBuffer frame;
    ASSERT_TRUE(entry.transport->sendMsg(ping, frame));
    Message answer = entry.transport->readMsg();  // bounded by the fake server's --max-seconds
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(answer.type(), MSG_PONG);
    entry.transport->close();
    EXPECT_EQ(server->wait(milliseconds(10000)), 0);
}

struct RejectedCase {
    const char* name;
    const char* caFile;  // in the test PKI; "" for none configured
    const char* logPrefix;
};

class TlsListenerRejects : public TlsListenerTest,
                           public ::testing::WithParamInterface<RejectedCase> {};

// A peer whose set-up failed is closed and never reported; the listener goes on serving.
TEST_P(TlsListenerRejects, FailedSetUpNeverBecomesAConnection) {
    const RejectedCase& c = GetParam();
    const int port = startListener(
        {{"/General/SSLCAFile", *c.caFile == '\0' ? wxString() : wxString(pki(c.caFile))}});
    const std::string record = work_.path("record.jsonl");
    auto server = fakeServer(record);
    ASSERT_TRUE(log_.waitFor(c.logPrefix, milliseconds(10000)));
    EXPECT_NE(log_.find(c.logPrefix).find("127.0.0.1:"), std::string::npos);
    EXPECT_EQ(server->wait(milliseconds(10000)), 0);  // its connection was closed
    expectNothingFound();

    // Still serving: the next peer gets a handshake (or, without a CA file, a prompt close).
    UniqueFd next = test::connectTo("127.0.0.1", port);
    ASSERT_TRUE(next.valid());
    bool timedOut = false;
    test::receiveSome(next.get(), milliseconds(3000), timedOut);
    EXPECT_FALSE(timedOut);
    EXPECT_FALSE(service_->isStopped());
    EXPECT_EQ(log_.count(kStopped), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TlsListenerRejects,
    ::testing::Values(
        RejectedCase{"WrongCa", "other-ca.crt",
                     "M: Reverse SSL Error -0x2700 during SSL handshake when connecting to "},
        RejectedCase{"NoCaFile", "",
                     "M: You must specify the SSLCAFile in the settings when connecting to "}),
    [](const ::testing::TestParamInfo<RejectedCase>& info) { return info.param.name; });

// A peer that never completes the handshake holds the listener only until the time limit; the
// next server is served afterwards.
TEST_F(TlsListenerTest, StalledHandshakeIsCutAtTheTimeLimit) {
    ReverseLookupOptions options;
    options.handshakeLimitMs = 1000;
    startListener({{"/General/SSLCAFile", pki("ca.crt")}}, options);
    UniqueFd stalled = silentPeer();
    const auto start = Clock::now();
    bool timedOut = false;
    while (!timedOut && !test::receiveSome(stalled.get(), milliseconds(3000), timedOut).empty()) {
    }
    EXPECT_FALSE(timedOut);  // closed by the client
    EXPECT_LT(test::msSince(start), 2500);
    EXPECT_TRUE(log_.waitFor("M: SSL reverse connection from 127.0.0.1:", milliseconds(1000)));

    auto server = fakeServer(work_.path("record.jsonl"));
    ASSERT_TRUE(found_->waitForCount(1, milliseconds(10000)));
    EXPECT_EQ(found_->entries[0].key, "127.0.0.1");
}

// A stop does not wait for a handshake under way (the time limit is 10 s here).
TEST_F(TlsListenerTest, StopEndsAHandshakeUnderWay) {
    startListener({{"/General/SSLCAFile", pki("ca.crt")}});
    UniqueFd stalled = silentPeer();
    const auto start = Clock::now();
    service_->stop();
    EXPECT_LT(test::msSince(start), 1000);
    EXPECT_TRUE(log_.waitFor(kStopped, milliseconds(1000)));
    bool timedOut = false;
    test::receiveSome(stalled.get(), milliseconds(2000), timedOut);
    EXPECT_FALSE(timedOut);  // the peer's connection is gone
    expectNothingFound();
}

// Peers that stall their handshakes, each from its own address, do not keep a real server out:
// the set-ups run side by side and the listener goes on accepting.
TEST_F(TlsListenerTest, SilentPeersDoNotKeepARealServerOut) {
    // The silent peers' set-ups last far beyond any wait here: the server is served beside them,
    // never after them (the wait is a hang guard; the server's start and handshake take about
    // half a second).
    ReverseLookupOptions options;
    options.handshakeLimitMs = 120000;
    startListener({{"/General/SSLCAFile", pki("ca.crt")}}, options);
    std::vector<UniqueFd> silent;
    for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"}) {
        silent.push_back(silentPeer(source));  // each handshake under way at once
    }
    auto server = fakeServer(work_.path("record.jsonl"));
    ASSERT_TRUE(found_->waitForCount(1, milliseconds(60000)));
    EXPECT_EQ(found_->entries[0].key, "127.0.0.1");

    const auto stopping = Clock::now();
    service_->stop();
    EXPECT_LT(test::msSince(stopping), 1000) << "a stop ends every set-up under way";
    for (const UniqueFd& peer : silent) {
        bool timedOut = false;
        test::receiveSome(peer.get(), milliseconds(2000), timedOut);
        EXPECT_FALSE(timedOut) << "a silent peer outlived the stop";
    }
}

// Set-ups are bounded over all peers, per address prefix and per address. A peer beyond a bound
// takes the place of the oldest set-up within that bound whose peer has sent nothing, which is
// ended; only when every set-up in its way has heard from its peer is the newcomer closed at once.
// Each kind of line is logged once, the rest wait for the minute.
TEST_F(TlsListenerTest, SilentSetUpsGiveWayAndNewcomersAreRefusedOnlyWhenNoneIsSilent) {
    ReverseLookupOptions options;
    options.maxHandshakes = 4;
    options.maxHandshakesPerPrefix = 3;
    options.maxHandshakesPerAddress = 2;
    startListener({{"/General/SSLCAFile", pki("ca.crt")}}, options);
    // A peer whose set-up is under way sends a byte of a record it never finishes.
    auto talk = [](const UniqueFd& peer) {
        ASSERT_EQ(::send(peer.get(), "\x16", 1, MSG_NOSIGNAL), 1);
        test::pumpUntil([] { return false; }, milliseconds(50));
    };
    // A peer whose set-up was ended sees the end of its stream.
    auto ended = [](const UniqueFd& peer) {
        bool timedOut = false;
        for (int reads = 0; reads < 100; ++reads) {
            if (test::receiveSome(peer.get(), milliseconds(3000), timedOut).empty()) {
                return !timedOut;
            }
        }
        return false;
    };

    // Per address: the oldest silent set-up from that address gives way.
    UniqueFd a1 = silentPeer("127.0.0.2");
    UniqueFd a2 = silentPeer("127.0.0.2");
    talk(a2);
    UniqueFd a3 = silentPeer("127.0.0.2");
    EXPECT_TRUE(ended(a1));
    // Per prefix (127.0.0.0/24): the oldest silent one of the prefix, from another address.
    UniqueFd b1 = silentPeer("127.0.0.3");
    talk(b1);
    UniqueFd b2 = silentPeer("127.0.0.4");
    EXPECT_TRUE(ended(a3));
    // In all: the oldest silent one anywhere.
    UniqueFd c1 = silentPeer("127.0.1.5");
    UniqueFd c2 = silentPeer("127.0.2.6");
    EXPECT_TRUE(ended(b2));
    talk(c1);
    talk(c2);
    // Every set-up has heard from its peer: the newcomer is closed at once.
    expectClosedAtOnce("127.0.3.7");
    expectClosedAtOnce("127.0.0.2");

    EXPECT_EQ(log_.count("M: Refused 1 SSL reverse connection(s), the last from 127.0.3.7: TLS "
                         "set-ups are limited to 4 at once, 3 per address prefix and 2 per "
                         "address, and none of the set-ups in its way is silent (such refusals "
                         "are logged at most once a minute)"),
              1);
    const std::string endedTail =
        ", whose peer has sent nothing, for a peer from 127.0.0.2: TLS set-ups are limited to 4 "
        "at once, 3 per address prefix and 2 per address";
    int endedLines = 0;
    int refusedLines = 0;
    for (const std::string& line : log_.lines()) {
        if (line.rfind("M: Ended the SSL reverse set-up from ", 0) == 0) {
            ++endedLines;
            EXPECT_EQ(line.rfind("M: Ended the SSL reverse set-up from 127.0.0.2:", 0), 0u) << line;
            EXPECT_EQ(line.substr(line.size() - std::min(line.size(), endedTail.size())),
                      endedTail);
        }
        refusedLines += line.rfind("M: Refused ", 0) == 0;
    }
    EXPECT_EQ(endedLines, 1) << "the later ones wait for the minute to pass";
    EXPECT_EQ(refusedLines, 1);
    EXPECT_TRUE(found_->entries.empty());
}

// Peers that fail their set-ups over and over, each from an address of its own, cost a few lines
// in all rather than one per attempt: silent ones run out of time, talkative ones send what is
// not TLS and fail at once. Each kind of line is logged once, the rest wait for the minute.
TEST_F(TlsListenerTest, PeersThatFailOverAndOverCostAFewLines) {
    ReverseLookupOptions options;
    options.handshakeLimitMs = 150;
    const std::string certAndKey = work_.path("client.pem");
    std::ofstream(certAndKey) << test::readText(pki("client.crt"))
                              << test::readText(pki("client.key"));
    startListener(
        {{"/General/SSLCAFile", pki("ca.crt")}, {"/General/SSLClientCert", wxString(certAndKey)}},
        options);
    std::atomic<bool> going{true};
    std::atomic<int> attempts{0};
    std::vector<std::thread> peers;
    for (int n = 0; n < 8; ++n) {
        peers.emplace_back([&, n] {
            const std::string source = "127.0.0." + std::to_string(20 + n);
            while (going.load()) {
                UniqueFd peer = test::connectFrom(source, port_);
                if (!peer.valid()) {
                    std::this_thread::sleep_for(milliseconds(20));
                    continue;
                }
                ++attempts;
                if (n % 2 == 1) {
                    const char junk[] = "GET / HTTP/1.0\r\n\r\n";
                    ::send(peer.get(), junk, sizeof junk - 1, MSG_NOSIGNAL);
                }
                // Until the listener closes it (the handshake's own bytes come first).
                bool timedOut = false;
                while (!test::receiveSome(peer.get(), milliseconds(2000), timedOut).empty()) {
                }
            }
        });
    }
    test::pumpUntil([] { return false; }, milliseconds(2500));
    going = false;
    for (auto& peer : peers) {
        peer.join();
    }
    test::pumpUntil([] { return false; }, milliseconds(300));

    EXPECT_GE(attempts.load(), 40) << "too few attempts to show a flood";
    int late = 0;
    int failed = 0;
    int certificate = 0;
    int other = 0;
    for (const std::string& line : log_.lines()) {
        if (line.rfind("M: SSL reverse connection from 127.0.0.", 0) == 0) {
            ++late;
        } else if (line.rfind("M: Reverse SSL Error ", 0) == 0) {
            ++failed;
        } else if (line == "M: Using ClientSSLCert at " + certAndKey) {
            ++certificate;
        } else if (line.rfind("I: SSLReverseLookupService", 0) != 0) {
            ++other;
        }
    }
    EXPECT_EQ(late, 1);
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(certificate, 1);
    EXPECT_LE(other, 1) << "at most the one line of refusals";
}

// A crowd of peers connecting at once, each from an address of its own: every one is accepted at
// once and either gets its handshake (the first 16) or is closed at once, none is left waiting
// in the kernel's queue for its own time-out.
TEST_F(TlsListenerTest, ACrowdConnectingAtOnceIsAnsweredAtOnce) {
    startListener({{"/General/SSLCAFile", pki("ca.crt")}});
    constexpr int kPeers = 80;
    std::vector<UniqueFd> peers;
    for (int n = 0; n < kPeers; ++n) {
        UniqueFd peer(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(0x7F000100u + 1 + n);  // 127.0.1.1 ...
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port_));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(peer.get(), reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
        const int result = ::connect(peer.get(), reinterpret_cast<sockaddr*>(&to), sizeof to);
        ASSERT_TRUE(result == 0 || errno == EINPROGRESS) << std::strerror(errno);
        peers.push_back(std::move(peer));
    }
    // Answered: the handshake's first bytes, or the end of the stream.
    std::vector<bool> answered(kPeers, false);
    int left = kPeers;
    // A hang guard: a peer left in the kernel's queue would wait there for minutes.
    const auto deadline = Clock::now() + milliseconds(15000);
    while (left > 0 && Clock::now() < deadline) {
        std::vector<pollfd> waits;
        for (int n = 0; n < kPeers; ++n) {
            waits.push_back({answered[n] ? -1 : peers[n].get(), POLLIN, 0});
        }
        if (::poll(waits.data(), waits.size(), 50) <= 0) {
            continue;
        }
        for (int n = 0; n < kPeers; ++n) {
            if (waits[n].revents != 0) {
                answered[n] = true;
                --left;
            }
        }
    }
    EXPECT_EQ(left, 0) << "peers neither served nor closed";
}

// Holds the key-password requests of the TLS set-up; answers with nothing once told to.
struct PasswordDesk {
    PasswordDesk() { bindAppEvent(ID_GET_SSL_PASSWORD, &PasswordDesk::handle, this); }
    ~PasswordDesk() { unbindAppEvent(ID_GET_SSL_PASSWORD, &PasswordDesk::handle, this); }
    void handle(wxThreadEvent& event) {
        GetPasswordPayload payload;
        if (!readPayload(event, payload)) {
            return;
        }
        ++requests;
        if (answering) {
            payload.exchange->complete(wxString());
        } else {
            held.push_back(payload.exchange);
        }
    }
    void answerAll() {
        answering = true;
        for (auto& exchange : held) {
            exchange->complete(wxString());
        }
        held.clear();
    }
    int requests = 0;
    bool answering = false;
    std::vector<std::shared_ptr<PasswordExchange>> held;
};

// A set-up waiting for the main thread (a key password) must not make the main thread's stop
// wait for it: the stop returns, and the set-up ends once answered.
TEST_F(TlsListenerTest, StopDoesNotWaitForAKeyPasswordRequest) {
    const std::string certAndKey = work_.path("client-encrypted.pem");
    std::ofstream(certAndKey) << test::readText(pki("client.crt"))
                              << test::readText(pki("client-encrypted.key"));
    PasswordDesk desk;
    startListener(
        {{"/General/SSLCAFile", pki("ca.crt")}, {"/General/SSLClientCert", wxString(certAndKey)}});
    UniqueFd peer = test::connectTo("127.0.0.1", port_);
    ASSERT_TRUE(peer.valid());
    ASSERT_TRUE(test::pumpUntil([&] { return desk.requests == 1; }, milliseconds(5000)));

    const auto start = Clock::now();
    service_->stop();
    EXPECT_LT(test::msSince(start), 2500);
    EXPECT_TRUE(service_->isStopped());

    // Answered, the set-up left behind asks twice more, gives up and closes the peer.
    desk.answerAll();
    EXPECT_TRUE(test::pumpUntil([&] { return desk.requests == 3; }, milliseconds(5000)));
    EXPECT_TRUE(log_.waitFor("M: Error, password required for certificate", milliseconds(5000)));
    bool timedOut = false;
    test::receiveSome(peer.get(), milliseconds(3000), timedOut);
    EXPECT_FALSE(timedOut);
    expectNothingFound();
}

}  // namespace
}  // namespace kt
