// An application with its handlers bound, a configuration file of its own and a registry fed as
// the server link feeds it, for the device-use policy's tests. It records the events the
// application posts and what it logs; the tests drive it through events only.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <wx/log.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/local_application.h"
#include "app/qualified_address.h"
#include "foundation/app_events.h"
#include "foundation/payloads/server_payloads.h"
#include "foundation/records/message_box_event.h"
#include "wx_test_environment.h"

namespace kt::test {

constexpr int32_t kLoggedIn = 3;  // Connected with LoggedIn
constexpr uint8_t kFree = 1, kInUse = 3;

// The fixture's server: every name distinct, so that a mix-up fails a test.
inline ConnectionEvent hubConnection(uint16_t id, const wxString& serverName = "Hub",
                                     const wxString& serial = "SER123") {
    // The fields are set one by one, so a test can copy the event and change only what it needs,
    // as the STOP USING ALL test does with host and port.
    ConnectionEvent event;
    event.connectionId = id;
    event.state = kLoggedIn;
    event.serverName = serverName;
    event.serverSerial = serial;
    event.hostname = "hub.local";
    event.host = "127.0.0.1";
    event.port = 17602;
    event.interfaceName = "eth0";
    event.uuid = Bytes16{};
    return event;
}

// Every byte gets the same value, so uuidOf(0xAA) and uuidOf(0xBB) differ in every byte.
inline Bytes16 uuidOf(uint8_t fill) {
    Bytes16 uuid{};
    uuid.fill(fill);
    return uuid;
}

// Vendor 1, product 42, "Widget". `byUs`: in use by this client (when the state says in use),
// otherwise by another client.
inline DeviceEvent widget(uint16_t connectionId, uint32_t address, uint8_t state, bool byUs = true,
                          const wxString& serial = "SER123") {
    DeviceEvent device;
    device.connectionId = connectionId;
    device.address = address;
    device.state = state;
    device.product = "Widget";
    device.idVendor = 0x0001;
    device.idProduct = 0x002a;
    device.serverSerial = serial;
    device.serverName = "Hub";
    // connectionUUID is always 0xAA. A matching boundConnectionUUID is what marks the device as
    // bound to this client.
    device.connectionUUID = uuidOf(0xAA);
    device.boundConnectionUUID =
        (state & DeviceEvent::kStateInUse) != 0 && !byUs ? uuidOf(0xBB) : uuidOf(0xAA);
    return device;
}

// Everything logged while it is installed, as "<level> <text>" (level: E, W, M or I).
class CapturedLog : public wxLog {
  public:
    // Installs itself as the active wx log target and keeps the previous target, which the
    // destructor restores. The level is raised to wxLOG_Max so that informational messages are
    // recorded too.
    CapturedLog() : previous_(wxLog::SetActiveTarget(this)) { wxLog::SetLogLevel(wxLOG_Max); }
    ~CapturedLog() override { wxLog::SetActiveTarget(previous_); }

    std::vector<std::string> lines;

    // has() needs an exact match of the whole line, including its level tag. mentions() accepts
    // any substring.
    bool has(const std::string& line) const {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    bool mentions(const std::string& part) const {
        for (const auto& line : lines) {
            if (line.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

  protected:
    void DoLogRecord(wxLogLevel level, const wxString& message, const wxLogRecordInfo&) override {
        // Error and anything more severe map to E; warning and message map to W and M; every lower
        // level maps to I. An error logged as "Error 1 calling uname, ..." is therefore recorded
        // as "E Error 1 calling uname, ...".
        const char* tag = level <= wxLOG_Error     ? "E"
                          : level == wxLOG_Warning ? "W"
                          : level == wxLOG_Message ? "M"
                                                   : "I";
        lines.push_back(std::string(tag) + " " + message.utf8_string());
    }

  private:
    wxLog* previous_;
};

// The events the application posts, in order, each as one line of text; bound after the
// application's handlers, so it sees each event first and passes it on.
class PostedEvents {
  public:
    // Binds one handler per id. The application's handlers must already be bound, which is why the
    // fixture makes this object only after the application.
    explicit PostedEvents(std::vector<AppEventId> ids) : ids_(std::move(ids)) {
        for (AppEventId id : ids_) {
            bindAppEvent(id, &PostedEvents::on, this);
        }
    }
    // Unbinds the same ids, so no handler is left pointing at a destroyed recorder.
    ~PostedEvents() {
        for (AppEventId id : ids_) {
            unbindAppEvent(id, &PostedEvents::on, this);
        }
    }

    std::vector<std::string> lines;
    // Kept parallel to `lines`: the same index describes the same event.
    std::vector<std::chrono::steady_clock::time_point> times;

    // Clears both vectors together so their indices stay aligned.
    void clear() {
        lines.clear();
        times.clear();
    }
    size_t count(const std::string& line) const {
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
    }

  private:
    static std::string device(uint32_t address, uint16_t connectionId) {
        return std::to_string(address) + "/" + std::to_string(connectionId);
    }
    // Tries each payload type in a fixed order, and the first match decides the text. An event
    // with none of these payloads gives only its numeric id. For example, id N with a
    // QualifiedAddressPayload for address 7 on connection 1 gives "N 7/1".
    static std::string describe(const wxThreadEvent& event) {
        const std::string id = std::to_string(event.GetId());
        if (hasPayload<QualifiedAddressPayload>(event)) {
            const auto p = detail::payloadOf(event).As<QualifiedAddressPayload>();
            return id + " " + device(p.address, p.connectionId);
        }
        if (hasPayload<AddressConnIdStringPayload>(event)) {
            const auto p = detail::payloadOf(event).As<AddressConnIdStringPayload>();
            return id + " " + device(p.address, p.connectionId) + " " + p.string.utf8_string();
        }
        if (hasPayload<MessageBoxEvent>(event)) {
            const auto p = detail::payloadOf(event).As<MessageBoxEvent>();
            return id + " box " + std::to_string(p.style) + " " + p.text.utf8_string();
        }
        if (hasPayload<PortPowerControlPayload>(event)) {
            const auto p = detail::payloadOf(event).As<PortPowerControlPayload>();
            return id + " " + device(p.address, p.connectionId) + (p.on ? " on" : " off");
        }
        if (hasPayload<RequestDevicePasswordPayload>(event)) {
            const auto p = detail::payloadOf(event).As<RequestDevicePasswordPayload>();
            return id + " " + device(p.address, p.connectionId) + (p.result7 ? " retry" : " first");
        }
        if (hasPayload<ToggleAutoUsePayload>(event)) {
            const auto p = detail::payloadOf(event).As<ToggleAutoUsePayload>();
            std::ostringstream text;
            text << id << " toggle " << p.serverSerial.utf8_string() << "/"
                 << p.serverName.utf8_string() << "/" << p.serverInterfaceName.utf8_string() << " p"
                 << p.idProduct << " v" << p.idVendor << " a" << p.address << " c" << p.connectionId
                 << " s" << unsigned{p.state};
            return text.str();
        }
        return id;
    }
    void on(wxThreadEvent& event) {
        // Skip lets the event go on to later handlers after it is recorded, so recording does not
        // consume it.
        event.Skip();
        lines.push_back(describe(event));
        times.push_back(std::chrono::steady_clock::now());
    }

    std::vector<AppEventId> ids_;
};

// The application under test.
class PolicyApplication : public LocalApplication {
  public:
    PolicyApplication(const std::string& configPath, bool adminMode = false) {
        // The options are filled in before initializeAndLoadConfig runs, so it loads the test's
        // own configuration file.
        options_.configPath = configPath;
        options_.adminMode = adminMode;
        initializeAndLoadConfig("/nonexistent/ktclient");
        bindApplicationHandlers();
    }
    ~PolicyApplication() override { unbindApplicationHandlers(); }

    // Sets only the shutdown flag, so tests can check behaviour after an exit began without
    // tearing the application down.
    void beginExit() { shuttingDown_ = true; }

    using LocalApplication::autoUseBackoff_;
    using LocalApplication::driverPlatform_;
    using LocalApplication::kickedOffDevices;
    using LocalApplication::pendingPasswords;
    using LocalApplication::pendingUseDevices;
    using LocalApplication::qualifyByInterface;
    using LocalApplication::qualifyByName;
};

// Runs queued events until `done` holds or `seconds` pass (events posted by the application's
// worker threads arrive meanwhile).
inline bool pumpUntil(const std::function<bool()>& done, double seconds) {
    // A fractional `seconds` converts exactly. For example, 0.5 becomes a deadline 500 ms ahead.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(seconds));
    for (;;) {
        // Draining comes before both checks, so the queue is run at least once even when `seconds`
        // is zero.
        drainEvents();
        if (done()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A temporary folder with the application's configuration file; the application is made on
// demand, after the test wrote the file it starts from.
class DevicePolicyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        drainEvents();
        resetAssertionReports();
        // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array and not a
        // string literal.
        char pattern[] = "/var/tmp/ktcl-policy-XXXXXX";
        dir_ = ::mkdtemp(pattern);
        config_ = dir_ + "/t.ini";
    }
    void TearDown() override {
        // The recorder is reset before the application so it unbinds first. The drain afterwards
        // keeps queued events from reaching the next test.
        posted_.reset();
        app_.reset();
        drainEvents();
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }

    void writeConfig(const std::string& text) { std::ofstream(config_) << text; }
    std::string configText() const {
        std::ifstream in(config_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string setting(const wxString& key) {
        wxString value;
        // A key absent from the configuration reads as "<missing>", which no stored value is
        // expected to equal.
        return app().configReadString(key, value) ? value.utf8_string() : "<missing>";
    }

    // adminMode counts only on the first call, which creates the application; later calls return
    // the existing one whatever they pass. A test that needs admin mode must therefore call
    // app(true) before any post.
    PolicyApplication& app(bool adminMode = false) {
        if (!app_) {
            app_ = std::make_unique<PolicyApplication>(config_, adminMode);
            // Bound after the application: sees every event before the application's handler.
            posted_ = std::make_unique<PostedEvents>(recordedIds());
            drainEvents();
        }
        return *app_;
    }

    // Each overload first makes sure the application exists, so its handlers are bound. Each then
    // drains the queue, so the event's effects are visible when post returns.
    void post(const ConnectionEvent& event) {
        app();
        ASSERT_TRUE(postAppEvent(ID_CONNECTION_STATE_CHANGED, event));
        drainEvents();
    }
    void post(const DeviceEvent& event) {
        app();
        ASSERT_TRUE(postAppEvent(ID_DEVICE_INFO, event));
        drainEvents();
    }
    template <class Payload>
    void post(AppEventId id, const Payload& payload) {
        app();
        ASSERT_TRUE(postAppEvent(id, payload));
        drainEvents();
    }
    void post(AppEventId id) {
        app();
        ASSERT_TRUE(postAppEvent(id));
        drainEvents();
    }

    static QualifiedAddressPayload at(uint32_t address, uint16_t connectionId) {
        return qualifiedAddress(address, connectionId);
    }
    static BindAckEvent bindAck(uint32_t address, uint16_t connectionId, int32_t result) {
        BindAckEvent ack;
        ack.address = address;
        ack.connectionId = connectionId;
        ack.result = result;
        return ack;
    }

    static UnbindAckEvent unbindAck(uint32_t address, uint16_t connectionId, int32_t status) {
        UnbindAckEvent ack;
        ack.address = address;
        ack.connectionId = connectionId;
        ack.status = status;
        return ack;
    }

    std::string dir_;
    std::string config_;
    CapturedLog log_;
    // Only these ids are recorded. The connection and device events the fixture posts itself, for
    // example, never appear in `lines`.
    static std::vector<AppEventId> recordedIds() {
        return {ID_PERFORM_USE_DEVICE,
                ID_PERFORM_STOP_USING_DEVICE,
                ID_USE_DEVICE,
                ID_DISPLAY_COALESCABLE_MESSAGE_BOX,
                ID_REQUEST_DEVICE_PASSWORD,
                ID_USE_DEVICE_WITH_PASSWORD,
                ID_PORT_POWER_CONTROL,
                ID_PERFORM_CUSTOM_EVENT,
                ID_SET_CLIENT_EVENT_HOOK,
                ID_POWER_CYCLE_PORT,
                ID_CLAIM_PORT,
                ID_RELEASE_PORT,
                ID_TOGGLE_AUTO_USE_HUB,
                ID_TOGGLE_AUTO_USE_DEVICE_PORT,
                ID_TOGGLE_AUTO_USE_DEVICE,
                ID_TOGGLE_AUTO_USE_PORT};
    }

    std::unique_ptr<PolicyApplication> app_;
    std::unique_ptr<PostedEvents> posted_;
};

}  // namespace kt::test
