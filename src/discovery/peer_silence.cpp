#include "discovery/peer_silence.h"

// The kernel's own definition: the C library's struct tcp_info stops before the byte counts.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace kt {

bool peerHasSentNothing(int fd) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
        return false;
    }
    // A kernel older than the count (4.1) fills less.
    if (length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
        return false;
    }
    return info.tcpi_bytes_received == 0;
}

}  // namespace kt
