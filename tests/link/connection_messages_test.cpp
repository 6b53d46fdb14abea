// The payloads the connection writes: login, time reply, server debug level.
#include <gtest/gtest.h>

#include <string>

#include "link/connection_messages.h"

namespace kt {
namespace {

// Reads a NUL-terminated text field at byte offset `at`, stopping after `max` bytes when no NUL
// comes first, so an unterminated field yields at most `max` characters.
std::string textAt(const Message& m, size_t at, size_t max) {
    const char* p = reinterpret_cast<const char*>(m.data() + at);
    return std::string(p, strnlen(p, max));
}

// Android wins over any sudo user, and an empty sudo name counts as unset, so both fall back to
// "Full Name (login)".
TEST(LoginMessageTest, UserDescriptionFollowsAndroidThenSudoThenAccount) {
    struct Case {
        bool android;
        const char* sudo;
        const char* expected;
    } cases[] = {
        {false, nullptr, "Full Name (login)"},
        {false, "", "Full Name (login)"},
        {false, "alice", "alice (alice)"},
        {true, "alice", "android"},
        {true, nullptr, "android"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(loginUserDescription(c.android, c.sudo, "Full Name", "login"), c.expected)
            << "android=" << c.android << " sudo=" << (c.sudo ? c.sudo : "(unset)");
    }
}

// 161 bytes are 33 header bytes plus a 128-byte payload holding two 64-byte text fields at 33 and
// 97. The 70-byte text keeps 63 bytes, and a NUL goes at 33 + 63 = 96.
TEST(LoginMessageTest, LayoutAndTextsCutTo63Bytes) {
    const std::string longText(70, 'x');
    const Message login = buildLoginMessage(wxString::FromUTF8(longText.c_str()), "host");
    ASSERT_TRUE(login);
    EXPECT_EQ(login.size(), 161u);
    EXPECT_EQ(login.type(), MSG_LOGIN);
    EXPECT_EQ(login.payloadLength(), 128u);
    EXPECT_EQ(login.transferParam(), 0u);
    EXPECT_EQ(login.driverContext(0) | login.driverContext(1) | login.driverContext(2), 0u);
    EXPECT_EQ(login.requestTag(), 0u);
    EXPECT_EQ(login.deviceAddress(), 0u);
    EXPECT_EQ(textAt(login, 33, 64), std::string(63, 'x'));
    EXPECT_EQ(login.data()[33 + 63], 0);
    EXPECT_EQ(textAt(login, 97, 64), "host");
}

TEST(LoginMessageTest, UnicodeTextIsSentAsUtf8) {
    const Message login = buildLoginMessage(wxString::FromUTF8("J\xC3\xB6rg (j)"), "h");
    EXPECT_EQ(textAt(login, 33, 64), "J\xC3\xB6rg (j)");
}

// 0x11223344 written little endian puts the low byte 0x44 at offset 33 and the high byte 0x11 at
// 36, and 37 = 33 + 4.
TEST(TimeReplyTest, CarriesSecondsLittleEndian) {
    const Message reply = buildTimeReply(0x11223344);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply.size(), 37u);
    EXPECT_EQ(reply.type(), MSG_TIME_REPLY);
    EXPECT_EQ(reply.payloadLength(), 4u);
    EXPECT_EQ(reply.data()[33], 0x44);
    EXPECT_EQ(reply.data()[36], 0x11);
}

// 66 bytes are 33 header bytes, the level byte at 33 and a 32-byte marker field from 34. "mark"
// leaves bytes 38 to 65 zero.
TEST(SetDebugLevelTest, MarkerIsPaddedOrCutWithoutNul) {
    const Message shortMarker = buildSetDebugLevel(1, "mark");
    ASSERT_TRUE(shortMarker);
    EXPECT_EQ(shortMarker.size(), 66u);
    EXPECT_EQ(shortMarker.type(), MSG_SET_DEBUG_LEVEL);
    EXPECT_EQ(shortMarker.payloadLength(), 33u);
    EXPECT_EQ(shortMarker.data()[33], 1);
    EXPECT_EQ(textAt(shortMarker, 34, 32), "mark");
    for (size_t i = 34 + 4; i < 66; ++i) {
        EXPECT_EQ(shortMarker.data()[i], 0) << i;
    }

    // Forty 'm's are cut to the field's 32 bytes with no NUL left inside the message, so the
    // comparison uses an explicit length.
    const Message longMarker = buildSetDebugLevel(0, wxString(40, 'm'));
    EXPECT_EQ(longMarker.size(), 66u);  // 32 text bytes, no terminating NUL, nothing beyond
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(longMarker.data() + 34), 32),
              std::string(32, 'm'));
}

}  // namespace
}  // namespace kt
