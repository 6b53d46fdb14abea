#include "discovery/mdns_network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>

#include "discovery/mdns_packet.h"

namespace kt {

namespace {

constexpr uint32_t kMdnsGroup = 0xE00000FB;  // 224.0.0.251

// One socket listening on the interface that owns `address`; invalid when it cannot be used.
UniqueFd openInterfaceSocket(in_addr address) {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
    if (!fd.valid()) {
        return fd;
    }
    // Best effort: a socket without them still works for a search.
    const int one = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    const unsigned char ttl = 1;
    const unsigned char loop = 1;
    setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);

    ip_mreq membership{};
    membership.imr_multiaddr.s_addr = htonl(kMdnsGroup);
    membership.imr_interface = address;
    if (setsockopt(fd.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
        return UniqueFd();
    }
    setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_IF, &address, sizeof address);

    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = 0;
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        return UniqueFd();
    }
    const int flags = fcntl(fd.get(), F_GETFL);
    if (flags < 0 || fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        return UniqueFd();
    }
    return fd;
}

}  // namespace

bool isMdnsInterfaceAddress(const sockaddr* address) {
    if (address == nullptr || address->sa_family != AF_INET) {
        return false;
    }
    const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(address);
    return ipv4->sin_addr.s_addr != htonl(INADDR_LOOPBACK);
}

bool SystemMdnsNetwork::openClientSockets(std::vector<UniqueFd>& sockets) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return false;
    }
    for (const ifaddrs* entry = list; entry != nullptr && sockets.size() < kMaxSockets;
         entry = entry->ifa_next) {
        if (!isMdnsInterfaceAddress(entry->ifa_addr)) {
            continue;
        }
        UniqueFd fd =
            openInterfaceSocket(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr);
        if (fd.valid()) {
            sockets.push_back(std::move(fd));
        }
    }
    freeifaddrs(list);
    return true;
}

// Every socket opened here is IPv4, so every query goes to the IPv4 group.
sockaddr_in SystemMdnsNetwork::queryDestination(int /*socket*/) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(kMdnsGroup);
    to.sin_port = htons(kMdnsPort);
    return to;
}

}  // namespace kt
