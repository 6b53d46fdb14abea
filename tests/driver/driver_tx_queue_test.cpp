// The transmit queue's bounds on what servers queue: per connection, for all connections, the lone
// message always taken, the driver's own entries never refused, and the bytes given back on take.
#include <gtest/gtest.h>

#include "driver/driver_tx_queue.h"

namespace kt {
namespace {

// A message of exactly `size` bytes (at least the 33-byte header).
Message ofSize(size_t size) {
    return Message::create(MSG_BULK_INT_TRANSFER_ACK,
                           static_cast<uint32_t>(size - kMessageHeaderSize));
}

TEST(DriverTxQueueBounds, ServersAreHeldToTheirShareAndToTheTotal) {
    DriverTxQueue queue(200, 600);
    struct Step {
        const char* name;
        uint16_t connection;
        size_t size;
        bool bounded;
        bool queued;
    };
    const Step steps[] = {
        {"first of connection 1", 1, 120, true, true},
        {"past connection 1's share", 1, 100, true, false},
        {"up to connection 1's share", 1, 80, true, true},
        {"alone for connection 2, far past a share", 2, 390, true, true},
        {"past the total", 3, 40, true, false},
        {"the driver's own entry past the total", 3, 40, false, true},
        {"the empty entry", 0, 0, true, true},
    };
    size_t total = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        Message message = step.size == 0 ? Message() : ofSize(step.size);
        const size_t before = queue.queuedBytes(step.connection);
        const DriverTxQueue::PutResult result = queue.put(message, step.connection, step.bounded);
        EXPECT_EQ(result.queued, step.queued);
        EXPECT_EQ(result.serverBytes, before);
        EXPECT_EQ(result.totalBytes, total);
        // A refused message stays with the caller, whole.
        EXPECT_EQ(message.size(), step.queued ? 0 : step.size);
        total += step.queued ? step.size : 0;
        EXPECT_EQ(queue.queuedBytes(), total);
    }
    EXPECT_EQ(queue.queuedBytes(1), 200u);
    EXPECT_EQ(queue.size(), 5u);
    Message more = ofSize(40);
    EXPECT_FALSE(queue.put(more, 1, true).queued);

    // Taking gives the bytes back: connection 1 has room again.
    EXPECT_EQ(queue.take().message.size(), 120u);
    EXPECT_EQ(queue.queuedBytes(1), 80u);
    EXPECT_TRUE(queue.put(more, 1, true).queued);
    while (queue.size() > 0) {
        queue.take();
    }
    EXPECT_EQ(queue.queuedBytes(), 0u);
    EXPECT_EQ(queue.queuedBytes(1), 0u);
    // With nothing queued at all, one message of any size is taken.
    Message huge = ofSize(1000);
    EXPECT_TRUE(queue.put(huge, 3, true).queued);
}

}  // namespace
}  // namespace kt
