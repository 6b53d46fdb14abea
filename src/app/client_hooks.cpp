/*
 * Builds the three hook keys for a device, looks each up in the configuration and runs the found
 * commands through a CommandRunner, logging each outcome. runClientHooks takes the keys in device,
 * vendor-product, server order and stops after the first found key unless the kind is BeforeBind.
 * shellQuoted prepares server-supplied values for use inside such commands.
 */
#include "app/client_hooks.h"

#include <sys/wait.h>
#include <wx/log.h>

#include <cstring>

#include "foundation/utf8_text.h"

namespace kt {

namespace {

// The exit status (not the wait status), or the signal that ended the shell.
wxString hookOutcome(const CommandRunner::Result& result) {
    // A status of -1 means the command never ran, and error holds the errno that explains it.
    if (result.status == -1) {
        return wxString::Format("could not be run, error %d (%s)", result.error,
                                wxString::FromUTF8(std::strerror(result.error)));
    }
    if (WIFSIGNALED(result.status)) {
        return wxString::Format("was ended by signal %d", WTERMSIG(result.status));
    }
    return wxString::Format("returned %d", WEXITSTATUS(result.status));
}

}  // namespace

const char* hookKindName(HookKind kind) {
    switch (kind) {
        case HookKind::BeforeBind:
            return "onClientBeforeBind";
        case HookKind::AfterBind:
            return "onClientAfterBind";
        case HookKind::BeforeUnbind:
            return "onClientBeforeUnbind";
        case HookKind::AfterUnbind:
            // AfterUnbind leaves the switch, so any value not named above also gets the
            // after-unbind name.
            break;
    }
    return "onClientAfterUnbind";
}

HookKeys::HookKeys(HookKind kind, const wxString& qualifiedServer, const DeviceEvent& device) {
    const wxString prefix = wxString("/Events/") + hookKindName(kind) + ".";
    // For example, vendor 0x46d, product 0xc52b and address 3 with server S give
    // ".../onClientAfterBind.046d.c52b" and "....046d.c52b.3.S".
    vendorProduct = prefix + wxString::Format("%04x.%04x", unsigned{device.idVendor},
                                              unsigned{device.idProduct});
    this->device = vendorProduct + wxString::Format(".%u.", device.address) + qualifiedServer;
    server = prefix + qualifiedServer;
}

void executeClientHook(CommandRunner& shell, const wxString& key, const std::string& command) {
    const CommandRunner::Result result = shell.run(command);
    const wxString shown = decodeUtf8OrLatin1(command.data(), command.size());
    // Key and command are data: a "%" in either is printed as it is.
    wxLogMessage("%s", wxString("Executed ") + key + " \"" + shown + "\" " + hookOutcome(result));
}

void runClientHooks(Application& app, CommandRunner& shell, HookKind kind,
                    const wxString& qualifiedServer, const DeviceEvent& device) {
    const HookKeys keys(kind, qualifiedServer, device);
    for (const wxString* key : {&keys.device, &keys.vendorProduct, &keys.server}) {
        std::string command;
        // A false read means the key is absent; an empty command still counts as found and runs.
        if (!app.configReadBytes(*key, command)) {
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
    // For example, it's becomes 'it'\''s': close the quote, add an escaped quote, then reopen it.
    quoted.Replace("'", "'\\''");
    return "'" + quoted + "'";
}

}  // namespace kt
