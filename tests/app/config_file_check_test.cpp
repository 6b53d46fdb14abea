// What is reported of configuration files the framework reads only in part: one row per kind of
// problem, with the global file read before the local one as the framework does.
#include "app/config_file_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace kt {
namespace {

struct Row {
    const char* name;
    std::string global;  // empty: no global file
    std::string local;
    // Each expected entry starts with E or W for error or warning; the marks are replaced by
    // "Configuration file " plus the path written in the test.
    std::vector<std::string> expected;  // "E|W <text>", {G} and {L} standing for the file names
};

// A line without an unescaped '=' is an error, because a backslash before '=' makes it part of the
// name. Group names compare without regard to case, so a repeated group is a warning pointing to
// its first line. A local value overriding a global one is not reported, but one the global file
// fixes with '!' is. All lines with bytes that are not UTF-8 share one warning. A leading UTF-8
// mark is accepted, "\r\n", "\r" and "\n" all end lines, and a last line with no line end is still
// checked. Quoted text is cut to 60 characters plus "...".
const Row kRows[] = {
    {"clean_files", "[General]\nA=1\n", "; comment\n# comment\n\n[General]\nB = 2\n\\=x=3\n", {}},
    {"no_equals_sign",
     "",
     "[General]\nword\n  spaced word\n",
     {"E {L}, line 2: \"word\" has no '=' (an entry is NAME=VALUE); the line is ignored",
      "E {L}, line 3: \"spaced word\" has no '=' (an entry is NAME=VALUE); the line is ignored"}},
    {"escaped_equals_sign_is_part_of_the_name",
     "",
     "a\\=b\n",
     {"E {L}, line 1: \"a\\=b\" has no '=' (an entry is NAME=VALUE); the line is ignored"}},
    {"no_name",
     "",
     "= value\n  =\n",
     {"E {L}, line 1: an entry has no name before its '='; the line is ignored",
      "E {L}, line 2: an entry has no name before its '='; the line is ignored"}},
    {"unclosed_group_header",
     "",
     "[General\n[A\\]\n",
     {"E {L}, line 1: the group header \"[General\" has no closing ']'; the line is ignored, so "
      "the entries after it stay in the group before it",
      "E {L}, line 2: the group header \"[A\\]\" has no closing ']'; the line is ignored, so the "
      "entries after it stay in the group before it"}},
    {"text_after_group_header",
     "",
     "[A] ; fine\n[B]]\n[C] x\n",
     {"W {L}, line 2: \"]\" after the group header is ignored",
      "W {L}, line 3: \"x\" after the group header is ignored"}},
    {"group_again_in_any_case",
     "[A]\nx=1\n",
     "[A]\n[B/C]\n[b/c]\n[a]\n",
     {"W {L}, line 3: the group [b/c] appears again (first at line 2); its entries are read as "
      "part of the first",
      "W {L}, line 4: the group [a] appears again (first at line 1); its entries are read as part "
      "of the first"}},
    {"group_above_the_top",
     "",
     "[../A/./B/../C]\n",
     {"W {L}, line 1: the group [../A/./B/../C] climbs above the top with \"..\"; it is read as "
      "[A/C]"}},
    {"entry_again_in_one_file",
     "",
     "x=1\n[A]\nK=1\nk=2\n[a]\nK=3\n",
     {"W {L}, line 4: \"k\" in [A] is set again (first at line 3); the last value counts",
      "W {L}, line 5: the group [a] appears again (first at line 2); its entries are read as part "
      "of the first",
      "W {L}, line 6: \"K\" in [a] is set again (first at line 3); the last value counts"}},
    {"local_entry_overrides_global_quietly",
     "[A]\nK=1\nK=2\n",
     "[A]\nK=3\nK=4\n",
     {"W {G}, line 3: \"K\" in [A] is set again (first at line 2); the last value counts",
      "W {L}, line 3: \"K\" in [A] is set again (first at line 2); the last value counts"}},
    {"global_fixes_an_entry",
     "[A]\n!K=1\n",
     "[A]\nK=2\n",
     {"W {L}, line 2: \"K\" in [A] is fixed by the global file; this value is ignored"}},
    {"bytes_that_only_look_like_utf8",
     "",
     "a=x\xF4\xAB\xAC\xAEy\nb=ok\nc=\xED\xA0\x80\n",
     {"W {L}, lines 1 and 3: bytes that are not UTF-8; these lines are read as ISO-8859-1 and "
      "written back as they are"}},
    {"lines_of_another_encoding",
     "",
     "a=caf\xC3\xA9\nb=\xFF\nc=\xFE\n",
     {"W {L}, lines 2 and 3: bytes that are not UTF-8; these lines are read as ISO-8859-1 and "
      "written back as they are"}},
    {"utf8_with_byte_order_mark",
     "",
     "\xEF\xBB\xBF[A]\nb=caf\xC3\xA9\nc\n",
     {"E {L}, line 3: \"c\" has no '=' (an entry is NAME=VALUE); the line is ignored"}},
    {"line_ends_of_every_kind",
     "",
     "a=1\r\nb\rc=3\nd",
     {"E {L}, line 2: \"b\" has no '=' (an entry is NAME=VALUE); the line is ignored",
      "E {L}, line 4: \"d\" has no '=' (an entry is NAME=VALUE); the line is ignored"}},
    {"long_lines_are_quoted_short",
     "",
     std::string(100, 'w') + "\n",
     {"E {L}, line 1: \"" + std::string(60, 'w') +
      "...\" has no '=' (an entry is NAME=VALUE); the line is ignored"}},
};

// Each test gets its own fresh directory, removed in TearDown, so the files of one row never meet
// another's.
class ConfigFileCheck : public ::testing::TestWithParam<Row> {
  protected:
    void SetUp() override {
        char pattern[] = "/var/tmp/ktcl-check-XXXXXX";
        dir_ = ::mkdtemp(pattern);
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    std::string write(const char* name, const std::string& text) {
        const std::string path = dir_ + "/" + name;
        // Written in binary so the row's line ends and bytes reach the file exactly.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    std::string dir_;
};

// Only the first occurrence of each mark is replaced, which suffices because every expected line
// names a single file once.
std::string replaced(std::string text, const std::string& global, const std::string& local) {
    for (const auto& [mark, path] : {std::pair<std::string, std::string>{"{G}", global},
                                     std::pair<std::string, std::string>{"{L}", local}}) {
        const size_t at = text.find(mark);
        if (at != std::string::npos) {
            text.replace(at, mark.size(), "Configuration file " + path);
        }
    }
    return text;
}

TEST_P(ConfigFileCheck, ReportsEachProblemWithItsFileAndLine) {
    const Row& row = GetParam();
    // An empty global text means no global file, and an empty path is passed in its place.
    const std::string global = row.global.empty() ? "" : write("global.ini", row.global);
    const std::string local = write("local.ini", row.local);
    std::vector<std::string> got;
    // Problems come global file first, then by line within each file, as the rows expect.
    for (const ConfigFileProblem& problem : configFileProblems(global, local)) {
        got.push_back(
            std::string(problem.severity == ConfigFileProblem::Severity::Error ? "E " : "W ") +
            problem.text.utf8_string());
    }
    std::vector<std::string> expected;
    for (const std::string& line : row.expected) {
        expected.push_back(replaced(line, global, local));
    }
    EXPECT_EQ(got, expected);
}

INSTANTIATE_TEST_SUITE_P(Table, ConfigFileCheck, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

using ConfigFileCheckCounts = ConfigFileCheck;

// Missing files yield no problems. Of 25 bad lines, the first 20 are listed and a 21st entry
// counts the remaining 5, so the list is capped at 21 entries.
TEST_F(ConfigFileCheckCounts, MissingFilesHaveNoProblemsAndManyAreCounted) {
    EXPECT_TRUE(configFileProblems(dir_ + "/none.ini", dir_ + "/missing.ini").empty());
    std::string many;
    for (int i = 0; i < 25; ++i) {
        many += "x\n";
    }
    const std::string local = write("many.ini", many);
    const std::vector<ConfigFileProblem> problems = configFileProblems("", local);
    ASSERT_EQ(problems.size(), 21u);
    EXPECT_EQ(problems[19].text.utf8_string(),
              "Configuration file " + local +
                  ", line 20: \"x\" has no '=' (an entry is NAME=VALUE); the line is ignored");
    EXPECT_EQ(problems[20].text.utf8_string(),
              "Configuration file " + local + ": 5 more problems not listed");
}

}  // namespace
}  // namespace kt
