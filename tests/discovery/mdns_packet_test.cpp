/*
 * Checks the mDNS wire helpers against packets written byte by byte with MdnsPacketBuilder. It
 * covers the exact bytes and size limits of buildMdnsQuery and the bounds, pointer and step limits
 * of skipMdnsName. It also covers the records parseMdnsPacket takes from whole packets,
 * well-formed or broken, the response-header check and the choice between an IPv4 and an IPv6
 * address. Each table row carries a name that becomes its gtest case name, so a failure is
 * reported by row. The packet rows also require the parser to fill its output completely and stay
 * inside an exactly sized buffer.
 */
#include "discovery/mdns_packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "mdns_packet_builder.h"

namespace kt {
namespace {

using test::MdnsPacketBuilder;
using Bytes = std::vector<uint8_t>;

// The service name as written in a question, with the .local suffix the query type lacks.
const char kPlain[] = "_ktusb._tcp.local";
// fd00::5 as the sixteen bytes of an AAAA record.
const Bytes kFd00_5 = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};

// ---- the query ----------------------------------------------------------------------------------

TEST(MdnsQuery, PlainAndTlsTypesGiveTheExactBytes) {
    Bytes query;
    // A socket not on port 5353 gives the query that ends in class 0x8001.
    ASSERT_TRUE(buildMdnsQuery("_ktusb._tcp", false, query));
    EXPECT_EQ(query, (Bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                            0x06, '_',  'k',  't',  'u',  's',  'b',  0x04, '_',  't',  'c',  'p',
                            0x05, 'l',  'o',  'c',  'a',  'l',  0x00, 0x00, 0x0c, 0x80, 0x01}));

    // 39 bytes: 12 of header, 1+10 for _ssl_ktusb, 1+4 for _tcp, 1+5 for local, the root zero
    // byte, and 4 of type and class. The same Bytes object is reused, so an earlier 35-byte query
    // must be replaced, not appended to.
    ASSERT_TRUE(buildMdnsQuery("_ssl_ktusb._tcp", false, query));
    ASSERT_EQ(query.size(), 39u);
    EXPECT_EQ(Bytes(query.begin() + 12, query.begin() + 23),
              (Bytes{0x0a, '_', 's', 's', 'l', '_', 'k', 't', 'u', 's', 'b'}));
    // Type 12 (PTR), then class 1 with its top bit set.
    EXPECT_EQ(Bytes(query.end() - 4, query.end()), (Bytes{0x00, 0x0c, 0x80, 0x01}));
}

// A socket on 5353 asks with class 0x0001 where other sockets use 0x8001.
TEST(MdnsQuery, SocketOnPort5353AsksWithoutTheUnicastBit) {
    Bytes query;
    ASSERT_TRUE(buildMdnsQuery("_ktusb._tcp", true, query));
    EXPECT_EQ(Bytes(query.end() - 2, query.end()), (Bytes{0x00, 0x01}));
}

TEST(MdnsQuery, RefusesTypesThatDoNotFitTheName) {
    Bytes query;
    // 19 x's plus ._tcp is 24 characters, the longest type accepted, and gives a 48-byte query;
    // one more x is refused and leaves the query empty, as do an empty type and an empty label.
    const std::string exactly24 = std::string(19, 'x') + "._tcp";
    ASSERT_TRUE(buildMdnsQuery(exactly24, false, query));
    EXPECT_EQ(query.size(), 12u + 1 + 19 + 1 + 4 + 1 + 5 + 1 + 4);
    EXPECT_FALSE(buildMdnsQuery(std::string(20, 'x') + "._tcp", false, query));
    EXPECT_TRUE(query.empty());
    EXPECT_FALSE(buildMdnsQuery("", false, query));
    EXPECT_FALSE(buildMdnsQuery("_ktusb.._tcp", false, query));
}

// ---- name skipping ------------------------------------------------------------------------------

// A packet that starts with the root name, followed by `count` pointers, each to the one before.
Bytes pointerChain(int count) {
    // The root name sits at offset 0, and each pointer written at `here` targets `previous`, so
    // `count` pointers make 1 + 2*count bytes and the last one starts at 2*count - 1 (31 for 16).
    Bytes packet = {0};
    size_t previous = 0;
    for (int i = 0; i < count; ++i) {
        const size_t here = packet.size();
        packet.push_back(static_cast<uint8_t>(0xC0 | (previous >> 8)));
        packet.push_back(static_cast<uint8_t>(previous & 0xFF));
        previous = here;
    }
    return packet;
}

// `count` one-character labels plus the root: 2*count + 1 bytes and count + 1 steps, e.g. 64
// labels give 129 bytes.
Bytes singleCharLabels(int count) {
    Bytes packet;
    for (int i = 0; i < count; ++i) {
        packet.push_back(1);
        packet.push_back('a');
    }
    packet.push_back(0);
    return packet;
}

// `end` is the offset just after the name that starts at `start`; a pointer ends the name there,
// whatever it points to.
struct SkipCase {
    const char* what;
    Bytes packet;
    size_t start;
    bool ok;
    size_t end;  // when ok
};

class MdnsNameSkip : public ::testing::TestWithParam<SkipCase> {};

TEST_P(MdnsNameSkip, StopsInsideThePacketAndLimitsPointersAndSteps) {
    const SkipCase& c = GetParam();
    size_t offset = c.start;
    // skipMdnsName moves `offset` only on success, so a failed row must find it still at `start`.
    EXPECT_EQ(skipMdnsName(c.packet.data(), c.packet.size(), offset), c.ok);
    EXPECT_EQ(offset, c.ok ? c.end : c.start) << "a failed skip leaves the position alone";
}

// sixteen_pointers starts at 31 and follows 16 pointers back to the root, ending at 33 just after
// its own pointer, while seventeen is refused; 64 labels and the root are 65 steps ending at 129,
// and 65 labels are refused; a pointer to its own offset and a start beyond the packet fail.
INSTANTIATE_TEST_SUITE_P(
    Table, MdnsNameSkip,
    ::testing::Values(
        SkipCase{"labels", {3, 'a', 'b', 'c', 2, 'd', 'e', 0, 9}, 0, true, 8},
        SkipCase{"pointer_ends_the_name", {3, 'a', 'b', 'c', 0, 1, 'x', 0xC0, 0, 9}, 5, true, 9},
        SkipCase{"label_past_the_end", {5, 'a', 'b'}, 0, false, 0},
        SkipCase{"no_ending_zero", {2, 'a', 'b'}, 0, false, 0},
        SkipCase{"pointer_cut_in_half", {0, 0xC0}, 1, false, 0},
        SkipCase{"pointer_outside_the_packet", {0xC0, 0x02}, 0, false, 0},
        SkipCase{"pointer_to_itself", {0, 0xC0, 0x01}, 1, false, 0},
        SkipCase{"start_at_the_end", {0}, 1, false, 0},
        SkipCase{"start_far_beyond_the_end", {0}, 70000, false, 0},
        SkipCase{"sixteen_pointers_in_a_row", pointerChain(16), 31, true, 33},
        SkipCase{"seventeen_pointers_in_a_row", pointerChain(17), 33, false, 0},
        SkipCase{"sixty_five_steps", singleCharLabels(64), 0, true, 129},
        SkipCase{"sixty_six_steps", singleCharLabels(65), 0, false, 0}),
    [](const ::testing::TestParamInfo<SkipCase>& info) { return info.param.what; });

// ---- whole packets ------------------------------------------------------------------------------

struct PacketCase {
    const char* what;
    std::function<Bytes()> packet;
    const char* ipv4;
    const char* ipv6;
    uint16_t port;
    const char* txt;
    bool server;
};

class MdnsPacket : public ::testing::TestWithParam<PacketCase> {};

TEST_P(MdnsPacket, YieldsTheLastUsableRecordsAndIgnoresTheRest) {
    const PacketCase& c = GetParam();
    // Each row builds its packet in a function, so nothing is shared between cases.
    const Bytes bytes = c.packet();
    // An exactly sized heap copy, so that a read past the end shows under ASan.
    std::vector<uint8_t> packet(bytes);
    MdnsFoundServer found;
    std::memset(&found, 0x5A, sizeof found);  // the parser must clear it
    EXPECT_EQ(parseMdnsPacket(packet.data(), packet.size(), found), c.server);
    // STREQ needs the parser to have written terminators, since the 0x5A fill contains none.
    EXPECT_STREQ(found.ipv4Text, c.ipv4);
    EXPECT_STREQ(found.ipv6Text, c.ipv6);
    EXPECT_EQ(found.port, c.port);
    EXPECT_STREQ(found.txt, c.txt);
}

// An answer as a responder sends it to a one-shot query: the question echoed, the PTR answer,
// and SRV, TXT and A as additional records, with names compressed against the question.
Bytes responderAnswer() {
    // header(1, 1, 0, 3): one question, one PTR answer and three additional records.
    MdnsPacketBuilder b;
    b.header(1, 1, 0, 3).question(kPlain);
    const uint16_t service = 12;  // "_ktusb._tcp.local" in the question
    // 24 = 12 + 7 + 5: past the header, the 1+6-byte _ktusb label and the 1+4-byte _tcp label, so
    // the pointer lands on local.
    const uint16_t local = 12 + 7 + 5;
    // The PTR answer is named by a pointer; its data is the label box (4 bytes) plus a pointer
    // (2), hence length 6.
    b.pointer(service).fields(12, 6);
    const auto instance = static_cast<uint16_t>(b.size());
    b.labels("box").pointer(service);
    // SRV data: six fixed bytes ending in port 0x44C2 = 17602, then the label host (5 bytes) and a
    // pointer (2), 13 in all.
    b.pointer(instance).fields(33, 13).raw({0, 0, 0, 0, 0x44, 0xC2});
    const auto host = static_cast<uint16_t>(b.size());
    b.labels("host").pointer(local);
    // TXT data of 6 bytes: the length byte 5 and the five characters of the key.
    b.pointer(instance).fields(16, 6).raw({5, 'S', 'E', 'R', '-', '1'});
    // The A record is named by a pointer to host.local, which lives inside the SRV data.
    b.pointer(host).fields(1, 4).raw({10, 231, 0, 1});
    return b.bytes();
}

std::string repeat(char c, size_t n) {
    return std::string(n, c);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MdnsPacket,
    ::testing::Values(
        PacketCase{"compressed_responder_answer", responderAnswer, "10.231.0.1", "", 17602, "SER-1",
                   true},
        PacketCase{"no_txt_gives_an_empty_key",
                   [] {
                       // Without a TXT the key is empty, yet an address and a port still make a
                       // server.
                       return MdnsPacketBuilder()
                           .header(0, 2)
                           .a("h.local", {192, 0, 2, 7})
                           .srv("s._ktusb._tcp.local", 17602)
                           .bytes();
                   },
                   "192.0.2.7", "", 17602, "", true},
        PacketCase{"only_ipv6",
                   [] {
                       // An AAAA alone supplies the address; the IPv4 text stays empty.
                       return MdnsPacketBuilder()
                           .header(0, 2)
                           .aaaa("h.local", kFd00_5)
                           .srv("s", 1)
                           .bytes();
                   },
                   "", "fd00::5", 1, "", true},
        PacketCase{"address_without_port",
                   [] {
                       // An address without an SRV is no server and leaves port 0.
                       return MdnsPacketBuilder().header(0, 1).a("h", {192, 0, 2, 7}).bytes();
                   },
                   "192.0.2.7", "", 0, "", false},
        PacketCase{"two_questions_ignored",
                   [] {
                       // A packet with two questions is ignored whole, although its records are
                       // well-formed.
                       return MdnsPacketBuilder()
                           .header(2, 2)
                           .question(kPlain)
                           .question(kPlain)
                           .a("h", {192, 0, 2, 7})
                           .srv("s", 5)
                           .bytes();
                   },
                   "", "", 0, "", false},
        PacketCase{"question_name_broken",
                   [] {
                       // A label claiming 63 (0x3f) bytes with only one behind it breaks the
                       // question, so no record is read.
                       return MdnsPacketBuilder().header(1, 2).raw({0x3f, 'x'}).bytes();
                   },
                   "", "", 0, "", false},
        PacketCase{"truncated_answers_keep_what_came_before",
                   [] {
                       // Cutting the last 3 bytes breaks the TXT record, whose data is 6 bytes;
                       // the A and SRV before it are kept and the key stays empty.
                       MdnsPacketBuilder b;
                       b.header(0, 3).a("h", {192, 0, 2, 7}).srv("s", 17602).txt("t", {"SER-9"});
                       return b.cut(b.size() - 3);
                   },
                   "192.0.2.7", "", 17602, "", true},
        PacketCase{"multiple_servers_leave_the_last_values",
                   [] {
                       // Values are overwritten record by record, so the second server's address,
                       // port and key remain.
                       return MdnsPacketBuilder()
                           .header(0, 6)
                           .a("h1", {192, 0, 2, 1})
                           .srv("s1", 1001)
                           .txt("t1", {"ONE"})
                           .a("h2", {192, 0, 2, 2})
                           .srv("s2", 1002)
                           .txt("t2", {"TWO"})
                           .bytes();
                   },
                   "192.0.2.2", "", 1002, "TWO", true},
        PacketCase{"second_txt_shorter_replaces_the_first",
                   [] {
                       // Only the first string of a TXT is the key, and a shorter later TXT
                       // replaces the whole earlier key rather than just its first bytes.
                       return MdnsPacketBuilder()
                           .header(0, 4)
                           .a("h", {192, 0, 2, 7})
                           .srv("s", 17602)
                           .txt("t", {"LONGER-KEY-123"})
                           .txt("t", {"AB", "ignored"})
                           .bytes();
                   },
                   "192.0.2.7", "", 17602, "AB", true},
        PacketCase{"txt_longer_than_37_is_cut",
                   [] {
                       // A 60-character string is cut to its first 37.
                       return MdnsPacketBuilder()
                           .header(0, 3)
                           .a("h", {192, 0, 2, 7})
                           .srv("s", 17602)
                           .txt("t", {repeat('k', 60)})
                           .bytes();
                   },
                   "192.0.2.7", "", 17602, "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk", true},
        PacketCase{"txt_length_beyond_its_record_ignored",
                   [] {
                       // The second TXT's string claims 10 bytes but its record holds 2, so it is
                       // skipped and KEEP stays, while the A after it still replaces the address.
                       return MdnsPacketBuilder()
                           .header(0, 5)
                           .a("h", {192, 0, 2, 7})
                           .srv("s", 17602)
                           .txt("t", {"KEEP"})
                           .record("t", 16, {10, 'a', 'b'})
                           .a("h", {192, 0, 2, 8})  // what follows still counts
                           .bytes();
                   },
                   "192.0.2.8", "", 17602, "KEEP", true},
        PacketCase{"empty_txt_changes_nothing",
                   [] {
                       // A TXT with no data and one holding an empty string both leave KEEP;
                       // without an address and a port there is no server.
                       return MdnsPacketBuilder()
                           .header(0, 3)
                           .txt("t", {"KEEP"})
                           .record("t", 16, {})
                           .txt("t", {""})
                           .bytes();
                   },
                   "", "", 0, "KEEP", false},
        PacketCase{"short_srv_ignored",
                   [] {
                       // A seven-byte SRV is not taken, so the port stays 0 and the packet is no
                       // server.
                       return MdnsPacketBuilder()
                           .header(0, 2)
                           .a("h", {192, 0, 2, 7})
                           .record("s", 33, {0, 0, 0, 0, 0x44, 0xC2, 0})
                           .bytes();
                   },
                   "192.0.2.7", "", 0, "", false},
        PacketCase{"a_record_of_three_bytes_never_becomes_0_0_0_0",
                   [] {
                       // The three-byte A is skipped rather than padded, so no address is found
                       // and the SRV's port alone is not enough.
                       return MdnsPacketBuilder()
                           .header(0, 2)
                           .record("h", 1, {10, 0, 0})
                           .srv("s", 17602)
                           .bytes();
                   },
                   "", "", 17602, "", false},
        PacketCase{"malformed_a_keeps_the_earlier_address",
                   [] {
                       return MdnsPacketBuilder()
                           .header(0, 3)
                           .a("h", {192, 0, 2, 7})
                           .record("h", 1, {1, 2, 3, 4, 5})
                           .srv("s", 17602)
                           .bytes();
                   },
                   "192.0.2.7", "", 17602, "", true},
        PacketCase{"unspecified_addresses_ignored",
                   [] {
                       Bytes mapped(16, 0);
                       mapped[10] = mapped[11] = 0xFF;
                       return MdnsPacketBuilder()
                           .header(0, 4)
                           .a("h", {0, 0, 0, 0})
                           .aaaa("h", Bytes(16, 0))
                           .aaaa("h", mapped)
                           .srv("s", 17602)
                           .bytes();
                   },
                   "", "", 17602, "", false},
        PacketCase{"not_a_response_ignored",
                   [] {
                       // Flags 0 mark a query, so nothing is read at all, not even the SRV port.
                       return MdnsPacketBuilder()
                           .header(0, 2)
                           .flags(0)
                           .a("h", {192, 0, 2, 7})
                           .srv("s", 17602)
                           .bytes();
                   },
                   "", "", 0, "", false},
        PacketCase{"addresses_never_dialled_keep_the_earlier_ones",
                   [] {
                       Bytes loopback6(16, 0);
                       loopback6[15] = 1;
                       Bytes mapped(16, 0);
                       mapped[10] = mapped[11] = mapped[12] = 0xFF;
                       mapped[13] = mapped[14] = mapped[15] = 0xFF;
                       Bytes multicast6 = {0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
                       return MdnsPacketBuilder()
                           .header(0, 9)
                           .a("h", {192, 0, 2, 7})
                           .aaaa("h", kFd00_5)
                           .a("h", {127, 0, 0, 1})
                           .a("h", {224, 0, 0, 1})
                           .a("h", {255, 255, 255, 255})
                           .aaaa("h", loopback6)
                           .aaaa("h", mapped)
                           .aaaa("h", multicast6)
                           .srv("s", 17602)
                           .bytes();
                   },
                   "192.0.2.7", "fd00::5", 17602, "", true},
        PacketCase{"aaaa_of_four_bytes_ignored",
                   [] {
                       // A four-byte AAAA is skipped, leaving no address at all.
                       return MdnsPacketBuilder()
                           .header(0, 2)
                           .record("h", 28, {0xfd, 0, 0, 1})
                           .srv("s", 17602)
                           .bytes();
                   },
                   "", "", 17602, "", false},
        PacketCase{"rdlength_ffff_not_read",
                   [] {
                       // An RDLENGTH of 0xFFFF runs past the packet, so that TXT is not read and
                       // the key stays empty while the A and SRV before it count.
                       return MdnsPacketBuilder()
                           .header(0, 3)
                           .a("h", {192, 0, 2, 7})
                           .srv("s", 17602)
                           .name("t")
                           .fields(16, 0xFFFF)
                           .raw({4, 'E', 'V', 'I', 'L'})
                           .bytes();
                   },
                   "192.0.2.7", "", 17602, "", true},
        PacketCase{"record_fields_cut_short",
                   [] {
                       // The SRV's fixed fields stop after its type, so the port stays 0 while the
                       // earlier A is kept.
                       MdnsPacketBuilder b;
                       b.header(0, 2).a("h", {192, 0, 2, 7}).name("s").u16(33);
                       return b.bytes();
                   },
                   "192.0.2.7", "", 0, "", false},
        PacketCase{"header_only", [] { return MdnsPacketBuilder().header(0, 5, 5, 5).bytes(); }, "",
                   "", 0, "", false},
        PacketCase{"shorter_than_a_header", [] { return Bytes{0, 0, 0, 0, 0, 0, 0, 1}; }, "", "", 0,
                   "", false},
        PacketCase{"empty", [] { return Bytes{}; }, "", "", 0, "", false}),
    [](const ::testing::TestParamInfo<PacketCase>& info) { return info.param.what; });

TEST(MdnsPacketAddress, TheLinkBroadcastAddressIsNeverTaken) {
    const Bytes packet = MdnsPacketBuilder()
                             .header(0, 3)
                             .a("h", {10, 231, 7, 1})
                             .a("h", {10, 231, 7, 255})
                             .srv("s", 17602)
                             .bytes();
    MdnsFoundServer found;
    ASSERT_TRUE(parseMdnsPacket(packet.data(), packet.size(), found, {0x0AE707FF}));
    EXPECT_STREQ(found.ipv4Text, "10.231.7.1");
    // Without the list the later A wins as it does for any address.
    ASSERT_TRUE(parseMdnsPacket(packet.data(), packet.size(), found));
    EXPECT_STREQ(found.ipv4Text, "10.231.7.255") << "another link's broadcast is an address";
}

TEST(MdnsPacketHeader, OnlyStandardResponsesWithoutErrorCount) {
    const auto withFlags = [](uint16_t flags) {
        return MdnsPacketBuilder().header(0, 0).flags(flags).bytes();
    };
    // 0x8400 and 0x8000 both pass: the response bit is set and opcode and RCODE are zero, whatever
    // the authoritative bit.
    EXPECT_TRUE(isMdnsResponse(withFlags(0x8400).data(), 12));
    EXPECT_TRUE(isMdnsResponse(withFlags(0x8000).data(), 12));
    EXPECT_FALSE(isMdnsResponse(withFlags(0x0000).data(), 12));  // a query
    EXPECT_FALSE(isMdnsResponse(withFlags(0x0400).data(), 12));
    EXPECT_FALSE(isMdnsResponse(withFlags(0x8800).data(), 12));  // OPCODE 1
    EXPECT_FALSE(isMdnsResponse(withFlags(0x8403).data(), 12));  // RCODE 3
    // Eleven bytes are shorter than a header, even with valid flags.
    EXPECT_FALSE(isMdnsResponse(withFlags(0x8400).data(), 11));
    EXPECT_FALSE(isMdnsResponse(nullptr, 12));
}

TEST(MdnsPacketAddress, PrefersIpv6OnlyWhenAskedOrWhenItIsTheOnlyOne) {
    MdnsFoundServer found;
    // clear() first, since chooseAddress reads both address texts.
    found.clear();
    std::strcpy(found.ipv6Text, "fd00::5");
    // With only an IPv6 address it is chosen even when IPv4 is preferred.
    EXPECT_EQ(found.chooseAddress(false), "fd00::5");
    std::strcpy(found.ipv4Text, "192.0.2.7");
    EXPECT_EQ(found.chooseAddress(false), "192.0.2.7");
    EXPECT_EQ(found.chooseAddress(true), "fd00::5");
    found.ipv6Text[0] = '\0';
    EXPECT_EQ(found.chooseAddress(true), "192.0.2.7");
}

}  // namespace
}  // namespace kt
