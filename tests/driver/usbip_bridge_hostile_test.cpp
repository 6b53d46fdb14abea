// Requests the kernel would never send: each ends that device's stream and nothing else; nothing
// of it reaches a server.
#include <gtest/gtest.h>

#include "bridge_fixture.h"

namespace kt {
namespace {

using test::Bytes;
using test::KernelEnd;
using test::UsbipReplyRecord;

// Shares the bridge fixture under its own name.
class HostileRequests : public test::BridgeTest {};

TEST_F(HostileRequests, AMalformedRequestClosesOnlyItsDevicesStream) {
    // Room for the bystander and every victim of the loop, one new attach per case.
    kernel.portsPerSpeed = 32;
    startDriver();
    auto bystander = attach(0x10);
    ASSERT_TRUE(bystander);
    struct Case {
        const char* name;
        std::function<Bytes(uint32_t devid)> bytes;
        // Shutting the write side makes the driver meet end of stream inside a message instead of
        // waiting for its rest.
        bool endWriting = false;  // the kernel side then stops writing
    };
    // Lambdas that ignore their argument name a devid other than the victim's own.
    const Case cases[] = {
        {"devid 255", [](uint32_t) { return KernelEnd::submitHeader(1, 0xFF, 1, 1, 0, 8); }},
        {"the other device's devid",
         [&](uint32_t) { return KernelEnd::submitHeader(1, bystander->devid, 1, 1, 0, 8); }},
        {"devid with high bits",
         [](uint32_t d) { return KernelEnd::submitHeader(1, d | 0x10000, 1, 1, 0, 8); }},
        {"free id 0", [](uint32_t) { return KernelEnd::submitHeader(1, 0, 1, 1, 0, 8); }},
        {"0x10000001 packets",
         [](uint32_t d) {
             return KernelEnd::submitHeader(1, d, 1, 4, 0, 8, Bytes(8, 0), 0, 0x10000001);
         }},
        {"1025 packets",
         [](uint32_t d) {
             return KernelEnd::submitHeader(1, d, 1, 4, 0, 8, Bytes(8, 0), 0, 1025);
         }},
        {"OUT of 4 GiB",
         [](uint32_t d) { return KernelEnd::submitHeader(1, d, 0, 2, 0, 0xFFFFFFFF); }},
        {"IN of 4 GiB",
         [](uint32_t d) { return KernelEnd::submitHeader(1, d, 1, 1, 0, 0xFFFFFFFF); }},
        {"OUT one byte beyond a message",
         [](uint32_t d) { return KernelEnd::submitHeader(1, d, 0, 2, 0, MAX_MESSAGE_SIZE - 49); }},
        {"unknown command 7",
         [](uint32_t d) {
             // A valid submit header except for the command byte at offset 3.
             Bytes b = KernelEnd::submitHeader(1, d, 1, 1, 0, 8);
             b[3] = 7;
             return b;
         }},
        {"unlink naming another devid",
         [](uint32_t) {
             // Command byte 2 with devid 0xFF.
             Bytes b = KernelEnd::submitHeader(1, 0xFF, 0, 0, 1, 0);
             b[3] = 2;
             return b;
         }},
        {"header cut after 40 bytes",
         [](uint32_t d) {
             Bytes b = KernelEnd::submitHeader(1, d, 1, 1, 0, 8);
             b.resize(40);
             return b;
         },
         true},
        {"OUT data cut short",
         [](uint32_t d) {
             // 64 OUT bytes announced, 10 sent.
             return test::concat(KernelEnd::submitHeader(1, d, 0, 2, 0, 64), Bytes(10, 1));
         },
         true},
        {"iso descriptors cut short",
         [](uint32_t d) {
             // Two iso packets announced, one descriptor sent.
             return test::concat(KernelEnd::submitHeader(1, d, 1, 4, 0, 64, Bytes(8, 0), 0, 2),
                                 KernelEnd::isoDescriptor(0, 32));
         },
         true},
    };
    // Each victim gets a fresh address from 0x41 up, so anything sent for it shows in the sink by
    // address.
    uint32_t address = 0x40;
    uint32_t seqnum = 100;
    for (const Case& c : cases) {
        auto victim = attach(++address);
        ASSERT_TRUE(victim) << c.name;
        // Counted before the bad bytes, so the wait below looks only for the bystander's new
        // request.
        const size_t sentBefore = sink.sent().size();
        victim->send(c.bytes(victim->devid));
        if (c.endWriting) {
            ::shutdown(victim->fd(), SHUT_WR);
        }
        EXPECT_TRUE(victim->sawEnd()) << c.name;
        // Its device went with its stream; the bystander stays.
        EXPECT_TRUE(test::waitFor([&] { return driver->countBoundDevices() == 1; })) << c.name;
        // Searches every message ever sent, not only this case's, for the victim's address.
        for (const auto& sent : sink.sent()) {
            EXPECT_NE(sent.address(), address) << c.name;
        }
        // The other device goes on as before.
        bystander->submit(++seqnum, 1, 1, 8);
        ASSERT_TRUE(sink.waitForSent(sentBefore + 1)) << c.name;
        // The bystander's answer must come back as a full reply with its one data byte, proving
        // its stream survived.
        deliver(bulkAck(seqnum, 0x10, 1, {0x5A}));
        UsbipReplyRecord reply;
        ASSERT_TRUE(bystander->readReply(reply)) << c.name;
        EXPECT_EQ(reply.all(), test::concat(retSubmit(seqnum, 4, 1, 1, 0, 1), Bytes{0x5A}))
            << c.name;
    }
}

}  // namespace
}  // namespace kt
