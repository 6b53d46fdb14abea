// The TCP transport, plain or carrying TLS (mbedTLS, client role, server certificate verified
// against "/General/SSLCAFile", optional client certificate from "/General/SSLClientCert").
//
// Life cycle: constructed unconnected (socket -1) or around a socket a reverse listener handed in
// (TLS then set up at once, on the constructing thread, within kHandshakeLimitMs). connect() runs
// once, on the connection's connect thread; a transport is never reconnected. The owner then reads
// on one thread and writes on another, calls close() from any thread to wake both, and calls
// freeSSL() only after connect() has returned and both have ended. close() shuts the stream down
// but leaves the descriptor open, so that its number cannot be reused under a thread still about to
// read or write it; freeSSL() (TLS) or the destructor (plain) closes it, exactly once. The
// destructor closes and frees whatever is still open, so a transport dropped unused leaks nothing.
//
// Threads: one TLS session is read and written at the same time by the receiver and the sender.
// Every use of the session is serialised by one lock that is never held while waiting for the
// network, so a read waiting for data never holds up a write. A record is made once and only its
// unsent rest is flushed afterwards (TlsSession), so neither thread can send a record twice.
// close(), getPeerName(), getSSLPeerInfo() and getPeerIPAsString() may be called from any thread
// at any time.
#pragma once

#include <wx/log.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "foundation/records/waiting_requests.h"
#include "link/transport.h"

namespace kt {

class LimitedLogLine;
class TlsSession;

class TCPTransport : public Transport {
  public:
    // A socket of -1 makes an unconnected transport; any other value is a connected socket that
    // this transport owns from now on. The TLS set-up's lines of a handed-in socket (the client
    // certificate chosen, a key password wanted) go through `setupLog` when given, which must
    // outlive the set-up; other lines go through the owning connection's gate (link_log.h).
    TCPTransport(int socket, Application& application, const wxString& host, int port, bool useSSL,
                 LimitedLogLine* setupLog = nullptr);
    ~TCPTransport() override;

    bool isClosed() override;
    wxString connect() override;
    void close() override;
    wxString getSSLPeerInfo() override;
    void freeSSL() override;
    int getLastError() override;
    int recv(void* buffer, size_t length) override;
    int sslRecv(void* buffer, size_t length) override;
    int send(const void* buffer, size_t length) override;
    int sendNow(const void* buffer, size_t length) override;
    int sslSend(const void* buffer, size_t length) override;
    int getPeerName(sockaddr* address, socklen_t* length) override;

    // A handed-in TLS socket whose set-up (certificates, handshake, peer verification) failed.
    // Its socket is already closed and it can neither connect nor move bytes: the owner must drop
    // it and never start a connection on it.
    bool setupFailed() const { return setupFailed_; }
    // Why the set-up failed (a "Reverse SSL ..." text, or the certificate's), empty otherwise.
    // Not logged here: the owner logs it, so that peers failing over and over cannot flood the
    // log.
    const wxString& setupError() const { return setupError_; }

    // The steps of connect(): plain and TLS. The empty text means success. connect() on a
    // handed-in transport fails at once ("Could not connect to %s:%d").
    wxString tcpConnect();
    wxString sslConnect();

    // Longest time a TLS handshake may take in all, on either path.
    static constexpr int kHandshakeLimitMs = 10000;

  private:
    wxString initSSL(bool& ok);
    void setupPassedInSecureSocket();
    // `file` is the name's bytes, as the configuration file holds them.
    wxString loadClientCertificate(const std::string& file);
    // Asks the main thread for the key password; the buffer stays empty when nothing usable came
    // back (or the transport closes meanwhile).
    void askKeyPassword(char (&buffer)[64]);
    // Entropy, handshake and session set-up shared by both TLS paths; `prefix` starts each text.
    wxString startTlsSession(const wxString& prefix);
    wxString tlsError(const wxString& format, int code) const;
    // Logs a line of the TLS set-up: a peer can cause one per attempt, so it goes through
    // `setupLog_` or the connection's gate.
    void logSetupLine(wxLogLevel level, const wxString& text);
    // Runs `call` on the ready session under the session lock, again while it asks to wait for
    // the socket; the waits happen outside the lock, so a read waiting for data never holds up a
    // write. 0 once the transport is closing, else the call's last result.
    int runTlsCall(const std::function<int(TlsSession&)>& call);
    // Records a failed TLS read or write for getLastError and the framing's texts; returns it.
    int tlsFailure(int code);
    void closeDescriptors();

    std::atomic<int> socket_;  // plain socket, -1 = none
    std::atomic<bool> closing_{false};
    std::atomic<int> lastError_{0};
    bool setupFailed_ = false;
    wxString setupError_;
    bool handedIn_;
    LimitedLogLine* const setupLog_;

    // Guards the TLS session and the descriptors' life (never held while waiting on the network).
    std::mutex sessionMutex_;
    std::unique_ptr<TlsSession> tls_;  // TLS transports only

    std::mutex passwordMutex_;
    std::shared_ptr<PasswordExchange> pendingPassword_;
};

}  // namespace kt
