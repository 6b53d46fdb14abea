// One per logged-in connection: takes every server message the connection's receiver does not
// handle itself, and hands them one at a time, in arrival order, to the handler function its
// table holds for the message's type. The same object turns main-thread requests into messages
// for the server through the request handlers it binds on the application object.
//
// Life: created on the main thread when the connection's hello was accepted; its request handlers
// are bound there and must be unbound there (unbindRequestHandlers) before it is destroyed. The
// connection's shutdown then stops it (stop: a null entry, then a join) and deletes it on the
// shutdown thread. Messages queued before the stop are still dispatched.
//
// Threads: queueMessage from any thread (the connection's receiver); handlers run on the dispatch
// thread, which holds no lock while one runs; bind/unbind on the main thread only.
#pragma once

#include <wx/event.h>
#include <wx/object.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "foundation/app_event_id.h"
#include "link/message.h"

namespace kt {

class ClientDriver;
class Connection;

class ProtocolHandler : public wxObject {
  public:
    // A handler function owns the message it is given: it frees it or passes it on.
    using MessageHandler = void (ProtocolHandler::*)(Message message);
    using RequestHandler = void (ProtocolHandler::*)(wxThreadEvent& event);
    struct RequestBinding {
        AppEventId id;
        RequestHandler handler;
    };

    // Main thread. `driverSlot` and `connection` must outlive the handler.
    ProtocolHandler(ClientDriver*& driverSlot, Connection& connection);
    // Stops the dispatch thread when still running and frees the messages left in the queue.
    ~ProtocolHandler() override;
    ProtocolHandler(const ProtocolHandler&) = delete;
    ProtocolHandler& operator=(const ProtocolHandler&) = delete;

    // Main thread: bind and unbind the request handlers on the application object, in the order
    // of requestBindings(). Unbinding twice is harmless.
    void bindRequestHandlers();
    void unbindRequestHandlers();
    bool requestHandlersBound() const { return bound_; }
    // The request handlers this object binds, in binding order.
    static const std::vector<RequestBinding>& requestBindings();

    // Starts the dispatch thread. Once only.
    void startDispatch();
    // Any thread: appends the message to the receive queue; the empty message ends the dispatch
    // thread once every message queued before it was handled.
    void queueMessage(Message message);
    // Queues the empty message and joins the dispatch thread. Not on the dispatch thread.
    void stop();

    Connection& connection() const { return connection_; }
    ClientDriver*& driverSlot() const { return driverSlot_; }

  private:
    void rxThreadRoutine();

    std::array<MessageHandler, 256> handlers_{};  // empty entry: the type has no handler
    std::mutex queueMutex_;
    std::condition_variable queueCondition_;
    std::deque<Message> queue_;
    ClientDriver*& driverSlot_;
    Connection& connection_;
    std::thread dispatchThread_;
    std::set<uint32_t> uaspCandidates_;  // guarded by queueMutex_
    bool bound_ = false;                 // main thread only
};

}  // namespace kt
