// The configuration store against what it cannot keep: texts the file could not give back the
// same, a file that cannot be saved, a file holding characters UTF-8 cannot write, and a file that
// does not parse. Nothing of it may keep a later setting out of the file, and every failure is
// reported once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <wx/log.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/config_store.h"
#include "file_text.h"
#include "log_lines.h"
#include "wx_test_environment.h"

namespace kt {
namespace {

using test::LogLines;
using test::readFile;

// Each test gets a fresh folder under /var/tmp with the file one level down in conf, so a test can
// delete conf to leave the store nowhere to save, then make it again to see the next write reach
// the file.
class ConfigStoreFailures : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp fills in the six X characters in place, so the pattern has to be a writable
        // array rather than a string literal.
        char pattern[] = "/var/tmp/ktcl-store-XXXXXX";
        dir_ = ::mkdtemp(pattern);
        folder_ = dir_ + "/conf";
        ::mkdir(folder_.c_str(), 0700);
        path_ = folder_ + "/t.ini";
        test::resetAssertionReports();
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    void open(ConfigStore& store) {
        // The executable path names nothing that exists, so no file beside an executable takes
        // part. open gives an empty text on success and the problem otherwise. ASSERT_EQ here
        // returns only from this helper, not from the test that called it.
        ASSERT_EQ(store.open(chooseConfigFile(path_, "/nonexistent/ktclient")), "");
    }
    void writeFile(const std::string& bytes) {
        // The stream is a temporary, so the bytes are flushed and the file closed before chmod
        // runs. Mode 0600 is set because the store refuses a file that group or others can write.
        std::ofstream(path_, std::ios::binary) << bytes;
        ::chmod(path_.c_str(), 0600);
    }
    static std::string read(ConfigStore& store, const wxString& key) {
        wxString value;
        return store.readString(key, value) ? value.utf8_string() : "<missing>";
    }

    std::string dir_;
    std::string folder_;
    std::string path_;
};

// This code point lies above U+10FFFF, past the last one UTF-8 encodes; holding it needs a 32-bit
// wchar_t.
const wxString kAboveUnicode(std::wstring{L'x', static_cast<wchar_t>(0x12BB2E), L'y'});
const wxString kLoneSurrogate(std::wstring{L'x', static_cast<wchar_t>(0xD800)});

TEST_F(ConfigStoreFailures, TextsTheFileCannotGiveBackAreRefusedAndLaterWritesReachIt) {
    ConfigStore store;
    open(store);
    LogLines log;
    const struct {
        wxString key;
        wxString value;
        const char* why;
    } rows[] = {
        {"/General/Bad", kAboveUnicode, "it holds characters that UTF-8 cannot encode"},
        {"/General/Bad", kLoneSurrogate, "it holds characters that UTF-8 cannot encode"},
        {"/General/" + kAboveUnicode, "v", "it holds characters that UTF-8 cannot encode"},
        {"/General/Bad", wxString("a\0b", 3), "its value holds a NUL character"},
        {"/General/Ba\nd", "v", "its name holds a line break or a NUL character"},
        {"/General/Ba\rd", "v", "its name holds a line break or a NUL character"},
        {wxString("/General/Ba\0d", 13), "v", "its name holds a line break or a NUL character"},
    };
    for (const auto& row : rows) {
        log.lines.clear();
        EXPECT_FALSE(store.writeString(row.key, row.value)) << row.why;
        // Exactly one line per refused row: each failure is reported once.
        ASSERT_EQ(log.lines.size(), 1u) << row.why;
        EXPECT_NE(log.lines[0].find(std::string("not written: ") + row.why), std::string::npos)
            << log.lines[0];
        EXPECT_EQ(log.lines[0].rfind("E Setting /General/", 0), 0u) << log.lines[0];
    }
    EXPECT_FALSE(store.writeBool("/General/Ba\nd", true));
    EXPECT_FALSE(store.writeInt("/General/Ba\nd", 1, false));
    // toggle answers with an empty text when it could not write, here for a key name UTF-8 cannot
    // encode.
    EXPECT_EQ(store.toggle("/AutoShare/" + kAboveUnicode), "");
    EXPECT_EQ(read(store, "/General/Bad"), "<missing>");

    EXPECT_TRUE(store.writeString("/General/Good", "fine"));
    // Only Good is in the file: no refused row left a trace, and none kept the later write out.
    EXPECT_EQ(readFile(path_), "[General]\nGood=fine\n");
    EXPECT_TRUE(test::assertionReports().empty());
}

TEST_F(ConfigStoreFailures, AWriteThatCouldNotBeSavedIsTakenBackAndTheNextIsSaved) {
    ConfigStore store;
    open(store);
    ASSERT_TRUE(store.writeString("/General/Kept", "old"));
    // With conf gone the file has no folder to be saved in, while dir_ stays for TearDown.
    ASSERT_EQ(std::system(("rm -rf '" + folder_ + "'").c_str()), 0);  // nowhere to save now
    {
        LogLines log;
        EXPECT_FALSE(store.writeString("/General/Kept", "new"));
        EXPECT_FALSE(store.writeString("/Fresh/Key", "v"));
        EXPECT_FALSE(store.writeBool("/General/Flag", true));
        EXPECT_EQ(store.toggle("/AutoShare/Hub"), "");
        EXPECT_FALSE(store.writeInt("/General/Number", 5, true));
        // Each of the five calls above, whatever its kind, logs one line saying its setting keeps
        // its earlier value.
        EXPECT_EQ(log.containing("could not be saved; the setting keeps its earlier value").size(),
                  5u);
        EXPECT_EQ(log.containing("E Setting /General/Kept not written: the configuration file " +
                                 path_ + " could not be saved")
                      .size(),
                  1u);
    }
    // The failed write of "new" was taken back in memory, so the value saved earlier reads again,
    // and the keys that were new are not left behind.
    EXPECT_EQ(read(store, "/General/Kept"), "old");
    EXPECT_EQ(read(store, "/Fresh/Key"), "<missing>");
    EXPECT_EQ(read(store, "/General/Flag"), "<missing>");
    EXPECT_EQ(read(store, "/AutoShare/Hub"), "<missing>");
    EXPECT_EQ(read(store, "/General/Number"), "<missing>");

    ::mkdir(folder_.c_str(), 0700);
    EXPECT_TRUE(store.writeString("/General/Later", "yes"));
    // The next save writes the whole in-memory state: Kept keeps "old", Later is added, and
    // nothing of the five failed writes appears.
    EXPECT_EQ(readFile(path_), "[General]\nKept=old\nLater=yes\n");
}

// A file written by hand in two encodings: each value reads by its own bytes (UTF-8, else
// ISO-8859-1), runs by its bytes, and every value that is not set is written back as it was.
TEST_F(ConfigStoreFailures, EachValueKeepsItsBytesWhateverItsEncoding) {
    const std::string mixed =
        "[General]\nNote=na\xEFve\nOdd=x\xF4\xAB\xAC\xAEy\nCafe=caf\xC3\xA9\nSurrogate="
        "\xED\xA0\x80\n"
        "[Events]\nonClientAfterBind=/usr/local/bin/"
        "caf\xC3\xA9.sh\nonClientBeforeBind=r\xE9seau.sh\n";
    writeFile(mixed);
    ConfigStore store;
    LogLines log;
    open(store);
    // Read as ISO-8859-1, the single byte in Note comes back as its two-byte UTF-8 form; the UTF-8
    // line of Cafe comes back unchanged.
    EXPECT_EQ(read(store, "/General/Note"), "na\xC3\xAFve");
    EXPECT_EQ(read(store, "/General/Odd"), "x\xC3\xB4\xC2\xAB\xC2\xAC\xC2\xAEy");
    EXPECT_EQ(read(store, "/General/Cafe"), "caf\xC3\xA9");
    std::string bytes;
    // readBytes gives the bytes as they stand in the file, so a hook command runs with the same
    // path whichever encoding its line is in.
    ASSERT_TRUE(store.readBytes("/Events/onClientBeforeBind", bytes));
    EXPECT_EQ(bytes, "r\xE9seau.sh");
    ASSERT_TRUE(store.readBytes("/Events/onClientAfterBind", bytes));
    EXPECT_EQ(bytes, "/usr/local/bin/caf\xC3\xA9.sh");

    EXPECT_TRUE(store.writeString("/General/Good", wxString::FromUTF8("fin\xC3\xA9")));
    EXPECT_TRUE(store.toggle("/AutoShare/All") == "1");
    // New entries go at the end of their group and a new group at the end of the file. Every line
    // that was not set is written back with its own bytes.
    const std::string written =
        "[General]\nNote=na\xEFve\nOdd=x\xF4\xAB\xAC\xAEy\nCafe=caf\xC3\xA9\nSurrogate="
        "\xED\xA0\x80\n"
        "Good=fin\xC3\xA9\n[Events]\nonClientAfterBind=/usr/local/bin/caf\xC3\xA9.sh\n"
        "onClientBeforeBind=r\xE9seau.sh\n[AutoShare]\nAll=1\n";
    EXPECT_EQ(readFile(path_), written);
    store.flush();
    store.close();
    EXPECT_EQ(readFile(path_), written);
    EXPECT_EQ(log.containing("not UTF-8"),
              std::vector<std::string>{"W Configuration file " + path_ +
                                       ", lines 2, 3, 5 and 8: bytes that are not UTF-8; these "
                                       "lines are read as ISO-8859-1 and written back as they "
                                       "are"});
    EXPECT_EQ(store.userNotices().size(), 1u);
    EXPECT_TRUE(test::assertionReports().empty());
}

// What a command compares to tell whether its settings reached the file; a deleted group and a
// removed entry that could not be saved keep their settings.
TEST_F(ConfigStoreFailures, FailedWritesAreCountedAndDeletionsTakenBack) {
    ConfigStore store;
    open(store);
    ASSERT_TRUE(store.writeString("/AutoShare/All", "1"));
    ASSERT_TRUE(store.writeString("/AutoShare/Hub", "0"));
    ASSERT_TRUE(store.writeString("/Events/onClientAfterBind", "x"));
    // failedWrites counts the changes that could not be saved, so a command can compare it before
    // and after its writes.
    EXPECT_EQ(store.failedWrites(), 0u);
    const std::string saved = readFile(path_);
    ASSERT_EQ(std::system(("rm -rf '" + folder_ + "'").c_str()), 0);  // nowhere to save now
    LogLines log;
    EXPECT_FALSE(store.deleteGroup("/AutoShare"));
    EXPECT_FALSE(store.removeEntry("/Events/onClientAfterBind"));
    EXPECT_FALSE(store.writeBool("/General/Flag", true));
    EXPECT_EQ(store.toggle("/AutoShare/Hub"), "");
    // The count is four: the deleted group, the removed entry, the bool and the toggle each count
    // once.
    EXPECT_EQ(store.failedWrites(), 4u);
    // A group or entry that does not exist gives false but writes nothing, so the count stays at
    // 4.
    EXPECT_FALSE(store.deleteGroup("/NoSuchGroup"));  // nothing to write: no failure
    EXPECT_FALSE(store.removeEntry("/Events/none"));
    EXPECT_EQ(store.failedWrites(), 4u);
    EXPECT_EQ(read(store, "/AutoShare/All"), "1");
    EXPECT_EQ(read(store, "/AutoShare/Hub"), "0");
    EXPECT_EQ(read(store, "/Events/onClientAfterBind"), "x");

    ::mkdir(folder_.c_str(), 0700);
    EXPECT_TRUE(store.writeString("/General/Later", "yes"));
    // The restored AutoShare and Events groups come first as before, and the new General group
    // follows them.
    EXPECT_EQ(readFile(path_),
              "[AutoShare]\nAll=1\nHub=0\n[Events]\nonClientAfterBind=x\n"
              "[General]\nLater=yes\n");
    EXPECT_EQ(saved, "[AutoShare]\nAll=1\nHub=0\n[Events]\nonClientAfterBind=x\n");
}

// A value a switch or a number does not take reads as the default, said once with its line.
TEST_F(ConfigStoreFailures, ValuesThatAreNoNumberAreReportedOnceWithTheirLine) {
    writeFile("[General]\nAutoFind=false\nPort=abc\nGood=7\n");
    ConfigStore store;
    open(store);
    LogLines log;
    bool on = false;
    long number = 0;
    // Two rounds are run because the second must read the same defaults without logging anything
    // again.
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(store.readBool("/General/AutoFind", on, true));
        EXPECT_TRUE(on);
        EXPECT_FALSE(store.readLong("/General/Port", number, 17600));
        EXPECT_EQ(number, 17600);
        EXPECT_TRUE(store.readLong("/General/Good", number, 1));
        EXPECT_EQ(number, 7);
    }
    ASSERT_TRUE(store.writeString("/General/Later", "x1"));
    EXPECT_FALSE(store.readLong("/General/Later", number, 2));
    const std::string file = "Configuration file " + path_;
    EXPECT_EQ(log.lines,
              (std::vector<std::string>{
                  "W " + file +
                      ", line 2: AutoFind=false is not a switch (0 for off, 1 for on); "
                      "the default, 1, is used",
                  "W " + file + ", line 3: Port=abc is not a number; the default, 17600, is used",
                  "W " + file + ", line 5: Later=x1 is not a number; the default, 2, is used"}));
}

// The framework's own reports of these lose the line, or are its internal assertions.
TEST_F(ConfigStoreFailures, AFileThatDoesNotParseIsReportedOnceWithoutAssertions) {
    writeFile("[General]\n=orphan\nKeep=1\n[General\n[general]\nOther=2\n");
    ConfigStore store;
    LogLines log;
    open(store);
    const std::string file = "Configuration file " + path_;
    EXPECT_EQ(
        log.lines,
        (std::vector<std::string>{
            "E " + file + ", line 2: an entry has no name before its '='; the line is ignored",
            "E " + file +
                ", line 4: the group header \"[General\" has no closing ']'; the line is "
                "ignored, so the entries after it stay in the group before it",
            "W " + file +
                ", line 5: the group [general] appears again (first at line 1); its entries "
                "are read as part of the first"}));
    // The message is built only on failure, and then the vector holds at least one report to
    // print.
    EXPECT_TRUE(test::assertionReports().empty()) << test::assertionReports()[0];
    EXPECT_EQ(read(store, "/General/Keep"), "1");
    EXPECT_EQ(read(store, "/General/Other"), "2");
}

}  // namespace
}  // namespace kt
