// Test doubles shared by the control interface's tests.
#pragma once

#include <gtest/gtest.h>

#include "control/ipc_server.h"
#include "foundation/server_registry.h"
#include "memory_application.h"

namespace kt::test {

// The channel-free half of the IPC server: requests come straight from the test.
class BareIPCServer : public IPCServer {
  public:
    using IPCServer::IPCServer;
    bool start() override { return true; }

  protected:
    void connectionThreadRoutine() override {}
};

// An application whose registry of servers the test fills; it lends it like the real one, and a
// nested read (which would deadlock on the real server-map mutex) fails the test.
class RegistryApplication : public MemoryApplication {
  public:
    // A logged-in server known by its host name.
    void addServer(uint16_t connectionId, const wxString& hostname) {
        ConnectionEvent connection;
        connection.hostname = hostname;
        connection.connectionId = connectionId;
        connection.state = 3;
        ASSERT_TRUE(registry.applyConnectionEvent(connection));
    }
    void readServers(const std::function<void(const ServerRegistry&)>& reader) override {
        EXPECT_FALSE(reading_) << "server map read while already held";
        reading_ = true;
        reader(registry);
        reading_ = false;
    }

    ServerRegistry registry;

  private:
    bool reading_ = false;
};

}  // namespace kt::test
