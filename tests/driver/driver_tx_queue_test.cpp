// The transmit queue's shares of what servers queue: each connection's own part, its cap, the pool
// with room kept for the user's own servers, the driver's own entries never refused, and the
// bytes given back on take.
#include <gtest/gtest.h>

#include "driver/driver_tx_queue.h"

namespace kt {
namespace {

using Kind = QueueBudget::Kind;
using Outcome = DriverTxQueue::Outcome;

// A message of exactly `size` bytes (at least the 33-byte header).
Message ofSize(size_t size) {
    return Message::create(MSG_BULK_INT_TRANSFER_ACK,
                           static_cast<uint32_t>(size - kMessageHeaderSize));
}

// 200 bytes per connection, the first 50 its own, a pool of 400 of which 100 are kept for the
// user's own servers.
constexpr QueueBudget::Limits kLimits{200, 50, 400, 100};

TEST(DriverTxQueueShares, EachConnectionHasItsShareAndTheManualServersTheirRoom) {
    DriverTxQueue queue(kLimits);
    struct Step {
        const char* name;
        uint16_t connection;
        Kind kind;
        size_t size;
        Outcome outcome;
    };
    const Step steps[] = {
        {"found 1: 150 of the pool", 1, Kind::found, 200, Outcome::queued},
        {"found 1 past its cap", 1, Kind::found, 40, Outcome::overShare},
        {"found 2: 150 of the pool", 2, Kind::found, 200, Outcome::queued},
        {"found 3: the found servers' part of the pool is full", 3, Kind::found, 60,
         Outcome::noRoom},
        {"found 3 holding nothing: its own part always fits", 3, Kind::found, 50, Outcome::queued},
        {"found 4 holding nothing, beyond its own part", 4, Kind::found, 51, Outcome::noRoom},
        {"manual 5: the room kept for it", 5, Kind::manual, 150, Outcome::queued},
        {"manual 5 past its cap", 5, Kind::manual, 51, Outcome::overShare},
        {"manual 6: the pool is full", 6, Kind::manual, 60, Outcome::noRoom},
        {"manual 6 holding nothing: its own part", 6, Kind::manual, 50, Outcome::queued},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        Message message = ofSize(step.size);
        const size_t before = queue.queuedBytes(step.connection);
        const size_t shared = queue.sharedBytes();
        const DriverTxQueue::PutResult result = queue.put(message, step.connection, step.kind);
        EXPECT_EQ(result.outcome, step.outcome);
        EXPECT_EQ(result.connectionBytes, before);
        EXPECT_EQ(result.sharedBytes, shared);
        // A refused message stays with the caller, whole.
        EXPECT_EQ(message.size(), result.queued() ? 0 : step.size);
        EXPECT_EQ(queue.queuedBytes(step.connection), before + (result.queued() ? step.size : 0));
    }
    EXPECT_EQ(queue.sharedBytes(), 400u);
    EXPECT_EQ(queue.size(), 5u);

    // Taking gives the bytes back: connection 1 has room again, and its pool bytes with it.
    EXPECT_EQ(queue.take().connectionId, 1);
    EXPECT_EQ(queue.queuedBytes(1), 0u);
    EXPECT_EQ(queue.sharedBytes(), 250u);
    Message again = ofSize(200);
    EXPECT_TRUE(queue.put(again, 4, Kind::found).queued());
}

TEST(DriverTxQueueShares, OwnEntriesAreNeverRefusedAndCountAgainstNoShare) {
    DriverTxQueue queue(kLimits);
    Message first = ofSize(200);
    ASSERT_TRUE(queue.put(first, 1, Kind::found).queued());
    queue.putOwn(ofSize(1000), 1);
    queue.putOwn(Message(), 0);
    EXPECT_EQ(queue.size(), 3u);
    EXPECT_EQ(queue.queuedBytes(1), 200u);
    EXPECT_EQ(queue.sharedBytes(), 150u);
    EXPECT_EQ(queue.take().charge, 200u);
    const DriverQueueEntry own = queue.take();
    EXPECT_EQ(own.message.size(), 1000u);
    EXPECT_EQ(own.charge, 0u);
    EXPECT_FALSE(queue.take().message);
    EXPECT_EQ(queue.queuedBytes(1), 0u);
    EXPECT_EQ(queue.sharedBytes(), 0u);
}

TEST(DriverTxQueueShares, AMessageAloneInAnEmptyQueueIsTakenWhateverItsSize) {
    DriverTxQueue queue(kLimits);
    Message huge = ofSize(1000);
    EXPECT_TRUE(queue.put(huge, 3, Kind::found).queued());
    EXPECT_EQ(queue.queuedBytes(3), 1000u);
}

}  // namespace
}  // namespace kt
