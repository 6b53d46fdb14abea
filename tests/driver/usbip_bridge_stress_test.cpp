// Two devices in full traffic with unlinks while their answers come from another thread, then a
// connection closes and the driver stops: every request gets exactly one answer, an unlink's
// "not pending" never overtakes its request's reply, and the threads share the driver's maps
// without a race (ThreadSanitizer watches this test).
#include <gtest/gtest.h>

#include <deque>
#include <set>

#include "bridge_fixture.h"

namespace kt {
namespace {

using namespace std::chrono_literals;

using test::Bytes;
using test::UsbipReplyRecord;

class BridgeStress : public test::BridgeTest {};

// Odd seqnums are bulk IN requests; each fifth request is followed by an unlink (its seqnum + 1).
struct DeviceTraffic {
    std::shared_ptr<test::KernelEnd> end;
    std::set<uint32_t> requests;
    std::set<uint32_t> unlinks;
    std::set<uint32_t> answered;  // RET_SUBMIT received
    std::set<uint32_t> unlinked;  // RET_UNLINK -104 received
    std::set<uint32_t> unlinkReplies;
    std::vector<std::string> faults;
};

// Until every request is answered (a RET_UNLINK -104 answers its request and its unlink at once)
// and every unlink has its RET_UNLINK.
void readAll(DeviceTraffic& traffic) {
    size_t replies = 0;
    while (traffic.answered.size() + traffic.unlinked.size() < traffic.requests.size() ||
           traffic.unlinkReplies.size() < traffic.unlinks.size()) {
        UsbipReplyRecord reply;
        if (!traffic.end->readReply(reply, 5000ms)) {
            traffic.faults.push_back("reply missing after " + std::to_string(replies));
            return;
        }
        ++replies;
        if (reply.command() == 3) {
            if (!traffic.answered.insert(reply.seqnum()).second ||
                traffic.unlinked.count(reply.seqnum()) != 0) {
                traffic.faults.push_back("second answer for " + std::to_string(reply.seqnum()));
            }
            continue;
        }
        const uint32_t victim = test::getBE32(reply.header, 4) - 1;
        traffic.unlinkReplies.insert(victim + 1);
        if (reply.status() == -104) {
            if (!traffic.unlinked.insert(victim).second || traffic.answered.count(victim) != 0) {
                traffic.faults.push_back("unlinked after its answer: " + std::to_string(victim));
            }
        } else if (traffic.answered.count(victim) == 0) {
            traffic.faults.push_back("'not pending' before the answer of " +
                                     std::to_string(victim));
        }
    }
}

TEST_F(BridgeStress, EveryRequestIsAnsweredOnceUnderLoad) {
    sink.addConnection(4);
    startDriver();
    std::mutex acksMutex;
    std::condition_variable acksReady;
    std::deque<test::SentMessage> acks;
    bool done = false;
    sink.answerWith([&](const test::SentMessage& sent) {
        if (sent.type() == 18) {
            std::lock_guard<std::mutex> lock(acksMutex);
            acks.push_back(sent);
            acksReady.notify_one();
        }
    });
    // Stands in for the protocol handlers' dispatch threads.
    std::thread dispatcher([&] {
        for (;;) {
            std::unique_lock<std::mutex> lock(acksMutex);
            acksReady.wait(lock, [&] { return done || !acks.empty(); });
            if (acks.empty()) {
                return;
            }
            const test::SentMessage sent = acks.front();
            acks.pop_front();
            lock.unlock();
            driver->driverTxPut(test::toMessage(bulkAck(static_cast<uint32_t>(sent.tag()),
                                                        sent.address(), 16, test::pattern(16))),
                                sent.connectionId);
        }
    });

    DeviceTraffic traffic[2];
    traffic[0].end = attach(0x20, kConnection, 2);
    traffic[1].end = attach(0x20, 4, 3);
    ASSERT_TRUE(traffic[0].end && traffic[1].end);
    constexpr uint32_t kRequests = 300;
    for (DeviceTraffic& t : traffic) {
        for (uint32_t i = 0; i < kRequests; ++i) {
            t.requests.insert(2 * i + 1);
            if (i % 5 == 0) {
                t.unlinks.insert(2 * i + 2);
            }
        }
    }
    std::vector<std::thread> threads;
    for (DeviceTraffic& t : traffic) {
        threads.emplace_back([&t] {
            for (uint32_t seqnum : t.requests) {
                t.end->submit(seqnum, 1, 1, 16);
                if (t.unlinks.count(seqnum + 1) != 0) {
                    t.end->unlink(seqnum + 1, seqnum);
                }
            }
        });
        threads.emplace_back([&t] { readAll(t); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (const DeviceTraffic& t : traffic) {
        EXPECT_TRUE(t.faults.empty()) << t.faults.front();
        EXPECT_EQ(t.answered.size() + t.unlinked.size(), t.requests.size());
        EXPECT_EQ(t.unlinkReplies, t.unlinks);
    }
    postState(4, 8);
    test::drainEvents();
    driver->stop();
    {
        std::lock_guard<std::mutex> lock(acksMutex);
        done = true;
    }
    acksReady.notify_one();
    dispatcher.join();
    EXPECT_EQ(driver->countBoundDevices(), 0u);
}

}  // namespace
}  // namespace kt
