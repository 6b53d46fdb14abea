// Using and releasing devices: the requests from the control commands, the server and automatic
// use become requests to the server link, with the client driver created on the first use and
// the hooks run around them.
#include <wx/log.h>

#include <mutex>

#include "app/automatic_use.h"
#include "app/local_application.h"
#include "app/qualified_address.h"
#include "control/command_parsers.h"
#include "foundation/app_events.h"
#include "foundation/payloads/server_payloads.h"

namespace kt {

namespace {

bool isPresent(const DeviceEvent& device) {
    return (device.state & DeviceEvent::kStatePresent) != 0;
}

// Only digits, and a value that fits a port number's type.
bool readDecimal(const wxString& text, long& value) {
    if (text.empty() || text.length() > 9) {
        return false;
    }
    value = 0;
    for (const wxUniChar c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c.GetValue() - '0');
    }
    return true;
}

// Whether STOP USING ALL with `server` covers a connection: every connection for an empty text,
// none for a relay address, otherwise the host (and, after the last ":", the port) exactly.
bool stopUsingAllMatches(const wxString& server, const ConnectionEvent& connection) {
    if (server.empty()) {
        return true;
    }
    if (isFarReachAddress(server)) {
        return false;
    }
    const int colon = server.Find(':', true);
    if (colon == wxNOT_FOUND) {
        return connection.host == server;
    }
    long port = 0;
    return connection.host == server.Left(colon) && readDecimal(server.Mid(colon + 1), port) &&
           port == connection.port;
}

}  // namespace

void LocalApplication::runHooks(HookKind kind, const ConnectionState& record,
                                const DeviceEvent& device) {
    runClientHooks(*this, KernelPlatform::system().commands, kind, qualifiedServerName(record),
                   device);
}

bool LocalApplication::prepareUse(uint32_t address, uint16_t connectionId) {
    if (isShuttingDown()) {
        return false;  // the exit releases devices; it never takes new ones
    }
    // A new request: a stored password may go out once more for it.
    storedPasswordSent_.erase(deviceKey(address, connectionId));
    if (!hasClientDriver()) {
        createClientDriver();
        if (!hasClientDriver()) {
            return false;  // the user was told
        }
    }
    std::lock_guard<std::mutex> lock(serverMapMutex);
    ConnectionState* record = servers.find(connectionId);
    const DeviceEvent* device =
        record == nullptr ? nullptr : record->findDevice(address, connectionId);
    if (device == nullptr) {
        return false;
    }
    // Whatever its state: the server decides about a device someone else uses.
    runHooks(HookKind::BeforeBind, *record, *device);
    return true;
}

void LocalApplication::handleUseDevice(wxThreadEvent& event) {
    QualifiedAddressPayload use;
    if (!readPayload(event, use, "QualifiedAddressPayload")) {
        return;
    }
    if (!isAutomaticUse(event)) {
        startUseByHand(use.address, use.connectionId);
    } else if (!automaticUseApplies(use.address, use.connectionId)) {
        return;  // waited while its keys were switched off
    }
    if (prepareUse(use.address, use.connectionId)) {
        postAppEvent(ID_PERFORM_USE_DEVICE, use);
    }
}

void LocalApplication::startUseByHand(uint32_t address, uint16_t connectionId) {
    // Whatever automatic use waited for, the device is asked for now.
    const uint64_t key = deviceKey(address, connectionId);
    autoUseBackoff_.startOver(key);
    delayedPosts_.cancel(key);
}

bool LocalApplication::useDeviceWithPassword(uint32_t address, uint16_t connectionId,
                                             const wxString& password) {
    startUseByHand(address, connectionId);
    // The bind acknowledgement the password brings must find a driver to attach to.
    if (prepareUse(address, connectionId)) {
        postAppEvent(ID_USE_DEVICE_WITH_PASSWORD,
                     AddressConnIdStringPayload(address, connectionId, password));
    }
    return true;
}

void LocalApplication::handleStopUsingDevice(wxThreadEvent& event) {
    QualifiedAddressPayload stop;
    if (!readPayload(event, stop, "QualifiedAddressPayload")) {
        return;
    }
    std::lock_guard<std::mutex> lock(serverMapMutex);
    ConnectionState* record = servers.find(stop.connectionId);
    const DeviceEvent* device =
        record == nullptr ? nullptr : record->findDevice(stop.address, stop.connectionId);
    if (device != nullptr && device->isUsedByThisClient()) {
        // The user let go of it: no key may bring it (or the devices the key covers) back.
        const AutoUseKeys keys(qualifiedServerName(*record), *device);
        for (const wxString* key :
             {&keys.devicePort, &keys.device, &keys.port, &keys.server, &keys.all}) {
            if (autoUseKeyOn(*this, *key)) {
                configWriteString(*key, "0");
            }
        }
    } else if (!options_.adminMode && !options_.daemonMode) {
        return;  // not ours to release
    }
    if (device != nullptr) {
        runHooks(HookKind::BeforeUnbind, *record, *device);
    }
    postAppEvent(ID_PERFORM_STOP_USING_DEVICE, stop);
    autoUseBackoff_.released(deviceKey(stop.address, stop.connectionId));
}

void LocalApplication::handleStopUsingAll(wxThreadEvent& event) {
    StringPayload server;
    if (!readPayload(event, server, "StringPayload")) {
        return;
    }
    std::lock_guard<std::mutex> lock(serverMapMutex);
    for (const auto& entry : servers) {
        const ConnectionState& record = entry.second;
        if (!stopUsingAllMatches(server.string, record.connection)) {
            continue;
        }
        for (const DeviceEvent& device : record.devices) {
            if (isPresent(device)) {
                postAppEvent(ID_PERFORM_STOP_USING_DEVICE,
                             qualifiedAddress(device.address, record.connection.connectionId));
                autoUseBackoff_.released(deviceKey(device.address, record.connection.connectionId));
            }
        }
    }
}

void LocalApplication::handleStopUsingAllLocal(wxThreadEvent&) {
    std::lock_guard<std::mutex> lock(serverMapMutex);
    for (const auto& entry : servers) {
        const ConnectionState& record = entry.second;
        for (const DeviceEvent& device : record.devices) {
            if (isPresent(device) && device.isUsedByThisClient()) {
                postAppEvent(ID_PERFORM_STOP_USING_DEVICE,
                             qualifiedAddress(device.address, record.connection.connectionId));
                autoUseBackoff_.released(deviceKey(device.address, record.connection.connectionId));
            }
        }
    }
}

void LocalApplication::handleBindDeferred(wxThreadEvent& event) {
    QualifiedAddressPayload deferred;
    if (!readPayload(event, deferred, "QualifiedAddressPayload")) {
        return;
    }
    // Asked for again when the device is next reported free.
    pendingUseDevices.push_back(deferred);
}

void LocalApplication::handleUnbindAck(wxThreadEvent& event) {
    UnbindAckEvent ack;
    if (!readPayload(event, ack, "UnbindAckEvent")) {
        return;
    }
    std::lock_guard<std::mutex> lock(serverMapMutex);
    ConnectionState* record = servers.find(ack.connectionId);
    const DeviceEvent* device =
        record == nullptr ? nullptr : record->findDevice(ack.address, ack.connectionId);
    if (device == nullptr) {
        return;
    }
    if (ack.status == 2 && device->isUsedByThisClient()) {
        wxLogMessage("You were just kicked off '%s'", device->product);
        kickedOffDevices.push_back(qualifiedAddress(ack.address, ack.connectionId));
    }
    runHooks(HookKind::AfterUnbind, *record, *device);
}

}  // namespace kt
