// The stored password list: its pairs as read, kept after a successful use, replaced, removed
// and cleared, with the serial of the server each pair belongs to kept beside the list.
#include <gtest/gtest.h>

#include "app/presaved_password_list.h"
#include "device_policy_fixture.h"

namespace kt {
namespace {

using test::kFree;

// One look-up case: the stored list text, the key looked for, whether a pair is found and the
// password expected, which stays empty when nothing is found.
struct LookUpRow {
    const char* list;
    const char* key;
    bool found;
    const char* password;
};

// The list alternates key and password tokens split at commas, so only tokens in key position are
// compared, whole and case-sensitive. With "Hub.7,first,Hub.7,second" the first pair wins and
// gives "first".
TEST(PresavedPasswordList, LookUpTakesTheFirstPairOfTheKeyByteForByte) {
    const LookUpRow rows[] = {
        {"", "Hub.7", false, ""},
        {"Hub.7,secret", "Hub.7", true, "secret"},
        {"Hub.7,first,Hub.7,second", "Hub.7", true, "first"},
        {"xHub.7,abc", "Hub.7", false, ""},
        {"hub.7,abc", "Hub.7", false, ""},
        {"Hub.1,abc,Hub.7", "Hub.7", true, ""},  // odd list: the last key has no password
        {"Hub.1,abc,Hub.7", "Hub.1", true, "abc"},
        {"Hub.1,,Hub.7,x", "Hub.7", true, "x"},  // an empty password between commas counts
        {"Hub.7,x,", "Hub.7", true, "x"},        // a final empty token does not
        {"abc,Hub.7", "Hub.7", false, ""},       // a password is never taken for a key
    };
    for (const LookUpRow& row : rows) {
        wxString password;
        EXPECT_EQ(findPresavedPasswordIn(row.list, row.key, password), row.found) << row.list;
        EXPECT_EQ(password, row.password) << row.list;
    }
}

// One change case: expected is the whole list text after the password is set, or after the key's
// pair is removed when password is null.
struct ChangeRow {
    const char* list;
    const char* key;
    const char* password;  // null: remove the key
    const char* expected;
};

// A replaced pair keeps its place, and a new pair goes at the end. An odd list first gets an empty
// password for its last key, so "A.1,a,B.2" turns into "A.1,a,B.2,,Hub.7,pw". A final empty token
// is dropped instead, so "A.1,a," turns into "A.1,a,Hub.7,pw".
TEST(PresavedPasswordList, ChangesKeepEveryOtherPairInPlace) {
    const ChangeRow rows[] = {
        {"", "Hub.7", "pw", "Hub.7,pw"},
        {"A.1,a", "Hub.7", "pw", "A.1,a,Hub.7,pw"},
        {"Hub.7,pw", "Hub.7", "pw", "Hub.7,pw"},
        {"Hub.7,old,A.1,a", "Hub.7", "new", "Hub.7,new,A.1,a"},
        {"xHub.7,abcd", "Hub.7", "abc", "xHub.7,abcd,Hub.7,abc"},
        {"A.1,a,B.2", "Hub.7", "pw", "A.1,a,B.2,,Hub.7,pw"},  // the odd key keeps its empty one
        {"A.1,a,Hub.7", "Hub.7", "pw", "A.1,a,Hub.7,pw"},
        {"A.1,a,", "Hub.7", "pw", "A.1,a,Hub.7,pw"},
        {"Hub.7,pw,A.1,a,B.2,b", "Hub.7", nullptr, "A.1,a,B.2,b"},
        {"A.1,a,Hub.7,pw,B.2,b", "Hub.7", nullptr, "A.1,a,B.2,b"},
        {"A.1,a,B.2,b,Hub.7,pw", "Hub.7", nullptr, "A.1,a,B.2,b"},
        {"xHub.7,a,Hub.7,pw", "Hub.7", nullptr, "xHub.7,a"},
        {"xHub.7,a", "Hub.7", nullptr, "xHub.7,a"},
        {"A.1,a,Hub.7", "Hub.7", nullptr, "A.1,a"},
    };
    for (const ChangeRow& row : rows) {
        // The removal flag is an out-parameter for withoutPresavedPassword; these rows check only
        // the returned text.
        bool removed = false;
        const wxString changed = row.password != nullptr
                                     ? withPresavedPassword(row.list, row.key, row.password)
                                     : withoutPresavedPassword(row.list, row.key, removed);
        EXPECT_EQ(changed, row.expected) << row.list << " " << row.key;
    }
}

using PresavedPasswordsTest = test::DevicePolicyTest;

// The save payload carries the device address, its connection id and the password. An empty
// password clears that device's pair, and address 0 on connection 0 clears everything.
AddressConnIdStringPayload save(uint32_t address, uint16_t connectionId, const char* password) {
    return AddressConnIdStringPayload(address, connectionId, password);
}

// Saving keeps a password until the next successful use stores it; a second save before that
// replaces it.
TEST_F(PresavedPasswordsTest, ASavedPasswordIsStoredAtTheNextSuccessWithItsServer) {
    // "xHub.7" ends in "Hub.7", so a match on part of a key would change the wrong pair; only the
    // exact key's pair may change.
    writeConfig("[General]\nPresavedPasswords=xHub.7,abcd,Hub.7,old\n");
    post(test::hubConnection(1));
    post(test::widget(1, 7, kFree));
    post(ID_SAVE_DEVICE_PASSWORD, save(7, 1, "first"));
    post(ID_SAVE_DEVICE_PASSWORD, save(7, 1, "abc"));
    // Before the bind acknowledgement nothing is written, and the later save has replaced the
    // first one.
    EXPECT_EQ(setting("/General/PresavedPasswords"), "xHub.7,abcd,Hub.7,old");
    post(ID_BIND_ACK, bindAck(7, 1, 0));
    EXPECT_EQ(setting("/General/PresavedPasswords"), "xHub.7,abcd,Hub.7,abc");
    EXPECT_EQ(setting("/PresavedPasswordServers/Hub.7"), "SER123");
    EXPECT_TRUE(app().pendingPasswords.empty());
    // The password itself must never reach the log.
    EXPECT_FALSE(log_.mentions("abc"));
}

TEST_F(PresavedPasswordsTest, ACommaInAPasswordOrServerNameIsRefusedAndLogged) {
    post(test::hubConnection(1));
    // The second server's name holds a comma, so its key could not go into the comma-separated
    // list.
    post(test::hubConnection(2, "Hub,B"));
    post(test::widget(1, 7, kFree));
    post(test::widget(2, 8, kFree));
    // A comma in the password is refused at the save itself, so nothing is kept pending.
    post(ID_SAVE_DEVICE_PASSWORD, save(7, 1, "a,b"));
    EXPECT_TRUE(app().pendingPasswords.empty());
    EXPECT_TRUE(
        log_.has("E The password for device 7 on connection 1 is not kept: it contains a "
                 "\",\""));
    post(ID_SAVE_DEVICE_PASSWORD, save(8, 2, "pw"));
    post(ID_BIND_ACK, bindAck(8, 2, 0));
    // The server name is refused only when the pair would be stored, and the list is never
    // created.
    EXPECT_EQ(setting("/General/PresavedPasswords"), "<missing>");
    EXPECT_TRUE(
        log_.has("E The password for device 8 on connection 2 is not stored: the server "
                 "name contains a \",\""));
}

// Hub.8 shares Hub.7's serial and xHub.7 ends in its key, yet both keep their entries; only
// Hub.7's pair and its server entry go, along with the pending save.
TEST_F(PresavedPasswordsTest, AnEmptyPasswordRemovesTheDevicesPairOnly) {
    writeConfig(
        "[General]\nPresavedPasswords=xHub.7,a,Hub.7,pw,Hub.8,b\n"
        "[PresavedPasswordServers]\nHub.7=SER123\nHub.8=SER123\n");
    post(test::hubConnection(1));
    post(ID_SAVE_DEVICE_PASSWORD, save(7, 1, "pending"));
    post(ID_SAVE_DEVICE_PASSWORD, save(7, 1, ""));
    EXPECT_TRUE(app().pendingPasswords.empty());
    EXPECT_EQ(setting("/General/PresavedPasswords"), "xHub.7,a,Hub.8,b");
    EXPECT_EQ(setting("/PresavedPasswordServers/Hub.7"), "<missing>");
    EXPECT_EQ(setting("/PresavedPasswordServers/Hub.8"), "SER123");
}

TEST_F(PresavedPasswordsTest, TheClearingSaveEmptiesEverything) {
    writeConfig("[General]\nPresavedPasswords=Hub.7,pw\n[PresavedPasswordServers]\nHub.7=SER123\n");
    post(test::hubConnection(1));
    post(ID_SAVE_DEVICE_PASSWORD, save(7, 1, "pending"));
    // The list is left present but empty, and the whole server group is removed from the file.
    post(ID_SAVE_DEVICE_PASSWORD, save(0, 0, ""));
    EXPECT_TRUE(app().pendingPasswords.empty());
    EXPECT_EQ(setting("/General/PresavedPasswords"), "");
    EXPECT_EQ(setting("/PresavedPasswordServers/Hub.7"), "<missing>");
    EXPECT_EQ(configText().find("PresavedPasswordServers"), std::string::npos) << configText();
}

TEST_F(PresavedPasswordsTest, LookUpUsesTheQualifiedServerName) {
    // The key's server part here is the serial, a "|" and the interface name, followed by "." and
    // the device address.
    writeConfig("[General]\nPresavedPasswords=SER123|eth0.7,bySerial\n");
    app().qualifyByName = false;
    app().qualifyByInterface = true;
    post(test::hubConnection(1));
    EXPECT_EQ(app().findPresavedPassword(7, 1), "bySerial");
    // An unknown connection gives an empty password.
    EXPECT_EQ(app().findPresavedPassword(7, 2), "");  // no such connection
}

}  // namespace
}  // namespace kt
