// The transport's life: construction, the choice of connect path, close, freeing the TLS state,
// and what it tells about its peer.
#include "link/tcp_transport.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "foundation/log/repeat_log_limiter.h"
#include "link/socket_helpers.h"
#include "link/tls_session.h"

namespace kt {

namespace {

// How long a close may spend handing the close notification to a peer that does not read.
constexpr int kCloseNotifyLimitMs = 250;

}  // namespace

TCPTransport::TCPTransport(int socket, Application& application, const wxString& host, int port,
                           bool useSSL, LimitedLogLine* setupLog)
    : Transport(application, host, port, useSSL),
      socket_(socket),
      handedIn_(socket != -1),
      setupLog_(setupLog) {
    if (useSSL && socket != -1) {
        setupPassedInSecureSocket();
    }
}

void TCPTransport::logSetupLine(wxLogLevel level, const wxString& text) {
    if (setupLog_ != nullptr) {
        setupLog_->log(level, text);
    } else {
        logLine(level, text);
    }
}

TCPTransport::~TCPTransport() {
    closing_ = true;
    {
        std::lock_guard<std::mutex> lock(passwordMutex_);
        if (pendingPassword_) {
            pendingPassword_->cancel();
        }
    }
    closeDescriptors();
}

void TCPTransport::closeDescriptors() {
    freeSSL();
    const int fd = socket_.exchange(-1);
    if (fd >= 0) {
        ::close(fd);
    }
}

bool TCPTransport::isClosed() {
    return socket_.load() == -1;
}

wxString TCPTransport::connect() {
    if (handedIn_) {
        return wxString::Format("Could not connect to %s:%d", getHost(), getPort());
    }
    return useSSL() ? sslConnect() : tcpConnect();
}

void TCPTransport::close() {
    closing_ = true;
    {
        std::lock_guard<std::mutex> lock(passwordMutex_);
        if (pendingPassword_) {
            pendingPassword_->cancel();
        }
    }
    std::lock_guard<std::mutex> lock(sessionMutex_);
    if (tls_ && tls_->fd() >= 0) {
        TlsSession& tls = *tls_;
        if (tls.ready()) {
            // Bounded: a peer that stops reading must not hold the close up.
            tls.closeNotify();
            const auto deadline =
                SteadyClock::now() + std::chrono::milliseconds(kCloseNotifyLimitMs);
            while (tls.flush() == MBEDTLS_ERR_SSL_WANT_WRITE && remainingMs(deadline) > 0) {
                waitReady(tls.fd(), POLLOUT, std::min(remainingMs(deadline), 50));
            }
        }
        // Wakes a reader or writer waiting on the socket; the descriptor itself is closed by
        // freeSSL once they have ended, so its number cannot be reused under them.
        ::shutdown(tls.fd(), SHUT_RDWR);
    }
    const int fd = socket_.load();
    if (fd >= 0) {
        ::shutdown(fd, SHUT_RDWR);
    }
}

void TCPTransport::freeSSL() {
    std::lock_guard<std::mutex> lock(sessionMutex_);
    if (!tls_) {
        return;
    }
    // A handed-in socket is held by both: the TLS socket closes it, once.
    if (tls_->fd() >= 0) {
        int expected = tls_->fd();
        socket_.compare_exchange_strong(expected, -1);
    }
    tls_.reset();
}

int TCPTransport::getPeerName(sockaddr* address, socklen_t* length) {
    std::lock_guard<std::mutex> lock(sessionMutex_);
    const int fd = useSSL() ? (tls_ ? tls_->fd() : -1) : socket_.load();
    return ::getpeername(fd, address, length);
}

wxString TCPTransport::getSSLPeerInfo() {
    std::lock_guard<std::mutex> lock(sessionMutex_);
    if (!useSSL() || !tls_ || !tls_->ready()) {
        return wxString();
    }
    return tls_->peerCertificateInfo();
}

}  // namespace kt
