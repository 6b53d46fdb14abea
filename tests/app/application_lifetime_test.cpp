// Worker threads post to the application object whenever they like; the object itself goes at the
// end of the process. A post racing with its destruction, or coming after it, must do nothing and
// never touch the object (run under ASan and TSan).
#include <gtest/gtest.h>
#include <wx/app.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "app/console_application.h"
#include "foundation/app_events.h"
#include "wx_test_environment.h"

namespace kt {
namespace {

using Clock = std::chrono::steady_clock;

TEST(ApplicationLifetime, PostsWhileAndAfterTheApplicationGoesDoNothing) {
    test::resetAssertionReports();
    wxAppConsole* const testApplication = wxTheApp;
    auto* application = new ConsoleApplication();  // the framework's application object now
    ASSERT_EQ(wxTheApp, application);

    std::atomic<bool> stop{false};
    std::atomic<int> queued{0};
    std::atomic<int> dropped{0};
    std::vector<std::thread> posters;
    for (int i = 0; i < 4; ++i) {
        posters.emplace_back([&, i] {
            const auto deadline = Clock::now() + std::chrono::seconds(10);
            while (!stop && Clock::now() < deadline) {
                const bool ok =
                    i % 2 == 0 ? postAppEvent(ID_SHOW) : postAppEventString(ID_AUTO_USE_HUB, "hub");
                ++(ok ? queued : dropped);
            }
        });
    }
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (queued < 1000 && Clock::now() < deadline) {
        std::this_thread::yield();
    }
    delete application;  // the queued events go with it
    const int droppedAtDeletion = dropped;
    while (dropped < droppedAtDeletion + 1000 && Clock::now() < deadline) {
        std::this_thread::yield();
    }
    stop = true;
    for (std::thread& poster : posters) {
        poster.join();
    }
    wxApp::SetInstance(testApplication);
    openAppEventQueue();

    EXPECT_GE(queued.load(), 1000);
    EXPECT_GE(dropped.load(), droppedAtDeletion + 1000);  // every post after the end is dropped
    EXPECT_TRUE(test::assertionReports().empty());        // quietly
    EXPECT_TRUE(postAppEvent(ID_SHOW));                   // a new application gets posts again
    test::drainEvents();
}

}  // namespace
}  // namespace kt
