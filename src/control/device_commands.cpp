// The device family: using and releasing devices, renaming, automatic use, custom events and
// server renaming. Each command queues its event and answers at once; the automatic-use commands
// CUSTOM EVENT and STOP USING, which may store settings, have their handlers run at once instead
// and answer whether what they stored reached the file (setting_change.h); USE and STOP USING also
// hand back a waiter, registered before the event is queued so that the confirming device report
// cannot be missed. USE with a password goes through the application, which readies the use as a
// plain USE does (client driver, before-bind hooks) before the password goes out.
#include "control/command_families.h"

#include <cstdint>

#include "control/command_parsers.h"
#include "control/setting_change.h"
#include "foundation/app_events.h"
#include "foundation/payloads/device_payloads.h"
#include "foundation/payloads/server_payloads.h"
#include "foundation/records/app_requests.h"
#include "foundation/records/server_records.h"

namespace kt {

namespace {

// Both spellings are the interface's own; callers may match on them.
const char* const kInvalidAddress = "ERROR: Invalid address";
const char* const kInvalidAddressLower = "ERROR: invalid address";

// A server without an application has no registry, so only the numeric form resolves there.
bool parseDeviceAddress(IPCServer& server, const wxString& text, QualifiedAddressPayload& out) {
    Application* app = server.application();
    return app != nullptr ? parseQualifiedAddress(*app, text, out.address, out.connectionId)
                          : parseNumericDeviceAddress(text, out.address, out.connectionId);
}

IPCReply ok() {
    return {"OK", nullptr};
}

IPCReply useCommand(IPCServer& server, const CommandLine& command) {
    QualifiedAddressPayload device;
    if (!parseDeviceAddress(server, command.argument1, device)) {
        return {kInvalidAddress, nullptr};
    }
    auto waiter = server.addListenFor(device.address, device.connectionId, 0);
    Application* app = server.application();
    if (command.argument2.empty()) {
        postAppEvent(ID_USE_DEVICE, device);
    } else if (app == nullptr || !app->useDeviceWithPassword(device.address, device.connectionId,
                                                             command.argument2)) {
        postAppEvent(
            ID_USE_DEVICE_WITH_PASSWORD,
            AddressConnIdStringPayload(device.address, device.connectionId, command.argument2));
    }
    return {"OK", waiter};
}

IPCReply stopUsingCommand(IPCServer& server, const CommandLine& command) {
    QualifiedAddressPayload device;
    if (!parseDeviceAddress(server, command.argument1, device)) {
        return {kInvalidAddressLower, nullptr};
    }
    auto waiter = server.addListenFor(device.address, device.connectionId, 1);
    // The handler turns off the automatic-use keys that would bring the device back: run at once,
    // so that the reply (given once the device is released) can say whether they reached the file.
    IPCReply reply = settingChangeReply(server.application(),
                                        [&] { processAppEventNow(ID_STOP_USING_DEVICE, device); });
    reply.listenFor = waiter;
    return reply;
}

IPCReply stopUsingAllCommand(IPCServer&, const CommandLine& command) {
    StringPayload server;
    server.string = command.argument1;  // empty: every server
    postAppEvent(ID_STOP_USING_ALL, server);
    return ok();
}

IPCReply stopUsingAllLocalCommand(IPCServer&, const CommandLine&) {
    postAppEvent(ID_STOP_USING_ALL_LOCAL);
    return ok();
}

// DEVICE RENAME: the device and argument 2 (which ends at its first comma).
IPCReply deviceTextCommand(IPCServer& server, const CommandLine& command, AppEventId id) {
    QualifiedAddressPayload device;
    if (!parseDeviceAddress(server, command.argument1, device)) {
        return {kInvalidAddress, nullptr};
    }
    postAppEvent(
        id, AddressConnIdStringPayload(device.address, device.connectionId, command.argument2));
    return ok();
}

IPCReply deviceRenameCommand(IPCServer& server, const CommandLine& command) {
    return deviceTextCommand(server, command, ID_RENAME_DEVICE);
}

// A hook definition is stored by the handler.
IPCReply customEventCommand(IPCServer& server, const CommandLine& command) {
    QualifiedAddressPayload device;
    if (!parseDeviceAddress(server, command.argument1, device)) {
        return {kInvalidAddress, nullptr};
    }
    const AddressConnIdStringPayload custom(device.address, device.connectionId, command.argument2);
    return settingChangeReply(server.application(),
                              [&] { processAppEventNow(ID_CUSTOM_EVENT, custom); });
}

IPCReply autoUseAddressCommand(IPCServer& server, const CommandLine& command, AppEventId id) {
    QualifiedAddressPayload device;
    if (!parseDeviceAddress(server, command.argument1, device)) {
        return {kInvalidAddress, nullptr};
    }
    return settingChangeReply(server.application(), [&] { processAppEventNow(id, device); });
}

IPCReply autoUsePortCommand(IPCServer& server, const CommandLine& command) {
    return autoUseAddressCommand(server, command, ID_AUTO_USE_PORT);
}

IPCReply autoUseDeviceCommand(IPCServer& server, const CommandLine& command) {
    return autoUseAddressCommand(server, command, ID_AUTO_USE_DEVICE);
}

IPCReply autoUseDevicePortCommand(IPCServer& server, const CommandLine& command) {
    return autoUseAddressCommand(server, command, ID_AUTO_USE_DEVICE_PORT);
}

IPCReply autoUseHubCommand(IPCServer& server, const CommandLine& command) {
    const wxString name = trimBlanks(command.argument1);
    return settingChangeReply(server.application(),
                              [&] { processAppEventStringNow(ID_AUTO_USE_HUB, name); });
}

IPCReply autoUseAllCommand(IPCServer& server, const CommandLine&) {
    return settingChangeReply(server.application(),
                              [] { processAppEventNow(ID_TOGGLE_AUTO_USE_ALL); });
}

IPCReply autoUseClearAllCommand(IPCServer& server, const CommandLine&) {
    ClearAutoUsePayload clear;
    clear.scope = "*";
    return settingChangeReply(server.application(),
                              [&] { processAppEventNow(ID_CLEAR_AUTO_USE, clear); });
}

// host = argument 1 up to its last ":" (empty without one); port = the number at the start of
// the rest (of all of argument 1 without a colon), 0 when there is none. The protocol handlers
// decide which connection, if any, the host and port name.
IPCReply serverRenameCommand(IPCServer&, const CommandLine& command) {
    RenameServerByHostnamePortEvent rename;
    const int lastColon = command.argument1.Find(':', true);
    const bool hasColon = lastColon != wxNOT_FOUND;
    rename.host = hasColon ? command.argument1.Left(lastColon) : wxString();
    int port = 0;
    if (parseDecimalPrefix(hasColon ? command.argument1.Mid(lastColon + 1) : command.argument1,
                           port)) {
        rename.port = port;
    }
    rename.newName = command.argument2;
    postAppEvent(ID_RENAME_SERVER_BY_HOST_PORT, rename);
    return ok();
}

struct DeviceCommand {
    const char* token;
    IPCReply (*run)(IPCServer& server, const CommandLine& command);
};

const DeviceCommand kDeviceCommands[] = {
    {"USE", useCommand},
    {"STOP USING", stopUsingCommand},
    {"STOP USING ALL", stopUsingAllCommand},
    {"STOP USING ALL LOCAL", stopUsingAllLocalCommand},
    {"DEVICE RENAME", deviceRenameCommand},
    {"AUTO USE HUB", autoUseHubCommand},
    {"AUTO USE PORT", autoUsePortCommand},
    {"AUTO USE DEVICE", autoUseDeviceCommand},
    {"AUTO USE DEVICE PORT", autoUseDevicePortCommand},
    {"AUTO USE ALL", autoUseAllCommand},
    {"AUTO USE CLEAR ALL", autoUseClearAllCommand},
    {"CUSTOM EVENT", customEventCommand},
    {"SERVER RENAME", serverRenameCommand},
};

}  // namespace

bool interpretDeviceCommand(IPCServer& server, const CommandLine& command, IPCReply& reply) {
    for (const DeviceCommand& entry : kDeviceCommands) {
        if (command.token == entry.token) {
            reply = entry.run(server, command);
            return true;
        }
    }
    return false;
}

}  // namespace kt
