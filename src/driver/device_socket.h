// Our end of one attached device's USB/IP stream (the kernel holds the other), together with the
// requests of that device that wait for a server's answer.
//
// The two ends are a socketpair made for the attach: neither has a name, so no other process can
// reach the stream, and no listener exists that anyone could crowd or flood.
//
// Ownership and life: shared. The attached-device record, the receiver thread and every sender
// hold a reference; the descriptor is closed only when the last one goes, so a late reply can
// never reach another stream that was given the same descriptor number. shutdown() ends the
// stream at once (the kernel sees the device's connection lost) without closing the descriptor.
//
// Threads: the receiver thread reads (readExact) and records requests; the transmit thread and
// the receiver send replies. Every reply is sent whole under lockSending(). The answer to a
// request is looked up (takePending) under the same lock as it is sent, so a RET_SUBMIT always
// precedes the RET_UNLINK that reports its request no longer pending.
// Lock order: the send lock, then the driver's attached-devices mutex, then the pending lock.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "driver/usbip_protocol.h"
#include "foundation/unique_fd.h"

namespace kt {

// A CMD_SUBMIT forwarded to a server and not yet answered.
struct PendingRequest {
    UsbipHeader header;
    std::vector<uint8_t> isoDescriptors;  // number_of_packets × 16 bytes as received (big-endian)
};

// A connected pair of blocking stream sockets for one device: `ours` stays with the driver,
// `kernels` is handed to vhci_hcd (which takes its own reference). Both close on exec. False, the
// reason logged ("socket create failed, ..."), when the system gives none.
bool makeDeviceStreamPair(UniqueFd& ours, UniqueFd& kernels);

class DeviceSocket {
  public:
    // `deviceKey` names the attached device; `devid` is the id the kernel was given for it.
    DeviceSocket(UniqueFd fd, uint64_t deviceKey, uint32_t devid);
    DeviceSocket(const DeviceSocket&) = delete;
    DeviceSocket& operator=(const DeviceSocket&) = delete;

    uint64_t deviceKey() const { return deviceKey_; }
    uint32_t devid() const { return devid_; }
    int fd() const { return fd_.get(); }

    // Receiver thread: reads exactly `size` bytes. `got` says how many arrived; false on end of
    // stream or error (`error` is then the system error number, 0 for an orderly end).
    bool readExact(void* buffer, size_t size, size_t& got, int& error);

    std::unique_lock<std::mutex> lockSending() { return std::unique_lock<std::mutex>(sendMutex_); }
    // With lockSending() held: writes every byte of the parts, without raising SIGPIPE. False
    // with the system error number when the stream failed; `sent` says how much went out. At
    // most kMaxSendParts parts.
    static constexpr int kMaxSendParts = 4;
    bool send(const iovec* parts, int count, size_t& sent, int& error);

    void addPending(uint32_t seqnum, PendingRequest request);
    // Removes and returns the request; false when it is not pending. Hold lockSending() when its
    // answer is sent next.
    bool takePending(uint32_t seqnum, PendingRequest& request);
    size_t pendingCount() const;
    // The packet count and transfer length of the isochronous request `seqnum`; false when no
    // such request is pending (unanswered, not unlinked) or it is not isochronous.
    bool pendingIsoShape(uint32_t seqnum, uint32_t& packets, uint32_t& length) const;

    // Ends the stream both ways and forgets the pending requests. Any thread; idempotent.
    void shutdown();
    bool isShutDown() const { return shutDown_.load(); }

  private:
    UniqueFd fd_;
    const uint64_t deviceKey_;
    const uint32_t devid_;
    std::atomic<bool> shutDown_{false};
    std::mutex sendMutex_;
    mutable std::mutex pendingMutex_;
    std::unordered_map<uint32_t, PendingRequest> pending_;
};

}  // namespace kt
