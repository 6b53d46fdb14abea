// The Linux driver's life: start, the device streams' receiver threads, and stop.
#include "driver/linux_client_driver.h"

#include <malloc.h>
#include <wx/log.h>

#include <chrono>
#include <mutex>
#include <system_error>

namespace kt {

namespace {

// How long stop() lets the transmit thread detach the devices before it cuts their streams.
constexpr std::chrono::milliseconds kTransmitPatience{3000};

// Transfer data crosses threads in heap buffers: the link allocates an acknowledgement on its
// receiver thread and the transmit thread frees it, a request the other way round. With glibc's
// defaults a few 64 KiB transfers in flight make the arena give its top back to the kernel after
// nearly every free and fault it in again for the next transfer, which costs more than the
// transfer. Keep up to 8 MiB of free heap and serve buffers up to 4 MiB from the heap.
void tuneAllocatorForTransfers() {
    static std::once_flag once;
    std::call_once(once, [] {
        ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
        ::mallopt(M_TRIM_THRESHOLD, 8 << 20);
    });
}

}  // namespace

LinuxClientDriver::LinuxClientDriver(const DriverContext& context, const KernelPlatform& platform,
                                     VhciHost* vhciHost)
    : ClientDriver(context), platform_(platform), vhciHost_(vhciHost) {}

LinuxClientDriver::~LinuxClientDriver() {
    stop();
}

bool LinuxClientDriver::start() {
    if (!readKernelVersion(platform_.version, kernel_)) {
        return false;
    }
    if (vhciHost_ == nullptr) {
        ownedVhciHost_ = std::make_unique<SysfsVhciHost>(platform_.root, kernel_);
        vhciHost_ = ownedVhciHost_.get();
    }
    tuneAllocatorForTransfers();
    try {
        txThread_ = std::thread([this] { driverTxThreadRoutine(); });
    } catch (const std::system_error& error) {
        wxLogError("Starting the client driver's threads failed: %s", error.what());
        stop();
        return false;
    }
    return true;
}

size_t LinuxClientDriver::attachedDeviceCount() const {
    std::lock_guard<std::mutex> lock(attachedDevicesMutex_);
    return attachedDevices_.size();
}

size_t LinuxClientDriver::waitingRequestCount() const {
    // Every device stream still open has a receiver entry until it is reaped.
    std::lock_guard<std::mutex> lock(rxThreadsMutex_);
    size_t count = 0;
    for (const ReceiverThread& receiver : rxThreads_) {
        if (const std::shared_ptr<DeviceSocket> socket = receiver.socket.lock()) {
            count += socket->pendingCount();
        }
    }
    return count;
}

// ---- receivers -----------------------------------------------------------------------------

bool LinuxClientDriver::startReceiver(const std::shared_ptr<DeviceSocket>& socket) {
    reapEndedReceivers();
    std::lock_guard<std::mutex> lock(rxThreadsMutex_);
    rxThreads_.emplace_back();
    ReceiverThread& receiver = rxThreads_.back();
    receiver.socket = socket;
    try {
        receiver.thread =
            std::thread([this, socket, &receiver] { usbipRxThreadRoutine(socket, &receiver); });
    } catch (const std::system_error& error) {
        wxLogError("Starting a USB/IP receiver failed: %s", error.what());
        rxThreads_.pop_back();
        return false;
    }
    return true;
}

void LinuxClientDriver::reapEndedReceivers() {
    std::lock_guard<std::mutex> lock(rxThreadsMutex_);
    for (auto it = rxThreads_.begin(); it != rxThreads_.end();) {
        if (it->ended.load()) {
            it->thread.join();
            it = rxThreads_.erase(it);
        } else {
            ++it;
        }
    }
}

// ---- stop ----------------------------------------------------------------------------------

void LinuxClientDriver::stop() {
    if (stopped_) {
        return;
    }
    stopped_ = true;
    // The exit decides what the servers are told; streams cut from here on release nothing.
    stopBegun_.store(true);
    unbindEveryDevice();
    if (txThread_.joinable()) {
        queueMessage(Message(), 0, false);
        // The transmit thread detaches the devices queued before the empty entry. A stream the
        // kernel does not read must not keep it (and us) waiting for ever.
        if (!waitForTransmitThread(kTransmitPatience)) {
            wxLogError("The client driver's transmit thread did not finish; cutting its streams");
            shutDownDeviceSockets();
        }
        txThread_.join();
    }
    // Whatever is still attached (the transmit thread had ended, or never ran) is detached here;
    // no other thread writes vhci_hcd's files any more.
    std::vector<uint64_t> attached;
    {
        std::lock_guard<std::mutex> lock(attachedDevicesMutex_);
        for (const auto& entry : attachedDevices_) {
            attached.push_back(entry.first);
        }
    }
    for (uint64_t key : attached) {
        detachDevice(key);
    }
    stopping_.store(true);
    // A receiver ends when the kernel closes its end after a detach; one whose detach failed, or
    // whose kernel side lingers, is ended here.
    std::list<ReceiverThread> receivers;
    {
        std::lock_guard<std::mutex> lock(rxThreadsMutex_);
        receivers.splice(receivers.end(), rxThreads_);
    }
    for (ReceiverThread& receiver : receivers) {
        if (const std::shared_ptr<DeviceSocket> socket = receiver.socket.lock()) {
            socket->shutdown();
        }
        if (receiver.thread.joinable()) {
            receiver.thread.join();
        }
    }
}

bool LinuxClientDriver::waitForTransmitThread(std::chrono::milliseconds patience) {
    std::unique_lock<std::mutex> lock(txEndMutex_);
    return txEndCondition_.wait_for(lock, patience, [this] { return txEnded_; });
}

void LinuxClientDriver::shutDownDeviceSockets() {
    std::lock_guard<std::mutex> lock(attachedDevicesMutex_);
    for (auto& entry : attachedDevices_) {
        if (entry.second->socket) {
            entry.second->socket->shutdown();
        }
    }
}

}  // namespace kt
