// The parent's side of a daemon's start: it ends with the child's report, never waits for a child
// that is gone, and passes on what the child said.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "app/daemon.h"

namespace kt {
namespace {

using namespace std::chrono_literals;

// The child's ends of the two pipes.
struct ChildEnds {
    int status;
    int text;
};

void say(int fd, const std::string& text) {
    [[maybe_unused]] const ssize_t ignored = ::write(fd, text.data(), text.size());
}

struct Outcome {
    int code = -1;
    std::string said;  // what reached the parent's standard error
    std::chrono::milliseconds took{};
};

// Forks a child that runs `child` with its ends of the pipes, and waits for it as the parent of a
// daemon does.
Outcome awaitChild(const std::function<void(ChildEnds)>& child,
                   std::chrono::milliseconds bound = kDaemonStartBound, pid_t* childPid = nullptr) {
    Outcome outcome;
    int status[2];
    int text[2];
    if (::pipe2(status, O_CLOEXEC) != 0 || ::pipe2(text, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe";
        return outcome;
    }
    FILE* error = std::tmpfile();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(status[0]);
        ::close(text[0]);
        child({status[1], text[1]});
        ::_exit(0);
    }
    ::close(status[1]);
    ::close(text[1]);
    const auto begin = std::chrono::steady_clock::now();
    if (childPid != nullptr) {
        *childPid = pid;
    }
    outcome.code = awaitDaemonStart(pid, status[0], text[0], ::fileno(error), bound);
    outcome.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - begin);
    ::close(status[0]);
    ::close(text[0]);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    std::rewind(error);
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, error)) > 0) {
        outcome.said.append(chunk, n);
    }
    std::fclose(error);
    return outcome;
}

struct ReportCase {
    const char* title;
    std::function<void(ChildEnds)> child;
    int code;
    std::string said;
};

class DaemonStartReport : public ::testing::TestWithParam<ReportCase> {};

TEST_P(DaemonStartReport, ParentEndsWithTheChildsReport) {
    const ReportCase& c = GetParam();
    const Outcome outcome = awaitChild(c.child);
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_EQ(outcome.said, c.said);
    EXPECT_LT(outcome.took, 2500ms);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DaemonStartReport,
    ::testing::Values(
        ReportCase{"started",
                   [](ChildEnds ends) {
                       say(ends.text, "a warning\n");
                       ::close(ends.text);
                       say(ends.status, "0");
                       ::pause();  // the daemon runs on
                   },
                   0, "a warning\n"},
        ReportCase{"failed_with_its_reason",
                   [](ChildEnds ends) {
                       say(ends.text, "Error preloading client driver, the reason\n");
                       say(ends.status, "1");
                       say(ends.text, "said on the way out\n");
                   },
                   1, "Error preloading client driver, the reason\nsaid on the way out\n"},
        ReportCase{"failed_without_a_word", [](ChildEnds ends) { say(ends.status, "1"); }, 1,
                   "The daemon did not start; its log may say why\n"},
        ReportCase{
            "ended_without_a_report",
            [](ChildEnds ends) {
                say(ends.text, "half a start\n");
                ::_exit(7);
            },
            1, "half a start\nThe daemon did not finish its start: it ended with exit code 7\n"},
        ReportCase{"killed_before_its_report", [](ChildEnds) { ::raise(SIGKILL); }, 1,
                   "The daemon did not finish its start: it was ended by signal 9\n"},
        ReportCase{"steps_then_started",
                   [](ChildEnds ends) {
                       say(ends.status, "Sreading its configuration\nSmaking its channels\n");
                       say(ends.status, "0");
                       ::pause();
                   },
                   0, ""},
        // A process the daemon started keeps its output open: the report still ends the wait.
        ReportCase{"started_while_output_stays_open",
                   [](ChildEnds ends) {
                       say(ends.status, "0");
                       ::pause();
                   },
                   0, ""}),
    [](const ::testing::TestParamInfo<ReportCase>& info) { return info.param.title; });

// A daemon that never reports (stuck in a step) does not hold its parent past the bound: the
// parent ends with 1, naming the daemon and the step it last named.
TEST(DaemonStartBound, ParentEndsAfterItsBoundNamingTheDaemonAndItsStep) {
    pid_t pid = 0;
    const Outcome outcome = awaitChild(
        [](ChildEnds ends) {
            say(ends.status, "Sloading the kernel driver\n");
            say(ends.text, "said before it hung\n");
            ::pause();
        },
        300ms, &pid);
    EXPECT_EQ(outcome.code, 1);
    EXPECT_EQ(outcome.said, "said before it hung\nThe daemon (process " + std::to_string(pid) +
                                ") did not finish its start within 0 seconds; it was loading the "
                                "kernel driver when this wait ended, and it is left running\n");
    EXPECT_GE(outcome.took, 300ms);
    EXPECT_LT(outcome.took, 3000ms);
}

}  // namespace
}  // namespace kt
