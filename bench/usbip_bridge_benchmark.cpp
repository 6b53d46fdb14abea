// Throughput of the USB/IP bridge: bulk IN and OUT requests of 512 B, 16 KiB and 64 KiB from an
// in-process USB/IP peer (the kernel's side, keeping a few requests in flight as vhci_hcd does)
// through a running LinuxClientDriver to an in-process server peer that answers every request,
// both over socketpairs. Each case also runs the same peers against a plain relay that moves the
// same bytes over the same kind of sockets with two threads and no driver, and prints MB/s,
// requests/s, the bridge's share of the relay's rate, and the CPU time per request of each: the
// whole process's CPU time while the requests run, less the peers' own threads.
//
// Run:
//   build/bench/usbip_bridge_benchmark [seconds per run, default 1; three runs each, median
//   shown] ["IN 512"]
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/linux_client_driver.h"
#include "driver/usbip_protocol.h"
#include "memory_application.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace kt;

// This is the connection id passed with every message the link thread hands to the driver.
constexpr uint16_t kConnection = 1;
// The device address set in the bind acknowledgement and in the relay's transfer messages.
constexpr uint32_t kAddress = 0x20;
// The USB/IP peer's sender blocks while this many requests await replies.
constexpr uint32_t kWindow = 4;  // requests in flight
// Each case runs this many times for both bridge and relay, and the median is printed.
constexpr int kRounds = 3;

// Unlike the frame benchmark's pair, a failed socketpair ends the program here.
struct SocketPair {
    int fds[2] = {-1, -1};
    SocketPair() {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            std::perror("socketpair");
            std::exit(1);
        }
    }
    ~SocketPair() {
        for (int fd : fds) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
};

// A return of 0 (the socket was shut down or closed) or an error gives false, which ends the
// callers' loops.
bool readAll(int fd, void* buffer, size_t n) {
    auto* p = static_cast<uint8_t*>(buffer);
    while (n > 0) {
        const ssize_t done = ::recv(fd, p, n, MSG_WAITALL);
        if (done <= 0) {
            return false;
        }
        p += done;
        n -= static_cast<size_t>(done);
    }
    return true;
}

// Sends all parts with gather writes, advancing past a partial send. Example: parts of 48 and 512
// bytes and a send of 300 drop the first part (300 - 48 = 252), and the second resumes 252 bytes
// in with 260 left. The caller's iovec array is modified. MSG_NOSIGNAL turns a closed peer into an
// error instead of SIGPIPE.
bool writeParts(int fd, iovec* parts, int count) {
    while (count > 0) {
        msghdr header{};
        header.msg_iov = parts;
        header.msg_iovlen = static_cast<size_t>(count);
        ssize_t done = ::sendmsg(fd, &header, MSG_NOSIGNAL);
        if (done <= 0) {
            return false;
        }
        while (count > 0 && static_cast<size_t>(done) >= parts->iov_len) {
            done -= static_cast<ssize_t>(parts->iov_len);
            ++parts;
            --count;
        }
        if (count > 0) {
            parts->iov_base = static_cast<uint8_t*>(parts->iov_base) + done;
            parts->iov_len -= static_cast<size_t>(done);
        }
    }
    return true;
}

// A 64 KiB pattern is built once and shared by every peer and thread as the data of IN replies and
// OUT requests. The largest case, 65,536 bytes, fits exactly.
const std::vector<uint8_t>& payloadPattern() {
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> b(64 * 1024);
        for (size_t i = 0; i < b.size(); ++i) {
            b[i] = static_cast<uint8_t>(i * 31 + 7);
        }
        return b;
    }();
    return bytes;
}

// The direction (in is true for IN) and the transfer length of one benchmark case.
struct Case {
    bool in;
    uint32_t size;
};

// ---- the server peer: answers every MSG_BULK_INT_TRANSFER with its acknowledgement -----------

void serverPeer(int fd) {
    // Payloads larger than this end the peer instead of overflowing the buffer.
    std::vector<uint8_t> sink(64 * 1024 + 64);
    for (;;) {
        uint8_t header[33];
        if (!readAll(fd, header, sizeof header)) {
            return;
        }
        // The payload length is little-endian at offset 29 of the 33-byte header. The endpoint and
        // transfer length sit at payload offsets 0 and 9.
        const uint32_t payloadLength = loadLE32(header + 29);
        if (payloadLength > sink.size() || !readAll(fd, sink.data(), payloadLength)) {
            return;
        }
        const uint32_t endpoint = loadLE32(sink.data());
        const uint32_t length = loadLE32(sink.data() + 9);
        // Bit 0x80 of the endpoint address marks an IN endpoint, as in USB.
        const bool in = (endpoint & 0x80) != 0;
        uint8_t ack[37] = {};
        ack[0] = MSG_BULK_INT_TRANSFER_ACK;
        std::memcpy(ack + 17, header + 17, 12);  // requestTag and deviceAddress
        // Example: an IN of 16,384 bytes gives a payload length of 16,388, the 4-byte actual
        // length plus the data. An OUT gives 4.
        storeLE32(ack + 29, 4 + (in ? length : 0));
        storeLE32(ack + 33, length);
        iovec parts[2] = {{ack, sizeof ack},
                          {const_cast<uint8_t*>(payloadPattern().data()), in ? length : 0}};
        // An OUT acknowledgement is sent with its header part only, and no data follows.
        if (!writeParts(fd, parts, in ? 2 : 1)) {
            return;
        }
    }
}

// ---- the USB/IP peer: the kernel's side -------------------------------------------------------

struct PeerResult {
    uint64_t requests = 0;
    double seconds = 0;
    double cpuSeconds = 0;  // the process less the peers' threads: the bridge's or relay's share
};

// A failed clock read gives 0 rather than ending the run.
double cpuSeconds(clockid_t clock) {
    timespec now{};
    if (::clock_gettime(clock, &now) != 0) {
        return 0;
    }
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Sorts a copy. For the three rounds it returns the middle value, for an even count the upper
// middle, and for none 0.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// The server peer's thread keeps running, so its CPU time is read through its own clock from
// another thread and subtracted from the process's.
clockid_t threadClock(std::thread& thread) {
    clockid_t clock = CLOCK_THREAD_CPUTIME_ID;
    if (::pthread_getcpuclockid(thread.native_handle(), &clock) != 0) {
        std::fprintf(stderr, "no CPU clock for the server peer\n");
        std::exit(1);
    }
    return clock;
}

// Sends bulk requests with kWindow in flight for `duration`, reading every reply. `serverPeer` is
// the CPU clock of the server peer's thread, which runs throughout.
PeerResult runUsbipPeer(int fd, uint32_t devid, const Case& c,
                        std::chrono::duration<double> duration, clockid_t serverPeer) {
    // mutex guards inFlight and the two condition variables' waits. windowFree wakes the sender
    // when a slot frees or a failure occurs, and requestSent wakes the reader when a reply becomes
    // due or the run stops.
    std::mutex mutex;
    std::condition_variable windowFree;
    std::condition_variable requestSent;
    uint32_t inFlight = 0;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> answered{0};
    std::atomic<bool> failed{false};
    uint64_t sent = 0;
    // Written by the reader just before it returns and read only after join.
    double readerCpu = 0;

    const double processCpuStart = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const double ownCpuStart = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    const double serverPeerCpuStart = cpuSeconds(serverPeer);
    // The reader thread is created inside the measured interval, so its total thread CPU time is
    // exactly its share and needs no start value.
    std::thread reader([&] {
        std::vector<uint8_t> data(64 * 1024);
        uint8_t header[kUsbipHeaderSize];
        for (;;) {
            {
                // Read only while a reply is due: a read with nothing in flight would wait for
                // ever once the sender has stopped.
                std::unique_lock<std::mutex> lock(mutex);
                requestSent.wait(lock, [&] { return inFlight > 0 || stop.load(); });
                if (inFlight == 0) {
                    readerCpu = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
                    return;
                }
            }
            // Sets failed and wakes the sender, which may be waiting for a window slot that will
            // never free.
            const auto fail = [&] {
                std::lock_guard<std::mutex> lock(mutex);
                failed = true;
                windowFree.notify_one();
            };
            if (!readAll(fd, header, sizeof header)) {
                fail();
                return;
            }
            // The actual length is big-endian at offset 24. Every reply must report the whole
            // requested size, and IN replies then carry that many data bytes.
            const uint32_t actual = loadBE32(header + 24);
            if (loadBE32(header) != USBIP_RET_SUBMIT || actual != c.size ||
                (c.in && !readAll(fd, data.data(), actual))) {
                fail();
                return;
            }
            answered.fetch_add(1);
            {
                std::lock_guard<std::mutex> lock(mutex);
                --inFlight;
            }
            // Notified after the lock is released, so the sender wakes without contending for the
            // mutex.
            windowFree.notify_one();
        }
    });

    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(duration);
    uint32_t seqnum = 0;
    // Sends until the duration ends or the reader reports a failure.
    while (Clock::now() < end && !failed.load()) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            windowFree.wait(lock, [&] { return inFlight < kWindow || failed.load(); });
            // Counted before the write, so the reader is already waiting on a due reply when the
            // bytes arrive.
            ++inFlight;
        }
        requestSent.notify_one();
        UsbipHeader request;
        request.command = USBIP_CMD_SUBMIT;
        // Sequence numbers start at 1 and rise by one per request.
        request.seqnum = ++seqnum;
        request.devid = devid;
        request.direction = c.in ? kUsbipDirectionIn : kUsbipDirectionOut;
        // Endpoints 1 and 2 match the bulk IN (0x81) and bulk OUT (0x02) endpoints that the bind
        // acknowledgement describes.
        request.ep = c.in ? 1 : 2;
        request.transferBufferLength = c.size;
        uint8_t bytes[kUsbipHeaderSize];
        encodeUsbipHeader(request, bytes);
        // An OUT request carries c.size pattern bytes after its header, and an IN request carries
        // only the header.
        iovec parts[2] = {{bytes, sizeof bytes},
                          {const_cast<uint8_t*>(payloadPattern().data()), c.in ? 0 : c.size}};
        if (!writeParts(fd, parts, c.in ? 1 : 2)) {
            std::lock_guard<std::mutex> lock(mutex);
            --inFlight;  // never sent, so never answered
            failed = true;
            break;
        }
        ++sent;
    }
    {
        // stop is set under the mutex, so the reader's wait predicate cannot miss it between its
        // check and its sleep.
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
    }
    requestSent.notify_one();
    reader.join();
    PeerResult result;
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Any failure reports zero requests, so that run's rate and CPU per request print as 0.
    result.requests = failed.load() ? 0 : answered.load();
    // This is the CPU time of the peers: this thread since start, the reader's total and the
    // server peer's since start. The rest of the process's CPU time is charged to the bridge or
    // relay. Example: 2.0 s of process time less 1.2 s of peers leaves 0.8 s.
    const double peersCpu = (cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - ownCpuStart) + readerCpu +
                            (cpuSeconds(serverPeer) - serverPeerCpuStart);
    result.cpuSeconds = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - processCpuStart - peersCpu;
    return result;
}

// ---- the relay: the same bytes, no driver
// --------------------------------------------------------

void relayRequests(int usbip, int server) {
    // Holds one OUT payload. A request announcing more than 64 KiB ends the relay thread.
    std::vector<uint8_t> data(64 * 1024);
    for (;;) {
        uint8_t bytes[kUsbipHeaderSize];
        if (!readAll(usbip, bytes, sizeof bytes)) {
            return;
        }
        const UsbipHeader request = decodeUsbipHeader(bytes);
        const uint32_t out = request.isIn() ? 0 : request.transferBufferLength;
        if (out > data.size() || !readAll(usbip, data.data(), out)) {
            return;
        }
        // The message is 46 bytes, with the type at 0, the 64-bit sequence number at 17, the
        // address at 25, the payload length at 29, the endpoint at 33 and the transfer length at
        // 42. The server peer reads the last two at payload offsets 0 and 9.
        uint8_t message[46] = {};
        message[0] = MSG_BULK_INT_TRANSFER;
        storeLE64(message + 17, request.seqnum);
        storeLE32(message + 25, kAddress);
        // Example: an OUT of 512 bytes gives a payload length of 525, 13 bytes of fields plus the
        // data.
        storeLE32(message + 29, 13 + out);
        storeLE32(message + 33, request.endpointAddress());
        storeLE32(message + 42, request.transferBufferLength);
        iovec parts[2] = {{message, sizeof message}, {data.data(), out}};
        if (!writeParts(server, parts, 2)) {
            return;
        }
    }
}

// Turns each acknowledgement back into a RET_SUBMIT. The sequence number is the low 32 bits of the
// 64-bit tag, and devid 4 matches the devid that runRelay passes to the USB/IP peer.
void relayReplies(int server, int usbip, const Case& c) {
    std::vector<uint8_t> data(64 * 1024 + 4);
    for (;;) {
        uint8_t header[33];
        if (!readAll(server, header, sizeof header)) {
            return;
        }
        const uint32_t payloadLength = loadLE32(header + 29);
        if (payloadLength > data.size() || !readAll(server, data.data(), payloadLength)) {
            return;
        }
        RetSubmit reply;
        reply.seqnum = static_cast<uint32_t>(loadLE64(header + 17));
        reply.devid = 4;
        reply.direction = c.in ? 1 : 0;
        reply.ep = c.in ? 1 : 2;
        // The first 4 payload bytes hold the actual length. Whatever follows is IN data, and for
        // an OUT the second part has length 0.
        reply.actualLength = loadLE32(data.data());
        uint8_t bytes[kUsbipHeaderSize];
        encodeRetSubmit(reply, bytes);
        iovec parts[2] = {{bytes, sizeof bytes}, {data.data() + 4, payloadLength - 4}};
        if (!writeParts(usbip, parts, 2)) {
            return;
        }
    }
}

PeerResult runRelay(const Case& c, std::chrono::duration<double> duration) {
    SocketPair usbip;
    SocketPair server;
    // usbip.fds[1] belongs to the USB/IP peer and server.fds[1] to the server peer. The relay's
    // two threads share the [0] ends, one reading and one writing on each.
    std::thread requests([&] { relayRequests(usbip.fds[0], server.fds[0]); });
    std::thread replies([&] { relayReplies(server.fds[0], usbip.fds[0], c); });
    std::thread answers([&] { serverPeer(server.fds[1]); });
    const PeerResult result = runUsbipPeer(usbip.fds[1], 4, c, duration, threadClock(answers));
    ::shutdown(usbip.fds[0], SHUT_RDWR);
    ::shutdown(usbip.fds[1], SHUT_RDWR);
    ::shutdown(server.fds[0], SHUT_RDWR);
    ::shutdown(server.fds[1], SHUT_RDWR);
    // The shutdowns above make the blocked reads return 0, which ends each thread's loop before
    // these joins.
    requests.join();
    replies.join();
    answers.join();
    return result;
}

// ---- the bridge ------------------------------------------------------------------------------

// The connection manager's part: every message goes to the server peer over a socketpair, and a
// link thread hands the answers to the driver, as a connection's receiver and protocol handler
// do: transfer acknowledgements straight from that thread, the rest through the driver's queue.
class SocketConnection : public ConnectionSink {
  public:
    // The mutex serialises writes, so two messages' bytes never interleave on the socket. The
    // message is reset whether or not the write succeeded.
    explicit SocketConnection(int fd) : fd_(fd) {}
    bool sendToConnection(uint16_t, Message& message) override {
        std::lock_guard<std::mutex> lock(mutex_);
        iovec part{message.data(), message.size()};
        const bool sent = writeParts(fd_, &part, 1);
        message.reset();
        return sent;
    }
    bool readServerVersion(uint16_t, ServerVersion& version) override {
        version = {5, 0, 0};
        return true;
    }
    bool readServerKind(uint16_t, QueueBudget::Kind& kind) override {
        kind = QueueBudget::Kind::manual;  // the user's own server
        return true;
    }

  private:
    std::mutex mutex_;
    int fd_;
};

// Rebuilds each message from its 33-byte header and payload length, copies the header in and then
// reads the payload in place. The loop ends when the socket is shut down.
void linkReceiver(int fd, ClientDriver& driver) {
    for (;;) {
        uint8_t header[33];
        if (!readAll(fd, header, sizeof header)) {
            return;
        }
        Message message = Message::create(header[0], loadLE32(header + 29));
        std::memcpy(message.data(), header, sizeof header);
        if (!readAll(fd, message.payload(), message.payloadLength())) {
            return;
        }
        // Transfer acknowledgements are answered on this thread, as a connection's receiver
        // does when nothing else is waiting for the protocol handler's dispatch thread.
        if (message.type() == MSG_BULK_INT_TRANSFER_ACK) {
            driver.driverTxPutTransferAck(std::move(message), kConnection);
        } else {
            driver.driverTxPut(std::move(message), kConnection);
        }
    }
}

// Stands in for the kernel's attach. It keeps its own duplicate of the driver's socket, which the
// USB/IP peer then uses, and closes it on destruction. Port 0 is always offered.
class BenchKernel : public VhciHost {
  public:
    int findFreePort(uint32_t) override { return 0; }
    bool attach(uint32_t, int socketFd, uint32_t devid, uint32_t) override {
        std::lock_guard<std::mutex> lock(mutex_);
        fd_ = ::dup(socketFd);
        devid_ = devid;
        attached_.notify_all();
        return fd_ >= 0;
    }
    bool detach(uint32_t) override {
        ::shutdown(fd_, SHUT_RDWR);
        return true;
    }
    int waitForDevice(uint32_t& devid) {
        std::unique_lock<std::mutex> lock(mutex_);
        // Waits at most 5 seconds for attach. If the device never attaches, -1 is returned and
        // runBridge exits.
        attached_.wait_for(lock, std::chrono::seconds(5), [&] { return fd_ >= 0; });
        devid = devid_;
        return fd_;
    }
    ~BenchKernel() override {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

  private:
    std::mutex mutex_;
    std::condition_variable attached_;
    int fd_ = -1;
    uint32_t devid_ = 0;
};

// Fixed platform answers: a constant release string, module insertion always refused with EPERM,
// and every command run failing with -1 and EPERM.
class Release : public KernelVersion {
  public:
    bool release(std::string& text, int&) override {
        text = "6.1.0";
        return true;
    }
};
class NoModules : public ModuleLoader {
  public:
    int insert(const void*, size_t) override { return EPERM; }
};
class NoCommands : public CommandRunner {
  public:
    Result run(const std::string&) override { return Result{-1, EPERM}; }
    Result runCapturingOutput(const std::string&, std::string&) override {
        return Result{-1, EPERM};
    }
};

// The configuration's third byte gives its total length, 32 = 9 + 9 + 7 + 7. Each endpoint's bytes
// 0x00 and 0x02 give a little-endian maximum packet size of 512.
Message bindAck() {
    const uint8_t configuration[] = {9, 2, 32,   0, 1,    1,    0, 0x80, 50,  // configuration 1
                                     9, 4, 0,    0, 2,    0xFF, 0, 0,    0,   // interface
                                     7, 5, 0x81, 2, 0x00, 0x02, 0,            // bulk IN
                                     7, 5, 0x02, 2, 0x00, 0x02, 0};           // bulk OUT
    // The payload size is 65,564 bytes. After the 33-byte header the fields fall at 33 (4 bytes),
    // 37 (speed), 38 (18 bytes), 56 (65,535 configuration bytes) and 65,591 (the 6-byte name),
    // which ends exactly at byte 65,597.
    Message message = Message::create(MSG_BIND_ACK, 4 + 1 + 18 + 65535 + 6);
    message.setDeviceAddress(kAddress);
    storeLE32(message.data() + 33, 1);
    message.data()[37] = 2;  // high speed
    std::memcpy(message.data() + 56, configuration, sizeof configuration);
    std::memcpy(message.data() + 65591, "Bench", 6);
    return message;
}

// Starts the driver, then the server peer and link threads, feeds the bind acknowledgement, waits
// for the attach and runs the USB/IP peer. It then stops the driver, shuts the sockets down and
// joins the threads. The inner block destroys the driver while the kernel, connection and platform
// it was given still exist.
PeerResult runBridge(const Case& c, std::chrono::duration<double> duration) {
    SocketPair server;
    SocketConnection connection(server.fds[0]);
    test::MemoryApplication application;
    Release release;
    NoModules modules;
    NoCommands commands;
    const KernelPlatform platform{SysfsRoot("/"), release, modules, commands};
    BenchKernel kernel;
    PeerResult result;
    {
        LinuxClientDriver driver(DriverContext{application, connection, {}, {}}, platform, &kernel);
        if (!driver.start()) {
            std::fprintf(stderr, "the driver did not start\n");
            std::exit(1);
        }
        std::thread answers([&] { serverPeer(server.fds[1]); });
        std::thread link([&] { linkReceiver(server.fds[0], driver); });
        // The bind acknowledgement goes through the driver's queue as if it came from the server,
        // and it leads the driver to call kernel.attach.
        driver.driverTxPut(bindAck(), kConnection);
        uint32_t devid = 0;
        const int usbip = kernel.waitForDevice(devid);
        if (usbip < 0) {
            std::fprintf(stderr, "the device was not attached\n");
            std::exit(1);
        }
        result = runUsbipPeer(usbip, devid, c, duration, threadClock(answers));
        driver.stop();
        ::shutdown(server.fds[0], SHUT_RDWR);
        ::shutdown(server.fds[1], SHUT_RDWR);
        answers.join();
        link.join();
    }
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
    // The console application instance is set before wxInitializer, so the framework starts with
    // it.
    wxApp::SetInstance(new wxAppConsole());
    wxInitializer initializer(argc, argv);
    wxLog::SetLogLevel(wxLOG_Error);
    const Case cases[] = {{true, 512},  {true, 16384},  {true, 65536},
                          {false, 512}, {false, 16384}, {false, 65536}};
    std::printf("%-12s %12s %12s %12s %12s %7s %13s %13s\n", "case", "bridge MB/s", "bridge req/s",
                "relay MB/s", "relay req/s", "ratio", "bridge us CPU", "relay us CPU");
    // A second argument such as "IN 512" runs only the case whose printed name matches exactly.
    const std::string only = argc > 2 ? argv[2] : "";
    for (const Case& c : cases) {
        char name[32];
        std::snprintf(name, sizeof name, "%s %u", c.in ? "IN" : "OUT", c.size);
        if (!only.empty() && only != name) {
            continue;
        }
        // This machine may be busy: each figure is the median of a few runs, bridge and relay
        // taking turns. CPU time is in microseconds per request.
        const auto duration = std::chrono::duration<double>(seconds);
        std::vector<double> bridgeRates, relayRates, bridgeCpu, relayCpu;
        // Bridge and relay take turns within each round, so a busy period of the machine affects
        // both.
        for (int round = 0; round < kRounds; ++round) {
            const PeerResult bridge = runBridge(c, duration);
            const PeerResult relay = runRelay(c, duration);
            bridgeRates.push_back(bridge.requests / bridge.seconds);
            relayRates.push_back(relay.requests / relay.seconds);
            // This is CPU time in microseconds per request, with 0 when a run answered nothing.
            bridgeCpu.push_back(bridge.requests > 0 ? bridge.cpuSeconds * 1e6 / bridge.requests
                                                    : 0);
            relayCpu.push_back(relay.requests > 0 ? relay.cpuSeconds * 1e6 / relay.requests : 0);
        }
        const double bridgeRate = median(bridgeRates);
        const double relayRate = median(relayRates);
        // MB/s is requests per second times the transfer size over 1e6. Example: 10,000 requests/s
        // of 16,384 bytes give 163.8 MB/s. The ratio is the bridge's rate over the relay's.
        std::printf("%-12s %12.1f %12.0f %12.1f %12.0f %7.2f %13.1f %13.1f\n", name,
                    bridgeRate * c.size / 1e6, bridgeRate, relayRate * c.size / 1e6, relayRate,
                    relayRate > 0 ? bridgeRate / relayRate : 0.0, median(bridgeCpu),
                    median(relayCpu));
        std::fflush(stdout);
    }
    return 0;
}
