/*
 * Parses the control commands' arguments by hand. isBlank and trimBlanks are the one trim.
 * parseDecimalPrefix reads a leading int with an overflow check, and parseHostPort splits off a
 * port with it. parseQualifiedAddress resolves "hostname.address" through the registry, or falls
 * back to the packed 64-bit number. isFarReachAddress checks only a relay address's shape. Only
 * findConnectionByHostname, reached through parseQualifiedAddress, reads shared state, inside
 * readServers.
 */
#include "control/command_parsers.h"

#include <limits>

#include "foundation/application.h"

namespace kt {

namespace {

// The connection of the first server whose reported hostname equals `name` without regard to
// case. Several servers may report the same name; the first one in registry order wins.
bool findConnectionByHostname(Application& app, const wxString& name, uint16_t& connectionId) {
    const wxString wanted = name.Lower();
    bool found = false;
    app.readServers([&](const ServerRegistry& registry) {
        for (const auto& entry : registry) {
            const wxString& hostname = entry.second.connection.hostname;
            // Names of another length are skipped before lowering them, which saves a copy per
            // server.
            if (hostname.length() == wanted.length() && hostname.Lower() == wanted) {
                connectionId = entry.second.connection.connectionId;
                found = true;
                // Leaves the callback, and with it the walk, at the first match.
                return;
            }
        }
    });
    return found;
}

}  // namespace

bool isBlank(wxUniChar c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

wxString trimBlanks(const wxString& text) {
    size_t begin = 0;
    size_t end = text.length();
    while (end > begin && isBlank(text[end - 1])) {
        --end;
    }
    while (begin < end && isBlank(text[begin])) {
        ++begin;
    }
    return text.substr(begin, end - begin);
}

bool parseNumericDeviceAddress(const wxString& text, uint32_t& address, uint16_t& connectionId) {
    wxULongLong_t number = 0;
    if (!text.ToULongLong(&number)) {
        return false;
    }
    // 4295032833 is 2^32 + 65537: address 65537, connection id 1.
    address = static_cast<uint32_t>(number & 0xFFFFFFFFu);
    connectionId = static_cast<uint16_t>((number >> 32) & 0xFFFFu);
    return true;
}

bool parseQualifiedAddress(Application& app, const wxString& text, uint32_t& address,
                           uint16_t& connectionId) {
    const int lastDot = text.Find('.', true);
    if (lastDot == wxNOT_FOUND) {
        return parseNumericDeviceAddress(text, address, connectionId);
    }
    unsigned long number = 0;
    // unsigned long may be 64 bits wide, so a value past uint32 is refused here rather than cut
    // off.
    if (!text.Mid(lastDot + 1).ToULong(&number) || number > std::numeric_limits<uint32_t>::max()) {
        return false;
    }
    uint16_t foundId = 0;
    // Everything before the last dot is the hostname, so "a.b.7" looks up "a.b" and address 7.
    if (!findConnectionByHostname(app, text.Left(lastDot), foundId)) {
        return false;
    }
    address = static_cast<uint32_t>(number);
    connectionId = foundId;
    return true;
}

bool parseDecimalPrefix(const wxString& text, int& value) {
    auto it = text.begin();
    while (it != text.end() && isBlank(*it)) {
        ++it;
    }
    bool negative = false;
    if (it != text.end() && (*it == '+' || *it == '-')) {
        negative = *it == '-';
        ++it;
    }
    long long magnitude = 0;
    bool anyDigit = false;
    for (; it != text.end() && *it >= '0' && *it <= '9'; ++it) {
        magnitude = magnitude * 10 + static_cast<long long>((*it).GetValue() - '0');
        anyDigit = true;
        // Max + 1 leaves room for -2147483648. Stopping as soon as the limit is passed keeps a
        // long run of digits from overflowing `magnitude`.
        if (magnitude > static_cast<long long>(std::numeric_limits<int>::max()) + 1) {
            return false;
        }
    }
    const long long signedValue = negative ? -magnitude : magnitude;
    if (!anyDigit || signedValue > std::numeric_limits<int>::max() ||
        signedValue < std::numeric_limits<int>::min()) {
        return false;
    }
    value = static_cast<int>(signedValue);
    return true;
}

bool parseHostPort(const wxString& text, wxString& host, int& port) {
    const wxString q = trimBlanks(text);
    wxString parsedHost = q;
    wxString portText;
    bool hasPort = false;
    const int firstBracket = q.Find(']');
    // "[::1]:8080": the bracket is at 4 and the last colon at 5, so a port follows. In "[::1]" the
    // last colon (2) comes before the bracket, so there is none.
    const int lastColon = q.Find(':', true);
    if (firstBracket != wxNOT_FOUND) {
        hasPort = lastColon != wxNOT_FOUND && lastColon > firstBracket;
    } else {
        // More than one colon is a bare IPv6 address, which has no port.
        hasPort = lastColon != wxNOT_FOUND && q.Find(':') == lastColon;
    }
    int parsedPort = kDefaultServerPort;
    if (hasPort) {
        // Brackets stay in the host: "[::1]:80" gives the host "[::1]".
        parsedHost = q.Left(lastColon);
        // Only the leading number counts, so "80x" gives port 80, while "x80" and "0" are refused.
        if (!parseDecimalPrefix(q.Mid(lastColon + 1), parsedPort) || parsedPort < 1 ||
            parsedPort > 65535) {
            return false;
        }
    }
    host = parsedHost;
    port = parsedPort;
    return true;
}

bool isFarReachAddress(const wxString& text) {
    const size_t length = text.length();
    // The shape alone is checked: one dash, no dot or colon, 21 to 29 characters long.
    return length >= 21 && length <= 29 && text.Find(':') == wxNOT_FOUND &&
           text.Find('.') == wxNOT_FOUND && text.Freq('-') == 1;
}

}  // namespace kt
