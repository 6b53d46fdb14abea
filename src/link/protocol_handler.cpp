// The protocol handler's object, handler table, receive queue and dispatch thread.
#include "link/protocol_handler.h"

#include <wx/debug.h>
#include <wx/log.h>

#include <chrono>
#include <system_error>

#include "foundation/app_events.h"
#include "link/connection.h"
#include "link/driver_slot.h"
#include "link/server_message_readers.h"

namespace kt {

namespace {

// While message boxes are held back, or dropped device reports wait for room, how often a quiet
// dispatch thread looks whether their line, or room, is due.
constexpr std::chrono::seconds kTimedCheckInterval{1};

}  // namespace

// Builds every per-connection account from the connection: the device account and the log share
// take its server kind and id. Protocol-error lines are rate-limited, then written through
// logServerLine. The handler table is filled here, before startDispatch can start a dispatch
// thread that reads it.
ProtocolHandler::ProtocolHandler(DriverSlot& driverSlot, Connection& connection,
                                 DeviceReportBudget& devices, QueueBudget& eventBudget,
                                 ServerLogBudget& logBudget)
    : driverSlot_(driverSlot),
      connection_(connection),
      deviceBudget_(devices),
      deviceAccount_(connection.serverKind()),
      deviceListReask_(kDeviceListReaskInterval, DeviceListReask::Clock::now()),
      receiveAccount_(connection.receiveAccount()),
      events_(eventBudget),
      logBudget_(logBudget),
      logShare_(logBudget, connection.serverKind(), connection.id()),
      protocolErrors_(
          RepeatLogLimiter::kDefaultInterval,
          [this](wxLogLevel level, const wxString& text) { logServerLine(level, text); }) {
    events_.setKind(connection.serverKind());
    fillHandlerTable();
}

ProtocolHandler::~ProtocolHandler() {
    // Bindings left behind would call into freed memory on the next matching event.
    wxASSERT_MSG(!bound_, "protocol handler destroyed with its request handlers still bound");
    // stop() ends the dispatch thread before the device account is closed, so no dispatch is still
    // running once it is.
    stop();
    deviceBudget_.close(deviceAccount_);
    // Messages never dispatched give their charges back as the queue goes.
}

void ProtocolHandler::fillHandlerTable() {
    // Types left null are logged by dispatchMessage as having no handler, and dropped.
    handlers_.fill(nullptr);
    handlers_[MSG_UNBIND_ACK] = &ProtocolHandler::handleUnbindAck;
    handlers_[MSG_CTRL_TRANSFER_ACK] = &ProtocolHandler::handleCtrlTransferAck;
    handlers_[MSG_DEVICE_INFO] = &ProtocolHandler::handleDeviceInfo;
    // These types are passed to the driver unchanged.
    for (uint8_t type :
         {MSG_BULK_INT_TRANSFER_ACK, MSG_DRIVER_OP_20_ACK, MSG_DRIVER_OP_22_ACK, MSG_CLEAR_HALT_ACK,
          MSG_DRIVER_OP_28_ACK, MSG_ABORT_ENDPOINT_ACK, MSG_DRIVER_NOTIFY_32, MSG_DRIVER_OP_33_ACK,
          MSG_ISO_TRANSFER_ACK, MSG_DRIVER_OP_59_ACK, MSG_DRIVER_OP_70_ACK, MSG_DRIVER_OP_72_ACK}) {
        handlers_[type] = &ProtocolHandler::forwardToDriver;
    }
    handlers_[MSG_SERVER_MESSAGE] = &ProtocolHandler::handleServerMessage;
    handlers_[MSG_BIND_ACK] = &ProtocolHandler::handleBindAck;
    handlers_[MSG_SERVER_CONFIG_CHANGED] = &ProtocolHandler::handleServerConfigChanged;
    handlers_[MSG_SERVER_ALERT] = &ProtocolHandler::handleServerAlert;
    handlers_[MSG_POWER_PORT_ACK] = &ProtocolHandler::handlePowerPortAck;
    handlers_[MSG_START_SERVER_ADMIN_ACK] = &ProtocolHandler::handleStartServerAdminAck;
    handlers_[MSG_REMOTE_EXEC_RESPONSE] = &ProtocolHandler::handleRemoteExecResponse;
    handlers_[MSG_LIST_REVERSE_CLIENTS_ACK] = &ProtocolHandler::handleListReverseClientsAck;
    handlers_[MSG_USE_DEVICE_REQUEST] = &ProtocolHandler::handleUseDeviceRequest;
    handlers_[MSG_ISO_TRANSFER_PACKED_ACK] = &ProtocolHandler::handlePackedIsoAck;
    handlers_[MSG_SERVER_TEXT_REPLY] = &ProtocolHandler::handleServerTextReply;
    handlers_[MSG_GET_TIME_IN_USE_ACK] = &ProtocolHandler::handleGetTimeInUseAck;
}

void ProtocolHandler::bindRequestHandlers() {
    // bound_ makes a second bind a no-op; the destructor asserts that unbindRequestHandlers ran
    // first.
    if (bound_) {
        return;
    }
    for (const RequestBinding& binding : requestBindings()) {
        bindAppEvent(binding.id, binding.handler, this);
    }
    bound_ = true;
}

void ProtocolHandler::unbindRequestHandlers() {
    if (!bound_) {
        return;
    }
    for (const RequestBinding& binding : requestBindings()) {
        unbindAppEvent(binding.id, binding.handler, this);
    }
    bound_ = false;
}

bool ProtocolHandler::startDispatch() {
    // A second call while the thread runs does nothing; a thread that cannot be created is
    // reported as false rather than thrown.
    if (dispatchThread_.joinable()) {
        return true;
    }
    try {
        dispatchThread_ = std::thread([this] { rxThreadRoutine(); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

// An empty message is queued without a charge: it is the marker that makes the dispatch thread
// return. A refused charge leaves the message unqueued, and it is freed when this call returns.
bool ProtocolHandler::queueMessage(Message message) {
    ReceiveCharge charge;
    if (message) {
        charge = receiveAccount_.charge(ReceiveQueueBudget::charge(message.size()));
        if (!charge) {
            return false;  // the connection is closing
        }
    }
    push({std::move(message), std::move(charge)});
    return true;
}

// For a message whose charge the caller already holds; no budget check is made here.
void ProtocolHandler::queueMessage(Message message, ReceiveCharge charge) {
    push({std::move(message), std::move(charge)});
}

void ProtocolHandler::push(ChargedMessage entry) {
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        queue_.push_back(std::move(entry));
    }
    // Notifying after the lock is dropped lets the woken dispatch thread take the mutex at once.
    queueCondition_.notify_one();
}

void ProtocolHandler::cancelQueueWait() {
    receiveAccount_.cancel();
    events_.cancel();
}

size_t ProtocolHandler::queuedBytes() const {
    return receiveAccount_.charged();
}

void ProtocolHandler::stop() {
    if (dispatchThread_.joinable()) {
        // The main thread, which would make room, may be the one waiting here.
        events_.cancel();
        // The empty message pushed here is the stop marker. After join the thread is no longer
        // joinable, so a second stop does nothing.
        push(ChargedMessage());
        dispatchThread_.join();
    }
}

void ProtocolHandler::rxThreadRoutine() {
    for (;;) {
        // Before each wait, held lines get reportHeldLines(false) and dropped device reports are
        // asked for again. The wait is unbounded only when neither is pending; otherwise it is
        // capped at one second, so those checks still run on a quiet connection.
        const bool holding = holdsLines();
        if (holding) {
            reportHeldLines(false);
        }
        askAgainForDroppedDevices();
        ChargedMessage entry;
        {
            std::unique_lock<std::mutex> lock(queueMutex_);
            const auto ready = [this] { return !queue_.empty(); };
            if (!holding && !deviceListReask_.pending()) {
                queueCondition_.wait(lock, ready);
            } else if (!queueCondition_.wait_for(lock, kTimedCheckInterval, ready)) {
                continue;  // a quiet server: their line, or room, is still due in time
            }
            entry = std::move(queue_.front());
            queue_.pop_front();
            // Set under the same lock as the pop, so passTransferAckNow sees a message that has
            // left the queue but is not yet handled.
            dispatching_ = static_cast<bool>(entry.message);
        }
        // This is the stop marker: held lines are reported a final time (true), dropped events are
        // logged, and messages queued behind the marker are never dispatched.
        if (!entry.message) {
            reportHeldLines(true);
            reportDroppedEvents();
            return;
        }
        dispatchMessage(std::move(entry.message));
        // Handled or handed on: its place in the budget is free for the receiver.
        entry.charge.release();
        std::lock_guard<std::mutex> lock(queueMutex_);
        dispatching_ = false;
    }
}

void ProtocolHandler::reportDroppedEvents() {
    // Logged only when the event budget counted drops.
    if (const uint64_t dropped = events_.dropped()) {
        logServerLine(wxLOG_Warning,
                      wxString::Format("Connection %u: %llu of its server's last messages were "
                                       "dropped at its close, the client still handling those "
                                       "before them",
                                       static_cast<unsigned>(connection_.id()),
                                       static_cast<unsigned long long>(dropped)));
    }
}

void ProtocolHandler::dispatchMessage(Message message) {
    if (!message) {
        return;
    }
    const uint8_t type = message.type();
    // The one-byte type indexes the table directly. Unknown types, and payloads shorter than the
    // type's minimum, are logged through the rate limiter and dropped before any handler sees
    // them.
    const MessageHandler handler = handlers_[type];
    if (handler == nullptr) {
        logProtocolError(wxLOG_Error,
                         wxString::Format("(VProtocolHandler) no handler function for msg %d",
                                          static_cast<int>(type)));
        return;
    }
    const size_t length = availablePayload(message);
    if (length < minimumServerPayload(type)) {
        logProtocolError(
            wxLOG_Error,
            wxString::Format("(VProtocolHandler) msg %d too short (%u payload bytes), dropped",
                             static_cast<int>(type), static_cast<unsigned>(length)));
        return;
    }
    (this->*handler)(std::move(message));
}

void ProtocolHandler::passToDriver(Message message) {
    if (!message) {
        return;  // the empty message would end the driver's transmit thread
    }
    // Read each time: the driver may have been created since the last message. The application
    // stores the slot once, while dispatch threads may be reading it.
    if (DriverLink* driver = driverSlot_.load()) {
        // With no driver yet, the message is dropped here.
        driver->driverTxPut(std::move(message), connection_.id());
    }
}

// A fast path for transfer acks: they go straight to the driver only when nothing is queued or
// being dispatched, so they never overtake earlier messages. On false the message stays with the
// caller untouched, to be queued as usual.
bool ProtocolHandler::passTransferAckNow(Message& message) {
    const uint8_t type = message.type();
    if (type != MSG_CTRL_TRANSFER_ACK && type != MSG_BULK_INT_TRANSFER_ACK &&
        type != MSG_ISO_TRANSFER_ACK) {
        return false;
    }
    {
        // Whatever arrived before it is handled first.
        std::lock_guard<std::mutex> lock(queueMutex_);
        if (!queue_.empty() || dispatching_) {
            return false;
        }
    }
    DriverLink* driver = driverSlot_.load();
    if (driver == nullptr || availablePayload(message) < minimumServerPayload(type)) {
        return false;  // the dispatch thread frees it, or logs it as too short
    }
    // Only control transfer acks go through hideUasFromServerWithoutUasp before the driver sees
    // them.
    if (type == MSG_CTRL_TRANSFER_ACK) {
        hideUasFromServerWithoutUasp(message);
    }
    driver->driverTxPutTransferAck(std::move(message), connection_.id());
    return true;
}

void ProtocolHandler::forwardToDriver(Message message) {
    passToDriver(std::move(message));
}

bool ProtocolHandler::isUaspCandidate(uint32_t address) const {
    // The candidate set shares queueMutex_ with the queue, so this const reader takes the lock
    // too.
    std::lock_guard<std::mutex> lock(queueMutex_);
    return uaspCandidates_.count(address) != 0;
}

}  // namespace kt
