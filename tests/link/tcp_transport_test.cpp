// The plain TCP transport on loopback: connect and its failures, peer address texts, frames in
// both directions checked by the independent peer, and a peer that stops reading or goes away.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "link/tcp_transport.h"
#include "support/fake_application.h"
#include "support/link_test_support.h"

namespace kt {
namespace {

using namespace std::chrono_literals;
using test::FakeLinkApplication;
using test::LinkLogCapture;
using Clock = std::chrono::steady_clock;

// Runs support/frame_peer.py in the given mode with `input` on its standard input and returns what
// it printed. A nonzero exit status records a failure showing the first 2000 characters of output,
// but the output is still returned so the test can go on.
std::string framePeer(const std::string& mode, const std::string& input) {
    std::string output;
    EXPECT_EQ(
        test::runWithInput({"/usr/bin/python3", test::linkSupportDir() + "/frame_peer.py", mode},
                           input, output),
        0)
        << output.substr(0, 2000);
    return output;
}

// Fills `n` bytes from a Mersenne Twister seeded with `seed`, keeping the low 8 bits of each draw.
// The same seed always gives the same bytes, so runs repeat exactly, and the data does not
// compress.
std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::string s(n, '\0');
    for (auto& c : s) {
        c = static_cast<char>(random());
    }
    return s;
}

// The copy happens only when `create` gave a usable message and there is something to copy. An
// empty payload yields a header-only message; a failed `create` is returned as it is.
Message messageWith(uint8_t type, const std::string& payload) {
    Message m = Message::create(type, static_cast<uint32_t>(payload.size()));
    if (m && !payload.empty()) {
        std::memcpy(m.payload(), payload.data(), payload.size());
    }
    return m;
}

// Waits for `future` a bounded time; on timeout runs `unblock` (so the test can still end) and
// reports the hang.
template <class T, class Unblock>
T boundedGet(std::future<T>& future, std::chrono::milliseconds limit, Unblock unblock,
             const char* what) {
    // On timeout, `unblock` must make the task return, because `future.get()` below still waits
    // for the task to finish.
    if (future.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << what << " still blocked after " << limit.count() << " ms";
        unblock();
    }
    return future.get();
}

class TcpTransportTest : public ::testing::Test {
  protected:
    // Connection id 3 is the number that appears in the transport's log lines, such as "Connection
    // 3 remotely disconnected ...".
    TcpTransportTest() { state.connectionId = 3; }

    // Builds a plain transport on loopback. Descriptor -1 makes `connect()` open the socket
    // itself, and the last argument is false, unlike the TLS suite's true. `peer` receives the
    // accepted descriptor, or a negative value after 5 s. EXPECT does not stop the test, so
    // callers must ASSERT on `peer` themselves.
    std::unique_ptr<TCPTransport> connected(test::Listener& listener, int& peer) {
        auto t = std::make_unique<TCPTransport>(-1, app, "127.0.0.1", listener.port, false);
        t->attachConnection(&state);
        EXPECT_EQ(t->connect(), "");
        peer = listener.accept(5000);
        EXPECT_GE(peer, 0);
        return t;
    }

    FakeLinkApplication app;
    ConnectionLinkState state;
    LinkLogCapture log;
};

TEST_F(TcpTransportTest, FramesTravelBothWaysAndPeerTextsAreSet) {
    test::Listener listener;
    auto t = std::make_unique<TCPTransport>(-1, app, "127.0.0.1", listener.port, false);
    t->attachConnection(&state);
    // Before `connect()` the transport counts as closed and has no peer address text.
    EXPECT_TRUE(t->isClosed());
    EXPECT_EQ(t->getPeerIPAsString(), "");
    ASSERT_EQ(t->connect(), "");
    const int peer = listener.accept(5000);
    ASSERT_GE(peer, 0);
    EXPECT_FALSE(t->isClosed());
    EXPECT_EQ(t->getPeerIPAsString(), "127.0.0.1");
    EXPECT_EQ(t->getSSLPeerInfo(), "");

    // Towards the server: a megabyte (compressed) and a small message, decoded by the peer.
    const std::string big = std::string(1 << 20, 'z');
    std::string received;
    // The peer drains the socket on its own thread, so `sendMsg` never waits on full buffers. It
    // appends everything until `recv` returns 0 or an error, or until 10 s pass with nothing
    // arriving.
    std::thread reader([&] {
        char buffer[65536];
        pollfd p{peer, POLLIN, 0};
        while (::poll(&p, 1, 10000) > 0) {
            const ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
            if (n <= 0) {
                break;
            }
            received.append(buffer, static_cast<size_t>(n));
        }
    });
    // One frame buffer is reused for both sends, as a sender would do.
    GrowableBuffer frame;
    Message first = messageWith(MSG_REMOTE_EXEC_REQUEST, big);
    Message second = Message::headerOnly(MSG_USE_DEVICE, 77);
    EXPECT_TRUE(t->sendMsg(first, frame));
    EXPECT_TRUE(t->sendMsg(second, frame));

    // From the server: frames of the independent encoder.
    const std::string stream =
        framePeer("encode", "[{\"type\":16,\"payload\":\"" + std::string(3000, '4') +
                                "\",\"compress\":true},{\"type\":11,\"deviceAddress\":9}]");
    ASSERT_TRUE(test::writeAll(peer, stream));
    Message info = t->readMsg();
    ASSERT_FALSE(info.empty());
    EXPECT_EQ(info.type(), MSG_DEVICE_INFO);
    EXPECT_EQ(info.payloadLength(), 1500u);
    EXPECT_EQ(info.payload()[1499], 0x44);
    Message pong = t->readMsg();
    ASSERT_FALSE(pong.empty());
    EXPECT_EQ(pong.type(), MSG_PONG);
    EXPECT_EQ(pong.deviceAddress(), 9u);

    // Closing ends the stream, so the reader's `recv` returns 0, its loop stops and `join` can
    // return.
    t->close();  // the peer's reader sees the end of the stream
    reader.join();
    std::istringstream frames(framePeer("decode", received));
    std::string line;
    ASSERT_TRUE(std::getline(frames, line));
    // The peer prints one line per frame, starting with the compressed size. The fields after it
    // are the uncompressed size and the type: 1048576 payload bytes plus the 33-byte header gives
    // 1048609.
    EXPECT_EQ(line.substr(line.find(' ') + 1, 10), "1048609 56");  // uncompressedSize, type
    // A first field other than 0 means the frame went out compressed.
    EXPECT_NE(line.substr(0, 2), "0 ");                            // compressed
    ASSERT_TRUE(std::getline(frames, line));
    // The header-only frame is sent raw (first field 0) at exactly the 33 header bytes. The 77
    // given to `headerOnly` appears in the ninth field.
    EXPECT_EQ(line, "0 33 25 0 0 0 0 0 77 0 -");
    ::close(peer);
    // Even a plain transport is freed with `freeSSL` after `close`. A close made by this side must
    // leave nothing in the log.
    t->freeSSL();
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(TcpTransportTest, IPv6PeerText) {
    test::Listener listener("::1");
    // Without an IPv6 loopback the listener has no descriptor, so the test is skipped rather than
    // failed.
    if (listener.fd < 0) {
        GTEST_SKIP() << "no IPv6 loopback";
    }
    TCPTransport t(-1, app, "::1", listener.port, false);
    ASSERT_EQ(t.connect(), "");
    EXPECT_EQ(t.getPeerIPAsString(), "::1");
}

TEST_F(TcpTransportTest, ConnectFailuresReturnTheirTexts) {
    int refusedPort;
    {
        // The listener is destroyed when this block ends, so its port is free and a connect to it
        // is refused.
        test::Listener gone;
        refusedPort = gone.port;
    }
    TCPTransport refused(-1, app, "127.0.0.1", refusedPort, false);
    EXPECT_EQ(refused.connect(), "Could not connect to 127.0.0.1:" + std::to_string(refusedPort));
    // A failed connect leaves the transport closed.
    EXPECT_TRUE(refused.isClosed());

    // A host that looks like a MAC address is not resolved. `connect` returns the lookup failure
    // text, and the transport logs exactly one line about it.
    TCPTransport mac(-1, app, "00:11:22:aa:bb:cc", 17601, false);
    EXPECT_EQ(mac.connect(), "Error 'MAC error' getaddrinfo failed for 00:11:22:aa:bb:cc:17601");
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "M: Looking up server by MAC not yet supported on this platform"});
}

TEST_F(TcpTransportTest, CloseUnblocksABlockedReaderAndSender) {
    test::Listener listener;
    int peer = -1;
    auto t = connected(listener, peer);
    ASSERT_GE(peer, 0);

    // The peer neither reads nor writes: the reader waits for data, the sender for buffer space.
    auto reading = std::async(std::launch::async, [&] { return t->readMsg().empty(); });
    Message big = messageWith(MSG_REMOTE_EXEC_REQUEST, randomBytes(30 << 20, 5));
    auto sending = std::async(std::launch::async, [&] {
        GrowableBuffer frame;
        return t->sendMsg(big, frame);
    });
    // Both calls must still be running before `close`; otherwise the test would not prove that
    // `close` releases them.
    EXPECT_EQ(sending.wait_for(500ms), std::future_status::timeout);
    EXPECT_EQ(reading.wait_for(1ms), std::future_status::timeout);

    const auto start = Clock::now();
    t->close();
    // Shutting the peer down frees any call still stuck, so a failure is reported instead of
    // hanging the suite.
    auto unblock = [&] { ::shutdown(peer, SHUT_RDWR); };
    EXPECT_TRUE(boundedGet(reading, 3000ms, unblock, "reader"));
    EXPECT_FALSE(boundedGet(sending, 3000ms, unblock, "sender"));
    // The 2 s bound shows that `close` itself woke both threads, not the 3 s fallback.
    EXPECT_LT(Clock::now() - start, 2s);
    ::close(peer);
}

TEST_F(TcpTransportTest, PeerThatGoesAwayEndsReadingAndSending) {
    struct Case {
        const char* name;
        bool reset;
        const char* rxLine;
    };
    // The two cases differ only in how the peer ends: a normal close, or a reset. The transport
    // logs a different line for each.
    const Case cases[] = {
        {"orderly close", false, "M: Connection 3 remotely disconnected gracefully (rx)"},
        {"reset", true, "M: Connection 3 remotely disconnected abruptly (rx)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        test::Listener listener;
        int peer = -1;
        auto t = connected(listener, peer);
        ASSERT_GE(peer, 0);
        if (c.reset) {
            // SO_LINGER switched on with a zero timeout makes `close` send a reset instead of an
            // orderly end of stream.
            const linger hard{1, 0};
            ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
        ::close(peer);
        // The read ends with an empty message and exactly one log line, whose wording depends on
        // how the peer went away.
        EXPECT_TRUE(t->readMsg().empty());
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.rxLine});

        // The first write may still be taken; the next ones find the connection gone.
        log.clear();
        GrowableBuffer frame;
        bool sent = true;
        // Up to 10 pings, 20 ms apart, stopping at the first failure. The kernel may accept a
        // write before it learns the peer is gone, so only a later send is sure to fail.
        for (int i = 0; i < 10 && sent; ++i) {
            Message m = Message::headerOnly(MSG_PING);
            sent = t->sendMsg(m, frame);
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_FALSE(sent);
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        // Which line appears depends on whether the failure is seen as a reset or as a write to a
        // closed pipe (error 32).
        EXPECT_TRUE(lines[0] == "M: Connection 3 remotely disconnected abruptly (tx)" ||
                    lines[0] ==
                        "M: Connection 3 sending msg didnt complete due to error 32, "
                        "Broken pipe")
            << lines[0];
    }
}

}  // namespace
}  // namespace kt
