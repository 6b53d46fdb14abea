// Custom events for a device: port commands for its server, hook definitions with the device's
// values filled in (a server's serial kept out of key paths and shell words), free texts for the
// server; configuration entries given as "NAME=VALUE"; the power cycle of a port.
#include <gtest/gtest.h>

#include "device_policy_fixture.h"

namespace kt {
namespace {

using test::kFree;
using Lines = std::vector<std::string>;

// A serial a server might send: a group separator, a quote and an "=".
const char* const kOddSerial = "a/b'=c";

struct CustomRow {
    const char* name;
    uint32_t address;  // 7 is listed, 9 is not
    const char* text;
    Lines posted;  // what the custom event posts (and what that request posts at once); a hook
                   // definition is stored at once and posts nothing
};

const CustomRow kCustomRows[] = {
    {"power_cycle", 7, "power_cycle_port", {"89 7/1", "1 7/1 off"}},
    {"claim", 7, "claim_port", {"111 7/1"}},
    {"release", 7, "release_port", {"112 7/1"}},
    {"power_on", 7, "port=on", {"1 7/1 on"}},
    {"power_off", 7, "port=off", {"1 7/1 off"}},
    {"commands_count_case", 7, "PORT=ON", {"2 7/1 PORT=ON"}},
    {"server_text_gets_the_ids_only",
     7,
     "hello $VENDOR_ID$ $PRODUCT_ID$ $ADDRESS$",
     {"2 7/1 hello 0001 002a $ADDRESS$"}},
    {"hook_definition", 7, "onClientAfterBind.$VENDOR_ID$.$PRODUCT_ID$=touch X", {}},
    {"serial_escaped_in_the_name_and_quoted_in_the_command",
     7,
     "ONCLIENTBeforeBind.$SERVER_SERIAL$=echo $SERVER_SERIAL$ $ADDRESS$",
     {}},
    {"unknown_device", 9, "claim_port", {}},
};

class CustomEvents : public test::DevicePolicyTest,
                     public ::testing::WithParamInterface<CustomRow> {};

TEST_P(CustomEvents, PostTheRequestTheTextNames) {
    const CustomRow& row = GetParam();
    post(test::hubConnection(1));
    post(test::widget(1, 7, kFree, true, kOddSerial));
    posted_->clear();
    post(ID_CUSTOM_EVENT, AddressConnIdStringPayload(row.address, 1, row.text));
    EXPECT_EQ(posted_->lines, row.posted);
}

INSTANTIATE_TEST_SUITE_P(Table, CustomEvents, ::testing::ValuesIn(kCustomRows),
                         [](const auto& info) { return std::string(info.param.name); });

using PortCommandsTest = test::DevicePolicyTest;

TEST_F(PortCommandsTest, AHookDefinitionIsStoredUnderEventsWithItsServerSafe) {
    post(test::hubConnection(1));
    post(test::widget(1, 7, kFree, true, kOddSerial));
    post(ID_CUSTOM_EVENT, AddressConnIdStringPayload(
                              7, 1, "onClientBeforeBind.$SERVER_SERIAL$=echo $SERVER_SERIAL$"));
    EXPECT_EQ(setting("/Events/onClientBeforeBind.a%2Fb'%3Dc"), "echo 'a/b'\\''=c'");
    EXPECT_EQ(setting("/Events/onClientBeforeBind.a/b'"), "<missing>");
    post(ID_CUSTOM_EVENT,
         AddressConnIdStringPayload(7, 1, "onClientAfterBind.$VENDOR_ID$.$PRODUCT_ID$=touch X"));
    EXPECT_EQ(setting("/Events/onClientAfterBind.0001.002a"), "touch X");
    post(ID_CUSTOM_EVENT, AddressConnIdStringPayload(7, 1, "onClientAfterBind.0001.002a=REMOVE"));
    EXPECT_EQ(setting("/Events/onClientAfterBind.0001.002a"), "<missing>");
}

// The key a hook is stored under and the key it is looked up by escape the serial alike, "="
// included: the hook runs for that server.
TEST_F(PortCommandsTest, AHookNamedByAServerSerialRunsForThatServer) {
    const std::string trace = dir_ + "/trace";
    app().qualifyByName = false;  // the server part of the look-up keys is the serial
    post(test::hubConnection(1, "Hub", kOddSerial));
    post(test::widget(1, 7, kFree, true, kOddSerial));
    post(ID_CUSTOM_EVENT, AddressConnIdStringPayload(
                              7, 1, "onClientBeforeBind.$SERVER_SERIAL$=echo hooked >> " + trace));
    post(ID_USE_DEVICE, at(7, 1));
    std::ifstream in(trace);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "hooked\n");
}

struct EntryRow {
    const char* text;
    const char* key;
    const char* value;  // "<missing>": no such entry afterwards
};

TEST_F(PortCommandsTest, ConfigurationEntriesAreWrittenOrRemoved) {
    writeConfig("[General]\nOld=1\nKeep=2\n[Events]\nonClientAfterBind.Hub=x\n");
    const EntryRow rows[] = {
        {"onClientAfterBind.0001.002a=touch A", "/Events/onClientAfterBind.0001.002a", "touch A"},
        {"/General/Motto=a=b", "/General/Motto", "a=b"},
        {"/General/Empty=", "/General/Empty", ""},
        {"/General/Old=REMOVE", "/General/Old", "<missing>"},
        {"onClientAfterBind.Hub=REMOVE", "/Events/onClientAfterBind.Hub", "<missing>"},
        {"/General/Keep", "/General/Keep", "2"},  // no "=": nothing happens
        {"/General/Keep=remove", "/General/Keep", "remove"},
    };
    for (const EntryRow& row : rows) {
        post(ID_SET_CLIENT_EVENT_HOOK, AddressConnIdStringPayload(0, 0, row.text));
        EXPECT_EQ(setting(row.key), row.value) << row.text;
    }
}

TEST_F(PortCommandsTest, APowerCycleSwitchesThePortOnAboutASecondAfterOff) {
    post(test::hubConnection(1));
    post(test::widget(1, 7, kFree));
    posted_->clear();
    const auto asked = std::chrono::steady_clock::now();
    post(ID_POWER_CYCLE_PORT, at(7, 1));
    ASSERT_EQ(posted_->lines, (Lines{"89 7/1", "1 7/1 off"}));
    ASSERT_TRUE(test::pumpUntil([&] { return posted_->lines.size() == 3; }, 3));
    EXPECT_EQ(posted_->lines[2], "1 7/1 on");
    EXPECT_GE(posted_->times[2] - asked, std::chrono::milliseconds(900));
    EXPECT_LT(posted_->times[2] - asked, std::chrono::milliseconds(2000));
}

}  // namespace
}  // namespace kt
