// Messages: what the client exchanges with a server and what passes between the protocol handler
// and the client driver. A message is one heap buffer holding 33 + payloadLength bytes: the
// 33-byte header (packed, little-endian) followed by the payload. (A message read from a frame
// that held more keeps the frame's buffer: size() is the message's, never the buffer's.)
//
// Ownership: a `Message` owns its buffer. Moving it hands the buffer over (to a queue, to
// Transport::sendMsg); whoever holds the non-empty Message frees it by letting it go. The heap
// buffer also keeps room for a frame header in front of the message (not part of size()), so the
// framing moves a message to and from the socket without copying it.
//
// Byte order: every multi-byte field is little-endian in the buffer, whatever the host. Read and
// write header fields through the accessors (or decodeMessageHeader/encodeMessageHeader), never by
// casting the buffer.
//
// Threads: a Message has no shared state; one thread at a time uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace kt {

// The only protocol version accepted in the server's hello.
constexpr uint32_t PROTOCOL_VERSION = 8;
// The largest message sent and the largest value of either frame header field accepted (50 MiB).
constexpr uint32_t MAX_MESSAGE_SIZE = 52428800;

constexpr size_t kMessageHeaderSize = 33;
constexpr size_t kFrameHeaderSize = 8;

// Offsets of the header fields in a message buffer.
constexpr size_t kTypeOffset = 0;
constexpr size_t kTransferParamOffset = 1;
constexpr size_t kDriverContextOffset = 5;  // three u32 at 5, 9 and 13
constexpr size_t kRequestTagOffset = 17;
constexpr size_t kDeviceAddressOffset = 25;
constexpr size_t kPayloadLengthOffset = 29;

// The one-byte message type; one numbering for the server protocol and the driver queue. Values
// not listed are not used.
enum MessageType : uint8_t {
    MSG_LOGIN = 0,
    MSG_SERVER_HELLO = 1,
    MSG_HUB_LOGIN_ACK = 4,
    MSG_DRIVER_QUIT = 5,
    MSG_DRIVER_NOTIFY_6 = 6,
    MSG_UNBIND_ACK = 7,
    MSG_CLIENT_READY = 9,
    MSG_PING = 10,
    MSG_PONG = 11,
    MSG_TIME_REQUEST = 12,
    MSG_CTRL_TRANSFER = 13,
    MSG_CTRL_TRANSFER_ACK = 14,
    MSG_TIME_REPLY = 15,
    MSG_DEVICE_INFO = 16,
    MSG_BULK_INT_TRANSFER = 18,
    MSG_BULK_INT_TRANSFER_ACK = 19,
    MSG_DRIVER_OP_20 = 20,
    MSG_DRIVER_OP_20_ACK = 21,
    MSG_DRIVER_OP_22 = 22,
    MSG_DRIVER_OP_22_ACK = 23,
    MSG_SERVER_MESSAGE = 24,
    MSG_USE_DEVICE = 25,
    MSG_CLEAR_HALT = 26,
    MSG_CLEAR_HALT_ACK = 27,
    MSG_DRIVER_OP_28 = 28,
    MSG_DRIVER_OP_28_ACK = 29,
    MSG_ABORT_ENDPOINT = 30,
    MSG_ABORT_ENDPOINT_ACK = 31,
    MSG_DRIVER_NOTIFY_32 = 32,
    MSG_DRIVER_OP_33 = 33,
    MSG_DRIVER_OP_33_ACK = 34,
    MSG_STOP_USING_DEVICE = 35,
    MSG_ISO_TRANSFER = 36,
    MSG_ISO_TRANSFER_ACK = 37,
    MSG_CONNECTION_CLOSED = 38,
    MSG_BIND_ACK = 39,
    MSG_RENAME_SERVER = 40,
    MSG_SERVER_CONFIG_CHANGED = 41,
    MSG_SET_DEVICE_NICKNAME = 42,
    MSG_SERVER_ALERT = 45,
    MSG_SET_DEBUG_LEVEL = 46,
    MSG_CUSTOM_EVENT = 47,
    MSG_POWER_PORT = 48,
    MSG_POWER_PORT_ACK = 49,
    MSG_CLEAR_HALT_V2 = 50,
    MSG_DRIVER_OP_22_V2 = 51,
    MSG_DRIVER_NOTIFY_53 = 53,
    MSG_START_SERVER_ADMIN = 54,
    MSG_START_SERVER_ADMIN_ACK = 55,
    MSG_REMOTE_EXEC_REQUEST = 56,
    MSG_REMOTE_EXEC_RESPONSE = 57,
    MSG_DRIVER_OP_59 = 59,
    MSG_DRIVER_OP_59_ACK = 60,
    MSG_IGNORE_DEVICE = 61,
    MSG_ADD_REVERSE_CLIENT = 62,
    MSG_REMOVE_REVERSE_CLIENT = 63,
    MSG_LIST_REVERSE_CLIENTS = 64,
    MSG_LIST_REVERSE_CLIENTS_ACK = 65,
    MSG_DEVICE_PASSWORD = 66,
    MSG_USE_DEVICE_REQUEST = 67,
    MSG_ENCRYPTED_REQUEST = 69,
    MSG_DRIVER_OP_70 = 70,
    MSG_DRIVER_OP_70_ACK = 71,
    MSG_DRIVER_OP_72 = 72,
    MSG_DRIVER_OP_72_ACK = 73,
    MSG_DRIVER_OP_74 = 74,
    MSG_TOGGLE_FARREACH = 75,
    MSG_ISO_TRANSFER_PACKED_ACK = 76,
    MSG_ISO_TRANSFER_V2 = 77,
    MSG_SERVER_TEXT_REQUEST = 78,
    MSG_SERVER_TEXT_REPLY = 79,
    MSG_SEND_TEXT = 80,
    MSG_GET_TIME_IN_USE = 81,
    MSG_GET_TIME_IN_USE_ACK = 82,
    MSG_CLAIM_PORT = 83,
    MSG_RELEASE_PORT = 84,
};

// The name of a listed type ("MSG_LOGIN"), or nullptr for a value that is not used.
const char* messageTypeName(uint8_t type);

// ---- little-endian loads and stores (unaligned, any host) --------------------------------------

inline uint16_t loadLE16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t loadLE32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t loadLE64(const uint8_t* p) {
    return static_cast<uint64_t>(loadLE32(p)) | (static_cast<uint64_t>(loadLE32(p + 4)) << 32);
}
inline void storeLE16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void storeLE32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}
inline void storeLE64(uint8_t* p, uint64_t v) {
    storeLE32(p, static_cast<uint32_t>(v));
    storeLE32(p + 4, static_cast<uint32_t>(v >> 32));
}

// ---- headers ------------------------------------------------------------------------------------

// The header's fields in host order. Packed to the wire size; the buffer itself is always read and
// written through decodeMessageHeader/encodeMessageHeader. Packed fields are unaligned: copy one
// before binding a reference or pointer to it (EXPECT_EQ, std::min, ...).
#pragma pack(push, 1)
struct MessageHeader {
    uint8_t type = 0;
    uint32_t transferParam = 0;      // 3000 in MSG_CTRL_TRANSFER and MSG_BULK_INT_TRANSFER, else 0
    uint32_t driverContext[3] = {};  // copied from a request into the driver's own acks
    uint64_t requestTag = 0;         // USB transfer request id; 0 where no transfer is concerned
    uint32_t deviceAddress = 0;      // the server's device address (a connection id in
                                     // MSG_CONNECTION_CLOSED)
    uint32_t payloadLength = 0;      // bytes after the header
};
#pragma pack(pop)
static_assert(sizeof(MessageHeader) == kMessageHeaderSize, "the header is 33 packed bytes");

// `bytes` must hold at least kMessageHeaderSize bytes.
MessageHeader decodeMessageHeader(const uint8_t* bytes);
void encodeMessageHeader(const MessageHeader& header, uint8_t* bytes);

// Precedes every message on a connection's byte stream (8 bytes, little-endian).
struct FrameHeader {
    uint32_t compressedSize = 0;    // 0: the body is the message itself; else the LZ4 block size
    uint32_t uncompressedSize = 0;  // the message's size, 33 + payloadLength
};

// `bytes` must hold at least kFrameHeaderSize bytes.
FrameHeader decodeFrameHeader(const uint8_t* bytes);
void encodeFrameHeader(const FrameHeader& header, uint8_t* bytes);

// ---- the message buffer -------------------------------------------------------------------------

class Message {
  public:
    // The empty message: no buffer.
    Message() = default;

    // A new message of type `type` with a zeroed header and a zeroed payload of `payloadLength`
    // bytes (header field payloadLength set). Empty when the memory cannot be had.
    static Message create(uint8_t type, uint32_t payloadLength);
    // The same, but the last `unfilledTail` payload bytes are left as they come: for data the
    // caller writes straight into the message (zeroing it first costs as much as the copy).
    static Message createWithUnfilledTail(uint8_t type, uint32_t payloadLength,
                                          uint32_t unfilledTail);
    // A header-only message (payloadLength 0) with the given device address.
    static Message headerOnly(uint8_t type, uint32_t deviceAddress = 0);
    // A copy of `size` bytes that hold exactly one message: at least 33 bytes and exactly
    // 33 + the payloadLength they hold. Empty otherwise.
    static Message fromBytes(const void* bytes, size_t size);

    Message(Message&& other) noexcept { *this = std::move(other); }
    Message& operator=(Message&& other) noexcept {
        storage_ = std::move(other.storage_);
        size_ = other.size_;
        other.size_ = 0;
        return *this;
    }
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;

    explicit operator bool() const { return storage_ != nullptr; }
    bool empty() const { return storage_ == nullptr; }
    // Frees the buffer.
    void reset() {
        storage_.reset();
        size_ = 0;
    }

    // The whole message: header and payload, size() = 33 + payloadLength().
    uint8_t* data() { return storage_ ? storage_.get() + kHeadroom : nullptr; }
    const uint8_t* data() const { return storage_ ? storage_.get() + kHeadroom : nullptr; }
    size_t size() const { return size_; }

    uint8_t* payload() { return storage_ ? data() + kMessageHeaderSize : nullptr; }
    const uint8_t* payload() const { return storage_ ? data() + kMessageHeaderSize : nullptr; }
    uint32_t payloadLength() const { return loadLE32(data() + kPayloadLengthOffset); }

    // Header fields (the message must not be empty).
    MessageHeader header() const { return decodeMessageHeader(data()); }
    // Writes every header field except payloadLength, which the buffer's size fixes.
    void setHeaderFields(const MessageHeader& header);

    uint8_t type() const { return data()[kTypeOffset]; }
    void setType(uint8_t type) { data()[kTypeOffset] = type; }
    uint32_t transferParam() const { return loadLE32(data() + kTransferParamOffset); }
    void setTransferParam(uint32_t v) { storeLE32(data() + kTransferParamOffset, v); }
    // index 0, 1 or 2
    uint32_t driverContext(size_t index) const {
        return loadLE32(data() + kDriverContextOffset + 4 * index);
    }
    void setDriverContext(size_t index, uint32_t v) {
        storeLE32(data() + kDriverContextOffset + 4 * index, v);
    }
    uint64_t requestTag() const { return loadLE64(data() + kRequestTagOffset); }
    void setRequestTag(uint64_t v) { storeLE64(data() + kRequestTagOffset, v); }
    uint32_t deviceAddress() const { return loadLE32(data() + kDeviceAddressOffset); }
    void setDeviceAddress(uint32_t v) { storeLE32(data() + kDeviceAddressOffset, v); }

  private:
    friend class Transport;

    // The heap buffer keeps room for a frame header in front of the message, so that the framing
    // sends and receives a message in place instead of copying it.
    static constexpr size_t kHeadroom = kFrameHeaderSize;

    // Uninitialised storage for a message of `size` bytes (with the headroom); null when the
    // memory cannot be had.
    static std::unique_ptr<uint8_t[]> allocate(size_t size);
    Message(std::unique_ptr<uint8_t[]> storage, size_t size)
        : storage_(std::move(storage)), size_(size) {}

    std::unique_ptr<uint8_t[]> storage_;
    size_t size_ = 0;
};

// A byte buffer that grows on demand: ensure(n) replaces a smaller buffer by a new one of exactly
// n bytes and does not keep the old contents. The framing's receive, decompression and
// compression buffers, and the sender thread's frame buffer, are of this kind; each gives back
// what grew past a small size once the message it grew for is done with (releaseAbove). One
// thread at a time.
class GrowableBuffer {
  public:
    uint8_t* data() { return data_.get(); }
    const uint8_t* data() const { return data_.get(); }
    size_t capacity() const { return capacity_; }

    // False (and the buffer unchanged) when the memory cannot be had.
    bool ensure(size_t size);
    void release() {
        data_.reset();
        capacity_ = 0;
    }
    // Frees the buffer when it holds more than `keep` bytes.
    void releaseAbove(size_t keep) {
        if (capacity_ > keep) {
            release();
        }
    }

  private:
    std::unique_ptr<uint8_t[]> data_;
    size_t capacity_ = 0;
};

}  // namespace kt
