#include "control/command_interpreter.h"

#include <wx/tokenzr.h>

#include "foundation/app_events.h"
#include "foundation/build_info.h"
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
    if (command.token == "EXIT") {
        AppExitRequestPayload request;
        request.askIfDevicesInUse = false;
        postAppEvent(ID_APP_EXIT_REQUEST, request);
        return {"OK", nullptr};
    }
    return unknownRequestInterpreter(server, withoutLineEnd(requestLine));
}

}  // namespace kt
