/*
 * Makes the socketpair for a device's USB/IP stream and implements DeviceSocket's blocking I/O and
 * pending-request record. readExact and send loop over short transfers and EINTR, so callers see a
 * whole message or a failure with its error number. Forwarded CMD_SUBMITs wait in pending_ by
 * seqnum under their own mutex until takePending removes one for its answer. shutdown ends the
 * stream and forgets every pending request while the descriptor stays open.
 */
#include "driver/device_socket.h"

#include <sys/socket.h>
#include <wx/log.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kt {

bool makeDeviceStreamPair(UniqueFd& ours, UniqueFd& kernels) {
    int fds[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        // errno is saved first, since the logging call may change it.
        const int error = errno;
        wxLogError("socket create failed, error %lu (%s)", static_cast<unsigned long>(error),
                   std::strerror(error));
        return false;
    }
    ours = UniqueFd(fds[0]);
    kernels = UniqueFd(fds[1]);
    return true;
}

DeviceSocket::DeviceSocket(UniqueFd fd, uint64_t deviceKey, uint32_t devid)
    : fd_(std::move(fd)), deviceKey_(deviceKey), devid_(devid) {}

bool DeviceSocket::readExact(void* buffer, size_t size, size_t& got, int& error) {
    got = 0;
    error = 0;
    auto* bytes = static_cast<uint8_t*>(buffer);
    while (got < size) {
        // Even with MSG_WAITALL, recv can return fewer bytes after a signal or at the stream's
        // end, so the loop asks again for the rest.
        const ssize_t n = ::recv(fd_.get(), bytes + got, size - got, MSG_WAITALL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = errno;
            return false;
        }
        if (n == 0) {
            // The kernel's end closed: error stays 0, telling an orderly end from a failure, and
            // got shows how much of a partial message arrived.
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

bool DeviceSocket::send(const iovec* parts, int count, size_t& sent, int& error) {
    sent = 0;
    error = 0;
    iovec left[kMaxSendParts];
    const size_t total = std::min<size_t>(static_cast<size_t>(count), kMaxSendParts);
    // The parts are copied because a partial send advances iov_base and iov_len in place; the
    // caller's array is left untouched.
    std::copy(parts, parts + total, left);
    size_t first = 0;
    while (first < total) {
        msghdr header{};
        header.msg_iov = left + first;
        header.msg_iovlen = total - first;
        const ssize_t n = ::sendmsg(fd_.get(), &header, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = errno;
            return false;
        }
        sent += static_cast<size_t>(n);
        // Step over what went out, part by part.
        size_t done = static_cast<size_t>(n);
        // Example: parts of 48 and 100 bytes, sendmsg returns 60: the first part is stepped over
        // (done becomes 12), and the second starts 12 bytes in with 88 left.
        while (first < total && done >= left[first].iov_len) {
            done -= left[first].iov_len;
            ++first;
        }
        if (first < total) {
            left[first].iov_base = static_cast<uint8_t*>(left[first].iov_base) + done;
            left[first].iov_len -= done;
        }
    }
    return true;
}

void DeviceSocket::addPending(uint32_t seqnum, PendingRequest request) {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    // A seqnum already pending is replaced by the new request.
    pending_[seqnum] = std::move(request);
}

bool DeviceSocket::takePending(uint32_t seqnum, PendingRequest& request) {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    auto it = pending_.find(seqnum);
    if (it == pending_.end()) {
        return false;
    }
    request = std::move(it->second);
    pending_.erase(it);
    return true;
}

size_t DeviceSocket::pendingCount() const {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    return pending_.size();
}

bool DeviceSocket::pendingIsoShape(uint32_t seqnum, uint32_t& packets, uint32_t& length) const {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    auto it = pending_.find(seqnum);
    // A request with no isochronous descriptors counts as not isochronous.
    if (it == pending_.end() || it->second.isoDescriptors.empty()) {
        return false;
    }
    packets = it->second.header.numberOfPackets;
    length = it->second.header.transferBufferLength;
    return true;
}

void DeviceSocket::shutdown() {
    shutDown_.store(true);
    ::shutdown(fd_.get(), SHUT_RDWR);
    std::lock_guard<std::mutex> lock(pendingMutex_);
    pending_.clear();
}

}  // namespace kt
