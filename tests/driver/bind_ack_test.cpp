// What the driver reads of a server's bind acknowledgement, whatever its length.
#include <gtest/gtest.h>

#include "driver/bind_ack.h"
#include "driver_fakes.h"

namespace kt {
namespace {

using test::Bytes;

// Checks that readBindAck reads a bind acknowledgement only within the message's own length. Each
// row trims or edits one full message and says whether it reads and, if so, which configuration
// size and name come out; unreadable rows skip the field checks.
TEST(BindAckReading, ReadsWithinTheMessageWhateverItsLength) {
    struct Case {
        const char* name;
        Bytes message;
        bool readable;
        size_t configurationBytes;
        const char* deviceName;
    };
    const Bytes full = test::bindAckBytes(0x20, 2, test::standardConfigurations(), "Disk");
    Bytes noName = full;
    // 65591 is 56 + 65535: the rows below show configurations start at byte 56 (60 bytes leave 4),
    // so this size fills the configurations and leaves no byte for a name.
    noName.resize(65591);
    // The 4-byte little-endian field at offset 29 holds the length after the 33-byte header, so
    // each trimmed copy rewrites it to match its new size.
    test::putLE(noName, 29, noName.size() - 33, 4);
    Bytes unterminated = full;
    unterminated.pop_back();  // the name's NUL
    test::putLE(unterminated, 29, unterminated.size() - 33, 4);
    Bytes shortOne(full.begin(), full.begin() + 60);
    test::putLE(shortOne, 29, shortOne.size() - 33, 4);
    Bytes tooShort(full.begin(), full.begin() + 55);
    test::putLE(tooShort, 29, tooShort.size() - 33, 4);
    Bytes headerOnly(full.begin(), full.begin() + 33);
    test::putLE(headerOnly, 29, 0, 4);
    // With no name the reader gives "device 32"; a name missing only its NUL still reads as
    // "Disk".
    const Case cases[] = {
        {"full", full, true, 65535, "Disk"},
        {"exactly 65,591 bytes: no name", noName, true, 65535, "device 32"},
        {"name without its NUL", unterminated, true, 65535, "Disk"},
        {"four configuration bytes", shortOne, true, 4, "device 32"},
        {"one byte short of the device descriptor", tooShort, false, 0, ""},
        {"header only", headerOnly, false, 0, ""},
    };
    for (const Case& c : cases) {
        BindAck ack;
        ASSERT_EQ(readBindAck(test::toMessage(c.message), ack), c.readable) << c.name;
        if (!c.readable) {
            continue;
        }
        EXPECT_EQ(ack.speed, 2) << c.name;
        EXPECT_EQ(ack.deviceDescriptor[8], 0x34) << c.name;
        EXPECT_EQ(ack.configurations.size(), c.configurationBytes) << c.name;
        EXPECT_EQ(ack.name, c.deviceName) << c.name;
    }
}

// The name is a server text like any other: bounded before it is read, bytes that are not UTF-8
// read as U+FFFD.
TEST(BindAckReading, TheNameIsBoundedAndDecodedLikeEveryServerText) {
    // The 70000-byte name keeps its first 65536 bytes plus a note; each of the four bytes after
    // "Disk" reads as one U+FFFD, encoded EF BF BD.
    const std::pair<std::string, std::string> cases[] = {
        {std::string(70000, 'N'), std::string(65536, 'N') + " [cut after 65536 of 70000 bytes]"},
        {"Disk\xF4\xAB\xAC\xAE", "Disk\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& [sent, read] : cases) {
        BindAck ack;
        ASSERT_TRUE(readBindAck(
            test::toMessage(test::bindAckBytes(0x20, 2, test::standardConfigurations(), sent)),
            ack));
        // Compared with == so that a failure prints the name's length rather than up to 65536
        // characters.
        EXPECT_TRUE(ack.name.utf8_string() == read) << ack.name.length() << " characters";
    }
}

TEST(BindAckReading, SpeedByteGivesTheKernelsSpeedCode) {
    // Bytes 0, 1 and 2 give codes 1, 2 and 3; bytes 3, 4 and 255 all give 5.
    const std::pair<uint8_t, uint32_t> cases[] = {{0, 1}, {1, 2}, {2, 3}, {3, 5}, {4, 5}, {255, 5}};
    for (const auto& [speed, code] : cases) {
        BindAck ack;
        ack.speed = speed;
        EXPECT_EQ(ack.speedCode(), code) << int{speed};
    }
}

}  // namespace
}  // namespace kt
