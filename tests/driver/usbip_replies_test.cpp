// The RET_SUBMIT the bridge makes of a server's acknowledgement, byte for byte: its length fields
// always equal the bytes that follow, isochronous IN data is packed.
#include <gtest/gtest.h>

#include "driver/usbip_replies.h"
#include "kernel_end.h"

namespace kt {
namespace {

using test::Bytes;

// Passed to makeAckReply and written as the third word of every expected reply, so the two uses
// must stay equal.
constexpr uint32_t kDevid = 4;

// Builds the waiting request by decoding a real submit header. The packet count is the descriptor
// bytes divided by 16, one 16-byte descriptor per packet, and transfer flags and start frame are
// 0.
PendingRequest request(uint32_t seqnum, uint32_t direction, uint32_t ep, uint32_t length,
                       const Bytes& setup = Bytes(8, 0), const Bytes& isoDescriptors = {}) {
    Bytes header = test::KernelEnd::submitHeader(seqnum, kDevid, direction, ep, 0, length, setup, 0,
                                                 static_cast<uint32_t>(isoDescriptors.size() / 16));
    return PendingRequest{decodeUsbipHeader(header.data()), isoDescriptors};
}

// RET_SUBMIT's 48 bytes.
Bytes retSubmit(uint32_t seqnum, uint32_t direction, uint32_t ep, int32_t status, uint32_t length,
                uint32_t startFrame = 0, uint32_t packets = 0, uint32_t errors = 0) {
    // Twelve big-endian words make 48 bytes: command 3, seqnum, devid, direction, endpoint,
    // status, actual length, start frame, packet count, error count, then two zero words.
    Bytes b;
    for (uint32_t w : {3u, seqnum, kDevid, direction, ep, static_cast<uint32_t>(status), length,
                       startFrame, packets, errors, 0u, 0u}) {
        test::appendBE32(b, w);
    }
    return b;
}

Bytes sentBytes(const UsbipReply& reply) {
    // There is room for four parts. The gathered total must equal reply.size(), so a size that
    // disagrees with the parts fails here.
    iovec parts[4];
    const int count = reply.parts(parts);
    Bytes out;
    for (int i = 0; i < count; ++i) {
        const auto* p = static_cast<const uint8_t*>(parts[i].iov_base);
        out.insert(out.end(), p, p + parts[i].iov_len);
    }
    EXPECT_EQ(out.size(), reply.size());
    return out;
}

// One row: the request waiting, the server's acknowledgement, the exact bytes the kernel gets.
struct ReplyCase {
    const char* name;
    PendingRequest request;
    Bytes ack;
    Bytes expected;
};

template <size_t N>
void expectReplies(const ReplyCase (&cases)[N]) {
    for (const ReplyCase& c : cases) {
        const Message ack = test::toMessage(c.ack);  // the reply may point into it
        UsbipReply reply;
        // The return value is not checked here; the outcome of makeAckReply is tested on its own
        // below.
        makeAckReply(c.request, kDevid, ack, reply);
        EXPECT_EQ(sentBytes(reply), c.expected) << c.name;
    }
}

// A type-19 acknowledgement: a little-endian result, then the data. A non-negative result is a
// byte count and a negative one is a status.
Bytes bulkAck(uint32_t seqnum, int32_t result, const Bytes& data) {
    return test::messageBytes(19, seqnum, 0x20,
                              test::concat(test::le32(static_cast<uint32_t>(result)), data));
}

// A type-14 acknowledgement: the 8-byte setup, status, length, then the data. Its fixed part is 16
// bytes, so a shorter payload cannot be read.
Bytes ctrlAck(uint32_t seqnum, const Bytes& setup, int32_t status, uint32_t length,
              const Bytes& data) {
    Bytes payload = test::concat(setup, test::le32(static_cast<uint32_t>(status)));
    payload = test::concat(test::concat(payload, test::le32(length)), data);
    return test::messageBytes(14, seqnum, 0x20, payload);
}

TEST(UsbipReplies, TransferAcknowledgementsGiveExactReplies) {
    const Bytes data64 = test::pattern(64);
    const Bytes data100 = test::pattern(100);
    const Bytes getDescriptor = {0x80, 6, 0, 1, 0, 0, 0x12, 0};
    // The actual length is the smallest of the result, the request's length and the data carried.
    // A result of 100 on a 64-byte request gives 64, and so does a result of 100 with 64 bytes
    // carried; control 200 with 9 carried gives 9. OUT answers return no data. A payload too short
    // for its fixed fields, or of an unexpected type, becomes status -71 with length 0.
    const ReplyCase cases[] = {
        {"bulk IN, result 64", request(9, 1, 1, 512), bulkAck(9, 64, data64),
         test::concat(retSubmit(9, 1, 1, 0, 64), data64)},
        {"bulk IN, result -71: no data", request(9, 1, 1, 512), bulkAck(9, -71, {}),
         retSubmit(9, 1, 1, -71, 0)},
        {"bulk OUT, result 512: no data", request(9, 0, 2, 512), bulkAck(9, 512, {}),
         retSubmit(9, 0, 2, 0, 512)},
        {"bulk IN, result above the request's length: clamped to it", request(9, 1, 1, 64),
         bulkAck(9, 100, data100),
         test::concat(retSubmit(9, 1, 1, 0, 64), Bytes(data100.begin(), data100.begin() + 64))},
        {"bulk IN, result above the data carried: clamped to the data", request(9, 1, 1, 512),
         bulkAck(9, 100, data64), test::concat(retSubmit(9, 1, 1, 0, 64), data64)},
        {"bulk OUT, result above the request's length: clamped", request(9, 0, 2, 8),
         bulkAck(9, 512, {}), retSubmit(9, 0, 2, 0, 8)},
        {"control IN, 18 bytes", request(7, 1, 0, 18, getDescriptor),
         ctrlAck(7, getDescriptor, 0, 18, test::pattern(18)),
         test::concat(retSubmit(7, 1, 0, 0, 18), test::pattern(18))},
        {"control IN stalled", request(7, 1, 0, 18, getDescriptor),
         ctrlAck(7, getDescriptor, -32, 0, {}), retSubmit(7, 1, 0, -32, 0)},
        {"control IN, length above the data carried", request(7, 1, 0, 255, getDescriptor),
         ctrlAck(7, getDescriptor, 0, 200, test::pattern(9)),
         test::concat(retSubmit(7, 1, 0, 0, 9), test::pattern(9))},
        {"clear halt: header only", request(3, 0, 0, 0),
         test::messageBytes(27, 3, 0x20, test::le32(static_cast<uint32_t>(-32))),
         retSubmit(3, 0, 0, -32, 0)},
        {"bulk acknowledgement without its result: protocol error", request(9, 1, 1, 512),
         test::messageBytes(19, 9, 0x20, {1, 2}), retSubmit(9, 1, 1, -71, 0)},
        {"control acknowledgement cut inside its length: protocol error",
         request(7, 1, 0, 18, getDescriptor),
         test::messageBytes(14, 7, 0x20, test::concat(getDescriptor, Bytes{0, 0, 0, 0, 18})),
         retSubmit(7, 1, 0, -71, 0)},
        {"unexpected type 21: protocol error", request(9, 1, 1, 512),
         test::messageBytes(21, 9, 0x20, test::le32(0)), retSubmit(9, 1, 1, -71, 0)},
    };
    expectReplies(cases);
}

// Answered, Unexpected and Truncated separate a usable answer from one of the wrong type (31 here)
// and one cut short (type 19 without its result word).
TEST(UsbipReplies, ReadingTellsAnsweredUnexpectedAndTruncatedApart) {
    UsbipReply reply;
    EXPECT_EQ(makeAckReply(request(1, 1, 1, 8), kDevid, test::toMessage(bulkAck(1, 0, {})), reply),
              AckReading::Answered);
    EXPECT_EQ(makeAckReply(request(1, 1, 1, 8), kDevid,
                           test::toMessage(test::messageBytes(31, 1, 0x20, test::le32(0))), reply),
              AckReading::Unexpected);
    EXPECT_EQ(makeAckReply(request(1, 1, 1, 8), kDevid,
                           test::toMessage(test::messageBytes(19, 1, 0x20, {})), reply),
              AckReading::Truncated);
}

// An isochronous IN acknowledgement: packets of slot length 8, each slot holding `actual` bytes.
Bytes isoAck(uint32_t seqnum, int32_t result, const std::vector<uint32_t>& slots,
             const std::vector<uint32_t>& actual, const std::vector<int32_t>& status,
             const Bytes& area) {
    // The payload is the result, error count 1 and start frame 500. Then each packet has three
    // words (slot length, actual length, status), then the data area, where each slot begins where
    // the previous slot ended.
    Bytes payload = test::le32(static_cast<uint32_t>(result));
    payload = test::concat(payload, test::le32(1));    // error count
    payload = test::concat(payload, test::le32(500));  // start frame
    for (size_t i = 0; i < slots.size(); ++i) {
        payload = test::concat(payload, test::le32(slots[i]));
        payload = test::concat(payload, test::le32(actual[i]));
        payload = test::concat(payload, test::le32(static_cast<uint32_t>(status[i])));
    }
    return test::messageBytes(37, seqnum, 0x20, test::concat(payload, area));
}

// Kernel-side descriptors given as (offset, length) pairs, 16 bytes each.
Bytes descriptors(const std::vector<std::pair<uint32_t, uint32_t>>& offsetLength) {
    Bytes b;
    for (const auto& [offset, length] : offsetLength) {
        b = test::concat(b, test::KernelEnd::isoDescriptor(offset, length));
    }
    return b;
}

// Expected reply descriptors, four big-endian words each: the kernel's offset and length, then the
// actual length and status the bridge reports.
Bytes replyDescriptors(const std::vector<std::vector<uint32_t>>& rows) {
    Bytes b;
    for (const auto& row : rows) {
        for (uint32_t w : row) {
            test::appendBE32(b, w);
        }
    }
    return b;
}

TEST(UsbipReplies, IsochronousRepliesArePackedAndAddUp) {
    const Bytes kernelPackets = descriptors({{0, 8}, {8, 8}, {16, 8}});
    // Slots of 8 in a 24-byte area: packet 0's three bytes at 0, packet 1 empty, packet 2's five
    // bytes at 16. The zeros between are padding that must not be forwarded.
    Bytes area(24, 0);
    const Bytes a = {0xA1, 0xA2, 0xA3};
    const Bytes c = {0xC1, 0xC2, 0xC3, 0xC4, 0xC5};
    std::copy(a.begin(), a.end(), area.begin());
    std::copy(c.begin(), c.end(), area.begin() + 16);
    // Kernel lengths 2, 8, 4 clamp actual lengths 3, 0, 5 to 2, 0, 4, total 6. An area cut to 18
    // bytes leaves packet 2 with 2 of its 5, total 5. Slots 2, 14, 8 cut packet 0 to 2 and put
    // packet 2 at 16, total 7. A failure keeps error count and start frame but zeroes every
    // packet's length. Too few packets gives 0 for both while still listing the request's 3
    // packets.
    const ReplyCase cases[] = {
        {"IN with a short and an empty packet: data packed, lengths add up",
         request(12, 1, 4, 24, Bytes(8, 0), kernelPackets),
         isoAck(12, 0, {8, 8, 8}, {3, 0, 5}, {0, -18, 0}, area),
         test::concat(test::concat(retSubmit(12, 1, 4, 0, 8, 500, 3, 1), test::concat(a, c)),
                      replyDescriptors(
                          {{0, 8, 3, 0}, {8, 8, 0, static_cast<uint32_t>(-18)}, {16, 8, 5, 0}}))},
        {"IN failed: no data, every packet length 0",
         request(12, 1, 4, 24, Bytes(8, 0), kernelPackets),
         isoAck(12, -71, {8, 8, 8}, {3, 0, 5}, {-71, -71, -71}, area),
         test::concat(retSubmit(12, 1, 4, -71, 0, 500, 3, 1),
                      replyDescriptors({{0, 8, 0, static_cast<uint32_t>(-71)},
                                        {8, 8, 0, static_cast<uint32_t>(-71)},
                                        {16, 8, 0, static_cast<uint32_t>(-71)}}))},
        {"IN, server lengths above the kernel's packet lengths: clamped",
         request(12, 1, 4, 24, Bytes(8, 0), descriptors({{0, 2}, {8, 8}, {16, 4}})),
         isoAck(12, 0, {8, 8, 8}, {3, 0, 5}, {0, 0, 0}, area),
         test::concat(test::concat(retSubmit(12, 1, 4, 0, 6, 500, 3, 1),
                                   Bytes{0xA1, 0xA2, 0xC1, 0xC2, 0xC3, 0xC4}),
                      replyDescriptors({{0, 2, 2, 0}, {8, 8, 0, 0}, {16, 4, 4, 0}}))},
        {"IN, data area cut short: lengths follow the data carried",
         request(12, 1, 4, 24, Bytes(8, 0), kernelPackets),
         isoAck(12, 0, {8, 8, 8}, {3, 0, 5}, {0, 0, 0}, Bytes(area.begin(), area.begin() + 18)),
         test::concat(test::concat(retSubmit(12, 1, 4, 0, 5, 500, 3, 1),
                                   Bytes{0xA1, 0xA2, 0xA3, 0xC1, 0xC2}),
                      replyDescriptors({{0, 8, 3, 0}, {8, 8, 0, 0}, {16, 8, 2, 0}}))},
        {"OUT: no data, lengths as sent", request(13, 0, 5, 24, Bytes(8, 0), kernelPackets),
         isoAck(13, 0, {8, 8, 8}, {8, 8, 8}, {0, 0, 0}, {}),
         test::concat(retSubmit(13, 0, 5, 0, 24, 500, 3, 1),
                      replyDescriptors({{0, 8, 8, 0}, {8, 8, 8, 0}, {16, 8, 8, 0}}))},
        {"OUT with slot sizes 0: the server's lengths, as the slots hold no OUT data",
         request(13, 0, 5, 24, Bytes(8, 0), kernelPackets),
         isoAck(13, 0, {0, 0, 0}, {8, 5, 8}, {0, 0, 0}, {}),
         test::concat(retSubmit(13, 0, 5, 0, 21, 500, 3, 1),
                      replyDescriptors({{0, 8, 8, 0}, {8, 8, 5, 0}, {16, 8, 8, 0}}))},
        {"IN with a slot smaller than its actual length: only the slot's bytes",
         request(12, 1, 4, 24, Bytes(8, 0), kernelPackets),
         isoAck(12, 0, {2, 14, 8}, {3, 0, 5}, {0, 0, 0}, area),
         test::concat(test::concat(retSubmit(12, 1, 4, 0, 7, 500, 3, 1),
                                   Bytes{0xA1, 0xA2, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5}),
                      replyDescriptors({{0, 8, 2, 0}, {8, 8, 0, 0}, {16, 8, 5, 0}}))},
        {"acknowledgement with fewer packets than the request: protocol error",
         request(12, 1, 4, 24, Bytes(8, 0), kernelPackets),
         isoAck(12, 0, {8, 8}, {3, 0}, {0, 0}, {}),
         test::concat(retSubmit(12, 1, 4, -71, 0, 0, 3, 0),
                      replyDescriptors({{0, 8, 0, static_cast<uint32_t>(-71)},
                                        {8, 8, 0, static_cast<uint32_t>(-71)},
                                        {16, 8, 0, static_cast<uint32_t>(-71)}}))},
    };
    expectReplies(cases);
}

// vhci_hcd reads a reply by the kind of its request: the packet count and descriptors of an
// isochronous request must come back whatever the server answered, and no other request gets any.
TEST(UsbipReplies, AReplyAlwaysHasTheKindOfItsRequest) {
    const Bytes kernelPackets = descriptors({{0, 8}, {8, 8}, {16, 8}});
    const Bytes getDescriptor = {0x80, 6, 0, 1, 0, 0, 0x12, 0};
    const auto eproto = static_cast<uint32_t>(-71);
    const Bytes threeFailedPackets =
        replyDescriptors({{0, 8, 0, eproto}, {8, 8, 0, eproto}, {16, 8, 0, eproto}});
    // Every row is a kind mismatch, and each becomes status -71 with length 0. An isochronous
    // request still gets its 3 packets, each failed with -71, while other requests get no packets
    // even when the answer carried some.
    const ReplyCase cases[] = {
        {"isochronous IN answered as bulk", request(12, 1, 4, 24, Bytes(8, 0), kernelPackets),
         bulkAck(12, 8, test::pattern(8)),
         test::concat(retSubmit(12, 1, 4, -71, 0, 0, 3, 0), threeFailedPackets)},
        {"isochronous IN answered as bulk with an error",
         request(12, 1, 4, 24, Bytes(8, 0), kernelPackets), bulkAck(12, -32, {}),
         test::concat(retSubmit(12, 1, 4, -71, 0, 0, 3, 0), threeFailedPackets)},
        {"isochronous OUT answered as control", request(13, 0, 5, 24, Bytes(8, 0), kernelPackets),
         ctrlAck(13, Bytes(8, 0), 0, 24, {}),
         test::concat(retSubmit(13, 0, 5, -71, 0, 0, 3, 0), threeFailedPackets)},
        {"isochronous IN answered as a cleared halt",
         request(12, 1, 4, 24, Bytes(8, 0), kernelPackets),
         test::messageBytes(27, 12, 0x20, test::le32(0)),
         test::concat(retSubmit(12, 1, 4, -71, 0, 0, 3, 0), threeFailedPackets)},
        {"bulk IN answered as isochronous", request(9, 1, 1, 512),
         isoAck(9, 0, {8}, {8}, {0}, test::pattern(8)), retSubmit(9, 1, 1, -71, 0)},
        {"bulk OUT answered as isochronous, no packets", request(9, 0, 2, 512),
         isoAck(9, 0, {}, {}, {}, {}), retSubmit(9, 0, 2, -71, 0)},
        {"control IN answered as isochronous", request(7, 1, 0, 18, getDescriptor),
         isoAck(7, 0, {}, {}, {}, {}), retSubmit(7, 1, 0, -71, 0)},
    };
    expectReplies(cases);
    // The same rows must also read as Unexpected rather than Truncated, although some are well
    // formed for their own type.
    for (const ReplyCase& c : cases) {
        UsbipReply reply;
        EXPECT_EQ(makeAckReply(c.request, kDevid, test::toMessage(c.ack), reply),
                  AckReading::Unexpected)
            << c.name;
    }
}

TEST(UsbipReplies, SetConfigurationIsRecognisedByItsWholeSetup) {
    // Only the exact form matches: request type 0, request 9, index 0 and length 0. Setting the
    // direction bit, a nonzero index, a nonzero length or request 0x0A each rejects it. The
    // configuration is the value byte, 2 here.
    const std::pair<Bytes, bool> cases[] = {
        {{0x00, 0x09, 2, 0, 0, 0, 0, 0}, true},  {{0x80, 0x09, 2, 0, 0, 0, 0, 0}, false},
        {{0x00, 0x09, 2, 0, 1, 0, 0, 0}, false}, {{0x00, 0x09, 2, 0, 0, 0, 1, 0}, false},
        {{0x00, 0x0A, 2, 0, 0, 0, 0, 0}, false},
    };
    for (const auto& [setup, match] : cases) {
        uint32_t configuration = 0;
        EXPECT_EQ(isSetConfiguration(setup.data(), configuration), match);
        // The configuration is checked only on a match; for a mismatch the test leaves its value
        // open.
        if (match) {
            EXPECT_EQ(configuration, 2u);
        }
    }
}

}  // namespace
}  // namespace kt
