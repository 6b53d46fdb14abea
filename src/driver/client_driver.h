// The client driver's platform-independent core: the one object between the server link and the
// operating system's means of presenting a remote USB device as a local one.
//
// It owns the queue towards the platform's transmit thread (messages from the server link,
// "u->d", each connection with a share of its bound), the table that dispatches messages built on
// the platform side by type ("d->u") to the forwarders that hand them to a server connection
// (retyped for older servers where needed, or acknowledged locally), the table of one-byte device
// ids (each connection with a share), and the record of bound devices.
//
// A server's message reaches the queue only for a device bound through its own connection: a
// bind acknowledgement (the protocol handler passes only those this client asked for) makes its
// device bound until the transmit thread has handled it and, once attached, until the device is
// detached or its stream ends; anything else for a device not bound through that connection is
// dropped before it is queued, logged through the connection's limiter (one line, then at most
// one a minute with a count). Once the transmit thread has handled a bind acknowledgement, the
// driver posts ID_BIND_ACK: result 0 when the device is attached (or already was), 1 when it
// could not be attached (its server is then asked to release it).
//
// Ownership and life: the application creates the driver lazily on the first use of a device,
// calls start(), publishes it in its DriverSlot, and deletes it at shutdown after every connection
// has closed. The constructor binds the five application events (35, 14, 6, 64, 105, in that
// order); handleExitRequest and the destructor unbind them. Messages are owned by whoever holds
// them: every handler frees its message or passes it on.
//
// Threads:
// - main thread: constructor, destructor, start(), stop() and every event handler;
// - driverTxPut(): any thread (the protocol handlers' dispatch threads: what servers send);
//   queueMessage(): any thread (the driver's own entries too: the main thread, the platform's
//   threads);
// - driverTxPutTransferAck(): a connection's receiver thread (the platform may answer there);
// - driverTxBlockingTake(): the platform's transmit thread only;
// - handleDriverRxMsg() and the forwarders: the platform's receiver threads;
// - compressAddress(), the id table and the bound-device record: any thread, each with its lock.
// Lock order: the bound-device mutex before the overflow mutex before the queue mutex (the Closed
// handler and stop queue messages while holding it); the server-record mutex, the id table's and
// the queue's mutexes are innermost (each but for its budget's; the server records' is the log
// budget's). The driver holds none of its locks while it calls the ConnectionSink or logs.
#pragma once

#include <wx/event.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "driver/connection_sink.h"
#include "driver/device_id_table.h"
#include "driver/driver_tx_queue.h"
#include "foundation/application.h"
#include "foundation/log/repeat_log_limiter.h"
#include "foundation/log/server_log_budget.h"
#include "foundation/queue_budget.h"
#include "link/driver_slot.h"
#include "link/message.h"

namespace kt {

// What the driver needs of the application around it. Every reference must outlive the driver.
struct DriverContext {
    Application& application;     // configuration, texts for the invoking user
    ConnectionSink& connections;  // the connection manager
    // The message-trace flag (option "m", "traceMsgs=on"); empty means off. Any thread.
    std::function<bool()> traceMessages;
    // True once the application's orderly exit has begun; empty means never. Main thread.
    std::function<bool()> orderlyExitBegan;
};

class ClientDriver : public DriverLink {
  public:
    using MessageHandler = void (ClientDriver::*)(Message message, uint16_t connectionId);
    // Entries for the types 0 to 254; type 255 has none.
    static constexpr size_t kHandlerCount = 255;

    // Main thread. Reads "/General/OptimizeIso", fills the dispatch table and binds the events.
    explicit ClientDriver(const DriverContext& context);
    // Main thread, after stop(). Unbinds the events and frees what is still queued.
    ~ClientDriver() override;
    ClientDriver(const ClientDriver&) = delete;
    ClientDriver& operator=(const ClientDriver&) = delete;

    // Main thread: the platform part's life (false from start: the driver is deleted again).
    virtual bool start() = 0;
    // Unbinds every device and ends the platform's threads; returns within seconds.
    virtual void stop() = 0;
    // Handler of ID_SET_DRIVER_DEBUG_LEVEL (6).
    virtual void setDebugLevel(wxThreadEvent& event) = 0;
    // Handler of ID_DRIVER_DEBUG_COMMAND (64); nothing to do in this build.
    virtual void handleDriverCommand(wxThreadEvent& event);
    // Frees the message (MSG_DRIVER_NOTIFY_53 reaches it through dropMsg).
    virtual void freeMsg(Message message, uint16_t connectionId);

    // DriverLink: a message from a server's connection, held to the queue's bounds: dropped when
    // its device is not bound through that connection (see above); freed, and its connection
    // asked to close (logged once per connection), when it would take the connection past its
    // share (DriverTxQueue); dropped, the connection kept, when the servers' pool has no room for
    // it (logged through the connection's limiter). A bind acknowledgement refused either way
    // fails its use (ID_BIND_ACK with result 1, and a release request).
    void driverTxPut(Message message, uint16_t connectionId) override;

    // The transmit thread's take: waits for the first entry; traces it ("u->d").
    DriverQueueEntry driverTxBlockingTake();
    // The pair's one-byte device id; 0 when the connection's share of the 251 allows none.
    uint8_t compressAddress(uint32_t address, uint16_t connectionId);
    // Dispatches a message built on the platform side by its type; the entry takes it.
    void handleDriverRxMsg(Message message, uint16_t connectionId);
    // The number of bound devices (attached, or with a bind acknowledgement queued).
    size_t countBoundDevices() const;
    // The bytes of a connection's messages queued, and what all connections hold of the pool.
    size_t queuedBytes(uint16_t connectionId) const { return txQueue_.queuedBytes(connectionId); }
    size_t sharedQueueBytes() const { return txQueue_.sharedBytes(); }
    // The device ids a connection holds.
    size_t deviceIdsHeld(uint16_t connectionId) const { return deviceIds.heldBy(connectionId); }
    // -1 until a MSG_HUB_LOGIN_ACK gave the platform driver's version.
    int driverVersion() const { return driverVersion_.load(); }
    bool optimizeIso() const { return optimizeIso_; }

    // Event handlers (main thread).
    void handleExitRequest(wxThreadEvent& event);
    void handleConnectionEvent(wxThreadEvent& event);
    void handleComPortAdded(wxThreadEvent& event);
    // Unbinds the five handlers; unbinding again does nothing.
    void unbindAppEvents();

    // The dispatch table's entry for `type`; null when the type has none.
    MessageHandler handlerFor(uint8_t type) const;

    // Dispatch entries (receiver threads; each owns its message).
    void handleHubLoginAck(Message message, uint16_t connectionId);
    void forwardToServer(Message message, uint16_t connectionId);
    void forwardWithLocalAck(Message message, uint16_t connectionId);
    void forwardIsoMsg(Message message, uint16_t connectionId);
    void forwardMsg50(Message message, uint16_t connectionId);
    void forwardMsg51(Message message, uint16_t connectionId);
    void dropMsg(Message message, uint16_t connectionId);
    // Frees the message without asking the platform part (MSG_DRIVER_NOTIFY_6).
    void discardMsg(Message message, uint16_t connectionId);

    // The key of a device in the bound and attached records: (connection id << 32) | address.
    static uint64_t deviceKey(uint16_t connectionId, uint32_t address) {
        return (static_cast<uint64_t>(connectionId) << 32) | address;
    }
    static uint16_t keyConnection(uint64_t key) { return static_cast<uint16_t>(key >> 32); }
    static uint32_t keyAddress(uint64_t key) { return static_cast<uint32_t>(key); }

  protected:
    Application& application() const { return application_; }
    ConnectionSink& connections() const { return connections_; }
    bool traceMessages() const { return traceMessages_ && traceMessages_(); }
    // Logs a message from the server link ("u->d") when tracing is on.
    void traceToDriver(const Message& message) const;

    // Queues a message for the transmit thread: from a server (`fromServer`, held to the
    // bounds as driverTxPut says) or the driver's own (always queued). Platform parts that note
    // what they queue override it and queue through putOnQueue. Any thread.
    virtual void queueMessage(Message message, uint16_t connectionId, bool fromServer);
    // Puts the message on the queue; false, the message left with the caller and the refusal
    // handled, when a message from a server is dropped or does not fit.
    bool putOnQueue(Message& message, uint16_t connectionId, bool fromServer);

    // Looks up whether the connection's server is one of the user's own list, once per
    // connection, before any lock of the driver is taken (entry points of server messages).
    void rememberServerKind(uint16_t connectionId);
    // The kind looked up for the connection; a server found by lookups when none was.
    QueueBudget::Kind serverKind(uint16_t connectionId) const;
    // Logs a dropped message of the connection through its limiter.
    void logDrop(uint16_t connectionId, wxLogLevel level, const wxString& text);
    // The transmit thread, for MSG_CONNECTION_CLOSED once the connection's devices are detached:
    // frees its device ids and forgets what the driver kept for it.
    void forgetConnection(uint16_t connectionId);

    // The bound-device record (any thread).
    bool isBound(uint64_t key) const;
    // Logs a server's message dropped because its device is not bound through the connection.
    void logUnboundDrop(const Message& message, uint16_t connectionId);
    void addBoundDevice(uint64_t key);
    void removeBoundDevice(uint64_t key);
    // The transmit thread has handled a bind acknowledgement of the device (attached or not).
    void bindHandled(uint64_t key);
    // Queues a header-only MSG_UNBIND_ACK for every bound device and forgets them all.
    void unbindEveryDevice();

    // The outcome of a use, for the application and the waiting USE command (any thread): the
    // device is attached; or it could not be attached, and its server is asked to release it.
    static void reportBound(uint32_t address, uint16_t connectionId);
    static void failBind(uint32_t address, uint16_t connectionId);

    DeviceIdTable deviceIds;

  private:
    void fillHandlerTable();
    void bindAppEvents();
    // Sends `message` to its connection after reading the server's version: the type becomes
    // `newType` when `retype` says so. Freed when the connection is gone.
    void forwardRetyped(Message message, uint16_t connectionId,
                        bool (*retype)(const ServerVersion&), uint8_t newType);

    Application& application_;
    ConnectionSink& connections_;
    std::function<bool()> traceMessages_;
    std::function<bool()> orderlyExitBegan_;
    bool optimizeIso_ = false;
    std::atomic<int> driverVersion_{-1};
    std::array<MessageHandler, kHandlerCount> handlerTable_{};

    // A device bound through its connection: attached, or with bind acknowledgements queued.
    struct BoundDevice {
        uint16_t comPortKey = 0;  // always 0 on Linux
        unsigned queuedBinds = 0;
        bool attached = false;
    };
    // What the driver keeps of a connection that sent it messages: its server's kind, and the
    // limiter its dropped messages are logged through, which writes through the connection's
    // share of what all servers may log (ServerLogBudget).
    struct ServerRecord {
        ServerRecord(QueueBudget::Kind kind, uint16_t connectionId);
        QueueBudget::Kind kind;
        std::shared_ptr<LimitedLogLine> drops;
    };

    // Whether a server's message may be queued: a bind acknowledgement binds its device (true),
    // anything else needs its device bound through the connection.
    bool admitFromServer(const Message& message, uint16_t connectionId);
    // Handles a server's message the queue refused: logged, its connection asked to close when it
    // is over its share, a bind acknowledgement's use failed. The message stays with the caller.
    // `closing`: the connection was asked to close before.
    void refuseFromServer(const Message& message, uint16_t connectionId, bool closing,
                          const DriverTxQueue::PutResult& result);

    mutable std::mutex boundDevicesMutex_;
    std::map<uint64_t, BoundDevice> boundDevices_;

    DriverTxQueue txQueue_;
    // Connections whose messages overflowed their share: asked to close, nothing more taken from
    // them until their MSG_CONNECTION_CLOSED is queued.
    std::mutex overflowMutex_;
    std::set<uint16_t> overflowed_;
    mutable std::mutex serversMutex_;
    std::map<uint16_t, ServerRecord> servers_;
    bool bound_ = false;  // main thread only
};

}  // namespace kt
