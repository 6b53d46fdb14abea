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

#include <wx/string.h>

#include <cstdint>
#include <string>

#include "control/xml_report_writer.h"
#include "foundation/application.h"
#include "foundation/server_registry.h"

namespace kt {

// The whole document in UTF-8, as tinyxml2 prints it in its indented mode, with a final line end;
// "<state/>\n" when the client knows no server. Built straight into one buffer of about its
// size: megabytes at the device cap, never copied or converted afterwards.
std::string buildClientStateXml(Application& app);

// The same for a registry the caller already holds.
std::string clientStateXml(Application& app, const ServerRegistry& registry);

// The attributes of a "connection" element, every one but "ip", for the element `xml` has open.
void writeConnectionAttributes(const ConnectionEvent& connection, XmlReportWriter& xml);

// The attributes of a "device" element from "vendor" to "hideClientInfo", for the element `xml`
// has open.
void writeDeviceAttributes(const DeviceEvent& device, XmlReportWriter& xml);

// A connection's start as the report writes it, "YYYY-MM-DDTHH:MM:SS" in local time. `stamp` is
// on the connections' clock (wxGetLocalTime: seconds since local midnight of 1 January 1970),
// which already holds the zone's offset; it is taken back to a true instant first, so the text is
// the real local time of the start, summer time included.
wxString connectedTimeText(uint32_t stamp);

}  // namespace kt
