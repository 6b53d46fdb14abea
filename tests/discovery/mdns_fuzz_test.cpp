// A bounded, deterministic mutation run over the packet parser. Each input is an exactly sized
// heap copy, so that under ASan (as CI builds the unit tests) any read past its end fails the run.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "discovery/mdns_packet.h"
#include "mdns_packet_builder.h"

namespace kt {
namespace {

using test::MdnsPacketBuilder;
using Bytes = std::vector<uint8_t>;

// The run ends at whichever limit comes first; the final check still demands at least 1000
// iterations.
constexpr int kIterations = 200000;
constexpr auto kTimeLimit = std::chrono::seconds(20);

// Three seeds: a hand-built answer using name-compression pointers, a packet with A, AAAA, SRV and
// TXT records plus one of unknown type 99, and one with a long TXT string. Mutations therefore
// start from packets that reach deep into the parser.
std::vector<Bytes> seeds() {
    std::vector<Bytes> corpus;
    MdnsPacketBuilder answer;
    answer.header(1, 1, 0, 3).question("_ktusb._tcp.local");
    // Offset 12 is the question name, just after the 12-byte DNS header, so the pointer reuses it.
    answer.pointer(12).fields(12, 6);
    // The instance name's offset is captured before its labels are written, so later records can
    // point to it.
    const auto instance = static_cast<uint16_t>(answer.size());
    answer.labels("box").pointer(12);
    answer.pointer(instance).fields(33, 13).raw({0, 0, 0, 0, 0x44, 0xC2});
    // Same for the host name, which the last record points to.
    const auto host = static_cast<uint16_t>(answer.size());
    answer.labels("host").pointer(24);
    answer.pointer(instance).fields(16, 6).raw({5, 'S', 'E', 'R', '-', '1'});
    answer.pointer(host).fields(1, 4).raw({10, 231, 0, 1});
    corpus.push_back(answer.bytes());
    corpus.push_back(MdnsPacketBuilder()
                         .header(0, 5)
                         .a("h.local", {192, 0, 2, 7})
                         .aaaa("h.local", Bytes{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5})
                         .srv("s._ssl_ktusb._tcp.local", 17603)
                         .txt("s._ssl_ktusb._tcp.local", {"SER-SSL", "more"})
                         .record("x", 99, {1, 2, 3})
                         .bytes());
    corpus.push_back(
        MdnsPacketBuilder().header(0, 1, 1, 1).txt("t", {std::string(60, 'k')}).bytes());
    return corpus;
}

class Mutator {
  public:
    explicit Mutator(uint32_t seed) : random_(seed) {}

    // Applies one to four random mutations to a copy of the seed.
    Bytes mutate(Bytes packet) {
        const int count = 1 + pick(4);
        for (int i = 0; i < count; ++i) {
            mutateOnce(packet);
        }
        return packet;
    }

    // Builds 0 to 79 bytes, about half of them from the boundary-value table.
    Bytes randomPacket() {
        Bytes packet(pick(80));
        for (uint8_t& byte : packet) {
            byte = interestingByte();
        }
        return packet;
    }

    // Returns 0 for a zero bound instead of dividing by zero; otherwise a value in [0, bound).
    size_t pick(size_t bound) { return bound == 0 ? 0 : random_() % bound; }

  private:
    uint8_t interestingByte() {
        // 0xC0 sets both top bits, which in a DNS name marks a compression pointer.
        static const uint8_t kBytes[] = {0, 1, 4, 10, 12, 16, 28, 33, 63, 64, 0x80, 0xC0, 0xFF};
        return pick(2) == 0 ? kBytes[pick(sizeof kBytes)] : static_cast<uint8_t>(random_());
    }

    void mutateOnce(Bytes& packet) {
        switch (pick(7)) {
            case 0:
                if (!packet.empty()) {
                    packet[pick(packet.size())] ^= static_cast<uint8_t>(1u << pick(8));
                }
                break;
            case 1:
                if (!packet.empty()) {
                    packet[pick(packet.size())] = interestingByte();
                }
                break;
            case 2:  // a big-endian count, length or pointer
                if (packet.size() >= 2) {
                    static const uint16_t kWords[] = {0,      1,      2,      0xFFFF,
                                                      0xC000, 0xC00C, 0xFFFE, 0x3FFF};
                    // Stops one short of the end so both bytes of the word fit.
                    const size_t at = pick(packet.size() - 1);
                    uint16_t word = kWords[pick(sizeof kWords / sizeof kWords[0])];
                    if (pick(3) == 0) {
                        // A third of the time the word is a compression pointer to any offset from
                        // 0 up to three past the packet's length, so out-of-range targets are
                        // reached.
                        word = static_cast<uint16_t>(0xC000 | pick(packet.size() + 4));
                    }
                    packet[at] = static_cast<uint8_t>(word >> 8);
                    packet[at + 1] = static_cast<uint8_t>(word & 0xFF);
                }
                break;
            case 3:
                // Truncates to any length from empty to unchanged.
                packet.resize(pick(packet.size() + 1));
                break;
            case 4:
                for (size_t n = 1 + pick(16); n > 0; --n) {
                    packet.insert(packet.begin() + pick(packet.size() + 1), interestingByte());
                }
                break;
            case 5:  // repeat a chunk, as a record or a label sequence appears twice
                if (!packet.empty()) {
                    const size_t from = pick(packet.size());
                    // The length is at least 1 and at most what remains after from, so the chunk
                    // stays inside the packet.
                    const size_t length = 1 + pick(packet.size() - from);
                    const Bytes chunk(packet.begin() + from, packet.begin() + from + length);
                    packet.insert(packet.begin() + pick(packet.size() + 1), chunk.begin(),
                                  chunk.end());
                }
                break;
            default:
                // Bytes 4 to 11 are the four 16-bit section counts of a DNS header.
                if (packet.size() >= 12) {  // header counts
                    packet[4 + pick(8)] = interestingByte();
                }
                break;
        }
        // Caps growth at the parser's buffer size, so inputs stay within the lengths the parser is
        // given.
        if (packet.size() > kMdnsPacketBufferSize) {
            packet.resize(kMdnsPacketBufferSize);
        }
    }

    std::mt19937 random_;
};

void expectSound(const MdnsFoundServer& found, bool named) {
    // Every text field must end with a NUL inside its array, and the TXT text may hold at most 37
    // characters. namesServer must also agree with the parser's result.
    ASSERT_LT(strnlen(found.ipv4Text, sizeof found.ipv4Text), sizeof found.ipv4Text);
    ASSERT_LT(strnlen(found.ipv6Text, sizeof found.ipv6Text), sizeof found.ipv6Text);
    ASSERT_LE(strnlen(found.txt, sizeof found.txt), 37u);
    ASSERT_EQ(named, found.namesServer());
    unsigned char address[16];
    // Any address text must parse and must not be an unspecified address, including the
    // IPv4-mapped form.
    if (found.ipv4Text[0] != '\0') {
        ASSERT_EQ(inet_pton(AF_INET, found.ipv4Text, address), 1) << found.ipv4Text;
        ASSERT_STRNE(found.ipv4Text, "0.0.0.0");
    }
    if (found.ipv6Text[0] != '\0') {
        ASSERT_EQ(inet_pton(AF_INET6, found.ipv6Text, address), 1) << found.ipv6Text;
        ASSERT_STRNE(found.ipv6Text, "::");
        ASSERT_STRNE(found.ipv6Text, "::ffff:0.0.0.0");
    }
}

TEST(MdnsParserFuzz, MutatedPacketsNeverReadOutsideOrYieldUnsoundValues) {
    const std::vector<Bytes> corpus = seeds();
    Mutator mutator(0x6d646e73);
    const auto deadline = std::chrono::steady_clock::now() + kTimeLimit;
    int run = 0;
    int named = 0;
    for (; run < kIterations && std::chrono::steady_clock::now() < deadline; ++run) {
        // One input in ten is random bytes; the rest are mutated seeds.
        const Bytes input = mutator.pick(10) == 0
                                ? mutator.randomPacket()
                                : mutator.mutate(corpus[mutator.pick(corpus.size())]);
        // An empty input still allocates one byte, so a valid pointer is passed with length 0.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[input.size() + (input.empty() ? 1 : 0)]);
        if (!input.empty()) {
            std::memcpy(exact.get(), input.data(), input.size());
        }

        MdnsFoundServer found;
        const bool isServer = parseMdnsPacket(exact.get(), input.size(), found);
        named += isServer ? 1 : 0;
        expectSound(found, isServer);

        // Starting offsets run to one beyond the packet's end, so names starting outside the
        // packet are tried too.
        size_t offset = mutator.pick(input.size() + 2);
        const size_t before = offset;
        // On success the offset must advance and stay within the packet; on failure it must be
        // left unchanged.
        if (skipMdnsName(exact.get(), input.size(), offset)) {
            ASSERT_LE(offset, input.size());
            ASSERT_GT(offset, before);
        } else {
            ASSERT_EQ(offset, before);
        }
        // A failed ASSERT inside expectSound returns only from that function, so the loop checks
        // here and stops on any fatal failure.
        if (HasFatalFailure()) {
            break;
        }
    }
    EXPECT_GE(run, 1000) << "the run was cut short";
    // The mutations must still reach the reporting path, or the run proves little.
    EXPECT_GT(named, run / 100);
}

}  // namespace
}  // namespace kt
