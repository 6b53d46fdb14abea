/*
 * Builds the PTR query that a search sends, and parses a response into one MdnsFoundServer.
 * parseMdnsPacket checks the header, skips the single question, and then walks the answer,
 * authority and additional sections record by record. handleMdnsRecord copies each A, AAAA, SRV
 * and TXT record it accepts into the same MdnsFoundServer, so a later record of a type replaces an
 * earlier one. Each read is first checked with fits against the packet size. The dial filters drop
 * refused addresses before they are stored.
 */
#include "discovery/mdns_packet.h"

#include <arpa/inet.h>

#include <cstring>

#include "discovery/mdns_dial_filter.h"

namespace kt {

namespace {

constexpr size_t kHeaderSize = 12;
constexpr size_t kRecordFixedSize = 10;  // TYPE, CLASS, TTL, RDLENGTH
constexpr int kMaxPointers = 16;
constexpr int kMaxNameSteps = 65;
constexpr size_t kQueryNameBufferSize = 32;

uint16_t readU16(const uint8_t* at) {
    // Network byte order: the bytes 0x14 0xE9 read as 5353.
    return static_cast<uint16_t>((at[0] << 8) | at[1]);
}

void appendU16(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value & 0xFF));
}

// True when `length` bytes start at `offset` inside a packet of `size` bytes, without overflow.
bool fits(size_t size, size_t offset, size_t length) {
    // Testing offset <= size first keeps size - offset from wrapping. Example: size 12, offset 10
    // and length 4 give 2 < 4, so the result is false.
    return offset <= size && size - offset >= length;
}

uint32_t readU32(const uint8_t* at) {
    return (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | at[3];
}

// Converts a well-formed address record into `text`; a conversion failure empties it.
void storeAddress(int family, const uint8_t* address, char (&text)[255]) {
    if (inet_ntop(family, address, text, sizeof text) == nullptr) {
        text[0] = '\0';
    }
}

void takeTxt(const uint8_t* data, uint16_t length, char (&txt)[38]) {
    if (length == 0) {
        return;
    }
    // Only the first character-string is taken. Example: data 3 'a' 'b' 'c' with length 4 gives
    // the key "abc". An empty record or an empty first string leaves the key as it was.
    const size_t stringLength = data[0];
    if (stringLength == 0) {
        return;
    }
    // A length byte pointing past the record's data makes the record malformed: ignore it.
    if (stringLength > static_cast<size_t>(length) - 1) {
        return;
    }
    // A longer string is cut to what the key holds.
    const size_t copied = stringLength < sizeof txt - 1 ? stringLength : sizeof txt - 1;
    std::memcpy(txt, data + 1, copied);
    txt[copied] = '\0';
}

}  // namespace

static_assert(sizeof(MdnsFoundServer) == 550, "one packet's record keeps its size");

void MdnsFoundServer::clear() {
    // Zeroes every text buffer and the port, so an empty field means no record of that type was
    // accepted.
    std::memset(this, 0, sizeof *this);
}

bool MdnsFoundServer::namesServer() const {
    return (ipv4Text[0] != '\0' || ipv6Text[0] != '\0') && port != 0;
}

std::string MdnsFoundServer::chooseAddress(bool preferIPv6) const {
    // Example: with both addresses and preferIPv6 false, IPv4 is chosen. With only IPv6, it is
    // chosen even when not preferred.
    if (preferIPv6 && ipv6Text[0] != '\0') {
        return ipv6Text;
    }
    if (ipv4Text[0] != '\0') {
        return ipv4Text;
    }
    return ipv6Text;
}

bool buildMdnsQuery(const std::string& serviceType, bool ownPortIs5353, std::vector<uint8_t>& out) {
    out.clear();
    if (serviceType.empty() || serviceType.size() > kMdnsMaxServiceTypeBytes) {
        return false;
    }
    std::string name = serviceType + ".local.";
    static_assert(kMdnsMaxServiceTypeBytes + sizeof ".local." <= kQueryNameBufferSize,
                  "the query name must fit its buffer");
    name.pop_back();  // the final "."

    // Header: ID 0, flags 0, one question and no records.
    std::vector<uint8_t> packet = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    size_t start = 0;
    // Example: "_ktusb._tcp" becomes the labels 6 "_ktusb", 4 "_tcp" and 5 "local", then the zero
    // root byte. An empty label, as in "a..b", or a label over 63 bytes fails the build.
    while (start <= name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos) {
            dot = name.size();
        }
        const size_t labelLength = dot - start;
        if (labelLength == 0 || labelLength > 63) {
            return false;
        }
        packet.push_back(static_cast<uint8_t>(labelLength));
        packet.insert(packet.end(), name.begin() + start, name.begin() + dot);
        start = dot + 1;
    }
    packet.push_back(0);
    appendU16(packet, kMdnsTypePtr);
    // Class IN. The top bit asks for a unicast reply and is set when the socket is not on port
    // 5353, because multicast answers go to 5353.
    appendU16(packet, ownPortIs5353 ? 0x0001 : 0x8001);
    out = std::move(packet);
    return true;
}

bool skipMdnsName(const uint8_t* packet, size_t size, size_t& offset) {
    size_t position = offset;
    size_t end = 0;
    bool jumped = false;
    int pointers = 0;
    // The step and pointer limits end names that loop through pointers. Example: a pointer to
    // itself fails on its 17th jump.
    for (int step = 0; step < kMaxNameSteps; ++step) {
        if (position >= size) {
            return false;
        }
        const uint8_t length = packet[position];
        if (length == 0) {
            // After a pointer, the name ends two bytes past the first pointer, not where the jumps
            // led.
            offset = jumped ? end : position + 1;
            return true;
        }
        if ((length & 0xC0) == 0xC0) {
            if (!fits(size, position, 2) || ++pointers > kMaxPointers) {
                return false;
            }
            // The low 14 bits are an offset from the start of the packet.
            const size_t target = readU16(packet + position) & 0x3FFF;
            if (target >= size) {
                return false;
            }
            if (!jumped) {
                end = position + 2;
                jumped = true;
            }
            position = target;
            continue;
        }
        if (!fits(size, position + 1, length)) {
            return false;
        }
        position += 1 + static_cast<size_t>(length);
    }
    return false;
}

void handleMdnsRecord(const uint8_t* packet, size_t size, uint16_t type, size_t dataOffset,
                      uint16_t length, MdnsFoundServer& found,
                      const std::vector<uint32_t>& linkBroadcasts) {
    if (!fits(size, dataOffset, length)) {
        return;
    }
    const uint8_t* data = packet + dataOffset;
    switch (type) {
        case kMdnsTypeA:
            // A refused address is dropped without a trace, and an address from an earlier
            // accepted A record stays.
            if (length == 4 && mdnsMayDialIpv4(readU32(data), linkBroadcasts)) {
                storeAddress(AF_INET, data, found.ipv4Text);
            }
            break;
        case kMdnsTypeAaaa:
            if (length == 16 && mdnsMayDialIpv6(data, linkBroadcasts)) {
                storeAddress(AF_INET6, data, found.ipv6Text);
            }
            break;
        case kMdnsTypeSrv:
            // Priority, weight, port, then the target name, which is not used. Shorter data
            // is malformed and leaves the port of an earlier record.
            if (length > 7) {
                found.port = readU16(data + 4);
            }
            break;
        case kMdnsTypeTxt:
            takeTxt(data, length, found.txt);
            break;
        default:
            break;
    }
}

size_t parseMdnsRecords(const uint8_t* packet, size_t size, size_t& offset, size_t count,
                        MdnsFoundServer& found, const std::vector<uint32_t>& linkBroadcasts) {
    size_t counted = 0;
    for (size_t i = 0; i < count; ++i) {
        // A name that cannot be skipped leaves the position where it was; the fixed fields are
        // then read from the name's bytes, which stays inside the packet.
        skipMdnsName(packet, size, offset);
        if (!fits(size, offset, kRecordFixedSize)) {
            break;
        }
        // TYPE is at +0, CLASS at +2, TTL at +4 and RDLENGTH at +8; class and TTL are not read.
        const uint16_t type = readU16(packet + offset);
        const uint16_t dataLength = readU16(packet + offset + 8);
        offset += kRecordFixedSize;
        // Data that runs past the packet is neither handled nor counted. The offset still
        // advances, so the next record fails the fixed-field check and the loop ends.
        if (fits(size, offset, dataLength)) {
            ++counted;
            handleMdnsRecord(packet, size, type, offset, dataLength, found, linkBroadcasts);
        }
        offset += dataLength;
    }
    return counted;
}

bool isMdnsResponse(const uint8_t* packet, size_t size) {
    if (packet == nullptr || size < kHeaderSize) {
        return false;
    }
    const uint16_t flags = readU16(packet + 2);
    const bool response = (flags & 0x8000) != 0;
    const unsigned opcode = (flags >> 11) & 0xF;
    const unsigned rcode = flags & 0xF;
    // Example: flags 0x8400 (a response, authoritative) pass. 0x0000 (a query) fails, and so does
    // any nonzero rcode.
    return response && opcode == 0 && rcode == 0;
}

bool parseMdnsPacket(const uint8_t* packet, size_t size, MdnsFoundServer& found,
                     const std::vector<uint32_t>& linkBroadcasts) {
    found.clear();
    if (!isMdnsResponse(packet, size)) {
        return false;
    }
    const uint16_t questions = readU16(packet + 4);
    const uint16_t answers = readU16(packet + 6);
    const uint16_t authorities = readU16(packet + 8);
    const uint16_t additionals = readU16(packet + 10);
    // A response with more than one question is rejected outright.
    if (questions > 1) {
        return false;
    }
    size_t offset = kHeaderSize;
    if (questions == 1) {
        if (!skipMdnsName(packet, size, offset)) {
            return false;
        }
        offset += 4;  // QTYPE, QCLASS; a short packet leaves nothing for the records
    }
    // Each section is read only when every record of the section before it fit. Example: with two
    // answers and the second cut short, the count is 1, so authorities and additionals are
    // skipped, but the first answer's data stays in `found`.
    if (parseMdnsRecords(packet, size, offset, answers, found, linkBroadcasts) == answers &&
        parseMdnsRecords(packet, size, offset, authorities, found, linkBroadcasts) == authorities) {
        parseMdnsRecords(packet, size, offset, additionals, found, linkBroadcasts);
    }
    // Whatever the records gave, the packet counts only when it named an address together with a
    // nonzero port.
    return found.namesServer();
}

}  // namespace kt
