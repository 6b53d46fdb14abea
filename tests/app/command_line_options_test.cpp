/*
 * Checks how the client's command line becomes CommandLineOptions: parse() prepends a program
 * name, hands the arguments through CommandLineBytes to a wxCmdLineParser set up by
 * describeOptions, and calls storeOptions only when Parse accepts them. The tests cover the
 * defaults, each option's stored value, the help, accept or refuse status, and the control command
 * and paths keeping their exact bytes. They also check that takeArguments blanks the password of a
 * USE command in the process's own arguments while the parser still receives the command as given.
 */
#include "app/command_line_options.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <wx/filename.h>

#include <string>
#include <vector>

#include "app/command_line_bytes.h"

namespace kt {
namespace {

struct ParseResult {
    int status = 0;  // wxCmdLineParser::Parse: -1 help, 0 accepted, > 0 refused
    CommandLineOptions options;
};

// A status of 0 becomes 1 when storeOptions refuses the values, so callers see a refusal by the
// parser and by storeOptions alike; the problem text is dropped.
ParseResult parse(const std::vector<const char*>& args, bool isAndroid = false) {
    std::vector<char*> argv{const_cast<char*>("ktclient")};
    for (const char* a : args) {
        argv.push_back(const_cast<char*>(a));
    }
    CommandLineBytes bytes(std::vector<std::string>(argv.begin(), argv.end()));
    wxCmdLineParser parser(bytes.count(), bytes.wide());
    describeOptions(parser);
    ParseResult result;
    result.status = parser.Parse(false);
    wxString problem;
    if (result.status == 0 && !storeOptions(parser, isAndroid, result.options, problem)) {
        result.status = 1;
    }
    return result;
}

// Relative paths are stored made absolute against the current directory, so the expected values
// are built from it.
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
    EXPECT_FALSE(r.options.controlGiven);
    EXPECT_TRUE(r.options.controlCommand.empty());
    EXPECT_TRUE(r.options.languageOption.empty());
}

// The command keeps its bytes whatever the locale: UTF-8 stays UTF-8, bytes that are not stay as
// they are (the command mode refuses them), and an empty command is still a command.
TEST(CommandLineOptions, CommandKeepsItsBytes) {
    // The rows are a UTF-8 command, one holding a lone 0xE9 byte that is not UTF-8, and an empty
    // command. Each is given after both the short and the long option, and must come back byte for
    // byte with controlGiven set.
    for (const char* command :
         {"CONFIG_WRITE_STRING,/Other/U,caf\xC3\xA9", "CONFIG_WRITE_STRING,/Other/U,caf\xE9", ""}) {
        SCOPED_TRACE(command);
        for (const std::vector<const char*>& args :
             {std::vector<const char*>{"-t", command},
              std::vector<const char*>{"--control", command}}) {
            const ParseResult r = parse(args);
            ASSERT_EQ(r.status, 0);
            EXPECT_TRUE(r.options.controlGiven);
            EXPECT_EQ(r.options.controlCommand, command);
        }
    }
    // In the "=" form the option and its value share one argument; the value still keeps its
    // non-UTF-8 byte.
    const std::string joined = std::string("--control=") + "USE,h.1,p\xE4ss";
    EXPECT_EQ(parse({joined.c_str()}).options.controlCommand, "USE,h.1,p\xE4ss");
}

// A path names the very bytes given, or is refused: never a name of other bytes.
TEST(CommandLineOptions, PathsKeepTheirBytesOrAreRefused) {
    // UTF-8 paths are stored with their bytes. A path holding 0xFF is refused with status 1, the
    // same for the configuration, log and redirect options.
    const ParseResult utf8 = parse({"-c", "/tmp/caf\xC3\xA9.ini", "-l", "/tmp/l\xC3\xB6g.log"});
    ASSERT_EQ(utf8.status, 0);
    EXPECT_EQ(std::string(utf8.options.configPath.fn_str()), "/tmp/caf\xC3\xA9.ini");
    EXPECT_EQ(std::string(utf8.options.logTarget.fn_str()), "/tmp/l\xC3\xB6g.log");
    for (const char* option : {"-c", "-l", "-r"}) {
        EXPECT_EQ(parse({option, "/tmp/\xFF.ini"}).status, 1) << option;
    }
}

// Every form in which the parser takes the "-t" value: the parser reads the command as given from
// the copies, and the process's own arguments show USE's password blanked.
TEST(CommandLineBytes, HidesTheDevicePasswordWhereverTheCommandIs) {
    // The password field is replaced by one 'x' per byte: "s\xC3\xA9cret" is seven bytes and so
    // becomes seven x's. The command name matches regardless of case and surrounding spaces (" use
    // "), and fields after the password stay. A USE with no third field, USER, and other commands
    // are left unchanged.
    const struct {
        const char* command;
        const char* shown;  // what the argument list shows afterwards
    } commands[] = {
        {"USE,host.7,secret", "USE,host.7,xxxxxx"},
        {" use ,host.7,s\xC3\xA9"
         "cret,more",
         " use ,host.7,xxxxxxx,more"},
        {"USE,host.7", "USE,host.7"},
        {"USE,host.7,", "USE,host.7,"},
        {"USER,host.7,secret", "USER,host.7,secret"},
        {"CONFIG_WRITE_STRING,/General/X,secret", "CONFIG_WRITE_STRING,/General/X,secret"},
    };
    // The arguments before the command, and what is joined to it in its own argument.
    const struct {
        // The value is given as its own argument, joined directly, after "=" or ":", and at the
        // end of grouped short options such as "-at" and "-et", also after an earlier option with
        // its own value.
        std::vector<std::string> before;
        const char* joined;
    } forms[] = {
        {{"-t"}, ""},    {{"--control"}, ""}, {{}, "-t"},
        {{}, "-t="},     {{}, "-t:"},         {{}, "--control="},
        {{"-e"}, "-at"}, {{"-et"}, ""},       {{"-c", "/tmp/k.ini"}, "-et="},
    };
    for (const auto& c : commands) {
        for (const auto& form : forms) {
            SCOPED_TRACE(std::string(form.joined) + c.command);
            std::vector<std::string> given{"ktclient"};
            given.insert(given.end(), form.before.begin(), form.before.end());
            given.push_back(std::string(form.joined) + c.command);
            // argv points into this writable copy because takeArguments overwrites the password in
            // place; given stays untouched as the reference. The returned copy must equal what was
            // given, while argv must show the blanked form.
            std::vector<std::string> own = given;
            std::vector<char*> argv;
            for (std::string& argument : own) {
                argv.push_back(argument.data());
            }
            const std::vector<std::string> taken =
                takeArguments(static_cast<int>(argv.size()), argv.data());
            EXPECT_EQ(taken, given);
            std::vector<std::string> shown = given;
            shown.back() = std::string(form.joined) + c.shown;
            EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.end()), shown);

            // Parsing the returned copy must give the original command, so the blanking reaches
            // only the process's own arguments.
            CommandLineBytes bytes(taken);
            wxCmdLineParser parser(bytes.count(), bytes.wide());
            describeOptions(parser);
            ASSERT_EQ(parser.Parse(false), 0);
            CommandLineOptions options;
            wxString problem;
            ASSERT_TRUE(storeOptions(parser, false, options, problem)) << problem;
            EXPECT_EQ(options.controlCommand, c.command);
        }
    }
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

// The language is stored upper-cased. Relative paths are made absolute, and "sub/../k.ini" is
// normalised to the current directory plus "/k.ini". "-l" with an empty value stays empty, and
// "OSEventLog" is kept as a name rather than turned into a path.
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

// With isAndroid set and no -c, the configuration path takes a fixed default; an explicit -c still
// wins.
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
    // Every positive status is folded to 1, so the table needs only -1, 0 and 1.
    EXPECT_EQ(status > 0 ? 1 : status, GetParam().expected);
}

// Help wins even alongside other options. Refused: "-t" without a value, a slash-style switch, a
// positional argument and an unknown long option. All flag options given together are accepted.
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
