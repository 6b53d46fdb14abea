// The connection's own threads: connect, sender, receiver, ping and the delayed close after a
// failed connect.
#include <wx/log.h>
#include <wx/utils.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <system_error>

#include "foundation/app_events.h"
#include "link/connection.h"
#include "link/connection_messages.h"
#include "link/link_log.h"
#include "link/protocol_handler.h"

namespace kt {

bool Connection::startThread(std::thread& slot, void (Connection::*routine)(), const char* what) {
    try {
        slot = std::thread(routine, this);
        return true;
    } catch (const std::system_error& error) {
        // Out of threads (a task limit, say): this connection fails, the client goes on.
        link_.failed.store(true);
        wxLogError("Connection %u: its %s thread could not be started (%s); closing it",
                   static_cast<unsigned>(id_), what, error.what());
        postAppEventInt(ID_CLOSE_CONNECTION, id_);
        return false;
    }
}

void Connection::startConnectThread() {
    if (connectThread_.joinable() || closing_.load()) {
        return;
    }
    startThread(connectThread_, &Connection::closeOnConnectError, "connect");
}

void Connection::closeOnConnectError() {
    std::lock_guard<std::mutex> lock(lifeCycleMutex_);
    if (closing_.load()) {
        return;  // closed before the connect began: nothing to connect for
    }
    setState(kStateConnecting);
    postConnectionEvent();
    const wxString error = transport_->connect();
    if (!error.empty()) {
        link_.failed.store(true);
        logLinkLine(link_, wxLOG_Message, error);
        if (!closing_.load()) {
            try {
                delayedCloseThread_ = std::thread([this] { delayedCloseThreadRoutine(); });
            } catch (const std::system_error&) {
                postAppEventInt(ID_CLOSE_CONNECTION, id_);  // closed now instead of in a while
            }
        }
        return;
    }
    if (!closing_.load()) {
        start();
    }
}

void Connection::delayedCloseThreadRoutine() {
    std::unique_lock<std::mutex> lock(stopMutex_);
    if (stopCondition_.wait_for(lock, std::chrono::seconds(kDelayedCloseSeconds),
                                [this] { return stopDelayedClose_; })) {
        return;  // the connection is closing already
    }
    lock.unlock();
    postAppEventInt(ID_CLOSE_CONNECTION, id_);
}

void Connection::start() {
    if (closing_.load() || started_.exchange(true)) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(fieldsMutex_);
        fields_.startTime = static_cast<uint32_t>(wxGetLocalTime());
    }
    setState(kStateConnected);
    postConnectionEvent();
    {
        std::lock_guard<std::mutex> lock(sendMutex_);
        wireOpen_ = true;
    }
    // Threads started before one failed are ended by the close that the failure asks for.
    if (!startThread(senderThread_, &Connection::senderThreadRoutine, "sender") ||
        !startThread(receiverThread_, &Connection::receiverThreadRoutine, "receiver")) {
        return;
    }
    // The login goes out before any ping.
    sendMessage(buildLoginMessage(loginUserDescription(), loginHostName()));
    startThread(pingThread_, &Connection::serverPingThreadRoutine, "ping");
}

void Connection::senderThreadRoutine() {
    Message failedMessage;
    std::unique_lock<std::mutex> lock(sendMutex_);
    for (;;) {
        sendCondition_.wait(
            lock, [this] { return !writing_ && (unsentPending_ || !sendQueue_.empty()); });
        // Stays set after the stop entry and a failure: nobody writes any more.
        writing_ = true;
        if (unsentPending_) {
            UnsentFrame frame = std::move(unsent_);
            unsentPending_ = false;
            queuedBytes_ -= frame.message.size();
            lock.unlock();
            if (!writeFrame(frame.out, frame.length, frame.written)) {
                failedMessage = std::move(frame.message);
                break;
            }
        } else {
            Message message = std::move(sendQueue_.front());
            sendQueue_.pop_front();
            if (!message) {
                break;  // the stop entry
            }
            queuedBytes_ -= message.size();
            if (message.data() == queuedTimeReply_) {
                queuedTimeReply_ = nullptr;  // the next time request queues a reply of its own
            }
            lock.unlock();
            const uint8_t* out = nullptr;
            size_t length = 0;
            if (!transport_->frameMsg(message, wireFrame_, out, length) ||
                !writeFrame(out, length, 0)) {
                failedMessage = std::move(message);
                break;
            }
        }
        // The frame is out: a frame buffer that grew for a large message goes.
        wireFrame_.releaseAbove(Transport::kKeptBufferBytes);
        lock.lock();
        writing_ = false;
    }
    if (lock.owns_lock()) {
        lock.unlock();
    }
    wireFrame_.release();
    link_.senderEnded.store(true);
    if (failedMessage && !closing_.load()) {
        // The stream is out of step or gone (the framing logged why). A server that keeps talking
        // would keep the ping timeout from ever firing while pings and time replies piled up, so
        // the connection ends now.
        postAppEventInt(ID_CLOSE_CONNECTION, id_);
    }
    // failedMessage is freed here; messages still queued stay for the destructor.
}

bool Connection::writeFrame(const uint8_t* out, size_t length, size_t written) {
    while (written < length) {
        const size_t end = std::min(length, written + kSendPieceBytes);
        if (!transport_->sendFrame(out, end, written)) {
            return false;
        }
        written = end;
        sendProgress_.store(monotonicSeconds());
    }
    return true;
}

bool Connection::sendStalled(int64_t now) {
    std::lock_guard<std::mutex> lock(sendMutex_);
    const bool waiting = writing_ || unsentPending_ || !sendQueue_.empty();
    return waiting && now - sendProgress_.load() >= pingTimeout_;
}

void Connection::receiverThreadRoutine() {
    while (!link_.stopReceiver.load()) {
        FrameHeader frame;
        if (!transport_->readFrameHeader(frame)) {
            break;  // the framing has logged the cause; the ping timeout closes the connection
        }
        lastReceive_.store(monotonicSeconds());
        // Nothing of the body is allocated before its charge is taken.
        ReceiveCharge charge = chargeFrame(frame);
        if (!charge) {
            break;  // the connection is closing
        }
        Message message = transport_->readFrameBody(frame);
        if (!message) {
            break;
        }
        // The compressed bytes are gone: the message's own charge stays with it.
        charge.reduceTo(ReceiveQueueBudget::charge(frame.uncompressedSize));
        lastReceive_.store(monotonicSeconds());
        dispatchReceived(std::move(message), std::move(charge));
    }
    link_.receiverEnded.store(true);
}

ReceiveCharge Connection::chargeFrame(const FrameHeader& frame) {
    // The client, not the server, is slow while this waits: the ping timeout does not count it.
    receiverHeld_.store(true);
    ReceiveCharge charge = receiveAccount_.charge(ReceiveQueueBudget::frameCharge(frame));
    lastReceive_.store(monotonicSeconds());
    receiverHeld_.store(false);
    return charge;
}

void Connection::dispatchReceived(Message message, ReceiveCharge charge) {
    switch (message.type()) {
        case MSG_TIME_REQUEST:
            answerTimeRequest();
            return;
        case MSG_PONG:
            return;  // its arrival has refreshed lastReceive already
        default:
            break;
    }
    if (ProtocolHandler* handler = protocolHandler()) {
        if (!handler->passTransferAckNow(message)) {
            handler->queueMessage(std::move(message), std::move(charge));
        }
        return;
    }
    if (message.type() != MSG_SERVER_HELLO || (state_.load() & kStateLoggedInBit) != 0) {
        return;  // nothing takes it before the handler exists
    }
    takeFirstHello(std::move(message), std::move(charge));
}

void Connection::takeFirstHello(Message hello, ReceiveCharge charge) {
    std::lock_guard<std::mutex> lock(lifeCycleMutex_);
    if (closing_.load() || link_.stopReceiver.load()) {
        return;
    }
    if (hello.payloadLength() < kHelloFixedPayloadLength) {
        logLinkLine(
            link_, wxLOG_Error,
            wxString::Format("Connection %u: server hello too short (%u payload bytes), ignored",
                             static_cast<unsigned>(id_), hello.payloadLength()));
        return;
    }
    const bool accepted = acceptHello(hello);
    // What the hello said is in the fields now: nothing of it is held while the main thread works.
    hello.reset();
    charge.release();
    if (accepted) {
        waitForProtocolHandler();
    }
    if (closing_.load()) {
        return;  // the hand-over was cancelled by a close
    }
    setState(state_.load() | kStateLoggedInBit);
    link_.limitedLog.store(nullptr);  // logged in: its lines go through its share from now on
    postConnectionEvent();
}

bool Connection::waitForStop(std::chrono::steady_clock::time_point until) {
    std::unique_lock<std::mutex> lock(stopMutex_);
    return stopCondition_.wait_until(lock, until, [this] { return stopPing_; });
}

bool Connection::awaitLogin(std::chrono::steady_clock::time_point deadline, bool& stopped) {
    stopped = waitForStop(deadline);
    if (stopped || loggedIn()) {
        return true;
    }
    logLinkLine(link_, wxLOG_Message,
                wxString::Format("Server at %s:%d did not log in within %lld ms, shutting down "
                                 "connection %u...",
                                 transport_->getHost(), transport_->getPort(),
                                 static_cast<long long>(loginDeadline_.count()),
                                 static_cast<unsigned>(id_)));
    postAppEventInt(ID_CLOSE_CONNECTION, id_);
    return false;
}

void Connection::serverPingThreadRoutine() {
    using Clock = std::chrono::steady_clock;
    const auto loginBy = Clock::now() + loginDeadline_;
    bool awaitingLogin = loginDeadline_.count() > 0;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(stopMutex_);
            if (stopPing_) {
                return;
            }
        }
        sendMessage(Message::headerOnly(MSG_PING));
        const auto nextCheck = Clock::now() + std::chrono::seconds(pingInterval_);
        awaitingLogin = awaitingLogin && !loggedIn();
        if (awaitingLogin && loginBy < nextCheck) {
            bool stopped = false;
            if (!awaitLogin(loginBy, stopped) || stopped) {
                return;
            }
            awaitingLogin = false;
        }
        if (waitForStop(nextCheck)) {
            return;
        }
        // The server is alive while it both talks and takes what is sent: a server that floods
        // requests but never reads times out as one that says nothing.
        const int64_t now = monotonicSeconds();
        const bool silent = !receiverHeld_.load() && now - lastReceive_.load() >= pingTimeout_;
        if (silent || sendStalled(now)) {
            logLinkLine(link_, wxLOG_Message,
                        wxString::Format("Server ping timeout, shutting down connection %u...",
                                         static_cast<unsigned>(id_)));
            postAppEventInt(ID_CLOSE_CONNECTION, id_);
            return;
        }
    }
}

}  // namespace kt
