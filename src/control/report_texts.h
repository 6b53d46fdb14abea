// The HELP, DEVICE INFO and SERVER INFO reports of the control interface. Built from the registry
// and the configuration; they change nothing.
//
// Threads: the builders that take a registry run while the caller holds the server-map mutex
// (Application::readServers). serverInfoText also asks the application for a connection's peer
// texts, which takes the connection manager's mutex under the server-map mutex (that order
// only). The configuration accessors take their own, innermost, mutex.
#pragma once

#include <wx/string.h>

#include <cstdint>

#include "foundation/application.h"
#include "foundation/server_registry.h"

namespace kt {

// The server name of the HELP text's "USE" example.
inline constexpr const char kHelpExampleServer[] = "nas";

// The HELP text: every command with its syntax; the examples name `programPath`. The switch
// commands describe what they would do now. No final line end.
wxString helpText(Application& app, const wxString& programPath);

// The running program's path as it was started (its first command-line word), or "ktclient"
// when there is no application object or it has no command line.
wxString runningProgramPath();

// DEVICE INFO for one device of the server described by `connection`.
wxString deviceInfoText(const ConnectionEvent& connection, const DeviceEvent& device);

// DEVICE INFO for the first device at `address` of connection `connectionId`; empty when the
// registry has no such server or device.
wxString deviceInfoText(const ServerRegistry& registry, uint32_t address, uint16_t connectionId);

// SERVER INFO for the first record, in registry order, whose server name equals `name` without
// regard to case; empty when there is none. `now` is local-time seconds since 1970, the clock of
// the connections' connectedTime.
wxString serverInfoText(Application& app, const ServerRegistry& registry, const wxString& name,
                        long now);

}  // namespace kt
