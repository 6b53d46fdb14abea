/*
 * Names message types for logs, converts message and frame headers to and from their fixed
 * little-endian byte layout, and builds Message buffers. Each Message owns one allocation that is
 * kHeadroom bytes larger than header plus payload. The allocation is made without throwing, so a
 * failed allocation yields an empty Message rather than an exception. create() zeroes the buffer
 * and stamps type and length, and fromBytes() copies a whole received message after checking its
 * length field. GrowableBuffer only grows, and it drops its old contents when it does.
 */
#include "link/message.h"

#include <algorithm>
#include <new>

namespace kt {

const char* messageTypeName(uint8_t type) {
    // Unknown types fall out of the switch to a null result, so callers must handle null before
    // printing it.
    switch (type) {
// Each use expands to a case that returns the constant's own spelled name.
#define KT_MESSAGE_NAME(name) \
    case name:                \
        return #name;
        KT_MESSAGE_NAME(MSG_LOGIN)
        KT_MESSAGE_NAME(MSG_SERVER_HELLO)
        KT_MESSAGE_NAME(MSG_HUB_LOGIN_ACK)
        KT_MESSAGE_NAME(MSG_DRIVER_QUIT)
        KT_MESSAGE_NAME(MSG_DRIVER_NOTIFY_6)
        KT_MESSAGE_NAME(MSG_UNBIND_ACK)
        KT_MESSAGE_NAME(MSG_CLIENT_READY)
        KT_MESSAGE_NAME(MSG_PING)
        KT_MESSAGE_NAME(MSG_PONG)
        KT_MESSAGE_NAME(MSG_TIME_REQUEST)
        KT_MESSAGE_NAME(MSG_CTRL_TRANSFER)
        KT_MESSAGE_NAME(MSG_CTRL_TRANSFER_ACK)
        KT_MESSAGE_NAME(MSG_TIME_REPLY)
        KT_MESSAGE_NAME(MSG_DEVICE_INFO)
        KT_MESSAGE_NAME(MSG_BULK_INT_TRANSFER)
        KT_MESSAGE_NAME(MSG_BULK_INT_TRANSFER_ACK)
        KT_MESSAGE_NAME(MSG_DRIVER_OP_20)
        KT_MESSAGE_NAME(MSG_DRIVER_OP_20_ACK)
        KT_MESSAGE_NAME(MSG_DRIVER_OP_22)
        KT_MESSAGE_NAME(MSG_DRIVER_OP_22_ACK)
        KT_MESSAGE_NAME(MSG_SERVER_MESSAGE)
        KT_MESSAGE_NAME(MSG_USE_DEVICE)
        KT_MESSAGE_NAME(MSG_CLEAR_HALT)
        KT_MESSAGE_NAME(MSG_CLEAR_HALT_ACK)
        KT_MESSAGE_NAME(MSG_DRIVER_OP_28)
        KT_MESSAGE_NAME(MSG_DRIVER_OP_28_ACK)
        KT_MESSAGE_NAME(MSG_ABORT_ENDPOINT)
        KT_MESSAGE_NAME(MSG_ABORT_ENDPOINT_ACK)
        KT_MESSAGE_NAME(MSG_DRIVER_NOTIFY_32)
        KT_MESSAGE_NAME(MSG_DRIVER_OP_33)
        KT_MESSAGE_NAME(MSG_DRIVER_OP_33_ACK)
        KT_MESSAGE_NAME(MSG_STOP_USING_DEVICE)
        KT_MESSAGE_NAME(MSG_ISO_TRANSFER)
        KT_MESSAGE_NAME(MSG_ISO_TRANSFER_ACK)
        KT_MESSAGE_NAME(MSG_CONNECTION_CLOSED)
        KT_MESSAGE_NAME(MSG_BIND_ACK)
        KT_MESSAGE_NAME(MSG_RENAME_SERVER)
        KT_MESSAGE_NAME(MSG_SERVER_CONFIG_CHANGED)
        KT_MESSAGE_NAME(MSG_SET_DEVICE_NICKNAME)
        KT_MESSAGE_NAME(MSG_SERVER_ALERT)
        KT_MESSAGE_NAME(MSG_SET_DEBUG_LEVEL)
        KT_MESSAGE_NAME(MSG_CUSTOM_EVENT)
        KT_MESSAGE_NAME(MSG_POWER_PORT)
        KT_MESSAGE_NAME(MSG_POWER_PORT_ACK)
        KT_MESSAGE_NAME(MSG_CLEAR_HALT_V2)
        KT_MESSAGE_NAME(MSG_DRIVER_OP_22_V2)
        KT_MESSAGE_NAME(MSG_DRIVER_NOTIFY_53)
        KT_MESSAGE_NAME(MSG_START_SERVER_ADMIN)
        KT_MESSAGE_NAME(MSG_START_SERVER_ADMIN_ACK)
        KT_MESSAGE_NAME(MSG_REMOTE_EXEC_REQUEST)
        KT_MESSAGE_NAME(MSG_REMOTE_EXEC_RESPONSE)
        KT_MESSAGE_NAME(MSG_DRIVER_OP_59)
        KT_MESSAGE_NAME(MSG_DRIVER_OP_59_ACK)
        KT_MESSAGE_NAME(MSG_IGNORE_DEVICE)
        KT_MESSAGE_NAME(MSG_ADD_REVERSE_CLIENT)
        KT_MESSAGE_NAME(MSG_REMOVE_REVERSE_CLIENT)
        KT_MESSAGE_NAME(MSG_LIST_REVERSE_CLIENTS)
        KT_MESSAGE_NAME(MSG_LIST_REVERSE_CLIENTS_ACK)
        KT_MESSAGE_NAME(MSG_DEVICE_PASSWORD)
        KT_MESSAGE_NAME(MSG_USE_DEVICE_REQUEST)
        KT_MESSAGE_NAME(MSG_ENCRYPTED_REQUEST)
        KT_MESSAGE_NAME(MSG_DRIVER_OP_70)
        KT_MESSAGE_NAME(MSG_DRIVER_OP_70_ACK)
        KT_MESSAGE_NAME(MSG_DRIVER_OP_72)
        KT_MESSAGE_NAME(MSG_DRIVER_OP_72_ACK)
        KT_MESSAGE_NAME(MSG_DRIVER_OP_74)
        KT_MESSAGE_NAME(MSG_TOGGLE_FARREACH)
        KT_MESSAGE_NAME(MSG_ISO_TRANSFER_PACKED_ACK)
        KT_MESSAGE_NAME(MSG_ISO_TRANSFER_V2)
        KT_MESSAGE_NAME(MSG_SERVER_TEXT_REQUEST)
        KT_MESSAGE_NAME(MSG_SERVER_TEXT_REPLY)
        KT_MESSAGE_NAME(MSG_SEND_TEXT)
        KT_MESSAGE_NAME(MSG_GET_TIME_IN_USE)
        KT_MESSAGE_NAME(MSG_GET_TIME_IN_USE_ACK)
        KT_MESSAGE_NAME(MSG_CLAIM_PORT)
        KT_MESSAGE_NAME(MSG_RELEASE_PORT)
#undef KT_MESSAGE_NAME
    }
    return nullptr;
}

MessageHeader decodeMessageHeader(const uint8_t* bytes) {
    MessageHeader header;
    // Each field is read at its fixed offset as little-endian, whatever the host's byte order.
    header.type = bytes[kTypeOffset];
    header.transferParam = loadLE32(bytes + kTransferParamOffset);
    // The three driver-context words lie back to back, at kDriverContextOffset, +4 and +8.
    for (size_t i = 0; i < 3; ++i) {
        header.driverContext[i] = loadLE32(bytes + kDriverContextOffset + 4 * i);
    }
    header.requestTag = loadLE64(bytes + kRequestTagOffset);
    header.deviceAddress = loadLE32(bytes + kDeviceAddressOffset);
    header.payloadLength = loadLE32(bytes + kPayloadLengthOffset);
    return header;
}

// The mirror of decodeMessageHeader: it writes every field, payloadLength included, exactly as
// given.
void encodeMessageHeader(const MessageHeader& header, uint8_t* bytes) {
    bytes[kTypeOffset] = header.type;
    storeLE32(bytes + kTransferParamOffset, header.transferParam);
    for (size_t i = 0; i < 3; ++i) {
        storeLE32(bytes + kDriverContextOffset + 4 * i, header.driverContext[i]);
    }
    storeLE64(bytes + kRequestTagOffset, header.requestTag);
    storeLE32(bytes + kDeviceAddressOffset, header.deviceAddress);
    storeLE32(bytes + kPayloadLengthOffset, header.payloadLength);
}

FrameHeader decodeFrameHeader(const uint8_t* bytes) {
    FrameHeader header;
    // A frame header is two 32-bit words: the compressed size at byte 0 and the uncompressed size
    // at byte 4.
    header.compressedSize = loadLE32(bytes);
    header.uncompressedSize = loadLE32(bytes + 4);
    return header;
}

void encodeFrameHeader(const FrameHeader& header, uint8_t* bytes) {
    storeLE32(bytes, header.compressedSize);
    storeLE32(bytes + 4, header.uncompressedSize);
}

std::unique_ptr<uint8_t[]> Message::allocate(size_t size) {
    // Nothrow new returns null instead of throwing, and callers turn that null into an empty
    // Message.
    return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[kHeadroom + size]);
}

Message Message::create(uint8_t type, uint32_t payloadLength) {
    return createWithUnfilledTail(type, payloadLength, 0);
}

Message Message::createWithUnfilledTail(uint8_t type, uint32_t payloadLength,
                                        uint32_t unfilledTail) {
    // The length is widened before the add, so the sum cannot wrap in 32 bits.
    const size_t size = kMessageHeaderSize + static_cast<size_t>(payloadLength);
    std::unique_ptr<uint8_t[]> storage = allocate(size);
    if (!storage) {
        return Message();
    }
    Message message(std::move(storage), size);
    // The last unfilledTail payload bytes are left for the caller to fill, and the clamp keeps the
    // header zeroed. Example: payload 100 with tail 40 zeroes the header and the first 60 payload
    // bytes; tail 500 zeroes only the header.
    std::memset(message.data(), 0, size - std::min<size_t>(unfilledTail, payloadLength));
    message.setType(type);
    storeLE32(message.data() + kPayloadLengthOffset, payloadLength);
    return message;
}

Message Message::headerOnly(uint8_t type, uint32_t deviceAddress) {
    Message message = create(type, 0);
    // After a failed allocation the empty message is returned as it is.
    if (message) {
        message.setDeviceAddress(deviceAddress);
    }
    return message;
}

Message Message::fromBytes(const void* bytes, size_t size) {
    const auto* in = static_cast<const uint8_t*>(bytes);
    // Rejects input shorter than a header, or whose length field disagrees with `size`. The sum is
    // done in 64 bits, so a field near 2^32 cannot wrap. Example: a field of 16 needs exactly
    // kMessageHeaderSize + 16 bytes.
    if (size < kMessageHeaderSize ||
        kMessageHeaderSize + static_cast<uint64_t>(loadLE32(in + kPayloadLengthOffset)) != size) {
        return Message();
    }
    std::unique_ptr<uint8_t[]> storage = allocate(size);
    if (!storage) {
        return Message();
    }
    Message message(std::move(storage), size);
    std::memcpy(message.data(), in, size);
    return message;
}

void Message::setHeaderFields(const MessageHeader& header) {
    MessageHeader fields = header;
    // The buffer's own payload length replaces the caller's, so the header cannot claim a size the
    // buffer lacks.
    fields.payloadLength = payloadLength();
    encodeMessageHeader(fields, data());
}

bool GrowableBuffer::ensure(size_t size) {
    // It never shrinks: a smaller request keeps the current buffer.
    if (size <= capacity_) {
        return true;
    }
    // Old bytes are not copied, so after growing the contents are unset and must be written again.
    std::unique_ptr<uint8_t[]> bigger(new (std::nothrow) uint8_t[size]);
    if (!bigger) {
        // On failure the old buffer and its capacity are kept.
        return false;
    }
    data_ = std::move(bigger);
    capacity_ = size;
    return true;
}

}  // namespace kt
