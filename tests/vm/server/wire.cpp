/*
 * Encodes and decodes the server protocol's framing. The put helpers write little-endian fields,
 * and OutFrame builds an 8-byte frame header and a zero-filled message in one buffer, which
 * compress can later replace with an LZ4 block. FrameReader collects arriving bytes through
 * reserve/commit, and next cuts them into whole messages, decompressing them when needed. The
 * first header word is the compressed size, 0 for a plain message, and the second is the message
 * size.
 */
#include "wire.h"

#include <lz4.h>

#include <cstring>

namespace ktvm {

// Low byte first: put16(p, 0x1234) writes 0x34, then 0x12.
void put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

void put64(uint8_t* p, uint64_t v) {
    put32(p, uint32_t(v));
    put32(p + 4, uint32_t(v >> 32));
}

// SIZE must be at least 1, because size - 1 keeps the last byte as NUL: SIZE 4 with "abcdef"
// stores "abc\0".
void putText(uint8_t* p, size_t size, const std::string& text) {
    std::memset(p, 0, size);
    std::memcpy(p, text.data(), std::min(text.size(), size - 1));
}

void writePlainFrameHeader(uint8_t* frame, uint32_t messageSize) {
    // A compressed size of 0 is how next recognizes a plain frame.
    put32(frame, 0);
    put32(frame + 4, messageSize);
}

OutFrame::OutFrame(uint8_t type, uint32_t payloadLength)
    : bytes_(kFrameHeaderSize + kHeaderSize + payloadLength, 0) {
    message()[kTypeAt] = type;
    put32(message() + kPayloadLengthAt, payloadLength);
    writePlainFrameHeader(bytes_.data(), uint32_t(kHeaderSize + payloadLength));
}

void OutFrame::setPayloadLength(uint32_t payloadLength) {
    bytes_.resize(kFrameHeaderSize + kHeaderSize + payloadLength);
    put32(message() + kPayloadLengthAt, payloadLength);
    writePlainFrameHeader(bytes_.data(), uint32_t(kHeaderSize + payloadLength));
}

void OutFrame::compress() {
    // Only the message is compressed, not the frame header; the +8 below equals kFrameHeaderSize.
    const int size = int(bytes_.size() - kFrameHeaderSize);
    std::vector<uint8_t> block(kFrameHeaderSize + size_t(LZ4_compressBound(size)));
    const int packed = LZ4_compress_default(reinterpret_cast<const char*>(message()),
                                            reinterpret_cast<char*>(block.data() + 8), size,
                                            int(block.size() - kFrameHeaderSize));
    // LZ4 returns 0 on failure; the frame also stays plain unless the block is strictly smaller
    // than the message.
    if (packed <= 0 || packed >= size)
        return;
    block.resize(kFrameHeaderSize + size_t(packed));
    put32(block.data(), uint32_t(packed));
    put32(block.data() + 4, uint32_t(size));
    bytes_.swap(block);
}

uint8_t* FrameReader::reserve(size_t n) {
    // An empty buffer rewinds for free; otherwise unread bytes move to the front only when the
    // tail is short: with start 60, end 90, size 100 and n 20, the 30 bytes move and end becomes
    // 30.
    if (start_ == end_) {
        start_ = end_ = 0;
    } else if (start_ > 0 && buffer_.size() - end_ < n) {
        std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    if (buffer_.size() - end_ < n)
        buffer_.resize(end_ + n);
    return buffer_.data() + end_;
}

bool FrameReader::next(std::vector<uint8_t>* message, std::string* error) {
    const size_t available = end_ - start_;
    if (available < kFrameHeaderSize)
        return false;
    const uint8_t* frame = buffer_.data() + start_;
    const uint32_t compressed = get32(frame);
    const uint32_t size = get32(frame + 4);
    if (compressed > kMaxMessageSize || size > kMaxMessageSize || size < kHeaderSize) {
        *error = "bad frame sizes " + std::to_string(compressed) + "/" + std::to_string(size);
        return false;
    }
    // A compressed frame carries COMPRESSED bytes after its header, a plain one SIZE bytes.
    const size_t body = compressed ? compressed : size;
    if (available < kFrameHeaderSize + body)
        return false;
    const char* source = reinterpret_cast<const char*>(frame + kFrameHeaderSize);
    if (compressed) {
        message->resize(size);
        const int got = LZ4_decompress_safe(source, reinterpret_cast<char*>(message->data()),
                                            int(compressed), int(size));
        // LZ4_decompress_safe returns a negative value on a malformed block, so anything but
        // exactly SIZE bytes is rejected.
        if (got != int(size)) {
            *error = "an LZ4 block that does not decompress to " + std::to_string(size);
            return false;
        }
    } else {
        message->assign(frame + kFrameHeaderSize,
                        frame + kFrameHeaderSize + size);  // not zeroed first
    }
    // The frame is consumed even if the check below fails.
    start_ += kFrameHeaderSize + body;
    // SIZE >= kHeaderSize was checked above, so the payload length field at 29..32 lies inside the
    // message.
    if (kHeaderSize + get32(message->data() + kPayloadLengthAt) != size) {
        *error = "payloadLength does not match the frame";
        return false;
    }
    return true;
}

const char* typeName(uint8_t type) {
    switch (type) {
        case kLogin:
            return "MSG_LOGIN";
        case kClientReady:
            return "MSG_CLIENT_READY";
        case kPing:
            return "MSG_PING";
        case kCtrlTransfer:
            return "MSG_CTRL_TRANSFER";
        case kTimeReply:
            return "MSG_TIME_REPLY";
        case kBulkIntTransfer:
            return "MSG_BULK_INT_TRANSFER";
        case kUseDevice:
            return "MSG_USE_DEVICE";
        case kClearHalt:
            return "MSG_CLEAR_HALT";
        case kAbortEndpoint:
            return "MSG_ABORT_ENDPOINT";
        case kStopUsingDevice:
            return "MSG_STOP_USING_DEVICE";
        case kIsoTransfer:
            return "MSG_ISO_TRANSFER";
        case kIsoTransferV2:
            return "MSG_ISO_TRANSFER_V2";
        // Types without a case here get the generic name.
        default:
            return "message";
    }
}

}  // namespace ktvm
