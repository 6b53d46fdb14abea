// Test stand-ins for the client driver's surroundings: the connection manager
// (FakeConnectionSink), the application's event queue (EventCapture), and builders for
// descriptors and server messages, written from the byte layouts, independently of the driver's
// own encoders.
#pragma once

#include <gtest/gtest.h>
#include <wx/app.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "driver/connection_sink.h"
#include "foundation/app_events.h"
#include "foundation/payloads/device_payloads.h"
#include "foundation/records/message_box_event.h"
#include "link/message.h"
#include "wx_test_environment.h"

namespace kt::test {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Polls `done` (dispatching application events in between) until it holds or `limit` passes.
inline bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 10000ms) {
    // The deadline is fixed once, so time spent draining counts toward `limit`; `done` is checked
    // after each drain, so events that settle the condition are dispatched first, and one last
    // check runs even when the deadline has passed.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        drainEvents();
        if (done()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        // The short sleep keeps the loop from spinning while another thread does the work.
        std::this_thread::sleep_for(2ms);
    }
}

// ---- bytes ----------------------------------------------------------------------------------

inline void putLE(Bytes& b, size_t offset, uint64_t value, size_t size) {
    // Least significant byte first; at() throws std::out_of_range rather than writing past `b`.
    // For example, value 0x1234 with size 2 at offset 0 gives b[0] = 0x34 and b[1] = 0x12; bits
    // above `size` bytes are dropped.
    for (size_t i = 0; i < size; ++i) {
        b.at(offset + i) = static_cast<uint8_t>(value >> (8 * i));
    }
}
// Reverse of putLE: byte i fills bits 8*i upward, so {0x34, 0x12} reads as 0x1234.
inline uint64_t getLE(const Bytes& b, size_t offset, size_t size) {
    uint64_t value = 0;
    for (size_t i = 0; i < size; ++i) {
        value |= static_cast<uint64_t>(b.at(offset + i)) << (8 * i);
    }
    return value;
}
// Big-endian append: 0x01020304 adds 01, 02, 03, 04 in that order.
inline void appendBE32(Bytes& b, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        b.push_back(static_cast<uint8_t>(v >> shift));
    }
}
// Reads four bytes most significant first, matching appendBE32.
inline uint32_t getBE32(const Bytes& b, size_t offset) {
    return (uint32_t{b.at(offset)} << 24) | (uint32_t{b.at(offset + 1)} << 16) |
           (uint32_t{b.at(offset + 2)} << 8) | uint32_t{b.at(offset + 3)};
}
// `a` is taken by value, so the caller's vector stays unchanged and the result can be moved out.
inline Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// Byte i is seed + 7*i modulo 256; seed 1 gives 1, 8, 15, 22. Neighbouring bytes therefore differ,
// so shifted or truncated copies fail comparisons.
inline Bytes pattern(size_t size, uint8_t seed = 1) {
    Bytes b(size);
    for (size_t i = 0; i < size; ++i) {
        b[i] = static_cast<uint8_t>(seed + i * 7);
    }
    return b;
}

// A message: the 33-byte header (type, tag, address; the rest 0) and the payload.
inline Bytes messageBytes(uint8_t type, uint64_t tag, uint32_t address, const Bytes& payload) {
    // Layout: type at 0, bytes 1 to 16 zero, tag at 17 (8 bytes), address at 25 (4 bytes) and
    // payload length at 29 (4 bytes), all little-endian. A 10-byte payload gives 43 bytes in all.
    Bytes b(33, 0);
    b[0] = type;
    putLE(b, 17, tag, 8);
    putLE(b, 25, address, 4);
    putLE(b, 29, payload.size(), 4);
    return concat(b, payload);
}
// Hands the raw bytes to Message::fromBytes, so tests build messages without the driver's own
// encoders.
inline Message toMessage(const Bytes& bytes) {
    return Message::fromBytes(bytes.data(), bytes.size());
}
inline Bytes le32(uint32_t v) {
    Bytes b(4);
    putLE(b, 0, v, 4);
    return b;
}

// ---- descriptors and bind acknowledgements -----------------------------------------------------

struct EndpointOf {
    uint8_t address;
    uint8_t attributes;  // bmAttributes: 0 control, 1 iso, 2 bulk, 3 interrupt
};

// One configuration descriptor with one interface holding the endpoints.
inline Bytes configuration(uint8_t value, const std::vector<EndpointOf>& endpoints) {
    // Configuration descriptor header: length 9, type 2, total length filled in below, one
    // interface, the given configuration value, no string, attributes 0x80 and power 50.
    Bytes b = {9, 2, 0, 0, 1, value, 0, 0x80, 50};
    // Interface descriptor (type 4) numbered 0, alternate setting 0, with the endpoint count and
    // class 0xFF.
    const Bytes interface = {9, 4, 0, 0, static_cast<uint8_t>(endpoints.size()), 0xFF, 0, 0, 0};
    b = concat(b, interface);
    for (const EndpointOf& e : endpoints) {
        // Each endpoint descriptor is 7 bytes of type 5, with maximum packet size 0x0200 (512) in
        // little-endian order and interval 1.
        b = concat(b, Bytes{7, 5, e.address, e.attributes, 0x00, 0x02, 1});
    }
    // wTotalLength covers the whole block: 9 + 9 + 4*7 = 46 bytes with four endpoints, 25 with
    // one.
    putLE(b, 2, b.size(), 2);
    return b;
}

// The device of most tests: configuration 1 with 0x81 bulk IN, 0x02 bulk OUT, 0x83 interrupt IN
// and 0x84 iso IN; configuration 2 with 0x85 bulk IN.
inline Bytes standardConfigurations() {
    // The two blocks sit end to end, 46 + 25 = 71 bytes.
    return concat(configuration(1, {{0x81, 2}, {0x02, 2}, {0x83, 3}, {0x84, 1}}),
                  configuration(2, {{0x85, 2}}));
}

// MSG_BIND_ACK with status 1: speed byte, device descriptor, the configuration area (65,535 bytes,
// zero after `configurations`) and the name with its NUL.
inline Bytes bindAckBytes(uint32_t address, uint8_t speed, const Bytes& configurations,
                          const std::string& name = "Test Device") {
    // Payload order: status 1 as a 32-bit little-endian value, the speed byte, an 18-byte device
    // descriptor, the configuration area, then the NUL-terminated name.
    Bytes payload = le32(1);
    payload.push_back(speed);
    // Device descriptor for USB 2.0 with packet size 64, vendor 0x1234 and product 0x5678, stored
    // little-endian.
    Bytes device = {18, 1, 0, 2, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0, 1, 1, 2, 3, 1};
    payload = concat(payload, device);
    // The area has a fixed size whatever `configurations` holds, so `configurations` must be at
    // most 65,535 bytes; the rest stays zero.
    Bytes area(65535, 0);
    std::copy(configurations.begin(), configurations.end(), area.begin());
    payload = concat(payload, area);
    payload.insert(payload.end(), name.begin(), name.end());
    payload.push_back(0);
    // Type 39 with tag 0; the payload alone is over 65,535 bytes.
    return messageBytes(39, 0, address, payload);
}

// ---- the connection manager --------------------------------------------------------------------

struct SentMessage {
    // The id the message was handed to, and its bytes as copied at send time.
    uint16_t connectionId;
    Bytes bytes;
    uint8_t type() const { return bytes.at(0); }
    // These accessors read the same header offsets that messageBytes writes.
    uint64_t tag() const { return getLE(bytes, 17, 8); }
    uint32_t address() const { return static_cast<uint32_t>(getLE(bytes, 25, 4)); }
    // Reads any little-endian 32-bit field; u32(33), for example, is the first payload word.
    uint32_t u32(size_t offset) const { return static_cast<uint32_t>(getLE(bytes, offset, 4)); }
};

// Connections by id with their server versions; records every message handed to one. Any thread.
class FakeConnectionSink : public ConnectionSink {
  public:
    // Registering an id again overwrites its version and kind.
    void addConnection(uint16_t id, ServerVersion version = {5, 0, 0},
                       QueueBudget::Kind kind = QueueBudget::Kind::found) {
        std::lock_guard<std::mutex> lock(mutex_);
        connections_[id] = version;
        kinds_[id] = kind;
    }
    // After removal, sends and reads for the id return false, just as for an id never added.
    void removeConnection(uint16_t id) {
        std::lock_guard<std::mutex> lock(mutex_);
        connections_.erase(id);
        kinds_.erase(id);
    }
    // The bytes are copied before the lock is taken. An unknown id returns false, leaving the
    // message intact and recording nothing.
    bool sendToConnection(uint16_t connectionId, Message& message) override {
        SentMessage sent{connectionId, Bytes(message.data(), message.data() + message.size())};
        std::function<void(const SentMessage&)> answer;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (connections_.count(connectionId) == 0) {
                return false;
            }
            sent_.push_back(sent);
            // The callback is copied under the lock and called only after the lock is released. It
            // may therefore call back into this sink (sent, addConnection, answerWith) without
            // deadlocking on the non-recursive mutex.
            answer = answer_;
            // Wakes waitForSent now that the count has grown.
            condition_.notify_all();
        }
        // Resetting reflects the message being taken by the connection.
        message.reset();
        if (answer) {
            answer(sent);
        }
        return true;
    }
    bool readServerVersion(uint16_t connectionId, ServerVersion& version) override {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = connections_.find(connectionId);
        if (it == connections_.end()) {
            return false;
        }
        version = it->second;
        return true;
    }
    bool readServerKind(uint16_t connectionId, QueueBudget::Kind& kind) override {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = kinds_.find(connectionId);
        if (it == kinds_.end()) {
            return false;
        }
        kind = it->second;
        return true;
    }
    // Runs for every message taken, on the sending thread, after it was recorded.
    void answerWith(std::function<void(const SentMessage&)> answer) {
        std::lock_guard<std::mutex> lock(mutex_);
        answer_ = std::move(answer);
    }
    // Returns a copy, so callers can iterate while other threads keep sending.
    std::vector<SentMessage> sent() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_;
    }
    // Waits until `count` messages were taken in all.
    bool waitForSent(size_t count, std::chrono::milliseconds limit = 10000ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate also counts messages sent before the call and guards against spurious
        // wakeups; false means `limit` passed first.
        return condition_.wait_for(lock, limit, [&] { return sent_.size() >= count; });
    }

  private:
    // mutable so that the const sent() can lock it.
    mutable std::mutex mutex_;
    std::condition_variable condition_;
    std::map<uint16_t, ServerVersion> connections_;
    std::map<uint16_t, QueueBudget::Kind> kinds_;
    std::vector<SentMessage> sent_;
    // Empty by default, in which case sends are only recorded.
    std::function<void(const SentMessage&)> answer_;
};

// ---- the application's events -------------------------------------------------------------------

// Records the events the driver posts (17, 28, 32, 106) while it lives; main thread.
class EventCapture {
  public:
    // Handlers are bound with `this`, so the object must stay at one address. That is why copying
    // is deleted and the destructor unbinds each id.
    EventCapture() {
        for (AppEventId id : kIds) {
            bindAppEvent(id, &EventCapture::onEvent, this);
        }
    }
    ~EventCapture() {
        for (AppEventId id : kIds) {
            unbindAppEvent(id, &EventCapture::onEvent, this);
        }
    }
    EventCapture(const EventCapture&) = delete;
    EventCapture& operator=(const EventCapture&) = delete;

    // Fields that a payload does not carry keep their zero or empty defaults.
    struct Record {
        int id = 0;
        uint32_t address = 0;
        uint16_t connectionId = 0;
        wxString text;
        int32_t style = 0;
    };
    // One entry per event in dispatch order, including events with no recognised payload.
    std::vector<Record> records;
    std::vector<int> ids() const {
        std::vector<int> out;
        for (const Record& r : records) {
            out.push_back(r.id);
        }
        return out;
    }

  private:
    static constexpr AppEventId kIds[] = {ID_PERFORM_STOP_USING_DEVICE,
                                          ID_DISPLAY_SINGLE_MESSAGE_BOX, ID_STOP_CONNECTION_MANAGER,
                                          ID_SET_DEVICE_COM_PORT};
    // The payload kinds are tried in turn, and the first that is present and reads wins; an event
    // carrying none of them records only its id.
    void onEvent(wxThreadEvent& event) {
        Record record;
        record.id = event.GetId();
        QualifiedAddressPayload address;
        MessageBoxEvent box;
        AddressConnIdStringPayload port;
        if (hasPayload<QualifiedAddressPayload>(event) && readPayload(event, address)) {
            record.address = address.address;
            record.connectionId = address.connectionId;
        } else if (hasPayload<MessageBoxEvent>(event) && readPayload(event, box)) {
            record.text = box.text;
            record.style = box.style;
        } else if (hasPayload<AddressConnIdStringPayload>(event) && readPayload(event, port)) {
            record.address = port.address;
            record.connectionId = port.connectionId;
            record.text = port.string;
        }
        records.push_back(record);
    }
};

}  // namespace kt::test
