// Debug Mode, the collection of its log, and the trace commands.
#include <wx/log.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "app/debug_log_collection.h"
#include "app/debug_log_collector.h"
#include "app/local_application.h"
#include "foundation/app_events.h"
#include "foundation/payloads/server_payloads.h"
#include "foundation/records/app_requests.h"
#include "foundation/records/message_box_event.h"

namespace kt {

namespace {

constexpr char kSystemLogPath[] = "/var/log/syslog";
constexpr char kDebugLogPath[] = "/tmp/kelvandrine_driver.log";
// The marker lines reach the system log through the system's logger, a moment after they were
// sent.
constexpr std::chrono::seconds kSystemLogSettle{1};

void tellUser(const wxString& text, int32_t style) {
    postAppEvent(ID_DISPLAY_SINGLE_MESSAGE_BOX, MessageBoxEvent(text, style));
}

// The microseconds since the Unix epoch, in decimal.
wxString newDebugMarker() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return wxString::Format(
        "%lld",
        static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(now).count()));
}

wxString errorText(int error) {
    return wxString::Format("error %d, %s", error, std::strerror(error));
}

// What the user is told when nothing usable was collected.
wxString collectionFailureText(const DebugLogCollection& result) {
    using Outcome = DebugLogCollection::Outcome;
    const wxString failed = "Debugging information could not be collected: ";
    switch (result.outcome) {
        case Outcome::SystemLogUnreadable:
            return failed + wxString::Format("%s cannot be read (%s)", kSystemLogPath,
                                             errorText(result.error));
        case Outcome::NothingBetweenMarkers:
            return failed +
                   wxString::Format("%s holds no Debug Mode lines (does a system logger write it?)",
                                    kSystemLogPath);
        case Outcome::OutputNotCreated:
            return failed + wxString::Format("%s cannot be created (%s)", kDebugLogPath,
                                             errorText(result.error));
        case Outcome::OutputNotWritten:
            return failed + wxString::Format("%s cannot be written (%s)", kDebugLogPath,
                                             errorText(result.error));
        case Outcome::Collected:
        case Outcome::Stopped:
            break;
    }
    // Collected and Stopped give an empty text. reportDebugLogCollection never passes Collected
    // here, and the collector never reports Stopped.
    return wxString();
}

// Runs on the collector's worker: the user is told through the main thread.
void reportDebugLogCollection(const DebugLogCollection& result) {
    if (result.outcome == DebugLogCollection::Outcome::Collected) {
        tellUser(wxString::Format("Debugging information can be found on this machine in %s",
                                  kDebugLogPath),
                 kMessageBoxInformation);
        return;
    }
    // Only failures that carry an error number also go to standard error.
    if (result.error != 0) {
        std::fprintf(stderr, "Error %d at debug finished, %s", result.error,
                     std::strerror(result.error));
        std::fflush(stderr);
    }
    tellUser(collectionFailureText(result), kMessageBoxError);
}

}  // namespace

bool LocalApplication::askQuestion(const wxString& question) {
    // Always answers yes after logging the question, so switching Debug Mode on never waits for a
    // user.
    wxLogMessage("%s -> defaulting to YES", question);
    return true;
}

size_t LocalApplication::connectionCount() {
    // Zero while there is no connection manager.
    return connectionManager ? connectionManager->connectionIds().size() : 0;
}

void LocalApplication::handleToggleDebugMode(wxThreadEvent&) {
    const size_t connections = connectionCount();
    // Exactly one connection is required; both zero and several connections are refused before the
    // mode changes.
    if (connections == 0) {
        tellUser("Please connect to a server before using Debug Mode", kMessageBoxError);
        return;
    }
    if (connections > 1) {
        tellUser("Please connect to only *one* server before using Debug Mode", kMessageBoxError);
        return;
    }
    // The question is asked only when switching on; switching off goes straight through.
    if (!debugMode && !askQuestion("Debug mode will log USB messages to disk for later "
                                   "analysis.\n\nWould you like to use Debug Mode?")) {
        return;
    }
    createClientDriver();  // without it the markers are not written; the mode still switches
    debugMode = !debugMode;
    if (debugMode) {
        // A new marker is made only when switching on. Switching off keeps the period's marker, so
        // the end line and the collection use the same marker as the start.
        debugMarker = newDebugMarker();
    }
    SetDebugLevelPayload level;
    level.level = debugMode ? 1 : 0;
    level.marker = debugMarker;
    // Level 1 with a new marker, or 0 with the same marker, produces the "<marker>, 1" and
    // "<marker>, 0" lines that the collection looks for.
    postAppEvent(ID_SET_DRIVER_DEBUG_LEVEL, level);
    if (!debugMode) {
        // A collection is requested only as a period ends, using the debugMarker that was just
        // sent with level 0.
        postAppEvent(ID_COLLECT_DEBUG_LOG);
    }
}

void LocalApplication::handleCollectDebugLog(wxThreadEvent&) {
    if (isShuttingDown()) {
        return;  // the exit stops collections; none starts now
    }
    if (!debugLogCollector_) {
        // The collector is made on first use, so no worker exists before the first period ends.
        debugLogCollector_ = std::make_unique<DebugLogCollector>(
            kSystemLogPath, kDebugLogPath, kSystemLogSettle, reportDebugLogCollection);
    }
    // request also returns false after stop, but the shutdown check above keeps that case from
    // reaching here.
    if (!debugLogCollector_->request(debugMarker.utf8_string())) {
        tellUser(
            "Debugging information could not be collected: no thread could be started for "
            "it",
            kMessageBoxError);
    }
}

void LocalApplication::stopDebugLogCollection() {
    if (debugLogCollector_) {
        debugLogCollector_->stop();
    }
}

void LocalApplication::handleTraceCommand(wxThreadEvent& event) {
    StringPayload command;
    if (!readPayload(event, command, "StringPayload")) {
        return;
    }
    const wxString& text = command.string;
    // The prefixes are matched through the upper-cased copy, but rest is cut from the original
    // text, so the command keeps its own case: "driver,Foo" sends "Foo".
    const wxString upper = text.Upper();
    const wxString rest = text.AfterFirst(',');
    if (upper.StartsWith("DRIVER,")) {
        // A command with nothing after the comma is dropped.
        if (!rest.empty()) {
            createClientDriver();
            postAppEventString(ID_DRIVER_DEBUG_COMMAND, rest);
        }
    } else if (upper.StartsWith("USER,")) {
        if (!rest.empty()) {
            postAppEventString(ID_USER_DEBUG_COMMAND, rest);
        }
    }
}

void LocalApplication::handleTraceMessages(wxThreadEvent& event) {
    const wxString& text = event.GetString();
    // Only these two exact texts act; any other text is ignored.
    if (text == "traceMsgs=on") {
        setTraceMessages(true);
    } else if (text == "traceMsgs=off") {
        setTraceMessages(false);
    }
}

}  // namespace kt
