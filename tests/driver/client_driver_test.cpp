// The client driver's core: dispatch table, forwarders with version retyping and local
// acknowledgements, the queue, the Closed event and the exit request.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <tuple>

#include "driver/client_driver.h"
#include "driver_fakes.h"
#include "foundation/records/app_requests.h"
#include "foundation/records/connection_event.h"
#include "kernel_fakes.h"
#include "memory_application.h"

namespace kt {
namespace {

using test::Bytes;

// The core with a platform part that only records what reaches it.
class CoreDriver : public ClientDriver {
  public:
    using ClientDriver::addBoundDevice;
    using ClientDriver::ClientDriver;
    // Nothing to bring up: the core's tests need no platform resources, so start always reports
    // success.
    bool start() override { return true; }
    // Counts the call and drops every bound device; StopRequestActsOnlyInsideAnOrderlyExit reads
    // both the count and the bound-device count to tell whether the stop request reached the
    // driver.
    void stop() override {
        ++stops;
        unbindEveryDevice();
    }
    // Counted only, so HandlersAreBoundUntilTheDriverGoes can see whether the debug-level event
    // was still bound.
    void setDebugLevel(wxThreadEvent&) override { ++debugLevels; }
    void handleDriverCommand(wxThreadEvent&) override { ++driverCommands; }
    // Records the type of each message the core hands back; the dispatch test expects only type 53
    // here, while type 6 is neither forwarded nor freed.
    void freeMsg(Message message, uint16_t) override { freed.push_back(message.type()); }
    // This platform part sends the kernel nothing, so no request of its waits.
    bool findWaitingIsoRequest(uint16_t, uint32_t, uint64_t, IsoRequestShape&) override {
        return false;
    }

    // Public counters that the tests read directly after draining events.
    int stops = 0;
    int debugLevels = 0;
    int driverCommands = 0;
    std::vector<int> freed;
};

class ClientDriverCore : public ::testing::Test {
  protected:
    // Every test starts with connection 3 known to the sink; connections added later with their
    // own versions or kinds sit beside it.
    ClientDriverCore() { sink.addConnection(kConnection); }

    // OptimizeIso is written to the settings before construction because the driver reads it once
    // when built. Trace and exiting are read through lambdas on each call, so a test can flip them
    // after the driver exists.
    std::unique_ptr<CoreDriver> makeDriver(bool optimizeIso = false) {
        app.set("/General/OptimizeIso", optimizeIso ? "1" : "0");
        return std::make_unique<CoreDriver>(
            DriverContext{app, sink, [this] { return trace; }, [this] { return exiting; }});
    }
    // What the transmit thread would take next, without waiting: the queue is drained up to the
    // empty entry this puts.
    static std::vector<test::SentMessage> drainQueue(ClientDriver& driver) {
        // An empty message with connection 0 is the end marker. Everything queued before it is
        // taken first, and with no other producer running the blocking take never waits.
        driver.driverTxPut(Message(), 0);
        std::vector<test::SentMessage> entries;
        for (;;) {
            DriverQueueEntry entry = driver.driverTxBlockingTake();
            if (!entry.message) {
                return entries;
            }
            entries.push_back(
                {entry.connectionId,
                 Bytes(entry.message.data(), entry.message.data() + entry.message.size())});
        }
    }
    // Defaults of address 0x20 and tag 5, with payload 0x81, match the byte images the dispatch
    // and retyping tests rebuild to check that only the type byte can change.
    static Message request(uint8_t type, uint32_t address = 0x20, uint64_t tag = 5) {
        return test::toMessage(test::messageBytes(type, tag, address, test::le32(0x81)));
    }

    static constexpr uint16_t kConnection = 3;
    test::MemoryApplication app;
    test::FakeConnectionSink sink;
    bool trace = false;
    bool exiting = false;
};

// Member-function pointers are compared for all 256 type bytes, so a type missing from the
// expected map must have no handler at all.
TEST_F(ClientDriverCore, DispatchTableHoldsTheEntryOfEveryType) {
    auto driver = makeDriver();
    using H = ClientDriver::MessageHandler;
    std::map<int, H> expected = {
        {4, &ClientDriver::handleHubLoginAck},    {6, &ClientDriver::discardMsg},
        {28, &ClientDriver::forwardWithLocalAck}, {30, &ClientDriver::forwardWithLocalAck},
        {36, &ClientDriver::forwardIsoMsg},       {50, &ClientDriver::forwardMsg50},
        {51, &ClientDriver::forwardMsg51},        {53, &ClientDriver::dropMsg},
    };
    // Eleven types whose only handling is a plain forward to their server.
    for (int type : {13, 18, 20, 22, 26, 33, 35, 59, 70, 72, 74}) {
        expected[type] = &ClientDriver::forwardToServer;
    }
    // The loop variable is an int: a uint8_t counter would wrap from 255 to 0 and never end.
    for (int type = 0; type <= 255; ++type) {
        auto it = expected.find(type);
        const H want = it == expected.end() ? nullptr : it->second;
        EXPECT_TRUE(driver->handlerFor(static_cast<uint8_t>(type)) == want) << type;
    }
}

TEST_F(ClientDriverCore, DispatchForwardsFreesOrWarnsByType) {
    auto driver = makeDriver();
    test::LogCapture log;
    // These five are forwarded unchanged. The sink should then hold types 13, 18, 26, 35 and 74,
    // in the order they were dispatched.
    for (uint8_t type : {MSG_CTRL_TRANSFER, MSG_BULK_INT_TRANSFER, MSG_CLEAR_HALT,
                         MSG_STOP_USING_DEVICE, MSG_DRIVER_OP_74}) {
        driver->handleDriverRxMsg(request(type), kConnection);
    }
    // Type 53 is handed to freeMsg and type 6 is discarded without reaching freeMsg; neither
    // reaches the sink.
    driver->handleDriverRxMsg(request(MSG_DRIVER_NOTIFY_53), kConnection);
    driver->handleDriverRxMsg(request(MSG_DRIVER_NOTIFY_6), kConnection);
    // Types with no table entry are only logged, one warning line each.
    for (uint8_t type : {uint8_t{0}, uint8_t{19}, uint8_t{255}}) {
        driver->handleDriverRxMsg(request(type), kConnection);
    }
    std::vector<int> sentTypes;
    for (const auto& sent : sink.sent()) {
        sentTypes.push_back(sent.type());
        EXPECT_EQ(sent.connectionId, kConnection);
        // Apart from its type byte, each forwarded message matches the request byte for byte.
        EXPECT_EQ(sent.bytes, test::messageBytes(sent.type(), 5, 0x20, test::le32(0x81)));
    }
    EXPECT_EQ(sentTypes, (std::vector<int>{13, 18, 26, 35, 74}));
    EXPECT_EQ(driver->freed, std::vector<int>{53});
    EXPECT_EQ(log.others,
              (std::vector<std::string>{"ClientDriver no handler function for msg 0",
                                        "ClientDriver no handler function for msg 19",
                                        "ClientDriver no handler function for msg 255"}));
}

TEST_F(ClientDriverCore, ForwardingToAGoneConnectionSendsNothing) {
    auto driver = makeDriver();
    // Connection 9 was never added to the sink, so neither the plain nor the isochronous forwarder
    // finds a server to send to.
    driver->handleDriverRxMsg(request(MSG_BULK_INT_TRANSFER), 9);
    driver->handleDriverRxMsg(request(MSG_ISO_TRANSFER), 9);
    EXPECT_TRUE(sink.sent().empty());
}

TEST_F(ClientDriverCore, RetypingFollowsTheServerVersionByteByByte) {
    struct Case {
        ServerVersion version;
        uint8_t type;
        uint8_t sentAs;
    };
    // Each case gives a version, a type and the type it should be sent as. For example, 0.9.0
    // sends 50 unchanged although it orders before 1.8.1, while 0.5.0 sends it as 26. For 50 and
    // 51 the cases hold each byte to its own bound. Type 36 is sent as 77 from 3.8.0 up, and 2.9.9
    // keeps 36.
    const Case cases[] = {
        {{3, 7, 9}, 36, 36}, {{3, 8, 0}, 36, 77}, {{4, 0, 0}, 36, 77}, {{2, 9, 9}, 36, 36},
        {{1, 8, 1}, 50, 26}, {{0, 5, 0}, 50, 26}, {{1, 8, 2}, 50, 50}, {{0, 9, 0}, 50, 50},
        {{1, 9, 0}, 50, 50}, {{2, 0, 0}, 50, 50}, {{1, 8, 7}, 51, 22}, {{1, 8, 8}, 51, 51},
        {{1, 9, 0}, 51, 51}, {{1, 7, 2}, 51, 22},
    };
    auto driver = makeDriver();
    uint16_t id = 100;
    for (const Case& c : cases) {
        // A fresh connection per case means sent.back() is this case's message, sent under that
        // connection's version.
        sink.addConnection(++id, c.version);
        driver->handleDriverRxMsg(request(c.type), id);
        const auto sent = sink.sent();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back().connectionId, id);
        EXPECT_EQ(sent.back().type(), c.sentAs)
            << int{c.version.major} << "." << int{c.version.minor} << "." << int{c.version.revision}
            << " type " << int{c.type};
        // Putting the original type back must give the request exactly, so the retyping touches
        // the type byte only.
        Bytes unchangedRest = sent.back().bytes;
        unchangedRest[0] = c.type;
        EXPECT_EQ(unchangedRest, test::messageBytes(c.type, 5, 0x20, test::le32(0x81)));
    }
}

TEST_F(ClientDriverCore, LocalAcknowledgementTable) {
    struct Case {
        bool optimizeIso;
        bool connectionPresent;
        uint8_t type;
        bool sent;
        int ackType;  // 0: no acknowledgement queued
        int32_t status;
    };
    // Without OptimizeIso, type 30 is only forwarded. With it, types 30 and 28 also queue an
    // acknowledgement, 31 and 29: status 0 when the server is there, and -19 when it is gone and
    // nothing was sent.
    const Case cases[] = {
        {false, true, 30, true, 0, 0}, {false, false, 30, false, 0, 0},
        {true, true, 30, true, 31, 0}, {true, false, 30, false, 31, -19},
        {true, true, 28, true, 29, 0}, {true, false, 28, false, 29, -19},
    };
    for (const Case& c : cases) {
        test::FakeConnectionSink caseSink;
        if (c.connectionPresent) {
            caseSink.addConnection(kConnection);
        }
        app.set("/General/OptimizeIso", c.optimizeIso ? "1" : "0");
        // Empty trace and exiting functions: this driver's tests never read them.
        CoreDriver driver(DriverContext{app, caseSink, {}, {}});
        Bytes requestBytes = test::messageBytes(c.type, 0x55, 0x20, test::le32(0x82));
        // Four bytes at offset 5 are stamped on the request. The expected acknowledgement is
        // stamped the same way, so the check shows those bytes come over from the request.
        test::putLE(requestBytes, 5, 0x01020304, 4);
        driver.handleDriverRxMsg(test::toMessage(requestBytes), kConnection);
        EXPECT_EQ(caseSink.sent().size(), c.sent ? 1u : 0u);
        // The acknowledgement goes to the driver's own queue, not to the sink.
        const auto queued = drainQueue(driver);
        if (c.ackType == 0) {
            EXPECT_TRUE(queued.empty());
            continue;
        }
        ASSERT_EQ(queued.size(), 1u);
        Bytes expected = test::messageBytes(static_cast<uint8_t>(c.ackType), 0x55, 0x20,
                                            test::le32(static_cast<uint32_t>(c.status)));
        test::putLE(expected, 5, 0x01020304, 4);
        EXPECT_EQ(queued[0].bytes, expected);
        EXPECT_EQ(queued[0].connectionId, kConnection);
    }
}

// Posts a ConnectionEvent for the connection in that state.
void postState(uint16_t connectionId, int32_t state) {
    ConnectionEvent event;
    event.connectionId = connectionId;
    event.state = state;
    postAppEvent(ID_CONNECTION_STATE_CHANGED, event);
}

// Bound before the driver, so it runs after it and sees whether the driver passed the event on.
struct LaterHandler {
    // Binding in the constructor, before makeDriver runs, is what puts this handler after the
    // driver's.
    LaterHandler() { bindAppEvent(ID_CONNECTION_STATE_CHANGED, &LaterHandler::on, this); }
    ~LaterHandler() { unbindAppEvent(ID_CONNECTION_STATE_CHANGED, &LaterHandler::on, this); }
    void on(wxThreadEvent&) { ++calls; }
    int calls = 0;
};

TEST_F(ClientDriverCore, ClosedConnectionQueuesItsDetachesThenItsClose) {
    LaterHandler later;
    auto driver = makeDriver();
    // Bound out of address order, and one device on another connection, to show the detaches come
    // sorted and only for the closing connection.
    driver->addBoundDevice(ClientDriver::deviceKey(3, 0x21));
    driver->addBoundDevice(ClientDriver::deviceKey(4, 0x20));
    driver->addBoundDevice(ClientDriver::deviceKey(3, 0x20));
    // State 1 passes through untouched; later.calls counts both events, so the driver passes state
    // 8 on as well.
    postState(3, 1);  // connected: nothing
    postState(3, 8);
    test::drainEvents();
    EXPECT_EQ(later.calls, 2);
    const auto queued = drainQueue(*driver);
    ASSERT_EQ(queued.size(), 3u);
    // Detaches (type 7) for 0x20 then 0x21, though 0x21 was bound first. Then the close, type 38,
    // carries the connection id where a device address would go.
    EXPECT_EQ(queued[0].bytes, test::messageBytes(7, 0, 0x20, {}));
    EXPECT_EQ(queued[1].bytes, test::messageBytes(7, 0, 0x21, {}));
    EXPECT_EQ(queued[2].bytes, test::messageBytes(38, 0, 3, {}));
    for (const auto& entry : queued) {
        EXPECT_EQ(entry.connectionId, 3);
    }
    // Only connection 4's device remains bound.
    EXPECT_EQ(driver->countBoundDevices(), 1u);

    // A connection with no devices still gets its close queued.
    postState(5, 8);  // nothing bound: only the close
    test::drainEvents();
    const auto alone = drainQueue(*driver);
    ASSERT_EQ(alone.size(), 1u);
    EXPECT_EQ(alone[0].bytes, test::messageBytes(38, 0, 5, {}));
}

TEST_F(ClientDriverCore, QueueKeepsEachProducersOrderAndLosesNothing) {
    auto driver = makeDriver();
    constexpr int kProducers = 6;
    constexpr int kEach = 400;
    // Every (producer, index) pair is bound first; messages for devices not bound through their
    // connection would be dropped before queuing.
    for (int p = 0; p < kProducers; ++p) {
        for (int i = 0; i < kEach; ++i) {
            driver->addBoundDevice(
                ClientDriver::deviceKey(static_cast<uint16_t>(p + 1), static_cast<uint32_t>(i)));
        }
    }
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i) {
                // The device address doubles as a sequence number per producer, 0 to 399.
                driver->driverTxPut(Message::headerOnly(19, static_cast<uint32_t>(i)),
                                    static_cast<uint16_t>(p + 1));
            }
        });
    }
    // Indexed by connection id 1 to 6; slot 0 is unused.
    std::vector<int> next(kProducers + 1, 0);
    for (int taken = 0; taken < kProducers * kEach; ++taken) {
        const DriverQueueEntry entry = driver->driverTxBlockingTake();
        ASSERT_TRUE(entry.message);
        // Producers interleave freely, but each one's messages must come out in the order it put
        // them.
        ASSERT_EQ(entry.message.deviceAddress(), static_cast<uint32_t>(next[entry.connectionId]++));
    }
    // Joining only after all 2400 takes works because each take blocks until a producer has put
    // something.
    for (auto& producer : producers) {
        producer.join();
    }
    for (int p = 1; p <= kProducers; ++p) {
        EXPECT_EQ(next[p], kEach);
    }
}

// Records the connections ID_CLOSE_CONNECTION asks to close; main thread.
struct CloseRequests {
    CloseRequests() { bindAppEvent(ID_CLOSE_CONNECTION, &CloseRequests::on, this); }
    ~CloseRequests() { unbindAppEvent(ID_CLOSE_CONNECTION, &CloseRequests::on, this); }
    // The event's int carries the connection id to close.
    void on(wxThreadEvent& event) { ids.push_back(event.GetInt()); }
    std::vector<int> ids;
};

// What the servers put on the queue is bounded, each connection with a share: a server past its
// share loses the message and is asked to close, once; the others go on, and the driver's own
// commands are always queued.
TEST_F(ClientDriverCore, AServerPastItsShareOfTheQueueIsClosedAndTheOthersGoOn) {
    auto driver = makeDriver();
    CloseRequests closes;
    test::LogCapture log;
    // 30 MiB of payload plus a 33-byte header is 31457313 bytes, under the 33554432-byte share; a
    // second such message would make 62914626 and is refused.
    const uint32_t big = 30 << 20;  // alone, always taken; two exceed one server's share
    const auto ack = [](uint32_t payload, uint32_t address) {
        Message message = Message::create(MSG_BULK_INT_TRANSFER_ACK, payload);
        message.setDeviceAddress(address);
        return message;
    };
    for (uint32_t address = 1; address <= 6; ++address) {
        driver->addBoundDevice(ClientDriver::deviceKey(kConnection, address));
        driver->addBoundDevice(ClientDriver::deviceKey(4, address));
    }
    driver->driverTxPut(ack(big, 1), kConnection);
    driver->driverTxPut(ack(big, 2), kConnection);  // refused: the connection is closed
    // Even a 4-byte payload is refused once the connection is being closed.
    driver->driverTxPut(ack(4, 3), kConnection);    // refused too, while it closes
    driver->driverTxPut(ack(big, 4), 4);            // another server goes on
    driver->driverTxPut(ack(4, 5), 4);
    test::drainEvents();
    // Two refusals still ask for one close only.
    EXPECT_EQ(closes.ids, std::vector<int>{kConnection});
    wxLog::FlushActive();
    ASSERT_EQ(log.errors.size(), 1u);
    EXPECT_EQ(log.errors[0],
              "Connection 3: the client driver's queue holds 31457313 bytes of it, and one server "
              "may have 33554432 bytes queued; dropping its message of 31457313 bytes and closing "
              "the connection");
    // The close is queued whatever was refused; after it the id is taken again.
    postState(kConnection, 8);
    test::drainEvents();
    // The id is bound again after the close event, so the ack that follows is accepted and queued
    // after the close.
    driver->addBoundDevice(ClientDriver::deviceKey(kConnection, 6));
    driver->driverTxPut(ack(4, 6), kConnection);
    std::vector<std::tuple<int, int, uint32_t>> queued;  // connection, type, address
    for (const test::SentMessage& entry : drainQueue(*driver)) {
        queued.emplace_back(entry.connectionId, entry.type(), entry.address());
    }
    const uint32_t closed = MSG_CONNECTION_CLOSED;
    // Accepted acks come first in put order. Then state 8 queues unbind acks for all six of
    // connection 3's devices, including those whose messages were refused, and then the close.
    // Connection 4's devices get none.
    EXPECT_EQ(queued,
              (std::vector<std::tuple<int, int, uint32_t>>{{kConnection, 19, 1},
                                                           {4, 19, 4},
                                                           {4, 19, 5},
                                                           {kConnection, MSG_UNBIND_ACK, 1},
                                                           {kConnection, MSG_UNBIND_ACK, 2},
                                                           {kConnection, MSG_UNBIND_ACK, 3},
                                                           {kConnection, MSG_UNBIND_ACK, 4},
                                                           {kConnection, MSG_UNBIND_ACK, 5},
                                                           {kConnection, MSG_UNBIND_ACK, 6},
                                                           {kConnection, closed, kConnection},
                                                           {kConnection, 19, 6}}));
    // The close event itself asks for no second close.
    EXPECT_EQ(closes.ids, std::vector<int>{kConnection});
}

// A server's message for a device not bound through its own connection never reaches the queue,
// whoever has that device: it is dropped before it takes any of the queue, and logged through the
// connection's limiter (one line, the rest counted).
TEST_F(ClientDriverCore, MessagesForDevicesNotBoundThroughTheConnectionAreDroppedBeforeQueuing) {
    auto driver = makeDriver();
    test::LogCapture log;
    driver->addBoundDevice(ClientDriver::deviceKey(4, 0x20));  // another connection's device
    // Six types at two addresses make twelve 73 KiB messages. 0x20 is bound only through
    // connection 4 and 0x21 through none, so all twelve are dropped.
    for (uint8_t type : {MSG_BULK_INT_TRANSFER_ACK, MSG_CTRL_TRANSFER_ACK, MSG_UNBIND_ACK,
                         MSG_ISO_TRANSFER_ACK, MSG_DRIVER_OP_20_ACK, MSG_DRIVER_NOTIFY_32}) {
        for (uint32_t address : {0x20u, 0x21u}) {
            Message message = Message::create(type, 73 * 1024);
            message.setDeviceAddress(address);
            driver->driverTxPut(std::move(message), kConnection);
        }
    }
    // Neither the connection's bytes nor the shared total grew: the drop comes before any
    // accounting.
    EXPECT_EQ(driver->queuedBytes(kConnection), 0u);
    EXPECT_EQ(driver->sharedQueueBytes(), 0u);
    wxLog::FlushActive();
    // Only the first drop (type 19, device 32, which is 0x20) is logged; the limiter counts the
    // other eleven.
    EXPECT_EQ(log.others, std::vector<std::string>{
                              "Connection 3: dropped its message of type 19 for device 32, "
                              "which is not attached through this connection"});
    // The bind acknowledgement binds its device: what follows for it is queued.
    driver->driverTxPut(test::toMessage(test::bindAckBytes(0x21, 2, {})), kConnection);
    // Put after the bind acknowledgement, this one finds 0x21 bound through connection 3 and is
    // queued.
    driver->driverTxPut(Message::headerOnly(MSG_BULK_INT_TRANSFER_ACK, 0x21), kConnection);
    std::vector<std::tuple<int, int, uint32_t>> queued;  // connection, type, address
    for (const test::SentMessage& entry : drainQueue(*driver)) {
        queued.emplace_back(entry.connectionId, entry.type(), entry.address());
    }
    EXPECT_EQ(queued, (std::vector<std::tuple<int, int, uint32_t>>{
                          {kConnection, MSG_BIND_ACK, 0x21}, {kConnection, 19, 0x21}}));
    // Connection 4's 0x20 and connection 3's newly bound 0x21.
    EXPECT_EQ(driver->countBoundDevices(), 2u);
}

// The queue keeps room for the servers of the user's own list: when servers found by lookups hold
// their whole part of the pool, a manual server's bind acknowledgement still fits, and a found
// server that holds nothing loses only its message, never its connection.
TEST_F(ClientDriverCore, AFullPoolLeavesTheManualServersRoomAndClosesNoIdleConnection) {
    auto driver = makeDriver();
    CloseRequests closes;
    test::LogCapture log;
    constexpr uint16_t kManual = 40;
    // Registered as manual, so its messages may use the room the found servers must leave free.
    sink.addConnection(kManual, {5, 0, 0}, QueueBudget::Kind::manual);
    const QueueBudget::Limits& limits = DriverTxQueue::kDefaultLimits;
    // The part of the shared pool that servers found by lookups may fill together.
    const size_t foundPool = limits.shared - limits.manualRoom;
    // Found servers 10, 11, ... each fill their cap until their part of the pool is full.
    const uint32_t payload = static_cast<uint32_t>(limits.perConnection / 2 - kMessageHeaderSize);
    uint16_t found = 10;
    // Each pass binds two devices on a new found connection and puts one message for each.
    while (driver->sharedQueueBytes() + limits.perConnection / 2 <= foundPool) {
        for (uint32_t address : {1u, 2u}) {
            driver->addBoundDevice(ClientDriver::deviceKey(found, address));
            Message message = Message::create(MSG_BULK_INT_TRANSFER_ACK, payload);
            message.setDeviceAddress(address);
            driver->driverTxPut(std::move(message), found);
        }
        ++found;
    }
    const size_t sharedBefore = driver->sharedQueueBytes();
    // A found server holding nothing: its message beyond its own part finds no room.
    driver->addBoundDevice(ClientDriver::deviceKey(found, 1));
    // 4 MiB of payload plus the 33-byte header is the 4194337 bytes the log line names.
    Message large = Message::create(MSG_BULK_INT_TRANSFER_ACK, 4 << 20);
    large.setDeviceAddress(1);
    driver->driverTxPut(std::move(large), found);
    // Dropped, and nothing of it was counted against the connection.
    EXPECT_EQ(driver->queuedBytes(found), 0u);
    // The manual server's bind acknowledgement is queued.
    driver->driverTxPut(test::toMessage(test::bindAckBytes(7, 2, test::standardConfigurations())),
                        kManual);
    // The bind acknowledgement was counted against the manual connection, so it was queued
    // although the found servers' part is full.
    EXPECT_GT(driver->queuedBytes(kManual), 65535u);
    test::drainEvents();
    // A found server refused while it holds nothing is not asked to close: the refusal is logged
    // as a warning, not an error.
    EXPECT_TRUE(closes.ids.empty());
    wxLog::FlushActive();
    ASSERT_EQ(log.others.size(), 1u);
    EXPECT_EQ(log.others[0],
              wxString::Format("Connection %u: the client driver's queue has no room for its "
                               "message of 4194337 bytes (it holds 0 bytes of it, and %zu bytes "
                               "of the 134217728 all servers share); the message is dropped",
                               static_cast<unsigned>(found), sharedBefore)
                  .ToStdString());
    EXPECT_TRUE(log.errors.empty());
}

TEST_F(ClientDriverCore, TraceNamesEveryDispatchAndTakeButNotTheEndEntry) {
    auto driver = makeDriver();
    test::LogCapture log;
    // Dispatched before trace is turned on, so it logs nothing.
    driver->handleDriverRxMsg(request(MSG_BULK_INT_TRANSFER, 32), kConnection);
    trace = true;
    driver->handleDriverRxMsg(request(MSG_BULK_INT_TRANSFER, 32), kConnection);
    driver->addBoundDevice(ClientDriver::deviceKey(kConnection, 32));
    driver->driverTxPut(Message::headerOnly(MSG_BULK_INT_TRANSFER_ACK, 32), kConnection);
    // The end entry is taken by the second take and is not traced; the log holds exactly one
    // dispatch line and one take line.
    driver->driverTxPut(Message(), 0);
    driver->driverTxBlockingTake();
    driver->driverTxBlockingTake();
    EXPECT_EQ(log.others, (std::vector<std::string>{"d->u:18 32", "u->d:19 32"}));
}

// Outside an exit the stop request is ignored. Inside one, it stops the driver, unbinds its
// devices and asks the connection manager to stop.
TEST_F(ClientDriverCore, StopRequestActsOnlyInsideAnOrderlyExit) {
    test::EventCapture events;
    auto driver = makeDriver();
    driver->addBoundDevice(ClientDriver::deviceKey(3, 0x20));
    postAppEvent(ID_STOP_CLIENT_DRIVER);
    test::drainEvents();
    EXPECT_EQ(driver->stops, 0);
    EXPECT_TRUE(events.ids().empty());
    EXPECT_EQ(driver->countBoundDevices(), 1u);

    // The driver reads this flag through its lambda when the next request arrives.
    exiting = true;
    postAppEvent(ID_STOP_CLIENT_DRIVER);
    test::drainEvents();
    EXPECT_EQ(driver->stops, 1);
    EXPECT_EQ(events.ids(), std::vector<int>{ID_STOP_CONNECTION_MANAGER});
    EXPECT_EQ(driver->countBoundDevices(), 0u);

    // Unbound by the stop: a second request finds no driver handler.
    postAppEvent(ID_STOP_CLIENT_DRIVER);
    postAppEvent(ID_SET_DRIVER_DEBUG_LEVEL);
    test::drainEvents();
    EXPECT_EQ(driver->stops, 1);
    EXPECT_EQ(driver->debugLevels, 0);
}

TEST_F(ClientDriverCore, HandlersAreBoundUntilTheDriverGoes) {
    auto driver = makeDriver();
    postAppEvent(ID_SET_DRIVER_DEBUG_LEVEL, SetDebugLevelPayload());
    postAppEvent(ID_DRIVER_DEBUG_COMMAND);
    test::drainEvents();
    EXPECT_EQ(driver->debugLevels, 1);
    EXPECT_EQ(driver->driverCommands, 1);
    // After unbinding, a further debug-level event leaves the count at 1.
    driver->unbindAppEvents();
    postAppEvent(ID_SET_DRIVER_DEBUG_LEVEL, SetDebugLevelPayload());
    test::drainEvents();
    EXPECT_EQ(driver->debugLevels, 1);
    // Destroying the driver must leave no handler behind, so a later connection event reaches no
    // freed object.
    driver.reset();
    postState(3, 8);  // must not reach a deleted driver
    test::drainEvents();
}

TEST_F(ClientDriverCore, HubLoginAckSetsTheVersionFromItsSecondByte) {
    auto driver = makeDriver();
    // -1 before any hub login acknowledgement.
    EXPECT_EQ(driver->driverVersion(), -1);
    // The second payload byte 0xFE, read as a signed byte, is -2.
    driver->handleDriverRxMsg(test::toMessage(test::messageBytes(4, 0, 0, {9, 0xFE})), 0);
    EXPECT_EQ(driver->driverVersion(), -2);
    // A one-byte payload has no second byte, so the version keeps -2.
    driver->handleDriverRxMsg(test::toMessage(test::messageBytes(4, 0, 0, {7})), 0);
    EXPECT_EQ(driver->driverVersion(), -2);  // too short: ignored
}

TEST_F(ClientDriverCore, ComPortNotificationNamesTheBoundDevice) {
    test::EventCapture events;
    auto driver = makeDriver();
    driver->addBoundDevice(ClientDriver::deviceKey(3, 0x20));
    ComPortAddedPayload added;
    added.comPortName = "ttyUSB0";
    // Key 7 posts one ID_SET_DEVICE_COM_PORT; the repost with key 0 posts nothing.
    added.comPortKey = 7;
    postAppEvent(ID_COM_PORT_ADDED, added);
    added.comPortKey = 0;
    postAppEvent(ID_COM_PORT_ADDED, added);
    test::drainEvents();
    ASSERT_EQ(events.ids(), std::vector<int>{ID_SET_DEVICE_COM_PORT});
    // The record names the only bound device, connection 3's 0x20, with the port's name.
    EXPECT_EQ(events.records[0].address, 0x20u);
    EXPECT_EQ(events.records[0].connectionId, 3);
    EXPECT_EQ(events.records[0].text, "ttyUSB0");
}

TEST_F(ClientDriverCore, OptimizeIsoIsReadOnceAndAnnounced) {
    test::LogCapture log;
    // The setting is fixed per driver by makeDriver's argument. Only the driver built with it on
    // logs the announcement, so the capture holds one line.
    EXPECT_FALSE(makeDriver(false)->optimizeIso());
    EXPECT_TRUE(makeDriver(true)->optimizeIso());
    EXPECT_EQ(log.others,
              std::vector<std::string>{"Optimizing Isochronous transmission set to ON"});
}

}  // namespace
}  // namespace kt
