/*
 * Starts every unit-test binary: gtest reads its options, a counting assertion handler is
 * installed, and a console wx application is created and initialised before any test runs. Tests
 * drain the event queue and read or clear the recorded reports, which a mutex guards because an
 * assertion may fire on any thread.
 */
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/init.h>

#include <mutex>

#include "wx_test_environment.h"

namespace kt::test {

namespace {

std::mutex reportsMutex;
std::vector<std::string> reports;

// Each report is the file, line, function, condition and message joined by commas, stored as
// UTF-8.
void countingAssertHandler(const wxString& file, int line, const wxString& func,
                           const wxString& cond, const wxString& msg) {
    std::lock_guard<std::mutex> lock(reportsMutex);
    reports.push_back(
        (file + "," + wxString::Format("%i", line) + "," + func + "," + cond + "," + msg)
            .utf8_string());
}

}  // namespace

void drainEvents() {
    // Bounded at 1000 rounds so that a handler that keeps posting events cannot hang a test.
    for (int round = 0; round < 1000 && wxTheApp->HasPendingEvents(); ++round) {
        wxTheApp->ProcessPendingEvents();
    }
}

std::vector<std::string> assertionReports() {
    std::lock_guard<std::mutex> lock(reportsMutex);
    return reports;
}

void resetAssertionReports() {
    std::lock_guard<std::mutex> lock(reportsMutex);
    reports.clear();
}

}  // namespace kt::test

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Set before the application starts, so assertions raised during wx initialisation are counted
    // too.
    wxSetAssertHandler(kt::test::countingAssertHandler);
    wxApp::SetInstance(new wxAppConsole());
    if (!wxEntryStart(argc, argv)) {
        return 3;
    }
    const int result = RUN_ALL_TESTS();
    wxEntryCleanup();
    return result;
}
