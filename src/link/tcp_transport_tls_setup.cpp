// TLS set-up on both paths: the connect the client makes itself and the socket a reverse listener
// hands in. Certificates and CA chain, random source, configuration, session and handshake.
#include <mbedtls/error.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "foundation/utf8_text.h"
#include "link/net_connect_timeout.h"
#include "link/ssl_client_cert.h"
#include "link/tcp_transport.h"
#include "link/tls_session.h"

namespace kt {

namespace {

constexpr int kConnectTimeoutMs = 7000;
constexpr uint32_t kReadTimeoutMs = 5000;
// Read limit for each wait in the handshake after its first would-block.
constexpr uint32_t kHandshakeRetryReadTimeoutMs = 1500;

}  // namespace

// The format takes, in order: the code's absolute value in hex, the host, the port and the
// library's error text. For example, code -0x1234 prints as "Error -0x1234 ...".
wxString TCPTransport::tlsError(const wxString& format, int code) const {
    char text[255] = {};
    mbedtls_strerror(code, text, sizeof text);
    return wxString::Format(format, std::abs(code), getHost(), getPort(), text);
}

// ok becomes true only once the CA chain is loaded; the text is empty then. The client certificate
// is optional, but the CA file is required.
wxString TCPTransport::initSSL(bool& ok) {
    ok = false;
    {
        std::lock_guard<std::mutex> lock(sessionMutex_);
        // A fresh session replaces any earlier one under sessionMutex_, so runTlsCall never sees a
        // half-replaced pointer.
        tls_ = std::make_unique<TlsSession>(closing_);
    }
    // The files are opened by the bytes the configuration file holds, as hooks are run.
    std::string clientCert;
    if (application().configReadBytes("/General/SSLClientCert", clientCert) &&
        !clientCert.empty()) {
        std::string path;
        const auto log = [this](wxLogLevel level, const wxString& text) {
            logSetupLine(level, text);
        };
        // Picks the file for this host and port; false ends set-up before any certificate file is
        // read.
        if (!selectAppropriateSSLClientCert(clientCert, getHost(), getPort(), path, log)) {
            return wxString::Format("Invalid SSLClientCert path %s",
                                    decodeUtf8OrLatin1(clientCert.data(), clientCert.size()));
        }
        const wxString error = loadClientCertificate(path);
        if (!error.empty()) {
            return error;
        }
    }

    std::string caFile;
    // An absent or empty setting fails here, since verification of the server needs a CA chain.
    if (!application().configReadBytes("/General/SSLCAFile", caFile) || caFile.empty()) {
        return wxString::Format(
            "You must specify the SSLCAFile in the settings when connecting to %s:%d. In the "
            "client right click USB Hubs->Advanced Settings->Certificate Authority File",
            getHost(), getPort());
    }
    mbedtls_x509_crt& caChain = tls_->caChain();
    const int result = mbedtls_x509_crt_parse_file(&caChain, caFile.c_str());
    // A positive result counts certificates that did not parse; none parsed leaves the chain empty.
    if (result < 0 || caChain.version == 0) {
        return tlsError(
            "Error -0x%04x loading CA certificate when connecting to %s:%d, %s. Double-check the "
            "setting USB Hubs->Advanced Settings->Certificate Authority File",
            result < 0 ? result : MBEDTLS_ERR_X509_INVALID_FORMAT);
    }
    ok = true;
    return wxString();
}

// configure, setUp and the handshake run in that order on the session initSSL made, since each
// needs the one before. The first failure returns its text with prefix put in front.
wxString TCPTransport::startTlsSession(const wxString& prefix) {
    TlsSession& tls = *tls_;
    int result = tls.configure(kReadTimeoutMs);
    if (result != 0) {
        return tlsError(
            (prefix + "Error -0x%04x setting ssl config defaults when connecting to %s:%d, %s"),
            result);
    }
    result = tls.setUp();
    if (result != 0) {
        return tlsError((prefix + "Error -0x%04x calling ssl setup when connecting to %s:%d, %s"),
                        result);
    }
    result = tls.handshake(SteadyClock::now() + std::chrono::milliseconds(kHandshakeLimitMs),
                           kHandshakeRetryReadTimeoutMs);
    if (result != 0) {
        return tlsError(
            (prefix + "Error -0x%04x during SSL handshake when connecting to %s:%d, %s"), result);
    }
    // Under the lock, so runTlsCall sees ready() and the switched socket callbacks together.
    std::lock_guard<std::mutex> lock(sessionMutex_);
    tls.startApplicationData();
    return wxString();
}

wxString TCPTransport::sslConnect() {
    bool ok = false;
    const wxString initError = initSSL(ok);
    if (!ok) {
        return initError;
    }
    // Seeded before the connect, so a failure here costs no socket.
    int result = tls_->seedRandom();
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
        // The descriptor enters the session under the lock, so a close that comes later can find
        // it.
        tls_->socket().fd = net.fd;
        if (closing_) {
            // A close() that came during the connect found no socket.
            ::shutdown(net.fd, SHUT_RDWR);
        }
    }
    // Blocking mode is set on the descriptor, but the session's own socket calls pass MSG_DONTWAIT
    // each time and so do not wait.
    result = mbedtls_net_set_block(&tls_->socket());
    if (result != 0) {
        return tlsError("Error -0x%04x setting ssl blocking when connect to %s:%d, %s", result);
    }
    return startTlsSession(wxString());
}

// The same set-up on the socket already in socket_, with no connect. Errors are not returned but
// kept in setupError_.
void TCPTransport::setupPassedInSecureSocket() {
    const wxString prefix = "Reverse SSL ";
    bool ok = false;
    wxString error = initSSL(ok);
    if (ok) {
        // The session and socket_ now hold the same descriptor.
        tls_->socket().fd = socket_.load();
        int result = tls_->seedRandom();
        if (result != 0) {
            error = tlsError(
                (prefix + "Error -0x%04x calling ssl entropy seed when connect to %s:%d, %s"),
                result);
        } else if ((result = mbedtls_net_set_block(&tls_->socket())) != 0) {
            error = tlsError(
                (prefix + "Error -0x%04x setting ssl blocking when connect to %s:%d, %s"), result);
        } else {
            error = startTlsSession(prefix);
        }
    }
    if (error.empty()) {
        return;
    }
    // A peer that failed set-up or verification never gets a connection: its socket is closed
    // here and the transport refuses to move bytes.
    setupError_ = error;
    setupFailed_ = true;
    closing_ = true;
    {
        std::lock_guard<std::mutex> lock(sessionMutex_);
        // The session lets go of the shared descriptor, so its destructor, which closes what its
        // socket context holds, does not close it as well.
        if (tls_ && tls_->fd() == socket_.load()) {
            tls_->socket().fd = -1;
        }
    }
    closeDescriptors();
}

}  // namespace kt
