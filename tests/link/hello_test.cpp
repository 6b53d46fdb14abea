// Reading the server hello: which optional fields each payload length carries, and no read
// beyond a short message.
#include <gtest/gtest.h>

#include "link/connection_messages.h"
#include "support/connection_socket_peer.h"

namespace kt {
namespace {

using test::helloMessage;
using test::HelloSpec;

Message toMessage(const std::vector<uint8_t>& bytes) {
    return Message::fromBytes(bytes.data(), bytes.size());
}

TEST(ServerHelloTest, FixedPartIsAlwaysRead) {
    HelloSpec spec;
    spec.payloadLength = 187;
    ServerHello hello;
    ASSERT_TRUE(parseServerHello(toMessage(helloMessage(spec)), hello));
    EXPECT_EQ(hello.protocolVersion, 8);
    EXPECT_EQ(hello.serverName, "peer-server");
    EXPECT_EQ(hello.serverSerial, "SERIAL-0001");
    EXPECT_EQ(hello.connectionUUID[0], 0xA5);
    EXPECT_EQ(hello.connectionUUID[15], 0xA5);
    EXPECT_EQ(hello.serverMajor, 6);
    EXPECT_EQ(hello.serverMinor, 1);
    EXPECT_EQ(hello.serverRevision, 2);
}

// Each threshold is the payload length the optional field's last byte needs.
TEST(ServerHelloTest, OptionalFieldsByPayloadLength) {
    struct Case {
        uint32_t payloadLength;
        bool remoteAdmin, hostname, interfaceName, farReach, farReachPin, uasp;
    } cases[] = {
        {187, false, false, false, false, false, false},
        {188, true, false, false, false, false, false},
        {443, true, false, false, false, false, false},
        {444, true, true, false, false, false, false},
        {700, true, true, true, false, false, false},
        {717, true, true, true, false, false, false},
        {718, true, true, true, true, false, false},
        {722, true, true, true, true, false, false},
        {723, true, true, true, true, true, false},
        {724, true, true, true, true, true, true},
        {900, true, true, true, true, true, true},
    };
    for (const Case& c : cases) {
        HelloSpec spec;
        spec.payloadLength = c.payloadLength;
        ServerHello hello;
        ASSERT_TRUE(parseServerHello(toMessage(helloMessage(spec)), hello)) << c.payloadLength;
        EXPECT_EQ(hello.hasRemoteAdmin, c.remoteAdmin) << c.payloadLength;
        EXPECT_EQ(hello.hasHostname, c.hostname) << c.payloadLength;
        EXPECT_EQ(hello.hasInterfaceName, c.interfaceName) << c.payloadLength;
        EXPECT_EQ(hello.hasFarReach, c.farReach) << c.payloadLength;
        EXPECT_EQ(hello.hasFarReachPin, c.farReachPin) << c.payloadLength;
        EXPECT_EQ(hello.hasUaspSupported, c.uasp) << c.payloadLength;
        if (c.uasp) {
            EXPECT_TRUE(hello.remoteAdmin);
            EXPECT_EQ(hello.hostname, "peerhost");
            EXPECT_EQ(hello.interfaceName, "eth7");
            EXPECT_TRUE(hello.farReachAvailable);
            EXPECT_TRUE(hello.farReachEnabled);
            EXPECT_EQ(hello.farReachId[7], 0x3C);
            EXPECT_EQ(hello.farReachPin, 0x01020304u);
            EXPECT_EQ(hello.farReachAuthorized, 9);
            EXPECT_TRUE(hello.uaspSupported);
        }
    }
}

TEST(ServerHelloTest, RemoteAdminOnlyForOneAndOtherFlagsForNonZero) {
    HelloSpec spec;
    spec.remoteAdmin = 2;
    spec.farReachAvailable = 7;
    spec.uasp = 0x80;
    ServerHello hello;
    ASSERT_TRUE(parseServerHello(toMessage(helloMessage(spec)), hello));
    EXPECT_FALSE(hello.remoteAdmin);
    EXPECT_TRUE(hello.farReachAvailable);
    EXPECT_TRUE(hello.uaspSupported);
}

// No server can hand on a character that UTF-8 cannot write back (a configuration key made of
// its name could then never be saved): bytes that are not UTF-8 read as U+FFFD.
TEST(ServerHelloTest, TextsStopAtNulOrFieldEndAndBytesThatAreNotUtf8ReadAsReplacements) {
    HelloSpec spec;
    spec.serverName = std::string(128, 'n');  // fills its field: no NUL, must not run on
    spec.serial = std::string("\xFF\xFE", 2);
    spec.hostname = "host\xF4\xAB\xAC\xAE";  // U+12BB2E to a lenient reader
    ServerHello hello;
    ASSERT_TRUE(parseServerHello(toMessage(helloMessage(spec)), hello));
    EXPECT_EQ(hello.serverName, wxString(128, 'n'));
    EXPECT_EQ(hello.serverSerial.utf8_string(), "\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(hello.hostname.utf8_string(), "host\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

// A hello shorter than its fixed part must not be read at all (ASan guards the bounds).
TEST(ServerHelloTest, ShorterThanFixedPartIsRefused) {
    for (uint32_t length : {0u, 1u, 100u, 186u}) {
        HelloSpec spec;
        spec.payloadLength = length;
        ServerHello hello;
        hello.serverName = "kept";
        EXPECT_FALSE(parseServerHello(toMessage(helloMessage(spec)), hello)) << length;
        EXPECT_EQ(hello.serverName, "kept");
    }
    ServerHello hello;
    EXPECT_FALSE(parseServerHello(Message(), hello));
}

}  // namespace
}  // namespace kt
