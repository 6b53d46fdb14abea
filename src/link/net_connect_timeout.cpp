/*
 * Connects an mbedTLS socket context with a time limit. It resolves host and port, then walks the
 * address list, making a non-blocking socket for each address so that connect returns at once.
 * Sockets that cannot be made, and connects that fail at once, move on to the next address. The
 * first connect that succeeds or goes in progress ends the walk. On success the descriptor is put
 * back in blocking mode before it is returned.
 */
#include "link/net_connect_timeout.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>

#include "link/socket_helpers.h"

namespace kt {

namespace {

// Waits for a connect in progress. True when the socket became writable with no pending error.
bool finishConnect(int fd, uint32_t timeoutMs) {
    // The deadline is fixed once, so an EINTR retry waits only for what is left; with timeoutMs 0,
    // poll waits without limit (-1).
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const int wait = timeoutMs == 0 ? -1 : remainingMs(deadline);
        pollfd p{fd, POLLOUT, 0};
        const int ready = ::poll(&p, 1, wait);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // Zero means the deadline passed; negative means a poll error other than EINTR. Either way
        // the caller closes the socket.
        if (ready <= 0) {
            return false;
        }
        int error = 0;
        socklen_t length = sizeof error;
        // Writability alone does not mean success: a refused connect also reports POLLOUT, and
        // SO_ERROR tells the two apart.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
            return false;
        }
        return error <= 0;
    }
}

// Leaves -1 in the context, so a caller sees no descriptor after a failure.
void closeContext(mbedtls_net_context* ctx) {
    ::close(ctx->fd);
    ctx->fd = -1;
}

}  // namespace

int mbedtls_net_connect_timeout(mbedtls_net_context* ctx, const char* host, const char* port,
                                int proto, uint32_t timeoutMs) {
    // With SIGPIPE ignored, a write to a socket the peer has closed fails with EPIPE instead of
    // ending the process.
    std::signal(SIGPIPE, SIG_IGN);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = proto == MBEDTLS_NET_PROTO_UDP ? SOCK_DGRAM : SOCK_STREAM;
    hints.ai_protocol = proto == MBEDTLS_NET_PROTO_UDP ? IPPROTO_UDP : IPPROTO_TCP;
    addrinfo* list = nullptr;
    if (::getaddrinfo(host, port, &hints, &list) != 0 || list == nullptr) {
        return MBEDTLS_ERR_NET_UNKNOWN_HOST;
    }

    int ret = MBEDTLS_ERR_NET_UNKNOWN_HOST;
    for (addrinfo* at = list; at != nullptr; at = at->ai_next) {
        ctx->fd = ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
        if (ctx->fd < 0) {
            ret = MBEDTLS_ERR_NET_SOCKET_FAILED;
            continue;
        }
        if (!setNonBlocking(ctx->fd, true)) {
            closeContext(ctx);
            ret = MBEDTLS_ERR_NET_CONNECT_FAILED;
            break;
        }
        if (::connect(ctx->fd, at->ai_addr, at->ai_addrlen) == 0) {
            ret = 0;
            break;
        }
        if (errno != EINPROGRESS) {
            closeContext(ctx);
            ret = MBEDTLS_ERR_NET_CONNECT_FAILED;
            continue;
        }
        // A connect in progress settles the matter: no further address is tried.
        if (finishConnect(ctx->fd, timeoutMs)) {
            ret = 0;
        } else {
            closeContext(ctx);
            ret = MBEDTLS_ERR_NET_CONNECT_FAILED;
        }
        break;
    }
    ::freeaddrinfo(list);

    // The header promises a blocking descriptor; the non-blocking mode served only the timed
    // connect.
    if (ret == 0 && !setNonBlocking(ctx->fd, false)) {
        closeContext(ctx);
        ret = MBEDTLS_ERR_NET_CONNECT_FAILED;
    }
    return ret;
}

}  // namespace kt
