/*
 * Keeps the hand-made server list in /Settings/ManualHubs as comma-joined, lower-cased host:port
 * entries, and reports each entry as a TCP transport through postStateChange, keyed by the entry
 * text. start, refresh and ID_RECONNECT_MANUAL_HUBS all re-read the list and dial every usable
 * entry. The add handler stores a new entry before dialling it, and removal rewrites the list
 * without the entry. The service has no worker thread, so stop has nothing to end.
 */
#include "discovery/manual_lookup_service.h"

#include <wx/log.h>

#include <chrono>
#include <memory>
#include <system_error>
#include <thread>

#include "foundation/app_events.h"
#include "foundation/host_port_list.h"
#include "foundation/payloads/server_payloads.h"
#include "link/tcp_transport.h"

namespace kt {

namespace {

const char kListKey[] = "/Settings/ManualHubs";
const char kSslPortsKey[] = "/General/SSLPort";
const char kDefaultSslPorts[] = "17601";
constexpr long kMaxPort = 65535;

wxString formatEntry(const wxString& host, long port) {
    // Lower-cased so entries are stored and compared in one form: host "MyHub" and port 17601 give
    // "myhub:17601".
    return wxString::Format("%s:%ld", host, port).Lower();
}

wxString joinList(const std::vector<wxString>& entries) {
    // Entries are joined by single commas with none at the end; an empty vector gives an empty
    // string.
    wxString list;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) {
            list += ",";
        }
        list += entries[i];
    }
    return list;
}

}  // namespace

ManualLookupService::ManualLookupService(Application* app)
    : LookupService(app, "Manual", "Manually specify servers") {
    bindAppEvent(ID_MANUAL_HUB_ADD, &ManualLookupService::handleAddManualHub, this);
    bindAppEvent(ID_RECONNECT_MANUAL_HUBS, &ManualLookupService::handleConnectManualHubs, this);
    bindAppEvent(ID_MANUAL_HUB_REMOVE, &ManualLookupService::handleRemoveManualHub, this);
    manualBound_ = true;
}

ManualLookupService::~ManualLookupService() = default;

void ManualLookupService::scheduleFirstConnect() {
    try {
        // The lambda captures nothing, so the thread may outlive the service; it only posts the
        // event.
        std::thread([] {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            postAppEvent(ID_RECONNECT_MANUAL_HUBS);
        }).detach();
    } catch (const std::system_error&) {
        postAppEvent(ID_RECONNECT_MANUAL_HUBS);  // out of threads: connect without the pause
    }
}

void ManualLookupService::unbindEvents() {
    LookupService::unbindEvents();
    if (manualBound_) {
        unbindAppEvent(ID_MANUAL_HUB_ADD, &ManualLookupService::handleAddManualHub, this);
        unbindAppEvent(ID_RECONNECT_MANUAL_HUBS, &ManualLookupService::handleConnectManualHubs,
                       this);
        unbindAppEvent(ID_MANUAL_HUB_REMOVE, &ManualLookupService::handleRemoveManualHub, this);
        manualBound_ = false;
    }
}

void ManualLookupService::start() {
    connectManualHubs();
}

// Nothing to end: the service has no worker, and each dial is handed off at once through an event.
void ManualLookupService::stop() {}

void ManualLookupService::refresh() {
    connectManualHubs();
}

void ManualLookupService::connect(const wxString& host, long port, const wxString& key) {
    // TLS is used when the port is in the /General/SSLPort list, which defaults to "17601". With
    // the default, port 17601 is dialled with TLS and 17600 without.
    const bool tls = isPortInList(port, app->configGetString(kSslPortsKey, kDefaultSslPorts));
    postStateChange(std::make_shared<TCPTransport>(-1, *app, host, static_cast<int>(port), tls),
                    key);
}

void ManualLookupService::connectManualHubs() {
    for (const wxString& entry : splitList(app->configGetString(kListKey, ""))) {
        HostPortEntry parsed;
        // Relay addresses and entries that do not parse are passed over without a message. The raw
        // entry text becomes the transport's key.
        if (isRelayAddress(entry) || !parseListEntry(entry, parsed)) {
            continue;
        }
        connect(parsed.host, parsed.port, entry);
    }
}

void ManualLookupService::handleAddManualHub(wxThreadEvent& event) {
    event.Skip();
    HostPortPayload payload;
    if (!readPayload(event, payload, "HostPortPayload")) {
        return;
    }
    // The range check comes before formatting, so a stored entry never holds port 0 or a port
    // above 65535.
    if (payload.host.empty() || payload.port < 1 || payload.port > kMaxPort) {
        wxLogError("Manual hub \"%s:%d\" not added: a host and a port from 1 to %ld are needed",
                   payload.host, payload.port, kMaxPort);
        return;
    }
    const wxString entry = formatEntry(payload.host, payload.port);
    std::vector<wxString> entries = splitList(app->configGetString(kListKey, ""));
    // An entry already listed (the same, ignoring case) is neither stored again nor dialled.
    for (const wxString& existing : entries) {
        if (sameEntry(existing, entry)) {
            return;
        }
    }
    entries.push_back(entry);
    if (!app->configWriteString(kListKey, joinList(entries))) {
        return;  // not in the list: not dialled either (the command answers ERROR)
    }
    // The host as the user wrote it (only brackets around an IPv6 address go); the key is the
    // stored entry.
    HostPortEntry target;
    parseListEntry(wxString::Format("%s:%d", payload.host, payload.port), target);
    connect(target.host, target.port, entry);
}

void ManualLookupService::handleConnectManualHubs(wxThreadEvent&) {
    start();
}

bool ManualLookupService::removeManualHub(const wxString& host, long port) {
    const wxString entry = formatEntry(host, port);
    std::vector<wxString> kept;
    bool removed = false;
    // Empty entries are dropped from the rewritten list. Example: removing b:2 from "a:1,,b:2"
    // writes "a:1". When nothing matches, the list is not written at all, and its empty entries
    // stay.
    for (const wxString& existing : splitList(app->configGetString(kListKey, ""))) {
        if (sameEntry(existing, entry)) {
            removed = true;
        } else if (!existing.empty()) {
            kept.push_back(existing);
        }
    }
    if (removed) {
        app->configWriteString(kListKey, joinList(kept));
    }
    return removed;
}

void ManualLookupService::handleRemoveManualHub(wxThreadEvent& event) {
    event.Skip();
    HostPortPayload payload;
    if (readPayload(event, payload, "HostPortPayload")) {
        removeManualHub(payload.host, payload.port);
    }
}

}  // namespace kt
