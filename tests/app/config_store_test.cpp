/*
 * Checks ConfigStore and chooseConfigFile against real files in a fresh folder under /var/tmp,
 * with HOME pointed at a home inside it so per-user files land there and are removed with it. The
 * tests cover which file is chosen and which one takes writes, and that the sample texts come back
 * as written. They also check that written files end owner-only and nothing is changed through a
 * link, and that a file another user could change is refused. The rest covers how reads, deferred
 * int writes, toggle, deleteAll and concurrent threads behave.
 */
#include "app/config_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "file_text.h"
#include "scoped_umask.h"

namespace kt {
namespace {

using test::readFile;

void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
}

// st starts zeroed, so a path that stat cannot reach reads as mode 0; only the permission bits are
// kept.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

class ConfigStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/var/tmp/ktcl-config-XXXXXX";
        dir_ = ::mkdtemp(pattern);
        // HOME is saved because setenv changes it for the whole process, and TearDown puts it back
        // for the tests that follow.
        oldHome_ = std::getenv("HOME") ? std::getenv("HOME") : "";
        home_ = dir_ + "/home";
        ::mkdir(home_.c_str(), 0700);
        ::setenv("HOME", home_.c_str(), 1);
    }
    void TearDown() override {
        ::setenv("HOME", oldHome_.c_str(), 1);
        std::system(("rm -rf " + dir_).c_str());
    }
    ConfigFileChoice explicitFile(const std::string& name = "t.ini") {
        return chooseConfigFile(dir_ + "/" + name, "/nonexistent/ktclient");
    }
    std::string dir_;
    std::string home_;
    std::string oldHome_;
};

TEST_F(ConfigStoreTest, ChoiceOfFile) {
    // Explicit, made absolute.
    const ConfigFileChoice given = chooseConfigFile(dir_ + "/sub/../t.ini", "/x/ktclient");
    EXPECT_EQ(given.kind, ConfigFileChoice::Kind::Explicit);
    // dir_/sub does not exist, yet "sub/.." is resolved away, so the path is made absolute without
    // the folders it names having to exist.
    EXPECT_EQ(given.configPath, dir_ + "/t.ini");
    EXPECT_EQ(given.localFile, dir_ + "/t.ini");
    EXPECT_TRUE(given.globalFile.empty());
    EXPECT_EQ(given.logMessage, "Using config at " + dir_ + "/t.ini");

    // Nothing beside the executable: the per-user file of "ktcl".
    const ConfigFileChoice perUser = chooseConfigFile("", dir_ + "/bin/ktclient");
    EXPECT_EQ(perUser.kind, ConfigFileChoice::Kind::PerUser);
    EXPECT_EQ(perUser.configPath, home_ + "/.ktcl");
    EXPECT_EQ(perUser.logMessage, "Using config at " + home_ + "/.ktcl");

    // "ktcl.ini" beside the executable: read under the executable's own per-user file.
    ::mkdir((dir_ + "/bin").c_str(), 0755);
    writeFile(dir_ + "/bin/ktcl.ini", "[General]\nSSLPort=1234\n");
    const ConfigFileChoice beside = chooseConfigFile("", dir_ + "/bin/ktclient");
    EXPECT_EQ(beside.kind, ConfigFileChoice::Kind::BesideExecutable);
    EXPECT_EQ(beside.configPath, dir_ + "/bin/ktcl.ini");
    EXPECT_EQ(beside.globalFile, dir_ + "/bin/ktcl.ini");
    // With ktcl.ini beside the executable, writes go to a per-user file named after the
    // executable, .ktclient.
    EXPECT_EQ(beside.localFile, home_ + "/.ktclient");
    EXPECT_EQ(beside.logMessage,
              "Found config in executable path, using " + dir_ + "/bin/ktcl.ini");
}

TEST_F(ConfigStoreTest, FileBesideExecutableIsReadButNeverWritten) {
    ::mkdir((dir_ + "/bin").c_str(), 0755);
    const std::string beside = "[General]\nSSLPort=1234\nLanguage=DE-DE\n";
    writeFile(dir_ + "/bin/ktcl.ini", beside);
    writeFile(home_ + "/.ktclient", "[General]\nSSLPort=5678\n", 0600);
    ConfigStore store;
    store.open(chooseConfigFile("", dir_ + "/bin/ktclient"));
    wxString value;
    store.readStringDefault("/General/SSLPort", value, "17601");
    EXPECT_EQ(value, "5678");  // the per-user entry wins
    store.readStringDefault("/General/Language", value, "EN-US");
    // Language is only in the file beside the executable, so a key the per-user file lacks is read
    // from there.
    EXPECT_EQ(value, "DE-DE");
    EXPECT_TRUE(store.writeString("/Settings/ManualHubs", "10.0.0.9:17602"));
    EXPECT_EQ(readFile(dir_ + "/bin/ktcl.ini"), beside);
    EXPECT_NE(readFile(home_ + "/.ktclient").find("ManualHubs=10.0.0.9:17602"), std::string::npos);
}

TEST_F(ConfigStoreTest, TextsRoundTripByteForByte) {
    // Each value carries something INI syntax may treat specially: a $ for expansion, backslashes,
    // quotes, blanks at either end, ';' and '#', '=', non-ASCII text and the empty text.
    const std::vector<wxString> values = {
        "pa$HOME",
        "echo \\$HOME ${HOME}",
        "a,b,c",
        " leading blank",
        "trailing blank ",
        "quote\"in",
        "back\\slash",
        "semi;colon # hash",
        "=equals=",
        wxString::FromUTF8("\xC3\xBC"
                           "n\xC3\xAF \xE4\xBD\xA0\xE5\xA5\xBD"),
        "",
    };
    {
        ConfigStore store;
        store.open(explicitFile());
        for (size_t i = 0; i < values.size(); ++i) {
            ASSERT_TRUE(store.writeString(wxString::Format("/General/K%zu", i), values[i]));
        }
    }
    ConfigStore reopened;
    reopened.open(explicitFile());
    for (size_t i = 0; i < values.size(); ++i) {
        wxString out;
        // Every value reads as present, the empty one included, and equal to what was written.
        ASSERT_TRUE(reopened.readString(wxString::Format("/General/K%zu", i), out));
        EXPECT_EQ(out, values[i]) << i;
    }
}

TEST_F(ConfigStoreTest, WrittenFileIsOwnerOnlyAlsoWhenItExisted) {
    const std::string path = dir_ + "/t.ini";
    writeFile(path, "[General]\nX=1\n", 0644);
    test::ScopedUmask anyUmask(0);  // a daemon's umask must not widen it
    ConfigStore store;
    store.open(explicitFile());
    store.writeString("/General/Y", "2");
    // A file that existed with 0644 is narrowed to 0600 on the first write.
    EXPECT_EQ(modeOf(path), 0600u);

    ConfigStore fresh;
    fresh.open(explicitFile("new.ini"));
    fresh.writeBool("/General/AutoFind", false);
    EXPECT_EQ(modeOf(dir_ + "/new.ini"), 0600u);
    EXPECT_NE(readFile(dir_ + "/new.ini").find("AutoFind=0"), std::string::npos);
}

// The mode is set on the file the store opened, never through a path: a link that stands at the
// name later (only root can put one there once the way to it is judged) does not pass the mode on
// to its target, neither on a write nor on the flush of an exit.
TEST_F(ConfigStoreTest, ModesAreNeverSetThroughALinkAtTheName) {
    const std::string path = dir_ + "/t.ini";
    const std::string victim = dir_ + "/victim";
    writeFile(path, "[General]\nX=1\n", 0600);
    writeFile(victim, "root's\n", 0644);
    ConfigStore store;
    ASSERT_EQ(store.open(explicitFile()), "");
    // After open, the file is swapped for a link to victim at the same name.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
    store.writeString("/General/Y", "2");
    EXPECT_EQ(modeOf(victim), 0644u);
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
    // The flush meets the same link at the name and must pass no mode through it either.
    store.flush();
    EXPECT_EQ(modeOf(victim), 0644u);
    EXPECT_EQ(readFile(victim), "root's\n");
}

// The file holds hook commands the client runs: one another user could have written is never
// read, and nothing is written through a link of another user.
TEST_F(ConfigStoreTest, FileAnotherUserCouldWriteIsNeitherReadNorWritten) {
    const std::string hook = "[Events]\nonClientBeforeBind=id\n";
    writeFile(dir_ + "/nobodys.ini", hook, 0600);
    // Giving the file to uid 65534 needs the right to change owners, so this test needs a
    // privileged run.
    ASSERT_EQ(::chown((dir_ + "/nobodys.ini").c_str(), 65534, 65534), 0);
    writeFile(dir_ + "/open.ini", hook, 0666);
    writeFile(dir_ + "/root.ini", "[General]\nX=1\n", 0644);
    // The link itself belongs to another user while its target, root.ini, is ours, so the link's
    // owner is judged, not only the target's.
    ASSERT_EQ(::symlink("root.ini", (dir_ + "/link.ini").c_str()), 0);
    ASSERT_EQ(::lchown((dir_ + "/link.ini").c_str(), 65534, 65534), 0);
    const struct {
        const char* name;
        std::string problem;
    } rows[] = {
        {"nobodys.ini", "cannot be used: it belongs to another user (uid 65534)"},
        {"open.ini", "cannot be used: group or others can write it"},
        {"link.ini", "cannot be used: the link " + dir_ +
                         "/link.ini belongs to another user (uid "
                         "65534)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string expected =
            "Configuration file " + dir_ + "/" + row.name + " " + row.problem;
        // configFileProblem gives the same text that open returns, so the check can be made before
        // opening.
        EXPECT_EQ(configFileProblem(dir_ + "/" + row.name), expected);
        ConfigStore store;
        EXPECT_EQ(store.open(explicitFile(row.name)), expected);
        EXPECT_FALSE(store.isOpen());
        EXPECT_FALSE(store.writeString("/General/Y", "2"));
    }
    // Nothing was written through the refused link: root.ini keeps its text and its 0644 mode.
    EXPECT_EQ(readFile(dir_ + "/root.ini"), "[General]\nX=1\n");
    EXPECT_EQ(modeOf(dir_ + "/root.ini"), 0644u);
}

TEST_F(ConfigStoreTest, ReadsWriteNothingAndMissingKeysGiveTheDefault) {
    const std::string path = dir_ + "/t.ini";
    const std::string text =
        "[Transport]\nPingInterval=abc\nPingTimeout=12\n[General]\nAutoFind=0\n";
    writeFile(path, text, 0600);
    ConfigStore store;
    store.open(explicitFile());
    long number = 0;
    EXPECT_FALSE(store.readLong("/Transport/PingInterval", number, 3));
    EXPECT_EQ(number, 3);  // unconvertible: the default
    EXPECT_TRUE(store.readLong("/Transport/PingTimeout", number, 10));
    EXPECT_EQ(number, 12);
    EXPECT_FALSE(store.readLong("/Transport/CompressionLimit", number, 384));
    EXPECT_EQ(number, 384);
    bool flag = true;
    // readBool returns true for a stored value it can take and false for one it cannot, which
    // leaves the default in the out value.
    EXPECT_TRUE(store.readBool("/General/AutoFind", flag, true));
    EXPECT_FALSE(flag);
    wxString s;
    EXPECT_FALSE(store.readString("/General/Missing", s));
    EXPECT_FALSE(store.readStringDefault("/General/Missing", s, "dflt"));
    EXPECT_EQ(s, "dflt");
    store.flush();
    // Reads and the flush rewrite nothing: the file, with its unusable PingInterval, stays the
    // same byte for byte.
    EXPECT_EQ(readFile(path), text);
}

TEST_F(ConfigStoreTest, IntWriteWithoutFlushStaysInMemoryUntilTheNextFlush) {
    const std::string path = dir_ + "/t.ini";
    ConfigStore store;
    store.open(explicitFile());
    store.writeString("/General/A", "x");
    const std::string before = readFile(path);
    // With false the value stays in memory only, so the file is unchanged but reads see 7.
    EXPECT_TRUE(store.writeInt("/Transport/PingInterval", 7, false));
    EXPECT_EQ(readFile(path), before);
    long value = 0;
    store.readLong("/Transport/PingInterval", value, 3);
    EXPECT_EQ(value, 7);
    EXPECT_TRUE(store.writeInt("/Transport/PingTimeout", 9, true));
    EXPECT_NE(readFile(path).find("PingInterval=7"), std::string::npos);
}

TEST_F(ConfigStoreTest, ToggleTable) {
    ConfigStore store;
    store.open(explicitFile());
    // Only a stored "1" turns into "0"; a missing key, "0", "yes", "" and "10" all become "1".
    const struct {
        const char* stored;  // nullptr: missing
        const char* expected;
    } rows[] = {{nullptr, "1"}, {"0", "1"}, {"yes", "1"}, {"1", "0"}, {"", "1"}, {"10", "1"}};
    for (const auto& row : rows) {
        store.deleteAll();
        if (row.stored != nullptr) {
            store.writeString("/AutoShare/All", row.stored);
        }
        EXPECT_EQ(store.toggle("/AutoShare/All"), row.expected);
        wxString now;
        store.readString("/AutoShare/All", now);
        EXPECT_EQ(now, row.expected);
    }
}

TEST_F(ConfigStoreTest, DeleteAllRemovesTheFileThatTakesWrites) {
    const std::string path = dir_ + "/t.ini";
    ConfigStore store;
    store.open(explicitFile());
    store.writeString("/General/A", "x");
    ASSERT_EQ(::access(path.c_str(), F_OK), 0);
    store.deleteAll();
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

TEST_F(ConfigStoreTest, AccessorsFromManyThreads) {
    ConfigStore store;
    store.open(explicitFile());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each thread writes only its own key, so the value read back belongs to it, and every
        // thread also reads a key that is never set.
        threads.emplace_back([&store, t] {
            for (int i = 0; i < 50; ++i) {
                store.writeString(wxString::Format("/General/T%d", t), wxString::Format("%d", i));
                long v = 0;
                store.readLong(wxString::Format("/General/T%d", t), v, -1);
                wxString s;
                store.readString("/Transport/PingInterval", s);
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    for (int t = 0; t < 4; ++t) {
        long v = 0;
        store.readLong(wxString::Format("/General/T%d", t), v, -1);
        // Each thread's last write is 49, and no other thread writes its key, so 49 must remain.
        EXPECT_EQ(v, 49);
    }
}

}  // namespace
}  // namespace kt
