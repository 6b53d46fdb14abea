/*
 * Turns servers reported by lookup services into connections, keeps them in connections_ keyed by
 * a 16-bit id, and tears them down on close events and at shutdown. A report is matched against
 * the live connections, then dropped, logged as a duplicate, admitted uncounted as a manual entry,
 * or admitted only if foundSlots_ has room, before addConnectionLocked creates and starts it.
 * connections_, origins_ and foundSlots_ change together under mutex_. Shutdown runs in order:
 * handleShutdownRequest, then shutdownThreadRoutine, which posts ID_CONNECTIONS_CLOSED, then
 * handleLookupServicesShutdown, which posts ID_APP_SHUTDOWN.
 */
#include "link/connection_manager.h"

#include <wx/log.h>

#include <system_error>

#include "foundation/app_events.h"
#include "foundation/host_port_list.h"
#include "foundation/log/server_log_budget.h"
#include "foundation/payloads/server_payloads.h"
#include "foundation/records/connection_event.h"
#include "foundation/records/lookup_records.h"

namespace kt {

namespace {

using Handler = void (ConnectionManager::*)(wxThreadEvent&);

// Pairs an app event id with the member handler it is bound to.
struct Binding {
    AppEventId id;
    Handler handler;
};

// The one list both bindHandlers and unbindHandlers walk, so an entry added here is bound at
// construction and unbound at teardown alike.
const Binding kBindings[] = {
    {ID_SERVER_FOUND, &ConnectionManager::handleLookupStateChange},
    {ID_MANUAL_HUB_REMOVE, &ConnectionManager::handleCloseHostPort},
    {ID_CONNECTION_STATE_CHANGED, &ConnectionManager::handleConnectionEvent},
    {ID_STOP_CONNECTION_MANAGER, &ConnectionManager::handleShutdownRequest},
    {ID_AUTO_REFRESH_LOOKUP, &ConnectionManager::handleRefreshLookup},
    {ID_CLOSE_ALL_CONNECTIONS, &ConnectionManager::handleCloseAllConnections},
    {ID_CONNECTIONS_CLOSED, &ConnectionManager::handleLookupServicesShutdown},
    {ID_IGNORE_NEW_SERVERS, &ConnectionManager::handleIgnoreNewServers},
    {ID_ACCEPT_NEW_SERVERS, &ConnectionManager::handleAcceptNewServers},
};

// How often the shutdown thread rechecks whether connections_ has emptied; the whole wait is
// bounded by kShutdownPatience.
constexpr std::chrono::milliseconds kShutdownPoll{300};

// Sends a lookup control op, kRefresh or kStop, through the app event queue instead of calling the
// services directly.
void postLookupControl(int32_t op) {
    LookupStateControlEvent control;
    control.op = op;  // empty name: every service
    postAppEvent(ID_LOOKUP_STATE_CONTROL, control);
}

}  // namespace

// Uses the default FoundServerBounds.
ConnectionManager::ConnectionManager(Application& application, DriverSlot& driverSlot,
                                     const LookupServiceFactory& createLookupServices,
                                     LimitedLogLine& beforeLogin,
                                     RepeatLogLimiter::Clock::duration refusalInterval)
    : ConnectionManager(application, driverSlot, createLookupServices, beforeLogin, refusalInterval,
                        FoundServerBounds()) {}

ConnectionManager::ConnectionManager(Application& application, DriverSlot& driverSlot,
                                     const LookupServiceFactory& createLookupServices,
                                     LimitedLogLine& beforeLogin,
                                     RepeatLogLimiter::Clock::duration refusalInterval,
                                     const FoundServerBounds& bounds)
    : application_(application),
      driverSlot_(driverSlot),
      foundSlots_(bounds, refusalInterval),
      duplicates_(refusalInterval),
      beforeLogin_(beforeLogin) {
    const wxString caFile = application_.configGetString("/General/SSLCAFile", "");
    if (!caFile.empty()) {
        wxLogInfo("Using SSL CA File %s", caFile);
    }
    bindHandlers();
    // A null factory leaves lookupServices_ empty, so only servers that come in some other way
    // become connections.
    if (createLookupServices) {
        lookupServices_ = createLookupServices(application_);
    }
    // The period is in seconds, so 30 posts ID_AUTO_REFRESH_LOOKUP every 30 seconds; zero or less
    // turns periodic refresh off. A thread that fails to start only turns refresh off and is not
    // fatal.
    const int period = application_.configGetInt("/General/AutoRefreshLookupPeriod", 30);
    if (period > 0) {
        try {
            refreshThread_ =
                std::thread(&ConnectionManager::autoRefreshThreadRoutine, this, period);
        } catch (const std::system_error& error) {
            wxLogError("Periodic lookup refresh is off: its thread could not be started (%s)",
                       error.what());
        }
    } else {
        wxLogInfo("Periodic lookup refresh is off (/General/AutoRefreshLookupPeriod=%d)", period);
    }
}

ConnectionManager::~ConnectionManager() {
    // The shutdown thread joins the refresh thread itself: it ends before the refresh thread is
    // looked at here.
    if (shutdownThread_.joinable()) {
        shutdownThread_.join();
    }
    // Safe to call after the shutdown thread already stopped it: the second call finds the thread
    // not joinable.
    stopRefreshThread();
    unbindHandlers();
    for (auto& service : lookupServices_) {
        service->stop();
        service->unbindEvents();
    }
    lookupServices_.clear();
    // Clearing connections_ destroys every remaining Connection while mutex_ is held.
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.clear();
    forgetAllLocked();
}

void ConnectionManager::bindHandlers() {
    for (const Binding& binding : kBindings) {
        bindAppEvent(binding.id, binding.handler, this);
    }
    // Lets unbindHandlers run once only, since both the destructor and
    // handleLookupServicesShutdown call it.
    bound_ = true;
}

void ConnectionManager::unbindHandlers() {
    if (!bound_) {
        return;
    }
    for (const Binding& binding : kBindings) {
        unbindAppEvent(binding.id, binding.handler, this);
    }
    bound_ = false;
}

// Caller holds mutex_. Connections without an origin record are skipped. A serial is offered only
// once a connection has logged in, so a server still logging in can match only by address. The
// first match in map order is returned through known.
ServerMatch ConnectionManager::findKnownLocked(const ReportedServer& reported,
                                               const Connection*& known) const {
    for (const auto& entry : connections_) {
        const Connection& connection = *entry.second;
        const auto origin = origins_.find(entry.first);
        if (origin == origins_.end()) {
            continue;
        }
        const Transport& transport = connection.transport();
        const bool loggedIn = connection.loggedIn();
        const KnownServer server{origin->second.kind,
                                 origin->second.key,
                                 transport.getHost(),
                                 transport.getPort(),
                                 loggedIn,
                                 loggedIn ? connection.serverSerial() : wxString()};
        const ServerMatch match = matchReportedServer(reported, server);
        if (match != ServerMatch::none) {
            known = &connection;
            return match;
        }
    }
    return ServerMatch::none;
}

// Never returns 0: next 0 starts at 1, and after 65535 the id wraps to 0 and is bumped to 1.
// Example: next 65535 taken and 1 free gives 1.
uint16_t ConnectionManager::chooseId(uint16_t next, const std::function<bool(uint16_t)>& taken) {
    uint16_t id = next == 0 ? 1 : next;
    while (taken(id)) {
        id = static_cast<uint16_t>(id + 1);
        if (id == 0) {
            id = 1;
        }
    }
    return id;
}

void ConnectionManager::handleLookupStateChange(wxThreadEvent& event) {
    LookupStateChangePayload found;
    // A payload that fails to read, or one with no transport, is dropped.
    if (!readPayload(event, found, "LookupStateChangePayload") || !found.transport) {
        return;
    }
    // Dropping the last handle to a transport closes it and frees its TLS state.
    if (ignoreNewServers_ || stopping_) {
        return;
    }
    const ReportedServer reported{keyKindOf(found.key, *found.transport), found.key,
                                  found.transport->getHost(), found.transport->getPort()};
    // Filled by admit under the lock and reported after it is released.
    FoundServerSlots::Verdict verdict;
    wxString duplicate;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const Connection* known = nullptr;
        const ServerMatch match = findKnownLocked(reported, known);
        // The server is already connected at this address, so the report adds nothing.
        if (match == ServerMatch::address) {
            return;
        }
        if (match == ServerMatch::serial && isPeerAt(*known, reported.host)) {
            return;  // one server found by two lookups, under two names of one address
        }
        if (match == ServerMatch::serial) {
            // One server found by two lookups at two addresses, or a server that claims another's
            // serial: the log shows both addresses.
            duplicate = duplicateLine(reported, *known);
        } else if (reported.kind == LookupKeyKind::manualEntry) {
            // Manual entries bypass the found-server bounds and are not counted in foundSlots_.
            addConnectionLocked(std::move(found.transport), found.key, reported.kind, false);
            return;
        } else if (foundSlots_.admit(
                       reported.host, reported.port,
                       [this](uint16_t id) { return streamEndedLocked(id); }, verdict)) {
            addConnectionLocked(std::move(found.transport), found.key, reported.kind, true);
        }
    }
    // The duplicate line and the verdict are logged outside mutex_.
    if (!duplicate.empty()) {
        duplicates_.log(wxLOG_Warning, duplicate);
    }
    foundSlots_.report(verdict);
}

// Strips an IPv6 zone suffix from host before comparing, so "fe80::1%eth0" compares as "fe80::1".
// An empty peer address never matches.
bool ConnectionManager::isPeerAt(const Connection& connection, const wxString& host) {
    const wxString peer = connection.transport().getPeerIPAsString();
    return !peer.empty() && peer.CmpNoCase(host.BeforeFirst('%')) == 0;
}

wxString ConnectionManager::duplicateLine(const ReportedServer& reported, const Connection& known) {
    return wxString::Format(
        "Dropped the server found at %s:%d with the serial \"%s\": the server at %s:%d "
        "(connection %u) is known by that serial",
        reported.host, reported.port, reported.key, known.transport().getHost(),
        known.transport().getPort(), static_cast<unsigned>(known.id()));
}

LookupKeyKind ConnectionManager::keyKindOf(const wxString& key, Transport& transport) const {
    // A manual entry is checked first, since it is also a closed transport.
    if (isManualEntry(key, transport)) {
        return LookupKeyKind::manualEntry;
    }
    // A server that connected to us is known by its address; one the client dials without it
    // being on the user's list was named by a multicast DNS answer, which keys it by serial.
    return transport.isClosed() ? LookupKeyKind::serial : LookupKeyKind::connectBack;
}

bool ConnectionManager::streamEndedLocked(uint16_t id) const {
    const auto it = connections_.find(id);
    return it == connections_.end() || it->second->streamEnded();
}

// Caller holds mutex_. The id comes from nextId_, skipping taken ones, and nextId_ then moves past
// it. Example: with ids 1 and 2 live and nextId_ 3, the new id is 3 and nextId_ becomes 4, so
// freed low ids are not reused at once.
void ConnectionManager::addConnectionLocked(std::shared_ptr<Transport> transport,
                                            const wxString& key, LookupKeyKind kind, bool counted) {
    const uint16_t id = chooseId(
        nextId_, [this](uint16_t candidate) { return connections_.count(candidate) != 0; });
    // Read before the transport is moved into the Connection.
    const bool needsConnect = transport->isClosed();
    const wxString address = transport->getHost();
    auto connection =
        std::make_unique<Connection>(id, std::move(transport), key, application_, driverSlot_);
    Connection& created = *connection;
    connections_[id] = std::move(connection);
    origins_[id] = Origin{kind, key};
    if (counted) {
        // Counted servers get a slot, the before-login log limiter and a login deadline from the
        // bounds; uncounted ones get the manual queue budget.
        foundSlots_.add(id, address, created.transport().getPort());
        created.limitLogUntilLogin(beforeLogin_);
        created.setLoginDeadline(foundSlots_.bounds().loginDeadline);
    } else {
        created.setServerKind(QueueBudget::Kind::manual);
    }
    nextId_ = static_cast<uint16_t>(id + 1);
    // A thread that cannot be started fails the connection; it then closes itself.
    if (needsConnect) {
        created.startConnectThread();
    } else {
        // start runs under the connection's life-cycle mutex.
        std::lock_guard<std::mutex> lifeCycle(created.lifeCycleMutex());
        created.start();
    }
}

// Only a transport not yet connected can be a manual entry. The first ManualHubs entry that
// sameEntry matches to key decides alone: its parsed host (case-insensitive) and port must equal
// the transport's.
bool ConnectionManager::isManualEntry(const wxString& key, Transport& transport) const {
    if (!transport.isClosed()) {
        return false;  // it connected to us: a server connecting back
    }
    for (const wxString& entry :
         splitList(application_.configGetString("/Settings/ManualHubs", ""))) {
        if (!sameEntry(entry, key)) {
            continue;
        }
        HostPortEntry parsed;
        return parseListEntry(entry, parsed) && parsed.port == transport.getPort() &&
               parsed.host.CmpNoCase(transport.getHost()) == 0;
    }
    return false;
}

void ConnectionManager::settleFound(uint16_t id) {
    FoundServerSlots::Verdict verdict;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = connections_.find(id);
        // Only a server that has logged in (an "EVT" can claim any state for any id).
        if (it == connections_.end() || !it->second->loggedIn()) {
            return;
        }
        // The verdict is computed under mutex_ and reported once it is released.
        foundSlots_.settle(
            id, [this](uint16_t held) { return streamEndedLocked(held); }, verdict);
    }
    foundSlots_.report(verdict);
}

// Caller holds mutex_; keeps origins_ and foundSlots_ in step with connections_ after an erase.
void ConnectionManager::forgetLocked(uint16_t id) {
    origins_.erase(id);
    foundSlots_.forget(id);
}

void ConnectionManager::forgetAllLocked() {
    origins_.clear();
    foundSlots_.forgetAll();
}

void ConnectionManager::handleConnectionEvent(wxThreadEvent& event) {
    // Skipped so the event also reaches other handlers bound to this id.
    event.Skip();
    ConnectionEvent changed;
    if (!readPayload(event, changed, "ConnectionEvent")) {
        return;
    }
    // Any state other than closed only settles the slot, and only when the logged-in bit is set.
    if (changed.state != kStateClosed) {
        if ((changed.state & kStateLoggedInBit) != 0) {
            settleFound(changed.connectionId);
        }
        return;
    }
    std::unique_ptr<Connection> closed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // An unknown id, for example a second close event for the same connection, is ignored.
        auto it = connections_.find(changed.connectionId);
        if (it == connections_.end()) {
            return;
        }
        closed = std::move(it->second);
        connections_.erase(it);
        forgetLocked(changed.connectionId);
    }
    // Deleted outside the mutex: its destructor joins the connection's last threads.
    closed.reset();
}

void ConnectionManager::handleCloseHostPort(wxThreadEvent& event) {
    event.Skip();
    HostPortPayload target;
    if (!readPayload(event, target, "HostPortPayload")) {
        return;
    }
    wxString host = target.host;
    // Brackets around an IPv6 literal are removed first, so "[::1]" matches a transport whose host
    // is "::1".
    if (host.length() >= 2 && host.StartsWith("[") && host.EndsWith("]")) {
        host = host.Mid(1, host.length() - 2);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the first connection matching host and port gets a close request, and it is posted, not
    // run here.
    for (const auto& entry : connections_) {
        const Transport& transport = entry.second->transport();
        if (transport.getPort() == target.port && transport.getHost().CmpNoCase(host) == 0) {
            postAppEventInt(ID_CLOSE_CONNECTION, entry.first);
            return;
        }
    }
}

void ConnectionManager::handleCloseAllConnections(wxThreadEvent&) {
    // -1 stands for every connection, as the shutdown steps also use it.
    postAppEventInt(ID_CLOSE_CONNECTION, -1);
}

void ConnectionManager::handleIgnoreNewServers(wxThreadEvent& event) {
    event.Skip();
    ignoreNewServers_ = true;
}

void ConnectionManager::handleAcceptNewServers(wxThreadEvent& event) {
    event.Skip();
    ignoreNewServers_ = false;
}

void ConnectionManager::handleRefreshLookup(wxThreadEvent&) {
    // The counts of floods that have stopped: failing peers, servers refused past the bounds,
    // reports dropped for a server that has their serial elsewhere, lines of servers the log did
    // not take.
    beforeLogin_.flush();
    foundSlots_.flush();
    duplicates_.flush();
    ServerLogBudget::shared().reportRefused();
    // Counts are still flushed while stopping, but no new refresh is requested.
    if (!stopping_) {
        postLookupControl(LookupStateControlEvent::kRefresh);
    }
}

void ConnectionManager::autoRefreshThreadRoutine(int periodSeconds) {
    // refreshMutex_ is released while waiting. wait_for returns true only when refreshStop_ is
    // set, which ends the thread; a timeout posts one refresh.
    std::unique_lock<std::mutex> lock(refreshMutex_);
    for (;;) {
        if (refreshCondition_.wait_for(lock, std::chrono::seconds(periodSeconds),
                                       [this] { return refreshStop_; })) {
            return;
        }
        postAppEvent(ID_AUTO_REFRESH_LOOKUP);
    }
}

void ConnectionManager::handleShutdownRequest(wxThreadEvent&) {
    // Only an orderly exit stops the manager: an "EVT" posting this id at any other time would
    // leave a client whose later exit waits for a teardown that already ran.
    if (!application_.isShuttingDown()) {
        wxLogMessage("Ignoring a connection manager stop request outside an orderly exit");
        return;
    }
    // A second request (another exit while no client driver exists) finds the shutdown running.
    if (stopping_) {
        return;
    }
    // Set before the thread starts, so a second request returns early and
    // handleLookupServicesShutdown accepts the later teardown.
    stopping_ = true;
    try {
        shutdownThread_ = std::thread(&ConnectionManager::shutdownThreadRoutine, this);
    } catch (const std::system_error& error) {
        // No thread to wait with: the same steps without the wait. Connections still open when
        // the teardown comes are left to the end of the process (the teardown says how many).
        wxLogError("Connection manager shutdown thread could not be started (%s)", error.what());
        stopRefreshThread();
        postLookupControl(LookupStateControlEvent::kStop);
        postAppEventInt(ID_CLOSE_CONNECTION, -1);
        postAppEvent(ID_CONNECTIONS_CLOSED);
    }
}

void ConnectionManager::stopRefreshThread() {
    {
        std::lock_guard<std::mutex> lock(refreshMutex_);
        // Set under refreshMutex_ so the refresh thread cannot miss it between checking its
        // predicate and waiting.
        refreshStop_ = true;
    }
    refreshCondition_.notify_all();
    if (refreshThread_.joinable()) {
        refreshThread_.join();
    }
}

void ConnectionManager::shutdownThreadRoutine() {
    stopRefreshThread();
    postLookupControl(LookupStateControlEvent::kStop);
    postAppEventInt(ID_CLOSE_CONNECTION, -1);
    // Polls until connections_ is empty or the patience runs out; either way ID_CONNECTIONS_CLOSED
    // is posted, so the teardown always follows.
    const auto deadline = std::chrono::steady_clock::now() + kShutdownPatience;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (connections_.empty()) {
                break;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(kShutdownPoll);
    }
    postAppEvent(ID_CONNECTIONS_CLOSED);
}

void ConnectionManager::handleLookupServicesShutdown(wxThreadEvent&) {
    // Only the end of an orderly shutdown tears the lookups down; an "EVT" posting this id at any
    // other time must not delete services whose workers run.
    if (!stopping_) {
        wxLogMessage("Ignoring a lookup teardown request outside an orderly exit");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!connections_.empty()) {
            wxLogError("%zu connection(s) did not close in time; leaving them behind",
                       connections_.size());
            for (auto& entry : connections_) {
                // Deleting one would wait for its stuck threads: leave it to the process's end.
                static_cast<void>(entry.second.release());
            }
            connections_.clear();
            forgetAllLocked();
        }
    }
    // The manager's handlers and every service's events are unbound before any service is stopped
    // and deleted.
    unbindHandlers();
    for (auto& service : lookupServices_) {
        service->unbindEvents();
    }
    for (auto& service : lookupServices_) {
        service->stop();  // already stopped by the stop request; a no-op then
    }
    lookupServices_.clear();
    // The final step of the orderly shutdown.
    postAppEvent(ID_APP_SHUTDOWN);
}

// The message is moved out of the caller's object; false and no send when the id is unknown.
bool ConnectionManager::sendToConnection(uint16_t connectionId, Message& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = connections_.find(connectionId);
    if (it == connections_.end()) {
        return false;
    }
    it->second->sendMessage(std::move(message));
    return true;
}

// reader runs while mutex_ is held, so it must not call manager methods that lock mutex_, which is
// not recursive.
bool ConnectionManager::withConnection(uint16_t connectionId,
                                       const std::function<void(Connection&)>& reader) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = connections_.find(connectionId);
    if (it == connections_.end()) {
        return false;
    }
    reader(*it->second);
    return true;
}

// Returns foundSlots_'s logged-in count, under mutex_.
size_t ConnectionManager::foundServerCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return foundSlots_.loggedInCount();
}

// Returns foundSlots_'s logging-in count, under mutex_.
size_t ConnectionManager::foundLoginCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return foundSlots_.loggingInCount();
}

std::vector<uint16_t> ConnectionManager::connectionIds() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<uint16_t> ids;
    for (const auto& entry : connections_) {
        ids.push_back(entry.first);
    }
    return ids;
}

// Empty text when the id is unknown.
wxString ConnectionManager::getConnectionIPAsString(uint16_t connectionId) {
    wxString text;
    withConnection(connectionId,
                   [&text](Connection& c) { text = c.transport().getPeerIPAsString(); });
    return text;
}

// Empty text when the id is unknown.
wxString ConnectionManager::getSslPeerInfo(uint16_t connectionId) {
    wxString text;
    withConnection(connectionId, [&text](Connection& c) { text = c.transport().getSSLPeerInfo(); });
    return text;
}

}  // namespace kt
