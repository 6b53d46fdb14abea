/*
 * Tests the shared lookup-service base. A state-control event starts, stops or refreshes only the
 * services whose name matches, or every service when the name is empty. start and stop manage a
 * single worker thread, and a reported state change reaches ID_SERVER_FOUND listeners with the
 * reporting service and its key. CountingService records each call so the tests can compare
 * counts. control() and the report test post their events and then drain the queue, so every
 * handler has run before the expectations are checked.
 */
#include "discovery/lookup_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "foundation/app_events.h"
#include "foundation/records/lookup_records.h"
#include "wx_test_environment.h"

namespace kt {
namespace {

// Counts the operations the state-control handler calls; its worker ends on the stop flag.
class CountingService : public LookupService {
  public:
    // Passes a null application and uses the one name for both name arguments, so each instance
    // can be addressed by that name in a control event.
    explicit CountingService(const wxString& name) : LookupService(nullptr, name, name) {}
    // Stopping comes first, while the members the worker's loop reads still exist; unbinding keeps
    // later posted events from reaching a destroyed service.
    ~CountingService() override {
        stop();
        unbindEvents();
    }
    void start() override {
        ++starts;
        startWorker([this] {
            ++workersRun;
            // At most 1000 steps of 5 ms, about five seconds. The loop leaves early when the stop
            // flag is raised, or at once when endAtOnce is set, so a worker can also end by
            // itself.
            for (int i = 0; i < 1000 && !shouldStop() && !endAtOnce; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    void stop() override {
        ++stops;
        stopWorker();
    }
    void refresh() override { ++refreshes; }

    // Plain ints, touched only on the test thread; the counters the worker writes are atomic.
    int starts = 0, stops = 0, refreshes = 0;
    std::atomic<int> workersRun{0};
    std::atomic<bool> endAtOnce{false};
};

// Posts on the app event bus and drains the queue, so the handlers have run when this returns.
void control(const wxString& name, int32_t op) {
    LookupStateControlEvent event;
    event.name = name;
    event.op = op;
    postAppEvent(ID_LOOKUP_STATE_CONTROL, event);
    test::drainEvents();
}

struct ControlCase {
    const char* name;
    int32_t op;
    // starts, stops, refreshes of the "Bonjour" and "Bonjour SSL" services
    std::vector<int> bonjour;
    std::vector<int> bonjourSsl;
};

class StateControl : public ::testing::TestWithParam<ControlCase> {};

TEST_P(StateControl, ActsOnTheNamedServiceOnlyAndPassesTheEventOn) {
    const ControlCase& c = GetParam();
    CountingService bonjour("Bonjour");
    CountingService bonjourSsl("Bonjour SSL");
    control(c.name, c.op);
    EXPECT_EQ((std::vector<int>{bonjour.starts, bonjour.stops, bonjour.refreshes}), c.bonjour);
    EXPECT_EQ((std::vector<int>{bonjourSsl.starts, bonjourSsl.stops, bonjourSsl.refreshes}),
              c.bonjourSsl);
}

// An empty name reaches both services. A name must match exactly, case included, so the lower-case
// name reaches neither. An op other than start, stop or refresh, such as 3, changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, StateControl,
    ::testing::Values(ControlCase{"", LookupStateControlEvent::kRefresh, {0, 0, 1}, {0, 0, 1}},
                      ControlCase{"", LookupStateControlEvent::kStart, {1, 0, 0}, {1, 0, 0}},
                      ControlCase{"Bonjour", LookupStateControlEvent::kStart, {1, 0, 0}, {0, 0, 0}},
                      ControlCase{
                          "Bonjour SSL", LookupStateControlEvent::kStop, {0, 0, 0}, {0, 1, 0}},
                      ControlCase{"bonjour", LookupStateControlEvent::kStart, {0, 0, 0}, {0, 0, 0}},
                      ControlCase{"Bonjour", 3, {0, 0, 0}, {0, 0, 0}}));

// A second start while running makes no second worker and a second stop is harmless, so workersRun
// stays 1.
TEST(LookupServiceWorker, StartAndStopAreIdempotent) {
    CountingService service("Reverse");
    service.start();
    service.start();
    EXPECT_FALSE(service.isStopped());
    service.stop();
    EXPECT_TRUE(service.isStopped());
    service.stop();
    EXPECT_EQ(service.workersRun.load(), 1);
}

TEST(LookupServiceWorker, AWorkerThatEndedByItselfRestartsOnlyAfterAStop) {
    CountingService service("Reverse");
    service.endAtOnce = true;
    service.start();
    // Waits up to about a second (200 × 5 ms) for the worker to run and end at once.
    for (int i = 0; i < 200 && service.workersRun.load() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    service.start();  // still counts as running: no second worker
    EXPECT_FALSE(service.isStopped());
    // Only after this stop does start launch a fresh worker, so two workers have run in all.
    service.stop();
    service.start();
    service.stop();
    EXPECT_EQ(service.workersRun.load(), 2);
}

TEST(LookupServiceReport, FoundServerTravelsWithItsKey) {
    CountingService service("Manual");
    struct Sink {
        LookupStateChangePayload seen;
        int calls = 0;
        void handle(wxThreadEvent& event) {
            if (readPayload(event, seen)) {
                ++calls;
            }
        }
    } sink;
    bindAppEvent(ID_SERVER_FOUND, &Sink::handle, &sink);
    // A null transport still yields exactly one ID_SERVER_FOUND event carrying the key and the
    // reporting service.
    service.postStateChange(nullptr, "host:17602");
    test::drainEvents();
    unbindAppEvent(ID_SERVER_FOUND, &Sink::handle, &sink);
    EXPECT_EQ(sink.calls, 1);
    EXPECT_EQ(sink.seen.key, "host:17602");
    EXPECT_EQ(sink.seen.service, &service);
}

}  // namespace
}  // namespace kt
