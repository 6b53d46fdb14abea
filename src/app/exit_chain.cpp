// The application's share of the orderly exit: the exit request, which starts the time bound and
// has the servers release the devices in use before the driver stops, and the final teardown.
#include <unistd.h>
#include <wx/app.h>
#include <wx/log.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "app/daemon.h"
#include "app/local_application.h"
#include "foundation/app_events.h"
#include "foundation/log/log_target.h"
#include "foundation/records/app_requests.h"
#include "link/ssl_password.h"

namespace kt {

namespace {

constexpr std::chrono::milliseconds kReleasePoll{20};
// How long a stalled exit waits for its last record to reach the log target.
constexpr std::chrono::milliseconds kStalledExitLogWait{500};

}  // namespace

void LocalApplication::handleAppExitRequest(wxThreadEvent& event) {
    AppExitRequestPayload request;
    if (!readPayload(event, request, "AppExitRequestPayload")) {
        return;
    }
    if (shuttingDown_) {
        return;  // another SIGTERM or EXIT: the exit under way goes on as it is
    }
    shuttingDown_ = true;
    exitWatchdog_.arm();
    // No connect thread may stay blocked waiting for a key password from now on.
    sslPasswordExchanges().closeAndCancelAll();
    if (!clientDriver) {
        // Without a driver no device is attached here.
        postAppEvent(connectionManager ? ID_STOP_CONNECTION_MANAGER : ID_APP_SHUTDOWN);
        return;
    }
    if (askServersToReleaseDevices() == 0) {
        postAppEvent(ID_STOP_CLIENT_DRIVER);
        return;
    }
    // The servers' answers detach the devices as they come (the main thread handles them
    // meanwhile); the driver's stop then detaches whatever is left. The connections close only
    // after that, so the release requests have been sent by then.
    ClientDriver* driver = clientDriver.get();
    const bool waiting = deviceRelease_.start(
        [driver] { return driver->countBoundDevices() == 0; }, kReleasePatience, kReleasePoll,
        [](bool released) {
            if (!released) {
                wxLogMessage("Not every device was released in time; detaching the rest");
            }
            postAppEvent(ID_STOP_CLIENT_DRIVER);
        });
    if (!waiting) {
        wxLogError(
            "The exit cannot wait for the servers to release the devices (no thread could "
            "be started); detaching them now");
        postAppEvent(ID_STOP_CLIENT_DRIVER);
    }
}

size_t LocalApplication::askServersToReleaseDevices() {
    std::vector<QualifiedAddressPayload> releases;
    {
        std::lock_guard<std::mutex> lock(serverMapMutex);
        for (const auto& entry : servers) {
            for (const DeviceEvent& device : entry.second.devices) {
                if (device.isUsedByThisClient()) {
                    // The same pair of hooks as STOP USING: the before-unbind one here, the
                    // after-unbind one when the server's release comes back.
                    runHooks(HookKind::BeforeUnbind, entry.second, device);
                    QualifiedAddressPayload release;
                    release.address = device.address;
                    release.connectionId = device.connectionId;
                    releases.push_back(release);
                }
            }
        }
    }
    for (const QualifiedAddressPayload& release : releases) {
        postAppEvent(ID_PERFORM_STOP_USING_DEVICE, release);
    }
    return releases.size();
}

void LocalApplication::handleShutdown(wxThreadEvent&) {
    // The final teardown deletes what worker threads use; it runs only as the last step of an
    // exit request, never on its own (an "EVT" command can post this id at any time).
    if (!shuttingDown_) {
        wxLogMessage("Ignoring a shutdown request outside an orderly exit");
        return;
    }
    deviceRelease_.cancel();  // done long ago: it asked for the driver's stop
    unbindApplicationHandlers();
    stopDebugLogCollection();  // a collection under way is dropped, not waited for
    if (ipcServer) {
        ipcServer->stop();
        ipcServer.reset();
    }
    controller.reset();
    // The driver stopped at the start of the exit; it goes after the connections, whose threads
    // may still have read it from the slot until they ended.
    if (clientDriver) {
        clientDriver->stop();
    }
    clientDriverSlot.clear();
    connectionManager.reset();
    clientDriver.reset();
    configuration.flush();
    if (options_.daemonMode && wxTheApp != nullptr) {
        wxTheApp->ExitMainLoop();
    }
    if (deleteConfigOnExit) {
        configuration.deleteAll();
    }
    configuration.close();
    // Everything that logged from other threads has ended: its last records go out now, before
    // the process ends.
    flushLogTarget();
    exitWatchdog_.disarm();
    if (options_.daemonMode) {
        removePidFile(pidFile_);
        return;  // the loop ends; the framework's clean-up closes the event queue
    }
    stopSignalWatching();
    closeAppEventQueue();  // a thread left behind may post while the process ends
    std::exit(0);
}

void LocalApplication::endStalledExit() {
    const wxString text = wxString::Format(
        "The exit did not finish within %lld seconds; ending the client now",
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::seconds>(exitWatchdog_.bound()).count()));
    const std::string line = text.utf8_string() + "\n";
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (options_.daemonMode && !pidFile_.empty()) {
        removePidFile(pidFile_);
    }
    // The main thread, which would deliver a record logged the usual way, is stuck: straight to
    // the target. It may be stuck inside that very target, holding its lock (a hung system log, a
    // FIFO nobody reads), so the record gets a moment on a thread of its own, never the exit.
    if (CustomLog* target = activeLog; target != nullptr) {
        auto logged = std::make_shared<std::promise<void>>();
        std::future<void> done = logged->get_future();
        try {
            std::thread([target, text, logged] {
                target->LogRecord(wxLOG_Error, text, recordInfoNow(__FILE__, __LINE__, __func__));
                logged->set_value();
            }).detach();
            done.wait_for(kStalledExitLogWait);
        } catch (const std::system_error&) {
            // Out of threads: the record stays on stderr only.
        }
    }
    ::_exit(kStalledExitCode);
}

void LocalApplication::cleanUpAfterFailedStart() {
    if (!pidFile_.empty()) {
        removePidFile(pidFile_);
    }
}

}  // namespace kt
