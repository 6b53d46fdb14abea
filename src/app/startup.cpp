// The start-up sequence of the client, in its order.
#include <fcntl.h>
#include <unistd.h>
#include <wx/log.h>
#include <wx/platinfo.h>
#include <wx/stdpaths.h>
#include <wx/utils.h>

#include <cstdio>
#include <string>

#include "app/console_application.h"
#include "app/daemon.h"
#include "app/lookup_services.h"
#include "control/command_interpreter.h"
#include "control/console_controller.h"
#include "control/ipc_client.h"
#include "control/ipc_paths.h"
#include "driver/linux_client_driver.h"
#include "foundation/build_info.h"
#include "foundation/log/file_custom_log.h"
#include "foundation/log/log_target.h"
#include "foundation/platform_values.h"
#include "foundation/translation.h"
#include "foundation/user_named_file.h"

namespace kt {

bool ConsoleApplication::OnInitImpl() {
    if (!wxAppConsole::OnInit() || !commandLineAccepted_) {
        return false;
    }
    if (options_.controlGiven) {
        return runCommandMode();
    }
    if (anotherInstanceAnswers() || !takeClientLock()) {
        return false;
    }
    if (!configFileUsable() || !logFileUsable(false)) {
        return failStart();
    }
    if (options_.daemonMode && !becomeDaemon()) {
        return failStart();
    }
    watchTerminationSignal();
    bindApplicationHandlers();
    chooseLogTarget();
    logDelivery_.start();
    logStart();
    reportDaemonStep("reading its configuration");
    if (!initializeAndLoadConfig(wxStandardPaths::Get().GetExecutablePath())) {
        unbindApplicationHandlers();
        return failStart();
    }
    applyLanguage();
    if (!options_.autoFindDefault) {
        configWriteBool("/General/AutoFind", false);
    }
    initAdminIfSet();
    reportDaemonStep(
        "loading the kernel driver vhci_hcd (\"modprobe vhci-hcd\" or the module files)");
    if (!prepareVirtualHostController()) {
        unbindApplicationHandlers();
        return failStart();
    }
    qualifyByName = configGetBool("/General/QualifyByName", true);
    qualifyByInterface = configGetBool("/General/QualifyByInterface", false);
    reportDaemonStep("making its control channels");
    if (!startIPCServer()) {
        unbindApplicationHandlers();
        return failStart();
    }
    controller = std::make_unique<ConsoleController>(options_.logTarget, this, options_.adminMode);
    if (options_.daemonMode) {
        wxLogMessage("%s is running as a service", kDisplayName);
    }
    reportDaemonStep("starting its connections");
    LookupSettings lookups;
    lookups.preferIPv6 = options_.preferIPv6;
    lookups.autoFindDefault = options_.autoFindDefault;
    connectionManager = std::make_unique<ConnectionManager>(
        *this, clientDriverSlot,
        [lookups](Application& app) { return createLookupServices(app, lookups); });
    controller->start();
    // The control channels answer from here on: a daemon's parent may end now.
    reportDaemonStarted();
    return true;
}

bool ConsoleApplication::failStart() {
    cleanUpAfterFailedStart();
    clientLock_.release();
    flushLogTarget();
    platformValues().exitCode = 1;
    reportDaemonStartFailed();
    return false;
}

bool ConsoleApplication::runCommandMode() {
    // The reply's bytes go out as they came: a reply of megabytes is never decoded.
    std::string reply;
    wxString error;
    if (options_.controlCommand.empty()) {
        error = "ERROR: The command is empty";
    }
    if (!error.empty() || !sendIPCRequestBytes(options_.controlCommand, reply, error)) {
        responseOutputter(error);
        platformValues().exitCode = 2;
        return false;
    }
    outputResponse(reply.data(), reply.size());
    if (replyFileRefused_) {
        platformValues().exitCode = 2;  // the reply is on the console, the reason on stderr
    } else if (reply.rfind("FAILED", 0) == 0) {
        platformValues().exitCode = 1;
    } else if (reply.rfind("ERROR", 0) == 0) {
        platformValues().exitCode = 2;
    }
    return false;
}

bool ConsoleApplication::anotherInstanceAnswers() {
    wxString reply;
    wxString error;
    if (!sendIPCRequest("IS SERVICE", reply, error)) {
        return false;
    }
    endSecondStart(true, reply);
    return true;
}

void ConsoleApplication::endSecondStart(bool answered, const wxString& reply) {
    if (options_.daemonMode) {
        wxLogError("An instance of %s service is already running!", kDisplayName);
    } else if (!answered) {
        responseOutputter(wxString::Format(
            "%s is already running; it did not answer, it may be busy", kDisplayName));
    } else if (reply == "TRUE") {
        responseOutputter(wxString::Format(
            "%s is currently running as a service, run:\n\n%s -t \"HELP\"\n\non the command "
            "line for help.",
            kDisplayName, argv[0]));
    } else {
        wxString ignoredReply;
        wxString error;
        sendIPCRequest("SHOW", ignoredReply, error);
    }
}

// Taken before the daemon's fork and before anything is made: two starts at once, or a start
// beside a client too busy to answer (a long hook), never run side by side. A lock that cannot be
// set up at all is the IPC server's to report; the start goes on.
bool ConsoleApplication::takeClientLock() {
    const ClientLock::Outcome outcome = clientLock_.take(IPCPaths::fromPlatformValues().lockFile());
    if (outcome != ClientLock::Outcome::HeldByAnother) {
        return true;
    }
    endSecondStart(false, wxString());
    return false;
}

// Checked before anything is made (daemon, log file, configuration): a file that cannot take the
// configuration's writes is refused with the reason, instead of every later write failing or
// replacing what the path names.
bool ConsoleApplication::configFileUsable() {
    const ConfigFileChoice choice =
        chooseConfigFile(options_.configPath, wxStandardPaths::Get().GetExecutablePath());
    const wxString problem = configFileProblem(choice.localFile);
    if (!problem.empty()) {
        responseOutputter(problem);
        return false;
    }
    return true;
}

// "-l FILE" judged before anything is made: a planted FIFO would hold the start before the IPC
// channels exist, another user's file would receive the log. `opened`: opened here, made when
// missing (a daemon's, whose standard error becomes the null device); otherwise a file that is
// missing is made when the log starts, and one that cannot be opened for another reason (a
// missing directory) leaves the records on standard error, as the log target says.
bool ConsoleApplication::logFileUsable(bool opened) {
    if (!logTargetIsFile(options_.logTarget)) {
        return true;
    }
    NamedFileUse use = logFileUse();
    if (!opened) {
        use.openFlags = O_PATH;
        use.create = false;
    }
    const NamedFile file = openUserNamedFile(std::string(options_.logTarget.fn_str()), use);
    if (file.usable() || (!opened && (file.verdict == NamedFile::Verdict::Missing ||
                                      file.verdict == NamedFile::Verdict::Failed))) {
        return true;
    }
    const wxString text = wxString::Format("Log file %s cannot be used: %s\n", options_.logTarget,
                                           wxString::FromUTF8(file.reason()));
    const wxScopedCharBuffer utf8 = text.utf8_str();
    std::fwrite(utf8.data(), 1, utf8.length(), stderr);
    std::fflush(stderr);
    return false;
}

bool ConsoleApplication::becomeDaemon() {
    if (LinuxClientDriver::isVhciAccessDenied() && ::geteuid() != 0) {
        responseOutputter("Please run with sudo");
        return false;
    }
    if (!logFileUsable(true) || !detachFromTerminal()) {
        return false;
    }
    const wxString path = pidFilePath(argv[0]);
    if (const wxString problem = writePidFile(path); !problem.empty()) {
        responseOutputter(problem);
        return false;
    }
    pidFile_ = path;
    return true;
}

void ConsoleApplication::chooseLogTarget() {
    activeLog = installLogTarget(makeLogTarget(options_.logTarget, options_.daemonMode));
}

void ConsoleApplication::logStart() {
    wxLogMessage("%s %s starting (Compiled: %s %s)", kDisplayName, kVersion, kBuildDate,
                 kBuildTime);
    if (platformValues().isAndroid != 0) {
        wxLogMessage("Android detected");
    } else {
        wxLogMessage("Client OS is %s", wxGetOsDescription());
    }
}

void ConsoleApplication::applyLanguage() {
    const wxString code = !options_.languageOption.empty()
                              ? options_.languageOption
                              : configGetString("/General/Language", "EN-US");
    setCurrentLanguage(code);
    if (!isLanguageInTable(code)) {
        wxLogWarning(
            "Language \"%s\" is not in the language table; messages are shown by their keys", code);
    }
}

void ConsoleApplication::initAdminIfSet() {
    if (!options_.adminMode) {
        options_.adminMode = configGetBool("/General/AdminMode", false);
    }
    if (options_.adminMode) {
        wxLogMessage("Administrator mode");
    }
}

bool ConsoleApplication::prepareVirtualHostController() {
    const bool denied = LinuxClientDriver::isVhciAccessDenied() && ::geteuid() != 0;
    if (denied) {
        responseOutputter("Please run with sudo");
    }
    wxString whyMissing;
    if (!LinuxClientDriver::preloadDriver(*this, KernelPlatform::system(), &whyMissing)) {
        // The user sees what is missing, what was tried and what to do, not only the log.
        const wxString text = "Error preloading client driver, " + whyMissing;
        responseOutputter(text);
        wxLogError("%s", text);
        return false;
    }
    return !denied;
}

bool ConsoleApplication::startIPCServer() {
    auto server = std::make_unique<PosixIPCServer>(this, options_.daemonMode, interpretCommand);
    if (clientLock_.held()) {
        server->adoptClientLock(std::move(clientLock_));
    }
    if (!server->start()) {
        server->stop();
        // Foreground too: a client that cannot be controlled (nor ended with EXIT) is of no use.
        const wxString text = wxString::Format("%s cannot be started: %s", kDisplayName,
                                               wxString::FromUTF8(server->startFailure()));
        responseOutputter(text);
        wxLogError("%s", text);
        return false;
    }
    wxLogMessage("IPC available at %s", server->paths().requestPipe.c_str());
    ipcServer = std::move(server);
    return true;
}

}  // namespace kt
