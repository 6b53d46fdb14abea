#include "app/client_hooks.h"

#include <wx/log.h>

namespace kt {

const char* hookKindName(HookKind kind) {
    switch (kind) {
        case HookKind::BeforeBind:
            return "onClientBeforeBind";
        case HookKind::AfterBind:
            return "onClientAfterBind";
        case HookKind::BeforeUnbind:
            return "onClientBeforeUnbind";
        case HookKind::AfterUnbind:
            break;
    }
    return "onClientAfterUnbind";
}

HookKeys::HookKeys(HookKind kind, const wxString& qualifiedServer, const DeviceEvent& device) {
    const wxString prefix = wxString("/Events/") + hookKindName(kind) + ".";
    vendorProduct = prefix + wxString::Format("%04x.%04x", unsigned{device.idVendor},
                                              unsigned{device.idProduct});
    this->device = vendorProduct + wxString::Format(".%u.", device.address) + qualifiedServer;
    server = prefix + qualifiedServer;
}

void executeClientHook(CommandRunner& shell, const wxString& key, const wxString& command) {
    const CommandRunner::Result result = shell.run(command.utf8_string());
    // Key and command are data: a "%" in either is printed as it is.
    wxLogMessage("%s", wxString("Executed ") + key + " \"" + command + "\" returned " +
                           wxString::Format("%d", result.status));
}

void runClientHooks(Application& app, CommandRunner& shell, HookKind kind,
                    const wxString& qualifiedServer, const DeviceEvent& device) {
    const HookKeys keys(kind, qualifiedServer, device);
    for (const wxString* key : {&keys.device, &keys.vendorProduct, &keys.server}) {
        wxString command;
        if (!app.configReadString(*key, command)) {
            continue;
        }
        executeClientHook(shell, *key, command);
        if (kind != HookKind::BeforeBind) {
            return;
        }
    }
}

wxString shellQuoted(const wxString& text) {
    wxString quoted = text;
    quoted.Replace("'", "'\\''");
    return "'" + quoted + "'";
}

}  // namespace kt
