// Construction, destruction, the fields other threads read, the state events, and the two
// main-thread handlers that change fields or queue a message.
#include "link/connection.h"

#include <wx/log.h>

#include <algorithm>
#include <chrono>
#include <ctime>

#include "foundation/app_events.h"
#include "foundation/log/server_log_budget.h"
#include "foundation/records/app_requests.h"
#include "foundation/records/server_records.h"
#include "link/connection_messages.h"
#include "link/protocol_handler.h"

namespace kt {

namespace {

constexpr int kDefaultPingInterval = 3;
constexpr int kDefaultPingTimeout = 10;

// A connection's own share of what all servers may log, for its link's lines.
class SharedLogSink : public LinkLineSink {
  public:
    SharedLogSink(QueueBudget::Kind kind, uint16_t id)
        : share_(ServerLogBudget::shared(), kind, id) {}
    void log(wxLogLevel level, const wxString& text) override { share_.log(level, text); }

  private:
    ServerLogBudget::Share share_;
};

}  // namespace

Connection::Connection(uint16_t id, std::shared_ptr<Transport> transport, const wxString& serverKey,
                       Application& application, DriverSlot& driverSlot)
    : id_(id),
      application_(application),
      driverSlot_(driverSlot),
      transport_(std::move(transport)),
      lastReceive_(monotonicSeconds()),
      sendProgress_(monotonicSeconds()) {
    link_.connectionId = id_;
    fields_.serverSerial = serverKey;
    transport_->attachConnection(&link_);
    // The whole configured interval; never below a second, so pings can never come without pause.
    pingInterval_ =
        std::max(1, application_.configGetInt("/Transport/PingInterval", kDefaultPingInterval));
    // A time-out below a second would close every connection at its first ping: the default.
    const int pingTimeout =
        application_.configGetInt("/Transport/PingTimeout", kDefaultPingTimeout);
    pingTimeout_ = pingTimeout > 0 ? pingTimeout : kDefaultPingTimeout;
    bindHandlers();
}

Connection::~Connection() {
    unbindHandlers();
    if (shutdownThread_.joinable()) {
        // It posted the Closed state as its last act; joining only waits for it to return.
        shutdownThread_.join();
    } else if (state_.load() != kStateClosed) {
        // Deleted without a close (the owner is going away): close here, on the main thread.
        beginClose();
        shutdown();
    }
    if (transport_) {
        transport_->attachConnection(nullptr);
    }
    // Messages left in the send queue are freed with it.
}

void Connection::limitLogUntilLogin(LimitedLogLine& line) {
    link_.limitedLog.store(&line);
    if (!linkLogShare_) {
        linkLogShare_ = std::make_unique<SharedLogSink>(serverKind_, id_);
        link_.budgetedLog.store(linkLogShare_.get());
    }
}

int64_t Connection::monotonicSeconds() {
    // Read for every message received. Whole seconds are all the ping timeout needs, and the
    // coarse clock is read without asking the clock hardware, which a virtual machine may emulate
    // slowly (HPET).
    timespec now{};
    if (::clock_gettime(CLOCK_MONOTONIC_COARSE, &now) != 0) {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    return static_cast<int64_t>(now.tv_sec);
}

void Connection::bindHandlers() {
    bindAppEvent(ID_CLOSE_CONNECTION, &Connection::handleClose, this);
    bindAppEvent(ID_SERVER_CONFIG_CHANGED, &Connection::handleServerConfigChanged, this);
    bindAppEvent(ID_SET_SERVER_DEBUG_LEVEL, &Connection::handleSetDebugLevel, this);
    bindAppEvent(ID_CREATE_PROTOCOL_HANDLER, &Connection::handleCreateProtocolHandler, this);
}

void Connection::unbindHandlers() {
    unbindAppEvent(ID_CLOSE_CONNECTION, &Connection::handleClose, this);
    unbindAppEvent(ID_SERVER_CONFIG_CHANGED, &Connection::handleServerConfigChanged, this);
    unbindAppEvent(ID_SET_SERVER_DEBUG_LEVEL, &Connection::handleSetDebugLevel, this);
    unbindAppEvent(ID_CREATE_PROTOCOL_HANDLER, &Connection::handleCreateProtocolHandler, this);
}

void Connection::sendMessage(Message message) {
    queueMessage(std::move(message), false);
}

void Connection::answerTimeRequest() {
    const auto seconds = static_cast<uint32_t>(std::time(nullptr));
    {
        std::lock_guard<std::mutex> lock(sendMutex_);
        if (queuedTimeReply_ != nullptr) {
            // A server asking faster than it reads gets one reply, with the newest time.
            storeLE32(queuedTimeReply_ + kMessageHeaderSize, seconds);
            return;
        }
    }
    queueMessage(buildTimeReply(seconds), true);
}

void Connection::queueMessage(Message message, bool timeReply) {
    // Nothing sends any more once the sender has ended: what would be queued is freed at once.
    if (!message || link_.senderEnded.load()) {
        return;
    }
    std::unique_lock<std::mutex> lock(sendMutex_);
    if (queueOverflowed_) {
        return;  // the connection is closing
    }
    const bool idle = !writing_ && !unsentPending_ && sendQueue_.empty();
    if (idle) {
        // The wait for the server starts now, not at the last write however long ago.
        sendProgress_.store(monotonicSeconds());
    }
    if (!wireOpen_ || !idle) {
        if (queuedBytes_ > 0 && queuedBytes_ + message.size() > kSendQueueLimitBytes) {
            queueOverflowed_ = true;
            const size_t waiting = queuedBytes_;
            lock.unlock();
            wxLogError(
                "Connection %u: %llu bytes wait for a server that does not take them, "
                "shutting down the connection",
                static_cast<unsigned>(id_), static_cast<unsigned long long>(waiting));
            postAppEventInt(ID_CLOSE_CONNECTION, id_);
            return;
        }
        queuedBytes_ += message.size();
        if (timeReply) {
            queuedTimeReply_ = message.data();
        }
        sendQueue_.push_back(std::move(message));
        lock.unlock();
        sendCondition_.notify_one();
        return;
    }
    // Written here, saving the hand-off to the sender thread; the socket is never waited for, so
    // neither is a server that stops reading.
    writing_ = true;
    lock.unlock();
    UnsentFrame frame;
    const bool framed = transport_->frameMsg(message, wireFrame_, frame.out, frame.length);
    if (framed) {
        frame.written = transport_->sendFrameNow(frame.out, frame.length, 0);
        if (frame.written == frame.length) {
            wireFrame_.releaseAbove(Transport::kKeptBufferBytes);  // nothing points into it
        }
    }
    lock.lock();
    writing_ = false;
    if (!framed) {
        // The sender thread meets the same failure and ends the connection.
        queuedBytes_ += message.size();
        sendQueue_.push_front(std::move(message));
    } else if (frame.written < frame.length) {
        if (frame.written > 0) {
            sendProgress_.store(monotonicSeconds());
        }
        queuedBytes_ += message.size();
        frame.message = std::move(message);
        unsent_ = std::move(frame);
        unsentPending_ = true;
    }
    const bool wake = unsentPending_ || !sendQueue_.empty();
    lock.unlock();
    if (wake) {
        sendCondition_.notify_one();
    }
}

void Connection::queueStop() {
    {
        std::lock_guard<std::mutex> lock(sendMutex_);
        sendQueue_.emplace_back();
    }
    sendCondition_.notify_one();
}

void Connection::setState(int state) {
    state_.store(state);
}

ServerFields Connection::fields() const {
    std::lock_guard<std::mutex> lock(fieldsMutex_);
    return fields_;
}

wxString Connection::serverName() const {
    std::lock_guard<std::mutex> lock(fieldsMutex_);
    return fields_.serverName;
}

wxString Connection::serverSerial() const {
    std::lock_guard<std::mutex> lock(fieldsMutex_);
    return fields_.serverSerial;
}

wxString Connection::hostname() const {
    std::lock_guard<std::mutex> lock(fieldsMutex_);
    return fields_.hostname;
}

wxString Connection::interfaceName() const {
    std::lock_guard<std::mutex> lock(fieldsMutex_);
    return fields_.interfaceName;
}

Bytes16 Connection::connectionUUID() const {
    std::lock_guard<std::mutex> lock(fieldsMutex_);
    return fields_.connectionUUID;
}

bool Connection::uaspSupported() const {
    std::lock_guard<std::mutex> lock(fieldsMutex_);
    return fields_.uaspSupported;
}

ProtocolHandler* Connection::protocolHandler() const {
    std::lock_guard<std::mutex> lock(handOverMutex_);
    return protocolHandler_.get();
}

ConnectionEvent Connection::makeConnectionEvent() const {
    ConnectionEvent event;
    {
        std::lock_guard<std::mutex> lock(fieldsMutex_);
        event.serverName = fields_.serverName;
        event.interfaceName = fields_.interfaceName;
        event.hostname = fields_.hostname;
        event.serverSerial = fields_.serverSerial;
        event.serverMajor = fields_.serverMajor;
        event.serverMinor = fields_.serverMinor;
        event.serverRevision = fields_.serverRevision;
        event.remoteAdmin = fields_.remoteAdmin;
        event.connectedTime = fields_.startTime;
        event.uuid = fields_.connectionUUID;
        event.farReachAvailable = fields_.farReachAvailable;
        event.farReachEnabled = fields_.farReachEnabled;
        event.farReachId = fields_.farReachId;
        event.farReachPin = fields_.farReachPin;
        event.farReachAuthorized = fields_.farReachAuthorized;
    }
    event.host = transport_->getHost();
    event.port = transport_->getPort();
    event.secure = transport_->useSSL();
    event.transportId = transport_->transportId();
    event.error = link_.failed.load();
    event.connectionId = id_;
    event.state = state_.load();
    return event;
}

void Connection::postConnectionEvent() {
    postAppEvent(ID_CONNECTION_STATE_CHANGED, makeConnectionEvent());
}

void Connection::handleServerConfigChanged(wxThreadEvent& event) {
    event.Skip();
    ServerConfigChangedEvent change;
    if (!readPayload(event, change, "ServerConfigChangedEvent") || change.connectionId != id_) {
        return;
    }
    // Once closing, the shutdown thread's Closed record must be the last: a record built now
    // could be queued after it and bring the dead server back into the registry. closing_ is set
    // on this thread, so no shutdown runs unless it is set.
    if (closing_.load()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(fieldsMutex_);
        // An empty name means none was given: keep the old one, as the hello does.
        if (!change.serverName.empty()) {
            fields_.serverName = change.serverName;
        }
        fields_.farReachAvailable = change.farReachAvailable;
        fields_.farReachEnabled = change.farReachEnabled;
        fields_.farReachId = change.farReachId;
        fields_.farReachPin = change.farReachPin;
        fields_.farReachAuthorized = change.farReachAuthorized;
    }
    postConnectionEvent();
}

void Connection::handleSetDebugLevel(wxThreadEvent& event) {
    SetDebugLevelPayload request;
    if (!readPayload(event, request, "SetDebugLevelPayload")) {
        return;
    }
    sendMessage(buildSetDebugLevel(request.level, request.marker));
}

}  // namespace kt
