// The protocol handler's object, receive queue and dispatch thread.
#include "link/protocol_handler.h"

#include <wx/debug.h>
#include <wx/log.h>

#include "foundation/app_events.h"
#include "link/connection.h"

namespace kt {

ProtocolHandler::ProtocolHandler(ClientDriver*& driverSlot, Connection& connection)
    : driverSlot_(driverSlot), connection_(connection) {
    handlers_.fill(nullptr);
}

ProtocolHandler::~ProtocolHandler() {
    // Bindings left behind would call into freed memory on the next matching event.
    wxASSERT_MSG(!bound_, "protocol handler destroyed with its request handlers still bound");
    stop();
}

const std::vector<ProtocolHandler::RequestBinding>& ProtocolHandler::requestBindings() {
    static const std::vector<RequestBinding> bindings;
    return bindings;
}

void ProtocolHandler::bindRequestHandlers() {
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

void ProtocolHandler::startDispatch() {
    if (!dispatchThread_.joinable()) {
        dispatchThread_ = std::thread([this] { rxThreadRoutine(); });
    }
}

void ProtocolHandler::queueMessage(Message message) {
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        queue_.push_back(std::move(message));
    }
    queueCondition_.notify_one();
}

void ProtocolHandler::stop() {
    if (dispatchThread_.joinable()) {
        queueMessage(Message());
        dispatchThread_.join();
    }
}

void ProtocolHandler::rxThreadRoutine() {
    for (;;) {
        Message message;
        {
            std::unique_lock<std::mutex> lock(queueMutex_);
            queueCondition_.wait(lock, [this] { return !queue_.empty(); });
            message = std::move(queue_.front());
            queue_.pop_front();
        }
        if (!message) {
            return;
        }
        const uint8_t type = message.type();
        if (const MessageHandler handler = handlers_[type]) {
            (this->*handler)(std::move(message));
        } else {
            wxLogError("(VProtocolHandler) no handler function for msg %d", static_cast<int>(type));
        }
    }
}

}  // namespace kt
