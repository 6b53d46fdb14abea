// Worker threads' log records reach the active target through LogDelivery: every one, in order,
// once its event has been handled on the main thread, and again after a later record.
#include "foundation/log/log_delivery.h"

#include <gtest/gtest.h>
#include <wx/log.h>

#include <thread>

#include "foundation/log/memory_custom_log.h"
#include "wx_test_environment.h"

namespace kt {
namespace {

TEST(LogDelivery, WorkerRecordsArriveWholeAndInOrderWhenItsEventIsHandled) {
    auto* target = new MemoryCustomLog();
    wxLog* previous = wxLog::SetActiveTarget(target);
    LogDelivery delivery;
    constexpr int kRecords = 200;
    // What the application's WakeUpIdle does after each record a worker thread queues.
    std::thread([&] {
        for (int i = 0; i < kRecords; ++i) {
            wxLogMessage("record %d", i);
            delivery.deliverSoon();
        }
    }).join();
    EXPECT_EQ(target->size(), 0u);  // queued for the main thread, which has not run yet

    test::drainEvents();
    auto items = target->items();
    ASSERT_EQ(items.size(), static_cast<size_t>(kRecords));
    for (int i = 0; i < kRecords; ++i) {
        EXPECT_EQ(items[i].message, wxString::Format("record %d", i));
    }

    // The event handled, the next record asks for one of its own.
    std::thread([&] {
        wxLogMessage("later");
        delivery.deliverSoon();
    }).join();
    test::drainEvents();
    items = target->items();
    ASSERT_EQ(items.size(), static_cast<size_t>(kRecords + 1));
    EXPECT_EQ(items.back().message, "later");

    wxLog::SetActiveTarget(previous);
    delete target;
}

}  // namespace
}  // namespace kt
