/*
 * Implements the request round trip. A channel thread registers a SyncClass in pending_, posts it
 * with the request to the main thread as ID_IPC_REQUEST, and blocks; handleIPCRequest runs the
 * interpreter and completes the exchange. When the reply carries a waiter, the channel thread then
 * waits on it until the device, bind or list-reverse handlers complete it through the waiter list.
 * stop closes both lists and cancels what they hold, and every blocked thread then returns
 * kShuttingDownReply.
 */
#include "control/ipc_server.h"

#include <wx/log.h>
#include <wx/thread.h>

#include <utility>

#include "foundation/app_events.h"
#include "foundation/records/device_acks.h"
#include "foundation/records/device_event.h"
#include "foundation/records/server_records.h"
#include "foundation/utf8_text.h"

namespace kt {

namespace {

std::string utf8Of(const wxString& text) {
    const wxScopedCharBuffer utf8 = text.utf8_str();
    return std::string(utf8.data(), utf8.length());
}

// A reply made as bytes is handed on as it is; a text is converted once.
std::string replyBytes(IPCReply& answer) {
    // Non-empty bytes win; an empty utf8Reply means the text reply is converted and sent.
    return answer.utf8Reply.empty() ? utf8Of(answer.reply) : std::move(answer.utf8Reply);
}

}  // namespace

IPCReply unknownRequestInterpreter(IPCServer&, const wxString& request) {
    // The reply carries no waiter, so processRequest answers it directly.
    return IPCReply{wxString::Format("ERROR: Unknown IPC request \"%s\"", request), nullptr};
}

IPCServer::IPCServer(Application* app, bool runningAsService, CommandInterpreter interpreter)
    : runningAsService(runningAsService),
      app(app),
      interpreter_(interpreter ? std::move(interpreter) : unknownRequestInterpreter) {
    bindAppEvent(ID_DEVICE_INFO, &IPCServer::handleDeviceEvent, this);
    bindAppEvent(ID_BIND_ACK, &IPCServer::handleBindAck, this);
    bindAppEvent(ID_IPC_REQUEST, &IPCServer::handleIPCRequest, this);
    bindAppEvent(ID_LIST_REVERSE_CLIENTS_ACK, &IPCServer::handleListReverseClientsAck, this);
    bound_ = true;
}

IPCServer::~IPCServer() {
    // A server deleted without stop must not leave handlers pointing at it.
    unbindHandlers();
}

void IPCServer::unbindHandlers() {
    if (!bound_) {
        return;
    }
    unbindAppEvent(ID_DEVICE_INFO, &IPCServer::handleDeviceEvent, this);
    unbindAppEvent(ID_BIND_ACK, &IPCServer::handleBindAck, this);
    unbindAppEvent(ID_IPC_REQUEST, &IPCServer::handleIPCRequest, this);
    unbindAppEvent(ID_LIST_REVERSE_CLIENTS_ACK, &IPCServer::handleListReverseClientsAck, this);
    bound_ = false;
}

void IPCServer::stop() {
    // Handlers go first, so no event still queued reaches this server once stop has begun.
    unbindHandlers();
    stopRequested = true;
    // An ID 91 still queued will never be handled now: release its thread, and every thread
    // that waits for a confirmation.
    pending_.closeAndCancelAll();
    waiters.closeAndCancelAll();
}

std::string IPCServer::processRequest(const wxString& request) {
    // The main thread answers requests: waiting for it there would wait for ever.
    wxCHECK_MSG(!wxIsMainThread(), kShuttingDownReply, "processRequest on the main thread");
    auto sync = std::make_shared<SyncClass>();
    pending_.add(sync);
    // An exchange already finished, as after a stop, is not posted at all.
    if (!sync->finished()) {
        IPCRequestPayload payload;
        payload.sync = sync;
        payload.request = request;
        if (!postAppEvent(ID_IPC_REQUEST, payload)) {
            // Cancelled when the event could not be posted, since no handler would ever complete
            // it.
            sync->cancel();
        }
    }
    IPCReply answer;
    const bool answered = sync->wait(answer);
    // Removed whether answered or not, so pending_ only holds exchanges still in flight.
    pending_.remove(sync);
    if (!answered) {
        return kShuttingDownReply;
    }
    if (!answer.listenFor) {
        return replyBytes(answer);
    }
    // Gives the interpreter's reply, the waiter's answer, the shutting-down text or the waiter's
    // default; the waiter leaves the list afterwards in every case.
    const wxString reply = answer.listenFor->await(answer.reply, waiterStep_, kShuttingDownReply);
    waiters.remove(answer.listenFor);
    return utf8Of(reply);
}

std::string IPCServer::processRequestBytes(const std::string& bytes) {
    wxString request;
    // Strict decoding: invalid bytes are refused, not replaced.
    if (!decodeStrictUtf8(bytes.data(), bytes.size(), request)) {
        wxLogInfo("IPC request of %zu bytes refused: it is not valid UTF-8", bytes.size());
        return kNotUtf8Reply;
    }
    return processRequest(request);
}

std::shared_ptr<ListenFor> IPCServer::addListenFor(uint32_t address, int connectionId, int mode) {
    auto waiter = std::make_shared<ListenFor>(address, connectionId, mode);
    waiters.add(waiter);
    return waiter;
}

std::shared_ptr<ListenFor> IPCServer::addListReverseWaiter(const wxString& serial) {
    auto waiter = std::make_shared<ListenFor>(serial);
    waiters.add(waiter);
    return waiter;
}

void IPCServer::handleDeviceEvent(wxThreadEvent& event) {
    // Skip lets other handlers bound to the same ID still see the event.
    event.Skip();
    DeviceEvent device;
    if (!readPayload(event, device, "DeviceEvent")) {
        return;
    }
    waiters.completeForDevice(device.address, device.connectionId, device.isUsedByThisClient(),
                              (device.state & DeviceEvent::kStateInUse) != 0);
}

void IPCServer::handleBindAck(wxThreadEvent& event) {
    event.Skip();
    BindAckEvent ack;
    // Only a bind with result 0 counts as the attach step of a USE.
    if (readPayload(event, ack, "BindAckEvent") && ack.result == 0) {
        waiters.noteAttached(ack.address, ack.connectionId);
    }
}

void IPCServer::handleListReverseClientsAck(wxThreadEvent& event) {
    event.Skip();
    ListReverseClientsAckPayload ack;
    if (!readPayload(event, ack, "ListReverseClientsAckPayload")) {
        return;
    }
    waiters.completeForListReverse(ack.serverSerial, ack.clients);
}

void IPCServer::handleIPCRequest(wxThreadEvent& event) {
    IPCRequestPayload payload;
    if (!readPayload(event, payload, "IPCRequestPayload") || !payload.sync) {
        return;
    }
    if (payload.sync->finished()) {
        // Released by a stop: nobody waits for this command any more, so it does not run.
        return;
    }
    IPCReply answer = interpreter_(*this, payload.request);
    const std::shared_ptr<ListenFor> waiter = answer.listenFor;
    // complete fails when the exchange was released meanwhile; the waiter the interpreter already
    // added would then stay in the list for ever, so it is removed here.
    if (!payload.sync->complete(std::move(answer)) && waiter) {
        // Nobody waits for this reply any more, so nobody would remove its waiter.
        waiters.remove(waiter);
    }
}

}  // namespace kt
