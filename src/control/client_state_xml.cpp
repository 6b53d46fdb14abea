#include "control/client_state_xml.h"

#include <wx/base64.h>

#include <array>
#include <ctime>

#include "control/auto_use_keys.h"
#include "control/xml_attribute_text.h"

namespace kt {

namespace {

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;

void setText(XMLElement* element, const char* name, const wxString& value) {
    element->SetAttribute(name, xmlAttributeText(value).c_str());
}

void setFlag(XMLElement* element, const char* name, bool value) {
    element->SetAttribute(name, value ? "true" : "false");
}

void setUnsigned(XMLElement* element, const char* name, unsigned value) {
    element->SetAttribute(name, value);
}

void setSigned(XMLElement* element, const char* name, int value) {
    element->SetAttribute(name, value);
}

void setBase64(XMLElement* element, const char* name, const uint8_t* bytes, size_t size) {
    element->SetAttribute(name, wxBase64Encode(bytes, size).utf8_str().data());
}

void setBase64(XMLElement* element, const char* name, const Bytes16& bytes) {
    setBase64(element, name, bytes.data(), bytes.size());
}

// A 32-bit field in the byte order the server sent it in (its little-endian load).
void setBase64LittleEndian(XMLElement* element, const char* name, uint32_t value) {
    const std::array<uint8_t, 4> bytes = {
        static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
        static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    setBase64(element, name, bytes.data(), bytes.size());
}

// The instant at which local clocks showed 1970-01-01 00:00:00: where the connections' clock
// counts from. (Its own computation starts from 5 January, which keeps mktime away from negative
// results, and takes the four days off again; this does the same.)
bool localClockOrigin(std::time_t& origin) {
    std::tm fifthOfJanuary{};
    fifthOfJanuary.tm_year = 70;
    fifthOfJanuary.tm_mday = 5;
    fifthOfJanuary.tm_isdst = -1;
    const std::time_t fifth = std::mktime(&fifthOfJanuary);
    if (fifth == static_cast<std::time_t>(-1)) {
        return false;
    }
    origin = fifth - 4 * 24 * 60 * 60;
    return true;
}

XMLElement* serverElement(Application& app, const ServerRegistry::ConnectionState& record,
                          XMLDocument& document) {
    const wxString server = app.qualifiedServerName(record);
    XMLElement* element = document.NewElement("server");
    XMLElement* connection = writeConnectionElement(record.connection, document);
    setText(connection, "ip", app.getConnectionIpAsString(record.connection.connectionId));
    element->InsertEndChild(connection);
    for (const DeviceEvent& device : record.devices) {
        XMLElement* deviceElement = writeDeviceElement(device, document);
        const auto port = record.comPortNames.find(device.address);
        if (port != record.comPortNames.end()) {
            setText(deviceElement, "comPortName", port->second);
        }
        deviceElement->SetAttribute("autoUse",
                                    autoUseKeyName(applyingAutoUseKey(app, server, device)));
        element->InsertEndChild(deviceElement);
    }
    return element;
}

}  // namespace

wxString connectedTimeText(uint32_t stamp) {
    std::tm parts{};
    std::time_t origin = 0;
    if (localClockOrigin(origin)) {
        const std::time_t instant = origin + static_cast<std::time_t>(stamp);
        localtime_r(&instant, &parts);
    } else {
        // No zone information at all: the stamp is local time already.
        const std::time_t local = static_cast<std::time_t>(stamp);
        gmtime_r(&local, &parts);
    }
    char text[32] = {};
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    return wxString::FromAscii(text);
}

XMLElement* writeConnectionElement(const ConnectionEvent& connection, XMLDocument& document) {
    XMLElement* element = document.NewElement("connection");
    setUnsigned(element, "connectionId", connection.connectionId);
    setFlag(element, "secure", connection.secure);
    setUnsigned(element, "serverMajor", connection.serverMajor);
    setUnsigned(element, "serverMinor", connection.serverMinor);
    setUnsigned(element, "serverRevision", connection.serverRevision);
    setFlag(element, "remoteAdmin", connection.remoteAdmin);
    setText(element, "serverName", connection.serverName);
    setText(element, "interfaceName", connection.interfaceName);
    setText(element, "hostname", connection.hostname);
    setText(element, "serverSerial", connection.serverSerial);
    setSigned(element, "state", connection.state);
    setText(element, "connectedTime", connectedTimeText(connection.connectedTime));
    setText(element, "host", connection.host);
    setSigned(element, "port", connection.port);
    setFlag(element, "error", connection.error);
    setBase64(element, "uuid", connection.uuid);
    setBase64(element, "transportId", connection.transportId);
    setFlag(element, "farReachEnabled", connection.farReachEnabled);
    setFlag(element, "farReachAvailable", connection.farReachAvailable);
    setBase64(element, "farReachId", connection.farReachId);
    setBase64LittleEndian(element, "farReachPin", connection.farReachPin);
    setUnsigned(element, "farReachAuthorized", connection.farReachAuthorized);
    return element;
}

XMLElement* writeDeviceElement(const DeviceEvent& device, XMLDocument& document) {
    XMLElement* element = document.NewElement("device");
    setText(element, "vendor", device.vendor);
    setText(element, "product", device.product);
    setUnsigned(element, "idVendor", device.idVendor);
    setUnsigned(element, "idProduct", device.idProduct);
    setUnsigned(element, "address", device.address);
    setUnsigned(element, "connectionId", device.connectionId);
    setUnsigned(element, "state", device.state);
    setText(element, "serverSerial", device.serverSerial);
    setText(element, "serverName", device.serverName);
    setText(element, "serverInterfaceName", device.serverInterfaceName);
    setText(element, "deviceSerial", device.deviceSerial);
    setBase64(element, "connectionUUID", device.connectionUUID);
    setBase64(element, "boundConnectionUUID", device.boundConnectionUUID);
    setBase64LittleEndian(element, "boundConnectionIp", device.boundConnectionIp);
    setBase64(element, "boundConnectionIp6", device.boundConnectionIp6);
    setText(element, "boundClientHostname", device.boundClientHostname);
    setText(element, "nickname", device.nickname);
    setText(element, "clientId", device.clientId);
    setUnsigned(element, "numConfigurations", device.numConfigurations);
    setUnsigned(element, "numInterfacesInFirstConfiguration",
                device.numInterfacesInFirstConfiguration);
    setUnsigned(element, "firstInterfaceClass", device.firstInterfaceClass);
    setUnsigned(element, "firstInterfaceSubClass", device.firstInterfaceSubClass);
    setUnsigned(element, "firstInterfaceProtocol", device.firstInterfaceProtocol);
    setFlag(element, "hideClientInfo", device.hideClientInfo);
    return element;
}

wxString clientStateXml(Application& app, const ServerRegistry& registry) {
    XMLDocument document;
    XMLElement* state = document.NewElement("state");
    document.InsertEndChild(state);
    for (const auto& entry : registry) {
        state->InsertEndChild(serverElement(app, entry.second, document));
    }
    const std::string text = xmlDocumentText(document);
    return wxString::FromUTF8(text.data(), text.size());
}

wxString buildClientStateXml(Application& app) {
    wxString text;
    app.readServers([&](const ServerRegistry& registry) { text = clientStateXml(app, registry); });
    return text;
}

}  // namespace kt
