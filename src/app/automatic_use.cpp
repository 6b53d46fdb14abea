// Automatic use: the decision for every device reported free, the delayed uses, and the handlers
// that switch the "/AutoShare" keys.
#include "app/automatic_use.h"

#include <climits>
#include <map>
#include <mutex>

#include "app/local_application.h"
#include "app/qualified_address.h"
#include "foundation/app_events.h"
#include "foundation/records/app_requests.h"

namespace kt {

namespace {

// A device another client took away waits this long before automatic use asks for it again.
constexpr int kKickedOffWaitSeconds = 3;

bool isInUse(uint8_t state) {
    return (state & DeviceEvent::kStateInUse) != 0;
}

}  // namespace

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

void LocalApplication::useDeviceAfter(uint32_t address, uint16_t connectionId, int delaySeconds) {
    if (delaySeconds <= 0) {
        postAppEvent(ID_USE_DEVICE, qualifiedAddress(address, connectionId));
        return;
    }
    // A second request while one waits (a server repeating its free report) adds nothing.
    delayedPosts_.scheduleOnce(deviceKey(address, connectionId), std::chrono::seconds(delaySeconds),
                               [this, address, connectionId] {
                                   if (!shuttingDown_) {
                                       postAppEvent(ID_USE_DEVICE,
                                                    qualifiedAddress(address, connectionId));
                                   }
                               });
}

void LocalApplication::useWithConfiguredDelay(uint32_t address, uint16_t connectionId) {
    wxString delay;
    configReadStringDefault("/General/AutoUseDelaySec", delay, "0");
    useDeviceAfter(address, connectionId, leadingSeconds(delay));
}

bool LocalApplication::decideAutomaticUse(const ConnectionState& record,
                                          const DeviceEvent& device) {
    if (!readAutoUseState(*this, AutoUseKeys(qualifiedServerName(record), device)).any()) {
        return false;
    }
    wxString text;
    configReadStringDefault("/General/AutoUseDelaySec", text, "0");
    const int delay = leadingSeconds(text);
    if (delay == 0 &&
        eraseFirstDeviceEntry(kickedOffDevices, device.address, device.connectionId)) {
        // Taken away by another client: give that client a moment before asking again.
        useDeviceAfter(device.address, device.connectionId, kKickedOffWaitSeconds);
    } else {
        useDeviceAfter(device.address, device.connectionId, delay);
    }
    return true;
}

wxString LocalApplication::qualifiedServerName(const ToggleAutoUsePayload& payload) const {
    return makeQualifiedServerName(payload.serverName, payload.serverSerial,
                                   payload.serverInterfaceName, qualifyByName, qualifyByInterface);
}

void LocalApplication::handleToggleAutoUseAll(wxThreadEvent&) {
    if (toggleConfigValue("/AutoShare/All") != "1") {
        return;
    }
    std::lock_guard<std::mutex> lock(serverMapMutex);
    for (const auto& entry : servers) {
        for (const DeviceEvent& device : entry.second.devices) {
            if (!isInUse(device.state)) {
                useWithConfiguredDelay(device.address, entry.second.connection.connectionId);
            }
        }
    }
}

void LocalApplication::handleToggleAutoUseHub(wxThreadEvent& event) {
    ToggleAutoUsePayload payload;
    if (!readPayload(event, payload, "ToggleAutoUsePayload")) {
        return;
    }
    const wxString server = qualifiedServerName(payload);
    if (toggleConfigValue(autoUseServerKey(server)) != "1") {
        return;
    }
    std::lock_guard<std::mutex> lock(serverMapMutex);
    for (const auto& entry : servers) {
        if (qualifiedServerName(entry.second) != server) {
            continue;
        }
        for (const DeviceEvent& device : entry.second.devices) {
            if (!isInUse(device.state)) {
                useWithConfiguredDelay(device.address, entry.second.connection.connectionId);
            }
        }
    }
}

void LocalApplication::toggleDeviceAutoUse(const ToggleAutoUsePayload& payload,
                                           wxString AutoUseKeys::*own) {
    const AutoUseKeys keys(qualifiedServerName(payload), payload.idProduct, payload.idVendor,
                           payload.address);
    if (toggleConfigValue(keys.*own) == "1" && !isInUse(payload.state)) {
        useWithConfiguredDelay(payload.address, payload.connectionId);
    }
    // One per-device setting at a time: the other two are switched off.
    for (wxString AutoUseKeys::*other :
         {&AutoUseKeys::devicePort, &AutoUseKeys::device, &AutoUseKeys::port}) {
        if (other != own) {
            configWriteString(keys.*other, "0");
        }
    }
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

void LocalApplication::postAutoUseToggle(const QualifiedAddressPayload& request,
                                         AppEventId toggleId) {
    std::lock_guard<std::mutex> lock(serverMapMutex);
    const ConnectionState* record = servers.find(request.connectionId);
    const DeviceEvent* device =
        record == nullptr ? nullptr : record->findDevice(request.address, request.connectionId);
    if (device == nullptr) {
        return;
    }
    ToggleAutoUsePayload toggle;
    toggle.serverSerial = device->serverSerial;
    toggle.serverName = record->connection.serverName;
    toggle.serverInterfaceName = record->connection.interfaceName;
    toggle.idProduct = device->idProduct;
    toggle.idVendor = device->idVendor;
    toggle.address = device->address;
    toggle.connectionId = request.connectionId;
    toggle.state = device->state;
    postAppEvent(toggleId, toggle);
}

void LocalApplication::handleAutoUseDevicePortRequest(wxThreadEvent& event) {
    QualifiedAddressPayload request;
    if (readPayload(event, request, "QualifiedAddressPayload")) {
        postAutoUseToggle(request, ID_TOGGLE_AUTO_USE_DEVICE_PORT);
    }
}

void LocalApplication::handleAutoUseDeviceRequest(wxThreadEvent& event) {
    QualifiedAddressPayload request;
    if (readPayload(event, request, "QualifiedAddressPayload")) {
        postAutoUseToggle(request, ID_TOGGLE_AUTO_USE_DEVICE);
    }
}

void LocalApplication::handleAutoUsePortRequest(wxThreadEvent& event) {
    QualifiedAddressPayload request;
    if (readPayload(event, request, "QualifiedAddressPayload")) {
        postAutoUseToggle(request, ID_TOGGLE_AUTO_USE_PORT);
    }
}

void LocalApplication::handleAutoUseHubRequest(wxThreadEvent& event) {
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
            toggles.emplace(qualifiedServerName(entry.second), toggle);
        }
    }
    for (const auto& entry : toggles) {
        postAppEvent(ID_TOGGLE_AUTO_USE_HUB, entry.second);
    }
}

void LocalApplication::handleClearAutoUse(wxThreadEvent& event) {
    ClearAutoUsePayload clear;
    if (readPayload(event, clear, "ClearAutoUsePayload") && clear.scope == "*") {
        configuration.deleteGroup("/AutoShare");
    }
}

}  // namespace kt
