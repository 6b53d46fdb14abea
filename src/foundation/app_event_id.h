// Ids of the in-process events. The numbers are an external interface: the "EVT" control
// command names events by number, so every value keeps its number and gaps stay unassigned.
#pragma once

namespace kt {

// Every assigned id as X(name, value), in the order of the values: the one table from which the
// enum and appEventName are made.
#define KT_APP_EVENT_IDS(X)                   \
    X(ID_PORT_POWER_CONTROL, 1)               \
    X(ID_PERFORM_CUSTOM_EVENT, 2)             \
    X(ID_SET_CLIENT_EVENT_HOOK, 3)            \
    X(ID_COLLECT_DEBUG_LOG, 4)                \
    X(ID_TOGGLE_DEBUG_MODE, 5)                \
    X(ID_SET_DRIVER_DEBUG_LEVEL, 6)           \
    X(ID_SET_SERVER_DEBUG_LEVEL, 7)           \
    X(ID_LOOKUP_PROGRESS, 8)                  \
    X(ID_AUTO_FIND_OFF, 10)                   \
    X(ID_SERVER_FOUND, 12)                    \
    X(ID_AUTO_REFRESH_LOOKUP, 13)             \
    X(ID_CONNECTION_STATE_CHANGED, 14)        \
    X(ID_DEVICE_INFO, 15)                     \
    X(ID_PERFORM_USE_DEVICE, 16)              \
    X(ID_PERFORM_STOP_USING_DEVICE, 17)       \
    X(ID_RENAME_SERVER, 18)                   \
    X(ID_LOOKUP_STATE_CONTROL, 20)            \
    X(ID_MANUAL_HUB_ADD, 21)                  \
    X(ID_MANUAL_HUB_REMOVE, 22)               \
    X(ID_FARREACH_HUB_ADD, 23)                \
    X(ID_FARREACH_HUB_REMOVE, 24)             \
    X(ID_PERFORM_SET_DEVICE_NICKNAME, 25)     \
    X(ID_RENAME_DEVICE, 26)                   \
    X(ID_DISPLAY_COALESCABLE_MESSAGE_BOX, 27) \
    X(ID_DISPLAY_SINGLE_MESSAGE_BOX, 28)      \
    X(ID_APP_EXIT_REQUEST, 29)                \
    X(ID_CLOSE_CONNECTION, 31)                \
    X(ID_STOP_CONNECTION_MANAGER, 32)         \
    X(ID_CONNECTIONS_CLOSED, 33)              \
    X(ID_APP_SHUTDOWN, 34)                    \
    X(ID_STOP_CLIENT_DRIVER, 35)              \
    X(ID_SHOW, 37)                            \
    X(ID_SERVER_CONFIG_CHANGED, 39)           \
    X(ID_LOG_ITEM, 40)                        \
    X(ID_CLEAR_LOG, 43)                       \
    X(ID_LOG_CLEARED, 44)                     \
    X(ID_BIND_ACK, 46)                        \
    X(ID_UNBIND_ACK, 47)                      \
    X(ID_TOGGLE_AUTO_FIND, 48)                \
    X(ID_TOGGLE_AUTO_USE_ALL, 49)             \
    X(ID_TOGGLE_AUTO_USE_HUB, 50)             \
    X(ID_TOGGLE_AUTO_USE_DEVICE_PORT, 51)     \
    X(ID_TOGGLE_AUTO_USE_DEVICE, 52)          \
    X(ID_TOGGLE_AUTO_USE_PORT, 53)            \
    X(ID_AUTO_USE_DEVICE_PORT, 54)            \
    X(ID_AUTO_USE_DEVICE, 55)                 \
    X(ID_AUTO_USE_HUB, 56)                    \
    X(ID_AUTO_USE_PORT, 57)                   \
    X(ID_USE_DEVICE, 58)                      \
    X(ID_STOP_USING_DEVICE, 59)               \
    X(ID_TOGGLE_REVERSE_LOOKUP, 60)           \
    X(ID_TOGGLE_SSL_REVERSE_LOOKUP, 61)       \
    X(ID_CLOSE_ALL_CONNECTIONS, 62)           \
    X(ID_DEBUG_COMMAND, 63)                   \
    X(ID_DRIVER_DEBUG_COMMAND, 64)            \
    X(ID_REQUEST_SERVER_ADMIN, 65)            \
    X(ID_START_SERVER_ADMIN, 66)              \
    X(ID_REMOTE_EXEC_REQUEST, 67)             \
    X(ID_REMOTE_EXEC_RESPONSE, 68)            \
    X(ID_ENCRYPTED_REQUEST, 71)               \
    X(ID_BIND_DEFERRED, 72)                   \
    X(ID_IGNORE_DEVICE, 73)                   \
    X(ID_PERFORM_IGNORE_DEVICE, 74)           \
    X(ID_ADD_REVERSE_CLIENT, 75)              \
    X(ID_REMOVE_REVERSE_CLIENT, 76)           \
    X(ID_LIST_REVERSE_CLIENTS, 77)            \
    X(ID_LIST_REVERSE_CLIENTS_ACK, 78)        \
    X(ID_USER_DEBUG_COMMAND, 79)              \
    X(ID_REQUEST_DEVICE_PASSWORD, 80)         \
    X(ID_USE_DEVICE_WITH_PASSWORD, 81)        \
    X(ID_SAVE_DEVICE_PASSWORD, 82)            \
    X(ID_GET_SSL_PASSWORD, 83)                \
    X(ID_CUSTOM_EVENT, 84)                    \
    X(ID_RENAME_SERVER_BY_HOST_PORT, 85)      \
    X(ID_CLEAR_AUTO_USE, 86)                  \
    X(ID_STOP_USING_ALL, 87)                  \
    X(ID_STOP_USING_ALL_LOCAL, 88)            \
    X(ID_POWER_CYCLE_PORT, 89)                \
    X(ID_QUIT_FOR_SERVICE_INSTALL, 90)        \
    X(ID_IPC_REQUEST, 91)                     \
    X(ID_CREATE_PROTOCOL_HANDLER, 92)         \
    X(ID_TOGGLE_FARREACH, 95)                 \
    X(ID_RECONNECT_MANUAL_HUBS, 96)           \
    X(ID_SERVER_TEXT_REQUEST, 102)            \
    X(ID_SERVER_TEXT_REPLY, 103)              \
    X(ID_SEND_SERVER_TEXT, 104)               \
    X(ID_COM_PORT_ADDED, 105)                 \
    X(ID_SET_DEVICE_COM_PORT, 106)            \
    X(ID_GET_TIME_IN_USE, 107)                \
    X(ID_GET_TIME_IN_USE_ACK, 108)            \
    X(ID_IGNORE_NEW_SERVERS, 109)             \
    X(ID_ACCEPT_NEW_SERVERS, 110)             \
    X(ID_CLAIM_PORT, 111)                     \
    X(ID_RELEASE_PORT, 112)

// The enumerators are exactly the names and numbers of KT_APP_EVENT_IDS. A number left out of the
// list, such as 9, 11 or 30, has no enumerator, and appEventName returns nullptr for it. This enum
// and the name table in app_event_id.cpp are both expanded from the same macro, so one new X line
// adds an id to both. The underlying type is fixed at int, which is what wxThreadEvent takes as
// its id when app_events.cpp constructs events. app_events.cpp counts bound handlers in a
// 256-entry array, and appEventHandled reports any id of 256 or more as handled.
enum AppEventId : int {
// Each X(name, value) expands to "name = value,". An enum accepts the trailing comma after the
// last entry. Because every value is given explicitly, the position of a line in the list never
// sets a number. Moving a line keeps every id's number. Removing a line leaves its number
// unassigned rather than shifting the numbers after it.
#define KT_APP_EVENT_ENUMERATOR(name, value) name = value,
    // The helper macro is undefined straight after its expansion, so it does not leak into
    // includers. app_event_id.cpp defines its own expander, KT_APP_EVENT_NAME, for the same list.
    KT_APP_EVENT_IDS(KT_APP_EVENT_ENUMERATOR)
#undef KT_APP_EVENT_ENUMERATOR
};

// The name of an assigned id ("ID_..."), or nullptr for a number that names no event.
const char* appEventName(int id);

}  // namespace kt
