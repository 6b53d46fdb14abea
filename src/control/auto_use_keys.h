// Which automatic-use setting applies to a device, as the reports show it. The five keys live in
// the "/AutoShare" group: all devices, one server, one kind of device on one port of a server,
// one kind of device anywhere on a server, and whatever sits on one port of a server. The ids in
// the device keys are product before vendor, in decimal. Only the exact text "1" switches a key
// on; a "0" never vetoes a "1" elsewhere.
//
// Threads: reads the configuration through the application's accessors (their own, innermost,
// mutex); callers may hold the server-map mutex.
#pragma once

#include <wx/string.h>

#include "foundation/application.h"
#include "foundation/records/device_event.h"

namespace kt {

enum class AutoUseKey { All, Server, DevicePort, Device, Port, NotSet };

// The first key that is on, checked in the order of the enum; NotSet when none is.
// `qualifiedServer` is the record's qualified server name (Application::qualifiedServerName).
AutoUseKey applyingAutoUseKey(Application& app, const wxString& qualifiedServer,
                              const DeviceEvent& device);

// "all", "server", "devicePort", "device", "port" or "not-set".
const char* autoUseKeyName(AutoUseKey key);

}  // namespace kt
