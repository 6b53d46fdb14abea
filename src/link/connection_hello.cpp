// The server's hello and the hand-over of the protocol handler: the receiver takes the hello's
// fields and waits while the main thread builds the handler. A close cancels that wait, so the
// receiver (and with it the shutdown) never waits for a main thread that will not answer.
#include <wx/log.h>

#include "foundation/app_events.h"
#include "link/connection.h"
#include "link/connection_messages.h"
#include "link/link_log.h"
#include "link/protocol_handler.h"

namespace kt {

namespace {

// Where the version-mismatch text sends the user for a matching client and server.
constexpr const char kDownloadPage[] = "the Ostravine download page";

}  // namespace

bool Connection::acceptHello(const Message& hello) {
    ServerHello parsed;
    if (!parseServerHello(hello, parsed)) {
        return false;
    }
    if (parsed.protocolVersion != PROTOCOL_VERSION) {
        logLinkLine(link_, wxLOG_Error,
                    wxString::Format("Protocol version %d is not handled. You need to upgrade "
                                     "your client AND server. Please visit %s to download",
                                     static_cast<int>(parsed.protocolVersion), kDownloadPage));
        return false;
    }
    takeHelloFields(parsed);
    return true;
}

void Connection::takeHelloFields(const ServerHello& hello) {
    std::lock_guard<std::mutex> lock(fieldsMutex_);
    fields_.serverSerial = hello.serverSerial;
    if (!hello.serverName.empty()) {
        fields_.serverName = hello.serverName;
    }
    fields_.connectionUUID = hello.connectionUUID;
    fields_.serverMajor = hello.serverMajor;
    fields_.serverMinor = hello.serverMinor;
    fields_.serverRevision = hello.serverRevision;
    if (hello.hasRemoteAdmin) {
        fields_.remoteAdmin = hello.remoteAdmin;
    }
    if (hello.hasHostname) {
        fields_.hostname = hello.hostname;
    }
    if (hello.hasInterfaceName) {
        fields_.interfaceName = hello.interfaceName;
    }
    if (hello.hasFarReach) {
        fields_.farReachAvailable = hello.farReachAvailable;
        fields_.farReachEnabled = hello.farReachEnabled;
        fields_.farReachId = hello.farReachId;
    }
    if (hello.hasFarReachPin) {
        fields_.farReachPin = hello.farReachPin;
        fields_.farReachAuthorized = hello.farReachAuthorized;
    }
    if (hello.hasUaspSupported) {
        fields_.uaspSupported = hello.uaspSupported;
    }
}

void Connection::waitForProtocolHandler() {
    auto exchange = std::make_shared<BlockingExchange<bool>>();
    {
        std::lock_guard<std::mutex> lock(handOverMutex_);
        if (closing_.load()) {
            return;
        }
        handOver_ = exchange;
    }
    // Without an application to answer, nothing would ever end the wait.
    if (postAppEventInt(ID_CREATE_PROTOCOL_HANDLER, id_)) {
        bool created = false;
        exchange->wait(created);  // completed by the main thread, or cancelled by a close
    }
    std::lock_guard<std::mutex> lock(handOverMutex_);
    handOver_.reset();
}

void Connection::handleCreateProtocolHandler(wxThreadEvent& event) {
    if (event.GetInt() != id_) {
        event.Skip();
        return;
    }
    std::lock_guard<std::mutex> lock(handOverMutex_);
    // No receiver waiting (a stale or repeated event), or a close came first: a handler made now
    // would outlive its bindings' owner, so none is made.
    if (!handOver_ || handOver_->finished() || closing_.load() || protocolHandler_) {
        return;
    }
    auto handler = std::make_unique<ProtocolHandler>(driverSlot_, *this);
    if (!handler->startDispatch()) {
        // Out of threads: this connection fails, the client goes on. The receiver is released
        // without a handler and the close follows.
        link_.failed.store(true);
        wxLogError("Connection %u: its dispatch thread could not be started; closing it",
                   static_cast<unsigned>(id_));
        handOver_->complete(false);
        postAppEventInt(ID_CLOSE_CONNECTION, id_);
        return;
    }
    handler->bindRequestHandlers();
    sendMessage(Message::headerOnly(MSG_CLIENT_READY));
    protocolHandler_ = std::move(handler);
    handOver_->complete(true);
}

}  // namespace kt
