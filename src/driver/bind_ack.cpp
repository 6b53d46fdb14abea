/*
 * Decodes a server's bind acknowledgement into a BindAck and maps its speed byte to a kernel speed
 * code. readBindAck checks the length once against the configuration offset and copies the fixed
 * fields. It then takes as much of the configuration area as the message holds. It reads the name
 * only when bytes lie past that area, and otherwise builds one from the device address.
 */
#include "driver/bind_ack.h"

#include <wx/log.h>

#include <algorithm>
#include <cstring>

#include "link/server_message_readers.h"

namespace kt {

// Every speed byte above 2 maps to the super-speed code, so bytes of 3 and of 200 both yield 5.
uint32_t BindAck::speedCode() const {
    switch (speed) {
        case 0:
            return kSpeedCodeLow;
        case 1:
            return kSpeedCodeFull;
        case 2:
            return kSpeedCodeHigh;
        default:
            return kSpeedCodeSuper;
    }
}

bool readBindAck(const Message& message, BindAck& ack) {
    // A 56-byte message passes: its configuration area is empty, no name is read, and the name
    // becomes the fallback.
    if (message.empty() || message.size() < kBindAckConfigurationsOffset) {
        return false;
    }
    const uint8_t* bytes = message.data();
    const size_t size = message.size();
    ack.address = message.deviceAddress();
    ack.speed = bytes[kBindAckSpeedOffset];
    std::memcpy(ack.deviceDescriptor.data(), bytes + kBindAckDeviceDescriptorOffset,
                ack.deviceDescriptor.size());
    // A 100-byte message keeps 44 configuration bytes; only messages of at least 65,591 bytes keep
    // all 65,535.
    const size_t configurationBytes =
        std::min(size - kBindAckConfigurationsOffset, kBindAckConfigurationsSize);
    ack.configurations.assign(bytes + kBindAckConfigurationsOffset,
                              bytes + kBindAckConfigurationsOffset + configurationBytes);
    ack.name.clear();
    if (size > kBindAckNameOffset) {
        const ServerText name =
            readServerText(bytes + kBindAckNameOffset, size - kBindAckNameOffset);
        if (name.cut()) {
            wxLogWarning(
                "The server's name for device %u is %zu bytes long; only its first %zu "
                "bytes are kept",
                static_cast<unsigned>(ack.address), name.sentBytes, name.keptBytes);
        }
        ack.name = name.text;
    }
    if (ack.name.empty()) {
        ack.name = wxString::Format("device %u", static_cast<unsigned>(ack.address));
    }
    return true;
}

}  // namespace kt
