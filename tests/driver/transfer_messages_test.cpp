// The server messages the driver builds, byte for byte.
#include <gtest/gtest.h>

#include "driver/transfer_messages.h"
#include "driver_fakes.h"

namespace kt {
namespace {

using test::Bytes;

// Copies the message's bytes into a vector, so EXPECT_EQ compares the whole content and prints
// every byte on a mismatch.
Bytes bytesOf(const Message& message) {
    return Bytes(message.data(), message.data() + message.size());
}

// The 33-byte header as the wire has it.
Bytes header(uint8_t type, uint32_t transferParam, uint64_t tag, uint32_t address,
             uint32_t payloadLength) {
    // Every field sits at a fixed offset (type 0, transfer parameter 1, tag 17, address 25,
    // payload length 29), and bytes 5 to 16 stay zero; the total of 33 plus the payload length
    // gives each case's size, e.g. 33 + 16 = 49.
    Bytes b(33, 0);
    b[0] = type;
    test::putLE(b, 1, transferParam, 4);
    test::putLE(b, 17, tag, 8);
    test::putLE(b, 25, address, 4);
    test::putLE(b, 29, payloadLength, 4);
    return b;
}

// A standard USB GET_DESCRIPTOR setup packet: bmRequestType 0x80, bRequest 6, wValue 0x0100,
// wIndex 0, wLength 18.
const Bytes kGetDescriptor = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00};

TEST(TransferMessages, RequestsHaveTheirExactLayout) {
    struct Case {
        const char* name;
        Message message;
        Bytes expected;
    };
    // The builders take only the OUT length, so the eight data bytes are copied in afterwards at
    // the data offset each message type exposes.
    const Bytes out8 = {1, 2, 3, 4, 5, 6, 7, 8};
    Message ctrlOut = makeCtrlTransfer(8, 0x20, 2, kGetDescriptor.data(), 8);
    std::copy(out8.begin(), out8.end(), ctrlOut.data() + kCtrlDataOffset);
    Message intOut = makeBulkIntTransfer(9, 0x20, 0x03, 0, kEndpointInterrupt, 8, 8);
    std::copy(out8.begin(), out8.end(), intOut.data() + kBulkDataOffset);
    // 576 bytes over 3 packets of 192; the payload is 17 fixed bytes plus 12 per packet
    // descriptor, 17 + 3 * 12 = 53.
    Message iso = makeIsoTransfer(10, 0x20, 0x84, 4, 576, 77, 3, 0);
    for (uint32_t i = 0; i < 3; ++i) {
        setIsoPacketLength(iso, i, 192);
    }
    // Control and bulk requests carry 3000 in the transfer parameter, iso, clear halt and abort
    // carry 0; control OUT adds 8 data bytes to the 16, 8 + 8 + 8 = 24.
    Case cases[] = {
        {"control IN wLength 18 (49 bytes, payload 16)",
         makeCtrlTransfer(7, 0x20, 0, kGetDescriptor.data(), 0),
         test::concat(test::concat(header(13, 3000, 7, 0x20, 16), Bytes{0, 0, 0, 0, 0, 0, 0, 0}),
                      kGetDescriptor)},
        {"control OUT with 8 bytes (57 bytes, payload 24)", std::move(ctrlOut),
         test::concat(test::concat(test::concat(header(13, 3000, 8, 0x20, 24),
                                                Bytes{0, 0, 0, 0, 2, 0, 0, 0}),
                                   kGetDescriptor),
                      out8)},
        {"bulk IN of 512 (46 bytes, payload 13)",
         makeBulkIntTransfer(5, 0x20, 0x82, 2, kEndpointBulk, 512, 0),
         test::concat(header(18, 3000, 5, 0x20, 13),
                      Bytes{0x82, 0, 0, 0, 2, 3, 0, 0, 0, 0x00, 0x02, 0, 0})},
        {"interrupt OUT of 8 (54 bytes, payload 21)", std::move(intOut),
         test::concat(test::concat(header(18, 3000, 9, 0x20, 21),
                                   Bytes{0x03, 0, 0, 0, 0, 1, 0, 0, 0, 8, 0, 0, 0}),
                      out8)},
        {"iso IN of 3 packets (86 bytes, payload 53)", std::move(iso),
         test::concat(header(36, 0, 10, 0x20, 53),
                      Bytes{0x84, 0, 0, 0, 4, 0x40, 2, 0, 0, 77, 0, 0,    0, 3, 0, 0, 0, 0xC0,
                            0,    0, 0, 0, 0, 0,    0, 0, 0, 0,  0, 0xC0, 0, 0, 0, 0, 0, 0,
                            0,    0, 0, 0, 0, 0xC0, 0, 0, 0, 0,  0, 0,    0, 0, 0, 0, 0})},
        {"clear halt of 0x81 (37 bytes)", makeClearHalt(11, 0x20, 0x81),
         test::concat(header(26, 0, 11, 0x20, 4), Bytes{0x81, 0, 0, 0})},
        {"abort endpoint 0x82, tag 0 (37 bytes)", makeAbortEndpoint(0x20, 0x82),
         test::concat(header(30, 0, 0, 0x20, 4), Bytes{0x82, 0, 0, 0})},
    };
    // One check per case, tagged with its name, so a wrong layout in one case does not hide the
    // others.
    for (const Case& c : cases) {
        EXPECT_EQ(bytesOf(c.message), c.expected) << c.name;
    }
}

// Bit 0x0001 maps to 2 and bit 0x0002 to 4, so 0x0003 gives 2 | 4 = 6; 0x0200, 0x0040 and the high
// bits are dropped, and zero stays zero.
TEST(TransferMessages, TransferFlagsKeepOnlyShortNotOkAndIsoAsap) {
    const std::pair<uint32_t, uint8_t> cases[] = {{0x0201, 2}, {0x0002, 4},     {0x0003, 6},
                                                  {0x0040, 0}, {0x00040200, 0}, {0, 0}};
    for (const auto& [usbip, server] : cases) {
        EXPECT_EQ(serverTransferFlags(usbip), server) << std::hex << usbip;
    }
}

TEST(TransferMessages, LocalAcknowledgementCopiesTheRequestsFields) {
    for (uint8_t type : {uint8_t{MSG_DRIVER_OP_28}, uint8_t{MSG_ABORT_ENDPOINT}}) {
        Bytes request = test::messageBytes(type, 0x1122334455667788ull, 0x20, Bytes{9, 9, 9, 9});
        test::putLE(request, 1, 3000, 4);
        test::putLE(request, 5, 0xA1A2A3A4, 4);
        test::putLE(request, 9, 0xB1B2B3B4, 4);
        test::putLE(request, 13, 0xC1C2C3C4, 4);
        Bytes expected(37, 0);
        // The acknowledgement's type is the request's type plus one, and its transfer parameter at
        // offset 1 stays zero.
        expected[0] = type == MSG_DRIVER_OP_28 ? 29 : 31;
        // Bytes 5 to 28 (three fields, the tag and the address) are copied from the request; its
        // four payload bytes are not.
        std::copy(request.begin() + 5, request.begin() + 29, expected.begin() + 5);
        // The payload is only the four-byte status, -19 stored as its unsigned 32-bit value,
        // giving 33 + 4 = 37 bytes.
        test::putLE(expected, 29, 4, 4);
        test::putLE(expected, 33, static_cast<uint32_t>(-19), 4);
        EXPECT_EQ(bytesOf(makeLocalAck(test::toMessage(request), -19)), expected);
    }
}

}  // namespace
}  // namespace kt
