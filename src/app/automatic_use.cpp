// Automatic use: the decision for every device reported free, the delayed uses, and the handlers
// that switch the "/AutoShare" keys.
#include "app/automatic_use.h"

#include <wx/log.h>

#include <climits>
#include <map>
#include <mutex>
#include <set>

#include "app/local_application.h"
#include "app/qualified_address.h"
#include "foundation/app_events.h"
#include "foundation/records/app_requests.h"

namespace kt {

namespace {

// A device another client took away waits this long before automatic use asks for it again.
constexpr std::chrono::seconds kKickedOffWait{3};

// The event integer that marks an ID_USE_DEVICE automatic use posted.
constexpr int kAutomaticUseMark = 1;

bool isInUse(uint8_t state) {
    return (state & DeviceEvent::kStateInUse) != 0;
}

bool isFree(uint8_t state) {
    // Free means the present bit is set and the in-use bit is clear; a device that is absent is
    // never free.
    return (state & DeviceEvent::kStatePresent) != 0 && !isInUse(state);
}

// Whole seconds, rounded up, for a log line.
long long secondsForLog(std::chrono::milliseconds wait) {
    return std::chrono::ceil<std::chrono::seconds>(wait).count();
}

}  // namespace

// Reads the integer at the start of the text and ignores what follows. For example, "  12s" gives
// 12. Text with no digits, and any negative value, gives 0. The value is clamped at each digit, so
// "99999999999" gives 2147483647 without overflowing.
int leadingSeconds(const wxString& text) {
    size_t at = 0;
    while (at < text.length() && wxIsspace(text[at])) {
        ++at;
    }
    bool negative = false;
    if (at < text.length() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    long long seconds = 0;
    for (; at < text.length() && text[at] >= '0' && text[at] <= '9'; ++at) {
        seconds = std::min<long long>(seconds * 10 + (text[at].GetValue() - '0'), INT_MAX);
    }
    return negative ? 0 : static_cast<int>(seconds);
}

// A zero result, whether from "0", "-5" or unreadable text, falls back to the 2-second default, so
// the backoff base is always at least one second.
std::chrono::seconds retryAutoUseDelay(Application& app) {
    wxString text;
    app.configReadStringDefault("/General/RetryAutoUseDelaySec", text, "2");
    const int seconds = leadingSeconds(text);
    return std::chrono::seconds(seconds == 0 ? 2 : seconds);
}

// The event's integer is set to the mark so the ID_USE_DEVICE handler can tell this use from one
// by hand through isAutomaticUse. Returns whatever queueAppEvent reports.
bool postAutomaticUse(uint32_t address, uint16_t connectionId) {
    auto* event = new wxThreadEvent(wxEVT_THREAD, ID_USE_DEVICE);
    event->SetPayload(qualifiedAddress(address, connectionId));
    event->SetInt(kAutomaticUseMark);
    return queueAppEvent(event);
}

bool isAutomaticUse(const wxThreadEvent& event) {
    return event.GetInt() == kAutomaticUseMark;
}

// A delay of zero or less posts the use straight away. Otherwise the post is scheduled under the
// device's key, and the callback checks shuttingDown_ again when it fires, since the exit may have
// begun during the wait.
bool LocalApplication::useDeviceAfter(uint32_t address, uint16_t connectionId,
                                      std::chrono::milliseconds delay) {
    if (delay <= std::chrono::milliseconds(0)) {
        postAutomaticUse(address, connectionId);
        return true;
    }
    // A second request while one waits (a server repeating its free report) adds nothing.
    return delayedPosts_.scheduleOnce(deviceKey(address, connectionId), delay,
                                      [this, address, connectionId] {
                                          if (!shuttingDown_) {
                                              postAutomaticUse(address, connectionId);
                                          }
                                      });
}

void LocalApplication::useWithConfiguredDelay(uint32_t address, uint16_t connectionId) {
    wxString delay;
    // A negative or unreadable setting parses to 0, which makes useDeviceAfter post at once.
    configReadStringDefault("/General/AutoUseDelaySec", delay, "0");
    useDeviceAfter(address, connectionId, std::chrono::seconds(leadingSeconds(delay)));
}

// Returns false only when no auto-use key covers the device. True means automatic use has taken
// the device on, whether it posted, scheduled, or declined because of shutdown. The wait is the
// longer of the configured or kicked-off wait and the remaining backoff. For example, with delay 0
// after a kick-off the wait is 3 s, so a backoff of 1.5 s waits 3 s but a backoff of 16 s waits 16
// s and is logged.
bool LocalApplication::decideAutomaticUse(const ConnectionState& record,
                                          const DeviceEvent& device) {
    if (!readAutoUseState(*this, AutoUseKeys(qualifiedServerName(record), device)).any()) {
        return false;
    }
    if (isShuttingDown()) {
        return true;  // the exit releases devices and takes none
    }
    wxString text;
    configReadStringDefault("/General/AutoUseDelaySec", text, "0");
    const int delay = leadingSeconds(text);
    std::chrono::milliseconds wait = std::chrono::seconds(delay);
    // Because of the short-circuit, the kicked-off entry is consumed only when the configured
    // delay is 0; with a configured delay it stays in the list.
    if (delay == 0 &&
        eraseFirstDeviceEntry(kickedOffDevices, device.address, device.connectionId)) {
        // Taken away by another client: give that client a moment before asking again.
        wait = kKickedOffWait;
    }
    const uint64_t key = deviceKey(device.address, device.connectionId);
    const std::chrono::milliseconds backoff =
        autoUseBackoff_.remainingWait(key, retryAutoUseDelay(*this));
    if (backoff <= wait) {
        useDeviceAfter(device.address, device.connectionId, wait);
        return true;
    }
    // Its last uses did not hold: asking again at once would only repeat them.
    if (useDeviceAfter(device.address, device.connectionId, backoff)) {
        const ConnectionEvent& connection = record.connection;
        wxLogMessage(
            "Automatic use of device %u on server %s (%s:%u) failed (%d in a row); asking for "
            "it again in %lld s",
            device.address, connection.serverName, connection.host,
            static_cast<unsigned>(connection.port), autoUseBackoff_.failuresInRow(key),
            secondsForLog(backoff));
    }
    return true;
}

// Clears the backoff of every device and cancels the pending posts of those that were waiting
// after failures. It returns only the keys whose post was actually cancelled, so callers can ask
// for them again if they still qualify. Callers hold serverMapMutex.
std::set<uint64_t> LocalApplication::startAutomaticUseOver() {
    std::set<uint64_t> dropped;
    for (const uint64_t key : autoUseBackoff_.startAllOver()) {
        if (delayedPosts_.cancel(key)) {
            dropped.insert(key);
        }
    }
    return dropped;
}

void LocalApplication::useFreeDevice(uint32_t address, uint16_t connectionId,
                                     std::set<uint64_t>& dropped) {
    // The key is removed from `dropped` because this device is asked for here; otherwise
    // resumeDroppedUses would ask for it a second time.
    dropped.erase(deviceKey(address, connectionId));
    useWithConfiguredDelay(address, connectionId);
}

// Each key holds the connection id in its upper 32 bits and the address in its lower 32. The
// device is re-checked against the current server records and switches, and is then asked for with
// only the configured delay, since its backoff was just cleared.
void LocalApplication::resumeDroppedUses(const std::set<uint64_t>& dropped) {
    for (const uint64_t key : dropped) {
        const uint16_t connectionId = static_cast<uint16_t>(key >> 32);
        const uint32_t address = static_cast<uint32_t>(key);
        const ConnectionState* record = servers.find(connectionId);
        const DeviceEvent* device =
            record == nullptr ? nullptr : record->findDevice(address, connectionId);
        if (device != nullptr && isFree(device->state) &&
            readAutoUseState(*this, AutoUseKeys(qualifiedServerName(*record), *device)).any()) {
            useWithConfiguredDelay(address, connectionId);
        }
    }
}

// Takes serverMapMutex itself, so it must not be called by code already holding it: std::mutex is
// not recursive.
bool LocalApplication::automaticUseApplies(uint32_t address, uint16_t connectionId) {
    std::lock_guard<std::mutex> lock(serverMapMutex);
    const ConnectionState* record = servers.find(connectionId);
    const DeviceEvent* device =
        record == nullptr ? nullptr : record->findDevice(address, connectionId);
    return device != nullptr &&
           readAutoUseState(*this, AutoUseKeys(qualifiedServerName(*record), *device)).any();
}

wxString LocalApplication::qualifiedServerName(const ToggleAutoUsePayload& payload) const {
    return makeQualifiedServerName(payload.serverName, payload.serverSerial,
                                   payload.serverInterfaceName, qualifyByName, qualifyByInterface);
}

void LocalApplication::handleToggleAutoUseAll(wxThreadEvent&) {
    // toggleConfigValue returns the key's new value; "1" means the switch is now on.
    const bool on = toggleConfigValue("/AutoShare/All") == "1";
    std::lock_guard<std::mutex> lock(serverMapMutex);
    std::set<uint64_t> dropped = startAutomaticUseOver();
    if (on) {
        for (const auto& entry : servers) {
            for (const DeviceEvent& device : entry.second.devices) {
                if (!isInUse(device.state)) {
                    useFreeDevice(device.address, entry.second.connection.connectionId, dropped);
                }
            }
        }
    }
    resumeDroppedUses(dropped);
}

void LocalApplication::handleToggleAutoUseHub(wxThreadEvent& event) {
    ToggleAutoUsePayload payload;
    if (readPayload(event, payload, "ToggleAutoUsePayload")) {
        toggleAutoUseHub(payload);
    }
}

void LocalApplication::toggleAutoUseHub(const ToggleAutoUsePayload& payload) {
    const wxString server = qualifiedServerName(payload);
    const bool on = toggleConfigValue(autoUseServerKey(server)) == "1";
    std::lock_guard<std::mutex> lock(serverMapMutex);
    std::set<uint64_t> dropped = startAutomaticUseOver();
    for (const auto& entry : servers) {
        // When the switch goes off, no device is asked for, but resumeDroppedUses below still asks
        // again for devices other keys still cover.
        if (!on || qualifiedServerName(entry.second) != server) {
            continue;
        }
        for (const DeviceEvent& device : entry.second.devices) {
            if (!isInUse(device.state)) {
                useFreeDevice(device.address, entry.second.connection.connectionId, dropped);
            }
        }
    }
    resumeDroppedUses(dropped);
}

void LocalApplication::toggleDeviceAutoUse(const ToggleAutoUsePayload& payload,
                                           wxString AutoUseKeys::*own) {
    const AutoUseKeys keys(qualifiedServerName(payload), payload.idProduct, payload.idVendor,
                           payload.address);
    std::lock_guard<std::mutex> lock(serverMapMutex);
    std::set<uint64_t> dropped = startAutomaticUseOver();
    // The in-use test reads the state carried in the payload, not a fresh one from `servers`.
    if (toggleConfigValue(keys.*own) == "1" && !isInUse(payload.state)) {
        useFreeDevice(payload.address, payload.connectionId, dropped);
    }
    // One per-device setting at a time: the other two are switched off.
    for (wxString AutoUseKeys::*other :
         {&AutoUseKeys::devicePort, &AutoUseKeys::device, &AutoUseKeys::port}) {
        if (other != own) {
            configWriteString(keys.*other, "0");
        }
    }
    resumeDroppedUses(dropped);
}

void LocalApplication::handleToggleAutoUseDevicePort(wxThreadEvent& event) {
    ToggleAutoUsePayload payload;
    if (readPayload(event, payload, "ToggleAutoUsePayload")) {
        toggleDeviceAutoUse(payload, &AutoUseKeys::devicePort);
    }
}

void LocalApplication::handleToggleAutoUseDevice(wxThreadEvent& event) {
    ToggleAutoUsePayload payload;
    if (readPayload(event, payload, "ToggleAutoUsePayload")) {
        toggleDeviceAutoUse(payload, &AutoUseKeys::device);
    }
}

void LocalApplication::handleToggleAutoUsePort(wxThreadEvent& event) {
    ToggleAutoUsePayload payload;
    if (readPayload(event, payload, "ToggleAutoUsePayload")) {
        toggleDeviceAutoUse(payload, &AutoUseKeys::port);
    }
}

// Copies the device's details while holding the lock, then releases it before toggleDeviceAutoUse,
// which takes serverMapMutex itself. An unknown connection or device does nothing.
void LocalApplication::toggleAutoUseOf(const QualifiedAddressPayload& request,
                                       wxString AutoUseKeys::*own) {
    ToggleAutoUsePayload toggle;
    {
        std::lock_guard<std::mutex> lock(serverMapMutex);
        const ConnectionState* record = servers.find(request.connectionId);
        const DeviceEvent* device =
            record == nullptr ? nullptr : record->findDevice(request.address, request.connectionId);
        if (device == nullptr) {
            return;
        }
        toggle.serverSerial = device->serverSerial;
        toggle.serverName = record->connection.serverName;
        toggle.serverInterfaceName = record->connection.interfaceName;
        toggle.idProduct = device->idProduct;
        toggle.idVendor = device->idVendor;
        toggle.address = device->address;
        toggle.connectionId = request.connectionId;
        toggle.state = device->state;
    }
    toggleDeviceAutoUse(toggle, own);
}

void LocalApplication::handleAutoUseDevicePortRequest(wxThreadEvent& event) {
    QualifiedAddressPayload request;
    if (readPayload(event, request, "QualifiedAddressPayload")) {
        toggleAutoUseOf(request, &AutoUseKeys::devicePort);
    }
}

void LocalApplication::handleAutoUseDeviceRequest(wxThreadEvent& event) {
    QualifiedAddressPayload request;
    if (readPayload(event, request, "QualifiedAddressPayload")) {
        toggleAutoUseOf(request, &AutoUseKeys::device);
    }
}

void LocalApplication::handleAutoUsePortRequest(wxThreadEvent& event) {
    QualifiedAddressPayload request;
    if (readPayload(event, request, "QualifiedAddressPayload")) {
        toggleAutoUseOf(request, &AutoUseKeys::port);
    }
}

void LocalApplication::handleAutoUseHubRequest(wxThreadEvent& event) {
    // The name is compared with the bare server name, so every connection to a server of that name
    // matches.
    const wxString name = event.GetString();
    // One toggle per distinct key: two connections to servers of that name share the key, and a
    // toggle for each would switch it on and straight back off. The toggle uses the free devices
    // of every server the key covers.
    std::map<wxString, ToggleAutoUsePayload> toggles;
    {
        std::lock_guard<std::mutex> lock(serverMapMutex);
        for (const auto& entry : servers) {
            const ConnectionEvent& connection = entry.second.connection;
            if (connection.serverName != name) {
                continue;
            }
            ToggleAutoUsePayload toggle;
            toggle.serverSerial = connection.serverSerial;
            toggle.serverName = connection.serverName;
            toggle.serverInterfaceName = connection.interfaceName;
            // emplace keeps the first payload for each qualified name; later connections with the
            // same qualified name add nothing.
            toggles.emplace(qualifiedServerName(entry.second), toggle);
        }
    }
    // At once rather than queued, so that the command that asked can tell whether the switches
    // reached the file.
    for (const auto& entry : toggles) {
        // Runs outside the locked block because toggleAutoUseHub takes serverMapMutex itself.
        toggleAutoUseHub(entry.second);
    }
}

void LocalApplication::handleClearAutoUse(wxThreadEvent& event) {
    ClearAutoUsePayload clear;
    // Only the scope "*" acts; any other scope leaves the keys and the backoff as they are.
    if (readPayload(event, clear, "ClearAutoUsePayload") && clear.scope == "*") {
        configuration.deleteGroup("/AutoShare");
        // No key is left: the devices waiting after failures wait for nothing.
        std::lock_guard<std::mutex> lock(serverMapMutex);
        // The returned set is discarded: with every "/AutoShare" key gone, none of the cancelled
        // uses qualifies to be asked for again.
        startAutomaticUseOver();
    }
}

}  // namespace kt
