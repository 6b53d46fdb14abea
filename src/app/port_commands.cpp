// Custom events for a device (port power and claim commands for its server, hook definitions with
// the device's values filled in, free texts for the server), configuration entries given as
// "NAME=VALUE", and the power cycle of a device's port.
#include <wx/log.h>

#include <mutex>

#include "app/local_application.h"
#include "app/qualified_address.h"
#include "foundation/app_events.h"
#include "foundation/config_key_escape.h"

namespace kt {

namespace {

constexpr auto kPowerOnDelay = std::chrono::seconds(1);

PortPowerControlPayload portPower(uint32_t address, uint16_t connectionId, bool on) {
    PortPowerControlPayload power;
    power.address = address;
    power.connectionId = connectionId;
    power.on = on;
    return power;
}

bool startsWithOnClient(const wxString& text) {
    return text.Upper().StartsWith("ONCLIENT");
}

// The ids every custom-event text may name.
wxString withDeviceIds(wxString text, const DeviceEvent& device) {
    text.Replace("$VENDOR_ID$", wxString::Format("%04x", unsigned{device.idVendor}));
    text.Replace("$PRODUCT_ID$", wxString::Format("%04x", unsigned{device.idProduct}));
    return text;
}

// A hook definition "NAME=COMMAND" with the device's values filled in. The serial comes from the
// server: in the name it is escaped so that it cannot lead the key elsewhere, in the command it is
// one single-quoted shell word. It is filled in last, so that nothing in it is taken for a
// placeholder.
wxString hookDefinition(const wxString& text, const DeviceEvent& device) {
    const int equals = text.Find('=');
    const bool hasCommand = equals != wxNOT_FOUND;
    const auto fill = [&device](wxString part, const wxString& serial) {
        part = withDeviceIds(part, device);
        part.Replace("$ADDRESS$", wxString::Format("%u", device.address));
        part.Replace("$SERVER_SERIAL$", serial);
        return part;
    };
    // The same escaping as the keys the hooks are looked up by (the qualified server name).
    const wxString name =
        fill(hasCommand ? text.Left(equals) : text, escapeConfigKeyPart(device.serverSerial));
    if (!hasCommand) {
        return name;
    }
    return name + "=" + fill(text.Mid(equals + 1), shellQuoted(device.serverSerial));
}

}  // namespace

void LocalApplication::handlePortCommand(wxThreadEvent& event) {
    AddressConnIdStringPayload custom;
    if (!readPayload(event, custom, "AddressConnIdStringPayload")) {
        return;
    }
    bool storesHook = false;
    wxString hook;
    {
        std::lock_guard<std::mutex> lock(serverMapMutex);
        const DeviceEvent* device = servers.findDevice(custom.address, custom.connectionId);
        if (device == nullptr) {
            return;
        }
        const wxString& text = custom.string;
        const QualifiedAddressPayload port = qualifiedAddress(custom.address, custom.connectionId);
        if (text == "power_cycle_port") {
            postAppEvent(ID_POWER_CYCLE_PORT, port);
        } else if (text == "claim_port") {
            postAppEvent(ID_CLAIM_PORT, port);
        } else if (text == "release_port") {
            postAppEvent(ID_RELEASE_PORT, port);
        } else if (text == "port=on" || text == "port=off") {
            postAppEvent(ID_PORT_POWER_CONTROL,
                         portPower(custom.address, custom.connectionId, text == "port=on"));
        } else if (startsWithOnClient(text)) {
            storesHook = true;
            hook = hookDefinition(text, *device);
        } else {
            postAppEvent(ID_PERFORM_CUSTOM_EVENT,
                         AddressConnIdStringPayload(custom.address, custom.connectionId,
                                                    withDeviceIds(text, *device)));
        }
    }
    // Stored at once rather than queued, so that the command that asked for it can tell whether
    // it reached the file.
    if (storesHook) {
        setConfigEntry(hook);
    }
}

void LocalApplication::handleSetConfigEntry(wxThreadEvent& event) {
    AddressConnIdStringPayload entry;
    if (readPayload(event, entry, "AddressConnIdStringPayload")) {
        setConfigEntry(entry.string);
    }
}

void LocalApplication::setConfigEntry(const wxString& definition) {
    const int equals = definition.Find('=');
    if (equals == wxNOT_FOUND) {
        return;
    }
    const wxString name = definition.Left(equals);
    const wxString value = definition.Mid(equals + 1);
    if (name.empty()) {
        wxLogError("A configuration entry needs a name before its \"=\"; nothing was stored");
        return;
    }
    const wxString key = startsWithOnClient(name) ? "/Events/" + name : name;
    if (value == "REMOVE") {
        configuration.removeEntry(key);
    } else {
        configWriteString(key, value);
    }
}

void LocalApplication::handlePowerCyclePort(wxThreadEvent& event) {
    QualifiedAddressPayload port;
    if (!readPayload(event, port, "QualifiedAddressPayload")) {
        return;
    }
    postAppEvent(ID_PORT_POWER_CONTROL, portPower(port.address, port.connectionId, false));
    delayedPosts_.schedule(kPowerOnDelay, [this, port] {
        if (!shuttingDown_) {
            postAppEvent(ID_PORT_POWER_CONTROL, portPower(port.address, port.connectionId, true));
        }
    });
}

}  // namespace kt
