// The protocol handler's dispatch on its own: the driver slot read for every message, the order of
// the dispatch thread against the main thread's candidate updates, and a bounded, deterministic
// mutation run over every handler with hostile lengths.
#include <gtest/gtest.h>
#include <wx/log.h>

#include <chrono>
#include <functional>
#include <future>
#include <iterator>
#include <random>
#include <thread>

#include "foundation/counted_app_events.h"
#include "foundation/records/device_acks.h"
#include "foundation/records/device_event.h"
#include "foundation/records/message_box_event.h"
#include "foundation/server_registry.h"
#include "link/device_report_budget.h"
#include "link/protocol_handler.h"
#include "link/server_message_readers.h"
#include "support/connection_socket_peer.h"
#include "support/protocol_handler_support.h"
#include "wx_test_environment.h"

namespace kt {
namespace {

using namespace std::chrono_literals;

constexpr uint16_t kId = 3;

// A handler on a connection that never starts: its messages are fed by the test.
class ProtocolHandlerDispatchTest : public ::testing::Test {
  protected:
    ProtocolHandlerDispatchTest() {
        EXPECT_TRUE(pair.make());
        peer = std::make_unique<test::PeerSocket>(pair.peer);
        connection = std::make_unique<Connection>(
            kId, std::make_shared<test::SocketPairTransport>(pair.client, app), "k", app, slot);
        test::resetAssertionReports();
    }
    ~ProtocolHandlerDispatchTest() override {
        test::drainEvents();
        EXPECT_TRUE(test::assertionReports().empty()) << test::assertionReports().front();
    }

    static Message message(uint8_t type, std::vector<uint8_t> payload, uint32_t address = 5,
                           uint64_t tag = 0) {
        Message m = Message::create(type, static_cast<uint32_t>(payload.size()));
        std::copy(payload.begin(), payload.end(), m.payload());
        m.setDeviceAddress(address);
        m.setRequestTag(tag);
        return m;
    }

    static void postDevice(uint32_t address, uint8_t state) {
        DeviceEvent device;
        device.connectionId = kId;
        device.address = address;
        device.numConfigurations = 1;
        device.firstInterfaceClass = 8;
        device.state = state;
        postAppEvent(ID_DEVICE_INFO, device);
    }

    test::ConnTestApplication app;
    test::SocketPair pair;
    std::unique_ptr<test::PeerSocket> peer;
    test::RecordingDriver driver;
    DriverSlot slot;
    std::unique_ptr<Connection> connection;
};

// Until the driver exists, what would go to it is freed (the leak checker watches); the slot is
// read again for every message, so the first message after the driver appears reaches it.
TEST_F(ProtocolHandlerDispatchTest, MessagesForTheDriverAreFreedUntilItExists) {
    ProtocolHandler handler(slot, *connection);
    handler.dispatchMessage(message(MSG_BULK_INT_TRANSFER_ACK, {0, 0, 0, 0}));
    handler.dispatchMessage(message(MSG_BIND_ACK, {1, 0, 0, 0}));
    handler.dispatchMessage(message(MSG_UNBIND_ACK, {0, 0, 0, 0}));
    handler.dispatchMessage(message(MSG_ISO_TRANSFER_PACKED_ACK, std::vector<uint8_t>(25, 0)));
    EXPECT_TRUE(driver.records().empty());

    slot.publish(&driver);
    handler.dispatchMessage(message(MSG_CLEAR_HALT_ACK, {0, 0, 0, 0}, 9));
    ASSERT_EQ(driver.records().size(), 1u);
    EXPECT_EQ(driver.records()[0].type(), MSG_CLEAR_HALT_ACK);
    EXPECT_EQ(driver.records()[0].connectionId, kId);
    EXPECT_EQ(driver.records()[0].deviceAddress(), 9u);
}

// The dispatch thread hands results over in arrival order while the main thread changes the
// candidate set it reads (ThreadSanitizer watches the two).
// A packed isochronous result (type 76): result, error count, start frame, then per packet
// {slot length, actual length, status}, then the packed data.
std::vector<uint8_t> packedIso(const std::vector<std::pair<uint32_t, uint32_t>>& packets,
                               const std::vector<uint8_t>& data) {
    std::vector<uint8_t> payload;
    const auto put = [&](uint32_t value) {
        for (int shift = 0; shift < 32; shift += 8) {
            payload.push_back(static_cast<uint8_t>(value >> shift));
        }
    };
    put(static_cast<uint32_t>(data.size()));
    put(0);
    put(77);
    for (const auto& [slot, actual] : packets) {
        put(slot);
        put(actual);
        put(0);
    }
    payload.insert(payload.end(), data.begin(), data.end());
    return payload;
}

// The expansion of a packed isochronous result holds no more than the request it answers asked
// for, and happens only while that request waits: 57 bytes claiming a 50 MiB slot stay small.
TEST_F(ProtocolHandlerDispatchTest, PackedIsochronousResultsExpandNoFurtherThanTheirRequest) {
    slot.publish(&driver);
    ProtocolHandler handler(slot, *connection);
    driver.addWaitingIsoRequest(kId, 5, 9, IsoRequestShape{1, 1024});
    driver.addWaitingIsoRequest(kId, 5, 10, IsoRequestShape{2, 64});
    const uint32_t hugeSlot = MAX_MESSAGE_SIZE - 45 - 12;
    struct Case {
        const char* name;
        uint64_t tag;
        std::vector<uint8_t> payload;
        size_t expectedSize;  // of what reaches the driver; 0: nothing does
        int32_t expectedResult;
    };
    const Case cases[] = {
        {"a 50 MiB slot for a request of 1024 bytes", 9, packedIso({{hugeSlot, 0}}, {}), 45, -71},
        {"slots beyond the request's length", 9, packedIso({{1025, 1}}, {0xAB}), 45, -71},
        {"more packets than the request", 9, packedIso({{8, 1}, {8, 0}}, {0xAB}), 45, -71},
        {"fewer packets than the request", 10, packedIso({{8, 1}}, {0xAB}), 45, -71},
        {"a request that waits for nothing", 11, packedIso({{8, 1}}, {0xAB}), 0, 0},
        {"another device's request", 9, packedIso({{8, 1}}, {0xAB}), 0, 0},
        {"slots within the request", 10, packedIso({{32, 3}, {32, 1}}, {1, 2, 3, 4}), 45 + 24 + 64,
         4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = driver.records().size();
        const uint32_t address = std::string(c.name) == "another device's request" ? 6 : 5;
        handler.dispatchMessage(message(MSG_ISO_TRANSFER_PACKED_ACK, c.payload, address, c.tag));
        const auto records = driver.records();
        if (c.expectedSize == 0) {
            EXPECT_EQ(records.size(), before);
            continue;
        }
        ASSERT_EQ(records.size(), before + 1);
        const test::DriverRecord& r = records.back();
        EXPECT_EQ(r.type(), MSG_ISO_TRANSFER_ACK);
        EXPECT_EQ(r.bytes.size(), c.expectedSize);
        EXPECT_EQ(static_cast<int32_t>(r.u32(33)), c.expectedResult);
        EXPECT_EQ(r.u32(41), 77u);  // the start frame
    }
    // The last one, slot by slot: each packet's data at the start of its slot, the rest zero.
    const std::vector<test::DriverRecord> records = driver.records();
    const test::DriverRecord& last = records.back();
    std::vector<uint8_t> area(last.bytes.begin() + 45 + 24, last.bytes.end());
    std::vector<uint8_t> expected(64, 0);
    expected[0] = 1, expected[1] = 2, expected[2] = 3, expected[32] = 4;
    EXPECT_EQ(area, expected);
}

TEST_F(ProtocolHandlerDispatchTest, DispatchThreadKeepsArrivalOrderWhileCandidatesChange) {
    slot.publish(&driver);
    ProtocolHandler handler(slot, *connection);
    handler.bindRequestHandlers();
    handler.startDispatch();
    // A configuration answer with one UAS interface; rewritten or not, it must arrive in order.
    const std::vector<uint8_t> answer = {0x80, 6, 0, 2, 0, 0, 0xff, 0, 0, 0, 0,    0, 9,
                                         0,    0, 0, 9, 4, 0, 0,    2, 8, 6, 0x62, 0};
    constexpr int kCount = 400;
    for (int i = 0; i < kCount; ++i) {
        handler.queueMessage(message(i % 2 == 0 ? MSG_CTRL_TRANSFER_ACK : MSG_BULK_INT_TRANSFER_ACK,
                                     answer, 5, static_cast<uint64_t>(i)));
        if (i % 20 == 0) {
            postDevice(5, i % 40 == 0 ? 1 : 0);
            test::drainEvents();
        }
    }
    handler.stop();
    handler.unbindRequestHandlers();
    const auto records = driver.records();
    ASSERT_EQ(records.size(), static_cast<size_t>(kCount));
    for (int i = 0; i < kCount; ++i) {
        EXPECT_EQ(records[i].u32(17), static_cast<uint32_t>(i));
        EXPECT_TRUE(records[i].bytes[33 + 16 + 7] == 0x62 || records[i].bytes[33 + 16 + 7] == 0x50);
    }
}

// Which acknowledgements the receiver thread hands straight to the driver, and when they wait in
// the queue instead (the caller queues what is refused).
TEST_F(ProtocolHandlerDispatchTest, TransferAcksSkipTheQueueOnlyWhenNothingWaitsBeforeThem) {
    const std::vector<uint8_t> ctrl(16, 0);
    const std::vector<uint8_t> status(4, 0);
    struct Row {
        const char* name;
        uint8_t type;
        std::vector<uint8_t> payload;
        bool published;
        bool somethingQueued;
        bool taken;
    };
    const Row rows[] = {
        {"control", MSG_CTRL_TRANSFER_ACK, ctrl, true, false, true},
        {"bulk or interrupt", MSG_BULK_INT_TRANSFER_ACK, status, true, false, true},
        {"isochronous", MSG_ISO_TRANSFER_ACK, std::vector<uint8_t>(12, 0), true, false, true},
        {"clear halt", MSG_CLEAR_HALT_ACK, status, true, false, false},
        {"bind", MSG_BIND_ACK, {1, 0, 0, 0, 2}, true, false, false},
        {"unbind", MSG_UNBIND_ACK, status, true, false, false},
        {"no driver yet", MSG_BULK_INT_TRANSFER_ACK, status, false, false, false},
        {"behind a queued message", MSG_BULK_INT_TRANSFER_ACK, status, true, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::RecordingDriver recording;
        DriverSlot rowSlot;
        if (row.published) {
            rowSlot.publish(&recording);
        }
        ProtocolHandler handler(rowSlot, *connection);
        if (row.somethingQueued) {
            handler.queueMessage(message(MSG_UNBIND_ACK, status));
        }
        Message ack = message(row.type, row.payload, 5, 77);
        EXPECT_EQ(handler.passTransferAckNow(ack), row.taken);
        EXPECT_EQ(static_cast<bool>(ack), !row.taken);  // a refused message stays with the caller
        const auto records = recording.records();
        ASSERT_EQ(records.size(), row.taken ? 1u : 0u);
        if (row.taken) {
            EXPECT_TRUE(records[0].direct);
            EXPECT_EQ(records[0].type(), row.type);
            EXPECT_EQ(records[0].connectionId, kId);
            EXPECT_EQ(records[0].u32(17), 77u);
        }
    }
}

// The receiver's way of handing over, straight or through the queue, keeps arrival order while
// the dispatch thread runs: nothing skips past a message that is queued or being handled.
TEST_F(ProtocolHandlerDispatchTest, StraightAndQueuedAcksArriveInOrder) {
    slot.publish(&driver);
    ProtocolHandler handler(slot, *connection);
    handler.startDispatch();
    constexpr int kCount = 600;
    for (int i = 0; i < kCount; ++i) {
        // Every third one must go through the queue; the others may skip it.
        Message ack = message(i % 3 == 0 ? MSG_CLEAR_HALT_ACK : MSG_BULK_INT_TRANSFER_ACK,
                              {0, 0, 0, 0}, 5, static_cast<uint64_t>(i));
        if (!handler.passTransferAckNow(ack)) {
            handler.queueMessage(std::move(ack));
        }
        if (i % 50 == 0) {
            // Now and then the queue runs dry, so that the next acknowledgements skip it.
            const auto deadline = std::chrono::steady_clock::now() + 2s;
            while (driver.records().size() < static_cast<size_t>(i + 1) &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(1ms);
            }
            std::this_thread::sleep_for(5ms);
        }
    }
    handler.stop();
    const auto records = driver.records();
    ASSERT_EQ(records.size(), static_cast<size_t>(kCount));
    int direct = 0;
    for (int i = 0; i < kCount; ++i) {
        ASSERT_EQ(records[i].u32(17), static_cast<uint32_t>(i));
        direct += records[i].direct ? 1 : 0;
    }
    EXPECT_GT(direct, 0);
}

// ---- bounded mutation run -----------------------------------------------------------------------

// Well-formed payloads of every type with a handler, by offset from the payload's start.
std::vector<std::pair<uint8_t, std::vector<uint8_t>>> seeds() {
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> out;
    std::vector<uint8_t> device(499, 0);
    for (size_t at : {4u, 68u, 157u, 226u, 306u, 434u}) {
        device[at] = 'A';  // vendor, product, nickname, clientId, serial, host name
    }
    device[132] = 5;  // address
    device[136] = 3;  // state
    device[221] = 1;  // numConfigurations
    device[223] = 8;  // firstInterfaceClass
    out.emplace_back(MSG_DEVICE_INFO, device);
    out.emplace_back(MSG_BIND_ACK, std::vector<uint8_t>{1, 0, 0, 0, 2});
    out.emplace_back(MSG_BIND_ACK, std::vector<uint8_t>{0xfa, 0xff, 0xff, 0xff});
    out.emplace_back(MSG_UNBIND_ACK, std::vector<uint8_t>{0, 0, 0, 0});
    out.emplace_back(MSG_SERVER_MESSAGE, std::vector<uint8_t>{'K', 'E', 'Y', 0});
    std::vector<uint8_t> alert(40, 0);
    alert[32] = 'h';
    out.emplace_back(MSG_SERVER_ALERT, alert);
    std::vector<uint8_t> config(192, 0);
    config[0] = 'n';
    config[128] = 's';
    out.emplace_back(MSG_SERVER_CONFIG_CHANGED, config);
    out.emplace_back(MSG_POWER_PORT_ACK, std::vector<uint8_t>{1, 0, 0, 0});
    out.emplace_back(MSG_START_SERVER_ADMIN_ACK, std::vector<uint8_t>{1, 2, 3});
    out.emplace_back(MSG_REMOTE_EXEC_RESPONSE, std::vector<uint8_t>{4, 5});
    out.emplace_back(MSG_LIST_REVERSE_CLIENTS_ACK, std::vector<uint8_t>{'a', ':', '1', 0});
    out.emplace_back(MSG_USE_DEVICE_REQUEST, std::vector<uint8_t>{});
    out.emplace_back(MSG_SERVER_TEXT_REPLY, std::vector<uint8_t>{'t', 0});
    out.emplace_back(MSG_GET_TIME_IN_USE_ACK, std::vector<uint8_t>(8, 1));
    // Packed isochronous: slots 8, 8, 8 with 3, 0, 5 bytes.
    std::vector<uint8_t> iso = {8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (uint8_t actual : {3, 0, 5}) {
        const std::vector<uint8_t> descriptor = {8, 0, 0, 0, actual, 0, 0, 0, 0, 0, 0, 0};
        iso.insert(iso.end(), descriptor.begin(), descriptor.end());
    }
    iso.insert(iso.end(), {1, 2, 3, 4, 5, 6, 7, 8});
    out.emplace_back(MSG_ISO_TRANSFER_PACKED_ACK, iso);
    out.emplace_back(MSG_CTRL_TRANSFER_ACK,
                     std::vector<uint8_t>{0x80, 6, 0, 2, 0,    0, 0xff, 0, 0, 0,    0,  0, 27, 0,
                                          0,    0, 9, 2, 27,   0, 1,    1, 0, 0x80, 50, 9, 4,  0,
                                          0,    2, 8, 6, 0x62, 0, 7,    5, 1, 2,    0,  2, 0});
    for (uint8_t type : {19, 21, 23, 27, 29, 31, 32, 34, 37, 60, 71, 73}) {
        out.emplace_back(type, std::vector<uint8_t>{0, 0, 0, 0, 9});
    }
    return out;
}

void mutate(std::vector<uint8_t>& payload, std::mt19937& random) {
    static const uint32_t kInteresting[] = {
        0, 1, 11, 12, 24, 0x7f, 0xff, 0xffff, 0x7fffffff, 0x80000000, 0xfffffff4, 0xffffffff};
    const int rounds = 1 + static_cast<int>(random() % 4);
    for (int round = 0; round < rounds; ++round) {
        switch (random() % 5) {
            case 0:  // flip a byte
                if (!payload.empty()) {
                    payload[random() % payload.size()] ^= static_cast<uint8_t>(1 + random() % 255);
                }
                break;
            case 1:  // a length-like value at a word boundary
                if (payload.size() >= 4) {
                    const size_t at = (random() % (payload.size() / 4)) * 4;
                    const uint32_t v = kInteresting[random() % std::size(kInteresting)];
                    for (int i = 0; i < 4; ++i) {
                        payload[at + i] = static_cast<uint8_t>(v >> (8 * i));
                    }
                }
                break;
            case 2:  // cut
                payload.resize(payload.empty() ? 0 : random() % (payload.size() + 1));
                break;
            case 3:  // grow
                for (uint32_t n = random() % 48; n > 0; --n) {
                    payload.push_back(static_cast<uint8_t>(random()));
                }
                break;
            default:  // drop every NUL, so that no text ends inside the payload
                for (uint8_t& byte : payload) {
                    byte = byte == 0 ? 'x' : byte;
                }
                break;
        }
    }
}

// Checks every message that reaches the driver: never empty, and exactly 33 + payloadLength.
class CheckingDriver : public DriverLink {
  public:
    void driverTxPut(Message message, uint16_t) override {
        ++count;
        if (!message || message.size() != kMessageHeaderSize + message.payloadLength()) {
            ++bad;
        }
    }
    // Every packed isochronous result answers a request of the seed's three packets, so that the
    // mutations reach the expansion.
    bool findWaitingIsoRequest(uint16_t, uint32_t, uint64_t, IsoRequestShape& shape) override {
        shape = IsoRequestShape{3, 1 << 20};
        return true;
    }
    int count = 0;
    int bad = 0;
};

TEST_F(ProtocolHandlerDispatchTest, MutatedServerMessagesAreReadWithinBounds) {
    CheckingDriver checking;
    DriverSlot checkingSlot{&checking};
    ProtocolHandler handler(checkingSlot, *connection);
    handler.bindRequestHandlers();
    postDevice(5, 1);  // makes the configuration answers candidates for the rewrite
    test::drainEvents();

    const auto corpus = seeds();
    std::mt19937 random(20240611);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    int iterations = 0;
    {
        wxLogNull quiet;  // thousands of "too short" and "malformed" lines say nothing here
        for (; iterations < 100000 && std::chrono::steady_clock::now() < deadline; ++iterations) {
            const auto& seed = corpus[random() % corpus.size()];
            std::vector<uint8_t> payload = seed.second;
            mutate(payload, random);
            uint8_t type = seed.first;
            if (random() % 16 == 0) {
                type = corpus[random() % corpus.size()].first;  // another type's handler
            }
            handler.dispatchMessage(message(type, payload, random() % 8));
            if (iterations % 64 == 0) {
                test::drainEvents();
            }
        }
        test::drainEvents();
    }
    handler.unbindRequestHandlers();
    EXPECT_GE(iterations, 1000);
    EXPECT_GT(checking.count, 0);
    EXPECT_EQ(checking.bad, 0);
}

// A device report in the fixed layout: `address` at payload offset 132, `state` at 136.
Message deviceReport(uint32_t address, uint8_t state) {
    Message m = Message::create(MSG_DEVICE_INFO, kDeviceInfoFixedPayload);
    std::fill(m.payload(), m.payload() + kDeviceInfoFixedPayload, 0);
    storeLE32(m.payload() + 132, address);
    m.payload()[136] = state;
    return m;
}

// The devices all servers together may list are shared: reports of new devices beyond the room
// there is are dropped where they are read (no event, one error for the connection), while
// updates and gone reports of listed devices pass, a gone device gives its unit back, and so does
// the end of the handler.
TEST_F(ProtocolHandlerDispatchTest, NewDevicesBeyondTheRoomThereIsAreDroppedEarly) {
    test::EventTap tap({ID_DEVICE_INFO});
    test::LogCapture logs;
    DeviceReportBudget budget({10, 1, 4, 0});  // each server's first device its own, 4 shared
    QueueBudget::Account other;
    ASSERT_TRUE(budget.takeNow(other, 3));  // another server lists three, two of them shared
    {
        ProtocolHandler handler(slot, *connection, budget);
        for (uint32_t address = 1; address <= 5; ++address) {
            handler.dispatchMessage(deviceReport(address, 1));
        }
        test::drainEvents();
        EXPECT_EQ(tap.count(ID_DEVICE_INFO), 3u);  // 1, 2 and 3; 4 and 5 go no further
        EXPECT_EQ(budget.sharedInUse(), 4u);
        handler.dispatchMessage(deviceReport(1, 3));  // listed: its change passes
        handler.dispatchMessage(deviceReport(4, 0));  // never listed: gone changes nothing
        handler.dispatchMessage(deviceReport(2, 0));  // listed: gone, its share comes back
        handler.dispatchMessage(deviceReport(6, 1));  // and a new one takes it
        handler.dispatchMessage(deviceReport(7, 1));
        test::drainEvents();
        ASSERT_EQ(tap.count(ID_DEVICE_INFO), 7u);
        std::vector<uint32_t> addresses;
        for (const auto& event : tap.events()) {
            addresses.push_back(test::payloadOf<DeviceEvent>(*event).address);
        }
        EXPECT_EQ(addresses, (std::vector<uint32_t>{1, 2, 3, 1, 4, 2, 6}));
        EXPECT_EQ(budget.sharedInUse(), 4u);
    }
    EXPECT_EQ(budget.sharedInUse(), 2u);  // the ended handler gave back its three
    EXPECT_EQ(logs.count("Server  (connection 3) reports more devices than there is room for (1 "
                         "of its own, the rest shared by all servers); the others are ignored "
                         "until room comes free, when the server is asked for them again",
                         wxLOG_Error),
              1);
    budget.close(other);
}

// The cap of one server holds whatever is left of the shared one, with its own text, once.
TEST_F(ProtocolHandlerDispatchTest, NewDevicesBeyondWhatOneServerMayListAreDroppedEarly) {
    test::EventTap tap({ID_DEVICE_INFO});
    test::LogCapture logs;
    DeviceReportBudget budget({100000, 0, 100000});                    // all of it shared
    QueueBudget roomyEvents({size_t{64} << 20, size_t{64} << 20, 0});  // events drained at the end
    ProtocolHandler handler(slot, *connection, budget, roomyEvents);
    const uint32_t cap = ServerRegistry::kMaxDevicesPerServer;
    for (uint32_t address = 1; address <= cap + 10; ++address) {
        handler.dispatchMessage(deviceReport(address, 1));
    }
    test::drainEvents();
    EXPECT_EQ(tap.count(ID_DEVICE_INFO), cap);
    EXPECT_EQ(budget.sharedInUse(), cap);
    EXPECT_EQ(logs.count("Server  (connection 3) reports more than 4096 devices; the others are "
                         "ignored",
                         wxLOG_Error),
              1);
    EXPECT_EQ(logs.count("reports more", wxLOG_Error), 1);
}

// Polls `done` for a few seconds without handling events (the main thread stays busy).
bool becomes(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// While the main thread has not handled the events it posted, the dispatch thread waits at its
// bound and the receive queue fills behind it; the main thread's handling lets it go on. A stop
// while the main thread handles nothing (as when it closes the connection itself) ends the wait:
// what has no room then is dropped, with one line, and nothing hangs.
TEST_F(ProtocolHandlerDispatchTest, DispatchWaitsForTheMainThreadAndAStopEndsTheWait) {
    test::EventTap tap({ID_UNBIND_ACK});
    test::LogCapture logs;
    constexpr size_t kEventCharge = AppEventQuota::kEventOverhead;
    QueueBudget events({2 * kEventCharge, 2 * kEventCharge, 0});
    auto handler =
        std::make_unique<ProtocolHandler>(slot, *connection, DeviceReportBudget::shared(), events);
    const auto unbound = [](uint32_t address) {
        return message(MSG_UNBIND_ACK, {0, 0, 0, 0}, address);
    };
    const size_t messageCharge = ReceiveQueueBudget::charge(unbound(0).size());
    const auto stalled = [&] {
        return handler->queuedEventCharge() == 2 * kEventCharge &&
               handler->queuedBytes() == 3 * messageCharge;
    };
    ASSERT_TRUE(handler->startDispatch());
    for (uint32_t address = 1; address <= 5; ++address) {
        ASSERT_TRUE(handler->queueMessage(unbound(address)));
    }
    ASSERT_TRUE(becomes(stalled)) << handler->queuedEventCharge() << " " << handler->queuedBytes();
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(stalled()) << "the third waits for the main thread";
    EXPECT_EQ(tap.count(ID_UNBIND_ACK), 0u);
    ASSERT_TRUE(test::pumpUntil([&] { return tap.count(ID_UNBIND_ACK) == 5; }, 5s));
    EXPECT_TRUE(becomes([&] { return handler->queuedBytes() == 0; }));

    for (uint32_t address = 6; address <= 10; ++address) {
        ASSERT_TRUE(handler->queueMessage(unbound(address)));
    }
    ASSERT_TRUE(becomes(stalled));
    auto stopped = std::async(std::launch::async, [&] { handler->stop(); });
    const bool ended = stopped.wait_for(5s) == std::future_status::ready;
    if (!ended) {
        test::pumpUntil([&] { return stopped.wait_for(0s) == std::future_status::ready; });
    }
    ASSERT_TRUE(ended) << "the stop waited for the main thread";
    test::drainEvents();
    std::vector<uint32_t> addresses;
    for (const auto& event : tap.events()) {
        addresses.push_back(test::payloadOf<UnbindAckEvent>(*event).address);
    }
    EXPECT_EQ(addresses, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(logs.count("Connection 3: 3 of its server's last messages were dropped at its "
                         "close, the client still handling those before them",
                         wxLOG_Warning),
              1);
    EXPECT_EQ(handler->queuedEventCharge(), 0u);
    handler.reset();
    EXPECT_EQ(events.sharedInUse(), 0u);
}

// A server's alerts and messages (and its failed unsharings) are shown ten a minute at most; the
// rest are neither read nor posted, and their number is logged once the minute is over or, as
// here, the connection ends.
TEST_F(ProtocolHandlerDispatchTest, MessageBoxesBeyondTenAMinuteAreCountedNotShown) {
    test::EventTap tap({ID_DISPLAY_SINGLE_MESSAGE_BOX, ID_DISPLAY_COALESCABLE_MESSAGE_BOX});
    test::LogCapture logs;
    ProtocolHandler handler(slot, *connection);
    const auto alert = [](int number) {
        std::vector<uint8_t> payload(32, 0);
        const std::string text = "Alert " + std::to_string(number);
        payload.insert(payload.end(), text.begin(), text.end());
        return message(MSG_SERVER_ALERT, payload);
    };
    ASSERT_TRUE(handler.startDispatch());
    for (int number = 1; number <= 24; ++number) {
        ASSERT_TRUE(handler.queueMessage(
            number % 3 == 0 ? message(MSG_UNBIND_ACK, {0xff, 0xff, 0xff, 0xff}) : alert(number)));
    }
    ASSERT_TRUE(test::pumpUntil([&] { return handler.queuedBytes() == 0; }));
    handler.stop();
    test::drainEvents();
    std::vector<std::string> shown;
    for (const auto& event : tap.events()) {
        shown.push_back(test::payloadOf<MessageBoxEvent>(*event).text.utf8_string());
    }
    const std::string failed = "There was an error unsharing this device";
    EXPECT_EQ(shown, (std::vector<std::string>{"Alert 1", "Alert 2", failed, "Alert 4", "Alert 5",
                                               failed, "Alert 7", "Alert 8", failed, "Alert 10"}));
    EXPECT_EQ(logs.count("Server  (connection 3) sent 14 more alerts or messages that were not "
                         "shown; at most 10 a minute are shown for a server",
                         wxLOG_Warning),
              1);
    EXPECT_EQ(logs.count("more alerts"), 1);
}

// A message whose event nothing on the main thread handles is dropped on the dispatch thread: no
// event and no copy of its data are made, nothing is charged; with a handler bound the same
// message makes its event, charged for the data it carries.
TEST_F(ProtocolHandlerDispatchTest, AMessageNothingOnTheMainThreadHandlesIsDroppedHere) {
    QueueBudget events({size_t{64} << 20, size_t{64} << 20, 0});
    ProtocolHandler handler(slot, *connection, DeviceReportBudget::shared(), events);
    const std::vector<uint8_t> data(size_t{8} << 20, 0xab);
    struct Case {
        uint8_t type;
        AppEventId id;
        std::vector<uint8_t> payload;
    };
    const Case cases[] = {
        {MSG_REMOTE_EXEC_RESPONSE, ID_REMOTE_EXEC_RESPONSE, data},
        {MSG_START_SERVER_ADMIN_ACK, ID_START_SERVER_ADMIN, data},
        {MSG_SERVER_TEXT_REPLY, ID_SERVER_TEXT_REPLY, {'t', 0}},
        {MSG_GET_TIME_IN_USE_ACK, ID_GET_TIME_IN_USE_ACK, std::vector<uint8_t>(8, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(messageTypeName(c.type));
        ASSERT_FALSE(appEventHandled(c.id));
        handler.dispatchMessage(message(c.type, c.payload));
        EXPECT_EQ(handler.queuedEventCharge(), 0u) << "an event was made";
        {
            test::EventTap tap({c.id});
            handler.dispatchMessage(message(c.type, c.payload));
            EXPECT_GE(handler.queuedEventCharge(),
                      AppEventQuota::kEventOverhead + (c.payload == data ? data.size() : 0));
            ASSERT_TRUE(test::pumpUntil([&] { return tap.count(c.id) == 1; }));
        }
        EXPECT_EQ(handler.queuedEventCharge(), 0u);
    }
}

}  // namespace
}  // namespace kt
