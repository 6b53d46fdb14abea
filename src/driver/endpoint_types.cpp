/*
 * Finds an endpoint's transfer type by walking a concatenation of configuration descriptors.
 * findConfiguration() steps from one configuration to the next by wTotalLength and clamps the
 * chosen one to the bytes given. findEndpointType() then walks that span descriptor by descriptor
 * for the endpoint address.
 */
#include "driver/endpoint_types.h"

#include "driver/transfer_messages.h"

namespace kt {

namespace {

constexpr size_t kConfigurationDescriptorSize = 9;
constexpr uint8_t kEndpointDescriptorType = 5;
constexpr size_t kEndpointDescriptorMinimum = 4;  // up to bmAttributes

uint8_t typeCode(uint8_t bmAttributes) {
    // The low two bits are the transfer type: 1 isochronous, 2 bulk, while 0 (control) and 3
    // (interrupt) both give the interrupt code.
    switch (bmAttributes & 3) {
        case 1:
            return kEndpointIsochronous;
        case 2:
            return kEndpointBulk;
        default:  // control and interrupt
            return kEndpointInterrupt;
    }
}

// The [start, end) span of the configuration with that value; false when there is none.
bool findConfiguration(const uint8_t* bytes, size_t size, uint32_t value, size_t& start,
                       size_t& end) {
    size_t pos = 0;
    while (pos + kConfigurationDescriptorSize <= size) {
        // wTotalLength is little-endian in bytes 2 and 3; bytes 0x20, 0x00 give 32.
        const size_t total = static_cast<size_t>(bytes[pos + 2]) | (bytes[pos + 3] << 8);
        if (total < kConfigurationDescriptorSize) {
            return false;  // malformed: it would not even hold itself
        }
        if (bytes[pos + 5] == value) {
            start = pos;
            // A truncated copy is clamped: a configuration at 0 claiming 32 bytes when only 20
            // were sent ends at 20.
            end = pos + total < size ? pos + total : size;
            return true;
        }
        pos += total;
    }
    return false;
}

}  // namespace

bool findEndpointType(const uint8_t* configurations, size_t size, uint32_t configurationValue,
                      uint8_t endpointAddress, uint8_t& type) {
    size_t start = 0;
    size_t end = 0;
    if (!findConfiguration(configurations, size, configurationValue, start, end)) {
        return false;
    }
    // pos + 2 <= end keeps bLength and bDescriptorType readable; the address and attributes are
    // read only once the next check shows four bytes fit.
    for (size_t pos = start + kConfigurationDescriptorSize; pos + 2 <= end;) {
        const size_t length = configurations[pos];
        // A zero bLength would never advance pos, so the walk stops here.
        if (length == 0) {
            return false;
        }
        if (configurations[pos + 1] == kEndpointDescriptorType &&
            length >= kEndpointDescriptorMinimum && pos + kEndpointDescriptorMinimum <= end &&
            configurations[pos + 2] == endpointAddress) {
            type = typeCode(configurations[pos + 3]);
            return true;
        }
        pos += length;
    }
    return false;
}

}  // namespace kt
