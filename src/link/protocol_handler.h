// One per logged-in connection: takes every server message the connection's receiver does not
// handle itself, and hands them one at a time, in arrival order, to the handler function its
// table holds for the message's type. Those turn server messages into events for the main thread
// and pass USB transfer results to the client driver's queue. The same object turns main-thread
// requests into messages for its own connection through the request handlers it binds on the
// application object.
//
// Life: created on the main thread when the connection's hello was accepted; its request handlers
// are bound there and must be unbound there (unbindRequestHandlers) before it is destroyed. The
// connection's shutdown then stops it (stop: a null entry, then a join) and deletes it on the
// shutdown thread. Messages queued before the stop are still dispatched.
//
// Ownership: every message handler owns the message it is given: it frees it or passes it on to
// the client driver (read from the driver slot each time; while the slot is null the message is
// freed). Request handlers hand their message to Connection::sendMessage.
//
// Receive queue: bounded in bytes by the receive budget (per connection and over all
// connections). Each message comes with the charge its connection's receiver took for its frame
// before reading it (receive_charge.h), and the charge is given back once its handler has
// returned; cancelQueueWait ends a receiver's wait for room when the connection closes.
//
// Events for the main thread: posted through the connection's AppEventQuota, so that what they
// hold until the main thread has handled them is bounded too; the dispatch thread waits for room
// (and the receive queue fills behind it), holding nothing meanwhile that is not charged: the
// message is charged still, and what an event copies out of it is charged before it is made. An
// event that nothing on the main thread would handle is not made at all: its message is dropped
// here. cancelQueueWait ends that wait as well, and so does stop() before it joins: from then on
// what does not fit is dropped. The message boxes a server
// causes (its alerts and messages, failed unsharings) are shown kShownUserMessages a minute at
// most; the rest are counted in a logged line once their minute is over (or the connection ends).
//
// Log lines: what the server's messages make the client log (the message boxes, which the console
// logs, its protocol errors and the other lines its messages cause) goes through the connection's
// share of what all servers may log (ServerLogBudget). Its protocol errors (a type without a
// handler, a message too short, a text longer than any server may send) go through a limiter of
// the connection's first: the first at once, later ones at most once a minute with their count.
// A server found by a lookup has at most kFoundServerShownTextBytes of a text shown.
// Devices: each device the handler lets through to the application takes a unit of a
// DeviceReportBudget (a share per connection, room kept for the user's own servers). A server
// whose reports were dropped for want of room is asked for its device list again once room has
// come free (DeviceListReask: at most once every kDeviceListReaskInterval); a quiet dispatch
// thread looks for room once a second meanwhile.
//
// Threads: queueMessage and passTransferAckNow from the connection's receiver thread; message
// handlers run on the dispatch thread, which holds no lock while one runs; request handlers, bind
// and unbind on the main thread only. The UASP-candidate set is written on the main thread and read
// on the dispatch thread, both under the queue mutex. The log share is used from the dispatch and
// the receiver thread (the budget locks it); the protocol-error limiter from the dispatch thread.
#pragma once

#include <wx/event.h>
#include <wx/object.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_set>
#include <vector>

#include "foundation/app_event_id.h"
#include "foundation/counted_app_events.h"
#include "foundation/log/repeat_log_limiter.h"
#include "foundation/log/server_log_budget.h"
#include "link/bind_requests.h"
#include "link/device_list_reask.h"
#include "link/device_report_budget.h"
#include "link/message.h"
#include "link/receive_charge.h"
#include "link/server_message_readers.h"

namespace kt {

class DriverSlot;
class Connection;
struct DeviceEvent;
struct MessageBoxEvent;

class ProtocolHandler : public wxObject {
  public:
    using MessageHandler = void (ProtocolHandler::*)(Message message);
    using RequestHandler = void (ProtocolHandler::*)(wxThreadEvent& event);
    struct RequestBinding {
        AppEventId id;
        RequestHandler handler;
    };

    // The message boxes of one server shown in a minute at most.
    static constexpr uint64_t kShownUserMessages = 10;
    // The bytes of a text a server found by a lookup sends in an alert or a message that its
    // message box shows (and so the log); the rest is cut, marked as a cut text is. The servers
    // of the user's own list have their texts shown up to kMaxServerTextBytes.
    static constexpr size_t kFoundServerShownTextBytes = 512;

    // How often at most a server whose device reports were dropped is asked for its list again.
    static constexpr std::chrono::seconds kDeviceListReaskInterval{5};

    // Main thread. `driverSlot`, `connection`, `devices`, `eventBudget` and `logBudget` must
    // outlive the handler (`eventBudget` its events as well). Fills the table. The devices the
    // handler lets through to the application are taken from `devices` (as the connection's
    // server kind); what its events hold from `eventBudget`, and the lines its server's messages
    // cause from `logBudget`, as the connection's kind of server; its messages are charged to the
    // connection's receive account. The connection's login counts as the first ask for the device
    // list.
    ProtocolHandler(DriverSlot& driverSlot, Connection& connection,
                    DeviceReportBudget& devices = DeviceReportBudget::shared(),
                    QueueBudget& eventBudget = AppEventQuota::sharedBudget(),
                    ServerLogBudget& logBudget = ServerLogBudget::shared());
    // Stops the dispatch thread when still running, frees the messages left in the queue (their
    // charges given back) and gives back the devices it took.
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

    // Starts the dispatch thread; false when no thread could be started. Once only.
    bool startDispatch();
    // The receiver thread: appends the message with the charge its frame was read under; never
    // waits.
    void queueMessage(Message message, ReceiveCharge charge);
    // The same for a message not charged yet: waits until the connection's receive account has
    // room for it (back-pressure on the server). False, dropping the message, once
    // cancelQueueWait() was called. The empty message ends the dispatch thread once every message
    // queued before it was handled; it never waits.
    bool queueMessage(Message message);
    // Ends a wait for room in the connection's receive account (the receiver's, or one in
    // queueMessage()) and the dispatch thread's wait for room among the main thread's events, for
    // good: the connection is closing. Any thread.
    void cancelQueueWait();
    // What the connection's receive account holds (the frame being read, the queue and the
    // message being handled), as the budget counts.
    size_t queuedBytes() const;
    // The charge of the events posted and not yet handled by the main thread.
    size_t queuedEventCharge() const { return events_.queued(); }
    // Ends the dispatch thread's wait for room among the main thread's events (the caller may
    // be the main thread), queues the empty message and joins the dispatch thread. Not on the
    // dispatch thread.
    void stop();
    // The connection's receiver thread: a transfer acknowledgement (control, bulk, interrupt,
    // isochronous) goes straight to the client driver when nothing waits in the queue before
    // it, so the kernel's reply leaves without waking the dispatch thread and the driver's
    // transmit thread. True when it took the message; false leaves it with the caller, to queue.
    bool passTransferAckNow(Message& message);

    // Handles one message on the calling thread, as the dispatch thread does: the table entry for
    // its type, after checking that the message holds the fields that handler reads. Messages of
    // a type without a handler, and messages too short, are logged as protocol errors and freed.
    // Call it only where the dispatch thread is not running (tests, fuzzing).
    void dispatchMessage(Message message);

    // Whether a device of this connection is taken for a mass-storage device (any thread).
    bool isUaspCandidate(uint32_t address) const;

    Connection& connection() const { return connection_; }
    DriverSlot& driverSlot() const { return driverSlot_; }

  private:
    void rxThreadRoutine();
    // Appends to the queue without waiting.
    void push(ChargedMessage entry);
    void fillHandlerTable();
    // Hands the message to the client driver, or frees it while there is none.
    void passToDriver(Message message);
    // Makes a configuration descriptor answer show Bulk-Only instead of UAS interfaces where the
    // server cannot serve UAS (dispatch or receiver thread).
    void hideUasFromServerWithoutUasp(Message& message);
    // The text read from one of this server's messages of `type`; a text longer than any server
    // may send is logged as a protocol error (dispatch thread).
    wxString keptText(const ServerText& text, uint8_t type);
    // The bytes of this server's alerts and messages that their message boxes show.
    size_t shownTextBytes() const;
    // Whether a message box this server causes is shown now: false while kShownUserMessages were
    // shown this minute (it is counted instead) (dispatch thread).
    bool admitUserMessage();
    // Posts the message box when the log takes its line (the console logs it), else counts it
    // as a line not logged (dispatch thread). With `room`, the box is posted in the room taken
    // before its text was read (given back when the box is not posted).
    void showUserMessage(AppEventId id, const MessageBoxEvent& box);
    void showUserMessage(AppEventId id, AppEventQuota::Room room, const MessageBoxEvent& box);
    // Logs how many message boxes were held back: once their minute is over, or, with `ending`,
    // at once (dispatch thread).
    void reportHeldUserMessages(bool ending);
    void logHeldUserMessages(uint64_t count);
    // A line this server's messages cause, through the connection's share of what all servers
    // may log (any of the connection's threads).
    void logServerLine(wxLogLevel level, const wxString& text);
    // A protocol error of this server, through protocolErrors_ (dispatch thread).
    void logProtocolError(wxLogLevel level, const wxString& text);
    // Whether lines wait to be counted or logged once their minute is over: held message boxes,
    // protocol errors, lines of servers not logged (dispatch thread).
    bool holdsLines() const;
    // Logs what holdsLines() holds once it is due, or, with `ending`, this connection's part at
    // once (dispatch thread).
    void reportHeldLines(bool ending);
    // Logs how many events were dropped once the connection was closing (dispatch thread, last).
    void reportDroppedEvents();

    // ---- server messages (dispatch thread) -------------------------------------------------
    void forwardToDriver(Message message);
    void handleUnbindAck(Message message);
    void handleCtrlTransferAck(Message message);
    void handleDeviceInfo(Message message);
    // Whether a device report goes on to the application. A new device beyond
    // ServerRegistry::kMaxDevicesPerServer for this server, or beyond the room the device budget
    // has for it, is dropped here (the first drop of the connection is logged as an error; one
    // for want of room is noted for asking again).
    bool admitDeviceReport(const DeviceEvent& device);
    // Asks the server for its device list again when reports were dropped and DeviceListReask
    // says so.
    void askAgainForDroppedDevices();
    void handleServerMessage(Message message);
    // Only an acknowledgement this client asked for goes on: a bound device to the client driver
    // (which tells the application once it is attached), other results to the application.
    void handleBindAck(Message message);
    void handleServerConfigChanged(Message message);
    void handleServerAlert(Message message);
    void handlePowerPortAck(Message message);
    void handleStartServerAdminAck(Message message);
    void handleRemoteExecResponse(Message message);
    void handleListReverseClientsAck(Message message);
    void handleUseDeviceRequest(Message message);
    void handlePackedIsoAck(Message message);
    void handleServerTextReply(Message message);
    void handleGetTimeInUseAck(Message message);

    // ---- requests (main thread) ------------------------------------------------------------
    void handlePerformUseDevice(wxThreadEvent& event);
    void handlePerformStopUsingDevice(wxThreadEvent& event);
    void handleRenameServer(wxThreadEvent& event);
    void handleRenameServerByHostnamePort(wxThreadEvent& event);
    void handleSetDeviceNickname(wxThreadEvent& event);
    void handleCustomEvent(wxThreadEvent& event);
    void handlePortPowerControl(wxThreadEvent& event);
    void handleStartServerAdminRequest(wxThreadEvent& event);
    void handleRemoteExecRequest(wxThreadEvent& event);
    void handleEncryptedRequest(wxThreadEvent& event);
    void handleIgnoreDevice(wxThreadEvent& event);
    void handleAddReverseClient(wxThreadEvent& event);
    void handleRemoveReverseClient(wxThreadEvent& event);
    void handleSendString(wxThreadEvent& event);
    void handleListReverseClients(wxThreadEvent& event);
    void handleServerTextRequest(wxThreadEvent& event);
    void handleGetTimeInUse(wxThreadEvent& event);
    void handleUseDeviceWithPassword(wxThreadEvent& event);
    void handleToggleFarReach(wxThreadEvent& event);
    void handleDeviceEvent(wxThreadEvent& event);
    void handleClaimPort(wxThreadEvent& event);
    void handleReleasePort(wxThreadEvent& event);
    void sendReverseClient(bool add, wxThreadEvent& event);
    // Sends on this connection; `what` names the request in the log when it cannot be built.
    void send(Message message, const char* what);
    bool isOwnSerial(const wxString& serial) const;

    std::array<MessageHandler, 256> handlers_{};  // empty entry: the type has no handler
    mutable std::mutex queueMutex_;
    std::condition_variable queueCondition_;
    std::deque<ChargedMessage> queue_;
    bool dispatching_ = false;  // the dispatch thread is handling a message; under queueMutex_
    DriverSlot& driverSlot_;
    Connection& connection_;
    std::thread dispatchThread_;
    std::set<uint32_t> uaspCandidates_;  // guarded by queueMutex_
    bool bound_ = false;                 // main thread only
    // Dispatch thread only (and the destructor): the devices let through and not reported gone
    // since, each holding one unit of deviceAccount_, and when to ask for the list again.
    DeviceReportBudget& deviceBudget_;
    DeviceReportBudget::Account deviceAccount_;
    DeviceListReask deviceListReask_;
    ReceiveAccount& receiveAccount_;  // the connection's
    std::unordered_set<uint32_t> listedDevices_;
    bool loggedDeviceDrop_ = false;
    AppEventQuota events_;
    // Dispatch thread only: the limit on this server's message boxes, and whether some are held.
    RepeatLogLimiter userMessages_{RepeatLogLimiter::kDefaultInterval, kShownUserMessages};
    bool userMessagesHeld_ = false;
    // The connection's part of what all servers may log, and the limiter its protocol errors
    // pass first (which writes through the part).
    ServerLogBudget& logBudget_;
    ServerLogBudget::Share logShare_;
    LimitedLogLine protocolErrors_;
    bool protocolErrorsHeld_ = false;  // dispatch thread only
    // The devices this connection asked to bind; bind acknowledgements for others are dropped as
    // protocol errors.
    BindRequests bindRequests_;
};

}  // namespace kt
