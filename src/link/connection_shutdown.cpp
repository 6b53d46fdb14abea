// Closing a connection. The main thread marks it closing once (later close events find it so),
// cancels a pending hand-over and unbinds the protocol handler's request handlers; one shutdown
// thread then ends the other threads in an order in which none waits for a lock that another
// holds while waiting for it:
// - the connect thread is joined before anything else (it holds the life-cycle mutex);
// - the transport is closed and stopReceiver set before the receiver is joined, a receiver
//   busy with a hello is released by the cancelled hand-over, and one waiting for room in the
//   receive budget by the cancelled account;
// - the life-cycle mutex is taken only at the end, to set Closed.
// The Closed event is the shutdown thread's last act; the destructor joins the thread.
#include <wx/log.h>

#include <system_error>

#include "foundation/app_events.h"
#include "link/connection.h"
#include "link/protocol_handler.h"

namespace kt {

void Connection::handleClose(wxThreadEvent& event) {
    event.Skip();  // every connection must see a close for all (-1)
    const int target = event.GetInt();
    if (target != -1 && target != id_) {
        return;
    }
    if (!beginClose()) {
        return;  // a shutdown is under way or done
    }
    try {
        shutdownThread_ = std::thread([this] { shutdownThreadRoutine(); });
    } catch (const std::system_error& error) {
        // Out of threads: the shutdown runs here. Its joins are short once everything is woken.
        wxLogError("Connection %u: its shutdown thread could not be started (%s); closing it here",
                   static_cast<unsigned>(id_), error.what());
        shutdownThreadRoutine();
    }
}

bool Connection::beginClose() {
    std::lock_guard<std::mutex> lock(handOverMutex_);
    if (closing_.exchange(true)) {
        return false;
    }
    if (handOver_) {
        handOver_->cancel();
    }
    // Bindings are made and removed on the main thread only; the handler itself is freed later by
    // the shutdown, after its dispatch thread has ended.
    if (protocolHandler_) {
        protocolHandler_->unbindRequestHandlers();
    }
    return true;
}

void Connection::shutdownThreadRoutine() {
    shutdown();
    postConnectionEvent();
    // Nothing of this object may be touched from here on: the manager may delete it now.
}

void Connection::shutdown() {
    // Wake everything that may be waiting before joining anything.
    link_.stopReceiver.store(true);
    receiveAccount_.cancel();  // a receiver waiting for room reads no further and ends
    {
        // A dispatch thread waiting for room among the main thread's events drops what waits.
        std::lock_guard<std::mutex> lock(handOverMutex_);
        if (protocolHandler_) {
            protocolHandler_->cancelQueueWait();
        }
    }
    {
        std::lock_guard<std::mutex> lock(stopMutex_);
        stopPing_ = true;
        stopDelayedClose_ = true;
    }
    stopCondition_.notify_all();
    transport_->close();

    if (connectThread_.joinable()) {
        connectThread_.join();
        // A connect that finished after the first close may have opened the stream again.
        transport_->close();
    }
    if (delayedCloseThread_.joinable()) {
        delayedCloseThread_.join();
    }
    if (receiverThread_.joinable()) {
        receiverThread_.join();
    }
    if (pingThread_.joinable()) {
        pingThread_.join();
    }
    if (senderThread_.joinable()) {
        queueStop();
        senderThread_.join();
    }
    std::unique_ptr<ProtocolHandler> handler;
    {
        std::lock_guard<std::mutex> lock(handOverMutex_);
        handler = std::move(protocolHandler_);
    }
    if (handler) {
        handler->stop();
        handler.reset();
    }
    transport_->freeSSL();
    transport_->freeFramingBuffers();

    std::lock_guard<std::mutex> lock(lifeCycleMutex_);
    setState(kStateClosed);
}

}  // namespace kt
