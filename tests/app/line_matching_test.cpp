/*
 * Checks matchLines, which returns the (before, after) index pairs of lines kept unchanged, rising
 * on both sides: first against a table of small cases, then with a bound of 10 on differences
 * given as its third argument.
 */
#include "app/line_matching.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kt {
namespace {

using Lines = std::vector<std::wstring>;
using Pairs = std::vector<std::pair<size_t, size_t>>;

struct MatchCase {
    const char* name;
    Lines before;
    Lines after;
    Pairs kept;
};

// In the inserted case the before list's last blank line, index 3, pairs with after index 4, past
// the new "C=3".
const std::vector<MatchCase> kCases = {
    {"same", {L"a", L"b"}, {L"a", L"b"}, {{0, 0}, {1, 1}}},
    {"one changed in the middle", {L"a", L"b", L"c"}, {L"a", L"x", L"c"}, {{0, 0}, {2, 2}}},
    {"inserted where an equal line follows",
     {L"[G]", L"", L"A=1", L""},
     {L"[G]", L"", L"A=1", L"C=3", L""},
     {{0, 0}, {1, 1}, {2, 2}, {3, 4}}},
    {"a group removed between two",
     {L"[A]", L"x", L"[B]", L"y", L"[C]", L"z"},
     {L"[A]", L"x", L"[C]", L"z"},
     {{0, 0}, {1, 1}, {4, 2}, {5, 3}}},
    {"changes apart from each other",
     {L"a", L"b", L"c", L"d", L"e"},
     {L"a", L"B", L"c", L"D", L"e"},
     {{0, 0}, {2, 2}, {4, 4}}},
    {"all new", {L"a"}, {L"b", L"c"}, {}},
    {"from nothing", {}, {L"a"}, {}},
    {"to nothing", {L"a"}, {}, {}},
};

TEST(LineMatching, KeepsALongestCommonRun) {
    for (const MatchCase& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(matchLines(c.before, c.after), c.kept);
    }
}

// Past the bound on differences, the lines between the common start and end are left unmatched,
// and the work stays small.
TEST(LineMatching, TooManyDifferencesMatchOnlyTheCommonStartAndEnd) {
    // Head, then 50 pairs of a changed line and an equal one, then tail: 102 lines on each side.
    // With the bound of 10 only head and the common end, "same49" and the tail, match; without it
    // all 52 equal lines pair.
    Lines before{L"head"};
    Lines after{L"head"};
    for (int i = 0; i < 50; ++i) {
        before.push_back(L"old" + std::to_wstring(i));
        before.push_back(L"same" + std::to_wstring(i));
        after.push_back(L"new" + std::to_wstring(i));
        after.push_back(L"same" + std::to_wstring(i));
    }
    before.push_back(L"tail");
    after.push_back(L"tail");
    EXPECT_EQ(matchLines(before, after, 10), (Pairs{{0, 0}, {100, 100}, {101, 101}}));
    EXPECT_EQ(matchLines(before, after).size(), 52u);
}

}  // namespace
}  // namespace kt
