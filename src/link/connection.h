// The client's link to one server: connects the transport when needed, logs in, pings, answers
// time requests, takes the server's hello, has the main thread create the protocol handler and
// then hands it every other message, sends what the rest of the client queues, and closes on
// ID_CLOSE_CONNECTION. Every change of state is posted as a ConnectionEvent.
//
// Ownership and life: the connection manager creates a Connection on the main thread and deletes
// it there after the Connection has posted its Closed state. The Connection owns its transport,
// its protocol handler and its threads (connect, sender, receiver, ping, delayed close, shutdown);
// the destructor joins whatever is still running, so deleting it never leaves a thread behind.
//
// Threads:
// - main thread: constructor, destructor, start() for a transport that arrived connected, the four
//   event handlers, the creation of the protocol handler;
// - sendMessage(), the accessors and postConnectionEvent(): any thread;
// - start() must be called with lifeCycleMutex() held.
// Lock order: the manager's mutex, then lifeCycleMutex(), then the hand-over mutex, then the
// send-queue mutex; the field mutex and the receive-queue budget's mutex are innermost. No
// Connection code waits for the main thread without a cancel path: a close cancels the
// protocol-handler hand-over. The receiver's wait for room in the receive budget (before it reads
// a frame's body) ends when the dispatch threads make room, or at once when the close cancels it.
#pragma once

#include <wx/event.h>
#include <wx/string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "foundation/application.h"
#include "foundation/blocking_exchange.h"
#include "foundation/queue_budget.h"
#include "foundation/records/bytes16.h"
#include "foundation/records/connection_event.h"
#include "link/connection_link_state.h"
#include "link/driver_slot.h"
#include "link/message.h"
#include "link/receive_charge.h"
#include "link/transport.h"

namespace kt {

class ProtocolHandler;
struct ServerHello;

// The connection's state values (bit 2 is added to Connected for LoggedIn).
enum ConnectionStatus : int {
    kStateCreated = -2,
    kStateConnected = 1,
    kStateLoggedInBit = 2,
    kStateLoggedIn = 3,
    kStateConnecting = 4,
    kStateClosed = 8,
};

// What the server told about itself; a snapshot is taken under the connection's field lock.
struct ServerFields {
    wxString serverName;
    wxString serverSerial;
    wxString hostname;
    wxString interfaceName;
    uint8_t serverMajor = 0;
    uint8_t serverMinor = 0;
    uint8_t serverRevision = 0;
    bool remoteAdmin = false;
    bool farReachAvailable = false;
    bool farReachEnabled = false;
    Bytes16 farReachId{};
    uint32_t farReachPin = 0;
    uint8_t farReachAuthorized = 0;
    bool uaspSupported = false;
    Bytes16 connectionUUID{};
    uint32_t startTime = 0;  // local seconds when the connection started, 0 before
};

class Connection : public wxEvtHandler {
  public:
    // Main thread. `id` is never 0; `serverKey` is the initial serial; `driverSlot` (the
    // application's client driver pointer, possibly still null) is handed to the protocol handler
    // and must outlive the connection, as must `application`. Binds the four handlers; posts
    // nothing. Reads "/Transport/PingInterval" (default 3, whole seconds, at least 1) and
    // "/Transport/PingTimeout" (default 10).
    Connection(uint16_t id, std::shared_ptr<Transport> transport, const wxString& serverKey,
               Application& application, DriverSlot& driverSlot);
    // Main thread. Closes and joins whatever still runs, unbinds the handlers, frees the queued
    // messages, deletes the transport (after its TLS state was freed).
    ~Connection() override;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Main thread, before the connection starts: its server was found by a lookup, so until the
    // server has logged in, the connection's lines go through `line`, the limiter that all such
    // connections share, and then through the connection's share of what all servers may log
    // (link_log.h): peers that fail, or log in and leave, over and over cannot flood the log.
    // `line` must outlive the connection.
    void limitLogUntilLogin(LimitedLogLine& line);
    // Main thread, before the connection starts: whether its server is one of the user's own list
    // (Kind::manual) or was found by a lookup (Kind::found, the default). Bounds shared by all
    // servers keep room for the user's own. Read from any thread once the connection has started.
    void setServerKind(QueueBudget::Kind kind) {
        serverKind_ = kind;
        receiveAccount_.setKind(kind);
    }
    QueueBudget::Kind serverKind() const { return serverKind_; }
    // Main thread, before the connection starts: a server that has not logged in within
    // `deadline` of the start (the login sent) is disconnected, its line logged as the others
    // before login. Zero (the default): no deadline. Servers found by lookups get one, so that a
    // peer that never logs in holds its place for a short while only.
    void setLoginDeadline(std::chrono::milliseconds deadline) { loginDeadline_ = deadline; }
    // What this connection's received messages are charged against, from their frame's header
    // until their handler is done. Outlives the protocol handler.
    ReceiveAccount& receiveAccount() { return receiveAccount_; }

    // Starts the connect thread (transport not connected yet). Once only.
    void startConnectThread();
    // Posts Connected, starts the sender and the receiver, queues the login, starts the ping
    // thread. Call with lifeCycleMutex() held; does nothing when already started or closing.
    // Neither throws: a thread that cannot be started fails the connection, which then closes.
    void start();
    std::mutex& lifeCycleMutex() { return lifeCycleMutex_; }

    // Sends a message to the server; ownership passes to the connection. Any thread; never waits
    // for the network. When nothing is queued or being written, the calling thread writes what
    // the socket takes at once, and the sender thread finishes the rest; otherwise the message is
    // queued for the sender thread. An empty message is ignored (the connection queues its own
    // stop entry), and so is every message once the sender has ended (a failed send also asks
    // for the connection to close). A message that would take the queue past
    // kSendQueueLimitBytes asks for the connection to close (logged once); it and every later
    // message are dropped.
    void sendMessage(Message message);

    // Builds a ConnectionEvent from the current fields and posts it (ID_CONNECTION_STATE_CHANGED).
    void postConnectionEvent();
    ConnectionEvent makeConnectionEvent() const;

    // ---- read by other parts (any thread) ------------------------------------------------
    uint16_t id() const { return id_; }
    int state() const { return state_.load(); }
    bool loggedIn() const { return (state_.load() & kStateLoggedInBit) != 0; }
    // Whether the server's stream has ended (the receiver is done): nothing more comes from it,
    // and the next ping closes the connection.
    bool streamEnded() const { return link_.receiverEnded.load(); }
    bool failed() const { return link_.failed.load(); }
    ServerFields fields() const;
    wxString serverName() const;
    wxString serverSerial() const;
    wxString hostname() const;
    wxString interfaceName() const;
    Bytes16 connectionUUID() const;
    bool uaspSupported() const;
    // The transport outlives every reader that holds the manager's lock or runs on a thread the
    // connection owns.
    Transport& transport() const { return *transport_; }
    DriverSlot& driverSlot() const { return driverSlot_; }
    Application& application() const { return application_; }
    // The protocol handler, null before the hello was accepted and after the shutdown freed it.
    ProtocolHandler* protocolHandler() const;
    int pingIntervalSeconds() const { return pingInterval_; }
    int pingTimeoutSeconds() const { return pingTimeout_; }

    // ---- event handlers (main thread; public for tests that call them directly) ----------
    void handleClose(wxThreadEvent& event);
    void handleServerConfigChanged(wxThreadEvent& event);
    void handleSetDebugLevel(wxThreadEvent& event);
    void handleCreateProtocolHandler(wxThreadEvent& event);

    // How long a failed connect waits before the connection closes itself.
    static constexpr int kDelayedCloseSeconds = 3;
    // What may wait for one server, in message bytes: far above the transfers in flight. A
    // message alone in the queue is always taken (the framing bounds its size).
    static constexpr size_t kSendQueueLimitBytes = size_t{32} << 20;
    // The sender writes a frame in pieces of at most this size, so that a slow but live server
    // shows progress well within the ping timeout.
    static constexpr size_t kSendPieceBytes = size_t{64} << 10;

  private:
    // Starts `routine` on `slot`. A thread that cannot be started fails the connection: logged,
    // marked failed and asked to close; false then.
    bool startThread(std::thread& slot, void (Connection::*routine)(), const char* what);
    // Thread bodies.
    void closeOnConnectError();
    void senderThreadRoutine();
    void receiverThreadRoutine();
    void serverPingThreadRoutine();
    void delayedCloseThreadRoutine();
    void shutdownThreadRoutine();

    // Receiver: the first hello (life-cycle mutex held). True when its fields were taken and the
    // protocol handler is to be made (false: it could not be read, or its version is not ours).
    bool acceptHello(const Message& hello);
    void takeHelloFields(const ServerHello& hello);
    void waitForProtocolHandler();
    // Receiver: the charge for a frame, waiting for room meanwhile (not counted by the ping
    // timeout); the empty charge once the connection closes.
    ReceiveCharge chargeFrame(const FrameHeader& frame);
    void dispatchReceived(Message message, ReceiveCharge charge);
    void takeFirstHello(Message hello, ReceiveCharge charge);
    // Receiver: answers a time request. One reply waits at most: a reply still queued takes the
    // newer time instead of a second reply being queued.
    void answerTimeRequest();
    void queueMessage(Message message, bool timeReply);
    // Sender thread: writes a frame piece by piece, noting each piece's progress.
    bool writeFrame(const uint8_t* out, size_t length, size_t written);
    // Ping thread: true when data has waited for the server for the whole ping timeout without a
    // byte of it being taken (a server that sends but never reads).
    bool sendStalled(int64_t now);

    // Main thread: marks the connection closing, cancels the hand-over, unbinds the protocol
    // handler's request handlers. True the first time only.
    bool beginClose();
    // The shutdown's work after beginClose(); any thread but the connection's own.
    void shutdown();
    void setState(int state);
    // Sleeps until `until` or until stopPing_ is set; true when stopped.
    bool waitForStop(std::chrono::steady_clock::time_point until);
    // Ping thread: waits for the login until the deadline; false (after asking for the close)
    // when it did not come.
    bool awaitLogin(std::chrono::steady_clock::time_point deadline, bool& stopped);
    void queueStop();
    void bindHandlers();
    void unbindHandlers();
    static int64_t monotonicSeconds();

    const uint16_t id_;
    QueueBudget::Kind serverKind_ = QueueBudget::Kind::found;
    // Before every member that may hold a charge (the protocol handler's queue), so it goes last.
    ReceiveAccount receiveAccount_;
    Application& application_;
    DriverSlot& driverSlot_;
    std::shared_ptr<Transport> transport_;
    // Its found server's share of what all servers may log; outlives every use through link_.
    std::unique_ptr<LinkLineSink> linkLogShare_;
    ConnectionLinkState link_;  // id and flags read by the transport's framing

    mutable std::mutex fieldsMutex_;
    ServerFields fields_;

    std::atomic<int> state_{kStateCreated};
    std::atomic<bool> closing_{false};  // a close was requested: nothing new starts
    std::atomic<bool> started_{false};
    std::atomic<int64_t> lastReceive_;  // monotonic whole seconds
    std::chrono::milliseconds loginDeadline_{0};
    // The receiver waits for room in the receive budget.
    std::atomic<bool> receiverHeld_{false};

    int pingInterval_;
    int pingTimeout_;

    std::mutex lifeCycleMutex_;

    // A frame a thread began without waiting and the sender thread must finish before any other.
    struct UnsentFrame {
        Message message;  // keeps `out` valid when the frame lies in the message's headroom
        const uint8_t* out = nullptr;
        size_t length = 0;
        size_t written = 0;
    };
    // Under sendMutex_: the queue, the unfinished frame, and who writes. The thread that set
    // writing_ alone uses wireFrame_ and the transport's send side until it clears it; an
    // unfinished frame owns wireFrame_ until the sender thread has written it.
    std::mutex sendMutex_;
    std::condition_variable sendCondition_;
    std::deque<Message> sendQueue_;  // an empty Message tells the sender to stop
    bool wireOpen_ = false;          // set by start(): writing without the sender thread allowed
    bool writing_ = false;
    bool unsentPending_ = false;
    UnsentFrame unsent_;
    GrowableBuffer wireFrame_;
    size_t queuedBytes_ = 0;              // message bytes in sendQueue_ and unsent_
    bool queueOverflowed_ = false;        // the limit was reached: nothing more is taken
    uint8_t* queuedTimeReply_ = nullptr;  // the time reply in sendQueue_, if any
    // Monotonic seconds when the send side last made progress or, idle, was given work.
    std::atomic<int64_t> sendProgress_;

    // Wakes the ping and delayed-close waits.
    std::mutex stopMutex_;
    std::condition_variable stopCondition_;
    bool stopPing_ = false;
    bool stopDelayedClose_ = false;

    // Hand-over of the protocol handler from the main thread.
    mutable std::mutex handOverMutex_;
    std::shared_ptr<BlockingExchange<bool>> handOver_;  // while the receiver waits
    std::unique_ptr<ProtocolHandler> protocolHandler_;

    std::thread connectThread_;
    std::thread senderThread_;
    std::thread receiverThread_;
    std::thread pingThread_;
    std::thread delayedCloseThread_;
    std::thread shutdownThread_;
};

}  // namespace kt
