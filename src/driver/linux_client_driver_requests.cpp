// The Linux driver's receivers: one thread per device socket reads the kernel's USB/IP requests
// and turns each CMD_SUBMIT into a server message (or answers it at once), and each CMD_UNLINK
// into an abort for the server and a RET_UNLINK for the kernel.
//
// Everything read is checked before it is used: a request that names another device, carries
// more packets than vhci_hcd ever sends or more data than one message may hold, or an unknown
// command, ends that device's stream (and nothing else).
#include <wx/log.h>

#include <cerrno>
#include <cstring>

#include "driver/endpoint_types.h"
#include "driver/linux_client_driver.h"
#include "driver/transfer_messages.h"
#include "driver/usbip_replies.h"

namespace kt {

namespace {

// Older kernels mark a request that is not isochronous with this packet count.
constexpr uint32_t kNotIsochronous = 0xFFFFFFFF;

struct ReadTexts {
    const char* failed;
    const char* partial;
};
constexpr ReadTexts kHeaderTexts = {"Receive usbip header failed, error %lu (%s)",
                                    "Received partial usbip header, error %lu (%s)"};
constexpr ReadTexts kOutDataTexts = {"Receive submit usbip out data failed, error %lu (%s)",
                                     "Received partial usbip out data, error %lu (%s)"};
constexpr ReadTexts kIsoOutDataTexts = {
    "Receive submit usbip (iso out) data failed, error %lu (%s)",
    "Received partial usbip (iso out) data, error %lu (%s)"};
constexpr ReadTexts kIsoPacketTexts = {
    "Receive submit usbip (iso in packet setup) data failed, error %lu (%s)",
    "Received partial usbip (iso packet setup) data, error %lu (%s)"};

void logSystemError(const char* format, int error) {
    wxLogError(format, static_cast<unsigned long>(error), std::strerror(error));
}

// Reads exactly `size` bytes into `buffer`, or throws them away when `buffer` is null. False at
// the stream's end or on an error, logged unless we ended the stream ourselves.
bool readPart(DeviceSocket& socket, uint8_t* buffer, uint64_t size, const ReadTexts& texts) {
    uint8_t scratch[16 * 1024];
    uint64_t done = 0;
    while (done < size) {
        const size_t chunk =
            buffer != nullptr
                ? static_cast<size_t>(size - done)
                : static_cast<size_t>(std::min<uint64_t>(size - done, sizeof scratch));
        size_t got = 0;
        int error = 0;
        if (!socket.readExact(buffer != nullptr ? buffer + done : scratch, chunk, got, error)) {
            if (error != 0 && !socket.isShutDown()) {
                logSystemError(done + got == 0 ? texts.failed : texts.partial, error);
            }
            return false;
        }
        done += got;
    }
    return true;
}

bool isSetAddress(const uint8_t* setup) {
    return setup[0] == 0x00 && setup[1] == 5;
}

bool isClearEndpointHalt(const uint8_t* setup) {
    return setup[0] == 0x02 && setup[1] == 1 && loadLE16(setup + 2) == 0;
}

}  // namespace

void LinuxClientDriver::usbipRxThreadRoutine(std::shared_ptr<DeviceSocket> socket,
                                             ReceiverThread* self) {
    while (receiveRequest(*socket)) {
    }
    // Requests still waiting can never be answered on this stream, and nothing may be written to
    // it any more; the descriptor itself is closed when the last holder lets go.
    socket->shutdown();
    forgetEndedStream(socket);
    self->ended.store(true);
}

void LinuxClientDriver::forgetEndedStream(const std::shared_ptr<DeviceSocket>& socket) {
    const uint64_t key = socket->deviceKey();
    {
        std::lock_guard<std::mutex> lock(attachedDevicesMutex_);
        auto it = attachedDevices_.find(key);
        if (it == attachedDevices_.end() || it->second->socket != socket) {
            return;  // our detach ended it (or the device was attached anew since)
        }
        releaseDeviceId(*it->second, key);
        attachedDevices_.erase(it);
    }
    // vhci_hcd frees the port when the stream ends: the device is gone from the kernel, and no
    // later detach may name that port, which another device may hold by then.
    removeBoundDevice(key);
    if (stopBegun_.load()) {
        return;
    }
    wxLogMessage("The stream of device %u of connection %u ended; asking its server to release it",
                 static_cast<unsigned>(keyAddress(key)), static_cast<unsigned>(keyConnection(key)));
    requestRelease(keyAddress(key), keyConnection(key));
}

bool LinuxClientDriver::receiveRequest(DeviceSocket& socket) {
    uint8_t bytes[kUsbipHeaderSize];
    if (!readPart(socket, bytes, sizeof bytes, kHeaderTexts)) {
        return false;  // an orderly end: the kernel closed its end after a detach
    }
    const UsbipHeader header = decodeUsbipHeader(bytes);
    switch (header.command) {
        case USBIP_CMD_SUBMIT:
            return translateCmdSubmitToKelvandrine(socket, header);
        case USBIP_CMD_UNLINK:
            return translateUnlinkSubmitToKelvandrine(socket, header);
        default:
            wxLogError("Unknown usbip header.base.command %u ", header.command);
            // Its length is unknown, so the stream is out of step from here.
            return false;
    }
}

bool LinuxClientDriver::isOwnDevice(const DeviceSocket& socket, uint32_t devid) {
    // The socket carries its device's id: the table may have given it to another device since
    // this one was detached, while requests the kernel sent before are still read.
    return devid == socket.devid();
}

bool LinuxClientDriver::findEndpointTypeOf(const DeviceSocket& socket, uint8_t endpoint,
                                           uint8_t& type) {
    std::lock_guard<std::mutex> lock(attachedDevicesMutex_);
    auto it = attachedDevices_.find(socket.deviceKey());
    if (it == attachedDevices_.end() || it->second->socket.get() != &socket) {
        return false;  // detached (or attached anew) meanwhile
    }
    AttachedDevice& device = *it->second;
    auto cached = device.endpointTypes.find(endpoint);
    if (cached != device.endpointTypes.end()) {
        type = cached->second;
        return true;
    }
    if (!findEndpointType(device.configDescriptors.data(), device.configDescriptors.size(),
                          device.currentConfiguration, endpoint, type)) {
        return false;
    }
    device.endpointTypes[endpoint] = type;
    return true;
}

bool LinuxClientDriver::answerAtOnce(DeviceSocket& socket, const UsbipHeader& header,
                                     const std::vector<uint8_t>& isoDescriptors, int32_t status,
                                     const char* failureText, const char* partialText) {
    const UsbipReply reply = makeStatusReply(header, isoDescriptors, socket.devid(), status);
    iovec parts[DeviceSocket::kMaxSendParts];
    const int count = reply.parts(parts);
    size_t sent = 0;
    int error = 0;
    std::unique_lock<std::mutex> sending = socket.lockSending();
    if (socket.send(parts, count, sent, error)) {
        return true;
    }
    if (!socket.isShutDown()) {
        logSystemError(sent == 0 ? failureText : partialText, error);
    }
    return false;
}

bool LinuxClientDriver::translateCmdSubmitToKelvandrine(DeviceSocket& socket,
                                                        const UsbipHeader& request) {
    UsbipHeader header = request;
    if (header.numberOfPackets == kNotIsochronous) {
        header.numberOfPackets = 0;
    }
    const uint32_t packets = header.numberOfPackets;
    if (!isOwnDevice(socket, header.devid) || packets > kMaxIsoPackets ||
        isoDataOffset(packets) + uint64_t{header.transferBufferLength} > MAX_MESSAGE_SIZE) {
        wxLogError(
            "Malformed USB/IP request %u (device id %u, %u bytes, %u packets); closing "
            "the device's connection",
            header.seqnum, header.devid, header.transferBufferLength, packets);
        return false;
    }
    const uint64_t key = socket.deviceKey();
    const uint32_t address = keyAddress(key);
    const uint8_t endpoint = header.endpointAddress();
    const uint8_t flags = serverTransferFlags(header.transferFlags());
    const uint32_t outLength = header.isIn() ? 0 : header.transferBufferLength;

    // The message is made before the OUT data is read, which then goes straight into it.
    Message message;
    size_t dataOffset = 0;
    bool setAddress = false;
    bool knownEndpoint = true;
    if (header.ep == 0) {
        if (isSetAddress(header.setup)) {
            setAddress = true;  // vhci_hcd addresses the device itself
        } else if (isClearEndpointHalt(header.setup)) {
            message = makeClearHalt(header.seqnum, address, loadLE16(header.setup + 4));
        } else {
            message = makeCtrlTransfer(header.seqnum, address, flags, header.setup, outLength);
            dataOffset = kCtrlDataOffset;
        }
    } else {
        uint8_t type = 0;
        knownEndpoint = findEndpointTypeOf(socket, endpoint, type);
        if (knownEndpoint && type == kEndpointIsochronous) {
            message =
                makeIsoTransfer(header.seqnum, address, endpoint, flags,
                                header.transferBufferLength, header.startFrame, packets, outLength);
            dataOffset = isoDataOffset(packets);
        } else if (knownEndpoint) {
            message = makeBulkIntTransfer(header.seqnum, address, endpoint, flags, type,
                                          header.transferBufferLength, outLength);
            dataOffset = kBulkDataOffset;
        }
    }

    uint8_t* outData = message && dataOffset != 0 ? message.data() + dataOffset : nullptr;
    if (!readPart(socket, outData, outLength, packets != 0 ? kIsoOutDataTexts : kOutDataTexts)) {
        return false;
    }
    std::vector<uint8_t> isoDescriptors(size_t{packets} * kIsoPacketDescriptorSize);
    if (!readPart(socket, isoDescriptors.data(), isoDescriptors.size(), kIsoPacketTexts)) {
        return false;
    }

    if (setAddress) {
        return answerAtOnce(socket, header, isoDescriptors, 0,
                            "Sending manual ret_submit for SET_ADDRESS, error %lu (%s)",
                            "Sending entire manual ret_submit for SET_ADDRESS, error %lu (%s)");
    }
    if (!knownEndpoint) {
        wxLogInfo("Unknown endpoint type for device %u, ep %u", header.devid, header.ep);
        // Answered at once: an unanswered request would keep the kernel waiting until detach.
        return answerAtOnce(socket, header, isoDescriptors, kStatusStall,
                            "Sending RET_SUBMIT for an unknown endpoint, error %lu (%s)",
                            "Sending entire RET_SUBMIT for an unknown endpoint, error %lu (%s)");
    }
    if (!message) {
        wxLogError("No memory for USB/IP request %u of %u bytes", header.seqnum,
                   header.transferBufferLength);
        return answerAtOnce(
            socket, header, isoDescriptors, kStatusNoMemory,
            "Sending RET_SUBMIT for a request without memory, error %lu (%s)",
            "Sending entire RET_SUBMIT for a request without memory, error %lu (%s)");
    }
    if (message.type() == MSG_ISO_TRANSFER) {
        for (uint32_t i = 0; i < packets; ++i) {
            const IsoPacketDescriptor packet = decodeIsoPacketDescriptor(
                isoDescriptors.data() + size_t{i} * kIsoPacketDescriptorSize);
            setIsoPacketLength(message, i, packet.length);
        }
    }
    // Recorded before the message leaves: the answer may come back at once.
    socket.addPending(header.seqnum, PendingRequest{header, std::move(isoDescriptors)});
    handleDriverRxMsg(std::move(message), keyConnection(key));
    return true;
}

bool LinuxClientDriver::translateUnlinkSubmitToKelvandrine(DeviceSocket& socket,
                                                           const UsbipHeader& header) {
    if (!isOwnDevice(socket, header.devid)) {
        wxLogError("Malformed USB/IP unlink %u (device id %u); closing the device's connection",
                   header.seqnum, header.devid);
        return false;
    }
    PendingRequest request;
    bool pending = false;
    {
        // Under the send lock: a request no longer pending has had its RET_SUBMIT sent already,
        // so the kernel sees that answer before this one.
        std::unique_lock<std::mutex> sending = socket.lockSending();
        pending = socket.takePending(header.unlinkSeqnum(), request);
        uint8_t reply[kUsbipHeaderSize];
        encodeRetUnlink(
            header.seqnum, header.devid, pending ? request.header.direction : header.direction,
            pending ? request.header.ep : header.ep, pending ? kStatusUnlinked : 0, reply);
        iovec part{reply, sizeof reply};
        size_t sent = 0;
        int error = 0;
        if (!socket.send(&part, 1, sent, error) && !socket.isShutDown() && error != EBADF) {
            logSystemError(sent == 0 ? "Send manual RET_UNLINK to vhci_hcd (second) failed, error "
                                       "%lu (%s)"
                                     : "Partial manual RET_UNLINK sent to vhci_hcd, error %lu (%s)",
                           error);
        }
    }
    if (pending) {
        // Its answer, should the server still send one, finds nothing and is dropped.
        handleDriverRxMsg(
            makeAbortEndpoint(keyAddress(socket.deviceKey()), request.header.endpointAddress()),
            keyConnection(socket.deviceKey()));
    }
    return true;
}

}  // namespace kt
