// Hook look-up and running: which keys a device has, which of them run for each kind and in which
// order, and what is logged of each run.
#include "app/client_hooks.h"

#include <gtest/gtest.h>

#include <clocale>
#include <fstream>
#include <map>
#include <sstream>

#include "device_policy_fixture.h"
#include "memory_application.h"

namespace kt {
namespace {

// Stands in for the shell: each command is recorded in order and reported as exit status 0, so the
// look-up test sees exactly which hook commands would run; the capturing form fails the test,
// since a hook's output is not to be captured.
class RecordingShell : public CommandRunner {
  public:
    Result run(const std::string& command) override {
        commands.push_back(command);
        return Result{0, 0};
    }
    Result runCapturingOutput(const std::string& command, std::string&) override {
        ADD_FAILURE() << "a hook's output goes where the client's goes: " << command;
        return run(command);
    }
    std::vector<std::string> commands;
};

// Vendor 1 and product 42 appear in the keys as four-digit hexadecimal "0001.002a"; address 7
// follows in decimal, only in the device key.
DeviceEvent device() {
    DeviceEvent d;
    d.idVendor = 1;
    d.idProduct = 42;
    d.address = 7;
    return d;
}

// Each kind has three keys, most specific first: vendor.product.address.server, vendor.product,
// and the server name alone.
TEST(ClientHooks, KeysPutTheVendorFirstInHexadecimal) {
    const HookKeys keys(HookKind::AfterBind, "Hub|eth0", device());
    EXPECT_EQ(keys.device, "/Events/onClientAfterBind.0001.002a.7.Hub|eth0");
    EXPECT_EQ(keys.vendorProduct, "/Events/onClientAfterBind.0001.002a");
    EXPECT_EQ(keys.server, "/Events/onClientAfterBind.Hub|eth0");
}

struct LookUpRow {
    const char* name;
    // The stored key is "/Events/" + kind name + "." + this suffix, so one row serves all four
    // kinds.
    std::map<wxString, wxString> hooks;  // key suffix after "<kind>." -> command
    std::vector<std::string> beforeBind;
    std::vector<std::string> others;
};

// BeforeBind runs every key that is set, always in the order device, vendor/product, server,
// whatever order the row stores them in; the other kinds run only the first one found. A key set
// to an empty command still counts as found, so the server hook never runs for the other kinds in
// that row, while BeforeBind records "" and then "s". Keys naming another product, address or
// server match nothing.
const LookUpRow kLookUpRows[] = {
    {"none", {}, {}, {}},
    {"device_only", {{"0001.002a.7.Hub", "d"}}, {"d"}, {"d"}},
    {"vendor_product_only", {{"0001.002a", "vp"}}, {"vp"}, {"vp"}},
    {"server_only", {{"Hub", "s"}}, {"s"}, {"s"}},
    {"vendor_product_and_server", {{"0001.002a", "vp"}, {"Hub", "s"}}, {"vp", "s"}, {"vp"}},
    {"all_three",
     {{"Hub", "s"}, {"0001.002a", "vp"}, {"0001.002a.7.Hub", "d"}},
     {"d", "vp", "s"},
     {"d"}},
    {"empty_device_key_stops_the_search", {{"0001.002a.7.Hub", ""}, {"Hub", "s"}}, {"", "s"}, {""}},
    {"other_devices_keys_do_not_count",
     {{"0001.002b", "x"}, {"0001.002a.8.Hub", "y"}, {"Hub2", "z"}},
     {},
     {}},
};

class HookLookUp : public ::testing::TestWithParam<LookUpRow> {};

TEST_P(HookLookUp, BeforeBindRunsEveryKeyTheOthersTheFirst) {
    const LookUpRow& row = GetParam();
    for (HookKind kind : {HookKind::BeforeBind, HookKind::AfterBind, HookKind::BeforeUnbind,
                          HookKind::AfterUnbind}) {
        // A fresh store per kind keeps the keys set for one kind out of the next kind's run.
        test::MemoryApplication app;
        for (const auto& [suffix, command] : row.hooks) {
            app.set(wxString("/Events/") + hookKindName(kind) + "." + suffix, command);
        }
        RecordingShell shell;
        runClientHooks(app, shell, kind, "Hub", device());
        EXPECT_EQ(shell.commands, kind == HookKind::BeforeBind ? row.beforeBind : row.others)
            << hookKindName(kind);
    }
}

// Row names become test names, so each must be a valid identifier.
INSTANTIATE_TEST_SUITE_P(Table, HookLookUp, ::testing::ValuesIn(kLookUpRows),
                         [](const auto& info) { return std::string(info.param.name); });

// Runs through the real shell. The key and command are logged as plain text: "%s%n" and "%d%s"
// come out verbatim. A run ended by a signal logs the signal number instead of a status, and a
// program that does not exist gives the shell's 127.
TEST(ClientHooks, EachRunIsLoggedWithItsExitStatusOrSignalAndTheTextsAsData) {
    test::CapturedLog log;
    CommandRunner& shell = KernelPlatform::system().commands;
    executeClientHook(shell, "/Events/onClientAfterBind.Hub", "true");
    executeClientHook(shell, "/Events/onClientAfterBind.%s%n", "exit 3 # %d%s");
    executeClientHook(shell, "/Events/k", "kill -9 $$");
    executeClientHook(shell, "/Events/k", "/nonexistent/hook.sh");
    EXPECT_EQ(log.lines,
              (std::vector<std::string>{
                  "M Executed /Events/onClientAfterBind.Hub \"true\" returned 0",
                  "M Executed /Events/onClientAfterBind.%s%n \"exit 3 # %d%s\" returned 3",
                  "M Executed /Events/k \"kill -9 $$\" was ended by signal 9",
                  "M Executed /Events/k \"/nonexistent/hook.sh\" returned 127"}));
}

// A hook stored in a line that is not UTF-8 runs with its bytes; the log shows them as the file
// reads (ISO-8859-1).
TEST(ClientHooks, ACommandOfAnotherEncodingRunsWithItsBytes) {
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array.
    char pattern[] = "/var/tmp/ktcl-hook-XXXXXX";
    const std::string dir = ::mkdtemp(pattern);
    test::CapturedLog log;
    executeClientHook(KernelPlatform::system().commands, "/Events/k",
                      "printf 'na\xefve' > " + dir + "/r\xe9seau");
    std::ifstream in(dir + "/r\xe9seau");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "na\xefve");
    // The log decodes the same bytes as ISO-8859-1, so its expected line is spelled in UTF-8.
    EXPECT_EQ(log.lines, (std::vector<std::string>{"M Executed /Events/k \"printf 'naïve' > " +
                                                   dir + "/réseau\" returned 0"}));
    std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(ClientHooks, ACommandRunsInUtf8WhateverTheLocale) {
    char pattern[] = "/var/tmp/ktcl-hook-XXXXXX";
    const std::string dir = ::mkdtemp(pattern);
    // The locale name is copied into a string because the pointer setlocale returns may be
    // overwritten by the next call; it is restored after the run so later tests keep their locale.
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    std::setlocale(LC_ALL, "C");
    test::CapturedLog log;
    executeClientHook(KernelPlatform::system().commands, "/Events/k",
                      "printf '%s' 'Grüße' > " + dir + "/out");
    std::setlocale(LC_ALL, previous.c_str());
    std::ifstream in(dir + "/out");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "Grüße");
    EXPECT_TRUE(log.mentions("returned 0")) << ::testing::PrintToString(log.lines);
    std::system(("rm -rf '" + dir + "'").c_str());
}

// A value is wrapped in single quotes, and each quote inside becomes '\'' so the shell still sees
// one word; an empty value gives '' and so stays an empty word rather than vanishing.
TEST(ClientHooks, ShellQuotingKeepsAValueOneWord) {
    EXPECT_EQ(shellQuoted("SER123"), "'SER123'");
    EXPECT_EQ(shellQuoted("x'; touch PWN; '"), "'x'\\''; touch PWN; '\\'''");
    EXPECT_EQ(shellQuoted(""), "''");
}

}  // namespace
}  // namespace kt
