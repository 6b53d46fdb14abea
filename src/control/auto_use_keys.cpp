/*
 * Builds the five "/AutoShare" key paths of a device, reads each through the application's
 * configuration, and decides which key the reports name. applyingAutoUseKey builds the keys, reads
 * their states with readAutoUseState, then picks by fixed precedence.
 */
#include "control/auto_use_keys.h"

#include <string>

namespace kt {

namespace {

// Decimal text of `value`. Reports build these keys for every device they list, so plain
// concatenation stands in for the slower formatting.
wxString decimal(unsigned value) {
    return wxString::FromAscii(std::to_string(value).c_str());
}

}  // namespace

// Example: server "Hub", product 4660, vendor 1027, address 3 gives device
// "/AutoShare/Hub.4660.1027", port "/AutoShare/Hub.3" and server "/AutoShare/Hub".
AutoUseKeys::AutoUseKeys(const wxString& qualifiedServer, uint16_t idProduct, uint16_t idVendor,
                         uint32_t address)
    : device("/AutoShare/" + qualifiedServer + "." + decimal(idProduct) + "." + decimal(idVendor)),
      port("/AutoShare/" + qualifiedServer + "." + decimal(address)),
      server(autoUseServerKey(qualifiedServer)),
      all("/AutoShare/All") {
    // Set in the body, not the initializer list, because devicePort is declared before device and
    // so would be initialised from a still-empty device.
    devicePort = device + "." + decimal(address);
}

wxString autoUseServerKey(const wxString& qualifiedServer) {
    return "/AutoShare/" + qualifiedServer;
}

bool autoUseKeyOn(Application& app, const wxString& key) {
    wxString value;
    // A missing key, or any text other than "1" such as "true" or " 1", counts as off.
    return app.configReadString(key, value) && value == "1";
}

AutoUseState readAutoUseState(Application& app, const AutoUseKeys& keys) {
    AutoUseState state;
    state.devicePort = autoUseKeyOn(app, keys.devicePort);
    state.device = autoUseKeyOn(app, keys.device);
    state.port = autoUseKeyOn(app, keys.port);
    state.server = autoUseKeyOn(app, keys.server);
    state.all = autoUseKeyOn(app, keys.all);
    return state;
}

AutoUseKey applyingAutoUseKey(Application& app, const wxString& qualifiedServer,
                              const DeviceEvent& device) {
    const AutoUseState state = readAutoUseState(app, AutoUseKeys(qualifiedServer, device));
    // The precedence differs from the read order. With both server and device on, Server is named.
    if (state.all) {
        return AutoUseKey::All;
    }
    if (state.server) {
        return AutoUseKey::Server;
    }
    if (state.devicePort) {
        return AutoUseKey::DevicePort;
    }
    if (state.device) {
        return AutoUseKey::Device;
    }
    return state.port ? AutoUseKey::Port : AutoUseKey::NotSet;
}

const char* autoUseKeyName(AutoUseKey key) {
    switch (key) {
        case AutoUseKey::All:
            return "all";
        case AutoUseKey::Server:
            return "server";
        case AutoUseKey::DevicePort:
            return "devicePort";
        case AutoUseKey::Device:
            return "device";
        case AutoUseKey::Port:
            return "port";
        case AutoUseKey::NotSet:
            // NotSet and any value outside the enum both reach the "not-set" return below.
            break;
    }
    return "not-set";
}

}  // namespace kt
