// The Linux driver's transmit thread: attach on a bind acknowledgement, detach on an unbind
// acknowledgement and when a connection closes, and the kernel's replies (RET_SUBMIT) for the
// servers' transfer acknowledgements.
#include <wx/log.h>

#include <cerrno>
#include <cstring>

#include "driver/bind_ack.h"
#include "driver/linux_client_driver.h"
#include "driver/transfer_messages.h"
#include "driver/usbip_replies.h"
#include "foundation/app_events.h"
#include "foundation/payloads/device_payloads.h"
#include "foundation/records/message_box_event.h"

namespace kt {

namespace {

// What is logged when a reply cannot be sent whole: per part, when nothing of it went out and
// when some did.
struct ReplyTexts {
    const char* headerFailed;
    const char* headerPartial;
    const char* dataFailed;
    const char* dataPartial;
    const char* packetsFailed;
    const char* packetsPartial;
};

constexpr ReplyTexts kTransferTexts = {
    "Send RET_SUBMIT to vhci_hcd failed, error %lu (%s)",
    "Partial RET_SUBMIT sent to vhci_hcd, error %lu (%s)",
    "Failed to send retSubmit IN data, error %lu (%s)",
    "Failed to send entire retSubmit IN data, error %lu (%s)",
    "Send RET_SUBMIT (ISO_ACK packets) to vhci_hcd failed, error %lu (%s)",
    "Partial RET_SUBMIT (ISO_ACK packets) sent to vhci_hcd, error %lu (%s)",
};
constexpr ReplyTexts kClearHaltTexts = {
    "Send RET_SUBMIT (CLEAR_HALT ACK) to vhci_hcd failed, error %lu (%s)",
    "Partial RET_SUBMIT (CLEAR HALT ACK) sent to vhci_hcd, error %lu (%s)",
    "Send RET_SUBMIT (CLEAR_HALT ACK) to vhci_hcd failed, error %lu (%s)",
    "Partial RET_SUBMIT (CLEAR HALT ACK) sent to vhci_hcd, error %lu (%s)",
    "Send RET_SUBMIT (CLEAR_HALT ACK) to vhci_hcd failed, error %lu (%s)",
    "Partial RET_SUBMIT (CLEAR HALT ACK) sent to vhci_hcd, error %lu (%s)",
};
constexpr ReplyTexts kIsoTexts = {
    "Send RET_SUBMIT (ISO_ACK) to vhci_hcd failed, error %lu (%s)",
    "Partial RET_SUBMIT (ISO_ACK) sent to vhci_hcd, error %lu (%s)",
    "Send RET_SUBMIT (ISO_ACK data) to vhci_hcd failed, error %lu (%s)",
    "Partial RET_SUBMIT (ISO_ACK data) sent to vhci_hcd, error %lu (%s)",
    "Send RET_SUBMIT (ISO_ACK packets) to vhci_hcd failed, error %lu (%s)",
    "Partial RET_SUBMIT (ISO_ACK packets) sent to vhci_hcd, error %lu (%s)",
};

const ReplyTexts& textsFor(uint8_t type) {
    switch (type) {
        case MSG_CLEAR_HALT_ACK:
            return kClearHaltTexts;
        case MSG_ISO_TRANSFER_ACK:
            return kIsoTexts;
        default:
            return kTransferTexts;
    }
}

// Sends the reply whole (the socket's send lock held). A stream we ended ourselves is not worth
// a log line.
void sendReply(DeviceSocket& socket, const UsbipReply& reply, const ReplyTexts& texts) {
    iovec parts[DeviceSocket::kMaxSendParts];
    const int count = reply.parts(parts);
    size_t sent = 0;
    int error = 0;
    if (socket.send(parts, count, sent, error) || socket.isShutDown() || error == EBADF) {
        return;
    }
    const size_t dataEnd = kUsbipHeaderSize + reply.dataLength;
    const char* text = nullptr;
    if (sent < kUsbipHeaderSize) {
        text = sent == 0 ? texts.headerFailed : texts.headerPartial;
    } else if (sent < dataEnd) {
        text = sent == kUsbipHeaderSize ? texts.dataFailed : texts.dataPartial;
    } else {
        text = sent == dataEnd ? texts.packetsFailed : texts.packetsPartial;
    }
    wxLogError(text, static_cast<unsigned long>(error), std::strerror(error));
}

}  // namespace

void LinuxClientDriver::driverTxThreadRoutine() {
    for (;;) {
        DriverQueueEntry entry = driverTxBlockingTake();
        Message& message = entry.message;
        if (!message || message.type() == MSG_DRIVER_QUIT) {
            break;
        }
        switch (message.type()) {
            case MSG_CONNECTION_CLOSED:
                handleConnectionClosed(static_cast<uint16_t>(message.deviceAddress()));
                break;
            case MSG_BIND_ACK: {
                const uint64_t key = deviceKey(entry.connectionId, message.deviceAddress());
                bindDevice(std::move(message), entry.connectionId);
                bindHandled(key);
                break;
            }
            case MSG_UNBIND_ACK:
                handleDeviceUnbindAckMsg(std::move(message), entry.connectionId);
                break;
            default: {
                const uint64_t key = deviceKey(entry.connectionId, message.deviceAddress());
                translateToUSBIP(std::move(message), entry.connectionId);
                replyHandled(key);
                break;
            }
        }
    }
    std::lock_guard<std::mutex> lock(txEndMutex_);
    txEnded_ = true;
    txEndCondition_.notify_all();
}

void LinuxClientDriver::requestRelease(uint32_t address, uint16_t connectionId) {
    QualifiedAddressPayload release;
    release.address = address;
    release.connectionId = connectionId;
    postAppEvent(ID_PERFORM_STOP_USING_DEVICE, release);
}

void LinuxClientDriver::releaseDeviceId(const AttachedDevice& device, uint64_t key) {
    deviceIds.release(device.devid, keyAddress(key), keyConnection(key));
}

std::shared_ptr<DeviceSocket> LinuxClientDriver::socketOf(uint64_t key) const {
    std::lock_guard<std::mutex> lock(attachedDevicesMutex_);
    auto it = attachedDevices_.find(key);
    return it != attachedDevices_.end() ? it->second->socket : nullptr;
}

// ---- attach --------------------------------------------------------------------------------

void LinuxClientDriver::bindDevice(Message message, uint16_t connectionId) {
    const uint32_t address = message.deviceAddress();
    BindAck ack;
    if (!readBindAck(message, ack)) {
        wxLogError("The bind acknowledgement for device %u holds only %u bytes; not attaching it",
                   static_cast<unsigned>(address), static_cast<unsigned>(message.size()));
        failBind(address, connectionId);
        return;
    }
    // The connection may have closed while this waited in the queue; its devices are released
    // with it, so nothing is attached for it any more.
    ServerVersion version;
    if (!connections().readServerVersion(connectionId, version)) {
        wxLogMessage("Not attaching device %u: its connection %u has closed",
                     static_cast<unsigned>(address), static_cast<unsigned>(connectionId));
        return;
    }
    const uint32_t speedCode = ack.speedCode();
    if (speedCode == kSpeedCodeSuper && !isKernel413OrLater(kernel_)) {
        wxLogMessage(
            "\"%s\" is a USB 3.0 device, please plug it into a USB 2.0 hub or port, OR "
            "use Linux kernel 4.13 or later",
            ack.name);
        failBind(address, connectionId);
        postAppEvent(ID_DISPLAY_SINGLE_MESSAGE_BOX,
                     MessageBoxEvent(wxString::Format("\"%s\" is a USB 3.0 device, please plug it "
                                                      "into a USB 2.0 hub or port before using.\n"
                                                      "OR use Linux kernel 4.13 or later",
                                                      ack.name),
                                     kMessageBoxWarning));
        return;
    }
    const uint64_t key = deviceKey(connectionId, address);
    if (attachedDevicesContain(key)) {
        // A repeated use of a device we serve: unplugging it would lose what the kernel has in
        // flight (a disk its writes). Its stream is alive, or its record would be gone.
        wxLogMessage("Device %u of connection %u is bound again; it stays attached",
                     static_cast<unsigned>(address), static_cast<unsigned>(connectionId));
        reportBound(address, connectionId);
        return;
    }
    if (attachDevice(ack, connectionId, speedCode)) {
        reportBound(address, connectionId);
    } else {
        failBind(address, connectionId);
    }
}

bool LinuxClientDriver::attachedDevicesContain(uint64_t key) const {
    std::lock_guard<std::mutex> lock(attachedDevicesMutex_);
    return attachedDevices_.count(key) != 0;
}

bool LinuxClientDriver::attachDevice(const BindAck& ack, uint16_t connectionId,
                                     uint32_t speedCode) {
    const int port = vhciHost_->findFreePort(speedCode);
    if (port < 0) {
        return false;
    }
    // A device without an id of its own would be unusable: the table being full fails the attach.
    const uint8_t devid = compressAddress(ack.address, connectionId);
    if (devid == 0) {
        return false;
    }
    const uint64_t key = deviceKey(connectionId, ack.address);
    UniqueFd ours;
    UniqueFd kernels;
    if (!makeDeviceStreamPair(ours, kernels)) {
        deviceIds.release(devid, ack.address, connectionId);
        return false;
    }
    auto device = std::make_shared<AttachedDevice>();
    device->vhciPort = static_cast<uint32_t>(port);
    device->devid = devid;
    device->deviceDescriptor = ack.deviceDescriptor;
    device->configDescriptors = ack.configurations;
    device->socket = std::make_shared<DeviceSocket>(std::move(ours), key, devid);
    // Bound and recorded before the kernel has the socket: its first request may come at once,
    // and a stream that ends at once takes both records with it (forgetEndedStream).
    addBoundDevice(key);
    {
        std::lock_guard<std::mutex> lock(attachedDevicesMutex_);
        attachedDevices_[key] = device;
    }
    bool attached = startReceiver(device->socket);
    if (attached) {
        attached = vhciHost_->attach(static_cast<uint32_t>(port), kernels.get(), devid, speedCode);
        if (!attached) {
            wxLogError("Error attaching remote device %u to vhci_hcd virtual port %d",
                       static_cast<unsigned>(ack.address), port);
        }
    }
    if (!attached) {
        // Forgotten before the stream ends, so that its receiver asks for no release: the
        // caller does.
        {
            std::lock_guard<std::mutex> lock(attachedDevicesMutex_);
            auto it = attachedDevices_.find(key);
            if (it != attachedDevices_.end() && it->second == device) {
                attachedDevices_.erase(it);
                releaseDeviceId(*device, key);
            }
        }
        removeBoundDevice(key);
        device->socket->shutdown();
        return false;
    }
    // vhci_hcd holds its own reference to the kernel's end; our descriptor of it goes now.
    return true;
}

// ---- detach --------------------------------------------------------------------------------

void LinuxClientDriver::handleDeviceUnbindAckMsg(Message message, uint16_t connectionId) {
    detachDevice(deviceKey(connectionId, message.deviceAddress()));
}

void LinuxClientDriver::detachDevice(uint64_t key) {
    std::shared_ptr<AttachedDevice> device;
    {
        std::lock_guard<std::mutex> lock(attachedDevicesMutex_);
        auto it = attachedDevices_.find(key);
        if (it != attachedDevices_.end()) {
            device = it->second;
            attachedDevices_.erase(it);
            // Given back with the record, so that a new attach of the pair takes an id of its own.
            releaseDeviceId(*device, key);
        }
    }
    if (device && !vhciHost_->detach(device->vhciPort)) {
        wxLogError("Failed to detach device from vhci_hcd");
        // Ending the stream makes vhci_hcd drop the device itself.
        if (device->socket) {
            device->socket->shutdown();
        }
    }
    // Unbound: what the server still sends for it is dropped before it is queued.
    removeBoundDevice(key);
}

void LinuxClientDriver::handleConnectionClosed(uint16_t connectionId) {
    // Everything of the connection goes before its ids are given back, a device attached after
    // the close was seen on the main thread included.
    std::vector<uint64_t> keys;
    {
        std::lock_guard<std::mutex> lock(attachedDevicesMutex_);
        for (const auto& entry : attachedDevices_) {
            if (keyConnection(entry.first) == connectionId) {
                keys.push_back(entry.first);
            }
        }
    }
    for (uint64_t key : keys) {
        detachDevice(key);
    }
    forgetConnection(connectionId);
}

// ---- replies -------------------------------------------------------------------------------

namespace {

// The entries the transmit thread turns into replies to the kernel (translateToUSBIP).
bool isReplyEntry(const Message& message) {
    switch (message.type()) {
        case MSG_CONNECTION_CLOSED:
        case MSG_BIND_ACK:
        case MSG_UNBIND_ACK:
        case MSG_DRIVER_QUIT:
            return false;
        default:
            return true;
    }
}

}  // namespace

void LinuxClientDriver::queueMessage(Message message, uint16_t connectionId, bool fromServer) {
    if (!message || !isReplyEntry(message)) {
        putOnQueue(message, connectionId, fromServer);
        return;
    }
    // Counted and queued under one lock: a count above 0 means a reply of the device is queued.
    const uint64_t key = deviceKey(connectionId, message.deviceAddress());
    std::lock_guard<std::mutex> lock(replyOrderMutex_);
    if (putOnQueue(message, connectionId, fromServer)) {
        ++queuedReplies_[key];
    }
}

void LinuxClientDriver::driverTxPutTransferAck(Message message, uint16_t connectionId) {
    rememberServerKind(connectionId);
    const uint8_t type = message ? message.type() : 0;
    const bool answerable = type == MSG_CTRL_TRANSFER_ACK || type == MSG_BULK_INT_TRANSFER_ACK ||
                            type == MSG_ISO_TRANSFER_ACK;
    if (!answerable) {
        queueMessage(std::move(message), connectionId, true);
        return;
    }
    if (!isBound(deviceKey(connectionId, message.deviceAddress()))) {
        logUnboundDrop(message, connectionId);  // nobody of this connection waits for it
        return;
    }
    {
        // A reply of this device still queued (or being sent) goes first: this one queues behind
        // it. The device's acknowledgements all come from this connection, one after another, so
        // none of them is queued while this one is sent (the local acknowledgements its receiver
        // may queue meanwhile answer nothing).
        std::lock_guard<std::mutex> lock(replyOrderMutex_);
        const uint64_t key = deviceKey(connectionId, message.deviceAddress());
        if (stopping_.load() || queuedReplies_.count(key) != 0) {
            if (putOnQueue(message, connectionId, true)) {
                ++queuedReplies_[key];
            }
            return;
        }
    }
    traceToDriver(message);
    translateToUSBIP(std::move(message), connectionId);
}

bool LinuxClientDriver::findWaitingIsoRequest(uint16_t connectionId, uint32_t address,
                                              uint64_t requestTag, IsoRequestShape& shape) {
    const std::shared_ptr<DeviceSocket> socket = socketOf(deviceKey(connectionId, address));
    return socket &&
           socket->pendingIsoShape(static_cast<uint32_t>(requestTag), shape.packets, shape.length);
}

void LinuxClientDriver::replyHandled(uint64_t key) {
    std::lock_guard<std::mutex> lock(replyOrderMutex_);
    auto it = queuedReplies_.find(key);
    if (it != queuedReplies_.end() && --it->second == 0) {
        queuedReplies_.erase(it);
    }
}

void LinuxClientDriver::translateToUSBIP(Message message, uint16_t connectionId) {
    const std::shared_ptr<DeviceSocket> socket =
        socketOf(deviceKey(connectionId, message.deviceAddress()));
    if (!socket) {
        return;  // the device is gone: nobody waits for this answer
    }
    PendingRequest request;
    UsbipReply reply;
    AckReading reading = AckReading::Answered;
    {
        // Looked up and sent under one lock: an unlink that finds the request gone finds its
        // answer already on the wire.
        std::unique_lock<std::mutex> sending = socket->lockSending();
        if (!socket->takePending(static_cast<uint32_t>(message.requestTag()), request)) {
            return;  // unlinked, or a local acknowledgement: nobody waits for it
        }
        reading = makeAckReply(request, socket->devid(), message, reply);
        // The kernel uses the endpoints of a configuration it set as soon as it has the answer:
        // they are known before the answer goes (lock order: sending, then the attached devices).
        int32_t status = 0;
        uint32_t configuration = 0;
        if (reading == AckReading::Answered && message.type() == MSG_CTRL_TRANSFER_ACK &&
            readS32(message, kCtrlAckStatusOffset, status) && status == 0 &&
            isSetConfiguration(request.header.setup, configuration)) {
            noteConfiguration(socket, configuration);
        }
        sendReply(*socket, reply, textsFor(message.type()));
    }
    if (reading == AckReading::Unexpected) {
        wxLogError("Unexpected msg->type %u response to usbip request",
                   static_cast<unsigned>(message.type()));
        return;
    }
    if (reading == AckReading::Truncated) {
        wxLogError("The acknowledgement (type %u) of USB/IP request %u holds only %u bytes",
                   static_cast<unsigned>(message.type()),
                   static_cast<unsigned>(request.header.seqnum),
                   static_cast<unsigned>(message.size()));
        return;
    }
}

void LinuxClientDriver::noteConfiguration(const std::shared_ptr<DeviceSocket>& socket,
                                          uint32_t configuration) {
    std::lock_guard<std::mutex> lock(attachedDevicesMutex_);
    auto it = attachedDevices_.find(socket->deviceKey());
    if (it != attachedDevices_.end() && it->second->socket == socket) {
        it->second->currentConfiguration = configuration;
    }
}

}  // namespace kt
