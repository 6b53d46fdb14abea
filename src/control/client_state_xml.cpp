/*
 * Writes the client-state report as XML. clientStateXml opens a "state" element, and writeServer
 * adds one "server" element per registry entry. Each holds a "connection" element and one "device"
 * element per device, with the port name when known and the auto-use key that applies. The writer
 * is sized beforehand by expectedBytes. Small helpers turn text, flags, numbers and byte fields
 * (base64) into attribute values. connectedTimeText takes the connections' local-clock stamp back
 * to a real instant first. buildClientStateXml does the whole walk inside
 * Application::readServers.
 */
#include "control/client_state_xml.h"

#include <wx/base64.h>

#include <array>
#include <ctime>

#include "control/auto_use_keys.h"
#include "control/xml_attribute_text.h"

namespace kt {

namespace {

// Room for a document: a device takes about 650 bytes, more with long texts.
constexpr size_t kExpectedBytesPerDevice = 1024;
// Also counted once more for the "state" element itself, since expectedBytes starts from it.
constexpr size_t kExpectedBytesPerServer = 2048;

void setText(XmlReportWriter& xml, const char* name, const wxString& value) {
    xml.attribute(name, xmlAttributeText(value).c_str());
}

void setFlag(XmlReportWriter& xml, const char* name, bool value) {
    xml.attribute(name, value ? "true" : "false");
}

void setUnsigned(XmlReportWriter& xml, const char* name, unsigned value) {
    xml.attribute(name, value);
}

void setSigned(XmlReportWriter& xml, const char* name, int value) {
    xml.attribute(name, value);
}

void setBase64(XmlReportWriter& xml, const char* name, const uint8_t* bytes, size_t size) {
    xml.attribute(name, wxBase64Encode(bytes, size).utf8_str().data());
}

void setBase64(XmlReportWriter& xml, const char* name, const Bytes16& bytes) {
    setBase64(xml, name, bytes.data(), bytes.size());
}

// A 32-bit field in the byte order the server sent it in (its little-endian load).
void setBase64LittleEndian(XmlReportWriter& xml, const char* name, uint32_t value) {
    // Lowest byte first whatever the host's order: 0x0A0B0C0D gives the bytes 0D 0C 0B 0A.
    const std::array<uint8_t, 4> bytes = {
        static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
        static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    setBase64(xml, name, bytes.data(), bytes.size());
}

// The instant at which local clocks showed 1970-01-01 00:00:00: where the connections' clock
// counts from. (Its own computation starts from 5 January, which keeps mktime away from negative
// results, and takes the four days off again; this does the same.)
bool localClockOrigin(std::time_t& origin) {
    std::tm fifthOfJanuary{};
    fifthOfJanuary.tm_year = 70;
    fifthOfJanuary.tm_mday = 5;
    // -1 lets mktime decide whether summer time applied on that day.
    fifthOfJanuary.tm_isdst = -1;
    // mktime reads the fields as local time. In a zone at UTC+1, local midnight of 5 January is
    // 345600 - 3600 = 342000 seconds.
    const std::time_t fifth = std::mktime(&fifthOfJanuary);
    // mktime's failure value; the caller then treats the stamp as local time already.
    if (fifth == static_cast<std::time_t>(-1)) {
        return false;
    }
    // Continuing the UTC+1 case: 342000 - 345600 = -3600, the instant local clocks showed midnight
    // of 1 January.
    origin = fifth - 4 * 24 * 60 * 60;
    return true;
}

void writeServer(Application& app, const ServerRegistry::ConnectionState& record,
                 XmlReportWriter& xml) {
    const wxString server = app.qualifiedServerName(record);
    xml.openElement("server");
    xml.openElement("connection");
    writeConnectionAttributes(record.connection, xml);
    setText(xml, "ip", app.getConnectionIpAsString(record.connection.connectionId));
    xml.closeElement();
    for (const DeviceEvent& device : record.devices) {
        xml.openElement("device");
        writeDeviceAttributes(device, xml);
        // Port names are keyed by device address; a device without one gets no "comPortName"
        // attribute.
        const auto port = record.comPortNames.find(device.address);
        if (port != record.comPortNames.end()) {
            setText(xml, "comPortName", port->second);
        }
        // The key comes from the server's qualified name and the device together, the same key
        // LIST applies.
        xml.attribute("autoUse", autoUseKeyName(applyingAutoUseKey(app, server, device)));
        xml.closeElement();
    }
    xml.closeElement();
}

size_t expectedBytes(const ServerRegistry& registry) {
    // One server's worth to start with, for the "state" element that wraps everything.
    size_t bytes = kExpectedBytesPerServer;
    for (const auto& entry : registry) {
        // Two servers with 3 and 0 devices: 2048 + (2048 + 3072) + 2048 = 9216 bytes.
        bytes += kExpectedBytesPerServer + entry.second.devices.size() * kExpectedBytesPerDevice;
    }
    return bytes;
}

}  // namespace

wxString connectedTimeText(uint32_t stamp) {
    std::tm parts{};
    std::time_t origin = 0;
    if (localClockOrigin(origin)) {
        // At UTC+1, stamp 3600 (01:00 local on 1 January 1970) gives -3600 + 3600 = 0, which
        // localtime_r shows as 01:00 again, now with the zone's rules of that date applied.
        const std::time_t instant = origin + static_cast<std::time_t>(stamp);
        localtime_r(&instant, &parts);
    } else {
        // No zone information at all: the stamp is local time already.
        const std::time_t local = static_cast<std::time_t>(stamp);
        // gmtime_r applies no offset, so the stamp's fields come out as they were counted.
        gmtime_r(&local, &parts);
    }
    char text[32] = {};
    // The format takes 19 characters plus the terminator, well within 32.
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    return wxString::FromAscii(text);
}

void writeConnectionAttributes(const ConnectionEvent& connection, XmlReportWriter& xml) {
    setUnsigned(xml, "connectionId", connection.connectionId);
    setFlag(xml, "secure", connection.secure);
    setUnsigned(xml, "serverMajor", connection.serverMajor);
    setUnsigned(xml, "serverMinor", connection.serverMinor);
    setUnsigned(xml, "serverRevision", connection.serverRevision);
    setFlag(xml, "remoteAdmin", connection.remoteAdmin);
    setText(xml, "serverName", connection.serverName);
    setText(xml, "interfaceName", connection.interfaceName);
    setText(xml, "hostname", connection.hostname);
    setText(xml, "serverSerial", connection.serverSerial);
    setSigned(xml, "state", connection.state);
    setText(xml, "connectedTime", connectedTimeText(connection.connectedTime));
    setText(xml, "host", connection.host);
    setSigned(xml, "port", connection.port);
    setFlag(xml, "error", connection.error);
    // The 16 bytes of the connection's identifier, base64-encoded as they are held.
    setBase64(xml, "uuid", connection.uuid);
    setBase64(xml, "transportId", connection.transportId);
    setFlag(xml, "farReachEnabled", connection.farReachEnabled);
    setFlag(xml, "farReachAvailable", connection.farReachAvailable);
    setBase64(xml, "farReachId", connection.farReachId);
    setBase64LittleEndian(xml, "farReachPin", connection.farReachPin);
    setUnsigned(xml, "farReachAuthorized", connection.farReachAuthorized);
}

void writeDeviceAttributes(const DeviceEvent& device, XmlReportWriter& xml) {
    setText(xml, "vendor", device.vendor);
    setText(xml, "product", device.product);
    setUnsigned(xml, "idVendor", device.idVendor);
    setUnsigned(xml, "idProduct", device.idProduct);
    setUnsigned(xml, "address", device.address);
    setUnsigned(xml, "connectionId", device.connectionId);
    setUnsigned(xml, "state", device.state);
    setText(xml, "serverSerial", device.serverSerial);
    setText(xml, "serverName", device.serverName);
    setText(xml, "serverInterfaceName", device.serverInterfaceName);
    setText(xml, "deviceSerial", device.deviceSerial);
    setBase64(xml, "connectionUUID", device.connectionUUID);
    setBase64(xml, "boundConnectionUUID", device.boundConnectionUUID);
    setBase64LittleEndian(xml, "boundConnectionIp", device.boundConnectionIp);
    setBase64(xml, "boundConnectionIp6", device.boundConnectionIp6);
    setText(xml, "boundClientHostname", device.boundClientHostname);
    setText(xml, "nickname", device.nickname);
    setText(xml, "clientId", device.clientId);
    setUnsigned(xml, "numConfigurations", device.numConfigurations);
    setUnsigned(xml, "numInterfacesInFirstConfiguration", device.numInterfacesInFirstConfiguration);
    setUnsigned(xml, "firstInterfaceClass", device.firstInterfaceClass);
    setUnsigned(xml, "firstInterfaceSubClass", device.firstInterfaceSubClass);
    setUnsigned(xml, "firstInterfaceProtocol", device.firstInterfaceProtocol);
    setFlag(xml, "hideClientInfo", device.hideClientInfo);
}

std::string clientStateXml(Application& app, const ServerRegistry& registry) {
    XmlReportWriter xml(expectedBytes(registry));
    xml.openElement("state");
    for (const auto& entry : registry) {
        writeServer(app, entry.second, xml);
    }
    xml.closeElement();
    return xml.take();
}

std::string buildClientStateXml(Application& app) {
    std::string text;
    // The registry is only valid inside the callback, so the finished text is copied out to `text`
    // there.
    app.readServers([&](const ServerRegistry& registry) { text = clientStateXml(app, registry); });
    return text;
}

}  // namespace kt
