// A transport over one end of a socket pair, and the test's end of it playing the server: reads
// the client's frames and writes frames whose bytes the test lays out itself (explicit offsets,
// not the client's encoders). Every read is bounded by a timeout.
#pragma once

#include <fcntl.h>
#include <lz4.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "link/transport.h"

namespace kt::test {

// Plain stream over a socket descriptor. connect() can be made slow or failing; close() shuts the
// socket down (waking a blocked read or write) and the descriptor is closed with the transport.
class SocketPairTransport : public Transport {
  public:
    SocketPairTransport(int fd, Application& application, bool connected = true,
                        const wxString& host = "127.0.0.1", int port = 17600)
        : Transport(application, host, port, false), fd_(fd), connected_(connected) {}
    ~SocketPairTransport() override {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    // What connect() does: sleep for `delay`, then fail with `error` (empty: succeed).
    void setConnectBehaviour(std::chrono::milliseconds delay, const wxString& error) {
        connectDelay_ = delay;
        connectError_ = error;
    }
    int connectCalls() const { return connectCalls_.load(); }
    int closeCalls() const { return closeCalls_.load(); }
    int freeSslCalls() const { return freeSslCalls_.load(); }

    bool isClosed() override { return !connected_.load(); }
    wxString connect() override {
        ++connectCalls_;
        std::this_thread::sleep_for(connectDelay_);
        if (!connectError_.empty()) {
            return connectError_;
        }
        connected_ = true;
        return wxString();
    }
    void close() override {
        ++closeCalls_;
        ::shutdown(fd_, SHUT_RDWR);
    }
    wxString getSSLPeerInfo() override { return wxString(); }
    void freeSSL() override { ++freeSslCalls_; }
    int getLastError() override { return 0; }
    int recv(void* buffer, size_t length) override {
        return static_cast<int>(::recv(fd_, buffer, length, 0));
    }
    int sslRecv(void* buffer, size_t length) override { return recv(buffer, length); }
    int send(const void* buffer, size_t length) override {
        return static_cast<int>(::send(fd_, buffer, length, MSG_NOSIGNAL));
    }
    int sslSend(const void* buffer, size_t length) override { return send(buffer, length); }
    int sendNow(const void* buffer, size_t length) override {
        return static_cast<int>(::send(fd_, buffer, length, MSG_NOSIGNAL | MSG_DONTWAIT));
    }
    int getPeerName(sockaddr*, socklen_t*) override { return -1; }

  private:
    int fd_;
    std::atomic<bool> connected_;
    std::chrono::milliseconds connectDelay_{0};
    wxString connectError_;
    std::atomic<int> connectCalls_{0};
    std::atomic<int> closeCalls_{0};
    std::atomic<int> freeSslCalls_{0};
};

// One message as the peer read it.
struct PeerFrame {
    uint8_t type = 0;
    uint32_t deviceAddress = 0;
    uint32_t payloadLength = 0;
    std::vector<uint8_t> bytes;  // the whole message, header included
};

inline uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline void putLe32(std::vector<uint8_t>& bytes, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// The server's end.
class PeerSocket {
  public:
    PeerSocket() = default;
    explicit PeerSocket(int fd) : fd_(fd) {}
    ~PeerSocket() { closeNow(); }
    PeerSocket(const PeerSocket&) = delete;
    PeerSocket& operator=(const PeerSocket&) = delete;

    int fd() const { return fd_; }
    void closeNow() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

    // Reads exactly n bytes within `timeoutMs`; false on timeout, end of stream or error.
    bool readExact(uint8_t* out, size_t n, int timeoutMs) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        size_t got = 0;
        while (got < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) {
                return false;
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) {
                continue;
            }
            const ssize_t r = ::recv(fd_, out + got, n - got, 0);
            if (r <= 0) {
                return false;
            }
            got += static_cast<size_t>(r);
        }
        return true;
    }

    // Reads the next frame; false when none arrived within the timeout or it was malformed.
    bool readFrame(PeerFrame& frame, int timeoutMs = 5000) {
        uint8_t head[8];
        if (!readExact(head, sizeof head, timeoutMs)) {
            return false;
        }
        const uint32_t compressed = le32(head);
        const uint32_t uncompressed = le32(head + 4);
        if (uncompressed < 33 || uncompressed > (1u << 24) || compressed > (1u << 24)) {
            return false;
        }
        std::vector<uint8_t> body(compressed != 0 ? compressed : uncompressed);
        if (!readExact(body.data(), body.size(), timeoutMs)) {
            return false;
        }
        if (compressed != 0) {
            std::vector<uint8_t> out(uncompressed);
            const int n = LZ4_decompress_safe(
                reinterpret_cast<const char*>(body.data()), reinterpret_cast<char*>(out.data()),
                static_cast<int>(compressed), static_cast<int>(uncompressed));
            if (n != static_cast<int>(uncompressed)) {
                return false;
            }
            body.swap(out);
        }
        frame.bytes = body;
        frame.type = body[0];
        frame.deviceAddress = le32(body.data() + 25);
        frame.payloadLength = le32(body.data() + 29);
        return frame.bytes.size() == 33u + frame.payloadLength;
    }

    // Reads frames until one of `type` arrives (others are kept in skipped()); false on timeout.
    bool readUntilType(uint8_t type, PeerFrame& frame, int timeoutMs = 5000) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0 || !readFrame(frame, static_cast<int>(left))) {
                return false;
            }
            if (frame.type == type) {
                return true;
            }
            skipped_.push_back(frame.type);
        }
    }
    const std::vector<uint8_t>& skipped() const { return skipped_; }

    // True when the client closed its end within the timeout (reads drain what is left).
    bool seesEndOfStream(int timeoutMs) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        uint8_t sink[4096];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) {
                continue;
            }
            const ssize_t r = ::recv(fd_, sink, sizeof sink, 0);
            if (r <= 0) {
                return true;
            }
        }
        return false;
    }

    // Writes the message uncompressed in one frame.
    bool writeMessage(const std::vector<uint8_t>& message) {
        std::vector<uint8_t> frame(8 + message.size());
        putLe32(frame, 0, 0);
        putLe32(frame, 4, static_cast<uint32_t>(message.size()));
        std::memcpy(frame.data() + 8, message.data(), message.size());
        return writeRaw(frame);
    }
    bool writeRaw(const std::vector<uint8_t>& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }

  private:
    int fd_ = -1;
    std::vector<uint8_t> skipped_;
};

// A message with a zero header but `type` and `payloadLength`, and a zero payload.
inline std::vector<uint8_t> rawMessage(uint8_t type, uint32_t payloadLength) {
    std::vector<uint8_t> m(33 + payloadLength, 0);
    m[0] = type;
    putLe32(m, 29, payloadLength);
    return m;
}

inline void putText(std::vector<uint8_t>& m, size_t at, size_t fieldSize, const std::string& s) {
    std::memcpy(m.data() + at, s.data(), std::min(fieldSize, s.size()));
}

// A server hello laid out by offset: version at 33, name at 34 (128), serial at 162 (37), UUID at
// 201 (16), version bytes at 217..219, remoteAdmin at 220, hostname at 221 (256), interface at
// 477 (256), relay at 733.., uasp at 756.
struct HelloSpec {
    uint8_t version = 8;
    std::string serverName = "peer-server";
    std::string serial = "SERIAL-0001";
    uint8_t uuidFill = 0xA5;
    uint8_t major = 6, minor = 1, revision = 2;
    uint32_t payloadLength = 724;
    uint8_t remoteAdmin = 1;
    std::string hostname = "peerhost";
    std::string interfaceName = "eth7";
    uint8_t farReachAvailable = 1, farReachEnabled = 1, farReachIdFill = 0x3C;
    uint32_t farReachPin = 0x01020304;
    uint8_t farReachAuthorized = 9;
    uint8_t uasp = 1;
};

inline std::vector<uint8_t> helloMessage(const HelloSpec& h) {
    std::vector<uint8_t> full = rawMessage(1, 724);
    full[33] = h.version;
    putText(full, 34, 128, h.serverName);
    putText(full, 162, 37, h.serial);
    std::memset(full.data() + 201, h.uuidFill, 16);
    full[217] = h.major;
    full[218] = h.minor;
    full[219] = h.revision;
    full[220] = h.remoteAdmin;
    putText(full, 221, 256, h.hostname);
    putText(full, 477, 256, h.interfaceName);
    full[733] = h.farReachAvailable;
    full[734] = h.farReachEnabled;
    std::memset(full.data() + 735, h.farReachIdFill, 16);
    putLe32(full, 751, h.farReachPin);
    full[755] = h.farReachAuthorized;
    full[756] = h.uasp;
    full.resize(33 + h.payloadLength, 0);
    putLe32(full, 29, h.payloadLength);
    return full;
}

// A connected socket pair: the client's transport end and the peer.
struct SocketPair {
    int client = -1;
    int peer = -1;
    bool make() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            return false;
        }
        client = fds[0];
        peer = fds[1];
        return true;
    }
};

}  // namespace kt::test
