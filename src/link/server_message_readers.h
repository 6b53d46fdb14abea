// Reading the messages a server sends after login, field by field. Every byte of them is
// untrusted: each reader stays within the message (33 + payloadLength bytes, never more than the
// buffer holds), reads optional trailing fields only when payloadLength reaches them, and bounds
// every open-ended text by the payload's end.
//
// Threads: pure functions, any thread.
#pragma once

#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/records/device_event.h"
#include "foundation/records/server_records.h"
#include "link/driver_slot.h"
#include "link/message.h"

namespace kt {

// Fixed payload sizes of the messages whose fields are read unconditionally.
constexpr uint32_t kDeviceInfoFixedPayload = 226;
constexpr uint32_t kServerConfigFixedPayload = 165;  // server name and serial
constexpr uint32_t kServerAlertTextOffset = 65;      // after 32 bytes the client does not read
constexpr uint32_t kCtrlTransferAckFixedPayload = 16;

// The status the driver receives in place of a packed isochronous result that does not add up
// (-EPROTO, as the kernel reports a protocol error on a USB transfer).
constexpr int32_t kMalformedIsoStatus = -71;

// The smallest payload the handler of `type` reads; the dispatcher drops shorter messages.
// 0 for types whose handlers read no fixed field or cope with any length themselves.
uint32_t minimumServerPayload(uint8_t type);

// The payload bytes that exist: payloadLength, but never more than the buffer holds.
size_t availablePayload(const Message& message);

// Little-endian reads at an offset from the message's start; the caller has checked the length.
int32_t readS32(const Message& message, size_t offset);
uint32_t readU32(const Message& message, size_t offset);

// The longest text a server may send in one field, in bytes: far above any real alert, message,
// list or name, far below what would cost noticeable time or memory to convert, show and log.
// It holds for every server alike, so all servers together cannot pass it either.
constexpr size_t kMaxServerTextBytes = 64 * 1024;

// An open-ended text a server sent, as read: bounded before anything is copied or converted.
struct ServerText {
    // The text; bytes that are not UTF-8 read as U+FFFD. A cut text ends with the mark
    // " [cut after <kept> of <sent> bytes]".
    wxString text;
    size_t sentBytes = 0;  // its length as sent: up to its NUL or the end of what holds it
    size_t keptBytes = 0;  // what was read of it: all, or at most the reader's limit
    bool cut() const { return keptBytes < sentBytes; }
    // Longer than any server may send: cut whatever the reader's limit.
    bool tooLong() const { return sentBytes > kMaxServerTextBytes; }
};

// The text of the `room` bytes at `begin`, up to its NUL (all of them when there is none). Of a
// text longer than `limit` (never more than kMaxServerTextBytes) only that many bytes are read,
// cut before a character they would split. As UTF-8, or in the multibyte encoding of the current
// locale (as UTF-8 when it does not convert there).
ServerText readServerText(const uint8_t* begin, size_t room, size_t limit = kMaxServerTextBytes);
ServerText readServerLocaleText(const uint8_t* begin, size_t room,
                                size_t limit = kMaxServerTextBytes);

// The same for a text from `offset` up to the payload's end; empty when the offset lies at or
// beyond the end.
ServerText readOpenText(const Message& message, size_t offset, size_t limit = kMaxServerTextBytes);
ServerText readOpenLocaleText(const Message& message, size_t offset,
                              size_t limit = kMaxServerTextBytes);
// The most the text either reads from `offset` on (with `limit`) may cost while it is read and
// held, in bytes: its characters (one at most for each byte read, and the cut mark) as a wxString
// holds them, and the bytes copied to convert them. Known before anything is read, so that room
// for what the text becomes can be taken first.
size_t openTextCost(const Message& message, size_t offset, size_t limit = kMaxServerTextBytes);

// MSG_DEVICE_INFO: fills the fields the server sends (state reduced to bits 0 and 1; absent
// optional fields empty, zero or false). False, `out` untouched, when the fixed part is missing.
bool readDeviceInfo(const Message& message, DeviceEvent& out);

// MSG_SERVER_CONFIG_CHANGED: fills every field but connectionId. False, `out` untouched, when the
// name and serial are missing.
bool readServerConfig(const Message& message, ServerConfigChangedEvent& out);

// The BindAckEvent result for a bind status other than -6: 1 -> 0 (bound), -1 -> 1, -7 -> 6,
// -8 -> 7, anything else -> 4.
int32_t bindAckResult(int32_t status);

// Turns a MSG_ISO_TRANSFER_PACKED_ACK into the MSG_ISO_TRANSFER_ACK the driver reads: the same
// header (type 37), result, error count, start frame and packet descriptors, then each packet's
// data at the start of a slot of the packet's length, the slots one after another (the bytes of a
// slot beyond its data are zero). The packed result must describe at least one packet, each
// actual length must fit its slot, the actual lengths must add up to the result, and it must fit
// the request it answers: as many packets as `request`, and slots that add up to no more than its
// length, so the expansion never holds more than the kernel asked for. Otherwise `error` says
// what is wrong and the result is an error acknowledgement for the same request: status
// kMalformedIsoStatus, error count 0, the start frame when present, no packets. The empty message
// only when memory cannot be had.
Message expandPackedIsoAck(const Message& packed, const IsoRequestShape& request,
                           std::string& error);

// A MSG_CTRL_TRANSFER_ACK answering GET_DESCRIPTOR(CONFIGURATION) with a status >= 0.
bool isConfigurationDescriptorAnswer(const Message& message);

// In the descriptors of a MSG_CTRL_TRANSFER_ACK's data (bounded by its actual length and by the
// bytes it carries), sets bInterfaceProtocol to 0x50 (Bulk-Only) in every interface descriptor of
// class 8 with protocol 0x62 (UAS). A descriptor of length 0 ends the walk. Returns the number of
// interfaces changed.
int rewriteUasInterfaces(Message& message);

}  // namespace kt
