#include "discovery/reverse_lookup_service.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wx/log.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace kt {

// What tells the two listeners apart: names, keys and log texts.
struct ReverseLookupService::Profile {
    const char* name;
    const char* description;
    const char* enableKey;
    const char* portKey;
    int defaultPort;
    bool useTls;
    const char* resolveFailed;
    const char* initFailed;
    const char* listening;
    const char* waitFailed;
    const char* acceptFailed;
    const char* peerNameFailed;
    const char* noDelayFailed;
    const char* stopped;
};

namespace {

const ReverseLookupService::Profile kPlain{
    "Reverse",
    "Reverse Lookup",
    "/General/ReverseLookup",
    "/General/ReverseLookupPort",
    17600,
    false,
    "Error '%s' trying to getaddrinfo for reverse socket server",
    "Failed to initialize the ReverseLookupService",
    "ReverseLookupService listening on port %s %s",
    "Error selecting server socket, error",
    "Error %d for reverse socket accept",
    "Error '%s' getting bound port info",
    "Error %d setting TCP_NODELAY for client, %s",
    "ReverseLookupService stopped",
};

const ReverseLookupService::Profile kTls{
    "SSLReverse",
    "SSL Reverse Lookup",
    "/General/SSLReverseLookup",
    "/General/SSLReverseLookupPort",
    17599,
    true,
    "Error '%s' trying to getaddrinfo for SSL reverse socket server",
    "Failed to initialize the SSLReverseLookupService",
    "SSLReverseLookupService listening on port %s %s",
    "Error selecting SSL server socket, error",
    "Error %d for SSL reverse socket accept",
    "Error '%s' getting SSL bound port info",
    "Error %d setting TCP_NODELAY for SSL client, %s",
    "SSLReverseLookupService stopped",
};

constexpr int kWaitStepMs = 1000;
// The kernel's own cap (net.core.somaxconn). A crowd of peers connecting at once must find
// room in the queue: the listener accepts them at once (and closes those beyond its bounds at
// once), while a connection that finds the queue full waits for the kernel's retries, seconds
// apart, so a real server among such a crowd would wait as long.
constexpr int kBacklog = SOMAXCONN;
// After running out of descriptors or memory the pending connection stays queued: wait a little
// instead of spinning on it.
constexpr int kResourcePauseMs = 1000;

enum class AcceptOutcome { kRetry, kSkip, kPause, kEnd };

// accept() failures: most concern one connection only (the peer went away, a network error the
// kernel passes on) or are passing shortages; only a socket that is no longer usable ends it.
AcceptOutcome classifyAcceptError(int error) {
    switch (error) {
        case EINTR:
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
            return AcceptOutcome::kRetry;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            return AcceptOutcome::kPause;
        case EBADF:
        case EINVAL:
        case ENOTSOCK:
        case EOPNOTSUPP:
        case EFAULT:
            return AcceptOutcome::kEnd;
        default:  // ECONNABORTED, EPROTO, EPERM, ENETDOWN, EHOSTUNREACH, ...
            return AcceptOutcome::kSkip;
    }
}

bool setIntOption(int fd, int level, int option, int value) {
    return ::setsockopt(fd, level, option, &value, sizeof value) == 0;
}

}  // namespace

wxString reversePeerKey(const wxString& numericHost) {
    wxString key = numericHost.Upper();
    if (key.StartsWith("::FFFF:")) {
        key.Replace("::FFFF:", "", true);
    }
    return key;
}

ReverseLookupService::ReverseLookupService(Application* app, ReverseLookupOptions options)
    : ReverseLookupService(app, kPlain, options) {}

ReverseLookupService::ReverseLookupService(Application* app, const Profile& profile,
                                           ReverseLookupOptions options)
    : LookupService(app, profile.name, profile.description),
      profile_(profile),
      options_(options),
      handshakes_(
          ReverseHandshakeLimits{options.handshakeLimitMs, options.maxHandshakes,
                                 options.maxHandshakesPerPrefix, options.maxHandshakesPerAddress},
          [this](std::shared_ptr<TCPTransport> transport, const wxString& host) {
              postStateChange(std::move(transport), host);
          }) {}

ReverseLookupService::~ReverseLookupService() = default;

SSLReverseLookupService::SSLReverseLookupService(Application* app, ReverseLookupOptions options)
    : ReverseLookupService(app, kTls, options) {}

bool ReverseLookupService::enabledInConfiguration() {
    return app->configGetBool(profile_.enableKey, false);
}

void ReverseLookupService::start() {
    startWorker([this] { lookupThreadRoutine(); });
}

void ReverseLookupService::stop() {
    if (isStopped()) {
        return;
    }
    // Wake the listener now rather than at the end of its one-second wait; it then ends the TLS
    // set-ups under way.
    stopRequested = 1;
    {
        std::lock_guard<std::mutex> lock(wakeMutex_);
        if (listenFd_ >= 0) {
            ::shutdown(listenFd_, SHUT_RDWR);
        }
    }
    stopWorker();
}

void ReverseLookupService::lookupThreadRoutine() {
    UniqueFd listener = setupTCPServer();
    if (!listener.valid()) {
        return;  // said why
    }
    serveSockets(listener.get());
    handshakes_.stopAll();
    {
        std::lock_guard<std::mutex> lock(wakeMutex_);
        listenFd_ = -1;
    }
    ::shutdown(listener.get(), SHUT_RDWR);
    listener.reset();
    wxLogInfo("%s", profile_.stopped);
}

// The listening socket on the first usable passive address, or none.
UniqueFd ReverseLookupService::setupTCPServer() {
    const int port = app->configGetInt(profile_.portKey, profile_.defaultPort);
    // A port outside 1..65535 gets no service text, like 0: the resolver would otherwise cut it
    // to 16 bits and listen on some other port.
    const std::string portText = std::to_string(port);
    const char* service = port > 0 && port <= 65535 ? portText.c_str() : nullptr;

    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE | AI_ADDRCONFIG | AI_NUMERICSERV;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    const int result = ::getaddrinfo(nullptr, service, &hints, &list);
    if (result != 0) {
        wxLogInfo(profile_.resolveFailed, wxString::FromUTF8(::gai_strerror(result)));
        wxLogError("%s: no address to listen on for port %d", profile_.initFailed, port);
        return UniqueFd();
    }

    std::string boundPort;
    bool ipv6 = false;
    int error = 0;
    UniqueFd listener(bindFirstUsable(list, boundPort, ipv6, error));
    ::freeaddrinfo(list);
    if (listener.valid()) {
        wxLogInfo(profile_.listening, wxString::FromUTF8(boundPort),
                  ipv6 ? "(IPv6 dual-stack)" : "");
    } else {
        wxLogError("%s: it cannot listen on port %d, error %d (%s)", profile_.initFailed, port,
                   error, wxString::FromUTF8(std::strerror(error)));
    }
    return listener;
}

int ReverseLookupService::bindFirstUsable(const addrinfo* list, std::string& portText, bool& ipv6,
                                          int& error) {
    const addrinfo* first = list;
    if (options_.preferIPv6) {
        for (const addrinfo* at = list; at != nullptr; at = at->ai_next) {
            if (at->ai_family == AF_INET6) {
                first = at;
                break;
            }
        }
    }
    for (const addrinfo* at = first; at != nullptr; at = at->ai_next) {
        // Non-blocking: a connection that went away between the wait and accept() must not
        // leave the listener blocked in accept().
        UniqueFd fd(::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                             at->ai_protocol));
        if (!fd.valid()) {
            error = errno;
            continue;
        }
        // One IPv6 socket serves IPv4 peers too.
        if (at->ai_family != AF_INET && !setIntOption(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, 0)) {
            error = errno;
            continue;
        }
        sockaddr_storage bound{};
        socklen_t length = sizeof bound;
        char port[32] = {};
        if (!setIntOption(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1) ||
            ::bind(fd.get(), at->ai_addr, at->ai_addrlen) != 0 ||
            ::listen(fd.get(), kBacklog) != 0 ||
            ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0 ||
            ::getnameinfo(reinterpret_cast<sockaddr*>(&bound), length, nullptr, 0, port,
                          sizeof port, NI_NUMERICSERV) != 0) {
            error = errno != 0 ? errno : EINVAL;
            continue;
        }
        portText = port;
        ipv6 = bound.ss_family == AF_INET6;
        return fd.release();
    }
    return -1;
}

void ReverseLookupService::serveSockets(int listenFd) {
    {
        std::lock_guard<std::mutex> lock(wakeMutex_);
        listenFd_ = listenFd;
    }
    while (!shouldStop()) {
        pollfd wait{listenFd, POLLIN, 0};
        const int ready = ::poll(&wait, 1, handshakes_.msUntilSweep(kWaitStepMs));
        handshakes_.sweep();
        acceptErrors_.flush();
        peerErrors_.flush();
        if (ready < 0 && errno != EINTR) {
            wxLogError("%s", profile_.waitFailed);
            break;
        }
        if (ready <= 0 || shouldStop()) {
            continue;
        }
        if (!acceptOne(listenFd)) {
            break;
        }
    }
}

bool ReverseLookupService::acceptOne(int listenFd) {
    sockaddr_storage peer{};  // 128 bytes
    socklen_t peerLength = sizeof peer;
    const int fd =
        ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        const AcceptOutcome outcome = classifyAcceptError(error);
        if (outcome == AcceptOutcome::kRetry || shouldStop()) {
            return true;  // the loop tests the flag
        }
        acceptErrors_.log(wxLOG_Error, wxString::Format(profile_.acceptFailed, error));
        if (outcome == AcceptOutcome::kPause) {
            pauseUnlessStopped(kResourcePauseMs);
        }
        return outcome != AcceptOutcome::kEnd;
    }

    UniqueFd accepted(fd);
    char host[255] = {};
    char port[32] = {};
    const int result =
        ::getnameinfo(reinterpret_cast<sockaddr*>(&peer), peerLength, host, sizeof host, port,
                      sizeof port, NI_NUMERICHOST | NI_NUMERICSERV);
    if (result != 0) {
        peerErrors_.log(wxLOG_Info, wxString::Format(profile_.peerNameFailed,
                                                     wxString::FromUTF8(::gai_strerror(result))));
        return true;
    }
    if (!setIntOption(accepted.get(), IPPROTO_TCP, TCP_NODELAY, 1)) {
        const int error = errno;
        peerErrors_.log(wxLOG_Info, wxString::Format(profile_.noDelayFailed, error,
                                                     wxString::FromUTF8(std::strerror(error))));
        return true;
    }
    handOver(accepted.release(), reversePeerKey(wxString::FromUTF8(host)), std::atoi(port));
    return true;
}

void ReverseLookupService::handOver(int fd, const wxString& host, int port) {
    if (profile_.useTls) {
        // Reported by the set-up once it succeeded; failed, late or stopped: never a connection.
        handshakes_.begin(fd, *app, host, port);
        return;
    }
    postStateChange(std::make_shared<TCPTransport>(fd, *app, host, port, false), host);
}

void ReverseLookupService::pauseUnlessStopped(int ms) {
    constexpr int kStepMs = 50;
    for (int waited = 0; waited < ms && !shouldStop(); waited += kStepMs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kStepMs));
        handshakes_.sweep();  // the set-ups' time limits hold meanwhile
    }
}

}  // namespace kt
