// The device streams under faults: the order of replies whichever thread writes them, a stream
// that ends without our detach, the descriptors and waiting requests a released device leaves
// behind, and a device bound again while it is attached.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>

#include "bridge_fixture.h"

namespace kt {
namespace {

using namespace std::chrono_literals;

using test::Bytes;
using test::KernelEnd;
using test::UsbipReplyRecord;

// Holds whoever passes through until it is opened.
class Gate {
  public:
    void pass() {
        std::unique_lock<std::mutex> lock(mutex_);
        entered_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    bool waitEntered(std::chrono::milliseconds limit = 10000ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return entered_; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool open_ = false;
};

class UsbipBridgeStreams : public test::BridgeTest {
  protected:
    void TearDown() override {
        gate.open();  // a transmit thread held in an attach must be able to stop
        BridgeTest::TearDown();
    }

    void unbind(uint32_t address) { deliver(test::messageBytes(7, 0, address, test::le32(0))); }

    bool releaseRequested(const test::EventCapture& events, uint32_t address) const {
        for (const auto& record : events.records) {
            if (record.id == ID_PERFORM_STOP_USING_DEVICE && record.address == address &&
                record.connectionId == kConnection) {
                return true;
            }
        }
        return false;
    }

    static size_t openDescriptors() {
        size_t count = 0;
        for (auto it = std::filesystem::directory_iterator("/proc/self/fd");
             it != std::filesystem::directory_iterator(); ++it) {
            ++count;
        }
        return count;
    }

    Gate gate;
};

// The transmit thread is held in another device's attach while the acknowledgements of one
// device arrive, some through the transmit queue and some straight from the connection's
// receiver: the kernel gets the replies in the order the acknowledgements arrived.
TEST_F(UsbipBridgeStreams, RepliesKeepTheirOrderWhicheverRouteCarriesThem) {
    startDriver();
    auto a = attach(0x20);
    constexpr uint32_t kCount = 10;
    for (uint32_t seqnum = 1; seqnum <= kCount; ++seqnum) {
        a->submit(seqnum, 1, 1, 8);
        nextSent();
    }
    kernel.beforeAttach = [this] { gate.pass(); };
    driver->driverTxPut(
        test::toMessage(test::bindAckBytes(0x21, 2, test::standardConfigurations())), kConnection);
    ASSERT_TRUE(gate.waitEntered());

    const bool direct[kCount] = {false, true, true, false, true, false, false, true, true, true};
    for (uint32_t seqnum = 1; seqnum <= kCount; ++seqnum) {
        const Bytes ack = bulkAck(seqnum, 0x20, 1, {static_cast<uint8_t>(seqnum)});
        if (direct[seqnum - 1]) {
            driver->driverTxPutTransferAck(test::toMessage(ack), kConnection);
        } else {
            deliver(ack);
        }
    }
    EXPECT_TRUE(a->quiet(200ms)) << "a reply overtook one queued before it";
    gate.open();
    for (uint32_t seqnum = 1; seqnum <= kCount; ++seqnum) {
        UsbipReplyRecord reply;
        ASSERT_TRUE(a->readReply(reply)) << seqnum;
        EXPECT_EQ(reply.all(), test::concat(retSubmit(seqnum, 4, 1, 1, 0, 1),
                                            Bytes{static_cast<uint8_t>(seqnum)}));
    }
    // With nothing queued any more, the receiver's route answers at once again.
    a->submit(kCount + 1, 1, 1, 8);
    nextSent();
    driver->driverTxPutTransferAck(test::toMessage(bulkAck(kCount + 1, 0x20, 1, {0x55})),
                                   kConnection);
    UsbipReplyRecord reply;
    ASSERT_TRUE(a->readReply(reply));
    EXPECT_EQ(reply.seqnum(), kCount + 1);
}

// However a device's stream ends without our detach, its record goes at once and the server is
// asked to release it; the port, which vhci_hcd has freed, goes to the next device, and the
// server's answer to the release detaches nothing.
TEST_F(UsbipBridgeStreams, AStreamThatEndsReleasesItsDeviceAndNeverDetachesItsPortLater) {
    struct Case {
        const char* name;
        std::function<void(KernelEnd&)> end;
    };
    const Case cases[] = {
        {"the kernel drops the device", [](KernelEnd& end) { end.closeByKernel(); }},
        {"a receive error",
         [this](KernelEnd& end) {
             end.submit(1, 1, 1, 8);
             nextSent();
             deliver(bulkAck(1, 0x20, 8, test::pattern(8)));
             ASSERT_TRUE(test::waitFor([&] {
                 pollfd p{end.fd(), POLLIN, 0};
                 return ::poll(&p, 1, 0) == 1;
             }));
             end.closeUnread();  // the reply left unread: the driver's receive fails
         }},
        {"a refused request",
         [](KernelEnd& end) {
             end.send(KernelEnd::submitHeader(2, end.devid + 1, 1, 1, 0, 8));  // another device
         }},
        {"an unknown USB/IP command",
         [](KernelEnd& end) {
             Bytes header = KernelEnd::submitHeader(3, end.devid, 1, 1, 0, 8);
             header[3] = 9;
             end.send(header);
         }},
    };
    startDriver();
    test::EventCapture events;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        events.records.clear();
        const size_t attachesBefore = kernel.attachCalls().size();
        const size_t detachesBefore = kernel.detached().size();
        auto first = attach(0x20);
        ASSERT_TRUE(first);
        c.end(*first);
        ASSERT_TRUE(test::waitFor([&] { return releaseRequested(events, 0x20); }, 3000ms));
        EXPECT_EQ(driver->attachedDeviceCount(), 0u);
        EXPECT_EQ(driver->countBoundDevices(), 0u);

        auto second = attach(0x21);
        ASSERT_TRUE(second);
        EXPECT_EQ(second->port, first->port) << "vhci_hcd freed the port with the stream";
        unbind(0x20);  // the server released the first device
        second->submit(4, 1, 1, 8);
        nextSent();
        deliver(bulkAck(4, 0x21, 1, {0x66}));  // queued after the release: handled after it
        UsbipReplyRecord reply;
        ASSERT_TRUE(second->readReply(reply));
        EXPECT_EQ(reply.seqnum(), 4u);
        EXPECT_EQ(kernel.detached().size(), detachesBefore)
            << "a later detach named the freed port";
        EXPECT_EQ(kernel.usedPorts(), std::vector<int>{static_cast<int>(second->port)});
        EXPECT_EQ(kernel.attachCalls().size(), attachesBefore + 2);

        unbind(0x21);
        ASSERT_TRUE(test::waitFor([&] { return driver->countBoundDevices() == 0; }));
        EXPECT_TRUE(second->sawEnd());
    }
}

// A release while a bulk IN waits at the server, 200 times, by STOP USING or by the server's
// connection dropping in turn: the client's end of each device stream closes within a second of
// the kernel's shutdown, the waiting requests go with it, and the late answer of one of them is
// dropped quietly.
TEST_F(UsbipBridgeStreams, ReleasesWithHeldRequestsLeaveNoDescriptorOrWaitingRequestBehind) {
    startDriver();
    test::LogCapture log;
    const size_t descriptorsBefore = openDescriptors();
    ASSERT_EQ(driver->waitingRequestCount(), 0u);
    constexpr uint32_t kCycles = 200;
    for (uint32_t cycle = 1; cycle <= kCycles; ++cycle) {
        auto end = attach(0x20);
        ASSERT_TRUE(end) << cycle;
        end->submit(cycle, 1, 1, 512);  // held by the device: never answered
        nextSent();
        EXPECT_GE(driver->waitingRequestCount(), 1u)
            << cycle;  // the last stream may linger briefly
        if (cycle % 2 == 0) {
            postState(kConnection, 8);  // the server is lost
        } else {
            unbind(0x20);  // STOP USING
        }
        ASSERT_TRUE(test::waitFor([&] {
            return driver->countBoundDevices() == 0 && end->detached.load();
        })) << cycle;
        end.reset();
        kernel.releaseEndedStreams();
    }
    EXPECT_TRUE(test::waitFor(
        [&] {
            return openDescriptors() == descriptorsBefore && driver->waitingRequestCount() == 0;
        },
        1000ms))
        << openDescriptors() << " descriptors open, " << descriptorsBefore << " before; "
        << driver->waitingRequestCount() << " requests waiting";
    deliver(bulkAck(kCycles, 0x20, 8, test::pattern(8)));  // the last held request's late answer
    auto next = attach(0x21);  // queued after it: the late answer has been handled
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->quiet(100ms));
    wxLog::FlushActive();
    EXPECT_TRUE(log.errors.empty()) << log.errors.front();
}

// A device bound again while it is attached and served stays as it is: no detach, no second
// attach, and what the kernel has in flight is answered on the same stream.
TEST_F(UsbipBridgeStreams, ADeviceBoundAgainStaysAttached) {
    startDriver();
    auto a = attach(0x20);
    a->submit(1, 1, 1, 8);
    nextSent();
    driver->driverTxPut(
        test::toMessage(test::bindAckBytes(0x20, 2, test::standardConfigurations())), kConnection);
    auto b = attach(0x21);  // handled after the repeated bind
    EXPECT_EQ(kernel.attachCalls(), (std::vector<std::string>{"0 4 3", "1 5 3"}));
    EXPECT_TRUE(kernel.detached().empty());
    EXPECT_EQ(driver->countBoundDevices(), 2u);
    deliver(bulkAck(1, 0x20, 1, {0x42}));
    UsbipReplyRecord reply;
    ASSERT_TRUE(a->readReply(reply));
    EXPECT_EQ(reply.all(), test::concat(retSubmit(1, 4, 1, 1, 0, 1), Bytes{0x42}));
    EXPECT_FALSE(a->detached.load());
}

}  // namespace
}  // namespace kt
