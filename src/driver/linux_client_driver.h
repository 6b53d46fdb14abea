// The client driver for Linux: presents each device a server has bound to this client as a device
// plugged into the kernel's USB/IP virtual host controller vhci_hcd, and loads the kernel modules
// it needs.
//
// The bridge: to attach a device the transmit thread makes a socketpair, records the device with
// our end, starts that end's receiver thread (which turns the kernel's CMD_SUBMIT and CMD_UNLINK
// into server messages), hands the other end to vhci_hcd on a free port and closes its own
// descriptor of it. Neither end has a name and nothing listens, so no other process can reach a
// device's stream or keep an attach from happening. The transmit thread consumes the core's
// queue: it attaches on bind acknowledgements, detaches on unbind acknowledgements and when a
// connection closes, and answers the kernel with RET_SUBMIT for the transfer acknowledgements
// queued there. Most transfer acknowledgements skip the queue: the connection's receiver thread
// answers them itself (driverTxPutTransferAck), unless a reply of the same device still waits in
// the queue, so that each device's replies reach the kernel in the order their acknowledgements
// arrived.
//
// A device stream that ends without our detach (the kernel dropped the device, or its receiver
// ended the stream over bad input) takes the device's record and its device id with it at once:
// vhci_hcd has freed the port, so no later detach may name it, and the server is asked to release
// the device. A device counts as bound from before its attach write, so a stream that ends at once
// takes its bound entry with it too. A detach gives the device's id back as well.
//
// Ownership and life: created, started, stopped and deleted on the main thread (see ClientDriver).
// The driver owns the attached-device records and its threads; a device socket is shared by its
// record, its receiver and whoever is sending on it (DeviceSocket), so its descriptor is closed
// only after the last of them let go. stop() unbinds every device, ends and joins every thread
// and returns within seconds whatever the kernel or a peer does; the destructor stops a driver
// that is still running.
//
// Threads (five kinds share the maps): the main thread (start, stop, handlers), the protocol
// handlers' dispatch threads (driverTxPut, findWaitingIsoRequest), the connections' receiver
// threads (transfer acknowledgements, answered as the transmit thread answers them), one receiver
// per device socket, and the transmit thread (the only writer of vhci_hcd's files, the only
// consumer of the queue, and the one that starts the receivers).
// Locks: the attached-devices mutex (records and everything in them), the receiver-list mutex,
// the reply-order mutex (replies queued per device), and each device socket's own locks
// (DeviceSocket); the core's locks as ClientDriver says. Order: a socket's send lock, then the
// attached-devices mutex (the answer to a SET_CONFIGURATION notes the configuration before it
// goes), then a socket's pending lock; the receiver-list mutex is held alone, or before a socket's
// pending lock; the reply-order mutex only before the core's overflow and queue mutexes. No
// thread of the driver waits for the main thread.
#pragma once

#include <wx/string.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "driver/client_driver.h"
#include "driver/device_socket.h"
#include "driver/kernel_platform.h"
#include "driver/vhci_host.h"
#include "foundation/application.h"

namespace kt {

struct BindAck;

// One device attached to vhci_hcd. Guarded by the driver's attached-devices mutex.
struct AttachedDevice {
    uint32_t vhciPort = 0;
    uint32_t devid = 0;
    std::array<uint8_t, 18> deviceDescriptor{};
    std::vector<uint8_t> configDescriptors;
    uint32_t currentConfiguration = 1;
    std::map<uint8_t, uint8_t> endpointTypes;  // endpoint address -> EndpointTypeCode, once found
    std::shared_ptr<DeviceSocket> socket;      // our end of the device's stream
};

class LinuxClientDriver : public ClientDriver {
  public:
    // `platform` and `vhciHost` must outlive the driver. Without a `vhciHost` the driver uses
    // vhci_hcd's sysfs files below the platform's root.
    explicit LinuxClientDriver(const DriverContext& context,
                               const KernelPlatform& platform = KernelPlatform::system(),
                               VhciHost* vhciHost = nullptr);
    ~LinuxClientDriver() override;

    // Reads the kernel version and starts the transmit thread. False (logged) when any step
    // fails; nothing is left running then.
    bool start() override;
    void stop() override;
    // Handler of ID_SET_DRIVER_DEBUG_LEVEL: switches the kernel's usbfs snooping and writes a
    // marker line to the system log.
    void setDebugLevel(wxThreadEvent& event) override;
    // A connection's receiver thread: control, bulk, interrupt and isochronous acknowledgements
    // are answered to the kernel on the calling thread when no reply of the same device waits in
    // the queue; other messages, those that would overtake a queued reply, and every message once
    // the driver stops, are queued for the transmit thread. One for a device not bound through
    // the connection is dropped, as the queue drops it.
    void driverTxPutTransferAck(Message message, uint16_t connectionId) override;
    // From the device's stream: the request is matched as its answer will be (by the low 32 bits
    // of the request tag, the kernel's seqnum).
    bool findWaitingIsoRequest(uint16_t connectionId, uint32_t address, uint64_t requestTag,
                               IsoRequestShape& shape) override;

    KernelVersionNumbers kernelVersion() const { return kernel_; }
    // The number of attached devices (any thread).
    size_t attachedDeviceCount() const;
    // The kernel's requests that wait for a server's answer, on every device stream still open
    // (any thread).
    size_t waitingRequestCount() const;

    // --- Kernel driver loading and access checks (need no driver object) ---
    // Start-up calls these on the main thread before any other thread of the driver exists.

    // True when the process lacks any access the driver needs: the vhci_hcd platform driver is
    // registered, the controller's "attach" and "detach" files are writable and its "status" file
    // is readable, judged with the effective ids and by the names of the running kernel
    // ("vhci_hcd.0" from 4.13 on). Also true when the kernel version cannot be read.
    static bool isVhciAccessDenied(const KernelPlatform& platform = KernelPlatform::system());

    // Makes sure the vhci_hcd platform driver is present: "modprobe vhci-hcd" first, then the
    // module files "usbip-core.ko" and "vhci-hcd.ko" from the working directory or from
    // "/system/lib/modules". True when the driver is present afterwards; otherwise `whyMissing`
    // (when given) says what is missing, what was tried and how each try ended, and what to do.
    static bool preloadDriver(Application& app,
                              const KernelPlatform& platform = KernelPlatform::system(),
                              wxString* whyMissing = nullptr);

    // Reads the module file at `path` (grab_file) and inserts it into the kernel. A module that
    // is already loaded counts as loaded. Failures are written through the application's
    // response output and logged as errors.
    static bool loadModule(const wxString& path, Application& app, const KernelPlatform& platform);

    // Reads the whole module file at `path` into `image`; returns 0, or a system error number
    // after writing the failure text. Only a regular file owned by root and not writable by group
    // or others is read, and it is checked and read through one descriptor.
    static int grab_file(const wxString& path, Application& app, std::vector<unsigned char>& image);

  protected:
    // Queues as ClientDriver does, and notes a reply of the device queued ahead of later ones.
    void queueMessage(Message message, uint16_t connectionId, bool fromServer) override;

  private:
    struct ReceiverThread {
        // Not owned: a stream that ended closes as soon as its last user lets go.
        std::weak_ptr<DeviceSocket> socket;
        std::thread thread;
        std::atomic<bool> ended{false};
    };

    // Receivers (kernel requests).
    bool startReceiver(const std::shared_ptr<DeviceSocket>& socket);
    void reapEndedReceivers();
    void usbipRxThreadRoutine(std::shared_ptr<DeviceSocket> socket, ReceiverThread* self);
    void forgetEndedStream(const std::shared_ptr<DeviceSocket>& socket);
    bool receiveRequest(DeviceSocket& socket);
    bool translateCmdSubmitToKelvandrine(DeviceSocket& socket, const UsbipHeader& header);
    bool translateUnlinkSubmitToKelvandrine(DeviceSocket& socket, const UsbipHeader& header);
    static bool isOwnDevice(const DeviceSocket& socket, uint32_t devid);
    bool findEndpointTypeOf(const DeviceSocket& socket, uint8_t endpoint, uint8_t& type);
    bool answerAtOnce(DeviceSocket& socket, const UsbipHeader& header,
                      const std::vector<uint8_t>& isoDescriptors, int32_t status,
                      const char* failureText, const char* partialText);

    // Transmit thread (replies, attach and detach).
    void driverTxThreadRoutine();
    void bindDevice(Message message, uint16_t connectionId);
    bool attachDevice(const BindAck& ack, uint16_t connectionId, uint32_t speedCode);
    bool attachedDevicesContain(uint64_t key) const;
    void handleDeviceUnbindAckMsg(Message message, uint16_t connectionId);
    void detachDevice(uint64_t key);
    void handleConnectionClosed(uint16_t connectionId);
    void translateToUSBIP(Message message, uint16_t connectionId);
    void replyHandled(uint64_t key);
    void noteConfiguration(const std::shared_ptr<DeviceSocket>& socket, uint32_t configuration);
    std::shared_ptr<DeviceSocket> socketOf(uint64_t key) const;
    static void requestRelease(uint32_t address, uint16_t connectionId);
    // Gives the device's id back (under the attached-devices mutex, with its record's erase).
    void releaseDeviceId(const AttachedDevice& device, uint64_t key);

    // Stopping.
    bool waitForTransmitThread(std::chrono::milliseconds patience);
    void shutDownDeviceSockets();

    const KernelPlatform& platform_;
    KernelVersionNumbers kernel_;
    VhciHost* vhciHost_;
    std::unique_ptr<VhciHost> ownedVhciHost_;

    std::thread txThread_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> stopBegun_{false};  // no release requests from here on
    bool stopped_ = false;                // main thread only

    std::mutex txEndMutex_;
    std::condition_variable txEndCondition_;
    bool txEnded_ = false;

    mutable std::mutex rxThreadsMutex_;
    std::list<ReceiverThread> rxThreads_;

    // Replies on the transmit queue per device key, from their put until they were sent.
    std::mutex replyOrderMutex_;
    std::unordered_map<uint64_t, uint32_t> queuedReplies_;

    mutable std::mutex attachedDevicesMutex_;
    std::map<uint64_t, std::shared_ptr<AttachedDevice>> attachedDevices_;
};

}  // namespace kt
