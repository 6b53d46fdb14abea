// The reverse-connection listeners: servers that the client cannot reach connect to the client
// instead. "Reverse" listens on a plain TCP port (/General/ReverseLookupPort, default 17600),
// "SSLReverse" on a TLS port (/General/SSLReverseLookupPort, default 17599). Every accepted
// connection becomes a TCPTransport that already holds the connected socket and is reported in
// ID_SERVER_FOUND, keyed by the peer's numeric address (upper case, "::FFFF:" removed).
//
// Lines that a peer can cause once per connection (a failed accept, a socket that cannot be set
// up, a failed TLS set-up) are logged at most once a minute with their count.
//
// TLS: the client handshake and the verification of the server's certificate run before the
// report, with a time limit, side by side on threads of their own (a bounded number at once, a
// few per address prefix and per peer address, an unfinished one giving way to a newcomer; see
// ReverseHandshakes) while the listener goes on accepting; a peer whose set-up failed is closed
// and never reported.
//
// Threads: construction, start, stop and refresh on the main thread (base class rules). One
// listener thread per running service; it only touches its sockets, the stop flag, the TLS
// set-ups and the event queue. A stop wakes the listener at once, ends the TLS set-ups under way
// and joins the listener.
// The owner stops the service and calls unbindEvents before deleting it; `app` must outlive the
// service and every transport it reports.
#pragma once

#include <netdb.h>
#include <wx/string.h>

#include <memory>
#include <mutex>
#include <string>

#include "discovery/lookup_service.h"
#include "discovery/reverse_lookup_service_handshake.h"
#include "foundation/log/repeat_log_limiter.h"
#include "foundation/unique_fd.h"
#include "link/tcp_transport.h"

namespace kt {

// What the application knows that its configuration accessors do not tell.
struct ReverseLookupOptions {
    // The "p" option: listen on the first IPv6 (dual-stack) address when there is one.
    bool preferIPv6 = false;
    // TLS listener: the longest time one peer's TLS set-up may take.
    int handshakeLimitMs = ReverseHandshakeLimits().timeLimitMs;
    // TLS listener: set-ups at once over all peers, for one address prefix, for one address.
    size_t maxHandshakes = ReverseHandshakeLimits().maxAtOnce;
    size_t maxHandshakesPerPrefix = ReverseHandshakeLimits().maxPerPrefix;
    size_t maxHandshakesPerAddress = ReverseHandshakeLimits().maxPerAddress;
};

// The key of a reverse connection: the numeric host text in upper case; when it starts with
// "::FFFF:" every "::FFFF:" is removed, so an IPv4 peer of a dual-stack socket is known by its
// plain IPv4 address.
wxString reversePeerKey(const wxString& numericHost);

class ReverseLookupService : public LookupService {
  public:
    // Stopped at construction: the creator starts it when enabledInConfiguration() says so.
    // `app` is never null.
    explicit ReverseLookupService(Application* app, ReverseLookupOptions options = {});
    // Joins TLS set-ups that a stop left behind (see ReverseHandshakes).
    ~ReverseLookupService() override;

    // Starts the listener thread when stopped; it reads the port at each start. A listener that
    // ended by itself still counts as running until a stop.
    void start() override;
    // Ends the listener (at once, also during a TLS handshake) and joins it.
    void stop() override;
    // Nothing: a listener needs no refresh.
    void refresh() override {}

    // /General/ReverseLookup (resp. /General/SSLReverseLookup), default false.
    bool enabledInConfiguration();

    // Names, keys and log texts of one listener (defined in the .cpp).
    struct Profile;

  protected:
    ReverseLookupService(Application* app, const Profile& profile, ReverseLookupOptions options);

  private:
    void lookupThreadRoutine();
    UniqueFd setupTCPServer();
    // `error`: the errno value of the last address's failed step, when none could be used.
    int bindFirstUsable(const addrinfo* list, std::string& portText, bool& ipv6, int& error);
    void serveSockets(int listenFd);
    // False when the listener must end.
    bool acceptOne(int listenFd);
    void handOver(int fd, const wxString& host, int port);
    // Sleeps about `ms`, returning early when a stop is asked.
    void pauseUnlessStopped(int ms);

    const Profile& profile_;
    ReverseLookupOptions options_;
    // The listening socket while the listener serves, so that a stop can wake its wait.
    std::mutex wakeMutex_;
    int listenFd_ = -1;
    ReverseHandshakes handshakes_;
    // Listener thread: failed accepts, and peers whose socket could not be set up. Peers can
    // cause both once per attempt, over and over: logged at most once a minute with a count.
    LimitedLogLine acceptErrors_;
    LimitedLogLine peerErrors_;
};

class SSLReverseLookupService : public ReverseLookupService {
  public:
    explicit SSLReverseLookupService(Application* app, ReverseLookupOptions options = {});
};

}  // namespace kt
