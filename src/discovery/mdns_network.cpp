/*
 * Lists the machine's interfaces with getifaddrs, groups their IPv4 addresses into one MdnsLink
 * per interface index, and opens one multicast socket per IPv4 address other than 127.0.0.1. Each
 * socket gets a copy of its interface's link. mdnsLinksOf runs over the whole list first, so a
 * socket opened for one address of an interface also knows that interface's other addresses,
 * broadcasts and peers. SystemMdnsNetwork has no members; each call works only on its arguments
 * and the system's interface list.
 */
#include "discovery/mdns_network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <map>
#include <string>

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
    // TTL 1 keeps the query on the link, and loop 1 lets a responder on this host hear it.
    const unsigned char ttl = 1;
    const unsigned char loop = 1;
    setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);

    ip_mreq membership{};
    membership.imr_multiaddr.s_addr = htonl(kMdnsGroup);
    membership.imr_interface = address;
    // Without group membership on this interface the socket is dropped, and this address gets no
    // socket.
    if (setsockopt(fd.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
        return UniqueFd();
    }
    // Makes the query leave by the interface that owns `address` rather than by the default route.
    setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_IF, &address, sizeof address);

    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = 0;
    // Port 0 gives an ephemeral port, so responders answer by unicast to this port.
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        return UniqueFd();
    }
    const int flags = fcntl(fd.get(), F_GETFL);
    // A socket that cannot be made non-blocking is discarded too.
    if (flags < 0 || fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        return UniqueFd();
    }
    return fd;
}

uint32_t hostOrder(const sockaddr* address) {
    return ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
}

bool isIpv4(const sockaddr* address) {
    return address != nullptr && address->sa_family == AF_INET;
}

// The interface's index; an alias label such as "eth0:1" names its interface before the colon.
unsigned interfaceIndex(const char* label) {
    const std::string name(label);
    // A label without a colon is used whole, because find returns npos. if_nametoindex returns 0
    // for an unknown name, and callers skip that.
    return if_nametoindex(name.substr(0, name.find(':')).c_str());
}

}  // namespace

std::map<unsigned, MdnsLink> mdnsLinksOf(const ifaddrs* list) {
    std::map<unsigned, MdnsLink> links;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (!isIpv4(entry->ifa_addr) || entry->ifa_name == nullptr) {
            continue;
        }
        const unsigned index = interfaceIndex(entry->ifa_name);
        if (index == 0) {
            continue;
        }
        // operator[] creates the link on the interface's first address; later addresses and alias
        // labels with the same index add to it.
        MdnsLink& link = links[index];
        link.interfaceIndex = index;
        const uint32_t address = hostOrder(entry->ifa_addr);
        const uint32_t mask =
            isIpv4(entry->ifa_netmask) ? hostOrder(entry->ifa_netmask) : 0xFFFFFFFF;
        link.addAddress(address, mask);
        // ifa_broadaddr and ifa_dstaddr share their storage; the flags say which it is.
        if ((entry->ifa_flags & IFF_BROADCAST) != 0 && isIpv4(entry->ifa_broadaddr)) {
            const uint32_t broadcast = hostOrder(entry->ifa_broadaddr);
            if (broadcast != address) {
                link.addBroadcast(broadcast);
            }
        } else if ((entry->ifa_flags & IFF_POINTOPOINT) != 0 && isIpv4(entry->ifa_dstaddr)) {
            link.peers.push_back(hostOrder(entry->ifa_dstaddr));
        }
    }
    return links;
}

bool isMdnsInterfaceAddress(const sockaddr* address) {
    if (address == nullptr || address->sa_family != AF_INET) {
        return false;
    }
    const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(address);
    return ipv4->sin_addr.s_addr != htonl(INADDR_LOOPBACK);
}

bool SystemMdnsNetwork::openClientSockets(std::vector<MdnsSocket>& sockets) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return false;
    }
    // The links are built before any socket is opened and copied into each socket, so every socket
    // of one interface gets the same set.
    const std::map<unsigned, MdnsLink> links = mdnsLinksOf(list);
    for (const ifaddrs* entry = list; entry != nullptr && sockets.size() < kMaxSockets;
         entry = entry->ifa_next) {
        if (!isMdnsInterfaceAddress(entry->ifa_addr)) {
            continue;
        }
        MdnsSocket socket;
        socket.fd =
            openInterfaceSocket(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr);
        if (!socket.fd.valid()) {
            continue;
        }
        // An interface whose index cannot be found gets an empty link, from which no answer
        // counts.
        const auto link = links.find(entry->ifa_name ? interfaceIndex(entry->ifa_name) : 0);
        if (link != links.end()) {
            socket.link = link->second;
        }
        sockets.push_back(std::move(socket));
    }
    // The links were copied out of the list, so freeing it leaves nothing pointing into it. The
    // call returns true even when no socket could be opened.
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
