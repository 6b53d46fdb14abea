// The requests on which a worker thread waits for the main thread. Each carries a shared
// exchange instead of references into the waiter's stack: a dropped event or a handler that runs
// after the waiter gave up then touches only the shared state, and the waiter's owner can always
// cancel the exchange.
#pragma once

#include <wx/object.h>
#include <wx/string.h>

#include <memory>
#include <string>
#include <utility>

#include "foundation/blocking_exchange.h"

namespace kt {

class ListenFor;

// What the command interpreter hands back to the IPC thread.
struct IPCReply {
    IPCReply() = default;
    IPCReply(const wxString& text, std::shared_ptr<ListenFor> waiter)
        : reply(text), listenFor(std::move(waiter)) {}
    // A reply made as its UTF-8 bytes (see utf8Reply).
    static IPCReply fromUtf8(std::string bytes) {
        IPCReply made;
        made.utf8Reply = std::move(bytes);
        return made;
    }

    wxString reply;
    // A waiter the IPC thread waits on after the reply (USE, STOP USING, LIST REVERSE); null for
    // every other command.
    std::shared_ptr<ListenFor> listenFor;
    // A reply made as its UTF-8 bytes (the client-state document, megabytes at the device cap):
    // when not empty it is the reply, `reply` stays empty and `listenFor` null. It travels to the
    // channel moved, never copied as text or converted.
    std::string utf8Reply;
};

using IPCRequestExchange = BlockingExchange<IPCReply>;

// ID_IPC_REQUEST: the handler completes `sync` exactly once on every path.
struct IPCRequestPayload : public wxObject {
    std::shared_ptr<IPCRequestExchange> sync;
    wxString request;  // the command line as received
};

using PasswordExchange = BlockingExchange<wxString>;

// ID_GET_SSL_PASSWORD: the handler completes `exchange` with the password (empty when it has
// none). The password is a secret: never logged.
struct GetPasswordPayload : public wxObject {
    wxString prompt;
    std::shared_ptr<PasswordExchange> exchange;
};

}  // namespace kt
