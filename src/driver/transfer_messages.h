// The messages that carry a device's USB traffic between the client driver and a server: the
// transfer requests built from the kernel's USB/IP requests, the local acknowledgements, and the
// offsets at which the driver reads the server's acknowledgements. Offsets count from the start of
// the message (the payload begins at 33); every integer is little-endian.
//
// The builders return a message whose data area (OUT data, isochronous packet table) is zeroed
// and still to be filled by the caller, so that a request's OUT data can be read from the device
// socket straight into the message. An empty message means the memory could not be had.
//
// Plain functions; any thread.
#pragma once

#include <cstdint>

#include "link/message.h"

namespace kt {

// What the server calls the kind of a non-control endpoint.
enum EndpointTypeCode : uint8_t {
    kEndpointIsochronous = 0,
    kEndpointInterrupt = 1,  // also a control-type endpoint other than endpoint 0
    kEndpointBulk = 3,
};

// transferParam of MSG_CTRL_TRANSFER and MSG_BULK_INT_TRANSFER.
constexpr uint32_t kTransferParam = 3000;

// MSG_CTRL_TRANSFER: reserved u32, u32 flags, setup[8], OUT data.
constexpr size_t kCtrlFlagsOffset = 37;
constexpr size_t kCtrlSetupOffset = 41;
constexpr size_t kCtrlDataOffset = 49;
// MSG_CTRL_TRANSFER_ACK: setup echo[8], s32 status, u32 actual length, IN data.
constexpr size_t kCtrlAckStatusOffset = 41;
constexpr size_t kCtrlAckLengthOffset = 45;
constexpr size_t kCtrlAckDataOffset = 49;

// MSG_BULK_INT_TRANSFER: u32 endpoint, u8 flags, u32 endpoint type, u32 length, OUT data.
constexpr size_t kBulkEndpointOffset = 33;
constexpr size_t kBulkFlagsOffset = 37;
constexpr size_t kBulkTypeOffset = 38;
constexpr size_t kBulkLengthOffset = 42;
constexpr size_t kBulkDataOffset = 46;
// MSG_BULK_INT_TRANSFER_ACK: s32 result (bytes transferred, or a negative status), IN data.
constexpr size_t kBulkAckResultOffset = 33;
constexpr size_t kBulkAckDataOffset = 37;

// MSG_CLEAR_HALT, MSG_ABORT_ENDPOINT: u32 endpoint. Their acks and the local acks: s32 status.
constexpr size_t kEndpointWordOffset = 33;
constexpr size_t kStatusWordOffset = 33;

// MSG_ISO_TRANSFER: u32 endpoint, u8 flags, u32 length, u32 start frame, u32 packet count, per
// packet {u32 length, u32 0, u32 0}, OUT data.
constexpr size_t kIsoEndpointOffset = 33;
constexpr size_t kIsoFlagsOffset = 37;
constexpr size_t kIsoLengthOffset = 38;
constexpr size_t kIsoStartFrameOffset = 42;
constexpr size_t kIsoPacketCountOffset = 46;
constexpr size_t kIsoPacketsOffset = 50;
constexpr size_t kIsoPacketEntrySize = 12;
// MSG_ISO_TRANSFER_ACK: s32 result, u32 error count, u32 start frame, per packet {u32 slot
// length, u32 actual length, s32 status}, then each packet's data in a slot of its length.
constexpr size_t kIsoAckResultOffset = 33;
constexpr size_t kIsoAckErrorCountOffset = 37;
constexpr size_t kIsoAckStartFrameOffset = 41;
constexpr size_t kIsoAckPacketsOffset = 45;

// The transfer flags a server understands, from USB/IP transfer_flags: 2 for URB_SHORT_NOT_OK,
// 4 for URB_ISO_ASAP; every other bit (the kernel sets internal ones) is ignored.
inline uint8_t serverTransferFlags(uint32_t usbipTransferFlags) {
    return static_cast<uint8_t>((usbipTransferFlags & 3) * 2);
}

// The transfer requests end with room for `outLength` bytes of OUT data, which the caller fills
// (they are not zeroed); everything before it is set or zeroed.
Message makeCtrlTransfer(uint32_t seqnum, uint32_t address, uint8_t flags, const uint8_t* setup,
                         uint32_t outLength);
Message makeBulkIntTransfer(uint32_t seqnum, uint32_t address, uint8_t endpoint, uint8_t flags,
                            uint8_t endpointType, uint32_t length, uint32_t outLength);
// The packet table is zeroed: set each packet's length with setIsoPacketLength.
Message makeIsoTransfer(uint32_t seqnum, uint32_t address, uint8_t endpoint, uint8_t flags,
                        uint32_t length, uint32_t startFrame, uint32_t packetCount,
                        uint32_t outLength);
void setIsoPacketLength(Message& iso, uint32_t packet, uint32_t length);
inline size_t isoDataOffset(uint32_t packetCount) {
    return kIsoPacketsOffset + kIsoPacketEntrySize * static_cast<size_t>(packetCount);
}
Message makeClearHalt(uint32_t seqnum, uint32_t address, uint32_t endpoint);
// requestTag 0: the server's answer is never matched to a request.
Message makeAbortEndpoint(uint32_t address, uint32_t endpoint);
// The acknowledgement the driver makes itself for MSG_DRIVER_OP_28 (29) or MSG_ABORT_ENDPOINT
// (31): driverContext, requestTag and deviceAddress copied from the request.
Message makeLocalAck(const Message& request, int32_t status);

// Reads a little-endian field when the message holds it.
bool readU32(const Message& message, size_t offset, uint32_t& value);
bool readS32(const Message& message, size_t offset, int32_t& value);

}  // namespace kt
