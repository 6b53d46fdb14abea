// What the client driver needs of the connection manager: handing a message to a server
// connection by id, and reading that connection's server version and whether its server is one of
// the user's own list. The application implements it
// over its connection manager; tests implement it with fakes. Keeping it here lets the driver
// depend on the server link's messages only.
//
// Threads: both operations are called from the USB/IP receiver threads and the main thread, never
// while the caller holds a lock of the driver; the implementation takes the manager's lock.
#pragma once

#include <cstdint>

#include "foundation/queue_budget.h"
#include "link/message.h"

namespace kt {

// The server's version bytes as its hello gave them.
struct ServerVersion {
    uint8_t major = 0;
    uint8_t minor = 0;
    uint8_t revision = 0;
};

class ConnectionSink {
  public:
    virtual ~ConnectionSink() = default;

    // Queues the message for the connection with that id and takes it (true). False when no
    // connection has that id: the message then stays with the caller.
    virtual bool sendToConnection(uint16_t connectionId, Message& message) = 0;

    // The connection's server version, read under the manager's lock; false when no connection
    // has that id.
    virtual bool readServerVersion(uint16_t connectionId, ServerVersion& version) = 0;

    // Whether the connection's server is one of the user's own list (Kind::manual) or was found
    // by a lookup, read under the manager's lock; false when no connection has that id.
    virtual bool readServerKind(uint16_t connectionId, QueueBudget::Kind& kind) = 0;
};

}  // namespace kt
