// Frames and messages of the server protocol as the test USB server writes and reads them.
// Written from the byte layouts, apart from the client's own encoders, so that a layout fault
// cannot hide on both sides. Single-threaded: the server's one loop owns every object here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ktvm {

constexpr size_t kFrameHeaderSize = 8;  // u32 compressedSize, u32 uncompressedSize
constexpr size_t kHeaderSize = 33;
constexpr uint32_t kMaxMessageSize = 52428800;

// Message types the server reads or writes.
enum MessageType : uint8_t {
    kLogin = 0,
    kServerHello = 1,
    kUnbindAck = 7,
    kClientReady = 9,
    kPing = 10,
    kPong = 11,
    kCtrlTransfer = 13,
    kCtrlTransferAck = 14,
    kTimeReply = 15,
    kDeviceInfo = 16,
    kBulkIntTransfer = 18,
    kBulkIntTransferAck = 19,
    kUseDevice = 25,
    kClearHalt = 26,
    kClearHaltAck = 27,
    kAbortEndpoint = 30,
    kAbortEndpointAck = 31,
    kStopUsingDevice = 35,
    kIsoTransfer = 36,
    kIsoTransferAck = 37,
    kBindAck = 39,
    kIsoTransferV2 = 77,
};

// Header field offsets inside a message.
constexpr size_t kTypeAt = 0;
constexpr size_t kTransferParamAt = 1;
constexpr size_t kRequestTagAt = 17;
constexpr size_t kDeviceAddressAt = 25;
constexpr size_t kPayloadLengthAt = 29;

inline uint16_t get16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}
inline uint32_t get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t get64(const uint8_t* p) {
    return get32(p) | uint64_t(get32(p + 4)) << 32;
}
void put16(uint8_t* p, uint16_t v);
void put32(uint8_t* p, uint32_t v);
void put64(uint8_t* p, uint64_t v);
// Copies TEXT into a zero-filled field of SIZE bytes, cut so that a NUL always ends it.
void putText(uint8_t* p, size_t size, const std::string& text);

// One outgoing frame: the 8-byte frame header, then the message (header and payload), in one
// buffer so that it is written with one call. The message is zero-filled when made.
class OutFrame {
  public:
    OutFrame(uint8_t type, uint32_t payloadLength);
    uint8_t* message() { return bytes_.data() + kFrameHeaderSize; }
    uint8_t* payload() { return message() + kHeaderSize; }
    void setRequestTag(uint64_t tag) { put64(message() + kRequestTagAt, tag); }
    void setDeviceAddress(uint32_t address) { put32(message() + kDeviceAddressAt, address); }
    // Shortens the payload (an acknowledgement that carries fewer bytes than it made room for).
    void setPayloadLength(uint32_t payloadLength);
    // Replaces the body by its LZ4 block when that is smaller (large, sparse messages).
    void compress();
    const std::vector<uint8_t>& bytes() const { return bytes_; }

  private:
    std::vector<uint8_t> bytes_;
};

// Writes the frame header for a message of MESSAGE_SIZE bytes that is already in place after
// it, sent uncompressed.
void writePlainFrameHeader(uint8_t* frame, uint32_t messageSize);

// Cuts a byte stream into messages. Strict: any frame the client must never send is an error.
class FrameReader {
  public:
    // Room for at least N more bytes at the end of what arrived; write there, then commit.
    uint8_t* reserve(size_t n);
    void commit(size_t n) { end_ += n; }
    // Takes the next whole message into MESSAGE; false when none is complete yet or on a bad
    // frame, which ERROR then describes (the stream cannot be read on after it).
    bool next(std::vector<uint8_t>* message, std::string* error);

  private:
    std::vector<uint8_t> buffer_;  // raw storage: [start_, end_) holds unread bytes
    size_t start_ = 0;
    size_t end_ = 0;
};

const char* typeName(uint8_t type);

}  // namespace ktvm
