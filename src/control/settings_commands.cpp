// The settings family: manual hubs, reverse lookup switches, LIST REVERSE, AUTOFIND, CLEAR LOG,
// the CONFIG_* accessors, the per-connection peer texts and DELETE_CONFIG_ON_EXIT. Main thread.
#include <wx/tokenzr.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "control/command_families.h"
#include "control/command_parsers.h"
#include "control/ipc_waiters.h"
#include "control/setting_change.h"
#include "foundation/app_events.h"
#include "foundation/payloads/server_payloads.h"

namespace kt {

namespace {

// Stored as one comma-separated string; removeEveryManualHub splits each entry at its last colon
// into host and port.
constexpr const char* kManualHubsKey = "/Settings/ManualHubs";
constexpr const char* kInvalidHostPort =
    "ERROR: Invalid host or port: give host, host:port, [IPv6]:port or an IPv6 address, with a "
    "port from 1 to 65535";
constexpr const char* kMissingKey = "ERROR: Missing configuration key after the command";

// What a command of this family sees: the split request (its trimmed line holds the values that
// run to the end of the line).
struct SettingsRequest {
    IPCServer& server;
    // Null only when the server has no application, and then only table entries with
    // needsApplication false run; those reach the application only through settingChangeReply or
    // an empty requested value, neither of which dereferences it.
    Application* app;
    const CommandLine& arguments;
};

IPCReply ok() {
    return {"OK", nullptr};
}
IPCReply text(const wxString& reply) {
    return {reply, nullptr};
}

// "1" or "TRUE" in any case; anything else, missing included, is false.
bool booleanValue(const wxString& value) {
    return value == "1" || value.IsSameAs("TRUE", false);
}

// The decimal prefix after blanks and an optional sign (12x is 12), 0 when there is none; values
// beyond the range of long saturate instead of wrapping.
long integerValue(const wxString& value) {
    size_t i = 0;
    while (i < value.length() && isBlank(value[i])) {
        ++i;
    }
    bool negative = false;
    if (i < value.length() && (value[i] == '+' || value[i] == '-')) {
        negative = value[i] == '-';
        ++i;
    }
    // The negative limit is one more than LONG_MAX so that the magnitude of LONG_MIN fits; both
    // fit in unsigned long long.
    const unsigned long long limit = negative ? static_cast<unsigned long long>(LONG_MAX) + 1
                                              : static_cast<unsigned long long>(LONG_MAX);
    unsigned long long magnitude = 0;
    for (; i < value.length() && value[i] >= '0' && value[i] <= '9'; ++i) {
        const unsigned digit = static_cast<unsigned>(value[i].GetValue() - '0');
        // Checks before multiplying: magnitude*10+digit stays within limit exactly when magnitude
        // <= (limit-digit)/10, so an overflowing step sticks at limit and every later digit keeps
        // it there. Example: "  -42x" skips the blanks, takes the sign, reads 4 then 42, stops at
        // x and returns -42.
        magnitude = magnitude > (limit - digit) / 10 ? limit : magnitude * 10 + digit;
    }
    if (!negative) {
        return static_cast<long>(magnitude);
    }
    // Negating limit as a long would overflow, so the full negative magnitude maps straight to
    // LONG_MIN.
    return magnitude == limit ? LONG_MIN : -static_cast<long>(magnitude);
}

int intValue(const wxString& value) {
    const long number = integerValue(value);
    // Clamps instead of truncating, so 3000000000 gives INT_MAX where long is wider than int.
    return number > INT_MAX ? INT_MAX : number < INT_MIN ? INT_MIN : static_cast<int>(number);
}

uint16_t connectionIdValue(const wxString& value) {
    // Keeps only the low 16 bits of the parsed number: 65537 gives 1 and -1 gives 65535.
    return static_cast<uint16_t>(static_cast<unsigned long>(integerValue(value)) & 0xFFFFu);
}

// The trimmed line after its second comma, commas included; empty when it has fewer.
wxString restAfterSecondComma(const wxString& trimmedLine) {
    // Example: for "A,B,x,y" the result is "x,y", so a string value may itself hold commas.
    const size_t first = trimmedLine.find(',');
    if (first == wxString::npos) {
        return wxString();
    }
    const size_t second = trimmedLine.find(',', first + 1);
    return second == wxString::npos ? wxString() : trimmedLine.substr(second + 1);
}

// The tokenizer's default mode: empty entries between commas count, a trailing one does not.
std::vector<wxString> manualHubEntries(Application& app) {
    std::vector<wxString> entries;
    wxStringTokenizer tokens(app.configGetString(kManualHubsKey, wxString()), ",");
    while (tokens.HasMoreTokens()) {
        entries.push_back(tokens.GetNextToken());
    }
    return entries;
}

// The list is stored by the handlers, which run at once: the reply says whether it was written.
IPCReply manualHubCommand(const SettingsRequest& request, AppEventId hostPortId,
                          AppEventId relayId) {
    // Blanks around the argument are dropped before either the far-reach check or host:port
    // parsing sees it.
    const wxString hub = trimBlanks(request.arguments.argument1);
    // A far-reach relay address is only posted, not run at once, so its answer is OK before any
    // list write has happened.
    if (isFarReachAddress(hub)) {
        StringPayload relay;
        relay.string = hub;
        postAppEvent(relayId, relay);
        return ok();
    }
    HostPortPayload payload;
    int port = 0;
    // A parse that succeeds but leaves the host empty is refused with the same text.
    if (!parseHostPort(hub, payload.host, port) || payload.host.empty()) {
        return text(kInvalidHostPort);
    }
    payload.port = port;
    // The lambda captures payload by reference, which holds because settingChangeReply calls it
    // before returning.
    return settingChangeReply(request.app, [&] { processAppEventNow(hostPortId, payload); });
}

IPCReply manualHubAddCommand(const SettingsRequest& request) {
    return manualHubCommand(request, ID_MANUAL_HUB_ADD, ID_FARREACH_HUB_ADD);
}

IPCReply manualHubRemoveCommand(const SettingsRequest& request) {
    return manualHubCommand(request, ID_MANUAL_HUB_REMOVE, ID_FARREACH_HUB_REMOVE);
}

// Each removal event deletes its own entry from the stored list and closes its connections, so
// the list is not written here. They run at once, in the list's order.
void removeEveryManualHub(Application& app) {
    // The list is read once up front, so the entries each removal deletes from the stored list do
    // not disturb this loop.
    for (const wxString& entry : manualHubEntries(app)) {
        if (isFarReachAddress(entry)) {
            StringPayload relay;
            relay.string = entry;
            processAppEventNow(ID_FARREACH_HUB_REMOVE, relay);
            continue;
        }
        HostPortPayload payload;
        // The last colon splits host from port, so "[::1]:411" gives host "[::1]" and port 411;
        // without a colon the host stays empty and the whole entry is parsed as the port.
        const size_t colon = entry.rfind(':');
        if (colon == wxString::npos) {
            payload.port = intValue(entry);
        } else {
            payload.host = entry.substr(0, colon);
            payload.port = intValue(entry.substr(colon + 1));
        }
        processAppEventNow(ID_MANUAL_HUB_REMOVE, payload);
    }
}

IPCReply manualHubRemoveAllCommand(const SettingsRequest& request) {
    // Marked needsApplication in the table, so request.app is not null here; the answer is the
    // failure text if any removal's write failed.
    return settingChangeReply(request.app, [&] { removeEveryManualHub(*request.app); });
}

IPCReply manualHubListCommand(const SettingsRequest& request) {
    wxString list;
    for (const wxString& entry : manualHubEntries(*request.app)) {
        // Every entry, the last included, ends with a line end; an empty list answers an empty
        // text.
        list << entry << "\n";
    }
    return text(list);
}

// The waiter is in the list before the event is queued, so the answer cannot slip past it.
IPCReply listReverseCommand(const SettingsRequest& request) {
    const wxString& serial = request.arguments.argument1;
    // The reply's text stays empty; it carries the waiter the server registered for this serial.
    IPCReply reply{wxString(), request.server.addListReverseWaiter(serial)};
    StringPayload payload;
    payload.string = serial;
    postAppEvent(ID_LIST_REVERSE_CLIENTS, payload);
    return reply;
}

// The switch is stored by the toggle's handler, which runs at once.
IPCReply toggleCommand(const SettingsRequest& request, AppEventId toggle) {
    return settingChangeReply(request.app, [toggle] { processAppEventNow(toggle); });
}

// An empty `requested` always toggles; "ON" or "OFF" toggles only when that is what a toggle
// would produce.
IPCReply lookupSwitchCommand(const SettingsRequest& request, const char* key, AppEventId toggle,
                             const wxString& requested) {
    if (!requested.empty()) {
        // A missing key counts as off. Example: with the switch stored on a toggle would give OFF,
        // so "REVERSE OFF" toggles while "REVERSE ON" answers OK and changes nothing.
        const wxString afterToggle = request.app->configGetBool(key, false) ? "OFF" : "ON";
        if (!requested.IsSameAs(afterToggle, false)) {
            return ok();
        }
    }
    return toggleCommand(request, toggle);
}

IPCReply reverseCommand(const SettingsRequest& request, const wxString& requested) {
    return lookupSwitchCommand(request, "/General/ReverseLookup", ID_TOGGLE_REVERSE_LOOKUP,
                               requested);
}

IPCReply sslReverseCommand(const SettingsRequest& request, const wxString& requested) {
    return lookupSwitchCommand(request, "/General/SSLReverseLookup", ID_TOGGLE_SSL_REVERSE_LOOKUP,
                               requested);
}

IPCReply configWriteStringCommand(const SettingsRequest& request) {
    const wxString& key = request.arguments.argument1;
    // Each CONFIG_* command refuses an empty key before touching the configuration.
    if (key.empty()) {
        return text(kMissingKey);
    }
    // The value is everything after the second comma of the trimmed line, commas included, not a
    // single argument.
    const wxString value = restAfterSecondComma(request.arguments.line);
    // Answers from this write's own result instead of comparing failure counts as
    // settingChangeReply does.
    return request.app->configWriteString(key, value) ? ok() : text(kConfigWriteFailedReply);
}

IPCReply configWriteBoolCommand(const SettingsRequest& request) {
    const wxString& key = request.arguments.argument1;
    if (key.empty()) {
        return text(kMissingKey);
    }
    // Anything other than "1" or "TRUE" in any case, a missing value included, writes false.
    const bool value = booleanValue(request.arguments.argument2);
    return request.app->configWriteBool(key, value) ? ok() : text(kConfigWriteFailedReply);
}

IPCReply configWriteIntCommand(const SettingsRequest& request) {
    const wxString& key = request.arguments.argument1;
    if (key.empty()) {
        return text(kMissingKey);
    }
    const long value = integerValue(request.arguments.argument2);
    // A third argument of "1" or "TRUE" is passed as the flush flag; anything else passes false.
    const bool flush = booleanValue(request.arguments.argument3);
    return request.app->configWriteInt(key, value, flush) ? ok() : text(kConfigWriteFailedReply);
}

IPCReply configReadStringCommand(const SettingsRequest& request) {
    const wxString& key = request.arguments.argument1;
    if (key.empty()) {
        return text(kMissingKey);
    }
    // The default answered for a missing key is the rest of the line after the key, read the same
    // way as CONFIG_WRITE_STRING's value.
    return text(request.app->configGetString(key, restAfterSecondComma(request.arguments.line)));
}

IPCReply configReadIntCommand(const SettingsRequest& request) {
    const wxString& key = request.arguments.argument1;
    if (key.empty()) {
        return text(kMissingKey);
    }
    // Shared by CONFIG_READ_LONG and CONFIG_READ_INT: the default is argument2 clamped to int, and
    // the answer is printed in decimal.
    const int value = request.app->configGetInt(key, intValue(request.arguments.argument2));
    return text(wxString::Format("%d", value));
}

IPCReply configReadBoolCommand(const SettingsRequest& request) {
    const wxString& key = request.arguments.argument1;
    if (key.empty()) {
        return text(kMissingKey);
    }
    const bool value = request.app->configGetBool(key, booleanValue(request.arguments.argument2));
    // The answer is "TRUE" or "FALSE", which booleanValue reads back as the same value.
    return text(value ? "TRUE" : "FALSE");
}

IPCReply connectionIpCommand(const SettingsRequest& request) {
    return text(
        request.app->getConnectionIpAsString(connectionIdValue(request.arguments.argument1)));
}

IPCReply sslPeerInfoCommand(const SettingsRequest& request) {
    return text(request.app->getSslPeerInfoString(connectionIdValue(request.arguments.argument1)));
}

IPCReply postOnly(AppEventId id) {
    // Queued, not run: OK says only that the event was posted, not that anything was stored.
    postAppEvent(id);
    return ok();
}

struct SettingsCommand {
    // Compared with the whole command token, so "MANUAL HUB REMOVE" and "MANUAL HUB REMOVE ALL"
    // are separate entries, not prefixes of each other.
    const char* token;
    bool needsApplication;  // reads or writes the configuration or the connections
    std::function<IPCReply(const SettingsRequest&)> run;
};

const std::vector<SettingsCommand>& settingsCommands() {
    // Built once on first call; tokens are compared whole and none repeats, so the order of
    // entries does not change which one runs.
    static const std::vector<SettingsCommand> commands = {
        {"MANUAL HUB ADD", false, manualHubAddCommand},
        {"MANUAL HUB REMOVE", false, manualHubRemoveCommand},
        {"MANUAL HUB REMOVE ALL", true, manualHubRemoveAllCommand},
        {"MANUAL HUB LIST", true, manualHubListCommand},
        {"REVERSE", false, [](const SettingsRequest& r) { return reverseCommand(r, ""); }},
        {"REVERSE ON", true, [](const SettingsRequest& r) { return reverseCommand(r, "ON"); }},
        {"REVERSE OFF", true, [](const SettingsRequest& r) { return reverseCommand(r, "OFF"); }},
        {"SSLREVERSE", false, [](const SettingsRequest& r) { return sslReverseCommand(r, ""); }},
        {"SSLREVERSE ON", true,
         [](const SettingsRequest& r) { return sslReverseCommand(r, "ON"); }},
        {"SSLREVERSE OFF", true,
         [](const SettingsRequest& r) { return sslReverseCommand(r, "OFF"); }},
        {"LIST REVERSE", false, listReverseCommand},
        {"AUTOFIND", false,
         [](const SettingsRequest& r) { return toggleCommand(r, ID_TOGGLE_AUTO_FIND); }},
        {"CLEAR LOG", false, [](const SettingsRequest&) { return postOnly(ID_CLEAR_LOG); }},
        {"CONFIG_WRITE_STRING", true, configWriteStringCommand},
        {"CONFIG_WRITE_BOOL", true, configWriteBoolCommand},
        {"CONFIG_WRITE_INT", true, configWriteIntCommand},
        {"CONFIG_READ_STRING", true, configReadStringCommand},
        {"CONFIG_READ_LONG", true, configReadIntCommand},
        {"CONFIG_READ_INT", true, configReadIntCommand},
        {"CONFIG_READ_BOOL", true, configReadBoolCommand},
        {"GET_CONNECTION_IP_AS_STRING", true, connectionIpCommand},
        {"GET_SSL_PEER_INFO_STRING", true, sslPeerInfoCommand},
    };
    return commands;
}

}  // namespace

bool interpretSettingsCommand(IPCServer& server, const CommandLine& command, IPCReply& reply) {
    // Checked ahead of the table; with no application it returns false, as needsApplication
    // entries do, so the command counts as not handled here.
    if (command.token == "DELETE_CONFIG_ON_EXIT") {
        Application* app = server.application();
        if (app == nullptr) {
            return false;
        }
        app->setDeleteConfigOnExit();
        reply = ok();
        return true;
    }
    // False comes both from an unknown token and from a command needing an application the server
    // lacks; the caller cannot tell the two apart from the result.
    for (const SettingsCommand& candidate : settingsCommands()) {
        if (command.token != candidate.token) {
            continue;
        }
        if (candidate.needsApplication && server.application() == nullptr) {
            return false;
        }
        // server.application() can be null here only for entries with needsApplication false.
        reply = candidate.run({server, server.application(), command});
        return true;
    }
    return false;
}

}  // namespace kt
