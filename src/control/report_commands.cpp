#include <wx/time.h>

#include "control/client_state_xml.h"
#include "control/command_families.h"
#include "control/command_parsers.h"
#include "control/report_texts.h"

namespace kt {

namespace {

wxString deviceInfoCommand(Application& app, const wxString& addressText) {
    uint32_t address = 0;
    uint16_t connectionId = 0;
    // The parser takes the server-map mutex itself, so it runs before the registry read.
    if (!parseQualifiedAddress(app, addressText, address, connectionId)) {
        return "ERROR: invalid address";
    }
    wxString text;
    app.readServers([&](const ServerRegistry& registry) {
        text = deviceInfoText(registry, address, connectionId);
    });
    return text;
}

wxString serverInfoCommand(Application& app, const wxString& serverName) {
    const wxString name = trimBlanks(serverName);
    const long now = wxGetLocalTime();
    wxString text;
    app.readServers(
        [&](const ServerRegistry& registry) { text = serverInfoText(app, registry, name, now); });
    return text;
}

}  // namespace

// Without an application there is no registry or configuration to report: these commands then
// answer like unknown ones, as LIST does.
bool interpretReportCommand(IPCServer& server, const CommandLine& command, IPCReply& reply) {
    Application* app = server.application();
    if (app == nullptr) {
        return false;
    }
    if (command.token == "HELP") {
        reply = {helpText(*app, runningProgramPath()), nullptr};
    } else if (command.token == "DEVICE INFO") {
        reply = {deviceInfoCommand(*app, command.argument1), nullptr};
    } else if (command.token == "SERVER INFO") {
        reply = {serverInfoCommand(*app, command.argument1), nullptr};
    } else if (command.token == "GET CLIENT STATE") {
        reply = IPCReply::fromUtf8(buildClientStateXml(*app));
    } else {
        return false;
    }
    return true;
}

}  // namespace kt
