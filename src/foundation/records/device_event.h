// One device as a server describes it (payload of ID_DEVICE_INFO).
#pragma once

#include <wx/object.h>
#include <wx/string.h>

#include <cstdint>

#include "foundation/records/bytes16.h"

namespace kt {

// Field order follows the device description; fill it with care.
struct DeviceEvent : public wxObject {
    static constexpr uint8_t kStatePresent = 1;
    static constexpr uint8_t kStateInUse = 2;

    wxString vendor;
    wxString product;
    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
    uint32_t address = 0;
    uint16_t connectionId = 0;
    uint8_t state = 0;  // bits 0 (present) and 1 (in use) of the server's state byte only
    wxString serverSerial;
    wxString serverName;
    wxString serverInterfaceName;
    wxString deviceSerial;  // empty when the description is too short to hold it
    Bytes16 connectionUUID{};
    Bytes16 boundConnectionUUID{};  // equals connectionUUID when this client uses the device
    uint32_t boundConnectionIp = 0;
    Bytes16 boundConnectionIp6{};
    wxString boundClientHostname;
    wxString nickname;
    wxString clientId;
    uint8_t numConfigurations = 0;
    uint8_t numInterfacesInFirstConfiguration = 0;
    uint8_t firstInterfaceClass = 0;
    uint8_t firstInterfaceSubClass = 0;
    uint8_t firstInterfaceProtocol = 0;
    bool hideClientInfo = false;

    // In use, and by this client's connection. Equal UUIDs alone are not enough: a hello without
    // a UUID leaves both all zero on every free device.
    bool isUsedByThisClient() const {
        return (state & kStateInUse) != 0 && boundConnectionUUID == connectionUUID;
    }
};

}  // namespace kt
