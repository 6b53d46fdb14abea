/*
 * Drives one mbedTLS client session over a descriptor whose socket calls never wait. setUp() gives
 * the library callbacks that all lead back to this object. Sends go through queueOutput(), which
 * writes straight to the socket when nothing is queued and appends the rest to outbox_. Reads go
 * through receive(), or during the handshake through receiveWithTimeout(), which polls within the
 * handshake deadline and flushes the outbox meanwhile. startApplicationData() drops the timed
 * callback, so a later read with no data returns WANT_READ and the owner does the waiting. Calls
 * follow the order seedRandom, configure, setUp, handshake, startApplicationData, then read,
 * write, flush and closeNotify.
 */
#include "link/tls_session.h"

#include <poll.h>
#include <sys/socket.h>
#include <wx/strconv.h>

#include <algorithm>
#include <cerrno>

namespace kt {

namespace {

// EINTR counts as "nothing yet", so the caller tries again later instead of failing.
bool wouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

// A peer that went away maps to MBEDTLS_ERR_NET_CONN_RESET, which the transport turns into
// ECONNRESET. Every other failure maps to MBEDTLS_ERR_NET_SEND_FAILED, turned into EIO.
int sendFailure(int error) {
    return error == EPIPE || error == ECONNRESET ? MBEDTLS_ERR_NET_CONN_RESET
                                                 : MBEDTLS_ERR_NET_SEND_FAILED;
}

}  // namespace

// Every context is initialised here, so the destructor can free each one even when set-up stopped
// early.
TlsSession::TlsSession(const std::atomic<bool>& closing) : closing_(closing) {
    mbedtls_net_init(&net_);
    mbedtls_ssl_init(&ssl_);
    mbedtls_ssl_config_init(&conf_);
    mbedtls_pk_init(&clientKey_);
    mbedtls_x509_crt_init(&clientCert_);
    mbedtls_x509_crt_init(&caChain_);
    mbedtls_entropy_init(&entropy_);
    mbedtls_ctr_drbg_init(&drbg_);
}

TlsSession::~TlsSession() {
    mbedtls_ssl_free(&ssl_);
    mbedtls_net_free(&net_);
    mbedtls_ssl_config_free(&conf_);
    mbedtls_pk_free(&clientKey_);
    mbedtls_x509_crt_free(&clientCert_);
    mbedtls_x509_crt_free(&caChain_);
    mbedtls_ctr_drbg_free(&drbg_);
    mbedtls_entropy_free(&entropy_);
}

// configure() only points the configuration at drbg_; it must be seeded before the handshake draws
// from it.
int TlsSession::seedRandom() {
    return mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_, nullptr, 0);
}

// When presentClientCertificate() was never called, result stays the 0 from the defaults and no
// certificate is sent.
int TlsSession::configure(uint32_t readTimeoutMs) {
    int result = mbedtls_ssl_config_defaults(
        &conf_, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT);
    if (result != 0) {
        return result;
    }
    mbedtls_ssl_conf_authmode(&conf_, MBEDTLS_SSL_VERIFY_REQUIRED);
    mbedtls_ssl_conf_rng(&conf_, mbedtls_ctr_drbg_random, &drbg_);
    mbedtls_ssl_conf_read_timeout(&conf_, readTimeoutMs);
    mbedtls_ssl_conf_ca_chain(&conf_, &caChain_, nullptr);
    if (presentClientCert_) {
        result = mbedtls_ssl_conf_own_cert(&conf_, &clientCert_, &clientKey_);
    }
    return result;
}

// With the timed receive callback installed, the library's handshake reads go through
// receiveWithTimeout() and honour the read timeout.
int TlsSession::setUp() {
    const int result = mbedtls_ssl_setup(&ssl_, &conf_);
    if (result == 0) {
        mbedtls_ssl_set_bio(&ssl_, this, sendCallback, receiveCallback, receiveWithTimeoutCallback);
    }
    return result;
}

int TlsSession::handshake(SteadyClock::time_point deadline, uint32_t retryReadTimeoutMs) {
    // Stored for receiveWithTimeout(), which caps each poll at the time left.
    handshakeDeadline_ = deadline;
    int result;
    while ((result = mbedtls_ssl_handshake(&ssl_)) != 0) {
        if (result != MBEDTLS_ERR_SSL_WANT_READ && result != MBEDTLS_ERR_SSL_WANT_WRITE) {
            return result;
        }
        if (closing_.load() || remainingMs(deadline) == 0) {
            return MBEDTLS_ERR_SSL_TIMEOUT;
        }
        // Later waits use the shorter limit. With 4000 ms left and 1500 as the limit, the wait is
        // 1500 ms; with 900 ms left, it is 900 ms.
        mbedtls_ssl_conf_read_timeout(&conf_, retryReadTimeoutMs);
        waitReady(net_.fd, result == MBEDTLS_ERR_SSL_WANT_READ ? POLLIN : POLLOUT,
                  std::min<int>(remainingMs(deadline), static_cast<int>(retryReadTimeoutMs)));
    }
    // The client may speak last (a resumed session): its final flight can still be queued.
    while ((result = flush()) == MBEDTLS_ERR_SSL_WANT_WRITE) {
        if (closing_.load() || remainingMs(deadline) == 0) {
            return MBEDTLS_ERR_SSL_TIMEOUT;
        }
        // Here the wait for room may use all the time left before the deadline.
        waitReady(net_.fd, POLLOUT, remainingMs(deadline));
    }
    return result;
}

void TlsSession::startApplicationData() {
    // Reads now wait outside the session (the owner polls), so the session reads without a time
    // limit of its own.
    mbedtls_ssl_set_bio(&ssl_, this, sendCallback, receiveCallback, nullptr);
    ready_ = true;
}

int TlsSession::read(unsigned char* buffer, size_t length) {
    // An alert the reader made earlier goes on its way first.
    const int flushed = flush();
    // WANT_WRITE does not stop the read: the unsent part stays queued for a later flush.
    if (flushed != 0 && flushed != MBEDTLS_ERR_SSL_WANT_WRITE) {
        return flushed;
    }
    return mbedtls_ssl_read(&ssl_, buffer, length);
}

int TlsSession::write(const unsigned char* buffer, size_t length) {
    return mbedtls_ssl_write(&ssl_, buffer, length);
}

// The flag is set even when the library call fails, so a second call returns 0 without trying
// again.
int TlsSession::closeNotify() {
    if (closeNotifyQueued_) {
        return 0;
    }
    closeNotifyQueued_ = true;
    return mbedtls_ssl_close_notify(&ssl_);
}

// Partial sends advance outboxSent_. With 100 bytes queued and 60 taken, the next send starts at
// byte 60 with 40 bytes. The vector is cleared only when all of it is gone.
int TlsSession::flush() {
    while (outboxSent_ < outbox_.size()) {
        const ssize_t n = ::send(net_.fd, outbox_.data() + outboxSent_,
                                 outbox_.size() - outboxSent_, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            return wouldBlock(errno) ? MBEDTLS_ERR_SSL_WANT_WRITE : sendFailure(errno);
        }
        outboxSent_ += static_cast<size_t>(n);
    }
    outbox_.clear();
    outboxSent_ = 0;
    return 0;
}

// Always reports the whole length as sent, so the library never resends part of a record. A direct
// send happens only when nothing older is still queued.
int TlsSession::queueOutput(const unsigned char* buffer, size_t length) {
    // Older records first: the stream must carry them in the order the library made them.
    const int flushed = flush();
    if (flushed != 0 && flushed != MBEDTLS_ERR_SSL_WANT_WRITE) {
        return flushed;
    }
    size_t sent = 0;
    if (!outputPending()) {
        const ssize_t n = ::send(net_.fd, buffer, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            sent = static_cast<size_t>(n);
        } else if (!wouldBlock(errno)) {
            return sendFailure(errno);
        }
    }
    // For a 500-byte record of which the socket took 200, 300 bytes are queued and 500 is
    // returned. When the socket was full, the whole record is queued.
    outbox_.insert(outbox_.end(), buffer + sent, buffer + length);
    return static_cast<int>(length);
}

// A 0 from recv, meaning the peer closed, goes to the library as 0, which it reports as
// MBEDTLS_ERR_SSL_CONN_EOF.
int TlsSession::receive(unsigned char* buffer, size_t length) {
    const ssize_t n = ::recv(net_.fd, buffer, length, MSG_DONTWAIT);
    if (n >= 0) {
        return static_cast<int>(n);
    }
    if (wouldBlock(errno)) {
        return MBEDTLS_ERR_SSL_WANT_READ;
    }
    return errno == ECONNRESET ? MBEDTLS_ERR_NET_CONN_RESET : MBEDTLS_ERR_NET_RECV_FAILED;
}

// Handshake only: waits at most the read timeout, never past the handshake's deadline, and keeps
// the outbox moving meanwhile (the server waits for what is queued there).
int TlsSession::receiveWithTimeout(unsigned char* buffer, size_t length, uint32_t timeoutMs) {
    for (;;) {
        if (closing_.load()) {
            return MBEDTLS_ERR_NET_RECV_FAILED;
        }
        const int flushed = flush();
        if (flushed != 0 && flushed != MBEDTLS_ERR_SSL_WANT_WRITE) {
            return flushed;
        }
        const int left = remainingMs(handshakeDeadline_);
        // A timeout of 0 from the library means waiting until the handshake's deadline.
        const int wait = timeoutMs == 0 ? left : std::min<int>(left, static_cast<int>(timeoutMs));
        // POLLOUT is asked for only while output is queued, so a writable socket does not wake the
        // poll for nothing.
        pollfd p{net_.fd, static_cast<short>(POLLIN | (outputPending() ? POLLOUT : 0)), 0};
        const int ready = ::poll(&p, 1, wait);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            return MBEDTLS_ERR_NET_RECV_FAILED;
        }
        if (ready == 0) {
            // This code is neither WANT_READ nor WANT_WRITE, so handshake() returns it and the
            // handshake ends.
            return MBEDTLS_ERR_SSL_TIMEOUT;
        }
        // POLLHUP and POLLERR also lead to receive(), which then reports the close or the error.
        if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            continue;  // only room to write: the next round flushes
        }
        const int n = receive(buffer, length);
        // A poll that saw data the recv then did not find starts another round.
        if (n != MBEDTLS_ERR_SSL_WANT_READ) {
            return n;
        }
    }
}

// context is the session that setUp() passed to mbedtls_ssl_set_bio.
int TlsSession::sendCallback(void* context, const unsigned char* buffer, size_t length) {
    return static_cast<TlsSession*>(context)->queueOutput(buffer, length);
}

int TlsSession::receiveCallback(void* context, unsigned char* buffer, size_t length) {
    return static_cast<TlsSession*>(context)->receive(buffer, length);
}

int TlsSession::receiveWithTimeoutCallback(void* context, unsigned char* buffer, size_t length,
                                           uint32_t timeoutMs) {
    return static_cast<TlsSession*>(context)->receiveWithTimeout(buffer, length, timeoutMs);
}

wxString TlsSession::peerCertificateInfo() {
    const mbedtls_x509_crt* peer = mbedtls_ssl_get_peer_cert(&ssl_);
    if (peer == nullptr) {
        return wxString();
    }
    char text[1024] = {};
    // Output longer than the buffer does not fit; a negative result gives the error line instead.
    const int result = mbedtls_x509_crt_info(text, sizeof text, "", peer);
    if (result < 0) {
        return wxString::Format("Error %d getting peer certificate details", result);
    }
    // Tabs and line breaks become spaces, so the description fits on one line.
    for (char& c : text) {
        if (c == '\t' || c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    const wxString info = wxString::FromUTF8(text);
    // Text that is not valid UTF-8 decodes to empty and is read as Latin-1 instead.
    return info.empty() && text[0] != '\0' ? wxString(text, wxConvISO8859_1) : info;
}

}  // namespace kt
