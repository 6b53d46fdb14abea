// Owns everything that connects the client to servers: the lookup services that find servers and
// one numbered Connection per server. Turns each reported server into a Connection (or drops the
// report when the server is already connected, new servers are ignored, the manager stops, or as
// many servers found by lookups as may be connected at once are), forgets connections once they
// have closed, refreshes the lookups periodically and carries the server link's share of the
// orderly shutdown.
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
#include <set>
#include <thread>
#include <vector>

#include "foundation/application.h"
#include "foundation/log/repeat_log_limiter.h"
#include "link/connection.h"
#include "link/link_log.h"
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

    // Servers found by lookups (multicast DNS answers, servers connecting back) connected at once,
    // over all lookups: far above any real site, and low enough that a flood of answers or of
    // connections costs a bounded number of threads and buffers. Further servers are refused
    // until some of these have closed. The manual list is the user's own: its servers are
    // neither counted nor refused.
    static constexpr size_t kMaxFoundServers = 64;

    // Main thread. `application` and `driverSlot` must outlive the manager. The lines of
    // connections to servers found by lookups go through `beforeLogin` until their server has
    // logged in (see link_log.h); it must outlive every connection, those left behind at the
    // exit included. Servers refused past the cap are logged at most once per `refusalInterval`.
    ConnectionManager(
        Application& application, DriverSlot& driverSlot,
        const LookupServiceFactory& createLookupServices,
        LimitedLogLine& beforeLogin = beforeLoginLog(),
        RepeatLogLimiter::Clock::duration refusalInterval = RepeatLogLimiter::kDefaultInterval);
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
    // How many of them serve servers found by lookups (counted against kMaxFoundServers).
    size_t foundServerCount();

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
    // Under the mutex: a connection already serves this key, or this host (any case) and port.
    bool isKnownLocked(const wxString& key, const Transport& transport) const;
    // A transport the manual lookup made for an entry of the user's server list: it is not yet
    // connected, its key is an entry of "/Settings/ManualHubs", and that entry names its host and
    // port. A lookup cannot pass another server off as one: it would have to be that server.
    bool isManualEntry(const wxString& key, Transport& transport) const;
    // Under the mutex: makes the connection for a reported server and starts it (`counted`:
    // found by a lookup, counted against kMaxFoundServers and its lines limited until login).
    void addConnectionLocked(std::shared_ptr<Transport> transport, const wxString& key,
                             bool counted);
    // Logs a refused server, at most once per interval (with the count since the last line);
    // the periodic refresh logs the count of refusals held back once the flood has stopped.
    void logRefusal(const Transport& transport, size_t connected);
    void autoRefreshThreadRoutine(int periodSeconds);
    // Ends the refresh thread and joins it. Main thread, or the shutdown thread while the main
    // thread does not join it.
    void stopRefreshThread();
    void shutdownThreadRoutine();

    Application& application_;
    DriverSlot& driverSlot_;
    std::mutex mutex_;
    std::map<uint16_t, std::unique_ptr<Connection>> connections_;
    std::set<uint16_t> foundByLookup_;  // the ids among them counted against kMaxFoundServers
    RepeatLogLimiter refusals_;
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
