// The kernel's vhci_hcd in process: FakeKernel takes each attached device socket as the kernel
// does, and KernelEnd speaks USB/IP on it as the kernel's end would, with read time limits.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "driver/vhci_host.h"
#include "driver_fakes.h"

namespace kt::test {

// ---- the kernel ---------------------------------------------------------------------------------

struct UsbipReplyRecord {
    Bytes header;  // 48 bytes
    Bytes data;
    Bytes descriptors;
    uint32_t word(size_t i) const { return getBE32(header, 4 * i); }
    uint32_t command() const { return word(0); }
    uint32_t seqnum() const { return word(1); }
    int32_t status() const { return static_cast<int32_t>(word(5)); }
    uint32_t actualLength() const { return word(6); }
    uint32_t packets() const { return word(8); }
    Bytes all() const { return concat(concat(header, data), descriptors); }
};

// The kernel's end of one attached device socket: sends requests as vhci_hcd does and reads its
// replies, never waiting longer than a time limit.
class KernelEnd {
    std::atomic<int> fd_;

  public:
    KernelEnd(int fd, uint32_t port, uint32_t devid, uint32_t speedCode)
        : fd_(fd), port(port), devid(devid), speedCode(speedCode) {}
    ~KernelEnd() {
        if (fd_ >= 0) {
            ::close(fd_.load());
        }
    }
    KernelEnd(const KernelEnd&) = delete;
    KernelEnd& operator=(const KernelEnd&) = delete;

    int fd() const { return fd_; }

    static Bytes submitHeader(uint32_t seqnum, uint32_t devid, uint32_t direction, uint32_t ep,
                              uint32_t flags, uint32_t length, const Bytes& setup = Bytes(8, 0),
                              uint32_t startFrame = 0, uint32_t packets = 0) {
        Bytes b;
        for (uint32_t w :
             {1u, seqnum, devid, direction, ep, flags, length, startFrame, packets, 0u}) {
            appendBE32(b, w);
        }
        Bytes s = setup;
        s.resize(8, 0);
        return concat(b, s);
    }
    static Bytes isoDescriptor(uint32_t offset, uint32_t length) {
        Bytes b;
        for (uint32_t w : {offset, length, 0u, 0u}) {
            appendBE32(b, w);
        }
        return b;
    }
    void send(const Bytes& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
                ADD_FAILURE() << "kernel end could not send: " << std::strerror(errno);
                return;
            }
            done += static_cast<size_t>(n);
        }
    }
    void submit(uint32_t seqnum, uint32_t direction, uint32_t ep, uint32_t length,
                const Bytes& setup = Bytes(8, 0), const Bytes& out = {}, uint32_t flags = 0) {
        send(concat(submitHeader(seqnum, devid, direction, ep, flags, length, setup), out));
    }
    void unlink(uint32_t seqnum, uint32_t victim) {
        Bytes b;
        for (uint32_t w : {2u, seqnum, devid, 0u, 0u, victim, 0u, 0u, 0u, 0u, 0u, 0u}) {
            appendBE32(b, w);
        }
        send(b);
    }

    // Exactly `size` bytes; false when they do not come within `limit` or the stream ends.
    bool read(uint8_t* buffer, size_t size, std::chrono::milliseconds limit = 10000ms) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        size_t done = 0;
        while (done < size) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return false;
            }
            const ssize_t n = ::recv(fd_, buffer + done, size - done, 0);
            if (n <= 0) {
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // One reply: RET_SUBMIT with its IN data (direction IN) and its packet descriptors, or
    // RET_UNLINK. False when none comes in time.
    bool readReply(UsbipReplyRecord& reply, std::chrono::milliseconds limit = 10000ms) {
        reply = UsbipReplyRecord();
        reply.header.resize(48);
        if (!read(reply.header.data(), 48, limit)) {
            return false;
        }
        if (reply.command() != 3) {
            return true;
        }
        if (reply.word(3) == 1) {
            reply.data.resize(reply.actualLength());
            if (!read(reply.data.data(), reply.data.size(), limit)) {
                return false;
            }
        }
        reply.descriptors.resize(size_t{reply.packets()} * 16);
        return read(reply.descriptors.data(), reply.descriptors.size(), limit);
    }
    // Nothing arrives within `limit`.
    bool quiet(std::chrono::milliseconds limit = 200ms) {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(limit.count())) == 0;
    }
    // The driver ended the stream (end of file) within `limit`.
    bool sawEnd(std::chrono::milliseconds limit = 10000ms) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        uint8_t byte;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return false;
            }
            const ssize_t n = ::recv(fd_, &byte, 1, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                return true;
            }
        }
    }
    // What vhci_hcd does on detach: it ends its end of the stream.
    void closeByKernel() {
        ::shutdown(fd_, SHUT_RDWR);
        detached = true;
    }
    // Closes the descriptor at once: with replies left unread, the driver's next receive fails
    // (ECONNRESET) rather than seeing an orderly end.
    void closeUnread() {
        detached = true;
        ::close(fd_.exchange(-1));
    }

    const uint32_t port;
    const uint32_t devid;
    const uint32_t speedCode;
    std::atomic<bool> detached{false};
};

// vhci_hcd in process: high-speed ports 0 to 7, SuperSpeed ports 8 to 15. attach() duplicates the
// socket inside the call, as the kernel takes its own reference, and answers with `attachResult`.
// A port is free again once its stream has ended, from either side, as vhci_hcd frees it.
class FakeKernel : public VhciHost {
  public:
    int findFreePort(uint32_t speedCode) override {
        std::lock_guard<std::mutex> lock(mutex_);
        freeEndedPorts();
        const int first = speedCode == 5 ? 8 : 0;
        for (int port = first; port < first + portsPerSpeed; ++port) {
            if (used_.count(port) == 0) {
                return port;
            }
        }
        return -1;
    }
    bool attach(uint32_t port, int socketFd, uint32_t devid, uint32_t speedCode) override {
        if (beforeAttach) {
            beforeAttach();  // may hold the driver's transmit thread here
        }
        std::shared_ptr<KernelEnd> end;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            attachLines.push_back(std::to_string(port) + " " + std::to_string(devid) + " " +
                                  std::to_string(speedCode));
            if (!attachResult) {
                return false;
            }
            const int copy = ::dup(socketFd);
            if (copy < 0) {
                return false;
            }
            end = std::make_shared<KernelEnd>(copy, port, devid, speedCode);
            used_[static_cast<int>(port)] = end;
            ends_.push_back(end);
            condition_.notify_all();
        }
        if (afterAttach) {
            afterAttach(*end);  // the kernel has the device; the attach call has not returned
        }
        return true;
    }
    bool detach(uint32_t port) override {
        std::shared_ptr<KernelEnd> end;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            detachedPorts.push_back(port);
            freeEndedPorts();
            auto it = used_.find(static_cast<int>(port));
            if (it == used_.end() || !detachResult) {
                return false;
            }
            end = it->second;
            used_.erase(it);
        }
        if (closeOnDetach) {
            end->closeByKernel();
        }
        return true;
    }

    // The n-th device attached so far (0 first), waiting for it within `limit`.
    std::shared_ptr<KernelEnd> attached(size_t index, std::chrono::milliseconds limit = 10000ms) {
        std::shared_ptr<KernelEnd> end;
        waitFor(
            [&] {
                std::lock_guard<std::mutex> lock(mutex_);
                if (ends_.size() > index) {
                    end = ends_[index];
                }
                return end != nullptr;
            },
            limit);
        return end;
    }
    size_t attachCount() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return ends_.size();
    }
    std::vector<uint32_t> detached() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return detachedPorts;
    }
    std::vector<std::string> attachCalls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return attachLines;
    }
    // The ports that hold a device whose stream goes on.
    std::vector<int> usedPorts() {
        std::lock_guard<std::mutex> lock(mutex_);
        freeEndedPorts();
        std::vector<int> ports;
        for (const auto& entry : used_) {
            ports.push_back(entry.first);
        }
        return ports;
    }
    // Lets go of the streams whose port is free (vhci_hcd puts its socket then); their ends close
    // once the test holds none of them either.
    void releaseEndedStreams() {
        std::lock_guard<std::mutex> lock(mutex_);
        freeEndedPorts();
        std::vector<std::shared_ptr<KernelEnd>> kept;
        for (const auto& end : ends_) {
            auto it = used_.find(static_cast<int>(end->port));
            if (it != used_.end() && it->second == end) {
                kept.push_back(end);
            }
        }
        ends_.swap(kept);
    }

    int portsPerSpeed = 8;
    bool attachResult = true;
    bool detachResult = true;
    bool closeOnDetach = true;           // false: a kernel that keeps its end open
    std::function<void()> beforeAttach;  // runs first in attach(), on the driver's thread
    // Runs last in an attach() that succeeded, on the driver's thread.
    std::function<void(KernelEnd&)> afterAttach;

  private:
    // The kernel dropped the device itself, or the driver ended the stream (vhci_hcd's receiver
    // sees the end of the stream and frees the port).
    void freeEndedPorts() {
        for (auto it = used_.begin(); it != used_.end();) {
            bool ended = it->second->detached.load();
            if (!ended) {
                pollfd p{it->second->fd(), POLLRDHUP, 0};
                ended = ::poll(&p, 1, 0) == 1 &&
                        (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
            }
            it = ended ? used_.erase(it) : std::next(it);
        }
    }

    mutable std::mutex mutex_;
    std::condition_variable condition_;
    std::map<int, std::shared_ptr<KernelEnd>> used_;
    std::vector<std::shared_ptr<KernelEnd>> ends_;
    std::vector<std::string> attachLines;
    std::vector<uint32_t> detachedPorts;
};

}  // namespace kt::test
