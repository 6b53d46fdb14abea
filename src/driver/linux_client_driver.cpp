// The Linux driver's life: start, the acceptor of the local USB/IP server, and stop.
#include "driver/linux_client_driver.h"

#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wx/log.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <system_error>

#include "driver/usbip_local_server.h"

namespace kt {

namespace {

// How long stop() lets the transmit thread detach the devices before it cuts their streams.
constexpr std::chrono::milliseconds kTransmitPatience{3000};
// A failing accept() that may pass (no descriptors, no memory) is retried after this pause.
constexpr std::chrono::milliseconds kAcceptRetryPause{100};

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

bool isTransientAcceptError(int error) {
    return error == EINTR || error == ECONNABORTED || error == EMFILE || error == ENFILE ||
           error == ENOBUFS || error == ENOMEM || error == EPROTO;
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
    if (!startUSBIPServer()) {
        return false;
    }
    tuneAllocatorForTransfers();
    try {
        serverThread_ = std::thread([this] { usbipServerThreadRoutine(); });
        txThread_ = std::thread([this] { driverTxThreadRoutine(); });
    } catch (const std::system_error& error) {
        wxLogError("Starting the client driver's threads failed: %s", error.what());
        stop();
        return false;
    }
    return true;
}

bool LinuxClientDriver::startUSBIPServer() {
    listenFd_ = listenLocalUsbipServer(localServerName_);
    return listenFd_.valid();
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

// ---- acceptor ------------------------------------------------------------------------------

void LinuxClientDriver::usbipServerThreadRoutine() {
    for (;;) {
        UniqueFd fd(::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (stopping_.load()) {
            return;
        }
        if (!fd.valid()) {
            const int error = errno;
            if (isTransientAcceptError(error)) {
                std::this_thread::sleep_for(kAcceptRetryPause);
                continue;
            }
            wxLogError("accept unix domain socket server failed, error %lu (%s)",
                       static_cast<unsigned long>(error), std::strerror(error));
            return;
        }
        reapEndedReceivers();
        serveAcceptedSocket(std::move(fd));
    }
}

void LinuxClientDriver::serveAcceptedSocket(UniqueFd fd) {
    // Abstract names carry no permissions: only the socket this process connected for an attach
    // is the kernel's device stream. Anything else is closed at once.
    pid_t pid = 0;
    uid_t uid = 0;
    if (!peerProcess(fd.get(), pid, uid) || pid != ::getpid()) {
        wxLogWarning("Refused a connection to the local USB/IP server from process %ld (user %lu)",
                     static_cast<long>(pid), static_cast<unsigned long>(uid));
        return;
    }
    const std::string name = peerName(fd.get());
    std::shared_ptr<DeviceSocket> socket;
    {
        std::lock_guard<std::mutex> lock(attachedDevicesMutex_);
        for (auto& [key, device] : attachedDevices_) {
            if (!device->socket && !name.empty() && device->socketName == name) {
                socket = std::make_shared<DeviceSocket>(std::move(fd), key, device->devid);
                device->socket = socket;
                break;
            }
        }
    }
    if (!socket) {
        wxLogWarning("Closed a local USB/IP connection that belongs to no device being attached");
        return;
    }
    std::lock_guard<std::mutex> lock(rxThreadsMutex_);
    rxThreads_.emplace_back();
    ReceiverThread& receiver = rxThreads_.back();
    receiver.socket = socket;
    try {
        receiver.thread =
            std::thread([this, socket, &receiver] { usbipRxThreadRoutine(socket, &receiver); });
    } catch (const std::system_error& error) {
        wxLogError("Starting a USB/IP receiver failed: %s", error.what());
        socket->shutdown();
        rxThreads_.pop_back();
    }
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
        driverTxPut(Message(), 0);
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
    if (serverThread_.joinable()) {
        // close() would not wake a blocked accept(); shutdown() does.
        ::shutdown(listenFd_.get(), SHUT_RDWR);
        serverThread_.join();
    }
    listenFd_.reset();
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
