// What a setting change leaves of the file around it: every line it did not set with its line end,
// the byte-order mark and encoding, a missing final line end; a mark that the rest of the file
// does not bear out is only bytes of the first line; a file that cannot be read whole is never
// written over; a save that fails leaves nothing beside the file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/config_store.h"
#include "file_text.h"
#include "log_lines.h"
#include "scoped_umask.h"
#include "temp_folder.h"
#include "wx_test_environment.h"

namespace kt {
namespace {

using test::readFile;

std::string utf16le(const std::string& ascii) {
    std::string out;
    for (const char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

class ConfigFileKeeping : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(folder_.path().empty());
        path_ = folder_.path() + "/t.ini";
        test::resetAssertionReports();
    }
    void writeFile(const std::string& bytes) {
        std::ofstream(path_, std::ios::binary) << bytes;
        ::chmod(path_.c_str(), 0600);
    }
    void open(ConfigStore& store) {
        ASSERT_EQ(store.open(chooseConfigFile(path_, "/nonexistent/ktclient")), "");
    }
    static std::string read(ConfigStore& store, const wxString& key) {
        wxString value;
        return store.readString(key, value) ? value.utf8_string() : "<missing>";
    }

    test::TempFolder folder_{"/var/tmp/ktcl-keeping-"};
    std::string path_;
};

const std::string kHighSurrogate("\x00\xD8", 2);
const std::string kUtf32Mark("\xFF\xFE\x00\x00", 4);

struct KeepingCase {
    const char* name;
    std::string before;
    std::function<bool(ConfigStore&)> change;
    std::string after;
};

bool setC(ConfigStore& store) {
    return store.writeString("/General/C", "3");
}

const std::vector<KeepingCase> kKeepingCases = {
    {"crlf", "[General]\r\nA=1\r\nB=2\r\n", setC, "[General]\r\nA=1\r\nB=2\r\nC=3\r\n"},
    {"lone cr", "[General]\rA=1\rB=2\r", setC, "[General]\rA=1\rB=2\rC=3\r"},
    {"mixed ends, a value changed in place", "[General]\r\nA=1\nB=2\r",
     [](ConfigStore& s) { return s.writeString("/General/A", "9"); }, "[General]\r\nA=9\nB=2\r"},
    {"no final line end", "[General]\nA=1", setC, "[General]\nA=1\nC=3"},
    {"no final line end, a new group", "; x\r\n[General]\r\nA=1",
     [](ConfigStore& s) { return s.writeString("/Other/X", "1"); },
     "; x\r\n[General]\r\nA=1\r\n[Other]\r\nX=1"},
    {"utf-8 mark", "\xEF\xBB\xBF[General]\nA=1\n", setC, "\xEF\xBB\xBF[General]\nA=1\nC=3\n"},
    {"utf-8 mark, lines that are not utf-8", "\xEF\xBB\xBF[General]\r\nA=caf\xE9\r\n", setC,
     "\xEF\xBB\xBF[General]\r\nA=caf\xE9\r\nC=3\r\n"},
    {"removed entry", "[General]\r\nA=1\r\nB=2\r\n",
     [](ConfigStore& s) { return s.removeEntry("/General/A"); }, "[General]\r\nB=2\r\n"},
    {"deleted group between others", "[A]\r\nX=1\r\n[B]\nY=2\n[C]\rZ=3\r",
     [](ConfigStore& s) { return s.deleteGroup("/B"); }, "[A]\r\nX=1\r\n[C]\rZ=3\r"},
    {"empty lines and duplicates", "[General]\r\n\r\nA=1\n\nA=1\r\n\r\n", setC,
     "[General]\r\n\r\nA=1\n\nA=1\r\nC=3\r\n\r\n"},
    {"utf-16le marked and borne out", "\xFF\xFE" + utf16le("[General]\r\nA=1\r\n"), setC,
     "\xFF\xFE" + utf16le("[General]\r\nA=1\r\nC=3\r\n")},
    // Marks the rest does not bear out: the file is read line by line and keeps its bytes. Where no
    // line before holds an entry, the framework puts a new group first.
    {"latin-1 beginning with ff fe", "\xFF\xFE; r\xE9glages\n[General]\nA=1\n", setC,
     "\xFF\xFE; r\xE9glages\n[General]\nA=1\nC=3\n"},
    {"utf-16le with an ascii line appended", "\xFF\xFE" + utf16le("[General]\nA=1\n") + "B=12\n",
     setC, "[General]\nC=3\n\xFF\xFE" + utf16le("[General]\nA=1\n") + "B=12\n"},
    {"utf-16le with a lone surrogate",
     "\xFF\xFE" + utf16le("[General]\nA=") + kHighSurrogate + utf16le("\n"), setC,
     "[General]\nC=3\n\xFF\xFE" + utf16le("[General]\nA=") + kHighSurrogate + utf16le("\n")},
    {"utf-32le mark before latin-1", kUtf32Mark + "[General]\nA=\xE9\n", setC,
     kUtf32Mark + "[General]\nA=\xE9\n[General]\nC=3\n"},
    {"latin-1 beginning with ff fe, of even length", "\xFF\xFE;\n[General]\nA=1\n", setC,
     "\xFF\xFE;\n[General]\nA=1\nC=3\n"},
};

TEST_F(ConfigFileKeeping, ASettingChangeLeavesEveryOtherLineAsItWas) {
    for (const KeepingCase& c : kKeepingCases) {
        SCOPED_TRACE(c.name);
        writeFile(c.before);
        {
            ConfigStore store;
            open(store);
            ASSERT_TRUE(c.change(store));
            EXPECT_EQ(readFile(path_), c.after);
            store.flush();
            store.close();
        }
        EXPECT_EQ(readFile(path_), c.after);
        EXPECT_TRUE(test::assertionReports().empty());
    }
}

TEST_F(ConfigFileKeeping, AMarkedFileIsReadInItsEncodingOnlyWhenTheRestBearsItOut) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\xFF\xFE" + utf16le("[General]\nA=1\n"), "1"},
        {"\xFF\xFE" + utf16le("[General]\nA=1\n") + "B", "<missing>"},
        {"\xEF\xBB\xBF[General]\nA=1\n", "1"},
        {"\xFF\xFE;\n[General]\nA=1\n", "1"},
        {kUtf32Mark + "\n[General]\nA=1\n", "1"},
    };
    for (const auto& [bytes, value] : cases) {
        SCOPED_TRACE(testing::PrintToString(bytes));
        writeFile(bytes);
        ConfigStore store;
        open(store);
        EXPECT_EQ(read(store, "/General/A"), value);
        EXPECT_TRUE(store.userNotices().empty() ||
                    store.userNotices()[0].find("cannot be read whole") == wxString::npos);
    }
    EXPECT_TRUE(test::assertionReports().empty());
}

// A file larger than any configuration is not read: no setting reaches it, whichever way it is
// changed, and it keeps every byte.
TEST_F(ConfigFileKeeping, AFileThatCannotBeReadWholeIsNeverWrittenOver) {
    writeFile("[General]\nA=1\n");
    ASSERT_EQ(::truncate(path_.c_str(), 65 << 20), 0);
    struct stat before {};
    ASSERT_EQ(::stat(path_.c_str(), &before), 0);
    ConfigStore store;
    test::LogLines log;
    open(store);
    ASSERT_EQ(store.userNotices().size(), 1u);
    EXPECT_EQ(store.userNotices()[0],
              "Configuration file " + path_ +
                  " cannot be read whole: it is larger than 67108864 bytes; it is left as it is, "
                  "and no setting can be changed while the client runs");
    EXPECT_FALSE(store.writeString("/General/B", "2"));
    EXPECT_FALSE(store.writeBool("/General/Flag", true));
    EXPECT_FALSE(store.writeInt("/General/N", 5, false));
    EXPECT_EQ(store.toggle("/AutoShare/Hub"), "");
    EXPECT_FALSE(store.deleteEntry("/General/A"));  // nothing of the file is read
    EXPECT_EQ(store.failedWrites(), 4u);
    EXPECT_EQ(log.containing("could not be read whole when the client started (it is larger than "
                             "67108864 bytes), so it is not written over")
                  .size(),
              4u);
    store.flush();
    store.deleteAll();
    store.close();
    struct stat after {};
    ASSERT_EQ(::stat(path_.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(readFile(path_).substr(0, 14), "[General]\nA=1\n");
}

// With a directory standing where the file was, a save fails and leaves nothing, neither in that
// directory nor beside it; once the file can be saved again, it is owner-only whatever the umask.
TEST_F(ConfigFileKeeping, AFailedSaveLeavesNoCopy) {
    writeFile("[General]\nA=1\n");
    ConfigStore store;
    open(store);
    ASSERT_EQ(::unlink(path_.c_str()), 0);
    ASSERT_EQ(::mkdir(path_.c_str(), 0755), 0);
    test::LogLines log;
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(store.writeString("/Settings/Password", "secret"));
    }
    EXPECT_EQ(log.containing("a directory stands at its path").size(), 3u);
    EXPECT_EQ(test::TempFolder::entriesOf(path_), std::vector<std::string>{});
    EXPECT_EQ(test::TempFolder::entriesOf(folder_.path()), std::vector<std::string>{"t.ini"});

    ASSERT_EQ(::rmdir(path_.c_str()), 0);
    test::ScopedUmask open(0);
    EXPECT_TRUE(store.writeString("/Settings/Password", "secret"));
    EXPECT_EQ(readFile(path_), "[General]\nA=1\n[Settings]\nPassword=secret\n");
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(test::TempFolder::entriesOf(folder_.path()), std::vector<std::string>{"t.ini"});
}

}  // namespace
}  // namespace kt
