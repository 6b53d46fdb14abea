// The network side of a multicast DNS search: the sockets it listens on, the link each socket's
// query leaves by, and where its queries go. A search asks an MdnsNetwork for all of these, so
// that tests can run a whole search against a responder on loopback instead of the machine's
// interfaces.
//
// Threads: a search calls these on its worker thread; an implementation shared by two services
// must allow calls from both workers at once (SystemMdnsNetwork keeps no state).
#pragma once

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <map>
#include <vector>

#include "discovery/mdns_link.h"
#include "foundation/unique_fd.h"

namespace kt {

// One socket of a search and the link its query leaves by; answers count only from that link.
struct MdnsSocket {
    UniqueFd fd;
    MdnsLink link;
};

class MdnsNetwork {
  public:
    virtual ~MdnsNetwork() = default;

    // Opens the search's non-blocking UDP sockets into `sockets` (empty when none could be
    // opened). False when the interfaces' addresses could not be listed.
    virtual bool openClientSockets(std::vector<MdnsSocket>& sockets) = 0;

    // Where the query sent on `socket` goes. Answers count only from this port.
    virtual sockaddr_in queryDestination(int socket) = 0;
};

// One socket per IPv4 interface address except 127.0.0.1 (at most 32), each joined to
// 224.0.0.251 on its interface and bound to an ephemeral port, with its interface's addresses,
// masks and broadcast addresses as its link; queries go to 224.0.0.251:5353.
class SystemMdnsNetwork : public MdnsNetwork {
  public:
    static constexpr size_t kMaxSockets = 32;

    bool openClientSockets(std::vector<MdnsSocket>& sockets) override;
    sockaddr_in queryDestination(int socket) override;
};

// Every IPv4 address of the interfaces in `list` (getifaddrs), gathered into one link per
// interface index (an alias label such as "eth0:1" counts for its interface). A broadcast address
// equal to the address itself is not one: the C library reports an address added without a
// broadcast address so.
std::map<unsigned, MdnsLink> mdnsLinksOf(const ifaddrs* list);

// True for an interface address a search opens a socket on: IPv4 and not exactly 127.0.0.1.
bool isMdnsInterfaceAddress(const sockaddr* address);

}  // namespace kt
