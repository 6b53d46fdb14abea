// Keys are compared like with like: an address only with connections at that address, a serial
// only with serials; a serial never takes a manual entry or a server connecting back for another.
#include "link/lookup_key_match.h"

#include <gtest/gtest.h>

#include "case_name.h"

namespace kt {
namespace {

using Kind = LookupKeyKind;
using Match = ServerMatch;

// `title` both labels a failed check and names the instantiated test through caseName.
struct KeyCase {
    const char* title;
    ReportedServer reported;
    KnownServer known;
    // The expected result of comparing the reported server with the known one.
    Match match;
};

class LookupKeyMatch : public ::testing::TestWithParam<KeyCase> {};

// Each table row runs as a separate test.
TEST_P(LookupKeyMatch, ComparesLikeWithLike) {
    const KeyCase& c = GetParam();
    EXPECT_EQ(matchReportedServer(c.reported, c.known), c.match) << c.title;
}

// A connection made for the manual entry "nas:17602", one from a server that connected back from
// 127.0.5.1, and one for a multicast DNS answer keyed "SER-1": before and after login.
const KnownServer kManual{Kind::manualEntry, "nas:17602", "nas", 17602, false, ""};
// The same manual entry after login, with "SER-9" as its hello serial. A serial report of "SER-9"
// from another address matches it by serial.
const KnownServer kManualIn{Kind::manualEntry, "nas:17602", "nas", 17602, true, "SER-9"};
// The port here is 40001, while the matching connect-back report uses 40100, so ports are not
// compared for connect-back addresses.
const KnownServer kBack{Kind::connectBack, "127.0.5.1", "127.0.5.1", 40001, false, ""};
// The same address after login no longer matches a connect-back report, even though the address is
// identical.
const KnownServer kBackIn{Kind::connectBack, "127.0.5.1", "127.0.5.1", 40001, true, "SER-5"};
// Before login, this matches a serial report of "SER-1" from any address, and a report of another
// serial at its own address 10.0.0.1.
const KnownServer kMdns{Kind::serial, "SER-1", "10.0.0.1", 17602, false, ""};
// Logged in, this matches by its hello serial "SER-1". The same serial in lower case matches
// nothing, whereas manual hosts match in any case.
const KnownServer kMdnsIn{Kind::serial, "SER-1", "10.0.0.1", 17602, true, "SER-1"};
// Servers that logged in claiming others' keys as their serials.
const KnownServer kClaimsAddress{Kind::connectBack, "127.0.9.9", "127.0.9.9", 40002, true,
                                 "127.0.5.1"};
// The claimed serial equals a manual entry's key, and the manual report with that key still
// matches nothing.
const KnownServer kClaimsEntry{Kind::connectBack, "127.0.9.9", "127.0.9.9", 40002, true,
                               "127.0.0.1:17602"};
// A serial report of "SER-1" matches this connect-back connection at a different address, by its
// claimed serial.
const KnownServer kClaimsSerial{Kind::connectBack, "127.0.9.9", "127.0.9.9", 40002, true, "SER-1"};

// Each row's title is turned into the name of its instantiated test.
INSTANTIATE_TEST_SUITE_P(
    Table, LookupKeyMatch,
    ::testing::Values(
        KeyCase{"manual: the same host, any case, and port",
                {Kind::manualEntry, "NAS:17602", "NAS", 17602},
                kManual,
                Match::address},
        KeyCase{"manual: another port",
                {Kind::manualEntry, "nas:17603", "nas", 17603},
                kManual,
                Match::none},
        KeyCase{"manual: never because of a serial",
                {Kind::manualEntry, "127.0.0.1:17602", "127.0.0.1", 17602},
                kClaimsEntry,
                Match::none},
        KeyCase{"manual: its own entry's connection, logged in",
                {Kind::manualEntry, "nas:17602", "nas", 17602},
                kManualIn,
                Match::address},
        KeyCase{"connect-back: the same address before login",
                {Kind::connectBack, "127.0.5.1", "127.0.5.1", 40100},
                kBack,
                Match::address},
        KeyCase{"connect-back: the same address after login (another server behind it)",
                {Kind::connectBack, "127.0.5.1", "127.0.5.1", 40100},
                kBackIn,
                Match::none},
        KeyCase{"connect-back: never because of a serial",
                {Kind::connectBack, "127.0.5.1", "127.0.5.1", 40100},
                kClaimsAddress,
                Match::none},
        KeyCase{"connect-back: a manual entry's initial key is not an address of its kind",
                {Kind::connectBack, "nas:17602", "nas:17602", 40100},
                kManual,
                Match::none},
        KeyCase{"serial: the serial of a hello",
                {Kind::serial, "SER-9", "10.0.0.9", 17602},
                kManualIn,
                Match::serial},
        KeyCase{"serial: another answer's key before login",
                {Kind::serial, "SER-1", "fd00::1", 17602},
                kMdns,
                Match::serial},
        KeyCase{"serial: the same answer's address",
                {Kind::serial, "SER-2", "10.0.0.1", 17602},
                kMdns,
                Match::address},
        KeyCase{"serial: its hello serial once logged in",
                {Kind::serial, "SER-1", "fd00::1", 17602},
                kMdnsIn,
                Match::serial},
        KeyCase{
            "serial: exact case", {Kind::serial, "ser-1", "fd00::1", 17602}, kMdnsIn, Match::none},
        KeyCase{"serial: not an address key before login",
                {Kind::serial, "127.0.5.1", "10.0.0.7", 17602},
                kBack,
                Match::none},
        KeyCase{"serial: not a manual entry before login",
                {Kind::serial, "nas:17602", "10.0.0.7", 17602},
                kManual,
                Match::none},
        KeyCase{"serial: a server claiming it shows as at another address",
                {Kind::serial, "SER-1", "10.0.0.1", 17602},
                kClaimsSerial,
                Match::serial},
        KeyCase{"serial: the empty key before any hello",
                {Kind::serial, "", "10.0.0.2", 17602},
                {Kind::serial, "", "10.0.0.3", 17602, false, ""},
                Match::serial}),
    [](const ::testing::TestParamInfo<KeyCase>& info) { return test::caseName(info.param.title); });

}  // namespace
}  // namespace kt
