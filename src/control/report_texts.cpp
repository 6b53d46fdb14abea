/*
 * Builds the plain-text replies to the HELP, DEVICE INFO and SERVER INFO commands. helpText prints
 * the entries of helpEntries, whose toggle lines read the current configuration so each names the
 * state the command would switch to. deviceInfoText and serverInfoText look up the server registry
 * and compose "KEY: value" lines. Every server-supplied string is escaped so it cannot break
 * lines. A lookup that finds nothing yields an empty string. runningProgramPath supplies the
 * program name used in the help examples.
 */
#include "control/report_texts.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <wx/app.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "control/list_text.h"
#include "foundation/build_info.h"
#include "foundation/control_char_escape.h"

namespace kt {

namespace {

// The word names what the toggle would do: with auto-find on, the help reads "Turn auto-find off".
const char* toggleWord(bool currentlyOn) {
    return currentlyOn ? "off" : "on";
}

struct HelpEntry {
    wxString syntax;
    wxString description;
};

std::vector<HelpEntry> helpEntries(Application& app) {
    // A missing key falls back to its default; AutoFind's default comes from the application.
    const bool autoUseAll = app.configGetBool("/AutoShare/All", false);
    const bool autoFind = app.configGetBool("/General/AutoFind", app.autoFindDefault());
    const bool reverse = app.configGetBool("/General/ReverseLookup", false);
    const bool sslReverse = app.configGetBool("/General/SSLReverseLookup", false);
    // HELP prints the commands in the order of this list.
    return {
        {"\"LIST\"", "List devices"},
        {"GET CLIENT STATE", "Get the detailed full client state as an XML Document"},
        {"\"USE,<address>[,password]\"", "Use a device"},
        {"\"STOP USING,<address>\"", "Stop using a device"},
        {"\"STOP USING ALL[,<address>[:port] | <FarReach address>]\"",
         "Stop using all devices on all clients"},
        {"\"STOP USING ALL LOCAL\"", "Stop using all devices just for this client"},
        {"\"DEVICE INFO,<address>\"", "Device Information"},
        {"\"SERVER INFO,<server name>\"", "Server Information"},
        {"\"DEVICE RENAME,<address>,<nickname>\"", "Set device nickname"},
        {"\"SERVER RENAME,<hubaddress:port>,<new name>\"", "Rename server"},
        {"\"AUTO USE ALL\"",
         wxString::Format("Turn auto-use all devices %s", toggleWord(autoUseAll))},
        {"\"AUTO USE HUB,<server name>\"", "Turn Auto-use all devices on this hub on/off"},
        {"\"AUTO USE PORT,<address>\"", "Turn Auto-use any device on this port on/off"},
        {"\"AUTO USE DEVICE,<address>\"", "Turn Auto-use this device on any port on/off"},
        {"\"AUTO USE DEVICE PORT,<address>\"", "Turn Auto-use this device on this port on/off"},
        {"\"AUTO USE CLEAR ALL\"", "Clear all auto-use settings"},
        {"\"MANUAL HUB ADD,<address>[:port] | <FarReach address>\"",
         "Specify server to connect to"},
        {"\"MANUAL HUB REMOVE,<address>[:port] | <FarReach address>\"",
         "Remove a manually specified hub"},
        {"\"MANUAL HUB REMOVE ALL\"", "Remove all manually specified hubs"},
        {"\"LIST REVERSE,<server serial>\"", "List all reverse clients"},
        {"\"MANUAL HUB LIST\"", "List manually specified hubs"},
        {"\"CLEAR LOG\"", "Clear client log"},
        {"\"CUSTOM EVENT,<address>,<event>\"", "Set a custom device event"},
        {"\"AUTOFIND\"", wxString::Format("Turn auto-find %s", toggleWord(autoFind))},
        {"\"REVERSE\"", wxString::Format("Turn reverse lookup %s", toggleWord(reverse))},
        {"\"SSLREVERSE\"", wxString::Format("Turn reverse SSL lookup %s", toggleWord(sslReverse))},
        {"\"EXIT\"", "Shutdown the client"},
        {"\"HELP\"", "Help"},
    };
}

wxString inUseByText(const DeviceEvent& device) {
    // An empty client id means the device is not in use.
    if (device.clientId.empty()) {
        return "NO ONE\n";
    }
    // The same rule as LIST's "(In-use by you)", so both reports agree on a device.
    if (device.connectionUUID == device.boundConnectionUUID) {
        return "YOU\n";
    }
    // With hideClientInfo set, neither the client id nor its address is shown.
    if (device.hideClientInfo) {
        return "SOMEONE";
    }
    // The hostname is added in parentheses only when the server sent one.
    const wxString hostname =
        device.boundClientHostname.empty()
            ? wxString()
            : " (" + escapeControlCharacters(device.boundClientHostname) + ")";
    return escapeControlCharacters(device.clientId) + " AT " + peerAddressText(device) + hostname +
           "\n";
}

wxString stateText(const ConnectionEvent& connection) {
    // Only 1 and 4 have their own words, and every other value reads "Logged in". The error flag
    // appends " (error)", so state 4 with an error gives "Connecting (error)".
    const char* state = connection.state == 1   ? "Connected"
                        : connection.state == 4 ? "Connecting"
                                                : "Logged in";
    return wxString(state) + (connection.error ? " (error)" : "");
}

}  // namespace

wxString helpText(Application& app, const wxString& programPath) {
    wxString text =
        wxString::Format("\n%s (v%s) API commands (<> = required, [] = optional, | = OR):\n\n",
                         kDisplayName, kVersion);
    for (const HelpEntry& entry : helpEntries(app)) {
        // Each entry prints its description and then its syntax indented by four spaces, for
        // example "Help:\n    \"HELP\"\n".
        text += entry.description + ":\n    " + entry.syntax + "\n";
    }
    text += "\nE.g: To get a list of devices, " + programPath + " -t \"LIST\"";
    text += "\nE.g: Use a device, " + programPath + " -t \"USE," + kHelpExampleServer + ".114\"";
    return text;
}

wxString runningProgramPath() {
    // argv[0] is used when a wx application with a non-empty first argument exists; otherwise the
    // fixed name is used.
    if (wxTheApp != nullptr && wxTheApp->argc > 0 && !wxTheApp->argv[0].empty()) {
        return wxTheApp->argv[0];
    }
    return "ktclient";
}

wxString deviceInfoText(const ConnectionEvent& connection, const DeviceEvent& device) {
    wxString text =
        "ADDRESS: " + deviceAddressText(connection.hostname, device.connectionId, device.address) +
        "\n";
    // The server's texts, shown so that none can split the report's lines.
    text += "VENDOR: " + escapeControlCharacters(device.vendor) + "\n";
    // %04x zero-pads the id, so 0x4a prints as "0x004a".
    text += wxString::Format("VENDOR ID: 0x%04x\n", static_cast<unsigned>(device.idVendor));
    text += "PRODUCT: " + escapeControlCharacters(device.product) + "\n";
    text += wxString::Format("PRODUCT ID: 0x%04x\n", static_cast<unsigned>(device.idProduct));
    // Optional fields with empty values are left out entirely.
    if (!device.deviceSerial.empty()) {
        text += "SERIAL: " + escapeControlCharacters(device.deviceSerial) + "\n";
    }
    if (!device.nickname.empty()) {
        text += "NICKNAME: " + escapeControlCharacters(device.nickname) + "\n";
    }
    return text + "IN USE BY: " + inUseByText(device);
}

wxString deviceInfoText(const ServerRegistry& registry, uint32_t address, uint16_t connectionId) {
    // The connection is found by id, then the device by address on it. If either is missing the
    // result is empty, and the command returns that as its reply.
    const ServerRegistry::ConnectionState* record = registry.find(connectionId);
    if (record == nullptr) {
        return wxString();
    }
    const DeviceEvent* device = record->devices.find(address);
    return device == nullptr ? wxString() : deviceInfoText(record->connection, *device);
}

wxString serverInfoText(Application& app, const ServerRegistry& registry, const wxString& name,
                        long now) {
    // Server names match case-insensitively; when several servers share a name, the first in
    // registry order wins.
    const auto found = std::find_if(registry.begin(), registry.end(), [&name](const auto& entry) {
        return entry.second.connection.serverName.IsSameAs(name, false);
    });
    if (found == registry.end()) {
        return wxString();
    }
    const ConnectionEvent& connection = found->second.connection;
    // A connectedTime of 0 means not connected. Then the CONNECTED FOR and SERIAL NUMBER lines
    // keep their labels with empty values, so the report always has the same lines.
    const bool connected = connection.connectedTime != 0;
    // The server's texts (and its certificate's), shown so that none can split the report's lines.
    wxString text = "NAME: " + escapeControlCharacters(connection.serverName) + "\n";
    text += wxString::Format("VERSION: %d.%d.%d\n", connection.serverMajor, connection.serverMinor,
                             connection.serverRevision);
    text += "STATE: " + stateText(connection) + "\n";
    // TLS peer details are added only for secure connections.
    const wxString tlsPeer =
        connection.secure
            ? " (" + escapeControlCharacters(app.getSslPeerInfoString(connection.connectionId)) +
                  ")"
            : wxString();
    text += "ADDRESS: " + escapeControlCharacters(connection.host) + tlsPeer + " (" +
            app.getConnectionIpAsString(connection.connectionId) + ")\n";
    text += wxString::Format("PORT: %d\n", connection.port);
    text +=
        "CONNECTED FOR: " +
        (connected ? wxString::Format("%ld sec", now - static_cast<long>(connection.connectedTime))
                   : wxString()) +
        "\n";
    text += wxString::Format("CONNECTION ID: %u\n", static_cast<unsigned>(connection.connectionId));
    text += "INTERFACE: " + escapeControlCharacters(connection.interfaceName) + "\n";
    text += "SERIAL NUMBER: " +
            (connected ? escapeControlCharacters(connection.serverSerial) : wxString()) + "\n";
    return text;
}

}  // namespace kt
