// A TCP connect with a time limit that fills an mbedTLS socket context, for the TLS connect.
//
// Declared in namespace kt so that it can never collide with a function of that name in a later
// release of the library; call it qualified.
#pragma once

#include <mbedtls/net_sockets.h>

#include <cstdint>

namespace kt {

// Resolves `host` and `port` (any family) and connects `ctx` to the first address whose socket
// can be created; an address whose connect fails at once is skipped, but a connect in progress
// decides the outcome: it gets at most `timeoutMs` (0: no limit) to complete. Returns 0 with the
// descriptor in ctx->fd (blocking), or MBEDTLS_ERR_NET_UNKNOWN_HOST, MBEDTLS_ERR_NET_SOCKET_FAILED
// or MBEDTLS_ERR_NET_CONNECT_FAILED with ctx->fd -1. Ignores SIGPIPE for the process, as the
// library's own connect does. Any thread.
int mbedtls_net_connect_timeout(mbedtls_net_context* ctx, const char* host, const char* port,
                                int proto, uint32_t timeoutMs);

}  // namespace kt
