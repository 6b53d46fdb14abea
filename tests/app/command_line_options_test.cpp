#include "app/command_line_options.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <wx/filename.h>

#include <vector>

namespace kt {
namespace {

struct ParseResult {
    int status = 0;  // wxCmdLineParser::Parse: -1 help, 0 accepted, > 0 refused
    CommandLineOptions options;
};

ParseResult parse(const std::vector<const char*>& args, bool isAndroid = false) {
    std::vector<char*> argv{const_cast<char*>("ktclient")};
    for (const char* a : args) {
        argv.push_back(const_cast<char*>(a));
    }
    wxCmdLineParser parser(static_cast<int>(argv.size()), argv.data());
    describeOptions(parser);
    ParseResult result;
    result.status = parser.Parse(false);
    if (result.status == 0) {
        result.options = storeOptions(parser, isAndroid);
    }
    return result;
}

wxString cwd() {
    return wxFileName::GetCwd();
}

TEST(CommandLineOptions, Defaults) {
    const ParseResult r = parse({});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.options.logTarget, "OSEventLog");
    EXPECT_TRUE(r.options.autoFindDefault);
    EXPECT_FALSE(r.options.daemonMode);
    EXPECT_FALSE(r.options.adminMode);
    EXPECT_FALSE(r.options.preferIPv6);
    EXPECT_FALSE(r.options.traceMessages);
    EXPECT_TRUE(r.options.configPath.empty());
    EXPECT_TRUE(r.options.controlCommand.empty());
    EXPECT_TRUE(r.options.languageOption.empty());
}

struct OptionCase {
    std::vector<const char*> args;
    bool (*check)(const CommandLineOptions&);
};

class EachOption : public ::testing::TestWithParam<OptionCase> {};

TEST_P(EachOption, StoresItsValue) {
    const ParseResult r = parse(GetParam().args);
    ASSERT_EQ(r.status, 0);
    EXPECT_TRUE(GetParam().check(r.options));
}

INSTANTIATE_TEST_SUITE_P(
    Table, EachOption,
    ::testing::Values(
        OptionCase{{"-q", "fr-fr"},
                   [](const CommandLineOptions& o) { return o.languageOption == "FR-FR"; }},
        OptionCase{{"--language=xx-yy"},
                   [](const CommandLineOptions& o) { return o.languageOption == "XX-YY"; }},
        OptionCase{{"-c", "/etc/k.ini"},
                   [](const CommandLineOptions& o) { return o.configPath == "/etc/k.ini"; }},
        OptionCase{{"-c", "sub/../k.ini"},
                   [](const CommandLineOptions& o) { return o.configPath == cwd() + "/k.ini"; }},
        OptionCase{{"-a"}, [](const CommandLineOptions& o) { return o.adminMode; }},
        OptionCase{
            {"-t", "USE h.7,pass word"},
            [](const CommandLineOptions& o) { return o.controlCommand == "USE h.7,pass word"; }},
        OptionCase{{"--control=LIST"},
                   [](const CommandLineOptions& o) { return o.controlCommand == "LIST"; }},
        OptionCase{{"-p"}, [](const CommandLineOptions& o) { return o.preferIPv6; }},
        OptionCase{{"-e"}, [](const CommandLineOptions& o) { return !o.autoFindDefault; }},
        OptionCase{
            {"-r", "out.txt"},
            [](const CommandLineOptions& o) { return o.redirectFile == cwd() + "/out.txt"; }},
        OptionCase{{"-l", "k.log"},
                   [](const CommandLineOptions& o) { return o.logTarget == cwd() + "/k.log"; }},
        OptionCase{{"-l", ""}, [](const CommandLineOptions& o) { return o.logTarget.empty(); }},
        OptionCase{{"-l", "OSEventLog"},
                   [](const CommandLineOptions& o) { return o.logTarget == "OSEventLog"; }},
        OptionCase{{"-m"}, [](const CommandLineOptions& o) { return o.traceMessages; }},
        OptionCase{{"-n"}, [](const CommandLineOptions& o) { return o.daemonMode; }}));

TEST(CommandLineOptions, AndroidDefaultConfig) {
    EXPECT_EQ(parse({}, true).options.configPath, "/data/data/ktclient.ini");
    EXPECT_EQ(parse({"-c", "/x.ini"}, true).options.configPath, "/x.ini");
}

struct StatusCase {
    std::vector<const char*> args;
    int expected;  // -1 help, 0 accepted, 1 refused
};

class ParseStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ParseStatus, HelpAcceptOrRefuse) {
    const int status = parse(GetParam().args).status;
    EXPECT_EQ(status > 0 ? 1 : status, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, ParseStatus,
                         ::testing::Values(StatusCase{{"-h"}, -1}, StatusCase{{"--help", "-n"}, -1},
                                           StatusCase{{"-x"}, 1}, StatusCase{{"-t"}, 1},
                                           StatusCase{{"/t", "LIST"}, 1},
                                           StatusCase{{"positional"}, 1},
                                           StatusCase{{"--verbose"}, 1},
                                           StatusCase{{"-n", "-e", "-m", "-a", "-p"}, 0}));

TEST(CommandLineOptions, LogoLine) {
    EXPECT_EQ(usageLogo(), "Ostravine 5.4.9, Ostravine");
}

}  // namespace
}  // namespace kt
