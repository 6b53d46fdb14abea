#include "link/transport.h"

#include <arpa/inet.h>
#include <lz4.h>
#include <netinet/in.h>
#include <wx/log.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "link/link_log.h"

namespace kt {

namespace {

constexpr int kDefaultCompressionLimit = 384;

// Logs a frame whose sizes cannot be trusted; the stream is not read further.
void logCorruption(const ConnectionLinkState& link, const FrameHeader& frame) {
    logLinkLine(link, wxLOG_Error,
                wxString::Format("Data stream corruption, compressedSize=%u, uncompressedSize=%u",
                                 frame.compressedSize, frame.uncompressedSize));
}

// The text for a stream that ended or failed in `direction` ("tx" or "rx"): `result` 0 is an
// orderly end by the peer, else `error` says why. `detail` is the error number in the last text.
wxString linkEndText(int id, const char* direction, int result, int error, const wxString& what,
                     int detail) {
    if (result == 0) {
        return wxString::Format("Connection %d remotely disconnected gracefully (%s)", id,
                                direction);
    }
    switch (error) {
        case ECONNRESET:
            return wxString::Format("Connection %d remotely disconnected abruptly (%s)", id,
                                    direction);
        case EINTR:
            return wxString::Format("Connection %d socket closed (%s)", id, direction);
        case 0:
            return wxString::Format("Connection %d closed (%s)", id, direction);
        default:
            return wxString::Format("Connection %d %s didnt complete due to error %d, %s", id, what,
                                    detail, std::strerror(error));
    }
}

}  // namespace

Transport::Transport(Application& application, const wxString& host, int port, bool useSSL)
    : compressionLimit_(static_cast<uint32_t>(
          application.configGetInt("/Transport/CompressionLimit", kDefaultCompressionLimit))),
      host_(host),
      port_(port),
      useSSL_(useSSL),
      application_(application) {}

Transport::~Transport() = default;

ConnectionLinkState& Transport::link() {
    return link_ != nullptr ? *link_ : unattached_;
}

void Transport::logLine(wxLogLevel level, const wxString& text) {
    logLinkLine(link(), level, text);
}

void Transport::freeFramingBuffers() {
    receiveBuffer_.release();
    inbox_.release();
    inboxStart_ = inboxEnd_ = 0;
}

int Transport::sendNow(const void*, size_t) {
    errno = EAGAIN;
    return -1;
}

bool Transport::sendMsg(Message& message, GrowableBuffer& frame) {
    const uint8_t* out = nullptr;
    size_t length = 0;
    if (!frameMsg(message, frame, out, length) || !sendFrame(out, length, 0)) {
        return false;
    }
    message.reset();
    return true;
}

bool Transport::frameMsg(Message& message, GrowableBuffer& frame, const uint8_t*& out,
                         size_t& length) {
    ConnectionLinkState& state = link();
    if (message.empty()) {
        return false;
    }
    const size_t total = message.size();
    if (total > MAX_MESSAGE_SIZE) {
        state.failed = true;
        wxLogError("Msg too big (%u bytes) to send!", static_cast<unsigned>(total));
        return false;
    }

    // The frame goes out from one contiguous buffer: the compressed block behind its header in
    // `frame`, or the message itself behind a header written into its headroom.
    out = nullptr;
    length = 0;
    if (total > compressionLimit_ && frame.ensure(total + kFrameHeaderSize)) {
        const int n = LZ4_compress_default(reinterpret_cast<const char*>(message.data()),
                                           reinterpret_cast<char*>(frame.data() + kFrameHeaderSize),
                                           static_cast<int>(total), static_cast<int>(total));
        if (n > 0) {
            encodeFrameHeader({static_cast<uint32_t>(n), static_cast<uint32_t>(total)},
                              frame.data());
            out = frame.data();
            length = static_cast<size_t>(n) + kFrameHeaderSize;
        }
    }
    if (out == nullptr) {
        uint8_t* start = message.storage_.get();
        encodeFrameHeader({0, static_cast<uint32_t>(total)}, start);
        out = start;
        length = total + kFrameHeaderSize;
    }
    return true;
}

bool Transport::sendFrame(const uint8_t* out, size_t length, size_t written) {
    while (written < length) {
        errno = 0;
        const int result = useSSL_ ? sslSend(out + written, length - written)
                                   : send(out + written, length - written);
        if (result > 0) {
            written += static_cast<size_t>(result);
            continue;
        }
        if (!link().receiverEnded) {
            reportSendFailure(result);
        }
        return false;
    }
    return true;
}

size_t Transport::sendFrameNow(const uint8_t* out, size_t length, size_t written) {
    while (written < length && !useSSL_) {
        const int result = sendNow(out + written, length - written);
        if (result <= 0) {
            break;
        }
        written += static_cast<size_t>(result);
    }
    return written;
}

void Transport::reportSendFailure(int result) {
    const int error = errno;
    const int detail = useSSL_ ? getLastError() : error;
    logLinkLine(link(), wxLOG_Message,
                linkEndText(link().connectionId, "tx", result, error, "sending msg", detail));
}

void Transport::reportReadFailure(int result, const char* what) {
    const int error = errno;
    if (link().senderEnded) {
        return;
    }
    const int detail = useSSL_ ? getLastError() : error;
    logLinkLine(link(), wxLOG_Message,
                linkEndText(link().connectionId, "rx", result, error,
                            wxString::Format("receiving msg %s", what), detail));
}

Message Transport::readMsg() {
    FrameHeader frame;
    if (!readFrameHeader(frame)) {
        return Message();
    }
    return readFrameBody(frame);
}

bool Transport::readFrameHeader(FrameHeader& frame) {
    uint8_t raw[kFrameHeaderSize];
    errno = 0;
    const int result = recvAll(raw, sizeof raw);
    if (result <= 0) {
        reportReadFailure(result, "size");
        return false;
    }
    frame = decodeFrameHeader(raw);
    // Whatever the body holds, the message can be no longer than uncompressedSize: one that
    // cannot even hold a header is refused before its body is read.
    if (frame.compressedSize > MAX_MESSAGE_SIZE || frame.uncompressedSize > MAX_MESSAGE_SIZE ||
        frame.uncompressedSize < kMessageHeaderSize) {
        logCorruption(link(), frame);
        return false;
    }
    return true;
}

Message Transport::readFrameBody(const FrameHeader& frame) {
    if (frame.compressedSize == 0) {
        return readPlainBody(frame);
    }
    return readCompressedBody(frame);
}

// The body is the message: it is received straight into the new message's buffer.
Message Transport::readPlainBody(const FrameHeader& frame) {
    const size_t n = frame.uncompressedSize;
    std::unique_ptr<uint8_t[]> storage = Message::allocate(n);
    if (!storage) {
        logOutOfMemory(n);
        return Message();
    }
    uint8_t* bytes = storage.get() + Message::kHeadroom;
    errno = 0;
    const int result = recvAll(bytes, n);
    if (result <= 0) {
        reportReadFailure(result, "data");
        return Message();
    }
    return messageIn(std::move(storage), n, frame);
}

size_t Transport::receiveBufferBytes() const {
    return receiveBuffer_.capacity() + inbox_.capacity();
}

Message Transport::readCompressedBody(const FrameHeader& frame) {
    Message message = decompressBody(frame);
    // What grew for a large frame goes, once its message is out of it.
    receiveBuffer_.releaseAbove(kKeptBufferBytes);
    return message;
}

// The block is decompressed straight into the new message's buffer: no copy of the message is
// ever made, so the frame's charge covers all the message costs.
Message Transport::decompressBody(const FrameHeader& frame) {
    const size_t n = frame.compressedSize;
    std::unique_ptr<uint8_t[]> storage;
    if (receiveBuffer_.ensure(n)) {
        storage = Message::allocate(frame.uncompressedSize);
    }
    if (!storage) {
        logOutOfMemory(n);
        return Message();
    }
    errno = 0;
    const int result = recvAll(receiveBuffer_.data(), n);
    if (result <= 0) {
        reportReadFailure(result, "data");
        return Message();
    }
    uint8_t* bytes = storage.get() + Message::kHeadroom;
    const int produced = LZ4_decompress_safe(
        reinterpret_cast<const char*>(receiveBuffer_.data()), reinterpret_cast<char*>(bytes),
        static_cast<int>(frame.compressedSize), static_cast<int>(frame.uncompressedSize));
    if (produced < 0) {
        logLinkLine(link(), wxLOG_Error,
                    wxString::Format("Message decompression error (%d:%d:%d)",
                                     static_cast<int>(frame.uncompressedSize),
                                     static_cast<int>(frame.compressedSize), produced));
        return Message();
    }
    return messageIn(std::move(storage), static_cast<size_t>(produced), frame);
}

// The peer's payloadLength is believed only as far as the `available` bytes that actually came.
// A message shorter than its frame keeps the frame's buffer rather than being copied.
Message Transport::messageIn(std::unique_ptr<uint8_t[]> storage, size_t available,
                             const FrameHeader& frame) {
    const uint8_t* bytes = storage.get() + Message::kHeadroom;
    if (available < kMessageHeaderSize ||
        kMessageHeaderSize + static_cast<uint64_t>(loadLE32(bytes + kPayloadLengthOffset)) >
            available) {
        logCorruption(link(), frame);
        return Message();
    }
    return Message(std::move(storage), kMessageHeaderSize + loadLE32(bytes + kPayloadLengthOffset));
}

void Transport::logOutOfMemory(size_t size) {
    logLinkLine(link(), wxLOG_Error,
                wxString::Format("Connection %d unable to allocate %u bytes to receive a message",
                                 link().connectionId, static_cast<unsigned>(size)));
}

int Transport::recvAll(void* buffer, size_t n) {
    ConnectionLinkState& state = link();
    auto* bytes = static_cast<uint8_t*>(buffer);
    if (n == 0) {
        return 1;
    }
    size_t got = 0;
    while (!state.stopReceiver) {
        const size_t buffered = inboxEnd_ - inboxStart_;
        if (buffered > 0) {
            const size_t take = std::min(buffered, n - got);
            std::memcpy(bytes + got, inbox_.data() + inboxStart_, take);
            inboxStart_ += take;
            got += take;
            if (got == n) {
                return 1;
            }
        }
        // The inbox is empty here. A short rest is read with whatever follows it, so that one
        // system call brings several small frames, header and body; a long one goes straight to
        // its destination.
        inboxStart_ = inboxEnd_ = 0;
        const size_t wanted = n - got;
        const bool intoInbox = wanted < kDirectReceiveSize && inbox_.ensure(kInboxSize);
        uint8_t* target = intoInbox ? inbox_.data() : bytes + got;
        const size_t room = intoInbox ? kInboxSize : wanted;
        errno = 0;
        const int result = useSSL_ ? sslRecv(target, room) : recv(target, room);
        if (result < 0) {
            // Only a plain socket reports "try again" through errno; a TLS read retries inside
            // sslRecv, and errno after it says nothing about a retry.
            if (!useSSL_ && errno == EAGAIN) {
                continue;
            }
            return result;
        }
        if (result == 0) {
            return 0;
        }
        if (intoInbox) {
            inboxEnd_ = static_cast<size_t>(result);
        } else {
            got += static_cast<size_t>(result);
            if (got >= n) {
                return 1;
            }
        }
    }
    return 0;
}

wxString Transport::getPeerIPAsString() {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    static_assert(sizeof(sockaddr_storage) == 128, "a 128-byte address");
    if (getPeerName(reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return wxString();
    }
    char text[64] = {};
    const void* raw = nullptr;
    if (address.ss_family == AF_INET) {
        raw = &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr;
    } else if (address.ss_family == AF_INET6) {
        raw = &reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr;
    } else {
        return wxString();
    }
    if (::inet_ntop(address.ss_family, raw, text, sizeof text) == nullptr) {
        return wxString();
    }
    return wxString::FromUTF8(text);
}

}  // namespace kt
