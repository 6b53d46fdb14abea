// What the driver reads of a server's MSG_BIND_ACK: s32 status at 33, the speed byte at 37, the
// 18-byte device descriptor at 38, the configuration descriptors (a 65,535-byte area) at 56 and
// the device's NUL-terminated name at 65,591. Every read stays inside the message; the name is
// bounded and decoded as every server text is (see link/server_message_readers.h).
//
// Plain values; any thread.
#pragma once

#include <wx/string.h>

#include <array>
#include <cstdint>
#include <vector>

#include "link/message.h"

namespace kt {

constexpr size_t kBindAckStatusOffset = 33;
constexpr size_t kBindAckSpeedOffset = 37;
constexpr size_t kBindAckDeviceDescriptorOffset = 38;
constexpr size_t kBindAckConfigurationsOffset = 56;
constexpr size_t kBindAckConfigurationsSize = 65535;
constexpr size_t kBindAckNameOffset = kBindAckConfigurationsOffset + kBindAckConfigurationsSize;

// The kernel's USB speed codes as vhci_hcd's attach file takes them.
constexpr uint32_t kSpeedCodeLow = 1;
constexpr uint32_t kSpeedCodeFull = 2;
constexpr uint32_t kSpeedCodeHigh = 3;
constexpr uint32_t kSpeedCodeSuper = 5;

struct BindAck {
    uint32_t address = 0;
    uint8_t speed = 0;  // 0 low, 1 full, 2 high, 3 super; anything else counts as super
    std::array<uint8_t, 18> deviceDescriptor{};
    // The configuration bytes the message carries (at most 65,535); what it lacks counts as 0.
    std::vector<uint8_t> configurations;
    wxString name;  // the server's name for the device; "device <address>" when it sent none

    uint32_t speedCode() const;
};

// False when the message is too short to hold the speed and the device descriptor.
bool readBindAck(const Message& message, BindAck& ack);

}  // namespace kt
