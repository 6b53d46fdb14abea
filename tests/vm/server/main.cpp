// kt_vm_server: a USB server for the real-kernel VM test. It serves one USB device of the
// machine it runs on to one client at a time, on a loopback port, and performs the client's
// transfers on the device through usbfs with asynchronous URBs.
//
//   kt_vm_server --device 1-1 [--listen 127.0.0.1:0] [--port-file FILE] [--address N]
//                [--hostname NAME] [--max-seconds N]
//
// Exit codes: 0 after SIGTERM, SIGINT or --max-seconds; 1 on a set-up error; 2 on bad options.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "client_session.h"
#include "log.h"

namespace {

// Set by the signal handler and read by the main loop; sig_atomic_t is the type a handler may
// write.
volatile sig_atomic_t stopRequested = 0;

void onSignal(int) {
    stopRequested = 1;
}

// Seconds on the coarse monotonic clock, read without a system call: the loop checks its
// deadline after every wake-up, and the guest's precise clock is an emulated HPET, whose every
// read traps into qemu.
int64_t coarseSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return now.tv_sec;
}

// Defaults: loopback with a port chosen by the kernel, hostname "vmhub" set in parseOptions, and a
// 600-second run limit.
struct Options {
    ktvm::ServedDevice served;
    std::string listenHost = "127.0.0.1";
    int listenPort = 0;
    std::string portFile;
    int maxSeconds = 600;
};

// Every option takes a value, so a trailing option without one fails; --device is the only
// required one. Numbers are not checked: a bad port reads as 0, which lets the kernel choose.
bool parseOptions(int argc, char** argv, Options* o) {
    o->served.hostname = "vmhub";
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc)
            return false;
        const std::string value = argv[++i];
        if (option == "--device") {
            o->served.sysfsName = value;
        } else if (option == "--listen") {
            const size_t colon = value.rfind(':');
            if (colon == std::string::npos)
                return false;
            o->listenHost = value.substr(0, colon);
            o->listenPort = std::atoi(value.c_str() + colon + 1);
        } else if (option == "--port-file") {
            o->portFile = value;
        } else if (option == "--address") {
            o->served.address = uint32_t(std::strtoul(value.c_str(), nullptr, 10));
        } else if (option == "--hostname") {
            o->served.hostname = value;
        } else if (option == "--max-seconds") {
            o->maxSeconds = std::atoi(value.c_str());
        } else {
            return false;
        }
    }
    return !o->served.sysfsName.empty();
}

int listenOn(const Options& o) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(o.listenPort));
    if (inet_pton(AF_INET, o.listenHost.c_str(), &address.sin_addr) != 1 ||
        (ntohl(address.sin_addr.s_addr) >> 24) != 127) {
        ktvm::logLine("%s is not a loopback address", o.listenHost.c_str());
        return -1;
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    // SO_REUSEADDR lets a restarted server bind a port still held in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    socklen_t size = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 4) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        ktvm::logLine("listening on %s:%d: %s", o.listenHost.c_str(), o.listenPort,
                      std::strerror(errno));
        close(fd);
        return -1;
    }
    const int port = ntohs(address.sin_port);
    ktvm::logLine("listening on %s:%d for device %s", o.listenHost.c_str(), port,
                  o.served.sysfsName.c_str());
    if (!o.portFile.empty()) {
        // Written to a temporary file and renamed, so a reader watching the port file sees either
        // no file or the whole number.
        const std::string temp = o.portFile + ".tmp";
        FILE* out = std::fopen(temp.c_str(), "w");
        if (!out || std::fprintf(out, "%d\n", port) < 0 || std::fclose(out) != 0 ||
            std::rename(temp.c_str(), o.portFile.c_str()) != 0) {
            ktvm::logLine("writing %s: %s", o.portFile.c_str(), std::strerror(errno));
            close(fd);
            return -1;
        }
    }
    return fd;
}

std::unique_ptr<ktvm::ClientSession> accept(int listener, const Options& o) {
    // The socket stays blocking; reads use MSG_DONTWAIT per call and writes wait for room.
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return nullptr;
    const int on = 1;
    // TCP_NODELAY sends each small acknowledgement at once.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const timeval sendLimit{10, 0};  // a client that stops reading ends its connection
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
    ktvm::logLine("client connected");
    return std::make_unique<ktvm::ClientSession>(fd, o.served);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parseOptions(argc, argv, &o)) {
        std::fprintf(stderr,
                     "usage: kt_vm_server --device SYSFS_NAME [--listen 127.0.0.1:PORT] "
                     "[--port-file FILE] [--address N] [--hostname NAME] [--max-seconds N]\n");
        return 2;
    }
    struct sigaction action {};
    // No SA_RESTART, so a signal interrupts poll with EINTR and the loop sees the stop flag
    // straight away.
    action.sa_handler = onSignal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    const int listener = listenOn(o);
    if (listener < 0)
        return 1;

    // poll returns at least every 500 ms, so the limit is checked that often, to within the coarse
    // clock's granularity.
    const int64_t deadline = coarseSeconds() + o.maxSeconds;
    std::unique_ptr<ktvm::ClientSession> session;
    while (!stopRequested && coarseSeconds() < deadline) {
        pollfd fds[2] = {};
        nfds_t count = 1;
        // With no session only the listener is polled, so there is one client at a time; further
        // connections wait in the listen backlog.
        fds[0] = {session ? session->socket() : listener, POLLIN, 0};
        if (session && session->usbFd() >= 0) {
            // usbfs reports reapable URBs as writable, and POLLERR or POLLHUP once the device is
            // gone.
            fds[1] = {session->usbFd(), POLLOUT, 0};
            count = 2;
        }
        if (poll(fds, count, 500) < 0) {
            if (errno == EINTR)
                continue;
            ktvm::logLine("poll: %s", std::strerror(errno));
            return 1;
        }
        if (!session) {
            if (fds[0].revents & POLLIN)
                session = accept(listener, o);
            continue;
        }
        bool alive = true;
        // Completions are answered before new requests are read, and a failed answer skips the
        // read.
        if (count == 2 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            alive = session->onTransfersDone();
        }
        if (alive && (fds[0].revents & (POLLIN | POLLERR | POLLHUP)))
            alive = session->onReadable();
        // Destroying the session releases the device and closes its socket; the next round polls
        // the listener again.
        if (!alive)
            session.reset();
    }
    ktvm::logLine(stopRequested ? "stopped" : "max-seconds reached");
    // The session goes first, releasing the device, then the listener closes.
    session.reset();
    close(listener);
    return 0;
}
