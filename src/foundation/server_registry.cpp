#include "foundation/server_registry.h"

#include "foundation/config_key_escape.h"

namespace kt {

namespace {

bool isFree(uint8_t state) {
    return (state & (DeviceEvent::kStatePresent | DeviceEvent::kStateInUse)) ==
           DeviceEvent::kStatePresent;
}

}  // namespace

DeviceEvent* ServerRegistry::ConnectionState::findDevice(uint32_t address, uint16_t connectionId) {
    for (DeviceEvent& device : devices) {
        if (device.address == address && device.connectionId == connectionId) {
            return &device;
        }
    }
    return nullptr;
}

const DeviceEvent* ServerRegistry::ConnectionState::findDevice(uint32_t address,
                                                               uint16_t connectionId) const {
    return const_cast<ConnectionState*>(this)->findDevice(address, connectionId);
}

DeviceEvent* ServerRegistry::ConnectionState::findDeviceByAddress(uint32_t address) {
    for (DeviceEvent& device : devices) {
        if (device.address == address) {
            return &device;
        }
    }
    return nullptr;
}

bool ServerRegistry::applyConnectionEvent(const ConnectionEvent& event) {
    const auto found = servers_.find(event.connectionId);
    if (!keepsRecord(event.state)) {
        if (found != servers_.end()) {
            servers_.erase(found);
        }
        return false;
    }
    if (found != servers_.end()) {
        found->second.connection = event;
    } else {
        servers_.try_emplace(event.connectionId, event);
    }
    return true;
}

ServerRegistry::ConnectionState* ServerRegistry::applyDeviceEvent(const DeviceEvent& device) {
    ConnectionState* record = find(device.connectionId);
    if (record == nullptr) {
        return nullptr;
    }
    auto& devices = record->devices;
    const auto stored =
        std::find_if(devices.begin(), devices.end(), [&device](const DeviceEvent& entry) {
            return entry.address == device.address && entry.connectionId == device.connectionId;
        });
    if (device.state == 0) {
        // A gone device that was never listed changes nothing, not even a port name.
        if (stored != devices.end()) {
            devices.erase(stored);
            record->comPortNames.erase(device.address);
        }
        return nullptr;
    }
    if (stored != devices.end()) {
        *stored = device;
    } else {
        devices.push_back(device);
    }
    // A free device is no longer presented by the kernel under its port name.
    if (isFree(device.state)) {
        record->comPortNames.erase(device.address);
    }
    return record;
}

bool ServerRegistry::setComPortName(uint16_t connectionId, uint32_t address, const wxString& name) {
    ConnectionState* record = find(connectionId);
    if (record == nullptr) {
        return false;
    }
    record->comPortNames[address] = name;
    return true;
}

ServerRegistry::ConnectionState* ServerRegistry::find(uint16_t connectionId) {
    const auto found = servers_.find(connectionId);
    return found == servers_.end() ? nullptr : &found->second;
}

const ServerRegistry::ConnectionState* ServerRegistry::find(uint16_t connectionId) const {
    const auto found = servers_.find(connectionId);
    return found == servers_.end() ? nullptr : &found->second;
}

DeviceEvent* ServerRegistry::findDevice(uint32_t address, uint16_t connectionId) {
    ConnectionState* record = find(connectionId);
    return record == nullptr ? nullptr : record->findDevice(address, connectionId);
}

wxString makeQualifiedServerName(const wxString& serverName, const wxString& serverSerial,
                                 const wxString& interfaceName, bool byName, bool byInterface) {
    wxString name = byName ? serverName : serverSerial;
    if (byInterface && !interfaceName.empty()) {
        name += "|" + interfaceName;
    }
    return escapeConfigKeyPart(name);
}

}  // namespace kt
