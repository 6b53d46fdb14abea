/*
 * Exercises each log target the program can install. The file target writes a header, then one
 * timestamped, tagged, single-line entry per record. The bounded memory target keeps items and
 * announces each as an application event. The system-log target writes through a replaceable sink.
 * The fixture installs a RecordingSink and an EventRecorder and owns the active wx target for each
 * test, restoring the previous one afterwards. Posted events, including the clear-log command,
 * take effect only when test::drainEvents runs them on the main thread.
 */
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/log.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/app_events.h"
#include "foundation/log/file_custom_log.h"
#include "foundation/log/log_target.h"
#include "foundation/log/memory_custom_log.h"
#include "foundation/log/posix_event_log.h"
#include "foundation/platform_values.h"
#include "foundation/records/message_box_event.h"
#include "foundation/syslog_sink.h"
#include "log_test_support.h"
#include "wx_test_environment.h"

namespace kt {
namespace {

using test::CapturedStream;
using test::readLines;
using test::ScopedTempDir;

// This regex fragment matches the timestamp and trailing space that begin every written line. It
// is used where the wall clock, not a fixed record time, sets the stamp.
const char kStamp[] = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )";

// std::regex_match must cover the whole text, so a pattern matching only part of a line fails.
bool matches(const std::string& text, const std::string& pattern) {
    return std::regex_match(text, std::regex(pattern));
}

// Level 0 never reaches a target through the framework (it aborts first), so the tests call the
// target's record entry directly where they need it.
class ExposedFileLog : public FileCustomLog {
  public:
    using FileCustomLog::DoLogRecord;
    using FileCustomLog::FileCustomLog;
};

// The record info carries a fixed time, so lines written for it have a predictable stamp.
// timestampMS is in milliseconds, so 1700000000 seconds becomes 1700000000000.
wxLogRecordInfo recordAt(std::time_t seconds) {
    wxLogRecordInfo info(__FILE__, __LINE__, __func__, "test");
    info.timestampMS = static_cast<wxLongLong_t>(seconds) * 1000;
    return info;
}

// Payloads of the events the targets post, collected while bound.
class EventRecorder {
  public:
    // Binds one handler to all three ids for the recorder's lifetime. The destructor unbinds them,
    // so events run after the recorder is gone never reach it.
    EventRecorder() {
        for (AppEventId id : kIds) {
            bindAppEvent(id, &EventRecorder::handle, this);
        }
    }
    ~EventRecorder() {
        for (AppEventId id : kIds) {
            unbindAppEvent(id, &EventRecorder::handle, this);
        }
    }
    // These are filled only while drainEvents runs the handler on the main thread. Before that,
    // they show nothing a target posted.
    std::vector<MessageBoxEvent> messageBoxes;
    std::vector<LogItemEvent> logItems;
    int logCleared = 0;

  private:
    static constexpr AppEventId kIds[] = {ID_DISPLAY_SINGLE_MESSAGE_BOX, ID_LOG_ITEM,
                                          ID_LOG_CLEARED};
    // A payload that fails to read is skipped, not recorded. Given kIds, any id other than the
    // first two is the cleared-log event, which only bumps the counter.
    void handle(wxThreadEvent& event) {
        if (event.GetId() == ID_DISPLAY_SINGLE_MESSAGE_BOX) {
            MessageBoxEvent box;
            if (readPayload(event, box)) {
                messageBoxes.push_back(box);
            }
        } else if (event.GetId() == ID_LOG_ITEM) {
            LogItemEvent item;
            if (readPayload(event, item)) {
                logItems.push_back(item);
            }
        } else {
            ++logCleared;
        }
    }
};

// Once installed with setSyslogSink, this receives the system-log target's open and write calls.
// It records their arguments so tests can compare them instead of reading the system log.
struct RecordingSink : SyslogSink {
    struct Opening {
        std::string identity;
        int options;
        int facility;
    };
    // Identity, options and facility are stored as given, so a test can check how the target
    // opened the log.
    void open(const char* identity, int options, int facility) override {
        openings.push_back({identity, options, facility});
    }
    void write(int priority, const std::string& message) override {
        writes.emplace_back(priority, message);
    }
    std::vector<Opening> openings;
    std::vector<std::pair<int, std::string>> writes;
};

// Each test owns the active log target; the previous one is restored afterwards.
class LogTargetTest : public ::testing::Test {
  protected:
    // Events left from earlier code are run first, so they cannot land in this test's recorder.
    // The sink is installed before any target exists, so a system-log target made later opens
    // against it.
    void SetUp() override {
        test::drainEvents();
        previous_ = wxLog::SetActiveTarget(nullptr);
        setSyslogSink(&sink_);
        recorder_ = std::make_unique<EventRecorder>();
    }
    // Events are drained while the recorder and the active target still exist, so their handlers
    // run safely. The active target is then deleted here, so any target a test installs is owned
    // and freed by this step.
    void TearDown() override {
        test::drainEvents();
        delete wxLog::SetActiveTarget(previous_);
        recorder_.reset();
        setSyslogSink(nullptr);
    }

    // Hands ownership to installLogTarget and returns a raw pointer for inspection. The pointer is
    // valid only as long as the target stays installed, which TearDown ends.
    template <class Target>
    Target* install(std::unique_ptr<Target> target) {
        Target* raw = target.get();
        installLogTarget(std::move(target));
        return raw;
    }

    // ScopedTempDir gives each test its own directory, so file tests never see each other's
    // client.log.
    std::string logPath() const { return dir_.path() + "/client.log"; }

    ScopedTempDir dir_;
    RecordingSink sink_;
    std::unique_ptr<EventRecorder> recorder_;

  private:
    wxLog* previous_ = nullptr;
};

// ---- file target -------------------------------------------------------------------------------

TEST_F(LogTargetTest, FileLogWritesHeaderThenExactLineWithTagPerLevel) {
    test::ScopedTimeZone zone("KTT-3");   // local time is UTC+3
    const std::time_t when = 1700000000;  // 2023-11-14 22:13:20 UTC
    // ExposedFileLog is used so the fatal level can be fed in without the framework aborting.
    auto* log = install(std::make_unique<ExposedFileLog>(logPath()));

    struct Case {
        wxLogLevel level;
        const char* line;
    };
    // Tags are padded to five characters, so the colon always lines up. FATAL, ERROR and WARN map
    // one to one, and every level from Message down to Debug is written as INFO.
    const Case cases[] = {
        {wxLOG_FatalError, "2023-11-15 01:13:20 FATAL :message"},
        {wxLOG_Error, "2023-11-15 01:13:20 ERROR :message"},
        {wxLOG_Warning, "2023-11-15 01:13:20 WARN  :message"},
        {wxLOG_Message, "2023-11-15 01:13:20 INFO  :message"},
        {wxLOG_Status, "2023-11-15 01:13:20 INFO  :message"},
        {wxLOG_Info, "2023-11-15 01:13:20 INFO  :message"},
        {wxLOG_Debug, "2023-11-15 01:13:20 INFO  :message"},
    };
    // Only the first case bypasses wxLog::OnLog. The rest go through the framework like real
    // records, with the fixed time from recordAt.
    log->DoLogRecord(cases[0].level, "message", recordAt(when));
    for (size_t i = 1; i < std::size(cases); ++i) {
        wxLog::OnLog(cases[i].level, "message", recordAt(when));
    }
    // Every record is one line: line feeds and other control characters in a message (the
    // system's own multi-line texts, or a server's text forging a record) show as escapes.
    wxLog::OnLog(wxLOG_Message, "first\nsecond", recordAt(when));
    // Non-ASCII letters must stay as their UTF-8 bytes. Each control byte becomes a backslash
    // escape with uppercase hex, and the printable bytes around it are left untouched.
    wxLog::OnLog(wxLOG_Message,
                 wxString::FromUTF8("Hub \xc3\xa9\n2026-01-01 00:00:00 ERROR :forged log line\r\t"
                                    "\x1b[2J\x7f\x01"),
                 recordAt(when));

    const std::vector<std::string> lines = readLines(logPath());
    // One header, one line per case and the two escaped records. Any line feed left unescaped
    // would raise this count.
    ASSERT_EQ(lines.size(), 1 + std::size(cases) + 2) << ::testing::PrintToString(lines);
    // The header is stamped with the current time, not the record time, so only its shape is
    // checked.
    EXPECT_TRUE(matches(lines[0], std::string("^") + kStamp + "INFO  :Log Started$")) << lines[0];
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(lines[1 + i], cases[i].line) << "level " << cases[i].level;
    }
    EXPECT_EQ(lines[lines.size() - 2], "2023-11-15 01:13:20 INFO  :first\\nsecond");
    EXPECT_EQ(lines.back(),
              "2023-11-15 01:13:20 INFO  :Hub \xc3\xa9\\n2026-01-01 00:00:00 ERROR :forged log "
              "line\\r\\t\\x1B[2J\\x7F\\x01");
}

TEST_F(LogTargetTest, FileLogGetsWholeLinesFromWorkerThreadsInIdleTimeAndAtExitFlush) {
    install(std::make_unique<FileCustomLog>(logPath()));
    // The framework creates its per-thread bookkeeping lock on the first worker's first log call;
    // the thread sanitizer cannot see the uninstrumented library's guard, so let one worker create
    // it before the others race for it.
    std::thread([] { wxLog::IsLevelEnabled(wxLOG_Message, wxLOG_COMPONENT); }).join();
    constexpr int kThreads = 4;
    constexpr int kPerThread = 50;
    // Each worker writes 50 records ending in 200 characters. A record split or mixed with
    // another's would then break the line shape checked below.
    const auto logFromWorkers = [&](int batch) {
        std::vector<std::thread> workers;
        for (int t = 0; t < kThreads; ++t) {
            workers.emplace_back([t, batch] {
                for (int i = 0; i < kPerThread; ++i) {
                    wxLogMessage("batch %d worker %d record %d %s", batch, t, i,
                                 std::string(200, 'x'));
                }
            });
        }
        for (auto& worker : workers) {
            worker.join();
        }
    };

    // The framework queues worker records for the main thread: nothing is written before then.
    logFromWorkers(1);
    // Only the header exists, because the framework holds worker-thread records until the main
    // thread handles them.
    EXPECT_EQ(readLines(logPath()).size(), 1u);
    wxTheApp->ProcessIdle();  // what the main loop does when idle
    EXPECT_EQ(readLines(logPath()).size(), 1u + kThreads * kPerThread);

    logFromWorkers(2);
    // Without any idle processing, flushLogTarget must still write the queued second batch.
    flushLogTarget();  // what start-up does before exiting

    const std::vector<std::string> lines = readLines(logPath());
    // The header plus 2 batches × 4 workers × 50 records gives 401 lines.
    ASSERT_EQ(lines.size(), 1u + 2 * kThreads * kPerThread);
    const std::regex shape(std::string("^") + kStamp +
                           "INFO  :batch (\\d) worker (\\d) record (\\d+) " +
                           std::string(200, 'x') + "$");
    // Records of different workers may interleave, so order is checked per (batch, worker). Each
    // key's record numbers must run 0, 1, 2, … with none skipped or repeated.
    std::map<std::pair<int, int>, int> nextRecord;  // (batch, worker) -> expected record number
    for (size_t i = 1; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, shape)) << "line " << i << ": " << lines[i];
        int& next = nextRecord[{std::stoi(m[1]), std::stoi(m[2])}];
        EXPECT_EQ(std::stoi(m[3]), next) << lines[i];
        ++next;
    }
    // There are eight keys, each of which must reach 50, so no record was lost.
    EXPECT_EQ(nextRecord.size(), 2u * kThreads);
    for (const auto& entry : nextRecord) {
        EXPECT_EQ(entry.second, kPerThread);
    }
}

TEST_F(LogTargetTest, ClearLogCommandReplacesFileWithNewHeaderAndKeepsMode0640) {
    test::ScopedUmask anyUmask(0);  // a daemon's or the IPC server's umask must not widen it
    std::unique_ptr<FileCustomLog> owned = std::make_unique<FileCustomLog>(logPath());
    FileCustomLog* log = owned.get();
    installLogTarget(std::move(owned));
    wxLogError("old line");
    // With the umask at 0, this mode can only come from what the target itself asks for.
    EXPECT_EQ(test::fileMode(logPath()), 0640);

    const int oldFile = ::open(logPath().c_str(), O_RDONLY | O_CLOEXEC);  // pins the old inode
    ASSERT_GE(oldFile, 0);
    // The clear command is an application event. The target acts on it only when drainEvents runs
    // it.
    ASSERT_TRUE(postAppEvent(ID_CLEAR_LOG));
    test::drainEvents();

    struct stat oldStat {};
    struct stat newStat {};
    ASSERT_EQ(::fstat(oldFile, &oldStat), 0);
    ::close(oldFile);
    ASSERT_EQ(::stat(logPath().c_str(), &newStat), 0);
    // A different inode shows the clear made a new file instead of truncating the old one in
    // place.
    EXPECT_EQ(oldStat.st_nlink, 0u) << "the old file was deleted";
    EXPECT_NE(oldStat.st_ino, newStat.st_ino);
    EXPECT_EQ(newStat.st_mode & 07777, 0640u);

    wxLogWarning("new line");
    const std::vector<std::string> lines = readLines(logPath());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(matches(lines[0], std::string("^") + kStamp + "INFO  :Log Started$")) << lines[0];
    EXPECT_TRUE(matches(lines[1], std::string("^") + kStamp + "WARN  :new line$")) << lines[1];
    // The target stays open on the new file, and the next record lands after the fresh header.
    EXPECT_TRUE(log->isOpen());

    // A target that is gone no longer answers the command.
    delete wxLog::SetActiveTarget(nullptr);
    // The file is removed first, so its absence afterwards shows no one recreated it for the late
    // command.
    ASSERT_EQ(::unlink(logPath().c_str()), 0);
    ASSERT_TRUE(postAppEvent(ID_CLEAR_LOG));
    test::drainEvents();
    EXPECT_EQ(::access(logPath().c_str(), F_OK), -1);
    // A command arriving with no target installed must not post any error box either.
    EXPECT_TRUE(recorder_->messageBoxes.empty());
}

TEST_F(LogTargetTest, FileThatCannotBeOpenedIsReportedAndRecordsGoToStandardError) {
    struct Case {
        const char* title;
        std::string path;
        int error;
    };
    // Each prepared path must be refused without touching what lies there: a symlink to victim, a
    // FIFO, and a file chowned to uid 65534.
    const std::string victim = dir_.path() + "/victim";
    const std::string planted = dir_.path() + "/planted.log";
    const std::string fifo = dir_.path() + "/fifo.log";
    const std::string foreign = dir_.path() + "/foreign.log";
    test::writeFile(victim, "untouched\n");
    ASSERT_EQ(::symlink(victim.c_str(), planted.c_str()), 0);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    test::writeFile(foreign, "untouched\n");
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    // The expected message carries the path as given and the errno number in parentheses, one case
    // per way of refusing a path.
    const Case cases[] = {
        {"directory missing", dir_.path() + "/missing/client.log", ENOENT},
        {"symlink planted at the path is not followed", planted, ELOOP},
        {"FIFO planted at the path is never waited on", fifo, EINVAL},
        {"file of another user gets nothing", foreign, EPERM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        recorder_->messageBoxes.clear();
        FileCustomLog* log = install(std::make_unique<FileCustomLog>(c.path));
        // The failure is reported by a posted message-box event, which is seen only after
        // drainEvents. Exactly one box per failed open is expected.
        test::drainEvents();
        ASSERT_EQ(recorder_->messageBoxes.size(), 1u);
        EXPECT_EQ(recorder_->messageBoxes[0].text,
                  "The log file " + c.path + " cannot be opened (" + std::to_string(c.error) + ")");
        EXPECT_EQ(recorder_->messageBoxes[0].style, 0x204);
        EXPECT_FALSE(log->isOpen());

        // With no file open, records fall back to standard error in the same line format, captured
        // here.
        CapturedStream err(STDERR_FILENO);
        wxLogError("after the failure");
        const std::string written = err.finish();
        EXPECT_TRUE(matches(written, std::string("^") + kStamp + "ERROR :after the failure\n$"))
            << written;
    }
    // Neither the symlink's target nor the foreign file was written through or truncated by any
    // case.
    EXPECT_EQ(test::readFile(victim), "untouched\n");
    EXPECT_EQ(test::readFile(foreign), "untouched\n");
}

TEST_F(LogTargetTest, ClearLogRetriesAFileThatCouldNotBeOpened) {
    const std::string missingDir = dir_.path() + "/later";
    const std::string path = missingDir + "/client.log";
    FileCustomLog* log = install(std::make_unique<FileCustomLog>(path));
    ASSERT_FALSE(log->isOpen());
    ASSERT_EQ(::mkdir(missingDir.c_str(), 0700), 0);

    // The clear command also retries the open. Since the directory now exists, logging starts
    // there with a fresh header.
    ASSERT_TRUE(postAppEvent(ID_CLEAR_LOG));
    test::drainEvents();
    EXPECT_TRUE(log->isOpen());
    wxLogMessage("recovered");
    const std::vector<std::string> lines = readLines(path);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(matches(lines[0], std::string("^") + kStamp + "INFO  :Log Started$")) << lines[0];
    EXPECT_TRUE(matches(lines[1], std::string("^") + kStamp + "INFO  :recovered$")) << lines[1];
    EXPECT_EQ(recorder_->messageBoxes.size(), 1u) << "only the first open failed";
}

// fillTwoPlaceholders replaces the first two %s in order with the arguments taken literally.
// Format sequences inside an argument are copied verbatim, and a third %s stays as is.
TEST_F(LogTargetTest, PlaceholdersAreFilledAsDataNeverAsFormat) {
    EXPECT_EQ(fillTwoPlaceholders("The log file %s cannot be opened (%s)", "/tmp/%s%n.log", "13"),
              "The log file /tmp/%s%n.log cannot be opened (13)");
    EXPECT_EQ(fillTwoPlaceholders("no placeholders", "a", "b"), "no placeholders");
    EXPECT_EQ(fillTwoPlaceholders("(%s) (%s) (%s)", "a", "b"), "(a) (b) (%s)");
}

// ---- memory target -----------------------------------------------------------------------------

TEST_F(LogTargetTest, MemoryLogKeepsItemsAnnouncesEachAndClearEmptiesIt) {
    MemoryCustomLog* log = install(std::make_unique<MemoryCustomLog>());
    // This is the source line of the next statement, so the stored record info can be compared
    // with where the record was made.
    const int line = __LINE__ + 1;
    wxLogError("first %d", 1);
    wxLogWarning("second");

    const std::vector<LogItem> items = log->items();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].level, wxLOG_Error);
    EXPECT_EQ(items[0].message, "first 1");
    EXPECT_EQ(items[0].info.line, line);
    EXPECT_STREQ(items[0].info.filename, __FILE__);
    EXPECT_EQ(items[1].level, wxLOG_Warning);
    EXPECT_EQ(items[1].message, "second");

    // Each record was also announced as a log-item event carrying level, message and source line.
    // These events arrive only once drainEvents runs them.
    test::drainEvents();
    ASSERT_EQ(recorder_->logItems.size(), 2u);
    EXPECT_EQ(recorder_->logItems[0].level, wxLOG_Error);
    EXPECT_EQ(recorder_->logItems[0].message, "first 1");
    EXPECT_EQ(recorder_->logItems[0].info.line, line);
    EXPECT_EQ(recorder_->logItems[1].message, "second");

    // Clearing empties the stored items and posts exactly one cleared event.
    ASSERT_TRUE(postAppEvent(ID_CLEAR_LOG));
    test::drainEvents();
    EXPECT_EQ(log->size(), 0u);
    EXPECT_EQ(recorder_->logCleared, 1);
}

TEST_F(LogTargetTest, MemoryLogKeepsOnlyTheNewestItemsUpToItsBound) {
    // With a bound of 3 and five records, the oldest two are dropped, leaving items 2, 3 and 4 in
    // order.
    MemoryCustomLog* log = install(std::make_unique<MemoryCustomLog>(3));
    for (int i = 0; i < 5; ++i) {
        wxLogMessage("item %d", i);
    }
    const std::vector<LogItem> items = log->items();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].message, "item 2");
    EXPECT_EQ(items[2].message, "item 4");
}

// ---- system-log target -------------------------------------------------------------------------

TEST_F(LogTargetTest, SystemLogSendsEveryRecordAsDataWithPriorityOne) {
    // Making the system-log target opens the sink once, with the program's identity, LOG_CONS and
    // facility 0. The false argument means not running as a daemon.
    install(makeLogTarget(kSystemLogTarget, false));
    ASSERT_EQ(sink_.openings.size(), 1u);
    EXPECT_EQ(sink_.openings[0].identity, "Ostravine");
    EXPECT_EQ(sink_.openings[0].options, LOG_CONS);
    EXPECT_EQ(sink_.openings[0].facility, 0);

    // The message reaches the sink as data, so %s and %n arrive as text. Every record is written
    // with priority 1, whatever its level.
    wxLogError("%s", "percent %s and %n stay text");
    wxLogMessage("%s", wxString::FromUTF8("caf\xc3\xa9"));
    // Code point 0x110000 lies beyond Unicode and cannot be converted. The record is still
    // written, but as an empty string.
    wxLog::OnLog(wxLOG_Info, wxString(wxUniChar(0x110000)),
                 recordAt(0));                 // beyond Unicode: not convertible
    wxLogMessage("%s", "name\nforged\r\x1b");  // one record, one line

    const std::vector<std::pair<int, std::string>> expected = {{1, "percent %s and %n stay text"},
                                                               {1, "caf\xc3\xa9"},
                                                               {1, ""},
                                                               {1, "name\\nforged\\r\\x1B"}};
    EXPECT_EQ(sink_.writes, expected);

    // The system log has no clear: the write count stays at 4, and no cleared event is posted.
    ASSERT_TRUE(postAppEvent(ID_CLEAR_LOG));
    test::drainEvents();
    EXPECT_EQ(sink_.writes.size(), 4u) << "the system log is never cleared";
    EXPECT_EQ(recorder_->logCleared, 0);
}

TEST_F(LogTargetTest, SystemLogOnAndroidWritesLocalTimeAndMessageToStandardOutput) {
    // With the Android flag set, the target writes a ctime-style local time, a colon and the
    // message to standard output. It uses that instead of the sink.
    test::ScopedAndroidFlag android(1);
    install(std::make_unique<PosixEventLog>());
    CapturedStream out(STDOUT_FILENO);
    wxLogMessage("droid");
    const std::string written = out.finish();
    EXPECT_TRUE(
        matches(written, R"(^[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d \d{4}: droid\n$)"))
        << written;
    EXPECT_TRUE(sink_.writes.empty());
}

TEST_F(LogTargetTest, FactoryChoosesTargetFromOptionAndDaemonMode) {
    struct Case {
        const char* option;
        bool daemon;
        const char* kind;
    };
    const std::string file = logPath();
    // An empty option gives the memory target in the foreground and the system log as a daemon.
    // OSEventLog gives the system log in both modes, and any other text is taken as a file path.
    const Case cases[] = {
        {"", false, "memory"},           {"", true, "system"},
        {"OSEventLog", false, "system"}, {"OSEventLog", true, "system"},
        {file.c_str(), false, "file"},   {file.c_str(), true, "file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.option) + (c.daemon ? " daemon" : " foreground"));
        sink_.openings.clear();
        std::unique_ptr<CustomLog> target = makeLogTarget(c.option, c.daemon);
        // Targets are told apart by dynamic_cast. A target of none of the three types yields "?"
        // and fails the check.
        const std::string kind = dynamic_cast<MemoryCustomLog*>(target.get()) ? "memory"
                                 : dynamic_cast<PosixEventLog*>(target.get()) ? "system"
                                 : dynamic_cast<FileCustomLog*>(target.get()) ? "file"
                                                                              : "?";
        EXPECT_EQ(kind, c.kind);
        // The sink is opened only for the system target, so memory and file targets never touch
        // the system logger.
        EXPECT_EQ(sink_.openings.size(), kind == "system" ? 1u : 0u);
        if (kind == "file") {
            EXPECT_EQ(static_cast<FileCustomLog*>(target.get())->path(), file);
        }
    }
}

// ---- the real system log -----------------------------------------------------------------------

TEST(SystemLogDatagram, RecordReachesAReceiverAtDevLogWithPriorityOneAndIdentity) {
    // The body runs in a child process with its own mount namespace and an empty /dev, so binding
    // /dev/log leaves the host's untouched. The child returns each datagram through out as a
    // chunk.
    const test::ChildResult child = test::runInPrivateDevNamespace([](int out) {
        // Child process, in its own mount namespace with an empty /dev.
        const int receiver = test::bindDatagramReceiver("/dev/log");
        if (receiver < 0) {
            return test::childFail(out, "cannot bind /dev/log");
        }
        // Clearing the sink and the Android flag makes the target use the real system logger,
        // which sends to /dev/log.
        setSyslogSink(nullptr);
        platformValues().isAndroid = 0;
        std::unique_ptr<CustomLog> target = makeLogTarget(kSystemLogTarget, false);
        wxLog::SetActiveTarget(target.get());
        wxLogError("error record %d", 1);
        wxLogMessage("message record");
        for (int i = 0; i < 2; ++i) {
            std::string datagram;
            // Each of the two records must arrive as its own datagram within a bounded wait, or
            // the child reports a failure.
            if (!test::receiveDatagram(receiver, datagram, 5000)) {
                return test::childFail(out, "no datagram arrived");
            }
            test::writeChunk(out, datagram);
        }
        return 0;
    });
    // When runInPrivateDevNamespace reports the child as skipped, the test is skipped with its
    // message instead of failing.
    if (child.skipped) {
        GTEST_SKIP() << child.message;
    }
    ASSERT_EQ(child.exitCode, 0) << child.message;
    ASSERT_EQ(child.chunks.size(), 2u);
    const char* messages[] = {"error record 1", "message record"};
    for (size_t i = 0; i < 2; ++i) {
        const std::string& datagram = child.chunks[i];
        // Each datagram must begin with <1>, which is facility 0 with priority 1. The program
        // identity and a colon come before the message, and whatever lies between, such as a
        // timestamp, is not checked.
        EXPECT_TRUE(matches(datagram, std::string(R"(^<1>.*Ostravine: )") + messages[i] + "$"))
            << datagram;
    }
}

}  // namespace
}  // namespace kt
