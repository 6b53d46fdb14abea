// The bridge's attach and detach: start, bind, unbind, a connection that drops with devices
// attached, stop, the device streams' sockets, and the refusals that ask the server to release.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>

#include "bridge_fixture.h"
#include "foundation/records/device_acks.h"

namespace kt {
namespace {

using namespace std::chrono_literals;

using test::Bytes;
using test::KernelEnd;
using test::UsbipReplyRecord;

class UsbipBridgeLife : public test::BridgeTest {};

// The address of the abstract name `name` (its first byte NUL) and its length.
sockaddr_un abstractAddress(const std::string& name, socklen_t& length) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), std::min(name.size(), sizeof address.sun_path));
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    return address;
}

// The name the local USB/IP server listened on before it was made random.
const std::string kOldFixedName("\0sbip_local", 11);

// The bind results the driver posts (ID_BIND_ACK): address, connection, result; main thread.
constexpr int32_t kBindBound = 0;
constexpr int32_t kBindFailed = 1;
struct BindResults {
    BindResults() { bindAppEvent(ID_BIND_ACK, &BindResults::on, this); }
    ~BindResults() { unbindAppEvent(ID_BIND_ACK, &BindResults::on, this); }
    void on(wxThreadEvent& event) {
        BindAckEvent ack;
        if (readPayload(event, ack)) {
            seen.emplace_back(ack.address, ack.connectionId, ack.result);
        }
    }
    std::vector<std::tuple<uint32_t, int, int32_t>> seen;
};

// One line of /proc/net/unix: a socket of this network namespace.
struct UnixSocketLine {
    std::string text;
    bool listening = false;  // flag __SO_ACCEPTCON
    std::string path;        // "@name" for an abstract name; empty for an unnamed socket
};

// Every AF_UNIX socket of the calling thread's network namespace, as any local user sees them.
std::vector<UnixSocketLine> unixSocketsOfThisNamespace() {
    std::ifstream file("/proc/thread-self/net/unix");
    EXPECT_TRUE(file.is_open());
    std::vector<UnixSocketLine> sockets;
    std::string line;
    std::getline(file, line);  // the titles
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::string slot, references, protocol, flags, type, state, inode;
        UnixSocketLine socket;
        fields >> slot >> references >> protocol >> flags >> type >> state >> inode >> socket.path;
        socket.text = line;
        socket.listening = (std::stoul(flags, nullptr, 16) & 0x10000) != 0;
        sockets.push_back(socket);
    }
    return sockets;
}

// Each device's stream is a socketpair: nothing listens and nothing has a name, so no other process
// can reach a stream, flood a listener's log or crowd an attach out, whatever it reads in
// /proc/net/unix.
TEST_F(UsbipBridgeLife, DeviceStreamsAreSocketPairsThatNothingElseCanReach) {
    startDriver();
    auto highSpeed = attach(0x20);
    auto superSpeed = attach(0x21, kConnection, 3);
    ASSERT_TRUE(highSpeed && superSpeed);
    const std::vector<UnixSocketLine> sockets = unixSocketsOfThisNamespace();
    EXPECT_FALSE(sockets.empty());
    for (const UnixSocketLine& socket : sockets) {
        EXPECT_FALSE(socket.listening) << socket.text;
        EXPECT_EQ(socket.path, "") << socket.text;
    }
    for (const auto& end : {highSpeed, superSpeed}) {
        // The kernel's end is connected to this very process, and its peer has no name.
        ucred peer{};
        socklen_t length = sizeof peer;
        ASSERT_EQ(::getsockopt(end->fd(), SOL_SOCKET, SO_PEERCRED, &peer, &length), 0);
        EXPECT_EQ(peer.pid, ::getpid());
        sockaddr_un address{};
        socklen_t addressLength = sizeof address;
        ASSERT_EQ(::getpeername(end->fd(), reinterpret_cast<sockaddr*>(&address), &addressLength),
                  0);
        EXPECT_EQ(addressLength, sizeof address.sun_family);
    }
    highSpeed->submit(1, 1, 1, 8);
    EXPECT_EQ(nextSent().address(), 0x20u);
    superSpeed->submit(1, 1, 1, 8);
    EXPECT_EQ(nextSent().address(), 0x21u);
}

// Any local user can bind an abstract name that is known beforehand.
TEST_F(UsbipBridgeLife, ANameTakenBeforehandDoesNotStopTheStart) {
    const int squatter = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t length = 0;
    const sockaddr_un address = abstractAddress(kOldFixedName, length);
    ASSERT_EQ(::bind(squatter, reinterpret_cast<const sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(squatter, 5), 0);
    startDriver();
    ASSERT_FALSE(HasFatalFailure());
    auto kernel0 = attach(0x20);
    ASSERT_TRUE(kernel0);
    kernel0->submit(1, 1, 1, 8);
    EXPECT_EQ(nextSent().address(), 0x20u);
    ::close(squatter);
}

TEST_F(UsbipBridgeLife, TwoDriversServeTheirOwnDevicesSideBySide) {
    startDriver();
    ASSERT_FALSE(HasFatalFailure());
    test::FakeKernel otherKernel;
    LinuxClientDriver other(DriverContext{app, sink, {}, {}}, *platform, &otherKernel);
    ASSERT_TRUE(other.start());
    auto mine = attach(0x20);
    other.driverTxPut(test::toMessage(test::bindAckBytes(0x30, 2, test::standardConfigurations())),
                      kConnection);
    auto theirs = otherKernel.attached(0);
    ASSERT_TRUE(mine && theirs);
    theirs->submit(1, 1, 1, 8);
    EXPECT_EQ(nextSent().address(), 0x30u);
    mine->submit(1, 1, 1, 8);
    EXPECT_EQ(nextSent().address(), 0x20u);
    other.stop();
    EXPECT_TRUE(theirs->sawEnd());
    EXPECT_TRUE(mine->quiet());
}

TEST_F(UsbipBridgeLife, StartFailsWhenTheKernelVersionIsUnknown) {
    test::LogCapture log;
    test::FakeKernelVersion failing("", EPERM);
    KernelPlatform noUname{SysfsRoot(tree.root()), failing, modules, commands};
    LinuxClientDriver unknown(DriverContext{app, sink, {}, {}}, noUname, &kernel);
    EXPECT_FALSE(unknown.start());
    EXPECT_EQ(log.errors,
              std::vector<std::string>{"Error 1 calling uname, Operation not permitted"});
}

TEST_F(UsbipBridgeLife, AttachTakesAPortOfTheRightKindAndTheServerAddressGetsAnId) {
    startDriver();
    attach(0x20, kConnection, 0);
    attach(0x21, kConnection, 1);
    attach(0x22, kConnection, 2);
    attach(0x23, kConnection, 3);
    attach(0x24, kConnection, 9);  // unknown speeds count as super speed
    EXPECT_EQ(kernel.attachCalls(),
              (std::vector<std::string>{"0 4 1", "1 5 2", "2 6 3", "8 7 5", "9 8 5"}));
    EXPECT_EQ(driver->countBoundDevices(), 5u);
    EXPECT_EQ(driver->attachedDeviceCount(), 5u);
}

TEST_F(UsbipBridgeLife, SuperSpeedOnAKernelBefore413IsRefused) {
    startDriver("4.12.14");
    test::EventCapture events;
    test::LogCapture log;
    driver->driverTxPut(test::toMessage(test::bindAckBytes(0x20, 3, {}, "Disk")), kConnection);
    ASSERT_TRUE(test::waitFor([&] { return events.records.size() == 2; }));
    EXPECT_EQ(events.records[0].id, ID_PERFORM_STOP_USING_DEVICE);
    EXPECT_EQ(events.records[0].address, 0x20u);
    EXPECT_EQ(events.records[0].connectionId, kConnection);
    EXPECT_EQ(events.records[1].id, ID_DISPLAY_SINGLE_MESSAGE_BOX);
    EXPECT_EQ(events.records[1].text,
              "\"Disk\" is a USB 3.0 device, please plug it into a USB 2.0 hub or port before "
              "using.\nOR use Linux kernel 4.13 or later");
    EXPECT_EQ(events.records[1].style, 0x104);
    EXPECT_EQ(kernel.attachCount(), 0u);
    EXPECT_EQ(driver->countBoundDevices(), 0u);
    wxLog::FlushActive();
    EXPECT_EQ(log.others,
              std::vector<std::string>{"\"Disk\" is a USB 3.0 device, please plug it into a USB "
                                       "2.0 hub or port, OR use Linux kernel 4.13 or later"});
}

// Each failing step asks the server to release the device and leaves nothing behind.
TEST_F(UsbipBridgeLife, AttachFailuresAskForARelease) {
    startDriver();
    test::EventCapture events;
    struct Case {
        const char* name;
        std::function<void()> arrange;
        Bytes bindAck;
    };
    Bytes shortAck = test::messageBytes(39, 0, 0x20, test::concat(test::le32(1), Bytes{2, 18}));
    const Case cases[] = {
        {"no free port", [this] { kernel.portsPerSpeed = 0; },
         test::bindAckBytes(0x20, 2, test::standardConfigurations())},
        {"vhci_hcd refuses the attach", [this] { kernel.attachResult = false; },
         test::bindAckBytes(0x20, 2, test::standardConfigurations())},
        {"bind acknowledgement of 40 bytes", [] {}, shortAck},
    };
    for (const Case& c : cases) {
        kernel.portsPerSpeed = 8;
        kernel.attachResult = true;
        c.arrange();
        events.records.clear();
        driver->driverTxPut(test::toMessage(c.bindAck), kConnection);
        ASSERT_TRUE(test::waitFor([&] { return !events.records.empty(); })) << c.name;
        EXPECT_EQ(events.ids(), std::vector<int>{ID_PERFORM_STOP_USING_DEVICE}) << c.name;
        EXPECT_EQ(events.records[0].address, 0x20u) << c.name;
        EXPECT_EQ(driver->countBoundDevices(), 0u) << c.name;
        EXPECT_EQ(driver->attachedDeviceCount(), 0u) << c.name;
    }
    // The refused attach left no socket behind: the next one works.
    kernel.attachResult = true;
    ASSERT_TRUE(attach(0x21));
}

TEST_F(UsbipBridgeLife, AConnectionWithoutAnIdLeftInItsShareGetsAnAttachFailure) {
    startDriver();
    test::EventCapture events;
    BindResults results;
    for (uint32_t address = 0; address < DeviceIdTable::kIdsPerConnection; ++address) {
        ASSERT_NE(driver->compressAddress(1000 + address, kConnection), 0);
    }
    driver->driverTxPut(
        test::toMessage(test::bindAckBytes(0x20, 2, test::standardConfigurations())), kConnection);
    ASSERT_TRUE(test::waitFor([&] { return !events.records.empty(); }));
    EXPECT_EQ(events.ids(), std::vector<int>{ID_PERFORM_STOP_USING_DEVICE});
    EXPECT_EQ(results.seen,
              (std::vector<std::tuple<uint32_t, int, int32_t>>{{0x20, kConnection, kBindFailed}}));
    EXPECT_EQ(kernel.attachCount(), 0u);
    EXPECT_EQ(driver->countBoundDevices(), 0u);
    // Another server's device still gets an id.
    sink.addConnection(4);
    attach(0x20, 4);
    EXPECT_EQ(kernel.attachCalls(), std::vector<std::string>{"0 68 3"});
}

// A device's id comes back when it goes (detached, or its stream ended), so a server that binds
// and releases new devices over and over never runs the table out for others.
TEST_F(UsbipBridgeLife, IdsComeBackWhenTheirDevicesGo) {
    startDriver();
    for (uint32_t address = 1; address <= 260; ++address) {
        ASSERT_TRUE(attach(address)) << address;
        deliver(test::messageBytes(7, 0, address, test::le32(0)));
        ASSERT_TRUE(test::waitFor([&] { return driver->countBoundDevices() == 0; })) << address;
    }
    EXPECT_EQ(driver->deviceIdsHeld(kConnection), 0u);
    auto dropped = attach(0x300);
    ASSERT_TRUE(dropped);
    EXPECT_EQ(driver->deviceIdsHeld(kConnection), 1u);
    dropped->closeByKernel();  // the kernel dropped the device on its own
    ASSERT_TRUE(test::waitFor([&] { return driver->attachedDeviceCount() == 0; }));
    EXPECT_EQ(driver->deviceIdsHeld(kConnection), 0u);
    sink.addConnection(4);
    attach(0x20, 4);
    EXPECT_EQ(kernel.attachCalls().back(), "0 4 3");
}

// Once its bind acknowledgement is handled, the driver says whether the use holds: result 0 for
// a device attached (or attached already), 1 for one it could not attach.
TEST_F(UsbipBridgeLife, TheBindResultFollowsTheAttach) {
    startDriver();
    BindResults results;
    attach(0x20);
    driver->driverTxPut(
        test::toMessage(test::bindAckBytes(0x20, 2, test::standardConfigurations())), kConnection);
    kernel.attachResult = false;
    driver->driverTxPut(
        test::toMessage(test::bindAckBytes(0x21, 2, test::standardConfigurations())), kConnection);
    ASSERT_TRUE(test::waitFor([&] { return results.seen.size() == 3; }));
    EXPECT_EQ(results.seen,
              (std::vector<std::tuple<uint32_t, int, int32_t>>{{0x20, kConnection, kBindBound},
                                                               {0x20, kConnection, kBindBound},
                                                               {0x21, kConnection, kBindFailed}}));
    EXPECT_EQ(kernel.attachCount(), 1u);
}

TEST_F(UsbipBridgeLife, UnbindAcknowledgementDetachesTheDevice) {
    startDriver();
    auto kernel0 = attach(0x20);
    driver->driverTxPut(test::toMessage(test::messageBytes(7, 0, 0x20, test::le32(0))),
                        kConnection);
    ASSERT_TRUE(test::waitFor([&] { return driver->countBoundDevices() == 0; }));
    EXPECT_EQ(kernel.detached(), std::vector<uint32_t>{0});
    EXPECT_EQ(driver->attachedDeviceCount(), 0u);
    // Its id came back with it: the same device bound again gets it anew.
    EXPECT_EQ(driver->deviceIdsHeld(kConnection), 0u);
    attach(0x20);
    EXPECT_EQ(kernel.attachCalls().back(), "0 4 3");
}

TEST_F(UsbipBridgeLife, ABindAcknowledgementOfAClosedConnectionNeverAttaches) {
    sink.addConnection(4);
    startDriver();
    sink.removeConnection(kConnection);
    test::EventCapture events;
    driver->driverTxPut(
        test::toMessage(test::bindAckBytes(0x20, 2, test::standardConfigurations())), kConnection);
    attach(0x21, 4);  // handled after the first one
    EXPECT_EQ(kernel.attachCalls(), std::vector<std::string>{"0 4 3"});
    EXPECT_EQ(driver->countBoundDevices(), 1u);
    test::drainEvents();
    EXPECT_TRUE(events.records.empty());
}

TEST_F(UsbipBridgeLife, ABindAcknowledgementQueuedBeforeTheCloseEndsDetached) {
    sink.addConnection(4);
    startDriver();
    driver->driverTxPut(
        test::toMessage(test::bindAckBytes(0x20, 2, test::standardConfigurations())), kConnection);
    postState(kConnection, 8);  // handled while the bind may still be queued
    test::drainEvents();
    // Queued after the close: once this one is attached, the close has been handled.
    driver->driverTxPut(
        test::toMessage(test::bindAckBytes(0x21, 2, test::standardConfigurations())), 4);
    ASSERT_TRUE(test::waitFor([&] { return kernel.attachCount() == 2; }));
    ASSERT_TRUE(test::waitFor([&] { return driver->countBoundDevices() == 1; }));
    EXPECT_EQ(driver->attachedDeviceCount(), 1u);
    // The ghost was detached and its id given back: the next device got port 0 and id 4 again.
    EXPECT_EQ(kernel.detached(), std::vector<uint32_t>{0});
    EXPECT_EQ(kernel.attachCalls(), (std::vector<std::string>{"0 4 3", "0 4 3"}));
}

TEST_F(UsbipBridgeLife, ConnectionDroppingDetachesItsDevicesOnly) {
    sink.addConnection(4);
    startDriver();
    auto a = attach(0x20);
    auto b = attach(0x21);
    auto other = attach(0x20, 4);
    postState(kConnection, 8);
    test::drainEvents();
    ASSERT_TRUE(test::waitFor([&] { return driver->attachedDeviceCount() == 1; }));
    EXPECT_EQ(kernel.detached(), (std::vector<uint32_t>{0, 1}));
    EXPECT_TRUE(a->sawEnd());
    EXPECT_TRUE(b->sawEnd());
    EXPECT_EQ(driver->countBoundDevices(), 1u);

    other->submit(1, 1, 1, 8);
    const test::SentMessage sent = nextSent();
    EXPECT_EQ(sent.connectionId, 4);
    deliver(bulkAck(1, 0x20, 1, {0x42}), 4);
    UsbipReplyRecord reply;
    ASSERT_TRUE(other->readReply(reply));
    EXPECT_EQ(reply.all(), test::concat(retSubmit(1, 6, 1, 1, 0, 1), Bytes{0x42}));

    // Reconnected, the device gets the lowest free id again.
    attach(0x20);
    EXPECT_EQ(kernel.attachCalls().back(), "0 4 3");
}

TEST_F(UsbipBridgeLife, StopWithDevicesAttachedDetachesAndReturnsSoon) {
    kernel.closeOnDetach = false;  // a kernel side that lingers
    startDriver();
    auto a = attach(0x20);
    auto b = attach(0x21, kConnection, 3);
    a->submit(1, 1, 1, 64);  // left pending
    nextSent();
    const auto begin = std::chrono::steady_clock::now();
    driver->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
    EXPECT_EQ(kernel.detached(), (std::vector<uint32_t>{0, 8}));
    EXPECT_EQ(driver->countBoundDevices(), 0u);
    EXPECT_TRUE(a->sawEnd(500ms));
    EXPECT_TRUE(b->sawEnd(500ms));
}

TEST_F(UsbipBridgeLife, StopReturnsEvenWhenTheKernelReadsNothing) {
    startDriver();
    auto a = attach(0x20);
    // Replies far beyond what the socket buffers hold, which the kernel side never reads.
    for (uint32_t seqnum = 1; seqnum <= 64; ++seqnum) {
        a->submit(seqnum, 1, 1, 65536);
    }
    for (int i = 0; i < 64; ++i) {
        nextSent();
    }
    for (uint32_t seqnum = 1; seqnum <= 64; ++seqnum) {
        deliver(bulkAck(seqnum, 0x20, 65536, test::pattern(65536)));
    }
    const auto begin = std::chrono::steady_clock::now();
    driver->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
    EXPECT_EQ(driver->countBoundDevices(), 0u);
}

TEST_F(UsbipBridgeLife, ExitRequestStopsTheDriverInsideAnOrderlyExitOnly) {
    startDriver();
    test::EventCapture events;
    attach(0x20);
    postAppEvent(ID_STOP_CLIENT_DRIVER);
    test::drainEvents();
    EXPECT_EQ(driver->countBoundDevices(), 1u);
    EXPECT_TRUE(events.records.empty());
    exiting = true;
    postAppEvent(ID_STOP_CLIENT_DRIVER);
    ASSERT_TRUE(test::waitFor([&] { return !events.records.empty(); }));
    EXPECT_EQ(events.ids(), std::vector<int>{ID_STOP_CONNECTION_MANAGER});
    EXPECT_EQ(kernel.detached(), std::vector<uint32_t>{0});
}

// A stream that ends right after the attach write, before the attach has returned, takes its
// device's bound entry with it: nothing is left for an exit to wait for.
TEST_F(UsbipBridgeLife, AStreamEndingRightAfterItsAttachLeavesNothingBound) {
    startDriver();
    test::EventCapture events;
    // Only the first attach; runs on the driver's transmit thread.
    kernel.afterAttach = [this, first = true](KernelEnd& end) mutable {
        if (!first) {
            return;
        }
        first = false;
        end.closeByKernel();  // vhci_hcd dropped the device at once
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (driver->attachedDeviceCount() != 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_EQ(driver->attachedDeviceCount(), 0u) << "the driver did not see the stream end";
    };
    driver->driverTxPut(
        test::toMessage(test::bindAckBytes(0x20, 2, test::standardConfigurations())), kConnection);
    // Queued behind the first: the transmit thread handles them one after the other.
    driver->driverTxPut(
        test::toMessage(test::bindAckBytes(0x21, 2, test::standardConfigurations())), kConnection);
    driver->driverTxPut(test::toMessage(test::messageBytes(7, 0, 0x21, test::le32(0))),
                        kConnection);
    auto second = kernel.attached(1);
    ASSERT_TRUE(second);
    // Once the second device is detached again, both binds have been handled whole.
    ASSERT_TRUE(test::waitFor([&] { return kernel.detached() == std::vector{second->port}; }));
    EXPECT_TRUE(test::waitFor([&] { return driver->countBoundDevices() == 0; }));
    EXPECT_EQ(driver->attachedDeviceCount(), 0u);
    ASSERT_TRUE(test::waitFor([&] { return !events.records.empty(); }));
    EXPECT_EQ(events.ids(), std::vector<int>{ID_PERFORM_STOP_USING_DEVICE});
    EXPECT_EQ(events.records[0].address, 0x20u);
    // An exit finds nothing to wait for.
    const auto begin = std::chrono::steady_clock::now();
    driver->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
    EXPECT_EQ(kernel.detached(), std::vector{second->port});
}

// After a device's stream ended, a late answer for it reaches no other stream, whatever number
// the new stream's descriptor got.
TEST_F(UsbipBridgeLife, LateAnswersNeverReachAnotherDevicesStream) {
    startDriver();
    auto a = attach(0x20);
    a->submit(1, 1, 1, 8);
    nextSent();
    a->closeByKernel();  // the kernel dropped the device on its own
    std::this_thread::sleep_for(50ms);
    auto b = attach(0x21);
    b->submit(1, 1, 1, 8);
    nextSent();
    deliver(bulkAck(1, 0x20, 8, test::pattern(8)));  // device 0x20's late answer
    EXPECT_TRUE(b->quiet(300ms));
    deliver(bulkAck(1, 0x21, 1, {0x33}));
    UsbipReplyRecord reply;
    ASSERT_TRUE(b->readReply(reply));
    // The first device's id came back when its stream ended, and the second has it now.
    EXPECT_EQ(b->devid, 4u);
    EXPECT_EQ(reply.all(), test::concat(retSubmit(1, 4, 1, 1, 0, 1), Bytes{0x33}));
}

}  // namespace
}  // namespace kt
