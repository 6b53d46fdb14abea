/*
 * Converts USB/IP headers and isochronous packet descriptors between host-order structs and wire
 * bytes. Header decoding and encoding walk the same ten 32-bit fields at offsets 0, 4, … 36, using
 * loadBE32 and storeBE32, and then copy the 8 setup bytes at offset 40 unchanged. The reply
 * encoders write their command code themselves. Callers pass buffers of kUsbipHeaderSize or
 * kIsoPacketDescriptorSize bytes.
 */
#include "driver/usbip_protocol.h"

#include <cstring>

namespace kt {

UsbipHeader decodeUsbipHeader(const uint8_t* bytes) {
    UsbipHeader header;
    // The table's order is the wire order, so field i lies at byte 4*i. For example,
    // transferBufferLength (i = 6) is read from bytes 24 to 27.
    uint32_t* words[] = {&header.command,
                         &header.seqnum,
                         &header.devid,
                         &header.direction,
                         &header.ep,
                         &header.word5,
                         &header.transferBufferLength,
                         &header.startFrame,
                         &header.numberOfPackets,
                         &header.interval};
    for (size_t i = 0; i < 10; ++i) {
        *words[i] = loadBE32(bytes + 4 * i);
    }
    // The setup bytes are little-endian USB data, so they are copied without any byte swapping.
    std::memcpy(header.setup, bytes + 40, sizeof header.setup);
    return header;
}

void encodeUsbipHeader(const UsbipHeader& header, uint8_t* bytes) {
    const uint32_t words[] = {header.command,
                              header.seqnum,
                              header.devid,
                              header.direction,
                              header.ep,
                              header.word5,
                              header.transferBufferLength,
                              header.startFrame,
                              header.numberOfPackets,
                              header.interval};
    for (size_t i = 0; i < 10; ++i) {
        storeBE32(bytes + 4 * i, words[i]);
    }
    std::memcpy(bytes + 40, header.setup, sizeof header.setup);
}

void encodeRetSubmit(const RetSubmit& reply, uint8_t* bytes) {
    // The status is cast to uint32_t bit for bit, so -32 goes out as 0xFFFFFFE0.
    const uint32_t words[] = {
        USBIP_RET_SUBMIT,   reply.seqnum,     reply.devid,
        reply.direction,    reply.ep,         static_cast<uint32_t>(reply.status),
        reply.actualLength, reply.startFrame, reply.numberOfPackets,
        reply.errorCount};
    for (size_t i = 0; i < 10; ++i) {
        storeBE32(bytes + 4 * i, words[i]);
    }
    // The 8 bytes where a request carries its setup are zero in a reply.
    std::memset(bytes + 40, 0, 8);
}

void encodeRetUnlink(uint32_t seqnum, uint32_t devid, uint32_t direction, uint32_t ep,
                     int32_t status, uint8_t* bytes) {
    // The whole header is zeroed first, so that bytes 24 to 47 are zero without writing each
    // field.
    std::memset(bytes, 0, kUsbipHeaderSize);
    storeBE32(bytes, USBIP_RET_UNLINK);
    storeBE32(bytes + 4, seqnum);
    storeBE32(bytes + 8, devid);
    storeBE32(bytes + 12, direction);
    storeBE32(bytes + 16, ep);
    storeBE32(bytes + 20, static_cast<uint32_t>(status));
}

IsoPacketDescriptor decodeIsoPacketDescriptor(const uint8_t* bytes) {
    IsoPacketDescriptor descriptor;
    descriptor.offset = loadBE32(bytes);
    descriptor.length = loadBE32(bytes + 4);
    descriptor.actualLength = loadBE32(bytes + 8);
    // The status word is turned back into a signed value, so 0xFFFFFFE0 reads as -32.
    descriptor.status = static_cast<int32_t>(loadBE32(bytes + 12));
    return descriptor;
}

void encodeIsoPacketDescriptor(const IsoPacketDescriptor& descriptor, uint8_t* bytes) {
    storeBE32(bytes, descriptor.offset);
    storeBE32(bytes + 4, descriptor.length);
    storeBE32(bytes + 8, descriptor.actualLength);
    storeBE32(bytes + 12, static_cast<uint32_t>(descriptor.status));
}

}  // namespace kt
