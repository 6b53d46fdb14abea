// The handlers that keep the server registry, and the device-use steps a device report starts.
#include <iterator>
#include <mutex>

#include "app/delayed_posts.h"
#include "app/local_application.h"
#include "foundation/app_events.h"

namespace kt {

void LocalApplication::readServers(const std::function<void(const ServerRegistry&)>& reader) {
    std::lock_guard<std::mutex> lock(serverMapMutex);
    reader(servers);
}

wxString LocalApplication::qualifiedServerName(const ConnectionState& record) const {
    const ConnectionEvent& connection = record.connection;
    return makeQualifiedServerName(connection.serverName, connection.serverSerial,
                                   connection.interfaceName, qualifyByName, qualifyByInterface);
}

void LocalApplication::handleConnectionEvent(wxThreadEvent& event) {
    // The connection manager, the IPC waiters and others act on the same event.
    event.Skip();
    ConnectionEvent connection;
    if (!readPayload(event, connection, "ConnectionEvent")) {
        return;
    }
    std::lock_guard<std::mutex> lock(serverMapMutex);
    if (!servers.applyConnectionEvent(connection)) {
        // Even without a record: nothing may be left waiting on a connection that is gone.
        eraseConnectionEntries(kickedOffDevices, connection.connectionId);
        eraseConnectionEntries(pendingUseDevices, connection.connectionId);
        eraseConnectionEntries(pendingPasswords, connection.connectionId);
        autoUseBackoff_.forgetConnection(connection.connectionId);
        for (auto sent = storedPasswordSent_.begin(); sent != storedPasswordSent_.end();) {
            sent = *sent >> 32 == connection.connectionId ? storedPasswordSent_.erase(sent)
                                                          : std::next(sent);
        }
    }
}

void LocalApplication::handleDeviceEvent(wxThreadEvent& event) {
    event.Skip();
    DeviceEvent device;
    if (!readPayload(event, device, "DeviceEvent")) {
        return;
    }
    std::lock_guard<std::mutex> lock(serverMapMutex);
    const uint64_t key = deviceKey(device.address, device.connectionId);
    if (device.state == 0) {
        autoUseBackoff_.startOver(key);  // gone: one that comes back is plugged in anew
    }
    const ConnectionState* record = servers.applyDeviceEvent(device);
    if (record == nullptr || (device.state & DeviceEvent::kStatePresent) == 0) {
        return;
    }
    if ((device.state & DeviceEvent::kStateInUse) != 0) {
        // Someone uses it now: a use the server deferred has nothing left to wait for.
        eraseFirstDeviceEntry(pendingUseDevices, device.address, device.connectionId);
        return;
    }
    // Free again: a use of it by this client has ended, and how long it lasted tells whether it
    // held.
    autoUseBackoff_.freed(key);
    if (!decideAutomaticUse(*record, device)) {
        releasePendingUse(device);
    }
}

void LocalApplication::handleComPortAdded(wxThreadEvent& event) {
    AddressConnIdStringPayload port;
    if (!readPayload(event, port, "AddressConnIdStringPayload")) {
        return;
    }
    std::lock_guard<std::mutex> lock(serverMapMutex);
    servers.setComPortName(port.connectionId, port.address, port.string);
}

void LocalApplication::releasePendingUse(const DeviceEvent& device) {
    if (!eraseFirstDeviceEntry(pendingUseDevices, device.address, device.connectionId)) {
        return;
    }
    QualifiedAddressPayload use;
    use.address = device.address;
    use.connectionId = device.connectionId;
    postAppEvent(ID_USE_DEVICE, use);
}

}  // namespace kt
