// The protocol handler's queue and dispatch thread as the connection creates and stops it.
#include <gtest/gtest.h>

#include "link/protocol_handler.h"
#include "support/connection_socket_peer.h"
#include "support/connection_test_support.h"
#include "wx_test_environment.h"

namespace kt {
namespace {

class ProtocolHandlerQueueTest : public ::testing::Test {
  protected:
    ProtocolHandlerQueueTest() {
        EXPECT_TRUE(pair.make());
        peer = std::make_unique<test::PeerSocket>(pair.peer);
        connection = std::make_unique<Connection>(
            3, std::make_shared<test::SocketPairTransport>(pair.client, app), "k", app, driver);
    }

    test::ConnTestApplication app;
    test::SocketPair pair;
    std::unique_ptr<test::PeerSocket> peer;
    DriverSlot driver;
    std::unique_ptr<Connection> connection;
    test::LogCapture logs;
};

// Messages queued before the stop entry are all dispatched, in order; the unhandled ones are
// logged with their type (the first at once, the others counted at the end, the latest named)
// and freed (LSan checks the freeing).
TEST_F(ProtocolHandlerQueueTest, StopDispatchesEverythingQueuedBeforeIt) {
    ProtocolHandler handler(driver, *connection);
    handler.startDispatch();
    for (uint8_t type : {99, 98, 200}) {
        handler.queueMessage(Message::create(type, 16));
    }
    handler.stop();
    const auto records = logs.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].text, "(VProtocolHandler) no handler function for msg 99");
    EXPECT_EQ(records[1].text,
              "(VProtocolHandler) no handler function for msg 200 (the latest of 2 such lines "
              "since the last one logged; they are logged at most once a minute)");
    EXPECT_EQ(records[0].level, static_cast<wxLogLevel>(wxLOG_Error));
    EXPECT_EQ(records[1].level, static_cast<wxLogLevel>(wxLOG_Error));
}

TEST_F(ProtocolHandlerQueueTest, MessagesQueuedWithoutDispatchAreFreedWithTheHandler) {
    ProtocolHandler handler(driver, *connection);
    handler.queueMessage(Message::create(MSG_DEVICE_INFO, 300));
    handler.stop();  // never started: nothing to join
    EXPECT_TRUE(logs.records().empty());
}

TEST_F(ProtocolHandlerQueueTest, BindingsAreUnboundBeforeDestruction) {
    test::resetAssertionReports();
    {
        ProtocolHandler handler(driver, *connection);
        handler.bindRequestHandlers();
        EXPECT_TRUE(handler.requestHandlersBound());
        handler.unbindRequestHandlers();
        handler.unbindRequestHandlers();  // harmless twice
        EXPECT_FALSE(handler.requestHandlersBound());
    }
    EXPECT_TRUE(test::assertionReports().empty());
}

}  // namespace
}  // namespace kt
