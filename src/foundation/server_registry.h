// The application's picture of its server connections and of the devices each server offers,
// kept from the connection and device events.
//
// Threads: only the main thread changes the registry, but any code that touches it, reading or
// writing, holds the application's server-map mutex (LocalApplication::serverMapMutex) for as long
// as it uses a record, a device or a pointer it got from here. The registry has no lock of its
// own. That mutex is outermost in the lock order; the configuration mutex may be taken under it.
// A device pointer lasts until the next change of its record's device list, a record pointer until
// its record is removed.
#pragma once

#include <wx/object.h>
#include <wx/string.h>

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "foundation/records/connection_event.h"
#include "foundation/records/device_event.h"

namespace kt {

// A record's devices in the order of their first report, each found by its address in constant
// time. Within a record every device has the record's connection id, so the address alone names
// it. Adding and replacing keep every other entry where it is; removing moves the later ones.
class DeviceList {
  public:
    using const_iterator = std::vector<DeviceEvent>::const_iterator;

    const_iterator begin() const { return devices_.begin(); }
    const_iterator end() const { return devices_.end(); }
    size_t size() const { return devices_.size(); }
    bool empty() const { return devices_.empty(); }
    const DeviceEvent& operator[](size_t index) const { return devices_[index]; }

    // Null when no device has that address.
    DeviceEvent* find(uint32_t address);
    const DeviceEvent* find(uint32_t address) const;
    // Replaces the device with the same address, or appends it.
    void store(const DeviceEvent& device);
    // False when no device has that address.
    bool erase(uint32_t address);

  private:
    std::vector<DeviceEvent> devices_;
    std::unordered_map<uint32_t, size_t> index_;  // address -> position in devices_
};

class ServerRegistry {
  public:
    // The devices one server may report: far above any real server. Reports of further devices
    // are dropped, so a server that reports without end costs neither memory nor time.
    static constexpr size_t kMaxDevicesPerServer = 4096;
    // What all servers together may list, with a share for each, is bounded by the server link
    // where it reads their reports (each connection's protocol handler), before they become
    // events; the registry sees no more.

    // One server connection: the latest description of the connection, the devices its server
    // reported (in the order of their first report) and the serial-port names the kernel gave them.
    // Owned by the registry; all three members end with it. (Nested because the server link's
    // connection-state values already take the name in this namespace.)
    class ConnectionState : public wxObject {
      public:
        explicit ConnectionState(const ConnectionEvent& connection) : connection(connection) {}

        // The device at `address` with `connectionId`; null when the record does not hold it.
        DeviceEvent* findDevice(uint32_t address, uint16_t connectionId);
        const DeviceEvent* findDevice(uint32_t address, uint16_t connectionId) const;
        // The first device at `address`, whatever its connection id (the nickname request names a
        // device by address alone).
        DeviceEvent* findDeviceByAddress(uint32_t address);

        ConnectionEvent connection;
        DeviceList devices;
        std::unordered_map<uint32_t, wxString> comPortNames;  // by device address
        // Reports of new devices dropped at kMaxDevicesPerServer (the first one is logged).
        size_t droppedDeviceReports = 0;
    };

    using Map = std::unordered_map<uint16_t, ConnectionState>;

    // Connection states that keep a record: Connected (1, with LoggedIn 2 added) or Connecting (4).
    static bool keepsRecord(int32_t state) { return (state & 5) != 0; }

    // Creates, updates or removes the record of the event's connection. Returns true when the
    // connection has a record afterwards; false means it has none, and whatever else the
    // application keeps for that connection ends too.
    bool applyConnectionEvent(const ConnectionEvent& event);

    // Stores, replaces or removes the reported device in its connection's record. Returns the
    // record that now holds the device, or null when the report left no device behind: no record
    // for its connection (a report never creates one), state 0 (gone), or a new device beyond
    // kMaxDevicesPerServer (dropped; the first such report of a record is logged as an error). A
    // listed device reported gone, and a device reported free, lose their serial-port names.
    ConnectionState* applyDeviceEvent(const DeviceEvent& device);

    // Records the kernel's serial-port name of a device (which need not be listed yet). False,
    // changing nothing, when the connection has no record.
    bool setComPortName(uint16_t connectionId, uint32_t address, const wxString& name);

    // Null when there is no such record or device.
    ConnectionState* find(uint16_t connectionId);
    const ConnectionState* find(uint16_t connectionId) const;
    DeviceEvent* findDevice(uint32_t address, uint16_t connectionId);

    // Every record, in map order.
    Map::iterator begin() { return servers_.begin(); }
    Map::iterator end() { return servers_.end(); }
    Map::const_iterator begin() const { return servers_.begin(); }
    Map::const_iterator end() const { return servers_.end(); }
    bool empty() const { return servers_.empty(); }
    size_t size() const { return servers_.size(); }

  private:
    Map servers_;
};

// The qualified server name: `serverName` when `byName`, else `serverSerial`; then "|" and
// `interfaceName` when `byInterface` and the interface name is not empty. It names a server inside
// configuration keys and stored-password tokens, so the server-supplied text in it comes escaped
// (escapeConfigKeyPart); callers place it into keys as it is.
wxString makeQualifiedServerName(const wxString& serverName, const wxString& serverSerial,
                                 const wxString& interfaceName, bool byName, bool byInterface);

// The application's device lists (pending uses, kicked-off devices, pending passwords) hold
// entries with `address` and `connectionId` fields.

// Removes every entry of the connection.
template <class Entry>
void eraseConnectionEntries(std::vector<Entry>& list, uint16_t connectionId) {
    list.erase(std::remove_if(list.begin(), list.end(),
                              [connectionId](const Entry& entry) {
                                  return entry.connectionId == connectionId;
                              }),
               list.end());
}

// Removes the first entry of the device; true when there was one.
template <class Entry>
bool eraseFirstDeviceEntry(std::vector<Entry>& list, uint32_t address, uint16_t connectionId) {
    const auto found =
        std::find_if(list.begin(), list.end(), [address, connectionId](const Entry& entry) {
            return entry.address == address && entry.connectionId == connectionId;
        });
    if (found == list.end()) {
        return false;
    }
    list.erase(found);
    return true;
}

}  // namespace kt
