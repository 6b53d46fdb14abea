// The console controller turns message boxes into log records: posted as the other parts post
// them, dispatched by the application object, caught by a log target of the test.
#include "control/console_controller.h"

#include <gtest/gtest.h>
#include <wx/log.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/app_events.h"
#include "foundation/records/message_box_event.h"
#include "memory_application.h"
#include "wx_test_environment.h"

namespace kt {
namespace {

// One captured log call. The file and function strings are copied so they outlive the
// wxLogRecordInfo they came from.
struct Record {
    wxLogLevel level;
    wxString text;
    std::string file;
    std::string function;
    time_t timestamp;
};

class CapturingLog : public wxLog {
  public:
    std::vector<Record> records;

  protected:
    void DoLogRecord(wxLogLevel level, const wxString& message,
                     const wxLogRecordInfo& info) override {
        // filename and func may be null. Null becomes an empty string before it is stored, because
        // constructing a std::string from a null pointer is undefined behaviour.
        records.push_back({level, message, info.filename ? info.filename : "",
                           info.func ? info.func : "", info.timestamp});
    }
};

class ConsoleControllerTest : public ::testing::Test {
  protected:
    // The capturing target is installed before the controller exists, so every record it writes
    // lands in log_. SetActiveTarget returns the old target, which is kept here for the
    // destructor. Assertion reports are reset so each test counts only its own.
    ConsoleControllerTest() : log_(new CapturingLog) {
        previous_ = wxLog::SetActiveTarget(log_);
        test::resetAssertionReports();
        controller_ = std::make_unique<ConsoleController>("file", &app_, false);
        // The controllers built again in later tests are never started and still log. Handling
        // therefore does not wait for start().
        controller_->start();
    }
    // The order here matters. The controller goes first, then queued events are dispatched while
    // log_ is still active, and only then is the old target restored. SetActiveTarget does not
    // delete the target it replaces, so the fixture deletes log_ itself.
    ~ConsoleControllerTest() override {
        controller_.reset();
        test::drainEvents();
        wxLog::SetActiveTarget(previous_);
        delete log_;
    }

    // Dispatches everything queued first, so the records returned reflect every event posted so
    // far.
    const std::vector<Record>& records() {
        test::drainEvents();
        return log_->records;
    }

    test::MemoryApplication app_;
    CapturingLog* log_;
    wxLog* previous_ = nullptr;
    std::unique_ptr<ConsoleController> controller_;
};

struct BoxCase {
    const char* name;
    AppEventId id;
    const char* handler;
    int32_t style;
    const char* text;  // UTF-8
};

class MessageBoxes : public ConsoleControllerTest, public ::testing::WithParamInterface<BoxCase> {};

TEST_P(MessageBoxes, BecomeOneMessageLevelRecordWithTheTextAsItIs) {
    const BoxCase& c = GetParam();
    const wxString text = wxString::FromUTF8(c.text);
    // postAppEvent only queues the event. The record appears once records() drains the queue.
    ASSERT_TRUE(postAppEvent(c.id, MessageBoxEvent(text, c.style)));
    ASSERT_EQ(records().size(), 1u);
    const Record& record = records()[0];
    EXPECT_EQ(record.level, wxLOG_Message);
    EXPECT_EQ(record.text, text);
    // The file field holds the controller's name rather than a path. The function field names
    // whichever handler ran, which differs between the two event ids.
    EXPECT_EQ(record.file, "ConsoleController");
    EXPECT_EQ(record.function, c.handler);
    // The timestamp must lie within five seconds of the current time, so it is stamped when the
    // record is made and not left at zero.
    EXPECT_LE(std::abs(record.timestamp - std::time(nullptr)), 5) << "log lines show the time";
    EXPECT_TRUE(test::assertionReports().empty());
}

constexpr char kSingle[] = "handleDisplaySingleMessageBox";
constexpr char kCoalescable[] = "handleDisplayCoalescableMessageBox";

// The format characters must come through verbatim, so the text is never used as a printf format.
// UTF-8 text and line breaks pass through unchanged, and style 0 is allowed. The lambda names each
// instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Boxes, MessageBoxes,
    ::testing::Values(
        BoxCase{"SingleFormatCharacters", ID_DISPLAY_SINGLE_MESSAGE_BOX, kSingle, kMessageBoxError,
                "100% %s %d %n %%"},
        BoxCase{"CoalescableFormatCharacters", ID_DISPLAY_COALESCABLE_MESSAGE_BOX, kCoalescable,
                kMessageBoxInformation, "100% %s %d %n %%"},
        BoxCase{"SingleUtf8", ID_DISPLAY_SINGLE_MESSAGE_BOX, kSingle, kMessageBoxWarning,
                "Ger\xC3\xA4t \xE2\x80\x9E"
                "B\xC3\xBCro\xE2\x80\x9C getrennt \xE2\x98\x83"},
        BoxCase{"CoalescableUtf8", ID_DISPLAY_COALESCABLE_MESSAGE_BOX, kCoalescable, 0,
                "\xE6\x8E\xA5\xE7\xB6\x9A\xE3\x81\x8C\xE5\x88\x87\xE3\x82\x8C\xE3\x81\xBE"
                "\xE3\x81\x97\xE3\x81\x9F"},
        BoxCase{"SeveralLines", ID_DISPLAY_SINGLE_MESSAGE_BOX, kSingle, kMessageBoxError,
                "first line\nsecond line"}),
    [](const auto& info) { return std::string(info.param.name); });

// A handler bound before the controller: it runs after it, when the event is passed on.
class EarlierHandler : public wxEvtHandler {
  public:
    // wxWidgets calls the most recently bound handler first. This handler is bound before the
    // controller, so it sees an event only if the controller lets it pass.
    EarlierHandler() {
        bindAppEvent(ID_DISPLAY_COALESCABLE_MESSAGE_BOX, &EarlierHandler::handle, this);
    }
    void handle(wxThreadEvent&) { ++calls; }
    int calls = 0;
};

// The controller is rebuilt after EarlierHandler binds, so its handler is the newer one. Three
// like events give three records in queue order and never reach the earlier handler, which shows
// the controller consumes them.
TEST_F(ConsoleControllerTest, LikeMessagesAreLoggedEachInQueueOrderAndGoNoFurther) {
    controller_.reset();
    EarlierHandler earlier;
    controller_ = std::make_unique<ConsoleController>("file", &app_, false);

    for (const char* text : {"same", "same", "other"}) {
        ASSERT_TRUE(postAppEvent(ID_DISPLAY_COALESCABLE_MESSAGE_BOX,
                                 MessageBoxEvent(text, kMessageBoxInformation)));
    }
    ASSERT_EQ(records().size(), 3u);
    EXPECT_EQ(records()[0].text, "same");
    EXPECT_EQ(records()[1].text, "same");
    EXPECT_EQ(records()[2].text, "other");
    EXPECT_EQ(earlier.calls, 0);

    // With the controller gone, the same kind of event reaches the earlier handler. This proves
    // that handler was bound and that its zero count above came from the controller.
    controller_.reset();
    ASSERT_TRUE(postAppEvent(ID_DISPLAY_COALESCABLE_MESSAGE_BOX, MessageBoxEvent("x", 0)));
    test::drainEvents();
    EXPECT_EQ(earlier.calls, 1);  // the check above could have failed
}

// A payload of the wrong class and a missing payload each raise one assertion report and write no
// record.
TEST_F(ConsoleControllerTest, APayloadOfAnotherClassIsReportedAndIgnored) {
    ASSERT_TRUE(postAppEvent(ID_DISPLAY_SINGLE_MESSAGE_BOX, wxString("not a message box")));
    ASSERT_TRUE(postAppEvent(ID_DISPLAY_COALESCABLE_MESSAGE_BOX));  // no payload at all
    EXPECT_TRUE(records().empty());
    EXPECT_EQ(test::assertionReports().size(), 2u);
}

// postAppEvent is called from another thread. Joining before records() ensures the event is queued
// before the main thread drains the queue.
TEST_F(ConsoleControllerTest, AMessageFromAWorkerThreadReachesTheLog) {
    std::thread worker([] {
        postAppEvent(ID_DISPLAY_SINGLE_MESSAGE_BOX,
                     MessageBoxEvent("USB 3 device on an old kernel", kMessageBoxWarning));
    });
    worker.join();
    ASSERT_EQ(records().size(), 1u);
    EXPECT_EQ(records()[0].text, "USB 3 device on an old kernel");
    EXPECT_EQ(records()[0].level, wxLOG_Message);
}

TEST_F(ConsoleControllerTest, AfterUnbindingOrDeletionMessagesAreNotLoggedAndNothingBreaks) {
    // unbindEvents stops handling while the controller object still exists.
    controller_->unbindEvents();
    ASSERT_TRUE(postAppEvent(ID_DISPLAY_SINGLE_MESSAGE_BOX, MessageBoxEvent("unbound", 0)));
    EXPECT_TRUE(records().empty());

    // A newly constructed controller handles events again without any call to start().
    controller_ = std::make_unique<ConsoleController>("file", &app_, false);
    ASSERT_TRUE(postAppEvent(ID_DISPLAY_SINGLE_MESSAGE_BOX, MessageBoxEvent("bound", 0)));
    ASSERT_EQ(records().size(), 1u);

    // Queued while the controller lives, dispatched after it is gone.
    ASSERT_TRUE(postAppEvent(ID_DISPLAY_SINGLE_MESSAGE_BOX, MessageBoxEvent("late", 0)));
    // "late" was queued while a controller lived, but it is dispatched after the controller is
    // destroyed. Neither it nor "gone" is logged, and no assertion fires.
    controller_.reset();
    ASSERT_TRUE(postAppEvent(ID_DISPLAY_COALESCABLE_MESSAGE_BOX, MessageBoxEvent("gone", 0)));
    EXPECT_EQ(records().size(), 1u);
    EXPECT_TRUE(test::assertionReports().empty());
}

}  // namespace
}  // namespace kt
