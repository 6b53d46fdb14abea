// The end of the shutdown chain: when the final teardown acts, how the process ends, and that the
// records worker threads logged last are delivered on every way out.
#include <gtest/gtest.h>
#include <wx/log.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/local_application.h"
#include "foundation/app_events.h"
#include "foundation/records/app_requests.h"
#include "wx_test_environment.h"

namespace kt {
namespace {

class BoundApplication : public LocalApplication {
  public:
    explicit BoundApplication(bool daemonMode = false) {
        options_.daemonMode = daemonMode;
        bindApplicationHandlers();
    }
    ~BoundApplication() override { unbindApplicationHandlers(); }
};

// Keeps what reaches the active log target while it is installed, and shows it on standard
// error.
class CapturedLog : public wxLog {
  public:
    CapturedLog() : previous_(wxLog::SetActiveTarget(this)) {}
    ~CapturedLog() override { wxLog::SetActiveTarget(previous_); }

    std::vector<std::string> messages;

  protected:
    void DoLogRecord(wxLogLevel, const wxString& message, const wxLogRecordInfo&) override {
        messages.push_back(message.utf8_string());
        std::fprintf(stderr, "%s\n", messages.back().c_str());
    }

  private:
    wxLog* previous_;
};

constexpr int kStillRunning = 42;
constexpr char kWorkerRecord[] = "last record of a worker thread";

void logFromAWorkerThread() {
    std::thread([] { wxLogMessage(kWorkerRecord); }).join();
}

class ApplicationHandlersDeathTest : public ::testing::Test {
  protected:
    // The child runs this test again from the start instead of forking a process that has the
    // parent's threads.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The final teardown deletes what worker threads use and ends a foreground client, so a shutdown
// event that arrives outside an orderly exit (an "EVT" command can post it) must change nothing:
// the process goes on and ends with a code of its own.
TEST_F(ApplicationHandlersDeathTest, ShutdownOutsideAnOrderlyExitIsIgnored) {
    EXPECT_EXIT(
        {
            BoundApplication app;
            postAppEvent(ID_APP_SHUTDOWN);
            test::drainEvents();
            std::_Exit(kStillRunning);
        },
        ::testing::ExitedWithCode(kStillRunning), "");
}

// An orderly exit ends a foreground client at once with 0, after the records that worker threads
// logged last reached the log target.
TEST_F(ApplicationHandlersDeathTest, ForegroundExitDeliversTheLastRecordsAndEndsWithZero) {
    EXPECT_EXIT(
        {
            CapturedLog log;
            BoundApplication app;
            logFromAWorkerThread();
            postAppEvent(ID_APP_EXIT_REQUEST, AppExitRequestPayload{});
            test::drainEvents();
            std::_Exit(kStillRunning);
        },
        ::testing::ExitedWithCode(0), kWorkerRecord);
}

// A daemon's orderly exit returns to the framework, which ends the loop; nothing delivers the
// records of other threads after that, so the teardown must have done it.
TEST(ApplicationHandlers, DaemonExitDeliversTheLastRecordsOfWorkerThreads) {
    CapturedLog log;
    {
        BoundApplication app(true);
        logFromAWorkerThread();
        ASSERT_TRUE(postAppEvent(ID_APP_EXIT_REQUEST, AppExitRequestPayload{}));
        test::drainEvents();
    }
    EXPECT_NE(std::find(log.messages.begin(), log.messages.end(), kWorkerRecord),
              log.messages.end());
}

}  // namespace
}  // namespace kt
