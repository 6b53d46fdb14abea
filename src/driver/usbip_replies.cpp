/*
 * Turns a server's acknowledgement of a forwarded request into the RET_SUBMIT header and data
 * parts that go to the kernel, or builds a status-only RET_SUBMIT. makeAckReply first checks that
 * the acknowledgement's kind (isochronous or not) matches the request's. It then dispatches on the
 * type: bulk/interrupt and control go through answerTransfer, clear-halt through makeStatusReply,
 * and isochronous through answerIso. Short acknowledgements and unknown types fall back to a
 * protocol-error reply. UsbipReply::parts then lays out header, data and descriptors for a
 * vectored write.
 */
#include "driver/usbip_replies.h"

#include <algorithm>

#include "driver/transfer_messages.h"

namespace kt {

namespace {

// seqnum, direction and ep are echoed from the request so the kernel can match the reply, while
// devid comes from the caller.
RetSubmit replyFields(const UsbipHeader& request, uint32_t devid) {
    RetSubmit fields;
    fields.seqnum = request.seqnum;
    fields.devid = devid;
    fields.direction = request.direction;
    fields.ep = request.ep;
    return fields;
}

// The packet count is the number of whole descriptors, so 48 bytes give 3.
uint32_t packetCount(const std::vector<uint8_t>& isoDescriptors) {
    return static_cast<uint32_t>(isoDescriptors.size() / kIsoPacketDescriptorSize);
}

// The IN data an acknowledgement carries from `offset` on, at most `wanted` bytes.
uint32_t carried(const Message& ack, size_t offset, uint64_t wanted) {
    // An offset at or past the end gives 0. With an acknowledgement of 100 bytes, offset 20 and
    // wanted 200, the result is 80.
    const uint64_t available = ack.size() > offset ? ack.size() - offset : 0;
    return static_cast<uint32_t>(std::min(available, wanted));
}

// Control (14) and bulk/interrupt (19): the status, then the data for IN requests.
void answerTransfer(const UsbipHeader& request, uint32_t devid, const Message& ack, int32_t status,
                    uint32_t serverLength, size_t dataOffset, UsbipReply& reply) {
    RetSubmit fields = replyFields(request, devid);
    fields.status = status;
    // The server's length is clamped to what the kernel asked for, so a server figure of 64
    // against a request of 18 gives 18. For OUT, no data follows and this clamp alone is the
    // actual length. For IN, it is further cut to the bytes the acknowledgement really holds.
    uint64_t length = std::min(serverLength, request.transferBufferLength);
    if (request.isIn()) {
        length = carried(ack, dataOffset, length);
        // The data points into `ack`, so the acknowledgement must outlive the reply.
        reply.data = ack.data() + dataOffset;
        reply.dataLength = length;
    }
    fields.actualLength = static_cast<uint32_t>(length);
    encodeRetSubmit(fields, reply.header);
}

AckReading answerIso(const PendingRequest& request, uint32_t devid, const Message& ack,
                     UsbipReply& reply) {
    const uint32_t packets = packetCount(request.isoDescriptors);
    // The per-packet table ends at this offset, and the packets' IN data follows it. An
    // acknowledgement that stops before the table ends is answered as Truncated.
    const uint64_t dataStart = kIsoAckPacketsOffset + uint64_t{kIsoPacketEntrySize} * packets;
    if (ack.size() < dataStart) {
        reply =
            makeStatusReply(request.header, request.isoDescriptors, devid, kStatusProtocolError);
        return AckReading::Truncated;
    }
    const uint8_t* bytes = ack.data();
    // A negative result means the whole transfer failed. Every packet then gets actual length 0,
    // while still taking the server's per-packet status.
    const int32_t result = static_cast<int32_t>(loadLE32(bytes + kIsoAckResultOffset));
    const bool in = request.header.isIn();
    // `room` is the kernel buffer still free. Each packet is clamped to it, so the packets'
    // lengths can never add up to more than transferBufferLength.
    uint64_t room = request.header.transferBufferLength;
    uint64_t slot = dataStart;  // where the next packet's data lies in the acknowledgement
    uint32_t total = 0;
    reply.isoDescriptors.resize(request.isoDescriptors.size());
    for (uint32_t i = 0; i < packets; ++i) {
        const uint8_t* entry = bytes + kIsoAckPacketsOffset + kIsoPacketEntrySize * i;
        const uint32_t slotLength = loadLE32(entry);
        IsoPacketDescriptor packet =
            decodeIsoPacketDescriptor(request.isoDescriptors.data() + kIsoPacketDescriptorSize * i);
        uint64_t actual = 0;
        if (result >= 0) {
            // A packet's length is the smallest of the server's figure, the kernel's packet length
            // and the room left.
            actual = std::min<uint64_t>({loadLE32(entry + 4), packet.length, room});
            if (in) {
                // Only IN data lies in the slots; an OUT packet's slot size means nothing.
                actual = carried(ack, slot, std::min<uint64_t>(actual, slotLength));
                reply.packedData.insert(reply.packedData.end(), bytes + slot,
                                        bytes + slot + actual);
            }
        }
        room -= actual;
        total += static_cast<uint32_t>(actual);
        // The slot advances by the server's slot size whatever was kept, so the next packet's data
        // is found even when this packet was clamped.
        slot += slotLength;
        packet.actualLength = static_cast<uint32_t>(actual);
        packet.status = static_cast<int32_t>(loadLE32(entry + 8));
        encodeIsoPacketDescriptor(packet,
                                  reply.isoDescriptors.data() + kIsoPacketDescriptorSize * i);
    }
    RetSubmit fields = replyFields(request.header, devid);
    // A failed transfer reports its negative result, and anything else reports 0.
    fields.status = result < 0 ? result : 0;
    fields.actualLength = total;
    fields.startFrame = loadLE32(bytes + kIsoAckStartFrameOffset);
    fields.numberOfPackets = packets;
    fields.errorCount = loadLE32(bytes + kIsoAckErrorCountOffset);
    encodeRetSubmit(fields, reply.header);
    if (in) {
        // IN data is sent from the reply's own packedData, because the packets have been repacked
        // without the slot gaps.
        reply.data = reply.packedData.data();
        reply.dataLength = reply.packedData.size();
    }
    return AckReading::Answered;
}

// Only these four types answer a transfer and so are checked for kind. Any other type goes to the
// default case.
bool isTransferAck(uint8_t type) {
    return type == MSG_CTRL_TRANSFER_ACK || type == MSG_BULK_INT_TRANSFER_ACK ||
           type == MSG_CLEAR_HALT_ACK || type == MSG_ISO_TRANSFER_ACK;
}

}  // namespace

// `out` needs room for 3 entries. The header always comes first, then data if there is any, then
// descriptors if there are any, so the count is 1 to 3.
int UsbipReply::parts(iovec* out) const {
    int count = 0;
    out[count++] = iovec{const_cast<uint8_t*>(header), kUsbipHeaderSize};
    if (dataLength > 0) {
        out[count++] = iovec{const_cast<uint8_t*>(data), dataLength};
    }
    if (!isoDescriptors.empty()) {
        out[count++] = iovec{const_cast<uint8_t*>(isoDescriptors.data()), isoDescriptors.size()};
    }
    return count;
}

// Each descriptor keeps the kernel's offset and length, but gets actual length 0 and the given
// status. With no descriptors, this is a plain header-only reply.
UsbipReply makeStatusReply(const UsbipHeader& request, const std::vector<uint8_t>& isoDescriptors,
                           uint32_t devid, int32_t status) {
    UsbipReply reply;
    RetSubmit fields = replyFields(request, devid);
    fields.status = status;
    fields.numberOfPackets = packetCount(isoDescriptors);
    encodeRetSubmit(fields, reply.header);
    reply.isoDescriptors = isoDescriptors;
    for (size_t offset = 0; offset < reply.isoDescriptors.size();
         offset += kIsoPacketDescriptorSize) {
        IsoPacketDescriptor packet =
            decodeIsoPacketDescriptor(reply.isoDescriptors.data() + offset);
        packet.actualLength = 0;
        packet.status = status;
        encodeIsoPacketDescriptor(packet, reply.isoDescriptors.data() + offset);
    }
    return reply;
}

AckReading makeAckReply(const PendingRequest& request, uint32_t devid, const Message& ack,
                        UsbipReply& reply) {
    // The reply is reset, so nothing from an earlier use of `reply` (such as packedData) is left
    // in it.
    reply = UsbipReply();
    const UsbipHeader& header = request.header;
    // vhci_hcd reads a reply by the kind of the request it sent: an isochronous one must come
    // back with its packets, any other without, or the kernel drops the device.
    const bool isoRequest = !request.isoDescriptors.empty();
    // For example, an isochronous acknowledgement to a bulk request, or a control acknowledgement
    // to an isochronous request, is answered with a protocol error and reported as Unexpected.
    if (isTransferAck(ack.type()) && (ack.type() == MSG_ISO_TRANSFER_ACK) != isoRequest) {
        reply = makeStatusReply(header, request.isoDescriptors, devid, kStatusProtocolError);
        return AckReading::Unexpected;
    }
    switch (ack.type()) {
        case MSG_BULK_INT_TRANSFER_ACK: {
            int32_t result = 0;
            // A failed field read breaks out of the switch to the Truncated reply at the end.
            if (!readS32(ack, kBulkAckResultOffset, result)) {
                break;
            }
            // A bulk result of 512 becomes status 0 and length 512. A negative result becomes that
            // status with length 0.
            answerTransfer(header, devid, ack, result < 0 ? result : 0,
                           result < 0 ? 0 : static_cast<uint32_t>(result), kBulkAckDataOffset,
                           reply);
            return AckReading::Answered;
        }
        case MSG_CTRL_TRANSFER_ACK: {
            int32_t status = 0;
            uint32_t length = 0;
            if (!readS32(ack, kCtrlAckStatusOffset, status) ||
                !readU32(ack, kCtrlAckLengthOffset, length)) {
                break;
            }
            answerTransfer(header, devid, ack, status, length, kCtrlAckDataOffset, reply);
            return AckReading::Answered;
        }
        case MSG_CLEAR_HALT_ACK: {
            int32_t status = 0;
            if (!readS32(ack, kStatusWordOffset, status)) {
                break;
            }
            // The kind check has already ruled out an isochronous request here, so passing no
            // descriptors matches the request.
            reply = makeStatusReply(header, {}, devid, status);
            return AckReading::Answered;
        }
        case MSG_ISO_TRANSFER_ACK:
            return answerIso(request, devid, ack, reply);
        default:
            reply = makeStatusReply(header, request.isoDescriptors, devid, kStatusProtocolError);
            return AckReading::Unexpected;
    }
    // This is reached only by a break after an acknowledgement was too short for its fields.
    reply = makeStatusReply(header, request.isoDescriptors, devid, kStatusProtocolError);
    return AckReading::Truncated;
}

bool isSetConfiguration(const uint8_t* setup, uint32_t& configuration) {
    // The request matches only with bmRequestType 0 (standard, to the device), bRequest 9, and
    // wIndex and wLength both 0. The configuration is wValue, read little-endian from bytes 2 and
    // 3.
    const bool match = setup[0] == 0x00 && setup[1] == 0x09 && loadLE16(setup + 4) == 0 &&
                       loadLE16(setup + 6) == 0;
    if (match) {
        configuration = loadLE16(setup + 2);
    }
    return match;
}

}  // namespace kt
