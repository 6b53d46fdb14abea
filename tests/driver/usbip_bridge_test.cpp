// The bridge's traffic, exact bytes at both peers: the kernel's requests as server messages, the
// server's answers as the kernel's replies, unlinks, and two devices whose seqnums collide.
#include <gtest/gtest.h>
#include <poll.h>

#include "bridge_fixture.h"

namespace kt {
namespace {

using namespace std::chrono_literals;

using test::Bytes;
using test::KernelEnd;
using test::UsbipReplyRecord;

// Adds nothing to BridgeTest. Each test calls startDriver itself before attaching its devices, and
// that order holds in every test here.
class UsbipBridge : public test::BridgeTest {};

// A standard USB GET_DESCRIPTOR setup for the device descriptor, whose last two bytes ask for 0x12
// = 18 bytes. The cases that use it pass 18 as the transfer length, so the two agree.
const Bytes kGetDeviceDescriptor = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00};

// A message header as the server must see it.
Bytes header(uint8_t type, uint32_t transferParam, uint64_t tag, uint32_t address,
             uint32_t payloadLength) {
    // messageBytes gets no payload, so the length field at offset 29 is patched to the count the
    // case appends afterwards. For example, a control IN expects 16 (8 zero bytes plus the 8-byte
    // setup), and a bulk OUT of 8 expects 21 (its 13 fixed bytes plus the data).
    Bytes b = test::messageBytes(type, tag, address, {});
    // Offset 1 holds a per-type word. The cases set it to 3000 for control, bulk and interrupt
    // transfers, and to 0 for a clear-halt, an abort and an isochronous transfer.
    test::putLE(b, 1, transferParam, 4);
    test::putLE(b, 29, payloadLength, 4);
    return b;
}

TEST_F(UsbipBridge, KernelRequestsBecomeTheirServerMessages) {
    startDriver();
    auto kernel0 = attach(0x20);
    ASSERT_TRUE(kernel0);
    const Bytes out8 = {1, 2, 3, 4, 5, 6, 7, 8};
    const Bytes setReport = {0x21, 0x09, 0x00, 0x02, 0x00, 0x00, 0x08, 0x00};
    const Bytes clearHalt81 = {0x02, 0x01, 0x00, 0x00, 0x81, 0x00, 0x00, 0x00};
    const Bytes clearRemoteWakeup = {0x02, 0x01, 0x01, 0x00, 0x81, 0x00, 0x00, 0x00};
    // Three kernel descriptors at offsets 0, 192 and 384, each 192 long, add up to the 576 bytes
    // the isochronous case requests. Only the three 192 lengths reappear in the server message,
    // never the offsets.
    const Bytes iso3 = test::concat(
        test::concat(KernelEnd::isoDescriptor(0, 192), KernelEnd::isoDescriptor(192, 192)),
        KernelEnd::isoDescriptor(384, 192));
    // After the 33-byte header, bulk and interrupt carry the endpoint address as a little-endian
    // word, one byte, a word that is 3 for bulk and 1 for interrupt, then the length (512 arrives
    // as 0x00, 0x02, 0, 0). The isochronous row instead carries length 576, start frame 77, packet
    // count 3, then one 12-byte entry per packet beginning with its 192: 17 + 3 × 12 = 53 bytes.
    struct Case {
        const char* name;
        Bytes request;   // what the kernel sends
        Bytes expected;  // what the server receives
    };
    // submitHeader's leading arguments are seqnum, devid, direction, endpoint number, transfer
    // flags and length. Only CLEAR_FEATURE with feature 0 on 0x81 becomes a type-26 message
    // carrying just the endpoint. With feature 1, the same request is forwarded as an ordinary
    // type-13 control transfer.
    const Case cases[] = {
        {"control IN GET_DESCRIPTOR",
         KernelEnd::submitHeader(7, 4, 1, 0, 0x200, 18, kGetDeviceDescriptor),
         test::concat(test::concat(header(13, 3000, 7, 0x20, 16), Bytes(8, 0)),
                      kGetDeviceDescriptor)},
        {"control OUT with 8 bytes",
         test::concat(KernelEnd::submitHeader(8, 4, 0, 0, 0, 8, setReport), out8),
         test::concat(
             test::concat(test::concat(header(13, 3000, 8, 0x20, 24), Bytes(8, 0)), setReport),
             out8)},
        {"CLEAR_FEATURE(ENDPOINT_HALT) of 0x81",
         KernelEnd::submitHeader(9, 4, 0, 0, 0, 0, clearHalt81),
         test::concat(header(26, 0, 9, 0x20, 4), Bytes{0x81, 0, 0, 0})},
        {"CLEAR_FEATURE of another feature is a control transfer",
         KernelEnd::submitHeader(10, 4, 0, 0, 0, 0, clearRemoteWakeup),
         test::concat(test::concat(header(13, 3000, 10, 0x20, 16), Bytes(8, 0)),
                      clearRemoteWakeup)},
        {"bulk IN of 512 on 0x81, short-not-ok and kernel-internal flags",
         KernelEnd::submitHeader(11, 4, 1, 1, 0x00040201, 512),
         test::concat(header(18, 3000, 11, 0x20, 13),
                      Bytes{0x81, 0, 0, 0, 2, 3, 0, 0, 0, 0x00, 0x02, 0, 0})},
        {"bulk OUT of 8 on 0x02", test::concat(KernelEnd::submitHeader(12, 4, 0, 2, 0, 8), out8),
         test::concat(test::concat(header(18, 3000, 12, 0x20, 21),
                                   Bytes{0x02, 0, 0, 0, 0, 3, 0, 0, 0, 8, 0, 0, 0}),
                      out8)},
        {"interrupt IN of 8 on 0x83", KernelEnd::submitHeader(13, 4, 1, 3, 0, 8),
         test::concat(header(18, 3000, 13, 0x20, 13),
                      Bytes{0x83, 0, 0, 0, 0, 1, 0, 0, 0, 8, 0, 0, 0})},
        {"iso IN of 3 packets on 0x84",
         test::concat(KernelEnd::submitHeader(14, 4, 1, 4, 2, 576, Bytes(8, 0), 77, 3), iso3),
         test::concat(header(36, 0, 14, 0x20, 53),
                      Bytes{0x84, 0, 0, 0, 4, 0x40, 2, 0, 0, 77, 0, 0,    0, 3, 0, 0, 0, 0xC0,
                            0,    0, 0, 0, 0, 0,    0, 0, 0, 0,  0, 0xC0, 0, 0, 0, 0, 0, 0,
                            0,    0, 0, 0, 0, 0xC0, 0, 0, 0, 0,  0, 0,    0, 0, 0, 0, 0})},
    };
    // The cases share one device and run in order. Each send must yield exactly one server message
    // before the next, or nextSent would pair a case with another case's bytes. attach(0x20) with
    // no further argument must put the device on kConnection for the connection check to pass.
    for (const Case& c : cases) {
        kernel0->send(c.request);
        const test::SentMessage sent = nextSent();
        EXPECT_EQ(sent.bytes, c.expected) << c.name;
        EXPECT_EQ(sent.connectionId, kConnection) << c.name;
    }
}

TEST_F(UsbipBridge, SetAddressIsAnsweredAtOnceAndNeverForwarded) {
    startDriver();
    auto kernel0 = attach(0x20);
    // The setup is a standard SET_ADDRESS (request 5) to address 3. The bridge must answer it
    // itself with status 0 and length 0, because the test then requires that no server message
    // follows.
    kernel0->submit(2, 0, 0, 0, {0x00, 0x05, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00});
    UsbipReplyRecord reply;
    ASSERT_TRUE(kernel0->readReply(reply));
    // retSubmit here takes seqnum, devid, direction, endpoint, status and actual length, so this
    // expects a plain success with no data.
    EXPECT_EQ(reply.all(), retSubmit(2, 4, 0, 0, 0, 0));
    EXPECT_TRUE(noFurtherSent());
}

TEST_F(UsbipBridge, TransferAcknowledgementsBecomeExactReplies) {
    startDriver();
    auto kernel0 = attach(0x20);
    const Bytes data64 = test::pattern(64);

    kernel0->submit(9, 1, 1, 512);
    ASSERT_EQ(nextSent().type(), 18);
    // The server's result of 64 becomes the actual length, and the 64 data bytes follow the reply
    // header.
    deliver(bulkAck(9, 0x20, 64, data64));
    UsbipReplyRecord reply;
    ASSERT_TRUE(kernel0->readReply(reply));
    EXPECT_EQ(reply.all(), test::concat(retSubmit(9, 4, 1, 1, 0, 64), data64));

    kernel0->submit(10, 1, 1, 512);
    ASSERT_EQ(nextSent().type(), 18);
    // A negative result goes into the status, with actual length 0 and no data.
    deliver(bulkAck(10, 0x20, -71, {}));
    ASSERT_TRUE(kernel0->readReply(reply));
    EXPECT_EQ(reply.all(), retSubmit(10, 4, 1, 1, -71, 0));

    // For a bulk OUT of 512, the server message is the 33-byte header plus 13 fixed bytes (46),
    // then the 512 data bytes. The answer's result of 512 is reported as the length sent, with no
    // data returned.
    kernel0->submit(11, 0, 2, 512, Bytes(8, 0), test::pattern(512));
    ASSERT_EQ(nextSent().bytes.size(), 46u + 512u);
    deliver(bulkAck(11, 0x20, 512, {}));
    ASSERT_TRUE(kernel0->readReply(reply));
    EXPECT_EQ(reply.all(), retSubmit(11, 4, 0, 2, 0, 512));

    // An answer that matches no waiting request produces nothing at all.
    deliver(bulkAck(99, 0x20, 8, test::pattern(8)));
    // Seqnum 99 was never submitted, so the kernel must receive nothing for it, not even an error
    // reply.
    EXPECT_TRUE(kernel0->quiet());
}

// A connection's receiver thread answers transfer acknowledgements itself: the reply is on the
// kernel's socket when the call returns, exactly as the transmit thread would have written it.
TEST_F(UsbipBridge, TransferAcknowledgementsHandedStraightAreAnsweredOnTheCallingThread) {
    startDriver();
    auto kernel0 = attach(0x20);
    const Bytes data64 = test::pattern(64);
    const Bytes setConfiguration2 = {0x00, 0x09, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00};
    struct Case {
        const char* name;
        uint32_t seqnum, direction, ep, length;
        Bytes setup;
        Bytes ack;
        Bytes expected;
    };
    // The SET_CONFIGURATION row answers with a type-14 message carrying the setup, status 0 and
    // length 0. That is the same layout a control acknowledgement uses, and it expects an empty
    // success.
    const Case cases[] = {
        {"bulk IN with data", 9, 1, 1, 512, Bytes(8, 0), bulkAck(9, 0x20, 64, data64),
         test::concat(retSubmit(9, 4, 1, 1, 0, 64), data64)},
        {"bulk IN failed", 10, 1, 1, 512, Bytes(8, 0), bulkAck(10, 0x20, -71, {}),
         retSubmit(10, 4, 1, 1, -71, 0)},
        {"SET_CONFIGURATION 2", 11, 0, 0, 0, setConfiguration2,
         test::messageBytes(
             14, 11, 0x20,
             test::concat(setConfiguration2, test::concat(test::le32(0), test::le32(0)))),
         retSubmit(11, 4, 0, 0, 0, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kernel0->submit(c.seqnum, c.direction, c.ep, c.length, c.setup);
        // The forwarded message is taken only to keep later nextSent calls paired. The answer is
        // handed in directly rather than through deliver.
        nextSent();
        // The call runs on this thread, and poll with a zero timeout must already see data. So the
        // reply has to be on the socket before driverTxPutTransferAck returns, not left in a queue
        // for another thread.
        driver->driverTxPutTransferAck(test::toMessage(c.ack), kConnection);
        pollfd ready{kernel0->fd(), POLLIN, 0};
        EXPECT_EQ(::poll(&ready, 1, 0), 1);
        UsbipReplyRecord reply;
        ASSERT_TRUE(kernel0->readReply(reply));
        EXPECT_EQ(reply.all(), c.expected);
    }
    // The configuration answered straight is the one in force: 0x85 exists only in the second.
    kernel0->submit(12, 1, 5, 8);
    // Offset 33 is the endpoint address in the forwarded message. That 0x85 is forwarded at all,
    // rather than stalled with -32, shows the configuration was switched while the direct answer
    // was handled.
    EXPECT_EQ(nextSent().u32(33), 0x85u);

    // Any other message still goes through the queue: the unbind detaches the device.
    driver->driverTxPutTransferAck(test::toMessage(test::messageBytes(7, 0, 0x20, test::le32(0))),
                                   kConnection);
    // The unbind goes through the queue on another thread, so the detach is polled for instead of
    // checked at once.
    EXPECT_TRUE(test::waitFor([&] { return driver->attachedDeviceCount() == 0; }));
}

TEST_F(UsbipBridge, AnAnswerGivenWhileTheRequestIsBeingSentStillFindsIt) {
    startDriver();
    auto kernel0 = attach(0x20);
    // The sink calls back while the driver is still sending the request, and the callback delivers
    // the answer from there. The request must already be recorded as waiting by then, or this
    // answer would match nothing and readReply would fail.
    sink.answerWith([this](const test::SentMessage& sent) {
        if (sent.type() == 18) {
            // The answer reuses the forwarded message's tag and address, so it is matched the same
            // way as any server answer.
            deliver(bulkAck(static_cast<uint32_t>(sent.tag()), sent.address(), 4, {9, 8, 7, 6}));
        }
    });
    kernel0->submit(21, 1, 1, 64);
    UsbipReplyRecord reply;
    ASSERT_TRUE(kernel0->readReply(reply));
    EXPECT_EQ(reply.all(), test::concat(retSubmit(21, 4, 1, 1, 0, 4), Bytes{9, 8, 7, 6}));
}

TEST_F(UsbipBridge, UnknownEndpointIsStalledAtOnceAndTheStreamGoesOn) {
    startDriver();
    auto kernel0 = attach(0x20);
    test::LogCapture log;
    kernel0->submit(3, 1, 6, 64);  // 0x86 is in no descriptor
    UsbipReplyRecord reply;
    ASSERT_TRUE(kernel0->readReply(reply));
    // Endpoint 6 is in none of the device's descriptors, so the request is answered at once with
    // status -32 and never forwarded.
    EXPECT_EQ(reply.all(), retSubmit(3, 4, 1, 6, -32, 0));
    kernel0->submit(4, 1, 1, 64);
    // The next request is forwarded normally. The sink holding just one message then proves that
    // seqnum 3 produced none.
    EXPECT_EQ(nextSent().tag(), 4u);
    EXPECT_EQ(sink.sent().size(), 1u);
    // wxWidgets may hold log messages back, so they are flushed before the capture is searched.
    // The message names devid 4 and endpoint number 6.
    wxLog::FlushActive();
    EXPECT_NE(
        std::find(log.others.begin(), log.others.end(), "Unknown endpoint type for device 4, ep 6"),
        log.others.end());
}

TEST_F(UsbipBridge, UnlinkOfAPendingRequestAbortsItAndAnswersMinus104) {
    startDriver();
    auto kernel0 = attach(0x20);
    kernel0->submit(5, 1, 1, 512);
    ASSERT_EQ(nextSent().type(), 18);
    // unlink takes the unlink's own seqnum first and its target's seqnum second.
    kernel0->unlink(6, 5);
    const test::SentMessage abort = nextSent();
    // The abort is a type-30 message with tag 0, and its payload is only the endpoint address
    // 0x81. It names the endpoint, not the request.
    EXPECT_EQ(abort.bytes, test::concat(header(30, 0, 0, 0x20, 4), Bytes{0x81, 0, 0, 0}));
    UsbipReplyRecord reply;
    ASSERT_TRUE(kernel0->readReply(reply));
    Bytes expected;
    // The single reply has command 4, the unlink's seqnum 6, devid 4, direction 1, endpoint 1 and
    // status -104, padded with zeros to 48 bytes. No separate reply comes for request 5.
    for (uint32_t w : {4u, 6u, 4u, 1u, 1u, static_cast<uint32_t>(-104)}) {
        test::appendBE32(expected, w);
    }
    expected.resize(48, 0);
    EXPECT_EQ(reply.all(), expected);
    // The server's late answer finds nothing.
    deliver(bulkAck(5, 0x20, 8, test::pattern(8)));
    EXPECT_TRUE(kernel0->quiet());
}

TEST_F(UsbipBridge, UnlinkOfAFinishedRequestAnswersZeroAfterItsReply) {
    startDriver();
    auto kernel0 = attach(0x20);
    kernel0->submit(7, 1, 1, 512);
    ASSERT_EQ(nextSent().type(), 18);
    deliver(bulkAck(7, 0x20, 2, {0xAB, 0xCD}));
    UsbipReplyRecord reply;
    ASSERT_TRUE(kernel0->readReply(reply));
    EXPECT_EQ(reply.all(), test::concat(retSubmit(7, 4, 1, 1, 0, 2), Bytes{0xAB, 0xCD}));
    kernel0->unlink(8, 7);
    kernel0->unlink(9, 1234);  // never known
    // Both unlinks get status 0 with direction and endpoint left zero, unlike the -104 reply
    // above. A seqnum the driver never saw is answered the same way as one already answered.
    for (uint32_t seqnum : {8u, 9u}) {
        ASSERT_TRUE(kernel0->readReply(reply));
        Bytes expected;
        for (uint32_t w : {4u, seqnum, 4u}) {
            test::appendBE32(expected, w);
        }
        expected.resize(48, 0);
        EXPECT_EQ(reply.all(), expected) << seqnum;
    }
    EXPECT_TRUE(noFurtherSent());  // no abort for requests that are not pending
}

// A high-speed and a SuperSpeed device count their seqnums separately, so both have a request 1.
TEST_F(UsbipBridge, CollidingSeqnumsOfTwoDevicesStayApart) {
    startDriver();
    auto high = attach(0x20, kConnection, 2);
    auto super = attach(0x21, kConnection, 3);
    ASSERT_TRUE(high && super);
    EXPECT_EQ(kernel.attachCalls(), (std::vector<std::string>{"0 4 3", "8 5 5"}));
    // The devices have devids 4 and 5, and both submit seqnum 1. The two forwarded messages carry
    // the same tag 1 and differ only in address, so a waiting request is found by address and tag
    // together.
    high->send(KernelEnd::submitHeader(1, 4, 1, 1, 0, 64));
    super->send(KernelEnd::submitHeader(1, 5, 1, 1, 0, 64));
    const test::SentMessage first = nextSent();
    const test::SentMessage second = nextSent();
    EXPECT_EQ(first.tag(), 1u);
    EXPECT_EQ(second.tag(), 1u);
    EXPECT_NE(first.address(), second.address());

    // The SuperSpeed device's answer first; then the high-speed device unlinks its own request.
    deliver(bulkAck(1, 0x21, 4, {0x55, 0x55, 0x55, 0x55}));
    UsbipReplyRecord reply;
    ASSERT_TRUE(super->readReply(reply));
    EXPECT_EQ(reply.all(), test::concat(retSubmit(1, 5, 1, 1, 0, 4), Bytes(4, 0x55)));
    EXPECT_TRUE(high->quiet());

    // The high-speed device's request 1 is still pending, so its unlink sends a type-30 abort and
    // gets -104.
    high->unlink(2, 1);
    EXPECT_EQ(nextSent().type(), 30);
    ASSERT_TRUE(high->readReply(reply));
    EXPECT_EQ(reply.status(), -104);
    EXPECT_TRUE(super->quiet());
    // The SuperSpeed device's request 1 was already answered, so its unlink gets status 0 and no
    // abort, whatever happened to the other device's request 1.
    super->unlink(2, 1);
    ASSERT_TRUE(super->readReply(reply));
    EXPECT_EQ(reply.status(), 0);
}

TEST_F(UsbipBridge, EndpointsFollowTheConfigurationInForce) {
    startDriver();
    auto kernel0 = attach(0x20);
    const Bytes setConfiguration2 = {0x00, 0x09, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00};
    UsbipReplyRecord reply;

    kernel0->submit(1, 1, 1, 8);  // 0x81 found in configuration 1 and cached
    // Offset 38 is the word after the endpoint address and its one byte; 3 means the endpoint was
    // typed bulk.
    ASSERT_EQ(nextSent().u32(38), 3u);
    kernel0->submit(2, 1, 5, 8);  // 0x85 is in configuration 2 only
    ASSERT_TRUE(kernel0->readReply(reply));
    EXPECT_EQ(reply.status(), -32);

    // SET_CONFIGURATION 2 is forwarded as an ordinary control transfer (type 13). The
    // configuration in force changes only when a successful answer comes back.
    kernel0->submit(3, 0, 0, 0, setConfiguration2);
    ASSERT_EQ(nextSent().type(), 13);
    // The answer carries the setup, status -32 and length 0. The kernel gets the -32, and 0x85
    // stays unknown afterwards.
    deliver(test::messageBytes(
        14, 3, 0x20,
        test::concat(setConfiguration2,
                     test::concat(test::le32(static_cast<uint32_t>(-32)), test::le32(0)))));
    ASSERT_TRUE(kernel0->readReply(reply));
    EXPECT_EQ(reply.status(), -32);
    kernel0->submit(4, 1, 5, 8);  // a failed SET_CONFIGURATION changed nothing
    ASSERT_TRUE(kernel0->readReply(reply));
    EXPECT_EQ(reply.status(), -32);

    kernel0->submit(5, 0, 0, 0, setConfiguration2);
    ASSERT_EQ(nextSent().type(), 13);
    // This time status 0 makes configuration 2 the one in force, and the kernel gets an empty
    // success.
    deliver(test::messageBytes(
        14, 5, 0x20, test::concat(setConfiguration2, test::concat(test::le32(0), test::le32(0)))));
    ASSERT_TRUE(kernel0->readReply(reply));
    EXPECT_EQ(reply.all(), retSubmit(5, 4, 0, 0, 0, 0));

    kernel0->submit(6, 1, 5, 8);
    // 0x85 is now forwarded and typed bulk, from configuration 2's descriptor.
    const test::SentMessage on85 = nextSent();
    EXPECT_EQ(on85.u32(33), 0x85u);
    EXPECT_EQ(on85.u32(38), 3u);
    kernel0->submit(7, 1, 1, 8);  // cached from configuration 1
    EXPECT_EQ(nextSent().u32(33), 0x81u);
}

// What the link bounds a packed isochronous result by: the waiting request's packets and length,
// as long as it waits, and only for an isochronous request of that device.
TEST_F(UsbipBridge, AWaitingIsochronousRequestIsFoundWithWhatItAskedFor) {
    // A second connection with id 4 lets another device use address 0x20 and seqnum 30 without
    // colliding with the first.
    sink.addConnection(4);
    startDriver();
    auto kernel0 = attach(0x20);
    auto other = attach(0x20, 4);
    ASSERT_TRUE(kernel0 && other);
    Bytes descriptors;
    for (uint32_t i = 0; i < 5; ++i) {
        descriptors = test::concat(descriptors, KernelEnd::isoDescriptor(192 * i, 192));
    }
    // An isochronous IN of five 192-byte packets, 960 bytes in all, on endpoint 4 with seqnum 30.
    // The two bulk requests give the lookup near misses.
    kernel0->send(test::concat(
        KernelEnd::submitHeader(30, kernel0->devid, 1, 4, 2, 960, Bytes(8, 0), 0, 5), descriptors));
    kernel0->submit(31, 1, 1, 64);  // bulk
    other->submit(30, 1, 1, 64);    // the same seqnum on another device, bulk
    // Taking the three forwarded messages makes sure all three requests reached the driver before
    // any lookup.
    for (int i = 0; i < 3; ++i) {
        nextSent();
    }
    IsoRequestShape shape;
    EXPECT_TRUE(driver->findWaitingIsoRequest(kConnection, 0x20, 30, shape));
    EXPECT_EQ(shape.packets, 5u);
    EXPECT_EQ(shape.length, 960u);
    // The request tag is matched as the answer is, by its low 32 bits (the kernel's seqnum).
    EXPECT_TRUE(driver->findWaitingIsoRequest(kConnection, 0x20, (uint64_t{1} << 32) | 30, shape));
    EXPECT_FALSE(driver->findWaitingIsoRequest(kConnection, 0x20, 31, shape));  // not isochronous
    EXPECT_FALSE(driver->findWaitingIsoRequest(kConnection, 0x20, 32, shape));  // never sent
    EXPECT_FALSE(driver->findWaitingIsoRequest(4, 0x20, 30, shape));            // bulk there
    EXPECT_FALSE(driver->findWaitingIsoRequest(kConnection, 0x21, 30, shape));  // no such device
    EXPECT_FALSE(driver->findWaitingIsoRequest(9, 0x20, 30, shape));            // no such server
    // Once unlinked, it waits no more.
    kernel0->unlink(33, 30);
    UsbipReplyRecord reply;
    // The unlink's reply is read before the lookup, so the request has been removed by then.
    ASSERT_TRUE(kernel0->readReply(reply));
    EXPECT_FALSE(driver->findWaitingIsoRequest(kConnection, 0x20, 30, shape));
}

TEST_F(UsbipBridge, IsochronousInReplyIsPackedForTheKernel) {
    startDriver();
    auto kernel0 = attach(0x20);
    const Bytes descriptors =
        test::concat(test::concat(KernelEnd::isoDescriptor(0, 8), KernelEnd::isoDescriptor(8, 8)),
                     KernelEnd::isoDescriptor(16, 8));
    // Three 8-byte packets, 24 bytes in all; the answer's slots below match these lengths.
    kernel0->send(
        test::concat(KernelEnd::submitHeader(30, 4, 1, 4, 2, 24, Bytes(8, 0), 0, 3), descriptors));
    ASSERT_EQ(nextSent().type(), 36);
    // The form the protocol handler makes of a packed answer: each packet in a slot of 8.
    Bytes payload = test::concat(test::le32(0), test::le32(0));
    // With the two zero words before it, the answer begins with result 0, error count 0 and start
    // frame 900. Then each packet has its slot length 8, actual length and status, the layout
    // isoAck in the replies test builds.
    payload = test::concat(payload, test::le32(900));
    const uint32_t actual[] = {3, 0, 5};
    for (uint32_t a : actual) {
        payload = test::concat(test::concat(payload, test::le32(8)),
                               test::concat(test::le32(a), test::le32(0)));
    }
    // The data area has one 8-byte slot per packet: 3 bytes at offset 0, none for packet 1, and 5
    // bytes at offset 16. The rest of each slot is filler that must not reach the kernel.
    Bytes area(24, 0);
    area[0] = 0xA1, area[1] = 0xA2, area[2] = 0xA3;
    for (int i = 0; i < 5; ++i) {
        area[16 + i] = static_cast<uint8_t>(0xC1 + i);
    }
    deliver(test::messageBytes(37, 30, 0x20, test::concat(payload, area)));
    UsbipReplyRecord reply;
    ASSERT_TRUE(kernel0->readReply(reply));
    // The actual length is 3 + 0 + 5 = 8. Word 7 of the reply is the start frame, and the data are
    // the packets' bytes back to back with the filler dropped.
    EXPECT_EQ(reply.actualLength(), 8u);
    EXPECT_EQ(reply.word(7), 900u);
    EXPECT_EQ(reply.packets(), 3u);
    EXPECT_EQ(reply.data, (Bytes{0xA1, 0xA2, 0xA3, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5}));
    // Each reply descriptor is 16 bytes with its actual length at offset 8, and together they must
    // add up to the reply's actual length.
    uint32_t sum = 0;
    for (size_t i = 0; i < 3; ++i) {
        sum += test::getBE32(reply.descriptors, 16 * i + 8);
    }
    EXPECT_EQ(sum, reply.actualLength());
}

}  // namespace
}  // namespace kt
