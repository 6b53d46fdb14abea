/*
 * Gives the server payloads their XML form, the same way the device payloads do. serialize writes
 * eventId and then each field as a named attribute through PayloadXmlWriter. deserialize reloads
 * the text with PayloadXmlReader and reads each field back by name, returning false only when the
 * text does not load.
 */
#include "foundation/payloads/server_payloads.h"

#include "foundation/payloads/payload_xml.h"

namespace kt {

wxString StringPayload::serialize(int eventId) const {
    return PayloadXmlWriter("StringPayload", eventId).text("string", string).finish();
}

bool StringPayload::deserialize(const wxString& xml) {
    PayloadXmlReader reader;
    if (!reader.load(xml)) {
        return false;
    }
    string = reader.text("string");
    return true;
}

wxString RenameServerPayload::serialize(int eventId) const {
    return PayloadXmlWriter("RenameServerPayload", eventId)
        .text("serverSerial", serverSerial)
        .text("serverName", serverName)
        .finish();
}

bool RenameServerPayload::deserialize(const wxString& xml) {
    PayloadXmlReader reader;
    if (!reader.load(xml)) {
        return false;
    }
    serverSerial = reader.text("serverSerial");
    serverName = reader.text("serverName");
    return true;
}

wxString ReversePayload::serialize(int eventId) const {
    return PayloadXmlWriter("ReversePayload", eventId)
        .text("serverSerial", serverSerial)
        .text("clientHost", clientHost)
        .unsignedNumber("clientPort", static_cast<uint32_t>(clientPort))
        .finish();
}

bool ReversePayload::deserialize(const wxString& xml) {
    PayloadXmlReader reader;
    if (!reader.load(xml)) {
        return false;
    }
    serverSerial = reader.text("serverSerial");
    clientHost = reader.text("clientHost");
    clientPort = reader.i32("clientPort");  // low 32 bits: "4294967295" reads back as -1
    return true;
}

wxString HostPortPayload::serialize(int eventId) const {
    return PayloadXmlWriter("HostPortPayload", eventId)
        .text("host", host)
        .signedNumber("port", port)
        .finish();
}

bool HostPortPayload::deserialize(const wxString& xml) {
    PayloadXmlReader reader;
    if (!reader.load(xml)) {
        return false;
    }
    host = reader.text("host");
    // i32 keeps the low 32 bits, so "4294967296" reads as port 0; there is no check against the
    // 0–65535 port range.
    port = reader.i32("port");
    return true;
}

// The form puts serverSerial before on, unlike the declaration.
wxString ToggleFarReachPayload::serialize(int eventId) const {
    return PayloadXmlWriter("ToggleFarReachPayload", eventId)
        .text("serverSerial", serverSerial)
        .flag("on", on)
        .finish();
}

bool ToggleFarReachPayload::deserialize(const wxString& xml) {
    PayloadXmlReader reader;
    if (!reader.load(xml)) {
        return false;
    }
    serverSerial = reader.text("serverSerial");
    // Only the exact text "true" turns the flag on.
    on = reader.flag("on");
    return true;
}

}  // namespace kt
