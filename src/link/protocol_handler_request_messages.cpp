// Builders of the request messages.
#include "link/protocol_handler_request_messages.h"

#include <mbedtls/md5.h>

#include <algorithm>
#include <cstring>

namespace kt {

namespace {

// MSG_SET_DEVICE_NICKNAME and MSG_IGNORE_DEVICE.
constexpr size_t kIdVendor = 33;
// Offsets count from the start of the whole buffer, whose first 33 bytes are the header, so vendor
// (33) and product (35) open the payload. The nickname field runs from 41 to 104 and the serial
// from 105 to 232, which ends exactly at 33 + 200, the end of the nickname payload.
constexpr size_t kIdProduct = 35;
constexpr size_t kNicknameAddress = 37;
constexpr size_t kNickname = 41;
constexpr size_t kNicknameSize = 64;
constexpr size_t kNicknameSerial = 105;
constexpr size_t kSerialSize = 128;
// MSG_IGNORE_DEVICE puts its one-byte flag at offset 37, which is the address offset of the
// nickname message. Its serial starts at 38 and fills 128 bytes, up to byte 165, the last byte of
// 33 + 133.
constexpr size_t kQualifyBySerial = 37;
constexpr size_t kIgnoreSerial = 38;
// The user name of MSG_DEVICE_PASSWORD comes right after the 32-digit digest that opens the
// payload: 33 + 32 = 65.
constexpr size_t kPasswordUser = 65;

// Copies `text` into a zero-filled field of `size` bytes, cut so that a NUL stays at its end.
void putField(Message& message, size_t offset, size_t size, const std::string& text) {
    // This writes at most size - 1 bytes and never writes a terminator of its own, so the field's
    // last byte keeps the buffer's zero. A 70-byte nickname in the 64-byte field keeps only its
    // first 63 bytes, even when that splits a UTF-8 sequence.
    std::memcpy(message.data() + offset, text.data(), std::min(text.size(), size - 1));
}

Message withBytes(uint8_t type, const void* bytes, size_t size, bool nul) {
    // The size is computed in 64 bits so that the limit check runs before the narrowing to
    // uint32_t. With `nul`, the extra byte is never written and stays at the buffer's zero.
    const uint64_t payload = size + (nul ? 1 : 0);
    if (payload > MAX_MESSAGE_SIZE - kMessageHeaderSize) {
        // A payload that would not fit gives the empty Message, which send() logs and drops.
        return Message();
    }
    Message message = Message::create(type, static_cast<uint32_t>(payload));
    // The copy is skipped for an empty text or vector, whose data pointer may be null, and when
    // create gave back an empty message.
    if (message && size != 0) {
        std::memcpy(message.payload(), bytes, size);
    }
    return message;
}

Message withText(uint8_t type, const std::string& text, bool nul) {
    return withBytes(type, text.data(), text.size(), nul);
}

}  // namespace

std::string toUtf8(const wxString& text) {
    const wxScopedCharBuffer utf8 = text.utf8_str();
    // A text that does not convert yields a null buffer, which becomes the empty string, so the
    // request is still sent but with no text.
    if (utf8.data() == nullptr) {
        return std::string();
    }
    return std::string(utf8.data(), utf8.length());
}

Message buildRenameServer(const wxString& name) {
    return withText(MSG_RENAME_SERVER, toUtf8(name), false);
}

Message buildTextRequest(uint8_t type, const wxString& text) {
    return withText(type, toUtf8(text), true);
}

Message buildReverseClient(uint8_t type, const wxString& host, int32_t port) {
    return buildTextRequest(type, wxString::Format("%s:%d", host, port));
}

Message buildSetDeviceNickname(const SetDeviceNicknamePayload& request) {
    Message message = Message::create(MSG_SET_DEVICE_NICKNAME, kSetDeviceNicknamePayload);
    if (!message) {
        return message;
    }
    storeLE16(message.data() + kIdVendor, request.idVendor);
    storeLE16(message.data() + kIdProduct, request.idProduct);
    storeLE32(message.data() + kNicknameAddress, request.address);
    putField(message, kNickname, kNicknameSize, toUtf8(request.nickname));
    putField(message, kNicknameSerial, kSerialSize, toUtf8(request.deviceSerial));
    return message;
}

Message buildIgnoreDevice(const IgnoreDevicePayload& request) {
    Message message = Message::create(MSG_IGNORE_DEVICE, kIgnoreDevicePayload);
    if (!message) {
        return message;
    }
    storeLE16(message.data() + kIdVendor, request.idVendor);
    storeLE16(message.data() + kIdProduct, request.idProduct);
    message.data()[kQualifyBySerial] = request.qualifyBySerial ? 1 : 0;
    if (request.qualifyBySerial) {
        putField(message, kIgnoreSerial, kSerialSize, toUtf8(request.deviceSerial));
    }
    return message;
}

Message buildPowerPort(uint32_t address, bool on) {
    Message message = Message::create(MSG_POWER_PORT, 4);
    if (message) {
        message.setDeviceAddress(address);
        storeLE32(message.payload(), on ? 1 : 0);
    }
    return message;
}

Message buildToggleFarReach(bool on) {
    Message message = Message::create(MSG_TOGGLE_FARREACH, 1);
    if (message) {
        message.payload()[0] = on ? 1 : 0;
    }
    return message;
}

Message buildOpaqueRequest(uint8_t type, const std::vector<uint8_t>& data) {
    return withBytes(type, data.data(), data.size(), false);
}

std::string md5Hex(const std::string& bytes) {
    unsigned char digest[16];
    // Each of the 16 digest bytes becomes two digits, high nibble first: 0x3a gives "3a". That
    // makes 32 characters, exactly kPasswordDigestSize.
    mbedtls_md5_ret(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char byte : digest) {
        hex += kHex[byte >> 4];
        hex += kHex[byte & 0x0F];
    }
    return hex;
}

Message buildDevicePassword(uint32_t address, const wxString& userAndPassword) {
    wxString user;
    wxString password = userAndPassword;
    // The text splits only at its first backslash: "user\pw\x" gives user "user" and password
    // "pw\x". Without a backslash the user stays empty, and no user bytes follow the digest.
    const int backslash = userAndPassword.Find('\\');
    if (backslash != wxNOT_FOUND) {
        user = userAndPassword.Left(static_cast<size_t>(backslash));
        password = userAndPassword.Mid(static_cast<size_t>(backslash) + 1);
    }
    const std::string userBytes = toUtf8(user);
    // This keeps 65 plus the user's bytes within MAX_MESSAGE_SIZE, which also keeps the payload
    // size within uint32_t before the cast below.
    if (userBytes.size() > MAX_MESSAGE_SIZE - kPasswordUser) {
        return Message();
    }
    Message message = Message::create(
        MSG_DEVICE_PASSWORD, kPasswordDigestSize + static_cast<uint32_t>(userBytes.size()));
    if (!message) {
        return message;
    }
    message.setDeviceAddress(address);
    const std::string digest = md5Hex(toUtf8(password));
    std::memcpy(message.payload(), digest.data(), kPasswordDigestSize);
    if (!userBytes.empty()) {
        std::memcpy(message.data() + kPasswordUser, userBytes.data(), userBytes.size());
    }
    return message;
}

bool serverSupportsIgnoreDevice(uint8_t major, uint8_t minor, uint8_t revision) {
    // The versions compare in order: 2.4.3, 2.5.0 and 3.0.0 pass, while 2.4.2 and 1.9.9 fail.
    return major > 2 || (major == 2 && minor > 4) || (major == 2 && minor == 4 && revision > 2);
}

}  // namespace kt
