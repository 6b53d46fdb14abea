// One mbedTLS client session over a socket: the library's contexts (session, configuration,
// certificates, key, random source, socket) and the socket layer under the session.
//
// The socket layer never makes the library wait: a read that finds no data hands back WANT_READ,
// and what the socket cannot take at once stays in the session's own outbox, in the order the
// records were made, while the library is told it was sent. The library therefore never holds a
// half-sent record of its own that a repeated call could write a second time, whichever of the
// reader and the writer happens to flush it; flush() moves the outbox on.
//
// Threads: set-up and handshake on the connecting thread before any read or write; afterwards the
// owner (TCPTransport) serialises every call with its session lock and waits for the socket
// outside it. Nothing here blocks, except the handshake, which waits within its deadline.
#pragma once

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <wx/string.h>

#include <atomic>
#include <cstddef>
#include <vector>

#include "link/socket_helpers.h"

namespace kt {

class TlsSession {
  public:
    // `closing` ends the handshake's waits when set; it must outlive the session.
    explicit TlsSession(const std::atomic<bool>& closing);
    // Frees every context; shuts down and closes the descriptor the socket context holds.
    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    // ---- set-up, before the handshake -----------------------------------------------------
    mbedtls_x509_crt& clientCertificate() { return clientCert_; }
    mbedtls_pk_context& clientKey() { return clientKey_; }
    mbedtls_x509_crt& caChain() { return caChain_; }
    mbedtls_net_context& socket() { return net_; }
    int fd() const { return net_.fd; }
    // The client certificate and key are loaded: present them to the server.
    void presentClientCertificate() { presentClientCert_ = true; }

    // Seeds the random generator from the default entropy source; 0 or the library's code.
    int seedRandom();
    // Client defaults, server verification required against the CA chain, the random generator,
    // the read timeout and the client certificate; 0 or the library's code.
    int configure(uint32_t readTimeoutMs);
    // The session on that configuration, over this socket layer; 0 or the library's code. No
    // server name is set: none is sent, and the certificate's names are not compared with the
    // host.
    int setUp();
    // Runs the handshake to its end, the last flight flushed; 0, the library's code, or
    // MBEDTLS_ERR_SSL_TIMEOUT when `deadline` passed or closing was set.
    int handshake(SteadyClock::time_point deadline, uint32_t retryReadTimeoutMs);
    // After a successful handshake, under the owner's lock: reads and writes may start.
    void startApplicationData();
    bool ready() const { return ready_; }

    // ---- after the handshake, serialised by the owner; none of them waits ------------------
    // mbedtls_ssl_read: bytes read, 0 or a negative code (WANT_READ when nothing has come).
    int read(unsigned char* buffer, size_t length);
    // mbedtls_ssl_write: the bytes taken into one record (fewer than `length` above the record
    // size), which is on its way; or a negative code.
    int write(const unsigned char* buffer, size_t length);
    // Moves the outbox to the socket: 0 when empty, WANT_WRITE when the socket is full, or a
    // negative code when it failed.
    int flush();
    bool outputPending() const { return outboxSent_ < outbox_.size(); }
    // Queues the close notification once (flush() sends it); later calls add nothing.
    int closeNotify();
    // One line describing the server's certificate; empty when there is none.
    wxString peerCertificateInfo();

  private:
    static int sendCallback(void* context, const unsigned char* buffer, size_t length);
    static int receiveCallback(void* context, unsigned char* buffer, size_t length);
    static int receiveWithTimeoutCallback(void* context, unsigned char* buffer, size_t length,
                                          uint32_t timeoutMs);
    int queueOutput(const unsigned char* buffer, size_t length);
    int receive(unsigned char* buffer, size_t length);
    int receiveWithTimeout(unsigned char* buffer, size_t length, uint32_t timeoutMs);

    const std::atomic<bool>& closing_;
    mbedtls_net_context net_;
    mbedtls_ssl_context ssl_;
    mbedtls_ssl_config conf_;
    mbedtls_pk_context clientKey_;
    mbedtls_x509_crt clientCert_;
    mbedtls_x509_crt caChain_;
    mbedtls_entropy_context entropy_;
    mbedtls_ctr_drbg_context drbg_;
    bool presentClientCert_ = false;
    bool ready_ = false;
    bool closeNotifyQueued_ = false;
    SteadyClock::time_point handshakeDeadline_;

    // Records the socket has not taken yet, from outboxSent_ on. At most about one record of the
    // writer (it flushes before it returns) and the reader's alerts.
    std::vector<unsigned char> outbox_;
    size_t outboxSent_ = 0;
};

}  // namespace kt
