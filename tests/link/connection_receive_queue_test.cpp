// The queue between a connection's receiver and its protocol handler's dispatch thread is bounded
// in bytes: a server that sends faster than the client handles is held back (the receiver stops
// reading, and TCP makes the server wait), goes on once the client has caught up, and a close
// ends a receiver waiting for room at once.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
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

  private:
    std::mutex mutex_;
    std::condition_variable condition_;
    bool held_ = true;
    std::vector<uint32_t> indices_;
};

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
        for (uint32_t index = 0; index < count; ++index) {
            test::putLe32(frame, 8 + kMessageHeaderSize, index);
            for (size_t done = 0; done < frame.size();) {
                if (stop_.load()) {
                    return;
                }
                pollfd p{fd, POLLOUT, 0};
                if (::poll(&p, 1, 20) <= 0) {
                    continue;
                }
                const ssize_t n = ::send(fd, frame.data() + done, frame.size() - done,
                                         MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0 && errno != EAGAIN) {
                    return;
                }
                done += n > 0 ? static_cast<size_t>(n) : 0;
            }
            ++written_;
        }
    }

    std::atomic<bool> stop_{false};
    std::atomic<uint32_t> written_{0};
    std::thread thread_;
};

class ReceiveQueueTest : public ::testing::Test {
  protected:
    // A test that failed while the driver was held must not hang the connection's close.
    void TearDown() override { driver.release(); }

    // A connection over a socket pair, logged in, with the test's driver in its slot.
    Connection& openLoggedIn() {
        test::SocketPair pair;
        EXPECT_TRUE(pair.make());
        peer = std::make_unique<test::PeerSocket>(pair.peer);
        manager.driverSlot().publish(&driver);
        Connection& connection =
            manager.add(kId, std::make_shared<test::SocketPairTransport>(pair.client, app), app);
        manager.startConnected(connection);
        test::PeerFrame login;
        EXPECT_TRUE(peer->readFrame(login));
        EXPECT_TRUE(peer->writeMessage(test::helloMessage(test::HelloSpec())));
        EXPECT_TRUE(pumpUntil([&] { return connection.state() == kStateLoggedIn; }));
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
