// The byte stream to one server, and the framing that carries messages over it.
//
// `Transport` declares the byte-level operations (implemented by TCPTransport) and implements the
// framing on top of them: sendMsg, readMsg and recvAll. The framing can therefore run over any
// byte stream; tests and the fuzz target give it an in-memory one.
//
// Ownership: a Connection owns its transport, attaches its ConnectionLinkState before its threads
// start, and must call close() and then, after joining its threads, freeSSL() and
// freeFramingBuffers() before deleting it (the destructor releases whatever is left too).
//
// Threads: the send side (sendMsg, frameMsg, sendFrame, sendFrameNow) on one thread at a time,
// whichever the connection lets write (its sender thread, or a thread sending without waiting);
// readMsg and recvAll only on its receiver thread; the two sides run at the same time without a
// lock between them. Each uses its own buffers. getPeerIPAsString may be called from any thread.
#pragma once

#include <sys/socket.h>
#include <wx/log.h>
#include <wx/object.h>
#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "foundation/application.h"
#include "foundation/records/bytes16.h"
#include "link/connection_link_state.h"
#include "link/message.h"

namespace kt {

class Transport : public wxObject {
  public:
    // Reads "/Transport/CompressionLimit" (default 384) through `application`, which must outlive
    // the transport.
    Transport(Application& application, const wxString& host, int port, bool useSSL);
    ~Transport() override;
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // ---- byte-level operations (TCPTransport) ----------------------------------------------

    // True while the plain socket is -1. A TLS connection the client opened itself keeps its
    // descriptor elsewhere, so this stays true for it: do not read it as "not connected".
    virtual bool isClosed() = 0;
    // Opens the connection; the empty text means success, any other text is the error.
    virtual wxString connect() = 0;
    // Ends the stream: wakes a blocked reader and sender. Any thread, more than once.
    virtual void close() = 0;
    // One-line description of the server's certificate; empty when not TLS or none.
    virtual wxString getSSLPeerInfo() = 0;
    // Frees the TLS state (nothing when not TLS). Only after the reader and sender have ended.
    virtual void freeSSL() = 0;
    // The last negative result of a TLS read or write.
    virtual int getLastError() = 0;
    // Each moves at most `length` bytes and returns the count, 0 for an orderly end, or a negative
    // value with errno describing the failure. A receive returns what has arrived, without
    // waiting for all `length` bytes: the framing reads ahead into a buffer of its own.
    virtual int recv(void* buffer, size_t length) = 0;
    virtual int sslRecv(void* buffer, size_t length) = 0;
    virtual int send(const void* buffer, size_t length) = 0;
    virtual int sslSend(const void* buffer, size_t length) = 0;
    // Writes what the socket takes at once, without waiting: the count, or a negative value with
    // errno (EAGAIN when nothing fits). This default takes nothing; TLS never writes here, as a
    // record once made must be finished by the one writer.
    virtual int sendNow(const void* buffer, size_t length);
    // The peer's socket address; 0 on success.
    virtual int getPeerName(sockaddr* address, socklen_t* length) = 0;

    // ---- framing -----------------------------------------------------------------------------

    // Frames (compressing above the compression limit) and writes the whole message. True when
    // every byte was written: `message` is then freed (empty). False leaves it with the caller.
    // `frame` is the caller's frame buffer, grown here as needed and reused from call to call.
    bool sendMsg(Message& message, GrowableBuffer& frame);
    // The two halves of sendMsg. frameMsg points `out` at the whole frame (in `frame` or in the
    // message's headroom; valid while both live and are not touched); false, logged, when the
    // message cannot be sent at all. sendFrame writes from `written` on until all is out, true
    // then; false after a failure (logged unless the receiver has ended).
    bool frameMsg(Message& message, GrowableBuffer& frame, const uint8_t*& out, size_t& length);
    bool sendFrame(const uint8_t* out, size_t length, size_t written);
    // Writes what the socket takes of the frame from `written` on without waiting; the new count
    // of bytes written. A failure is left for sendFrame to meet and report.
    size_t sendFrameNow(const uint8_t* out, size_t length, size_t written);
    // Reads one frame. A new message of 33 + payloadLength bytes, or the empty message on any
    // failure (logged); after a failure the stream is out of step and must not be read again.
    // Nothing is charged: readFrameHeader and readFrameBody let the caller charge the frame
    // before its body is read.
    Message readMsg();
    // The two halves of readMsg. readFrameHeader reads the next frame's header and checks its
    // sizes (at most MAX_MESSAGE_SIZE each, room for a message header); false on any failure
    // (logged). Nothing is allocated before readFrameBody, which reads and, when compressed,
    // decompresses the body straight into the new message; when it returns, the compressed bytes
    // are gone (all but what the buffer keeps between messages).
    bool readFrameHeader(FrameHeader& frame);
    Message readFrameBody(const FrameHeader& frame);
    // Reads exactly n bytes: positive when all arrived, 0 on an orderly close or when the owning
    // connection's stopReceiver flag ended the read, negative on an error. Bytes read ahead by an
    // earlier call come first.
    int recvAll(void* buffer, size_t n);

    // ---- owner and identity ------------------------------------------------------------------

    // Set once by the owning connection before its threads use the framing; the state must
    // outlive every framing call. Without one the framing uses id 0 and clear flags.
    void attachConnection(ConnectionLinkState* link) { link_ = link; }

    // Frees the framing buffers (connection shutdown, after its threads have ended).
    void freeFramingBuffers();
    // What a buffer may keep between messages. One that grew past it for a large message is
    // freed once that message is out of it: a server's largest message never stays pinned.
    static constexpr size_t kKeptBufferBytes = size_t{256} << 10;
    // The bytes the receive side's buffers (compressed bytes, read-ahead) hold between messages.
    // Receiver thread, or once it has ended.
    size_t receiveBufferBytes() const;

    // The peer's address as text (IPv4 dotted or IPv6), empty before a connect or on failure.
    wxString getPeerIPAsString();

    const wxString& getHost() const { return host_; }
    int getPort() const { return port_; }
    bool useSSL() const { return useSSL_; }
    Application& application() const { return application_; }
    // Never set by this client: all zero.
    const Bytes16& transportId() const { return transportId_; }

  protected:
    // Logs a line about this link through the owning connection's gate (link_log.h).
    void logLine(wxLogLevel level, const wxString& text);

  private:
    ConnectionLinkState& link();
    Message readPlainBody(const FrameHeader& frame);
    Message readCompressedBody(const FrameHeader& frame);
    Message decompressBody(const FrameHeader& frame);
    // The message in `storage`, of which `available` bytes arrived; empty (logged) when its
    // header's payloadLength claims more.
    Message messageIn(std::unique_ptr<uint8_t[]> storage, size_t available,
                      const FrameHeader& frame);
    void logOutOfMemory(size_t size);
    void reportReadFailure(int result, const char* what);
    void reportSendFailure(int result);

    uint32_t compressionLimit_;
    // Receiver thread only: compressed bodies. Bodies go into the new message straight from the
    // stream or from here, and the sender compresses into its frame buffer.
    GrowableBuffer receiveBuffer_;
    // Receiver thread only: bytes read ahead of the frame being read, [inboxStart_, inboxEnd_).
    static constexpr size_t kInboxSize = 64 * 1024;
    static constexpr size_t kDirectReceiveSize = 16 * 1024;
    GrowableBuffer inbox_;
    size_t inboxStart_ = 0;
    size_t inboxEnd_ = 0;
    wxString host_;
    int port_;
    bool useSSL_;
    ConnectionLinkState* link_ = nullptr;
    ConnectionLinkState unattached_;
    Application& application_;
    Bytes16 transportId_{};
};

}  // namespace kt
