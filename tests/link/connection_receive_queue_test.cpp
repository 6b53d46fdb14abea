// The queue between a connection's receiver and its protocol handler's dispatch thread is bounded
// in bytes: a server that sends faster than the client handles is held back (the receiver stops
// reading, and TCP makes the server wait), goes on once the client has caught up, and a close
// ends a receiver waiting for room at once.
#include <gtest/gtest.h>
#include <poll.h>

#include <lz4.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "link/protocol_handler.h"
#include "link/receive_queue_budget.h"
#include "support/connection_socket_peer.h"
#include "support/connection_test_support.h"
#include "support/protocol_handler_support.h"
#include "wx_test_environment.h"

namespace kt {
namespace {

using namespace std::chrono_literals;
using test::pumpUntil;

constexpr uint16_t kId = 9;
constexpr uint32_t kMessageBytes = 1u << 20;  // each message the server sends, header included

// A client driver that takes nothing while held: the dispatch thread waits in driverTxPut, as
// behind a slow driver. Records the index each message carries in its first payload bytes (the
// rest of the driver's view is the recording driver's).
class HeldDriver : public test::RecordingDriver {
  public:
    void driverTxPut(Message message, uint16_t) override {
        std::unique_lock<std::mutex> lock(mutex_);
        condition_.wait(lock, [this] { return !held_; });
        if (message) {
            indices_.push_back(test::le32(message.data() + kMessageHeaderSize));
        }
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            held_ = false;
        }
        condition_.notify_all();
    }
    std::vector<uint32_t> indices() {
        std::lock_guard<std::mutex> lock(mutex_);
        return indices_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        indices_.clear();
    }

  private:
    std::mutex mutex_;
    std::condition_variable condition_;
    bool held_ = true;
    std::vector<uint32_t> indices_;
};

// Writes `bytes` to `fd` without ever blocking for good, counting what went out; false when the
// stream failed or `stop` was set first.
bool writeWhole(int fd, const std::vector<uint8_t>& bytes, const std::atomic<bool>& stop,
                std::atomic<size_t>& sent) {
    for (size_t done = 0; done < bytes.size();) {
        if (stop.load()) {
            return false;
        }
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 20) <= 0) {
            continue;
        }
        const ssize_t n =
            ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN) {
            return false;
        }
        done += n > 0 ? static_cast<size_t>(n) : 0;
        sent += n > 0 ? static_cast<size_t>(n) : 0;
    }
    return true;
}

// The server's writer: `count` messages for the driver, each kMessageBytes long and carrying its
// index, written without ever blocking for good (it gives up once told to stop).
class FloodingServer {
  public:
    FloodingServer(int fd, uint32_t count) : thread_([this, fd, count] { run(fd, count); }) {}
    ~FloodingServer() {
        stop_ = true;
        thread_.join();
    }
    uint32_t written() const { return written_.load(); }

  private:
    void run(int fd, uint32_t count) {
        std::vector<uint8_t> frame(8 + kMessageBytes, 0);
        test::putLe32(frame, 4, kMessageBytes);
        frame[8] = MSG_DRIVER_OP_20_ACK;
        test::putLe32(frame, 8 + 29, kMessageBytes - kMessageHeaderSize);
        std::atomic<size_t> bytes{0};
        for (uint32_t index = 0; index < count; ++index) {
            test::putLe32(frame, 8 + kMessageHeaderSize, index);
            if (!writeWhole(fd, frame, stop_, bytes)) {
                return;
            }
            ++written_;
        }
    }

    std::atomic<bool> stop_{false};
    std::atomic<uint32_t> written_{0};
    std::thread thread_;
};

// The server's writer of one LZ4 frame of `payloadBytes` that do not compress (the compressed
// body is about as long), for the driver, carrying index 0.
class CompressedFrameServer {
  public:
    CompressedFrameServer(int fd, uint32_t payloadBytes) : frame_(compressedFrame(payloadBytes)) {
        thread_ = std::thread([this, fd] { writeWhole(fd, frame_, stop_, sent_); });
    }
    ~CompressedFrameServer() {
        stop_ = true;
        thread_.join();
    }
    size_t size() const { return frame_.size(); }
    size_t sent() const { return sent_.load(); }

  private:
    static std::vector<uint8_t> compressedFrame(uint32_t payloadBytes) {
        std::vector<uint8_t> message(kMessageHeaderSize + payloadBytes);
        std::mt19937 random(7);
        for (uint8_t& byte : message) {
            byte = static_cast<uint8_t>(random());
        }
        message[0] = MSG_DRIVER_OP_20_ACK;
        test::putLe32(message, 29, payloadBytes);
        test::putLe32(message, kMessageHeaderSize, 0);
        const int bound = LZ4_compressBound(static_cast<int>(message.size()));
        std::vector<uint8_t> frame(8 + static_cast<size_t>(bound));
        const int n = LZ4_compress_default(reinterpret_cast<const char*>(message.data()),
                                           reinterpret_cast<char*>(frame.data() + 8),
                                           static_cast<int>(message.size()), bound);
        frame.resize(8 + static_cast<size_t>(std::max(n, 0)));
        test::putLe32(frame, 0, static_cast<uint32_t>(n));
        test::putLe32(frame, 4, static_cast<uint32_t>(message.size()));
        return frame;
    }

    std::vector<uint8_t> frame_;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> sent_{0};
    std::thread thread_;
};

class ReceiveQueueTest : public ::testing::Test {
  protected:
    // A test that failed while the driver was held must not hang the connection's close.
    void TearDown() override { driver.release(); }

    // A connection over a socket pair, logged in, with the test's driver in its slot.
    Connection& openLoggedIn() { return open(kId, true); }
    // The same, logged in only when `logIn` (else its server has not sent its hello yet).
    Connection& open(uint16_t id, bool logIn) {
        test::SocketPair pair;
        EXPECT_TRUE(pair.make());
        peer = std::make_unique<test::PeerSocket>(pair.peer);
        manager.driverSlot().publish(&driver);
        Connection& connection =
            manager.add(id, std::make_shared<test::SocketPairTransport>(pair.client, app), app);
        manager.startConnected(connection);
        test::PeerFrame login;
        EXPECT_TRUE(peer->readFrame(login));
        if (logIn) {
            EXPECT_TRUE(peer->writeMessage(test::helloMessage(test::HelloSpec())));
            EXPECT_TRUE(pumpUntil([&] { return connection.state() == kStateLoggedIn; }));
        }
        return connection;
    }

    test::ConnTestApplication app{
        {{"/Transport/PingInterval", "1"}, {"/Transport/PingTimeout", "2"}}};
    test::LogCapture logs;
    HeldDriver driver;
    test::TestManager manager;
    std::unique_ptr<test::PeerSocket> peer;
};

// The dispatch thread is held while the server sends twice the bound: the queue fills up to the
// bound and no further, the server is held back, the wait (longer than the ping timeout) does not
// close the connection, and once the dispatch thread goes on every message arrives in order.
TEST_F(ReceiveQueueTest, ServerFasterThanTheDispatchIsHeldBackAndResumes) {
    Connection& connection = openLoggedIn();
    ProtocolHandler* handler = connection.protocolHandler();
    ASSERT_NE(handler, nullptr);
    const size_t bound = ReceiveQueueBudget::kDefaultLimits.perConnection;
    const uint32_t offered = static_cast<uint32_t>(2 * bound / kMessageBytes);
    FloodingServer server(peer->fd(), offered);

    size_t most = 0;
    ASSERT_TRUE(pumpUntil([&] {
        most = std::max(most, handler->queuedBytes());
        return most + 2 * kMessageBytes > bound;
    }));
    const auto holdUntil = std::chrono::steady_clock::now() + 3s;  // past the ping timeout
    pumpUntil([&] {
        most = std::max(most, handler->queuedBytes());
        return std::chrono::steady_clock::now() >= holdUntil;
    });
    EXPECT_LE(most, bound);
    EXPECT_LT(server.written(), offered / 2 + 8) << "the server was not held back";
    EXPECT_EQ(manager.find(kId), &connection);
    EXPECT_EQ(connection.state(), kStateLoggedIn);

    driver.release();
    ASSERT_TRUE(pumpUntil([&] { return driver.indices().size() == offered; }, 20s));
    const std::vector<uint32_t> indices = driver.indices();
    for (uint32_t i = 0; i < offered; ++i) {
        ASSERT_EQ(indices[i], i);
    }
    // The last message counts until its handler has returned.
    EXPECT_TRUE(pumpUntil([&] { return handler->queuedBytes() == 0; }, 2s));
    EXPECT_EQ(connection.state(), kStateLoggedIn);
    EXPECT_EQ(logs.count("Server ping timeout"), 0);
    ASSERT_TRUE(manager.closeAndWait(kId));
}

// A frame is charged before its body is read: while other servers hold the pool, the receiver
// stops after the frame's header, so nothing of the body is allocated, read or decompressed (the
// server is held back by TCP), before the hello as after it. Once room comes free the frame is
// read, and its charge is given back once it was handled.
TEST_F(ReceiveQueueTest, AFrameIsChargedBeforeItsBodyIsRead) {
    // No ping may end the connections this test holds, however long a busy machine takes.
    app.set("/Transport/PingTimeout", "600");
    ReceiveQueueBudget& budget = ReceiveQueueBudget::shared();
    driver.release();
    uint16_t id = 20;
    for (const bool loggedIn : {true, false}) {
        SCOPED_TRACE(loggedIn ? "logged in" : "before the hello");
        Connection& connection = open(++id, loggedIn);
        ASSERT_EQ(budget.sharedInUse(), 0u);
        ReceiveAccount others(budget);
        ReceiveCharge pool = others.charge(budget.limits().ownPart + budget.limits().shared);
        ASSERT_TRUE(pool);
        CompressedFrameServer server(peer->fd(), 4u << 20);
        ASSERT_GT(server.size(), size_t{4} << 20);
        test::pumpFor(500ms);
        EXPECT_LT(server.sent(), server.size() / 2) << "the body was read";
        EXPECT_EQ(connection.receiveAccount().charged(), 0u);

        pool.release();
        ASSERT_TRUE(pumpUntil([&] { return server.sent() == server.size(); }, 10s));
        ASSERT_TRUE(pumpUntil([&] { return connection.receiveAccount().charged() == 0; }, 10s));
        EXPECT_EQ(driver.indices().size(), loggedIn ? 1u : 0u);
        EXPECT_EQ(connection.state(), loggedIn ? kStateLoggedIn : kStateConnected);
        ASSERT_TRUE(manager.closeAndWait(id));
        driver.clear();
    }
}

// Room that other servers hold (here one account holds the whole shared pool): the receiver
// waits however idle its own dispatch thread is, and a close ends that wait at once.
TEST_F(ReceiveQueueTest, CloseEndsAReceiverWaitingForRoom) {
    ReceiveQueueBudget& budget = ReceiveQueueBudget::shared();
    struct PoolHolder {
        ReceiveQueueBudget& budget;
        ReceiveQueueBudget::Account account;
        ~PoolHolder() { budget.close(account); }
    } others{budget, {}};
    driver.release();
    Connection& connection = openLoggedIn();
    ASSERT_EQ(budget.sharedInUse(), 0u);
    ASSERT_TRUE(budget.take(others.account,
                            budget.limits().ownPart + budget.limits().shared));  // alone: taken
    FloodingServer server(peer->fd(), 8);
    test::pumpFor(500ms);
    EXPECT_LT(server.written(), 8u) << "the receiver went on reading";
    EXPECT_EQ(connection.protocolHandler()->queuedBytes(), 0u);
    EXPECT_TRUE(driver.indices().empty());

    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(manager.closeAndWait(kId, 3s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    budget.close(others.account);
    if (!manager.deleted(kId)) {  // only without a working cancel: let it end for the next test
        manager.closeAndWait(kId);
    }
}

}  // namespace
}  // namespace kt
