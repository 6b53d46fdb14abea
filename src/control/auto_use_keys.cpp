#include "control/auto_use_keys.h"

namespace kt {

namespace {

bool isOn(Application& app, const wxString& key) {
    wxString value;
    return app.configReadString(key, value) && value == "1";
}

}  // namespace

AutoUseKey applyingAutoUseKey(Application& app, const wxString& qualifiedServer,
                              const DeviceEvent& device) {
    const unsigned product = device.idProduct;
    const unsigned vendor = device.idVendor;
    const struct {
        AutoUseKey key;
        wxString path;
    } keys[] = {
        {AutoUseKey::All, "/AutoShare/All"},
        {AutoUseKey::Server, "/AutoShare/" + qualifiedServer},
        {AutoUseKey::DevicePort, wxString::Format("/AutoShare/%s.%u.%u.%u", qualifiedServer,
                                                  product, vendor, device.address)},
        {AutoUseKey::Device,
         wxString::Format("/AutoShare/%s.%u.%u", qualifiedServer, product, vendor)},
        {AutoUseKey::Port, wxString::Format("/AutoShare/%s.%u", qualifiedServer, device.address)},
    };
    for (const auto& entry : keys) {
        if (isOn(app, entry.path)) {
            return entry.key;
        }
    }
    return AutoUseKey::NotSet;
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
            break;
    }
    return "not-set";
}

}  // namespace kt
