// The protocol handler's server-message handlers (dispatch thread). The dispatcher has checked that
// each message holds the fixed fields its handler reads; open-ended texts are bounded by the
// readers. Each handler frees its message or passes it on to the client driver.
#include <wx/log.h>

#include "foundation/app_events.h"
#include "foundation/payloads/device_payloads.h"
#include "foundation/records/buffer_records.h"
#include "foundation/records/device_acks.h"
#include "foundation/records/message_box_event.h"
#include "foundation/server_registry.h"
#include "foundation/translation.h"
#include "link/connection.h"
#include "link/protocol_handler.h"
#include "link/server_message_readers.h"

namespace kt {

namespace {

constexpr size_t kStatusOffset = kMessageHeaderSize;
constexpr size_t kTextOffset = kMessageHeaderSize;
constexpr int32_t kBindDeferred = -6;
constexpr int32_t kBound = 1;

std::vector<uint8_t> payloadCopy(const Message& message) {
    const uint8_t* payload = message.payload();
    return std::vector<uint8_t>(payload, payload + availablePayload(message));
}

}  // namespace

void ProtocolHandler::handleBindAck(Message message) {
    const int32_t status = readS32(message, kStatusOffset);
    if (status == kBindDeferred) {
        QualifiedAddressPayload deferred;
        deferred.address = message.deviceAddress();
        deferred.connectionId = connection_.id();
        postAppEvent(ID_BIND_DEFERRED, deferred);
        return;
    }
    BindAckEvent ack;
    ack.address = message.deviceAddress();
    ack.connectionId = connection_.id();
    ack.result = bindAckResult(status);
    postAppEvent(ID_BIND_ACK, ack);
    if (status == kBound) {
        passToDriver(std::move(message));  // the driver attaches the device
    }
}

void ProtocolHandler::handleUnbindAck(Message message) {
    const int32_t status = readS32(message, kStatusOffset);
    const uint32_t address = message.deviceAddress();
    if (status < 0) {
        postAppEvent(ID_DISPLAY_COALESCABLE_MESSAGE_BOX,
                     MessageBoxEvent("There was an error unsharing this device", kMessageBoxError));
        return;
    }
    passToDriver(std::move(message));  // the driver detaches the device
    UnbindAckEvent ack;
    ack.address = address;
    ack.connectionId = connection_.id();
    ack.status = status;
    postAppEvent(ID_UNBIND_ACK, ack);
}

bool ProtocolHandler::admitDeviceReport(const DeviceEvent& device) {
    if (device.state == 0) {
        if (listedDevices_.erase(device.address) != 0) {
            deviceBudget_.giveBack(1);
        }
        return true;
    }
    if (listedDevices_.count(device.address) != 0) {
        return true;  // a listed device changed
    }
    const bool ownShare = listedDevices_.size() < ServerRegistry::kMaxDevicesPerServer;
    if (ownShare && deviceBudget_.take()) {
        listedDevices_.insert(device.address);
        return true;
    }
    if (!loggedDeviceDrop_) {
        loggedDeviceDrop_ = true;
        if (!ownShare) {
            wxLogError(
                "Server %s (connection %u) reports more than %u devices; the others are "
                "ignored",
                connection_.serverName(), static_cast<unsigned>(connection_.id()),
                static_cast<unsigned>(ServerRegistry::kMaxDevicesPerServer));
        } else {
            wxLogError(
                "Server %s (connection %u) reports more devices than all servers together "
                "may list (%u); the others are ignored",
                connection_.serverName(), static_cast<unsigned>(connection_.id()),
                static_cast<unsigned>(deviceBudget_.limit()));
        }
    }
    return false;
}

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
    postAppEvent(ID_DEVICE_INFO, device);
}

wxString ProtocolHandler::keptText(const ServerText& text, uint8_t type) const {
    if (text.cut()) {
        const char* name = messageTypeName(type);
        wxLogWarning(
            "Server %s (connection %u) sent a text of %zu bytes in %s; only its first %zu "
            "bytes are kept",
            connection_.serverName(), static_cast<unsigned>(connection_.id()), text.sentBytes,
            name != nullptr ? name : "a message", text.keptBytes);
    }
    return text.text;
}

void ProtocolHandler::handleServerMessage(Message message) {
    const wxString text =
        translateString(keptText(readOpenText(message, kTextOffset), message.type()));
    const Transport& transport = connection_.transport();
    postAppEvent(ID_DISPLAY_COALESCABLE_MESSAGE_BOX,
                 MessageBoxEvent(
                     wxString::Format("%s (%s:%d)", text, transport.getHost(), transport.getPort()),
                     kMessageBoxInformation));
}

void ProtocolHandler::handleServerAlert(Message message) {
    postAppEvent(ID_DISPLAY_SINGLE_MESSAGE_BOX,
                 MessageBoxEvent(
                     keptText(readOpenLocaleText(message, kServerAlertTextOffset), message.type()),
                     kMessageBoxInformation));
}

void ProtocolHandler::handleServerConfigChanged(Message message) {
    ServerConfigChangedEvent change;
    if (!readServerConfig(message, change)) {
        return;
    }
    change.connectionId = connection_.id();
    // An empty name stays empty here: the connection keeps its old name for it.
    postAppEvent(ID_SERVER_CONFIG_CHANGED, change);
}

void ProtocolHandler::handlePowerPortAck(Message message) {
    wxLogInfo("Change port power returned %d", static_cast<int>(readS32(message, kStatusOffset)));
}

void ProtocolHandler::handleStartServerAdminAck(Message message) {
    StartServerAdminPayload answer;
    answer.data = payloadCopy(message);
    answer.connectionId = connection_.id();
    answer.serverName = connection_.serverName();  // under the field lock
    postAppEvent(ID_START_SERVER_ADMIN, answer);
}

void ProtocolHandler::handleRemoteExecResponse(Message message) {
    RemoteExecResponse answer;
    answer.data = payloadCopy(message);
    postAppEvent(ID_REMOTE_EXEC_RESPONSE, answer);
}

void ProtocolHandler::handleListReverseClientsAck(Message message) {
    ListReverseClientsAckPayload answer;
    answer.serverSerial = connection_.serverSerial();
    answer.clients = keptText(readOpenText(message, kTextOffset), message.type());
    postAppEvent(ID_LIST_REVERSE_CLIENTS_ACK, answer);
}

void ProtocolHandler::handleServerTextReply(Message message) {
    postAppEventString(ID_SERVER_TEXT_REPLY,
                       keptText(readOpenText(message, kTextOffset), message.type()));
}

void ProtocolHandler::handleUseDeviceRequest(Message message) {
    QualifiedAddressPayload request;
    request.address = message.deviceAddress();
    request.connectionId = connection_.id();
    postAppEvent(ID_USE_DEVICE, request);
}

void ProtocolHandler::handleGetTimeInUseAck(Message message) {
    GetTimeInUseAckPayload answer;
    answer.address = message.deviceAddress();
    answer.connectionId = connection_.id();
    answer.value1 = readS32(message, kMessageHeaderSize);
    answer.value2 = readS32(message, kMessageHeaderSize + 4);
    postAppEvent(ID_GET_TIME_IN_USE_ACK, answer);
}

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
        wxLogError("(VProtocolHandler) malformed packed isochronous result for device %u: %s",
                   message.deviceAddress(), error);
    }
    message.reset();
    passToDriver(std::move(expanded));
}

void ProtocolHandler::hideUasFromServerWithoutUasp(Message& message) const {
    // A server without UASP support would hand the kernel UAS interfaces it cannot serve; make the
    // device present itself as Bulk-Only instead.
    if (isConfigurationDescriptorAnswer(message) && isUaspCandidate(message.deviceAddress()) &&
        !connection_.uaspSupported()) {
        const int changed = rewriteUasInterfaces(message);
        for (int i = 0; i < changed; ++i) {
            wxLogInfo("Skipping UASP for device %u because server doesnt support it",
                      message.deviceAddress());
        }
    }
}

void ProtocolHandler::handleCtrlTransferAck(Message message) {
    hideUasFromServerWithoutUasp(message);
    passToDriver(std::move(message));
}

}  // namespace kt
