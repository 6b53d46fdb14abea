// The USB/IP protocol as the Linux kernel's vhci_hcd speaks it on an attached device socket:
// 48-byte headers of big-endian 32-bit words (the 8 setup bytes excepted, which travel in USB
// order), CMD_SUBMIT and CMD_UNLINK from the kernel, RET_SUBMIT and RET_UNLINK to it, and the
// 16-byte isochronous packet descriptors that follow a request's or a reply's data.
//
// Plain values and byte conversions; no state, any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kt {

constexpr size_t kUsbipHeaderSize = 48;
constexpr size_t kIsoPacketDescriptorSize = 16;
// vhci_hcd never sends more packets in one request (USBIP_MAX_ISO_PACKETS).
constexpr uint32_t kMaxIsoPackets = 1024;

enum UsbipCommand : uint32_t {
    USBIP_CMD_SUBMIT = 1,
    USBIP_CMD_UNLINK = 2,
    USBIP_RET_SUBMIT = 3,
    USBIP_RET_UNLINK = 4,
};

constexpr uint32_t kUsbipDirectionOut = 0;
constexpr uint32_t kUsbipDirectionIn = 1;

// Error statuses the bridge itself answers with (negative errno values, as the kernel uses them).
constexpr int32_t kStatusNoMemory = -12;       // -ENOMEM
constexpr int32_t kStatusStall = -32;          // -EPIPE
constexpr int32_t kStatusProtocolError = -71;  // -EPROTO
constexpr int32_t kStatusUnlinked = -104;      // -ECONNRESET

// A request header in host order. Words 5 to 9 mean different things per command.
struct UsbipHeader {
    uint32_t command = 0;
    uint32_t seqnum = 0;
    uint32_t devid = 0;
    uint32_t direction = 0;
    uint32_t ep = 0;
    uint32_t word5 = 0;  // CMD_SUBMIT: transfer_flags; CMD_UNLINK: seqnum of the request to unlink
    uint32_t transferBufferLength = 0;
    uint32_t startFrame = 0;
    uint32_t numberOfPackets = 0;
    uint32_t interval = 0;
    uint8_t setup[8] = {};  // as sent (USB order)

    uint32_t transferFlags() const { return word5; }
    uint32_t unlinkSeqnum() const { return word5; }
    // The USB endpoint address: direction in bit 7, number in bits 0 to 3.
    uint8_t endpointAddress() const {
        return static_cast<uint8_t>(((direction & 1) << 7) | (ep & 0x0F));
    }
    bool isIn() const { return direction == kUsbipDirectionIn; }
};

// `bytes` holds kUsbipHeaderSize bytes.
UsbipHeader decodeUsbipHeader(const uint8_t* bytes);
void encodeUsbipHeader(const UsbipHeader& header, uint8_t* bytes);

// RET_SUBMIT's fields (command 3); the 8 bytes after them are zero.
struct RetSubmit {
    uint32_t seqnum = 0;
    uint32_t devid = 0;
    uint32_t direction = 0;
    uint32_t ep = 0;
    int32_t status = 0;
    uint32_t actualLength = 0;
    uint32_t startFrame = 0;
    uint32_t numberOfPackets = 0;
    uint32_t errorCount = 0;
};
void encodeRetSubmit(const RetSubmit& reply, uint8_t* bytes);

// RET_UNLINK (command 4): the unlink command's own seqnum and devid, the unlinked request's
// direction and endpoint, the status, then 24 zero bytes.
void encodeRetUnlink(uint32_t seqnum, uint32_t devid, uint32_t direction, uint32_t ep,
                     int32_t status, uint8_t* bytes);

struct IsoPacketDescriptor {
    uint32_t offset = 0;
    uint32_t length = 0;
    uint32_t actualLength = 0;
    int32_t status = 0;
};
// `bytes` holds kIsoPacketDescriptorSize bytes.
IsoPacketDescriptor decodeIsoPacketDescriptor(const uint8_t* bytes);
void encodeIsoPacketDescriptor(const IsoPacketDescriptor& descriptor, uint8_t* bytes);

inline uint32_t loadBE32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
inline void storeBE32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

}  // namespace kt
