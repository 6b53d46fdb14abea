// The device-address, host-and-port, relay-address and number parsers of the control commands.
#include "control/command_parsers.h"

#include <gtest/gtest.h>

#include "control_test_support.h"
#include "memory_application.h"

namespace kt {
namespace {

using test::BareIPCServer;
using test::RegistryApplication;

// One parse case: the input text, whether it parses, and the two outputs expected when it does.
struct AddressCase {
    const char* text;
    bool valid;
    uint32_t address;
    uint16_t connectionId;
};

// These sentinels are stored in both outputs before each call. A failed parse must leave both
// unchanged, so a false return never writes half a result.
constexpr uint32_t kUnsetAddress = 0xDEADBEEF;
constexpr uint16_t kUnsetConnection = 0xBEEF;

TEST(ParseQualifiedAddressTest, ResolvesHostnamesAndSplitsSixtyFourBitNumbers) {
    RegistryApplication app;
    app.addServer(1, "My.NAS.local");
    app.addServer(2, "nas");
    // "nas.local.7" fails because splitting at the last dot gives "nas.local", which matches
    // neither server name whole; "my.nas.7" fails the same way. A leading blank breaks the
    // hostname form but not the numeric form. 4294967410 is 2^32 + 114, so it gives connection 1
    // and address 114. 18446744073709551615 has all 64 bits set: the low 32 give 4294967295, bits
    // 32 to 47 give 65535, and the top 16 are dropped.
    const AddressCase cases[] = {
        // The hostname part: split at the last dot, matched whole without regard to case.
        {"nas.114", true, 114, 2},
        {"NAS.114", true, 114, 2},
        {"my.nas.local.7", true, 7, 1},
        {"MY.NAS.LOCAL.4294967295", true, 4294967295u, 1},
        {"nas.+5", true, 5, 2},
        {"nas.4294967296", false, 0, 0},
        {"nas.x", false, 0, 0},
        {"nas.", false, 0, 0},
        {"nas.7 ", false, 0, 0},
        {"nas.0x10", false, 0, 0},
        {"nas.7.", false, 0, 0},
        {" nas.7", false, 0, 0},
        {"nas.local.7", false, 0, 0},
        {"my.nas.7", false, 0, 0},
        {"other.7", false, 0, 0},
        // One 64-bit number: connection id in bits 32-47, bits 48-63 dropped.
        {"4294967410", true, 114, 1},
        {"114", true, 114, 0},
        {"0", true, 0, 0},
        {" +114", true, 114, 0},
        {"281496451547145", true, 9, 5},  // 2^48 + 5 * 2^32 + 9
        {"18446744073709551615", true, 4294967295u, 65535},
        {"18446744073709551616", false, 0, 0},
        {"114 ", false, 0, 0},
        {"12abc", false, 0, 0},
        {"0x10", false, 0, 0},
        {"abc", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const AddressCase& c : cases) {
        SCOPED_TRACE(c.text);
        uint32_t address = kUnsetAddress;
        uint16_t connectionId = kUnsetConnection;
        // The return value says whether the text parsed. Only on success are the two outputs
        // written.
        EXPECT_EQ(parseQualifiedAddress(app, c.text, address, connectionId), c.valid);
        EXPECT_EQ(address, c.valid ? c.address : kUnsetAddress);
        EXPECT_EQ(connectionId, c.valid ? c.connectionId : kUnsetConnection);
    }
}

// Names are looked up in the registry on every call, not remembered. "nas.1" fails until a server
// named nas is listed, then resolves to that server's connection id, 9.
TEST(ParseQualifiedAddressTest, ANameResolvesOnlyWhileItsServerIsListed) {
    RegistryApplication app;
    uint32_t address = 0;
    uint16_t connectionId = 0;
    EXPECT_FALSE(parseQualifiedAddress(app, "nas.1", address, connectionId));
    app.addServer(9, "nas");
    EXPECT_TRUE(parseQualifiedAddress(app, "nas.1", address, connectionId));
    EXPECT_EQ(connectionId, 9);
}

struct HostPortCase {
    const char* text;
    bool valid;
    const char* host;
    int port;
};

// Port 17602 is used whenever no port is given, and the whole text is trimmed first. A bracketed
// IPv6 host keeps its brackets; a bare IPv6 literal is taken whole as the host. The port is read
// from its leading decimal digits, ignoring the rest (as in "12x"), and must fall between 1 and
// 65535. An empty host is accepted.
TEST(ParseHostPortTest, SplitsHostAndPortInEveryForm) {
    const HostPortCase cases[] = {
        {"host", true, "host", 17602},
        {"  host:7575 \n", true, "host", 7575},
        {"10.0.0.5:80", true, "10.0.0.5", 80},
        {"[fe80::1]:7575", true, "[fe80::1]", 7575},
        {"[fe80::1]", true, "[fe80::1]", 17602},
        {"fe80::1", true, "fe80::1", 17602},
        {"::1", true, "::1", 17602},
        {"host:12x", true, "host", 12},
        {"host: 80", true, "host", 80},
        {"host:+80", true, "host", 80},
        {"host:1", true, "host", 1},
        {"host:65535", true, "host", 65535},
        {":7575", true, "", 7575},
        {"", true, "", 17602},
        // A port that is missing, not a number or not a TCP port.
        {"host:", false, "", 0},
        {"host:abc", false, "", 0},
        {"host:0", false, "", 0},
        {"host:-1", false, "", 0},
        {"host:65536", false, "", 0},
        {"host:99999999999999999999", false, "", 0},
        {"[fe80::1]:", false, "", 0},
        {"[fe80::1]:x", false, "", 0},
    };
    for (const HostPortCase& c : cases) {
        SCOPED_TRACE(c.text);
        // These sentinels must survive a failed parse untouched, just like the address sentinels
        // above.
        wxString host = "unset";
        int port = -7;
        EXPECT_EQ(parseHostPort(c.text, host, port), c.valid);
        EXPECT_EQ(host, c.valid ? wxString(c.host) : wxString("unset"));
        EXPECT_EQ(port, c.valid ? c.port : -7);
    }
}

// This is a test of shape only: 21 to 29 characters with exactly one dash. A dot or a colon also
// rules a text out, so an ordinary host name of that shape is counted too.
TEST(IsFarReachAddressTest, NeedsTwentyOneToTwentyNineCharactersAndOneDashOnly) {
    const struct {
        const char* text;
        bool relay;
    } cases[] = {
        {"abcdefghij-klmnopqrst", true},          // 21
        {"abcdefghij-klmnopqrs", false},          // 20
        {"abcdefghijklmn-opqrstuvwxyz12", true},  // 29
        {"abcdefghijklmn-opqrstuvwxyz123", false},
        {"laboratory-usbserver01", true},  // a plain host name of that shape counts too
        {"abcdefghij-klmno-pqrstu", false},
        {"abcdefghijklmnopqrstuv", false},
        {"abcdefghij-klmnopq.rst", false},
        {"abcdefghij-klmnopq:rst", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(isFarReachAddress(c.text), c.relay);
    }
}

// Leading whitespace is skipped and the sign must touch the digits; text after the number is
// ignored. A value outside the int range fails rather than wraps, and on failure value keeps 4242.
// The minimum is written as -2147483647 - 1 because the literal 2147483648 does not fit in an int.
TEST(ParseDecimalPrefixTest, TakesTheLeadingSignedNumber) {
    const struct {
        const char* text;
        bool valid;
        int value;
    } cases[] = {
        {"12x", true, 12},
        {" \t-5", true, -5},
        {"+7", true, 7},
        {"2147483647", true, 2147483647},
        {"-2147483648", true, -2147483647 - 1},
        {"2147483648", false, 0},
        {"99999999999999999999", false, 0},
        {"", false, 0},
        {"x1", false, 0},
        {"-", false, 0},
        {"- 1", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        int value = 4242;
        EXPECT_EQ(parseDecimalPrefix(c.text, value), c.valid);
        EXPECT_EQ(value, c.valid ? c.value : 4242);
    }
}

}  // namespace
}  // namespace kt
