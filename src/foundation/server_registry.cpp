/*
 * Keeps, per connection id, the latest connection snapshot, its devices and their port names.
 * applyConnectionEvent creates, updates or drops a connection's record according to its state.
 * applyDeviceEvent stores, replaces or erases devices only under a known record, with a cap per
 * server, and setComPortName attaches names that free or gone devices lose again. DeviceList pairs
 * a vector kept in arrival order with a map from address to position, and each change keeps the
 * two in step.
 */
#include "foundation/server_registry.h"

#include <wx/log.h>

#include <cstddef>

#include "foundation/config_key_escape.h"

namespace kt {

namespace {

// Free means present and not in use; other bits of the state byte are ignored.
bool isFree(uint8_t state) {
    return (state & (DeviceEvent::kStatePresent | DeviceEvent::kStateInUse)) ==
           DeviceEvent::kStatePresent;
}

}  // namespace

// A returned pointer is invalidated by a later store that grows the vector, or by any erase.
DeviceEvent* DeviceList::find(uint32_t address) {
    const auto found = index_.find(address);
    return found == index_.end() ? nullptr : &devices_[found->second];
}

const DeviceEvent* DeviceList::find(uint32_t address) const {
    const auto found = index_.find(address);
    return found == index_.end() ? nullptr : &devices_[found->second];
}

void DeviceList::store(const DeviceEvent& device) {
    // A new address is mapped to the position that push_back is about to fill. A known address is
    // overwritten where it stands and keeps its place in the order.
    const auto placed = index_.try_emplace(device.address, devices_.size());
    if (placed.second) {
        devices_.push_back(device);
    } else {
        devices_[placed.first->second] = device;
    }
}

bool DeviceList::erase(uint32_t address) {
    const auto found = index_.find(address);
    if (found == index_.end()) {
        return false;
    }
    const size_t position = found->second;
    index_.erase(found);
    devices_.erase(devices_.begin() + static_cast<std::ptrdiff_t>(position));
    // Every entry after the removed one moved down by one, so its index entry is renumbered:
    // erasing position 1 of 4 rewrites positions 1 and 2.
    for (size_t later = position; later < devices_.size(); ++later) {
        index_[devices_[later].address] = later;
    }
    return true;
}

DeviceEvent* ServerRegistry::ConnectionState::findDevice(uint32_t address, uint16_t connectionId) {
    DeviceEvent* device = devices.find(address);
    // An address listed under this record but stamped with another connection id yields null.
    return device != nullptr && device->connectionId == connectionId ? device : nullptr;
}

const DeviceEvent* ServerRegistry::ConnectionState::findDevice(uint32_t address,
                                                               uint16_t connectionId) const {
    return const_cast<ConnectionState*>(this)->findDevice(address, connectionId);
}

DeviceEvent* ServerRegistry::ConnectionState::findDeviceByAddress(uint32_t address) {
    return devices.find(address);
}

bool ServerRegistry::applyConnectionEvent(const ConnectionEvent& event) {
    const auto found = servers_.find(event.connectionId);
    // A state that keeps no record drops the whole record, along with its devices and port names.
    if (!keepsRecord(event.state)) {
        if (found != servers_.end()) {
            servers_.erase(found);
        }
        return false;
    }
    if (found != servers_.end()) {
        // An update replaces only the snapshot; the devices and port names stay.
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
    DeviceList& devices = record->devices;
    if (device.state == 0) {
        // A gone device that was never listed changes nothing, not even a port name.
        if (devices.erase(device.address)) {
            record->comPortNames.erase(device.address);
        }
        return nullptr;
    }
    // Only new addresses are refused at the cap; updates to devices already listed still pass.
    if (devices.find(device.address) == nullptr && devices.size() >= kMaxDevicesPerServer) {
        // The counter lives in the record, so the error is logged once per record until that
        // record is dropped.
        if (record->droppedDeviceReports++ == 0) {
            wxLogError(
                "Server %s (connection %u) reports more than %u devices; the others are "
                "ignored",
                record->connection.serverName, static_cast<unsigned>(device.connectionId),
                static_cast<unsigned>(kMaxDevicesPerServer));
        }
        return nullptr;
    }
    devices.store(device);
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
    // Overwrites any earlier name for the address, whether or not the device is listed.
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
    // With serverName "lab", interface "eth0" and both flags set, the name is "lab|eth0" before
    // escaping. An empty interface adds nothing.
    if (byInterface && !interfaceName.empty()) {
        name += "|" + interfaceName;
    }
    return escapeConfigKeyPart(name);
}

}  // namespace kt
