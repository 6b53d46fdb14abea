// The protocol handler's server-message handlers (dispatch thread). The dispatcher has checked that
// each message holds the fixed fields its handler reads; open-ended texts are bounded by the
// readers. Each handler frees its message or passes it on to the client driver.
#include <wx/log.h>

#include "foundation/counted_app_events.h"
#include "foundation/payloads/device_payloads.h"
#include "foundation/records/buffer_records.h"
#include "foundation/records/device_acks.h"
#include "foundation/records/message_box_event.h"
#include "foundation/translation.h"
#include "link/connection.h"
#include "link/protocol_handler.h"
#include "link/server_message_readers.h"

namespace kt {

namespace {

// The bind and unbind statuses, the power port result and the open texts all start at the first
// payload byte, right after the header.
constexpr size_t kStatusOffset = kMessageHeaderSize;
constexpr size_t kTextOffset = kMessageHeaderSize;
// Bind statuses this handler tells apart itself; any other status becomes a result through
// bindAckResult.
constexpr int32_t kBindDeferred = -6;
constexpr int32_t kBound = 1;

// Copies availablePayload bytes, the lesser of the declared payload length and what the buffer
// holds, so a header claiming more than arrived is never read past.
std::vector<uint8_t> payloadCopy(const Message& message) {
    const uint8_t* payload = message.payload();
    return std::vector<uint8_t>(payload, payload + availablePayload(message));
}

// What the texts of an event's payload hold, for its charge.
template <class... Texts>
size_t textBytes(const Texts&... texts) {
    // A fold over AppEventQuota::textBytes of each argument; with no arguments the sum is 0.
    return (AppEventQuota::textBytes(texts) + ... + 0);
}

}  // namespace

// Decides whether the calling handler may show a user message. A count of zero from note() means
// this one is held: the flag is set and the caller drops the message unread. A count n above zero
// admits it after logging the n − 1 held before it, so a count of 4 logs 3 not shown and then
// admits this one.
bool ProtocolHandler::admitUserMessage() {
    const uint64_t count = userMessages_.note();
    if (count == 0) {
        userMessagesHeld_ = true;
        return false;
    }
    if (count > 1) {
        logHeldUserMessages(count - 1);  // those before this one, in their order
    }
    userMessagesHeld_ = false;
    return true;
}

// Takes the count from takeHeld() when the connection ends and from due() otherwise; a count of
// zero logs nothing and leaves userMessagesHeld_ as it is.
void ProtocolHandler::reportHeldUserMessages(bool ending) {
    const uint64_t count = ending ? userMessages_.takeHeld() : userMessages_.due();
    if (count != 0) {
        logHeldUserMessages(count);
        userMessagesHeld_ = false;
    }
}

void ProtocolHandler::logHeldUserMessages(uint64_t count) {
    logServerLine(
        wxLOG_Warning,
        wxString::Format("Server %s (connection %u) sent %llu more alerts or messages "
                         "that were not shown; at most %u a minute are shown for a "
                         "server",
                         connection_.serverName(), static_cast<unsigned>(connection_.id()),
                         static_cast<unsigned long long>(count),
                         static_cast<unsigned>(kShownUserMessages)));
}

// The acknowledgement is first matched against this client's own bind requests, told whether it is
// the deferred status. A matched one then has exactly one outcome: a deferred event, the message
// passed to the driver, or a bind result event.
void ProtocolHandler::handleBindAck(Message message) {
    const int32_t status = readS32(message, kStatusOffset);
    const uint32_t address = message.deviceAddress();
    if (!bindRequests_.answer(address, status == kBindDeferred)) {
        logProtocolError(
            wxLOG_Warning,
            wxString::Format("Connection %u: its server sent a bind acknowledgement "
                             "(status %d) for device %u, which this client did not "
                             "ask to bind; dropped",
                             static_cast<unsigned>(connection_.id()), static_cast<int>(status),
                             static_cast<unsigned>(address)));
        return;
    }
    // A deferred bind posts only the device and connection, with no result.
    if (status == kBindDeferred) {
        QualifiedAddressPayload deferred;
        deferred.address = address;
        deferred.connectionId = connection_.id();
        events_.post(ID_BIND_DEFERRED, deferred);
        return;
    }
    if (status == kBound) {
        // The driver attaches the device, and then posts the result: a use holds only once the
        // device is attached.
        passToDriver(std::move(message));
        return;
    }
    // Any other status goes straight to the application as a result, e.g. -7 gives 6 and an
    // unlisted status gives 4.
    BindAckEvent ack;
    ack.address = address;
    ack.connectionId = connection_.id();
    ack.result = bindAckResult(status);
    events_.post(ID_BIND_ACK, ack);
}

void ProtocolHandler::handleUnbindAck(Message message) {
    // Status and address are read before the message is moved to the driver below, after which
    // this handler no longer holds it.
    const int32_t status = readS32(message, kStatusOffset);
    const uint32_t address = message.deviceAddress();
    // A failed unbind only shows an error box, subject to the user message rate, and posts no
    // acknowledgement.
    if (status < 0) {
        if (admitUserMessage()) {
            showUserMessage(
                ID_DISPLAY_COALESCABLE_MESSAGE_BOX,
                MessageBoxEvent("There was an error unsharing this device", kMessageBoxError));
        }
        return;
    }
    passToDriver(std::move(message));  // the driver detaches the device
    UnbindAckEvent ack;
    ack.address = address;
    ack.connectionId = connection_.id();
    ack.status = status;
    events_.post(ID_UNBIND_ACK, ack);
}

// Nothing is posted when the payload is too short to read or admitDeviceReport turns the report
// away.
void ProtocolHandler::handleDeviceInfo(Message message) {
    DeviceEvent device;
    if (!readDeviceInfo(message, device) || !admitDeviceReport(device)) {
        return;
    }
    const ServerFields fields = connection_.fields();  // one snapshot under the field lock
    device.connectionId = connection_.id();
    device.serverSerial = fields.serverSerial;
    device.serverName = fields.serverName;
    device.serverInterfaceName = fields.interfaceName;
    device.connectionUUID = fields.connectionUUID;
    // The event is charged for every text it carries, the server's fields included.
    events_.post(ID_DEVICE_INFO, device,
                 textBytes(device.vendor, device.product, device.serverSerial, device.serverName,
                           device.serverInterfaceName, device.deviceSerial,
                           device.boundClientHostname, device.nickname, device.clientId));
}

// Warns when the text was cut, naming the message type, or "a message" when messageTypeName gives
// none; the returned text already ends with the reader's cut mark.
wxString ProtocolHandler::keptText(const ServerText& text, uint8_t type) {
    if (text.tooLong()) {
        const char* name = messageTypeName(type);
        logProtocolError(
            wxLOG_Warning,
            wxString::Format("Server %s (connection %u) sent a text of %zu bytes in %s; only its "
                             "first %zu bytes are kept",
                             connection_.serverName(), static_cast<unsigned>(connection_.id()),
                             text.sentBytes, name != nullptr ? name : "a message", text.keptBytes));
    }
    return text.text;
}

// The rate check comes before any reading, so a held message costs only its count. Room is
// reserved for the largest text the reader may return plus the host suffix, and without room the
// message is dropped; only then is the text read, translated and shown with " (host:port)"
// appended.
void ProtocolHandler::handleServerMessage(Message message) {
    if (!admitUserMessage()) {
        return;  // counted, not read
    }
    const Transport& transport = connection_.transport();
    const wxString where = wxString::Format(" (%s:%d)", transport.getHost(), transport.getPort());
    // A translation longer than the text as sent takes the rest of its charge when posted.
    AppEventQuota::Room room =
        events_.reserve(ID_DISPLAY_COALESCABLE_MESSAGE_BOX,
                        openTextCost(message, kTextOffset, shownTextBytes()) + textBytes(where));
    if (!room) {
        return;
    }
    const wxString text = translateString(
        keptText(readOpenText(message, kTextOffset, shownTextBytes()), message.type()));
    showUserMessage(ID_DISPLAY_COALESCABLE_MESSAGE_BOX, std::move(room),
                    MessageBoxEvent(text + where, kMessageBoxInformation));
}

// As handleServerMessage, but the text starts at kServerAlertTextOffset, is decoded in the
// locale's encoding, is not translated, gets no host suffix and goes to a single message box.
void ProtocolHandler::handleServerAlert(Message message) {
    if (!admitUserMessage()) {
        return;  // counted, not read
    }
    AppEventQuota::Room room =
        events_.reserve(ID_DISPLAY_SINGLE_MESSAGE_BOX,
                        openTextCost(message, kServerAlertTextOffset, shownTextBytes()));
    if (!room) {
        return;
    }
    showUserMessage(ID_DISPLAY_SINGLE_MESSAGE_BOX, std::move(room),
                    MessageBoxEvent(keptText(readOpenLocaleText(message, kServerAlertTextOffset,
                                                                shownTextBytes()),
                                             message.type()),
                                    kMessageBoxInformation));
}

// A payload shorter than the fixed part posts nothing; the event is charged for its two texts.
void ProtocolHandler::handleServerConfigChanged(Message message) {
    ServerConfigChangedEvent change;
    if (!readServerConfig(message, change)) {
        return;
    }
    change.connectionId = connection_.id();
    // An empty name stays empty here: the connection keeps its old name for it.
    events_.post(ID_SERVER_CONFIG_CHANGED, change,
                 textBytes(change.serverName, change.serverSerial));
}

void ProtocolHandler::handlePowerPortAck(Message message) {
    logServerLine(wxLOG_Info, wxString::Format("Change port power returned %d",
                                               static_cast<int>(readS32(message, kStatusOffset))));
}

// The server name is read first because its size is part of the charge; the payload is copied only
// once room is reserved, so a dropped answer copies nothing.
void ProtocolHandler::handleStartServerAdminAck(Message message) {
    StartServerAdminPayload answer;
    answer.connectionId = connection_.id();
    answer.serverName = connection_.serverName();  // under the field lock
    const size_t bytes = availablePayload(message) + textBytes(answer.serverName);
    AppEventQuota::Room room = events_.reserve(ID_START_SERVER_ADMIN, bytes);
    if (!room) {
        return;
    }
    answer.data = payloadCopy(message);
    events_.post(ID_START_SERVER_ADMIN, std::move(room), answer, bytes);
}

// Room first, copy second, as in handleStartServerAdminAck; the payload goes on uninterpreted.
void ProtocolHandler::handleRemoteExecResponse(Message message) {
    const size_t bytes = availablePayload(message);
    AppEventQuota::Room room = events_.reserve(ID_REMOTE_EXEC_RESPONSE, bytes);
    if (!room) {
        return;
    }
    RemoteExecResponse answer;
    answer.data = payloadCopy(message);
    events_.post(ID_REMOTE_EXEC_RESPONSE, std::move(room), answer, bytes);
}

// The room is reserved from openTextCost's bound, while the post is charged with the sizes of the
// serial and of the text actually read.
void ProtocolHandler::handleListReverseClientsAck(Message message) {
    ListReverseClientsAckPayload answer;
    answer.serverSerial = connection_.serverSerial();
    AppEventQuota::Room room =
        events_.reserve(ID_LIST_REVERSE_CLIENTS_ACK,
                        openTextCost(message, kTextOffset) + textBytes(answer.serverSerial));
    if (!room) {
        return;
    }
    answer.clients = keptText(readOpenText(message, kTextOffset), message.type());
    events_.post(ID_LIST_REVERSE_CLIENTS_ACK, std::move(room), answer,
                 textBytes(answer.serverSerial, answer.clients));
}

void ProtocolHandler::handleServerTextReply(Message message) {
    AppEventQuota::Room room =
        events_.reserve(ID_SERVER_TEXT_REPLY, openTextCost(message, kTextOffset));
    if (!room) {
        return;
    }
    events_.postString(ID_SERVER_TEXT_REPLY, std::move(room),
                       keptText(readOpenText(message, kTextOffset), message.type()));
}

// Posts only the device address and connection; nothing of the payload is read.
void ProtocolHandler::handleUseDeviceRequest(Message message) {
    QualifiedAddressPayload request;
    request.address = message.deviceAddress();
    request.connectionId = connection_.id();
    events_.post(ID_USE_DEVICE, request);
}

void ProtocolHandler::handleGetTimeInUseAck(Message message) {
    GetTimeInUseAckPayload answer;
    answer.address = message.deviceAddress();
    answer.connectionId = connection_.id();
    // Two signed fields at the first and second payload words; the dispatcher's minimum of 8
    // payload bytes for this type keeps both reads inside.
    answer.value1 = readS32(message, kMessageHeaderSize);
    answer.value2 = readS32(message, kMessageHeaderSize + 4);
    events_.post(ID_GET_TIME_IN_USE_ACK, answer);
}

// The waiting request, found by connection, device address and request tag, gives the shape the
// packed answer must match; a malformed answer still reaches the driver as an error
// acknowledgement, with the fault logged.
void ProtocolHandler::handlePackedIsoAck(Message message) {
    // Expanded only for a request that waits for it, and only as far as that request asked.
    DriverLink* driver = driverSlot_.load();
    IsoRequestShape request;
    if (driver == nullptr ||
        !driver->findWaitingIsoRequest(connection_.id(), message.deviceAddress(),
                                       message.requestTag(), request)) {
        return;  // nobody waits for it (unlinked or answered meanwhile), as the driver would find
    }
    std::string error;
    Message expanded = expandPackedIsoAck(message, request, error);
    if (!error.empty()) {
        // The driver still gets an answer (an error status), so the request does not hang.
        logServerLine(
            wxLOG_Error,
            wxString::Format(
                "(VProtocolHandler) malformed packed isochronous result for device %u: %s",
                message.deviceAddress(), error));
    }
    // The packed message is released before the expanded one goes on, so the two are not both held
    // while the driver handles it.
    message.reset();
    passToDriver(std::move(expanded));
}

// Acts only on a successful configuration descriptor answer for a UASP candidate device on a
// connection without UASP support, logging one info line per interface rewritten.
void ProtocolHandler::hideUasFromServerWithoutUasp(Message& message) {
    // A server without UASP support would hand the kernel UAS interfaces it cannot serve; make the
    // device present itself as Bulk-Only instead.
    if (isConfigurationDescriptorAnswer(message) && isUaspCandidate(message.deviceAddress()) &&
        !connection_.uaspSupported()) {
        const int changed = rewriteUasInterfaces(message);
        for (int i = 0; i < changed; ++i) {
            logServerLine(
                wxLOG_Info,
                wxString::Format("Skipping UASP for device %u because server doesnt support it",
                                 message.deviceAddress()));
        }
    }
}

void ProtocolHandler::handleCtrlTransferAck(Message message) {
    hideUasFromServerWithoutUasp(message);
    passToDriver(std::move(message));
}

}  // namespace kt
