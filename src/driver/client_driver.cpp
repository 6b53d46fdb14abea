// The client driver's queue, dispatch table, forwarders and bound-device record.
#include "driver/client_driver.h"

#include <wx/log.h>

#include "driver/transfer_messages.h"
#include "foundation/app_events.h"
#include "foundation/payloads/device_payloads.h"
#include "foundation/records/app_requests.h"
#include "foundation/records/connection_event.h"
#include "foundation/records/device_acks.h"

namespace kt {

namespace {

// ConnectionEvent::state of a connection that has closed.
constexpr int32_t kConnectionClosed = 8;
// The local acknowledgement's status when the request could not reach its server (-ENODEV).
constexpr int32_t kStatusNoDevice = -19;
// BindAckEvent results: bound, and failed with an error.
constexpr int32_t kBindBound = 0;
constexpr int32_t kBindFailed = 1;

// Servers from 3.8 on take isochronous requests under MSG_ISO_TRANSFER_V2. Each version byte is
// compared on its own.
bool wantsIsoV2(const ServerVersion& v) {
    // For example, 3.8 and 4.0 both qualify, while 3.7 keeps the first isochronous type.
    return v.major > 3 || (v.major == 3 && v.minor > 7);
}
// Servers up to 1.8.1 know only the first form of these two requests.
bool wantsClearHaltV1(const ServerVersion& v) {
    // Every byte must be within its bound: 1.8.1 qualifies, but 1.9.0 does not (minor 9 exceeds 8)
    // and neither does 1.7.5 (revision 5 exceeds 1).
    return v.major <= 1 && v.minor <= 8 && v.revision <= 1;
}
bool wantsDriverOp22V1(const ServerVersion& v) {
    // This is the same per-byte test with a revision bound of 7: 1.8.7 qualifies and 1.8.8 does
    // not.
    return v.major <= 1 && v.minor <= 8 && v.revision <= 7;
}

}  // namespace

ClientDriver::ClientDriver(const DriverContext& context)
    : application_(context.application),
      connections_(context.connections),
      traceMessages_(context.traceMessages),
      orderlyExitBegan_(context.orderlyExitBegan) {
    // Read once at construction; it decides whether forwardWithLocalAck answers requests locally
    // for the driver's whole life.
    optimizeIso_ = application_.configGetBool("/General/OptimizeIso", false);
    if (optimizeIso_) {
        wxLogMessage("Optimizing Isochronous transmission set to ON");
    }
    fillHandlerTable();
    bindAppEvents();
}

ClientDriver::~ClientDriver() {
    // Unbinds so that no app event reaches a destroyed driver; this does nothing if binding never
    // took place or was already undone.
    unbindAppEvents();
}

void ClientDriver::fillHandlerTable() {
    // Types left null have no handler, and handleDriverRxMsg logs a warning and drops them.
    handlerTable_.fill(nullptr);
    handlerTable_[MSG_HUB_LOGIN_ACK] = &ClientDriver::handleHubLoginAck;
    handlerTable_[MSG_DRIVER_NOTIFY_6] = &ClientDriver::discardMsg;
    for (uint8_t type : {MSG_CTRL_TRANSFER, MSG_BULK_INT_TRANSFER, MSG_DRIVER_OP_20,
                         MSG_DRIVER_OP_22, MSG_CLEAR_HALT, MSG_DRIVER_OP_33, MSG_STOP_USING_DEVICE,
                         MSG_DRIVER_OP_59, MSG_DRIVER_OP_70, MSG_DRIVER_OP_72, MSG_DRIVER_OP_74}) {
        // These requests go to the server with their type unchanged.
        handlerTable_[type] = &ClientDriver::forwardToServer;
    }
    // These two are answered locally as well when isochronous optimisation is on.
    handlerTable_[MSG_DRIVER_OP_28] = &ClientDriver::forwardWithLocalAck;
    handlerTable_[MSG_ABORT_ENDPOINT] = &ClientDriver::forwardWithLocalAck;
    handlerTable_[MSG_ISO_TRANSFER] = &ClientDriver::forwardIsoMsg;
    // The second forms arrive from the driver and are turned back into the first form for servers
    // old enough to need it.
    handlerTable_[MSG_CLEAR_HALT_V2] = &ClientDriver::forwardMsg50;
    handlerTable_[MSG_DRIVER_OP_22_V2] = &ClientDriver::forwardMsg51;
    // Dropped without forwarding or reply.
    handlerTable_[MSG_DRIVER_NOTIFY_53] = &ClientDriver::dropMsg;
}

namespace {

// Pairs an app event id with its member handler. The same table drives binding and unbinding, so
// both cover the same pairs.
struct Binding {
    AppEventId id;
    void (ClientDriver::*handler)(wxThreadEvent&);
};

// In binding order.
constexpr Binding kBindings[] = {
    {ID_STOP_CLIENT_DRIVER, &ClientDriver::handleExitRequest},
    {ID_CONNECTION_STATE_CHANGED, &ClientDriver::handleConnectionEvent},
    {ID_SET_DRIVER_DEBUG_LEVEL, &ClientDriver::setDebugLevel},
    {ID_DRIVER_DEBUG_COMMAND, &ClientDriver::handleDriverCommand},
    {ID_COM_PORT_ADDED, &ClientDriver::handleComPortAdded},
};

}  // namespace

void ClientDriver::bindAppEvents() {
    // Without an application object there is nothing to bind to: bound_ stays false and the later
    // unbind does nothing.
    if (wxTheApp == nullptr) {
        return;
    }
    for (const Binding& binding : kBindings) {
        bindAppEvent(binding.id, binding.handler, this);
    }
    // Set only after the whole loop has run, so unbindAppEvents undoes exactly these bindings.
    bound_ = true;
}

void ClientDriver::unbindAppEvents() {
    // Makes a second call harmless: handleExitRequest unbinds, and the destructor unbinds again.
    if (!bound_) {
        return;
    }
    for (const Binding& binding : kBindings) {
        unbindAppEvent(binding.id, binding.handler, this);
    }
    bound_ = false;
}

ClientDriver::MessageHandler ClientDriver::handlerFor(uint8_t type) const {
    // Guards the array index; a type at or past kHandlerCount gets no handler, the same as a null
    // slot.
    return type < kHandlerCount ? handlerTable_[type] : nullptr;
}

// ---- the queue -----------------------------------------------------------------------------

void ClientDriver::driverTxPut(Message message, uint16_t connectionId) {
    // The server's kind is recorded before queueing because putOnQueue reads it to pick the queue
    // budget.
    rememberServerKind(connectionId);
    queueMessage(std::move(message), connectionId, true);
}

void ClientDriver::queueMessage(Message message, uint16_t connectionId, bool fromServer) {
    // The outcome is not used here; putOnQueue has already logged or reported any refusal.
    putOnQueue(message, connectionId, fromServer);
}

bool ClientDriver::putOnQueue(Message& message, uint16_t connectionId, bool fromServer) {
    // The empty message, which ends the transmit thread, is never refused.
    if (!fromServer || !message) {
        // A connection-closed notice clears the connection's overflow mark, so a new connection
        // reusing the id is not refused from its first message.
        if (message && message.type() == MSG_CONNECTION_CLOSED) {
            // Its id may serve a new connection from now on.
            std::lock_guard<std::mutex> lock(overflowMutex_);
            overflowed_.erase(connectionId);
        }
        // Driver-side messages and the empty message are queued with putOwn, outside any server's
        // budget.
        txQueue_.putOwn(std::move(message), connectionId);
        return true;
    }
    // A server may send only for devices bound through its own connection, or a bind
    // acknowledgement, which also counts a queued bind for that device.
    if (!admitFromServer(message, connectionId)) {
        logUnboundDrop(message, connectionId);
        return false;
    }
    const QueueBudget::Kind kind = serverKind(connectionId);
    DriverTxQueue::PutResult result;
    bool closing = false;
    {
        std::lock_guard<std::mutex> lock(overflowMutex_);
        // Once a connection overflowed its share, each later message from it is refused until the
        // connection-closed notice clears the mark.
        closing = overflowed_.count(connectionId) != 0;
        if (!closing) {
            // The overflow check and the put share one lock, so no message from a connection is
            // queued after another put has marked it overflowed.
            result = txQueue_.put(message, connectionId, kind);
            if (result.queued()) {
                return true;
            }
            if (result.outcome == DriverTxQueue::Outcome::overShare) {
                // Only exceeding the per-connection share marks the connection; a full shared
                // queue drops just this message.
                overflowed_.insert(connectionId);
            }
        }
    }
    // Called after the lock is released, because refuseFromServer posts events and logs.
    refuseFromServer(message, connectionId, closing, result);
    return false;
}

bool ClientDriver::admitFromServer(const Message& message, uint16_t connectionId) {
    // The key holds both connection and address, so the same address on two connections is tracked
    // separately.
    const uint64_t key = deviceKey(connectionId, message.deviceAddress());
    std::lock_guard<std::mutex> lock(boundDevicesMutex_);
    if (message.type() == MSG_BIND_ACK) {
        // This creates the entry if needed, so a bind acknowledgement is admitted before the
        // device is attached; bindHandled later takes the count back.
        ++boundDevices_[key].queuedBinds;
        return true;
    }
    return boundDevices_.count(key) != 0;
}

bool ClientDriver::isBound(uint64_t key) const {
    std::lock_guard<std::mutex> lock(boundDevicesMutex_);
    return boundDevices_.count(key) != 0;
}

void ClientDriver::logUnboundDrop(const Message& message, uint16_t connectionId) {
    logDrop(
        connectionId, wxLOG_Message,
        wxString::Format("Connection %u: dropped its message of type %u for device %u, which "
                         "is not attached through this connection",
                         static_cast<unsigned>(connectionId), static_cast<unsigned>(message.type()),
                         static_cast<unsigned>(message.deviceAddress())));
}

void ClientDriver::refuseFromServer(const Message& message, uint16_t connectionId, bool closing,
                                    const DriverTxQueue::PutResult& result) {
    const uint32_t address = message.deviceAddress();
    if (message.type() == MSG_BIND_ACK) {
        // A refused bind acknowledgement still settles its queued-bind count. The bind is reported
        // as failed and the device released.
        bindHandled(deviceKey(connectionId, address));
        failBind(address, connectionId);
    }
    if (closing) {
        return;  // asked to close already, and said why
    }
    const auto bytes = [](size_t value) { return static_cast<unsigned long long>(value); };
    // Overflowing the share closes the whole connection; meanwhile the mark set in putOnQueue
    // refuses its later messages without further logs.
    if (result.outcome == DriverTxQueue::Outcome::overShare) {
        wxLogError(
            "Connection %u: the client driver's queue holds %llu bytes of it, and one server may "
            "have %llu bytes queued; dropping its message of %llu bytes and closing the "
            "connection",
            static_cast<unsigned>(connectionId), bytes(result.connectionBytes),
            bytes(txQueue_.limits().perConnection), bytes(message.size()));
        postAppEventInt(ID_CLOSE_CONNECTION, connectionId);
        return;
    }
    // A full queue drops only this message, logged through the connection's own limited drop line.
    logDrop(connectionId, wxLOG_Warning,
            wxString::Format("Connection %u: the client driver's queue has no room for its "
                             "message of %llu bytes (it holds %llu bytes of it, and %llu bytes of "
                             "the %llu all servers share); the message is dropped",
                             static_cast<unsigned>(connectionId), bytes(message.size()),
                             bytes(result.connectionBytes), bytes(result.sharedBytes),
                             bytes(txQueue_.limits().shared)));
}

namespace {

void postBindResult(uint32_t address, uint16_t connectionId, int32_t result) {
    BindAckEvent ack;
    ack.address = address;
    ack.connectionId = connectionId;
    ack.result = result;
    postAppEvent(ID_BIND_ACK, ack);
}

}  // namespace

void ClientDriver::reportBound(uint32_t address, uint16_t connectionId) {
    postBindResult(address, connectionId, kBindBound);
}

void ClientDriver::failBind(uint32_t address, uint16_t connectionId) {
    postBindResult(address, connectionId, kBindFailed);
    // The failed-bind report is followed by a stop-using request for the same device and
    // connection.
    QualifiedAddressPayload release;
    release.address = address;
    release.connectionId = connectionId;
    postAppEvent(ID_PERFORM_STOP_USING_DEVICE, release);
}

// ---- what the driver keeps of each connection ---------------------------------------------

ClientDriver::ServerRecord::ServerRecord(QueueBudget::Kind kind, uint16_t connectionId)
    : kind(kind) {
    // Each connection's drop line logs through its own share of the one server log budget, tagged
    // with its kind and id. The lambda keeps the share alive as long as the line.
    auto share =
        std::make_shared<ServerLogBudget::Share>(ServerLogBudget::shared(), kind, connectionId);
    drops = std::make_shared<LimitedLogLine>(
        RepeatLogLimiter::kDefaultInterval,
        [share](wxLogLevel level, const wxString& text) { share->log(level, text); });
}

void ClientDriver::rememberServerKind(uint16_t connectionId) {
    {
        std::lock_guard<std::mutex> lock(serversMutex_);
        // Checked under the lock first, then asked about outside it; try_emplace keeps the first
        // record if two threads race to add one.
        if (servers_.count(connectionId) != 0) {
            return;
        }
    }
    // Asked without a lock of the driver held; a connection the manager no longer knows counts as
    // found by a lookup, the kind with less room.
    QueueBudget::Kind kind = QueueBudget::Kind::found;
    if (!connections_.readServerKind(connectionId, kind)) {
        // Reset so a failed lookup yields found, whatever readServerKind left in kind.
        kind = QueueBudget::Kind::found;
    }
    std::lock_guard<std::mutex> lock(serversMutex_);
    servers_.try_emplace(connectionId, kind, connectionId);
}

QueueBudget::Kind ClientDriver::serverKind(uint16_t connectionId) const {
    std::lock_guard<std::mutex> lock(serversMutex_);
    auto it = servers_.find(connectionId);
    // A connection never recorded gets the found budget, the same fallback rememberServerKind
    // uses.
    return it != servers_.end() ? it->second.kind : QueueBudget::Kind::found;
}

void ClientDriver::logDrop(uint16_t connectionId, wxLogLevel level, const wxString& text) {
    std::shared_ptr<LimitedLogLine> line;
    {
        std::lock_guard<std::mutex> lock(serversMutex_);
        // A connection with no record yet gets one of kind found here, so every drop has a limited
        // line to log through.
        line = servers_.try_emplace(connectionId, QueueBudget::Kind::found, connectionId)
                   .first->second.drops;
    }
    // Logged after the lock is released; the shared_ptr keeps the line alive even if
    // forgetConnection erases the record meanwhile.
    line->log(level, text);
}

void ClientDriver::forgetConnection(uint16_t connectionId) {
    // The device ids are freed even when the connection has no record.
    deviceIds.freeConnection(connectionId);
    std::shared_ptr<LimitedLogLine> line;
    {
        std::lock_guard<std::mutex> lock(serversMutex_);
        auto it = servers_.find(connectionId);
        if (it == servers_.end()) {
            return;
        }
        line = it->second.drops;
        servers_.erase(it);
    }
    // Held-back repeats are flushed outside the lock, so the last count of drops reaches the log
    // before the line goes away.
    line->flushHeld();
}

DriverQueueEntry ClientDriver::driverTxBlockingTake() {
    DriverQueueEntry entry = txQueue_.take();
    // An entry with an empty message, which ends the transmit thread, is passed on untraced.
    if (entry.message) {
        traceToDriver(entry.message);
    }
    return entry;
}

void ClientDriver::traceToDriver(const Message& message) const {
    if (traceMessages()) {
        wxLogMessage("u->d:%02d %02d", static_cast<int>(message.type()),
                     static_cast<int>(message.deviceAddress()));
    }
}

// The id map's choice depends on the connection's kind, which falls back to found for an unknown
// connection.
uint8_t ClientDriver::compressAddress(uint32_t address, uint16_t connectionId) {
    return deviceIds.compressAddress(address, connectionId, serverKind(connectionId));
}

// ---- dispatch and forwarders ---------------------------------------------------------------

void ClientDriver::handleDriverRxMsg(Message message, uint16_t connectionId) {
    // An empty message has no type to dispatch on and is ignored.
    if (!message) {
        return;
    }
    const MessageHandler handler = handlerFor(message.type());
    if (handler == nullptr) {
        wxLogWarning("ClientDriver no handler function for msg %d",
                     static_cast<int>(message.type()));
        return;
    }
    if (traceMessages()) {
        wxLogMessage("d->u:%02d %02d", static_cast<int>(message.type()),
                     static_cast<int>(message.deviceAddress()));
    }
    (this->*handler)(std::move(message), connectionId);
}

void ClientDriver::forwardToServer(Message message, uint16_t connectionId) {
    // Left with us (and freed here) when no connection has that id.
    connections_.sendToConnection(connectionId, message);
}

void ClientDriver::forwardRetyped(Message message, uint16_t connectionId,
                                  bool (*retype)(const ServerVersion&), uint8_t newType) {
    ServerVersion version;
    // When the version cannot be read, the message is dropped without being sent.
    if (!connections_.readServerVersion(connectionId, version)) {
        return;
    }
    // For example, a MSG_ISO_TRANSFER to a 3.8 server goes out as MSG_ISO_TRANSFER_V2, and to a
    // 3.7 server unchanged.
    if (retype(version)) {
        message.setType(newType);
    }
    forwardToServer(std::move(message), connectionId);
}

void ClientDriver::forwardIsoMsg(Message message, uint16_t connectionId) {
    forwardRetyped(std::move(message), connectionId, wantsIsoV2, MSG_ISO_TRANSFER_V2);
}

void ClientDriver::forwardMsg50(Message message, uint16_t connectionId) {
    forwardRetyped(std::move(message), connectionId, wantsClearHaltV1, MSG_CLEAR_HALT);
}

void ClientDriver::forwardMsg51(Message message, uint16_t connectionId) {
    forwardRetyped(std::move(message), connectionId, wantsDriverOp22V1, MSG_DRIVER_OP_22);
}

void ClientDriver::forwardWithLocalAck(Message message, uint16_t connectionId) {
    // With optimisation off, these requests are forwarded like the others and only the server
    // answers them.
    if (!optimizeIso_) {
        forwardToServer(std::move(message), connectionId);
        return;
    }
    // Built before the request leaves us: the request's fields are copied into it.
    Message ack = makeLocalAck(message, 0);
    const bool sent = connections_.sendToConnection(connectionId, message);
    // The request is sent whether or not an acknowledgement could be built; without one, no local
    // answer follows.
    if (!ack) {
        return;
    }
    if (!sent) {
        // When sending failed, the local acknowledgement still goes to the driver, carrying
        // kStatusNoDevice as its status.
        storeLE32(ack.data() + kStatusWordOffset, static_cast<uint32_t>(kStatusNoDevice));
    }
    // Queued as a driver-side message, so it skips the server admission and budget checks.
    queueMessage(std::move(ack), connectionId, false);
}

void ClientDriver::handleHubLoginAck(Message message, uint16_t) {
    // The version is the second byte after the header, so the message needs at least the header
    // plus two bytes.
    if (message.size() < kMessageHeaderSize + 2) {
        wxLogWarning("Ignoring a driver login acknowledgement of %u bytes",
                     static_cast<unsigned>(message.size()));
        return;
    }
    // The version byte is read as a signed value.
    driverVersion_.store(static_cast<int8_t>(message.data()[kMessageHeaderSize + 1]));
    wxLogInfo("Connected to the %s Driver (Version %d)", "Ostravine", driverVersion_.load());
}

void ClientDriver::dropMsg(Message message, uint16_t connectionId) {
    freeMsg(std::move(message), connectionId);
}

// Accepted and ignored, without the warning an unhandled type gets.
void ClientDriver::discardMsg(Message, uint16_t) {}

void ClientDriver::freeMsg(Message, uint16_t) {}

void ClientDriver::handleDriverCommand(wxThreadEvent&) {}

// ---- bound devices -------------------------------------------------------------------------

size_t ClientDriver::countBoundDevices() const {
    std::lock_guard<std::mutex> lock(boundDevicesMutex_);
    return boundDevices_.size();
}

void ClientDriver::addBoundDevice(uint64_t key) {
    std::lock_guard<std::mutex> lock(boundDevicesMutex_);
    boundDevices_[key].attached = true;
}

void ClientDriver::removeBoundDevice(uint64_t key) {
    std::lock_guard<std::mutex> lock(boundDevicesMutex_);
    auto it = boundDevices_.find(key);
    if (it == boundDevices_.end()) {
        return;
    }
    it->second.attached = false;
    // An entry with binds still queued stays until bindHandled brings their count to zero.
    if (it->second.queuedBinds == 0) {
        boundDevices_.erase(it);
    }
}

void ClientDriver::bindHandled(uint64_t key) {
    std::lock_guard<std::mutex> lock(boundDevicesMutex_);
    auto it = boundDevices_.find(key);
    if (it == boundDevices_.end()) {
        return;  // unbound meanwhile (its connection closed, or the driver stops)
    }
    // The count never goes below zero, even if this is called more often than binds were queued.
    if (it->second.queuedBinds > 0) {
        --it->second.queuedBinds;
    }
    // The entry is removed only when no bind is pending and the device is not attached; a device
    // attached meanwhile keeps it.
    if (it->second.queuedBinds == 0 && !it->second.attached) {
        boundDevices_.erase(it);
    }
}

void ClientDriver::unbindEveryDevice() {
    std::lock_guard<std::mutex> lock(boundDevicesMutex_);
    for (const auto& entry : boundDevices_) {
        // With fromServer false, queueMessage never takes boundDevicesMutex_, so calling it under
        // this lock does not wait on the lock itself.
        queueMessage(Message::headerOnly(MSG_UNBIND_ACK, keyAddress(entry.first)),
                     keyConnection(entry.first), false);
    }
    boundDevices_.clear();
}

// ---- event handlers (main thread) ----------------------------------------------------------

void ClientDriver::handleExitRequest(wxThreadEvent&) {
    // Stopping takes every device away: only the exit chain may ask for it (an "EVT" command can
    // post this id at any time).
    if (!orderlyExitBegan_ || !orderlyExitBegan_()) {
        wxLogMessage("Ignoring a request to stop the client driver outside an orderly exit");
        return;
    }
    // Events are unbound before stopping, so no later app event reaches the stopping driver; the
    // connection manager is asked to stop after that.
    unbindAppEvents();
    stop();
    postAppEvent(ID_STOP_CONNECTION_MANAGER);
}

void ClientDriver::handleConnectionEvent(wxThreadEvent& event) {
    // The connection manager and the application handle the same event after the driver.
    event.Skip();
    ConnectionEvent state;
    // Only a closed connection matters here; the later handlers deal with every other state.
    if (!readPayload(event, state, "ConnectionEvent") || state.state != kConnectionClosed) {
        return;
    }
    const uint16_t connectionId = state.connectionId;
    std::lock_guard<std::mutex> lock(boundDevicesMutex_);
    for (auto it = boundDevices_.begin(); it != boundDevices_.end();) {
        // Each of the closed connection's devices gets an unbind acknowledgement and loses its
        // entry, including devices that only have a bind waiting in the queue.
        if (keyConnection(it->first) == connectionId) {
            queueMessage(Message::headerOnly(MSG_UNBIND_ACK, keyAddress(it->first)), connectionId,
                         false);
            it = boundDevices_.erase(it);
        } else {
            ++it;
        }
    }
    // The transmit thread detaches whatever of this connection is still attached (a bind it
    // handled after this point included) and then frees the connection's device ids.
    queueMessage(Message::headerOnly(MSG_CONNECTION_CLOSED, connectionId), connectionId, false);
}

void ClientDriver::handleComPortAdded(wxThreadEvent& event) {
    ComPortAddedPayload added;
    if (!readPayload(event, added, "ComPortAddedPayload")) {
        return;
    }
    std::lock_guard<std::mutex> lock(boundDevicesMutex_);
    for (const auto& entry : boundDevices_) {
        // Only the first device with a matching key gets the port name; the search stops there.
        if (entry.second.comPortKey == added.comPortKey) {
            postAppEvent(ID_SET_DEVICE_COM_PORT,
                         AddressConnIdStringPayload(keyAddress(entry.first),
                                                    keyConnection(entry.first), added.comPortName));
            return;
        }
    }
}

}  // namespace kt
