// Requests and acknowledgements about one device, named by address and connection id.
#pragma once

#include <wx/object.h>

#include <cstdint>

namespace kt {

// ID_BIND_ACK.
struct BindAckEvent : public wxObject {
    uint32_t address = 0;
    uint16_t connectionId = 0;
    int32_t result = 0;  // 0 bound, otherwise a failure code
};

// ID_UNBIND_ACK.
struct UnbindAckEvent : public wxObject {
    uint32_t address = 0;
    uint16_t connectionId = 0;
    int32_t status = 0;  // the server's status
};

// ID_PORT_POWER_CONTROL.
struct PortPowerControlPayload : public wxObject {
    uint32_t address = 0;
    uint16_t connectionId = 0;
    bool on = false;
};

// ID_REQUEST_DEVICE_PASSWORD.
struct RequestDevicePasswordPayload : public wxObject {
    uint32_t address = 0;
    uint16_t connectionId = 0;
    bool result7 = false;  // the bind answer asking for it had result 7 (else 6)
};

// ID_GET_TIME_IN_USE_ACK: the server's two values in payload order, uninterpreted.
struct GetTimeInUseAckPayload : public wxObject {
    uint32_t address = 0;
    uint16_t connectionId = 0;
    int32_t value1 = 0;
    int32_t value2 = 0;
};

}  // namespace kt
