// The round trip of one request through the main thread, and the waiters of USE, STOP USING and
// LIST REVERSE.
#include <gtest/gtest.h>

#include "control_test_support.h"

#include <atomic>
#include <chrono>
#include <string>

#include "control/ipc_server.h"
#include "foundation/app_events.h"
#include "foundation/records/device_acks.h"
#include "foundation/records/device_event.h"
#include "foundation/records/server_records.h"
#include "ipc_test_support.h"

namespace kt {
namespace {

using test::BareIPCServer;
using test::RegistryApplication;

using namespace std::chrono_literals;
using test::pumpUntil;
using test::runWhilePumping;

// Shortened waiter step: a case that times out takes at least this long, a confirmed one less.
constexpr auto kStep = 300ms;

// device() always sets connectionUUID to uuid(0xAA), so a boundFill of 0xAA makes both UUIDs equal
// and any other fill makes them differ.
Bytes16 uuid(uint8_t fill) {
    Bytes16 bytes{};
    bytes.fill(fill);
    return bytes;
}

DeviceEvent device(uint32_t address, uint16_t connectionId, uint8_t state, uint8_t boundFill) {
    DeviceEvent event;
    event.address = address;
    event.connectionId = connectionId;
    event.state = state;
    event.connectionUUID = uuid(0xAA);
    event.boundConnectionUUID = uuid(boundFill);
    return event;
}

// The bind result the client driver posts once it has handled the device's bind acknowledgement:
// result 0 when it attached the device, 1 when it could not.
BindAckEvent bindResult(uint32_t address, uint16_t connectionId, int32_t result) {
    BindAckEvent ack;
    ack.address = address;
    ack.connectionId = connectionId;
    ack.result = result;
    return ack;
}

// What confirms a USE of device 7 on connection 3: the server's report and the attach.
void reportedAndAttached() {
    // Report first, then attach; UseAttachedBeforeTheReport checks the opposite order.
    postAppEvent(ID_DEVICE_INFO, device(7, 3, 3, 0xAA));
    postAppEvent(ID_BIND_ACK, bindResult(7, 3, 0));
}

ListReverseClientsAckPayload reverseList(const wxString& serial, const wxString& clients) {
    ListReverseClientsAckPayload ack;
    ack.serverSerial = serial;
    ack.clients = clients;
    return ack;
}

// Chooses which waiter the interpreter registers for the request.
enum class Waiter { Use, StopUsing, ListReverse };

struct Request {
    std::string reply;
    std::chrono::milliseconds took{};
};

// One request whose interpreter answers "OK" with a waiter, then the given events once the
// waiter is in the list.
class RoundTrip {
  public:
    RoundTrip(Waiter kind, uint32_t address = 7, int connectionId = 3, wxString serial = "SER-1")
        : server_(nullptr, false, [=](IPCServer& server, const wxString&) {
              IPCReply reply{"OK", nullptr};
              if (kind == Waiter::ListReverse) {
                  reply.listenFor = server.addListReverseWaiter(serial);
              } else {
                  reply.listenFor =
                      server.addListenFor(address, connectionId, kind == Waiter::Use ? 0 : 1);
              }
              return reply;
          }) {
        // Set at once, so every run uses kStep unless a test sets another step afterwards.
        server_.setWaiterStep(kStep);
    }

    // Sends the request, posts `events` once the waiter exists, and returns the reply.
    Request run(const std::function<void()>& events) {
        Request result;
        std::atomic<bool> posted{false};
        // processRequest blocks until the waiter completes or its step ends, so it runs on its own
        // thread while this thread pumps the events it depends on.
        std::function<Request()> work = [this] {
            const auto begin = std::chrono::steady_clock::now();
            Request r;
            r.reply = server_.processRequest("USE,x");
            r.took = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - begin);
            return r;
        };
        // The shared_ptr keeps the task alive in the detached thread, and the future stays
        // readable after that thread ends.
        auto task = std::make_shared<std::packaged_task<Request()>>(work);
        auto future = task->get_future();
        std::thread([task] { (*task)(); }).detach();
        const bool finished = pumpUntil(
            [&] {
                // Events are posted once, and only after the waiter is in the list, so no
                // confirmation can arrive before there is a waiter to receive it.
                if (!posted && server_.waiterCount() > 0) {
                    posted = true;
                    events();
                }
                return future.wait_for(0ms) == std::future_status::ready;
            },
            10s);
        EXPECT_TRUE(finished);
        if (finished) {
            result = future.get();
        }
        return result;
    }

    BareIPCServer& server() { return server_; }

  private:
    BareIPCServer server_;
};

struct WaiterCase {
    const char* name;
    Waiter kind;
    std::function<void()> events;
    const char* expected;
    bool afterTimeout;
};

// Found by gtest through argument-dependent lookup, so failure messages show the case name instead
// of the struct's raw bytes.
void PrintTo(const WaiterCase& c, std::ostream* os) {
    *os << c.name;
}

class WaiterTable : public ::testing::TestWithParam<WaiterCase> {};

TEST_P(WaiterTable, RepliesAsTheConfirmingEventsSay) {
    const WaiterCase& c = GetParam();
    RoundTrip trip(c.kind);
    const Request request = trip.run(c.events);
    EXPECT_EQ(request.reply, c.expected);
    if (c.afterTimeout) {
        EXPECT_GE(request.took, kStep);
    } else {
        EXPECT_LT(request.took, kStep);
    }
    // Confirmed or timed out, the waiter must be gone from the list afterwards.
    EXPECT_EQ(trip.server().waiterCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WaiterTable,
    ::testing::Values(
        WaiterCase{"UseConfirmedByThisClient", Waiter::Use, reportedAndAttached, "OK", false},
        WaiterCase{"UseAttachedBeforeTheReport", Waiter::Use,
                   [] {
                       // Attach before report still confirms the USE.
                       postAppEvent(ID_BIND_ACK, bindResult(7, 3, 0));
                       postAppEvent(ID_DEVICE_INFO, device(7, 3, 3, 0xAA));
                   },
                   "OK", false},
        // The server has it bound to this client, but the client driver could not attach it
        // (or has not said so): never "OK".
        WaiterCase{"UseReportedButNeverAttached", Waiter::Use,
                   [] { postAppEvent(ID_DEVICE_INFO, device(7, 3, 3, 0xAA)); }, "FAILED", true},
        WaiterCase{"UseReportedButTheAttachFailed", Waiter::Use,
                   [] {
                       postAppEvent(ID_DEVICE_INFO, device(7, 3, 3, 0xAA));
                       // A bind result of 1 means the attach failed, so the USE fails even though
                       // the report matches.
                       postAppEvent(ID_BIND_ACK, bindResult(7, 3, 1));
                   },
                   "FAILED", true},
        WaiterCase{"UseReportedAnotherDeviceAttached", Waiter::Use,
                   [] {
                       postAppEvent(ID_DEVICE_INFO, device(7, 3, 3, 0xAA));
                       // Bind results for address 8 or connection 4 do not match the waiter for
                       // device 7 on connection 3.
                       postAppEvent(ID_BIND_ACK, bindResult(8, 3, 0));
                       postAppEvent(ID_BIND_ACK, bindResult(7, 4, 0));
                   },
                   "FAILED", true},
        WaiterCase{"UseHeldByAnotherClient", Waiter::Use,
                   [] {
                       // Bound UUID 0xBB differs from the connection UUID 0xAA, so the device is
                       // bound to another client.
                       postAppEvent(ID_DEVICE_INFO, device(7, 3, 3, 0xBB));
                       postAppEvent(ID_BIND_ACK, bindResult(7, 3, 0));
                   },
                   "FAILED", true},
        // Equal UUIDs alone (both zero on a free device) are no confirmation.
        WaiterCase{"UseWithEqualUUIDsButFree", Waiter::Use,
                   [] {
                       // The same report that confirms STOP USING in StopUsingReleased must not
                       // confirm a USE.
                       DeviceEvent event = device(7, 3, 1, 0xAA);
                       postAppEvent(ID_DEVICE_INFO, event);
                   },
                   "FAILED", true},
        WaiterCase{"UseOtherAddress", Waiter::Use,
                   [] {
                       postAppEvent(ID_BIND_ACK, bindResult(7, 3, 0));
                       // Attached, but the only report is for address 8, so nothing confirms
                       // device 7.
                       postAppEvent(ID_DEVICE_INFO, device(8, 3, 3, 0xAA));
                   },
                   "FAILED", true},
        WaiterCase{"UseOtherConnection", Waiter::Use,
                   [] {
                       postAppEvent(ID_BIND_ACK, bindResult(7, 3, 0));
                       // The report names connection 4, not the waiter's 3.
                       postAppEvent(ID_DEVICE_INFO, device(7, 4, 3, 0xAA));
                   },
                   "FAILED", true},
        WaiterCase{"StopUsingReleased", Waiter::StopUsing,
                   [] { postAppEvent(ID_DEVICE_INFO, device(7, 3, 1, 0xAA)); }, "OK", false},
        WaiterCase{"StopUsingGone", Waiter::StopUsing,
                   [] { postAppEvent(ID_DEVICE_INFO, device(7, 3, 0, 0x00)); }, "OK", false},
        WaiterCase{"StopUsingStillInUse", Waiter::StopUsing, reportedAndAttached, "FAILED", true},
        WaiterCase{"ListReverseMatchingSerial", Waiter::ListReverse,
                   [] { postAppEvent(ID_LIST_REVERSE_CLIENTS_ACK, reverseList("SER-1", "a\nb ")); },
                   "a\nb ", false},
        WaiterCase{"ListReverseOtherSerial", Waiter::ListReverse,
                   [] { postAppEvent(ID_LIST_REVERSE_CLIENTS_ACK, reverseList("SER-10", "x")); },
                   "FAILED", true},
        WaiterCase{"ListReverseNotByADeviceReport", Waiter::ListReverse,
                   [] {
                       // A device report does not complete a reverse list waiter, whatever its
                       // fields.
                       DeviceEvent event = device(0, 0, 3, 0xAA);
                       postAppEvent(ID_DEVICE_INFO, event);
                   },
                   "FAILED", true},
        // A reverse client list with an empty serial (a server before its hello) must not
        // confirm a device waiter, whose key is empty too.
        WaiterCase{"UseNotConfirmedByEmptySerialList", Waiter::Use,
                   [] { postAppEvent(ID_LIST_REVERSE_CLIENTS_ACK, reverseList("", "")); }, "FAILED",
                   true},
        WaiterCase{"StopUsingNotConfirmedByEmptySerialList", Waiter::StopUsing,
                   [] { postAppEvent(ID_LIST_REVERSE_CLIENTS_ACK, reverseList("", "")); }, "FAILED",
                   true}),
    [](const ::testing::TestParamInfo<WaiterCase>& info) { return info.param.name; });

TEST(IPCWaiters, ConnectionIdsCompareAsSixteenBits) {
    // 0x10003 has low sixteen bits 0x0003, so the reports for connection 3 must confirm it.
    RoundTrip trip(Waiter::Use, 7, 0x10003);
    EXPECT_EQ(trip.run(reportedAndAttached).reply, "OK");
}

TEST(IPCWaiters, TheProductionStepIsThreeSeconds) {
    RoundTrip trip(Waiter::Use);
    trip.server().setWaiterStep(IPCServer::kWaiterStep);
    // No events at all, so the production step alone decides the time: from 3000 up to 3800 ms.
    const Request request = trip.run([] {});
    EXPECT_EQ(request.reply, "FAILED");
    EXPECT_GE(request.took, 3000ms);
    EXPECT_LT(request.took, 3800ms);
}

TEST(IPCWaiters, ConfirmationBeforeTheReplyAnswersAtOnce) {
    BareIPCServer server(nullptr, false, [](IPCServer& s, const wxString&) {
        IPCReply reply{"OK", s.addListenFor(7, 3, 0)};
        // The server's report and the attach are queued before the interpreter's reply is read.
        reportedAndAttached();
        return reply;
    });
    server.setWaiterStep(5s);
    std::string reply;
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(
        runWhilePumping<std::string>([&] { return server.processRequest("USE,a"); }, reply));
    EXPECT_EQ(reply, "OK");
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
}

TEST(IPCWaiters, OneReportCompletesEveryMatchingWaiter) {
    BareIPCServer server(nullptr, false, [](IPCServer& s, const wxString& request) {
        // Each request's text comes back as its reply, so the two futures are told apart while
        // both wait on the same device and connection.
        return IPCReply{request, s.addListenFor(7, 3, 0)};
    });
    server.setWaiterStep(5s);
    auto first = std::async(std::launch::async, [&] { return server.processRequest("one"); });
    auto second = std::async(std::launch::async, [&] { return server.processRequest("two"); });
    // Both waiters must be listed before the single confirmation is posted.
    ASSERT_TRUE(pumpUntil([&] { return server.waiterCount() == 2; }));
    reportedAndAttached();
    ASSERT_TRUE(pumpUntil(
        [&] {
            return first.wait_for(0ms) == std::future_status::ready &&
                   second.wait_for(0ms) == std::future_status::ready;
        },
        3s));
    EXPECT_EQ(first.get(), "one");
    EXPECT_EQ(second.get(), "two");
}

// Probes that the reports reach the handlers bound before the server's.
class ReportProbe {
  public:
    ReportProbe() {
        // Constructed before the server in the test, so these handlers are bound first and see
        // events only if the server passes them on.
        bindAppEvent(ID_DEVICE_INFO, &ReportProbe::onEvent, this);
        bindAppEvent(ID_BIND_ACK, &ReportProbe::onEvent, this);
        bindAppEvent(ID_LIST_REVERSE_CLIENTS_ACK, &ReportProbe::onEvent, this);
    }
    ~ReportProbe() {
        unbindAppEvent(ID_DEVICE_INFO, &ReportProbe::onEvent, this);
        unbindAppEvent(ID_BIND_ACK, &ReportProbe::onEvent, this);
        unbindAppEvent(ID_LIST_REVERSE_CLIENTS_ACK, &ReportProbe::onEvent, this);
    }
    void onEvent(wxThreadEvent&) { ++seen; }
    int seen = 0;
};

TEST(IPCWaiters, ReportsArePassedOnAndForeignPayloadsIgnored) {
    ReportProbe probe;
    BareIPCServer server(nullptr, false, nullptr);
    const auto waiter = server.addListenFor(7, 3, 0);
    test::resetAssertionReports();
    reportedAndAttached();
    // A well-formed list for serial S, which matches no waiter; the next three carry payloads of
    // the wrong type for their event IDs.
    postAppEvent(ID_LIST_REVERSE_CLIENTS_ACK, reverseList("S", "c"));
    postAppEvent(ID_DEVICE_INFO, reverseList("S", "c"));
    postAppEvent(ID_BIND_ACK, reverseList("S", "c"));
    postAppEvent(ID_LIST_REVERSE_CLIENTS_ACK, device(7, 3, 3, 0xAA));
    test::drainEvents();
    // All six events reach the probe; the first two completed the waiter, and each of the three
    // mismatched payloads raised one assertion report.
    EXPECT_EQ(probe.seen, 6);
    EXPECT_TRUE(waiter->isDone());
    EXPECT_EQ(test::assertionReports().size(), 3u);
    test::resetAssertionReports();
    server.stop();
}

TEST(IPCWaiters, UnknownRequestsGetTheDefaultInterpretersReply) {
    BareIPCServer server(nullptr, false, nullptr);
    std::string reply;
    ASSERT_TRUE(
        runWhilePumping<std::string>([&] { return server.processRequest("NOPE\n"); }, reply));
    // With no interpreter the request text is quoted back verbatim, newline included.
    EXPECT_EQ(reply, "ERROR: Unknown IPC request \"NOPE\n\"");
}

// A completion racing the step's end: the completer learns whether it counted, and the reply
// agrees with it. Whoever wins, "OK" is never lost after a counted completion.
TEST(IPCWaiters, CompletionAtTheTimeOutBoundaryIsNeverLost) {
    for (int round = 0; round < 200; ++round) {
        ListenFor waiter(7, 3, 0);
        std::atomic<bool> counted{false};
        std::thread completer([&] {
            // The completer sleeps 1800 to 2190 µs against a 2 ms await, so completion lands on
            // both sides of the deadline across the rounds.
            std::this_thread::sleep_for(std::chrono::microseconds(1800 + (round % 40) * 10));
            counted = waiter.complete();
        });
        const wxString reply = waiter.await("OK", 2ms, "ERROR");
        completer.join();
        // The reply is OK exactly when complete() returned true, in every round.
        ASSERT_EQ(reply, counted ? "OK" : "FAILED") << "round " << round;
    }
}

TEST(IPCWaiters, StopReleasesARequestWhoseEventIsNeverHandled) {
    BareIPCServer server(nullptr, false, nullptr);
    // Nothing is pumped, so the request's event stays queued and only stop can release it, within
    // 2 s.
    auto pending = std::async(std::launch::async, [&] { return server.processRequest("LIST"); });
    // Not pumped: the ID 91 event stays queued, as when shutdown comes first.
    std::this_thread::sleep_for(50ms);
    server.stop();
    ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(pending.get(), IPCServer::kShuttingDownReply);
    // Handles the event still queued from the released request.
    test::drainEvents();
    // After stop a request is answered at once, without the main thread.
    EXPECT_EQ(server.processRequest("LIST"), IPCServer::kShuttingDownReply);
}

TEST(IPCWaiters, StopReleasesAWaitingConfirmation) {
    BareIPCServer server(nullptr, false, [](IPCServer& s, const wxString&) {
        return IPCReply{"OK", s.addListenFor(7, 3, 0)};
    });
    // A 60 s step leaves stop as the only thing that can end the wait within 2 s.
    server.setWaiterStep(60s);
    auto pending = std::async(std::launch::async, [&] { return server.processRequest("USE"); });
    ASSERT_TRUE(pumpUntil([&] { return server.waiterCount() == 1; }));
    const auto begin = std::chrono::steady_clock::now();
    server.stop();
    ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(pending.get(), IPCServer::kShuttingDownReply);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
    EXPECT_EQ(server.waiterCount(), 0u);
}

}  // namespace
}  // namespace kt
