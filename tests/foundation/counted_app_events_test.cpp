// Events a source posts to the main thread under a bound on what they hold until handled: the
// source waits at its bound and over all sources, the main thread's handling gives room back, and
// nothing ends a wait but room, a cancel or the closing of the event queue.
#include "foundation/counted_app_events.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <vector>

#include "foundation/queue_budget.h"
#include "wx_test_environment.h"

namespace kt {
namespace {

using namespace std::chrono_literals;

constexpr size_t kCharge = AppEventQuota::kEventOverhead;
// Three plain events per source, the first of each its own, two more shared by all.
constexpr QueueBudget::Limits kSmall{3 * kCharge, kCharge, 2 * kCharge};

// A post on a thread of its own (the main thread never waits), so that a test can see it wait.
std::future<bool> postLater(AppEventQuota& quota, size_t payloadBytes = 0) {
    return std::async(std::launch::async, [&quota, payloadBytes] {
        return quota.post(ID_DEVICE_INFO, 7, payloadBytes);
    });
}

bool waits(std::future<bool>& pending) {
    return pending.wait_for(100ms) == std::future_status::timeout;
}

// Handled events give their charge back; a waiting post is let through by that. The main thread
// handles until the post has ended (bounded), so that no failure leaves a thread waiting.
bool endsOnceHandled(std::future<bool>& pending) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (pending.wait_for(10ms) != std::future_status::ready) {
        test::drainEvents();
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
    }
    return true;
}

// Records the events of one id as the main thread handles them, stopping them there.
class Handled : public wxEvtHandler {
  public:
    explicit Handled(AppEventId id) : id_(id) { bindAppEvent(id_, &Handled::onEvent, this); }
    ~Handled() override { unbindAppEvent(id_, &Handled::onEvent, this); }
    std::vector<int> payloads;

  private:
    void onEvent(wxThreadEvent& event) {
        int value = 0;
        readPayload(event, value);
        payloads.push_back(value);
    }
    AppEventId id_;
};

TEST(AppEventQuota, DefaultsHoldTheLargestAnswerAndStayFarBelowAGigabyte) {
    const QueueBudget::Limits& limits = AppEventQuota::kDefaultLimits;
    EXPECT_EQ(limits.perConnection, size_t{1} << 20);
    // A found server's largest answer (50 MiB of data) passes within the found servers' part of
    // the pool, while the room of the user's own servers stays theirs.
    EXPECT_GE(limits.shared - limits.manualRoom + limits.ownPart, kCharge + (size_t{50} << 20));
    EXPECT_EQ(limits.manualRoom, size_t{8} << 20);
    EXPECT_EQ(limits.shared - limits.manualRoom + 64 * limits.ownPart, size_t{60} << 20);
    EXPECT_EQ(limits.shared + 64 * limits.ownPart, size_t{68} << 20);
    EXPECT_EQ(AppEventQuota::textBytes("abc"), 3 * sizeof(wxStringCharType));
}

// An event nothing on the main thread handles is not made: no charge, no wait, no drop counted.
// Room is taken before a payload is made and given back when it goes unused; an event posted in
// it is charged what its payload holds, the rest of the room given back.
TEST(AppEventQuota, RoomIsTakenBeforeThePayloadAndUnhandledEventsAreNotMade) {
    QueueBudget budget({4 * kCharge, 4 * kCharge, 0});
    AppEventQuota quota(budget);
    ASSERT_FALSE(appEventHandled(ID_REMOTE_EXEC_RESPONSE));
    EXPECT_FALSE(quota.post(ID_REMOTE_EXEC_RESPONSE, 1, 100 * kCharge));
    EXPECT_FALSE(quota.reserve(ID_REMOTE_EXEC_RESPONSE, 100 * kCharge));
    EXPECT_EQ(quota.queued(), 0u);
    EXPECT_EQ(quota.dropped(), 0u);

    Handled handled(ID_REMOTE_EXEC_RESPONSE);
    EXPECT_TRUE(appEventHandled(ID_REMOTE_EXEC_RESPONSE));
    auto posted = std::async(std::launch::async, [&quota] {
        AppEventQuota::Room room = quota.reserve(ID_REMOTE_EXEC_RESPONSE, 2 * kCharge);
        if (!room) {
            return false;
        }
        { AppEventQuota::Room unused = quota.reserve(ID_REMOTE_EXEC_RESPONSE, 0); }
        AppEventQuota::Room other;
        other = quota.reserve(ID_REMOTE_EXEC_RESPONSE, 0);
        const bool charged = quota.queued() == 4 * kCharge;
        other = AppEventQuota::Room();
        return charged && quota.queued() == 3 * kCharge &&
               quota.post(ID_REMOTE_EXEC_RESPONSE, std::move(room), 5, kCharge / 2);
    });
    ASSERT_EQ(posted.wait_for(5s), std::future_status::ready) << "all of it fits";
    EXPECT_TRUE(posted.get());
    EXPECT_EQ(quota.queued(), kCharge + kCharge / 2) << "the event holds what its payload holds";
    test::drainEvents();
    EXPECT_EQ(handled.payloads, std::vector<int>{5});
    EXPECT_EQ(quota.queued(), 0u);

    // At its bound, the next room waits until the main thread has handled an event.
    EXPECT_TRUE(quota.post(ID_REMOTE_EXEC_RESPONSE, 6, 3 * kCharge));
    auto later = std::async(std::launch::async,
                            [&quota] { return bool(quota.reserve(ID_REMOTE_EXEC_RESPONSE, 0)); });
    EXPECT_TRUE(waits(later));
    ASSERT_TRUE(endsOnceHandled(later));
    EXPECT_TRUE(later.get());
    EXPECT_EQ(quota.queued(), 0u);
}

// One source: at its bound the next post waits until the main thread has handled one; the
// events arrive in order, every one, and once handled the source holds nothing.
TEST(AppEventQuota, SourceWaitsAtItsBoundUntilTheMainThreadHandlesItsEvents) {
    Handled handled(ID_DEVICE_INFO);
    QueueBudget budget({3 * kCharge, 3 * kCharge, 0});
    {
        AppEventQuota quota(budget);
        auto first = std::async(std::launch::async, [&quota] {
            for (int i = 1; i <= 3; ++i) {
                if (!quota.post(ID_DEVICE_INFO, i)) {
                    return false;
                }
            }
            return true;
        });
        ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
        EXPECT_TRUE(first.get());
        EXPECT_EQ(quota.queued(), 3 * kCharge);
        auto fourth = postLater(quota);
        EXPECT_TRUE(waits(fourth)) << "beyond the bound";
        ASSERT_TRUE(endsOnceHandled(fourth));
        EXPECT_TRUE(fourth.get());
        test::drainEvents();
        EXPECT_EQ(handled.payloads, (std::vector<int>{1, 2, 3, 7}));
        EXPECT_EQ(quota.queued(), 0u);
        // A payload's own bytes count: one larger than the bound goes alone.
        auto large = postLater(quota, 5 * kCharge);
        ASSERT_EQ(large.wait_for(5s), std::future_status::ready);
        EXPECT_TRUE(large.get());
        EXPECT_EQ(quota.queued(), 6 * kCharge);
        auto after = postLater(quota);
        EXPECT_TRUE(waits(after));
        ASSERT_TRUE(endsOnceHandled(after));
        EXPECT_TRUE(after.get());
        test::drainEvents();
    }
    EXPECT_EQ(budget.sharedInUse(), 0u);
}

// Over all sources: beyond its own part each draws on the shared pool; a source within its own
// part goes on while others hold the pool.
TEST(AppEventQuota, SharedPoolBoundsAllSourcesAndOwnPartsStayFree) {
    Handled handled(ID_DEVICE_INFO);
    QueueBudget budget(kSmall);
    AppEventQuota a(budget);
    AppEventQuota b(budget);
    auto fill = std::async(std::launch::async, [&] {
        return a.post(ID_DEVICE_INFO, 1) && a.post(ID_DEVICE_INFO, 2) &&
               a.post(ID_DEVICE_INFO, 3);  // its own part and the whole pool
    });
    ASSERT_EQ(fill.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(fill.get());
    EXPECT_EQ(budget.sharedInUse(), 2 * kCharge);
    auto own = postLater(b);
    ASSERT_EQ(own.wait_for(5s), std::future_status::ready) << "within its own part";
    EXPECT_TRUE(own.get());
    auto shared = postLater(b);
    EXPECT_TRUE(waits(shared)) << "the pool is held by the other source";
    ASSERT_TRUE(endsOnceHandled(shared));
    EXPECT_TRUE(shared.get());
    test::drainEvents();
    EXPECT_EQ(handled.payloads.size(), 5u);
    EXPECT_EQ(budget.sharedInUse(), 0u);
}

// A cancel ends the wait at once: the waiting event is dropped (it does not fit), while what
// fits still goes without waiting; the source may be destroyed before its events are handled.
TEST(AppEventQuota, CancelEndsTheWaitAndQuotaMayGoBeforeItsEvents) {
    Handled handled(ID_DEVICE_INFO);
    QueueBudget budget({2 * kCharge, 2 * kCharge, 0});
    {
        AppEventQuota quota(budget);
        auto fill = std::async(std::launch::async, [&] {
            return quota.post(ID_DEVICE_INFO, 1) && quota.post(ID_DEVICE_INFO, 2);
        });
        ASSERT_EQ(fill.wait_for(5s), std::future_status::ready);
        EXPECT_TRUE(fill.get());
        auto cancelled = postLater(quota);
        EXPECT_TRUE(waits(cancelled));
        quota.cancel();
        ASSERT_EQ(cancelled.wait_for(5s), std::future_status::ready);
        EXPECT_FALSE(cancelled.get()) << "dropped: no room";
        EXPECT_EQ(quota.queued(), 2 * kCharge);
    }
    test::drainEvents();  // the events outlived their quota and give back all the same
    EXPECT_EQ(handled.payloads, (std::vector<int>{1, 2}));
    AppEventQuota later(budget);
    later.cancel();
    auto fits = postLater(later);
    ASSERT_EQ(fits.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(fits.get()) << "after a cancel what fits still goes";
    test::drainEvents();
    EXPECT_EQ(handled.payloads, (std::vector<int>{1, 2, 7}));
}

// Closing the application's event queue ends every wait (the main thread handles no more) and
// drops every later post; opening it again lets posts through.
TEST(AppEventQuota, ClosingTheEventQueueEndsTheWait) {
    Handled handled(ID_DEVICE_INFO);
    AppEventQuota quota;  // on the process's budget, which the queue's closing closes
    auto large = postLater(quota, AppEventQuota::kDefaultLimits.perConnection);
    ASSERT_EQ(large.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(large.get());
    auto waiting = postLater(quota);
    EXPECT_TRUE(waits(waiting));
    closeAppEventQueue();
    const bool ended = waiting.wait_for(5s) == std::future_status::ready;
    openAppEventQueue();
    if (!ended) {
        ASSERT_TRUE(endsOnceHandled(waiting));
    }
    EXPECT_TRUE(ended);
    EXPECT_FALSE(waiting.get());
    test::drainEvents();
    EXPECT_EQ(handled.payloads, std::vector<int>{7});
    EXPECT_EQ(quota.queued(), 0u);
}

// The main thread never waits for room (it alone makes it): what does not fit is dropped.
TEST(AppEventQuota, MainThreadNeverWaits) {
    Handled handled(ID_DEVICE_INFO);
    QueueBudget budget({kCharge, kCharge, 0});
    AppEventQuota quota(budget);
    EXPECT_TRUE(quota.post(ID_DEVICE_INFO, 1));
    EXPECT_FALSE(quota.post(ID_DEVICE_INFO, 2));
    test::drainEvents();
    EXPECT_TRUE(quota.post(ID_DEVICE_INFO, 3));
    test::drainEvents();
    EXPECT_EQ(handled.payloads, (std::vector<int>{1, 3}));
}

// Without waiting: takeNow takes what fits, cancelled or not; a closed budget takes nothing and
// ends every wait at once.
TEST(QueueBudget, TakeNowAndClosing) {
    QueueBudget budget({4, 4, 0});
    QueueBudget::Account account;
    EXPECT_TRUE(budget.takeNow(account, 3));
    EXPECT_FALSE(budget.takeNow(account, 2));
    budget.cancel(account);
    EXPECT_FALSE(budget.take(account, 1));
    EXPECT_TRUE(budget.takeNow(account, 1));
    EXPECT_EQ(budget.queued(account), 4u);

    QueueBudget::Account other;
    EXPECT_TRUE(budget.take(other, 4));
    auto pending =
        std::async(std::launch::async, [&budget, &other] { return budget.take(other, 1); });
    EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
    budget.setOpen(false);
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(pending.get());
    budget.giveBack(other, 4);
    EXPECT_FALSE(budget.take(other, 1)) << "closed: nothing is taken";
    EXPECT_FALSE(budget.takeNow(other, 1));
    budget.setOpen(true);
    EXPECT_TRUE(budget.take(other, 1));
    budget.close(account);
    budget.close(other);
    EXPECT_EQ(budget.sharedInUse(), 0u);
}

}  // namespace
}  // namespace kt
