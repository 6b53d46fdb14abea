// The payloads a connection itself writes or reads: the login, the server's hello, pings, time
// requests and replies, and the server debug level. Builders return a complete message (header
// fields the payload does not name are 0); the hello reader never reads beyond the message.
//
// Threads: pure functions, any thread.
#pragma once

#include <wx/string.h>

#include <cstdint>

#include "foundation/records/bytes16.h"
#include "link/message.h"

namespace kt {

// Payload sizes and layout constants of this family.
constexpr uint32_t kLoginPayloadLength = 128;
constexpr size_t kLoginTextField = 64;                // userDescription and hostName, NUL included
constexpr uint32_t kHelloFixedPayloadLength = 187;    // the hello's fixed part ends at offset 219
constexpr uint32_t kSetDebugLevelPayloadLength = 33;  // level byte + 32-byte text
constexpr size_t kDebugMarkerField = 32;

// The login's user description: "android" on Android; "S (S)" when SUDO_USER is S (set and not
// empty); otherwise "<userName> (<userId>)".
wxString loginUserDescription(bool android, const char* sudoUser, const wxString& userName,
                              const wxString& userId);
// The same from this process's environment and account.
wxString loginUserDescription();

// The machine's host name up to its first '.'.
wxString loginHostName();

// MSG_LOGIN: both texts as UTF-8, cut to 63 bytes, NUL-terminated in their 64-byte fields; a text
// that does not convert is sent empty.
Message buildLoginMessage(const wxString& userDescription, const wxString& hostName);

// MSG_TIME_REPLY carrying `secondsSinceEpoch`.
Message buildTimeReply(uint32_t secondsSinceEpoch);

// MSG_SET_DEBUG_LEVEL: the level, then the marker as UTF-8 copied with at most 32 bytes and padded
// with NUL (a marker of 32 bytes or more has no terminating NUL).
Message buildSetDebugLevel(uint8_t level, const wxString& marker);

// What a server hello carries. Optional fields are flagged by `has*`; fields not flagged must be
// left as they were.
struct ServerHello {
    uint8_t protocolVersion = 0;
    wxString serverName;
    wxString serverSerial;
    Bytes16 connectionUUID{};
    uint8_t serverMajor = 0;
    uint8_t serverMinor = 0;
    uint8_t serverRevision = 0;

    bool hasRemoteAdmin = false;
    bool remoteAdmin = false;  // only the value 1 counts as true
    bool hasHostname = false;
    wxString hostname;
    bool hasInterfaceName = false;
    wxString interfaceName;
    bool hasFarReach = false;  // available, enabled and id
    bool farReachAvailable = false;
    bool farReachEnabled = false;
    Bytes16 farReachId{};
    bool hasFarReachPin = false;  // pin and authorized
    uint32_t farReachPin = 0;
    uint8_t farReachAuthorized = 0;
    bool hasUaspSupported = false;
    bool uaspSupported = false;
};

// Reads a MSG_SERVER_HELLO. False, and `out` untouched, when the message is shorter than the
// hello's fixed part.
bool parseServerHello(const Message& hello, ServerHello& out);

// A UTF-8 text read up to the first NUL within its field of `size` bytes (the whole field when it
// holds none); bytes that are not UTF-8 read as U+FFFD, so no server can hand on a character that
// UTF-8 cannot write back.
wxString readFixedText(const uint8_t* field, size_t size);

}  // namespace kt
