// Test pieces for the protocol handler: a client driver that records what reaches its queue, a tap
// that records the events that reach it on the main thread, connections over TCP to the fake
// server with a driver slot of the test's own, and the fake server's record read as frames.
#pragma once

#include <wx/app.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "connection_fake_server.h"
#include "connection_test_support.h"
#include "foundation/app_events.h"
#include "foundation/records/connection_event.h"
#include "link/connection.h"
#include "link/driver_slot.h"
#include "link/tcp_transport.h"

namespace kt::test {

// What reached the driver's queue: the whole message and the connection it came from.
struct DriverRecord {
    uint16_t connectionId = 0;
    std::vector<uint8_t> bytes;
    bool direct = false;  // handed over by driverTxPutTransferAck

    uint8_t type() const { return bytes.at(0); }
    uint32_t u32(size_t offset) const {
        return static_cast<uint32_t>(bytes.at(offset)) | (bytes.at(offset + 1) << 8) |
               (bytes.at(offset + 2) << 16) | (static_cast<uint32_t>(bytes.at(offset + 3)) << 24);
    }
    uint32_t payloadLength() const { return u32(29); }
    uint32_t deviceAddress() const { return u32(25); }
};

// Records every message put on its queue (any thread) and every stopUsingDevice call.
class RecordingDriver : public DriverLink {
  public:
    void driverTxPut(Message message, uint16_t connectionId) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!message) {
            ++emptyMessages_;
            return;
        }
        records_.push_back(
            {connectionId, std::vector<uint8_t>(message.data(), message.data() + message.size())});
    }
    void driverTxPutTransferAck(Message message, uint16_t connectionId) override {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.push_back({connectionId,
                            std::vector<uint8_t>(message.data(), message.data() + message.size()),
                            true});
    }
    void stopUsingDevice(uint32_t address, uint16_t connectionId) override {
        std::lock_guard<std::mutex> lock(mutex_);
        stops_.emplace_back(address, connectionId);
    }
    bool findWaitingIsoRequest(uint16_t connectionId, uint32_t address, uint64_t requestTag,
                               IsoRequestShape& shape) override {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = waitingIso_.find({connectionId, address, requestTag});
        if (found == waitingIso_.end()) {
            return false;
        }
        shape = found->second;
        return true;
    }
    // The driver has the isochronous request `requestTag` of that device waiting (the kernel's
    // part the test plays).
    void addWaitingIsoRequest(uint16_t connectionId, uint32_t address, uint64_t requestTag,
                              IsoRequestShape shape) {
        std::lock_guard<std::mutex> lock(mutex_);
        waitingIso_[{connectionId, address, requestTag}] = shape;
    }

    std::vector<DriverRecord> records() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return records_;
    }
    std::vector<std::pair<uint32_t, uint16_t>> stops() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return stops_;
    }
    int emptyMessages() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return emptyMessages_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<DriverRecord> records_;
    std::vector<std::pair<uint32_t, uint16_t>> stops_;
    std::map<std::tuple<uint16_t, uint32_t, uint64_t>, IsoRequestShape> waitingIso_;
    int emptyMessages_ = 0;
};

// Records (a copy of) every event of `ids` that reaches it and passes it on. Handlers bound later
// run first, so a tap made before the handlers under test sees what they pass on.
class EventTap {
  public:
    using Callback = std::function<void(const wxThreadEvent&)>;

    explicit EventTap(std::vector<AppEventId> ids, Callback callback = {})
        : ids_(std::move(ids)), callback_(std::move(callback)) {
        for (AppEventId id : ids_) {
            bindAppEvent(id, &EventTap::onEvent, this);
        }
    }
    ~EventTap() {
        for (AppEventId id : ids_) {
            unbindAppEvent(id, &EventTap::onEvent, this);
        }
    }
    EventTap(const EventTap&) = delete;
    EventTap& operator=(const EventTap&) = delete;

    std::vector<std::unique_ptr<wxThreadEvent>>& events() { return events_; }
    size_t count(AppEventId id) const {
        size_t n = 0;
        for (const auto& event : events_) {
            n += event->GetId() == id ? 1 : 0;
        }
        return n;
    }

  private:
    void onEvent(wxThreadEvent& event) {
        event.Skip();
        events_.emplace_back(static_cast<wxThreadEvent*>(event.Clone()));
        if (callback_) {
            callback_(event);
        }
    }

    std::vector<AppEventId> ids_;
    Callback callback_;
    std::vector<std::unique_ptr<wxThreadEvent>> events_;
};

// The payload of class T that `event` carries (a default T when it carries another class).
template <class T>
T payloadOf(const wxThreadEvent& event) {
    T out;
    readPayload(event, out);
    return out;
}

// Connections over TCP (plain) owned by the test, all with the driver slot given; a connection is
// deleted once it reports Closed, as the connection manager does.
class HandlerConnections {
  public:
    HandlerConnections(Application& application, DriverSlot& driverSlot)
        : application_(application), driverSlot_(driverSlot) {
        bindAppEvent(ID_CONNECTION_STATE_CHANGED, &HandlerConnections::onState, this);
    }
    ~HandlerConnections() {
        unbindAppEvent(ID_CONNECTION_STATE_CHANGED, &HandlerConnections::onState, this);
        connections_.clear();  // a connection deleted unclosed closes itself
    }
    HandlerConnections(const HandlerConnections&) = delete;
    HandlerConnections& operator=(const HandlerConnections&) = delete;

    // A connection to `host`:`port`, serving a server of `kind`.
    Connection& connect(uint16_t id, const wxString& host, int port,
                        QueueBudget::Kind kind = QueueBudget::Kind::found) {
        auto transport = std::make_shared<TCPTransport>(-1, application_, host, port, false);
        auto connection = std::make_unique<Connection>(id, transport, "key-" + std::to_string(id),
                                                       application_, driverSlot_);
        Connection& made = *connection;
        made.setServerKind(kind);
        connections_[id] = std::move(connection);
        made.startConnectThread();
        return made;
    }
    Connection* find(uint16_t id) {
        const auto found = connections_.find(id);
        return found == connections_.end() ? nullptr : found->second.get();
    }
    bool loggedIn(uint16_t id) {
        Connection* connection = find(id);
        return connection != nullptr && connection->state() == kStateLoggedIn &&
               connection->protocolHandler() != nullptr;
    }
    // Closes every connection and waits (bounded) until all are deleted.
    bool closeAll(std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
        postAppEventInt(ID_CLOSE_CONNECTION, -1);
        return pumpUntil([&] { return connections_.empty(); }, timeout);
    }

  private:
    void onState(wxThreadEvent& event) {
        event.Skip();
        ConnectionEvent record;
        if (readPayload(event, record) && record.state == kStateClosed) {
            connections_.erase(record.connectionId);
        }
    }

    Application& application_;
    DriverSlot& driverSlot_;
    std::map<uint16_t, std::unique_ptr<Connection>> connections_;
};

// One frame the fake server received, from its record line.
struct ServerFrame {
    int type = -1;
    uint32_t deviceAddress = 0;
    uint32_t payloadLength = 0;
    std::string payloadHex;
    std::string line;  // the whole record line

    // Every header field the request does not name is 0.
    bool otherHeaderFieldsZero() const {
        return jsonField(line, "transferParam") == "0" && jsonField(line, "requestTag") == "0" &&
               line.find("\"driverContext\": [0, 0, 0]") != std::string::npos;
    }
};

inline std::vector<ServerFrame> receivedFrames(const FakeServer& server) {
    std::vector<ServerFrame> frames;
    for (const std::string& line : server.records()) {
        if (jsonField(line, "dir") != "rx" || jsonField(line, "type").empty()) {
            continue;
        }
        ServerFrame frame;
        frame.type = std::stoi(jsonField(line, "type"));
        frame.deviceAddress = static_cast<uint32_t>(std::stoul(jsonField(line, "deviceAddress")));
        frame.payloadLength = static_cast<uint32_t>(std::stoul(jsonField(line, "payloadLength")));
        frame.payloadHex = jsonField(line, "payload");
        frame.line = line;
        frames.push_back(frame);
    }
    return frames;
}

inline std::string toHex(const std::string& bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex += kHex[c >> 4];
        hex += kHex[c & 0x0F];
    }
    return hex;
}

}  // namespace kt::test
