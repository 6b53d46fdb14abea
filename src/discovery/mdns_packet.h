// The multicast DNS messages of a server search: the PTR query the client sends, and the parser
// that pulls an address, a port and a TXT key out of one received packet.
//
// Every byte of a received packet is untrusted. The parser reads only inside [packet, packet +
// size), follows at most 16 compression pointers and 65 name steps, and ignores whatever it
// cannot use: a packet that is not a response, a malformed record (which leaves the record it
// would fill unchanged), and an address the client must not dial (mdns_dial_filter.h).
//
// All functions are pure and may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kt {

// Largest datagram a search receives; a longer one is cut to this size by the socket.
constexpr size_t kMdnsPacketBufferSize = 8192;
constexpr uint16_t kMdnsPort = 5353;
// A service type takes at most this many bytes, so that it fits with ".local." and a NUL into
// the 32-byte query name.
constexpr size_t kMdnsMaxServiceTypeBytes = 24;

// DNS record types the search uses.
enum MdnsRecordType : uint16_t {
    kMdnsTypeA = 1,
    kMdnsTypePtr = 12,
    kMdnsTypeTxt = 16,
    kMdnsTypeAaaa = 28,
    kMdnsTypeSrv = 33,
};

// What one received packet tells about a server; cleared before each packet. Each field holds
// the value of the last usable record of its kind in the packet.
struct MdnsFoundServer {
    char ipv4Text[255];  // numeric IPv4 text of the last A record, NUL-terminated
    char ipv6Text[255];  // numeric IPv6 text of the last AAAA record, NUL-terminated
    uint16_t port;       // port of the last SRV record, 0 when none
    char txt[38];        // first string of the last TXT record, at most 37 bytes, NUL-terminated

    void clear();
    // An address and a port: the packet names a server.
    bool namesServer() const;
    // The address to connect to: IPv6 when preferred and known, else IPv4 when known, else IPv6.
    std::string chooseAddress(bool preferIPv6) const;
};

// Builds the PTR query for `serviceType` + ".local." (UTF-8). QCLASS carries the unicast-response
// bit unless the sending socket's own port is 5353. Returns false, leaving `out` empty, when the
// type is empty, longer than kMdnsMaxServiceTypeBytes or has an empty or over-long label.
bool buildMdnsQuery(const std::string& serviceType, bool ownPortIs5353, std::vector<uint8_t>& out);

// Steps over the name at `offset`. On success `offset` is the position after the name (2 bytes
// after the first compression pointer when one was taken) and the result is true; on failure
// `offset` is unchanged and the result is false.
bool skipMdnsName(const uint8_t* packet, size_t size, size_t& offset);

// Takes one record's data (`length` bytes at `dataOffset`, which the caller has checked lie
// inside the packet) into `found` when its type is A, AAAA, SRV or TXT; other types, malformed
// records and addresses the client must not dial are ignored. `linkBroadcasts` (host byte order)
// are the broadcast addresses of the link the packet came from.
void handleMdnsRecord(const uint8_t* packet, size_t size, uint16_t type, size_t dataOffset,
                      uint16_t length, MdnsFoundServer& found,
                      const std::vector<uint32_t>& linkBroadcasts);

// Walks `count` records from `offset`, handing each whole one to handleMdnsRecord, and moves
// `offset` past them. Returns how many were whole; fewer than `count` means the section could not
// be read to its end. `offset` may end up beyond `size`; later calls treat that as no data.
size_t parseMdnsRecords(const uint8_t* packet, size_t size, size_t& offset, size_t count,
                        MdnsFoundServer& found, const std::vector<uint32_t>& linkBroadcasts);

// True when the header marks a standard response without error: QR set, OPCODE 0, RCODE 0.
// Anything else (a query another host sent, say) answers nothing and must be ignored.
bool isMdnsResponse(const uint8_t* packet, size_t size);

// Clears `found` and fills it from one response: the question is skipped, then the answer
// section is walked, the authority section only when the answers were whole, the additional
// section only when the authority records were. A packet that is not a response
// (isMdnsResponse), has more than one question, or whose question cannot be skipped, is ignored.
// Returns found.namesServer().
bool parseMdnsPacket(const uint8_t* packet, size_t size, MdnsFoundServer& found,
                     const std::vector<uint32_t>& linkBroadcasts = {});

}  // namespace kt
