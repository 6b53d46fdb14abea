// Strict UTF-8 for texts from outside: what is UTF-8, what each run that is not becomes, and where
// a long text may be cut.
#include "foundation/utf8_text.h"

#include <gtest/gtest.h>

#include <string>

namespace kt {
namespace {

// Bytes, whether the strict check accepts them, and the text decodeUtf8Replacing must give; when
// valid, that text is also what the strict decode must produce.
struct Row {
    const char* name;
    std::string bytes;
    bool valid;
    std::wstring replaced;  // decodeUtf8Replacing
};

// The rows build their expected text from this one replacement character.
const std::wstring R(1, kReplacementCharacter);

// Runs that are wrong from their first byte get one replacement per byte, while a correct start
// cut short becomes a single one, e.g. truncated_at_the_end gives "a" and one replacement for its
// two bytes.
const Row kRows[] = {
    {"ascii", "abc", true, L"abc"},
    {"empty", "", true, L""},
    {"nul_is_a_character", std::string("a\0b", 3), true, std::wstring(L"a\0b", 3)},
    {"two_three_four_bytes", "\xC3\xA9\xE4\xBD\xA0\xF0\x9F\x98\x80", true,
     L"\u00E9\u4F60\U0001F600"},
    {"highest_code_point", "\xF4\x8F\xBF\xBF", true, L"\U0010FFFF"},
    {"above_u10ffff_from_a_lenient_reader", "x\xF4\xAB\xAC\xAEy", false,
     L"x" + R + R + R + R + L"y"},
    {"f4_90_is_above_u10ffff", "\xF4\x90\x80\x80", false, R + R + R + R},
    {"encoded_surrogate", "\xED\xA0\x80", false, R + R + R},
    {"overlong_two_bytes", "\xC0\xAF", false, R + R},
    {"overlong_three_bytes", "\xE0\x80\xAF", false, R + R + R},
    {"overlong_four_bytes", "\xF0\x80\x80\xAF", false, R + R + R + R},
    {"lead_f5_and_ff", "\xF5\xFF", false, R + R},
    {"lone_continuation", "a\x80z", false, L"a" + R + L"z"},
    {"truncated_at_the_end", "a\xE4\xBD", false, L"a" + R},
    {"truncated_before_ascii",
     "\xF0\x9F\x98"
     "A",
     false, R + L"A"},
};

class Utf8Rows : public ::testing::TestWithParam<Row> {};

TEST_P(Utf8Rows, StrictAndReplacing) {
    const Row& row = GetParam();
    EXPECT_EQ(isStrictUtf8(row.bytes.data(), row.bytes.size()), row.valid);
    // Starts non-empty, so the row shows a failed strict decode leaves its output unchanged.
    wxString strict = "untouched";
    EXPECT_EQ(decodeStrictUtf8(row.bytes.data(), row.bytes.size(), strict), row.valid);
    EXPECT_EQ(strict.ToStdWstring(), row.valid ? row.replaced : L"untouched");
    const wxString replaced = decodeUtf8Replacing(row.bytes.data(), row.bytes.size());
    EXPECT_EQ(replaced.ToStdWstring(), row.replaced);
    // Whatever the input, the replacing decode yields only text that can be encoded.
    EXPECT_TRUE(isEncodableText(replaced));
}

// The row's name becomes the test's parameter name in reports.
INSTANTIATE_TEST_SUITE_P(Table, Utf8Rows, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Utf8Text, UnencodableCharactersAreFoundAndReplaced) {
    // A value above the code point range and a lone surrogate fit in a wxString, yet neither can
    // be encoded.
    const wxString above(std::wstring{L'a', static_cast<wchar_t>(0x12BB2E), L'b'});
    const wxString surrogate(std::wstring{static_cast<wchar_t>(0xD800)});
    EXPECT_FALSE(isEncodableText(above));
    EXPECT_FALSE(isEncodableText(surrogate));
    EXPECT_TRUE(isEncodableText(wxString(L"caf\u00E9 \U0001F600")));
    EXPECT_EQ(withUnencodableReplaced(above).ToStdWstring(), L"a" + R + L"b");
    EXPECT_EQ(withUnencodableReplaced(surrogate).ToStdWstring(), R);
}

TEST(Utf8Text, PrefixNeverEndsInsideACharacter) {
    const std::string text = "ab\xE4\xBD\xA0\xF0\x9F\x98\x80z";  // a b (3 bytes) (4 bytes) z
    // Pairs of limit and expected cut. A limit of 3 or 4 falls inside the 3-byte character at
    // offset 2, so the cut goes back to 2; 5 ends it exactly; 6 to 8 fall inside the 4-byte
    // character, giving 5; any limit at or above the size gives the whole text.
    const std::pair<size_t, size_t> rows[] = {
        {100, text.size()},
        {text.size(), text.size()},
        {2, 2},
        {3, 2},
        {4, 2},
        {5, 5},
        {6, 5},
        {8, 5},
        {9, 9},
        {0, 0},
    };
    for (const auto& [limit, expected] : rows) {
        EXPECT_EQ(utf8PrefixWithin(text.data(), text.size(), limit), expected) << limit;
    }
    // Continuation bytes only: nothing to cut before, the cut stays at the limit.
    const std::string runs(10, '\x80');
    EXPECT_EQ(utf8PrefixWithin(runs.data(), runs.size(), 5), 5u);
}

}  // namespace
}  // namespace kt
