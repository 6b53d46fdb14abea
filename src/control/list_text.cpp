/*
 * Builds the plain-text LIST reply from the server registry and the configuration. listText writes
 * a header, then listDevicesText, which calls serverLines once per registry entry, then the on/off
 * state of each discovery switch. serverLines writes one line per server and one per device, each
 * device line combining its automatic-use mark, an optional port-name prefix, its nickname or
 * product, the address from deviceAddressText and the user from inUseText. Every text that comes
 * from a server or the kernel passes through escapeControlCharacters, so it cannot split the
 * report's lines.
 */
#include "control/list_text.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "control/auto_use_keys.h"
#include "foundation/build_info.h"
#include "foundation/control_char_escape.h"

namespace kt {

namespace {

constexpr size_t kMaxHostnameBytes = 255;

// The byte count follows UTF-8's code point ranges: U+00E9 needs 2 bytes and U+20AC needs 3.
size_t utf8Length(wxUniChar c) {
    const auto code = static_cast<uint32_t>(c.GetValue());
    return code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
}

// The IPC channel carries UTF-8, so the host name is cut by its UTF-8 size and never inside a
// character: whatever is printed parses back to the same server.
wxString cutHostname(const wxString& hostname) {
    // Worked case: 254 ASCII characters followed by a 2-byte character bring the count to 256,
    // which is over 255, so the result keeps only the 254 ASCII bytes.
    size_t bytes = 0;
    wxString cut;
    for (const wxUniChar c : hostname) {
        bytes += utf8Length(c);
        if (bytes > kMaxHostnameBytes) {
            break;
        }
        cut += c;
    }
    return cut;
}

const char* onOff(bool value) {
    return value ? "on" : "off";
}

wxString inUseText(const DeviceEvent& device) {
    // An empty clientId means nobody uses the device, so the device line ends with no in-use text.
    if (device.clientId.empty()) {
        return wxString();
    }
    // A bound connection UUID equal to the device's own connection UUID means this client holds
    // the device.
    if (device.connectionUUID == device.boundConnectionUUID) {
        return "(In-use by you)";
    }
    if (device.hideClientInfo) {
        return "(In-use by someone)";
    }
    return "(In-use by:" + escapeControlCharacters(device.clientId) + " at " +
           peerAddressText(device) + ")";
}

bool autoUseMarked(Application& app, const wxString& server, const DeviceEvent& device) {
    // Only the NotSet result leaves a device unmarked; any applying key earns the "*".
    return applyingAutoUseKey(app, server, device) != AutoUseKey::NotSet;
}

wxString serverLines(Application& app, const ServerRegistry::ConnectionState& record) {
    const ConnectionEvent& connection = record.connection;
    const wxString server = app.qualifiedServerName(record);
    // Every text here comes from a server or the kernel: none may split the report's lines.
    wxString text =
        wxString::Format("%s (%s:%d) %s\n", escapeControlCharacters(connection.serverName),
                         escapeControlCharacters(connection.hostname.empty() ? connection.host
                                                                             : connection.hostname),
                         connection.port, autoUseKeyOn(app, autoUseServerKey(server)) ? "*" : "");
    for (const DeviceEvent& device : record.devices) {
        const auto port = record.comPortNames.find(device.address);
        // The prefix appears only when the registry has a port name for this device address.
        const wxString portPrefix = port == record.comPortNames.end()
                                        ? wxString()
                                        : "(" + escapeControlCharacters(port->second) + ") ";
        text += wxString::Format(
            "  %s--> %s%s (%s) %s\n", autoUseMarked(app, server, device) ? "*" : " ", portPrefix,
            escapeControlCharacters(device.nickname.empty() ? device.product : device.nickname),
            deviceAddressText(connection.hostname, device.connectionId, device.address),
            inUseText(device));
    }
    return text;
}

}  // namespace

wxString deviceAddressText(const wxString& hostname, uint16_t connectionId, uint32_t address) {
    // A host name with control characters could not be shown as it is, and shown escaped it would
    // not parse back to its server: such a device gets the numeric form, which does.
    if (!hostname.empty() && !hasControlCharacters(hostname)) {
        return wxString::Format("%s.%u", cutHostname(hostname), address);
    }
    // The connection id fills the upper 32 bits. For example, connectionId 3 and address 5 give 3
    // * 4294967296 + 5 = 12884901893.
    const unsigned long long qualified =
        (static_cast<unsigned long long>(connectionId) << 32) | address;
    return wxString::Format("%llu", qualified);
}

wxString listDevicesText(Application& app, const ServerRegistry& registry) {
    wxString text;
    for (const auto& entry : registry) {
        text += serverLines(app, entry.second);
    }
    return text;
}

wxString listText(Application& app, const ServerRegistry& registry, bool runningAsService) {
    wxString text = wxString::Format("%s IPC, below are the available devices:\n", kDisplayName);
    text += "(Value in brackets = address, * = Auto-Use)\n\n";
    text += listDevicesText(app, registry);
    // When the key is absent, Auto-Find takes the application's default; the other switches
    // default to off.
    text += wxString::Format("\nAuto-Find currently %s\n",
                             onOff(app.configGetBool("/General/AutoFind", app.autoFindDefault())));
    text += wxString::Format("Auto-Use All currently %s\n",
                             onOff(app.configGetBool("/AutoShare/All", false)));
    text += wxString::Format("Reverse Lookup currently %s\n",
                             onOff(app.configGetBool("/General/ReverseLookup", false)));
    text += wxString::Format("Reverse SSL Lookup currently %s\n",
                             onOff(app.configGetBool("/General/SSLReverseLookup", false)));
    text += wxString::Format("%s %s running as a service", kDisplayName,
                             runningAsService ? "is" : "not");
    return text;
}

wxString peerAddressText(const DeviceEvent& device) {
    // 64 bytes holds the longest IPv6 text. If inet_ntop fails, the zeroed buffer yields an empty
    // string.
    char text[64] = {};
    if (device.boundConnectionIp != 0) {
        // Kept as read from the wire (little-endian load): the low byte is the first octet.
        const uint32_t ip = device.boundConnectionIp;
        const uint8_t octets[4] = {static_cast<uint8_t>(ip), static_cast<uint8_t>(ip >> 8),
                                   static_cast<uint8_t>(ip >> 16), static_cast<uint8_t>(ip >> 24)};
        in_addr address{};
        std::memcpy(&address, octets, sizeof octets);
        inet_ntop(AF_INET, &address, text, sizeof text);
    } else {
        // A zero IPv4 value selects the IPv6 field, of which the first 16 bytes (the size of
        // in6_addr) are copied.
        in6_addr address{};
        std::memcpy(&address, device.boundConnectionIp6.data(), sizeof address);
        inet_ntop(AF_INET6, &address, text, sizeof text);
    }
    return wxString::FromAscii(text);
}

}  // namespace kt
