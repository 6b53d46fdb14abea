// The automatic-use settings of a device. The five keys live in the "/AutoShare" group: one kind
// of device on one port of a server, one kind of device anywhere on a server, whatever sits on one
// port of a server, one server, and all devices. The ids in the device keys are product before
// vendor, in decimal. Only the exact text "1" switches a key on; a "0" never vetoes a "1"
// elsewhere. The reports (LIST, GET CLIENT STATE) and the application's device-use policy build
// and read the keys here, so that they always agree.
//
// Threads: reads the configuration through the application's accessors (their own, innermost,
// mutex); callers may hold the server-map mutex.
#pragma once

#include <wx/string.h>

#include <cstdint>

#include "foundation/application.h"
#include "foundation/records/device_event.h"

namespace kt {

// The five key paths of one device. `qualifiedServer` is the record's qualified server name
// (Application::qualifiedServerName), already safe inside a key.
struct AutoUseKeys {
    AutoUseKeys(const wxString& qualifiedServer, uint16_t idProduct, uint16_t idVendor,
                uint32_t address);
    AutoUseKeys(const wxString& qualifiedServer, const DeviceEvent& device)
        : AutoUseKeys(qualifiedServer, device.idProduct, device.idVendor, device.address) {}

    wxString devicePort;  // "/AutoShare/<server>.<product>.<vendor>.<address>"
    wxString device;      // "/AutoShare/<server>.<product>.<vendor>"
    wxString port;        // "/AutoShare/<server>.<address>"
    wxString server;      // "/AutoShare/<server>"
    wxString all;         // "/AutoShare/All"
};

// The path of a server's key alone.
wxString autoUseServerKey(const wxString& qualifiedServer);

// True when `key` holds exactly "1".
bool autoUseKeyOn(Application& app, const wxString& key);

// Which of a device's keys are on, read in the order device-port, device, port, server, all.
struct AutoUseState {
    bool devicePort = false;
    bool device = false;
    bool port = false;
    bool server = false;
    bool all = false;

    bool any() const { return devicePort || device || port || server || all; }
};
AutoUseState readAutoUseState(Application& app, const AutoUseKeys& keys);

enum class AutoUseKey { All, Server, DevicePort, Device, Port, NotSet };

// The key the reports name for a device: the first that is on, checked in the order of the enum;
// NotSet when none is.
AutoUseKey applyingAutoUseKey(Application& app, const wxString& qualifiedServer,
                              const DeviceEvent& device);

// "all", "server", "devicePort", "device", "port" or "not-set".
const char* autoUseKeyName(AutoUseKey key);

}  // namespace kt
