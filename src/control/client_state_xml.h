// The client-state report ("GET CLIENT STATE"): every server connection the client knows and every
// device of each server, with the automatic-use setting that applies to each device, as one XML
// document. The machine-readable counterpart of LIST; it reads the same registry and keys and
// changes nothing.
//
// Threads: main thread (the interpreter). buildClientStateXml holds the server-map mutex for the
// whole walk (Application::readServers); under it the peer address of each connection is asked of
// the application, which takes the connection manager's mutex (that order only), and the
// configuration accessors take their own, innermost, mutex.
#pragma once

#include <tinyxml2.h>
#include <wx/string.h>

#include <cstdint>

#include "foundation/application.h"
#include "foundation/server_registry.h"

namespace kt {

// The whole document as tinyxml2 prints it in its indented mode, with a final line end;
// "<state/>\n" when the client knows no server.
wxString buildClientStateXml(Application& app);

// The same for a registry the caller already holds.
wxString clientStateXml(Application& app, const ServerRegistry& registry);

// A new "connection" element of `document` (not yet placed) with every attribute but "ip".
tinyxml2::XMLElement* writeConnectionElement(const ConnectionEvent& connection,
                                             tinyxml2::XMLDocument& document);

// A new "device" element of `document` (not yet placed) with the attributes from "vendor" to
// "hideClientInfo".
tinyxml2::XMLElement* writeDeviceElement(const DeviceEvent& device,
                                         tinyxml2::XMLDocument& document);

// A connection's start as the report writes it, "YYYY-MM-DDTHH:MM:SS" in local time. `stamp` is
// on the connections' clock (wxGetLocalTime: seconds since local midnight of 1 January 1970),
// which already holds the zone's offset; it is taken back to a true instant first, so the text is
// the real local time of the start, summer time included.
wxString connectedTimeText(uint32_t stamp);

}  // namespace kt
