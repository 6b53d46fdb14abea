#include "control/command_interpreter.h"

#include "control/command_families.h"

#include <wx/tokenzr.h>

#include "control/list_text.h"
#include "foundation/app_events.h"
#include "foundation/build_info.h"
#include "foundation/payloads/evt_payload_factory.h"
#include "foundation/records/app_requests.h"

namespace kt {

namespace {

wxString withoutLineEnd(const wxString& line) {
    wxString text = line;
    while (!text.empty() && (text.Last() == '\n' || text.Last() == '\r')) {
        text.RemoveLast();
    }
    return text;
}

IPCReply listCommand(IPCServer& server) {
    Application* app = server.application();
    wxString text;
    app->readServers([&](const ServerRegistry& registry) {
        text = listText(*app, registry, server.isRunningAsService());
    });
    return {text, nullptr};
}

// The XML is everything after the first comma of the trimmed line, commas included.
IPCReply evtCommand(const wxString& requestLine) {
    wxString line = requestLine;
    line.Trim(true).Trim(false);
    const EvtEvent event = buildEvtEvent(line.AfterFirst(','));
    if (!event.loaded) {
        return {"ERROR:XML load failed", nullptr};
    }
    postEvtEvent(event);
    return {"OK", nullptr};
}

}  // namespace

CommandLine splitCommandLine(const wxString& requestLine) {
    CommandLine command;
    wxStringTokenizer tokens(withoutLineEnd(requestLine), ",", wxTOKEN_RET_EMPTY_ALL);
    wxString* targets[] = {&command.token, &command.argument1, &command.argument2,
                           &command.argument3};
    for (wxString* target : targets) {
        if (!tokens.HasMoreTokens()) {
            break;
        }
        *target = tokens.GetNextToken();
    }
    command.token = command.token.Strip(wxString::both).Upper();
    return command;
}

IPCReply interpretCommand(IPCServer& server, const wxString& requestLine) {
    const CommandLine command = splitCommandLine(requestLine);
    if (command.token == "IS SERVICE") {
        return {server.isRunningAsService() ? "TRUE" : "FALSE", nullptr};
    }
    if (command.token == "VERSION") {
        return {kVersion, nullptr};
    }
    if (command.token == "SHOW") {
        postAppEvent(ID_SHOW);
        return {"OK", nullptr};
    }
    if (command.token == "LIST" && server.application() != nullptr) {
        return listCommand(server);
    }
    if (command.token == "EVT") {
        return evtCommand(requestLine);
    }
    if (command.token == "EXIT") {
        AppExitRequestPayload request;
        request.askIfDevicesInUse = false;
        postAppEvent(ID_APP_EXIT_REQUEST, request);
        return {"OK", nullptr};
    }
    IPCReply reply;
    if (interpretDeviceCommand(server, command, requestLine, reply) ||
        interpretSettingsCommand(server, command, requestLine, reply) ||
        interpretReportCommand(server, command, requestLine, reply)) {
        return reply;
    }
    return unknownRequestInterpreter(server, withoutLineEnd(requestLine));
}

}  // namespace kt
