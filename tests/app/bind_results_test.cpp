// The server's bind results as the application acts on them: messages for the user, retries,
// automatic use switched off, stored passwords sent (at most once per use request, and only to
// the server they were saved for), deferred uses asked for again.
#include <gtest/gtest.h>

#include <map>

#include "device_policy_fixture.h"

namespace kt {
namespace {

using test::kFree;
using test::kInUse;

constexpr int32_t kBound = 0, kError = 1, kRefused = 4, kPassword = 6, kPasswordRetry = 7;

// This box text ends in a newline and kNotAuthorizedBox does not; posted lines are compared
// exactly, so each constant must match what the application posts, character for character.
const std::string kErrorBox = "27 box 516 There was a error using this device.\n";
const std::string kNotAuthorizedBox = "27 box 516 You are not authorized to access this device.";
// Keys from the narrowest to the widest, all for device 7 on server "Hub"; rows read them after a
// result to see which ones the application switched off, kept, or never wrote.
const char* const kDevicePortKey = "/AutoShare/Hub.42.1.7";
const char* const kDeviceKey = "/AutoShare/Hub.42.1";
const char* const kPortKey = "/AutoShare/Hub.7";
const char* const kServerKey = "/AutoShare/Hub";
const char* const kAllKey = "/AutoShare/All";

// Each row writes its config, reports device 7 as in use by another client, delivers one bind
// result, then checks the exact posted lines, the listed settings (where "<missing>" means
// absent), and at most one logged line.
struct BindRow {
    const char* name;
    const char* config;
    int32_t result;
    std::vector<std::string> posted;
    std::map<std::string, std::string> settings;  // after the result
    const char* logged;                           // a line that must be logged, or null
};

// A refusal under the All or server key only logs and sets the narrower keys to 0, leaving the
// wide key on; under a device key the box is shown too. A password request with nothing stored
// asks the user ("first"), and if automatic use was on, every key that covered the device becomes
// 0. The code 5 is one no row names and must post nothing.
const BindRow kRows[] = {
    {"bound", "", kBound, {}, {{kAllKey, "<missing>"}}, nullptr},
    {"error_manual", "", kError, {kErrorBox}, {{kAllKey, "<missing>"}}, nullptr},
    {"error_auto_used_is_retried_quietly",
     "[AutoShare]\nAll=1\n",
     kError,
     {},
     {{kAllKey, "1"}, {kDeviceKey, "<missing>"}},
     "M Retrying to use device at address 7 on server Hub (127.0.0.1:17602), the previous bind "
     "failed with an error (see server log)"},
    {"refused_manual", "", kRefused, {kNotAuthorizedBox}, {{kAllKey, "<missing>"}}, nullptr},
    {"refused_auto_use_all_only_logs",
     "[AutoShare]\nAll=1\n",
     kRefused,
     {},
     {{kAllKey, "1"}, {kDevicePortKey, "0"}, {kDeviceKey, "0"}, {kPortKey, "0"}},
     "M Note, you are auto-using hub '127.0.0.1' but you are not authorized to use attached "
     "device 'Widget'"},
    {"refused_auto_use_server_only_logs",
     "[AutoShare]\nHub=1\n",
     kRefused,
     {},
     {{kServerKey, "1"}, {kAllKey, "<missing>"}, {kDeviceKey, "0"}},
     "M Note, you are auto-using hub '127.0.0.1' but you are not authorized to use attached "
     "device 'Widget'"},
    {"refused_device_key_shows_the_message",
     "[AutoShare]\nHub.42.1=1\n",
     kRefused,
     {kNotAuthorizedBox},
     {{kDevicePortKey, "0"}, {kDeviceKey, "0"}, {kPortKey, "0"}, {kAllKey, "<missing>"}},
     nullptr},
    {"password_needed_none_stored", "", kPassword, {"80 7/1 first"}, {}, nullptr},
    {"password_needed_none_stored_auto_used_switches_auto_use_off",
     "[AutoShare]\nAll=1\nHub=1\n",
     kPassword,
     {"80 7/1 first"},
     {{kAllKey, "0"}, {kServerKey, "0"}, {kDevicePortKey, "0"}, {kDeviceKey, "0"}, {kPortKey, "0"}},
     nullptr},
    {"password_needed_stored_is_sent",
     "[General]\nPresavedPasswords=xHub.7,wrong,Hub.7,secret\n",
     kPassword,
     {"81 7/1 secret"},
     {},
     "M Sending presaved password for device 7 on connection 1"},
    {"password_retry_stored_keeps_auto_use",
     "[General]\nPresavedPasswords=Hub.7,secret\n[AutoShare]\nAll=1\n",
     kPasswordRetry,
     {"81 7/1 secret"},
     {{kAllKey, "1"}, {kDeviceKey, "<missing>"}},
     nullptr},
    {"stored_for_a_server_with_another_serial_is_withheld",
     "[General]\nPresavedPasswords=Hub.7,secret\n[PresavedPasswordServers]\nHub.7=SER999\n",
     kPassword,
     {"80 7/1 first"},
     {},
     "W The presaved password for device 7 on connection 1 was saved for another server (serial "
     "SER999, this server's is SER123); it is not sent"},
    {"stored_for_this_server_is_sent",
     "[General]\nPresavedPasswords=Hub.7,secret\n[PresavedPasswordServers]\nHub.7=SER123\n",
     kPassword,
     {"81 7/1 secret"},
     {},
     nullptr},
    {"other_result_shows_nothing", "", 5, {}, {}, nullptr},
};

class BindResults : public test::DevicePolicyTest, public ::testing::WithParamInterface<BindRow> {};

TEST_P(BindResults, PostsSetsAndLogs) {
    const BindRow& row = GetParam();
    writeConfig(row.config);
    post(test::hubConnection(1));
    post(test::widget(1, 7, kInUse, /*byUs=*/false));  // not offered to automatic use
    posted_->clear();
    // No use request precedes this result, so the posted lines hold only the application's
    // reaction to the result itself.
    post(ID_BIND_ACK, bindAck(7, 1, row.result));
    EXPECT_EQ(posted_->lines, row.posted);
    for (const auto& [key, value] : row.settings) {
        EXPECT_EQ(setting(key), value) << key;
    }
    if (row.logged != nullptr) {
        EXPECT_TRUE(log_.has(row.logged)) << ::testing::PrintToString(log_.lines);
    }
    // Checked for every row, including the ones that send the stored password, so a password can
    // only travel in the posted line.
    EXPECT_FALSE(log_.mentions("secret")) << "a password reached the log";
}

INSTANTIATE_TEST_SUITE_P(Table, BindResults, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

using BindResultTest = test::DevicePolicyTest;

// At address zero a bound result posts nothing, and a refused one shows the general error box
// rather than the not-authorized one.
TEST_F(BindResultTest, ResultsForAddressZero) {
    post(test::hubConnection(1));
    post(ID_BIND_ACK, bindAck(0, 1, kBound));
    post(ID_BIND_ACK, bindAck(0, 1, kRefused));
    EXPECT_EQ(posted_->lines, std::vector<std::string>{kErrorBox});
}

// Trace: the use request posts "58" then "16"; the password request sends the stored one ("81");
// the next retry result means the server refused it, so this and every later retry prompt the user
// ("80 retry") instead. A fresh use request resets this, allowing one more send.
TEST_F(BindResultTest, ARefusedStoredPasswordIsSentOncePerUseRequest) {
    writeConfig("[General]\nPresavedPasswords=Hub.7,secret\n");
    post(test::hubConnection(1));
    post(test::widget(1, 7, kFree));
    post(ID_USE_DEVICE, at(7, 1));
    post(ID_BIND_ACK, bindAck(7, 1, kPassword));
    post(ID_BIND_ACK, bindAck(7, 1, kPasswordRetry));  // the server refused it
    post(ID_BIND_ACK, bindAck(7, 1, kPasswordRetry));
    EXPECT_EQ(posted_->lines, (std::vector<std::string>{"58 7/1", "16 7/1", "81 7/1 secret",
                                                        "80 7/1 retry", "80 7/1 retry"}));
    EXPECT_TRUE(
        log_.has("M The presaved password for device 7 on connection 1 was refused; it "
                 "is not sent again for this request"));
    // The next use request may send it once more.
    posted_->clear();
    post(ID_USE_DEVICE, at(7, 1));
    post(ID_BIND_ACK, bindAck(7, 1, kPasswordRetry));
    EXPECT_EQ(posted_->lines, (std::vector<std::string>{"58 7/1", "16 7/1", "81 7/1 secret"}));
}

// The serial is written only when a bound result follows a send of the stored password, and later
// sends require a matching serial, so the second connection, with the same name and another
// serial, is prompted instead.
TEST_F(BindResultTest, AHandWrittenPairGetsTheSerialOfItsFirstSuccess) {
    writeConfig("[General]\nPresavedPasswords=Hub.7,secret\n");
    post(test::hubConnection(1));
    post(test::widget(1, 7, kFree));
    post(ID_BIND_ACK, bindAck(7, 1, kPassword));
    EXPECT_EQ(setting("/PresavedPasswordServers/Hub.7"), "<missing>");
    post(ID_BIND_ACK, bindAck(7, 1, kBound));
    EXPECT_EQ(setting("/PresavedPasswordServers/Hub.7"), "SER123");
    // A server that calls itself "Hub" with another serial gets nothing.
    post(test::hubConnection(2, "Hub", "ROGUE"));
    post(test::widget(2, 7, kFree, true, "ROGUE"));
    posted_->clear();
    post(ID_BIND_ACK, bindAck(7, 2, kPassword));
    EXPECT_EQ(posted_->lines, std::vector<std::string>{"80 7/2 first"});
}

// The device binds without a password request, so the stored password never went out and no serial
// is tied to it.
TEST_F(BindResultTest, ASuccessWithoutTheStoredPasswordRecordsNoSerial) {
    writeConfig("[General]\nPresavedPasswords=Hub.7,secret\n");
    post(test::hubConnection(1, "Hub", "ROGUE"));
    post(test::widget(1, 7, kFree, true, "ROGUE"));
    post(ID_BIND_ACK, bindAck(7, 1, kBound));
    EXPECT_EQ(setting("/PresavedPasswordServers/Hub.7"), "<missing>");
}

// The second error arrives while the first retry still waits; only one use request may follow,
// between 0.9 s and 3 s after the failures.
TEST_F(BindResultTest, AFailedAutomaticUseIsRetriedAfterTheRetryDelay) {
    writeConfig("[AutoShare]\nAll=1\n[General]\nRetryAutoUseDelaySec=1\n");
    post(test::hubConnection(1));
    post(test::widget(1, 7, kInUse, false));
    posted_->clear();
    const auto failed = std::chrono::steady_clock::now();
    post(ID_BIND_ACK, bindAck(7, 1, kError));
    post(ID_BIND_ACK, bindAck(7, 1, kError));  // a second failure while the retry waits
    ASSERT_TRUE(test::pumpUntil([&] { return posted_->count("58 7/1") == 1; }, 5));
    EXPECT_GE(posted_->times[0] - failed, std::chrono::milliseconds(900));
    EXPECT_LT(posted_->times[0] - failed, std::chrono::milliseconds(3000));
    test::pumpUntil([] { return false; }, 0.5);
    EXPECT_EQ(posted_->count("58 7/1"), 1u) << "one retry per device at a time";
}

// Each deferral adds its own entry; the free report uses one and leaves the other, and the next
// in-use report drops what remains.
TEST_F(BindResultTest, ADeferredUseIsAskedForWhenTheDeviceIsFreeAgain) {
    post(test::hubConnection(1));
    post(test::widget(1, 7, kInUse, false));
    post(ID_BIND_DEFERRED, at(7, 1));
    post(ID_BIND_DEFERRED, at(7, 1));
    posted_->clear();
    post(test::widget(1, 7, kFree));
    EXPECT_EQ(posted_->count("58 7/1"), 1u);
    EXPECT_EQ(app().pendingUseDevices.size(), 1u) << "two deferrals leave two entries";
    post(test::widget(1, 7, kInUse, false));  // in use again: the other entry is dropped
    EXPECT_TRUE(app().pendingUseDevices.empty());
}

}  // namespace
}  // namespace kt
