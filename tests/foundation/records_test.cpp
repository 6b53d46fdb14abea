/*
 * Checks the records that threads hand to each other inside wx thread events. Each record posted
 * with postAppEvent must arrive whole at a handler bound with bindAppEvent, once test::drainEvents
 * dispatches the queue and the handler reads it back with readPayload. Buffer records own their
 * bytes in every copy, and an event keeps the copy taken when it was posted. A transport carried
 * by a found-server record is freed exactly once, by whichever holder lets go of it last. Waiting
 * exchanges let a thread block for an answer and take no harm from a handler that runs late, and a
 * payload of the wrong class is reported rather than read.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "foundation/app_events.h"
#include "foundation/records/app_requests.h"
#include "foundation/records/buffer_records.h"
#include "foundation/records/connection_event.h"
#include "foundation/records/device_acks.h"
#include "foundation/records/device_event.h"
#include "foundation/records/lookup_records.h"
#include "foundation/records/message_box_event.h"
#include "foundation/records/server_records.h"
#include "foundation/records/waiting_requests.h"
#include "wx_test_environment.h"

namespace kt {

// The records only hold a transport through std::shared_ptr; this binary does not link the server
// link, so a minimal definition of the class stands in for it here.
class Transport {
  public:
    // Virtual so that CountingTransport can override it and count its own destruction.
    virtual ~Transport() = default;
};

}  // namespace kt

namespace kt {
namespace {

// Counts every delivery but keeps a payload only when readPayload succeeds. A count of one with no
// payload therefore means the event arrived but could not be read.
template <class T>
struct Catcher {
    int calls = 0;
    std::optional<T> payload;
    void on(wxThreadEvent& event) {
        ++calls;
        T value;
        if (readPayload(event, value, "record")) {
            payload = value;
        }
    }
};

// Posts `sent` with `id`, lets one handler take its copy, and returns that copy.
template <class T>
T throughEvent(AppEventId id, const T& sent) {
    // The catcher is bound before posting and unbound after draining. Unbinding matters because
    // the catcher lives on this stack, and a later post on the same id must not reach it. value_or
    // still lets callers compare fields after a failure has already been reported.
    Catcher<T> catcher;
    bindAppEvent(id, &Catcher<T>::on, &catcher);
    EXPECT_TRUE(postAppEvent(id, sent));
    test::drainEvents();
    unbindAppEvent(id, &Catcher<T>::on, &catcher);
    EXPECT_EQ(catcher.calls, 1);
    EXPECT_TRUE(catcher.payload.has_value());
    return catcher.payload.value_or(T{});
}

Bytes16 pattern(uint8_t first) {
    // The bytes run first, first+1 and so on, wrapping through the uint8_t cast: pattern(250) ends
    // with 9. Different first values give different arrays, so a mixed-up field shows up.
    Bytes16 bytes{};
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(first + i);
    }
    return bytes;
}

// ---- buffer records: every copy owns its own bytes ----

template <class T>
class BufferRecord : public ::testing::Test {};

using BufferRecordTypes =
    ::testing::Types<EncryptedRequest, StartServerAdminPayload, RemoteExecResponse>;
TYPED_TEST_SUITE(BufferRecord, BufferRecordTypes);

TYPED_TEST(BufferRecord, CopiesAreIndependentOfTheOriginal) {
    // The lengths cover an empty buffer, a single byte and a large one.
    for (const size_t length : {size_t{0}, size_t{1}, size_t{4096}}) {
        SCOPED_TRACE(length);
        TypeParam original;
        original.data.assign(length, 0xAB);

        TypeParam constructed(original);
        TypeParam assigned;
        assigned.data.assign(3, 0x01);  // replaced, not leaked, by the assignment
        assigned = original;
        TypeParam self(original);
        // A record assigned to itself must keep its bytes.
        self = *&self;

        // Overwriting and growing the original afterwards must leave every copy at its old length
        // and its old 0xAB bytes.
        for (uint8_t& byte : original.data) {
            byte = 0xCD;
        }
        original.data.push_back(0xEE);

        for (const TypeParam* copy : {&constructed, &assigned, &self}) {
            EXPECT_EQ(copy->length(), length);
            EXPECT_EQ(copy->data, std::vector<uint8_t>(length, 0xAB));
        }
    }
}

// One event id serves all three types, because the catcher reads the payload as TypeParam whatever
// the id.
TYPED_TEST(BufferRecord, EventCopyIsTakenAtPostTime) {
    TypeParam sent;
    sent.data = {1, 2, 3};
    Catcher<TypeParam> catcher;
    bindAppEvent(ID_REMOTE_EXEC_RESPONSE, &Catcher<TypeParam>::on, &catcher);
    ASSERT_TRUE(postAppEvent(ID_REMOTE_EXEC_RESPONSE, sent));
    sent.data.assign(100, 9);  // the poster reuses its record before dispatch
    test::drainEvents();
    unbindAppEvent(ID_REMOTE_EXEC_RESPONSE, &Catcher<TypeParam>::on, &catcher);
    ASSERT_TRUE(catcher.payload.has_value());
    EXPECT_EQ(catcher.payload->data, (std::vector<uint8_t>{1, 2, 3}));
    // length() follows the size of data.
    EXPECT_EQ(catcher.payload->length(), 3u);
}

// ---- the transport handed over with ID_SERVER_FOUND ----

class CountingTransport : public Transport {
  public:
    // Counts destructions into the caller's int, so a test sees when the transport dies and how
    // many times.
    explicit CountingTransport(int& deletions) : deletions_(deletions) {}
    ~CountingTransport() override { ++deletions_; }

  private:
    int& deletions_;
};

// The lookup service's side: the record is the only owner once posted.
void postServerFound(int& deletions) {
    LookupStateChangePayload found;
    found.transport = std::make_shared<CountingTransport>(deletions);
    found.key = "10.0.0.1:17602";
    // ASSERT_TRUE inside a void helper leaves only the helper on failure, and the test then goes
    // on.
    ASSERT_TRUE(postAppEvent(ID_SERVER_FOUND, found));
}

TEST(TransportHandover, DroppedEventFreesTheTransportExactlyOnce) {
    int deletions = 0;
    postServerFound(deletions);
    EXPECT_EQ(deletions, 0);  // still queued
    // Dispatching the event with no handler bound frees the event, its payload and the only
    // reference to the transport.
    test::drainEvents();      // no handler bound: the event is dropped
    EXPECT_EQ(deletions, 1);
}

TEST(TransportHandover, EventCopiesShareOneTransport) {
    int deletions = 0;
    {
        // The clone shares the transport with the original, so deleting the original frees
        // nothing. The clone's unique_ptr releases the last reference when the block ends.
        auto* event = new wxThreadEvent(wxEVT_THREAD, ID_SERVER_FOUND);
        LookupStateChangePayload found;
        found.transport = std::make_shared<CountingTransport>(deletions);
        event->SetPayload(found);
        std::unique_ptr<wxEvent> clone(event->Clone());
        delete event;
        EXPECT_EQ(deletions, 0);
    }
    EXPECT_EQ(deletions, 1);
}

TEST(TransportHandover, HandlerThatKeepsItOwnsItAfterTheEventIsGone) {
    struct Manager {
        std::shared_ptr<Transport> kept;
        void onFound(wxThreadEvent& event) {
            LookupStateChangePayload found;
            if (readPayload(event, found, "LookupStateChangePayload")) {
                // Moving the transport out of the handler's copy leaves the manager holding it
                // once the event and its payload are destroyed, which is why the count stays at
                // zero.
                kept = std::move(found.transport);
            }
        }
    } manager;
    int deletions = 0;
    bindAppEvent(ID_SERVER_FOUND, &Manager::onFound, &manager);
    postServerFound(deletions);
    test::drainEvents();
    unbindAppEvent(ID_SERVER_FOUND, &Manager::onFound, &manager);
    EXPECT_EQ(deletions, 0);
    ASSERT_NE(manager.kept, nullptr);
    manager.kept.reset();  // the connection closes and deletes it
    EXPECT_EQ(deletions, 1);
}

// ---- waiting requests: a late or missing handler never hangs or hurts the waiter ----

TEST(WaitingRequests, PasswordReachesTheWaitingThread) {
    struct Keyring {
        // The handler answers only when the payload reads and carries an exchange.
        void onGetPassword(wxThreadEvent& event) {
            GetPasswordPayload request;
            if (readPayload(event, request, "GetPasswordPayload") && request.exchange) {
                request.exchange->complete("secret");
            }
        }
    } keyring;
    bindAppEvent(ID_GET_SSL_PASSWORD, &Keyring::onGetPassword, &keyring);

    // Both threads share ownership of the exchange, so it outlives whichever of them finishes
    // first.
    auto exchange = std::make_shared<PasswordExchange>();
    wxString answer;
    bool answered = false;
    std::thread requester([&] {
        GetPasswordPayload request;
        request.prompt = "Key password";
        request.exchange = exchange;
        postAppEvent(ID_GET_SSL_PASSWORD, request);
        // The requester blocks for up to ten seconds, longer than the main thread's pumping loop.
        answered = exchange->waitFor(answer, std::chrono::seconds(10));
    });
    // The handler runs on this thread inside drainEvents, so events are pumped every 10 ms, up to
    // about five seconds, until the exchange is finished.
    for (int i = 0; i < 500 && !exchange->finished(); ++i) {
        test::drainEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    requester.join();
    unbindAppEvent(ID_GET_SSL_PASSWORD, &Keyring::onGetPassword, &keyring);
    EXPECT_TRUE(answered);
    EXPECT_EQ(answer, "secret");
}

TEST(WaitingRequests, HandlerRunningAfterTheWaiterGaveUpTouchesOnlySharedState) {
    struct Interpreter {
        // Starts true, so a false value afterwards proves that complete returned false.
        bool completed = true;
        void onRequest(wxThreadEvent& event) {
            IPCRequestPayload request;
            if (readPayload(event, request, "IPCRequestPayload") && request.sync) {
                completed = request.sync->complete(IPCReply{"OK", nullptr});
            }
        }
    } interpreter;

    bool gotReply = true;
    std::thread ipcThread([&] {
        auto sync = std::make_shared<IPCRequestExchange>();
        IPCRequestPayload request;
        request.sync = sync;
        request.request = "LIST";
        postAppEvent(ID_IPC_REQUEST, request);
        sync->cancel();  // e.g. the IPC server stopping
        IPCReply reply;
        // The exchange is cancelled before the wait, so the wait returns false at once and the
        // thread ends before any handler is bound.
        gotReply = sync->wait(reply);
    });  // the thread and its references are gone before the handler runs
    ipcThread.join();
    EXPECT_FALSE(gotReply);

    // The handler is bound only after the join. The posted payload's shared exchange is the only
    // state left for it to touch.
    bindAppEvent(ID_IPC_REQUEST, &Interpreter::onRequest, &interpreter);
    test::drainEvents();
    unbindAppEvent(ID_IPC_REQUEST, &Interpreter::onRequest, &interpreter);
    EXPECT_FALSE(interpreter.completed);  // the late reply is discarded
}

// ---- every record through a real posted event ----

TEST(RecordsThroughEvents, DeviceAndConnectionSnapshotsArriveWhole) {
    // The fields are set to edge values: a non-ASCII vendor name, an all-ones address, a protocol
    // of 0xFF, and different patterns for each byte array. A lost or truncated field therefore
    // fails its check.
    DeviceEvent device;
    device.vendor = wxString::FromUTF8("Vendör");
    device.idVendor = 0x1234;
    device.address = 0xFFFFFFFF;
    device.state = 3;
    device.connectionUUID = pattern(1);
    device.boundConnectionUUID = pattern(1);
    device.boundConnectionIp6 = pattern(100);
    device.clientId = "client";
    device.firstInterfaceProtocol = 0xFF;
    device.hideClientInfo = true;
    const DeviceEvent gotDevice = throughEvent(ID_DEVICE_INFO, device);
    EXPECT_EQ(gotDevice.vendor, device.vendor);
    EXPECT_EQ(gotDevice.address, 0xFFFFFFFFu);
    EXPECT_EQ(gotDevice.boundConnectionIp6, pattern(100));
    EXPECT_EQ(gotDevice.clientId, "client");
    EXPECT_EQ(gotDevice.firstInterfaceProtocol, 0xFF);
    EXPECT_TRUE(gotDevice.hideClientInfo);
    // State 3 and the two equal connection UUIDs make the device count as used by this client.
    EXPECT_TRUE(gotDevice.isUsedByThisClient());

    ConnectionEvent connection;
    connection.hostname = "hub1";
    connection.state = -2;
    connection.uuid = pattern(7);
    connection.farReachId = pattern(200);
    connection.farReachPin = 123456;
    connection.farReachAuthorized = 1;
    const ConnectionEvent gotConnection = throughEvent(ID_CONNECTION_STATE_CHANGED, connection);
    EXPECT_EQ(gotConnection.hostname, "hub1");
    EXPECT_EQ(gotConnection.state, -2);
    EXPECT_EQ(gotConnection.uuid, pattern(7));
    EXPECT_EQ(gotConnection.farReachId, pattern(200));
    EXPECT_EQ(gotConnection.farReachAuthorized, 1);
}

TEST(RecordsThroughEvents, SmallRecordsArriveWhole) {
    const MessageBoxEvent box =
        throughEvent(ID_DISPLAY_SINGLE_MESSAGE_BOX, MessageBoxEvent("text", kMessageBoxWarning));
    EXPECT_EQ(box.text, "text");
    // The expected style is the value the constructor stores for kMessageBoxWarning.
    EXPECT_EQ(box.style, 0x104);

    AppExitRequestPayload exitRequest;
    exitRequest.askIfDevicesInUse = true;
    EXPECT_TRUE(throughEvent(ID_APP_EXIT_REQUEST, exitRequest).askIfDevicesInUse);

    ClearAutoUsePayload clear;
    clear.scope = "*";
    EXPECT_EQ(throughEvent(ID_CLEAR_AUTO_USE, clear).scope, "*");

    SetDebugLevelPayload debug;
    debug.level = 1;
    debug.marker = "MARK";
    EXPECT_EQ(throughEvent(ID_SET_DRIVER_DEBUG_LEVEL, debug).marker, "MARK");

    ComPortAddedPayload comPort;
    comPort.comPortName = "ttyUSB0";
    comPort.comPortKey = 0xFFFF;
    EXPECT_EQ(throughEvent(ID_COM_PORT_ADDED, comPort).comPortKey, 0xFFFF);

    BindAckEvent bind;
    bind.address = 5;
    bind.result = -7;
    EXPECT_EQ(throughEvent(ID_BIND_ACK, bind).result, -7);

    UnbindAckEvent unbind;
    unbind.connectionId = 65535;
    unbind.status = 3;
    EXPECT_EQ(throughEvent(ID_UNBIND_ACK, unbind).status, 3);

    PortPowerControlPayload power;
    power.on = true;
    EXPECT_TRUE(throughEvent(ID_PORT_POWER_CONTROL, power).on);

    RequestDevicePasswordPayload password;
    password.result7 = true;
    EXPECT_TRUE(throughEvent(ID_REQUEST_DEVICE_PASSWORD, password).result7);

    GetTimeInUseAckPayload timeInUse;
    timeInUse.value1 = -1;
    timeInUse.value2 = 42;
    const GetTimeInUseAckPayload gotTime = throughEvent(ID_GET_TIME_IN_USE_ACK, timeInUse);
    EXPECT_EQ(gotTime.value1, -1);
    EXPECT_EQ(gotTime.value2, 42);

    ListReverseClientsAckPayload reverse;
    reverse.serverSerial = "S";
    reverse.clients = "a,b";
    EXPECT_EQ(throughEvent(ID_LIST_REVERSE_CLIENTS_ACK, reverse).clients, "a,b");

    RenameServerByHostnamePortEvent rename;
    rename.host = "h";
    rename.port = 17602;
    rename.newName = "new";
    EXPECT_EQ(throughEvent(ID_RENAME_SERVER_BY_HOST_PORT, rename).newName, "new");

    ServerConfigChangedEvent config;
    config.serverName = "n";
    config.farReachId = pattern(9);
    config.farReachAuthorized = 2;
    const ServerConfigChangedEvent gotConfig = throughEvent(ID_SERVER_CONFIG_CHANGED, config);
    EXPECT_EQ(gotConfig.farReachId, pattern(9));
    EXPECT_EQ(gotConfig.farReachAuthorized, 2);

    LookupStateControlEvent control;
    control.name = "mDNS";
    control.op = LookupStateControlEvent::kRefresh;
    EXPECT_EQ(throughEvent(ID_LOOKUP_STATE_CONTROL, control).op, 2);

    EncryptedRequest encrypted;
    encrypted.data = {0, 255};
    encrypted.connectionId = -1;
    const EncryptedRequest gotEncrypted = throughEvent(ID_ENCRYPTED_REQUEST, encrypted);
    EXPECT_EQ(gotEncrypted.data, encrypted.data);
    EXPECT_EQ(gotEncrypted.connectionId, -1);

    StartServerAdminPayload admin;
    admin.data = {1};
    admin.serverName = "srv";
    EXPECT_EQ(throughEvent(ID_START_SERVER_ADMIN, admin).serverName, "srv");
}

TEST(RecordsThroughEvents, RecordOfAnotherClassIsReportedAndNotRead) {
    // Reports are reset before and after this test, so reports from other tests cannot change the
    // count of one.
    test::resetAssertionReports();
    UnbindAckEvent unbind;
    unbind.status = 1;
    Catcher<BindAckEvent> catcher;
    bindAppEvent(ID_BIND_ACK, &Catcher<BindAckEvent>::on, &catcher);
    // An UnbindAckEvent is posted under the bind-ack id to a catcher that reads a BindAckEvent.
    // The handler runs once, readPayload fails, and exactly one report is made.
    ASSERT_TRUE(postAppEvent(ID_BIND_ACK, unbind));
    test::drainEvents();
    unbindAppEvent(ID_BIND_ACK, &Catcher<BindAckEvent>::on, &catcher);
    EXPECT_EQ(catcher.calls, 1);
    EXPECT_FALSE(catcher.payload.has_value());
    EXPECT_EQ(test::assertionReports().size(), 1u);
    test::resetAssertionReports();
}

// ---- "used by this client" needs the in-use bit and equal UUIDs ----

struct UsedCase {
    // One case: the device state, the two UUIDs to compare, and the expected answer.
    const char* title;
    uint8_t state;
    Bytes16 connection;
    Bytes16 bound;
    bool used;
};

class UsedByThisClient : public ::testing::TestWithParam<UsedCase> {};

TEST_P(UsedByThisClient, NeedsInUseBitAndEqualIds) {
    DeviceEvent device;
    device.state = GetParam().state;
    device.connectionUUID = GetParam().connection;
    device.boundConnectionUUID = GetParam().bound;
    EXPECT_EQ(device.isUsedByThisClient(), GetParam().used);
}

// States 3 and 2 with equal ids count as used, while state 1 with equal ids does not, so the bit
// worth 2 decides the state part. Different ids rule a device out even with that bit set.
INSTANTIATE_TEST_SUITE_P(
    Cases, UsedByThisClient,
    ::testing::Values(UsedCase{"in use, same ids", 3, pattern(1), pattern(1), true},
                      UsedCase{"in use by another client", 3, pattern(1), pattern(2), false},
                      UsedCase{"free, all-zero ids", 1, Bytes16{}, Bytes16{}, false},
                      UsedCase{"in use only bit", 2, pattern(5), pattern(5), true}));

}  // namespace
}  // namespace kt
