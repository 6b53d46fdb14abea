/*
 * Builds the fixed-layout payloads a connection writes (the login, the time reply and the debug
 * level) and reads the server hello, all at byte offsets counted from the start of the message,
 * header included. Each builder creates the message with its payload length and fills only the
 * fields it names; when creation fails it fills nothing and returns the message as create gave it.
 * The hello reader checks the exact length first, fills a copy of the caller's struct, and hands
 * it back only whole. The account and host-name lookups behind the login share one mutex.
 */
#include "link/connection_messages.h"

#include <wx/utils.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "foundation/platform_values.h"
#include "foundation/utf8_text.h"

namespace kt {

namespace {

// Offsets from the start of the message.
constexpr size_t kLoginUserDescriptionOffset = 33;
constexpr size_t kLoginHostNameOffset = 97;

// Hello layout: the fixed part runs through kHelloRevisionOffset, and every field from
// kHelloRemoteAdminOffset on is optional, read only when the payload reaches that field's last
// byte.
constexpr size_t kHelloVersionOffset = 33;
constexpr size_t kHelloServerNameOffset = 34;
constexpr size_t kHelloServerNameSize = 128;
constexpr size_t kHelloSerialOffset = 162;
constexpr size_t kHelloSerialSize = 37;
constexpr size_t kHelloUuidOffset = 201;
constexpr size_t kHelloMajorOffset = 217;
constexpr size_t kHelloMinorOffset = 218;
constexpr size_t kHelloRevisionOffset = 219;
constexpr size_t kHelloRemoteAdminOffset = 220;
constexpr size_t kHelloHostnameOffset = 221;
constexpr size_t kHelloHostnameSize = 256;
constexpr size_t kHelloInterfaceOffset = 477;
constexpr size_t kHelloInterfaceSize = 256;
constexpr size_t kHelloFarReachAvailableOffset = 733;
constexpr size_t kHelloFarReachEnabledOffset = 734;
constexpr size_t kHelloFarReachIdOffset = 735;
constexpr size_t kHelloFarReachPinOffset = 751;
constexpr size_t kHelloFarReachAuthorizedOffset = 755;
constexpr size_t kHelloUaspOffset = 756;

// The payload length an optional field needs: its last byte must lie within the message.
constexpr uint32_t needs(size_t offset, size_t size) {
    // Offsets count the header and the payload length does not, so the header size is taken off:
    // the remote-admin byte at offset 220 needs a payload of 221 minus kMessageHeaderSize bytes.
    return static_cast<uint32_t>(offset + size - kMessageHeaderSize);
}

// Copies the UTF-8 form of `text` into a field of `fieldSize` bytes, cut to fieldSize - 1 bytes
// and NUL-terminated (the field is zeroed already).
void putTerminatedText(uint8_t* field, size_t fieldSize, const wxString& text) {
    const wxScopedCharBuffer utf8 = text.utf8_str();
    // One byte is always kept back for the NUL: a 70-byte text in a 64-byte field copies 63 bytes
    // and leaves the last byte as the zero already there.
    const size_t length = std::min(utf8.length(), fieldSize - 1);
    if (length > 0) {
        std::memcpy(field, utf8.data(), length);
    }
}

// Copies out.size() bytes; callers check that they lie within the message.
Bytes16 readBytes16(const uint8_t* at) {
    Bytes16 out{};
    std::memcpy(out.data(), at, out.size());
    return out;
}

}  // namespace

wxString readFixedText(const uint8_t* field, size_t size) {
    // Example: a 128-byte field holding "ab" then a NUL reads as "ab"; a field with no NUL is read
    // whole.
    const void* nul = std::memchr(field, 0, size);
    const size_t length =
        nul != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - field) : size;
    return decodeUtf8Replacing(reinterpret_cast<const char*>(field), length);
}

wxString loginUserDescription(bool android, const char* sudoUser, const wxString& userName,
                              const wxString& userId) {
    if (android) {
        return "android";
    }
    // A SUDO_USER that is set but empty falls through to the account's own name and id.
    if (sudoUser != nullptr && sudoUser[0] != '\0') {
        const wxString sudo = wxString::FromUTF8(sudoUser);
        return sudo + " (" + sudo + ")";
    }
    return userName + " (" + userId + ")";
}

// The account and host lookups behind these (getpwuid, gethostname) share static state: two
// connections starting at once must not run them concurrently.
std::mutex& accountLookupMutex() {
    // A function-local static, built once on first use and shared by both lookups below, so
    // neither runs while the other does.
    static std::mutex mutex;
    return mutex;
}

wxString loginUserDescription() {
    std::lock_guard<std::mutex> lock(accountLookupMutex());
    return loginUserDescription(platformValues().isAndroid != 0, std::getenv("SUDO_USER"),
                                wxGetUserName(), wxGetUserId());
}

wxString loginHostName() {
    std::lock_guard<std::mutex> lock(accountLookupMutex());
    return wxGetHostName();
}

Message buildLoginMessage(const wxString& userDescription, const wxString& hostName) {
    Message login = Message::create(MSG_LOGIN, kLoginPayloadLength);
    if (login) {
        putTerminatedText(login.data() + kLoginUserDescriptionOffset, kLoginTextField,
                          userDescription);
        putTerminatedText(login.data() + kLoginHostNameOffset, kLoginTextField, hostName);
    }
    return login;
}

Message buildTimeReply(uint32_t secondsSinceEpoch) {
    Message reply = Message::create(MSG_TIME_REPLY, 4);
    if (reply) {
        storeLE32(reply.payload(), secondsSinceEpoch);
    }
    return reply;
}

Message buildSetDebugLevel(uint8_t level, const wxString& marker) {
    Message message = Message::create(MSG_SET_DEBUG_LEVEL, kSetDebugLevelPayloadLength);
    if (message) {
        message.payload()[0] = level;
        const wxScopedCharBuffer utf8 = marker.utf8_str();
        // Unlike the login texts, no byte is kept back for a NUL: a marker of 32 or more bytes
        // fills the field completely.
        const size_t length = std::min(utf8.length(), kDebugMarkerField);
        if (length > 0) {
            std::memcpy(message.payload() + 1, utf8.data(), length);
        }
    }
    return message;
}

bool parseServerHello(const Message& hello, ServerHello& out) {
    // The size must match the header plus the declared payload exactly, so once the fixed part is
    // there, every offset read below lies within the message.
    const uint32_t payloadLength = hello ? hello.payloadLength() : 0;
    if (!hello || payloadLength < kHelloFixedPayloadLength ||
        hello.size() != kMessageHeaderSize + payloadLength) {
        return false;
    }
    const uint8_t* m = hello.data();
    // Works on a copy: optional fields this hello lacks keep whatever `out` held, and `out`
    // changes only at the end.
    ServerHello h = out;
    h.protocolVersion = m[kHelloVersionOffset];
    h.serverName = readFixedText(m + kHelloServerNameOffset, kHelloServerNameSize);
    h.serverSerial = readFixedText(m + kHelloSerialOffset, kHelloSerialSize);
    h.connectionUUID = readBytes16(m + kHelloUuidOffset);
    h.serverMajor = m[kHelloMajorOffset];
    h.serverMinor = m[kHelloMinorOffset];
    h.serverRevision = m[kHelloRevisionOffset];

    // Only the byte value 1 counts as remote admin; 2 or more read as false.
    if (payloadLength >= needs(kHelloRemoteAdminOffset, 1)) {
        h.hasRemoteAdmin = true;
        h.remoteAdmin = m[kHelloRemoteAdminOffset] == 1;
    }
    if (payloadLength >= needs(kHelloHostnameOffset, kHelloHostnameSize)) {
        h.hasHostname = true;
        h.hostname = readFixedText(m + kHelloHostnameOffset, kHelloHostnameSize);
    }
    if (payloadLength >= needs(kHelloInterfaceOffset, kHelloInterfaceSize)) {
        h.hasInterfaceName = true;
        h.interfaceName = readFixedText(m + kHelloInterfaceOffset, kHelloInterfaceSize);
    }
    // One check against the id's last byte also covers the available and enabled bytes, which lie
    // before it.
    if (payloadLength >= needs(kHelloFarReachIdOffset, 16)) {
        h.hasFarReach = true;
        h.farReachAvailable = m[kHelloFarReachAvailableOffset] != 0;
        h.farReachEnabled = m[kHelloFarReachEnabledOffset] != 0;
        h.farReachId = readBytes16(m + kHelloFarReachIdOffset);
    }
    // The pin lies before the authorized byte, so reaching that byte covers both.
    if (payloadLength >= needs(kHelloFarReachAuthorizedOffset, 1)) {
        h.hasFarReachPin = true;
        h.farReachPin = loadLE32(m + kHelloFarReachPinOffset);
        h.farReachAuthorized = m[kHelloFarReachAuthorizedOffset];
    }
    if (payloadLength >= needs(kHelloUaspOffset, 1)) {
        h.hasUaspSupported = true;
        h.uaspSupported = m[kHelloUaspOffset] != 0;
    }
    out = h;
    return true;
}

}  // namespace kt
