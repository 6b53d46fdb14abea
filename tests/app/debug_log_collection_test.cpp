// The debug-log collection: the marker ranges of the system log, written to a file made anew
// that never follows what was planted at its path, and every way it fails told as a failure.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "app/debug_log_collection.h"

namespace kt {
namespace {

using Outcome = DebugLogCollection::Outcome;

class DebugLogCollectionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/kt-debuglog-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        log_ = dir_ + "/syslog";
        out_ = dir_ + "/driver.log";
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    static void write(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    bool exists(const std::string& path) const {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0;
    }

    std::string dir_, log_, out_;
};

TEST_F(DebugLogCollectionTest, CopiesExactlyTheMarkerRanges) {
    struct Case {
        const char* name;
        std::string log;
        std::string expected;
    };
    const std::string on = "host logger: ktcl debug on 1700000000123456, 1\n";
    const std::string off = "host logger: ktcl debug off 1700000000123456, 0\n";
    const Case cases[] = {
        {"one period", "before\n" + on + "a\nb\nc\n" + off + "after\n", on + "a\nb\nc\n" + off},
        {"an end marker before any start is nothing", off + "x\n" + on + "y\n" + off,
         on + "y\n" + off},
        {"a range without its end runs to the end of the log", "x\n" + on + "y\nz", on + "y\nz"},
        {"two periods of the same marker", on + "1\n" + off + "gap\n" + on + "2\n" + off,
         on + "1\n" + off + on + "2\n" + off},
        {"another period's marker is not ours",
         "ktcl debug on 1600000000000000, 1\nq\nktcl debug off 1600000000000000, 0\n" + on + off,
         on + off},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write(log_, c.log);
        const DebugLogCollection result = collectDebugLog(log_, out_, "1700000000123456");
        EXPECT_EQ(result.outcome, Outcome::Collected);
        EXPECT_EQ(read(out_), c.expected);
    }
}

TEST_F(DebugLogCollectionTest, APlantedLinkIsReplacedAndItsTargetLeftAlone) {
    const std::string victim = dir_ + "/victim";
    write(victim, "keep");
    ASSERT_EQ(::symlink(victim.c_str(), out_.c_str()), 0);
    write(log_, "M, 1\nsnooped\nM, 0\n");
    const DebugLogCollection result = collectDebugLog(log_, out_, "M");
    EXPECT_EQ(result.outcome, Outcome::Collected);
    EXPECT_EQ(result.lines, 3u);
    EXPECT_EQ(read(victim), "keep");
    struct stat st {};
    ASSERT_EQ(::lstat(out_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(read(out_), "M, 1\nsnooped\nM, 0\n");
}

TEST_F(DebugLogCollectionTest, EveryFailureIsToldAndLeavesNoFileThatPassesForACollection) {
    // No system log at all (journald-only machines).
    write(out_, "an earlier collection");
    DebugLogCollection result = collectDebugLog(dir_ + "/missing", out_, "M");
    EXPECT_EQ(result.outcome, Outcome::SystemLogUnreadable);
    EXPECT_EQ(result.error, ENOENT);
    EXPECT_FALSE(exists(out_));

    // A system log without this period's start marker.
    write(out_, "an earlier collection");
    write(log_, "M, 0\nother, 1\n");
    result = collectDebugLog(log_, out_, "M");
    EXPECT_EQ(result.outcome, Outcome::NothingBetweenMarkers);
    EXPECT_FALSE(exists(out_));

    // No Debug Mode period yet: an empty marker matches no line, however many hold ", 1".
    write(out_, "an earlier collection");
    write(log_, "kernel: x, 1\ny\nkernel: z, 0\n");
    result = collectDebugLog(log_, out_, "");
    EXPECT_EQ(result.outcome, Outcome::NothingBetweenMarkers);
    EXPECT_FALSE(exists(out_));

    // A directory at the output path is neither removed nor written into.
    ASSERT_EQ(::mkdir(out_.c_str(), 0700), 0);
    write(log_, "M, 1\nx\nM, 0\n");
    result = collectDebugLog(log_, out_, "M");
    EXPECT_EQ(result.outcome, Outcome::OutputNotCreated);
    EXPECT_NE(result.error, 0);
    struct stat st {};
    ASSERT_EQ(::lstat(out_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

}  // namespace
}  // namespace kt
