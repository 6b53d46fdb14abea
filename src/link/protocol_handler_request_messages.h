// The messages the client sends to a server on request of the main thread. Each is one zero-filled
// buffer of 33 + payloadLength bytes; header fields a builder does not name are 0. Texts are sent
// as UTF-8 (a text that does not convert is sent empty); a text copied into a fixed field is cut
// to the field's size less one byte, so it stays NUL-terminated.
//
// Threads: pure functions, any thread.
#pragma once

#include <wx/string.h>

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/payloads/device_payloads.h"
#include "link/message.h"

namespace kt {

// Payload sizes of the fixed-size requests.
constexpr uint32_t kSetDeviceNicknamePayload = 200;
constexpr uint32_t kIgnoreDevicePayload = 133;
constexpr uint32_t kPasswordDigestSize = 32;

// The text's UTF-8 bytes; empty when it does not convert.
std::string toUtf8(const wxString& text);

// MSG_RENAME_SERVER: the name's UTF-8 bytes without a NUL.
Message buildRenameServer(const wxString& name);

// MSG_CUSTOM_EVENT, MSG_SEND_TEXT, MSG_ADD_REVERSE_CLIENT, MSG_REMOVE_REVERSE_CLIENT: the text's
// UTF-8 bytes and one NUL. Empty when the message would exceed MAX_MESSAGE_SIZE.
Message buildTextRequest(uint8_t type, const wxString& text);

// MSG_ADD_REVERSE_CLIENT or MSG_REMOVE_REVERSE_CLIENT for "host:port".
Message buildReverseClient(uint8_t type, const wxString& host, int32_t port);

// MSG_SET_DEVICE_NICKNAME (payload 200 bytes).
Message buildSetDeviceNickname(const SetDeviceNicknamePayload& request);

// MSG_IGNORE_DEVICE (payload 133 bytes); the serial only when qualifyBySerial is set.
Message buildIgnoreDevice(const IgnoreDevicePayload& request);

// MSG_POWER_PORT for `address`: u32 1 (on) or 0 (off).
Message buildPowerPort(uint32_t address, bool on);

// MSG_TOGGLE_FARREACH: one byte, 1 or 0.
Message buildToggleFarReach(bool on);

// MSG_REMOTE_EXEC_REQUEST or MSG_ENCRYPTED_REQUEST carrying `data` unchanged. Empty when the
// message would exceed MAX_MESSAGE_SIZE.
Message buildOpaqueRequest(uint8_t type, const std::vector<uint8_t>& data);

// MSG_DEVICE_PASSWORD for `address` from "[user\]password": the MD5 digest of the password's
// UTF-8 bytes as 32 lower-case hex digits, then the user name's UTF-8 bytes. The text splits at
// its first backslash; without one the whole text is the password.
Message buildDevicePassword(uint32_t address, const wxString& userAndPassword);

// The MD5 digest of `bytes` as 32 lower-case hex digits.
std::string md5Hex(const std::string& bytes);

// Servers from 2.4.3 on know MSG_IGNORE_DEVICE; compared byte by byte.
bool serverSupportsIgnoreDevice(uint8_t major, uint8_t minor, uint8_t revision);

}  // namespace kt
