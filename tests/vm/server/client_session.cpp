/*
 * Runs one client connection. onReadable pulls bytes into the frame reader and passes each whole
 * message to handle, which requires a login first, answers hello, device-information, ping and use
 * or stop-using requests itself, and turns transfer requests into usbfs URBs on the bound device.
 * Requests refused up front, and URBs the kernel rejects, are acknowledged at once; accepted URBs
 * are answered later, when the server loop sees the usbfs descriptor ready and calls
 * onTransfersDone. Every reply goes out through sendParts, which writes until all bytes are sent,
 * and a false return from any step ends the connection.
 */
#include "client_session.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "log.h"

namespace ktvm {
namespace {

constexpr uint32_t kHelloPayload = 724;       // through uaspSupported
constexpr uint32_t kDeviceInfoPayload = 499;  // through hideClientInfo
constexpr size_t kConfigDescriptorsSize = 65535;
// The largest IN length accepted, so that the acknowledgement carrying the data still fits in one
// message of kMaxMessageSize.
constexpr uint32_t kLargestTransfer = kMaxMessageSize - kHeaderSize - 16;
// recv asks the frame reader for this much room each time the socket is readable.
constexpr size_t kReadChunk = 256 * 1024;

// Fills OUT from /dev/urandom; the constructor uses it for the 16-byte connection id sent in the
// hello and, while the device is bound, in the device information.
void randomBytes(uint8_t* out, size_t size) {
    std::ifstream random("/dev/urandom", std::ios::binary);
    random.read(reinterpret_cast<char*>(out), std::streamsize(size));
}

uint32_t payloadLength(const std::vector<uint8_t>& m) {
    return get32(&m[kPayloadLengthAt]);
}
uint64_t requestTag(const std::vector<uint8_t>& m) {
    return get64(&m[kRequestTagAt]);
}
uint32_t deviceAddress(const std::vector<uint8_t>& m) {
    return get32(&m[kDeviceAddressAt]);
}

}  // namespace

ClientSession::ClientSession(int socket, const ServedDevice& served)
    : socket_(socket), served_(served) {
    randomBytes(connectionUuid_, sizeof connectionUuid_);
}

ClientSession::~ClientSession() {
    releaseDevice();
    ::close(socket_);
}

bool ClientSession::onReadable() {
    // MSG_DONTWAIT keeps a spurious wake-up from blocking the single-threaded loop; EAGAIN and
    // EINTR then just return true and wait for the next poll.
    const ssize_t got = recv(socket_, reader_.reserve(kReadChunk), kReadChunk, MSG_DONTWAIT);
    if (got == 0) {
        logLine("the client closed the connection");
        return false;
    }
    if (got < 0) {
        if (errno == EAGAIN || errno == EINTR)
            return true;
        logLine("reading from the client: %s", std::strerror(errno));
        return false;
    }
    reader_.commit(size_t(got));
    std::vector<uint8_t> message;
    std::string error;
    // One read can carry several messages or only part of one; the loop stops when no whole
    // message is left, and a non-empty ERROR after it ends the connection.
    while (reader_.next(&message, &error)) {
        if (!handle(std::move(message)))
            return false;
        // The moved-from vector is reset before next fills it again.
        message = {};
    }
    if (!error.empty()) {
        logLine("bad frame from the client: %s", error.c_str());
        return false;
    }
    return true;
}

bool ClientSession::handle(std::vector<uint8_t> m) {
    const uint8_t type = m[kTypeAt];
    // Anything but a login before the login ends the connection.
    if (!loggedIn_ && type != kLogin) {
        logLine("%s before the login", typeName(type));
        return false;
    }
    switch (type) {
        case kLogin:
            // The host name is taken only from a login at least 128 bytes long: up to 64 bytes
            // from offset 97, cut at the first NUL.
            if (payloadLength(m) >= 128) {
                clientHost_.assign(reinterpret_cast<const char*>(&m[97]),
                                   strnlen(reinterpret_cast<const char*>(&m[97]), 64));
            }
            logLine("login from host \"%s\"", clientHost_.c_str());
            loggedIn_ = true;
            return sendHello();
        case kClientReady:
            return sendDeviceInfo();
        case kPing:
            // A pong carries no payload.
            return send(OutFrame(kPong, 0));
        case kUseDevice:
            return bind(deviceAddress(m));
        case kStopUsingDevice:
            return unbind(deviceAddress(m));
        case kBulkIntTransfer:
            return bulkTransfer(std::move(m));
        case kCtrlTransfer:
            return controlTransfer(m);
        case kClearHalt:
            return clearHalt(m);
        case kAbortEndpoint:
            return abortEndpoint(m);
        case kIsoTransfer:
        case kIsoTransferV2:
            return refuseTransfer(m, -EINVAL);  // the served device has none
        default:
            return true;  // time replies and requests this server has no use for
    }
}

// Builds the fixed-size hello from the protocol and server version bytes, two fixed strings, this
// connection's id, the served hostname and an interface name, then sends it.
bool ClientSession::sendHello() {
    OutFrame hello(kServerHello, kHelloPayload);
    uint8_t* m = hello.message();
    m[33] = 8;  // the protocol version
    putText(m + 34, 128, "ktvm-server");
    putText(m + 162, 37, "6b747666-7465-7374-0000-000000000001");
    std::memcpy(m + 201, connectionUuid_, 16);
    m[217] = 6;  // server version 6.1.0
    m[218] = 1;
    putText(m + 221, 256, served_.hostname);
    putText(m + 477, 256, "lo");
    return send(hello);
}

// Sent when the client is ready and again after each use or stop-using, so the client sees whether
// this connection holds the device. If sysfs no longer knows the device, nothing is sent and the
// connection stays up.
bool ClientSession::sendDeviceInfo() {
    UsbIdentity id;
    std::string error;
    if (!readIdentity(served_.sysfsName, &id, &error)) {
        logLine("%s", error.c_str());
        return true;  // nothing to report; the client keeps its link
    }
    OutFrame info(kDeviceInfo, kDeviceInfoPayload);
    uint8_t* m = info.message();
    info.setDeviceAddress(served_.address);
    put16(m + 33, id.idVendor);
    put16(m + 35, id.idProduct);
    putText(m + 37, 64, id.manufacturer);
    putText(m + 101, 64, id.product);
    put32(m + 165, served_.address);
    m[169] = device_ ? 3 : 1;  // present, and in use by this connection while bound
    if (device_) {
        std::memcpy(m + 170, connectionUuid_, 16);
        const uint8_t loopback[4] = {127, 0, 0, 1};
        std::memcpy(m + 186, loopback, 4);
        putText(m + 467, 64, clientHost_);
    }
    // Configuration and interface counts and the first interface's class, subclass and protocol
    // come from readIdentity's parse of the raw descriptors.
    m[254] = id.numConfigurations;
    m[255] = id.numInterfaces;
    m[256] = id.interfaceClass;
    m[257] = id.interfaceSubClass;
    m[258] = id.interfaceProtocol;
    putText(m + 339, 128, id.serial);
    return send(info);
}

bool ClientSession::bind(uint32_t address) {
    UsbIdentity id;
    std::string error;
    // A wrong address, or a second use while already bound, is refused without touching the
    // device; readIdentity runs before open so that ID's descriptors are filled for the
    // acknowledgement.
    if (address != served_.address || device_) {
        error = device_ ? "the device is already in use" : "no such device";
    } else if (readIdentity(served_.sysfsName, &id, &error)) {
        device_ = UsbDevice::open(served_.sysfsName, &error);
    }
    if (!device_) {
        logLine("use of device %u refused: %s", address, error.c_str());
        // A refusal carries only the status uint32_t(-1), all bits set.
        OutFrame refused(kBindAck, 4);
        refused.setDeviceAddress(address);
        put32(refused.payload(), uint32_t(-1));
        return send(refused);
    }
    // The counters start afresh for each use, so releaseDevice logs the totals of this use only.
    counts_ = {};
    const std::string name = id.manufacturer + " " + id.product;
    // Payload: status, speed byte, 18-byte device descriptor, a fixed 65535-byte area for the
    // configuration descriptors, then the name with its NUL. For manufacturer "Maker" and product
    // "Disk" the name is "Maker Disk", so the payload is 4 + 1 + 18 + 65535 + 11 = 65569 bytes.
    OutFrame ack(kBindAck, uint32_t(4 + 1 + 18 + kConfigDescriptorsSize + name.size() + 1));
    ack.setDeviceAddress(address);
    uint8_t* p = ack.payload();
    put32(p, 1);
    const uint8_t speed = device_->speedCode();
    p[4] = speed;
    const auto& d = id.descriptors;
    std::memcpy(p + 5, d.data(), 18);
    // readIdentity refuses descriptors shorter than 36 bytes, so d.size() - 18 cannot wrap;
    // configuration data longer than 65535 bytes is cut.
    std::memcpy(p + 23, d.data() + 18, std::min(d.size() - 18, kConfigDescriptorsSize));
    std::memcpy(p + 23 + kConfigDescriptorsSize, name.c_str(), name.size() + 1);
    ack.compress();
    logLine("device %u in use, speed code %u", address, unsigned(speed));
    // The acknowledgement goes out before the updated device information.
    return send(ack) && sendDeviceInfo();
}

// Destroying the device closes its usbfs node, which ends the transfers still in flight; the log
// line reports how many there were.
void ClientSession::releaseDevice() {
    if (!device_)
        return;
    logLine("releasing the device: %llu requests, %llu bytes in, %llu bytes out, %zu in flight",
            static_cast<unsigned long long>(counts_.requests),
            static_cast<unsigned long long>(counts_.bytesIn),
            static_cast<unsigned long long>(counts_.bytesOut), device_->inFlight());
    device_.reset();
}

bool ClientSession::unbind(uint32_t address) {
    // Status 0 only when this connection held the device and the address matches; otherwise all
    // bits set.
    const bool ours = device_ && address == served_.address;
    releaseDevice();
    logLine("stop using device %u%s", address, ours ? "" : " (not in use)");
    OutFrame ack(kUnbindAck, 4);
    ack.setDeviceAddress(address);
    put32(ack.payload(), ours ? 0 : uint32_t(-1));
    return send(ack) && sendDeviceInfo();
}

// Acknowledges a request without performing it, in the type the client waits for: a control
// request with its setup packet echoed, an isochronous one with a 12-byte payload starting with
// STATUS, and every other request, a control request too short to hold a setup packet included,
// with a 4-byte status.
bool ClientSession::refuseTransfer(const std::vector<uint8_t>& m, int status) {
    const uint8_t type = m[kTypeAt];
    if (type == kCtrlTransfer && payloadLength(m) >= 16) {
        return controlAck(&m[41], requestTag(m), deviceAddress(m), status, nullptr, 0);
    }
    if (type == kIsoTransfer || type == kIsoTransferV2) {
        OutFrame ack(kIsoTransferAck, 12);
        ack.setRequestTag(requestTag(m));
        ack.setDeviceAddress(deviceAddress(m));
        put32(ack.payload(), uint32_t(status));
        return send(ack);
    }
    const uint8_t ackType = type == kClearHalt       ? kClearHaltAck
                            : type == kAbortEndpoint ? kAbortEndpointAck
                                                     : kBulkIntTransferAck;
    return statusAck(ackType, requestTag(m), deviceAddress(m), status);
}

bool ClientSession::bulkTransfer(std::vector<uint8_t> m) {
    if (!device_ || deviceAddress(m) != served_.address)
        return refuseTransfer(m, -ENODEV);
    // The 13-byte payload holds the endpoint at offset 33, flags at 37, a type word at 38 and the
    // length at 42; OUT data follows at 46.
    const uint32_t length = payloadLength(m) >= 13 ? get32(&m[42]) : 0;
    const uint8_t endpoint = m[33];
    const bool in = endpoint & 0x80;
    // IN lengths are capped so the answer fits one message; an OUT request must carry exactly
    // LENGTH data bytes, e.g. 512 bytes in a payload of 525.
    if (payloadLength(m) < 13 ||
        (in ? length > kLargestTransfer : payloadLength(m) != 13 + length)) {
        return refuseTransfer(m, -EINVAL);
    }
    auto t = std::make_unique<Transfer>();
    t->kind = kBulkIntTransfer;
    t->requestTag = requestTag(m);
    t->deviceAddress = deviceAddress(m);
    // A type word of 3 selects a bulk URB, anything else interrupt; flag bit 0x02 makes a short
    // completion an error.
    t->urb.type = get32(&m[38]) == 3 ? USBDEVFS_URB_TYPE_BULK : USBDEVFS_URB_TYPE_INTERRUPT;
    t->urb.endpoint = endpoint;
    t->urb.flags = (m[37] & 2) ? USBDEVFS_URB_SHORT_NOT_OK : 0;
    t->urb.buffer_length = int(length);
    // Four buffer layouts: IN into a usbfs mapping, IN into a plain buffer with room in front, OUT
    // copied into a mapping, or OUT sent straight from the received message, whose data starts at
    // offset 46.
    if (in && device_->mapBuffer(t.get(), length)) {
        t->dataOffset = 0;  // the acknowledgement's frame and header go out from their own array
    } else if (in) {
        // Room for the acknowledgement's frame and header in front: IN data is sent in place.
        t->dataOffset = kFrameHeaderSize + kHeaderSize + 4;
        t->buffer.resize(t->dataOffset + length);
    } else if (device_->mapBuffer(t.get(), length)) {
        // One copy here instead of usbfs allocating a kernel buffer and copying into it.
        std::memcpy(t->mapped, &m[46], length);
    } else {
        t->dataOffset = 46;
        t->buffer = std::move(m);
    }
    ++counts_.requests;
    // Tag and address are copied before T moves into submit, so a refused URB can still be
    // acknowledged.
    const uint64_t tag = t->requestTag;
    const uint32_t address = t->deviceAddress;
    const int result = device_->submit(std::move(t));
    // Zero means the URB is queued and will be answered from onTransfersDone; a negative errno is
    // acknowledged now.
    return result == 0 || statusAck(kBulkIntTransferAck, tag, address, result);
}

bool ClientSession::controlTransfer(const std::vector<uint8_t>& m) {
    // The 8-byte setup packet sits at offset 41 and OUT data at 49. The length is checked before
    // the device, so a short request gets -EINVAL even with nothing bound.
    if (payloadLength(m) < 16)
        return refuseTransfer(m, -EINVAL);
    if (!device_ || deviceAddress(m) != served_.address)
        return refuseTransfer(m, -ENODEV);
    const uint8_t* setup = &m[41];
    const uint16_t value = get16(setup + 2), index = get16(setup + 4), length = get16(setup + 6);
    const bool in = setup[0] & 0x80;
    const uint64_t tag = requestTag(m);
    const uint32_t address = deviceAddress(m);
    // An OUT request must carry exactly wLength data bytes after the 16 payload bytes before them.
    if (!in && payloadLength(m) != 16u + length)
        return refuseTransfer(m, -EINVAL);
    // Requests that change the device's state go through usbfs so that the kernel knows.
    if (setup[0] == 0x00 && setup[1] == 9) {
        // Standard SET_CONFIGURATION to the device; answered synchronously with no data stage.
        return controlAck(setup, tag, address, device_->setConfiguration(value), nullptr, 0);
    }
    if (setup[0] == 0x01 && setup[1] == 11) {
        // Standard SET_INTERFACE: wIndex names the interface and wValue the alternate setting.
        return controlAck(setup, tag, address, device_->setInterface(index, value), nullptr, 0);
    }
    if (setup[0] == 0x02 && setup[1] == 1 && value == 0) {
        // CLEAR_FEATURE with feature 0, endpoint halt, to the endpoint in wIndex.
        return controlAck(setup, tag, address, device_->clearHalt(index), nullptr, 0);
    }
    auto t = std::make_unique<Transfer>();
    t->kind = kCtrlTransfer;
    t->requestTag = tag;
    t->deviceAddress = address;
    t->urb.type = USBDEVFS_URB_TYPE_CONTROL;
    t->urb.endpoint = 0;
    // usbfs control URBs carry the setup packet at the front of the buffer and the data stage
    // after it, so the buffer is 8 + wLength bytes; answer reads IN data from offset 8.
    t->urb.buffer_length = 8 + length;
    t->buffer.assign(setup, setup + 8);
    t->buffer.resize(8 + length);
    if (!in)
        std::memcpy(t->buffer.data() + 8, &m[49], length);
    ++counts_.requests;
    const int result = device_->submit(std::move(t));
    return result == 0 || controlAck(setup, tag, address, result, nullptr, 0);
}

bool ClientSession::clearHalt(const std::vector<uint8_t>& m) {
    if (payloadLength(m) < 4)
        return refuseTransfer(m, -EINVAL);
    if (!device_ || deviceAddress(m) != served_.address)
        return refuseTransfer(m, -ENODEV);
    // The endpoint arrives as a 32-bit word; the clear is synchronous, so the acknowledgement
    // carries its result.
    return statusAck(kClearHaltAck, requestTag(m), deviceAddress(m),
                     device_->clearHalt(get32(&m[33])));
}

bool ClientSession::abortEndpoint(const std::vector<uint8_t>& m) {
    if (payloadLength(m) < 4)
        return refuseTransfer(m, -EINVAL);
    // Discarded URBs are flagged aborted and still reaped, but onTransfersDone sends no answer for
    // them; the abort itself is always acknowledged with 0, even with no device bound.
    if (device_ && deviceAddress(m) == served_.address)
        device_->discard(uint8_t(get32(&m[33])), false);
    return statusAck(kAbortEndpointAck, requestTag(m), deviceAddress(m), 0);
}

bool ClientSession::onTransfersDone() {
    // After the first failed send OK stays false and no more answers go out, but every reaped
    // transfer still returns its mapping to the spare list.
    bool ok = true;
    // Called only while usbFd() is not -1, so device_ is set here.
    const bool reaped = device_->reapCompleted([&](std::unique_ptr<Transfer> t) {
        if (ok && !t->aborted)
            ok = answer(t.get());
        device_->returnBuffer(t.get());
    });
    if (!reaped) {
        // The device went away: its node would stay readable for ever. Later requests are
        // answered with -ENODEV.
        logLine("reaping transfers failed: %s", std::strerror(errno));
        releaseDevice();
    }
    return ok;
}

bool ClientSession::answer(Transfer* t) {
    const usbdevfs_urb& urb = t->urb;
    // A negative actual length counts as 0.
    const uint32_t actual = uint32_t(std::max(0, urb.actual_length));
    if (t->kind == kCtrlTransfer) {
        const bool in = t->buffer[0] & 0x80;
        return controlAck(t->buffer.data(), t->requestTag, t->deviceAddress, urb.status,
                          t->buffer.data() + 8, in ? actual : 0);
    }
    const bool in = urb.endpoint & 0x80;
    (in ? counts_.bytesIn : counts_.bytesOut) += actual;
    // Failed and OUT transfers get a 4-byte word: the negative status, or the number of bytes
    // written, e.g. 512 after a completed 512-byte OUT.
    if (urb.status != 0 || !in) {
        return statusAck(kBulkIntTransferAck, t->requestTag, t->deviceAddress,
                         urb.status != 0 ? urb.status : int32_t(actual));
    }
    // The frame header, message header and result, then the data where the URB left it.
    uint8_t head[kFrameHeaderSize + kHeaderSize + 4] = {};
    writePlainFrameHeader(head, uint32_t(kHeaderSize + 4 + actual));
    uint8_t* m = head + kFrameHeaderSize;
    m[kTypeAt] = kBulkIntTransferAck;
    put64(m + kRequestTagAt, t->requestTag);
    put32(m + kDeviceAddressAt, t->deviceAddress);
    put32(m + kPayloadLengthAt, 4 + actual);
    put32(m + kHeaderSize, actual);
    // Plain IN buffers were made with exactly sizeof head bytes of room before the data, so header
    // and data go out as one contiguous write; mapped data goes as a second part.
    if (!t->mapped) {
        std::memcpy(t->buffer.data(), head, sizeof head);  // the room left in front of the data
        return sendBytes(t->buffer.data(), sizeof head + actual);
    }
    return sendParts(head, sizeof head, t->mapped, actual);
}

bool ClientSession::sendParts(const uint8_t* head, size_t headSize, const uint8_t* data,
                              size_t dataSize) {
    iovec parts[2] = {{const_cast<uint8_t*>(head), headSize},
                      {const_cast<uint8_t*>(data), dataSize}};
    // FIRST is the first part not yet fully written; each sendmsg result is taken off whole parts,
    // then off the start of the next. With a 50-byte head and 150 bytes written, FIRST becomes 1
    // and the data part moves forward by 100 bytes.
    size_t first = 0;
    while (first < 2) {
        msghdr header{};
        header.msg_iov = parts + first;
        header.msg_iovlen = 2 - first;
        // MSG_NOSIGNAL makes a closed peer an error return instead of SIGPIPE; the send timeout
        // set in accept bounds each blocking call.
        const ssize_t sent = ::sendmsg(socket_, &header, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0) {
            logLine("writing to the client: %s",
                    sent < 0 ? std::strerror(errno) : "nothing written");
            return false;
        }
        size_t done = size_t(sent);
        while (first < 2 && done >= parts[first].iov_len) {
            done -= parts[first].iov_len;
            ++first;
        }
        if (first < 2) {
            parts[first].iov_base = static_cast<uint8_t*>(parts[first].iov_base) + done;
            parts[first].iov_len -= done;
        }
    }
    return true;
}

bool ClientSession::controlAck(const uint8_t* setup, uint64_t tag, uint32_t address, int status,
                               const uint8_t* data, uint32_t actual) {
    // A failed transfer carries no data, whatever the caller passed.
    if (status != 0)
        actual = 0;
    // Payload: the setup packet echoed, status, actual length, then ACTUAL data bytes.
    OutFrame ack(kCtrlTransferAck, 16 + actual);
    ack.setRequestTag(tag);
    ack.setDeviceAddress(address);
    std::memcpy(ack.payload(), setup, 8);
    put32(ack.payload() + 8, uint32_t(status));
    put32(ack.payload() + 12, actual);
    if (actual)
        std::memcpy(ack.payload() + 16, data, actual);
    return send(ack);
}

// An acknowledgement whose whole payload is one 32-bit status or count.
bool ClientSession::statusAck(uint8_t type, uint64_t tag, uint32_t address, int32_t status) {
    OutFrame ack(type, 4);
    ack.setRequestTag(tag);
    ack.setDeviceAddress(address);
    put32(ack.payload(), uint32_t(status));
    return send(ack);
}

bool ClientSession::sendBytes(const uint8_t* data, size_t size) {
    // The empty second part is passed over by the send loop as soon as the first is written.
    return sendParts(data, size, nullptr, 0);
}

}  // namespace ktvm
