#include "app/console_application.h"

#include <wx/log.h>
#include <wx/msgout.h>
#include <wx/thread.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "app/command_line_bytes.h"
#include "foundation/app_events.h"
#include "foundation/control_char_escape.h"
#include "foundation/log/log_target.h"
#include "foundation/platform_values.h"
#include "foundation/records/app_requests.h"
#include "foundation/syslog_sink.h"

namespace kt {

bool creationAllowed = false;

namespace {

wxAppConsole* createApplication() {
    return creationAllowed ? new ConsoleApplication() : nullptr;
}

wxAppInitializer applicationInitializer(createApplication);

constexpr int kSyslogInfo = 6;
constexpr int kSyslogError = 3;

}  // namespace

ConsoleApplication::ConsoleApplication() {
    openAppEventQueue();
    if (!TerminationSignal::install()) {
        std::fprintf(stderr, "SIGTERM cannot be handled, error %d (%s)\n", errno,
                     std::strerror(errno));
    }
}

void ConsoleApplication::watchTerminationSignal() {
    // On the watcher's thread, not in signal context: logging and posting are safe, and the main
    // thread may be busy for long. The bound starts here, before the main thread sees the request.
    const bool watching = terminationSignal_.startWatching([this] {
        syslogSink().write(kSyslogInfo, "Caught SIGTERM, shutting down client");
        beginExitBound();
        postAppEvent(ID_APP_EXIT_REQUEST, AppExitRequestPayload{});
    });
    if (!watching) {
        wxLogError("SIGTERM cannot be watched, error %d (%s); use EXIT to end the client", errno,
                   std::strerror(errno));
    }
}

ConsoleApplication::~ConsoleApplication() {
    closeAppEventQueue();
}

bool ConsoleApplication::OnInit() {
    return OnInitImpl();
}

int ConsoleApplication::OnExit() {
    flushLogTarget();
    return wxAppConsole::OnExit();
}

void ConsoleApplication::CleanUp() {
    closeAppEventQueue();
    wxAppConsole::CleanUp();
}

void ConsoleApplication::WakeUpIdle() {
    if (!wxThread::IsMain()) {
        logDelivery_.deliverSoon();
    }
    wxAppConsole::WakeUpIdle();
}

void ConsoleApplication::OnUnhandledException() {
    reportUnhandledException();
}

void ConsoleApplication::OnInitCmdLine(wxCmdLineParser& parser) {
    // Not the base class's: it would add options of its own.
    describeOptions(parser);
}

bool ConsoleApplication::OnCmdLineParsed(wxCmdLineParser& parser) {
    wxString problem;
    const bool stored = storeOptions(parser, platformValues().isAndroid != 0, options_, problem);
    if (!stored) {
        wxMessageOutput::Get()->Printf("%s\n", problem);
        return OnCmdLineError(parser);
    }
    setTraceMessages(options_.traceMessages);
    commandLineAccepted_ = true;
    return true;
}

bool ConsoleApplication::OnCmdLineHelp(wxCmdLineParser& parser) {
    // Help asked for is an answer, not an error: usage on standard output, exit code 0.
    wxMessageOutputStderr toStdout(stdout);
    wxMessageOutput* previous = wxMessageOutput::Set(&toStdout);
    parser.Usage();
    wxMessageOutput::Set(previous);
    return false;
}

bool ConsoleApplication::OnCmdLineError(wxCmdLineParser& parser) {
    parser.Usage();
    platformValues().exitCode = 1;
    return false;
}

void clientAssertHandler(const wxString& file, int line, const wxString& function,
                         const wxString& condition, const wxString& message) {
    const wxString text = "assert:" + file + "," + wxString::Format("%i", line) + "," + function +
                          "," + condition + "," + message;
    const wxScopedCharBuffer utf8 = text.utf8_str();
    // The message can carry a text from outside (an "EVT" payload): one line, like every record.
    const std::string bytes = escapeControlCharacters(std::string(utf8.data(), utf8.length()));
    syslogSink().write(kSyslogError, bytes);
    std::fprintf(stderr, "%s\n", bytes.c_str());
}

void reportUnhandledException() {
    std::string what = "unknown exception";
    try {
        throw;
    } catch (const std::exception& error) {
        what = std::string("exception \"") + error.what() + "\"";
    } catch (...) {
    }
    const std::string text =
        escapeControlCharacters("Unhandled " + what + "; terminating the application.");
    platformValues().exitCode = 1;
    wxLogError("%s", wxString::FromUTF8(text.c_str()));
    flushLogTarget();
    syslogSink().write(kSyslogError, text);
    std::fprintf(stderr, "%s\n", text.c_str());
}

int runClient(const std::vector<std::string>& arguments) {
    wxSetAssertHandler(clientAssertHandler);
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    initPlatformPaths();
    // As the framework does when it starts: the program's name is read in the user's locale.
    std::setlocale(LC_CTYPE, "");
    CommandLineBytes parsed(arguments);
    creationAllowed = true;
    wxEntry(parsed.count(), parsed.wide());
    return platformValues().exitCode;
}

}  // namespace kt
