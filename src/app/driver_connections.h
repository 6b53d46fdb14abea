// The client driver's view of the connection manager: messages to a connection by id, the
// connection's server version and its server's kind. Here, where both are known, so that the driver
// depends on the server link's messages only.
//
// Threads: any (the driver's receiver and transmit threads, the main thread). The manager must
// exist while the driver runs: the application stops the driver before it deletes the manager.
#pragma once

#include <memory>

#include "driver/connection_sink.h"
#include "link/connection_manager.h"

namespace kt {

class ManagerConnectionSink : public ConnectionSink {
  public:
    // `manager` is the application's slot; it must outlive this object.
    explicit ManagerConnectionSink(const std::unique_ptr<ConnectionManager>& manager)
        : manager_(manager) {}

    bool sendToConnection(uint16_t connectionId, Message& message) override;
    bool readServerVersion(uint16_t connectionId, ServerVersion& version) override;
    bool readServerKind(uint16_t connectionId, QueueBudget::Kind& kind) override;

  private:
    const std::unique_ptr<ConnectionManager>& manager_;
};

}  // namespace kt
