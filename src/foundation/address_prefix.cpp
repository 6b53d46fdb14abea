/*
 * Parses the host text first as IPv4, then as IPv6, with inet_pton, and cuts an address down to
 * its prefix text. Text that parses as neither is returned in lower case.
 */
#include "foundation/address_prefix.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace kt {

namespace {

wxString ipv4Prefix(const uint8_t* bytes) {
    return wxString::Format("%u.%u.%u.0/24", bytes[0], bytes[1], bytes[2]);
}

}  // namespace

wxString addressPrefix(const wxString& host) {
    const std::string text = host.BeforeFirst('%').utf8_string();
    in_addr ipv4{};
    if (::inet_pton(AF_INET, text.c_str(), &ipv4) == 1) {
        return ipv4Prefix(reinterpret_cast<const uint8_t*>(&ipv4));
    }
    in6_addr ipv6{};
    if (::inet_pton(AF_INET6, text.c_str(), &ipv6) != 1) {
        return host.Lower();
    }
    if (IN6_IS_ADDR_V4MAPPED(&ipv6)) {
        return ipv4Prefix(ipv6.s6_addr + 12);
    }
    // Zeroing bytes 6 to 15 keeps the first 48 bits, so fd00:1:2:3::9 prints as "fd00:1:2::"
    // before "/48" is appended.
    std::memset(ipv6.s6_addr + 6, 0, 10);
    char out[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, &ipv6, out, sizeof out);
    return wxString::FromUTF8(out) + "/48";
}

}  // namespace kt
