// Payloads that name a device on a server (by address and connection id, or by vendor and
// product id).
#pragma once

#include <cstdint>

#include "foundation/payloads/serializable_payload.h"

namespace kt {

class QualifiedAddressPayload : public SerializablePayload {
  public:
    wxString serialize(int eventId) const override;
    bool deserialize(const wxString& xml) override;

    uint32_t address = 0;
    uint16_t connectionId = 0;
};

class SetDeviceNicknamePayload : public SerializablePayload {
  public:
    wxString serialize(int eventId) const override;
    bool deserialize(const wxString& xml) override;

    uint32_t address = 0;
    uint16_t connectionId = 0;
    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
    wxString deviceSerial;
    wxString nickname;
};

class IgnoreDevicePayload : public SerializablePayload {
  public:
    wxString serialize(int eventId) const override;
    bool deserialize(const wxString& xml) override;

    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
    uint16_t connectionId = 0;
    wxString deviceSerial;
    bool qualifyBySerial = false;  // false: every device with this vendor and product id
};

class ToggleAutoUsePayload : public SerializablePayload {
  public:
    wxString serialize(int eventId) const override;
    bool deserialize(const wxString& xml) override;

    wxString serverSerial;
    wxString serverName;
    wxString serverInterfaceName;
    uint16_t idProduct = 0;
    uint16_t idVendor = 0;
    uint32_t address = 0;
    uint16_t connectionId = 0;
    uint8_t state = 0;  // the device's state bits as its server last reported them
};

class AddressConnIdStringPayload : public SerializablePayload {
  public:
    AddressConnIdStringPayload() = default;
    AddressConnIdStringPayload(uint32_t address, uint16_t connectionId, const wxString& string)
        : address(address), connectionId(connectionId), string(string) {}

    wxString serialize(int eventId) const override;
    bool deserialize(const wxString& xml) override;

    uint32_t address = 0;
    uint16_t connectionId = 0;
    wxString string;
};

}  // namespace kt
