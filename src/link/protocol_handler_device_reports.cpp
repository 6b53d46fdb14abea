// The protocol handler's part of the device budget (dispatch thread): which device reports go on
// to the application, and asking a server again for the reports that found no room.
#include <wx/log.h>

#include "foundation/records/device_event.h"
#include "foundation/server_registry.h"
#include "link/connection.h"
#include "link/protocol_handler.h"

namespace kt {

bool ProtocolHandler::admitDeviceReport(const DeviceEvent& device) {
    if (device.state == 0) {
        if (listedDevices_.erase(device.address) != 0) {
            deviceBudget_.giveBack(deviceAccount_, 1);
        }
        return true;
    }
    if (listedDevices_.count(device.address) != 0) {
        return true;  // a listed device changed
    }
    const bool withinServerCap = listedDevices_.size() < ServerRegistry::kMaxDevicesPerServer;
    if (withinServerCap && deviceBudget_.takeNow(deviceAccount_, 1)) {
        listedDevices_.insert(device.address);
        return true;
    }
    if (withinServerCap) {
        deviceListReask_.noteDropped();
    }
    if (!loggedDeviceDrop_) {
        loggedDeviceDrop_ = true;
        if (!withinServerCap) {
            logServerLine(
                wxLOG_Error,
                wxString::Format("Server %s (connection %u) reports more than %u "
                                 "devices; the others are ignored",
                                 connection_.serverName(), static_cast<unsigned>(connection_.id()),
                                 static_cast<unsigned>(ServerRegistry::kMaxDevicesPerServer)));
        } else {
            logServerLine(
                wxLOG_Error,
                wxString::Format("Server %s (connection %u) reports more devices than there is "
                                 "room for (%u of its own, the rest shared by all servers); the "
                                 "others are ignored until room comes free, when the server is "
                                 "asked for them again",
                                 connection_.serverName(), static_cast<unsigned>(connection_.id()),
                                 static_cast<unsigned>(deviceBudget_.limits().ownPart)));
        }
    }
    return false;
}

void ProtocolHandler::askAgainForDroppedDevices() {
    if (!deviceListReask_.pending()) {
        return;
    }
    const auto hasRoom = [this] { return deviceBudget_.hasRoom(deviceAccount_, 1); };
    if (deviceListReask_.askNow(DeviceListReask::Clock::now(), hasRoom)) {
        // The server answers with every device it has; those listed already pass as changes.
        connection_.sendMessage(Message::headerOnly(MSG_CLIENT_READY));
    }
}

}  // namespace kt
