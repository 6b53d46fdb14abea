// A transport over in-memory bytes, for testing and fuzzing the framing without sockets.
//
// Reads deliver `input` in pieces of at most `readChunk` bytes and then report an orderly end (0);
// a scripted failure replaces the read that reaches `failAt`. Writes append at most `writeChunk`
// bytes a call to `output`, or fail as scripted. `useSSL` selects the TLS byte operations, which
// behave the same here, so that the framing's TLS paths can be exercised too.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

#include "link/transport.h"

namespace kt::test {

class MemoryTransport : public Transport {
  public:
    static constexpr size_t kNever = std::numeric_limits<size_t>::max();

    MemoryTransport(Application& application, bool useSSL = false)
        : Transport(application, "memory", 0, useSSL) {}

    void setInput(std::string bytes) {
        input = std::move(bytes);
        readAt = 0;
    }

    std::string input;
    size_t readAt = 0;
    size_t readChunk = kNever;
    // The read that would deliver byte `failAt` returns `failResult` with errno `failErrno`
    // instead (once).
    size_t failAt = kNever;
    int failResult = -1;
    int failErrno = 0;
    // Called before every read (for example to set the owner's stopReceiver flag).
    std::function<void()> beforeRead;

    std::string output;
    size_t writeChunk = kNever;
    // Writes fail with `writeResult`/`writeErrno` once `output` holds `writeFailAt` bytes.
    size_t writeFailAt = kNever;
    int writeResult = -1;
    int writeErrno = 0;
    int lastError = 0;

    bool isClosed() override { return false; }
    wxString connect() override { return wxString(); }
    void close() override {}
    wxString getSSLPeerInfo() override { return wxString(); }
    void freeSSL() override {}
    int getLastError() override { return lastError; }
    int recv(void* buffer, size_t length) override { return read(buffer, length); }
    int sslRecv(void* buffer, size_t length) override { return read(buffer, length); }
    int send(const void* buffer, size_t length) override { return write(buffer, length); }
    int sslSend(const void* buffer, size_t length) override { return write(buffer, length); }
    int getPeerName(sockaddr*, socklen_t*) override {
        errno = ENOTCONN;
        return -1;
    }

  private:
    int read(void* buffer, size_t length) {
        if (beforeRead) {
            beforeRead();
        }
        const size_t n = std::min({length, readChunk, input.size() - readAt});
        if (failAt != kNever && readAt + std::max<size_t>(n, 1) > failAt) {
            failAt = kNever;
            errno = failErrno;
            return failResult;
        }
        std::memcpy(buffer, input.data() + readAt, n);
        readAt += n;
        return static_cast<int>(n);
    }
    int write(const void* buffer, size_t length) {
        if (output.size() >= writeFailAt) {
            errno = writeErrno;
            return writeResult;
        }
        const size_t n = std::min({length, writeChunk, writeFailAt - output.size()});
        output.append(static_cast<const char*>(buffer), n);
        return static_cast<int>(n);
    }
};

}  // namespace kt::test
