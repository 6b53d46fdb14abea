// Client hooks: shell commands the user stores under "/Events", run when one of the client's
// devices is about to be bound, has been bound, is about to be released and has been released.
// A device's hook keys, in look-up order (V and P its vendor and product id as four lower-case
// hexadecimal digits, A its address in decimal, S its server's qualified name):
//   "/Events/<kind>.V.P.A.S", "/Events/<kind>.V.P", "/Events/<kind>.S".
// A key counts as found when the configuration holds it, whatever its value (an empty command
// runs too). Before a bind every found key runs, in that order; for the other kinds the first
// found key runs and the search stops.
//
// Threads: the main thread, with the server-map mutex held by the caller. A hook blocks that
// thread until its command ends. Nothing is cached: every run reads the configuration again.
#pragma once

#include <wx/string.h>

#include <string>

#include "driver/kernel_platform.h"
#include "foundation/application.h"
#include "foundation/records/device_event.h"

namespace kt {

enum class HookKind { BeforeBind, AfterBind, BeforeUnbind, AfterUnbind };

// "onClientBeforeBind", "onClientAfterBind", "onClientBeforeUnbind" or "onClientAfterUnbind".
const char* hookKindName(HookKind kind);

// A device's three keys of one kind, in look-up order. `qualifiedServer` is already safe inside a
// key (Application::qualifiedServerName).
struct HookKeys {
    HookKeys(HookKind kind, const wxString& qualifiedServer, const DeviceEvent& device);

    wxString device;         // "/Events/<kind>.%04x.%04x.%u.%s": vendor, product, address, server
    wxString vendorProduct;  // "/Events/<kind>.%04x.%04x"
    wxString server;         // "/Events/<kind>.%s"
};

// Runs one hook command through the shell and waits for it; then logs, at message level,
// Executed <key> "<command>" returned <exit status> (or "was ended by signal <n>", or "could not
// be run, error <n> (<text>)"). The command's bytes are handed over as
// the configuration file holds them, whatever the locale (UTF-8, or the bytes of a line that is
// not); the log shows them as the file reads. A command that fails or cannot start still counts
// as run.
void executeClientHook(CommandRunner& shell, const wxString& key, const std::string& command);

// Looks up and runs the hooks of one kind for a device (see the file comment).
void runClientHooks(Application& app, CommandRunner& shell, HookKind kind,
                    const wxString& qualifiedServer, const DeviceEvent& device);

// `text` as one single-quoted shell word: each "'" in it becomes '\''. For values a server
// supplies that end up inside a hook command.
wxString shellQuoted(const wxString& text);

}  // namespace kt
