/*
 * Builds the request messages the client driver sends to a server for a device's USB traffic, and
 * the acknowledgements it makes itself, and reads little-endian words out of the server's
 * acknowledgements. Each request builder goes through makeRequest, which allocates the message
 * with an unfilled tail for OUT data and stamps the transfer parameter, seqnum tag and device
 * address. The builder then writes its own fields at the offsets from the header. If allocation
 * fails, the empty message passes through unchanged. readS32 reuses readU32's bounds check.
 */
#include "driver/transfer_messages.h"

namespace kt {

namespace {

// A request of `type` with `payloadLength` payload bytes, tagged with the USB/IP seqnum. The
// last `outLength` of them are the OUT data the caller reads in; the rest are zeroed.
Message makeRequest(uint8_t type, uint32_t payloadLength, uint32_t seqnum, uint32_t address,
                    uint32_t transferParam, uint32_t outLength = 0) {
    Message message = Message::createWithUnfilledTail(type, payloadLength, outLength);
    if (message) {
        message.setTransferParam(transferParam);
        message.setRequestTag(seqnum);
        message.setDeviceAddress(address);
    }
    return message;
}

}  // namespace

Message makeCtrlTransfer(uint32_t seqnum, uint32_t address, uint8_t flags, const uint8_t* setup,
                         uint32_t outLength) {
    // 16 payload bytes come before the OUT data: a reserved u32, the u32 flags and the 8-byte
    // setup. With outLength 64 the payload is 80 bytes, and the data starts at kCtrlDataOffset.
    Message message =
        makeRequest(MSG_CTRL_TRANSFER, 16 + outLength, seqnum, address, kTransferParam, outLength);
    if (message) {
        storeLE32(message.data() + kCtrlFlagsOffset, flags);
        // Exactly 8 bytes are copied, so setup must point at a full setup packet.
        std::memcpy(message.data() + kCtrlSetupOffset, setup, 8);
    }
    return message;
}

Message makeBulkIntTransfer(uint32_t seqnum, uint32_t address, uint8_t endpoint, uint8_t flags,
                            uint8_t endpointType, uint32_t length, uint32_t outLength) {
    // 13 bytes come before the OUT data: endpoint 4, flags 1, type 4 and length 4. This puts the
    // data at 46, which is kBulkDataOffset.
    Message message = makeRequest(MSG_BULK_INT_TRANSFER, 13 + outLength, seqnum, address,
                                  kTransferParam, outLength);
    if (message) {
        uint8_t* data = message.data();
        storeLE32(data + kBulkEndpointOffset, endpoint);
        data[kBulkFlagsOffset] = flags;
        storeLE32(data + kBulkTypeOffset, endpointType);
        storeLE32(data + kBulkLengthOffset, length);
    }
    return message;
}

Message makeIsoTransfer(uint32_t seqnum, uint32_t address, uint8_t endpoint, uint8_t flags,
                        uint32_t length, uint32_t startFrame, uint32_t packetCount,
                        uint32_t outLength) {
    // This is computed in 64 bits so that a large packetCount or outLength cannot wrap the payload
    // size. For example, 8 packets put the OUT data at 50 + 8 × 12 = 146 from the message start.
    const uint64_t payload = isoDataOffset(packetCount) - kMessageHeaderSize + uint64_t{outLength};
    // A payload that does not fit the u32 length yields an empty message, as a failed allocation
    // does.
    if (payload > UINT32_MAX) {
        return Message();
    }
    Message message = makeRequest(MSG_ISO_TRANSFER, static_cast<uint32_t>(payload), seqnum, address,
                                  0, outLength);
    if (message) {
        uint8_t* data = message.data();
        storeLE32(data + kIsoEndpointOffset, endpoint);
        data[kIsoFlagsOffset] = flags;
        storeLE32(data + kIsoLengthOffset, length);
        storeLE32(data + kIsoStartFrameOffset, startFrame);
        storeLE32(data + kIsoPacketCountOffset, packetCount);
    }
    return message;
}

void setIsoPacketLength(Message& iso, uint32_t packet, uint32_t length) {
    // packet must be below the packetCount the message was built with. Packet 2's length word sits
    // at 50 + 2 × 12 = 74.
    storeLE32(iso.data() + kIsoPacketsOffset + kIsoPacketEntrySize * packet, length);
}

Message makeClearHalt(uint32_t seqnum, uint32_t address, uint32_t endpoint) {
    Message message = makeRequest(MSG_CLEAR_HALT, 4, seqnum, address, 0);
    if (message) {
        storeLE32(message.data() + kEndpointWordOffset, endpoint);
    }
    return message;
}

Message makeAbortEndpoint(uint32_t address, uint32_t endpoint) {
    Message message = makeRequest(MSG_ABORT_ENDPOINT, 4, 0, address, 0);
    if (message) {
        storeLE32(message.data() + kEndpointWordOffset, endpoint);
    }
    return message;
}

Message makeLocalAck(const Message& request, int32_t status) {
    // Every request type other than MSG_DRIVER_OP_28 gets an abort-endpoint acknowledgement.
    const uint8_t type =
        request.type() == MSG_DRIVER_OP_28 ? MSG_DRIVER_OP_28_ACK : MSG_ABORT_ENDPOINT_ACK;
    Message ack = Message::create(type, 4);
    if (ack) {
        for (size_t i = 0; i < 3; ++i) {
            ack.setDriverContext(i, request.driverContext(i));
        }
        ack.setRequestTag(request.requestTag());
        ack.setDeviceAddress(request.deviceAddress());
        storeLE32(ack.data() + kStatusWordOffset, static_cast<uint32_t>(status));
    }
    return ack;
}

bool readU32(const Message& message, size_t offset, uint32_t& value) {
    // The whole 4-byte word must fit. For example, reading the control status at 41 needs a size
    // of at least 45.
    if (message.empty() || message.size() < offset + 4) {
        return false;
    }
    value = loadLE32(message.data() + offset);
    return true;
}

bool readS32(const Message& message, size_t offset, int32_t& value) {
    uint32_t word = 0;
    if (!readU32(message, offset, word)) {
        return false;
    }
    // The word is reinterpreted as two's complement, so 0xFFFFFFFF reads as -1.
    value = static_cast<int32_t>(word);
    return true;
}

}  // namespace kt
