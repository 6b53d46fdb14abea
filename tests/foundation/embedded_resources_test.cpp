/*
 * Checks that a named text resource built into the program comes back whole and decoded as UTF-8.
 * Any name other than the exact one yields empty text, never a near match.
 */
#include "foundation/embedded_resources.h"

#include <gtest/gtest.h>

namespace kt {
namespace {

TEST(EmbeddedResources, LanguageTableIsCarriedWhole) {
    const wxString text = getEmbeddedResource("language.txt");
    ASSERT_FALSE(text.empty());
    EXPECT_TRUE(text.StartsWith("EN-US\n"));
    EXPECT_TRUE(text.EndsWith("\n"));
}

TEST(EmbeddedResources, LanguageTableIsDecodedAsUtf8) {
    // A Latin-1 or locale decoding would turn each of these characters into several.
    const wxString text = getEmbeddedResource("language.txt");
    // Both searched strings contain non-ASCII characters, and each ends in a line feed, so every
    // match is a whole entry decoded correctly.
    EXPECT_NE(text.find(wxString::FromUTF8(u8"=您无权访问此设备。\n")), wxString::npos);
    EXPECT_NE(text.find(wxString::FromUTF8(u8"=Schließen\n")), wxString::npos);
}

class UnknownResourceName : public ::testing::TestWithParam<const char*> {};

TEST_P(UnknownResourceName, YieldsEmptyText) {
    EXPECT_TRUE(getEmbeddedResource(wxString::FromUTF8(GetParam())).empty());
}

// Each name differs from the real one only by case, extension, whitespace, a path prefix or a
// trailing newline. All must miss.
INSTANTIATE_TEST_SUITE_P(EmbeddedResources, UnknownResourceName,
                         ::testing::Values("Language.txt", "", "LANGUAGE.TXT", "language",
                                           "language.txt ", "./language.txt", "language.txt\n"));

}  // namespace
}  // namespace kt
