#include "link/tcp_transport.h"

#include <fcntl.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/ssl.h>
#include <mbedtls/ssl_internal.h>  // mbedtls_ssl_flush_output
#include <mbedtls/x509_crt.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wx/log.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "foundation/app_events.h"
#include "foundation/translation.h"
#include "link/net_connect_timeout.h"
#include "link/ssl_client_cert.h"
#include "link/ssl_password.h"

namespace kt {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kConnectTimeoutMs = 7000;
constexpr uint32_t kReadTimeoutMs = 5000;
constexpr uint32_t kHandshakeRetryReadTimeoutMs = 1500;
// How long a close may spend handing the close notification to a peer that does not read.
constexpr int kCloseNotifyLimitMs = 250;
constexpr int kKeyParseAttempts = 4;
constexpr int kEnobufsAttempts = 16;

size_t clampLength(size_t length) {
    return std::min<size_t>(length, INT_MAX);
}

// Waits until `fd` is ready for `events`, the time runs out, or the socket is shut down.
void waitReady(int fd, short events, int timeoutMs) {
    pollfd p{fd, events, 0};
    while (::poll(&p, 1, timeoutMs) < 0 && errno == EINTR) {
    }
}

int remainingMs(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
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

bool isMacAddress(const wxString& host) {
    if (host.length() != 17) {
        return false;
    }
    for (size_t at : {2, 5, 8, 11, 14}) {
        if (host[at] != ':') {
            return false;
        }
    }
    return true;
}

bool setNonBlocking(int fd, bool nonBlocking) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) {
        return false;
    }
    return ::fcntl(fd, F_SETFL, nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) == 0;
}

// One address of the plain connect: the connected, blocking socket, or -1.
int connectOne(const addrinfo& address) {
    const int fd =
        ::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC, address.ai_protocol);
    if (fd < 0) {
        return -1;
    }
    const int one = 1;
    bool ok = ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0 &&
              setNonBlocking(fd, true);
    if (ok && ::connect(fd, address.ai_addr, address.ai_addrlen) != 0) {
        ok = errno == EINPROGRESS;
        if (ok) {
            const auto deadline = Clock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
            pollfd p{fd, POLLOUT, 0};
            int ready;
            while ((ready = ::poll(&p, 1, remainingMs(deadline))) < 0 && errno == EINTR) {
            }
            int error = 0;
            socklen_t length = sizeof error;
            ok = ready > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
                 error == 0;
        }
    }
    if (ok && setNonBlocking(fd, false)) {
        return fd;
    }
    ::close(fd);
    return -1;
}

}  // namespace

// ---- TLS state ----------------------------------------------------------------------------------

struct TCPTransport::Tls {
    mbedtls_net_context net;
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config conf;
    mbedtls_pk_context key;
    mbedtls_x509_crt clientCert;
    mbedtls_x509_crt caChain;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    bool haveClientCert = false;
    bool sessionSetUp = false;     // mbedtls_ssl_setup succeeded
    bool ready = false;            // the handshake succeeded: reads and writes may use the session
    bool writePending = false;     // the last write asked to be repeated with the same data
    bool closeNotifySent = false;  // close() has handed the close notification over (or tried)
    const std::atomic<bool>* closing = nullptr;
    Clock::time_point handshakeDeadline;

    Tls() {
        mbedtls_net_init(&net);
        mbedtls_ssl_init(&ssl);
        mbedtls_ssl_config_init(&conf);
        mbedtls_pk_init(&key);
        mbedtls_x509_crt_init(&clientCert);
        mbedtls_x509_crt_init(&caChain);
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
    }
    ~Tls() {
        mbedtls_ssl_free(&ssl);
        mbedtls_net_free(&net);  // shuts down and closes a valid descriptor
        mbedtls_ssl_config_free(&conf);
        mbedtls_pk_free(&key);
        mbedtls_x509_crt_free(&clientCert);
        mbedtls_x509_crt_free(&caChain);
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }
    Tls(const Tls&) = delete;
    Tls& operator=(const Tls&) = delete;

    // The session's socket layer. The socket is used without blocking: a read or write that
    // would block hands back WANT_READ/WANT_WRITE, so the session lock is never held while
    // waiting; waits happen outside it (sslRecv, sslSend) or, during the handshake, in recvTimeout.
    static int send(void* ctx, const unsigned char* buffer, size_t length) {
        auto* tls = static_cast<Tls*>(ctx);
        const ssize_t n = ::send(tls->net.fd, buffer, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            return static_cast<int>(n);
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            return MBEDTLS_ERR_SSL_WANT_WRITE;
        }
        return errno == EPIPE || errno == ECONNRESET ? MBEDTLS_ERR_NET_CONN_RESET
                                                     : MBEDTLS_ERR_NET_SEND_FAILED;
    }
    static int recv(void* ctx, unsigned char* buffer, size_t length) {
        auto* tls = static_cast<Tls*>(ctx);
        const ssize_t n = ::recv(tls->net.fd, buffer, length, MSG_DONTWAIT);
        if (n >= 0) {
            return static_cast<int>(n);
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            return MBEDTLS_ERR_SSL_WANT_READ;
        }
        return errno == ECONNRESET ? MBEDTLS_ERR_NET_CONN_RESET : MBEDTLS_ERR_NET_RECV_FAILED;
    }
    // Handshake only: waits at most the read timeout, and never past the handshake's deadline.
    static int recvTimeout(void* ctx, unsigned char* buffer, size_t length, uint32_t timeoutMs) {
        auto* tls = static_cast<Tls*>(ctx);
        for (;;) {
            if (tls->closing->load()) {
                return MBEDTLS_ERR_NET_RECV_FAILED;
            }
            const int left = remainingMs(tls->handshakeDeadline);
            const int wait = timeoutMs == 0 ? left : std::min<int>(left, timeoutMs);
            pollfd p{tls->net.fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, wait);
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready < 0) {
                return MBEDTLS_ERR_NET_RECV_FAILED;
            }
            if (ready == 0) {
                return MBEDTLS_ERR_SSL_TIMEOUT;
            }
            const int n = Tls::recv(ctx, buffer, length);
            if (n != MBEDTLS_ERR_SSL_WANT_READ) {
                return n;
            }
        }
    }
};

// ---- construction -------------------------------------------------------------------------------

TCPTransport::TCPTransport(int socket, Application& application, const wxString& host, int port,
                           bool useSSL)
    : Transport(application, host, port, useSSL),
      socket_(socket),
      receiveFlags_(MSG_WAITALL),
      handedIn_(socket != -1) {
    if (useSSL && socket != -1) {
        setupPassedInSecureSocket();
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

wxString TCPTransport::tlsError(const wxString& format, int code) const {
    char text[255] = {};
    mbedtls_strerror(code, text, sizeof text);
    return wxString::Format(format, std::abs(code), getHost(), getPort(), text);
}

// ---- plain connect ------------------------------------------------------------------------------

wxString TCPTransport::tcpConnect() {
    const wxString portText = wxString::Format("%d", getPort());
    wxString resolverError;
    addrinfo* list = nullptr;
    if (isMacAddress(getHost())) {
        wxLogMessage("Looking up server by MAC not yet supported on this platform");
        resolverError = "MAC error";
    } else {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
        const int result = ::getaddrinfo(getHost().utf8_str(), portText.utf8_str(), &hints, &list);
        if (result != 0) {
            resolverError = wxString::FromUTF8(::gai_strerror(result));
            list = nullptr;
        }
    }
    if (list == nullptr) {
        return wxString::Format("Error '%s' getaddrinfo failed for %s:%s", resolverError, getHost(),
                                portText);
    }

    int fd = -1;
    for (addrinfo* at = list; at != nullptr && fd < 0 && !closing_; at = at->ai_next) {
        fd = connectOne(*at);
    }
    ::freeaddrinfo(list);
    if (fd < 0) {
        return wxString::Format("Could not connect to %s:%d", getHost(), getPort());
    }
    std::lock_guard<std::mutex> lock(sessionMutex_);
    socket_ = fd;
    if (closing_) {
        ::shutdown(fd, SHUT_RDWR);  // a close() that came during the connect found no socket
    }
    return wxString();
}

// ---- TLS set-up ---------------------------------------------------------------------------------

wxString TCPTransport::initSSL(bool& ok) {
    ok = false;
    {
        std::lock_guard<std::mutex> lock(sessionMutex_);
        tls_ = std::make_unique<Tls>();
        tls_->closing = &closing_;
    }
    const wxString clientCert = application().configGetString("/General/SSLClientCert", "");
    if (!clientCert.empty()) {
        wxString path;
        if (!selectAppropriateSSLClientCert(clientCert, getHost(), getPort(), path)) {
            return wxString::Format("Invalid SSLClientCert path %s", clientCert);
        }
        const wxString error = loadClientCertificate(path);
        if (!error.empty()) {
            return error;
        }
    }

    const wxString caFile = application().configGetString("/General/SSLCAFile", "");
    if (caFile.empty()) {
        return wxString::Format(
            "You must specify the SSLCAFile in the settings when connecting to %s:%d. In the "
            "client right click USB Hubs->Advanced Settings->Certificate Authority File",
            getHost(), getPort());
    }
    const int result = mbedtls_x509_crt_parse_file(&tls_->caChain, caFile.utf8_str());
    if (result < 0 || tls_->caChain.version == 0) {
        return tlsError(
            "Error -0x%04x loading CA certificate when connecting to %s:%d, %s. Double-check the "
            "setting USB Hubs->Advanced Settings->Certificate Authority File",
            result < 0 ? result : MBEDTLS_ERR_X509_INVALID_FORMAT);
    }
    ok = true;
    return wxString();
}

wxString TCPTransport::loadClientCertificate(const wxString& path) {
    const wxScopedCharBuffer file = path.utf8_str();
    int result = mbedtls_x509_crt_parse_file(&tls_->clientCert, file);
    if (result < 0) {
        return tlsError("Error -0x%04x loading client certificate when connecting to %s:%d, %s",
                        result);
    }

    char password[64] = {};
    std::string cached;
    if (lookupCachedSslPassword(path, cached) && cached.size() < sizeof password) {
        std::memcpy(password, cached.data(), cached.size());
    }
    mbedtls_platform_zeroize(&cached[0], cached.size());

    wxString error;
    for (int failures = 0;;) {
        mbedtls_pk_free(&tls_->key);
        mbedtls_pk_init(&tls_->key);
        result =
            mbedtls_pk_parse_keyfile(&tls_->key, file, password[0] != '\0' ? password : nullptr);
        if (result == 0) {
            if (password[0] != '\0') {
                storeCachedSslPassword(path, password);
            }
            tls_->haveClientCert = true;
            break;
        }
        ++failures;
        if (result == MBEDTLS_ERR_PK_PASSWORD_MISMATCH) {
            wxLogMessage("Invalid password for Client Certificate %s", path);
            if (failures == kKeyParseAttempts) {
                error =
                    wxString::Format("Error: Password incorrect for client certificate %s", path);
                break;
            }
        } else if (result == MBEDTLS_ERR_PK_PASSWORD_REQUIRED) {
            wxLogMessage("Password is required for Client Certificate %s", path);
            if (failures == kKeyParseAttempts) {
                error = wxString::Format(
                    "Error, password required for certificate %s, but none provided", path);
                break;
            }
        } else {
            char text[255] = {};
            mbedtls_strerror(result, text, sizeof text);
            error = wxString::Format(
                "Error -0x%04x loading client certificate privatekey (%s) connecting to %s:%d, %s",
                std::abs(result), path, getHost(), getPort(), text);
            break;
        }
        askKeyPassword(password);
    }
    mbedtls_platform_zeroize(password, sizeof password);
    return error;
}

void TCPTransport::askKeyPassword(char (&buffer)[64]) {
    mbedtls_platform_zeroize(buffer, sizeof buffer);
    auto exchange = std::make_shared<PasswordExchange>();
    {
        std::lock_guard<std::mutex> lock(passwordMutex_);
        if (closing_) {
            return;
        }
        pendingPassword_ = exchange;
    }
    sslPasswordExchanges().add(exchange);

    GetPasswordPayload payload;
    payload.prompt = translateString("GET_SSL_PASSWORD");
    payload.exchange = exchange;
    wxString answer;
    const bool answered = postAppEvent(ID_GET_SSL_PASSWORD, payload) && exchange->wait(answer);

    sslPasswordExchanges().remove(exchange);
    {
        std::lock_guard<std::mutex> lock(passwordMutex_);
        pendingPassword_.reset();
    }
    if (!answered) {
        return;
    }
    wxCharBuffer text = answer.mb_str(*wxConvCurrent);
    const size_t length = text.data() != nullptr ? std::strlen(text.data()) : 0;
    if (length > 0 && length < sizeof buffer) {
        std::memcpy(buffer, text.data(), length + 1);
    }
    if (text.data() != nullptr) {
        mbedtls_platform_zeroize(text.data(), length);
    }
}

wxString TCPTransport::startTlsSession(const wxString& prefix) {
    Tls& tls = *tls_;
    int result = mbedtls_ssl_config_defaults(
        &tls.conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT);
    if (result != 0) {
        return tlsError(
            (prefix + "Error -0x%04x setting ssl config defaults when connecting to %s:%d, %s"),
            result);
    }
    mbedtls_ssl_conf_authmode(&tls.conf, MBEDTLS_SSL_VERIFY_REQUIRED);
    mbedtls_ssl_conf_rng(&tls.conf, mbedtls_ctr_drbg_random, &tls.drbg);
    mbedtls_ssl_conf_read_timeout(&tls.conf, kReadTimeoutMs);
    mbedtls_ssl_conf_ca_chain(&tls.conf, &tls.caChain, nullptr);
    if (tls.haveClientCert) {
        result = mbedtls_ssl_conf_own_cert(&tls.conf, &tls.clientCert, &tls.key);
        if (result != 0) {
            return tlsError(
                (prefix + "Error -0x%04x setting ssl config defaults when connecting to %s:%d, %s"),
                result);
        }
    }

    result = mbedtls_ssl_setup(&tls.ssl, &tls.conf);
    if (result != 0) {
        return tlsError((prefix + "Error -0x%04x calling ssl setup when connecting to %s:%d, %s"),
                        result);
    }
    tls.sessionSetUp = true;
    // No server name: none is sent, and the certificate's names are not compared with the host.
    mbedtls_ssl_set_bio(&tls.ssl, &tls, Tls::send, Tls::recv, Tls::recvTimeout);

    tls.handshakeDeadline = Clock::now() + std::chrono::milliseconds(kHandshakeLimitMs);
    while ((result = mbedtls_ssl_handshake(&tls.ssl)) != 0) {
        if (result != MBEDTLS_ERR_SSL_WANT_READ && result != MBEDTLS_ERR_SSL_WANT_WRITE) {
            break;
        }
        if (closing_ || remainingMs(tls.handshakeDeadline) == 0) {
            result = MBEDTLS_ERR_SSL_TIMEOUT;
            break;
        }
        mbedtls_ssl_conf_read_timeout(&tls.conf, kHandshakeRetryReadTimeoutMs);
        waitReady(tls.net.fd, result == MBEDTLS_ERR_SSL_WANT_READ ? POLLIN : POLLOUT,
                  std::min<int>(remainingMs(tls.handshakeDeadline), kHandshakeRetryReadTimeoutMs));
    }
    if (result != 0) {
        return tlsError(
            (prefix + "Error -0x%04x during SSL handshake when connecting to %s:%d, %s"), result);
    }

    // From now on reads wait outside the session lock (sslRecv), so the session reads without a
    // time limit of its own.
    std::lock_guard<std::mutex> lock(sessionMutex_);
    mbedtls_ssl_set_bio(&tls.ssl, &tls, Tls::send, Tls::recv, nullptr);
    tls.ready = true;
    return wxString();
}

wxString TCPTransport::sslConnect() {
    bool ok = false;
    const wxString initError = initSSL(ok);
    if (!ok) {
        return initError;
    }
    int result =
        mbedtls_ctr_drbg_seed(&tls_->drbg, mbedtls_entropy_func, &tls_->entropy, nullptr, 0);
    if (result != 0) {
        return tlsError("Error -0x%04x calling ssl entropy seed when connect to %s:%d, %s", result);
    }

    mbedtls_net_context net;
    mbedtls_net_init(&net);
    const std::string portText = std::to_string(getPort());
    result = kt::mbedtls_net_connect_timeout(&net, getHost().utf8_str(), portText.c_str(),
                                             MBEDTLS_NET_PROTO_TCP, kConnectTimeoutMs);
    if (result != 0) {
        return tlsError("Error -0x%04x calling ssl net connect to %s:%d, %s", result);
    }
    {
        std::lock_guard<std::mutex> lock(sessionMutex_);
        tls_->net.fd = net.fd;
        if (closing_) {
            ::shutdown(net.fd,
                       SHUT_RDWR);  // a close() that came during the connect found no socket
        }
    }
    result = mbedtls_net_set_block(&tls_->net);
    if (result != 0) {
        return tlsError("Error -0x%04x setting ssl blocking when connect to %s:%d, %s", result);
    }
    return startTlsSession(wxString());
}

void TCPTransport::setupPassedInSecureSocket() {
    const wxString prefix = "Reverse SSL ";
    bool ok = false;
    wxString error = initSSL(ok);
    if (ok) {
        tls_->net.fd = socket_.load();
        int result =
            mbedtls_ctr_drbg_seed(&tls_->drbg, mbedtls_entropy_func, &tls_->entropy, nullptr, 0);
        if (result != 0) {
            error = tlsError(
                (prefix + "Error -0x%04x calling ssl entropy seed when connect to %s:%d, %s"),
                result);
        } else if ((result = mbedtls_net_set_block(&tls_->net)) != 0) {
            error = tlsError(
                (prefix + "Error -0x%04x setting ssl blocking when connect to %s:%d, %s"), result);
        } else {
            error = startTlsSession(prefix);
        }
    }
    if (error.empty()) {
        return;
    }
    wxLogMessage("%s", error);
    // A peer that failed set-up or verification never gets a connection: its socket is closed
    // here and the transport refuses to move bytes.
    setupFailed_ = true;
    closing_ = true;
    {
        std::lock_guard<std::mutex> lock(sessionMutex_);
        if (tls_ && tls_->net.fd == socket_.load()) {
            tls_->net.fd = -1;
        }
    }
    closeDescriptors();
}

// ---- reading and writing ------------------------------------------------------------------------

int TCPTransport::recv(void* buffer, size_t length) {
    const int fd = socket_.load();
    ssize_t result = -1;
    for (int attempt = 1;; ++attempt) {
        result = ::recv(fd, buffer, clampLength(length), receiveFlags_);
        if (result >= 0 || errno != ENOBUFS || attempt == kEnobufsAttempts) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(333));
        wxLogError("tcp recv unable to allocate buffer, you are running out of resources!");
        errno = ENOBUFS;
    }
    return static_cast<int>(result);
}

int TCPTransport::send(const void* buffer, size_t length) {
    return static_cast<int>(::send(socket_.load(), buffer, clampLength(length), MSG_NOSIGNAL));
}

int TCPTransport::sslRecv(void* buffer, size_t length) {
    length = clampLength(length);
    for (;;) {
        int result;
        int fd;
        {
            std::lock_guard<std::mutex> lock(sessionMutex_);
            if (!tls_ || !tls_->ready) {
                result = MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
                fd = -1;
            } else {
                fd = tls_->net.fd;
                result = mbedtls_ssl_read(&tls_->ssl, static_cast<unsigned char*>(buffer), length);
            }
        }
        if (closing_) {
            return 0;
        }
        if (result > 0) {
            return result;
        }
        if (result == 0 || result == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY ||
            result == MBEDTLS_ERR_SSL_CONN_EOF) {
            return 0;  // the peer ended the stream
        }
        if (result == MBEDTLS_ERR_SSL_WANT_READ || result == MBEDTLS_ERR_SSL_TIMEOUT) {
            waitReady(fd, POLLIN, kReadTimeoutMs);
            continue;
        }
        if (result == MBEDTLS_ERR_SSL_WANT_WRITE) {
            waitReady(fd, POLLOUT, kReadTimeoutMs);
            continue;
        }
        lastError_ = result;
        errno = errnoForTlsError(result);
        return result;
    }
}

int TCPTransport::sslSend(const void* buffer, size_t length) {
    length = clampLength(length);
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    for (;;) {
        int result;
        int fd;
        {
            std::lock_guard<std::mutex> lock(sessionMutex_);
            if (!tls_ || !tls_->ready) {
                result = MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
                fd = -1;
            } else {
                Tls& tls = *tls_;
                fd = tls.net.fd;
                result = 0;
                // Output the reader left queued (an alert) goes first: a write finding queued
                // output would otherwise take it for its own and report its data as sent.
                if (!tls.writePending && tls.ssl.out_left != 0) {
                    result = mbedtls_ssl_flush_output(&tls.ssl);
                }
                if (result == 0) {
                    result = mbedtls_ssl_write(&tls.ssl, bytes, length);
                    tls.writePending = result == MBEDTLS_ERR_SSL_WANT_WRITE;
                }
            }
        }
        if (closing_) {
            return 0;
        }
        if (result >= 0) {
            return result;
        }
        if (result == MBEDTLS_ERR_SSL_WANT_WRITE) {
            waitReady(fd, POLLOUT, kReadTimeoutMs);
            continue;
        }
        if (result == MBEDTLS_ERR_SSL_WANT_READ) {
            waitReady(fd, POLLIN, kReadTimeoutMs);
            continue;
        }
        lastError_ = result;
        errno = errnoForTlsError(result);
        return result;
    }
}

int TCPTransport::getLastError() {
    return lastError_.load();
}

// ---- closing and freeing ------------------------------------------------------------------------

void TCPTransport::close() {
    closing_ = true;
    {
        std::lock_guard<std::mutex> lock(passwordMutex_);
        if (pendingPassword_) {
            pendingPassword_->cancel();
        }
    }
    std::lock_guard<std::mutex> lock(sessionMutex_);
    if (tls_ && tls_->net.fd >= 0) {
        Tls& tls = *tls_;
        if (tls.ready && !tls.closeNotifySent) {
            tls.closeNotifySent = true;
            // Bounded: a peer that stops reading must not hold the close up.
            const auto deadline = Clock::now() + std::chrono::milliseconds(kCloseNotifyLimitMs);
            int result;
            while ((result = mbedtls_ssl_close_notify(&tls.ssl)) == MBEDTLS_ERR_SSL_WANT_WRITE ||
                   result == MBEDTLS_ERR_SSL_WANT_READ) {
                if (remainingMs(deadline) == 0) {
                    break;
                }
                waitReady(tls.net.fd, POLLOUT, std::min(remainingMs(deadline), 50));
            }
        }
        // Wakes a reader or writer waiting on the socket; the descriptor itself is closed by
        // freeSSL once they have ended, so its number cannot be reused under them.
        ::shutdown(tls.net.fd, SHUT_RDWR);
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
    if (tls_->net.fd >= 0) {
        int expected = tls_->net.fd;
        socket_.compare_exchange_strong(expected, -1);
    }
    tls_.reset();
}

// ---- peer information ---------------------------------------------------------------------------

int TCPTransport::getPeerName(sockaddr* address, socklen_t* length) {
    std::lock_guard<std::mutex> lock(sessionMutex_);
    const int fd = useSSL() ? (tls_ ? tls_->net.fd : -1) : socket_.load();
    return ::getpeername(fd, address, length);
}

wxString TCPTransport::getSSLPeerInfo() {
    std::lock_guard<std::mutex> lock(sessionMutex_);
    if (!useSSL() || !tls_ || !tls_->ready) {
        return wxString();
    }
    const mbedtls_x509_crt* peer = mbedtls_ssl_get_peer_cert(&tls_->ssl);
    if (peer == nullptr) {
        return wxString();
    }
    char text[1024] = {};
    const int result = mbedtls_x509_crt_info(text, sizeof text, "", peer);
    if (result < 0) {
        return wxString::Format("Error %d getting peer certificate details", result);
    }
    for (char& c : text) {
        if (c == '\t' || c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    const wxString info = wxString::FromUTF8(text);
    return info.empty() && text[0] != '\0' ? wxString(text, wxConvISO8859_1) : info;
}

}  // namespace kt
