// Messages and frames: the header layout, sendMsg and readMsg against an independent encoder and
// decoder (support/frame_peer.py), and every way a frame can lie or a stream can fail.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "link/message.h"
#include "link/transport.h"
#include "support/fake_application.h"
#include "support/link_test_support.h"
#include "support/memory_transport.h"

namespace kt {
namespace {

using test::FakeLinkApplication;
using test::LinkLogCapture;
using test::MemoryTransport;

// Each byte becomes two lowercase hex digits, high nibble first: 0xb8 gives "b8". An empty input
// gives "-", so the encoder must never be handed this value for an empty payload (see peerEncode).
std::string hex(const uint8_t* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out.empty() ? "-" : out;
}
std::string hex(const std::string& s) {
    return hex(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// The generator is seeded, so a given seed yields the same bytes on every run. Each byte keeps
// only the low 8 bits of a 32-bit draw. These payloads are used where compression must not pay
// off.
std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::string s(n, '\0');
    for (auto& c : s) {
        c = static_cast<char>(random());
    }
    return s;
}
// Each of eight letters is repeated three times, and the cycle restarts every 24 bytes: bytes 0–2
// are 'a', byte 3 is 'b', byte 23 is 'h' and byte 24 is 'a' again. The runs make the payload
// compress well.
std::string patternBytes(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>("abcdefgh"[(i / 3) % 8]);
    }
    return s;
}

// ---- the independent peer ----------------------------------------------------------------------

std::string framePeer(const std::string& mode, const std::string& input) {
    std::string output;
    // The peer runs as a child process in the given mode and is handed `input`; everything it
    // prints comes back in `output`.
    const int rc = test::runWithInput(
        {"/usr/bin/python3", test::linkSupportDir() + "/frame_peer.py", mode}, input, output);
    // A nonzero exit fails the test and shows the first 2000 characters of the peer's output. The
    // output is still returned, so the caller goes on with whatever was printed.
    EXPECT_EQ(rc, 0) << output.substr(0, 2000);
    return output;
}

// One message for the peer's encoder; `lies` is extra JSON members.
struct PeerMessage {
    unsigned type = 0;
    std::string payload;
    bool compress = false;
    // The text is appended verbatim after the "compress" member, so it must begin with a comma, as
    // in ",\"payloadLength\":1000".
    std::string lies;
    uint32_t transferParam = 0;
    // These are the three driverContext words, sent to the peer as a JSON array of three numbers.
    uint32_t context[3] = {0, 0, 0};
    uint64_t requestTag = 0;
    uint32_t deviceAddress = 0;
};

// Builds a message with the given type and payload; every header field is zero, compression is off
// and there are no extra members.
PeerMessage peerMessage(unsigned type, const std::string& payload) {
    PeerMessage m;
    m.type = type;
    m.payload = payload;
    return m;
}

// Builds one JSON object per message inside a single array and passes it to the peer's encode
// mode. The peer's output is the raw byte stream of frames that readMsg is then fed.
std::string peerEncode(const std::vector<PeerMessage>& messages) {
    std::ostringstream json;
    json << "[";
    for (size_t i = 0; i < messages.size(); ++i) {
        const PeerMessage& m = messages[i];
        // An empty payload is sent as an empty string rather than hex()'s "-".
        const std::string payload = m.payload.empty() ? "" : hex(m.payload);
        // Objects after the first are preceded by a comma, so the array stays valid for any number
        // of messages.
        json << (i ? "," : "") << "{\"type\":" << m.type << ",\"transferParam\":" << m.transferParam
             << ",\"driverContext\":[" << m.context[0] << "," << m.context[1] << "," << m.context[2]
             << "],\"requestTag\":" << m.requestTag << ",\"deviceAddress\":" << m.deviceAddress
             << ",\"payload\":\"" << payload
             << "\",\"compress\":" << (m.compress ? "true" : "false") << m.lies << "}";
    }
    json << "]";
    return framePeer("encode", json.str());
}

// Holds one line of the peer's decode output, with fields in the order they are read in
// peerDecode. A compressedSize of 0 marks a frame whose body was sent uncompressed.
struct DecodedFrame {
    uint32_t compressedSize = 0, uncompressedSize = 0;
    unsigned type = 0;
    uint32_t transferParam = 0, context[3] = {};
    uint64_t requestTag = 0;
    uint32_t deviceAddress = 0, payloadLength = 0;
    std::string payloadHex;
};

// The peer prints one line per frame with whitespace-separated fields, so the number of frames in
// the stream is the number of lines.
std::vector<DecodedFrame> peerDecode(const std::string& stream) {
    std::vector<DecodedFrame> frames;
    std::istringstream lines(framePeer("decode", stream));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream in(line);
        DecodedFrame f;
        in >> f.compressedSize >> f.uncompressedSize >> f.type >> f.transferParam >> f.context[0] >>
            f.context[1] >> f.context[2] >> f.requestTag >> f.deviceAddress >> f.payloadLength >>
            f.payloadHex;
        frames.push_back(f);
    }
    return frames;
}

// Allocates a message with room for the payload and copies the payload in. If creation fails, the
// failed message is returned unchanged, and an empty payload skips the copy.
Message messageWith(uint8_t type, const std::string& payload) {
    Message m = Message::create(type, static_cast<uint32_t>(payload.size()));
    if (m && !payload.empty()) {
        std::memcpy(m.payload(), payload.data(), payload.size());
    }
    return m;
}

class FrameTest : public ::testing::Test {
  protected:
    // This id appears in every "Connection 7" line that the tests expect in the log.
    FrameTest() { state.connectionId = 7; }

    // Each call destroys the previous transport, so a reference returned by an earlier call must
    // not be used afterwards. The loops therefore call this once per case.
    MemoryTransport& transport(bool useSSL = false) {
        transport_ = std::make_unique<MemoryTransport>(app, useSSL);
        // The shared link state is attached, so flags the tests set on `state` reach the
        // transport, and the transport's `failed` flag can be checked in `state` afterwards.
        transport_->attachConnection(&state);
        return *transport_;
    }

    FakeLinkApplication app;
    ConnectionLinkState state;
    LinkLogCapture log;
    std::unique_ptr<MemoryTransport> transport_;
};

// ---- layout
// --------------------------------------------------------------------------------------

TEST(MessageLayout, HeaderFieldsAreLittleEndianAtTheirOffsets) {
    // Header size: 1 byte type + 4 transferParam + 12 driverContext + 8 requestTag + 4
    // deviceAddress + 4 payloadLength = 33 bytes. With the 2-byte payload, the message is 35
    // bytes.
    Message m = Message::create(MSG_BULK_INT_TRANSFER, 2);
    m.setTransferParam(3000);
    m.setDriverContext(0, 0x11223344);
    m.setDriverContext(1, 0x55667788);
    m.setDriverContext(2, 0x99aabbcc);
    m.setRequestTag(0x0102030405060708ULL);
    m.setDeviceAddress(0xdeadbeef);
    m.payload()[0] = 0xee;
    m.payload()[1] = 0xff;
    const std::string expected =
        "12"                // type 18
        "b80b0000"          // transferParam 3000
        "44332211"          // driverContext[0]
        "88776655"          // driverContext[1]
        "ccbbaa99"          // driverContext[2]
        "0807060504030201"  // requestTag
        "efbeadde"          // deviceAddress
        "02000000"          // payloadLength
        "eeff";
    ASSERT_EQ(m.size(), 35u);
    EXPECT_EQ(hex(m.data(), m.size()), expected);

    // The fields are copied into locals before comparison; EXPECT_EQ takes its arguments by
    // reference.
    const MessageHeader h = m.header();
    const unsigned type = h.type;
    const uint64_t requestTag = h.requestTag;
    const uint32_t payloadLength = h.payloadLength;
    EXPECT_EQ(type, MSG_BULK_INT_TRANSFER);
    EXPECT_EQ(requestTag, 0x0102030405060708ULL);
    EXPECT_EQ(payloadLength, 2u);
    uint8_t again[33];
    // Encoding the header alone writes exactly 33 bytes. They must equal the first 66 hex digits
    // of the whole message, that is, everything before the payload.
    encodeMessageHeader(h, again);
    EXPECT_EQ(hex(again, 33), expected.substr(0, 66));
}

TEST(MessageLayout, TypeTableNamesListedValuesOnly) {
    EXPECT_STREQ(messageTypeName(0), "MSG_LOGIN");
    EXPECT_STREQ(messageTypeName(38), "MSG_CONNECTION_CLOSED");
    EXPECT_STREQ(messageTypeName(76), "MSG_ISO_TRANSFER_PACKED_ACK");
    EXPECT_STREQ(messageTypeName(83), "MSG_CLAIM_PORT");
    EXPECT_STREQ(messageTypeName(84), "MSG_RELEASE_PORT");
    // These values have no name; a table lookup on them returns null.
    for (unsigned unused : {2, 3, 8, 17, 43, 44, 52, 58, 68, 85, 255}) {
        EXPECT_EQ(messageTypeName(static_cast<uint8_t>(unused)), nullptr) << unused;
    }
    int listed = 0;
    // All 256 byte values are scanned, so the count of 76 shows that no unlisted value has a name.
    for (unsigned t = 0; t < 256; ++t) {
        listed += messageTypeName(static_cast<uint8_t>(t)) != nullptr;
    }
    EXPECT_EQ(listed, 76);
    EXPECT_EQ(PROTOCOL_VERSION, 8u);
    // This equals 50 × 1024 × 1024 bytes. It counts the whole message, header included.
    EXPECT_EQ(MAX_MESSAGE_SIZE, 52428800u);
}

TEST(MessageLayout, FromBytesTakesOnlyAWholeConsistentMessage) {
    // The second argument ends up as the device address, and the message has no payload, so it is
    // only the 33-byte header.
    Message m = Message::headerOnly(MSG_USE_DEVICE, 5);
    EXPECT_EQ(m.size(), 33u);
    EXPECT_EQ(m.deviceAddress(), 5u);
    std::string bytes(reinterpret_cast<const char*>(m.data()), m.size());
    EXPECT_TRUE(Message::fromBytes(bytes.data(), bytes.size()));
    // One byte short of the header is refused.
    EXPECT_FALSE(Message::fromBytes(bytes.data(), 32));
    bytes += "x";  // one byte more than payloadLength says
    EXPECT_FALSE(Message::fromBytes(bytes.data(), bytes.size()));
}

// ---- writing
// -------------------------------------------------------------------------------------

TEST_F(FrameTest, HeaderOnlyMessageTravelsAsFortyOneBytes) {
    // The expected output is the 8-byte frame header (compressedSize 0, uncompressedSize 0x21 =
    // 33, little-endian), followed by the message: type 0x0a and 32 zero bytes, which is 64 hex
    // zeros.
    MemoryTransport& t = transport();
    Message m = Message::headerOnly(MSG_PING);
    GrowableBuffer frame;
    ASSERT_TRUE(t.sendMsg(m, frame));
    // A successful send takes the message from the caller, leaving it empty.
    EXPECT_TRUE(m.empty());
    EXPECT_EQ(hex(t.output),
              "00000000"
              "21000000"
              "0a" +
                  std::string(64, '0'));
    EXPECT_TRUE(log.lines().empty());
}

struct WriteCase {
    const char* name;
    size_t payloadSize;
    bool random;
    int limit;  // -1: the default
    // Whether the frame is expected to be compressed, as judged by a nonzero compressedSize.
    bool compressed;
};

TEST_F(FrameTest, WrittenFramesDecodeWithTheIndependentPeer) {
    // The default limit applies to the whole 33-byte-plus-payload message. A 384-byte message goes
    // out plain, while 385 bytes is compressed. A random payload over the limit is still sent
    // plain, because compressing it does not shrink it.
    const WriteCase cases[] = {
        {"exactly the default limit", 384 - 33, false, -1, false},
        {"one byte over the default limit", 385 - 33, false, -1, true},
        {"incompressible over the limit", 385 - 33, true, -1, false},
        {"large incompressible", 65536, true, -1, false},
        {"one megabyte", 1 << 20, false, -1, true},
        {"exactly a configured limit", 100 - 33, false, 100, false},
        {"over a configured limit", 101 - 33, false, 100, true},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.limit >= 0) {
            // The configured limit stays set on `app` for all later iterations, so the cases that
            // use it are listed last. It is set before transport() is called for the case.
            app.setInt("/Transport/CompressionLimit", c.limit);
        }
        MemoryTransport& t = transport();
        // 4093 does not divide the frame sizes, so writes end partway through the header or the
        // body.
        t.writeChunk = 4093;  // every frame goes out in several partial writes
        const std::string payload =
            c.random ? randomBytes(c.payloadSize, 1) : patternBytes(c.payloadSize);
        Message m = messageWith(MSG_SERVER_TEXT_REPLY, payload);
        // Header fields without runs, so that a random payload leaves nothing to compress.
        m.setTransferParam(0x2468ace0);
        m.setDriverContext(0, 0x01234567);
        m.setDriverContext(1, 0x89abcdef);
        m.setDriverContext(2, 0x13579bdf);
        m.setRequestTag(0x8877665544332211ULL);
        m.setDeviceAddress(0x01020304);
        GrowableBuffer frame;
        ASSERT_TRUE(t.sendMsg(m, frame));

        const auto frames = peerDecode(t.output);
        ASSERT_EQ(frames.size(), 1u);
        const DecodedFrame& f = frames[0];
        // A nonzero compressedSize is how a compressed frame is recognised.
        EXPECT_EQ(f.compressedSize != 0, c.compressed);
        // uncompressedSize counts the whole message, header included: 33 + payload.
        EXPECT_EQ(f.uncompressedSize, 33 + c.payloadSize);
        if (c.compressed) {
            // A compressed frame is exactly its 8-byte frame header plus compressedSize body
            // bytes, with nothing trailing.
            EXPECT_EQ(t.output.size(), 8 + f.compressedSize);
        }
        EXPECT_EQ(f.type, MSG_SERVER_TEXT_REPLY);
        EXPECT_EQ(f.requestTag, 0x8877665544332211ULL);
        EXPECT_EQ(f.transferParam, 0x2468ace0u);
        EXPECT_EQ(f.context[0], 0x01234567u);
        EXPECT_EQ(f.context[1], 0x89abcdefu);
        EXPECT_EQ(f.context[2], 0x13579bdfu);
        EXPECT_EQ(f.deviceAddress, 0x01020304u);
        EXPECT_EQ(f.payloadLength, c.payloadSize);
        // Plain == is used so that a failure does not print up to a megabyte of hex.
        EXPECT_TRUE(f.payloadHex == hex(payload));
    }
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(FrameTest, FrameBufferIsReusedForMessagesOfSimilarSize) {
    MemoryTransport& t = transport();
    GrowableBuffer frame;
    // The payloads are random, so both frames go out uncompressed and their sizes stay near 1000
    // and 900 bytes.
    Message first = messageWith(MSG_SEND_TEXT, randomBytes(1000, 2));
    ASSERT_TRUE(t.sendMsg(first, frame));
    const uint8_t* buffer = frame.data();
    Message second = messageWith(MSG_SEND_TEXT, randomBytes(900, 3));
    ASSERT_TRUE(t.sendMsg(second, frame));
    // The smaller second frame fits the buffer grown for the first, so the buffer's storage is not
    // reallocated.
    EXPECT_EQ(frame.data(), buffer);
    EXPECT_EQ(peerDecode(t.output).size(), 2u);
}

TEST_F(FrameTest, MessageOfTheLargestSizeIsSentAndOneByteMoreIsRefused) {
    MemoryTransport& t = transport();
    GrowableBuffer frame;
    // A payload of MAX_MESSAGE_SIZE − 33 makes the whole message exactly MAX_MESSAGE_SIZE, which
    // is still allowed.
    Message largest = Message::create(MSG_REMOTE_EXEC_REQUEST, MAX_MESSAGE_SIZE - 33);
    ASSERT_TRUE(t.sendMsg(largest, frame));
    ASSERT_GE(t.output.size(), 8u);
    // Bytes 4–7 of the frame header hold uncompressedSize.
    EXPECT_EQ(loadLE32(reinterpret_cast<const uint8_t*>(t.output.data()) + 4), MAX_MESSAGE_SIZE);
    EXPECT_FALSE(state.failed);

    t.output.clear();
    // One byte more, MAX_MESSAGE_SIZE + 1 = 52428801, is refused before anything is written. The
    // link is marked as failed, and the size appears in the log line.
    Message tooBig = Message::create(MSG_REMOTE_EXEC_REQUEST, MAX_MESSAGE_SIZE - 32);
    EXPECT_FALSE(t.sendMsg(tooBig, frame));
    EXPECT_FALSE(tooBig.empty()) << "a refused message stays with the caller";
    EXPECT_TRUE(t.output.empty());
    EXPECT_TRUE(state.failed);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"E: Msg too big (52428801 bytes) to send!"});
}

struct SendFailure {
    const char* name;
    bool useSSL;
    // The value the failing write returns: 0 for an orderly close, negative for an error.
    int result;
    int error;
    // On TLS, this code, and not errno, is the number printed in the log.
    int lastError;
    // When set, the receiving side has already ended, and a send failure is logged by nobody.
    bool receiverEnded;
    const char* expected;  // nullptr: nothing logged
};

TEST_F(FrameTest, SendFailuresLogTheirTextAndLeaveTheMessageWithTheCaller) {
    const SendFailure cases[] = {
        {"orderly close", false, 0, 0, 0, false,
         "M: Connection 7 remotely disconnected gracefully (tx)"},
        {"reset", false, -1, ECONNRESET, 0, false,
         "M: Connection 7 remotely disconnected abruptly (tx)"},
        {"interrupted", false, -1, EINTR, 0, false, "M: Connection 7 socket closed (tx)"},
        {"no error number", false, -1, 0, 0, false, "M: Connection 7 closed (tx)"},
        {"other error", false, -1, EPIPE, 0, false,
         "M: Connection 7 sending msg didnt complete due to error 32, Broken pipe"},
        {"TLS error reports the TLS code", true, -0x7880, EPROTO, -0x7880, false,
         "M: Connection 7 sending msg didnt complete due to error -30848, Protocol error"},
        {"receiver already ended", false, -1, ECONNRESET, 0, true, nullptr},
    };
    for (const SendFailure& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        // `state` outlives the loop, so the flag is reset for every case instead of only being set
        // when true.
        state.receiverEnded = c.receiverEnded;
        MemoryTransport& t = transport(c.useSSL);
        // The frame is 8 + 33 + 23 = 64 bytes, so the first 20 bytes are already out when the
        // write fails.
        t.writeFailAt = 20;  // part of the frame is already out
        t.writeResult = c.result;
        t.writeErrno = c.error;
        t.lastError = c.lastError;
        Message m = messageWith(MSG_SEND_TEXT, "hello, world: some text");
        GrowableBuffer frame;
        EXPECT_FALSE(t.sendMsg(m, frame));
        // Even after a partial write, the caller still owns the message.
        EXPECT_FALSE(m.empty());
        const auto lines = log.lines();
        if (c.expected == nullptr) {
            EXPECT_TRUE(lines.empty());
        } else {
            // For TLS, the log shows lastError in decimal (-0x7880 is -30848) beside errno's text.
            EXPECT_EQ(lines, std::vector<std::string>{c.expected});
        }
    }
}

// ---- reading
// -------------------------------------------------------------------------------------

TEST_F(FrameTest, ReadsFramesOfTheIndependentEncoder) {
    PeerMessage hello;
    hello.type = MSG_SERVER_HELLO;
    hello.payload = "server text";
    hello.transferParam = 0xa1a2a3a4;
    hello.context[0] = 1;
    hello.context[1] = 0xffffffff;
    hello.context[2] = 3;
    hello.requestTag = 0xfedcba9876543210ULL;
    hello.deviceAddress = 42;
    PeerMessage ping;
    ping.type = MSG_PONG;
    PeerMessage compressed;
    compressed.type = MSG_DEVICE_INFO;
    // The pattern payload compresses, so this frame and the next really travel compressed.
    compressed.payload = patternBytes(5000);
    compressed.compress = true;
    PeerMessage big;
    big.type = MSG_BULK_INT_TRANSFER_ACK;
    big.payload = patternBytes(1 << 20) + randomBytes(1000, 4);
    big.compress = true;
    const std::vector<PeerMessage> messages = {hello, ping, compressed, big};
    const std::string stream = peerEncode(messages);

    // Every message is read again with reads of 1 byte and 3 bytes, and with
    // MemoryTransport::kNever, so each header and body boundary falls inside a read.
    for (size_t chunk : {size_t{1}, size_t{3}, MemoryTransport::kNever}) {
        SCOPED_TRACE(chunk);
        log.clear();
        MemoryTransport& t = transport();
        t.setInput(stream);
        t.readChunk = chunk;
        for (const PeerMessage& expected : messages) {
            // Only the megabyte message switches to 4096-byte reads. The new chunk size stays for
            // the rest of this pass, and that message is the last one.
            if (chunk == 1 && expected.payload.size() > 100000) {
                t.readChunk = 4096;  // a byte at a time is proven on the small ones
            }
            Message m = t.readMsg();
            ASSERT_FALSE(m.empty());
            EXPECT_EQ(m.size(), 33 + expected.payload.size());
            EXPECT_EQ(m.type(), expected.type);
            EXPECT_EQ(m.transferParam(), expected.transferParam);
            EXPECT_EQ(m.driverContext(0), expected.context[0]);
            EXPECT_EQ(m.driverContext(1), expected.context[1]);
            EXPECT_EQ(m.driverContext(2), expected.context[2]);
            EXPECT_EQ(m.requestTag(), expected.requestTag);
            EXPECT_EQ(m.deviceAddress(), expected.deviceAddress);
            EXPECT_EQ(m.payloadLength(), expected.payload.size());
            EXPECT_TRUE(std::string(reinterpret_cast<const char*>(m.payload()),
                                    m.payloadLength()) == expected.payload);
        }
        // After the four messages, the stream is at its end: the read yields an empty message and
        // one graceful-disconnect line for the receive side.
        EXPECT_TRUE(t.readMsg().empty());
        EXPECT_EQ(log.lines(), std::vector<std::string>{
                                   "M: Connection 7 remotely disconnected gracefully (rx)"});
    }
}

// A server's largest message must not stay pinned for the connection's life: buffers that grew
// for one large compressed frame are given back once its message is out of them, while those of
// ordinary frames stay for reuse.
TEST_F(FrameTest, BuffersThatGrewForOneLargeFrameAreGivenBack) {
    PeerMessage small;
    small.type = MSG_DEVICE_INFO;
    small.payload = patternBytes(5000);
    small.compress = true;
    PeerMessage large = small;
    large.type = MSG_BULK_INT_TRANSFER_ACK;
    large.payload = patternBytes(4 << 20);
    MemoryTransport& t = transport();
    t.setInput(peerEncode({small, large, small}));

    // The bound allows two kept buffers plus one 64 KiB read-ahead.
    const size_t kept = 2 * Transport::kKeptBufferBytes + (64 << 10);  // and the read-ahead
    ASSERT_EQ(t.readMsg().payloadLength(), 5000u);
    // 5033 = 33 + 5000, the size of the first message.
    EXPECT_GE(t.receiveBufferBytes(), 5033u);  // kept for the next frame
    // The large message stays alive in `message` while the buffers are checked, so the space is
    // given back even though the message is still in use.
    Message message = t.readMsg();
    ASSERT_EQ(message.payloadLength(), size_t{4} << 20);
    EXPECT_LE(t.receiveBufferBytes(), kept);  // not the 4 MiB it decompressed into
    ASSERT_EQ(t.readMsg().payloadLength(), 5000u);
    EXPECT_LE(t.receiveBufferBytes(), kept);
}

// The first four bytes are compressedSize and the next four are uncompressedSize. corruption()
// reads them back in the same order.
std::string frameHeader(uint32_t compressedSize, uint32_t uncompressedSize) {
    uint8_t raw[8];
    encodeFrameHeader({compressedSize, uncompressedSize}, raw);
    return std::string(reinterpret_cast<const char*>(raw), 8);
}

// Builds the expected corruption line from the frame header at the start of `stream`, so each
// case's text follows from its own sizes.
std::string corruption(const std::string& stream) {
    const auto* raw = reinterpret_cast<const uint8_t*>(stream.data());
    return "E: Data stream corruption, compressedSize=" + std::to_string(loadLE32(raw)) +
           ", uncompressedSize=" + std::to_string(loadLE32(raw + 4));
}

TEST_F(FrameTest, LyingFramesEndReadingWithTheirTextAndNothingElse) {
    PeerMessage shortBody;  // payloadLength claims far more than the frame holds
    shortBody.type = MSG_DEVICE_INFO;
    shortBody.payload = "1234567";
    shortBody.lies = ",\"payloadLength\":1000";
    PeerMessage hugeLength = shortBody;  // 33 + payloadLength overflows 32 bits
    hugeLength.lies = ",\"payloadLength\":4294967295";
    PeerMessage shortBlock = shortBody;  // decompresses to fewer bytes than its header claims
    shortBlock.compress = true;
    // The payloadLength of 500 claims more than the 7-byte payload the block holds. The block is
    // declared at 600, more than it decompresses to.
    shortBlock.lies = ",\"payloadLength\":500,\"uncompressedSize\":600";
    PeerMessage tinyBlock;  // decompresses to fewer bytes than a header
    tinyBlock.compress = true;
    tinyBlock.lies = ",\"uncompressedSize\":20";
    PeerMessage truncatedBody;
    truncatedBody.payload = "some payload bytes";
    truncatedBody.lies = ",\"truncate\":30";

    struct Case {
        const char* name;
        std::string stream;
        std::string expected;  // a line ending in ':' is a prefix ending before the number
    };
    // The 64 bytes after the header would be a body if the size were accepted.
    const std::string overLimit = frameHeader(0, MAX_MESSAGE_SIZE + 1) + std::string(64, 'x');
    const std::string compressedOverLimit = frameHeader(MAX_MESSAGE_SIZE + 1, 40);
    // 10 bytes is less than the 33-byte message header.
    const std::string belowHeader = frameHeader(0, 10) + std::string(10, '\0');
    const std::string emptyFrame = frameHeader(0, 0);
    // The frame claims 5 compressed bytes that decompress to 100. The 0xff bytes are not a valid
    // block, so decompression itself fails.
    const std::string badBlock = frameHeader(5, 100) + std::string(5, '\xff');
    const std::string lie1 = peerEncode({shortBody});
    const std::string lie2 = peerEncode({hugeLength});
    const std::string lie3 = peerEncode({shortBlock});
    const std::string lie4 = peerEncode({tinyBlock});
    const Case cases[] = {
        {"uncompressed size over the limit", overLimit,
         "E: Data stream corruption, compressedSize=0, uncompressedSize=52428801"},
        {"compressed size over the limit", compressedOverLimit,
         "E: Data stream corruption, compressedSize=52428801, uncompressedSize=40"},
        {"smaller than a header", belowHeader, corruption(belowHeader)},
        {"empty frame", emptyFrame, corruption(emptyFrame)},
        {"payloadLength beyond the frame", lie1, corruption(lie1)},
        {"payloadLength that overflows", lie2, corruption(lie2)},
        {"block shorter than its message", lie3, corruption(lie3)},
        {"block shorter than a header", lie4, corruption(lie4)},
        {"malformed block", badBlock, "E: Message decompression error (100:5:"},
        {"stream ends inside the frame header", frameHeader(0, 40).substr(0, 5),
         "M: Connection 7 remotely disconnected gracefully (rx)"},
        {"stream ends inside the body", peerEncode({truncatedBody}),
         "M: Connection 7 remotely disconnected gracefully (rx)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        MemoryTransport& t = transport();
        // A valid frame follows the bad one. An empty result proves that reading stops at the bad
        // frame instead of skipping ahead to the next one.
        t.setInput(c.stream + peerEncode({PeerMessage{}}));  // a good frame after the bad one
        if (c.expected.rfind("M:", 0) == 0) {
            // For the truncation cases, the input is replaced by the bad stream alone, so the
            // stream ends inside the frame.
            t.input = c.stream;  // the truncated ones end the stream
        }
        EXPECT_TRUE(t.readMsg().empty());
        const auto lines = log.lines();
        // Each bad frame produces exactly one log line; the line is shown if there are others.
        ASSERT_EQ(lines.size(), 1u) << (lines.empty() ? "" : lines[0]);
        // For "malformed block", the line starts "E: Message decompression error (100:5:", where
        // 100 and 5 are the declared sizes. It then carries a negative number and ends with ')'.
        if (c.expected.back() == ':') {
            EXPECT_EQ(lines[0].rfind(c.expected, 0), 0u) << lines[0];
            EXPECT_EQ(lines[0].back(), ')');
            EXPECT_LT(std::stoi(lines[0].substr(c.expected.size())), 0);
        } else {
            EXPECT_EQ(lines[0], c.expected);
        }
    }
}

TEST_F(FrameTest, OversizeFrameBodyIsNotConsumed) {
    // What one read ahead brings with the header may be taken; the announced body is not read.
    MemoryTransport& t = transport();
    // The announced body is one byte over the limit and is followed by 1 MiB of data.
    t.setInput(frameHeader(0, MAX_MESSAGE_SIZE + 1) + std::string(1 << 20, 'x'));
    EXPECT_TRUE(t.readMsg().empty());
    // At most the 8-byte header plus one 64 KiB read-ahead may have been taken from the input.
    EXPECT_LE(t.readAt, 8u + 64 * 1024);
}

TEST_F(FrameTest, SmallFramesArriveSeveralToARead) {
    std::vector<PeerMessage> messages;
    for (int i = 0; i < 20; ++i) {
        messages.push_back(peerMessage(MSG_SEND_TEXT, "message " + std::to_string(i)));
    }
    MemoryTransport& t = transport();
    // Twenty short frames are followed by five bytes of a sixth frame's header.
    t.setInput(peerEncode(messages) + frameHeader(0, 40).substr(0, 5));
    int reads = 0;
    // Counts the calls that go to the input, as opposed to those served from data already read.
    t.beforeRead = [&] { ++reads; };
    for (int i = 0; i < 20; ++i) {
        Message m = t.readMsg();
        ASSERT_FALSE(m.empty());
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.payload()), m.payloadLength()),
                  "message " + std::to_string(i));
    }
    // All twenty messages came from the bytes of a single read.
    EXPECT_EQ(reads, 1);
    // The partial frame behind them is still waited for, then the end of the stream is met.
    EXPECT_TRUE(t.readMsg().empty());
    // One more read is made to complete the partial header, and it meets the end of the stream.
    EXPECT_EQ(reads, 2);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"M: Connection 7 remotely disconnected gracefully (rx)"});
}

TEST_F(FrameTest, BlockShorterThanDeclaredYieldsTheMessageItHolds) {
    PeerMessage m;
    m.type = MSG_SERVER_ALERT;
    m.payload = patternBytes(700);
    m.compress = true;
    // The block really decompresses to 33 + 700 = 733 bytes, less than the 900 declared. Unlike
    // the "block shorter than its message" case, the header's payloadLength of 700 fits what the
    // block holds, so the message is accepted without a log line.
    m.lies = ",\"uncompressedSize\":900";
    MemoryTransport& t = transport();
    t.setInput(peerEncode({m}));
    Message read = t.readMsg();
    ASSERT_FALSE(read.empty());
    EXPECT_EQ(read.size(), 733u);
    EXPECT_TRUE(std::string(reinterpret_cast<const char*>(read.payload()), 700) == m.payload);
    EXPECT_TRUE(log.lines().empty());
}

struct ReadFailure {
    const char* name;
    bool useSSL;
    // A byte offset in the stream where the read fails; offsets from 8 on fall in the body.
    size_t failAt;  // < 8: while reading the frame header
    int error;
    int lastError;
    bool senderEnded;
    const char* expected;
};

TEST_F(FrameTest, ReadFailuresLogByErrorNumber) {
    const ReadFailure cases[] = {
        {"reset", false, 20, ECONNRESET, 0, false,
         "M: Connection 7 remotely disconnected abruptly (rx)"},
        {"interrupted", false, 20, EINTR, 0, false, "M: Connection 7 socket closed (rx)"},
        {"no error number", false, 3, 0, 0, false, "M: Connection 7 closed (rx)"},
        {"error in the frame header", false, 3, EIO, 0, false,
         "M: Connection 7 receiving msg size didnt complete due to error 5, Input/output error"},
        {"error in the body", false, 20, EIO, 0, false,
         "M: Connection 7 receiving msg data didnt complete due to error 5, Input/output error"},
        {"TLS error reports the TLS code", true, 20, EPROTO, -0x7200, false,
         "M: Connection 7 receiving msg data didnt complete due to error -29184, Protocol error"},
        {"sender already ended", false, 20, ECONNRESET, 0, true, nullptr},
    };
    const std::string stream = peerEncode({peerMessage(MSG_SEND_TEXT, "some text here")});
    for (const ReadFailure& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        state.senderEnded = c.senderEnded;
        MemoryTransport& t = transport(c.useSSL);
        t.setInput(stream);
        // With 2-byte reads, offset 3 fails inside the frame header after two bytes have arrived,
        // and offset 20 fails inside the body.
        t.readChunk = 2;
        t.failAt = c.failAt;
        t.failErrno = c.error;
        t.lastError = c.lastError;
        EXPECT_TRUE(t.readMsg().empty());
        const auto lines = log.lines();
        if (c.expected == nullptr) {
            EXPECT_TRUE(lines.empty());
        } else {
            EXPECT_EQ(lines, std::vector<std::string>{c.expected});
        }
    }
}

TEST_F(FrameTest, TryAgainIsRetriedOnPlainSocketsOnly) {
    const std::string stream = peerEncode({peerMessage(MSG_SEND_TEXT, "retry me")});
    // Reads of 8 bytes: the frame header comes whole, and the failure meets the body.
    MemoryTransport& plain = transport(false);
    plain.setInput(stream);
    // The first 8-byte read returns the frame header; the next read covers bytes 8–15 and meets
    // the failure at offset 12.
    plain.readChunk = 8;
    plain.failAt = 12;
    plain.failErrno = EAGAIN;
    // On a plain socket, EAGAIN is retried and the message is still read whole.
    EXPECT_FALSE(plain.readMsg().empty());

    // On TLS a negative result is final, whatever errno happens to hold: retrying on a stale
    // EAGAIN would spin on a dead session.
    MemoryTransport& tls = transport(true);
    tls.setInput(stream);
    tls.readChunk = 8;
    tls.failAt = 12;
    tls.failErrno = EAGAIN;
    tls.lastError = -0x7200;
    EXPECT_TRUE(tls.readMsg().empty());
    // The TLS code -0x7200 is logged in decimal (-29184) beside errno's text for EAGAIN.
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"M: Connection 7 receiving msg data didnt complete due to "
                                       "error -29184, Resource temporarily unavailable"});
}

TEST_F(FrameTest, StopReceiverEndsAPartlyCompleteRead) {
    MemoryTransport& t = transport();
    t.setInput(peerEncode({peerMessage(MSG_SEND_TEXT, "a message that never completes")}));
    // With 4-byte reads, offset 16 is reached partway through the message body.
    t.readChunk = 4;
    t.beforeRead = [&] {
        // Once 16 bytes have been consumed, the next read sees the stop flag.
        if (t.readAt >= 16) {
            state.stopReceiver = true;
        }
    };
    EXPECT_TRUE(t.readMsg().empty());
    // The stream is not consumed to its end, so the read stopped on the flag, not on end of input.
    EXPECT_LT(t.readAt, t.input.size());

    char buffer[8];
    // The flag stays set on `state`, so a later receive also returns 0 at once.
    EXPECT_EQ(t.recvAll(buffer, sizeof buffer), 0);
}

}  // namespace
}  // namespace kt
