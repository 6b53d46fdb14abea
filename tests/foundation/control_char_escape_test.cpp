// Control characters in texts from outside, shown as escapes; everything else as it is.
#include <gtest/gtest.h>

#include <string>

#include "foundation/control_char_escape.h"

namespace kt {
namespace {

// Each row pairs a UTF-8 input with the exact text the escaper must return. Rows whose output
// equals their input are cases with no control characters.
struct EscapeRow {
    const char* name;
    std::string in;  // UTF-8
    std::string out;
};

// The control-character row is built with an explicit length of 8, so its leading NUL byte is kept
// instead of ending the literal.
const EscapeRow kRows[] = {
    {"plain", "Hub 2 (west)", "Hub 2 (west)"},
    {"empty", "", ""},
    {"line_ends_and_tab", "a\nb\rc\td", "a\\nb\\rc\\td"},
    {"forged_record", "x\n2026-01-01 00:00:00 ERROR :forged",
     "x\\n2026-01-01 00:00:00 ERROR :forged"},
    {"other_c0_and_del", std::string("\x00\x01\x1b[0m\x1f\x7f", 8), "\\x00\\x01\\x1B[0m\\x1F\\x7F"},
    {"utf8_kept",
     "K\xc3\xbc"
     "che \xe2\x82\xac \xf0\x9f\x94\x8c",
     "K\xc3\xbc"
     "che \xe2\x82\xac \xf0\x9f\x94\x8c"},
    {"backslash_kept", "C:\\dir", "C:\\dir"},
};

TEST(ControlCharEscape, ControlCharactersShowAsEscapesAndNothingElseChanges) {
    for (const EscapeRow& row : kRows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(escapeControlCharacters(row.in), row.out);
        // The same bytes also go through the wxString overload, decoded from UTF-8 and encoded
        // back, so both overloads must give identical results.
        const wxString text = wxString::FromUTF8(row.in.data(), row.in.size());
        EXPECT_EQ(escapeControlCharacters(text).utf8_string(), row.out);
        // hasControlCharacters must be true exactly when escaping changes the text. The backslash
        // row shows that a lone backslash is neither escaped nor counted.
        EXPECT_EQ(hasControlCharacters(text), row.in != row.out);
    }
}

}  // namespace
}  // namespace kt
