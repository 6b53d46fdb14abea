/*
 * Tests the application's event bus. Handlers are bound to an id, events are posted from any
 * thread with postAppEvent and its string and integer forms, and dispatch happens on the main
 * thread when test::drainEvents runs. The tests pin the order among several bindings, the queueing
 * of events posted while a handler runs, per-thread ordering, payload type checks, and the table
 * of event names and numbers. BlockingExchange is exercised as the way a worker waits for an
 * answer from the main thread, with PendingExchanges cancelling waits whose event was dropped.
 */
#include "foundation/app_events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/blocking_exchange.h"
#include "wx_test_environment.h"

namespace kt {
namespace {

// Payload of posted events; PerThreadOrderIsKept packs a thread and an index into value.
struct Marker {
    int value = 0;
};

// Records which handler ran, in order; `skips` decides whether it passes the event on.
struct Recorder {
    // log is held by reference and must outlive the recorder.
    Recorder(std::vector<std::string>& log, std::string name, bool skips)
        : log(log), name(std::move(name)), skips(skips) {}
    void handle(wxThreadEvent& event) {
        log.push_back(name);
        if (skips) {
            event.Skip();
        }
    }
    std::vector<std::string>& log;
    std::string name;
    bool skips;
};

// Which bindings call Skip, oldest first, and the names of the handlers expected to run, newest
// first.
struct DispatchCase {
    const char* title;
    std::vector<bool> skipsInBindingOrder;  // oldest binding first
    std::vector<std::string> expectedCalls;
};

class DispatchOrder : public ::testing::TestWithParam<DispatchCase> {};

TEST_P(DispatchOrder, NewestBindingFirstUntilOneDoesNotSkip) {
    const DispatchCase& c = GetParam();
    std::vector<std::string> log;
    std::vector<std::unique_ptr<Recorder>> recorders;
    // Recorder i is named "h" + i, so h0 is the oldest binding.
    for (size_t i = 0; i < c.skipsInBindingOrder.size(); ++i) {
        recorders.push_back(
            std::make_unique<Recorder>(log, "h" + std::to_string(i), c.skipsInBindingOrder[i]));
        bindAppEvent(ID_DEVICE_INFO, &Recorder::handle, recorders.back().get());
    }
    // Posting succeeds even with nothing bound, as the "none" row shows; handlers run only inside
    // drainEvents.
    ASSERT_TRUE(postAppEvent(ID_DEVICE_INFO, Marker{1}));
    test::drainEvents();
    EXPECT_EQ(log, c.expectedCalls);
    for (auto& r : recorders) {
        EXPECT_TRUE(unbindAppEvent(ID_DEVICE_INFO, &Recorder::handle, r.get()));
    }
}

// In "middle stops", h2 skips and passes the event on, h1 does not skip, so h0 never runs.
INSTANTIATE_TEST_SUITE_P(
    Cases, DispatchOrder,
    ::testing::Values(DispatchCase{"none", {}, {}},
                      DispatchCase{"all skip", {true, true, true}, {"h2", "h1", "h0"}},
                      DispatchCase{"middle stops", {true, false, true}, {"h2", "h1"}},
                      DispatchCase{"newest stops", {true, true, false}, {"h2"}}));

TEST(AppEvents, EventFromWorkerDuringHandlerRunsAfterIt) {
    std::vector<std::string> log;
    struct Poster {
        std::vector<std::string>* log;
        void first(wxThreadEvent&) {
            log->push_back("first begins");
            // The worker's post is finished before first returns, yet second runs only after
            // "first ends": an event posted during a handler is queued, not dispatched inside it.
            std::thread worker([] { postAppEvent(ID_TOGGLE_AUTO_FIND); });
            worker.join();
            log->push_back("first ends");
        }
        void second(wxThreadEvent&) { log->push_back("second"); }
    } poster{&log};
    bindAppEvent(ID_CLEAR_LOG, &Poster::first, &poster);
    bindAppEvent(ID_TOGGLE_AUTO_FIND, &Poster::second, &poster);
    postAppEvent(ID_CLEAR_LOG);
    test::drainEvents();
    EXPECT_EQ(log, (std::vector<std::string>{"first begins", "first ends", "second"}));
    unbindAppEvent(ID_CLEAR_LOG, &Poster::first, &poster);
    unbindAppEvent(ID_TOGGLE_AUTO_FIND, &Poster::second, &poster);
}

TEST(AppEvents, PerThreadOrderIsKept) {
    constexpr int kThreads = 4;
    constexpr int kEach = 200;
    std::vector<std::vector<int>> seen(kThreads);
    struct Sink {
        std::vector<std::vector<int>>* seen;
        void handle(wxThreadEvent& e) {
            // A value of t * kEach + i splits back into thread and index; for example, 405 is
            // thread 2, index 5.
            Marker m;
            if (readPayload(e, m)) {
                (*seen)[m.value / kEach].push_back(m.value % kEach);
            }
        }
    } sink{&seen};
    bindAppEvent(ID_LOOKUP_STATE_CONTROL, &Sink::handle, &sink);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) {
                postAppEvent(ID_LOOKUP_STATE_CONTROL, Marker{t * kEach + i});
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    test::drainEvents();
    // Only the order within each thread is checked; events from different threads may interleave.
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), static_cast<size_t>(kEach));
        for (int i = 0; i < kEach; ++i) {
            EXPECT_EQ(seen[t][i], i);
        }
    }
    unbindAppEvent(ID_LOOKUP_STATE_CONTROL, &Sink::handle, &sink);
}

TEST(AppEvents, WrongPayloadClassIsReportedAndNotRead) {
    test::resetAssertionReports();
    bool bodyRan = false;
    struct Handler {
        bool* bodyRan;
        void handle(wxThreadEvent& e) {
            Marker m;
            // Naming the expected class makes a mismatched or missing payload return false and add
            // one assertion report that names the event id.
            if (!readPayload(e, m, "Marker")) {
                return;
            }
            *bodyRan = true;
        }
    } handler{&bodyRan};
    bindAppEvent(ID_USE_DEVICE, &Handler::handle, &handler);
    postAppEvent(ID_USE_DEVICE, wxString("not a marker"));
    postAppEvent(ID_USE_DEVICE);  // no payload at all
    test::drainEvents();
    EXPECT_FALSE(bodyRan);
    // One report is for the wrong-class payload and one for the event posted with none.
    ASSERT_EQ(test::assertionReports().size(), 2u);
    EXPECT_NE(test::assertionReports()[0].find("ID_USE_DEVICE"), std::string::npos);
    unbindAppEvent(ID_USE_DEVICE, &Handler::handle, &handler);
}

TEST(AppEvents, StringAndIntegerCarriers) {
    wxString text;
    int number = 0;
    struct Handler {
        wxString* text;
        int* number;
        void onString(wxThreadEvent& e) { *text = e.GetString(); }
        void onInt(wxThreadEvent& e) { *number = e.GetInt(); }
    } handler{&text, &number};
    bindAppEvent(ID_AUTO_USE_HUB, &Handler::onString, &handler);
    bindAppEvent(ID_CLOSE_CONNECTION, &Handler::onInt, &handler);
    // The text is given as UTF-8 bytes and must come back unchanged.
    postAppEventString(ID_AUTO_USE_HUB, wxString::FromUTF8("h\xC3\xBC"
                                                           "b"));
    // A negative value must pass through the integer carrier intact.
    postAppEventInt(ID_CLOSE_CONNECTION, -1);
    test::drainEvents();
    EXPECT_EQ(text, wxString::FromUTF8("h\xC3\xBC"
                                       "b"));
    EXPECT_EQ(number, -1);
    unbindAppEvent(ID_AUTO_USE_HUB, &Handler::onString, &handler);
    unbindAppEvent(ID_CLOSE_CONNECTION, &Handler::onInt, &handler);
}

// The numbers are what "EVT" names events by: exactly these stay unassigned, every other one from
// 1 to 112 has its own "ID_" name, and the lookup finds each enumerator's own name.
TEST(AppEventNames, EveryAssignedIdHasItsNameAndNoOtherNumberHasOne) {
    // The 112 numbers from 1 to 112, minus these 18, leave the 94 names counted below. Values
    // outside that range, checked from -2 to 200, must have no name.
    const std::set<int> unassigned = {9,  11, 19, 30, 36, 38, 41, 42,  45,
                                      69, 70, 93, 94, 97, 98, 99, 100, 101};
    std::set<std::string> names;
    for (int id = -2; id <= 200; ++id) {
        const char* name = appEventName(id);
        if (id < 1 || id > 112 || unassigned.count(id) != 0) {
            EXPECT_EQ(name, nullptr) << id;
            continue;
        }
        ASSERT_NE(name, nullptr) << id;
        EXPECT_EQ(std::string(name).rfind("ID_", 0), 0u) << name;
        // A name seen twice would mean two numbers share it.
        EXPECT_TRUE(names.insert(name).second) << name << " names two numbers";
    }
    EXPECT_EQ(names.size(), 94u);

// KT_APP_EVENT_IDS applies the macro to each enumerator and its value, so every enumerator's
// spelled name must equal the name looked up for it.
#define KT_EXPECT_OWN_NAME(name, value) EXPECT_STREQ(appEventName(name), #name);
    KT_APP_EVENT_IDS(KT_EXPECT_OWN_NAME)
#undef KT_EXPECT_OWN_NAME

    const std::pair<AppEventId, int> pinned[] = {
        {ID_PORT_POWER_CONTROL, 1}, {ID_APP_EXIT_REQUEST, 29}, {ID_APP_SHUTDOWN, 34},
        {ID_USE_DEVICE, 58},        {ID_IPC_REQUEST, 91},      {ID_SET_DEVICE_COM_PORT, 106},
        {ID_RELEASE_PORT, 112},
    };
    // These ids are fixed to their numbers, so renumbering the list fails here.
    for (const auto& [id, value] : pinned) {
        EXPECT_EQ(static_cast<int>(id), value) << appEventName(id);
    }
}

using StringExchange = BlockingExchange<std::string>;

TEST(BlockingExchangeTest, RoundTripThroughTheMainThread) {
    struct Answerer {
        void handle(wxThreadEvent& e) {
            std::shared_ptr<StringExchange> exchange;
            if (readPayload(e, exchange)) {
                exchange->complete("answer");
            }
        }
    } answerer;
    bindAppEvent(ID_IPC_REQUEST, &Answerer::handle, &answerer);
    auto exchange = std::make_shared<StringExchange>();
    std::string result;
    bool ok = false;
    // The waiter posts and blocks, so the main thread must dispatch meanwhile or the wait never
    // ends.
    std::thread waiter([&] {
        postAppEvent(ID_IPC_REQUEST, exchange);
        ok = exchange->wait(result);
    });
    // Dispatches for at most 500 rounds of a 2 ms sleep, stopping once the handler has completed
    // the exchange.
    for (int i = 0; i < 500 && !exchange->finished(); ++i) {
        test::drainEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    waiter.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(result, "answer");
    unbindAppEvent(ID_IPC_REQUEST, &Answerer::handle, &answerer);
}

TEST(BlockingExchangeTest, DroppedEventIsCancelledByItsOwner) {
    PendingExchanges pending;
    auto exchange = std::make_shared<StringExchange>();
    // Registered with its owner before posting, so closeAndCancelAll can end the wait of an event
    // nobody handles.
    pending.add(exchange);
    std::atomic<bool> returned{false};
    bool ok = true;
    std::thread waiter([&] {
        std::string result;
        postAppEvent(ID_IPC_REQUEST, exchange);  // nobody bound: dropped
        ok = exchange->wait(result);
        returned = true;
    });
    test::drainEvents();
    // Cancelling makes the blocked wait return false.
    pending.closeAndCancelAll();
    waiter.join();
    EXPECT_TRUE(returned);
    EXPECT_FALSE(ok);
    EXPECT_FALSE(exchange->complete("late"));  // a late handler finds it done and changes nothing

    auto late = std::make_shared<StringExchange>();
    pending.add(late);  // after close: cancelled at once
    std::string result;
    EXPECT_FALSE(late->wait(result));
}

// Counts the copies made of it; moves are free.
struct CopyCounted {
    CopyCounted() = default;
    explicit CopyCounted(int* copies) : copies(copies) {}
    // Copies bump the shared counter, while the defaulted moves carry the pointer and count
    // nothing.
    CopyCounted(const CopyCounted& other) : copies(other.copies) { ++*copies; }
    CopyCounted(CopyCounted&&) = default;
    CopyCounted& operator=(const CopyCounted& other) {
        copies = other.copies;
        ++*copies;
        return *this;
    }
    CopyCounted& operator=(CopyCounted&&) = default;
    int* copies = nullptr;
};

// A result can be megabytes (a command's reply): it is handed over, never copied.
TEST(BlockingExchangeTest, TheResultIsHandedOverNotCopied) {
    int copies = 0;
    BlockingExchange<CopyCounted> exchange;
    ASSERT_TRUE(exchange.complete(CopyCounted(&copies)));
    CopyCounted out;
    ASSERT_TRUE(exchange.wait(out));
    // out has the counter's address only if the value passed through, and a count of 0 shows it
    // was moved in and out without a copy.
    EXPECT_EQ(out.copies, &copies);
    EXPECT_EQ(copies, 0);

    BlockingExchange<CopyCounted> timed;
    ASSERT_TRUE(timed.complete(CopyCounted(&copies)));
    // The timed wait hands the result over the same way, still with no copy.
    ASSERT_TRUE(timed.waitFor(out, std::chrono::milliseconds(20)));
    EXPECT_EQ(copies, 0);
}

TEST(BlockingExchangeTest, TimedWaitGivesUp) {
    StringExchange exchange;
    std::string result;
    // Nothing has completed, so the wait gives up after about 20 ms. The exchange stays open, so
    // the later complete still succeeds.
    EXPECT_FALSE(exchange.waitFor(result, std::chrono::milliseconds(20)));
    EXPECT_TRUE(exchange.complete("x"));
    EXPECT_TRUE(exchange.waitFor(result, std::chrono::milliseconds(20)));
    EXPECT_EQ(result, "x");
}

}  // namespace
}  // namespace kt
