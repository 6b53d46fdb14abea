// The LIST report: every server and device the client knows, with automatic-use marks and the
// state of the discovery switches. Built from the registry and the configuration; changes
// nothing.
//
// Threads: the caller holds the server-map mutex for the whole call (Application::readServers);
// the configuration accessors take their own, innermost, mutex.
#pragma once

#include <wx/string.h>

#include <cstdint>

#include "foundation/application.h"
#include "foundation/server_registry.h"

namespace kt {

// The device tree: one line per server, each followed by one line per device of that server, in
// the registry's order.
wxString listDevicesText(Application& app, const ServerRegistry& registry);

// The whole LIST reply: header, device tree, switch states and the service line (no final line
// end).
wxString listText(Application& app, const ServerRegistry& registry, bool runningAsService);

// How a device address is written for users and read back by the address parser: "host.N" when
// the server reported a host name (UTF-8, at most 255 bytes, cut at a character boundary), else
// the 64-bit number connectionId * 2^32 + address.
wxString deviceAddressText(const wxString& hostname, uint16_t connectionId, uint32_t address);

// The address of a device's user as LIST and DEVICE INFO print it: the IPv4 text when there is
// one, else the IPv6 text.
wxString peerAddressText(const DeviceEvent& device);

}  // namespace kt
