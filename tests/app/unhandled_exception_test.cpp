#include <gtest/gtest.h>
#include <wx/log.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/console_application.h"
#include "foundation/platform_values.h"
#include "foundation/syslog_sink.h"

namespace kt {
namespace {

class RecordingSyslog : public SyslogSink {
  public:
    void open(const char*, int, int) override {}
    void write(int, const std::string& message) override { lines.push_back(message); }
    std::vector<std::string> lines;
};

// An exception that nothing caught ends the client with exit code 1, never 0 (which only an
// orderly exit gives), and says which one it was, on one line even when its text has several.
TEST(UnhandledException, EndsWithExitCodeOneAndSaysWhichException) {
    struct Case {
        std::function<void()> raise;
        std::string line;
    };
    const std::vector<Case> cases = {
        {[] { throw std::runtime_error("Resource temporarily unavailable\nforged line"); },
         "Unhandled exception \"Resource temporarily unavailable\\nforged line\"; terminating the "
         "application."},
        {[] { throw 42; }, "Unhandled unknown exception; terminating the application."},
    };
    for (const Case& c : cases) {
        RecordingSyslog syslog;
        setSyslogSink(&syslog);
        wxLogNull quiet;
        platformValues().exitCode = 0;
        testing::internal::CaptureStderr();
        try {
            c.raise();
        } catch (...) {
            reportUnhandledException();
        }
        const std::string err = testing::internal::GetCapturedStderr();
        setSyslogSink(nullptr);
        EXPECT_EQ(platformValues().exitCode, 1) << c.line;
        platformValues().exitCode = 0;
        EXPECT_EQ(err, c.line + "\n");
        EXPECT_EQ(syslog.lines, std::vector<std::string>{c.line});
    }
}

}  // namespace
}  // namespace kt
