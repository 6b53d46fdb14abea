#include "control/command_interpreter.h"

#include "control/command_families.h"

#include <wx/tokenzr.h>

#include "control/command_parsers.h"
#include "control/list_text.h"
#include "foundation/app_event_payloads.h"
#include "foundation/app_events.h"
#include "foundation/build_info.h"
#include "foundation/payloads/evt_payload_factory.h"
#include "foundation/records/app_requests.h"

namespace kt {

namespace {

IPCReply listCommand(IPCServer& server) {
    Application* app = server.application();
    wxString text;
    app->readServers([&](const ServerRegistry& registry) {
        text = listText(*app, registry, server.isRunningAsService());
    });
    return {text, nullptr};
}

// The handlers of an event read a payload of one class: an event given another payload, or none,
// is refused rather than posted. Empty when the event may be posted.
wxString evtPayloadMismatch(const EvtEvent& event) {
    const char* expected = appEventPayloadClass(event.eventId);
    if (expected == nullptr || (event.payload && event.rootName == expected)) {
        return wxString();
    }
    return wxString::Format("ERROR: Event %d (%s) carries a payload of class %s, not %s",
                            event.eventId, appEventName(event.eventId), expected, event.rootName);
}

// The XML is everything after the first comma of the trimmed line, commas included.
IPCReply evtCommand(const CommandLine& command) {
    const EvtEvent event = buildEvtEvent(command.line.AfterFirst(','));
    if (!event.loaded) {
        return {"ERROR:XML load failed", nullptr};
    }
    if (const wxString mismatch = evtPayloadMismatch(event); !mismatch.empty()) {
        return {mismatch, nullptr};
    }
    postEvtEvent(event);
    return {"OK", nullptr};
}

}  // namespace

CommandLine splitCommandLine(const wxString& requestLine) {
    CommandLine command;
    command.line = trimBlanks(requestLine);
    wxStringTokenizer tokens(command.line, ",", wxTOKEN_RET_EMPTY_ALL);
    wxString* targets[] = {&command.token, &command.argument1, &command.argument2,
                           &command.argument3};
    for (wxString* target : targets) {
        if (!tokens.HasMoreTokens()) {
            break;
        }
        *target = tokens.GetNextToken();
    }
    command.token = trimBlanks(command.token).Upper();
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
        return evtCommand(command);
    }
    if (command.token == "EXIT") {
        AppExitRequestPayload request;
        request.askIfDevicesInUse = false;
        postAppEvent(ID_APP_EXIT_REQUEST, request);
        return {"OK", nullptr};
    }
    IPCReply reply;
    if (interpretDeviceCommand(server, command, reply) ||
        interpretSettingsCommand(server, command, reply) ||
        interpretReportCommand(server, command, reply)) {
        return reply;
    }
    // The line as it came, line end and all: what the user sent is shown untouched.
    return unknownRequestInterpreter(server, requestLine);
}

}  // namespace kt
