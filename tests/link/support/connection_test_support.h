// Test fixtures for connections: an in-memory Application, a thread-safe log capture, an event
// pump with a deadline, and a stand-in for the connection manager that owns connections, records
// their state events and close requests, and deletes a connection once it reports Closed.
#pragma once

#include "../../support/memory_application.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/log.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/app_events.h"
#include "foundation/application.h"
#include "foundation/records/connection_event.h"
#include "link/connection.h"

namespace kt::test {

// Configuration in a map; every accessor thread-safe.
using ConnTestApplication = MemoryApplication;

// Captures every log record (worker-thread records arrive when the main thread flushes).
class LogCapture : public wxLog {
  public:
    // Records still queued from earlier work go to the previous target, not into this capture.
    LogCapture() : previous_((wxLog::FlushActive(), wxLog::SetActiveTarget(this))) {}
    ~LogCapture() override {
        wxLog::FlushActive();
        wxLog::SetActiveTarget(previous_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    struct Record {
        wxLogLevel level;
        std::string text;
    };
    std::vector<Record> records() {
        wxLog::FlushActive();
        std::lock_guard<std::mutex> lock(mutex_);
        return records_;
    }
    // How many records contain `part` (at `level`, or any level when it is -1).
    int count(const std::string& part, long level = -1) {
        int found = 0;
        for (const Record& record : records()) {
            if (record.text.find(part) != std::string::npos &&
                (level < 0 || record.level == static_cast<wxLogLevel>(level))) {
                ++found;
            }
        }
        return found;
    }
    // Every record's text, a line each, for a failure's message.
    std::string text() {
        std::string all;
        for (const Record& record : records()) {
            all += record.text + "\n";
        }
        return all;
    }

  protected:
    void DoLogRecord(wxLogLevel level, const wxString& text, const wxLogRecordInfo&) override {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.push_back({level, text.utf8_string()});
    }

  private:
    wxLog* previous_;
    std::mutex mutex_;
    std::vector<Record> records_;
};

// Dispatches events (and flushes logs) until `done` holds or `timeout` passes; true when done.
inline bool pumpUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        wxTheApp->ProcessPendingEvents();
        wxLog::FlushActive();
        if (done()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Dispatches events for `duration`.
inline void pumpFor(std::chrono::milliseconds duration) {
    pumpUntil([] { return false; }, duration);
}

// What the connection manager does with connections, reduced to what tests need: owns them by
// id, records every ConnectionEvent and every close request, deletes a connection when it reports
// Closed. Bound before the connections, so their handlers run first.
class TestManager {
  public:
    TestManager() {
        bindAppEvent(ID_CONNECTION_STATE_CHANGED, &TestManager::onState, this);
        bindAppEvent(ID_CLOSE_CONNECTION, &TestManager::onClose, this);
    }
    ~TestManager() {
        unbindAppEvent(ID_CONNECTION_STATE_CHANGED, &TestManager::onState, this);
        unbindAppEvent(ID_CLOSE_CONNECTION, &TestManager::onClose, this);
        connections_.clear();
    }
    TestManager(const TestManager&) = delete;
    TestManager& operator=(const TestManager&) = delete;

    Connection& add(uint16_t id, std::shared_ptr<Transport> transport, Application& application,
                    const wxString& key = "server-key") {
        auto connection =
            std::make_unique<Connection>(id, std::move(transport), key, application, driver_);
        Connection& made = *connection;
        connections_[id] = std::move(connection);
        return made;
    }
    // Starts a connection whose transport is connected, as the manager does.
    void startConnected(Connection& connection) {
        std::lock_guard<std::mutex> lock(connection.lifeCycleMutex());
        connection.start();
    }
    Connection* find(uint16_t id) {
        const auto found = connections_.find(id);
        return found == connections_.end() ? nullptr : found->second.get();
    }
    bool deleted(uint16_t id) const { return connections_.count(id) == 0; }
    void destroy(uint16_t id) { connections_.erase(id); }

    const std::vector<ConnectionEvent>& events() const { return events_; }
    std::vector<int> states(uint16_t id) const {
        std::vector<int> out;
        for (const ConnectionEvent& event : events_) {
            if (event.connectionId == id) {
                out.push_back(event.state);
            }
        }
        return out;
    }
    int countState(uint16_t id, int state) const {
        int n = 0;
        for (int s : states(id)) {
            n += s == state ? 1 : 0;
        }
        return n;
    }
    const std::vector<int>& closeRequests() const { return closeRequests_; }
    // The slot the connections find the client driver in.
    DriverSlot& driverSlot() { return driver_; }

    // Posts a close request as other parts do and waits until the connection is deleted.
    bool closeAndWait(uint16_t id, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
        postAppEventInt(ID_CLOSE_CONNECTION, id);
        return pumpUntil([&] { return deleted(id); }, timeout);
    }

  private:
    void onState(wxThreadEvent& event) {
        event.Skip();
        ConnectionEvent record;
        if (!readPayload(event, record)) {
            return;
        }
        events_.push_back(record);
        if (record.state == kStateClosed) {
            connections_.erase(record.connectionId);
        }
    }
    void onClose(wxThreadEvent& event) {
        event.Skip();
        closeRequests_.push_back(event.GetInt());
    }

    DriverSlot driver_;
    std::map<uint16_t, std::unique_ptr<Connection>> connections_;
    std::vector<ConnectionEvent> events_;
    std::vector<int> closeRequests_;
};

}  // namespace kt::test
