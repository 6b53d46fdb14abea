// The protocol handler's request handlers (main thread). Every connection's handler is bound for
// the same ids: each takes the event's payload, decides whether the event names its own
// connection (by id, by server serial, or by host and port), and only then queues the message on
// its connection. Most pass the event on in every case so that the other connections see it; the
// five whose answer completes a single waiting request stop it once they have sent.
#include <wx/log.h>

#include "foundation/app_events.h"
#include "foundation/payloads/device_payloads.h"
#include "foundation/payloads/server_payloads.h"
#include "foundation/records/buffer_records.h"
#include "foundation/records/device_acks.h"
#include "foundation/records/device_event.h"
#include "foundation/records/message_box_event.h"
#include "foundation/records/server_records.h"
#include "foundation/server_registry.h"
#include "link/connection.h"
#include "link/driver_slot.h"
#include "link/protocol_handler.h"
#include "link/protocol_handler_request_messages.h"

namespace kt {

namespace {

// This is the USB class code for mass-storage interfaces, compared with a device's first interface
// class.
constexpr uint8_t kMassStorageClass = 8;

// Reads the payload of class T and tells whether it names connection `id`.
template <class T>
bool readForConnection(const wxThreadEvent& event, T& payload, const char* name, int id) {
    // Returns false both when the payload does not read and when it names another connection; in
    // either case the caller sends nothing.
    return readPayload(event, payload, name) && static_cast<int>(payload.connectionId) == id;
}

}  // namespace

const std::vector<ProtocolHandler::RequestBinding>& ProtocolHandler::requestBindings() {
    // The list is built once, on the first call. The order here is the order in which
    // bindRequestHandlers binds and unbindRequestHandlers unbinds.
    static const std::vector<RequestBinding> bindings = {
        {ID_PERFORM_USE_DEVICE, &ProtocolHandler::handlePerformUseDevice},
        {ID_PERFORM_STOP_USING_DEVICE, &ProtocolHandler::handlePerformStopUsingDevice},
        {ID_RENAME_SERVER, &ProtocolHandler::handleRenameServer},
        {ID_RENAME_SERVER_BY_HOST_PORT, &ProtocolHandler::handleRenameServerByHostnamePort},
        {ID_PERFORM_SET_DEVICE_NICKNAME, &ProtocolHandler::handleSetDeviceNickname},
        {ID_PERFORM_CUSTOM_EVENT, &ProtocolHandler::handleCustomEvent},
        {ID_PORT_POWER_CONTROL, &ProtocolHandler::handlePortPowerControl},
        {ID_REQUEST_SERVER_ADMIN, &ProtocolHandler::handleStartServerAdminRequest},
        {ID_REMOTE_EXEC_REQUEST, &ProtocolHandler::handleRemoteExecRequest},
        {ID_ENCRYPTED_REQUEST, &ProtocolHandler::handleEncryptedRequest},
        {ID_PERFORM_IGNORE_DEVICE, &ProtocolHandler::handleIgnoreDevice},
        {ID_ADD_REVERSE_CLIENT, &ProtocolHandler::handleAddReverseClient},
        {ID_REMOVE_REVERSE_CLIENT, &ProtocolHandler::handleRemoveReverseClient},
        {ID_SEND_SERVER_TEXT, &ProtocolHandler::handleSendString},
        {ID_LIST_REVERSE_CLIENTS, &ProtocolHandler::handleListReverseClients},
        {ID_SERVER_TEXT_REQUEST, &ProtocolHandler::handleServerTextRequest},
        {ID_GET_TIME_IN_USE, &ProtocolHandler::handleGetTimeInUse},
        {ID_USE_DEVICE_WITH_PASSWORD, &ProtocolHandler::handleUseDeviceWithPassword},
        {ID_TOGGLE_FARREACH, &ProtocolHandler::handleToggleFarReach},
        {ID_DEVICE_INFO, &ProtocolHandler::handleDeviceEvent},
        {ID_CLAIM_PORT, &ProtocolHandler::handleClaimPort},
        {ID_RELEASE_PORT, &ProtocolHandler::handleReleasePort},
    };
    return bindings;
}

void ProtocolHandler::send(Message message, const char* what) {
    // Builders return an empty message when the request would exceed MAX_MESSAGE_SIZE. Such a
    // message is logged with `what` and the connection id, and nothing reaches the server.
    if (!message) {
        wxLogError("(VProtocolHandler) %s not sent to connection %u: message too large", what,
                   static_cast<unsigned>(connection_.id()));
        return;
    }
    connection_.sendMessage(std::move(message));
}

bool ProtocolHandler::isOwnSerial(const wxString& serial) const {
    // A request that names a server by serial reaches every connection's handler, and only the
    // connection whose server reported that serial sends.
    return serial == connection_.serverSerial();
}

void ProtocolHandler::handlePerformUseDevice(wxThreadEvent& event) {
    // The event is skipped first so that it goes on to every other connection's handler, whatever
    // this one decides.
    event.Skip();
    QualifiedAddressPayload request;
    if (readForConnection(event, request, "QualifiedAddressPayload", connection_.id())) {
        // The address is noted before the message leaves. That way the bind acknowledgement read
        // later on the dispatch thread finds it among this connection's requests; acknowledgements
        // for addresses never noted are dropped.
        bindRequests_.note(request.address);
        send(Message::headerOnly(MSG_USE_DEVICE, request.address), "MSG_USE_DEVICE");
    }
}

void ProtocolHandler::handlePerformStopUsingDevice(wxThreadEvent& event) {
    event.Skip();
    QualifiedAddressPayload request;
    if (!readForConnection(event, request, "QualifiedAddressPayload", connection_.id())) {
        return;
    }
    // The client driver lets go of the device before the server is told. While the slot holds no
    // driver, only the server is told.
    if (DriverLink* driver = driverSlot_.load()) {
        driver->stopUsingDevice(request.address, request.connectionId);
    }
    send(Message::headerOnly(MSG_STOP_USING_DEVICE, request.address), "MSG_STOP_USING_DEVICE");
}

void ProtocolHandler::handleRenameServer(wxThreadEvent& event) {
    event.Skip();
    RenameServerPayload request;
    if (readPayload(event, request, "RenameServerPayload") && isOwnSerial(request.serverSerial)) {
        send(buildRenameServer(request.serverName), "MSG_RENAME_SERVER");
    }
}

void ProtocolHandler::handleRenameServerByHostnamePort(wxThreadEvent& event) {
    event.Skip();
    RenameServerByHostnamePortEvent request;
    if (!readPayload(event, request, "RenameServerByHostnamePortEvent")) {
        return;
    }
    Transport& transport = connection_.transport();
    // The port must match before the host is compared, so a request for another port never sends.
    if (request.port != transport.getPort()) {
        return;
    }
    // A server that names itself is known by that name or its address; otherwise only by the
    // name the client connected to.
    const wxString hostname = connection_.hostname();
    const bool matches = hostname.empty() ? request.host == transport.getHost()
                                          : request.host == hostname ||
                                                request.host == transport.getPeerIPAsString();
    if (matches) {
        send(buildRenameServer(request.newName), "MSG_RENAME_SERVER");
    }
}

void ProtocolHandler::handleSetDeviceNickname(wxThreadEvent& event) {
    event.Skip();
    SetDeviceNicknamePayload request;
    if (readForConnection(event, request, "SetDeviceNicknamePayload", connection_.id())) {
        send(buildSetDeviceNickname(request), "MSG_SET_DEVICE_NICKNAME");
    }
}

void ProtocolHandler::handleCustomEvent(wxThreadEvent& event) {
    event.Skip();
    AddressConnIdStringPayload request;
    if (readForConnection(event, request, "AddressConnIdStringPayload", connection_.id())) {
        send(buildTextRequest(MSG_CUSTOM_EVENT, request.string), "MSG_CUSTOM_EVENT");
    }
}

void ProtocolHandler::handlePortPowerControl(wxThreadEvent& event) {
    event.Skip();
    PortPowerControlPayload request;
    if (readForConnection(event, request, "PortPowerControlPayload", connection_.id())) {
        send(buildPowerPort(request.address, request.on), "MSG_POWER_PORT");
    }
}

void ProtocolHandler::handleStartServerAdminRequest(wxThreadEvent& event) {
    event.Skip();
    // This request carries the connection id in the event's int rather than in a payload.
    if (event.GetInt() == connection_.id()) {
        send(Message::headerOnly(MSG_START_SERVER_ADMIN), "MSG_START_SERVER_ADMIN");
    }
}

void ProtocolHandler::handleRemoteExecRequest(wxThreadEvent& event) {
    event.Skip();
    EncryptedRequest request;
    if (readForConnection(event, request, "EncryptedRequest", connection_.id())) {
        send(buildOpaqueRequest(MSG_REMOTE_EXEC_REQUEST, request.data), "MSG_REMOTE_EXEC_REQUEST");
    }
}

void ProtocolHandler::handleEncryptedRequest(wxThreadEvent& event) {
    event.Skip();
    EncryptedRequest request;
    if (readForConnection(event, request, "EncryptedRequest", connection_.id())) {
        send(buildOpaqueRequest(MSG_ENCRYPTED_REQUEST, request.data), "MSG_ENCRYPTED_REQUEST");
    }
}

void ProtocolHandler::handleIgnoreDevice(wxThreadEvent& event) {
    event.Skip();
    IgnoreDevicePayload request;
    if (!readForConnection(event, request, "IgnoreDevicePayload", connection_.id())) {
        return;
    }
    const ServerFields fields = connection_.fields();
    // For example, a 2.4.2 server is sent nothing; the user instead sees an error box that names
    // its version.
    if (serverSupportsIgnoreDevice(fields.serverMajor, fields.serverMinor, fields.serverRevision)) {
        send(buildIgnoreDevice(request), "MSG_IGNORE_DEVICE");
        return;
    }
    // Only the connection the payload named posts this box. It is posted with postAppEvent,
    // outside this connection's AppEventQuota.
    postAppEvent(ID_DISPLAY_COALESCABLE_MESSAGE_BOX,
                 MessageBoxEvent(wxString::Format("Only supported with server version 2.4.3 or "
                                                  "later.\n\nThis server is version %u.%u.%u",
                                                  static_cast<unsigned>(fields.serverMajor),
                                                  static_cast<unsigned>(fields.serverMinor),
                                                  static_cast<unsigned>(fields.serverRevision)),
                                 kMessageBoxError));
}

void ProtocolHandler::sendReverseClient(bool add, wxThreadEvent& event) {
    // Adding and removing both skip first and match by server serial, so the request reaches every
    // connection.
    event.Skip();
    ReversePayload request;
    if (readPayload(event, request, "ReversePayload") && isOwnSerial(request.serverSerial)) {
        const uint8_t type = add ? MSG_ADD_REVERSE_CLIENT : MSG_REMOVE_REVERSE_CLIENT;
        send(buildReverseClient(type, request.clientHost, request.clientPort),
             add ? "MSG_ADD_REVERSE_CLIENT" : "MSG_REMOVE_REVERSE_CLIENT");
    }
}

void ProtocolHandler::handleAddReverseClient(wxThreadEvent& event) {
    sendReverseClient(true, event);
}

void ProtocolHandler::handleRemoveReverseClient(wxThreadEvent& event) {
    sendReverseClient(false, event);
}

void ProtocolHandler::handleSendString(wxThreadEvent& event) {
    // This handler and the four after it skip only on a mismatch. The connection that sends
    // consumes the event, so no later handler sees it.
    AddressConnIdStringPayload request;
    if (!readForConnection(event, request, "AddressConnIdStringPayload", connection_.id())) {
        event.Skip();
        return;
    }
    send(buildTextRequest(MSG_SEND_TEXT, request.string), "MSG_SEND_TEXT");
}

void ProtocolHandler::handleListReverseClients(wxThreadEvent& event) {
    StringPayload request;
    // For this request, the payload's string is itself the server serial.
    if (!readPayload(event, request, "StringPayload") || !isOwnSerial(request.string)) {
        event.Skip();
        return;
    }
    send(Message::headerOnly(MSG_LIST_REVERSE_CLIENTS), "MSG_LIST_REVERSE_CLIENTS");
}

void ProtocolHandler::handleServerTextRequest(wxThreadEvent& event) {
    AddressConnIdStringPayload request;
    if (!readForConnection(event, request, "AddressConnIdStringPayload", connection_.id())) {
        event.Skip();
        return;
    }
    send(Message::headerOnly(MSG_SERVER_TEXT_REQUEST), "MSG_SERVER_TEXT_REQUEST");
}

void ProtocolHandler::handleGetTimeInUse(wxThreadEvent& event) {
    AddressConnIdStringPayload request;
    if (!readForConnection(event, request, "AddressConnIdStringPayload", connection_.id())) {
        event.Skip();
        return;
    }
    // The device address goes in the header, as for the other header-only device requests.
    send(Message::headerOnly(MSG_GET_TIME_IN_USE, request.address), "MSG_GET_TIME_IN_USE");
}

void ProtocolHandler::handleUseDeviceWithPassword(wxThreadEvent& event) {
    AddressConnIdStringPayload request;
    if (!readForConnection(event, request, "AddressConnIdStringPayload", connection_.id())) {
        event.Skip();
        return;
    }
    // Only the digest and the user name leave the process; the password is never logged.
    bindRequests_.note(request.address);  // answered as a use request
    // The payload's string has the form "[user\]password". If the user name is too long, the empty
    // Message is logged under its type alone, with no text.
    send(buildDevicePassword(request.address, request.string), "MSG_DEVICE_PASSWORD");
}

void ProtocolHandler::handleToggleFarReach(wxThreadEvent& event) {
    event.Skip();
    ToggleFarReachPayload request;
    // The match is by server serial, as with the reverse-client requests.
    if (readPayload(event, request, "ToggleFarReachPayload") && isOwnSerial(request.serverSerial)) {
        send(buildToggleFarReach(request.on), "MSG_TOGGLE_FARREACH");
    }
}

void ProtocolHandler::handleDeviceEvent(wxThreadEvent& event) {
    event.Skip();
    DeviceEvent device;
    // Only devices with a single configuration whose first interface is mass storage are
    // considered; every other report returns here without touching the set.
    if (!readForConnection(event, device, "DeviceEvent", connection_.id()) ||
        device.numConfigurations != 1 || device.firstInterfaceClass != kMassStorageClass) {
        return;
    }
    // The set is read off the main thread under this same mutex, by isUaspCandidate and when
    // configuration answers are rewritten, so every write takes it.
    std::lock_guard<std::mutex> lock(queueMutex_);
    // State 0 reports the device gone, which is also how admitDeviceReport reads it.
    if (device.state == 0) {
        uaspCandidates_.erase(device.address);
    } else if (uaspCandidates_.size() < ServerRegistry::kMaxDevicesPerServer) {
        uaspCandidates_.insert(device.address);  // beyond the cap the registry drops it too
    }
}

void ProtocolHandler::handleClaimPort(wxThreadEvent& event) {
    event.Skip();
    QualifiedAddressPayload request;
    // Claim and release each carry only the address, in the header.
    if (readForConnection(event, request, "QualifiedAddressPayload", connection_.id())) {
        send(Message::headerOnly(MSG_CLAIM_PORT, request.address), "MSG_CLAIM_PORT");
    }
}

void ProtocolHandler::handleReleasePort(wxThreadEvent& event) {
    event.Skip();
    QualifiedAddressPayload request;
    if (readForConnection(event, request, "QualifiedAddressPayload", connection_.id())) {
        send(Message::headerOnly(MSG_RELEASE_PORT, request.address), "MSG_RELEASE_PORT");
    }
}

}  // namespace kt
