// The debug-log collection: the marker ranges of the system log, written to a file made anew
// that never follows what was planted at its path, and every way it fails told as a failure.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/debug_log_collection.h"
#include "file_text.h"
#include "temp_folder.h"

namespace kt {
namespace {

using Outcome = DebugLogCollection::Outcome;

constexpr uid_t kNobody = 65534;

class DebugLogCollectionTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_FALSE(dir_.empty()); }

    static void write(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string read(const std::string& path) { return test::readFile(path); }
    bool exists(const std::string& path) const {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0;
    }
    std::vector<std::string> entries() const { return folder_.entries(); }
    // A collection of ours with `text` stands at the output's name.
    void expectCollection(const std::string& text) const {
        struct stat st {};
        ASSERT_EQ(::lstat(out_.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode, S_IFREG | 0600u);
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(read(out_), text);
    }

    test::TempFolder folder_{"/tmp/kt-debuglog-"};
    const std::string dir_ = folder_.path();
    const std::string log_ = dir_ + "/syslog";
    const std::string out_ = dir_ + "/driver.log";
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
        {"a line far longer than one read is copied whole",
         on + std::string(2600 * 1024, 'x') + "\n" + off,
         on + std::string(2600 * 1024, 'x') + "\n" + off},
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
}

// Another user's entry at the name, whatever it is, is moved aside and removed, and the collection
// takes the name: it is never written through, and nothing is left beside it.
TEST_F(DebugLogCollectionTest, WhateverStandsAtTheNameGivesWay) {
    const std::string victim = dir_ + "/victim";
    const std::vector<std::pair<const char*, std::function<void()>>> plants = {
        {"a directory with a file",
         [&] {
             ASSERT_EQ(::mkdir(out_.c_str(), 0755), 0);
             write(out_ + "/inside", "planted");
             ASSERT_EQ(::lchown((out_ + "/inside").c_str(), kNobody, kNobody), 0);
             ASSERT_EQ(::lchown(out_.c_str(), kNobody, kNobody), 0);
         }},
        {"a link to a file", [&] { ASSERT_EQ(::symlink(victim.c_str(), out_.c_str()), 0); }},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(out_.c_str(), 0666), 0); }},
        {"a file of another user",
         [&] {
             write(out_, "planted");
             ASSERT_EQ(::lchown(out_.c_str(), kNobody, kNobody), 0);
         }},
    };
    write(log_, "M, 1\nx\nM, 0\n");
    for (const auto& [name, plant] : plants) {
        SCOPED_TRACE(name);
        write(victim, "keep");
        ::unlink(out_.c_str());  // the collection of the row before
        plant();
        const DebugLogCollection result = collectDebugLog(log_, out_, "M");
        EXPECT_EQ(result.outcome, Outcome::Collected);
        expectCollection("M, 1\nx\nM, 0\n");
        EXPECT_EQ(read(victim), "keep");
        EXPECT_EQ(entries(), (std::vector<std::string>{"driver.log", "syslog", "victim"}));
    }
}

// The name taken again the moment the collection cleared it (a loop of another user's waiting
// for that) does not keep the collection out either.
TEST_F(DebugLogCollectionTest, TheNameTakenAgainAfterItWasClearedGivesWayToo) {
    // The system log is a pipe the test writes, so that the collection waits at a known point:
    // after clearing the name, before its first line.
    ASSERT_EQ(::mkfifo(log_.c_str(), 0600), 0);
    const int writer = ::open(log_.c_str(), O_RDWR | O_CLOEXEC);  // never blocks, keeps a writer
    ASSERT_GE(writer, 0);
    write(out_, "an earlier collection");
    DebugLogCollection result;
    std::thread collection([&] { result = collectDebugLog(log_, out_, "M"); });
    bool cleared = false;
    for (int i = 0; i < 1000 && !(cleared = !exists(out_)); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(cleared);
    ASSERT_EQ(::mkdir(out_.c_str(), 0777), 0);  // taken again
    ASSERT_EQ(::lchown(out_.c_str(), kNobody, kNobody), 0);
    const std::string lines = "M, 1\nsnooped\nM, 0\n";
    ASSERT_EQ(::write(writer, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    // Once the collection has read them it holds the pipe open: closing the writer then ends the
    // log, never the lines.
    int unread = static_cast<int>(lines.size());
    for (int i = 0; i < 1000 && unread > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(::ioctl(writer, FIONREAD, &unread), 0);
    }
    EXPECT_EQ(unread, 0);
    ::close(writer);  // the end of the log
    collection.join();
    EXPECT_EQ(result.outcome, Outcome::Collected);
    EXPECT_EQ(result.error, 0);
    expectCollection(lines);
    EXPECT_EQ(entries(), (std::vector<std::string>{"driver.log", "syslog"}));
}

}  // namespace
}  // namespace kt
