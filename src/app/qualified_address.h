// A device named by its address on a server and its server's connection, as the use, release and
// port requests carry it.
#pragma once

#include <cstdint>

#include "foundation/payloads/device_payloads.h"

namespace kt {

inline QualifiedAddressPayload qualifiedAddress(uint32_t address, uint16_t connectionId) {
    QualifiedAddressPayload device;
    device.address = address;
    device.connectionId = connectionId;
    return device;
}

}  // namespace kt
