// The IPC server's channel-independent half: the round trip of one request through the main
// thread (processRequest), the waiters of commands that finish later, and the four event
// handlers. The channels themselves are PosixIPCServer's.
//
// Threads: construction, stop, addListenFor/addListReverseWaiter and the handlers run on the main
// thread; processRequest runs on the channel threads (never on the main thread) and blocks until
// the main thread has answered or stop released it. The owner calls stop before deleting the
// server; `app` must outlive it.
#pragma once

#include <wx/event.h>
#include <wx/object.h>
#include <wx/string.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "control/ipc_waiters.h"
#include "foundation/application.h"
#include "foundation/blocking_exchange.h"

namespace kt {

class IPCServer;

// The command interpreter: main thread, one request at a time. `request` is the line as
// received (a final "\n" included). It returns the reply and, for a command that completes
// later, the waiter it made with server.addListenFor or server.addListReverseWaiter; the request
// thread then waits for that waiter (up to 3 s per step) and answers with the reply, the
// waiter's answer or "FAILED". The server hands the result back to the waiting thread; the
// interpreter never touches the request's exchange.
using CommandInterpreter = std::function<IPCReply(IPCServer& server, const wxString& request)>;

// Stand-in until the real interpreter is plugged in: every request is unknown.
IPCReply unknownRequestInterpreter(IPCServer& server, const wxString& request);

class IPCServer : public wxObject {
  public:
    // The reply of a request that shutdown cut short (the command invocation exits with 2).
    static constexpr const char* kShuttingDownReply = "ERROR: client shutting down";
    static constexpr std::chrono::milliseconds kWaiterStep{3000};

    // Binds IDs 15, 46, 91 and 78 on the application object. A null interpreter means
    // unknownRequestInterpreter.
    IPCServer(Application* app, bool runningAsService, CommandInterpreter interpreter);
    ~IPCServer() override;
    IPCServer(const IPCServer&) = delete;
    IPCServer& operator=(const IPCServer&) = delete;

    // Creates the channels and starts their threads; true when the server can take requests.
    virtual bool start() = 0;
    // Unbinds the handlers, sets stopRequested and releases every request and waiter still in
    // flight (they answer kShuttingDownReply). Derived stops also end their threads. Idempotent.
    virtual void stop();

    // The reply to a request whose bytes are not UTF-8: it is refused before anything runs.
    static constexpr const char* kNotUtf8Reply = "ERROR: The request is not valid UTF-8";

    // A channel thread: the reply to one request (see the file comment), as the UTF-8 bytes to
    // send.
    std::string processRequest(const wxString& request);
    // A channel thread: the reply to one request as its bytes arrived. Bytes that are not UTF-8
    // get kNotUtf8Reply (and one log line); nothing is decoded leniently, so no text that UTF-8
    // cannot write back (the configuration file's encoding) reaches a command.
    std::string processRequestBytes(const std::string& bytes);

    // Main thread, for the interpreter: a waiter for a device to become used by this client
    // (mode 0, "USE") or released (mode 1, "STOP USING"), already in the waiter list.
    std::shared_ptr<ListenFor> addListenFor(uint32_t address, int connectionId, int mode);
    // Main thread, for the interpreter: a waiter for the reverse client list of `serial`.
    std::shared_ptr<ListenFor> addListReverseWaiter(const wxString& serial);

    // Main-thread handlers (bound by the constructor). The three report handlers pass every event
    // on; the request handler answers every request exactly once. A bind result that says the
    // client driver attached the device is what a USE waits for besides the server's report.
    void handleDeviceEvent(wxThreadEvent& event);
    void handleBindAck(wxThreadEvent& event);
    void handleIPCRequest(wxThreadEvent& event);
    void handleListReverseClientsAck(wxThreadEvent& event);

    bool isRunningAsService() const { return runningAsService; }
    Application* application() const { return app; }
    size_t waiterCount() const { return waiters.size(); }

    // The wait per step for a confirming event (3000 ms). Set before start; tests shorten it.
    void setWaiterStep(std::chrono::milliseconds step) { waiterStep_ = step; }

  protected:
    // The pipe thread's body.
    virtual void connectionThreadRoutine() = 0;

    std::atomic<bool> stopRequested{false};
    const bool runningAsService;
    std::unique_ptr<std::thread> pipeThread;
    Application* const app;
    IPCWaiterList waiters;

  private:
    void unbindHandlers();

    CommandInterpreter interpreter_;
    PendingExchanges pending_;
    std::chrono::milliseconds waiterStep_ = kWaiterStep;
    bool bound_ = false;
};

}  // namespace kt
