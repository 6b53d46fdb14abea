// Readers of the server messages the protocol handler handles.
#include "link/server_message_readers.h"

#include <wx/strconv.h>

#include <algorithm>
#include <cstring>

#include "foundation/utf8_text.h"
#include "link/connection_messages.h"

namespace kt {

namespace {

// MSG_DEVICE_INFO offsets and the payload length from which each optional field is present.
constexpr size_t kIdVendor = 33;
// Offsets count from the message's start, header included, while each ...From threshold is a
// payload length: the client id at offset 259 is read only from a payload of 290 bytes on.
constexpr size_t kIdProduct = 35;
constexpr size_t kVendor = 37;
constexpr size_t kProduct = 101;
constexpr size_t kAddress = 165;
constexpr size_t kState = 169;
constexpr size_t kBoundUuid = 170;
constexpr size_t kBoundIp = 186;
constexpr size_t kNickname = 190;
constexpr size_t kNumConfigurations = 254;
constexpr size_t kClientId = 259;
constexpr uint32_t kClientIdFrom = 290;
constexpr size_t kBoundIp6 = 323;
constexpr uint32_t kBoundIp6From = 306;
constexpr size_t kDeviceSerial = 339;
constexpr uint32_t kDeviceSerialFrom = 434;
constexpr size_t kBoundHostname = 467;
constexpr uint32_t kBoundHostnameFrom = 498;
constexpr size_t kHideClientInfo = 531;
constexpr uint32_t kHideClientInfoFrom = 499;
// The size of each short fixed text: vendor, product, nickname, client id and bound hostname.
constexpr size_t kShortText = 64;

// MSG_SERVER_CONFIG_CHANGED.
constexpr size_t kConfigName = 33;
constexpr size_t kConfigNameSize = 128;
constexpr size_t kConfigSerial = 161;
constexpr size_t kConfigSerialSize = 37;
constexpr size_t kFarReachAvailable = 202;
constexpr size_t kFarReachEnabled = 203;
constexpr size_t kFarReachId = 204;
constexpr uint32_t kFarReachFrom = 187;
constexpr size_t kFarReachPin = 220;
constexpr size_t kFarReachAuthorized = 224;
constexpr uint32_t kFarReachPinFrom = 192;

// Isochronous results: result, error count, start frame, then 12-byte packet descriptors.
constexpr size_t kIsoResult = 33;
// The error count sits at 37; the three 4-byte fields make the 12-byte fixed payload, and each
// descriptor holds the slot length first and the actual length 4 bytes in.
constexpr size_t kIsoStartFrame = 41;
constexpr size_t kIsoDescriptors = 45;
constexpr uint32_t kIsoFixedPayload = 12;
constexpr uint32_t kIsoDescriptorSize = 12;

// MSG_CTRL_TRANSFER_ACK: the setup packet echoed at 33, status, actual length, data.
constexpr size_t kSetupRequestType = 33;
constexpr size_t kSetupRequest = 34;
constexpr size_t kSetupDescriptorType = 36;
// The 8-byte setup packet fills 33 to 40: bmRequestType first, bRequest second, and at 36 the high
// byte of wValue, which holds the descriptor type.
constexpr size_t kCtrlStatus = 41;
constexpr size_t kCtrlActualLength = 45;
constexpr size_t kCtrlData = 49;

// Standard USB values: GET_DESCRIPTOR, a standard device-to-host request type, the configuration
// and interface descriptor types, the mass storage class and the UAS and Bulk-Only protocol codes.
constexpr uint8_t kGetDescriptor = 6;
constexpr uint8_t kDeviceToHostStandard = 0x80;
constexpr uint8_t kConfigurationDescriptor = 2;
constexpr uint8_t kInterfaceDescriptor = 4;
constexpr uint8_t kMassStorageClass = 8;
constexpr uint8_t kUasProtocol = 0x62;
constexpr uint8_t kBulkOnlyProtocol = 0x50;

Bytes16 read16(const Message& message, size_t offset) {
    Bytes16 out;
    std::memcpy(out.data(), message.data() + offset, out.size());
    return out;
}

wxString readText(const Message& message, size_t offset, size_t size) {
    return readFixedText(message.data() + offset, size);
}

// The bytes a text may occupy from `offset`: up to the payload's end.
size_t openTextRoom(const Message& message, size_t offset) {
    const size_t end = kMessageHeaderSize + availablePayload(message);
    return offset < end ? end - offset : 0;
}

// Where a text lies: its length as sent and what of it is read (at most `limit` bytes).
ServerText measuredText(const char* begin, size_t room, size_t limit) {
    // sentBytes runs to the first NUL, or to the room's end when there is none; keptBytes is what
    // utf8PrefixWithin allows of those bytes within the lesser of `limit` and kMaxServerTextBytes.
    const void* nul = std::memchr(begin, 0, room);
    ServerText text;
    text.sentBytes =
        nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - begin) : room;
    text.keptBytes = utf8PrefixWithin(begin, text.sentBytes, std::min(limit, kMaxServerTextBytes));
    return text;
}

// Appends both counts to a cut text, e.g. " [cut after 256 of 300 bytes]"; openTextCost reserves
// room for this mark.
void markCut(ServerText& text) {
    if (text.cut()) {
        text.text +=
            wxString::Format(" [cut after %zu of %zu bytes]", text.keptBytes, text.sentBytes);
    }
}

// `bytes` in the multibyte encoding of the current locale; false when they do not convert.
bool localeText(const std::string& bytes, wxString& out) {
    // An empty result from non-empty bytes is how a failed wxConvLibc conversion shows here.
    out = wxString(bytes.c_str(), wxConvLibc);
    return !out.empty() || bytes.empty();
}

// Answers a malformed packed result with a fixed-payload-only acknowledgement: the packed one's
// header fields, kMalformedIsoStatus as its result and, when the packed payload holds the fixed
// part, its start frame. When create gives an empty message, that is returned.
Message malformedIsoAck(const Message& packed) {
    Message ack = Message::create(MSG_ISO_TRANSFER_ACK, kIsoFixedPayload);
    if (!ack) {
        return ack;
    }
    ack.setHeaderFields(packed.header());
    ack.setType(MSG_ISO_TRANSFER_ACK);
    storeLE32(ack.data() + kIsoResult, static_cast<uint32_t>(kMalformedIsoStatus));
    if (availablePayload(packed) >= kIsoFixedPayload) {
        storeLE32(ack.data() + kIsoStartFrame, readU32(packed, kIsoStartFrame));
    }
    return ack;
}

}  // namespace

// The payload bytes the dispatcher requires before a handler runs, covering the fixed fields it
// reads; 0 for any type not listed. An alert needs everything up to its text.
uint32_t minimumServerPayload(uint8_t type) {
    switch (type) {
        case MSG_UNBIND_ACK:
        case MSG_BIND_ACK:
        case MSG_POWER_PORT_ACK:
            return 4;
        case MSG_GET_TIME_IN_USE_ACK:
            return 8;
        case MSG_DEVICE_INFO:
            return kDeviceInfoFixedPayload;
        case MSG_SERVER_CONFIG_CHANGED:
            return kServerConfigFixedPayload;
        case MSG_SERVER_ALERT:
            return kServerAlertTextOffset - kMessageHeaderSize;
        default:
            return 0;
    }
}

size_t availablePayload(const Message& message) {
    // A message shorter than its header has no payload; otherwise the declared length is capped by
    // the bytes held, e.g. 100 declared with 60 held gives 60.
    if (message.size() < kMessageHeaderSize) {
        return 0;
    }
    return std::min<size_t>(message.payloadLength(), message.size() - kMessageHeaderSize);
}

int32_t readS32(const Message& message, size_t offset) {
    return static_cast<int32_t>(loadLE32(message.data() + offset));
}

uint32_t readU32(const Message& message, size_t offset) {
    return loadLE32(message.data() + offset);
}

ServerText readServerText(const uint8_t* begin, size_t room, size_t limit) {
    const auto* bytes = reinterpret_cast<const char*>(begin);
    ServerText text = measuredText(bytes, room, limit);
    text.text = decodeUtf8Replacing(bytes, text.keptBytes);
    markCut(text);
    return text;
}

// Tries the locale's encoding first and falls back to UTF-8 with replacements when the kept bytes
// will not convert.
ServerText readServerLocaleText(const uint8_t* begin, size_t room, size_t limit) {
    const auto* bytes = reinterpret_cast<const char*>(begin);
    ServerText text = measuredText(bytes, room, limit);
    std::string kept(bytes, text.keptBytes);
    bool converted = localeText(kept, text.text);
    // The cut may split a character of an encoding other than UTF-8: give up to three more bytes.
    for (int drop = 0; !converted && text.cut() && drop < 3 && kept.size() > 1; ++drop) {
        kept.pop_back();
        converted = localeText(kept, text.text);
    }
    if (converted) {
        // keptBytes follows the bytes actually converted, so the cut mark reports them.
        text.keptBytes = kept.size();
        text.text = withUnencodableReplaced(text.text);
    } else {
        // The fallback decodes the original kept bytes, before any were dropped.
        text.text = decodeUtf8Replacing(bytes, text.keptBytes);
    }
    markCut(text);
    return text;
}

ServerText readOpenText(const Message& message, size_t offset, size_t limit) {
    const size_t room = openTextRoom(message, offset);
    // An offset at or past the payload's end gives the empty text without touching the buffer.
    return room == 0 ? ServerText() : readServerText(message.data() + offset, room, limit);
}

ServerText readOpenLocaleText(const Message& message, size_t offset, size_t limit) {
    const size_t room = openTextRoom(message, offset);
    return room == 0 ? ServerText() : readServerLocaleText(message.data() + offset, room, limit);
}

size_t openTextCost(const Message& message, size_t offset, size_t limit) {
    // " [cut after N of N bytes]" with two 20-digit numbers, and a little over.
    constexpr size_t kCutMarkCharacters = 64;
    // The charge reserved before reading: e.g. 100 readable bytes and a 4-byte wxStringCharType
    // give (100 + 64) × 5 = 820.
    const size_t read = std::min({openTextRoom(message, offset), limit, kMaxServerTextBytes});
    return (read + kCutMarkCharacters) * (sizeof(wxStringCharType) + 1);
}

bool readDeviceInfo(const Message& message, DeviceEvent& out) {
    const size_t length = availablePayload(message);
    // Too short for the fixed fields: nothing is read and the caller posts nothing.
    if (length < kDeviceInfoFixedPayload) {
        return false;
    }
    const uint8_t* p = message.data();
    out.idVendor = loadLE16(p + kIdVendor);
    out.idProduct = loadLE16(p + kIdProduct);
    out.vendor = readText(message, kVendor, kShortText);
    out.product = readText(message, kProduct, kShortText);
    out.address = loadLE32(p + kAddress);
    // Only the present and in-use bits are kept; any other bits the server sets are dropped.
    out.state = p[kState] & (DeviceEvent::kStatePresent | DeviceEvent::kStateInUse);
    out.boundConnectionUUID = read16(message, kBoundUuid);
    out.boundConnectionIp = loadLE32(p + kBoundIp);
    out.nickname = readText(message, kNickname, kShortText);
    // The five bytes from kNumConfigurations describe the configuration count and the first
    // configuration's interface count and first interface.
    out.numConfigurations = p[kNumConfigurations];
    out.numInterfacesInFirstConfiguration = p[kNumConfigurations + 1];
    out.firstInterfaceClass = p[kNumConfigurations + 2];
    out.firstInterfaceSubClass = p[kNumConfigurations + 3];
    out.firstInterfaceProtocol = p[kNumConfigurations + 4];
    // Each optional field is read only when the payload reaches its threshold and is left empty
    // otherwise; the device serial field is 128 bytes.
    out.clientId = length >= kClientIdFrom ? readText(message, kClientId, kShortText) : wxString();
    out.boundConnectionIp6 = length >= kBoundIp6From ? read16(message, kBoundIp6) : Bytes16{};
    out.deviceSerial =
        length >= kDeviceSerialFrom ? readText(message, kDeviceSerial, 128) : wxString();
    out.boundClientHostname =
        length >= kBoundHostnameFrom ? readText(message, kBoundHostname, kShortText) : wxString();
    out.hideClientInfo = length >= kHideClientInfoFrom && p[kHideClientInfo] != 0;
    return true;
}

// As readDeviceInfo: false and nothing read for a short payload; the far-reach fields stay off and
// zero below their thresholds.
bool readServerConfig(const Message& message, ServerConfigChangedEvent& out) {
    const size_t length = availablePayload(message);
    if (length < kServerConfigFixedPayload) {
        return false;
    }
    const uint8_t* p = message.data();
    out.serverName = readText(message, kConfigName, kConfigNameSize);
    out.serverSerial = readText(message, kConfigSerial, kConfigSerialSize);
    const bool farReach = length >= kFarReachFrom;
    out.farReachAvailable = farReach && p[kFarReachAvailable] != 0;
    out.farReachEnabled = farReach && p[kFarReachEnabled] != 0;
    out.farReachId = farReach ? read16(message, kFarReachId) : Bytes16{};
    const bool pin = length >= kFarReachPinFrom;
    out.farReachPin = pin ? loadLE32(p + kFarReachPin) : 0;
    out.farReachAuthorized = pin ? p[kFarReachAuthorized] : 0;
    return true;
}

// Maps the listed bind statuses to results, e.g. 1 to 0 and -8 to 7; every other status gives 4.
int32_t bindAckResult(int32_t status) {
    switch (status) {
        case 1:
            return 0;
        case -1:
            return 1;
        case -7:
            return 6;
        case -8:
            return 7;
        default:
            return 4;
    }
}

// The packed payload holds the fixed fields, one descriptor per packet, then each packet's actual
// bytes back to back; the expanded one gives every packet its full slot, zero-filled past its
// actual bytes. E.g. slots 8 and 8 with actuals 5 and 3: result 8, packed payload 12 + 24 + 8 =
// 44, expanded 12 + 24 + 16 = 52.
Message expandPackedIsoAck(const Message& packed, const IsoRequestShape& request,
                           std::string& error) {
    // 64-bit arithmetic throughout: every count below comes from the server.
    const uint64_t length = availablePayload(packed);
    if (length < kIsoFixedPayload + kIsoDescriptorSize) {
        error = "shorter than one packet";
        return malformedIsoAck(packed);
    }
    const int64_t result = readS32(packed, kIsoResult);
    // The result counts the data bytes, so it must leave room for the fixed part and one
    // descriptor.
    if (result < 0 ||
        static_cast<uint64_t>(result) > length - kIsoFixedPayload - kIsoDescriptorSize) {
        error = "result " + std::to_string(result) + " does not fit the payload";
        return malformedIsoAck(packed);
    }
    // What the data leaves is descriptors, which must come in whole 12-byte entries and match the
    // requested packet count.
    const uint64_t descriptorBytes = length - kIsoFixedPayload - static_cast<uint64_t>(result);
    if (descriptorBytes % kIsoDescriptorSize != 0) {
        error = "packet descriptors do not fill whole entries";
        return malformedIsoAck(packed);
    }
    const uint64_t packets = descriptorBytes / kIsoDescriptorSize;
    if (packets != request.packets) {
        error = std::to_string(packets) + " packets answer a request of " +
                std::to_string(request.packets);
        return malformedIsoAck(packed);
    }
    uint64_t slots = 0;
    uint64_t actuals = 0;
    for (uint64_t i = 0; i < packets; ++i) {
        const size_t at = kIsoDescriptors + kIsoDescriptorSize * i;
        const uint32_t slot = readU32(packed, at);
        const uint32_t actual = readU32(packed, at + 4);
        if (actual > slot) {
            error = "packet " + std::to_string(i) + " holds more than its slot";
            return malformedIsoAck(packed);
        }
        slots += slot;
        actuals += actual;
    }
    const uint64_t dataStart = kIsoDescriptors + kIsoDescriptorSize * packets;
    if (actuals != static_cast<uint64_t>(result)) {
        error = "packet lengths do not add up to the result";
        return malformedIsoAck(packed);
    }
    // The slots may not exceed what the request asked for, and the expanded message must stay
    // within MAX_MESSAGE_SIZE.
    if (slots > request.length) {
        error = "slots of " + std::to_string(slots) + " bytes for a request of " +
                std::to_string(request.length);
        return malformedIsoAck(packed);
    }
    if (dataStart + slots > MAX_MESSAGE_SIZE) {
        error = "expanded result too large";
        return malformedIsoAck(packed);
    }

    // Only the slots' data is written below: the rest of each slot is zeroed, nothing twice.
    Message expanded = Message::createWithUnfilledTail(
        MSG_ISO_TRANSFER_ACK,
        static_cast<uint32_t>(dataStart + slots) - static_cast<uint32_t>(kMessageHeaderSize),
        static_cast<uint32_t>(slots));
    if (!expanded) {
        error = "out of memory";
        return expanded;
    }
    expanded.setHeaderFields(packed.header());
    expanded.setType(MSG_ISO_TRANSFER_ACK);
    // The fixed fields and all descriptors are copied unchanged; only the data area differs.
    std::memcpy(expanded.payload(), packed.payload(), dataStart - kMessageHeaderSize);
    uint8_t* to = expanded.data() + dataStart;
    const uint8_t* from = packed.data() + dataStart;
    // Each packet's actual bytes are copied and the rest of its slot zeroed; the source advances
    // by the actual length, the target by the slot.
    for (uint64_t i = 0; i < packets; ++i) {
        const size_t at = kIsoDescriptors + kIsoDescriptorSize * i;
        const uint32_t slot = readU32(packed, at);
        const uint32_t actual = readU32(packed, at + 4);
        std::memcpy(to, from, actual);
        std::memset(to + actual, 0, slot - actual);
        to += slot;
        from += actual;
    }
    return expanded;
}

// True only for a successful answer to a standard device-to-host GET_DESCRIPTOR for a
// configuration descriptor with its fixed part present.
bool isConfigurationDescriptorAnswer(const Message& message) {
    if (availablePayload(message) < kCtrlTransferAckFixedPayload) {
        return false;
    }
    const uint8_t* p = message.data();
    return readS32(message, kCtrlStatus) >= 0 && p[kSetupRequestType] == kDeviceToHostStandard &&
           p[kSetupRequest] == kGetDescriptor &&
           p[kSetupDescriptorType] == kConfigurationDescriptor;
}

int rewriteUasInterfaces(Message& message) {
    const size_t length = availablePayload(message);
    if (length < kCtrlTransferAckFixedPayload) {
        return 0;
    }
    const size_t carried = length - kCtrlTransferAckFixedPayload;
    // Walks only the bytes that both the actual length claims and the payload carries.
    const size_t limit = std::min<size_t>(readU32(message, kCtrlActualLength), carried);
    uint8_t* d = message.data() + kCtrlData;
    int changed = 0;
    // Offsets within an interface descriptor: bLength 0, bDescriptorType 1, ... bInterfaceClass 5,
    // bInterfaceSubClass 6, bInterfaceProtocol 7.
    for (size_t at = 0; at + 1 < limit;) {
        const uint8_t descriptorLength = d[at];
        if (descriptorLength == 0) {
            break;  // would never advance
        }
        if (d[at + 1] == kInterfaceDescriptor && at + 7 < limit && d[at + 5] == kMassStorageClass &&
            d[at + 7] == kUasProtocol) {
            d[at + 7] = kBulkOnlyProtocol;
            ++changed;
        }
        at += descriptorLength;
    }
    return changed;
}

}  // namespace kt
