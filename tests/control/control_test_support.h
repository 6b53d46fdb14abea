// Test doubles shared by the control interface's tests.
#pragma once

#include <gtest/gtest.h>
#include <wx/app.h>

#include <utility>
#include <vector>

#include "control/ipc_server.h"
#include "foundation/server_registry.h"
#include "memory_application.h"

namespace kt::test {

// Sixteen bytes of one value (connection and bound UUIDs).
inline Bytes16 filled(uint8_t fill) {
    Bytes16 bytes{};
    bytes.fill(fill);
    return bytes;
}

// A logged-in server at 10.0.0.5:7575 named "Hub", known by `hostname`.
inline ConnectionEvent hubConnection(uint16_t connectionId, const wxString& hostname) {
    ConnectionEvent event;
    event.serverName = "Hub";
    event.hostname = hostname;
    event.host = "10.0.0.5";
    event.port = 7575;
    event.connectionId = connectionId;
    event.state = 3;
    return event;
}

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

// Plays the handlers that store settings: for each of `ids` it writes one setting through `app`
// at once, as the application's handlers do, and counts the writes that failed.
class SettingWriter : public MemoryApplication {
  public:
    explicit SettingWriter(std::vector<int> ids) : ids_(std::move(ids)) {
        for (int id : ids_) {
            wxTheApp->Bind(wxEVT_THREAD, &SettingWriter::onEvent, this, id);
        }
    }
    ~SettingWriter() override {
        for (int id : ids_) {
            wxTheApp->Unbind(wxEVT_THREAD, &SettingWriter::onEvent, this, id);
        }
    }
    bool configWriteString(const wxString& key, const wxString& value) override {
        if (failWrites) {
            ++failures_;
            return false;
        }
        return MemoryApplication::configWriteString(key, value);
    }
    unsigned long configWriteFailures() override { return failures_; }

    bool failWrites = false;
    std::vector<int> handled;

  private:
    void onEvent(wxThreadEvent& event) {
        event.Skip();
        handled.push_back(event.GetId());
        configWriteString(wxString::Format("/Written/%d", event.GetId()), "1");
    }

    std::vector<int> ids_;
    unsigned long failures_ = 0;
};

}  // namespace kt::test
