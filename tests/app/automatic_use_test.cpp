// Automatic use: which free devices the keys take and when, the toggles and the requests that
// switch the keys, and the clearing of them all.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/auto_use_backoff.h"
#include "app/automatic_use.h"
#include "device_policy_fixture.h"
#include "foundation/records/app_requests.h"

namespace kt {
namespace {

using test::kFree;
using test::kInUse;

using Lines = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

TEST(LeadingSeconds, ReadsLikeAtoiWithNegativeAsZero) {
    const std::pair<const char*, int> rows[] = {
        {"0", 0},     {"2", 2},  {"2abc", 2}, {"abc", 0}, {"", 0},     {" 3", 3},
        {"+4", 4},    {"-1", 0}, {"- 1", 0},  {"1.5", 1}, {"0x10", 0}, {"99999999999", 2147483647},
        {"\t\n7", 7},
    };
    for (const auto& [text, seconds] : rows) {
        EXPECT_EQ(leadingSeconds(text), seconds) << text;
    }
}

struct DecisionRow {
    const char* name;
    const char* config;
    bool used;
    double earliest;  // seconds after the report
    double latest;
};

const DecisionRow kDecisionRows[] = {
    {"nothing_set", "", false, 0, 0},
    {"device_port_key", "[AutoShare]\nHub.42.1.7=1\n", true, 0, 0.5},
    {"device_key", "[AutoShare]\nHub.42.1=1\n", true, 0, 0.5},
    {"port_key", "[AutoShare]\nHub.7=1\n", true, 0, 0.5},
    {"server_key", "[AutoShare]\nHub=1\n", true, 0, 0.5},
    {"all_key", "[AutoShare]\nAll=1\n", true, 0, 0.5},
    {"a_zero_never_vetoes", "[AutoShare]\nAll=1\nHub.42.1=0\n", true, 0, 0.5},
    {"only_the_exact_one_counts", "[AutoShare]\nAll=true\nHub=1x\nHub.7=01\n", false, 0, 0},
    {"vendor_first_is_another_device", "[AutoShare]\nHub.1.42=1\n", false, 0, 0},
    {"other_server", "[AutoShare]\nHub2=1\n", false, 0, 0},
    {"delay", "[AutoShare]\nAll=1\n[General]\nAutoUseDelaySec=1\n", true, 0.9, 3},
    {"delay_digits_then_letters", "[AutoShare]\nAll=1\n[General]\nAutoUseDelaySec=1abc\n", true,
     0.9, 3},
    {"delay_no_number_is_at_once", "[AutoShare]\nAll=1\n[General]\nAutoUseDelaySec=abc\n", true, 0,
     0.5},
    {"delay_negative_is_at_once", "[AutoShare]\nAll=1\n[General]\nAutoUseDelaySec=-5\n", true, 0,
     0.5},
};

class Decision : public test::DevicePolicyTest,
                 public ::testing::WithParamInterface<DecisionRow> {};

TEST_P(Decision, AFreeDeviceIsUsedWhenOneOfItsKeysIsOne) {
    const DecisionRow& row = GetParam();
    writeConfig(row.config);
    post(test::hubConnection(1));
    const auto reported = Clock::now();
    post(test::widget(1, 7, kFree));
    const bool used = test::pumpUntil([&] { return posted_->count("58 7/1") > 0; },
                                      row.used ? row.latest + 0.5 : 0.3);
    ASSERT_EQ(used, row.used) << ::testing::PrintToString(posted_->lines);
    if (used) {
        const double after = std::chrono::duration<double>(posted_->times[0] - reported).count();
        EXPECT_GE(after, row.earliest);
        EXPECT_LE(after, row.latest);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Decision, ::testing::ValuesIn(kDecisionRows),
                         [](const auto& info) { return std::string(info.param.name); });

using AutomaticUseTest = test::DevicePolicyTest;

struct KickedOffRow {
    const char* name;
    const char* config;
    size_t entriesLeft;  // kickedOffDevices after the free report
    int earliestMs;      // the use request, after the report
    int latestMs;
};

const KickedOffRow kKickedOffRows[] = {
    // Without a delay another client's take-over gets three seconds, once.
    {"waits_three_seconds_without_a_delay", "[AutoShare]\nAll=1\n", 0, 2900, 4000},
    {"waits_the_delay_and_keeps_its_entry", "[AutoShare]\nAll=1\n[General]\nAutoUseDelaySec=1\n", 1,
     900, 2500},
};

class KickedOff : public test::DevicePolicyTest,
                  public ::testing::WithParamInterface<KickedOffRow> {};

TEST_P(KickedOff, ADeviceTakenAwayIsAskedForAgainLater) {
    const KickedOffRow& row = GetParam();
    writeConfig(row.config);
    post(test::hubConnection(1));
    post(test::widget(1, 7, kInUse, true));
    post(ID_UNBIND_ACK, unbindAck(7, 1, 2));  // taken away
    posted_->clear();
    const auto reported = Clock::now();
    post(test::widget(1, 7, kFree));
    EXPECT_EQ(app().kickedOffDevices.size(), row.entriesLeft);
    ASSERT_TRUE(test::pumpUntil([&] { return posted_->count("58 7/1") > 0; }, 5));
    EXPECT_GE(posted_->times[0] - reported, std::chrono::milliseconds(row.earliestMs));
    EXPECT_LT(posted_->times[0] - reported, std::chrono::milliseconds(row.latestMs));
}

INSTANTIATE_TEST_SUITE_P(Table, KickedOff, ::testing::ValuesIn(kKickedOffRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AutomaticUseTest, RepeatedFreeReportsMakeOneDelayedUse) {
    writeConfig("[AutoShare]\nAll=1\n[General]\nAutoUseDelaySec=1\n");
    post(test::hubConnection(1));
    const auto began = Clock::now();
    for (int i = 0; i < 200; ++i) {
        post(test::widget(1, 7, kFree));
    }
    const double reporting = std::chrono::duration<double>(Clock::now() - began).count();
    post(test::widget(1, 8, kFree));
    ASSERT_TRUE(test::pumpUntil([&] { return posted_->count("58 8/1") > 0; }, 40));
    test::pumpUntil([] { return false; }, 0.3);
    // A delayed use that has run lets the next report ask again: one use for each second of delay
    // that passed while the reports came in (one, unless the machine is very busy), never one per
    // report.
    EXPECT_GE(posted_->count("58 7/1"), 1u);
    EXPECT_LE(posted_->count("58 7/1"), 1u + static_cast<size_t>(reporting));
}

TEST_F(AutomaticUseTest, ADelayedUseAfterTheExitBeganPostsNothing) {
    writeConfig("[AutoShare]\nAll=1\n[General]\nAutoUseDelaySec=1\n");
    post(test::hubConnection(1));
    post(test::widget(1, 7, kFree));
    app().beginExit();
    test::pumpUntil([] { return false; }, 1.5);
    EXPECT_EQ(posted_->count("58 7/1"), 0u);
}

struct ToggleRow {
    const char* name;
    const char* config;
    AppEventId request;
    uint32_t address;               // the device asked about (7 free, 8 in use)
    std::vector<std::string> keys;  // "key=value" lines of the file's [AutoShare] section
    Lines uses;                     // use requests that follow
};

const ToggleRow kToggleRows[] = {
    {"device_on", "", ID_AUTO_USE_DEVICE, 7, {"Hub.42.1=1", "Hub.42.1.7=0", "Hub.7=0"}, {"58 7/1"}},
    {"device_off",
     "[AutoShare]\nHub.42.1=1\nHub.7=1\n",
     ID_AUTO_USE_DEVICE,
     7,
     {"Hub.42.1=0", "Hub.7=0", "Hub.42.1.7=0"},
     {}},
    {"port_on", "", ID_AUTO_USE_PORT, 7, {"Hub.7=1", "Hub.42.1.7=0", "Hub.42.1=0"}, {"58 7/1"}},
    {"device_port_on",
     "",
     ID_AUTO_USE_DEVICE_PORT,
     7,
     {"Hub.42.1.7=1", "Hub.42.1=0", "Hub.7=0"},
     {"58 7/1"}},
    {"device_on_in_use_uses_nothing",
     "",
     ID_AUTO_USE_DEVICE,
     8,
     {"Hub.42.1=1", "Hub.42.1.8=0", "Hub.8=0"},
     {}},
    {"unknown_device_changes_nothing", "", ID_AUTO_USE_DEVICE, 9, {}, {}},
};

class Toggles : public test::DevicePolicyTest, public ::testing::WithParamInterface<ToggleRow> {};

TEST_P(Toggles, WriteTheKeysAndUseTheFreeDevice) {
    const ToggleRow& row = GetParam();
    writeConfig(row.config);
    post(test::hubConnection(1));
    post(test::widget(1, 7, kFree));
    post(test::widget(1, 8, kInUse, false));
    posted_->clear();
    post(row.request, at(row.address, 1));
    Lines uses;
    for (const std::string& line : posted_->lines) {
        if (line.rfind("58 ", 0) == 0) {
            uses.push_back(line);
        }
    }
    EXPECT_EQ(uses, row.uses);
    const std::string text = configText();
    for (const std::string& key : row.keys) {
        EXPECT_NE(text.find("\n" + key + "\n"), std::string::npos) << key << "\n" << text;
    }
    if (row.keys.empty()) {
        EXPECT_EQ(text.find("[AutoShare]"), std::string::npos) << text;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Toggles, ::testing::ValuesIn(kToggleRows),
                         [](const auto& info) { return std::string(info.param.name); });

// The request switches the key itself, at once rather than through a queued toggle, so that the
// command that asked can answer whether the switch reached the file.
TEST_F(AutomaticUseTest, TheDeviceRequestSwitchesItsKeyAtOnce) {
    post(test::hubConnection(1));
    post(test::widget(1, 7, kFree));
    posted_->clear();
    post(ID_AUTO_USE_PORT, at(7, 1));
    ASSERT_FALSE(posted_->lines.empty());
    EXPECT_EQ(posted_->lines[0], "58 7/1");  // the use, not a queued toggle
    EXPECT_EQ(setting("/AutoShare/Hub.7"), "1");
}

TEST_F(AutomaticUseTest, AutoUseAllRequestsEveryDeviceNotInUseWhenSwitchedOn) {
    post(test::hubConnection(1));
    post(test::hubConnection(2, "Other", "SER2"));
    post(test::widget(1, 7, kFree));
    post(test::widget(1, 8, kInUse, false));
    post(test::widget(2, 7, kFree));
    posted_->clear();
    post(ID_TOGGLE_AUTO_USE_ALL);
    Lines uses = posted_->lines;
    uses.erase(std::remove_if(uses.begin(), uses.end(),
                              [](const std::string& l) { return l.rfind("58 ", 0) != 0; }),
               uses.end());
    std::sort(uses.begin(), uses.end());
    EXPECT_EQ(uses, (Lines{"58 7/1", "58 7/2"}));
    EXPECT_EQ(setting("/AutoShare/All"), "1");
    posted_->clear();
    post(ID_TOGGLE_AUTO_USE_ALL);
    EXPECT_EQ(setting("/AutoShare/All"), "0");
    EXPECT_TRUE(posted_->lines.empty()) << "switching off releases nothing";
}

// Two connections to servers of one name share the server key: it is switched once (on), and the
// free devices of both are used.
TEST_F(AutomaticUseTest, AutoUseHubTogglesEachDistinctKeyOnce) {
    post(test::hubConnection(1));
    post(test::hubConnection(2));
    post(test::hubConnection(3, "Hub2", "SER3"));
    post(test::widget(1, 7, kFree));
    post(test::widget(2, 9, kFree));
    post(test::widget(3, 7, kFree));
    posted_->clear();
    ASSERT_TRUE(postAppEventString(ID_AUTO_USE_HUB, "Hub"));
    test::drainEvents();
    EXPECT_EQ(setting("/AutoShare/Hub"), "1");
    EXPECT_EQ(setting("/AutoShare/Hub2"), "<missing>");
    EXPECT_EQ(posted_->count("58 7/1"), 1u);
    EXPECT_EQ(posted_->count("58 9/2"), 1u);
    EXPECT_EQ(posted_->count("58 7/3"), 0u);
    postAppEventString(ID_AUTO_USE_HUB, "hub");  // the name counts case
    test::drainEvents();
    EXPECT_EQ(setting("/AutoShare/Hub"), "1");
}

TEST_F(AutomaticUseTest, TheServerToggleComparesQualifiedNames) {
    post(test::hubConnection(1));
    app().qualifyByName = false;
    post(test::widget(1, 7, kFree));
    posted_->clear();
    ToggleAutoUsePayload toggle;
    toggle.serverName = "Hub";
    toggle.serverSerial = "SER123";
    post(ID_TOGGLE_AUTO_USE_HUB, toggle);
    EXPECT_EQ(setting("/AutoShare/SER123"), "1");
    EXPECT_EQ(posted_->count("58 7/1"), 1u);
}

TEST_F(AutomaticUseTest, ClearDeletesTheWholeGroupOnlyForTheStar) {
    writeConfig("[AutoShare]\nAll=1\nHub.7=1\n[General]\nKeep=1\n");
    ClearAutoUsePayload clear;
    clear.scope = "all";
    post(ID_CLEAR_AUTO_USE, clear);
    EXPECT_EQ(setting("/AutoShare/Hub.7"), "1");
    clear.scope = "*";
    post(ID_CLEAR_AUTO_USE, clear);
    const std::string text = configText();
    EXPECT_EQ(text.find("AutoShare"), std::string::npos) << text;
    EXPECT_NE(text.find("Keep=1"), std::string::npos) << text;
}

// A device whose use does not hold: the server binds it, its stream ends at once and the driver
// gives it back, and the server reports it free again. Automatic use waits RetryAutoUseDelaySec
// (1 s here) after such a failure, twice that after the second in a row.
class UseThatDoesNotHold : public test::DevicePolicyTest {
  protected:
    static constexpr int32_t kBound = 0, kError = 1;

    void start(const std::string& keys) {
        writeConfig(keys + "[General]\nRetryAutoUseDelaySec=1\n");
        app().autoUseBackoff_ = AutoUseBackoff([this] { return now_; });
        post(test::hubConnection(1));
        post(test::widget(1, 9, kInUse, false));
        post(test::widget(1, 7, kFree));
        ASSERT_EQ(posted_->count("58 7/1"), 1u) << "free and never failed: used at once";
    }
    void useEndsAtOnce() {
        post(ID_BIND_ACK, bindAck(7, 1, kBound));
        post(test::widget(1, 7, kInUse, true));
        post(test::widget(1, 7, kFree));
    }
    // Seconds from now to the next use request of device 7, or -1 when none comes in `bound`.
    double secondsToNextUse(double bound) {
        const auto from = Clock::now();
        const size_t before = posted_->count("58 7/1");
        if (!test::pumpUntil([&] { return posted_->count("58 7/1") > before; }, bound)) {
            return -1;
        }
        for (size_t i = posted_->lines.size(); i-- > 0;) {
            if (posted_->lines[i] == "58 7/1") {
                return std::chrono::duration<double>(posted_->times[i] - from).count();
            }
        }
        return -1;
    }
    size_t linesMentioning(const std::string& part) const {
        return static_cast<size_t>(std::count_if(
            log_.lines.begin(), log_.lines.end(),
            [&](const std::string& line) { return line.find(part) != std::string::npos; }));
    }

    AutoUseBackoff::Clock::time_point now_ = AutoUseBackoff::Clock::now();
};

TEST_F(UseThatDoesNotHold, EachFailureInARowDoublesTheWait) {
    start("[AutoShare]\nAll=1\n");
    useEndsAtOnce();
    EXPECT_TRUE(
        log_.has("M Automatic use of device 7 on server Hub (127.0.0.1:17602) failed (1 in "
                 "a row); asking for it again in 1 s"))
        << ::testing::PrintToString(log_.lines);
    const double first = secondsToNextUse(3);
    EXPECT_TRUE(first >= 0.9 && first < 1.6) << first;
    // A failed bind is a failure of the same row.
    post(ID_BIND_ACK, bindAck(7, 1, kError));
    const double second = secondsToNextUse(4);
    EXPECT_TRUE(second >= 1.9 && second < 2.6) << second;
    EXPECT_EQ(posted_->count("16 7/1"), 3u) << "every request reached the server";
    EXPECT_EQ(linesMentioning("Automatic use of device 7"), 1u) << "one line per failure";
}

enum class StartOver { Nothing, UseByHand, SwitchChange, UseThatHolds };

struct StartOverRow {
    const char* name;
    StartOver how;
    size_t usesBefore;  // use requests of device 7 when the last use begins
    double earliest;    // the wait after that use ends at once
    double latest;
};

const StartOverRow kStartOverRows[] = {
    {"nothing_second_failure_waits_twice_as_long", StartOver::Nothing, 2, 1.9, 2.6},
    {"use_by_hand", StartOver::UseByHand, 2, 0.9, 1.6},
    {"switch_change", StartOver::SwitchChange, 2, 0.9, 1.6},
    {"use_that_holds", StartOver::UseThatHolds, 3, 0.9, 1.6},
};

class StartsOver : public UseThatDoesNotHold, public ::testing::WithParamInterface<StartOverRow> {};

TEST_P(StartsOver, AfterwardsTheNextFailureIsTheFirst) {
    const StartOverRow& row = GetParam();
    // The port key: the toggle of device 9 (same vendor and product) leaves it on.
    start("[AutoShare]\nHub.7=1\n");
    useEndsAtOnce();  // the first failure: a use after 1 s waits
    switch (row.how) {
        case StartOver::Nothing:
            break;
        case StartOver::UseByHand:
            post(ID_USE_DEVICE, at(7, 1));  // as the USE command posts it
            break;
        case StartOver::SwitchChange:
            post(ID_AUTO_USE_PORT, at(9, 1));  // another device's key: device 7 is asked for now
            EXPECT_EQ(posted_->count("58 7/1"), 2u);
            break;
        case StartOver::UseThatHolds:
            ASSERT_GE(secondsToNextUse(3), 0.9);
            post(ID_BIND_ACK, bindAck(7, 1, kBound));
            post(test::widget(1, 7, kInUse, true));
            now_ += AutoUseBackoff::kHoldsAfter;
            post(test::widget(1, 7, kFree));
            EXPECT_EQ(posted_->count("58 7/1"), 3u) << "it held: used again at once";
            break;
    }
    // The use that waited is no longer asked for by itself after a start-over.
    test::pumpUntil([] { return false; }, 1.3);
    ASSERT_EQ(posted_->count("58 7/1"), row.usesBefore) << ::testing::PrintToString(posted_->lines);
    useEndsAtOnce();
    const double wait = secondsToNextUse(4);
    EXPECT_TRUE(wait >= row.earliest && wait < row.latest) << wait;
    EXPECT_EQ(posted_->count("16 7/1"), row.usesBefore + 1);
}

INSTANTIATE_TEST_SUITE_P(Table, StartsOver, ::testing::ValuesIn(kStartOverRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UseThatDoesNotHold, AUseThisClientReleasedIsNoFailure) {
    start("[AutoShare]\nAll=1\n");
    post(ID_BIND_ACK, bindAck(7, 1, kBound));
    post(test::widget(1, 7, kInUse, true));
    post(ID_STOP_USING_ALL_LOCAL);
    EXPECT_EQ(posted_->count("17 7/1"), 1u);
    post(test::widget(1, 7, kFree));
    EXPECT_EQ(posted_->count("58 7/1"), 2u) << "asked for again at once, as before";
}

TEST_F(UseThatDoesNotHold, AWaitingUseSendsNothingOnceNoKeyCoversTheDevice) {
    start("[AutoShare]\nAll=1\n");
    useEndsAtOnce();
    ASSERT_TRUE(app().configWriteString("/AutoShare/All", "0"));  // as CONFIG_WRITE_STRING does
    ASSERT_GE(secondsToNextUse(3), 0.9);
    test::drainEvents();
    EXPECT_EQ(posted_->count("16 7/1"), 1u) << "only the first use reached the server";
}

}  // namespace
}  // namespace kt
