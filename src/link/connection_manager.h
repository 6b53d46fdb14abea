// Owns everything that connects the client to servers: the lookup services that find servers and
// one numbered Connection per server. Turns each reported server into a Connection (or drops the
// report when the server is already connected (lookup_key_match.h), new servers are ignored, the
// manager stops, or the bounds on servers found by lookups are reached), forgets connections once
// they have closed, refreshes the lookups periodically and carries the server link's share of the
// orderly shutdown.
//
// Servers found by lookups (multicast DNS answers, servers connecting back) are bounded: the
// manager asks FoundServerSlots whether each may connect, and who gives way to it, and tells it
// when one logs in or closes. The manual list is the user's own: its servers are neither counted
// nor refused, and never taken for another server because of a serial.
//
// Threads: constructor, destructor and every handler on the main thread. The refresh and shutdown
// threads only sleep, look at the map's size under the mutex and post events. sendToConnection
// and the readers that go through withConnection may be called from any thread.
// Lock order: the manager's mutex, then a Connection's mutexes; no Connection code takes the
// manager's mutex.
#pragma once

#include <wx/event.h>
#include <wx/string.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/application.h"
#include "foundation/log/repeat_log_limiter.h"
#include "link/connection.h"
#include "link/found_server_slots.h"
#include "link/link_log.h"
#include "link/lookup_key_match.h"
#include "link/lookup_service_control.h"
#include "link/message.h"

namespace kt {

class DriverSlot;

class ConnectionManager : public wxEvtHandler {
  public:
    // Creates the lookup services in their order ("Bonjour", "Bonjour SSL", "Manual", "Reverse",
    // "SSLReverse"); each starts as its settings say. Supplied by whoever knows the services.
    using LookupServiceFactory =
        std::function<std::vector<std::unique_ptr<LookupServiceControl>>(Application&)>;

    // How long the shutdown waits for the connections to report Closed before it gives up on
    // them and tears down anyway (the connections' own shutdowns are bounded; this is the last
    // line against one that is not).
    static constexpr std::chrono::seconds kShutdownPatience{30};

    // The bounds on servers found by lookups (found_server_slots.h).
    static constexpr size_t kMaxFoundServers = FoundServerSlots::kMaxLoggedIn;
    static constexpr size_t kMaxFoundLogins = FoundServerSlots::kMaxLoggingIn;
    static constexpr size_t kMaxFoundPerPrefix = FoundServerSlots::kMaxPerPrefix;
    static constexpr std::chrono::milliseconds kFoundLoginDeadline =
        FoundServerSlots::kLoginDeadline;
    using FoundServerBounds = FoundServerSlots::Bounds;

    // Main thread. `application` and `driverSlot` must outlive the manager. The lines of
    // connections to servers found by lookups go through `beforeLogin` until their server has
    // logged in (see link_log.h); it must outlive every connection, those left behind at the
    // exit included. Servers refused past the bounds, or dropped as a duplicate of a server at
    // another address, are logged at most once per `refusalInterval` each.
    ConnectionManager(
        Application& application, DriverSlot& driverSlot,
        const LookupServiceFactory& createLookupServices,
        LimitedLogLine& beforeLogin = beforeLoginLog(),
        RepeatLogLimiter::Clock::duration refusalInterval = RepeatLogLimiter::kDefaultInterval);
    // The same with other bounds on the servers found by lookups.
    ConnectionManager(Application& application, DriverSlot& driverSlot,
                      const LookupServiceFactory& createLookupServices, LimitedLogLine& beforeLogin,
                      RepeatLogLimiter::Clock::duration refusalInterval,
                      const FoundServerBounds& bounds);
    ~ConnectionManager() override;
    ConnectionManager(const ConnectionManager&) = delete;
    ConnectionManager& operator=(const ConnectionManager&) = delete;

    // The id for a new connection: `next` (0 counts as 1), or the first after it, wrapping from
    // 65535 to 1, that `taken` does not claim. Some id must be free.
    static uint16_t chooseId(uint16_t next, const std::function<bool(uint16_t)>& taken);

    // Any thread: queues `message` for the connection with that id. False (the message stays
    // with the caller) when no connection has that id.
    bool sendToConnection(uint16_t connectionId, Message& message);

    // The peer address text of that connection's transport; empty when no connection has the id.
    wxString getConnectionIPAsString(uint16_t connectionId);
    wxString getSslPeerInfo(uint16_t connectionId);

    // Runs `reader` on the connection with that id under the manager's mutex; false when there
    // is none. The reader must not take the manager's mutex or wait for the main thread.
    bool withConnection(uint16_t connectionId, const std::function<void(Connection&)>& reader);
    // The ids of the live connections, in ascending order.
    std::vector<uint16_t> connectionIds();
    // How many of them serve servers found by lookups that have logged in (counted against
    // kMaxFoundServers), and how many such servers are still logging in.
    size_t foundServerCount();
    size_t foundLoginCount();

    // Handlers (main thread).
    void handleLookupStateChange(wxThreadEvent& event);
    void handleCloseHostPort(wxThreadEvent& event);
    void handleConnectionEvent(wxThreadEvent& event);
    void handleShutdownRequest(wxThreadEvent& event);
    void handleRefreshLookup(wxThreadEvent& event);
    void handleCloseAllConnections(wxThreadEvent& event);
    void handleLookupServicesShutdown(wxThreadEvent& event);
    void handleIgnoreNewServers(wxThreadEvent& event);
    void handleAcceptNewServers(wxThreadEvent& event);

  private:
    void bindHandlers();
    void unbindHandlers();
    // Under the mutex: the connection that already serves the reported server, and how it matched
    // (lookup_key_match.h).
    ServerMatch findKnownLocked(const ReportedServer& reported, const Connection*& known) const;
    // A transport the manual lookup made for an entry of the user's server list: it is not yet
    // connected, its key is an entry of "/Settings/ManualHubs", and that entry names its host and
    // port. A lookup cannot pass another server off as one: it would have to be that server.
    bool isManualEntry(const wxString& key, Transport& transport) const;
    LookupKeyKind keyKindOf(const wxString& key, Transport& transport) const;
    // Whether the connection's peer is at `host` (a numeric address), whatever name it was
    // reached by.
    static bool isPeerAt(const Connection& connection, const wxString& host);
    // The line for a report dropped as the duplicate of a server at another address.
    static wxString duplicateLine(const ReportedServer& reported, const Connection& known);
    // Under the mutex: whether the stream of that connection has ended (no connection: it has).
    bool streamEndedLocked(uint16_t id) const;
    // Under the mutex: makes the connection for a reported server and starts it (`counted`:
    // found by a lookup, counted against the bounds, its lines limited and its login timed).
    void addConnectionLocked(std::shared_ptr<Transport> transport, const wxString& key,
                             LookupKeyKind kind, bool counted);
    // A found server that has logged in takes its place among the logged-in ones, or is closed
    // when they are all taken.
    void settleFound(uint16_t id);
    // Under the mutex: forgets what was kept about a connection that has closed, or about all.
    void forgetLocked(uint16_t id);
    void forgetAllLocked();
    void autoRefreshThreadRoutine(int periodSeconds);
    // Ends the refresh thread and joins it. Main thread, or the shutdown thread while the main
    // thread does not join it.
    void stopRefreshThread();
    void shutdownThreadRoutine();

    Application& application_;
    DriverSlot& driverSlot_;
    std::mutex mutex_;
    std::map<uint16_t, std::unique_ptr<Connection>> connections_;
    // What each connection was found by.
    struct Origin {
        LookupKeyKind kind;
        wxString key;
    };
    std::map<uint16_t, Origin> origins_;
    FoundServerSlots foundSlots_;  // under the mutex, but for its report() and flush()
    LimitedLogLine duplicates_;    // reports dropped for a server with their serial elsewhere
    LimitedLogLine& beforeLogin_;
    uint16_t nextId_ = 1;
    std::vector<std::unique_ptr<LookupServiceControl>> lookupServices_;
    bool ignoreNewServers_ = false;
    bool stopping_ = false;  // main thread: the shutdown has begun
    bool bound_ = false;

    std::mutex refreshMutex_;
    std::condition_variable refreshCondition_;
    bool refreshStop_ = false;
    std::thread refreshThread_;
    std::thread shutdownThread_;
};

}  // namespace kt
