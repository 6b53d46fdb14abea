#include <wx/app.h>
#include <wx/log.h>

#include <cstdlib>
#include <iterator>

#include "app/daemon.h"
#include "app/local_application.h"
#include "foundation/app_events.h"
#include "foundation/log/log_target.h"
#include "foundation/records/app_requests.h"
#include "link/ssl_password.h"

namespace kt {

namespace {

using Handler = void (LocalApplication::*)(wxThreadEvent&);

struct Binding {
    AppEventId id;
    Handler handler;
};

// The application's handlers in their binding order. The order matters for ids that other objects
// bind too: the application binds first, so its handlers run last.
constexpr Binding kBindings[] = {
    {ID_APP_EXIT_REQUEST, &LocalApplication::handleAppExitRequest},
    {ID_APP_SHUTDOWN, &LocalApplication::handleShutdown},
    {ID_TOGGLE_AUTO_FIND, &LocalApplication::ignoreEvent},
    {ID_TOGGLE_REVERSE_LOOKUP, &LocalApplication::ignoreEvent},
    {ID_TOGGLE_SSL_REVERSE_LOOKUP, &LocalApplication::ignoreEvent},
    {ID_TOGGLE_AUTO_USE_DEVICE_PORT, &LocalApplication::handleToggleAutoUseDevicePort},
    {ID_TOGGLE_AUTO_USE_DEVICE, &LocalApplication::handleToggleAutoUseDevice},
    {ID_TOGGLE_AUTO_USE_PORT, &LocalApplication::handleToggleAutoUsePort},
    {ID_TOGGLE_AUTO_USE_HUB, &LocalApplication::handleToggleAutoUseHub},
    {ID_TOGGLE_AUTO_USE_ALL, &LocalApplication::handleToggleAutoUseAll},
    {ID_USE_DEVICE, &LocalApplication::handleUseDevice},
    {ID_SAVE_DEVICE_PASSWORD, &LocalApplication::handleUpdatePresavedPassword},
    {ID_AUTO_FIND_OFF, &LocalApplication::ignoreEvent},
    {ID_TOGGLE_DEBUG_MODE, &LocalApplication::ignoreEvent},
    {ID_COLLECT_DEBUG_LOG, &LocalApplication::ignoreEvent},
    {ID_CONNECTION_STATE_CHANGED, &LocalApplication::handleConnectionEvent},
    {ID_DEVICE_INFO, &LocalApplication::handleDeviceEvent},
    {ID_BIND_ACK, &LocalApplication::handleBindAck},
    {ID_UNBIND_ACK, &LocalApplication::handleUnbindAck},
    {ID_AUTO_USE_DEVICE_PORT, &LocalApplication::handleAutoUseDevicePortRequest},
    {ID_AUTO_USE_PORT, &LocalApplication::handleAutoUsePortRequest},
    {ID_AUTO_USE_HUB, &LocalApplication::handleAutoUseHubRequest},
    {ID_AUTO_USE_DEVICE, &LocalApplication::handleAutoUseDeviceRequest},
    {ID_STOP_USING_DEVICE, &LocalApplication::handleStopUsingDevice},
    {ID_DEBUG_COMMAND, &LocalApplication::ignoreEvent},
    {ID_BIND_DEFERRED, &LocalApplication::handleBindDeferred},
    {ID_IGNORE_DEVICE, &LocalApplication::ignoreEvent},
    {ID_USER_DEBUG_COMMAND, &LocalApplication::ignoreEvent},
    {ID_GET_SSL_PASSWORD, &LocalApplication::handleSynchronousGetPassword},
    {ID_SET_CLIENT_EVENT_HOOK, &LocalApplication::handleSetConfigEntry},
    {ID_CUSTOM_EVENT, &LocalApplication::handlePortCommand},
    {ID_RENAME_DEVICE, &LocalApplication::ignoreEvent},
    {ID_CLEAR_AUTO_USE, &LocalApplication::handleClearAutoUse},
    {ID_STOP_USING_ALL, &LocalApplication::handleStopUsingAll},
    {ID_STOP_USING_ALL_LOCAL, &LocalApplication::handleStopUsingAllLocal},
    {ID_POWER_CYCLE_PORT, &LocalApplication::handlePowerCyclePort},
    {ID_QUIT_FOR_SERVICE_INSTALL, &LocalApplication::ignoreEvent},
    {ID_SET_DEVICE_COM_PORT, &LocalApplication::handleComPortAdded},
};
static_assert(std::size(kBindings) == 38, "the application binds 38 ids");

}  // namespace

void LocalApplication::bindApplicationHandlers() {
    for (const Binding& binding : kBindings) {
        bindAppEvent(binding.id, binding.handler, this);
    }
}

void LocalApplication::unbindApplicationHandlers() {
    for (const Binding& binding : kBindings) {
        unbindAppEvent(binding.id, binding.handler, this);
    }
}

void LocalApplication::ignoreEvent(wxThreadEvent&) {}

void LocalApplication::handleAppExitRequest(wxThreadEvent& event) {
    AppExitRequestPayload request;
    if (!readPayload(event, request, "AppExitRequestPayload")) {
        return;
    }
    shuttingDown_ = true;
    // No connect thread may stay blocked waiting for a key password from now on.
    sslPasswordExchanges().closeAndCancelAll();
    if (clientDriver) {
        // The driver releases every device, then asks the connection manager to stop.
        postAppEvent(ID_STOP_CLIENT_DRIVER);
    } else if (connectionManager) {
        postAppEvent(ID_STOP_CONNECTION_MANAGER);
    } else {
        // Nothing owns connections (start-up never got that far): straight to the teardown.
        postAppEvent(ID_APP_SHUTDOWN);
    }
}

void LocalApplication::handleSynchronousGetPassword(wxThreadEvent& event) {
    answerSslPasswordRequest(event);
}

void LocalApplication::handleShutdown(wxThreadEvent&) {
    // The final teardown deletes what worker threads use; it runs only as the last step of an
    // exit request, never on its own (an "EVT" command can post this id at any time).
    if (!shuttingDown_) {
        wxLogMessage("Ignoring a shutdown request outside an orderly exit");
        return;
    }
    unbindApplicationHandlers();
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
    if (options_.daemonMode) {
        removePidFile(pidFile_);
        return;  // the loop ends; the framework's clean-up closes the event queue
    }
    closeAppEventQueue();  // a thread left behind may post while the process ends
    std::exit(0);
}

void LocalApplication::cleanUpAfterFailedStart() {
    if (!pidFile_.empty()) {
        removePidFile(pidFile_);
    }
}

}  // namespace kt
