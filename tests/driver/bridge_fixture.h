// A running LinuxClientDriver between a fake connection manager and the in-process fake kernel,
// in a network namespace of its own (so that a test finds only its own sockets in /proc/net/unix,
// and a name it binds clashes with no other test's).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "driver/linux_client_driver.h"
#include "foundation/records/connection_event.h"
#include "kernel_end.h"
#include "kernel_fakes.h"
#include "memory_application.h"
#include "own_network_namespace.h"

namespace kt::test {

class BridgeTest : public ::testing::Test {
  protected:
    static constexpr uint16_t kConnection = 3;

    void SetUp() override { sink.addConnection(kConnection, {3, 7, 0}); }
    void TearDown() override {
        if (driver) {
            driver->stop();
        }
        // What the driver's threads logged or posted goes out now, not into the next test's
        // captures: the stop has joined them, so nothing more comes.
        wxLog::FlushActive();
        drainEvents();
    }

    void startDriver(const std::string& release = "6.1.0-18-amd64") {
        version = std::make_unique<FakeKernelVersion>(release);
        platform = std::make_unique<KernelPlatform>(
            KernelPlatform{SysfsRoot(tree.root()), *version, modules, commands});
        driver = std::make_unique<LinuxClientDriver>(
            DriverContext{app, sink, {}, [this] { return exiting; }}, *platform, &kernel);
        ASSERT_TRUE(driver->start());
    }

    // Hands the driver a bind acknowledgement and waits for the kernel to get the device and
    // the driver to record it attached.
    std::shared_ptr<KernelEnd> attach(uint32_t address, uint16_t connectionId = kConnection,
                                      uint8_t speed = 2,
                                      const Bytes& configurations = standardConfigurations()) {
        const size_t attachedBefore = kernel.attachCount();
        const size_t recordsBefore = driver->attachedDeviceCount();
        driver->driverTxPut(toMessage(bindAckBytes(address, speed, configurations)), connectionId);
        std::shared_ptr<KernelEnd> end = kernel.attached(attachedBefore);
        EXPECT_TRUE(end) << "device " << address << " was not attached";
        EXPECT_TRUE(waitFor([&] { return driver->attachedDeviceCount() > recordsBefore; }));
        return end;
    }

    // The next message a server received (in the order they arrived).
    SentMessage nextSent() {
        ++seen_;
        if (!sink.waitForSent(seen_)) {
            ADD_FAILURE() << "no message " << seen_ << " reached the server";
            return SentMessage{0, Bytes(33, 0xEE)};
        }
        return sink.sent()[seen_ - 1];
    }
    // No further message reached a server within a short while.
    bool noFurtherSent() {
        std::this_thread::sleep_for(100ms);
        return sink.sent().size() == seen_;
    }

    void deliver(const Bytes& ack, uint16_t connectionId = kConnection) {
        driver->driverTxPut(toMessage(ack), connectionId);
    }

    static void postState(uint16_t connectionId, int32_t state) {
        ConnectionEvent event;
        event.connectionId = connectionId;
        event.state = state;
        postAppEvent(ID_CONNECTION_STATE_CHANGED, event);
    }

    static Bytes bulkAck(uint32_t seqnum, uint32_t address, int32_t result, const Bytes& data) {
        return messageBytes(19, seqnum, address, concat(le32(static_cast<uint32_t>(result)), data));
    }
    static Bytes retSubmit(uint32_t seqnum, uint32_t devid, uint32_t direction, uint32_t ep,
                           int32_t status, uint32_t length) {
        Bytes b;
        for (uint32_t w : {3u, seqnum, devid, direction, ep, static_cast<uint32_t>(status), length,
                           0u, 0u, 0u, 0u, 0u}) {
            appendBE32(b, w);
        }
        return b;
    }

    // First in, last out: the driver's sockets and threads live inside it.
    OwnNetworkNamespace network;
    TempTree tree;
    FakeModuleLoader modules;
    FakeCommandRunner commands;
    std::unique_ptr<FakeKernelVersion> version;
    std::unique_ptr<KernelPlatform> platform;
    MemoryApplication app;
    FakeConnectionSink sink;
    FakeKernel kernel;
    bool exiting = false;
    std::unique_ptr<LinuxClientDriver> driver;

  private:
    size_t seen_ = 0;
};

}  // namespace kt::test
