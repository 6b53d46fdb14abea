// The application's own handlers as it binds them; their bodies live with their kind.
#include <iterator>

#include "app/local_application.h"
#include "foundation/app_events.h"
#include "link/ssl_password.h"

namespace kt {

namespace {

using Handler = void (LocalApplication::*)(wxThreadEvent&);

// Pairs an event id with a pointer to the LocalApplication member that takes the wxThreadEvent for
// it.
struct Binding {
    AppEventId id;
    Handler handler;
};

// The application's handlers in their binding order. The order matters for ids that other objects
// bind too: the application binds first, so its handlers run last.
constexpr Binding kBindings[] = {
    {ID_APP_EXIT_REQUEST, &LocalApplication::handleAppExitRequest},
    {ID_APP_SHUTDOWN, &LocalApplication::handleShutdown},
    {ID_TOGGLE_AUTO_FIND, &LocalApplication::handleToggleAutoFind},
    {ID_TOGGLE_REVERSE_LOOKUP, &LocalApplication::handleToggleReverseLookup},
    {ID_TOGGLE_SSL_REVERSE_LOOKUP, &LocalApplication::handleToggleSSLReverseLookup},
    {ID_TOGGLE_AUTO_USE_DEVICE_PORT, &LocalApplication::handleToggleAutoUseDevicePort},
    {ID_TOGGLE_AUTO_USE_DEVICE, &LocalApplication::handleToggleAutoUseDevice},
    {ID_TOGGLE_AUTO_USE_PORT, &LocalApplication::handleToggleAutoUsePort},
    {ID_TOGGLE_AUTO_USE_HUB, &LocalApplication::handleToggleAutoUseHub},
    {ID_TOGGLE_AUTO_USE_ALL, &LocalApplication::handleToggleAutoUseAll},
    {ID_USE_DEVICE, &LocalApplication::handleUseDevice},
    {ID_SAVE_DEVICE_PASSWORD, &LocalApplication::handleUpdatePresavedPassword},
    {ID_AUTO_FIND_OFF, &LocalApplication::handleAutoFindOff},
    {ID_TOGGLE_DEBUG_MODE, &LocalApplication::handleToggleDebugMode},
    {ID_COLLECT_DEBUG_LOG, &LocalApplication::handleCollectDebugLog},
    {ID_CONNECTION_STATE_CHANGED, &LocalApplication::handleConnectionEvent},
    {ID_DEVICE_INFO, &LocalApplication::handleDeviceEvent},
    {ID_BIND_ACK, &LocalApplication::handleBindAck},
    {ID_UNBIND_ACK, &LocalApplication::handleUnbindAck},
    {ID_AUTO_USE_DEVICE_PORT, &LocalApplication::handleAutoUseDevicePortRequest},
    {ID_AUTO_USE_PORT, &LocalApplication::handleAutoUsePortRequest},
    {ID_AUTO_USE_HUB, &LocalApplication::handleAutoUseHubRequest},
    {ID_AUTO_USE_DEVICE, &LocalApplication::handleAutoUseDeviceRequest},
    {ID_STOP_USING_DEVICE, &LocalApplication::handleStopUsingDevice},
    {ID_DEBUG_COMMAND, &LocalApplication::handleTraceCommand},
    {ID_BIND_DEFERRED, &LocalApplication::handleBindDeferred},
    {ID_IGNORE_DEVICE, &LocalApplication::handleIgnoreDevice},
    {ID_USER_DEBUG_COMMAND, &LocalApplication::handleTraceMessages},
    {ID_GET_SSL_PASSWORD, &LocalApplication::handleSynchronousGetPassword},
    {ID_SET_CLIENT_EVENT_HOOK, &LocalApplication::handleSetConfigEntry},
    {ID_CUSTOM_EVENT, &LocalApplication::handlePortCommand},
    {ID_RENAME_DEVICE, &LocalApplication::handleSetDeviceNickname},
    {ID_CLEAR_AUTO_USE, &LocalApplication::handleClearAutoUse},
    {ID_STOP_USING_ALL, &LocalApplication::handleStopUsingAll},
    {ID_STOP_USING_ALL_LOCAL, &LocalApplication::handleStopUsingAllLocal},
    {ID_POWER_CYCLE_PORT, &LocalApplication::handlePowerCyclePort},
    {ID_QUIT_FOR_SERVICE_INSTALL, &LocalApplication::handleExitForServiceInstall},
    {ID_SET_DEVICE_COM_PORT, &LocalApplication::handleComPortAdded},
};
// Keeps the table length checked at compile time: adding or removing an entry fails the build
// until this count is updated to match.
static_assert(std::size(kBindings) == 38, "the application binds 38 ids");

}  // namespace

// Binds every table entry in table order with this object as the handler's target. The position in
// the table therefore decides where each handler falls among other binders of the same id.
void LocalApplication::bindApplicationHandlers() {
    for (const Binding& binding : kBindings) {
        bindAppEvent(binding.id, binding.handler, this);
    }
}

// Walks the same table with the same id, handler and object triples as bindApplicationHandlers, so
// every binding it made is undone and nothing else is touched.
void LocalApplication::unbindApplicationHandlers() {
    for (const Binding& binding : kBindings) {
        unbindAppEvent(binding.id, binding.handler, this);
    }
}

// Bound to ID_GET_SSL_PASSWORD in the table above; all the work of answering the request is left
// to answerSslPasswordRequest.
void LocalApplication::handleSynchronousGetPassword(wxThreadEvent& event) {
    answerSslPasswordRequest(event);
}

}  // namespace kt
