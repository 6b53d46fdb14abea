/*
 * Gives each device payload class its XML form: serialize stamps the event id and writes every
 * field as one attribute through PayloadXmlWriter, and deserialize loads the text with
 * PayloadXmlReader and reads the same attributes back by name. Reading goes by name, so the order
 * of the writes only shapes the text. A missing attribute reads as 0 or empty and does not fail.
 * Each deserialize returns false with the fields untouched only when load fails; after a
 * successful load it overwrites every field.
 */
#include "foundation/payloads/device_payloads.h"

#include "foundation/payloads/payload_xml.h"

namespace kt {

wxString QualifiedAddressPayload::serialize(int eventId) const {
    // eventId always comes first, pushed by the writer's constructor; the attributes below follow
    // in call order.
    return PayloadXmlWriter("QualifiedAddressPayload", eventId)
        .unsignedNumber("address", address)
        .unsignedNumber("connectionId", connectionId)
        .finish();
}

bool QualifiedAddressPayload::deserialize(const wxString& xml) {
    PayloadXmlReader reader;
    if (!reader.load(xml)) {
        return false;
    }
    // readUnsigned32 turns a value past 4294967295 into 0 and does not wrap it, unlike the u16
    // fields, which keep the low 16 bits: "65537" gives connectionId 1.
    address = reader.u32("address");
    connectionId = reader.u16("connectionId");
    return true;
}

wxString SetDeviceNicknamePayload::serialize(int eventId) const {
    return PayloadXmlWriter("SetDeviceNicknamePayload", eventId)
        .unsignedNumber("address", address)
        .unsignedNumber("connectionId", connectionId)
        .unsignedNumber("idVendor", idVendor)
        .unsignedNumber("idProduct", idProduct)
        .text("deviceSerial", deviceSerial)
        .text("nickname", nickname)
        .finish();
}

bool SetDeviceNicknamePayload::deserialize(const wxString& xml) {
    PayloadXmlReader reader;
    if (!reader.load(xml)) {
        return false;
    }
    address = reader.u32("address");
    connectionId = reader.u16("connectionId");
    idVendor = reader.u16("idVendor");
    idProduct = reader.u16("idProduct");
    // Text that is not valid UTF-8 reads as an empty serial and does not make deserialize fail.
    deviceSerial = reader.text("deviceSerial");
    nickname = reader.text("nickname");
    return true;
}

wxString IgnoreDevicePayload::serialize(int eventId) const {
    return PayloadXmlWriter("IgnoreDevicePayload", eventId)
        .unsignedNumber("idVendor", idVendor)
        .unsignedNumber("idProduct", idProduct)
        .unsignedNumber("connectionId", connectionId)
        .text("deviceSerial", deviceSerial)
        .flag("qualifyBySerial", qualifyBySerial)
        .finish();
}

bool IgnoreDevicePayload::deserialize(const wxString& xml) {
    PayloadXmlReader reader;
    if (!reader.load(xml)) {
        return false;
    }
    idVendor = reader.u16("idVendor");
    idProduct = reader.u16("idProduct");
    connectionId = reader.u16("connectionId");
    deviceSerial = reader.text("deviceSerial");
    // Only the exact text "true" sets the flag; "TRUE", "1" or an absent attribute all read as
    // false.
    qualifyBySerial = reader.flag("qualifyBySerial");
    return true;
}

// idProduct comes before idVendor in this form.
wxString ToggleAutoUsePayload::serialize(int eventId) const {
    return PayloadXmlWriter("ToggleAutoUsePayload", eventId)
        .text("serverSerial", serverSerial)
        .text("serverName", serverName)
        .text("serverInterfaceName", serverInterfaceName)
        .unsignedNumber("idProduct", idProduct)
        .unsignedNumber("idVendor", idVendor)
        .unsignedNumber("address", address)
        .unsignedNumber("connectionId", connectionId)
        .unsignedNumber("state", state)
        .finish();
}

bool ToggleAutoUsePayload::deserialize(const wxString& xml) {
    PayloadXmlReader reader;
    if (!reader.load(xml)) {
        return false;
    }
    serverSerial = reader.text("serverSerial");
    serverName = reader.text("serverName");
    serverInterfaceName = reader.text("serverInterfaceName");
    idProduct = reader.u16("idProduct");
    idVendor = reader.u16("idVendor");
    address = reader.u32("address");
    connectionId = reader.u16("connectionId");
    // u8 keeps the low 8 bits of the decimal value, so "257" reads as state 1 and "-1" as 255.
    state = reader.u8("state");
    return true;
}

wxString AddressConnIdStringPayload::serialize(int eventId) const {
    return PayloadXmlWriter("AddressConnIdStringPayload", eventId)
        .unsignedNumber("address", address)
        .unsignedNumber("connectionId", connectionId)
        .text("string", string)
        .finish();
}

bool AddressConnIdStringPayload::deserialize(const wxString& xml) {
    PayloadXmlReader reader;
    if (!reader.load(xml)) {
        return false;
    }
    address = reader.u32("address");
    connectionId = reader.u16("connectionId");
    // Like every field here, an absent "string" attribute leaves it empty while deserialize still
    // returns true.
    string = reader.text("string");
    return true;
}

}  // namespace kt
