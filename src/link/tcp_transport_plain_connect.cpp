// The plain connect: resolve, then try each address with a time limit.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wx/log.h>

#include <cerrno>
#include <chrono>

#include "link/socket_helpers.h"
#include "link/tcp_transport.h"

namespace kt {

namespace {

// Limit for each address's connect. With three addresses that all time out, tcpConnect can take
// about 21 seconds.
constexpr int kConnectTimeoutMs = 7000;

// Only the shape is checked: 17 characters with ':' at 2, 5, 8, 11 and 14, as in
// aa:bb:cc:dd:ee:ff. The other characters are not looked at.
bool isMacAddress(const wxString& host) {
    if (host.length() != 17) {
        return false;
    }
    for (size_t at : {2, 5, 8, 11, 14}) {
        if (host[at] != ':') {
            return false;
        }
    }
    return true;
}

// One address: the connected, blocking socket, or -1.
int connectOne(const addrinfo& address) {
    // SOCK_CLOEXEC keeps the descriptor out of child processes.
    const int fd =
        ::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC, address.ai_protocol);
    if (fd < 0) {
        return -1;
    }
    const int one = 1;
    // Non-blocking, so connect returns EINPROGRESS at once and the poll below can put a time limit
    // on it.
    bool ok = ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0 &&
              setNonBlocking(fd, true);
    if (ok && ::connect(fd, address.ai_addr, address.ai_addrlen) != 0) {
        ok = errno == EINPROGRESS;
        if (ok) {
            const auto deadline = SteadyClock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
            pollfd p{fd, POLLOUT, 0};
            int ready;
            // EINTR retries with only the time still left, so the limit holds across
            // interruptions.
            while ((ready = ::poll(&p, 1, remainingMs(deadline))) < 0 && errno == EINTR) {
            }
            int error = 0;
            socklen_t length = sizeof error;
            // poll only says the connect finished; SO_ERROR tells whether it succeeded. A timeout
            // (ready == 0) fails.
            ok = ready > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
                 error == 0;
        }
    }
    // Handed back in blocking mode, so recv and send on it wait.
    if (ok && setNonBlocking(fd, false)) {
        return fd;
    }
    ::close(fd);
    return -1;
}

}  // namespace

wxString TCPTransport::tcpConnect() {
    const wxString portText = wxString::Format("%d", getPort());
    wxString resolverError;
    addrinfo* list = nullptr;
    if (isMacAddress(getHost())) {
        wxLogMessage("Looking up server by MAC not yet supported on this platform");
        resolverError = "MAC error";
    } else {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        // The port text is digits, so AI_NUMERICSERV skips the service lookup. AI_ADDRCONFIG
        // leaves out address families that have no local address.
        hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
        const int result = ::getaddrinfo(getHost().utf8_str(), portText.utf8_str(), &hints, &list);
        if (result != 0) {
            resolverError = wxString::FromUTF8(::gai_strerror(result));
            list = nullptr;
        }
    }
    if (list == nullptr) {
        return wxString::Format("Error '%s' getaddrinfo failed for %s:%s", resolverError, getHost(),
                                portText);
    }

    int fd = -1;
    // Stops at the first address that connects, or as soon as closing_ is set.
    for (addrinfo* at = list; at != nullptr && fd < 0 && !closing_; at = at->ai_next) {
        fd = connectOne(*at);
    }
    ::freeaddrinfo(list);
    if (fd < 0) {
        return wxString::Format("Could not connect to %s:%d", getHost(), getPort());
    }
    // socket_ is set under the same lock a close takes, so either the close sees the socket or
    // this code sees closing_.
    std::lock_guard<std::mutex> lock(sessionMutex_);
    socket_ = fd;
    if (closing_) {
        ::shutdown(fd, SHUT_RDWR);  // a close() that came during the connect found no socket
    }
    return wxString();
}

}  // namespace kt
