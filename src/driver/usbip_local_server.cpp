/*
 * Creates the Linux AF_UNIX stream sockets that link the driver to its local USB/IP server, with a
 * leading NUL byte that puts every name in the abstract namespace. listenLocalUsbipServer runs
 * first: it binds a listener to a freshly randomized name and returns that name. For each attach,
 * createDeviceSocket makes a non-blocking socket that the kernel autobinds to a name of its own,
 * and connectToLocalUsbipServer connects it to the listener's name and then makes it blocking. On
 * the accepting side, peerProcess and peerName read the peer's credentials and bound name.
 * Failures are logged through wxLog with the errno and its strerror text.
 */
#include "driver/usbip_local_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wx/log.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>

namespace kt {

namespace {

// A file-system socket of this name in the working directory is what an earlier server left.
const char kStaleFileName[] = "usbip_local";
// The name is one NUL byte, these 15 characters and 32 hex digits, so 48 bytes in all, which fits
// in sun_path.
const char kServerNamePrefix[] = "ktclient-usbip-";
// Each random byte becomes two hex digits, so 16 bytes give the 32-digit suffix.
constexpr size_t kServerNameRandomBytes = 16;
constexpr int kBacklog = 5;
// A connect finds the backlog full only while the acceptor is busy: it is retried this long.
constexpr auto kConnectPatience = std::chrono::seconds(2);

// The length covers only the name's own bytes and has no terminator. An abstract name is exactly
// the bytes up to this length, so a 48-byte name gives 2 + 48 = 50 on Linux.
socklen_t addressLength(const std::string& name) {
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
}

sockaddr_un addressOf(const std::string& name) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The name is copied raw, including its leading NUL, and the copy is clamped to the size of
    // sun_path.
    std::memcpy(address.sun_path, name.data(), std::min(name.size(), sizeof address.sun_path));
    return address;
}

// "\0ktclient-usbip-" and 32 hex digits from the kernel's random source.
bool makeServerName(std::string& name, int& error) {
    uint8_t random[kServerNameRandomBytes];
    size_t done = 0;
    // getrandom may return fewer bytes than asked, so the loop keeps filling from `done` until all
    // 16 bytes are set. EINTR is retried, and any other errno is handed back through `error`.
    while (done < sizeof random) {
        const ssize_t n = ::getrandom(random + done, sizeof random - done, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = errno;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    static const char kHex[] = "0123456789abcdef";
    // The leading NUL is what puts the name in the abstract namespace instead of on the file
    // system.
    name.assign(1, '\0');
    name += kServerNamePrefix;
    // The high nibble comes first, so a byte 0xA7 becomes "a7".
    for (uint8_t byte : random) {
        name += kHex[byte >> 4];
        name += kHex[byte & 0x0F];
    }
    return true;
}

// The format must take an unsigned long for %lu, then a string for %s.
void logSystemError(const char* format, int error) {
    wxLogError(format, static_cast<unsigned long>(error), std::strerror(error));
}

// `length` is what getsockname or getpeername reported. A length that covers no more than the
// family means an unnamed socket, so the result is empty. Otherwise the result is every byte after
// the family, with the leading NUL kept, so a length of 8 gives a 6-byte name.
std::string nameOf(const sockaddr_un& address, socklen_t length) {
    const socklen_t pathOffset = offsetof(sockaddr_un, sun_path);
    if (length <= pathOffset) {
        return std::string();
    }
    return std::string(address.sun_path, length - pathOffset);
}

// Connects the non-blocking socket, waiting while the listener's backlog is full.
bool connectPatiently(int fd, const std::string& serverName) {
    const sockaddr_un address = addressOf(serverName);
    const auto deadline = std::chrono::steady_clock::now() + kConnectPatience;
    // A non-blocking AF_UNIX connect fails with EAGAIN while the listener's backlog is full. The
    // loop retries every 10 ms until the deadline, and any other error ends it at once with errno
    // intact.
    for (;;) {
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), addressLength(serverName)) ==
            0) {
            return true;
        }
        if (errno != EAGAIN && errno != EINTR) {
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            // errno is set again so that the caller's log reports the timeout as EAGAIN and not
            // whatever the clock calls left.
            errno = EAGAIN;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

UniqueFd listenLocalUsbipServer(std::string& name) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        logSystemError("Creating socket for unix domain server, error %lu (%s)", errno);
        return UniqueFd();
    }
    ::unlink(kStaleFileName);
    int error = 0;
    if (!makeServerName(name, error)) {
        logSystemError("Choosing a name for the unix domain socket server, error %lu (%s)", error);
        return UniqueFd();
    }
    const sockaddr_un address = addressOf(name);
    // The bind length comes from addressLength, so the kernel sees exactly the generated bytes as
    // the name.
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), addressLength(name)) != 0) {
        logSystemError("bind unix domain socket server, error %lu (%s)", errno);
        return UniqueFd();
    }
    if (::listen(fd.get(), kBacklog) != 0) {
        logSystemError("listen unix domain socket server, error %lu (%s)", errno);
        return UniqueFd();
    }
    return fd;
}

UniqueFd createDeviceSocket(std::string& name) {
    // SOCK_NONBLOCK lets connectPatiently see EAGAIN instead of blocking on a full backlog.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) {
        logSystemError("socket create failed, error %lu (%s)", errno);
        return UniqueFd();
    }
    // Binding with the family alone gives the socket a unique abstract name.
    sockaddr_un own{};
    own.sun_family = AF_UNIX;
    socklen_t ownLength = sizeof own;
    // A length of only sizeof sun_family makes Linux autobind the socket to a unique abstract
    // name. getsockname then reads that name back.
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&own), sizeof own.sun_family) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&own), &ownLength) != 0) {
        logSystemError("socket create failed, error %lu (%s)", errno);
        return UniqueFd();
    }
    // The name keeps its leading NUL, so it compares directly with what peerName returns on the
    // accepted end.
    name = nameOf(own, ownLength);
    return fd;
}

bool connectToLocalUsbipServer(int fd, const std::string& serverName) {
    if (!connectPatiently(fd, serverName)) {
        logSystemError("connect failed, error %lu (%s)", errno);
        return false;
    }
    // The kernel gets a blocking socket, as from any other USB/IP tool.
    const int flags = ::fcntl(fd, F_GETFL);
    // O_NONBLOCK is cleared only after the connect has succeeded, and the flags from F_GETFL are
    // kept apart from that one bit.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        logSystemError("connect failed, error %lu (%s)", errno);
        return false;
    }
    return true;
}

bool peerProcess(int fd, pid_t& pid, uid_t& uid) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    // Any length other than a full ucred is treated as unknown credentials, so pid and uid are
    // left untouched.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        length != sizeof credentials) {
        return false;
    }
    pid = credentials.pid;
    uid = credentials.uid;
    return true;
}

// The result is empty when getpeername fails or when the peer is unnamed.
std::string peerName(int fd) {
    sockaddr_un address{};
    socklen_t length = sizeof address;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return std::string();
    }
    return nameOf(address, length);
}

}  // namespace kt
