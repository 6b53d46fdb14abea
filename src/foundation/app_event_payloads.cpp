/*
 * Maps event ids to the class names of their payloads through one fixed table that is searched
 * front to back. The table is kept by hand and apart from KT_APP_EVENT_IDS. A new id posted
 * through postAppEvent(id, payload) gets no line here on its own, and the "EVT" check finds no
 * class for it until one is added. Ids that carry only their string, such as 8, 56, 64, 79 and
 * 103, are deliberately absent, and so is every id that carries nothing.
 */
#include "foundation/app_event_payloads.h"

#include <cstddef>
#include <utility>

#include "foundation/app_event_id.h"

namespace kt {

namespace {

// Several ids share one class; for example, 16 and 17 both map to QualifiedAddressPayload. Each id
// should appear at most once, because the lookup returns the first match and would never reach a
// second line for the same id. Keying by AppEventId rather than by number makes a misspelled id
// fail to compile.
constexpr std::pair<AppEventId, const char*> kPayloadClasses[] = {
    {ID_PORT_POWER_CONTROL, "PortPowerControlPayload"},
    {ID_PERFORM_CUSTOM_EVENT, "AddressConnIdStringPayload"},
    {ID_SET_CLIENT_EVENT_HOOK, "AddressConnIdStringPayload"},
    {ID_SET_DRIVER_DEBUG_LEVEL, "SetDebugLevelPayload"},
    {ID_SET_SERVER_DEBUG_LEVEL, "SetDebugLevelPayload"},
    {ID_SERVER_FOUND, "LookupStateChangePayload"},
    {ID_CONNECTION_STATE_CHANGED, "ConnectionEvent"},
    {ID_DEVICE_INFO, "DeviceEvent"},
    {ID_PERFORM_USE_DEVICE, "QualifiedAddressPayload"},
    {ID_PERFORM_STOP_USING_DEVICE, "QualifiedAddressPayload"},
    {ID_RENAME_SERVER, "RenameServerPayload"},
    {ID_LOOKUP_STATE_CONTROL, "LookupStateControlEvent"},
    {ID_MANUAL_HUB_ADD, "HostPortPayload"},
    {ID_MANUAL_HUB_REMOVE, "HostPortPayload"},
    {ID_FARREACH_HUB_ADD, "StringPayload"},
    {ID_FARREACH_HUB_REMOVE, "StringPayload"},
    {ID_PERFORM_SET_DEVICE_NICKNAME, "SetDeviceNicknamePayload"},
    {ID_RENAME_DEVICE, "AddressConnIdStringPayload"},
    {ID_DISPLAY_COALESCABLE_MESSAGE_BOX, "MessageBoxEvent"},
    {ID_DISPLAY_SINGLE_MESSAGE_BOX, "MessageBoxEvent"},
    {ID_APP_EXIT_REQUEST, "AppExitRequestPayload"},
    {ID_SERVER_CONFIG_CHANGED, "ServerConfigChangedEvent"},
    {ID_LOG_ITEM, "LogItemEvent"},
    {ID_BIND_ACK, "BindAckEvent"},
    {ID_UNBIND_ACK, "UnbindAckEvent"},
    {ID_TOGGLE_AUTO_USE_HUB, "ToggleAutoUsePayload"},
    {ID_TOGGLE_AUTO_USE_DEVICE_PORT, "ToggleAutoUsePayload"},
    {ID_TOGGLE_AUTO_USE_DEVICE, "ToggleAutoUsePayload"},
    {ID_TOGGLE_AUTO_USE_PORT, "ToggleAutoUsePayload"},
    {ID_AUTO_USE_DEVICE_PORT, "QualifiedAddressPayload"},
    {ID_AUTO_USE_DEVICE, "QualifiedAddressPayload"},
    {ID_AUTO_USE_PORT, "QualifiedAddressPayload"},
    {ID_USE_DEVICE, "QualifiedAddressPayload"},
    {ID_STOP_USING_DEVICE, "QualifiedAddressPayload"},
    {ID_DEBUG_COMMAND, "StringPayload"},
    {ID_START_SERVER_ADMIN, "StartServerAdminPayload"},
    {ID_REMOTE_EXEC_REQUEST, "EncryptedRequest"},
    {ID_REMOTE_EXEC_RESPONSE, "RemoteExecResponse"},
    {ID_ENCRYPTED_REQUEST, "EncryptedRequest"},
    {ID_BIND_DEFERRED, "QualifiedAddressPayload"},
    {ID_IGNORE_DEVICE, "IgnoreDevicePayload"},
    {ID_PERFORM_IGNORE_DEVICE, "IgnoreDevicePayload"},
    {ID_ADD_REVERSE_CLIENT, "ReversePayload"},
    {ID_REMOVE_REVERSE_CLIENT, "ReversePayload"},
    {ID_LIST_REVERSE_CLIENTS, "StringPayload"},
    {ID_LIST_REVERSE_CLIENTS_ACK, "ListReverseClientsAckPayload"},
    {ID_REQUEST_DEVICE_PASSWORD, "RequestDevicePasswordPayload"},
    {ID_USE_DEVICE_WITH_PASSWORD, "AddressConnIdStringPayload"},
    {ID_SAVE_DEVICE_PASSWORD, "AddressConnIdStringPayload"},
    {ID_GET_SSL_PASSWORD, "GetPasswordPayload"},
    {ID_CUSTOM_EVENT, "AddressConnIdStringPayload"},
    {ID_RENAME_SERVER_BY_HOST_PORT, "RenameServerByHostnamePortEvent"},
    {ID_CLEAR_AUTO_USE, "ClearAutoUsePayload"},
    {ID_STOP_USING_ALL, "StringPayload"},
    {ID_POWER_CYCLE_PORT, "QualifiedAddressPayload"},
    {ID_IPC_REQUEST, "IPCRequestPayload"},
    {ID_TOGGLE_FARREACH, "ToggleFarReachPayload"},
    {ID_SERVER_TEXT_REQUEST, "AddressConnIdStringPayload"},
    {ID_SEND_SERVER_TEXT, "AddressConnIdStringPayload"},
    {ID_COM_PORT_ADDED, "ComPortAddedPayload"},
    {ID_SET_DEVICE_COM_PORT, "AddressConnIdStringPayload"},
    {ID_GET_TIME_IN_USE, "AddressConnIdStringPayload"},
    {ID_GET_TIME_IN_USE_ACK, "GetTimeInUseAckPayload"},
    {ID_CLAIM_PORT, "QualifiedAddressPayload"},
    {ID_RELEASE_PORT, "QualifiedAddressPayload"},
};

}  // namespace

// Makes a linear scan over the 65 entries. The AppEventId key converts to int for the comparison,
// so any int may be asked. A negative id, or one above 112, matches nothing and falls through to
// nullptr.
const char* appEventPayloadClass(int id) {
    for (const auto& [eventId, name] : kPayloadClasses) {
        if (eventId == id) {
            return name;
        }
    }
    return nullptr;
}

}  // namespace kt
