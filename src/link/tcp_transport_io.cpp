// Moving bytes: plain receive and send on the socket, TLS read and write on the shared session.
#include <poll.h>
#include <sys/socket.h>
#include <wx/log.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <thread>

#include "link/socket_helpers.h"
#include "link/tcp_transport.h"
#include "link/tls_session.h"

namespace kt {

namespace {

// Longest single wait for the socket in runTlsCall before the call is tried again. closing_ is
// checked after each try.
constexpr int kWaitStepMs = 5000;
// recv tries at most 16 times while the system reports ENOBUFS. With 15 sleeps of 333 ms between
// the tries, that is about 5 seconds in all.
constexpr int kEnobufsAttempts = 16;

// Caps lengths at INT_MAX, so byte counts fit the int these methods return.
size_t clampLength(size_t length) {
    return std::min<size_t>(length, INT_MAX);
}

// The system error that best describes a failed TLS read or write, for the framing's log texts.
int errnoForTlsError(int code) {
    switch (code) {
        case MBEDTLS_ERR_NET_CONN_RESET:
            return ECONNRESET;
        case MBEDTLS_ERR_NET_RECV_FAILED:
        case MBEDTLS_ERR_NET_SEND_FAILED:
            return EIO;
        default:
            return EPROTO;
    }
}

}  // namespace

// Blocking receive on the plain socket: the bytes read, 0 when the peer closed, or -1 with errno
// set. Only ENOBUFS is retried; every other error returns at once.
int TCPTransport::recv(void* buffer, size_t length) {
    const int fd = socket_.load();
    ssize_t result = -1;
    for (int attempt = 1;; ++attempt) {
        result = ::recv(fd, buffer, clampLength(length), 0);
        if (result >= 0 || errno != ENOBUFS || attempt == kEnobufsAttempts) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(333));
        wxLogError("tcp recv unable to allocate buffer, you are running out of resources!");
        errno = ENOBUFS;
    }
    return static_cast<int>(result);
}

// MSG_NOSIGNAL makes a closed peer give -1 with EPIPE instead of raising SIGPIPE.
int TCPTransport::send(const void* buffer, size_t length) {
    return static_cast<int>(::send(socket_.load(), buffer, clampLength(length), MSG_NOSIGNAL));
}

// MSG_DONTWAIT returns -1 with EAGAIN or EWOULDBLOCK instead of waiting when the socket buffer is
// full.
int TCPTransport::sendNow(const void* buffer, size_t length) {
    return static_cast<int>(
        ::send(socket_.load(), buffer, clampLength(length), MSG_NOSIGNAL | MSG_DONTWAIT));
}

// Makes one session call under sessionMutex_. On WANT_READ, WANT_WRITE or TIMEOUT it waits for the
// socket outside the lock and calls again, so another thread can use the session meanwhile.
// Without a ready session the call is skipped and MBEDTLS_ERR_SSL_BAD_INPUT_DATA comes back; once
// closing_ is set it returns 0.
int TCPTransport::runTlsCall(const std::function<int(TlsSession&)>& call) {
    for (;;) {
        int result = MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
        int fd = -1;
        {
            std::lock_guard<std::mutex> lock(sessionMutex_);
            if (tls_ && tls_->ready()) {
                // The descriptor is taken under the lock, so the wait watches the same socket the
                // call used.
                fd = tls_->fd();
                result = call(*tls_);
            }
        }
        if (closing_) {
            return 0;
        }
        if (result == MBEDTLS_ERR_SSL_WANT_READ || result == MBEDTLS_ERR_SSL_TIMEOUT) {
            waitReady(fd, POLLIN, kWaitStepMs);
        } else if (result == MBEDTLS_ERR_SSL_WANT_WRITE) {
            waitReady(fd, POLLOUT, kWaitStepMs);
        } else {
            return result;
        }
    }
}

// Keeps the code for getLastError() and sets errno for callers that read it. For example,
// MBEDTLS_ERR_NET_CONN_RESET gives ECONNRESET.
int TCPTransport::tlsFailure(int code) {
    lastError_ = code;
    errno = errnoForTlsError(code);
    return code;
}

int TCPTransport::sslRecv(void* buffer, size_t length) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    length = clampLength(length);
    const int result = runTlsCall([&](TlsSession& tls) { return tls.read(bytes, length); });
    if (result >= 0 || result == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY ||
        result == MBEDTLS_ERR_SSL_CONN_EOF) {
        return std::max(result, 0);  // 0: the peer ended the stream, or the transport closes
    }
    return tlsFailure(result);
}

// The result may be fewer bytes than length when the data is larger than one record. A failed
// flush reports an error even though the record was already made.
int TCPTransport::sslSend(const void* buffer, size_t length) {
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    length = clampLength(length);
    // The record is made once; what the socket has not taken yet is only flushed afterwards,
    // never written again.
    const int written = runTlsCall([&](TlsSession& tls) { return tls.write(bytes, length); });
    if (written < 0) {
        return tlsFailure(written);
    }
    const int flushed = runTlsCall([](TlsSession& tls) { return tls.flush(); });
    if (flushed < 0) {
        return tlsFailure(flushed);
    }
    // A close that came during the calls reports 0 instead of the written count.
    return closing_ ? 0 : written;
}

int TCPTransport::getLastError() {
    return lastError_.load();
}

}  // namespace kt
